#include "zelt_mem_dev.h"

#include <stdint.h>
#include <string.h>

#include <new>

// Aligned allocation rounds the size up to the alignment; a size within one
// alignment of the top of the address space would wrap to a tiny block, so
// such sizes fail as any allocation that cannot be had.
static uint8_t *newBuffer(uint64_t size)
{
  if (size > static_cast<uint64_t>(PTRDIFF_MAX) - CMemDevImpl::BUF_ALIGNMENT)
    throw std::bad_alloc();
  return new (std::align_val_t(CMemDevImpl::BUF_ALIGNMENT)) uint8_t[size]();
}

// The buffer is zeroed so that its contents before the first write are
// predictable and never leak earlier heap contents.
CMemDevImpl::CMemDevImpl(Key &k, const char *name, uint64_t size) : CDevImpl(k, name, size), buf_(newBuffer(size)) {}

CMemDevImpl *CMemDevImpl::clone(Key &)
{
  throw InternalError("Clone NotImplemented");
}

void CMemDevImpl::addAtAddress(Field child, unsigned nelms)
{
  add(AddressImpl(new CMemAddressImpl(getAKey(), nelms)), child);
}

MemDev IMemDev::create(const char *name, uint64_t size)
{
  return CShObj::create<MemDevImpl>(name, size);
}

CMemAddressImpl::CMemAddressImpl(AKey owner, unsigned nelms) : CAddressImpl(owner, nelms, UNKNOWN) {}

// Throws ConfigurationError with the text unless [off, off + nbytes) lies
// inside the buffer. Written so that no sum can wrap around: a huge offset
// must not pass.
static inline void checkRange(const CMemDevImpl &dev, uint64_t off, unsigned nbytes, const char *text)
{
  uint64_t size = dev.getSize();
  if (off > size || nbytes > size - off)
    throw ConfigurationError(text);
}

// Only memory devices make memory addresses, so the owner is one. The
// strong handle keeps the device alive for the whole request.
static inline MemDevImpl ownerAsMemDev(const CMemAddressImpl &a)
{
  return boost::static_pointer_cast<CMemDevImpl>(a.getOwnerAsDevImpl());
}

uint64_t CMemAddressImpl::read(CompositePathIterator *, CReadArgs *args)
{
  MemDevImpl dev = ownerAsMemDev(*this);
  checkRange(*dev, args->off_, args->nbytes_, "MemAddress: read out of range");
  if (args->nbytes_)
    memcpy(args->dst_, dev->getBufp() + args->off_, args->nbytes_);
  return args->nbytes_;
}

// Sets the bits of *dst that are clear in keep to those of src. This is a
// read-modify-write: done with plain accesses, a writer that stores into the
// same byte between the read and the write would have its bits undone (two
// threads writing the two halves of one byte lose each other's updates). The
// compare-and-swap fails whenever the byte changed meanwhile and retries on
// the new contents. It works on the byte alone, so neighbouring bytes, which
// other writers may be copying into at the same time, are never touched.
static inline void mergeByte(uint8_t *dst, uint8_t src, uint8_t keep)
{
  uint8_t seen = __atomic_load_n(dst, __ATOMIC_RELAXED);
  uint8_t wanted;
  do {
    wanted = static_cast<uint8_t>((seen & keep) | (src & ~keep));
  } while (!__atomic_compare_exchange_n(dst, &seen, wanted, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
}

// Unmasked bytes are replaced whole by a plain copy: that cannot undo a
// concurrent merge of another byte, and keeps block writes at memcpy speed.
uint64_t CMemAddressImpl::write(CompositePathIterator *, CWriteArgs *args)
{
  MemDevImpl dev = ownerAsMemDev(*this);
  checkRange(*dev, args->off_, args->nbytes_, "MemAddress: write out of range");
  unsigned n = args->nbytes_;
  // An empty write touches nothing, whatever its masks say.
  if (n == 0)
    return 0;

  uint8_t *dst = dev->getWritableBufp() + args->off_;
  const uint8_t *src = args->src_;
  uint8_t msk1 = args->msk1_;
  uint8_t mskn = args->mskn_;

  if (n == 1) {
    if (msk1 | mskn)
      mergeByte(dst, src[0], static_cast<uint8_t>(msk1 | mskn));
    else
      dst[0] = src[0];
    return n;
  }
  unsigned first = 0;
  unsigned end = n;
  if (msk1) {
    mergeByte(dst, src[0], msk1);
    first = 1;
  }
  if (mskn) {
    mergeByte(dst + n - 1, src[n - 1], mskn);
    end = n - 1;
  }
  memcpy(dst + first, src + first, end - first);
  return n;
}
