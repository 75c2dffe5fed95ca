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

#include <atomic>

namespace zeltpy {

// Once the interpreter finalizes, Python ends a thread that asks for the lock
// with pthread_exit; the unwinding this starts cannot pass the destructor of
// a GilRelease (the process aborts). So a daemon thread that comes back from
// a library call while the interpreter exits is parked instead: it waits
// without the lock until the process is gone. registerExitPark() installs
// the interpreter-exit step that arranges this.
class ExitPark {
 public:
  static std::atomic<bool> exiting;  // set at interpreter exit
  static std::atomic<int> retaking;  // threads between the check and the lock
  // Once exiting is set, never returns on any thread but the exiting one.
  static void parkIfExiting();
};

void registerExitPark();

class GilRelease {
  PyThreadState *state_;

 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease()
  {
    ExitPark::retaking.fetch_add(1);
    ExitPark::parkIfExiting();
    PyEval_RestoreThread(state_);
    ExitPark::retaking.fetch_sub(1);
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
