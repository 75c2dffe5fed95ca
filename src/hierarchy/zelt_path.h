#ifndef ZELT_PATH_H
#define ZELT_PATH_H

// Paths through a hierarchy and the iterator a request carries up a path.
// A path is a vector of levels; element 0 is a start marker without an
// address, the real levels follow from the origin down to the tail.

#include <vector>

#include "zelt_address.h"
#include "zelt_dev.h"

// One level of a path: the child placement passed and the range of its
// elements selected.
struct PathEntry {
  Address c_p_;         // empty in the start marker
  int idxf_;            // first selected element
  int idxt_;            // last selected element; -1 in the start marker
  unsigned nelmsLeft_;  // elements selected from the origin down to here

  // Clamps the range into the address's elements (all of them for a
  // negative 'to').
  PathEntry(Address a, int from = 0, int to = -1, unsigned nelmsLeft = 1);

  unsigned rangeSize() const { return static_cast<unsigned>(idxt_ - idxf_ + 1); }
};

class PathImpl;
typedef boost::shared_ptr<PathImpl> PathImplH;

// The library-internal view of a path.
class IPathImpl : public IPath {
 public:
  virtual void append(Address a, int from, int to) = 0;
  virtual PathEntry tailAsPathEntry() const = 0;
  virtual ConstDevImpl originAsDevImpl() const = 0;
  virtual ConstDevImpl parentAsDevImpl() const = 0;
  using IPath::append;

  // Every IPath is a PathImpl.
  static PathImplH toPathImpl(Path p);
};

class PathImpl : public std::vector<PathEntry>, public IPathImpl {
  ConstDevImpl originDev_;

  void appendJoined(const PathImpl &p);

 public:
  PathImpl();
  explicit PathImpl(DevImpl origin);
  explicit PathImpl(ConstDevImpl origin);
  // Raises InternalError when the hub is not a device.
  explicit PathImpl(Hub origin);
  PathImpl(const PathImpl &orig);
  PathImpl &operator=(const PathImpl &) = delete;
  virtual ~PathImpl();

  virtual Path findByName(const char *text) const override;
  virtual Child up() override;
  virtual bool empty() const override { return size() == 0; }
  virtual void clear() override { clear(DevImpl()); }
  virtual void clear(Hub origin) override;
  virtual void clear(DevImpl origin);
  virtual Hub origin() const override { return originDev_; }
  virtual Hub parent() const override { return parentAsDevImpl(); }
  virtual Child tail() const override;
  virtual std::string toString() const override;
  virtual void dump(FILE *f) const override;
  virtual bool verifyAtTail(Path p) override;
  virtual bool verifyAtTail(ConstDevImpl d);
  virtual void append(Path p) override;
  virtual void append(Address a, int from, int to) override;
  virtual void append(Address a) { append(a, 0, -1); }
  virtual Path concat(Path p) const override;
  virtual Path clone() const override;
  virtual unsigned getNelms() const override;

  virtual PathEntry tailAsPathEntry() const override;
  virtual ConstDevImpl originAsDevImpl() const override { return originDev_; }
  virtual ConstDevImpl parentAsDevImpl() const override;

  // Number of levels after the start marker.
  virtual int size() const { return static_cast<int>(std::vector<PathEntry>::size()) - 1; }
  iterator begin() { return std::vector<PathEntry>::begin() + 1; }
  const_iterator begin() const { return std::vector<PathEntry>::begin() + 1; }
  bool hasParent(const_iterator i) const { return static_cast<bool>(i->c_p_); }

  static ZeltObjCounter &sh_ocnt_();
};

// Small stack of positions with room for a few entries inline, so that the
// iterator copies made for every array element do not touch the heap.
template <typename T, unsigned N>
class InlineStack {
  T inline_[N];
  unsigned n_;
  std::vector<T> overflow_;

 public:
  InlineStack() : n_(0) {}
  bool empty() const { return n_ == 0; }
  void push(const T &v)
  {
    if (n_ < N)
      inline_[n_] = v;
    else
      overflow_.push_back(v);
    ++n_;
  }
  T pop()
  {
    --n_;
    if (n_ < N)
      return inline_[n_];
    T v = overflow_.back();
    overflow_.pop_back();
    return v;
  }
};

// Walks the levels of a path (or of joined paths) from the tail towards the
// origin. Holds raw positions: the paths must outlive it and stay unchanged.
class CompositePathIterator : public std::vector<PathEntry>::const_reverse_iterator {
 public:
  typedef std::vector<PathEntry>::const_reverse_iterator Position;

 private:
  bool at_end_;
  InlineStack<Position, 4> l_;
  unsigned nelmsRight_;
  unsigned nelmsLeft_;

  Position &pos() { return *this; }

 public:
  explicit CompositePathIterator(Path *p);
  // Further paths up to a null pointer are joined in order.
  CompositePathIterator(Path *p, Path *q, ...);

  bool atEnd() const { return at_end_; }
  unsigned getNelmsRight() const { return nelmsRight_; }
  unsigned getNelmsLeft() const { return nelmsLeft_; }

  CompositePathIterator &operator++();
  CompositePathIterator operator++(int);
  CompositePathIterator &operator--();
  CompositePathIterator operator--(int);
  // Steps one level like ++, but counts the current level's selected
  // elements as one: for a device that moves them as one contiguous block,
  // so that the levels above step the caller's buffer by whole blocks.
  CompositePathIterator &stepOverBlock();

  bool validConcatenation(Path p) const;
  void append(Path p);
  void dump(FILE *f) const;
};

#endif
