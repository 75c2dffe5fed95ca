#include "zelt_py_gil.h"

#include <unistd.h>

#include <atomic>

namespace zeltpy {

namespace {

// Set by settleThreadsAtExit; threads that see it do not take the lock back.
std::atomic<bool> exiting(false);
// Threads between deciding to take the lock back and having it.
std::atomic<int> reacquiring(0);

bool interpreterFinalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

[[noreturn]] void waitForTheProcessToEnd()
{
  for (;;) pause();
}

}  // namespace

GilRelease::~GilRelease()
{
  reacquiring.fetch_add(1);
  if (exiting.load() || interpreterFinalizing()) {
    reacquiring.fetch_sub(1);
    waitForTheProcessToEnd();
  }
  PyEval_RestoreThread(state_);
  reacquiring.fetch_sub(1);
}

void GilRelease::settleThreadsAtExit()
{
  exiting.store(true);
  // Threads that decided to take the lock back before the flag was set get
  // it while this thread lets go for a moment, and run on in Python (their
  // next library call ends in the wait above). Bounded: a thread that never
  // comes only risks what it would without this.
  for (int i = 0; i < 2000 && reacquiring.load() > 0; ++i) {
    Py_BEGIN_ALLOW_THREADS
    usleep(500);
    Py_END_ALLOW_THREADS
  }
}

}  // namespace zeltpy
