#include "zelt_py_gil.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/python.hpp>

#include "zelt_proto_mod.h"
#include "zelt_py_errors.h"

namespace zeltpy {

namespace {

// The GilRelease scopes open on this thread that were opened before the
// interpreter began to exit. Only the exiting thread holds the lock when exit
// begins, so a thread with such a scope open is one the interpreter ends.
thread_local unsigned releasesOpenedBeforeExit = 0;

// The hook of the library's waits while the lock is released: raises what a
// handler raises as a PyCallbackError, which the call's boundary raises again.
void runPythonSignalHandlers()
{
  callIntoPython([]() {
    if (PyErr_CheckSignals() < 0)
      boost::python::throw_error_already_set();
  });
}

}  // namespace

void parkThread()
{
  // A signal handled here would run the interpreter's handler on a thread it
  // has given up.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;)
    pause();
}

bool interpreterExiting()
{
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

GilRelease::GilRelease()
    : openedBeforeExit_(!interpreterExiting()),
      state_(PyEval_SaveThread()),
      outerSignalHook_(CBufQueue::setSignalHook(&runPythonSignalHandlers))
{
  if (openedBeforeExit_)
    ++releasesOpenedBeforeExit;
}

GilRelease::~GilRelease()
{
  CBufQueue::setSignalHook(outerSignalHook_);
  if (openedBeforeExit_) {
    --releasesOpenedBeforeExit;
    if (interpreterExiting())
      parkThread();
  }
  // Exit may begin while we wait for the lock; the interpreter then ends the
  // thread from inside this call.
  parkIfEndedAtExit([this]() { PyEval_RestoreThread(state_); });
}

GilGuard::GilGuard()
{
  if (releasesOpenedBeforeExit > 0 && interpreterExiting())
    parkThread();
  state_ = parkIfEndedAtExit([]() { return PyGILState_Ensure(); });
}

}  // namespace zeltpy
