#include "zelt_mmio_dev.h"

#include <stdint.h>
#include <stdio.h>

#include <limits>
#include <string>

#include "zelt_hub.h"
#include "zelt_int_field.h"
#include "zelt_path.h"

CMMIODevImpl::CMMIODevImpl(Key &k, const char *name, uint64_t size, ByteOrder byteOrder)
    : CDevImpl(k, name, size), byteOrder_(byteOrder)
{
}

CMMIODevImpl *CMMIODevImpl::clone(Key &) { throw InternalError("Clone NotImplemented"); }

void CMMIODevImpl::addAtAddress(Field child, uint64_t offset, unsigned nelms, uint64_t stride, ByteOrder byteOrder)
{
  checkByteOrder(byteOrder);
  add(AddressImpl(new CMMIOAddressImpl(getAKey(), offset, nelms, stride, byteOrder)), child);
}

void CMMIODevImpl::addAtRegisterBit(Field child, const RegisterBit &where, unsigned nelms, uint64_t stride,
                                    ByteOrder byteOrder)
{
  checkByteOrder(byteOrder);
  IntEntryImpl f = boost::dynamic_pointer_cast<CIntEntryImpl>(child);
  if (!f) throw InvalidArgError("only integer fields are placed by a bit within a register");
  if (where.registerBits == 0 || where.registerBits % 8 != 0)
    throw InvalidArgError("a register has a multiple of 8 bits, not " + std::to_string(where.registerBits));
  if (f->getWordSwap() != 0) throw InvalidArgError("a word-swapped field is placed by its first byte");
  if (static_cast<uint64_t>(f->getLsBit()) != where.bit % 8)
    throw InvalidArgError("the field's lsBit must be the register bit modulo 8");
  if (f->getSizeBits() > where.registerBits || where.bit > where.registerBits - f->getSizeBits())
    throw InvalidArgError("bit " + std::to_string(where.bit) + " of a register of " +
                          std::to_string(where.registerBits) + " bits cannot hold " +
                          std::to_string(f->getSizeBits()) + " bits");
  const ByteOrder order = byteOrder != UNKNOWN ? byteOrder : byteOrder_ != UNKNOWN ? byteOrder_ : hostByteOrder();
  // Bytes of the register below the field's first one, counted from its
  // least significant byte, which a big-endian register keeps last: there
  // the field's bytes end that many bytes before the register's end.
  const uint64_t below = where.bit / 8, registerBytes = where.registerBits / 8;
  const uint64_t inRegister = order == LE ? below : registerBytes - below - f->getSize();
  uint64_t offset;
  if (__builtin_add_overflow(where.offset, inRegister, &offset)) throw AddrOutOfRangeError(f->getName());
  add(AddressImpl(new CMMIOAddressImpl(getAKey(), where, offset, nelms, stride, byteOrder)), child);
}

MMIODev IMMIODev::create(const char *name, uint64_t size, ByteOrder byteOrder)
{
  checkByteOrder(byteOrder);
  return CShObj::create<MMIODevImpl>(name, size, byteOrder);
}

static ByteOrder orderFor(const IAddress::AKey &owner, ByteOrder byteOrder)
{
  if (byteOrder != UNKNOWN) return byteOrder;
  MMIODevImpl dev = boost::dynamic_pointer_cast<CMMIODevImpl>(owner.get());
  return dev ? dev->getByteOrder() : UNKNOWN;
}

CMMIOAddressImpl::CMMIOAddressImpl(AKey owner, uint64_t offset, unsigned nelms, uint64_t stride, ByteOrder byteOrder)
    : CAddressImpl(owner, nelms, orderFor(owner, byteOrder)),
      offset_(offset),
      stride_(stride),
      registerBit_{0, 0, 0},
      childp_(nullptr)
{
}

CMMIOAddressImpl::CMMIOAddressImpl(AKey owner, const CMMIODevImpl::RegisterBit &where, uint64_t offset,
                                   unsigned nelms, uint64_t stride, ByteOrder byteOrder)
    : CMMIOAddressImpl(owner, offset, nelms, stride, byteOrder)
{
  registerBit_ = where;
}

CMMIOAddressImpl::CMMIOAddressImpl(const CMMIOAddressImpl &orig, AKey k)
    : CAddressImpl(orig, k),
      offset_(orig.offset_),
      stride_(orig.stride_),
      registerBit_(orig.registerBit_),
      childp_(orig.childp_)
{
}

void CMMIOAddressImpl::dump(FILE *f) const
{
  CAddressImpl::dump(f);
  fprintf(f, "+0x%lx (stride %ld)", static_cast<unsigned long>(offset_), static_cast<long>(stride_));
}

// Offset plus (nelms - 1) strides plus the size, with nelms - 1 taken as an
// unsigned 32-bit number; any sum that does not fit in 64 bits is out of
// range.
static bool arrayFits(uint64_t offset, unsigned nelms, uint64_t stride, uint64_t size, uint64_t devSize)
{
  uint64_t span, end;
  uint32_t lastIndex = static_cast<uint32_t>(nelms - 1u);
  if (__builtin_mul_overflow(static_cast<uint64_t>(lastIndex), stride, &span)) return false;
  if (__builtin_add_overflow(offset, span, &end)) return false;
  if (__builtin_add_overflow(end, size, &end)) return false;
  return end <= devSize;
}

