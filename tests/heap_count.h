#ifndef ZELT_TESTS_HEAP_COUNT_H
#define ZELT_TESTS_HEAP_COUNT_H

// Counts heap allocations, so that a test can show that a path of the
// library does not touch the heap. Include in one source file of a test
// executable only: it replaces the global operator new and delete.
//
// startCountingNews() sets the count to zero and counts from then on, on the
// calling thread only or on every thread; stopCountingNews() ends counting
// and returns the count.

#include <stdlib.h>

#include <atomic>
#include <new>

namespace heap_count {
inline thread_local bool onThisThread = false;
inline std::atomic<bool> onAllThreads(false);
inline std::atomic<long> counted(0);
}  // namespace heap_count

enum CountedThreads { THIS_THREAD, ALL_THREADS };

inline void startCountingNews(CountedThreads which)
{
  heap_count::counted = 0;
  if (which == ALL_THREADS)
    heap_count::onAllThreads = true;
  else
    heap_count::onThisThread = true;
}

inline long stopCountingNews()
{
  heap_count::onThisThread = false;
  heap_count::onAllThreads = false;
  return heap_count::counted.load();
}

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t n)
{
  if (heap_count::onThisThread || heap_count::onAllThreads.load(std::memory_order_relaxed))
    heap_count::counted.fetch_add(1);
  void *p = malloc(n ? n : 1);
  if (!p)
    throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept
{
  free(p);
}
void operator delete(void *p, size_t) noexcept
{
  free(p);
}

#endif
