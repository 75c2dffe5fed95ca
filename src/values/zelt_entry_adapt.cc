/*
 * Index ranges that select array elements, and the construction steps that bind an adapter or a
 * path iterator to a path. A range's bounds count from the start of the slice the path's last
 * element already has. SlicedPathIterator adds them to that slice and swaps the last element for a
 * narrowed one.
 */
#include "zelt_entry_adapt.h"

#include <algorithm>
#include <limits>

IndexRange::IndexRange(int i) : std::vector<std::pair<int, int> >(1, std::make_pair(i, i)) {}

IndexRange::IndexRange(int from, int to) : std::vector<std::pair<int, int> >(1, std::make_pair(from, to))
{
  // A negative bound means "not given", so the order is checked only when both are given.
  if (from >= 0 && to >= 0 && to < from)
    throw InvalidArgError("Invalid index range");
}

// Needs a non-empty range, as front() of an empty vector is undefined.
int IndexRange::getFrom() const
{
  return front().first;
}

int IndexRange::getTo() const
{
  return front().second;
}

void IndexRange::setFrom(int from)
{
  front().first = from;
}

void IndexRange::setTo(int to)
{
  front().second = to;
}

void IndexRange::setFromTo(int i)
{
  setFromTo(i, i);
}

void IndexRange::setFromTo(int from, int to)
{
  setFrom(from);
  setTo(to);
}

// Bounds past the largest int stop there: wrapped round they would turn
// negative, which means "not given", and a slice would silently cover the
// whole tail instead of failing as out of range.
static int saturated(int64_t v)
{
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

// Steps to the adjacent window of equal width: 2..5 has width 4 and becomes 6..9.
IndexRange &IndexRange::operator++()
{
  int64_t oldTo = getTo();
  int64_t width = oldTo - getFrom() + 1;
  setTo(saturated(oldTo + width));
  setFrom(saturated(oldTo + 1));
  return *this;
}

// A null path counts as empty.
IEntryAdapt::IEntryAdapt(Key &k, Path p, ConstEntryImpl e) : CShObj(k), ie_(e), p_(p ? p->clone() : Path())
{
  if (!p_ || p_->empty())
    throw InvalidPathError("<EMPTY>");
  Address tail = IPathImpl::toPathImpl(p_)->tailAsPathEntry().c_p_;
  // The path must end at the very entry object e, not an equal one.
  if (static_cast<const CEntryImpl *>(tail->getEntryImpl().get()) != e.get())
    throw InternalError("inconsistent args passed to IEntryAdapt");
  if (tail->getByteOrder() == UNKNOWN)
    throw ConfigurationError("Configuration Error: byte-order not set");
}

SlicedPathIterator::SlicedPathIterator(Path p, IndexRange *range) : CompositePathIterator(&p)
{
  if (!range || range->empty() || atEnd())
    return;
  if (range->size() > 1)
    throw InvalidArgError("Currently only 1-level of indices supported, sorry");

  const PathEntry &tail = **this;
  // Wide arithmetic: the bounds are caller input.
  int64_t f = tail.idxf_, t = tail.idxt_;
  // With a tail slice of 4..11, range 1..2 selects 5..6.
  int64_t from = range->getFrom() >= 0 ? f + range->getFrom() : f;
  int64_t to = range->getTo() >= 0 ? f + range->getTo() : t;
  if (from < f || to > t || to < from)
    throw InvalidArgError("Array indices out of range");
  if (from == f && to == t)
    return;

  // Copied before the iterator steps off the tail.
  Address a = tail.c_p_;
  suffix = IPath::create();
  ++(*this);
  IPathImpl::toPathImpl(suffix)->append(a, static_cast<int>(from), static_cast<int>(to));
  append(suffix);
}
