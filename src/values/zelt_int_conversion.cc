#include "zelt_int_conversion.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

#include "zelt_uint_of.h"

Swapper::Swapper(unsigned wlen, unsigned nbytes)
    : wlen(wlen), nwrds_2(wlen ? (nbytes / wlen) / 2 : 0), jtop(nbytes - wlen)
{
}

void Swapper::work(uint8_t *p) const
{
  for (unsigned i = 0; i < nwrds_2; ++i) {
    uint8_t *lo = p + i * wlen;
    std::swap_ranges(lo, lo + wlen, p + jtop - i * wlen);
  }
}

BitShifter::BitShifter(int sbytes, int shift, bool littleEndian)
    : sbytes(sbytes), shift(shift), littleEndian(littleEndian)
{
}

void BitShifter::shiftRight(uint8_t *p) const
{
  // From the most significant byte down; each takes the low bits of the
  // one above it, as that byte was before the shift.
  int j = littleEndian ? sbytes - 1 : 0;
  int step = littleEndian ? -1 : 1;
  unsigned above = 0;
  for (int i = 0; i < sbytes; ++i, j += step) {
    unsigned b = p[j];
    p[j] = static_cast<uint8_t>(((above << 8) | b) >> shift);
    above = b;
  }
}

void BitShifter::shiftLeft(uint8_t *p) const
{
  // From the least significant byte up; each takes the bits the one below
  // it shifted out.
  int j = littleEndian ? 0 : sbytes - 1;
  int step = littleEndian ? 1 : -1;
  unsigned carry = 0;
  for (int i = 0; i < sbytes; ++i, j += step) {
    unsigned v = static_cast<unsigned>(p[j]) << shift;
    p[j] = static_cast<uint8_t>(v | carry);
    carry = v >> 8;
  }
}

namespace {

// Widens an nbits value inside a dbytes-byte integer held in the host's
// byte order: sign-extends a signed value, zero-extends otherwise.
struct SignExtender {
  bool isSigned;
  int signByte;
  uint8_t signBit;
  uint8_t signMsk;
  int jinc;
  int jend;

  SignExtender(bool isSigned, uint64_t nbits, unsigned dbytes, bool littleEndian);
  void work(uint8_t *p) const;
};

SignExtender::SignExtender(bool isSigned, uint64_t nbits, unsigned dbytes, bool littleEndian)
    : isSigned(isSigned),
      signBit(static_cast<uint8_t>(1u << ((nbits - 1) % 8))),
      signMsk(static_cast<uint8_t>(signBit | (signBit - 1)))
{
  int top = static_cast<int>((nbits - 1) / 8);
  if (littleEndian) {
    signByte = top;
    jinc = 1;
    jend = static_cast<int>(dbytes);
  } else {
    signByte = static_cast<int>(dbytes) - 1 - top;
    jinc = -1;
    jend = -1;
  }
}

void SignExtender::work(uint8_t *p) const
{
  uint8_t fill = 0;
  if (isSigned && (p[signByte] & signBit)) {
    p[signByte] |= static_cast<uint8_t>(~signMsk);
    fill = 0xff;
  } else {
    p[signByte] &= signMsk;
  }
  for (int j = signByte + jinc; j != jend; j += jinc)
    p[j] = fill;
}

// The n-byte integer at p, stored little- or big-endian.
inline uint64_t loadInt(const uint8_t *p, unsigned n, bool le)
{
  uint64_t v = 0;
  if (le)
    for (unsigned i = n; i-- > 0;)
      v = (v << 8) | p[i];
  else
    for (unsigned i = 0; i < n; ++i)
      v = (v << 8) | p[i];
  return v;
}

// Stores the n least significant bytes of v at p.
inline void storeInt(uint8_t *p, unsigned n, uint64_t v, bool le)
{
  if (le)
    for (unsigned i = 0; i < n; ++i, v >>= 8)
      p[i] = static_cast<uint8_t>(v);
  else
    for (unsigned i = n; i-- > 0; v >>= 8)
      p[i] = static_cast<uint8_t>(v);
}

inline uint64_t lowBits(uint64_t nbits)
{
  return nbits >= 64 ? ~uint64_t(0) : (uint64_t(1) << nbits) - 1;
}

// Widens the nbits value in v to 64 bits: sign-extends or zero-extends.
inline uint64_t widen(uint64_t v, uint64_t nbits, bool isSigned)
{
  if (nbits >= 64)
    return v;
  v &= lowBits(nbits);
  if (isSigned && ((v >> (nbits - 1)) & 1))
    v |= ~lowBits(nbits);
  return v;
}

}  // namespace

