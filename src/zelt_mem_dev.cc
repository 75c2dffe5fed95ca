#include "zelt_mem_dev.h"

#include <stdint.h>
#include <string.h>

#include <new>

// Aligned allocation rounds the size up to the alignment; a size within one
// alignment of the top of the address space would wrap to a tiny block, so
// such sizes fail as any allocation that cannot be had.
static uint8_t *newBuffer(uint64_t size)
{
  if (size > static_cast<uint64_t>(PTRDIFF_MAX) - CMemDevImpl::BUF_ALIGNMENT) throw std::bad_alloc();
  return new (std::align_val_t(CMemDevImpl::BUF_ALIGNMENT)) uint8_t[size]();
}

// The buffer is zeroed so that its contents before the first write are
// predictable and never leak earlier heap contents.
CMemDevImpl::CMemDevImpl(Key &k, const char *name, uint64_t size)
    : CDevImpl(k, name, size), buf_(newBuffer(size))
{
}

CMemDevImpl *CMemDevImpl::clone(Key &) { throw InternalError("Clone NotImplemented"); }

void CMemDevImpl::addAtAddress(Field child, unsigned nelms)
{
  add(AddressImpl(new CMemAddressImpl(getAKey(), nelms)), child);
}

MemDev IMemDev::create(const char *name, uint64_t size) { return CShObj::create<MemDevImpl>(name, size); }

CMemAddressImpl::CMemAddressImpl(AKey owner, unsigned nelms) : CAddressImpl(owner, nelms, UNKNOWN) {}

// Throws ConfigurationError with the text unless [off, off + nbytes) lies
// inside the buffer. Written so that no sum can wrap around: a huge offset
// must not pass.
static inline void checkRange(const CMemDevImpl &dev, uint64_t off, unsigned nbytes, const char *text)
{
  uint64_t size = dev.getSize();
  if (off > size || nbytes > size - off) throw ConfigurationError(text);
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
  if (args->nbytes_) memcpy(args->dst_, dev->getBufp() + args->off_, args->nbytes_);
  return args->nbytes_;
}

// Keeps the stored bits that are set in keep and takes the others from src.
static inline uint8_t merged(uint8_t stored, uint8_t src, uint8_t keep)
{
  return static_cast<uint8_t>((stored & keep) | (src & ~keep));
}

uint64_t CMemAddressImpl::write(CompositePathIterator *, CWriteArgs *args)
{
  MemDevImpl dev = ownerAsMemDev(*this);
  checkRange(*dev, args->off_, args->nbytes_, "MemAddress: write out of range");
  unsigned n = args->nbytes_;
  // An empty write touches nothing, whatever its masks say.
  if (n == 0) return 0;

  uint8_t *dst = dev->getWritableBufp() + args->off_;
  const uint8_t *src = args->src_;
  uint8_t msk1 = args->msk1_;
  uint8_t mskn = args->mskn_;

  if (n == 1) {
    dst[0] = merged(dst[0], src[0], static_cast<uint8_t>(msk1 | mskn));
    return n;
  }
  unsigned first = 0;
  unsigned end = n;
  if (msk1) {
    dst[0] = merged(dst[0], src[0], msk1);
    first = 1;
  }
  if (mskn) {
    dst[n - 1] = merged(dst[n - 1], src[n - 1], mskn);
    end = n - 1;
  }
  memcpy(dst + first, src + first, end - first);
  return n;
}
