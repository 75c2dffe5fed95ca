#ifndef ZELT_MMIO_DEV_H
#define ZELT_MMIO_DEV_H

// The memory-mapped device: children live at byte offsets inside the
// device, optionally as arrays with a stride. Its addresses turn the element
// indices of a path into byte offsets and pass the request on to the
// device's own parent; the device serves no I/O itself.

#include <shared_mutex>

#include "zelt_dev.h"

class CMMIODevImpl;
typedef boost::shared_ptr<CMMIODevImpl> MMIODevImpl;

class CMMIODevImpl : public CDevImpl, public virtual IMMIODev {
  ByteOrder byteOrder_;  // default for children; may be UNKNOWN
  // Writes through the device's addresses share it; a write that moves a
  // span of bytes around its elements (read, merged, written back) holds
  // it alone, so that no other write lands between its read and its write.
  std::shared_mutex writers_;

 public:
  CMMIODevImpl(Key &k, const char *name, uint64_t size, ByteOrder byteOrder = UNKNOWN);

  // Devices cannot be copied.
  virtual CMMIODevImpl *clone(Key &k) override;
  virtual Kind getKind() const override { return MMIO_DEV; }

  virtual ByteOrder getByteOrder() const { return byteOrder_; }
  std::shared_mutex &writers() { return writers_; }
  virtual void addAtAddress(Field child, uint64_t offset, unsigned nelms = 1, uint64_t stride = STRIDE_AUTO,
                            ByteOrder byteOrder = UNKNOWN) override;
  // The plain placement remains reachable through IDev.
  using CDevImpl::addAtAddress;

  // A field's place given by its bit within a register: its lowest bit is
  // bit `bit` of the register of registerBits bits (a multiple of 8) at byte
  // `offset` of the device.
  struct RegisterBit {
    uint64_t offset;
    unsigned registerBits;
    uint64_t bit;
  };
  // Places an integer field, whose bit offset is where.bit modulo 8, at the
  // byte of the register that holds that bit, as addAtAddress would there:
  // the placement's byte order decides which byte it is. The placement keeps
  // where, so that a description says it in the same form. Raises
  // InvalidArgError for a field that is not an integer field, has a word
  // swap or another bit offset, or does not fit the register, and the
  // errors of addAtAddress.
  void addAtRegisterBit(Field child, const RegisterBit &where, unsigned nelms = 1, uint64_t stride = STRIDE_AUTO,
                        ByteOrder byteOrder = UNKNOWN);
};

class CMMIOAddressImpl : public CAddressImpl {
  uint64_t offset_;  // of element 0 inside the device
  uint64_t stride_;  // between elements; STRIDE_AUTO until attached
  // How the child was placed by its bit within a register; registerBits 0
  // when placed by its byte offset.
  CMMIODevImpl::RegisterBit registerBit_;
  // The attached child, kept by the base: read on every request without
  // touching its reference count.
  const CEntryImpl *childp_;
  // The owning device, which outlives its addresses; set on attach.
  CMMIODevImpl *ownerDev_;

  bool isCacheable() const;
  template <typename Args>
  bool canMergeIndices(const CompositePathIterator *it, const Args *args, uint64_t *blockBytes) const;
  bool onlyCacheableNeighbours(uint64_t begin, uint64_t end) const;
  template <typename Args>
  bool canMoveSpan(const CompositePathIterator *it, const Args *args, uint64_t begin, uint64_t *spanBytes) const;
  static uint64_t readSpan(CompositePathIterator *it, IField::Cacheable cacheable, const CTimeout &timeout,
                           uint8_t *dst, uint64_t off, uint64_t bytes);
  // Moves the spanBytes bytes from begin that cover the selected elements
  // as one block: a read picks the elements out, a write reads the span,
  // merges the elements in and writes the span back.
  uint64_t moveSpan(CompositePathIterator *it, CReadArgs *args, uint64_t begin, uint64_t spanBytes);
  uint64_t moveSpan(CompositePathIterator *it, CWriteArgs *args, uint64_t begin, uint64_t spanBytes);
  // Serves the request with a copy of args and of the iterator; the
  // template keeps reads and writes one algorithm.
  template <typename Args>
  uint64_t transfer(CompositePathIterator *it, const Args *args);

 public:
  // A byte order of UNKNOWN means the owner's, else the host's.
  CMMIOAddressImpl(AKey owner, uint64_t offset, unsigned nelms = 1, uint64_t stride = IMMIODev::STRIDE_AUTO,
                   ByteOrder byteOrder = UNKNOWN);
  CMMIOAddressImpl(AKey owner, const CMMIODevImpl::RegisterBit &where, uint64_t offset, unsigned nelms, uint64_t stride,
                   ByteOrder byteOrder);
  CMMIOAddressImpl(const CMMIOAddressImpl &orig, AKey k);

  virtual uint64_t getOffset() const { return offset_; }
  // The register and bit the child was placed by (registerBits 0 when
  // placed by its byte offset).
  const CMMIODevImpl::RegisterBit &getRegisterBit() const { return registerBit_; }
  virtual uint64_t getStride() const { return stride_; }
  // An array's last element is widened to its whole slot: the span
  // transfers of cacheable arrays may move the gaps between elements.
  virtual void coverBytes(int from, int to, uint64_t *lo, uint64_t *hi) const override;

  virtual void dump(FILE *f) const override;
  using CAddressImpl::dump;
  virtual AddressKind getAddressKind() const override { return MMIO_ADDRESS; }
  // Fixes the stride and checks that the whole array fits into the device.
  virtual void attach(EntryImpl child) override;
  virtual uint64_t read(CompositePathIterator *it, CReadArgs *args) override;
  virtual uint64_t write(CompositePathIterator *it, CWriteArgs *args) override;
  virtual CMMIOAddressImpl *clone(AKey k) override { return new CMMIOAddressImpl(*this, k); }
};

#endif
