#include "sim_description.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "zelt_description.h"
#include "zelt_mem_dev.h"
#include "zelt_mmio_dev.h"
#include "zelt_noqvl_dev.h"
#include "zelt_int_field.h"
#include "zelt_udp_stream_address.h"
#include "zelt_udp_tkv_address.h"

namespace {

// An integer field below a register child, by its path from the image.
struct FieldReset {
  std::string path;
  uint64_t value;
  bool readOnly;
};

// A register child of a network device: the entry and where it is served.
struct RegisterChild {
  EntryImpl entry;
  std::string name;  // "fpga/regs", for messages
  in_addr_t ip;
  uint16_t filePort;
};

struct Board {
  std::vector<RegisterChild> registers;
  std::vector<DescribedPort> ports;  // registers without their memory yet
  // The network device served at each address and port: two boards are
  // never served from one memory.
  std::map<std::pair<in_addr_t, uint16_t>, std::string> deviceAt;
};

const IAddress *addressOf(const Child &c)
{
  return static_cast<const IAddress *>(c.get());
}

bool isDevice(IEntry::Kind k)
{
  return k == IEntry::PLAIN_DEV || k == IEntry::MMIO_DEV || k == IEntry::MEM_DEV || k == IEntry::NETWORK_DEV;
}

// A copy of e that the library writes although the original may be
// read-only, placed as the original is: the reset values of every field and
// the bits of the read-only ones are written through it, so that the library
// converts them (byte order, bit offset, word swap) as it does for its
// clients; named name, its fields listed by their path from the image.
// Entries that hold no register (commands, plain fields, memory devices,
// whose children live in the client's memory) have none. With
// allSigned every field is signed, so that writing -1 sets all its bits,
// however wide it is.
Field writableTwin(const CEntryImpl *e, const std::string &name, const std::string &path, bool allSigned,
                   std::vector<FieldReset> *fields);

// A plain device passes its parent's addresses on to its children: so does
// its twin.
Field plainDevTwin(const CDevImpl *d, const std::string &name, const std::string &path, bool allSigned,
                   std::vector<FieldReset> *fields)
{
  Dev twin = IDev::create(name.c_str(), d->getSize());
  Children cs = d->getChildren();
  for (const Child &c : *cs) {
    const IAddress *a = addressOf(c);
    Field child = writableTwin(a->getEntryImpl().get(), c->getName(), path + "/" + c->getName(), allSigned, fields);
    if (child)
      twin->addAtAddress(child, a->getNelms());
  }
  return twin;
}

Field writableTwin(const CEntryImpl *e, const std::string &name, const std::string &path, bool allSigned,
                   std::vector<FieldReset> *fields)
{
  if (e->getKind() == IEntry::INT_FIELD) {
    const CIntEntryImpl *f = static_cast<const CIntEntryImpl *>(e);
    fields->push_back(FieldReset{path, f->getResetValue(), f->getMode() == IIntField::RO});
    return IIntField::IBuilder::create()
        ->sizeBits(f->getSizeBits())
        ->isSigned(allSigned || f->isSigned())
        ->lsBit(f->getLsBit())
        ->wordSwap(f->getWordSwap())
        ->mode(IIntField::RW)
        ->build(name.c_str());
  }
  if (e->getKind() == IEntry::PLAIN_DEV)
    return plainDevTwin(static_cast<const CDevImpl *>(e), name, path, allSigned, fields);
  if (e->getKind() != IEntry::MMIO_DEV)
    return Field();
  const CMMIODevImpl *d = static_cast<const CMMIODevImpl *>(e);
  MMIODevImpl twin =
      boost::dynamic_pointer_cast<CMMIODevImpl>(IMMIODev::create(name.c_str(), d->getSize(), d->getByteOrder()));
  Children cs = d->getChildren();
  for (const Child &c : *cs) {
    const CMMIOAddressImpl *a = static_cast<const CMMIOAddressImpl *>(addressOf(c));
    Field child = writableTwin(a->getEntryImpl().get(), c->getName(), path + "/" + c->getName(), allSigned, fields);
    if (!child)
      continue;
    const CMMIODevImpl::RegisterBit &r = a->getRegisterBit();
    if (r.registerBits)
      twin->addAtRegisterBit(child, r, a->getNelms(), a->getStride(), a->getByteOrder());
    else
      twin->addAtAddress(child, a->getOffset(), a->getNelms(), a->getStride(), a->getByteOrder());
  }
  return twin;
}

// The memory of a register port serving children: its size covers the
// largest child; every child lies at byte 0 of it, as a client addresses it.
// The twins are named by their place in children: children of different
// devices may share a name.
void layOut(const std::vector<const RegisterChild *> &children, DescribedPort *port)
{
  uint64_t size = 4;
  for (const RegisterChild *c : children)
    size = std::max(size, (c->entry->getSize() + 3) / 4 * 4);
  MemDev image = IMemDev::create("image", size), readOnly = IMemDev::create("readOnly", size);
  std::vector<FieldReset> fields, same;
  unsigned n = 0;
  for (const RegisterChild *c : children) {
    const std::string name = "c" + std::to_string(n++);
    Field twin = writableTwin(c->entry.get(), name, name, false, &fields);
    if (!twin)
      continue;
    image->addAtAddress(twin);
    readOnly->addAtAddress(writableTwin(c->entry.get(), name, name, true, &same));
  }
  for (const FieldReset &f : fields) {
    if (f.value)
      IScalVal_WO::create(image->findByName(f.path.c_str()))->setVal(f.value);
    if (f.readOnly)
      IScalVal_WO::create(readOnly->findByName(f.path.c_str()))->setVal(~uint64_t(0));
  }
  port->image.assign(image->getBufp(), image->getBufp() + size);
  port->readOnly.assign(readOnly->getBufp(), readOnly->getBufp() + size);
}

bool samePlace(const DescribedPort &p, in_addr_t ip, uint16_t filePort)
{
  return p.bind.s_addr == ip && p.filePort == filePort;
}

std::string placeText(in_addr_t ip, uint16_t port)
{
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(port);
}

void addPort(Board *b, PortKind kind, const std::string &device, in_addr_t ip, uint16_t filePort, const SimOptions &o)
{
  const std::string &servedFor = b->deviceAt.emplace(std::make_pair(ip, filePort), device).first->second;
  if (servedFor != device)
    throw std::runtime_error("port " + placeText(ip, filePort) + " of the description is served for network devices " +
                             servedFor + " and " + device + " (--address DEVICE=IP gives one an address of its own)");
  for (const DescribedPort &p : b->ports)
    if (samePlace(p, ip, filePort) && p.kind == kind)
      return;
  auto mapped = o.describedPorts.find(filePort);
  DescribedPort p;
  p.kind = kind;
  p.bind.s_addr = ip;
  p.filePort = filePort;
  p.port = static_cast<uint16_t>(mapped == o.describedPorts.end() ? filePort : mapped->second);
  b->ports.push_back(p);
}

void collect(const CDevImpl *d, const std::string &path, const SimOptions &o, Board *b)
{
  const CNoQvlDevImpl *net = d->getKind() == IEntry::NETWORK_DEV ? static_cast<const CNoQvlDevImpl *>(d) : nullptr;
  Children cs = d->getChildren();
  for (const Child &c : *cs) {
    const IAddress *a = addressOf(c);
    const std::string name = path + "/" + c->getName();
    if (net) {
      if (a->getAddressKind() == IChild::REGISTER_CLIENT) {
        const CUdpTKVAddressImpl *t = static_cast<const CUdpTKVAddressImpl *>(a);
        b->registers.push_back(RegisterChild{a->getEntryImpl(), name.substr(1), net->getIpAddress(), t->getDport()});
        addPort(b, t->getProtoVersion() == INoQvlDev::TKV_UDP_V1 ? PortKind::REGISTER_V1 : PortKind::REGISTER_V2,
                path.substr(1), net->getIpAddress(), t->getDport(), o);
      } else if (a->getAddressKind() == IChild::STREAM_ENDPOINT) {
        const CUdpStreamAddressImpl *s = static_cast<const CUdpStreamAddressImpl *>(a);
        addPort(b, PortKind::STREAM, path.substr(1), net->getIpAddress(), s->getDport(), o);
      }
    } else if (isDevice(c->getKind())) {
      collect(static_cast<const CDevImpl *>(a->getEntryImpl().get()), name, o, b);
    }
  }
}

// Register children of one port must speak one protocol version.
void checkVersions(const Board &b)
{
  for (const DescribedPort &p : b.ports)
    for (const DescribedPort &q : b.ports)
      if (&p < &q && samePlace(p, q.bind.s_addr, q.filePort) && p.kind != PortKind::STREAM &&
          q.kind != PortKind::STREAM)
        throw std::runtime_error("port " + placeText(p.bind.s_addr, p.filePort) +
                                 " of the description is served with protocol versions 1 and 2");
}

void checkPortOptions(const SimOptions &o, const Board &b)
{
  for (const auto &m : o.describedPorts) {
    bool found = false;
    for (const DescribedPort &p : b.ports)
      found = found || p.filePort == m.first;
    if (!found)
      throw std::runtime_error("--port " + std::to_string(m.first) + "=" + std::to_string(m.second) +
                               ": the description has no port " + std::to_string(m.first));
  }
}

}  // namespace

