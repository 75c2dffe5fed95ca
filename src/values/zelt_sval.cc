#include "zelt_sval.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <memory>

// ---- Integer fields ------------------------------------------------------

bool intFieldHolds(uint64_t sizeBits, bool isSigned, uint64_t value)
{
  if (sizeBits >= 64) return true;
  if (!isSigned) return value < (uint64_t(1) << sizeBits);
  const int64_t v = static_cast<int64_t>(value), half = int64_t(1) << (sizeBits - 1);
  return v >= -half && v < half;
}

std::string intFieldRangeText(uint64_t sizeBits, bool isSigned)
{
  std::string range;
  if (sizeBits > 64)
    range = isSigned ? "-9223372036854775808..9223372036854775807" : "0..18446744073709551615";
  else if (isSigned)
    range = "-" + std::to_string(uint64_t(1) << (sizeBits - 1)) + ".." +
            std::to_string((uint64_t(1) << (sizeBits - 1)) - 1);
  else
    range = "0.." + std::to_string(sizeBits == 64 ? ~uint64_t(0) : (uint64_t(1) << sizeBits) - 1);
  return range + " (" + std::to_string(sizeBits) + " bits, " + (isSigned ? "signed" : "unsigned") + ")";
}

// A value as the field means it: negative ones of a signed field with '-'.
static std::string valueText(uint64_t value, bool isSigned)
{
  return isSigned ? std::to_string(static_cast<int64_t>(value)) : std::to_string(value);
}

void checkEnumItemFits(const std::string &name, uint64_t value, uint64_t sizeBits, bool isSigned)
{
  if (!intFieldHolds(sizeBits, isSigned, value))
    throw InvalidArgError("enumeration item '" + name + "' is " + valueText(value, isSigned) + ", out of range " +
                          intFieldRangeText(sizeBits, isSigned));
}

static uint64_t valueBytes(uint64_t sizeBits) { return (sizeBits + 7) / 8; }

// The conversions count an element's bytes in an int, so an element (value
// plus the byte a bit offset or word swap may add) stays below INT_MAX bytes;
// larger sizes would also wrap the size arithmetic.
static const uint64_t MAX_SIZE_BITS = 8 * (uint64_t(INT_MAX) - 1);

// Bytes one element occupies: a word-swapped value is kept whole in its own
// bytes (plus one when it starts inside the first byte); otherwise the bits
// from the bit offset to the top bit decide.
static uint64_t intEntrySize(uint64_t sizeBits, int lsBit, unsigned wordSwap)
{
  uint64_t dbytes = valueBytes(sizeBits);
  if (wordSwap != 0 && wordSwap != dbytes) return lsBit != 0 ? dbytes + 1 : dbytes;
  return (sizeBits + lsBit + 7) / 8;
}

CIntEntryImpl::CIntEntryImpl(Key &k, const char *name, uint64_t sizeBits, bool isSigned, int lsBit, Mode mode,
                             unsigned wordSwap, Enum enm)
    : CEntryImpl(k, name, intEntrySize(sizeBits, lsBit, wordSwap)),
      is_signed_(isSigned),
      ls_bit_(lsBit),
      size_bits_(sizeBits),
      mode_(mode),
      wordSwap_(wordSwap),
      enum_(enm),
      resetValue_(0)
{
  // A value without bits has no top bit to extend from.
  if (sizeBits == 0) throw InvalidArgError("sizeBits must be at least 1");
  if (sizeBits > MAX_SIZE_BITS) throw InvalidArgError("sizeBits must be at most 17179869168");
  if (lsBit < 0 || lsBit > 7) throw InvalidArgError("lsBit (bit shift) must be in 0..7");
  int m = static_cast<int>(mode);
  if (m != RO && m != WO && m != RW)
    throw InvalidArgError("Invalid mode " + std::to_string(m) + ": must be RO, WO or RW");
  uint64_t dbytes = valueBytes(sizeBits);
  if (wordSwap == dbytes)
    wordSwap_ = 0;
  else if (wordSwap != 0 && dbytes % wordSwap != 0)
    throw InvalidArgError("wordSwap does not divide size");
  if (enm)
    for (IEnum::iterator it = enm->begin(); it != enm->end(); ++it)
      checkEnumItemFits(*(*it).first, (*it).second, sizeBits, isSigned);
}

