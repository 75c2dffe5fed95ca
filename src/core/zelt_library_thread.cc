/*
 * Runs a worker on a heap-allocated record that passes from the starter to the new pthread, which
 * runs the body, hands escaped errors on as text and ends with the exit step.
 */
#include "zelt_library_thread.h"

#include <exception>
#include <memory>
#include <utility>

#include "zelt_error.h"

std::atomic<int> CLibraryThreads::running_(0);

namespace {

// What a new thread is to do; the thread owns it.
struct ThreadWork {
  const char *name;
  std::function<void()> body;
  std::function<void(const char *)> onError;
  std::function<void()> atExit;
};

void *runLibraryThread(void *arg)
{
  // Declared before work and so destroyed after it: the thread still counts as running while the
  // closures are destroyed.
  CLibraryThreads::Scope running;
  std::unique_ptr<ThreadWork> work(static_cast<ThreadWork *>(arg));
  pthread_setname_np(pthread_self(), work->name);
  try {
    work->body();
  } catch (ZELTError &e) {
    work->onError(e.getInfo().c_str());
  } catch (std::exception &e) {
    work->onError(e.what());
  }
  if (work->atExit)
    work->atExit();
  return 0;
}

}  // namespace

int startLibraryThread(pthread_t *tid, const char *name, std::function<void()> body,
                       std::function<void(const char *)> onError, std::function<void()> atExit)
{
  std::unique_ptr<ThreadWork> work(new ThreadWork{name, std::move(body), std::move(onError), std::move(atExit)});
  int err = pthread_create(tid, 0, runLibraryThread, work.get());
  // On success the thread owns the record; otherwise work frees it here.
  if (!err)
    work.release();
  return err;
}
