#ifndef ZELT_PY_ERRORS_H
#define ZELT_PY_ERRORS_H

// How failures cross between the library and Python.
//
// Native errors of the ZELTError family surface as Python exception classes
// of the same name (zelt_api_py.NotFoundError, ...), all derived from
// zelt_api_py.ZELTError, which derives from RuntimeError; the message is the
// error's info text. An expired weak handle (boost::bad_weak_ptr, for example
// the owner of a child whose device is gone) raises ExpiredHandleError, also
// a ZELTError, whose message explains it and ends with the native text. Every
// message is decoded with undecodable bytes replaced (zelt_py_text.h).
// A Python error raised inside Python code that the
// library called (a visitor, an override) travels through the library as a
// PyCallbackError and is raised again, unchanged, at the call boundary.

#include <boost/python.hpp>
#include <boost/shared_ptr.hpp>

#include "zelt_py_gil.h"

namespace zeltpy {

// A Python error caught inside a call from the library into Python. It owns
// the exception while it unwinds through native code; dropping it takes the
// interpreter lock, so it may die on any thread.
class PyCallbackError {
  struct State;
  boost::shared_ptr<State> state_;

 public:
  // Takes the pending Python error; the caller holds the interpreter lock.
  static PyCallbackError fetch();
  // Makes the error pending again; the caller holds the interpreter lock.
  void restore() const;
};

// Runs a call into Python: takes the interpreter lock for its duration and
// turns a Python error raised by it into a PyCallbackError. Python code runs
// through callPython, so a thread that the interpreter ends at exit is parked
// before the lock guard's release, which would fail (see zelt_py_gil.h).
template <typename F>
auto callIntoPython(F &&f) -> decltype(f())
{
  GilGuard gil;
  try {
    return f();
  } catch (const boost::python::error_already_set &) {
    throw PyCallbackError::fetch();
  }
}

// Calls a Python callable with a tuple of arguments; the caller holds the
// interpreter lock. A thread that the interpreter ends at exit during the
// call is parked inside it, before any destructor drops a Python object
// without the lock.
boost::python::object callPython(const boost::python::object &callable, const boost::python::tuple &args);

// Makes an exception of the given class with the message pending (the
// message's undecodable bytes replaced).
void setPythonError(PyObject *type, const std::string &message);

// Raises a Python exception of the given class with the message; for use in
// functions that Boost.Python calls.
[[noreturn]] void raise(PyObject *type, const std::string &message);

// Raises a Python exception of the given class with the message from an
// operation the library called (one that Python code cannot implement): takes
// the interpreter lock, which the caller may not hold, and unwinds as a
// PyCallbackError.
[[noreturn]] void raiseFromLibrary(PyObject *type, const std::string &message);

// Creates the exception classes in the current scope and registers the
// translators; called once from the module's initialisation.
void registerErrors();

}  // namespace zeltpy

#endif
