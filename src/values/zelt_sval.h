#ifndef ZELT_SVAL_H
#define ZELT_SVAL_H

// The scalar-value adapters that read and write integer fields through a
// path: one routed request per call, then the raw register bytes are
// converted to or from the caller's integers (byte order, bit offset, word
// swap, sign extension).

#include <memory>

#include "zelt_entry_adapt.h"
#include "zelt_int_conversion.h"
#include "zelt_int_field.h"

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
  friend class CScalValRead;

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

// Per-call scratch memory: small transfers stay on the stack (or in the
// object that holds it).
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
  ScratchBuf(const ScratchBuf &) = delete;
  ScratchBuf &operator=(const ScratchBuf &) = delete;
  uint8_t *get() { return p_; }
};

// One read of a scalar value in its two halves: the request routed through
// the path, then the raw bytes converted into the caller's values. getVal
// runs them one after the other; a batch routes the request deferred
// (CReadArgs::defer_) and converts once the reply is in. The raw bytes live
// here until then, so it does not move.
class CScalValRead {
  SlicedPathIterator it_;
  IAddress *tail_;
  ConstIntEntryImpl field_;
  IntConversion conv_;
  uint8_t *buf_;
  unsigned n_;
  // Raw bytes that do not fit the caller's buffer.
  ScratchBuf scratch_;
  uint8_t *raw_;

 public:
  // Raises what getVal raises before anything is read.
  CScalValRead(const CScalVal_ROAdapt &val, uint8_t *buf, unsigned nelms, unsigned elsz, IndexRange *range);
  CScalValRead(const CScalValRead &) = delete;
  CScalValRead &operator=(const CScalValRead &) = delete;

  // The elements the read covers.
  unsigned getNelms() const { return n_; }
  // Routes the read; with defer set, the register address takes it there
  // instead of running it.
  void route(CDeferral *defer);
  // Converts the raw bytes into the caller's buffer; the element count.
  unsigned finish();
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