CIntEntryImpl::CIntEntryImpl(const CIntEntryImpl &orig, Key &k)
    : CEntryImpl(orig, k),
      is_signed_(orig.is_signed_),
      ls_bit_(orig.ls_bit_),
      size_bits_(orig.size_bits_),
      mode_(orig.mode_),
      wordSwap_(orig.wordSwap_),
      enum_(orig.enum_),
      resetValue_(orig.resetValue_)
{
}

IntField IIntField::create(const char *name, uint64_t sizeBits, bool isSigned, int lsBit, Mode mode,
                           unsigned wordSwap)
{
  return CShObj::create<IntEntryImpl>(name, sizeBits, isSigned, lsBit, mode, wordSwap, Enum());
}

// ---- Builder -------------------------------------------------------------

typedef boost::shared_ptr<CIntEntryImpl::CBuilder> BuilderImpl;

CIntEntryImpl::CBuilder::CBuilder(Key &k) : CShObj(k) { init(); }

CIntEntryImpl::CBuilder::CBuilder(const CBuilder &orig, Key &k)
    : CShObj(orig, k),
      name_(orig.name_),
      sizeBits_(orig.sizeBits_),
      isSigned_(orig.isSigned_),
      lsBit_(orig.lsBit_),
      mode_(orig.mode_),
      wordSwap_(orig.wordSwap_),
      enum_(orig.enum_)
{
}

void CIntEntryImpl::CBuilder::init()
{
  name_.clear();
  sizeBits_ = DFLT_SIZE_BITS;
  lsBit_ = DFLT_LS_BIT;
  isSigned_ = DFLT_IS_SIGNED;
  mode_ = DFLT_MODE;
  wordSwap_ = DFLT_WORD_SWAP;
}

