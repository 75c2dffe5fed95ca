#ifndef ZELT_PY_TRANSFER_H
#define ZELT_PY_TRANSFER_H

// What the natural-value and the buffer transfers of scalar values share:
// the range argument, the number of elements a transfer covers, and the
// natural integer type of a field.

#include <stdint.h>

#include <boost/optional.hpp>
#include <boost/python.hpp>
#include <memory>
#include <string>
#include <type_traits>

#include "zelt_api_batch.h"
#include "zelt_api_user.h"

namespace zeltpy {

// A copy of a range argument: the library reads the copy while the
// interpreter lock is released, never an object that Python code may change
// meanwhile.
class RangeArg {
  boost::optional<IndexRange> copy_;

 public:
  explicit RangeArg(const IndexRange *range)
  {
    if (range)
      copy_ = *range;
  }
  IndexRange *get() { return copy_ ? copy_.get_ptr() : nullptr; }
};

// The number of elements a transfer through the value's path, narrowed by
// the range, covers; raises the library's range errors, before any I/O.
unsigned selectedCount(const IScalVal_Base &value, IndexRange *range);

// Natural values are exact for fields of at most this many bits.
const uint64_t NATURAL_MAX_BITS = 64;

// ValueError for a field wider than natural values hold; 'operation' names
// the method in the message.
void ensureNaturalWidth(const IScalVal_Base &value, const char *operation);

// Calls f with a value-initialised object of the smallest unsigned type of
// 1, 2, 4 or 8 bytes that holds the field's bits (at most 64).
template <typename F>
auto withNaturalWidth(uint64_t sizeBits, F &&f) -> decltype(f(uint8_t()))
{
  if (sizeBits <= 8)
    return f(uint8_t());
  if (sizeBits <= 16)
    return f(uint16_t());
  if (sizeBits <= 32)
    return f(uint32_t());
  return f(uint64_t());
}

// The field's bits and sign as the messages name them: "12-bit signed".
std::string fieldKind(const IScalVal_Base &value);

// Adds a method to the class being exposed, for methods defined in a unit
// of their own (the class's wrapper type is private to its unit).
template <typename F, typename K>
void addMethod(const boost::python::object &cls, const char *name, F f, const K &keywords, const char *doc)
{
  boost::python::objects::add_to_namespace(
      cls, name, boost::python::make_function(f, boost::python::default_call_policies(), keywords), doc);
}

// What the BitPattern64 converter makes of a Python integer.
struct BitPattern64 {
  uint64_t bits;
};

// Python integers from -2**63 to 2**64 - 1 pass as BitPattern64 arguments, a
// negative one as its 64-bit two's complement; OverflowError for others.
void registerBitPattern64();

// A transfer whose Python arguments are checked and converted when it is
// made, so that it can run later without the interpreter lock: the items
// of a zelt.Batch. It holds what the transfer reads or writes until it is
// destroyed (with the interpreter lock held).
class PreparedTransfer {
 public:
  virtual ~PreparedTransfer() {}
  // Adds the transfer to batch.
  virtual BatchItem addTo(IBatch &batch) = 0;
  // The Python value of the finished transfer, which moved got elements:
  // what the same method of the value returns.
  virtual boost::python::object result(unsigned got) const = 0;
};

// zelt_py_natural.cc: read and write of natural values. Raise as the
// methods of the value do, before any I/O.
std::unique_ptr<PreparedTransfer> prepareRead(const ScalVal_RO &value, IndexRange *range);
std::unique_ptr<PreparedTransfer> prepareWrite(const ScalVal_WO &value, const boost::python::object &v,
                                               IndexRange *range);
// zelt_py_buffers.cc: readinto.
std::unique_ptr<PreparedTransfer> prepareReadInto(const ScalVal_RO &value, const boost::python::object &buffer,
                                                  IndexRange *range);

}  // namespace zeltpy

#endif
