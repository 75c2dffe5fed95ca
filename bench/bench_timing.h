#ifndef ZELT_BENCH_TIMING_H
#define ZELT_BENCH_TIMING_H

// Timing for the baselines that benchmarks compare themselves with.

#include <algorithm>
#include <chrono>
#include <vector>

typedef std::chrono::steady_clock Clock;

inline double secondsSince(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The median of v (the upper one of an even count).
inline double median(std::vector<double> v)
{
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Calls per second of op, called again and again for ms milliseconds after
// one call that warms it.
template <typename Op>
double opsPerSecond(Op op, int ms)
{
  op();
  Clock::time_point t0 = Clock::now();
  long n = 0;
  while (secondsSince(t0) < ms * 1e-3) {
    op();
    ++n;
  }
  return n / secondsSince(t0);
}

// Seconds per call of once(): the best of 50 timed batches of `batch` calls,
// after ten batches that warm caches and the clock.
template <typename Op>
double bestSecondsPerCall(int batch, Op once)
{
  for (int i = 0; i < 10 * batch; ++i)
    once();
  double best = 1e9;
  for (int round = 0; round < 50; ++round) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < batch; ++i)
      once();
    best = std::min(best, secondsSince(t0) / batch);
  }
  return best;
}

// Seconds per call of once(): the median of `calls` timed calls, after
// three that warm caches and the heap. For operations long enough to time
// one by one, whose best call is no steadier than the heap they allocate on.
template <typename Op>
double medianSecondsPerCall(int calls, Op once)
{
  for (int i = 0; i < 3; ++i)
    once();
  std::vector<double> seconds;
  for (int i = 0; i < calls; ++i) {
    Clock::time_point t0 = Clock::now();
    once();
    seconds.push_back(secondsSince(t0));
  }
  std::nth_element(seconds.begin(), seconds.begin() + calls / 2, seconds.end());
  return seconds[calls / 2];
}

#endif
