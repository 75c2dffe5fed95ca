// Uses only the installed public headers: as <zelt/...>, or, built with
// ZELT_FORMER_NAMES, by the bare names that programs written before the zelt/
// folder include.
#ifdef ZELT_FORMER_NAMES
#include <zelt_api_builder.h>
#include <zelt_api_timeout.h>
#include <zelt_api_user.h>
#include <zelt_description.h>
#include <zelt_error.h>
#else
#include <zelt/zelt_api_builder.h>
#include <zelt/zelt_api_timeout.h>
#include <zelt/zelt_api_user.h>
#include <zelt/zelt_description.h>
#include <zelt/zelt_error.h>
#endif

#include <stdio.h>

static bool lookUp()
{
  Dev d = IDev::create("dev");
  d->addAtAddress(IField::create("reg", 4), 2);
  Path p = d->findByName("reg[1]");
  printf("%s\n", p->toString().c_str());
  return p->toString() == "/reg[1]";
}

// A host program prints the leak report once its handles are gone: nothing
// but the root device may remain.
int main()
{
  if (!lookUp())
    return 1;
  return ZeltObjCounter::report(true) == 0 ? 0 : 1;
}
