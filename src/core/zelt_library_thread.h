#ifndef ZELT_LIBRARY_THREAD_H
#define ZELT_LIBRARY_THREAD_H

// The library's worker threads (receivers, pollers, depacketizers): how one
// starts, and how many run.

#include <pthread.h>

#include <atomic>
#include <functional>

// The library's worker threads that are running. Each holds a Scope for its
// whole life.
class CLibraryThreads {
  static std::atomic<int> running_;

 public:
  class Scope {
   public:
    Scope() { running_.fetch_add(1); }
    ~Scope() { running_.fetch_sub(1); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
  };
  static int running() { return running_.load(); }
};

// Starts a worker thread named name (the system shows at most 15
// characters) that runs body, holding a CLibraryThreads::Scope throughout.
// A worker has no caller to raise to: an error that escapes body ends it
// and is handed to onError as text. atExit, when given, is the thread's last
// step, after body or onError. Returns the error number of the thread's
// creation: 0 when the thread runs, its handle in *tid.
int startLibraryThread(pthread_t *tid, const char *name, std::function<void()> body,
                       std::function<void(const char *)> onError, std::function<void()> atExit = nullptr);

#endif
