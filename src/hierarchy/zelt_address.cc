#include "zelt_address.h"

#include <typeinfo>

#include "zelt_dev.h"
#include "zelt_path.h"

CAddressImpl::CAddressImpl(AKey owner, unsigned nelms, ByteOrder byteOrder)
    : owner_(owner), nelms_(nelms), byteOrder_(byteOrder == UNKNOWN ? hostByteOrder() : byteOrder)
{
}

CAddressImpl::CAddressImpl(const CAddressImpl &orig, AKey k)
    : owner_(k), child_(orig.child_), nelms_(orig.nelms_), byteOrder_(orig.byteOrder_)
{
}

void CAddressImpl::checkChild() const
{
  if (!child_)
    throw InternalError("CAddressImpl: child pointer not set");
}

const char *CAddressImpl::getName() const
{
  checkChild();
  return child_->getName();
}

const char *CAddressImpl::getDescription() const
{
  checkChild();
  return child_->getDescription();
}

uint64_t CAddressImpl::getSize() const
{
  checkChild();
  return child_->getSize();
}

Hub CAddressImpl::isHub() const
{
  return child_ ? child_->isHub() : Hub();
}

uint64_t Statistics::get(const char *name) const
{
  for (const value_type &figure : *this)
    if (figure.first == name)
      return figure.second;
  throw NotFoundError(name);
}

IEntry::Kind CAddressImpl::getKind() const
{
  checkChild();
  return child_->getKind();
}

Hub CAddressImpl::getOwner() const
{
  return owner_.get();
}

void CAddressImpl::dump(FILE *f) const
{
  fprintf(f, "@%s:%s[%i]", getOwnerAsDevImpl()->getName(), getName(), static_cast<int>(nelms_));
}

void CAddressImpl::attach(EntryImpl child)
{
  if (child_)
    throw AddressAlreadyAttachedError(child->getName());
  child_ = child;
}

uint64_t CAddressImpl::routeTo(CompositePathIterator *it, CReadArgs *args)
{
  if (it->atEnd())
    throw ConfigurationError("Configuration Error: -- unable to route I/O for read");
  return (*it)->c_p_->read(it, args);
}

uint64_t CAddressImpl::routeTo(CompositePathIterator *it, CWriteArgs *args)
{
  if (it->atEnd())
    throw ConfigurationError("Configuration Error: -- unable to route I/O for write");
  return (*it)->c_p_->write(it, args);
}

uint64_t CAddressImpl::read(CompositePathIterator *it, CReadArgs *args)
{
  ++(*it);
  return routeTo(it, args);
}

uint64_t CAddressImpl::write(CompositePathIterator *it, CWriteArgs *args)
{
  ++(*it);
  return routeTo(it, args);
}

Address CAddressImpl::clone(DevImpl newOwner)
{
  IAddress *copy = clone(newOwner->getAKey());
  if (typeid(*copy) != typeid(*this)) {
    delete copy;
    throw InternalError("Some subclass of IAddress doesn't implement 'clone(AKey)'");
  }
  return Address(copy);
}
