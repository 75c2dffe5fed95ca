#ifndef ZELT_MEM_DEV_H
#define ZELT_MEM_DEV_H

// The memory device: a device backed by a byte buffer inside the process.
// Its addresses end the routing of a request: they copy bytes from or into
// the buffer at the request's offset instead of passing it further up.
// Writers of different bit fields of one byte may run on different threads:
// the masked merge of a byte is atomic with respect to every other write.
// Beyond that, reads and writes of the same bytes are not synchronised.

#include <memory>
#include <new>

#include "zelt_dev.h"

class CMemDevImpl;
typedef boost::shared_ptr<CMemDevImpl> MemDevImpl;

class CMemDevImpl : public CDevImpl, public virtual IMemDev {
 public:
  // Cache-line aligned, so that block copies to and from aligned caller
  // buffers take the fast path of memcpy.
  static const size_t BUF_ALIGNMENT = 64;

 private:
  struct AlignedDelete {
    void operator()(uint8_t *p) const { operator delete[](p, std::align_val_t(BUF_ALIGNMENT)); }
  };
  std::unique_ptr<uint8_t[], AlignedDelete> buf_;  // getSize() bytes

 public:
  CMemDevImpl(Key &k, const char *name, uint64_t size);

  // Devices cannot be copied.
  virtual CMemDevImpl *clone(Key &k) override;
  virtual Kind getKind() const override { return MEM_DEV; }

  virtual void addAtAddress(Field child, unsigned nelms = 1) override;
  virtual const uint8_t *getBufp() const override { return buf_.get(); }
  // The same buffer, for the device's own addresses to write into.
  uint8_t *getWritableBufp() { return buf_.get(); }
};

// A placement into a memory device: no offset, no stride, host byte order.
// It transfers one block of nbytes_ at off_ per request and does not walk
// the element indices of the path.
class CMemAddressImpl : public CAddressImpl {
 public:
  CMemAddressImpl(AKey owner, unsigned nelms = 1);
  CMemAddressImpl(const CMemAddressImpl &orig, AKey k) : CAddressImpl(orig, k) {}

  virtual CMemAddressImpl *clone(AKey k) override { return new CMemAddressImpl(*this, k); }
  virtual AddressKind getAddressKind() const override { return MEM_ADDRESS; }
  virtual uint64_t read(CompositePathIterator *it, CReadArgs *args) override;
  virtual uint64_t write(CompositePathIterator *it, CWriteArgs *args) override;
};

#endif
