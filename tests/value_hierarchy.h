// Test helpers for value access: a memory-mapped device inside a memory
// device (so arrays and neighbouring bits can be checked in the buffer),
// and the kit's recording device for what reaches the hardware.
#ifndef VALUE_HIERARCHY_H
#define VALUE_HIERARCHY_H

#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "hw_kit_dev.h"
#include "zelt_mem_dev.h"
#include "zelt_mmio_dev.h"
#include "zelt_path.h"
#include "zelt_sval.h"

// mem (memory device) <- mmio (memory-mapped, given byte order) at offset 0.
struct MemHierarchy {
  static const unsigned SIZE = 256;
  MemDev mem = IMemDev::create("mem", SIZE);
  MMIODev mmio;

  explicit MemHierarchy(ByteOrder order = LE) : mmio(IMMIODev::create("mmio", SIZE, order))
  {
    mem->addAtAddress(mmio);
    poke(0, std::vector<uint8_t>(SIZE, 0));
  }

  Path path(const char *text) { return mem->findByName(text); }

  uint8_t *buf() { return const_cast<uint8_t *>(mem->getBufp()); }
  void poke(unsigned off, const std::vector<uint8_t> &bytes) { memcpy(buf() + off, bytes.data(), bytes.size()); }
  std::vector<uint8_t> peek(unsigned off, unsigned n) { return std::vector<uint8_t>(buf() + off, buf() + off + n); }
};

// The value as the host holds it in elsz bytes, for either host byte order.
inline std::vector<uint8_t> hostBytes(uint64_t v, unsigned elsz, bool hostLE)
{
  std::vector<uint8_t> b(elsz);
  for (unsigned i = 0; i < elsz; ++i)
    b[hostLE ? i : elsz - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

inline uint64_t hostValue(const uint8_t *b, unsigned elsz, bool hostLE)
{
  uint64_t v = 0;
  for (unsigned i = 0; i < elsz; ++i)
    v |= uint64_t(b[hostLE ? i : elsz - 1 - i]) << (8 * i);
  return v;
}

// Sets the module's host byte order for one test and restores LE after.
struct HostOrder {
  explicit HostOrder(ByteOrder o) { _setHostByteOrder(o); }
  ~HostOrder() { _setHostByteOrder(LE); }
};

// An enumeration over a fixed list of items; unknown values and names map
// to an item with an empty name and the number 0xdead.
class ListEnum : public IEnum {
  std::vector<Item> items_;

 public:
  ListEnum(std::initializer_list<std::pair<const char *, uint64_t> > items)
  {
    for (const auto &i : items)
      items_.push_back(Item(CString(new std::string(i.first)), i.second));
  }
  iterator begin() const override { return iterator(items_.begin()); }
  iterator end() const override { return iterator(items_.end()); }
  unsigned getNelms() const override { return static_cast<unsigned>(items_.size()); }
  Item map(uint64_t value) const override
  {
    for (const Item &i : items_)
      if (i.second == value)
        return i;
    return Item(CString(new std::string()), 0xdead);
  }
  Item map(const char *name) const override
  {
    for (const Item &i : items_)
      if (*i.first == name)
        return i;
    return Item(CString(new std::string()), 0xdead);
  }
};

#endif
