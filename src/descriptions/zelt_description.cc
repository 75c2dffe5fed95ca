// Loading a description: the YAML text is parsed into a tree of nodes,
// every mapping is checked against the keys its entry kind and its parent's
// kind allow, and the hierarchy is built detached from the root, child by
// child. Any failure ends the load with a DescriptionError naming the place
// in the file; what was built so far is dropped with the last handle.

#include "zelt_description.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "zelt_description_nesting.h"
#include "zelt_description_schema.h"
#include "zelt_description_yaml.h"
#include "zelt_int_field.h"
#include "zelt_map_enum.h"
#include "zelt_mmio_dev.h"
#include "zelt_proto_mod_depack.h"
#include "zelt_sequence_command.h"
#include "zelt_udp_stream_address.h"

namespace {

using namespace zeltdesc;

// One key of a mapping with the nodes of the key and of its value; the key
// is the key node's text, which lives as long as the parsed document.
struct Item {
  const std::string &key;
  YamlNode keyNode;
  YamlNode value;
};

// Where a value's problem is shown: an empty value has no place of its own,
// so its key's is used.
YamlMark where(const Item &it)
{
  return it.value.IsNull() ? it.keyNode.Mark() : it.value.Mark();
}

// A step of a command's sequence as the file gives it, with its items for
// the places of later problems.
struct ReadStep {
  CSequenceCommandImpl::Step step;
  Item path;
  Item value;
  bool negative;  // the value was written with a '-'
};

// Where an int field's 'ls-bit' counts: in the byte at its offset
// (registerBits 0), or in the register of registerBits bits at its offset.
struct PlacedBit {
  unsigned registerBits;
  uint64_t bit;
};

class Loader;

// A mapping with its merge keys ("<<") and its block reference ("use")
// resolved: the mapping's own keys first, then the merged ones it lacks.
class Mapping {
  std::vector<Item> items_;
  YamlMark mark_;
  uint64_t keyBits_ = 0;  // keyBit of every key

  // One of 64 bits for a key, from its length and its ends.
  static uint64_t keyBit(const char *key, size_t n)
  {
    const unsigned first = static_cast<unsigned char>(key[0]), last = n ? static_cast<unsigned char>(key[n - 1]) : 0;
    return uint64_t(1) << ((n * 7 + first + last) % 64);
  }
  void add(const Item &it)
  {
    items_.push_back(it);
    keyBits_ |= keyBit(it.key.data(), it.key.size());
  }

 public:
  Mapping(const Loader &l, const YamlNode &n, const std::string &what);
  // Looked up some twenty times per entry, mostly for keys it lacks, which
  // the key bits mostly turn away at once; then the lengths are compared
  // first (a literal's is known where this is inlined).
  const Item *find(const char *key) const
  {
    const size_t n = strlen(key);
    if (!(keyBits_ & keyBit(key, n)))
      return nullptr;
    for (const Item &it : items_)
      if (it.key.size() == n && memcmp(it.key.data(), key, n) == 0)
        return &it;
    return nullptr;
  }
  const YamlMark &mark() const { return mark_; }
  const std::vector<Item> &items() const { return items_; }
  void addMissing(const Mapping &other);
};

class Loader {
  std::string source_;
  const DescriptionOptions &options_;
  YamlNode blocks_;
  mutable std::vector<std::string> using_;  // blocks being resolved, against cycles
  // Blocks resolved once (their merge keys and uses), by name.
  mutable std::unordered_map<std::string, Mapping> resolvedBlocks_;
  IIntField::Builder builder_;
  // Children resolved once, by their node: a block placed many times walks
  // its children's nodes only the first time. childMappingAt_ holds, for
  // every node of the document, 1 + its place in childMappings_ (0: none).
  // A children list built for the first time keeps its children's mappings
  // only while it is built (most lists are built once, and the next list
  // then reuses their memory); listBuilt_ marks, by node, the lists built
  // before, whose children go into the cache.
  std::deque<Mapping> childMappings_;
  std::vector<uint32_t> childMappingAt_;
  std::vector<bool> listBuilt_;
  // Names of the network devices built and the file's destination ports,
  // for the overrides' check.
  mutable std::set<std::string> networkNames_;
  mutable std::set<unsigned> filePorts_;

  void requireOverriddenNamesExist(const YamlMark &m) const;

  // Against loads without end. Merged mappings are resolved once, by their
  // node (an alias is its anchor's node), so that mappings merging the
  // previous one twice cost no more than once; the chains of merges and of
  // children lists being built are kept to find a mapping merged into
  // itself, an entry placed inside itself, and nesting too deep.
  mutable std::unordered_map<size_t, Mapping> mergedMappings_;
  mutable std::vector<size_t> merging_;
  struct Building {
    size_t children;  // the node of the children list
    std::string path;
  };
  std::vector<Building> building_;
  class BuildingChildren;
  uint64_t entries_ = 0;

  void countEntry(const Mapping &m, const std::string &path);
  std::string blockHolding(size_t childrenPlace) const;

 public:
  Loader(const std::string &source, const DescriptionOptions &options) : source_(source), options_(options) {}

  [[noreturn]] void fail(const YamlMark &m, const std::string &problem) const;
  Dev load(const YamlDocument &doc);

  void resolveUse(Mapping *m) const;
  const Mapping &merged(const YamlNode &n, const YamlMark &mergeKey) const;

  // Typed values of a mapping's keys.
  const std::string &text(const Item &it) const;
  uint64_t number(const Item &it, uint64_t lo, uint64_t hi) const;
  uint64_t integer(const Item &it, bool *negative) const;
  bool truth(const Item &it) const;
  int choice(const Item &it, const Choice *choices) const;

