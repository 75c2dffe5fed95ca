#include "zelt_mmio_dev.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "zelt_hub.h"
#include "zelt_int_field.h"
#include "zelt_path.h"
#include "zelt_uint_of.h"

CMMIODevImpl::CMMIODevImpl(Key &k, const char *name, uint64_t size, ByteOrder byteOrder)
    : CDevImpl(k, name, size), byteOrder_(byteOrder)
{
}

CMMIODevImpl *CMMIODevImpl::clone(Key &)
{
  throw InternalError("Clone NotImplemented");
}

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
  if (!f)
    throw InvalidArgError("only integer fields are placed by a bit within a register");
  if (where.registerBits == 0 || where.registerBits % 8 != 0)
    throw InvalidArgError("a register has a multiple of 8 bits, not " + std::to_string(where.registerBits));
  if (f->getWordSwap() != 0)
    throw InvalidArgError("a word-swapped field is placed by its first byte");
  if (static_cast<uint64_t>(f->getLsBit()) != where.bit % 8)
    throw InvalidArgError("the field's lsBit must be the register bit modulo 8");
  if (f->getSizeBits() > where.registerBits || where.bit > where.registerBits - f->getSizeBits())
    throw InvalidArgError("bit " + std::to_string(where.bit) + " of a register of " +
                          std::to_string(where.registerBits) + " bits cannot hold " + std::to_string(f->getSizeBits()) +
                          " bits");
  const ByteOrder order = byteOrder != UNKNOWN ? byteOrder : byteOrder_ != UNKNOWN ? byteOrder_ : hostByteOrder();
  // Bytes of the register below the field's first one, counted from its
  // least significant byte, which a big-endian register keeps last: there
  // the field's bytes end that many bytes before the register's end.
  const uint64_t below = where.bit / 8, registerBytes = where.registerBits / 8;
  const uint64_t inRegister = order == LE ? below : registerBytes - below - f->getSize();
  uint64_t offset;
  if (__builtin_add_overflow(where.offset, inRegister, &offset))
    throw AddrOutOfRangeError(f->getName());
  add(AddressImpl(new CMMIOAddressImpl(getAKey(), where, offset, nelms, stride, byteOrder)), child);
}

MMIODev IMMIODev::create(const char *name, uint64_t size, ByteOrder byteOrder)
{
  checkByteOrder(byteOrder);
  return CShObj::create<MMIODevImpl>(name, size, byteOrder);
}

static ByteOrder orderFor(const IAddress::AKey &owner, ByteOrder byteOrder)
{
  if (byteOrder != UNKNOWN)
    return byteOrder;
  MMIODevImpl dev = boost::dynamic_pointer_cast<CMMIODevImpl>(owner.get());
  return dev ? dev->getByteOrder() : UNKNOWN;
}

CMMIOAddressImpl::CMMIOAddressImpl(AKey owner, uint64_t offset, unsigned nelms, uint64_t stride, ByteOrder byteOrder)
    : CAddressImpl(owner, nelms, orderFor(owner, byteOrder)),
      offset_(offset),
      stride_(stride),
      registerBit_{0, 0, 0},
      childp_(nullptr),
      ownerDev_(nullptr)
{
}

CMMIOAddressImpl::CMMIOAddressImpl(AKey owner, const CMMIODevImpl::RegisterBit &where, uint64_t offset, unsigned nelms,
                                   uint64_t stride, ByteOrder byteOrder)
    : CMMIOAddressImpl(owner, offset, nelms, stride, byteOrder)
{
  registerBit_ = where;
}

CMMIOAddressImpl::CMMIOAddressImpl(const CMMIOAddressImpl &orig, AKey k)
    : CAddressImpl(orig, k),
      offset_(orig.offset_),
      stride_(orig.stride_),
      registerBit_(orig.registerBit_),
      childp_(orig.childp_),
      ownerDev_(orig.ownerDev_)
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
  if (__builtin_mul_overflow(static_cast<uint64_t>(lastIndex), stride, &span))
    return false;
  if (__builtin_add_overflow(offset, span, &end))
    return false;
  if (__builtin_add_overflow(end, size, &end))
    return false;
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

