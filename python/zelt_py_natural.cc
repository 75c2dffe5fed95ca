// Natural reads and writes of scalar values, beside the bit-pattern forms:
// Python integers carrying the field's sign (a signed field's -1 reads as -1
// in every width), values checked against the field's range before anything
// is written, and elements read as texts.
//
// Each transfer moves the field's natural width (the smallest of 1, 2, 4 or
// 8 bytes holding its bits), which the library converts without extension;
// the interpreter lock is released while it runs.

#include <stdio.h>

#include <memory>
#include <sstream>
#include <vector>

#include "zelt_py_gil.h"
#include "zelt_py_module.h"
#include "zelt_py_sequence.h"
#include "zelt_py_text.h"
#include "zelt_py_transfer.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

void ensureNaturalWidth(const IScalVal_Base &value, const char *operation)
{
  if (value.getSizeBits() <= NATURAL_MAX_BITS)
    return;
  std::ostringstream text;
  text << operation << ": " << value.getName() << " is a " << value.getSizeBits()
       << "-bit field; natural values hold at most " << NATURAL_MAX_BITS << " bits";
  raise(PyExc_ValueError, text.str());
}

std::string fieldKind(const IScalVal_Base &value)
{
  return std::to_string(value.getSizeBits()) + "-bit " + (value.isSigned() ? "signed" : "unsigned");
}

namespace {

// ---- Reads ------------------------------------------------------------------

// An element as a Python integer; the library delivers a signed field's
// value sign-extended to U.
template <typename U>
PyObject *newInteger(U bits, bool isSigned)
{
  typedef typename std::make_signed<U>::type S;
  if (isSigned)
    return PyLong_FromLongLong(static_cast<S>(bits));
  return PyLong_FromUnsignedLongLong(bits);
}

bp::object owned(PyObject *obj)
{
  if (!obj)
    bp::throw_error_already_set();
  return bp::object(bp::handle<>(obj));
}

// What a natural read of got elements into buffer gives: an int for a
// value of one element, else a list.
template <typename U>
bp::object naturalObject(const std::vector<U> &buffer, unsigned got, bool isSigned, bool single)
{
  if (single)
    return owned(newInteger(buffer[0], isSigned));
  bp::object list = owned(PyList_New(got));
  for (unsigned i = 0; i < got; ++i) {
    PyObject *item = newInteger(buffer[i], isSigned);
    if (!item)
      bp::throw_error_already_set();
    PyList_SET_ITEM(list.ptr(), i, item);
  }
  return list;
}

template <typename U>
bp::object readNatural(IScalVal_RO &value, IndexRange *rangeArg)
{
  RangeArg range(rangeArg);
  unsigned n = selectedCount(value, range.get());
  std::vector<U> buffer(n);
  unsigned got;
  {
    GilRelease unlocked;
    got = value.getVal(buffer.data(), n, range.get());
  }
  return naturalObject(buffer, got, value.isSigned(), value.getNelms() == 1);
}

bp::object read(IScalVal_RO &self, IndexRange *range)
{
  IScalVal_RO &value = nativeSelf(self, "read");
  ensureNaturalWidth(value, "read");
  return withNaturalWidth(value.getSizeBits(), [&](auto width) { return readNatural<decltype(width)>(value, range); });
}

bp::list readStrings(IScalVal_RO &self, IndexRange *rangeArg)
{
  IScalVal_RO &value = nativeSelf(self, "read_strings");
  RangeArg range(rangeArg);
  std::vector<CString> texts(selectedCount(value, range.get()));
  unsigned got;
  {
    GilRelease unlocked;
    got = value.getVal(texts.data(), texts.size(), range.get());
  }
  bp::list result;
  for (unsigned i = 0; i < got; ++i)
    result.append(pythonText(*texts[i]));
  return result;
}

// ---- Writes -----------------------------------------------------------------

typedef __int128 Wide;  // holds every value of int64_t and of uint64_t

// printf has no format for __int128, so the magnitude is printed as unsigned long long. That holds
// for the bounds of fields up to 64 bits: the lowest, -2^63, has the magnitude 2^63.
std::string decimal(Wide v)
{
  char text[48];
  if (v < 0)
    snprintf(text, sizeof text, "-%llu", static_cast<unsigned long long>(-v));
  else
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
  return text;
}

// The values a field of at most 64 bits holds.
class FieldRange {
  // Held by reference for the error text, so the value must outlive this object.
  const IScalVal_Base &value_;
  Wide min_;
  Wide max_;