 private:
  Field buildEntry(const Mapping &m, Kind kind, const std::string &name, const std::string &path);
  Mapping readChild(const YamlNode &n) const;
  const Mapping &childMapping(const YamlNode &n);
  void buildChildren(const Mapping &m, Kind kind, Dev dev, const std::string &path);
  void place(const Mapping &m, Kind parentKind, Kind kind, Dev parent, Field child, const std::string &path);
  IntField buildInt(const Mapping &m, const std::string &name, const std::string &path);
  uint64_t resetValue(const Item &it, const CIntEntryImpl &f) const;
  Enum buildEnum(const Item &it, uint64_t sizeBits, bool isSigned) const;
  PlacedBit placedBit(const Mapping &m, uint64_t sizeBits) const;
  unsigned streamWindow(const Mapping &stream, const char *key, unsigned dflt, unsigned max, const char *unit) const;
  void streamWindows(const Mapping &stream, unsigned *ldFrame, unsigned *ldFrag) const;
  std::vector<ReadStep> readSequence(const Item &it) const;
  void checkSequence(const Mapping &m, Dev dev, const std::string &path) const;
  void checkStepName(const ReadStep &s, const ScalVal_WO &target) const;
  void checkKeys(const Mapping &m, Kind parentKind, Kind kind) const;
  std::string networkAddress(const Mapping &m, const std::string &name) const;
  unsigned port(const Item &it) const;
  unsigned mapPort(unsigned p) const;

  // Runs a library call; its errors become DescriptionErrors at the entry.
  template <typename F>
  void build(const YamlMark &mark, const std::string &path, F &&f) const;
};

void Loader::fail(const YamlMark &m, const std::string &problem) const
{
  // The parser counts lines and columns from 0; editors from 1.
  // A node without a place in the text (an empty document) has -1.
  throw DescriptionError(source_ + ":" + std::to_string(std::max(m.line, 0) + 1) + ":" +
                         std::to_string(std::max(m.column, 0) + 1) + ": " + problem);
}

std::string className(const std::type_info &t)
{
  int status = 0;
  char *d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : t.name();
  free(d);
  return name;
}

template <typename F>
void Loader::build(const YamlMark &mark, const std::string &path, F &&f) const
{
  try {
    f();
  } catch (const DescriptionError &) {
    throw;
  } catch (const ZELTError &e) {
    fail(mark, "building " + path + ": " + className(typeid(e)) + ": " + e.getInfo());
  } catch (const std::exception &e) {
    fail(mark, "building " + path + ": " + className(typeid(e)) + ": " + e.what());
  }
}

Mapping::Mapping(const Loader &l, const YamlNode &n, const std::string &what) : mark_(n.Mark())
{
  if (!n.IsMap())
    l.fail(n.Mark(), what + " must be a mapping of keys");
  std::vector<const Mapping *> merged;
  // A mapping still being parsed has mostly a few keys.
  items_.reserve(n.ended() ? n.size() : 8);
  for (const YamlNode::Pair &p : n.pairs()) {
    if (!p.first.IsScalar())
      l.fail(p.first.Mark(), "a key must be plain text");
    const std::string &key = p.first.Scalar();
    if (key == "<<") {
      // A merge key takes one mapping or a list of them; earlier ones win.
      if (p.second.IsSequence()) {
        for (YamlNode m : p.second.elements())
          merged.push_back(&l.merged(m, p.first.Mark()));
      } else {
        merged.push_back(&l.merged(p.second, p.first.Mark()));
      }
      continue;
    }
    if (const Item *first = find(key.c_str()))
      l.fail(p.first.Mark(),
             "duplicate key '" + key + "' (first at line " + std::to_string(first->keyNode.Mark().line + 1) + ")");
    add(Item{key, p.first, p.second});
  }
  for (const Mapping *m : merged)
    addMissing(*m);
}

void Mapping::addMissing(const Mapping &other)
{
  for (const Item &it : other.items_)
    if (!find(it.key.c_str()))
      add(it);
}

// The mapping a merge key ("<<") takes, resolved once.
const Mapping &Loader::merged(const YamlNode &n, const YamlMark &mergeKey) const
{
  const size_t id = n.id();
  auto cached = mergedMappings_.find(id);
  if (cached != mergedMappings_.end())
    return cached->second;
  if (std::find(merging_.begin(), merging_.end(), id) != merging_.end())
    fail(mergeKey, "a mapping merged into itself (an alias of the mapping inside it)");
  if (merging_.size() >= DESCRIPTION_MAX_NESTING)
    fail(mergeKey, "merge keys nested more than " + std::to_string(DESCRIPTION_MAX_NESTING) + " deep");
  merging_.push_back(id);
  Mapping m(*this, n, "a merged value");
  merging_.pop_back();
  return mergedMappings_.emplace(id, std::move(m)).first->second;
}

// "use: NAME" takes the keys of the block NAME that the mapping lacks.
void Loader::resolveUse(Mapping *m) const
{
  const Item *use = m->find("use");
  if (!use)
    return;
  const std::string name = text(*use);
  auto cached = resolvedBlocks_.find(name);
  if (cached != resolvedBlocks_.end())
    return m->addMissing(cached->second);
  if (!blocks_ || !blocks_[name]) {
    std::string known;
    if (blocks_)
      for (const YamlNode::Pair &p : blocks_.pairs())
        known += (known.empty() ? "" : ", ") + p.first.Scalar();
    fail(use->value.Mark(), "no block named '" + name + "' (blocks: " + (known.empty() ? "none" : known) + ")");
  }
  {
    for (const std::string &u : using_)
      if (u == name)
        fail(use->value.Mark(), "block '" + name + "' uses itself");
    if (using_.size() >= DESCRIPTION_MAX_NESTING)
      fail(use->value.Mark(), "blocks using blocks more than " + std::to_string(DESCRIPTION_MAX_NESTING) +
                                  " deep (from block '" + using_.front() + "')");
    using_.push_back(name);
    Mapping block(*this, blocks_[name], "block '" + name + "'");
    resolveUse(&block);
    using_.pop_back();
    cached = resolvedBlocks_.emplace(name, block).first;
  }
  m->addMissing(cached->second);
}

const std::string &Loader::text(const Item &it) const
{
  if (!it.value.IsScalar())
    fail(where(it), "'" + it.key + "' must be text");
  return it.value.Scalar();
}

// Non-negative integers in decimal, 0x hexadecimal, 0o octal or 0b binary,
// with '_' between digits allowed; false for anything else, also for values
// beyond 64 bits.
static bool parseNumber(const std::string &s, uint64_t *v)
{
  size_t i = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'o' ? 8 : s[1] == 'b' ? 2 : 16;
    i = 2;
  }
  if (i >= s.size())
    return false;
  uint64_t r = 0;
  bool digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && digit)
      continue;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base)
      return false;
    if (r > (~uint64_t(0) - d) / base)
      return false;
    r = r * base + d;
    digit = true;
  }
  *v = r;
  return digit;
}

