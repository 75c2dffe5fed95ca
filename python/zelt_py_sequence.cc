#include "zelt_py_sequence.h"

namespace bp = boost::python;

namespace zeltpy {

Py_ssize_t sequenceLength(const bp::object &seq)
{
  if (!PySequence_Check(seq.ptr()))
    raise(PyExc_TypeError, "Sequence expected");
  Py_ssize_t length = parkIfEndedAtExit([&]() { return PySequence_Size(seq.ptr()); });
  if (length < 0)
    bp::throw_error_already_set();
  return length;
}

Py_ssize_t ensureSequence(const bp::object &seq, Py_ssize_t expectedLength)
{
  Py_ssize_t length = sequenceLength(seq);
  if (expectedLength == -1 || length == expectedLength)
    return length;
  std::ostringstream text;
  text << "Expected sequence length is " << expectedLength << ". "
       << "Actual sequence length is " << length << ".";
  raise(PyExc_ValueError, text.str());
}

std::string pythonTypeName(const bp::object &item)
{
  PyTypeObject *type = Py_TYPE(item.ptr());
  return type && type->tp_name ? type->tp_name : "different";
}

}  // namespace zeltpy
