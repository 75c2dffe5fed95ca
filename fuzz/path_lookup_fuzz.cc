// Path text lookup on arbitrary text: a lookup either raises one of the
// library's errors or yields a path whose text form looks up the same path
// again.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"

// top holds dev[2] (each with arr[4], my-reg, sub/x[3]), arr[4], a scalar reg
// and a memory block with registers inside.
static Dev buildHierarchy()
{
  Dev top = IDev::create("top");
  Dev dev = IDev::create("dev");
  Dev sub = IDev::create("sub");
  dev->addAtAddress(IField::create("arr"), 4);
  dev->addAtAddress(IField::create("my-reg"));
  sub->addAtAddress(IField::create("x"), 3);
  dev->addAtAddress(sub);
  top->addAtAddress(dev, 2);
  top->addAtAddress(IField::create("arr"), 4);
  top->addAtAddress(IField::create("reg"));
  MemDev mem = IMemDev::create("mem", 0x100);
  MMIODev regs = IMMIODev::create("regs", 0x100, LE);
  regs->addAtAddress(IIntField::create("status", 32), 0x10, 16);
  mem->addAtAddress(regs, 2);
  top->addAtAddress(mem);
  return top;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Dev top = buildHierarchy();
  std::string text(reinterpret_cast<const char *>(data), size);
  Path p;
  try {
    p = top->findByName(text.c_str());
  } catch (ZELTError &) {
    return 0;
  }
  std::string again = p->toString();
  Path q = top->findByName(again.c_str());
  if (q->toString() != again || q->getNelms() != p->getNelms())
    abort();
  // Every path can be extended, cut back and copied.
  try {
    p->findByName(text.c_str());
  } catch (ZELTError &) {
  }
  Path c = p->clone();
  while (!c->empty())
    c->up();
  return 0;
}