// A value as a message shows it.
static std::string shown(const Item &it)
{
  return it.value.IsScalar()     ? "\"" + it.value.Scalar() + "\""
         : it.value.IsMap()      ? "a mapping"
         : it.value.IsSequence() ? "a list"
                                 : "nothing";
}

uint64_t Loader::number(const Item &it, uint64_t lo, uint64_t hi) const
{
  uint64_t v = 0;
  if (!it.value.IsScalar() || !parseNumber(it.value.Scalar(), &v))
    fail(where(it), "'" + it.key + "' must be a non-negative integer, not " + shown(it));
  if (v < lo || v > hi)
    fail(where(it), "'" + it.key + "' is " + it.value.Scalar() + ", out of range " + std::to_string(lo) + ".." +
                        std::to_string(hi));
  return v;
}

// An integer of the forms number() takes, or one of them after a '-' down
// to -2^63 (returned in two's complement, *negative set).
uint64_t Loader::integer(const Item &it, bool *negative) const
{
  const std::string s = it.value.IsScalar() ? it.value.Scalar() : "";
  *negative = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!it.value.IsScalar() || !parseNumber(*negative ? s.substr(1) : s, &v))
    fail(where(it), "'" + it.key + "' must be an integer, not " + shown(it));
  const uint64_t mostNegative = uint64_t(1) << 63;
  if (*negative && v > mostNegative)
    fail(where(it), "'" + it.key + "' is " + s + ", out of range -" + std::to_string(mostNegative) + ".." +
                        std::to_string(~uint64_t(0)));
  return *negative ? ~v + 1 : v;
}

bool Loader::truth(const Item &it) const
{
  const std::string &s = it.value.Scalar();  // empty for what is no scalar
  if (s == "true" || s == "yes")
    return true;
  if (s == "false" || s == "no")
    return false;
  fail(where(it), "'" + it.key + "' must be true or false");
}

int Loader::choice(const Item &it, const Choice *choices) const
{
  const std::string &s = it.value.Scalar();  // empty for what is no scalar
  for (const Choice *c = choices; c->name; ++c)
    if (s == c->name)
      return c->value;
  std::string known;
  for (const Choice *c = choices; c->name; ++c)
    known += (known.empty() ? "" : ", ") + std::string(c->name);
  fail(where(it), "'" + it.key + "' must be one of " + known + ", not \"" + s + "\"");
}

// The key lists, made once per pair of kinds.
static const std::vector<const char *> &knownKeysCached(Kind parentKind, Kind kind)
{
  static const int N = KIND_NETWORK + 1;
  static const std::vector<std::vector<const char *> > table = [] {
    std::vector<std::vector<const char *> > t(N * N);
    for (int p = 0; p < N; ++p)
      for (int k = 0; k < N; ++k)
        t[p * N + k] = knownKeys(static_cast<Kind>(p), static_cast<Kind>(k));
    return t;
  }();
  return table[parentKind * N + kind];
}

void Loader::checkKeys(const Mapping &m, Kind parentKind, Kind kind) const
{
  const std::vector<const char *> &known = knownKeysCached(parentKind, kind);
  for (const Item &it : m.items()) {
    bool ok = false;
    for (const char *k : known)
      if (it.key[0] == k[0] && strcmp(it.key.c_str(), k) == 0) {
        ok = true;
        break;
      }
    if (ok)
      continue;
    std::string list;
    for (const char *k : known)
      list += (list.empty() ? "" : ", ") + std::string(k);
    fail(it.keyNode.Mark(), "unknown key '" + it.key + "' for " + describeKind(kind) + " in " +
                                describeKind(parentKind) + " (known keys: " + list + ")");
  }
}

// What the entry is, for the message, is made only when the key is missing.
static const Item &required(const Loader &l, const Mapping &m, const char *key, const char *what)
{
  const Item *it = m.find(key);
  if (!it)
    l.fail(m.mark(), "missing required key '" + std::string(key) + "' (" + what + ")");
  return *it;
}

static const Item &required(const Loader &l, const Mapping &m, const char *key, Kind kind)
{
  const Item *it = m.find(key);
  return it ? *it : required(l, m, key, describeKind(kind).c_str());
}

Dev Loader::load(const YamlDocument &document)
{
  const YamlNode doc = document.root();
  if (!doc || doc.IsNull())
    fail(YamlMark(), "empty description: needs a top-level 'device'");
  Mapping top(*this, doc, "the description");
  static const char *const topKeys[] = {"device", "blocks"};
  for (const Item &it : top.items())
    if (it.key != topKeys[0] && it.key != topKeys[1])
      fail(it.keyNode.Mark(), "unknown key '" + it.key + "' at the top level (known keys: device, blocks)");
  if (const Item *b = top.find("blocks")) {
    if (!b->value.IsMap())
      fail(b->value.Mark(), "'blocks' must be a mapping of block names to entries");
    blocks_ = b->value;
  }
  const Item *d = top.find("device");
  if (!d)
    fail(top.mark(), "missing required key 'device' (the top device)");
  Mapping m(*this, d->value, "'device'");
  resolveUse(&m);
  const Item *k = m.find("kind");
  Kind kind = k ? static_cast<Kind>(choice(*k, kindChoices())) : KIND_DEV;
  if (!isDevice(kind))
    fail(k->value.Mark(), "the top entry must be a device (dev, mmio, mem or network)");
  checkKeys(m, KIND_ROOT, kind);
  const std::string name = text(required(*this, m, "name", kind));
  const Dev dev = boost::dynamic_pointer_cast<IDev>(buildEntry(m, kind, name, "/" + name));
  buildChildren(m, kind, dev, "/" + name);
  requireOverriddenNamesExist(d->keyNode.Mark());
  return dev;
}

