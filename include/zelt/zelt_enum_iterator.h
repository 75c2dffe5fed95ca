#ifndef ZELT_ENUM_ITERATOR_H
#define ZELT_ENUM_ITERATOR_H

/// @file
/// The machinery behind IEnum::iterator, kept out of zelt_api_user.h, which
/// includes this header: users iterate with IEnum::iterator and need nothing
/// here. Implementers of IEnum wrap their own iterator with
/// IEnum::iterator(it).

#include <cstddef>
#include <new>

#include "zelt_api_user.h"  // IEnum, which declares the two classes defined here

/// What an iterator of a concrete enumeration can do, applied to the
/// iterator object kept in an iterator's inline storage.
class IEnum::IIterImpl {
 public:
  /// Copy-constructs the iterator at from into the raw storage at to.
  virtual void copy(void *to, const void *from) const = 0;
  /// Destroys the iterator at it.
  virtual void destroy(void *it) const = 0;
  /// Advances the iterator at it by one item.
  virtual void increment(void *it) const = 0;
  /// The item the iterator at it stands on.
  virtual Item deref(const void *it) const = 0;
  /// True when the iterators at a and b (of the same concrete type) are equal.
  virtual bool equal(const void *a, const void *b) const = 0;
  virtual ~IIterImpl() {}
};

/// Iterator over the items: holds any copyable iterator of at most
/// STORAGE_SIZE bytes inline, so iterating never touches the heap.
class IEnum::iterator {
 public:
  /// Bytes of inline storage for the wrapped iterator.
  static constexpr size_t STORAGE_SIZE = 32;

 private:
  alignas(std::max_align_t) unsigned char storage_[STORAGE_SIZE];
  const IIterImpl *ops_;

  template <typename It>
  class Ops : public IIterImpl {
    static It *as(void *p) { return static_cast<It *>(p); }
    static const It *as(const void *p) { return static_cast<const It *>(p); }

   public:
    void copy(void *to, const void *from) const override { new (to) It(*as(from)); }
    void destroy(void *it) const override { as(it)->~It(); }
    void increment(void *it) const override { ++*as(it); }
    Item deref(const void *it) const override { return **as(it); }
    bool equal(const void *a, const void *b) const override { return *as(a) == *as(b); }
  };

 public:
  /// Wraps a concrete iterator whose dereference yields an Item; one larger
  /// than STORAGE_SIZE or over-aligned does not compile.
  template <typename It>
  explicit iterator(const It &it) : ops_(&ops<It>())
  {
    static_assert(sizeof(It) <= STORAGE_SIZE, "iterator does not fit the inline storage");
    static_assert(alignof(It) <= alignof(std::max_align_t), "iterator alignment too large");
    new (storage_) It(it);
  }
  /// Copies the wrapped iterator.
  iterator(const iterator &o) : ops_(o.ops_) { ops_->copy(storage_, o.storage_); }
  /// Replaces the wrapped iterator by a copy of o's.
  iterator &operator=(const iterator &o)
  {
    if (this != &o) {
      ops_->destroy(storage_);
      ops_ = o.ops_;
      ops_->copy(storage_, o.storage_);
    }
    return *this;
  }
  ~iterator() { ops_->destroy(storage_); }

  /// Moves to the next item.
  iterator &operator++()
  {
    ops_->increment(storage_);
    return *this;
  }
  /// The item (name and value) this iterator stands on.
  Item operator*() const { return ops_->deref(storage_); }
  /// Iterators of different concrete types never compare equal.
  bool operator==(const iterator &o) const { return ops_ == o.ops_ && ops_->equal(storage_, o.storage_); }
  /// The negation of ==.
  bool operator!=(const iterator &o) const { return !(*this == o); }

 private:
  template <typename It>
  static const IIterImpl &ops()
  {
    static const Ops<It> instance;
    return instance;
  }
};

#endif
