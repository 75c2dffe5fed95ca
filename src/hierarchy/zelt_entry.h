#ifndef ZELT_ENTRY_H
#define ZELT_ENTRY_H

// CEntryImpl: the implementation every field and device derives from. It
// holds the name, size, description and cache attribute, and the lock that
// placement into a device sets.

#include <string>

#include "zelt_api_builder.h"
#include "zelt_shared_obj.h"

typedef boost::shared_ptr<const CEntryImpl> ConstEntryImpl;

class CEntryImpl : public virtual IField, public CShObj {
  std::string name_;
  std::string description_;
  uint64_t size_;
  Cacheable cacheable_;
  bool locked_;

 public:
  CEntryImpl(Key &k, const char *name, uint64_t size);
  // Copy for cloning: unlocked, name not checked again.
  CEntryImpl(const CEntryImpl &orig, Key &k);
  virtual ~CEntryImpl();

  virtual CEntryImpl *clone(Key &k) override { return new CEntryImpl(*this, k); }

  virtual const char *getName() const override { return name_.c_str(); }
  virtual const char *getDescription() const override { return description_.c_str(); }
  virtual void setDescription(const char *d) override { description_ = d; }
  virtual void setDescription(const std::string &d) override { description_ = d; }
  virtual uint64_t getSize() const override { return size_; }

  virtual Cacheable getCacheable() const override { return cacheable_; }
  // Refused once the entry is placed and its attribute decided.
  virtual void setCacheable(Cacheable c) override;

  // Virtual so that an entry kind that may be placed only once can refuse.
  virtual void setLocked() { locked_ = true; }
  virtual bool getLocked() const { return locked_; }

  virtual void accept(IVisitor *v, RecursionOrder order, int recursionDepth = DEPTH_INDEFINITE) override;

  virtual EntryImpl getSelf() override { return getSelfAs<EntryImpl>(); }
  virtual ConstEntryImpl getConstSelf() const { return getSelfAsConst<ConstEntryImpl>(); }

  virtual Hub isHub() const override { return Hub(); }
  virtual Kind getKind() const override { return PLAIN_FIELD; }

  static ZeltObjCounter &sh_ocnt_();
};

// Raise InvalidArgError for a value that the enumeration does not define
// (an integer cast to the enumeration from outside).
void checkCacheable(IField::Cacheable c);
void checkRecursionOrder(IVisitable::RecursionOrder order);

#endif
