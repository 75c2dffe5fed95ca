/*
 * Keeps the name, size, description and cache setting of an entry, and counts live entries through
 * its constructors and destructor.
 */
#include "zelt_entry.h"

#include <ctype.h>

static bool isValidNameChar(char c)
{
  // The cast is needed because isalnum is undefined for negative char values other than EOF.
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

static void checkName(const std::string &name)
{
  for (char c : name) {
    if (!isValidNameChar(c)) throw InvalidIdentError(name);
  }
}

CEntryImpl::CEntryImpl(Key &k, const char *name, uint64_t size)
    : CShObj(k), name_(name), size_(size), cacheable_(UNKNOWN_CACHEABLE), locked_(false)
{
  checkName(name_);
  ++sh_ocnt_();
}

// A copy starts unlocked even when the original is locked.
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

CEntryImpl::~CEntryImpl() { --sh_ocnt_(); }

void CEntryImpl::setCacheable(Cacheable c)
{
  // A locked entry still accepts its first setting; only replacing a known one is refused.
  if (getCacheable() != UNKNOWN_CACHEABLE && getLocked())
    throw ConfigurationError("Configuration Error - cannot modify attached device");
  cacheable_ = c;
}

void CEntryImpl::accept(IVisitor *v, RecursionOrder, int)
{
  v->visit(Field(getSelf()));
}

ZeltObjCounter &CEntryImpl::sh_ocnt_()
{
  static ZeltObjCounter cnt("EntryImpl", 1);
  return cnt;
}

Field IField::create(const char *name, uint64_t size)
{
  return CShObj::create<EntryImpl>(name, size);
}