// Loads and stores of N bytes (N fixed, 0: n) as one machine access where
// N is the size of one (UIntOf): the byte-wise forms are not merged by the
// compiler.
const bool NATIVE_LE = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <unsigned N, bool LE>
inline uint64_t loadFixed(const uint8_t *p, unsigned n)
{
  if constexpr (N == 1 || N == 2 || N == 4 || N == 8) {
    typename UIntOf<N>::T x;
    memcpy(&x, p, N);
    return LE == NATIVE_LE ? x : UIntOf<N>::swap(x);
  } else {
    return loadInt(p, n, LE);
  }
}

template <unsigned N, bool LE>
inline void storeFixed(uint8_t *p, unsigned n, uint64_t v)
{
  if constexpr (N == 1 || N == 2 || N == 4 || N == 8) {
    typename UIntOf<N>::T x = static_cast<typename UIntOf<N>::T>(v);
    if (LE != NATIVE_LE)
      x = UIntOf<N>::swap(x);
    memcpy(p, &x, N);
  } else {
    storeInt(p, n, v, LE);
  }
}

// The loops of toCallerAsInteger and toDeviceAsInteger with every size and
// byte order fixed (a size of 0: the one passed), so that each element is
// one load, shift and store.
template <unsigned SBYTES, unsigned ELSZ, bool HOST_LE, bool TARGET_LE>
static void integersToCallerOneByOne(const uint8_t *raw, uint8_t *dst, unsigned n, unsigned sbytes, int lsBit,
                                     uint64_t field, uint64_t sign)
{
  if (SBYTES)
    sbytes = SBYTES;
  for (unsigned i = 0; i < n; ++i) {
    unsigned k = HOST_LE ? n - 1 - i : i;
    // The whole raw element is loaded before its destination is stored.
    uint64_t v = (loadFixed<SBYTES, TARGET_LE>(raw + size_t(k) * sbytes, sbytes) >> lsBit) & field;
    storeFixed<ELSZ, HOST_LE>(dst + size_t(k) * ELSZ, ELSZ, (v ^ sign) - sign);
  }
}

// n elements, at most CHUNK: the raw bytes are copied aside first, so that
// the loop reads memory it does not write. Inlined where n is CHUNK, the
// loop has a fixed count. Values of up to 4 bytes are computed in 32 bits.
template <unsigned SBYTES, unsigned ELSZ, bool HOST_LE, bool TARGET_LE, unsigned CHUNK>
static inline void chunkToCaller(const uint8_t *raw, uint8_t *dst, unsigned n, int lsBit, uint64_t field, uint64_t sign)
{
  typedef typename std::conditional<SBYTES <= 4 && ELSZ <= 4, uint32_t, uint64_t>::type Word;
  uint8_t aside[CHUNK * SBYTES];
  memcpy(aside, raw, size_t(n) * SBYTES);
  const Word mask = static_cast<Word>(field), top = static_cast<Word>(sign);
  for (unsigned i = 0; i < n; ++i) {
    const Word v =
        (static_cast<Word>(loadFixed<SBYTES, TARGET_LE>(aside + size_t(i) * SBYTES, SBYTES)) >> lsBit) & mask;
    // Sign extension without a branch: top is 0 for unsigned fields.
    storeFixed<ELSZ, HOST_LE>(dst + size_t(i) * ELSZ, ELSZ, static_cast<uint64_t>(static_cast<Word>((v ^ top) - top)));
  }
}

