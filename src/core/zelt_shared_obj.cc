/*
 * Counts live objects; an invalid key throws before the increment, since no destructor would then
 * undo it.
 */
#include "zelt_shared_obj.h"

CShObj::CShObj(Key &k)
{
  if (!k.isValid())
    throw StolenKeyError();
  ++sh_ocnt_();
}

CShObj::CShObj(const CShObj &, Key &k)
{
  if (!k.isValid())
    throw StolenKeyError();
  ++sh_ocnt_();
}

CShObj::~CShObj()
{
  --sh_ocnt_();
}

ZeltObjCounter &CShObj::sh_ocnt_()
{
  static ZeltObjCounter cnt("ShObj", 1);
  return cnt;
}
