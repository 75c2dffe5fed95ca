/*
 * Checks text on its way into the library for an embedded NUL, and decodes the library's bytes
 * into Python strings.
 */
#include "zelt_py_text.h"

#include <string.h>

#include "zelt_py_errors.h"

namespace bp = boost::python;

namespace zeltpy {

const char *cText(const std::string &text)
{
  if (text.find('\0') != std::string::npos)
    raise(PyExc_ValueError, "embedded null character");
  // Points into text's own storage, so the caller must keep that string alive and unchanged.
  return text.c_str();
}

PyObject *newPythonText(const char *text, size_t size)
{
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "replace");
}

bp::object pythonText(const char *text)
{
  if (!text)
    return bp::object();
  return bp::object(bp::handle<>(newPythonText(text, strlen(text))));
}

bp::object pythonText(const std::string &text)
{
  return bp::object(bp::handle<>(newPythonText(text.data(), text.size())));
}

}  // namespace zeltpy
