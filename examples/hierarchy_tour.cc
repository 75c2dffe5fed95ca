// Describes a small register hierarchy, places it under the root device,
// looks registers up by path text and prints what it finds.
#include <stdio.h>

#include <string>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

// Counts the fields and devices that a walk of a device reaches.
class Counter : public IVisitor {
 public:
  unsigned fields = 0, devices = 0;
  void visit(Field) override { fields++; }
  void visit(Dev) override { devices++; }
};

// Prints the children of a hub, one line each, indented by their depth: the
// name, the element count in brackets when there is more than one, the size
// of one element and the description; a device's children follow it.
void list(Hub hub, int depth)
{
  Children children = hub->getChildren();
  for (const Child &c : *children) {
    std::string name = c->getName();
    if (c->getNelms() > 1)
      name += "[" + std::to_string(c->getNelms()) + "]";
    Hub below = c->isHub();
    printf("%*s%-*s %-6s %3llu bytes", 2 * depth, "", 20 - 2 * depth, name.c_str(), below ? "device" : "field",
           (unsigned long long)c->getSize());
    printf(*c->getDescription() ? "  %s\n" : "%s\n", c->getDescription());
    if (below)
      list(below, depth + 1);
  }
}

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
    printf("%-28s -> NotFoundError: %s\n", text, e.getInfo().c_str());
  } catch (NotDevError &e) {
    printf("%-28s -> NotDevError: %s\n", text, e.getInfo().c_str());
  } catch (InvalidPathError &e) {
    printf("%-28s -> InvalidPathError: %s\n", text, e.getInfo().c_str());
  }
}

}  // namespace

int main()
{
  Dev fpga = buildHierarchy();
  IDev::getRootDev()->addAtAddress(fpga);

  printf(
      "Hierarchy below the root device (each child indented below its device;"
      " [n]: an array of n elements):\n");
  list(IDev::getRootDev()->isHub(), 1);
  Counter counter;
  fpga->accept(&counter, IVisitable::RECURSE_DEPTH_AFTER);
  printf("A visitor's walk of fpga reaches %u devices (fpga included) and %u fields.\n", counter.devices,
         counter.fields);

  printf("\nPath lookups:\n");
  const char *texts[] = {"/fpga/regs/status",   "/fpga/regs/status[1-2]", "fpga//regs/control", "/fpga/adc/sample[3]",
                         "/fpga/adc[1]/sample", "/fpga/regs/status[4]",   "/fpga/regs/missing", "/fpga/regs/control/x"};
  for (const char *t : texts)
    show(t);

  // dump() prints a child as @owner:child[elements].
  printf("\nChildren of /fpga/regs as dump() prints them (@device:child[elements]): ");
  Children children = IPath::create("/fpga/regs")->tail()->isHub()->getChildren();
  for (const Child &c : *children) {
    c->dump();
    printf(" ");
  }
  printf("\n");
  return 0;
}