// An override for a name or a port the file does not have is a typo:
// ignoring it would send the traffic to the file's address or port instead,
// and the failure would show only as time-outs.
void Loader::requireOverriddenNamesExist(const YamlMark &m) const
{
  for (const auto &o : options_.addresses)
    if (o.first != "*" && !networkNames_.count(o.first))
      fail(m, "an address is given for '" + o.first + "', but the description has no network device of that name");
  for (const auto &o : options_.ports)
    if (!filePorts_.count(o.first)) {
      std::string used;
      for (unsigned p : filePorts_)
        used += (used.empty() ? "" : ", ") + std::to_string(p);
      fail(m, "a port is given for " + std::to_string(o.first) + ", but the description uses no port " +
                  std::to_string(o.first) + (used.empty() ? " (it uses none)" : " (it uses " + used + ")"));
    }
}

std::string Loader::networkAddress(const Mapping &m, const std::string &name) const
{
  networkNames_.insert(name);
  auto o = options_.addresses.find(name);
  if (o == options_.addresses.end())
    o = options_.addresses.find("*");
  if (o != options_.addresses.end())
    return o->second;
  const Item *a = m.find("address");
  return a ? text(*a) : std::string();
}

// A path of many levels, shortened for a message: its first levels and its last.
static std::string shortPath(const std::string &path)
{
  std::vector<size_t> slashes;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/')
      slashes.push_back(i);
  if (slashes.size() <= 6)
    return path;
  return path.substr(0, slashes[3]) + "/..." + path.substr(slashes[slashes.size() - 2]);
}

// Each block placing the previous one twice doubles the entries with every
// level: a short text would build without bound.
void Loader::countEntry(const Mapping &m, const std::string &path)
{
  if (++entries_ > options_.maxEntries)
    fail(m.mark(), "more than " + std::to_string(options_.maxEntries) +
                       " entries, the limit of a load (maxEntries): " + shortPath(path));
}

// The entry alone, at path: a device's children are built into it by
// buildChildren.
Field Loader::buildEntry(const Mapping &m, Kind kind, const std::string &name, const std::string &path)
{
  countEntry(m, path);
  Field f;
  build(m.mark(), path, [&] {
    switch (kind) {
      case KIND_FIELD: {
        const Item *s = m.find("size");
        f = IField::create(name.c_str(), s ? number(*s, 0, ~uint64_t(0)) : 0);
        break;
      }
      case KIND_INT:
        f = buildInt(m, name, path);
        break;
      case KIND_COMMAND:
        if (const Item *q = m.find("sequence")) {
          CSequenceCommandImpl::Sequence steps;
          for (const ReadStep &s : readSequence(*q))
            steps.push_back(s.step);
          f = CSequenceCommandImpl::create(name.c_str(), steps);
        } else {
          f = ICommandField::create(name.c_str());
        }
        break;
      case KIND_DEV: {
        const Item *s = m.find("size");
        f = IDev::create(name.c_str(), s ? number(*s, 0, ~uint64_t(0)) : 0);
        break;
      }
      case KIND_MMIO: {
        const Item *b = m.find("byte-order");
        f = IMMIODev::create(name.c_str(),
                             number(required(*this, m, "size", "a memory-mapped device"), 0, ~uint64_t(0)),
                             b ? static_cast<ByteOrder>(choice(*b, byteOrderChoices())) : UNKNOWN);
        break;
      }
      case KIND_MEM:
        // The buffer is allocated at once: a size from a typing mistake must
        // be refused, not fail the process.
        f = IMemDev::create(name.c_str(), number(required(*this, m, "size", "a memory device"), 0, MAX_MEM_SIZE));
        break;
      case KIND_NETWORK: {
        const std::string ip = networkAddress(m, name);
        f = INoQvlDev::create(name.c_str(), ip.empty() || ip == "ANY" ? nullptr : ip.c_str());
        break;
      }
      case KIND_ROOT:
        break;
    }
    if (const Item *d = m.find("description"))
      f->setDescription(text(*d));
    if (const Item *c = m.find("cache"))
      f->setCacheable(static_cast<IField::Cacheable>(choice(*c, cacheChoices())));
  });
  return f;
}

// Values are checked against the field here, where each has its place in
// the text; a signed field's values may be negative.
Enum Loader::buildEnum(const Item &it, uint64_t sizeBits, bool isSigned) const
{
  if (!it.value.IsMap())
    fail(it.value.Mark(), "'enum' must be a mapping of names to values");
  std::vector<std::pair<std::string, uint64_t> > items;
  for (const YamlNode::Pair &p : it.value.pairs()) {
    Item entry{p.first.Scalar(), p.first, p.second};
    for (const auto &seen : items)
      if (seen.first == entry.key)
        fail(p.first.Mark(), "duplicate enumeration name '" + entry.key + "'");
    bool negative = false;
    const uint64_t v = integer(entry, &negative);
    if ((negative && !isSigned) || !intFieldHolds(sizeBits, isSigned, v))
      fail(where(entry), "'" + entry.key + "' is " + entry.value.Scalar() + ", out of range " +
                             intFieldRangeText(sizeBits, isSigned));
    items.push_back(std::make_pair(entry.key, v));
  }
  return Enum(new CMapEnum(items, sizeBits, isSigned));
}