IIntField::Builder CIntEntryImpl::CBuilder::name(const char *name)
{
  name_ = name;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::sizeBits(uint64_t sizeBits)
{
  sizeBits_ = sizeBits;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::isSigned(bool isSigned)
{
  isSigned_ = isSigned;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::lsBit(int lsBit)
{
  lsBit_ = lsBit;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::mode(Mode mode)
{
  mode_ = mode;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::wordSwap(unsigned wordSwap)
{
  wordSwap_ = wordSwap;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::setEnum(Enum enm)
{
  enum_ = enm;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::reset()
{
  init();
  return self();
}

IntField CIntEntryImpl::CBuilder::build() { return build(name_.c_str()); }

IntField CIntEntryImpl::CBuilder::build(const char *name)
{
  return CShObj::create<IntEntryImpl>(name, sizeBits_, isSigned_, lsBit_, mode_, wordSwap_, enum_);
}

IIntField::Builder CIntEntryImpl::CBuilder::clone() { return CShObj::clone<BuilderImpl>(getSelfAs<BuilderImpl>()); }

IIntField::Builder IIntField::IBuilder::create() { return CShObj::create<BuilderImpl>(); }

// ---- Conversion helpers --------------------------------------------------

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
  for (int j = signByte + jinc; j != jend; j += jinc) p[j] = fill;
}

namespace {

// The n-byte integer at p, stored little- or big-endian.
inline uint64_t loadInt(const uint8_t *p, unsigned n, bool le)
{
  uint64_t v = 0;
  if (le)
    for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
  else
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Stores the n least significant bytes of v at p.
inline void storeInt(uint8_t *p, unsigned n, uint64_t v, bool le)
{
  if (le)
    for (unsigned i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  else
    for (unsigned i = n; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline uint64_t lowBits(uint64_t nbits) { return nbits >= 64 ? ~uint64_t(0) : (uint64_t(1) << nbits) - 1; }

// Widens the nbits value in v to 64 bits: sign-extends or zero-extends.
inline uint64_t widen(uint64_t v, uint64_t nbits, bool isSigned)
{
  if (nbits >= 64) return v;
  v &= lowBits(nbits);
  if (isSigned && ((v >> (nbits - 1)) & 1)) v |= ~lowBits(nbits);
  return v;
}

// Per-call scratch memory: small transfers stay on the stack.
class ScratchBuf {
  uint8_t inline_[64];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t *p_;

 public:
  explicit ScratchBuf(size_t n) : p_(inline_)
  {
    if (n > sizeof(inline_)) {
      heap_.reset(new uint8_t[n]);
      p_ = heap_.get();
    }
  }
  uint8_t *get() { return p_; }
};

// How the elements of one integer field at one address map to caller values
// of elsz bytes: the one place where register layouts are converted.
class IntConversion {
  unsigned sbytes_;  // bytes of one element in the device
  unsigned elsz_;    // bytes of one caller value
  uint64_t sizeBits_;
  unsigned dbytes_;  // bytes of the value itself
  bool hostLE_;
  bool targetLE_;
  bool byteSwap_, shift_, wordSwap_;
  // Elements of up to 8 bytes without a word swap are converted as one
  // 64-bit integer; the others byte by byte.
  bool asInteger_;
  int lsBit_;
  Swapper bytes_;
  Swapper words_;
  BitShifter shifter_;

  // The n least significant bytes of an integer of len bytes, in host order.
  uint8_t *low(uint8_t *p, unsigned len, unsigned n) const { return hostLE_ ? p : p + len - n; }

  // toCaller() for elements of up to 8 bytes without a word swap: each is
  // one 64-bit integer.
  void toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const
  {
    switch (elsz_) {
      case 1: return toCallerAsInteger<1>(raw, dst, n, isSigned);
      case 2: return toCallerAsInteger<2>(raw, dst, n, isSigned);
      case 4: return toCallerAsInteger<4>(raw, dst, n, isSigned);
      default: return toCallerAsInteger<8>(raw, dst, n, isSigned);
    }
  }

  // The same for one caller width, so that the store of each value is
  // unrolled and the widening masks are computed once. The parameters are
  // copied into locals because the byte stores could otherwise alias them.
  template <unsigned ELSZ>
  void toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const
  {
    const unsigned sbytes = sbytes_;
    const bool hostLE = hostLE_, targetLE = targetLE_;
    const int lsBit = lsBit_;
    const uint64_t field = lowBits(sizeBits_);
    const uint64_t sign = isSigned && sizeBits_ <= 64 ? uint64_t(1) << (sizeBits_ - 1) : 0;
    for (unsigned i = 0; i < n; ++i) {
      unsigned k = hostLE ? n - 1 - i : i;
      // The whole raw element is loaded before its destination is stored.
      uint64_t v = (loadInt(raw + size_t(k) * sbytes, sbytes, targetLE) >> lsBit) & field;
      if (v & sign) v |= ~field;
      storeInt(dst + size_t(k) * ELSZ, ELSZ, v, hostLE);
    }
  }

  // toDevice() for the same elements. Caller bits above the field land
  // under the masks or are cut.
  void toDeviceAsInteger(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const
  {
    const unsigned sbytes = sbytes_, elsz = elsz_;
    const bool hostLE = hostLE_, targetLE = targetLE_;
    const bool extend = sizeBits_ > 8u * elsz;
    const int lsBit = lsBit_;
    for (unsigned k = 0; k < n; ++k) {
      uint64_t v = loadInt(src + size_t(k) * elsz, elsz, hostLE);
      if (extend) v = widen(v, 8u * elsz, isSigned);
      storeInt(out + size_t(k) * sbytes, sbytes, v << lsBit, targetLE);
    }
  }

 public:
  IntConversion(const CIntEntryImpl &f, ByteOrder target, unsigned elsz)
      : sbytes_(static_cast<unsigned>(f.getSize())),
        elsz_(elsz),
        sizeBits_(f.getSizeBits()),
        dbytes_(static_cast<unsigned>(valueBytes(f.getSizeBits()))),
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

  unsigned sbytes() const { return sbytes_; }
  bool hostLE() const { return hostLE_; }

  // True when the device's bytes and the caller's values are the same: a
  // read needs no conversion, a write can send the caller's buffer.
  bool isIdentity() const { return !byteSwap_ && !shift_ && !wordSwap_ && sizeBits_ == 8u * elsz_; }

  // Converts n raw elements packed at raw into caller values at dst. The
  // two may overlap as the read lays them out (raw at the start of dst on
  // a little-endian host, at the end on a big-endian one), since elements
  // are visited in the order that never overwrites unconverted raw bytes.
  void toCaller(uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const
  {
    if (asInteger_) return toCallerAsInteger(raw, dst, n, isSigned);
    SignExtender ext(isSigned, sizeBits_, elsz_, hostLE_);
    bool extend = sizeBits_ < 8u * elsz_;
    unsigned ncopy = std::min(sbytes_, elsz_);
    for (unsigned i = 0; i < n; ++i) {
      unsigned k = hostLE_ ? n - 1 - i : i;
      uint8_t *r = raw + size_t(k) * sbytes_;
      uint8_t *d = dst + size_t(k) * elsz_;
      if (byteSwap_) bytes_.work(r);
      if (shift_) shifter_.shiftRight(r);
      if (wordSwap_) words_.work(low(r, sbytes_, dbytes_));
      memmove(low(d, elsz_, ncopy), low(r, sbytes_, ncopy), ncopy);
      if (extend) ext.work(d);
    }
  }

  // Converts n caller values at src into device elements at out; the bits
  // outside the field are left to the write masks.
  void toDevice(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const
  {
    if (asInteger_) return toDeviceAsInteger(src, out, n, isSigned);
    // Locates the top byte of the caller's value inside the element.
    SignExtender top(isSigned, 8u * elsz_, sbytes_, hostLE_);
    bool extend = sizeBits_ > 8u * elsz_;
    unsigned ncopy = std::min(sbytes_, elsz_);
    for (unsigned k = 0; k < n; ++k) {
      const uint8_t *s = src + size_t(k) * elsz_;
      uint8_t *o = out + size_t(k) * sbytes_;
      // Bytes above the caller's value: zero unless extended below.
      if (sbytes_ > ncopy) memset(o, 0, sbytes_);
      memcpy(low(o, sbytes_, ncopy), hostLE_ ? s : s + elsz_ - ncopy, ncopy);
      if (extend) top.work(o);
      if (wordSwap_) words_.work(low(o, sbytes_, dbytes_));
      if (shift_) shifter_.shiftLeft(o);
      if (byteSwap_) bytes_.work(o);
    }
  }

  // Bits of the first and last byte of an element, in device order, that
  // belong to neighbouring fields.
  void masks(uint8_t *msk1, uint8_t *mskn) const
  {
    uint8_t lo = static_cast<uint8_t>((1u << lsBit_) - 1);
    unsigned topBits = static_cast<unsigned>((lsBit_ + sizeBits_) % 8);
    uint8_t hi = topBits ? static_cast<uint8_t>(0xffu << topBits) : 0;
    *msk1 = targetLE_ ? lo : hi;
    *mskn = targetLE_ ? hi : lo;
  }
};

}  // namespace

// ---- Adapters ------------------------------------------------------------

IIntEntryAdapt::IIntEntryAdapt(Key &k, Path p, ConstIntEntryImpl e) : IEntryAdapt(k, p, e) {}

CScalVal_ROAdapt::CScalVal_ROAdapt(Key &k, Path p, ConstIntEntryImpl e) : IIntEntryAdapt(k, p, e)
{
  if (!(getMode() & IIntField::RO))
    throw InterfaceNotImplementedError(p_, ": write-only, cannot be opened for reading");
}

CScalVal_WOAdapt::CScalVal_WOAdapt(Key &k, Path p, ConstIntEntryImpl e) : IIntEntryAdapt(k, p, e)
{
  if (!(getMode() & IIntField::WO))
    throw InterfaceNotImplementedError(p_, ": read-only, cannot be opened for writing");
  if (getSizeBits() % 8 != 0 && getWordSwap() != 0)
    throw InvalidArgError("Word-swap only supported if size % 8 == 0");
}

CScalVal_Adapt::CScalVal_Adapt(Key &k, Path p, ConstIntEntryImpl e)
    : IIntEntryAdapt(k, p, e), CScalVal_ROAdapt(k, p, e), CScalVal_WOAdapt(k, p, e)
{
}

static const char NOT_AN_INT_FIELD[] = " is not an integer field";

ScalVal_RO IScalVal_RO::create(Path p)
{
  return check_interface<ScalVal_ROAdapt, ConstIntEntryImpl>(p, NOT_AN_INT_FIELD);
}

ScalVal_WO IScalVal_WO::create(Path p)
{
  return check_interface<ScalVal_WOAdapt, ConstIntEntryImpl>(p, NOT_AN_INT_FIELD);
}

ScalVal IScalVal::create(Path p) { return check_interface<ScalVal_Adapt, ConstIntEntryImpl>(p, NOT_AN_INT_FIELD); }

// ---- Reads ---------------------------------------------------------------

unsigned CScalVal_ROAdapt::getVal(uint8_t *buf, unsigned nelms, unsigned elsz, IndexRange *range)
{
  SlicedPathIterator it(p_, range);
  const Address &tail = it->c_p_;
  ConstIntEntryImpl field = asIntEntry();
  IntConversion conv(*field, tail->getByteOrder(), elsz);

  unsigned n = it.getNelms();
  if (n > nelms) throw InvalidArgError("Invalid Argument: buffer too small");

  unsigned sbytes = conv.sbytes();
  size_t rawBytes = size_t(n) * sbytes;
  ScratchBuf scratch(sbytes > elsz ? rawBytes : 0);
  uint8_t *raw = buf;
  if (sbytes > elsz) {
    // Cleared, so that bytes no device fills never pass on old memory.
    raw = scratch.get();
    memset(raw, 0, rawBytes);
  } else if (!conv.hostLE() && sbytes < elsz)
    raw = buf + size_t(elsz - sbytes) * n;

  CReadArgs args;
  args.cacheable_ = field->getCacheable();
  args.dst_ = raw;
  args.nbytes_ = sbytes;
  args.off_ = 0;
  args.timeout_ = TIMEOUT_INDEFINITE;
  tail->read(&it, &args);

  if (!conv.isIdentity()) conv.toCaller(raw, buf, n, field->isSigned());
  return n;
}

unsigned CScalVal_ROAdapt::getVal(uint64_t *values, unsigned nelms, IndexRange *range)
{
  return getVal(reinterpret_cast<uint8_t *>(values), nelms, sizeof(*values), range);
}

unsigned CScalVal_ROAdapt::getVal(uint32_t *values, unsigned nelms, IndexRange *range)
{
  return getVal(reinterpret_cast<uint8_t *>(values), nelms, sizeof(*values), range);
}

unsigned CScalVal_ROAdapt::getVal(uint16_t *values, unsigned nelms, IndexRange *range)
{
  return getVal(reinterpret_cast<uint8_t *>(values), nelms, sizeof(*values), range);
}

unsigned CScalVal_ROAdapt::getVal(uint8_t *values, unsigned nelms, IndexRange *range)
{
  return getVal(values, nelms, 1u, range);
}

unsigned CScalVal_ROAdapt::getVal(CString *strings, unsigned nelms, IndexRange *range)
{
  std::unique_ptr<uint64_t[]> values(new uint64_t[nelms ? nelms : 1]);
  unsigned got = getVal(values.get(), nelms, range);
  Enum enm = getEnum();
  bool isSigned = this->isSigned();
  for (unsigned i = 0; i < got; ++i) {
    if (enm) {
      strings[i] = enm->map(values[i]).first;
    } else {
      char text[32];
      if (isSigned)
        snprintf(text, sizeof(text), "%li", static_cast<long>(values[i]));
      else
        snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(values[i]));
      strings[i] = CString(new std::string(text));
    }
  }
  for (unsigned i = got; i < nelms; ++i) strings[i].reset();
  return got;
}

// ---- Writes --------------------------------------------------------------

unsigned CScalVal_WOAdapt::setVal(const uint8_t *buf, unsigned nelms, unsigned elsz, IndexRange *range)
{
  SlicedPathIterator it(p_, range);
  const Address &tail = it->c_p_;
  ConstIntEntryImpl field = asIntEntry();
  IntConversion conv(*field, tail->getByteOrder(), elsz);

  unsigned n = it.getNelms();
  if (n > nelms) throw InvalidArgError("not enough values supplied");

  CWriteArgs args;
  args.cacheable_ = field->getCacheable();
  args.off_ = 0;
  args.nbytes_ = conv.sbytes();
  args.timeout_ = TIMEOUT_INDEFINITE;

  bool identity = conv.isIdentity();
  ScratchBuf staging(identity ? 0 : size_t(n) * conv.sbytes());
  if (identity) {
    args.src_ = buf;
    args.msk1_ = args.mskn_ = 0;
  } else {
    conv.toDevice(buf, staging.get(), n, field->isSigned());
    conv.masks(&args.msk1_, &args.mskn_);
    args.src_ = staging.get();
  }
  tail->write(&it, &args);
  return n;
}

unsigned CScalVal_WOAdapt::setVal(uint64_t *values, unsigned nelms, IndexRange *range)
{
  return setVal(reinterpret_cast<const uint8_t *>(values), nelms, sizeof(*values), range);
}

unsigned CScalVal_WOAdapt::setVal(uint32_t *values, unsigned nelms, IndexRange *range)
{
  return setVal(reinterpret_cast<const uint8_t *>(values), nelms, sizeof(*values), range);
}

unsigned CScalVal_WOAdapt::setVal(uint16_t *values, unsigned nelms, IndexRange *range)
{
  return setVal(reinterpret_cast<const uint8_t *>(values), nelms, sizeof(*values), range);
}

unsigned CScalVal_WOAdapt::setVal(uint8_t *values, unsigned nelms, IndexRange *range)
{
  return setVal(static_cast<const uint8_t *>(values), nelms, 1u, range);
}

template <typename T>
static unsigned broadcast(CScalVal_WOAdapt *v, uint64_t value, unsigned count, IndexRange *range)
{
  std::vector<T> values(count, static_cast<T>(value));
  return v->setVal(values.data(), count, range);
}

unsigned CScalVal_WOAdapt::setVal(uint64_t value, IndexRange *range)
{
  unsigned count = getNelms();
  uint64_t size = getSize();
  if (size <= 1) return broadcast<uint8_t>(this, value, count, range);
  if (size == 2) return broadcast<uint16_t>(this, value, count, range);
  if (size <= 4) return broadcast<uint32_t>(this, value, count, range);
  return broadcast<uint64_t>(this, value, count, range);
}

// Signed fields take decimal, 0x-hexadecimal and 0-octal numbers with an
// optional sign; unsigned fields take decimal numbers only.
static bool scanNumber(const char *text, bool isSigned, uint64_t *value)
{
  if (!text) return false;
  if (isSigned) {
    long v;
    if (sscanf(text, "%li", &v) != 1) return false;
    *value = static_cast<uint64_t>(v);
  } else {
    unsigned long v;
    if (sscanf(text, "%lu", &v) != 1) return false;
    *value = v;
  }
  return true;
}

unsigned CScalVal_WOAdapt::setVal(const char **strings, unsigned nelms, IndexRange *range)
{
  // Every text is converted before anything is written.
  std::vector<uint64_t> values(nelms);
  Enum enm = getEnum();
  bool isSigned = this->isSigned();
  const uint64_t bits = getSizeBits();
  for (unsigned i = 0; i < nelms; ++i) {
    if (enm) {
      IEnum::Item item = enm->map(strings[i]);
      // An enumeration not made for this field may hold such a value.
      checkEnumItemFits(*item.first, item.second, bits, isSigned);
      values[i] = item.second;
    } else if (!scanNumber(strings[i], isSigned, &values[i])) {
      throw ConversionError("CScalVal_RO::setVal -- unable to scan string into number");
    } else if (!intFieldHolds(bits, isSigned, values[i])) {
      throw InvalidArgError(std::string("value ") + strings[i] + " is out of range " +
                            intFieldRangeText(bits, isSigned));
    }
  }
  return setVal(values.data(), nelms, range);
}

unsigned CScalVal_WOAdapt::setVal(const char *string, IndexRange *range)
{
  unsigned count = getNelms();
  std::vector<const char *> strings(count, string);
  return setVal(strings.data(), count, range);
}
