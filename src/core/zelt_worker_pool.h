#ifndef ZELT_WORKER_POOL_H
#define ZELT_WORKER_POOL_H

// A pool of library worker threads for short jobs: threads start when a job
// finds none idle, up to a limit, and leave after a while without work.

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CWorkerPool {
 public:
  // The workers' shared state; each worker holds it, so that one that
  // outlives the pool (detached at exit) never touches freed memory.
  struct State {
    std::mutex mtx_;
    std::condition_variable work_;
    std::deque<std::function<void()> > jobs_;
    std::vector<pthread_t> threads_;  // the workers that have not left
    unsigned idle_ = 0;
    bool stop_ = false;
  };

 private:
  std::shared_ptr<State> state_;
  const char *name_;
  unsigned maxThreads_;
  unsigned idleSeconds_;

  void startWorker(std::unique_lock<std::mutex> &lock);

 public:
  // Workers named name (at most 15 characters); at most maxThreads run,
  // each leaves after idleSeconds without a job.
  CWorkerPool(const char *name, unsigned maxThreads, unsigned idleSeconds);
  // Stops the pool as stop() does.
  ~CWorkerPool();
  CWorkerPool(const CWorkerPool &) = delete;
  CWorkerPool &operator=(const CWorkerPool &) = delete;

  // Queues job; a worker runs it soon. A job must end by itself, and
  // whatever it raises is dropped: it reports through its own state.
  // Raises InternalError when no worker runs and none can be started, or
  // once the pool has stopped.
  void post(std::function<void()> job);
  // The workers finish the queued jobs and leave; each is joined within a
  // bounded wait, and one that is still busy after it is detached. Later
  // jobs are refused.
  void stop();
  // True once stop() has begun.
  bool stopped() const;
  unsigned maxThreads() const { return maxThreads_; }
};

#endif
