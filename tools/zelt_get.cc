// zelt get: the values of the integer fields that paths select, and the
// register map of a device (every register below it with its offset, its
// value and its enumeration name), as lines or as JSON.

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zelt_cli.h"
#include "zelt_json.h"
#include "zelt_mmio_dev.h"
#include "zelt_path.h"
#include "zelt_values.h"

namespace zeltcli {

namespace {

// The values of one register path, read once for all its elements.
struct RegisterValues {
  Path path;
  std::vector<uint64_t> values;
  bool queued;  // its read is in the batch
};

// One element of a register in a device's map.
struct MapRegister {
  std::string path;  // the element's: /fpga/regs/samples[3]
  uint64_t offset;   // byte offset from the start of the device mapped
  uint64_t lsBit;    // lowest bit, counted from offset (also beyond its byte)
  bool bitsShown;    // the field is narrower than the bytes or register it lies in
  const CIntEntryImpl *field;
  std::shared_ptr<RegisterValues> source;  // null for a write-only register
  unsigned element;                        // into source->values
  uint64_t value() const { return source->values.at(element); }
};

// What one path of the command line read: the selected values of a
// register, or the map of a device.
struct Reading {
  std::string path;
  const CIntEntryImpl *field = nullptr;  // null for a device
  ScalVal_RO value;                      // the field's, to read
  std::string name;                      // the field's path as given, for errors
  std::vector<uint64_t> values;
  std::vector<MapRegister> map;
};

// Something a device holds at a place: one element of a register, or one
// element of a device with the registers inside it.
struct Placed {
  uint64_t offset, lsBit;
  std::vector<MapRegister> registers;
};

bool lessByPlace(const Placed &a, const Placed &b)
{
  return a.offset != b.offset ? a.offset < b.offset : a.lsBit < b.lsBit;
}

const CEntryImpl *entryOf(const IChild *c)
{
  return static_cast<const IAddress *>(c)->getEntryImpl().get();
}

bool isDevice(Path p)
{
  Child tail = p->tail();
  return tail && tail->isHub();
}

// Where element i of a child lies in its device, as a register map gives
// it: by the register and bit a memory-mapped field was placed by, else by
// its byte and the field's bit in it. Elsewhere (a memory device, behind a
// network protocol) a child's data starts at offset 0.
struct Place {
  uint64_t offset, lsBit;
  bool bitsShown;  // the field is narrower than the bytes or register it lies in
};

Place placeOf(const IAddress *a, const CIntEntryImpl *f, unsigned i)
{
  const uint64_t bits = f ? f->getSizeBits() : 0;
  Place p{0, f ? static_cast<uint64_t>(f->getLsBit()) : 0, f && (f->getLsBit() != 0 || bits % 8 != 0)};
  if (a->getAddressKind() != IChild::MMIO_ADDRESS)
    return p;
  const CMMIOAddressImpl *m = static_cast<const CMMIOAddressImpl *>(a);
  const CMMIODevImpl::RegisterBit &rb = m->getRegisterBit();
  p.offset = (rb.registerBits ? rb.offset : m->getOffset()) + uint64_t(i) * m->getStride();
  if (rb.registerBits) {
    p.lsBit = rb.bit;
    p.bitsShown = rb.bit != 0 || bits != rb.registerBits;
  }
  return p;
}

// Element i of the child placed in the device that dev ends at.
Path elementPath(Path dev, const IAddress *a, unsigned i)
{
  std::string text = a->getName();
  if (a->getNelms() > 1)
    text += "[" + std::to_string(i) + "]";
  return dev->findByName(text.c_str());
}

// The registers below the device that the single-element path dev ends at,
// in the order of their places (bit fields of one offset by their bits),
// with offsets from base. Commands, streams and plain fields hold no
// register and are left out.
std::vector<MapRegister> registersBelow(Path dev, uint64_t base)
{
  std::vector<Placed> placed;
  const std::string prefix = dev->toString();
  Children children = static_cast<const CDevImpl *>(entryOf(dev->tail().get()))->getChildren();
  for (const Child &c : *children) {
    const IAddress *a = static_cast<const IAddress *>(c.get());
    if (a->getAddressKind() == IChild::STREAM_ENDPOINT)
      continue;
    if (a->getKind() == IEntry::INT_FIELD) {
      const CIntEntryImpl *f = static_cast<const CIntEntryImpl *>(entryOf(a));
      std::shared_ptr<RegisterValues> source;
      if (f->getMode() & IIntField::RO)
        source = std::make_shared<RegisterValues>(RegisterValues{dev->findByName(a->getName()), {}, false});
      for (unsigned i = 0; i < a->getNelms(); ++i) {
        const Place at = placeOf(a, f, i);
        const std::string path = prefix + "/" + a->getName() + (a->getNelms() > 1 ? "[" + std::to_string(i) + "]" : "");
        const MapRegister r{path, base + at.offset, at.lsBit, at.bitsShown, f, source, i};
        placed.push_back(Placed{r.offset, r.lsBit, {r}});
      }
    } else if (a->isHub()) {
      for (unsigned i = 0; i < a->getNelms(); ++i) {
        const uint64_t start = base + placeOf(a, nullptr, i).offset;
        placed.push_back(Placed{start, 0, registersBelow(elementPath(dev, a, i), start)});
      }
    }
  }
  std::stable_sort(placed.begin(), placed.end(), lessByPlace);
  std::vector<MapRegister> map;
  for (Placed &p : placed)
    map.insert(map.end(), p.registers.begin(), p.registers.end());
  return map;
}

// The single-element paths that p selects, in element order.
std::vector<Path> elementPaths(Path p)
{
  std::vector<Path> paths{IPath::create(p->origin())};
  PathImplH levels = IPathImpl::toPathImpl(p);
  for (const PathEntry &level : *levels) {
    std::vector<Path> longer;
    for (const Path &q : paths) {
      for (int i = level.idxf_; i <= level.idxt_; ++i) {
        Path r = q->clone();
        IPathImpl::toPathImpl(r)->append(level.c_p_, i, i);
        longer.push_back(r);
      }
    }
    paths.swap(longer);
  }
  return paths;
}

// Adds the reads of every readable register of the map, each register path
// once for all its elements.
void queueMapReads(std::vector<MapRegister> *map, BatchedReads *reads)
{
  for (MapRegister &r : *map) {
    if (!r.source || r.source->queued)
      continue;
    r.source->queued = true;
    reads->add(IScalVal_RO::create(r.source->path), &r.source->values, r.path);
  }
}

Reading deviceReading(Path p)
{
  Reading reading;
  reading.path = p->toString();
  // Offsets count from the start of each element the path selects.
  for (const Path &element : elementPaths(p)) {
    std::vector<MapRegister> m = registersBelow(element, 0);
    reading.map.insert(reading.map.end(), m.begin(), m.end());
  }
  return reading;
}

// What a path of the command line selects, not yet read.
Reading lookUpReading(Dev top, const std::string &text)
{
  Path p = lookUp(top, text);
  if (isDevice(p))
    return deviceReading(p);
  Reading reading;
  reading.field = intFieldAt(p, text);
  reading.value = readableValue(p, text);
  reading.name = text;
  reading.path = p->toString();
  return reading;
}

// Reads everything the readings select in one batch: every register and
// address at once.
void readAll(std::vector<Reading> *readings)
{
  BatchedReads reads;
  for (Reading &r : *readings) {
    if (r.field)
      reads.add(r.value, &r.values, r.name);
    else
      queueMapReads(&r.map, &reads);
  }
  reads.run();
}

// The name the field's enumeration gives v; empty when it gives none.
std::string enumName(const CIntEntryImpl *f, uint64_t v)
{
  Enum en = f->getEnum();
  if (en)
    for (IEnum::iterator it = en->begin(); it != en->end(); ++it)
      if ((*it).second == v)
        return *(*it).first;
  return "";
}

std::string hexOffset(uint64_t v, int digits)
{
  char b[32];
  snprintf(b, sizeof b, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return b;
}

std::string bitsText(const MapRegister &r)
{
  if (!r.bitsShown)
    return "";
  const uint64_t msb = r.lsBit + r.field->getSizeBits() - 1;
  return "[" + (msb != r.lsBit ? std::to_string(msb) + ":" : "") + std::to_string(r.lsBit) + "]";
}

std::string padded(const std::string &s, size_t width)
{
  return s + std::string(width - std::min(width, s.size()), ' ');
}

// One line per register element, in columns: path, offset, bits (of a
// field narrower than its bytes; no column when there is none), value,
// enumeration name.
void printMap(const std::vector<MapRegister> &map, const std::string &form)
{
  uint64_t largest = 0;
  for (const MapRegister &r : map)
    largest = std::max(largest, r.offset);
  const int digits = static_cast<int>(hexOffset(largest, 1).size()) - 2;
  struct Row {
    std::string path, offset, bits, value, name;
  };
  std::vector<Row> rows;
  size_t pathWidth = 0, bitsWidth = 0, valueWidth = 0;
  for (const MapRegister &r : map) {
    Row row{r.path, hexOffset(r.offset, digits), bitsText(r), "write-only", ""};
    if (r.source) {
      row.value = formatValue(r.value(), r.field, form);
      if (form != "--string")
        row.name = enumName(r.field, r.value());
    }
    pathWidth = std::max(pathWidth, row.path.size());
    bitsWidth = std::max(bitsWidth, row.bits.size());
    valueWidth = std::max(valueWidth, row.value.size());
    rows.push_back(row);
  }
  for (const Row &row : rows) {
    std::string line = padded(row.path, pathWidth) + "  " + row.offset + "  ";
    if (bitsWidth)
      line += padded(row.bits, bitsWidth) + "  ";
    line += row.name.empty() ? row.value : padded(row.value, valueWidth) + "  " + row.name;
    puts(line.c_str());
  }
}

// A value as a JSON number: negative for a signed field with --signed,
// else the field's bits.
Json jsonValue(uint64_t v, const CIntEntryImpl *f, const std::string &form)
{
  if (form == "--signed" && f->isSigned())
    return Json(static_cast<int64_t>(v));
  return Json(fieldBits(v, f));
}

Json jsonEnumName(const CIntEntryImpl *f, uint64_t v)
{
  const std::string name = enumName(f, v);
  return name.empty() ? Json() : Json(name);
}

const char *accessName(const CIntEntryImpl *f)
{
  static const char *const modes[] = {"", "RO", "WO", "RW"};
  return modes[f->getMode() & 3];
}

Json toJson(const Reading &r, const std::string &form)
{
  Json j = {{"path", r.path}};
  if (r.field) {
    Json values = Json::array(), names = Json::array();
    for (uint64_t v : r.values) {
      values.push_back(jsonValue(v, r.field, form));
      names.push_back(jsonEnumName(r.field, v));
    }
    j["values"] = values;
    if (r.field->getEnum())
      j["names"] = names;
    return j;
  }
  Json registers = Json::array();
  for (const MapRegister &m : r.map) {
    Json reg = {{"path", m.path},
                {"offset", m.offset},
                {"lsbit", m.lsBit},
                {"bits", m.field->getSizeBits()},
                {"access", accessName(m.field)},
                {"value", m.source ? jsonValue(m.value(), m.field, form) : Json()}};
    if (m.field->getEnum())
      reg["name"] = m.source ? jsonEnumName(m.field, m.value()) : Json();
    registers.push_back(reg);
  }
  j["registers"] = registers;
  return j;
}

}  // namespace

int runGet(const Args &a)
{
  if (a.positional().size() < 2)
    throw UsageError("get takes a description file and at least one path");
  const std::string form = valueForm(a);
  const bool json = a.has("--json");
  if (json && (form == "--dec" || form == "--string"))
    throw UsageError("--json gives numbers and enumeration names: --dec and --string do not apply");
  Dev top = loadTop(a);
  // Everything is read before anything is printed, so a failing path
  // leaves no partial output.
  std::vector<Reading> readings;
  for (size_t i = 1; i < a.positional().size(); ++i)
    readings.push_back(lookUpReading(top, a.positional()[i]));
  readAll(&readings);
  if (json) {
    Json all = Json::array();
    for (const Reading &r : readings)
      all.push_back(toJson(r, form));
    printJson(all);
    return 0;
  }
  for (const Reading &r : readings) {
    if (!r.field) {
      printMap(r.map, form);
      continue;
    }
    std::string line = r.path + ":";
    for (uint64_t v : r.values)
      line += " " + formatValue(v, r.field, form);
    puts(line.c_str());
  }
  return 0;
}

}  // namespace zeltcli
