#ifndef ZELT_MAP_ENUM_H
#define ZELT_MAP_ENUM_H

// An enumeration given as a list of (name, value) items, in the order given,
// for integer fields of one width and sign: the one that descriptions attach
// to integer fields.

#include <vector>

#include "zelt_api_user.h"

class CMapEnum : public IEnum {
  std::vector<Item> items_;
  bool isSigned_;

 public:
  // Values of a signed field's items in two's complement. Raises
  // InvalidArgError for a name or a value given twice and for a value that
  // a field of sizeBits bits and that sign cannot hold.
  CMapEnum(const std::vector<std::pair<std::string, uint64_t> > &items, uint64_t sizeBits, bool isSigned);

  iterator begin() const override { return iterator(items_.begin()); }
  iterator end() const override { return iterator(items_.end()); }
  unsigned getNelms() const override { return static_cast<unsigned>(items_.size()); }
  // A value without a name reads as its decimal text, negative for a
  // signed field's negative values.
  Item map(uint64_t value) const override;
  // Raises ConversionError for a name that is not an item.
  Item map(const char *name) const override;
};

#endif