std::vector<ReadStep> Loader::readSequence(const Item &it) const
{
  if (!it.value.IsSequence())
    fail(where(it), "'sequence' must be a list of steps ({path: ..., value: ...})");
  std::vector<ReadStep> steps;
  for (YamlNode n : it.value.elements()) {
    Mapping m(*this, n, "a step of 'sequence'");
    for (const Item &i : m.items()) {
      bool ok = false;
      for (const char *const *k = stepKeys(); *k; ++k)
        ok = ok || i.key == *k;
      if (!ok)
        fail(i.keyNode.Mark(),
             "unknown key '" + i.key + "' in a step of 'sequence' (known keys: " + stepKeyList() + ")");
    }
    ReadStep s{CSequenceCommandImpl::Step(), required(*this, m, "path", "a step of 'sequence'"),
               required(*this, m, "value", "a step of 'sequence'"), false};
    s.step.path = text(s.path);
    // Anything but a number is an enumeration name, checked against the
    // field once it is built.
    uint64_t v = 0;
    const std::string given = s.value.value.IsScalar() ? s.value.value.Scalar() : "";
    if (given.empty() || parseNumber(given[0] == '-' ? given.substr(1) : given, &v))
      s.step.value = integer(s.value, &s.negative);
    else
      s.step.name = given;
    const Item *d = m.find("delay-us");
    s.step.delayUs = d ? static_cast<unsigned>(number(*d, 0, MAX_STEP_DELAY_US)) : 0;
    steps.push_back(s);
  }
  return steps;
}

// A step's enumeration name must be one of its field's.
void Loader::checkStepName(const ReadStep &s, const ScalVal_WO &target) const
{
  Enum e = target->getEnum();
  if (!e)
    fail(where(s.value),
         "'value' must be an integer, not " + shown(s.value) + ": " + s.step.path + " has no enumeration");
  std::string names;
  for (IEnum::iterator it = e->begin(); it != e->end(); ++it) {
    if (*(*it).first == s.step.name)
      return;
    names += (names.empty() ? "" : ", ") + *(*it).first;
  }
  fail(where(s.value), "'value' is " + shown(s.value) + ", not a number nor a name of " + s.step.path +
                           "'s enumeration (" + names + ")");
}

// Once the device holding a command is built: every step's path reaches a
// field the command can write, and its value fits that field.
void Loader::checkSequence(const Mapping &m, Dev dev, const std::string &path) const
{
  unsigned n = 0;
  for (const ReadStep &s : readSequence(*m.find("sequence"))) {
    const std::string step = path + ": step " + std::to_string(++n) + " (" + s.step.path + ")";
    ScalVal_WO target;
    build(s.path.value.Mark(), step, [&] {
      Path p = dev->findByName(s.step.path.c_str());
      try {
        target = IScalVal_WO::create(p);
      } catch (const InterfaceNotImplementedError &) {
        // The library's text for this error does not name the entry.
        fail(s.path.value.Mark(), "building " + step + ": not a writable integer field");
      }
    });
    if (!s.step.name.empty()) {
      checkStepName(s, target);
      continue;
    }
    const uint64_t bits = target->getSizeBits();
    const bool isSigned = target->isSigned();
    // The field's range, as magnitudes: -lo..hi.
    const uint64_t hi =
        bits >= 64 ? (isSigned ? ~uint64_t(0) >> 1 : ~uint64_t(0)) : (uint64_t(1) << (isSigned ? bits - 1 : bits)) - 1;
    const uint64_t lo = isSigned ? hi + 1 : 0;
    const bool fits = s.negative ? ~s.step.value + 1 <= lo : s.step.value <= hi;
    if (!fits)
      fail(where(s.value), "'value' is " + s.value.value.Scalar() + ", out of range " + (lo ? "-" : "") +
                               std::to_string(lo) + ".." + std::to_string(hi) + " of " + s.step.path + " (" +
                               std::to_string(bits) + " bits, " + (isSigned ? "signed" : "unsigned") + ")");
  }
}

IntField Loader::buildInt(const Mapping &m, const std::string &name, const std::string &)
{
  // One builder for every field of the load; reset() keeps an enumeration.
  if (!builder_)
    builder_ = IIntField::IBuilder::create();
  IIntField::Builder b = builder_;
  b->reset()->setEnum(Enum());
  const Item *bits = m.find("bits");
  const uint64_t sizeBits = bits ? number(*bits, 1, MAX_BITS) : IIntField::DFLT_SIZE_BITS;
  const Item *sgn = m.find("signed");
  const bool isSigned = sgn ? truth(*sgn) : IIntField::DFLT_IS_SIGNED;
  b->sizeBits(sizeBits)->isSigned(isSigned);
  b->lsBit(static_cast<int>(placedBit(m, sizeBits).bit % 8));
  if (const Item *i = m.find("mode"))
    b->mode(static_cast<IIntField::Mode>(choice(*i, modeChoices())));
  if (const Item *i = m.find("word-swap"))
    b->wordSwap(static_cast<unsigned>(number(*i, 0, MAX_BITS / 8)));
  if (const Item *i = m.find("repeatable"))
    b->repeatable(truth(*i));
  if (const Item *i = m.find("enum"))
    b->setEnum(buildEnum(*i, sizeBits, isSigned));
  IntField f = b->build(name.c_str());
  if (const Item *i = m.find("reset")) {
    IntEntryImpl impl = boost::dynamic_pointer_cast<CIntEntryImpl>(f);
    impl->setResetValue(resetValue(*i, *impl));
  }
  return f;
}

// A register's value after reset: an integer the field holds, or a name of
// its enumeration.
uint64_t Loader::resetValue(const Item &it, const CIntEntryImpl &f) const
{
  const std::string given = it.value.IsScalar() ? it.value.Scalar() : "";
  uint64_t v = 0;
  Enum e = f.getEnum();
  if (e && !given.empty() && !parseNumber(given[0] == '-' ? given.substr(1) : given, &v)) {
    std::string names;
    for (IEnum::iterator n = e->begin(); n != e->end(); ++n) {
      if (*(*n).first == given)
        return (*n).second;
      names += (names.empty() ? "" : ", ") + *(*n).first;
    }
    fail(where(it), "'reset' is " + shown(it) + ", not a number nor a name of the enumeration (" + names + ")");
  }
  bool negative = false;
  v = integer(it, &negative);
  if ((negative && !f.isSigned()) || !intFieldHolds(f.getSizeBits(), f.isSigned(), v))
    fail(where(it), "'reset' is " + given + ", out of range " + intFieldRangeText(f.getSizeBits(), f.isSigned()));
  return v;
}