static std::string hexText(unsigned __int128 v)
{
  char b[40];
  if (v >> 64)
    snprintf(b, sizeof b, "0x%llx%016llx", static_cast<unsigned long long>(v >> 64),
             static_cast<unsigned long long>(v));
  else
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

static std::string bytesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// AddrOutOfRangeError's text: the child's name, the bytes it would cover
// (computed wide, as an end past 2^64 is what some mistakes give) and the
// device's size.
static std::string outOfRangeText(const char *name, uint64_t offset, unsigned nelms, uint64_t stride, uint64_t size,
                                  const CEntryImpl &dev)
{
  const uint32_t lastIndex = static_cast<uint32_t>(nelms - 1u);
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) +
                                static_cast<unsigned __int128>(lastIndex) * stride + size;
  std::string t = std::string(name) + ": from offset " + hexText(offset) + ", ";
  if (nelms > 1)
    t += std::to_string(nelms) + " elements of " + bytesText(size) + " at stride " + hexText(stride);
  else
    t += bytesText(size);
  return t + " end at " + hexText(end) + ", past the end of " + dev.getName() + " (size " + hexText(dev.getSize()) +
         ")";
}

void CMMIOAddressImpl::attach(EntryImpl child)
{
  if (stride_ == IMMIODev::STRIDE_AUTO) stride_ = child->getSize();
  if (!arrayFits(offset_, getNelms(), stride_, child->getSize(), getOwnerAsDevImpl()->getSize()))
    throw AddrOutOfRangeError(outOfRangeText(child->getName(), offset_, getNelms(), stride_, child->getSize(),
                                             *getOwnerAsDevImpl()));
  CAddressImpl::attach(child);
  childp_ = child.get();
}

bool CMMIOAddressImpl::isCacheable() const
{
  IField::Cacheable c = childp_->getCacheable();
  return c == IField::WT_CACHEABLE || c == IField::WB_CACHEABLE;
}

// Masks protect bits of every element's first and last byte; a block would
// apply them to the block's ends only and overwrite the protected bits of
// the elements in between.
static bool carriesMasks(const CReadArgs *) { return false; }
static bool carriesMasks(const CWriteArgs *a) { return a->msk1_ || a->mskn_; }

// The selected elements go as one block when they are contiguous in the
// device (stride equal to the request's size), cacheable, and contiguous in
// the caller's buffer too (nothing below this level left a gap, that is one
// request covers all the caller's bytes of one index), when no masks protect
// bits inside the elements, and when the block size fits the request's
// 32-bit size.
template <typename Args>
bool CMMIOAddressImpl::canMergeIndices(const CompositePathIterator *it, const Args *args, uint64_t *blockBytes) const
{
  if (args->nbytes_ != stride_ || it->getNelmsRight() != 1 || carriesMasks(args) || !isCacheable()) return false;
  *blockBytes = static_cast<uint64_t>(args->nbytes_) * (*it)->rangeSize();
  return *blockBytes <= std::numeric_limits<uint32_t>::max();
}

// The caller's buffer pointer of either request kind.
static uint8_t *&bufferOf(CReadArgs &a) { return a.dst_; }
static const uint8_t *&bufferOf(CWriteArgs &a) { return a.src_; }

// Offsets are bounded by the device sizes, but a stream's starting offset
// comes from the caller: a sum that would wrap stays at the top instead, so
// the device that serves the request reports it out of range rather than
// quietly moving bytes from the start of its buffer.
static inline uint64_t offsetPlus(uint64_t off, uint64_t add)
{
  uint64_t sum;
  return __builtin_add_overflow(off, add, &sum) ? UINT64_MAX : sum;
}

template <typename Args>
uint64_t CMMIOAddressImpl::transfer(CompositePathIterator *it, const Args *args)
{
  const int from = (*it)->idxf_;
  const int to = (*it)->idxt_;
  uint64_t blockBytes;

  if (to < from) return 0;
  if (canMergeIndices(it, args, &blockBytes)) {
    Args block = *args;
    block.nbytes_ = static_cast<unsigned>(blockBytes);
    block.off_ = offsetPlus(block.off_, offset_ + static_cast<uint64_t>(from) * stride_);
    // The default routing, after a step that counts this level as one block.
    CompositePathIterator up(*it);
    up.stepOverBlock();
    return routeTo(&up, &block);
  }

  Args req = *args;
  const uint64_t bufferStep = static_cast<uint64_t>(it->getNelmsRight()) * req.nbytes_;
  req.off_ = offsetPlus(req.off_, offset_ + static_cast<uint64_t>(from) * stride_);
  // The default routing, one level up for each element; the level above is
  // the same for all of them, each request gets its own copy to walk on.
  CompositePathIterator above(*it);
  ++above;
  uint64_t sum = 0;
  for (int i = from; i <= to; i++) {
    CompositePathIterator up(above);
    Args elm = req;
    sum += routeTo(&up, &elm);
    bufferOf(req) += bufferStep;
    req.off_ = offsetPlus(req.off_, stride_);
  }
  return sum;
}

uint64_t CMMIOAddressImpl::read(CompositePathIterator *it, CReadArgs *args) { return transfer(it, args); }

uint64_t CMMIOAddressImpl::write(CompositePathIterator *it, CWriteArgs *args) { return transfer(it, args); }