 public:
  // Expects a width already passed by ensureNaturalWidth. The shifts are done in 128 bits, so 1 <<
  // 64 does not overflow: 8 signed bits give -128 to 127, and 64 unsigned bits give 0 to 2^64 - 1.
  explicit FieldRange(const IScalVal_Base &value) : value_(value)
  {
    unsigned bits = static_cast<unsigned>(value.getSizeBits());
    if (value.isSigned()) {
      min_ = -(Wide(1) << (bits - 1));
      max_ = (Wide(1) << (bits - 1)) - 1;
    } else {
      min_ = 0;
      max_ = (Wide(1) << bits) - 1;
    }
  }

  bool holds(Wide v) const { return v >= min_ && v <= max_; }

  // OverflowError: "write: 300 at position 2 does not fit arr (8-bit signed
  // field: -128 to 127)".
  [[noreturn]] void refuse(PyObject *number, Py_ssize_t position) const
  {
    bp::object text = owned(PyObject_Str(number));
    std::ostringstream message;
    message << "write: " << bp::extract<std::string>(text)();
    if (position >= 0)
      message << " at position " << position;
    message << " does not fit " << value_.getName() << " (" << fieldKind(value_) << " field: " << decimal(min_)
            << " to " << decimal(max_) << ")";
    raise(PyExc_OverflowError, message.str());
  }
};

// The integer of an item (int, bool, NumPy integers: whatever has
// __index__), checked against the field's range; position -1 for a single
// value.
Wide checkedInteger(const FieldRange &range, PyObject *item, Py_ssize_t position)
{
  PyObject *got = parkIfEndedAtExit([&]() { return PyNumber_Index(item); });
  if (!got) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
      bp::throw_error_already_set();
    PyErr_Clear();
    bp::object obj{bp::handle<>(bp::borrowed(item))};
    if (position < 0)
      raise(PyExc_TypeError,
            "write: value must be an integer or a sequence of integers, not \"" + pythonTypeName(obj) + "\"");
    std::ostringstream text;
    text << "write: item at position " << position << " is \"" << pythonTypeName(obj) << "\", not an integer";
    raise(PyExc_TypeError, text.str());
  }
  bp::object number = owned(got);
  int overflow = 0;
  Wide v = PyLong_AsLongLongAndOverflow(got, &overflow);
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(got);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      range.refuse(got, position);
    }
    v = u;
  }
  if (overflow < 0 || !range.holds(v))
    range.refuse(got, position);
  return v;
}

// The buffer is complete by now, so no Python object is needed while the lock is released.
template <typename U>
unsigned writeValues(IScalVal_WO &value, std::vector<U> &buffer, IndexRange *range)
{
  GilRelease unlocked;
  return value.setVal(buffer.data(), buffer.size(), range);
}

// The values of v (an integer for every element, or a sequence of one per
// element) checked against the field's range, as the field's bits.
template <typename U>
std::vector<U> naturalBuffer(IScalVal_WO &value, const bp::object &v, unsigned n)
{
  FieldRange fits(value);
  // Two's complement of the field's width (the cast is modulo 2^width).
  auto bits = [](Wide w) { return static_cast<U>(static_cast<uint64_t>(w)); };
  PyObject *obj = v.ptr();
  if (PyUnicode_Check(obj))
    raise(PyExc_TypeError,
          "write: value must be an integer or a sequence of integers, not \"str\" "
          "(setVal writes texts)");
  if (PyLong_Check(obj) || !PySequence_Check(obj))
    return std::vector<U>(n, bits(checkedInteger(fits, obj, -1)));
  ensureSequence(v, n);
  PyObject *fast = parkIfEndedAtExit([&]() { return PySequence_Fast(obj, "write: a sequence expected"); });
  bp::object items = owned(fast);
  std::vector<U> buffer(n);
  for (unsigned i = 0; i < n; ++i) {
    // An item's __index__ may change the list: its length is checked at
    // every step and the item held while it converts.
    if (PySequence_Fast_GET_SIZE(fast) != static_cast<Py_ssize_t>(n))
      ensureSequence(items, n);
    bp::object item{bp::handle<>(bp::borrowed(PySequence_Fast_GET_ITEM(fast, i)))};
    buffer[i] = bits(checkedInteger(fits, item.ptr(), i));
  }
  return buffer;
}

template <typename U>
unsigned writeNatural(IScalVal_WO &value, const bp::object &v, IndexRange *rangeArg)
{
  RangeArg range(rangeArg);
  std::vector<U> buffer = naturalBuffer<U>(value, v, selectedCount(value, range.get()));
  return writeValues(value, buffer, range.get());
}

unsigned write(IScalVal_WO &self, const bp::object &v, IndexRange *range)
{
  IScalVal_WO &value = nativeSelf(self, "write");
  ensureNaturalWidth(value, "write");
  return withNaturalWidth(value.getSizeBits(),
                          [&](auto width) { return writeNatural<decltype(width)>(value, v, range); });
}

// ---- Transfers for batches ------------------------------------------------------