std::vector<DescribedPort> describedPorts(const SimOptions &o)
{
  // Loading builds the clients' protocol stacks, and a stream's sends its
  // first keep-alive at once: they are pointed at the addresses the
  // simulator serves (--bind, --address), never at the boards of the file.
  // They stop when the hierarchy goes, before any port of the simulator is
  // bound, so that no stream port takes them for its client.
  DescriptionOptions load;
  load.addresses = o.describedAddresses;
  if (!load.addresses.count("*")) {
    char ip[INET_ADDRSTRLEN];
    load.addresses["*"] = inet_ntop(AF_INET, &o.bind, ip, sizeof(ip));
  }
  try {
    Dev top = loadDescription(o.descriptionPath, load);
    Board b;
    const CDevImpl *d = static_cast<const CDevImpl *>(top->getSelf().get());
    collect(d, std::string("/") + d->getName(), o, &b);
    checkVersions(b);
    checkPortOptions(o, b);
    for (DescribedPort &p : b.ports) {
      if (p.kind == PortKind::STREAM)
        continue;
      std::vector<const RegisterChild *> children;
      for (const RegisterChild &c : b.registers)
        if (samePlace(p, c.ip, c.filePort))
          children.push_back(&c);
      try {
        layOut(children, &p);
      } catch (const ZELTError &e) {
        throw std::runtime_error("cannot lay out the memory of " + children.front()->name + ": " + e.getInfo());
      }
    }
    return b.ports;
  } catch (const ZELTError &e) {
    throw std::runtime_error(e.getInfo());
  }
}
