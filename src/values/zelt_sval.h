#ifndef ZELT_SVAL_H
#define ZELT_SVAL_H

// Integer fields, their builder, and the scalar-value adapters that read and
// write them through a path: one routed request per call, then the raw
// register bytes are converted to or from the caller's integers (byte
// order, bit offset, word swap, sign extension).

#include "zelt_entry_adapt.h"

// Whether a field of sizeBits bits holds value: 0 to 2^sizeBits - 1 when
// unsigned, -2^(sizeBits-1) to 2^(sizeBits-1) - 1 (in two's complement, as
// values cross the interfaces) when signed.
bool intFieldHolds(uint64_t sizeBits, bool isSigned, uint64_t value);
// What such a field holds, as messages show it: "0..7 (3 bits, unsigned)",
// "-8..7 (4 bits, signed)"; values of wider fields cross the interfaces as
// 64 bits.
std::string intFieldRangeText(uint64_t sizeBits, bool isSigned);
// Raises InvalidArgError "enumeration item 'done' is 9, out of range 0..7
// (3 bits, unsigned)" unless the field holds the item's value: a
// name whose value the field cannot hold would be written cut and read back
// as another name.
void checkEnumItemFits(const std::string &name, uint64_t value, uint64_t sizeBits, bool isSigned);

class CIntEntryImpl;
typedef boost::shared_ptr<CIntEntryImpl> IntEntryImpl;
typedef boost::shared_ptr<const CIntEntryImpl> ConstIntEntryImpl;

// Raises InvalidArgError for a bit offset outside 0..7, a word swap that does
// not divide the value's bytes and an enumeration item the field cannot hold.
class CIntEntryImpl : public CEntryImpl, public virtual IIntField {
  bool is_signed_;
  int ls_bit_;
  uint64_t size_bits_;
  Mode mode_;
  unsigned wordSwap_;
  Enum enum_;
  uint64_t resetValue_;

 public:
  class CBuilder;

  CIntEntryImpl(Key &k, const char *name, uint64_t sizeBits = DFLT_SIZE_BITS, bool isSigned = DFLT_IS_SIGNED,
                int lsBit = DFLT_LS_BIT, Mode mode = DFLT_MODE, unsigned wordSwap = DFLT_WORD_SWAP,
                Enum enm = Enum());
  CIntEntryImpl(const CIntEntryImpl &orig, Key &k);

  virtual CIntEntryImpl *clone(Key &k) override { return new CIntEntryImpl(*this, k); }

  virtual bool isSigned() const override { return is_signed_; }
  virtual int getLsBit() const override { return ls_bit_; }
  virtual uint64_t getSizeBits() const override { return size_bits_; }
  // 0 when no words are swapped (also when the word is the whole value).
  virtual unsigned getWordSwap() const { return wordSwap_; }
  virtual Mode getMode() const override { return mode_; }
  virtual Enum getEnum() const { return enum_; }
  virtual Kind getKind() const override { return INT_FIELD; }
  // What the register holds after the hardware's reset (0 unless a
  // description says otherwise), as values cross the interfaces. Data about
  // the hardware, like the description: it changes nothing the field does,
  // so it may be set on a built field.
  uint64_t getResetValue() const { return resetValue_; }
  void setResetValue(uint64_t v) { resetValue_ = v; }
};

class CIntEntryImpl::CBuilder : public virtual IIntField::IBuilder, public CShObj {
  std::string name_;
  uint64_t sizeBits_;
  bool isSigned_;
  int lsBit_;
  Mode mode_;
  unsigned wordSwap_;
  Enum enum_;

  Builder self() { return getSelfAs<boost::shared_ptr<CBuilder> >(); }

 public:
  explicit CBuilder(Key &k);
  CBuilder(const CBuilder &orig, Key &k);

  virtual CBuilder *clone(Key &k) override { return new CBuilder(*this, k); }
  // Back to the defaults, the name empty; the enumeration stays.
  virtual void init();

  virtual Builder name(const char *name) override;
  virtual Builder sizeBits(uint64_t sizeBits) override;
  virtual Builder isSigned(bool isSigned) override;
  virtual Builder lsBit(int lsBit) override;
  virtual Builder mode(Mode mode) override;
  virtual Builder wordSwap(unsigned wordSwap) override;
  virtual Builder setEnum(Enum enm) override;
  virtual Builder reset() override;
  virtual IntField build() override;
  virtual IntField build(const char *name) override;
  virtual Builder clone() override;
};

// Reverses the order of wlen-byte words inside nbytes bytes; with wlen 1
// it reverses the bytes.
struct Swapper {
  unsigned wlen;
  unsigned nwrds_2;
  unsigned jtop;

