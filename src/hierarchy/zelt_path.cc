#include "zelt_path.h"

#include <stdarg.h>
#include <string.h>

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
  if (f > n) f = n;
  int t = (to < 0 || to > n) ? n : to;
  if (t < f) t = f;
  idxf_ = f;
  idxt_ = t;
  nelmsLeft_ = nelmsLeft * static_cast<unsigned>(t - f + 1);
}

// Element counts are 32-bit throughout (paths, iterators, value calls); a
// selection whose count does not fit would wrap and defeat every buffer-size
// check, so it is refused where it is made.
static bool countFits(uint64_t nelms) { return nelms <= 0xffffffffu; }

static uint64_t countOf(unsigned nelmsLeft, int from, int to)
{
  return static_cast<uint64_t>(nelmsLeft) * static_cast<uint64_t>(to - from + 1);
}

PathImplH IPathImpl::toPathImpl(Path p) { return boost::static_pointer_cast<PathImpl>(p); }

static ConstDevImpl rootOr(ConstDevImpl d)
{
  return d ? d : ConstDevImpl(rootDevImpl());
}

static ConstDevImpl hubAsDevImpl(Hub h, const char *error)
{
  ConstDevImpl d = boost::dynamic_pointer_cast<const CDevImpl>(h);
  if (h && !d) throw InternalError(error);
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

PathImpl::~PathImpl() { --sh_ocnt_(); }

ZeltObjCounter &PathImpl::sh_ocnt_()
{
  static ZeltObjCounter cnt("Path", 0);
  return cnt;
}

Path IPath::create() { return Path(new PathImpl()); }

Path IPath::create(const char *text) { return create()->findByName(text); }

Path IPath::create(Hub origin) { return Path(new PathImpl(origin)); }

Child PathImpl::tail() const { return empty() ? Child() : Child(back().c_p_); }

PathEntry PathImpl::tailAsPathEntry() const { return empty() ? PathEntry(Address()) : back(); }

unsigned PathImpl::getNelms() const { return back().nelmsLeft_; }

ConstDevImpl PathImpl::parentAsDevImpl() const
{
  if (size() < 2) return ConstDevImpl();
  const PathEntry &before = (*this)[Levels::size() - 2];
  return boost::dynamic_pointer_cast<const CDevImpl>(before.c_p_->getEntryImpl());
}

Child PathImpl::up()
{
  if (empty()) return Child();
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

void PathImpl::dump(FILE *f) const { fputs(toString().c_str(), f); }

bool PathImpl::verifyAtTail(ConstDevImpl d)
{
  if (empty()) {
    originDev_ = rootOr(d);
    return true;
  }
  return static_cast<const CEntryImpl *>(back().c_p_->getEntryImpl().get()) ==
         static_cast<const CEntryImpl *>(d.get());
}

bool PathImpl::verifyAtTail(Path p) { return verifyAtTail(toPathImpl(p)->originAsDevImpl()); }

void PathImpl::append(Address a, int from, int to)
{
  if (!verifyAtTail(ConstDevImpl(a->getOwnerAsDevImpl()))) throw InvalidPathError(clone());
  PathEntry e(a, from, to, getNelms());
  // Checked on the clamped range, in 64 bits: e's own count may have wrapped.
  if (!countFits(countOf(getNelms(), e.idxf_, e.idxt_))) throw InvalidPathError(clone());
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
  if (p->empty()) return;
  if (!verifyAtTail(p)) throw InvalidPathError(p);
  if (!countFits(static_cast<uint64_t>(getNelms()) * p->getNelms())) throw InvalidPathError(p);
  appendJoined(*toPathImpl(p));
}

Path PathImpl::concat(Path p) const
{
  Path result = clone();
  result->append(p);
  return result;
}

Path PathImpl::clone() const { return Path(new PathImpl(*this)); }

// Parses the decimal digits in [b, e); a non-digit raises InvalidPathError
// with the text from that character on. Saturates instead of overflowing.
static int parseIndex(const char *b, const char *e)
{
  long long v = 0;
  for (const char *c = b; c < e; ++c) {
    if (*c < '0' || *c > '9') throw InvalidPathError(c);
    if (v < 0x7fffffffLL) v = v * 10 + (*c - '0');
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
  if (malformed) throw InvalidPathError(s);
  c.hasIndex = true;
  c.from = parseIndex(lb + 1, dash ? dash : rb);
  c.to = dash ? parseIndex(dash + 1, rb) : c.from;
  c.name.assign(s, lb);
  c.end = rb + 1;
  return c;
}

Path PathImpl::findByName(const char *text) const
{
  PathImplH result(new PathImpl(*this));
  ConstDevImpl dev;
  if (empty()) {
    if (!originDev_) throw InternalError("Internal Error");
    dev = originDev_;
  } else {
    dev = boost::dynamic_pointer_cast<const CDevImpl>(back().c_p_->getEntryImpl());
    if (!dev) throw NotDevError(back().c_p_->getName());
  }

  const char *s = text;
  for (;;) {
    while (*s == '/') ++s;
    Component c = parseComponent(s);
    Address a = dev->getAddress(c.name.c_str());
    if (!a) throw NotFoundError(c.name);
    int nelms = static_cast<int>(a->getNelms());
    int from = c.hasIndex ? c.from : 0;
    int to = c.hasIndex ? c.to : nelms - 1;
    if (from > to || to >= nelms) throw InvalidPathError(s);
    if (!countFits(countOf(result->getNelms(), from, to))) throw InvalidPathError(s);
    result->push_back(PathEntry(a, from, to, result->getNelms()));
    if (*c.end == '\0') return result;
    s = c.end;
    dev = boost::dynamic_pointer_cast<const CDevImpl>(a->getEntryImpl());
    if (!dev) throw NotDevError(c.name);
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
  for (Path *next = q; next; next = va_arg(ap, Path *)) append(*next);
  va_end(ap);
}

CompositePathIterator &CompositePathIterator::operator++()
{
  nelmsRight_ *= (*this)->rangeSize();
  Position::operator++();
  if ((*this)->c_p_) return *this;
  // The start marker of a path: resume the earlier path, or end.
  if (l_.empty()) {
    at_end_ = true;
    if (nelmsLeft_ != 1) throw InternalError("assertion failed: nelmsLeft should equal 1");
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

CompositePathIterator &CompositePathIterator::operator--() { throw InternalError("Internal Error"); }

CompositePathIterator CompositePathIterator::operator--(int) { throw InternalError("Internal Error"); }

bool CompositePathIterator::validConcatenation(Path p) const
{
  if (at_end_) return true;
  if (p->empty()) return false;
  return static_cast<const CEntryImpl *>((*this)->c_p_->getEntryImpl().get()) ==
         static_cast<const CEntryImpl *>(IPathImpl::toPathImpl(p)->originAsDevImpl().get());
}

void CompositePathIterator::append(Path p)
{
  if (p->empty()) return;
  if (!validConcatenation(p)) throw InvalidPathError(p);
  if (!at_end_) {
    uint64_t suspended = static_cast<uint64_t>(nelmsLeft_) * (*this)->nelmsLeft_;
    if (!countFits(suspended) || !countFits(suspended * p->getNelms())) throw InvalidPathError(p);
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
