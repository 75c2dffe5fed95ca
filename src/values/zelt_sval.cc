/*
 * Moves integers between callers and the register fields a path selects. Opening a value checks
 * the field's mode once, so the transfers need not. The typed and text overloads end in one
 * byte-level getVal or setVal. A read routes its request, lets the raw bytes land in the caller's
 * buffer or in scratch memory, and converts them in finish, which must wait for the reply. A write
 * converts first and then sends the bytes with masks for the bits to keep.
 */
#include "zelt_sval.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "zelt_int_conversion.h"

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
  // Checked for writing alone, so such a field can still be opened through CScalVal_ROAdapt.
  if (getSizeBits() % 8 != 0 && getWordSwap() != 0)
    throw InvalidArgError("Word-swap only supported if size % 8 == 0");
}

// Both base constructors run their mode checks, so the field must be readable and writable.
// IIntEntryAdapt is a virtual base, which the most derived class constructs: it has to be named
// here, and the arguments the two bases would pass it are ignored.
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

ScalVal IScalVal::create(Path p)
{
  return check_interface<ScalVal_Adapt, ConstIntEntryImpl>(p, NOT_AN_INT_FIELD);
}

// ---- Reads ---------------------------------------------------------------

CScalValRead::CScalValRead(const CScalVal_ROAdapt &val, uint8_t *buf, unsigned nelms, unsigned elsz, IndexRange *range)
    : it_(val.p_, range),
      tail_(it_->c_p_.get()),
      field_(val.asIntEntry()),
      conv_(*field_, tail_->getByteOrder(), elsz),
      buf_(buf),
      n_(it_.getNelms()),
      scratch_(conv_.sbytes() > elsz ? size_t(n_) * conv_.sbytes() : 0),
      raw_(buf)
{
  if (n_ > nelms)
    throw InvalidArgError("Invalid Argument: buffer too small");

  // Raw elements no wider than the caller's are read straight into buf and converted in place.
  // Wider ones need scratch: 20 elements of 4 raw bytes read as uint16_t take 80 bytes, more than
  // ScratchBuf holds inline.
  unsigned sbytes = conv_.sbytes();
  if (sbytes > elsz) {
    // Cleared, so that bytes no device fills never pass on old memory.
    raw_ = scratch_.get();
    memset(raw_, 0, size_t(n_) * sbytes);
  } else if (!conv_.hostLE() && sbytes < elsz) {
    // Places the raw bytes flush with the end of the buffer. For 10 elements of 3 raw bytes in
    // 4-byte slots they fill offsets 10 to 39, so widening from the front cannot overwrite raw
    // bytes still to be converted.
    raw_ = buf + size_t(elsz - sbytes) * n_;
  }
}

void CScalValRead::route(CDeferral *defer)
{
  CReadArgs args;
  args.cacheable_ = field_->getCacheable();
  args.repeatable_ = field_->isRepeatable();
  args.dst_ = raw_;
  // The size of one element; the iterator carries the selection.
  args.nbytes_ = conv_.sbytes();
  args.off_ = 0;
  args.timeout_ = TIMEOUT_INDEFINITE;
  args.defer_ = defer;
  tail_->read(&it_, &args);
}

unsigned CScalValRead::finish()
{
  if (!conv_.isIdentity())
    conv_.toCaller(raw_, buf_, n_, field_->isSigned());
  return n_;
}

unsigned CScalVal_ROAdapt::getVal(uint8_t *buf, unsigned nelms, unsigned elsz, IndexRange *range)
{
  CScalValRead read(*this, buf, nelms, elsz, range);
  read.route(nullptr);
  return read.finish();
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
  // Numbers are read before any text is made, so a failed read leaves the caller's strings as they
  // were.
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
  // Clears the slots beyond the elements read, so that old texts are not taken for values.
  for (unsigned i = got; i < nelms; ++i)
    strings[i].reset();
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
  // Surplus values are accepted and ignored; only the first n are sent.
  if (n > nelms)
    throw InvalidArgError("not enough values supplied");

  CWriteArgs args;
  args.cacheable_ = field->getCacheable();
  args.repeatable_ = field->isRepeatable();
  args.off_ = 0;
  args.nbytes_ = conv.sbytes();
  args.timeout_ = TIMEOUT_INDEFINITE;

  // The caller's buffer is const, so unlike a read, a conversion cannot happen in place and needs
  // staging memory. An identity write sends the caller's bytes directly.
  bool identity = conv.isIdentity();
  ScratchBuf staging(identity ? 0 : size_t(n) * conv.sbytes());
  if (identity) {
    args.src_ = buf;
    args.msk1_ = args.mskn_ = 0;
  } else {
    conv.toDevice(buf, staging.get(), n, field->isSigned());
    // Set mask bits mark stored bits to preserve: a 4-bit field at bit 4 of a single byte keeps
    // 0x0F, leaving its neighbour unchanged.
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
  // The cast keeps the low bits without a range check: 0x1FF for a one-byte field is sent as 0xFF.
  std::vector<T> values(count, static_cast<T>(value));
  return v->setVal(values.data(), count, range);
}

unsigned CScalVal_WOAdapt::setVal(uint64_t value, IndexRange *range)
{
  // Counts the elements of the whole path, before range is applied; a narrower range leaves the
  // extra copies unused.
  unsigned count = getNelms();
  uint64_t size = getSize();
  if (size <= 1)
    return broadcast<uint8_t>(this, value, count, range);
  if (size == 2)
    return broadcast<uint16_t>(this, value, count, range);
  if (size <= 4)
    return broadcast<uint32_t>(this, value, count, range);
  return broadcast<uint64_t>(this, value, count, range);
}

// Signed fields take decimal, 0x-hexadecimal and 0-octal numbers with an
// optional sign; unsigned fields take decimal numbers only.
static bool scanNumber(const char *text, bool isSigned, uint64_t *value)
{
  if (!text)
    return false;
  // The base differs by sign: "010" gives 8 for a signed field and 10 for an unsigned one.
  if (isSigned) {
    long v;
    if (sscanf(text, "%li", &v) != 1)
      return false;
    *value = static_cast<uint64_t>(v);
  } else {
    unsigned long v;
    if (sscanf(text, "%lu", &v) != 1)
      return false;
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
  // Covers all nelms texts, so a bad one stops the write even if range would not have selected it.
  for (unsigned i = 0; i < nelms; ++i) {
    if (enm) {
      IEnum::Item item = enm->map(strings[i]);
      // An enumeration not made for this field may hold such a value.
      checkEnumItemFits(*item.first, item.second, bits, isSigned);
      values[i] = item.second;
    } else if (!scanNumber(strings[i], isSigned, &values[i])) {
      throw ConversionError("CScalVal_RO::setVal -- unable to scan string into number");
    } else if (!intFieldHolds(bits, isSigned, values[i])) {
      // Without this check, "16" for an unsigned 4-bit field would lose its top bit and be written
      // as 0.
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
