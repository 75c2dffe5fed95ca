#ifndef ZELT_PY_GIL_H
#define ZELT_PY_GIL_H

// Interpreter lock handling around library calls.
//
// GilRelease lets other Python threads run while a library call may block on
// I/O. Everything the call needs must be converted to native values before
// the scope opens; no Python object may be touched inside it.
//
// GilGuard takes the lock on any thread, whether it already holds it, has
// released it with GilRelease, or is a library thread that never had it. Every
// call from the library into Python code runs inside one.

#include <Python.h>
#include <unistd.h>

namespace zeltpy {

class GilRelease {
  PyThreadState *state_;

  static bool interpreterFinalizing()
  {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
  }

 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  // A thread that comes back while the interpreter shuts down (a daemon
  // thread whose stream read returned at exit) would be ended by the
  // interpreter with a forced unwind, which must not pass this destructor:
  // it waits for the process to end instead.
  ~GilRelease()
  {
    while (interpreterFinalizing()) pause();
    PyEval_RestoreThread(state_);
  }
  GilRelease(const GilRelease &) = delete;
  GilRelease &operator=(const GilRelease &) = delete;
};

class GilGuard {
  PyGILState_STATE state_;

 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard &) = delete;
  GilGuard &operator=(const GilGuard &) = delete;
};

}  // namespace zeltpy

#endif
