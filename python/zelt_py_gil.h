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
//
// At interpreter exit, a thread other than the exiting one that tries to take
// the lock back is ended by the interpreter with a forced unwind. Through our
// frames that unwind cannot end well: noexcept destructors terminate the
// process, the lock guards' destructors release a lock the thread no longer
// holds, and Boost.Python's catch-all swallows it, which aborts. Such a thread
// (a daemon thread still inside a library call, or running Python code the
// library called) is parked instead: it blocks for good, holding no lock, and
// ends with the process. Library threads must therefore never call into
// Python code, and the library holds no lock of its own across such calls.

#include <Python.h>

namespace zeltpy {

// Blocks the calling thread, with all signals blocked, until the process
// ends.
[[noreturn]] void parkThread();

// True once the interpreter has begun to finalise.
bool interpreterExiting();

// Runs f, a call of the Python C API that may run Python code (a method of
// an argument, a call into Python); a thread that the interpreter ends at
// exit meanwhile is parked here, before destructors could touch Python
// objects without the lock. The C API raises no C++ exception, so whatever
// unwinds out of f is that thread exit (caught with "...": it is no C++
// object to bind a reference to).
template <typename F>
auto parkIfEndedAtExit(F &&f) -> decltype(f())
{
  try {
    return f();
  } catch (...) {
    parkThread();
  }
}

// While the lock is released, a signal that interrupts a wait of the library
// runs Python's signal handlers (on the main thread; elsewhere they wait for
// it): what a handler raises, such as KeyboardInterrupt for Ctrl-C, ends the
// library call with that exception; when the handlers return, the wait goes
// on for the time it has left.
class GilRelease {
  bool openedBeforeExit_;
  PyThreadState *state_;
  void (*outerSignalHook_)();

 public:
  GilRelease();
  // Takes the lock back, or parks the thread if the interpreter began to exit
  // while the lock was released.
  ~GilRelease();
  GilRelease(const GilRelease &) = delete;
  GilRelease &operator=(const GilRelease &) = delete;
};

class GilGuard {
  PyGILState_STATE state_;

 public:
  // Takes the lock, or parks the thread if the interpreter is exiting and
  // will not give it to this thread again.
  GilGuard();
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard &) = delete;
  GilGuard &operator=(const GilGuard &) = delete;
};

}  // namespace zeltpy

#endif