static std::string bytesText(uint64_t n)
{
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// AddrOutOfRangeError's text: the child's name, the bytes it would cover
// (computed wide, as an end past 2^64 is what some mistakes give) and the
// device's size.
static std::string outOfRangeText(const char *name, uint64_t offset, unsigned nelms, uint64_t stride, uint64_t size,
                                  const CEntryImpl &dev)
{
  const uint32_t lastIndex = static_cast<uint32_t>(nelms - 1u);
  const unsigned __int128 end =
      static_cast<unsigned __int128>(offset) + static_cast<unsigned __int128>(lastIndex) * stride + size;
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
  if (stride_ == IMMIODev::STRIDE_AUTO)
    stride_ = child->getSize();
  if (!arrayFits(offset_, getNelms(), stride_, child->getSize(), getOwnerAsDevImpl()->getSize()))
    throw AddrOutOfRangeError(
        outOfRangeText(child->getName(), offset_, getNelms(), stride_, child->getSize(), *getOwnerAsDevImpl()));
  CAddressImpl::attach(child);
  childp_ = child.get();
  ownerDev_ = dynamic_cast<CMMIODevImpl *>(getOwnerAsDevImpl().get());
}

bool CMMIOAddressImpl::isCacheable() const
{
  IField::Cacheable c = childp_->getCacheable();
  return c == IField::WT_CACHEABLE || c == IField::WB_CACHEABLE;
}

// Masks protect bits of every element's first and last byte; a block would
// apply them to the block's ends only and overwrite the protected bits of
// the elements in between.
static bool carriesMasks(const CReadArgs *)
{
  return false;
}
static bool carriesMasks(const CWriteArgs *a)
{
  return a->msk1_ || a->mskn_;
}

// The selected elements go as one block when they are contiguous in the
// device (stride equal to the request's size), cacheable, and contiguous in
// the caller's buffer too (nothing below this level left a gap, that is one
// request covers all the caller's bytes of one index), when no masks protect
// bits inside the elements, and when the block size fits the request's
// 32-bit size.
template <typename Args>
bool CMMIOAddressImpl::canMergeIndices(const CompositePathIterator *it, const Args *args, uint64_t *blockBytes) const
{
  if (args->nbytes_ != stride_ || it->getNelmsRight() != 1 || carriesMasks(args) || !isCacheable())
    return false;
  *blockBytes = static_cast<uint64_t>(args->nbytes_) * (*it)->rangeSize();
  return *blockBytes <= std::numeric_limits<uint32_t>::max();
}

// The caller's buffer pointer of either request kind.
static uint8_t *&bufferOf(CReadArgs &a)
{
  return a.dst_;
}
static const uint8_t *&bufferOf(CWriteArgs &a)
{
  return a.src_;
}

// Offsets are bounded by the device sizes, but a stream's starting offset
// comes from the caller: a sum that would wrap stays at the top instead, so
// the device that serves the request reports it out of range rather than
// quietly moving bytes from the start of its buffer.
static inline uint64_t offsetPlus(uint64_t off, uint64_t add)
{
  uint64_t sum;
  return __builtin_add_overflow(off, add, &sum) ? UINT64_MAX : sum;
}

static bool isCacheableAttribute(IField::Cacheable c)
{
  return c == IField::WT_CACHEABLE || c == IField::WB_CACHEABLE;
}

// Whether the levels above this one select one index each, so that the
// request routed up is made exactly once.
static bool singleAbove(const CompositePathIterator *it)
{
  CompositePathIterator up(*it);
  for (++up; !up.atEnd(); ++up)
    if (up->rangeSize() != 1)
      return false;
  return true;
}

// Whether every entry below a device is cacheable: the span of an array of
// devices carries all their bytes, not only those of the field asked for.
static bool allCacheableInside(const CEntryImpl *entry)
{
  const CDevImpl *dev = dynamic_cast<const CDevImpl *>(entry);
  if (!dev)
    return true;
  Children children = dev->getChildren();
  for (const Child &c : *children) {
    const CAddressImpl *a = dynamic_cast<const CAddressImpl *>(c.get());
    if (!a)
      return false;
    const CEntryImpl *below = a->getEntryImpl().get();
    if (!isCacheableAttribute(below->getCacheable()) || !allCacheableInside(below))
      return false;
  }
  return true;
}

// A write-only integer field: its bytes are not read to write them back.
static bool isWriteOnly(const CEntryImpl *entry)
{
  const CIntEntryImpl *f = dynamic_cast<const CIntEntryImpl *>(entry);
  return f && !(f->getMode() & IIntField::RO);
}

// Whether every other child of the owner whose bytes reach into
// [begin, end) is cacheable: the span moves those bytes too, and reading
// or rewriting a register with side effects is never done behind its back.
bool CMMIOAddressImpl::onlyCacheableNeighbours(uint64_t begin, uint64_t end) const
{
  Children siblings = getOwnerAsDevImpl()->getChildren();
  for (const Child &c : *siblings) {
    const CAddressImpl *any = dynamic_cast<const CAddressImpl *>(c.get());
    if (any == this || !any || isCacheableAttribute(any->getEntryImpl()->getCacheable()))
      continue;
    const CMMIOAddressImpl *a = dynamic_cast<const CMMIOAddressImpl *>(any);
    // A child placed without an offset: where its bytes lie is not known here.
    if (!a)
      return false;
    const uint64_t first = a->offset_;
    const uint64_t last = a->offset_ + static_cast<uint64_t>(a->getNelms() - 1u) * a->stride_ + a->childp_->getSize();
    if (first < end && begin < last)
      return false;
  }
  return true;
}

// The widest gap between elements that a span still carries along, unless
// the elements themselves are wider: up to there one block costs less than
// a request per element, on a network device one transaction against many.
static const uint64_t SPAN_GAP_MAX = 64;

// A cacheable array whose elements do not form one plain block (gaps
// between them, or masks protecting bits inside them) moves the bytes that
// cover the selected elements as one block and picks or merges the elements
// on the host. Only for more than one element (a single element goes as
// before), elements that do not overlap, a span that fits the request's
// 32-bit size, levels above that route the request once, nothing
// non-cacheable inside the elements or beside them in the span, and, for a
// write, elements that can be read back.
template <typename Args>
bool CMMIOAddressImpl::canMoveSpan(const CompositePathIterator *it, const Args *args, uint64_t begin,
                                   uint64_t *spanBytes) const
{
  const unsigned n = (*it)->rangeSize();
  if (n < 2 || args->nbytes_ == 0 || args->nbytes_ > stride_ || !isCacheable())
    return false;
  if (args->nbytes_ == stride_ && !carriesMasks(args))
    return false;
  // Wide gaps would move far more bytes than the elements hold.
  if (stride_ - args->nbytes_ > std::max<uint64_t>(SPAN_GAP_MAX, args->nbytes_))
    return false;
  const uint64_t span = static_cast<uint64_t>(n - 1) * stride_ + args->nbytes_;
  if (span > std::numeric_limits<uint32_t>::max() - stride_ || begin >= getOwnerAsDevImpl()->getSize())
    return false;
  if (!singleAbove(it) || !allCacheableInside(childp_))
    return false;
  if (std::is_same<Args, CWriteArgs>::value && isWriteOnly(childp_))
    return false;
  // A write rewrites the rest of the last element's slot too (up to where
  // the next element would start): an array that starts on a word then
  // ends on one, which spares a device that moves words a merge at the
  // span's end.
  const uint64_t slotEnd = offset_ + static_cast<uint64_t>((*it)->idxt_ + 1) * stride_;
  if (std::is_same<Args, CWriteArgs>::value && slotEnd > begin + span && slotEnd <= getOwnerAsDevImpl()->getSize() &&
      onlyCacheableNeighbours(begin, slotEnd)) {
    *spanBytes = slotEnd - begin;
    return true;
  }
  *spanBytes = span;
  return onlyCacheableNeighbours(begin, begin + span);
}

// A buffer for a span. Each thread keeps one for reuse, so that large
// spans moved again and again do not map fresh memory each time (first
// touches of new pages would cost more than the copy); a span that another
// one on the same thread still uses, or a very large one, gets its own.
class SpanBuf {
  static const size_t KEEP_MAX = size_t(4) << 20;
  struct Kept {
    std::vector<uint8_t> bytes;
    bool busy = false;
  };
  static thread_local Kept kept_;
  std::unique_ptr<uint8_t[]> own_;
  uint8_t *p_;

 public:
  explicit SpanBuf(size_t n)
  {
    if (kept_.busy || n > KEEP_MAX) {
      own_.reset(new uint8_t[n]);
      p_ = own_.get();
      return;
    }
    if (kept_.bytes.size() < n)
      kept_.bytes.resize(n);
    kept_.busy = true;
    p_ = kept_.bytes.data();
  }
  ~SpanBuf()
  {
    if (!own_)
      kept_.busy = false;
  }
  SpanBuf(const SpanBuf &) = delete;
  SpanBuf &operator=(const SpanBuf &) = delete;
  uint8_t *get() { return p_; }
};

thread_local SpanBuf::Kept SpanBuf::kept_;

// The read of a span, routed as a merged block is.
uint64_t CMMIOAddressImpl::readSpan(CompositePathIterator *it, IField::Cacheable cacheable, const CTimeout &timeout,
                                    uint8_t *dst, uint64_t off, uint64_t bytes)
{
  CReadArgs span;
  span.cacheable_ = cacheable;
  span.dst_ = dst;
  span.nbytes_ = static_cast<unsigned>(bytes);
  span.off_ = off;
  span.timeout_ = timeout;
  CompositePathIterator up(*it);
  up.stepOverBlock();
  return routeTo(&up, &span);
}

// What the element-wise loop returns: nbytes per element, as far as the
// span's transfer reached.
static uint64_t elementCount(uint64_t got, uint64_t span, unsigned n, unsigned nbytes, uint64_t stride)
{
  if (got >= span)
    return static_cast<uint64_t>(n) * nbytes;
  uint64_t whole = got / stride + (got % stride >= nbytes ? 1 : 0);
  return whole * nbytes;
}

// The elements of NBYTES bytes (0: of nbytes) out of the span, at the
// caller's buffer step; a fixed size makes each copy a plain move.
template <unsigned NBYTES>
static void pickOneByOne(uint8_t *to, const uint8_t *from, unsigned n, uint64_t stride, uint64_t step,
                         unsigned nbytes = NBYTES)
{
  for (unsigned i = 0; i < n; i++, from += stride, to += step)
    memcpy(to, from, NBYTES ? NBYTES : nbytes);
}

// One chunk of COUNT elements of NBYTES at a fixed stride, packed into to.
// Where the stride is the size of an integer, each element is the first
// bytes of one such integer: a narrowing conversion, done in buffers that
// the span cannot alias so that the compiler turns it into vector code.
template <unsigned NBYTES, unsigned STRIDE, unsigned COUNT>
static inline void pickChunk(uint8_t *to, const uint8_t *from)
{
  if constexpr (STRIDE == 2 || STRIDE == 4 || STRIDE == 8) {
    typename UIntOf<STRIDE>::T words[COUNT];
    typename UIntOf<NBYTES>::T picked[COUNT];
    memcpy(words, from, sizeof(words));
    // The first bytes in memory are the low ones on a little-endian host.
    constexpr unsigned drop = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 8 * (STRIDE - NBYTES);
    for (unsigned k = 0; k < COUNT; ++k)
      picked[k] = static_cast<typename UIntOf<NBYTES>::T>(words[k] >> drop);
    memcpy(to, picked, sizeof(picked));
  } else {
    uint8_t picked[COUNT * NBYTES];
    for (unsigned k = 0; k < COUNT; ++k)
      memcpy(picked + size_t(k) * NBYTES, from + size_t(k) * STRIDE, NBYTES);
    memcpy(to, picked, sizeof(picked));
  }
}

// The same for elements packed in the caller's buffer and a fixed stride,
// in whole chunks of a fixed count.
template <unsigned NBYTES, unsigned STRIDE>
static void pickPacked(uint8_t *to, const uint8_t *from, unsigned n)
{
  constexpr unsigned CHUNK = 64;
  unsigned i = 0;
  for (; i + CHUNK <= n; i += CHUNK)
    pickChunk<NBYTES, STRIDE, CHUNK>(to + size_t(i) * NBYTES, from + size_t(i) * STRIDE);
  pickOneByOne<NBYTES>(to + size_t(i) * NBYTES, from + size_t(i) * STRIDE, n - i, STRIDE, NBYTES);
}

template <unsigned NBYTES>
static void pick(uint8_t *to, const uint8_t *from, unsigned n, uint64_t stride, uint64_t step, unsigned nbytes = NBYTES)
{
  // The strides of fields spaced in 16-, 32- and 64-bit registers.
  if (NBYTES && step == NBYTES) {
    if (stride == 2 * NBYTES)
      return pickPacked<NBYTES, 2 * NBYTES>(to, from, n);
    if (stride == 4 * NBYTES)
      return pickPacked<NBYTES, 4 * NBYTES>(to, from, n);
    if (stride == 8 * NBYTES)
      return pickPacked<NBYTES, 8 * NBYTES>(to, from, n);
  }
  pickOneByOne<NBYTES>(to, from, n, stride, step, nbytes);
}

uint64_t CMMIOAddressImpl::moveSpan(CompositePathIterator *it, CReadArgs *args, uint64_t begin, uint64_t spanBytes)
{
  const unsigned n = (*it)->rangeSize();
  const uint64_t bufferStep = static_cast<uint64_t>(it->getNelmsRight()) * args->nbytes_;
  SpanBuf span(spanBytes);
  uint64_t got = readSpan(it, args->cacheable_, args->timeout_, span.get(), begin, spanBytes);
  const uint8_t *from = span.get();
  uint8_t *to = args->dst_;
  switch (args->nbytes_) {
    case 1:
      pick<1>(to, from, n, stride_, bufferStep);
      break;
    case 2:
      pick<2>(to, from, n, stride_, bufferStep);
      break;
    case 4:
      pick<4>(to, from, n, stride_, bufferStep);
      break;
    case 8:
      pick<8>(to, from, n, stride_, bufferStep);
      break;
    default:
      pick<0>(to, from, n, stride_, bufferStep, args->nbytes_);
  }
  return elementCount(got, spanBytes, n, args->nbytes_, stride_);
}

// The bytes of one element into its place in the span image, keeping the
// masked bits of its first and last byte as the device would (one byte:
// both masks).
static inline void mergeElement(uint8_t *dst, const uint8_t *src, unsigned nbytes, uint8_t msk1, uint8_t mskn)
{
  if (nbytes == 1) {
    const uint8_t keep = msk1 | mskn;
    dst[0] = static_cast<uint8_t>((dst[0] & keep) | (src[0] & ~keep));
    return;
  }
  dst[0] = static_cast<uint8_t>((dst[0] & msk1) | (src[0] & ~msk1));
  memcpy(dst + 1, src + 1, nbytes - 2);
  dst[nbytes - 1] = static_cast<uint8_t>((dst[nbytes - 1] & mskn) | (src[nbytes - 1] & ~mskn));
}

template <unsigned NBYTES>
static void mergeAll(uint8_t *to, const uint8_t *from, unsigned n, uint64_t stride, uint64_t step, uint8_t msk1,
                     uint8_t mskn, unsigned nbytes = NBYTES)
{
  for (unsigned i = 0; i < n; i++, to += stride, from += step)
    mergeElement(to, from, NBYTES ? NBYTES : nbytes, msk1, mskn);
}

// n elements of the size of an unsigned integer T merged in at the stride
// (STRIDE when not 0), the bits to keep given as one mask in memory order.
template <typename T, unsigned STRIDE = 0>
static inline void mergeAs(uint8_t *to, const uint8_t *from, unsigned n, uint64_t stride, T keep)
{
  if (STRIDE)
    stride = STRIDE;
  for (unsigned i = 0; i < n; i++) {
    T old, mine;
    memcpy(&old, to + size_t(i) * stride, sizeof(T));
    memcpy(&mine, from + size_t(i) * sizeof(T), sizeof(T));
    const T merged = static_cast<T>((old & keep) | (mine & ~keep));
    memcpy(to + size_t(i) * stride, &merged, sizeof(T));
  }
}

// One chunk of COUNT packed elements merged into the span at a fixed
// stride. Where the stride is the size of an integer W, each element is the
// first bytes of one W: the merge is done on a copy of the chunk's words, in
// buffers that the caller's values cannot alias, so that the compiler turns
// it into vector code.
template <typename T, unsigned STRIDE, unsigned COUNT>
static inline void mergeChunk(uint8_t *to, const uint8_t *from, T keep)
{
  if constexpr (STRIDE == 2 || STRIDE == 4 || STRIDE == 8) {
    typedef typename UIntOf<STRIDE>::T W;
    constexpr unsigned shift = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 8 * (STRIDE - sizeof(T));
    // Kept: every bit outside the element, and its own kept bits.
    const W keepW = static_cast<W>(~(W(T(~T(0))) << shift) | (W(keep) << shift));
    W words[COUNT];
    T mine[COUNT];
    memcpy(words, to, sizeof(words));
    memcpy(mine, from, sizeof(mine));
    for (unsigned k = 0; k < COUNT; ++k)
      words[k] = static_cast<W>((words[k] & keepW) | ((W(mine[k]) << shift) & ~keepW));
    memcpy(to, words, sizeof(words));
  } else {
    mergeAs<T, STRIDE>(to, from, COUNT, STRIDE, keep);
  }
}

// Packed elements at a fixed stride, in whole chunks of a fixed count.
template <typename T, unsigned STRIDE>
static void mergePacked(uint8_t *to, const uint8_t *from, unsigned n, T keep)
{
  constexpr unsigned CHUNK = 64;
  unsigned i = 0;
  for (; i + CHUNK <= n; i += CHUNK)
    mergeChunk<T, STRIDE, CHUNK>(to + size_t(i) * STRIDE, from + size_t(i) * sizeof(T), keep);
  mergeAs<T, STRIDE>(to + size_t(i) * STRIDE, from + size_t(i) * sizeof(T), n - i, STRIDE, keep);
}

// The same for elements of the size of an unsigned integer T: the kept
// bits as one mask in memory order, so each element is one load, merge and
// store.
template <typename T>
static void mergeAllAs(uint8_t *to, const uint8_t *from, unsigned n, uint64_t stride, uint64_t step, uint8_t msk1,
                       uint8_t mskn)
{
  uint8_t keepBytes[sizeof(T)] = {0};
  keepBytes[0] = msk1;
  keepBytes[sizeof(T) - 1] = mskn;
  T keep;
  memcpy(&keep, keepBytes, sizeof(T));
  if (step == sizeof(T)) {
    // The strides of fields spaced in wider registers.
    if (stride == 2 * sizeof(T))
      return mergePacked<T, 2 * sizeof(T)>(to, from, n, keep);
    if (stride == 4 * sizeof(T))
      return mergePacked<T, 4 * sizeof(T)>(to, from, n, keep);
  }
  for (unsigned i = 0; i < n; i++, to += stride, from += step)
    mergeAs<T>(to, from, 1, stride, keep);
}

uint64_t CMMIOAddressImpl::moveSpan(CompositePathIterator *it, CWriteArgs *args, uint64_t begin, uint64_t spanBytes)
{
  const unsigned n = (*it)->rangeSize();
  const unsigned nbytes = args->nbytes_;
  const uint64_t bufferStep = static_cast<uint64_t>(it->getNelmsRight()) * nbytes;
  SpanBuf span(spanBytes);
  // The bytes between and around the elements are kept: read them first.
  readSpan(it, args->cacheable_, args->timeout_, span.get(), begin, spanBytes);
  uint8_t *to = span.get();
  const uint8_t *from = args->src_;
  switch (nbytes) {
    case 1:
      mergeAll<1>(to, from, n, stride_, bufferStep, args->msk1_, args->mskn_);
      break;
    case 2:
      mergeAllAs<uint16_t>(to, from, n, stride_, bufferStep, args->msk1_, args->mskn_);
      break;
    case 4:
      mergeAllAs<uint32_t>(to, from, n, stride_, bufferStep, args->msk1_, args->mskn_);
      break;
    case 8:
      mergeAllAs<uint64_t>(to, from, n, stride_, bufferStep, args->msk1_, args->mskn_);
      break;
    default:
      mergeAll<0>(to, from, n, stride_, bufferStep, args->msk1_, args->mskn_, nbytes);
  }

  CWriteArgs block = *args;
  block.src_ = span.get();
  block.nbytes_ = static_cast<unsigned>(spanBytes);
  block.off_ = begin;
  block.msk1_ = block.mskn_ = 0;
  CompositePathIterator up(*it);
  up.stepOverBlock();
  return elementCount(routeTo(&up, &block), spanBytes, n, nbytes, stride_);
}

template <typename Args>
static constexpr bool isWrite()
{
  return std::is_same<Args, CWriteArgs>::value;
}

template <typename Args>
uint64_t CMMIOAddressImpl::transfer(CompositePathIterator *it, const Args *args)
{
  const int from = (*it)->idxf_;
  const int to = (*it)->idxt_;
  uint64_t blockBytes;

  if (to < from)
    return 0;
  const bool merge = canMergeIndices(it, args, &blockBytes);
  const uint64_t begin = offsetPlus(args->off_, offset_ + static_cast<uint64_t>(from) * stride_);
  if (!merge && canMoveSpan(it, args, begin, &blockBytes)) {
    // A span written back carries the bytes around the elements as read:
    // no other write through this device may land in between.
    std::unique_lock<std::shared_mutex> alone;
    if (isWrite<Args>() && ownerDev_)
      alone = std::unique_lock<std::shared_mutex>(ownerDev_->writers());
    Args req = *args;
    return moveSpan(it, &req, begin, blockBytes);
  }
  std::shared_lock<std::shared_mutex> beside;
  if (isWrite<Args>() && ownerDev_)
    beside = std::shared_lock<std::shared_mutex>(ownerDev_->writers());
  if (merge) {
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

void CMMIOAddressImpl::coverBytes(int from, int to, uint64_t *lo, uint64_t *hi) const
{
  uint64_t last = to > from ? std::max(*hi, stride_) : *hi;
  *lo += offset_ + static_cast<uint64_t>(from) * stride_;
  *hi = offset_ + static_cast<uint64_t>(to) * stride_ + last;
}

uint64_t CMMIOAddressImpl::read(CompositePathIterator *it, CReadArgs *args)
{
  return transfer(it, args);
}

uint64_t CMMIOAddressImpl::write(CompositePathIterator *it, CWriteArgs *args)
{
  return transfer(it, args);
}
