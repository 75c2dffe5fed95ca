// Describes a small register hierarchy, places it under the root device,
// looks registers up by path text and prints what it finds.
#include <stdio.h>

#include <string>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

// Prints every entry that a walk of a device reaches.
class Printer : public IVisitor {
 public:
  void visit(Field f) override { printf("  field  %-10s %3llu bytes\n", f->getName(), (unsigned long long)f->getSize()); }
  void visit(Dev d) override { printf("  device %-10s %3llu bytes\n", d->getName(), (unsigned long long)d->getSize()); }
};

Dev buildHierarchy()
{
  Dev fpga = IDev::create("fpga");
  Dev regs = IDev::create("regs", 0x100);
  Field status = IField::create("status", 4);
  status->setDescription("status word of each channel");
  regs->addAtAddress(status, 4);
  regs->addAtAddress(IField::create("control", 4));
  Dev adc = IDev::create("adc", 0x40);
  adc->addAtAddress(IField::create("sample", 2), 16);
  fpga->addAtAddress(regs);
  fpga->addAtAddress(adc, 2);
  return fpga;
}

void show(const char *text)
{
  try {
    Path p = IPath::create(text);
    printf("%-28s -> %-26s %3u element(s)\n", text, p->toString().c_str(), p->getNelms());
  } catch (NotFoundError &e) {
    printf("%-28s -> no child named '%s'\n", text, e.getInfo().c_str());
  } catch (NotDevError &e) {
    printf("%-28s -> '%s' is not a device\n", text, e.getInfo().c_str());
  } catch (InvalidPathError &e) {
    printf("%-28s -> bad index in '%s'\n", text, e.getInfo().c_str());
  }
}

}  // namespace

int main()
{
  Dev fpga = buildHierarchy();
  IDev::getRootDev()->addAtAddress(fpga);

  printf("Hierarchy below the root device:\n");
  Printer printer;
  fpga->accept(&printer, IVisitable::RECURSE_DEPTH_AFTER);

  printf("\nPath lookups:\n");
  const char *texts[] = {"/fpga/regs/status",    "/fpga/regs/status[1-2]", "fpga//regs/control",
                         "/fpga/adc/sample[3]",  "/fpga/adc[1]/sample",    "/fpga/regs/status[4]",
                         "/fpga/regs/missing",   "/fpga/regs/control/x"};
  for (const char *t : texts) show(t);

  printf("\nChildren of /fpga/regs: ");
  Children children = IPath::create("/fpga/regs")->tail()->isHub()->getChildren();
  for (const Child &c : *children) {
    c->dump();
    printf(" ");
  }
  printf("\n");
  return 0;
}