// Elements converted a chunk at a time: the chunk's raw bytes are copied
// aside first, so that the loop reads memory it does not write and the
// compiler can vectorise it. Chunks go in the order that never overwrites
// raw bytes not yet converted (from the end on a little-endian host, where
// the raw elements sit at the start of dst; from the start on a big-endian
// one, where they sit at its end), which holds as long as a caller value is
// no narrower than a raw element.
template <unsigned SBYTES, unsigned ELSZ, bool HOST_LE, bool TARGET_LE>
static void integersToCaller(const uint8_t *raw, uint8_t *dst, unsigned n, unsigned sbytes, int lsBit, uint64_t field,
                             uint64_t sign)
{
  if constexpr (SBYTES == 0 || ELSZ < SBYTES) {
    integersToCallerOneByOne<SBYTES, ELSZ, HOST_LE, TARGET_LE>(raw, dst, n, sbytes, lsBit, field, sign);
  } else {
    constexpr unsigned CHUNK = 64;
    const unsigned chunks = (n + CHUNK - 1) / CHUNK;
    for (unsigned c = 0; c < chunks; ++c) {
      const unsigned first = (HOST_LE ? chunks - 1 - c : c) * CHUNK;
      const uint8_t *r = raw + size_t(first) * SBYTES;
      uint8_t *d = dst + size_t(first) * ELSZ;
      // Whole chunks have a fixed count, which the vectoriser needs.
      if (n - first >= CHUNK)
        chunkToCaller<SBYTES, ELSZ, HOST_LE, TARGET_LE, CHUNK>(r, d, CHUNK, lsBit, field, sign);
      else
        chunkToCaller<SBYTES, ELSZ, HOST_LE, TARGET_LE, CHUNK>(r, d, n - first, lsBit, field, sign);
    }
  }
}

template <unsigned SBYTES, unsigned ELSZ, bool HOST_LE, bool TARGET_LE>
static void integersToDeviceOneByOne(const uint8_t *src, uint8_t *out, unsigned n, unsigned sbytes, unsigned elsz,
                                     int lsBit, bool extend, bool isSigned)
{
  if (SBYTES)
    sbytes = SBYTES;
  if (ELSZ)
    elsz = ELSZ;
  for (unsigned k = 0; k < n; ++k) {
    uint64_t v = loadFixed<ELSZ, HOST_LE>(src + size_t(k) * elsz, elsz);
    if (extend)
      v = widen(v, 8u * elsz, isSigned);
    storeFixed<SBYTES, TARGET_LE>(out + size_t(k) * sbytes, sbytes, v << lsBit);
  }
}

// n caller values, at most CHUNK, made in a buffer of their own first, so
// that the loop writes memory it does not read. Inlined where n is CHUNK,
// the loop has a fixed count. Values of up to 4 bytes are computed in 32
// bits.
template <unsigned SBYTES, unsigned ELSZ, bool HOST_LE, bool TARGET_LE, unsigned CHUNK>
static inline void chunkToDevice(const uint8_t *src, uint8_t *out, unsigned n, int lsBit, bool extend, bool isSigned)
{
  typedef typename std::conditional<SBYTES <= 4 && ELSZ <= 4, uint32_t, uint64_t>::type Word;
  // A caller value narrower than the field is sign-extended without a
  // branch (top is 0 where nothing is to extend: the loaded value then
  // stays as it is).
  const Word top = extend && isSigned ? Word(1) << (8 * ELSZ - 1) : 0;
  uint8_t made[CHUNK * SBYTES];
  for (unsigned k = 0; k < n; ++k) {
    const Word v = static_cast<Word>(loadFixed<ELSZ, HOST_LE>(src + size_t(k) * ELSZ, ELSZ));
    storeFixed<SBYTES, TARGET_LE>(made + size_t(k) * SBYTES, SBYTES, static_cast<Word>(((v ^ top) - top) << lsBit));
  }
  memcpy(out, made, size_t(n) * SBYTES);
}

