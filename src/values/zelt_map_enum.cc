/*
 * Translates between the names and numbers of an enumeration by linear search in a list whose
 * duplicates the constructor has turned away, so the order of the search cannot change the result.
 */
#include "zelt_map_enum.h"

#include <string.h>

#include <string>

#include "zelt_int_field.h"

CMapEnum::CMapEnum(const std::vector<std::pair<std::string, uint64_t> > &items, uint64_t sizeBits, bool isSigned)
    : isSigned_(isSigned)
{
  for (const auto &it : items) {
    checkEnumItemFits(it.first, it.second, sizeBits, isSigned);
    for (const Item &seen : items_) {
      if (*seen.first == it.first)
        throw InvalidArgError("enumeration name given twice: " + it.first);
      if (seen.second == it.second)
        throw InvalidArgError("enumeration value given twice: " + std::to_string(it.second));
    }
    items_.push_back(Item(CString(new std::string(it.first)), it.second));
  }
}

IEnum::Item CMapEnum::map(uint64_t value) const
{
  for (const Item &it : items_)
    if (it.second == value)
      return it;
  // Such an item is built for this call and not added to items_. All 64 bits set reads as -1 when
  // signed, else as 18446744073709551615.
  const std::string text = isSigned_ ? std::to_string(static_cast<int64_t>(value)) : std::to_string(value);
  return Item(CString(new std::string(text)), value);
}

IEnum::Item CMapEnum::map(const char *name) const
{
  for (const Item &it : items_)
    if (strcmp(it.first->c_str(), name) == 0)
      return it;
  throw ConversionError(std::string("no enumeration item named ") + name);
}