// A field of a memory-mapped device (the one kind of parent whose children
// have an 'offset') may give its bit within the register at its offset:
// 'ls-bit' above 7, or any with 'register-bits'. Without either, 'ls-bit'
// counts in the byte at the offset, as it always has.
PlacedBit Loader::placedBit(const Mapping &m, uint64_t sizeBits) const
{
  const Item *ls = m.find("ls-bit");
  const Item *reg = m.find("register-bits");
  if (!m.find("offset"))
    return PlacedBit{0, ls ? number(*ls, 0, 7) : 0};
  const uint64_t bit = ls ? number(*ls, 0, ~uint64_t(0)) : 0;
  if (!reg && bit <= 7)
    return PlacedBit{0, bit};
  const unsigned width = reg ? static_cast<unsigned>(choice(*reg, registerBitsChoices())) : DFLT_REGISTER_BITS;
  const std::string bitsText = std::to_string(sizeBits), widthText = std::to_string(width);
  if (sizeBits > width)
    fail(reg ? where(*reg) : where(*ls),
         bitsText + " bits do not fit a register of " + widthText + " bits ('register-bits': 8, 16, 32 or 64)");
  if (bit > width - sizeBits)
    fail(where(*ls), "'ls-bit' is " + ls->value.Scalar() + ", out of range 0.." + std::to_string(width - sizeBits) +
                         " for " + bitsText + " bits in a register of " + widthText + " bits");
  if (const Item *w = m.find("word-swap"))
    if (number(*w, 0, MAX_BITS / 8) != 0)
      fail(w->keyNode.Mark(),
           "'word-swap' needs the field placed by its first byte: 'offset' of that byte, "
           "'ls-bit' 0..7 and no 'register-bits'");
  return PlacedBit{width, bit};
}

// The block whose children list is the node childrenPlace, for the message
// of an entry placed inside itself: the first in the text that has the list
// as its own key, else the first that has it through use or merge keys;
// empty when it is no block's.
std::string Loader::blockHolding(size_t childrenPlace) const
{
  if (!blocks_)
    return "";
  auto at = [&](const YamlNode &c) { return c && c.id() == childrenPlace; };
  for (const YamlNode::Pair &p : blocks_.pairs())
    if (p.second.IsMap() && at(p.second["children"]))
      return p.first.Scalar();
  for (const YamlNode::Pair &p : blocks_.pairs()) {
    auto b = resolvedBlocks_.find(p.first.Scalar());
    const Item *c = b == resolvedBlocks_.end() ? nullptr : b->second.find("children");
    if (c && at(c->value))
      return b->first;
  }
  return "";
}

// Building a children list, for as long as the object lives. The same list
// met again inside itself comes from an entry that contains itself (a block
// placed inside itself, an alias inside its own anchor) and would be built
// without end; a long chain of devices within devices would exhaust the
// stack.
class Loader::BuildingChildren {
  Loader &l_;

 public:
  BuildingChildren(Loader &l, const Mapping &m, const Item &children, const std::string &path) : l_(l)
  {
    const size_t place = children.value.id();
    for (const Building &b : l.building_)
      if (b.children == place) {
        const std::string block = l.blockHolding(place);
        l.fail(m.mark(), (block.empty() ? std::string("an entry") : "block '" + block + "'") +
                             " is placed inside itself: " + shortPath(path) + " repeats " + shortPath(b.path));
      }
    if (l.building_.size() >= DESCRIPTION_MAX_NESTING)
      l.fail(m.mark(),
             "nested more than " + std::to_string(DESCRIPTION_MAX_NESTING) + " levels deep: " + shortPath(path));
    l.building_.push_back(Building{place, path});
  }
  ~BuildingChildren() { l_.building_.pop_back(); }
};

Mapping Loader::readChild(const YamlNode &n) const
{
  Mapping m(*this, n, "a child");
  resolveUse(&m);
  return m;
}

// The entry of a table by node, the table grown (doubling) to hold it: the
// number of nodes is not known while the text is still being parsed.
template <typename Table>
static typename Table::reference entryOf(Table &table, uint32_t nodeId)
{
  if (nodeId >= table.size())
    table.resize(std::max<size_t>(nodeId + 1, 2 * table.size()));
  return table[nodeId];
}

const Mapping &Loader::childMapping(const YamlNode &n)
{
  if (const uint32_t at = entryOf(childMappingAt_, n.id()))
    return childMappings_[at - 1];
  childMappings_.push_back(readChild(n));
  childMappingAt_[n.id()] = static_cast<uint32_t>(childMappings_.size());
  return childMappings_.back();
}