  Swapper(unsigned wlen, unsigned nbytes);
  void work(uint8_t *p) const;
};

// Shifts an sbytes-byte integer, held in the host's byte order, by up to 7
// bits.
struct BitShifter {
  int sbytes;
  int shift;
  bool littleEndian;

  BitShifter(int sbytes, int shift, bool littleEndian = hostByteOrder() == LE);
  // Zeros enter at the top.
  void shiftRight(uint8_t *p) const;
  // Bits leaving the most significant byte are lost.
  void shiftLeft(uint8_t *p) const;
};

// Widens an nbits value inside a dbytes-byte integer held in the host's
// byte order: sign-extends a signed value, zero-extends otherwise.
struct SignExtender {
  bool isSigned;
  int signByte;
  uint8_t signBit;
  uint8_t signMsk;
  int jinc;
  int jend;

  SignExtender(bool isSigned, uint64_t nbits, unsigned dbytes, bool littleEndian = hostByteOrder() == LE);
  void work(uint8_t *p) const;
};

// The adapter part shared by all scalar values: the integer field at the
// tail of the path.
class IIntEntryAdapt : public IEntryAdapt, public virtual IScalVal_Base {
 public:
  IIntEntryAdapt(Key &k, Path p, ConstIntEntryImpl e);

  virtual bool isSigned() const override { return asIntEntry()->isSigned(); }
  virtual int getLsBit() const { return asIntEntry()->getLsBit(); }
  virtual uint64_t getSizeBits() const override { return asIntEntry()->getSizeBits(); }
  virtual unsigned getWordSwap() const { return asIntEntry()->getWordSwap(); }
  virtual IIntField::Mode getMode() const { return asIntEntry()->getMode(); }
  virtual unsigned getNelms() const override { return p_->getNelms(); }
  virtual Enum getEnum() const override { return asIntEntry()->getEnum(); }
  virtual Path getPath() const override { return IEntryAdapt::getPath(); }
  virtual ConstIntEntryImpl asIntEntry() const { return boost::static_pointer_cast<const CIntEntryImpl>(ie_); }
};

class CScalVal_ROAdapt;
class CScalVal_WOAdapt;
class CScalVal_Adapt;
typedef boost::shared_ptr<CScalVal_ROAdapt> ScalVal_ROAdapt;
typedef boost::shared_ptr<CScalVal_WOAdapt> ScalVal_WOAdapt;
typedef boost::shared_ptr<CScalVal_Adapt> ScalVal_Adapt;

class CScalVal_ROAdapt : public virtual IScalVal_RO, public virtual IIntEntryAdapt {
 public:
  // Raises InterfaceNotImplementedError when the field is not readable.
  CScalVal_ROAdapt(Key &k, Path p, ConstIntEntryImpl e);

  // Reads into buf, which has room for nelms elements of elsz (1, 2, 4 or
  // 8) bytes each.
  virtual unsigned getVal(uint8_t *buf, unsigned nelms, unsigned elsz, IndexRange *range);

  virtual unsigned getVal(uint64_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned getVal(uint32_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned getVal(uint16_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned getVal(uint8_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned getVal(CString *strings, unsigned nelms, IndexRange *range = 0) override;
};

class CScalVal_WOAdapt : public virtual IScalVal_WO, public virtual IIntEntryAdapt {
 public:
  // Raises InterfaceNotImplementedError when the field is not writable and
  // InvalidArgError for a word swap on a field of partial bytes.
  CScalVal_WOAdapt(Key &k, Path p, ConstIntEntryImpl e);

  // Writes from buf, which holds nelms values of elsz (1, 2, 4 or 8) bytes
  // each in host byte order. Caller bits above the field are not written.
  virtual unsigned setVal(const uint8_t *buf, unsigned nelms, unsigned elsz, IndexRange *range);

  virtual unsigned setVal(uint64_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned setVal(uint32_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned setVal(uint16_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned setVal(uint8_t *values, unsigned nelms, IndexRange *range = 0) override;
  // Texts are numbers or enumeration names; InvalidArgError, before
  // anything is written, for a value the field cannot hold.
  virtual unsigned setVal(const char **strings, unsigned nelms, IndexRange *range = 0) override;
  virtual unsigned setVal(uint64_t value, IndexRange *range = 0) override;
  virtual unsigned setVal(const char *string, IndexRange *range = 0) override;
};

class CScalVal_Adapt : public virtual CScalVal_ROAdapt, public virtual CScalVal_WOAdapt, public virtual IScalVal {
 public:
  CScalVal_Adapt(Key &k, Path p, ConstIntEntryImpl e);
};

#endif
