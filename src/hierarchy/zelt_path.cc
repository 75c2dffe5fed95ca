#include "zelt_path.h"

#include <ctype.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>

#include "zelt_hub.h"

typedef std::vector<PathEntry> Levels;

PathEntry::PathEntry(Address a, int from, int to, unsigned nelmsLeft) : c_p_(a)
{
  int f = from >= 0 ? from : 0;
  if (!a) {
    idxf_ = f;
    idxt_ = -1;
    nelmsLeft_ = nelmsLeft;
    return;
  }
  int n = static_cast<int>(a->getNelms()) - 1;
  if (f > n)
    f = n;
  int t = (to < 0 || to > n) ? n : to;
  if (t < f)
    t = f;
  idxf_ = f;
  idxt_ = t;
  nelmsLeft_ = nelmsLeft * static_cast<unsigned>(t - f + 1);
}

// Element counts are 32-bit throughout (paths, iterators, value calls); a
// selection whose count does not fit would wrap and defeat every buffer-size
// check, so it is refused where it is made.
static bool countFits(uint64_t nelms)
{
  return nelms <= 0xffffffffu;
}

static uint64_t countOf(unsigned nelmsLeft, int from, int to)
{
  return static_cast<uint64_t>(nelmsLeft) * static_cast<uint64_t>(to - from + 1);
}

PathImplH IPathImpl::toPathImpl(Path p)
{
  return boost::static_pointer_cast<PathImpl>(p);
}

static const char TOO_MANY[] = " would select more than 4294967295 elements";

// How error texts name a device: the root by its role, others by name.
static std::string deviceText(const CEntryImpl *d)
{
  if (d == rootDevImpl().get())
    return "the root device";
  return d->getName();
}

// Where a path ends, for error texts: its text (written from its origin, as
// every path's text is); an empty path is its origin.
static std::string placeText(const PathImpl &p)
{
  return p.empty() ? deviceText(p.originAsDevImpl().get()) : p.toString();
}

static std::string tailText(const PathImpl &p)
{
  return p.empty() ? deviceText(p.originAsDevImpl().get()) : std::string(p.back().c_p_->getName());
}

static ConstDevImpl rootOr(ConstDevImpl d)
{
  return d ? d : ConstDevImpl(rootDevImpl());
}

static ConstDevImpl hubAsDevImpl(Hub h, const char *error)
{
  ConstDevImpl d = boost::dynamic_pointer_cast<const CDevImpl>(h);
  if (h && !d)
    throw InternalError(error);
  return d;
}

PathImpl::PathImpl() : PathImpl(ConstDevImpl()) {}

PathImpl::PathImpl(DevImpl origin) : PathImpl(ConstDevImpl(origin)) {}

PathImpl::PathImpl(ConstDevImpl origin) : Levels(1, PathEntry(Address())), originDev_(rootOr(origin))
{
  ++sh_ocnt_();
}

PathImpl::PathImpl(Hub origin) : PathImpl(hubAsDevImpl(origin, "ConstDevImpl not a Hub???")) {}

PathImpl::PathImpl(const PathImpl &orig) : Levels(orig), IPathImpl(), originDev_(orig.originDev_)
{
  ++sh_ocnt_();
}

PathImpl::~PathImpl()
{
  --sh_ocnt_();
}

ZeltObjCounter &PathImpl::sh_ocnt_()
{
  static ZeltObjCounter cnt("Path", 0);
  return cnt;
}

Path IPath::create()
{
  return Path(new PathImpl());
}

Path IPath::create(const char *text)
{
  return create()->findByName(text);
}

Path IPath::create(Hub origin)
{
  return Path(new PathImpl(origin));
}

Child PathImpl::tail() const
{
  return empty() ? Child() : Child(back().c_p_);
}

PathEntry PathImpl::tailAsPathEntry() const
{
  return empty() ? PathEntry(Address()) : back();
}

unsigned PathImpl::getNelms() const
{
  return back().nelmsLeft_;
}

ConstDevImpl PathImpl::parentAsDevImpl() const
{
  if (size() < 2)
    return ConstDevImpl();
  const PathEntry &before = (*this)[Levels::size() - 2];
  return boost::dynamic_pointer_cast<const CDevImpl>(before.c_p_->getEntryImpl());
}

Child PathImpl::up()
{
  if (empty())
    return Child();
  Child last = back().c_p_;
  pop_back();
  return last;
}

void PathImpl::clear(DevImpl origin)
{
  Levels::erase(Levels::begin() + 1, Levels::end());
  originDev_ = rootOr(origin);
}