template <typename U>
class NaturalRead : public PreparedTransfer {
  ScalVal_RO value_;
  RangeArg range_;
  std::vector<U> buffer_;

 public:
  NaturalRead(const ScalVal_RO &value, IndexRange *range)
      : value_(value), range_(range), buffer_(selectedCount(*value, range_.get()))
  {
  }
  BatchItem addTo(IBatch &batch) override
  {
    return batch.read(value_, buffer_.data(), static_cast<unsigned>(buffer_.size()), range_.get());
  }
  bp::object result(unsigned got) const override
  {
    return naturalObject(buffer_, got, value_->isSigned(), value_->getNelms() == 1);
  }
};

template <typename U>
class NaturalWrite : public PreparedTransfer {
  ScalVal_WO value_;
  RangeArg range_;
  std::vector<U> buffer_;

 public:
  NaturalWrite(const ScalVal_WO &value, const bp::object &v, IndexRange *range) : value_(value), range_(range)
  {
    buffer_ = naturalBuffer<U>(*value, v, selectedCount(*value, range_.get()));
  }
  BatchItem addTo(IBatch &batch) override
  {
    return batch.write(value_, buffer_.data(), static_cast<unsigned>(buffer_.size()), range_.get());
  }
  bp::object result(unsigned got) const override { return bp::object(got); }
};

// ---- 64-bit patterns ----------------------------------------------------------

[[noreturn]] void refuseBitPattern(PyObject *number)
{
  bp::object text = owned(PyObject_Str(number));
  raise(PyExc_OverflowError,
        bp::extract<std::string>(text)() + " does not fit 64 bits (-9223372036854775808 to 18446744073709551615)");
}

void *bitPatternConvertible(PyObject *obj)
{
  return PyLong_Check(obj) ? obj : nullptr;
}

void bitPatternConstruct(PyObject *obj, bp::converter::rvalue_from_python_stage1_data *data)
{
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(obj, &overflow);
  uint64_t bits = static_cast<uint64_t>(s);
  if (overflow == 0 && s == -1 && PyErr_Occurred())
    bp::throw_error_already_set();
  if (overflow < 0)
    refuseBitPattern(obj);
  if (overflow > 0) {
    bits = PyLong_AsUnsignedLongLong(obj);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      refuseBitPattern(obj);
    }
  }
  void *storage = reinterpret_cast<bp::converter::rvalue_from_python_storage<BitPattern64> *>(data)->storage.bytes;
  new (storage) BitPattern64{bits};
  data->convertible = storage;
}

PyTypeObject const *bitPatternPythonType()
{
  return &PyLong_Type;
}

}  // namespace

std::unique_ptr<PreparedTransfer> prepareRead(const ScalVal_RO &value, IndexRange *range)
{
  nativeSelf(*value, "read");
  ensureNaturalWidth(*value, "read");
  return withNaturalWidth(value->getSizeBits(), [&](auto width) -> std::unique_ptr<PreparedTransfer> {
    return std::make_unique<NaturalRead<decltype(width)> >(value, range);
  });
}

std::unique_ptr<PreparedTransfer> prepareWrite(const ScalVal_WO &value, const bp::object &v, IndexRange *range)
{
  nativeSelf(*value, "write");
  ensureNaturalWidth(*value, "write");
  return withNaturalWidth(value->getSizeBits(), [&](auto width) -> std::unique_ptr<PreparedTransfer> {
    return std::make_unique<NaturalWrite<decltype(width)> >(value, v, range);
  });
}

void registerBitPattern64()
{
  bp::converter::registry::insert(&bitPatternConvertible, &bitPatternConstruct, bp::type_id<BitPattern64>(),
                                  &bitPatternPythonType);
}

void defNaturalReadOps(const bp::object &cls)
{
  addMethod(cls, "read", &read, (bp::arg("self"), bp::arg("range") = bp::object()),
            "Reads the selected elements as Python integers, negative where a signed field holds a negative "
            "value: an int for a path of one element, else a list in the element order of the path. "
            "Fields of up to 64 bits.");
  addMethod(cls, "read_strings", &readStrings, (bp::arg("self"), bp::arg("range") = bp::object()),
            "Reads the selected elements as texts (decimal, or the enumeration's names): a list of str.");
}

void defNaturalWriteOps(const bp::object &cls)
{
  addMethod(cls, "write", &write, (bp::arg("self"), bp::arg("value"), bp::arg("range") = bp::object()),
            "Writes an integer into every selected element, or a sequence of one integer per selected "
            "element; negative numbers go into signed fields as two's complement. OverflowError, before "
            "anything is written, for a number outside the field's range. Returns the number written. "
            "Fields of up to 64 bits.");
}

}  // namespace zeltpy