void Loader::buildChildren(const Mapping &m, Kind kind, Dev dev, const std::string &path)
{
  const Item *c = m.find("children");
  if (!c)
    return;
  if (!c->value.IsSequence())
    fail(c->value.Mark(), "'children' must be a list of entries");
  BuildingChildren building(*this, m, *c, path);
  // name -> line, for duplicates; the names are the document's texts.
  std::unordered_map<std::string_view, int> names;
  if (c->value.ended())
    names.reserve(c->value.size());
  std::string childPath;  // one buffer for the paths of all children
  // Commands with a sequence, checked once all their siblings are built.
  std::vector<std::pair<const Mapping *, std::string> > sequences;
  // Where the mappings stay where they are (a list still being parsed has
  // no size yet).
  std::deque<Mapping> once;
  auto built = entryOf(listBuilt_, c->value.id());
  const bool cached = built;
  built = true;
  for (YamlNode n : c->value.elements()) {
    if (!cached)
      once.push_back(readChild(n));
    const Mapping &cm = cached ? childMapping(n) : once.back();
    const Item *k = cm.find("kind");
    Kind ck = k ? static_cast<Kind>(choice(*k, kindChoices())) : KIND_INT;
    checkKeys(cm, kind, ck);
    const std::string &name = text(required(*this, cm, "name", ck));
    auto seen = names.emplace(name, cm.mark().line);
    if (!seen.second)
      fail(cm.mark(), "duplicate name '" + name + "' in " + path + " (first at line " +
                          std::to_string(seen.first->second + 1) + ")");
    childPath.assign(path).append("/").append(name);
    Field child = buildEntry(cm, ck, name, childPath);
    place(cm, kind, ck, dev, child, childPath);
    // A device's children go in once it is placed: placing a device walks
    // everything below it (handing down the cache attribute), which would
    // make a load cost the entries times their depth.
    if (isDevice(ck))
      buildChildren(cm, ck, boost::dynamic_pointer_cast<IDev>(child), childPath);
    if (ck == KIND_COMMAND && cm.find("sequence"))
      sequences.emplace_back(&cm, childPath);
  }
  for (const auto &s : sequences)
    checkSequence(*s.first, dev, s.second);
}

unsigned Loader::mapPort(unsigned p) const
{
  filePorts_.insert(p);
  auto o = options_.ports.find(p);
  return o == options_.ports.end() ? p : o->second;
}

unsigned Loader::port(const Item &it) const
{
  return mapPort(static_cast<unsigned>(number(it, 0, 65535)));
}

// A window's size is given as its base-2 logarithm; the error says what
// size a value asks for.
unsigned Loader::streamWindow(const Mapping &stream, const char *key, unsigned dflt, unsigned max,
                              const char *unit) const
{
  const Item *i = stream.find(key);
  if (!i)
    return dflt;
  const uint64_t ld = number(*i, 0, ~uint64_t(0));
  if (ld > max)
    fail(where(*i), "'" + std::string(key) + "' is " + i->value.Scalar() + " (" +
                        (ld < 64 ? std::to_string(uint64_t(1) << ld) : "2^" + std::to_string(ld)) + " " + unit +
                        "), out of range 0.." + std::to_string(max) + " (a base-2 logarithm: 4 is 16 " + unit + ")");
  return static_cast<unsigned>(ld);
}

// Both windows are allocated whole when the stream is built: their product
// is bounded, reported at the fragment window (or else the frame window).
void Loader::streamWindows(const Mapping &stream, unsigned *ldFrame, unsigned *ldFrag) const
{
  *ldFrame = streamWindow(stream, "frame-window", STREAM_LD_FRAME_WIN, CProtoModDepack::LD_FRAME_WIN_MAX, "frames");
  *ldFrag = streamWindow(stream, "fragment-window", STREAM_LD_FRAG_WIN, CProtoModDepack::LD_FRAG_WIN_MAX,
                         "fragments per frame");
  const unsigned ld = *ldFrame + *ldFrag, most = CProtoModDepack::LD_WIN_PLACES_MAX;
  if (ld <= most)
    return;
  const Item *w = stream.find("fragment-window") ? stream.find("fragment-window") : stream.find("frame-window");
  fail(where(*w), "'frame-window' " + std::to_string(*ldFrame) + " and 'fragment-window' " + std::to_string(*ldFrag) +
                      " give " + std::to_string(uint64_t(1) << ld) + " fragment places, more than " +
                      std::to_string(uint64_t(1) << most) + ": their sum must be at most " + std::to_string(most));
}