// Caller values converted a chunk at a time (see chunkToDevice) where both
// sizes are fixed.
template <unsigned SBYTES, unsigned ELSZ, bool HOST_LE, bool TARGET_LE>
static void integersToDevice(const uint8_t *src, uint8_t *out, unsigned n, unsigned sbytes, unsigned elsz, int lsBit,
                             bool extend, bool isSigned)
{
  if constexpr (SBYTES == 0 || ELSZ == 0) {
    integersToDeviceOneByOne<SBYTES, ELSZ, HOST_LE, TARGET_LE>(src, out, n, sbytes, elsz, lsBit, extend, isSigned);
  } else {
    constexpr unsigned CHUNK = 64;
    unsigned k = 0;
    for (; k + CHUNK <= n; k += CHUNK)
      chunkToDevice<SBYTES, ELSZ, HOST_LE, TARGET_LE, CHUNK>(src + size_t(k) * ELSZ, out + size_t(k) * SBYTES, CHUNK,
                                                             lsBit, extend, isSigned);
    chunkToDevice<SBYTES, ELSZ, HOST_LE, TARGET_LE, CHUNK>(src + size_t(k) * ELSZ, out + size_t(k) * SBYTES, n - k,
                                                           lsBit, extend, isSigned);
  }
}

// The same for one caller width and element size, the byte orders chosen
// once for the whole array. The parameters are passed by value because the
// byte stores could otherwise alias them.
template <unsigned SBYTES, unsigned ELSZ>
void IntConversion::toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const
{
  const uint64_t field = lowBits(sizeBits_);
  const uint64_t sign = isSigned && sizeBits_ <= 64 ? uint64_t(1) << (sizeBits_ - 1) : 0;
  if (hostLE_ && targetLE_)
    integersToCaller<SBYTES, ELSZ, true, true>(raw, dst, n, sbytes_, lsBit_, field, sign);
  else if (hostLE_)
    integersToCaller<SBYTES, ELSZ, true, false>(raw, dst, n, sbytes_, lsBit_, field, sign);
  else if (targetLE_)
    integersToCaller<SBYTES, ELSZ, false, true>(raw, dst, n, sbytes_, lsBit_, field, sign);
  else
    integersToCaller<SBYTES, ELSZ, false, false>(raw, dst, n, sbytes_, lsBit_, field, sign);
}

template <unsigned SBYTES>
void IntConversion::toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const
{
  switch (elsz_) {
    case 1:
      return toCallerAsInteger<SBYTES, 1>(raw, dst, n, isSigned);
    case 2:
      return toCallerAsInteger<SBYTES, 2>(raw, dst, n, isSigned);
    case 4:
      return toCallerAsInteger<SBYTES, 4>(raw, dst, n, isSigned);
    default:
      return toCallerAsInteger<SBYTES, 8>(raw, dst, n, isSigned);
  }
}

void IntConversion::toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const
{
  switch (sbytes_) {
    case 1:
      return toCallerAsInteger<1>(raw, dst, n, isSigned);
    case 2:
      return toCallerAsInteger<2>(raw, dst, n, isSigned);
    case 4:
      return toCallerAsInteger<4>(raw, dst, n, isSigned);
    case 8:
      return toCallerAsInteger<8>(raw, dst, n, isSigned);
    default:
      return toCallerAsInteger<0>(raw, dst, n, isSigned);
  }
}

