#ifndef ZELT_PY_HELD_BUFFER_H
#define ZELT_PY_HELD_BUFFER_H

// The memory of a Python object of the buffer protocol (bytearray,
// memoryview, array.array, NumPy array, bytes), held for a transfer of
// scalar values or of stream bytes.

#include <boost/python.hpp>
#include <string>

#include "zelt_py_errors.h"
#include "zelt_py_sequence.h"

namespace zeltpy {

// A buffer exported by a Python object, released (with the interpreter lock
// held) with the holder. While it is held the object's memory stays where it
// is (a bytearray refuses to resize, a NumPy array to reallocate). The
// errors name the operation: "readinto: the buffer is read-only".
class HeldBuffer {
  Py_buffer view_;
  std::string operation_;

 public:
  // TypeError for an object without the buffer protocol, or a read-only one
  // when 'writable'.
  HeldBuffer(const boost::python::object &obj, bool writable, const char *operation) : operation_(operation)
  {
    if (!PyObject_CheckBuffer(obj.ptr()))
      raise(PyExc_TypeError, operation_ +
                                 ": buffer must support the buffer protocol (bytearray, memoryview, "
                                 "array.array, NumPy array), not \"" +
                                 pythonTypeName(obj) + "\"");
    // Exporters tell whether their memory may be written (a read-only NumPy
    // array refuses a writable request with ValueError, bytes with
    // BufferError), so ask for any and check. Strides and format come along,
    // so that a layout the transfer cannot take is refused with our text.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0)
      boost::python::throw_error_already_set();
    if (!writable || !view_.readonly)
      return;
    PyBuffer_Release(&view_);
    raise(PyExc_TypeError, operation_ + ": the buffer is read-only");
  }
  ~HeldBuffer() { PyBuffer_Release(&view_); }
  HeldBuffer(const HeldBuffer &) = delete;
  HeldBuffer &operator=(const HeldBuffer &) = delete;

  // ValueError unless the memory is one block in the given order: 'C' row
  // by row (the element order of a transfer of values), 'A' any order (bytes
  // moved as they lie).
  void ensureContiguous(char order) const
  {
    if (!PyBuffer_IsContiguous(&view_, order))
      raise(PyExc_ValueError, operation_ + ": the buffer is not contiguous");
  }

  const Py_buffer &view() const { return view_; }
  const std::string &operation() const { return operation_; }
};

}  // namespace zeltpy

#endif
