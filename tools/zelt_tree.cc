// zelt tree: the hierarchy, one entry per line, indented below its device:
// name and element count, kind and size, the field's bits, access mode and
// enumeration names, and where the placement puts it (offset, stride, byte
// order, port).

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zelt_cli.h"
#include "zelt_int_field.h"
#include "zelt_mmio_dev.h"
#include "zelt_noqvl_dev.h"
#include "zelt_udp_stream_address.h"
#include "zelt_udp_tkv_address.h"

namespace zeltcli {

static std::string hex(uint64_t v)
{
  char b[32];
  // At most "0x", 16 digits and the terminating null are written, 19 characters, so the buffer
  // cannot be too short.
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

static const char *orderName(ByteOrder o)
{
  return o == BE ? "BE" : o == LE ? "LE" : "host";
}

static std::string intText(const CIntEntryImpl *f)
{
  static const char *const modes[] = {"", "RO", "WO", "RW"};
  std::string t = "int " + std::to_string(f->getSizeBits()) + " bit";
  if (f->getLsBit())
    t += " at bit " + std::to_string(f->getLsBit());
  if (f->isSigned())
    t += " signed";
  t += std::string(" ") + modes[f->getMode() & 3];
  if (f->getWordSwap())
    t += " word-swap " + std::to_string(f->getWordSwap());
  if (Enum en = f->getEnum()) {
    // Values as the description gives them: a signed field's negative ones
    // with '-'.
    t += " enum{";
    for (IEnum::iterator it = en->begin(); it != en->end(); ++it) {
      const uint64_t v = (*it).second;
      t += (it == en->begin() ? "" : ",") + *(*it).first + "=" +
           (f->isSigned() ? std::to_string(static_cast<int64_t>(v)) : std::to_string(v));
    }
    t += "}";
  }
  return t + ", size " + std::to_string(f->getSize());
}

// The entry's kind and its properties; the kind says which internal class
// holds them.
static std::string entryText(const CEntryImpl *e)
{
  switch (e->getKind()) {
    case IEntry::INT_FIELD:
      return intText(static_cast<const CIntEntryImpl *>(e));
    case IEntry::MMIO_DEV: {
      const ByteOrder o = static_cast<const CMMIODevImpl *>(e)->getByteOrder();
      return "mmio size " + hex(e->getSize()) + (o == UNKNOWN ? "" : std::string(" ") + orderName(o));
    }
    case IEntry::MEM_DEV:
      return "mem size " + hex(e->getSize());
    case IEntry::NETWORK_DEV:
      return std::string("network ") + static_cast<const CNoQvlDevImpl *>(e)->getIpAddressString();
    case IEntry::PLAIN_DEV:
      return "dev size " + hex(e->getSize());
    case IEntry::COMMAND_FIELD:
      return "command";
    default:
      return "field size " + std::to_string(e->getSize());
  }
}

static std::string placementText(const IAddress *a)
{
  switch (a->getAddressKind()) {
    case IChild::MMIO_ADDRESS: {
      const CMMIOAddressImpl *m = static_cast<const CMMIOAddressImpl *>(a);
      std::string t = "@" + hex(m->getOffset());
      if (a->getNelms() > 1)
        t += " stride " + hex(m->getStride());
      if (!a->isHub())
        t += std::string(" ") + orderName(a->getByteOrder());
      return t;
    }
    case IChild::REGISTER_CLIENT: {
      const CUdpTKVAddressImpl *t = static_cast<const CUdpTKVAddressImpl *>(a);
      return "registers v" + std::to_string(t->getProtoVersion()) + " port " + std::to_string(t->getDport()) + " vc " +
             std::to_string(t->getVC()) + " timeout " + std::to_string(t->getTimeoutUs()) + "us retries " +
             std::to_string(t->getRetryCount());
    }
    case IChild::STREAM_ENDPOINT: {
      const CUdpStreamAddressImpl *s = static_cast<const CUdpStreamAddressImpl *>(a);
      return "stream port " + std::to_string(s->getDport()) + " timeout " + std::to_string(s->getConfig().timeoutUs) +
             "us";
    }
    default:
      return "";
  }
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
    if (a->getNelms() > 1)
      name += "[" + std::to_string(a->getNelms()) + "]";
    std::string line = name + "  " + entryText(e);
    const std::string where = placementText(a);
    if (!where.empty())
      line += "  " + where;
    if (e->getCacheable() == IField::NOT_CACHEABLE)
      line += "  uncached";
    if (*e->getDescription())
      line += std::string("  # ") + e->getDescription();
    puts(line.c_str());
    if (e->isHub())
      printChildren(static_cast<const CDevImpl *>(e), depth + 1);
  }
}

// Every path below the device d, one per line in listing order, a device's
// with a trailing "/": what a script or the shell's completion offers.
static void printPaths(const CDevImpl *d, const std::string &prefix)
{
  for (const Child &c : listingOrder(d)) {
    const CEntryImpl *e = static_cast<const IAddress *>(c.get())->getEntryImpl().get();
    const std::string path = prefix + e->getName();
    if (!e->isHub()) {
      puts(path.c_str());
      continue;
    }
    puts((path + "/").c_str());
    printPaths(static_cast<const CDevImpl *>(e), path + "/");
  }
}

int runTree(const Args &a)
{
  if (a.positional().size() != 1)
    throw UsageError("tree takes one description file");
  Dev top = loadTop(a);
  EntryImpl e = top->getSelf();
  if (a.has("--paths")) {
    printPaths(static_cast<const CDevImpl *>(e.get()), "");
    return 0;
  }
  std::string line = std::string(e->getName()) + "  " + entryText(e.get());
  if (*e->getDescription())
    line += std::string("  # ") + e->getDescription();
  puts(line.c_str());
  printChildren(static_cast<const CDevImpl *>(e.get()), 1);
  return 0;
}

}  // namespace zeltcli
