#ifndef ZELT_PY_TEXT_H
#define ZELT_PY_TEXT_H

// Text crossing between Python and the library.
//
// The library takes text as NUL-terminated strings, so a Python string with
// an embedded NUL would reach it cut short; such arguments are refused as
// Python's own functions refuse them. The library's texts (names,
// descriptions, paths, error messages) are bytes that need not be UTF-8;
// they become Python strings with undecodable bytes replaced, so a call
// never fails over the form of a text and no message is lost.

#include <boost/python.hpp>
#include <string>

namespace zeltpy {

// The text for a library call taking a NUL-terminated string; ValueError
// "embedded null character" when it holds a NUL.
const char *cText(const std::string &text);

// A new Python string of the text, undecodable bytes replaced.
PyObject *newPythonText(const char *text, size_t size);
boost::python::object pythonText(const char *text);
boost::python::object pythonText(const std::string &text);

}  // namespace zeltpy

#endif
