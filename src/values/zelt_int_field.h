#ifndef ZELT_INT_FIELD_H
#define ZELT_INT_FIELD_H

// Integer fields and their builder, with the value ranges such fields hold.

#include <string>

#include "zelt_entry.h"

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

// Bytes an integer of sizeBits bits takes, before a bit offset moves it.
inline uint64_t intValueBytes(uint64_t sizeBits)
{
  return (sizeBits + 7) / 8;
}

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
  bool repeatable_;
  Enum enum_;
  uint64_t resetValue_;

 public:
  class CBuilder;

  CIntEntryImpl(Key &k, const char *name, uint64_t sizeBits = DFLT_SIZE_BITS, bool isSigned = DFLT_IS_SIGNED,
                int lsBit = DFLT_LS_BIT, Mode mode = DFLT_MODE, unsigned wordSwap = DFLT_WORD_SWAP, Enum enm = Enum(),
                bool repeatable = DFLT_REPEATABLE);
  CIntEntryImpl(const CIntEntryImpl &orig, Key &k);

  virtual CIntEntryImpl *clone(Key &k) override { return new CIntEntryImpl(*this, k); }

  virtual bool isSigned() const override { return is_signed_; }
  virtual int getLsBit() const override { return ls_bit_; }
  virtual uint64_t getSizeBits() const override { return size_bits_; }
  // 0 when no words are swapped (also when the word is the whole value).
  virtual unsigned getWordSwap() const { return wordSwap_; }
  virtual Mode getMode() const override { return mode_; }
  virtual bool isRepeatable() const override { return repeatable_; }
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
  bool repeatable_;
  Enum enum_;
  uint64_t resetValue_;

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
  virtual Builder repeatable(bool repeatable) override;
  virtual Builder setEnum(Enum enm) override;
  virtual Builder reset() override;
  virtual IntField build() override;
  virtual IntField build(const char *name) override;
  virtual Builder clone() override;
};

#endif
