#include "zelt_description_schema.h"

namespace zeltdesc {

const Choice *kindChoices()
{
  static const Choice c[] = {{"field", KIND_FIELD}, {"int", KIND_INT}, {"command", KIND_COMMAND}, {"dev", KIND_DEV},
                             {"mmio", KIND_MMIO},   {"mem", KIND_MEM}, {"network", KIND_NETWORK}, {nullptr, 0}};
  return c;
}

const Choice *byteOrderChoices()
{
  static const Choice c[] = {{"LE", LE}, {"BE", BE}, {nullptr, 0}};
  return c;
}

const Choice *cacheChoices()
{
  static const Choice c[] = {{"unknown", IField::UNKNOWN_CACHEABLE},
                             {"none", IField::NOT_CACHEABLE},
                             {"write-through", IField::WT_CACHEABLE},
                             {"write-back", IField::WB_CACHEABLE},
                             {nullptr, 0}};
  return c;
}

const Choice *modeChoices()
{
  static const Choice c[] = {{"RO", IIntField::RO}, {"WO", IIntField::WO}, {"RW", IIntField::RW}, {nullptr, 0}};
  return c;
}

const Choice *registerBitsChoices()
{
  static const Choice c[] = {{"8", 8}, {"16", 16}, {"32", 32}, {"64", 64}, {nullptr, 0}};
  return c;
}

const Choice *sampleTypeChoices()
{
  static const Choice c[] = {{"uint8", 0},  {"int8", 1},  {"uint16", 2},  {"int16", 3},   {"uint32", 4}, {"int32", 5},
                             {"uint64", 6}, {"int64", 7}, {"float32", 8}, {"float64", 9}, {nullptr, 0}};
  return c;
}

const char *choiceName(const Choice *choices, int value)
{
  for (const Choice *c = choices; c->name; ++c)
    if (c->value == value)
      return c->name;
  return "?";
}

bool isDevice(Kind k)
{
  return k == KIND_DEV || k == KIND_MMIO || k == KIND_MEM || k == KIND_NETWORK;
}

std::string describeKind(Kind k)
{
  switch (k) {
    case KIND_ROOT:
      return "the top level";
    case KIND_FIELD:
      return "a plain field";
    case KIND_INT:
      return "an int field";
    case KIND_COMMAND:
      return "a command";
    case KIND_DEV:
      return "a plain device";
    case KIND_MMIO:
      return "a memory-mapped device";
    case KIND_MEM:
      return "a memory device";
    case KIND_NETWORK:
      return "a network device";
  }
  return "an entry";
}

std::vector<const char *> knownKeys(Kind parentKind, Kind kind)
{
  std::vector<const char *> keys = {"name", "kind", "description", "cache", "use"};
  switch (kind) {
    case KIND_FIELD:
    case KIND_DEV:
    case KIND_MEM:
      keys.push_back("size");
      break;
    case KIND_MMIO:
      keys.insert(keys.end(), {"size", "byte-order"});
      break;
    case KIND_INT:
      keys.insert(keys.end(), {"bits", "ls-bit", "signed", "mode", "word-swap", "repeatable", "enum", "reset"});
      break;
    case KIND_NETWORK:
      keys.push_back("address");
      break;
    case KIND_COMMAND:
      keys.push_back("sequence");
      break;
    default:
      break;
  }
  if (isDevice(kind))
    keys.push_back("children");
  switch (parentKind) {
    case KIND_ROOT:
      break;
    case KIND_MMIO:
      keys.insert(keys.end(), {"offset", "count", "stride"});
      if (kind != KIND_MMIO)
        keys.push_back("byte-order");
      if (kind == KIND_INT)
        keys.push_back("register-bits");
      break;
    case KIND_NETWORK:
      keys.insert(keys.end(), {"protocol", "port", "timeout-us", "retries", "vc", "in-flight", "stream"});
      break;
    default:
      keys.push_back("count");
      break;
  }
  return keys;
}

const char *const *streamKeys()
{
  static const char *const k[] = {"port",         "timeout-us",      "in-queue-depth", "out-queue-depth",
                                  "frame-window", "fragment-window", "threads",        "sample-type",
                                  nullptr};
  return k;
}

static std::string keyList(const char *const *keys)
{
  std::string list;
  for (const char *const *k = keys; *k; ++k)
    list += (list.empty() ? "" : ", ") + std::string(*k);
  return list;
}

std::string streamKeyList()
{
  return keyList(streamKeys());
}

const char *const *stepKeys()
{
  static const char *const k[] = {"path", "value", "delay-us", nullptr};
  return k;
}

std::string stepKeyList()
{
  return keyList(stepKeys());
}

}  // namespace zeltdesc
