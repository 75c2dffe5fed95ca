#ifndef ZELT_ENTRY_ADAPT_H
#define ZELT_ENTRY_ADAPT_H

// Adapters bind a path to the entry at its tail and do the I/O that fields,
// being placeable at many addresses, cannot do themselves. This unit holds
// their common base, the factory step every adapter kind shares, and the
// path iterator that narrows the tail of a path to an index range.

#include "zelt_entry.h"
#include "zelt_path.h"

// Base of all adapters: a private copy of the path and the entry at its tail.
class IEntryAdapt : public virtual IEntry, public CShObj {
 protected:
  ConstEntryImpl ie_;
  Path p_;

 public:
  // Raises InvalidPathError for an empty path, InternalError when e is not
  // the entry at the path's tail, ConfigurationError when the tail address
  // has no byte order.
  IEntryAdapt(Key &k, Path p, ConstEntryImpl e);
  virtual ~IEntryAdapt() {}

  virtual const char *getName() const override { return ie_->getName(); }
  virtual const char *getDescription() const override { return ie_->getDescription(); }
  virtual uint64_t getSize() const override { return ie_->getSize(); }
  virtual Hub isHub() const override { return ie_->isHub(); }
  virtual Kind getKind() const override { return ie_->getKind(); }
  // A new copy each time, so callers cannot change the adapter's path.
  virtual Path getPath() const { return p_->clone(); }
};

// The common step of the adapter factories: the tail of p must hold an
// entry of handle type I, else InterfaceNotImplementedError says that the
// path is not what (" is not a command"); then an adapter of handle type A
// is made from p and that entry.
template <typename A, typename I>
A check_interface(Path p, const char *notWhat)
{
  if (!p || p->empty())
    throw InvalidArgError("Empty Path");
  EntryImpl tail = IPathImpl::toPathImpl(p)->tailAsPathEntry().c_p_->getEntryImpl();
  I e = boost::dynamic_pointer_cast<typename I::element_type>(tail);
  if (!e)
    throw InterfaceNotImplementedError(p, notWhat);
  return CShObj::create<A>(p, e);
}

// A composite path iterator whose tail level is narrowed to an index range.
// A narrowed tail is carried by the one-level path suffix, which the
// iterator walks first before it resumes the rest of the path. Like every
// composite path iterator it points into the path it was made from, so that
// path must outlive it (adapters iterate over their own copy).
class SlicedPathIterator : public CompositePathIterator {
 public:
  Path suffix;

  // Raises InvalidArgError for a range of more than one level or one that
  // leaves the indices the tail selects. A null or empty range selects the
  // whole path.
  SlicedPathIterator(Path p, IndexRange *range);

  // The number of elements a transfer through the (narrowed) path covers;
  // valid while the iterator stands on its first level.
  unsigned getNelms() const { return atEnd() ? 1 : getNelmsLeft() * (*this)->nelmsLeft_; }
};

#endif
