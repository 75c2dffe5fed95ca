// Parking of daemon threads that return from library calls while the
// interpreter exits (see zelt_py_gil.h).

#include "zelt_py_gil.h"

#include <boost/python.hpp>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace bp = boost::python;

namespace zeltpy {

std::atomic<bool> ExitPark::exiting(false);
std::atomic<int> ExitPark::retaking(0);

namespace {
// The thread that runs the exit functions; it goes on using the library
// (exit functions registered before the module's) and is never parked.
pthread_t exitingThread;
}  // namespace

void ExitPark::parkIfExiting()
{
  if (!exiting.load() || pthread_equal(pthread_self(), exitingThread))
    return;
  retaking.fetch_sub(1);
  for (;;)
    pause();
}

namespace {

// Runs among the interpreter's exit functions, before finalization starts,
// with the lock held and only daemon threads left. A thread that saw
// `exiting` clear may already wait for the lock: it is let through before
// finalization begins, and parks at its next return from the library.
void parkLibraryCallers()
{
  exitingThread = pthread_self();
  ExitPark::exiting.store(true);
  Py_BEGIN_ALLOW_THREADS
  while (ExitPark::retaking.load() > 0)
    sched_yield();
  Py_END_ALLOW_THREADS
}

}  // namespace

void registerExitPark()
{
  // Exit functions run last-registered first: the module's, registered at
  // import, runs after those of the program, which may still use the library.
  bp::import("atexit").attr("register")(bp::make_function(&parkLibraryCallers));
}

}  // namespace zeltpy