void Loader::place(const Mapping &m, Kind parentKind, Kind kind, Dev parent, Field child, const std::string &path)
{
  const Item *n = m.find("count");
  const unsigned count = n ? static_cast<unsigned>(number(*n, 1, MAX_COUNT)) : 1;
  switch (parentKind) {
    case KIND_MMIO: {
      const uint64_t offset =
          number(required(*this, m, "offset", "a child of a memory-mapped device"), 0, ~uint64_t(0));
      const Item *s = m.find("stride");
      const uint64_t stride = s ? number(*s, 1, ~uint64_t(0) - 1) : IMMIODev::STRIDE_AUTO;
      // On a memory-mapped child, byte-order is its own default for its children.
      const Item *b = kind == KIND_MMIO ? nullptr : m.find("byte-order");
      const ByteOrder order = b ? static_cast<ByteOrder>(choice(*b, byteOrderChoices())) : UNKNOWN;
      // The kinds say what the entries were built as; a dynamic cast through
      // the interfaces' virtual bases would cost more than the placement.
      MMIODevImpl mmio = boost::static_pointer_cast<CMMIODevImpl>(parent->getSelf());
      const IntField f = kind == KIND_INT ? boost::static_pointer_cast<CIntEntryImpl>(child->getSelf()) : IntField();
      const PlacedBit pb = f ? placedBit(m, f->getSizeBits()) : PlacedBit{0, 0};
      build(m.mark(), path, [&] {
        if (pb.registerBits)
          mmio->addAtRegisterBit(f, CMMIODevImpl::RegisterBit{offset, pb.registerBits, pb.bit}, count, stride, order);
        else
          mmio->addAtAddress(child, offset, count, stride, order);
      });
      break;
    }
    case KIND_NETWORK: {
      NoQvlDev net = boost::dynamic_pointer_cast<INoQvlDev>(parent);
      if (const Item *s = m.find("stream")) {
        Mapping sm(*this, s->value, "'stream'");
        for (const Item &it : sm.items()) {
          bool ok = false;
          for (const char *const *k = streamKeys(); *k; ++k)
            ok = ok || it.key == *k;
          if (!ok)
            fail(it.keyNode.Mark(), "unknown key '" + it.key + "' in 'stream' (known keys: " + streamKeyList() + ")");
        }
        for (const char *k : {"protocol", "port", "timeout-us", "retries", "vc", "in-flight"})
          if (const Item *r = m.find(k))
            fail(r->keyNode.Mark(),
                 "'" + std::string(k) + "' is a register-protocol key; a stream child takes its settings in 'stream'");
        const unsigned dport = port(required(*this, sm, "port", "a stream"));
        const unsigned timeoutUs =
            static_cast<unsigned>(number(required(*this, sm, "timeout-us", "a stream"), 0, 0xffffffff));
        auto opt = [&](const char *key, unsigned dflt, unsigned lo, unsigned hi) {
          const Item *i = sm.find(key);
          return i ? static_cast<unsigned>(number(*i, lo, hi)) : dflt;
        };
        const unsigned inQ = opt("in-queue-depth", STREAM_IN_QUEUE_DEPTH, 1, INoQvlDev::MAX_Q_DEPTH);
        const unsigned outQ = opt("out-queue-depth", STREAM_OUT_QUEUE_DEPTH, 1, INoQvlDev::MAX_Q_DEPTH);
        unsigned ldFrame = 0, ldFrag = 0;
        streamWindows(sm, &ldFrame, &ldFrag);
        const unsigned threads = opt("threads", STREAM_UDP_THREADS, 1, 64);
        const Item *st = sm.find("sample-type");
        const char *sampleType =
            st ? choiceName(sampleTypeChoices(), choice(*st, sampleTypeChoices())) : DFLT_SAMPLE_TYPE;
        build(m.mark(), path, [&] {
          net->addAtStream(child, dport, timeoutUs, inQ, outQ, ldFrame, ldFrag, threads);
          // The placement just made holds the frames' sample type, which the stack does not use.
          const DevImpl dev = boost::dynamic_pointer_cast<CDevImpl>(parent);
          boost::dynamic_pointer_cast<CUdpStreamAddressImpl>(dev->getAddress(child->getName()))
              ->setSampleType(sampleType);
        });
        break;
      }
      const Item *v = m.find("protocol");
      const auto version = v ? static_cast<INoQvlDev::ProtocolVersion>(number(*v, 1, 2)) : INoQvlDev::TKV_UDP_V2;
      const Item *p = m.find("port");
      const unsigned dport = p ? port(*p) : mapPort(INoQvlDev::DFLT_DPORT);
      const Item *t = m.find("timeout-us");
      const unsigned timeoutUs = t ? static_cast<unsigned>(number(*t, 0, 0xffffffff)) : INoQvlDev::DFLT_TIMEOUT_US;
      const Item *r = m.find("retries");
      const unsigned retries = r ? static_cast<unsigned>(number(*r, 0, 0xffffffff)) : INoQvlDev::DFLT_RETRY_CNT;
      const Item *c = m.find("vc");
      const uint8_t vc = c ? static_cast<uint8_t>(number(*c, 0, 255)) : 0;
      const Item *w = m.find("in-flight");
      const unsigned inFlight =
          w ? static_cast<unsigned>(number(*w, 1, INoQvlDev::MAX_IN_FLIGHT)) : INoQvlDev::DFLT_IN_FLIGHT;
      build(m.mark(), path, [&] { net->addAtAddress(child, version, dport, timeoutUs, retries, vc, inFlight); });
      break;
    }
    default:
      build(m.mark(), path, [&] { parent->addAtAddress(child, count); });
      break;
  }
}

}  // namespace

Dev loadDescriptionText(const std::string &text, const std::string &sourceName, const DescriptionOptions &options)
{
  Loader l(sourceName, options);
  try {
    YamlDocument doc(text);
    Dev dev;
    try {
      dev = l.load(doc);
    } catch (...) {
      // An error of the text, wherever it is, comes before any of the
      // entries, as when the text was parsed whole before the build.
      doc.finish();
      if (doc.guessesHeld())
        throw;
    }
    doc.finish();
    if (dev && doc.guessesHeld())
      return dev;
    // A mapping had keys after a value that was being parsed while it was
    // read (a device's 'children' before its other keys): built again from
    // the whole text.
    dev.reset();
    return Loader(sourceName, options).load(doc);
  } catch (const YamlTooDeep &t) {
    const DeepNesting d = findDeepNesting(t);
    l.fail(d.mark, d.problem);
  } catch (const YamlSyntaxError &e) {
    l.fail(e.mark, "YAML syntax: " + e.problem);
  }
}

namespace {

const char *notRegular(mode_t mode)
{
  return S_ISDIR(mode)    ? "a directory"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISFIFO(mode) ? "a pipe"
         : S_ISSOCK(mode) ? "a socket"
                          : "not a plain file";
}

// The whole text of a regular file of at most maxBytes. A device such as
// /dev/zero never ends, a directory reads as nothing, and opening a pipe
// would wait for a writer: what is not a regular file is refused (the
// opened file is checked, so it cannot change in between).
std::string readDescriptionFile(const std::string &fileName, uint64_t maxBytes)
{
  const std::string where = fileName + ":1:1: ";
  const int fd = open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw DescriptionError(where + "cannot open the file: " + zeltSystemErrorText("open", errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0)
    throw DescriptionError(where + "cannot read the file: " + zeltSystemErrorText("fstat", errno));
  if (!S_ISREG(st.st_mode))
    throw DescriptionError(where + "cannot read the file: " + notRegular(st.st_mode) + ", not a regular file");
  // The size is what the file holds now; reading stops at the limit whatever it says.
  std::string text;
  text.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxBytes)) + 1);
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw DescriptionError(where + "cannot read the file: " + zeltSystemErrorText("read", errno));
    if (n == 0)
      return text;
    if (text.size() + static_cast<size_t>(n) > maxBytes)
      throw DescriptionError(where + "cannot read the file: larger than " + std::to_string(maxBytes) +
                             " bytes, the limit of a description (maxFileBytes)");
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Dev loadDescription(const std::string &fileName, const DescriptionOptions &options)
{
  return loadDescriptionText(readDescriptionFile(fileName, options.maxFileBytes), fileName, options);
}
