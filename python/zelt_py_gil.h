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

namespace zeltpy {

class GilRelease {
  PyThreadState *state_;

 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  // Takes the lock back. A daemon thread whose call returns while the
  // interpreter shuts down would be ended by the interpreter with a forced
  // unwind that no native frame may see (it aborts the process): such a
  // thread waits for the process to end instead.
  ~GilRelease();
  GilRelease(const GilRelease &) = delete;
  GilRelease &operator=(const GilRelease &) = delete;

  // Registered with Python's atexit, so it runs before the interpreter
  // starts to end its threads: from then on threads coming back from a
  // library call wait for the process to end, and those already taking the
  // lock back are let through first.
  static void settleThreadsAtExit();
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