void PathImpl::clear(Hub origin)
{
  ConstDevImpl d = hubAsDevImpl(origin, "Hub is not a DevImpl???");
  // The path only ever reads through its origin.
  clear(boost::const_pointer_cast<CDevImpl>(d));
}

std::string PathImpl::toString() const
{
  std::string s;
  for (const_iterator i = begin(); i != end(); ++i) {
    s += '/';
    s += i->c_p_->getName();
    if (i->c_p_->getNelms() > 1) {
      s += '[';
      s += std::to_string(i->idxf_);
      if (i->idxt_ != i->idxf_) {
        s += '-';
        s += std::to_string(i->idxt_);
      }
      s += ']';
    }
  }
  return s;
}

void PathImpl::dump(FILE *f) const
{
  fputs(toString().c_str(), f);
}

bool PathImpl::verifyAtTail(ConstDevImpl d)
{
  if (empty()) {
    originDev_ = rootOr(d);
    return true;
  }
  return static_cast<const CEntryImpl *>(back().c_p_->getEntryImpl().get()) == static_cast<const CEntryImpl *>(d.get());
}

bool PathImpl::verifyAtTail(Path p)
{
  return verifyAtTail(toPathImpl(p)->originAsDevImpl());
}

void PathImpl::append(Address a, int from, int to)
{
  ConstDevImpl owner(a->getOwnerAsDevImpl());
  if (!verifyAtTail(owner))
    throw InvalidPathError(
        clone(), " ends at " + tailText(*this) + ", but " + a->getName() + " is a child of " + deviceText(owner.get()));
  PathEntry e(a, from, to, getNelms());
  // Checked on the clamped range, in 64 bits: e's own count may have wrapped.
  if (!countFits(countOf(getNelms(), e.idxf_, e.idxt_)))
    throw InvalidPathError(clone(), std::string(" with ") + a->getName() + TOO_MANY);
  push_back(e);
}

void PathImpl::appendJoined(const PathImpl &p)
{
  unsigned n = getNelms();
  for (const_iterator i = p.begin(); i != p.end(); ++i) {
    push_back(*i);
    back().nelmsLeft_ = n * i->nelmsLeft_;
  }
}

void PathImpl::append(Path p)
{
  if (p->empty())
    return;
  const PathImpl &q = *toPathImpl(p);
  if (!verifyAtTail(p))
    throw InvalidPathError(p, " starts at " + deviceText(q.originAsDevImpl().get()) + ", not at " + tailText(*this) +
                                  ", where " + placeText(*this) + " ends");
  if (!countFits(static_cast<uint64_t>(getNelms()) * p->getNelms()))
    throw InvalidPathError(p, " joined to " + placeText(*this) + TOO_MANY);
  appendJoined(q);
}

Path PathImpl::concat(Path p) const
{
  Path result = clone();
  result->append(p);
  return result;
}

Path PathImpl::clone() const
{
  return Path(new PathImpl(*this));
}

// Parses the decimal digits in [b, e); a non-digit raises InvalidPathError
// with the text from that character on. Saturates instead of overflowing.
static int parseIndex(const char *b, const char *e)
{
  long long v = 0;
  for (const char *c = b; c < e; ++c) {
    if (*c < '0' || *c > '9')
      throw InvalidPathError(c);
    if (v < 0x7fffffffLL)
      v = v * 10 + (*c - '0');
  }
  return v > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(v);
}

namespace {
// One component of a lookup text: a name and an optional index range.
struct Component {
  std::string name;
  bool hasIndex = false;
  int from = 0;
  int to = 0;
  const char *end = nullptr;  // the '/' that ends it, or the terminating NUL
};
}  // namespace

static Component parseComponent(const char *s)
{
  Component c;
  const char *lb = strchr(s, '[');
  const char *sl = strchr(s, '/');
  if (!lb || (sl && sl < lb)) {
    c.end = sl ? sl : s + strlen(s);
    c.name.assign(s, c.end);
    return c;
  }
  const char *rb = strchr(lb + 1, ']');
  bool malformed = !rb || rb == lb + 1;
  if (!malformed) {
    if (sl)
      malformed = rb > sl || rb[1] != '/';
    else
      malformed = rb[1] != '\0';
  }
  const char *dash = nullptr;
  if (!malformed) {
    dash = static_cast<const char *>(memchr(lb + 1, '-', rb - lb - 1));
    malformed = dash && (dash == lb + 1 || dash == rb - 1);
  }
  if (malformed)
    throw InvalidPathError(s);
  c.hasIndex = true;
  c.from = parseIndex(lb + 1, dash ? dash : rb);
  c.to = dash ? parseIndex(dash + 1, rb) : c.from;
  c.name.assign(s, lb);
  c.end = rb + 1;
  return c;
}

