#ifndef ZELT_TESTS_HW_KIT_DEV_H
#define ZELT_TESTS_HW_KIT_DEV_H

// The tests' recording device: serves reads and writes from its own byte
// image, like a memory device, and records every request that reaches it,
// so that a test asserts on what the hardware saw.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <optional>
#include <ostream>
#include <vector>

#include "zelt_path.h"

class RecordingDev : public CDevImpl {
 public:
  struct Request {
    bool isWrite;
    uint64_t off;
    unsigned nbytes;
    uint8_t msk1, mskn;
    const uint8_t *buf;         // the request's dst_ or src_
    std::vector<uint8_t> data;  // what a write carried
    const CompositePathIterator *it;
  };

  // Where a request went and where in the caller's buffer it started.
  struct Span {
    uint64_t off;
    unsigned nbytes;
    long bufferPos;
    bool operator==(const Span &o) const { return off == o.off && nbytes == o.nbytes && bufferPos == o.bufferPos; }
  };

  std::vector<uint8_t> bytes;  // the device's memory, all zero at first
  std::vector<Request> log;
  CReadArgs lastRead;  // the last records as they arrived
  CWriteArgs lastWrite;
  // What read and write return instead of the byte count, when set.
  std::optional<uint64_t> readResult, writeResult;

  RecordingDev(Key &k, const char *name, uint64_t size, ByteOrder order)
      : CDevImpl(k, name, size), bytes(size, 0), order_(order)
  {
  }

  // A device of size bytes whose addresses have the given byte order.
  static boost::shared_ptr<RecordingDev> create(const char *name, uint64_t size, ByteOrder order = UNKNOWN)
  {
    return CShObj::create<boost::shared_ptr<RecordingDev> >(name, size, order);
  }

  // Fills the memory with the low byte of each offset, so that what a read
  // returns names where it came from.
  void fillWithOffsets()
  {
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i);
  }

  // The log as spans, buffer positions counted from base.
  std::vector<Span> spans(const uint8_t *base) const
  {
    std::vector<Span> out;
    for (const Request &r : log)
      out.push_back(Span{r.off, r.nbytes, r.buf - base});
    return out;
  }

  void addAtAddress(Field child, unsigned nelms = 1) override
  {
    add(AddressImpl(new Address(getAKey(), nelms, order_)), child);
  }

 private:
  ByteOrder order_;

  bool inside(uint64_t off, unsigned n) const
  {
    if (off <= bytes.size() && n <= bytes.size() - off)
      return true;
    ADD_FAILURE() << "request of " << n << " bytes at " << off << " beyond the recording device";
    return false;
  }

  class Address : public CAddressImpl {
   public:
    Address(AKey k, unsigned nelms, ByteOrder order) : CAddressImpl(k, nelms, order) {}
    RecordingDev *dev() const { return static_cast<RecordingDev *>(getOwnerAsDevImpl().get()); }

    uint64_t read(CompositePathIterator *it, CReadArgs *a) override
    {
      RecordingDev *d = dev();
      d->lastRead = *a;
      d->log.push_back(Request{false, a->off_, a->nbytes_, 0, 0, a->dst_, {}, it});
      if (d->inside(a->off_, a->nbytes_))
        memcpy(a->dst_, d->bytes.data() + a->off_, a->nbytes_);
      return d->readResult ? *d->readResult : a->nbytes_;
    }
    uint64_t write(CompositePathIterator *it, CWriteArgs *a) override
    {
      RecordingDev *d = dev();
      d->lastWrite = *a;
      d->log.push_back(Request{true, a->off_, a->nbytes_, a->msk1_, a->mskn_, a->src_,
                               std::vector<uint8_t>(a->src_, a->src_ + a->nbytes_), it});
      if (d->inside(a->off_, a->nbytes_))
        memcpy(d->bytes.data() + a->off_, a->src_, a->nbytes_);
      return d->writeResult ? *d->writeResult : a->nbytes_;
    }
  };
};
typedef boost::shared_ptr<RecordingDev> RecordingDevH;

inline std::ostream &operator<<(std::ostream &os, const RecordingDev::Span &r)
{
  return os << "{off 0x" << std::hex << r.off << std::dec << ", " << r.nbytes << " bytes, at " << r.bufferPos << "}";
}

#endif
