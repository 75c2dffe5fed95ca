#ifndef ZELT_PY_ENUM_H
#define ZELT_PY_ENUM_H

// The enumeration of an integer field as Python sees it (class IEnum): the
// library's enumeration together with the field's sign, so that its values
// are the numbers the field means, as read() gives them (a signed field's
// -1 is -1, not its 64-bit two's complement).

#include "zelt_api_user.h"

namespace zeltpy {

class FieldEnum {
  Enum enum_;
  bool isSigned_;

 public:
  FieldEnum(const Enum &e, bool isSigned) : enum_(e), isSigned_(isSigned) {}
  const Enum &get() const { return enum_; }
  bool isSigned() const { return isSigned_; }
};

}  // namespace zeltpy

#endif