// Edit distance (insertions, deletions, substitutions and swaps of two
// neighbouring letters, the commonest typing mistakes, each count 1),
// letters compared without case.
static size_t editDistance(const std::string &a, const std::string &b)
{
  auto same = [](char x, char y) {
    return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
  };
  std::vector<std::vector<size_t> > d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1);
      d[i][j] = std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), substitution);
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// "a, b, c", with at most max names and the count of the others.
static std::string listText(const std::vector<std::string> &names, size_t max)
{
  std::string t;
  for (size_t i = 0; i < names.size() && i < max; ++i)
    t += (i ? ", " : "") + names[i];
  if (names.size() > max)
    t += ", ... (" + std::to_string(names.size()) + " in all)";
  return t;
}

static const size_t MAX_SUGGESTED_LENGTH = 256;

// The names of dev's children that lie a typing mistake away from name (a
// third of its letters, at least one, at most three, and fewer than all of
// them, so that one letter does not suggest every other): nearest first, then
// in name order; three at most.
static std::vector<std::string> nearestNames(const CDevImpl &dev, const std::string &name)
{
  std::vector<std::pair<size_t, std::string> > near;
  // A text that long is no typing mistake; the distance's cost grows with
  // the product of the lengths.
  if (name.size() > MAX_SUGGESTED_LENGTH)
    return {};
  const size_t limit = std::min<size_t>({3, std::max<size_t>(1, name.size() / 3), name.size() - 1});
  Children children = dev.getChildren();
  for (const Child &c : *children) {
    const std::string candidate = c->getName();
    // The distance is at least the difference of the lengths.
    if (std::max(candidate.size(), name.size()) - std::min(candidate.size(), name.size()) > limit)
      continue;
    const size_t d = editDistance(name, candidate);
    if (d <= limit)
      near.emplace_back(d, candidate);
  }
  std::stable_sort(near.begin(), near.end(),
                   [](const std::pair<size_t, std::string> &x, const std::pair<size_t, std::string> &y) {
                     return x.first < y.first;
                   });
  std::vector<std::string> names;
  for (size_t i = 0; i < near.size() && i < 3; ++i)
    names.push_back(near[i].second);
  return names;
}

static std::string childNames(const CDevImpl &dev)
{
  std::vector<std::string> names;
  Children children = dev.getChildren();
  for (const Child &c : *children)
    names.push_back(c->getName());
  return listText(names, 10);
}

// NotFoundError's text: the name, where it was looked for, and what was
// probably meant. A lookup from the root that misses is most often a path
// written from the top device, so the root's children are named.
static std::string notFoundText(const std::string &name, const PathImpl &searched, const CDevImpl &dev)
{
  std::string t = name.empty() ? "empty name in " + placeText(searched) + " (the path text is empty or ends in '/')"
                               : name + ": not found in " + placeText(searched);
  const std::vector<std::string> near = name.empty() ? std::vector<std::string>() : nearestNames(dev, name);
  if (!near.empty())
    t += "; nearest: " + listText(near, near.size());
  if (&dev == rootDevImpl().get()) {
    const std::string children = childNames(dev);
    t += children.empty() ? "; the root device has no children: place the top device into it"
                          : "; absolute paths start at the root device's children: " + children;
  }
  return t;
}

// InvalidPathError's addition for an index range outside the child.
static std::string rangeProblem(const std::string &name, int from, int to, int nelms)
{
  const std::string valid =
      nelms == 1 ? name + " is not an array (index 0 only)" : name + " has indices 0-" + std::to_string(nelms - 1);
  return (from > to ? ": the first index is above the last; " : ": out of range; ") + valid;
}

static std::string notDevText(const std::string &name, const PathImpl &reached)
{
  return name + ": not a device, nothing lies below " + placeText(reached);
}

