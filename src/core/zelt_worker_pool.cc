/*
 * Runs posted jobs on worker threads that share one State, whose mutex guards the queue, the idle
 * count, the stop flag and the thread handles. post() queues a job and starts a thread when fewer
 * workers are idle than jobs wait. stop() takes over the handles and joins or detaches them, while
 * a worker that times out detaches itself.
 */
#include "zelt_worker_pool.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "zelt_error.h"
#include "zelt_library_thread.h"

namespace {

// How long the pool's destruction waits for its workers altogether.
const std::chrono::milliseconds STOP_WAIT(2000);

// Runs jobs until the pool stops or none came for idleSeconds; a worker
// that leaves by itself detaches, so nobody needs to join it.
void workerLoop(const std::shared_ptr<CWorkerPool::State> &s, unsigned idleSeconds)
{
  std::unique_lock<std::mutex> lock(s->mtx_);
  for (;;) {
    while (!s->jobs_.empty()) {
      std::function<void()> job = std::move(s->jobs_.front());
      s->jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      // The job's captures are destroyed while the mutex is free; a destructor that called post()
      // would otherwise deadlock.
      job = nullptr;
      lock.lock();
    }
    if (s->stop_)
      return;
    ++s->idle_;
    bool woken =
        s->work_.wait_for(lock, std::chrono::seconds(idleSeconds), [&s] { return s->stop_ || !s->jobs_.empty(); });
    --s->idle_;
    // stop_ is still false here, so stop() has not taken this handle and only this thread detaches
    // it.
    if (!woken) {
      pthread_t self = pthread_self();
      auto &t = s->threads_;
      t.erase(std::remove_if(t.begin(), t.end(), [self](pthread_t p) { return pthread_equal(p, self); }), t.end());
      pthread_detach(self);
      return;
    }
  }
}

}  // namespace

CWorkerPool::CWorkerPool(const char *name, unsigned maxThreads, unsigned idleSeconds)
    : state_(std::make_shared<State>()), name_(name), maxThreads_(maxThreads), idleSeconds_(idleSeconds)
{
}

CWorkerPool::~CWorkerPool()
{
  stop();
}

void CWorkerPool::stop()
{
  std::vector<pthread_t> workers;
  {
    std::lock_guard<std::mutex> guard(state_->mtx_);
    state_->stop_ = true;
    workers.swap(state_->threads_);
  }
  state_->work_.notify_all();
  // One deadline serves all joins, so three stuck workers cost 2 s, not 6.
  auto deadline = std::chrono::system_clock::now() + STOP_WAIT;
  for (pthread_t t : workers) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    struct timespec until = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (pthread_timedjoin_np(t, nullptr, &until) != 0)
      pthread_detach(t);
  }
}

bool CWorkerPool::stopped() const
{
  std::lock_guard<std::mutex> guard(state_->mtx_);
  return state_->stop_;
}

void CWorkerPool::startWorker(std::unique_lock<std::mutex> &)
{
  pthread_t tid;
  std::shared_ptr<State> s = state_;
  unsigned idle = idleSeconds_;
  int err = startLibraryThread(
      &tid, name_, [s, idle] { workerLoop(s, idle); }, [](const char *) {});
  // post() holds the mutex, so the new worker cannot look for its handle before it is listed. A
  // failed start matters only when no other worker is left to take the job.
  if (err == 0)
    s->threads_.push_back(tid);
  else if (s->threads_.empty())
    throw InternalError("CWorkerPool: unable to start a worker thread", err);
}

void CWorkerPool::post(std::function<void()> job)
{
  std::unique_lock<std::mutex> lock(state_->mtx_);
  if (state_->stop_)
    throw InternalError("CWorkerPool: the pool has stopped");
  state_->jobs_.push_back(std::move(job));
  // With one idle worker and two queued jobs, 1 < 2 starts another thread if the limit allows.
  if (state_->idle_ < state_->jobs_.size() && state_->threads_.size() < maxThreads_) {
    try {
      startWorker(lock);
    } catch (...) {
      state_->jobs_.pop_back();
      throw;
    }
  }
  lock.unlock();
  state_->work_.notify_one();
}
