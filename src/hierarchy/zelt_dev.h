#ifndef ZELT_DEV_H
#define ZELT_DEV_H

// CDevImpl: the plain device, a container of children that adds no offsets.
// Every device kind derives from it and places children through add().

#include <map>
#include <set>
#include <string.h>

#include "zelt_address.h"

struct StrCmp {
  bool operator()(const char *a, const char *b) const { return strcmp(a, b) < 0; }
};

class CDevImpl : public CEntryImpl, public virtual IDev {
  // Keyed by the child's name, which the child's entry owns and keeps alive.
  typedef std::map<const char *, Address, StrCmp> MyChildren;
  MyChildren children_;
  // Set once a placement has handed the cache attribute down to everything
  // below this device with its own attribute decided: every entry below is
  // then decided and placed, which makes its attribute final, and children
  // placed later take the attribute at their own placement. A later
  // placement of this device (into the root, say) need not walk its
  // contents again.
  bool cacheSettled_ = false;

  friend class AddChildVisitor;

  // True when target is this device or lies anywhere below it.
  bool reaches(const CEntryImpl *target, std::set<const CDevImpl *> *seen) const;
  // True when entry is a device that this device lies in or below.
  bool reachedFrom(const CEntryImpl *entry) const;

 public:
  CDevImpl(Key &k, const char *name, uint64_t size = 0);
  virtual ~CDevImpl();

  // Devices cannot be copied.
  virtual CDevImpl *clone(Key &k) override;

  // The placement procedure every device kind uses: hand down the cache
  // attribute, lock the child, attach it and insert it under its name.
  virtual void add(AddressImpl a, Field child);
  virtual IAddress::AKey getAKey();
  virtual void addAtAddress(Field child, unsigned nelms = 1) override;

  virtual Path findByName(const char *path) const override;
  virtual Child getChild(const char *name) const override;
  virtual Address getAddress(const char *name) const;
  virtual Children getChildren() const override;

  virtual void accept(IVisitor *v, RecursionOrder order, int recursionDepth = DEPTH_INDEFINITE) override;
  virtual Hub isHub() const override;
  virtual Kind getKind() const override { return PLAIN_DEV; }
};

#endif
