#ifndef ZELT_PY_SEQUENCE_H
#define ZELT_PY_SEQUENCE_H

// Moving values between Python sequences and native arrays, with the
// checks and error texts the value functions report.

#include <boost/numeric/conversion/cast.hpp>
#include <boost/python.hpp>
#include <sstream>
#include <string>

#include "zelt_py_errors.h"
#include "zelt_py_gil.h"

namespace zeltpy {

// The length of a sequence; TypeError "Sequence expected" for anything else.
Py_ssize_t sequenceLength(const boost::python::object &seq);

// The length of a sequence of the expected length (-1: any length);
// ValueError otherwise.
Py_ssize_t ensureSequence(const boost::python::object &seq, Py_ssize_t expectedLength = -1);

// The name of an item's Python type as the error texts give it.
std::string pythonTypeName(const boost::python::object &item);

// Stores the item converted to T in *out; false when it does not convert.
// An integer outside T's range does not (Boost.Python reports a negative one
// as a Python OverflowError and a too large one as a native numeric-cast
// error).
template <typename T>
bool convertItem(const boost::python::object &item, T *out)
{
  boost::python::extract<T> value(item);
  if (!value.check())
    return false;
  try {
    *out = value();
    return true;
  } catch (const boost::python::error_already_set &) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError))
      throw;
    PyErr_Clear();
    return false;
  } catch (const boost::numeric::bad_numeric_cast &) {
    return false;
  }
}

// The ValueError for an item of a sequence that should hold only T: an
// integer outside T's range, or an item of another type.
template <typename T>
[[noreturn]] void raiseItemError(Py_ssize_t position, const boost::python::object &item)
{
  std::ostringstream text;
  if (PyLong_Check(item.ptr())) {
    text << "Sequence should contain only values in the range of type \"" << boost::python::type_id<T>().name()
         << "\". Item at position " << position << " is "
         << boost::python::extract<std::string>(boost::python::str(item))() << ", out of range.";
  } else {
    text << "Sequence should contain only items with type \"" << boost::python::type_id<T>().name() << "\". "
         << "Item at position " << position << " has \"" << pythonTypeName(item) << "\" type.";
  }
  raise(PyExc_ValueError, text.str());
}

// Fills a native array of fixed capacity, refusing to write past its end.
template <typename T>
class ArrayFiller {
  T *array_;
  size_t capacity_;
  size_t position_;

 public:
  ArrayFiller(T *array, size_t capacity) : array_(array), capacity_(capacity), position_(0) {}

  void insert(const T &value)
  {
    if (position_ >= capacity_) {
      std::ostringstream text;
      text << "Index out of range. Array size is" << capacity_ << ", current position is" << position_ << ".";
      raise(PyExc_ValueError, text.str());
    }
    array_[position_++] = value;
  }
};

// Copies the first 'length' items of a sequence, all convertible to T, into
// the array, each item fetched and converted once; nothing but the array is
// written.
template <typename T>
void fillFromSequenceItems(ArrayFiller<T> &array, const boost::python::object &seq, Py_ssize_t length)
{
  for (Py_ssize_t i = 0; i < length; ++i) {
    // __getitem__ may be Python code of the sequence.
    PyObject *got = parkIfEndedAtExit([&]() { return PySequence_GetItem(seq.ptr(), i); });
    boost::python::object item{boost::python::handle<>(got)};
    T value;
    if (!convertItem(item, &value))
      raiseItemError<T>(i, item);
    array.insert(value);
  }
}

// Copies a sequence of the expected length whose items all convert to T
// into the array. The length error comes before any item is looked at.
template <typename T>
void fillFromUniformSequence(ArrayFiller<T> &array, const boost::python::object &seq, Py_ssize_t expectedLength = -1)
{
  fillFromSequenceItems(array, seq, ensureSequence(seq, expectedLength));
}

// n values of an array as a new list of Python integers.
template <typename T>
boost::python::list arrayToList(const T *values, size_t n)
{
  boost::python::list result;
  for (size_t i = 0; i < n; ++i)
    result.append(values[i]);
  return result;
}

}  // namespace zeltpy

#endif
