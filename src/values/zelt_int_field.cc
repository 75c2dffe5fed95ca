/*
 * Checks and builds integer fields, whose bit width, bit offset, mode and word swap decide how
 * many bytes an element takes. The field constructor does the validating, so a field made directly
 * through create() and one made by the builder obey the same limits. The builder merely gathers
 * settings through chained setters, and a bad combination surfaces as an InvalidArgError when
 * build() constructs the field. Range checks and their message texts share one view of values:
 * 64-bit patterns, read as two's complement for signed fields.
 */
#include "zelt_int_field.h"

#include <climits>
#include <string>

// ---- Integer fields ------------------------------------------------------

bool intFieldHolds(uint64_t sizeBits, bool isSigned, uint64_t value)
{
  // From 64 bits on, every value that can be passed fits, and the shifts below would be undefined
  // for such widths.
  if (sizeBits >= 64)
    return true;
  if (!isSigned)
    return value < (uint64_t(1) << sizeBits);
  // For 4 signed bits half is 8, so the pattern 0xFFFFFFFFFFFFFFF8 reads as -8 and is held, while
  // 8 is not.
  const int64_t v = static_cast<int64_t>(value), half = int64_t(1) << (sizeBits - 1);
  return v >= -half && v < half;
}

std::string intFieldRangeText(uint64_t sizeBits, bool isSigned)
{
  std::string range;
  // At exactly 64 signed bits the unsigned shift by 63 still yields the right limits; only the
  // unsigned maximum needs its own case there, as a shift by 64 is undefined.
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

// The conversions count an element's bytes in an int, so an element (value
// plus the byte a bit offset or word swap may add) stays below INT_MAX bytes;
// larger sizes would also wrap the size arithmetic.
static const uint64_t MAX_SIZE_BITS = 8 * (uint64_t(INT_MAX) - 1);

// Bytes one element occupies: a word-swapped value is kept whole in its own
// bytes (plus one when it starts inside the first byte); otherwise the bits
// from the bit offset to the top bit decide.
static uint64_t intEntrySize(uint64_t sizeBits, int lsBit, unsigned wordSwap)
{
  uint64_t dbytes = intValueBytes(sizeBits);
  // A swap needs the value's whole bytes after the shift: 17 bits at offset 2 with 1-byte words
  // take 3 + 1 = 4 bytes, where the plain rule gives (17 + 2 + 7) / 8 = 3.
  if (wordSwap != 0 && wordSwap != dbytes)
    return lsBit != 0 ? dbytes + 1 : dbytes;
  return (sizeBits + lsBit + 7) / 8;
}

// The base receives its size before the body checks the arguments; that arithmetic is unsigned, so
// an absurd width or offset wraps harmlessly until the throw.
CIntEntryImpl::CIntEntryImpl(Key &k, const char *name, uint64_t sizeBits, bool isSigned, int lsBit, Mode mode,
                             unsigned wordSwap, Enum enm, bool repeatable)
    : CEntryImpl(k, name, intEntrySize(sizeBits, lsBit, wordSwap)),
      is_signed_(isSigned),
      ls_bit_(lsBit),
      size_bits_(sizeBits),
      mode_(mode),
      wordSwap_(wordSwap),
      repeatable_(repeatable),
      enum_(enm),
      resetValue_(0)
{
  // A value without bits has no top bit to extend from.
  if (sizeBits == 0)
    throw InvalidArgError("sizeBits must be at least 1");
  // The number in the message is MAX_SIZE_BITS written out, 8 * 2147483646; change both together.
  if (sizeBits > MAX_SIZE_BITS)
    throw InvalidArgError("sizeBits must be at most 17179869168");
  if (lsBit < 0 || lsBit > 7)
    throw InvalidArgError("lsBit (bit shift) must be in 0..7");
  int m = static_cast<int>(mode);
  if (m != RO && m != WO && m != RW)
    throw InvalidArgError("Invalid mode " + std::to_string(m) + ": must be RO, WO or RW");
  uint64_t dbytes = intValueBytes(sizeBits);
  // One word spanning the whole value leaves nothing to swap, so it is stored as 0. For 32 bits, 4
  // becomes 0, 2 is kept and 3 is refused.
  if (wordSwap == dbytes)
    wordSwap_ = 0;
  else if (wordSwap != 0 && dbytes % wordSwap != 0)
    throw InvalidArgError("wordSwap does not divide size");
  // A null enumeration is allowed and skips the check.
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
      repeatable_(orig.repeatable_),
      enum_(orig.enum_),
      resetValue_(orig.resetValue_)
{
}

IntField IIntField::create(const char *name, uint64_t sizeBits, bool isSigned, int lsBit, Mode mode, unsigned wordSwap,
                           bool repeatable)
{
  return CShObj::create<IntEntryImpl>(name, sizeBits, isSigned, lsBit, mode, wordSwap, Enum(), repeatable);
}

// ---- Builder -------------------------------------------------------------

typedef boost::shared_ptr<CIntEntryImpl::CBuilder> BuilderImpl;

CIntEntryImpl::CBuilder::CBuilder(Key &k) : CShObj(k)
{
  init();
}

CIntEntryImpl::CBuilder::CBuilder(const CBuilder &orig, Key &k)
    : CShObj(orig, k),
      name_(orig.name_),
      sizeBits_(orig.sizeBits_),
      isSigned_(orig.isSigned_),
      lsBit_(orig.lsBit_),
      mode_(orig.mode_),
      wordSwap_(orig.wordSwap_),
      repeatable_(orig.repeatable_),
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
  repeatable_ = DFLT_REPEATABLE;
}

IIntField::Builder CIntEntryImpl::CBuilder::name(const char *name)
{
  name_ = name;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::sizeBits(uint64_t sizeBits)
{
  // Not checked here, since validity depends on settings that may still change before build().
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

IIntField::Builder CIntEntryImpl::CBuilder::repeatable(bool repeatable)
{
  repeatable_ = repeatable;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::setEnum(Enum enm)
{
  // Kept across reset(), so a reused builder checks these items against its next width unless
  // another enumeration, or a null one, is set.
  enum_ = enm;
  return self();
}

IIntField::Builder CIntEntryImpl::CBuilder::reset()
{
  init();
  return self();
}

IntField CIntEntryImpl::CBuilder::build()
{
  return build(name_.c_str());
}

IntField CIntEntryImpl::CBuilder::build(const char *name)
{
  // The given name is used for this field alone and the stored one stays; no setting is consumed,
  // so the builder can build again.
  return CShObj::create<IntEntryImpl>(name, sizeBits_, isSigned_, lsBit_, mode_, wordSwap_, enum_, repeatable_);
}

IIntField::Builder CIntEntryImpl::CBuilder::clone()
{
  return CShObj::clone<BuilderImpl>(getSelfAs<BuilderImpl>());
}

IIntField::Builder IIntField::IBuilder::create()
{
  return CShObj::create<BuilderImpl>();
}