template <unsigned SBYTES, unsigned ELSZ>
void IntConversion::toDeviceAsInteger(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const
{
  const unsigned elsz = ELSZ ? ELSZ : elsz_;
  const bool extend = sizeBits_ > 8u * elsz;
  if (hostLE_ && targetLE_)
    integersToDevice<SBYTES, ELSZ, true, true>(src, out, n, sbytes_, elsz, lsBit_, extend, isSigned);
  else if (hostLE_)
    integersToDevice<SBYTES, ELSZ, true, false>(src, out, n, sbytes_, elsz, lsBit_, extend, isSigned);
  else if (targetLE_)
    integersToDevice<SBYTES, ELSZ, false, true>(src, out, n, sbytes_, elsz, lsBit_, extend, isSigned);
  else
    integersToDevice<SBYTES, ELSZ, false, false>(src, out, n, sbytes_, elsz, lsBit_, extend, isSigned);
}

template <unsigned SBYTES>
void IntConversion::toDeviceAsInteger(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const
{
  switch (elsz_) {
    case 1:
      return toDeviceAsInteger<SBYTES, 1>(src, out, n, isSigned);
    case 2:
      return toDeviceAsInteger<SBYTES, 2>(src, out, n, isSigned);
    case 4:
      return toDeviceAsInteger<SBYTES, 4>(src, out, n, isSigned);
    case 8:
      return toDeviceAsInteger<SBYTES, 8>(src, out, n, isSigned);
    default:
      return toDeviceAsInteger<SBYTES, 0>(src, out, n, isSigned);
  }
}

void IntConversion::toDeviceAsInteger(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const
{
  switch (sbytes_) {
    case 1:
      return toDeviceAsInteger<1>(src, out, n, isSigned);
    case 2:
      return toDeviceAsInteger<2>(src, out, n, isSigned);
    case 4:
      return toDeviceAsInteger<4>(src, out, n, isSigned);
    case 8:
      return toDeviceAsInteger<8>(src, out, n, isSigned);
    default:
      return toDeviceAsInteger<0>(src, out, n, isSigned);
  }
}

IntConversion::IntConversion(const CIntEntryImpl &f, ByteOrder target, unsigned elsz)
    : sbytes_(static_cast<unsigned>(f.getSize())),
      elsz_(elsz),
      sizeBits_(f.getSizeBits()),
      dbytes_(static_cast<unsigned>(intValueBytes(f.getSizeBits()))),
      hostLE_(hostByteOrder() == LE),
      targetLE_(target == LE),
      byteSwap_(hostByteOrder() != target),
      shift_(f.getLsBit() != 0),
      wordSwap_(f.getWordSwap() != 0),
      asInteger_(!wordSwap_ && sbytes_ <= 8),
      lsBit_(f.getLsBit()),
      bytes_(1, sbytes_),
      words_(f.getWordSwap(), dbytes_),
      shifter_(static_cast<int>(sbytes_), f.getLsBit(), hostLE_)
{
}

void IntConversion::toCaller(uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const
{
  if (asInteger_)
    return toCallerAsInteger(raw, dst, n, isSigned);
  SignExtender ext(isSigned, sizeBits_, elsz_, hostLE_);
  bool extend = sizeBits_ < 8u * elsz_;
  unsigned ncopy = std::min(sbytes_, elsz_);
  for (unsigned i = 0; i < n; ++i) {
    unsigned k = hostLE_ ? n - 1 - i : i;
    uint8_t *r = raw + size_t(k) * sbytes_;
    uint8_t *d = dst + size_t(k) * elsz_;
    if (byteSwap_)
      bytes_.work(r);
    if (shift_)
      shifter_.shiftRight(r);
    if (wordSwap_)
      words_.work(low(r, sbytes_, dbytes_));
    memmove(low(d, elsz_, ncopy), low(r, sbytes_, ncopy), ncopy);
    if (extend)
      ext.work(d);
  }
}

void IntConversion::toDevice(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const
{
  if (asInteger_)
    return toDeviceAsInteger(src, out, n, isSigned);
  // Locates the top byte of the caller's value inside the element.
  SignExtender top(isSigned, 8u * elsz_, sbytes_, hostLE_);
  bool extend = sizeBits_ > 8u * elsz_;
  unsigned ncopy = std::min(sbytes_, elsz_);
  for (unsigned k = 0; k < n; ++k) {
    const uint8_t *s = src + size_t(k) * elsz_;
    uint8_t *o = out + size_t(k) * sbytes_;
    // Bytes above the caller's value: zero unless extended below.
    if (sbytes_ > ncopy)
      memset(o, 0, sbytes_);
    memcpy(low(o, sbytes_, ncopy), hostLE_ ? s : s + elsz_ - ncopy, ncopy);
    if (extend)
      top.work(o);
    if (wordSwap_)
      words_.work(low(o, sbytes_, dbytes_));
    if (shift_)
      shifter_.shiftLeft(o);
    if (byteSwap_)
      bytes_.work(o);
  }
}

void IntConversion::masks(uint8_t *msk1, uint8_t *mskn) const
{
  uint8_t lo = static_cast<uint8_t>((1u << lsBit_) - 1);
  unsigned topBits = static_cast<unsigned>((lsBit_ + sizeBits_) % 8);
  uint8_t hi = topBits ? static_cast<uint8_t>(0xffu << topBits) : 0;
  *msk1 = targetLE_ ? lo : hi;
  *mskn = targetLE_ ? hi : lo;
}
