#include "zelt_dev.h"

#include <string>

#include "zelt_path.h"

// Hands the cache attribute of a receiving device down to a new child and,
// when the child is a device, to everything below it.
class AddChildVisitor : public IVisitor {
  Dev parent_;

  void applyAttribute(IField *f);

 public:
  AddChildVisitor(Dev parent, Field child);
  virtual void visit(Field f) override;
  virtual void visit(Dev d) override;
};

namespace {

// The implementation of a device handle: every device kind derives from
// CDevImpl.
CDevImpl *implOf(const Dev &d)
{
  return static_cast<CDevImpl *>(d->getSelf().get());
}

}  // namespace

AddChildVisitor::AddChildVisitor(Dev parent, Field) : parent_(parent) {}

// An undecided entry takes the attribute of the device that directly holds
// it, provided that device's attribute is decided.
void AddChildVisitor::applyAttribute(IField *f)
{
  if (!parent_)
    throw InternalError("InternalError: AddChildVisitor has no parent");
  IField::Cacheable inherited = parent_->getCacheable();
  if (f->getCacheable() == IField::UNKNOWN_CACHEABLE && inherited != IField::UNKNOWN_CACHEABLE)
    f->setCacheable(inherited);
}

void AddChildVisitor::visit(Field f)
{
  applyAttribute(f.get());
}

// A device first takes its own attribute, then hands it to its contents, each
// with this device as their container; contents that a placement already
// settled are not walked again.
void AddChildVisitor::visit(Dev d)
{
  applyAttribute(d.get());
  CDevImpl *impl = implOf(d);
  if (impl->cacheSettled_)
    return;
  for (const auto &c : impl->children_) {
    const IAddress *a = static_cast<const IAddress *>(c.second.get());
    AddChildVisitor below(d, a->getEntryImpl());
    a->getEntryImpl()->accept(&below, IVisitable::RECURSE_DEPTH_AFTER, IVisitable::DEPTH_NONE);
  }
  impl->cacheSettled_ = d->getCacheable() != IField::UNKNOWN_CACHEABLE;
}

void IVisitor::visit(Dev device)
{
  visit(Field(device));
}

CDevImpl::CDevImpl(Key &k, const char *name, uint64_t size) : CEntryImpl(k, name, size)
{
  setCacheable(WT_CACHEABLE);
}

CDevImpl::~CDevImpl() {}

CDevImpl *CDevImpl::clone(Key &)
{
  throw InternalError("Clone NotImplemented");
}

IAddress::AKey CDevImpl::getAKey()
{
  return IAddress::AKey(getSelfAs<DevImpl>());
}

void CDevImpl::addAtAddress(Field child, unsigned nelms)
{
  add(AddressImpl(new CAddressImpl(getAKey(), nelms, hostByteOrder())), child);
}

bool CDevImpl::reaches(const CEntryImpl *target, std::set<const CDevImpl *> *seen) const
{
  if (target == this)
    return true;
  if (!seen->insert(this).second)
    return false;
  for (const MyChildren::value_type &c : children_) {
    const CDevImpl *d = dynamic_cast<const CDevImpl *>(c.second->getEntryImpl().get());
    if (d && d->reaches(target, seen))
      return true;
  }
  return false;
}

bool CDevImpl::reachedFrom(const CEntryImpl *entry) const
{
  // A field holds nothing; only a device is cast and walked.
  if (!entry->isHub())
    return false;
  const CDevImpl *dev = dynamic_cast<const CDevImpl *>(entry);
  std::set<const CDevImpl *> seen;
  return dev && dev->reaches(this, &seen);
}

// Paths, lookups and value calls index elements with signed 32-bit numbers,
// so the largest count they can reach is the largest such number.
static const unsigned MAX_NELMS = 0x7fffffff;

// A child without elements could never be looked up, and one with more than
// indexing reaches would be cut off or overflow its index arithmetic.
static void checkNelms(const char *name, unsigned nelms)
{
  if (nelms == 0 || nelms > MAX_NELMS)
    throw InvalidArgError(std::string(name) + ": element count " + std::to_string(nelms) + " not in 1.." +
                          std::to_string(MAX_NELMS));
}

void CDevImpl::add(AddressImpl a, Field child)
{
  EntryImpl e = child->getSelf();
  checkNelms(e->getName(), a->getNelms());
  // A device inside itself would make every walk of the hierarchy endless
  // and keep itself alive forever.
  // Only a placed device can lie below another: while this one is
  // unplaced (a device being built, the root), only the child itself can be
  // it, and the child's contents need no walk (nor its kind a cast).
  if (e.get() == this || (getLocked() && reachedFrom(e.get())))
    throw ConfigurationError("Configuration Error: a device cannot be placed into itself or below itself");
  AddChildVisitor visitor(getSelfAs<DevImpl>(), child);
  child->accept(&visitor, RECURSE_DEPTH_AFTER, DEPTH_NONE);
  e->setLocked();
  a->attach(e);
  if (!children_.insert(MyChildren::value_type(e->getName(), a)).second)
    throw DuplicateNameError(e->getName());
}

Address CDevImpl::getAddress(const char *name) const
{
  MyChildren::const_iterator it = children_.find(name);
  return it == children_.end() ? Address() : it->second;
}

Child CDevImpl::getChild(const char *name) const
{
  return getAddress(name);
}

Children CDevImpl::getChildren() const
{
  Children result(new std::vector<Child>());
  result->reserve(children_.size());
  for (const MyChildren::value_type &c : children_)
    result->push_back(c.second);
  return result;
}

Path CDevImpl::findByName(const char *path) const
{
  Path origin(new PathImpl(getSelfAsConst<ConstDevImpl>()));
  return origin->findByName(path);
}

Hub CDevImpl::isHub() const
{
  return getSelfAsConst<ConstDevImpl>();
}

void CDevImpl::accept(IVisitor *v, RecursionOrder order, int recursionDepth)
{
  checkRecursionOrder(order);
  Dev self = getSelfAs<DevImpl>();
  if (order == RECURSE_DEPTH_AFTER)
    v->visit(self);
  if (recursionDepth != DEPTH_NONE) {
    int depth = recursionDepth == DEPTH_INDEFINITE ? DEPTH_INDEFINITE : recursionDepth - 1;
    for (const MyChildren::value_type &c : children_)
      c.second->getEntryImpl()->accept(v, order, depth);
  }
  if (order == RECURSE_DEPTH_FIRST)
    v->visit(self);
}

Dev IDev::create(const char *name, uint64_t size)
{
  return CShObj::create<DevImpl>(name, size);
}