Path PathImpl::findByName(const char *text) const
{
  PathImplH result(new PathImpl(*this));
  ConstDevImpl dev;
  if (empty()) {
    if (!originDev_)
      throw InternalError("Internal Error");
    dev = originDev_;
  } else {
    dev = boost::dynamic_pointer_cast<const CDevImpl>(back().c_p_->getEntryImpl());
    if (!dev)
      throw NotDevError(notDevText(back().c_p_->getName(), *this));
  }

  const char *s = text;
  for (;;) {
    while (*s == '/')
      ++s;
    Component c = parseComponent(s);
    Address a = dev->getAddress(c.name.c_str());
    if (!a)
      throw NotFoundError(notFoundText(c.name, *result, *dev));
    int nelms = static_cast<int>(a->getNelms());
    int from = c.hasIndex ? c.from : 0;
    int to = c.hasIndex ? c.to : nelms - 1;
    if (from > to || to >= nelms)
      throw InvalidPathError(s + rangeProblem(c.name, from, to, nelms));
    if (!countFits(countOf(result->getNelms(), from, to)))
      throw InvalidPathError(s + std::string(TOO_MANY));
    result->push_back(PathEntry(a, from, to, result->getNelms()));
    if (*c.end == '\0')
      return result;
    s = c.end;
    dev = boost::dynamic_pointer_cast<const CDevImpl>(a->getEntryImpl());
    if (!dev)
      throw NotDevError(notDevText(c.name, *result));
  }
}

CompositePathIterator::CompositePathIterator(Path *p)
    : Position(IPathImpl::toPathImpl(*p)->rbegin()), at_end_((*p)->empty()), nelmsRight_(1), nelmsLeft_(1)
{
}

CompositePathIterator::CompositePathIterator(Path *p, Path *q, ...) : CompositePathIterator(p)
{
  va_list ap;
  va_start(ap, q);
  for (Path *next = q; next; next = va_arg(ap, Path *))
    append(*next);
  va_end(ap);
}

CompositePathIterator &CompositePathIterator::operator++()
{
  nelmsRight_ *= (*this)->rangeSize();
  Position::operator++();
  if ((*this)->c_p_)
    return *this;
  // The start marker of a path: resume the earlier path, or end.
  if (l_.empty()) {
    at_end_ = true;
    if (nelmsLeft_ != 1)
      throw InternalError("assertion failed: nelmsLeft should equal 1");
    return *this;
  }
  pos() = l_.pop();
  nelmsLeft_ /= (*this)->nelmsLeft_;
  return *this;
}

CompositePathIterator CompositePathIterator::operator++(int)
{
  CompositePathIterator copy(*this);
  ++(*this);
  return copy;
}

CompositePathIterator &CompositePathIterator::stepOverBlock()
{
  unsigned nelmsRight = nelmsRight_;
  ++(*this);
  nelmsRight_ = nelmsRight;
  return *this;
}

CompositePathIterator &CompositePathIterator::operator--()
{
  throw InternalError("Internal Error");
}

CompositePathIterator CompositePathIterator::operator--(int)
{
  throw InternalError("Internal Error");
}

bool CompositePathIterator::validConcatenation(Path p) const
{
  if (at_end_)
    return true;
  if (p->empty())
    return false;
  return static_cast<const CEntryImpl *>((*this)->c_p_->getEntryImpl().get()) ==
         static_cast<const CEntryImpl *>(IPathImpl::toPathImpl(p)->originAsDevImpl().get());
}

void CompositePathIterator::append(Path p)
{
  if (p->empty())
    return;
  if (!validConcatenation(p))
    throw InvalidPathError(p, " starts at " + deviceText(IPathImpl::toPathImpl(p)->originAsDevImpl().get()) +
                                  ", not at " + (*this)->c_p_->getName() + ", the level the walk stands on");
  if (!at_end_) {
    uint64_t suspended = static_cast<uint64_t>(nelmsLeft_) * (*this)->nelmsLeft_;
    if (!countFits(suspended) || !countFits(suspended * p->getNelms()))
      throw InvalidPathError(p, std::string(" after ") + (*this)->c_p_->getName() + TOO_MANY);
    l_.push(*this);
    nelmsLeft_ *= (*this)->nelmsLeft_;
  } else if (nelmsLeft_ != 1) {
    throw InternalError("assertion failed: nelmsLeft should == 1 at this point");
  }
  pos() = IPathImpl::toPathImpl(p)->rbegin();
  at_end_ = false;
  nelmsRight_ = 1;
}

void CompositePathIterator::dump(FILE *f) const
{
  CompositePathIterator it(*this);
  while (!it.atEnd()) {
    fprintf(f, "%s[%i-%i]<", it->c_p_->getName(), it->idxf_, it->idxt_);
    ++it;
  }
  fputc('\n', f);
}
