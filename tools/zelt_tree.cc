// zelt tree: the hierarchy, one entry per line, indented below its device:
// name and element count, kind and size, the field's bits and access mode,
// and where the placement puts it (offset, stride, byte order, port).

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zelt_cli.h"
#include "zelt_command.h"
#include "zelt_mem_dev.h"
#include "zelt_mmio_dev.h"
#include "zelt_noqvl_dev.h"
#include "zelt_sval.h"
#include "zelt_udp_stream_address.h"
#include "zelt_udp_tkv_address.h"

namespace zeltcli {

static std::string hex(uint64_t v)
{
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

static const char *orderName(ByteOrder o) { return o == BE ? "BE" : o == LE ? "LE" : "host"; }

static std::string entryText(const CEntryImpl *e)
{
  if (const CIntEntryImpl *f = dynamic_cast<const CIntEntryImpl *>(e)) {
    static const char *const modes[] = {"", "RO", "WO", "RW"};
    std::string t = "int " + std::to_string(f->getSizeBits()) + " bit";
    if (f->getLsBit()) t += " at bit " + std::to_string(f->getLsBit());
    if (f->isSigned()) t += " signed";
    t += std::string(" ") + modes[f->getMode() & 3];
    if (f->getWordSwap()) t += " word-swap " + std::to_string(f->getWordSwap());
    if (Enum en = f->getEnum()) {
      t += " enum{";
      for (IEnum::iterator it = en->begin(); it != en->end(); ++it)
        t += (it == en->begin() ? "" : ",") + *(*it).first + "=" + std::to_string((*it).second);
      t += "}";
    }
    return t + ", size " + std::to_string(e->getSize());
  }
  if (const CMMIODevImpl *m = dynamic_cast<const CMMIODevImpl *>(e))
    return "mmio size " + hex(e->getSize()) + (m->getByteOrder() == UNKNOWN ? "" : std::string(" ") + orderName(m->getByteOrder()));
  if (dynamic_cast<const CMemDevImpl *>(e)) return "mem size " + hex(e->getSize());
  if (const CNoQvlDevImpl *n = dynamic_cast<const CNoQvlDevImpl *>(e))
    return std::string("network ") + n->getIpAddressString();
  if (dynamic_cast<const CDevImpl *>(e)) return "dev size " + hex(e->getSize());
  if (dynamic_cast<const CCommandImpl *>(e)) return "command";
  return "field size " + std::to_string(e->getSize());
}

static std::string placementText(const IAddress *a)
{
  if (const CMMIOAddressImpl *m = dynamic_cast<const CMMIOAddressImpl *>(a)) {
    std::string t = "@" + hex(m->getOffset());
    if (a->getNelms() > 1) t += " stride " + hex(m->getStride());
    if (!a->isHub()) t += std::string(" ") + orderName(a->getByteOrder());
    return t;
  }
  if (const CUdpTKVAddressImpl *t = dynamic_cast<const CUdpTKVAddressImpl *>(a))
    return "registers v" + std::to_string(t->getProtoVersion()) + " port " + std::to_string(t->getDport()) + " vc " +
           std::to_string(t->getVC()) + " timeout " + std::to_string(t->getTimeoutUs()) + "us retries " +
           std::to_string(t->getRetryCount());
  if (const CUdpStreamAddressImpl *s = dynamic_cast<const CUdpStreamAddressImpl *>(a))
    return "stream port " + std::to_string(s->getDport()) + " timeout " + std::to_string(s->getConfig().timeoutUs) + "us";
  return "";
}

// A child placed without an offset (the plain placement a memory-mapped
// device also offers) comes after the others.
static uint64_t offsetOf(const Child &c)
{
  const CMMIOAddressImpl *m = dynamic_cast<const CMMIOAddressImpl *>(c.get());
  return m ? m->getOffset() : ~uint64_t(0);
}

// A device's children in name order; a memory-mapped device's by offset, as a
// register map is read (children at the same offset, the bit fields of one
// register, in name order).
static std::vector<Child> listingOrder(const CDevImpl *d)
{
  Children cs = d->getChildren();
  std::vector<Child> order(cs->begin(), cs->end());
  if (dynamic_cast<const CMMIODevImpl *>(d))
    std::stable_sort(order.begin(), order.end(),
                     [](const Child &x, const Child &y) { return offsetOf(x) < offsetOf(y); });
  return order;
}

static void printChildren(const CDevImpl *d, int depth)
{
  for (const Child &c : listingOrder(d)) {
    const IAddress *a = static_cast<const IAddress *>(c.get());
    const CEntryImpl *e = a->getEntryImpl().get();
    std::string name = std::string(depth * 2, ' ') + e->getName();
    if (a->getNelms() > 1) name += "[" + std::to_string(a->getNelms()) + "]";
    std::string line = name + "  " + entryText(e);
    const std::string where = placementText(a);
    if (!where.empty()) line += "  " + where;
    if (e->getCacheable() == IField::NOT_CACHEABLE) line += "  uncached";
    if (*e->getDescription()) line += std::string("  # ") + e->getDescription();
    puts(line.c_str());
    if (const CDevImpl *sub = dynamic_cast<const CDevImpl *>(e)) printChildren(sub, depth + 1);
  }
}

int runTree(const Args &a)
{
  if (a.positional().size() != 1) throw UsageError("tree takes one description file");
  Dev top = loadTop(a);
  EntryImpl e = top->getSelf();
  std::string line = std::string(e->getName()) + "  " + entryText(e.get());
  if (*e->getDescription()) line += std::string("  # ") + e->getDescription();
  puts(line.c_str());
  printChildren(static_cast<const CDevImpl *>(e.get()), 1);
  return 0;
}

}  // namespace zeltcli
