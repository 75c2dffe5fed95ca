/*
 * Creates, copies and destroys hierarchy entries and guards changes to their attributes. Both
 * constructors and the destructor keep one shared count of live entries. A name is checked once,
 * when an entry is first built; a copy takes it over as it is and starts unlocked.
 */
#include "zelt_entry.h"

#include <ctype.h>

static bool isValidNameChar(char c)
{
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

static void checkName(const std::string &name)
{
  for (char c : name) {
    if (!isValidNameChar(c))
      throw InvalidIdentError(name);
  }
}

CEntryImpl::CEntryImpl(Key &k, const char *name, uint64_t size)
    : CShObj(k), name_(name), size_(size), cacheable_(UNKNOWN_CACHEABLE), locked_(false)
{
  // Must come before the count goes up: if it throws, the destructor does not run and nothing
  // would take the count down again. An empty name passes.
  checkName(name_);
  ++sh_ocnt_();
}

CEntryImpl::CEntryImpl(const CEntryImpl &orig, Key &k)
    : CShObj(orig, k),
      name_(orig.name_),
      description_(orig.description_),
      size_(orig.size_),
      cacheable_(orig.cacheable_),
      locked_(false)
{
  ++sh_ocnt_();
}

CEntryImpl::~CEntryImpl()
{
  --sh_ocnt_();
}

void checkCacheable(IField::Cacheable c)
{
  int v = static_cast<int>(c);
  if (v < IField::UNKNOWN_CACHEABLE || v > IField::WB_CACHEABLE)
    throw InvalidArgError("Invalid cacheable attribute " + std::to_string(v) +
                          ": must be UNKNOWN_CACHEABLE, NOT_CACHEABLE, WT_CACHEABLE or WB_CACHEABLE");
}

void checkRecursionOrder(IVisitable::RecursionOrder order)
{
  int v = static_cast<int>(order);
  if (v != IVisitable::RECURSE_DEPTH_AFTER && v != IVisitable::RECURSE_DEPTH_FIRST)
    throw InvalidArgError("Invalid recursion order " + std::to_string(v) +
                          ": must be RECURSE_DEPTH_AFTER or RECURSE_DEPTH_FIRST");
}

void CEntryImpl::setCacheable(Cacheable c)
{
  checkCacheable(c);
  // A locked entry that is still UNKNOWN_CACHEABLE accepts WT_CACHEABLE, but the next call throws,
  // even with the same value.
  if (getCacheable() != UNKNOWN_CACHEABLE && getLocked())
    throw ConfigurationError("Configuration Error - cannot modify attached device");
  cacheable_ = c;
}

void CEntryImpl::accept(IVisitor *v, RecursionOrder order, int)
{
  checkRecursionOrder(order);
  v->visit(Field(getSelf()));
}

ZeltObjCounter &CEntryImpl::sh_ocnt_()
{
  // Built on first use, so entries created during static initialization can already be counted.
  static ZeltObjCounter cnt("EntryImpl", 1);
  return cnt;
}

Field IField::create(const char *name, uint64_t size)
{
  return CShObj::create<EntryImpl>(name, size);
}
