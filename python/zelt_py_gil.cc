#include "zelt_py_gil.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace zeltpy {

namespace {

// Set by settleThreadsAtExit; other threads that see it do not take the
// lock back. The thread that runs the exit (later exit handlers, the
// interpreter's finalization, destructors that call the library) goes on.
std::atomic<bool> exiting(false);
pthread_t exitThread;
// Threads between deciding to take the lock back and having it.
std::atomic<int> reacquiring(0);

[[noreturn]] void waitForTheProcessToEnd()
{
  for (;;) pause();
}

}  // namespace

GilRelease::~GilRelease()
{
  reacquiring.fetch_add(1);
  if (exiting.load() && !pthread_equal(pthread_self(), exitThread)) {
    reacquiring.fetch_sub(1);
    waitForTheProcessToEnd();
  }
  PyEval_RestoreThread(state_);
  reacquiring.fetch_sub(1);
}

void GilRelease::settleThreadsAtExit()
{
  exitThread = pthread_self();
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
