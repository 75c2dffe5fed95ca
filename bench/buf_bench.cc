// Buffers and chains from their free lists, compared with new/delete of the
// same size in the same run, and the blocking chain queue with one and with
// several producer and consumer threads.
//
// BM_BufGetRelease and BM_ChainWithBuf report ratio_to_new_delete: their time
// per iteration over that of new/delete of as many blocks of the same size,
// measured in this process.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include "bench_timing.h"
#include "zelt_buf.h"
#include "zelt_proto_mod.h"

namespace {

// Seconds per new/delete of `blocks` blocks of `size` bytes: the best of
// several timed batches after a warm-up, measured once per shape.
double newDeleteSeconds(size_t size, unsigned blocks)
{
  static std::map<std::pair<size_t, unsigned>, double> cache;
  auto hit = cache.find(std::make_pair(size, blocks));
  if (hit != cache.end())
    return hit->second;
  char *p[4];
  double best = bestSecondsPerCall(1000, [&] {
    for (unsigned b = 0; b < blocks; ++b) {
      p[b] = new char[size];
      benchmark::DoNotOptimize(p[b]);
    }
    for (unsigned b = 0; b < blocks; ++b)
      delete[] p[b];
  });
  cache[std::make_pair(size, blocks)] = best;
  return best;
}

template <typename Op>
void measureAgainstHeap(benchmark::State &state, size_t size, unsigned blocks, Op op)
{
  double baseline = newDeleteSeconds(size, blocks);
  Clock::time_point t0 = Clock::now();
  for (auto _ : state)
    op();
  double perIteration = secondsSince(t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["ratio_to_new_delete"] = perIteration / baseline;
}

void BM_NewDelete(benchmark::State &state)
{
  measureAgainstHeap(state, sizeof(CBufImpl), 1, [] {
    char *p = new char[sizeof(CBufImpl)];
    benchmark::DoNotOptimize(p);
    delete[] p;
  });
}

void BM_BufGetRelease(benchmark::State &state)
{
  measureAgainstHeap(state, sizeof(CBufImpl), 1, [] {
    Buf b = IBuf::getBuf(1458);
    benchmark::DoNotOptimize(b.get());
  });
}

// What a receiver does per datagram: a buffer, a chain, the buffer on it.
void BM_ChainWithBuf(benchmark::State &state)
{
  measureAgainstHeap(state, sizeof(CBufImpl), 2, [] {
    Buf b = IBuf::getBuf(1458);
    b->setSize(64);
    BufChain c = IBufChain::create();
    c->addAtTail(b);
    benchmark::DoNotOptimize(c.get());
  });
}

// One thread pushes a chain and pops it again.
void BM_QueuePushPop(benchmark::State &state)
{
  CBufQueue q(64);
  for (auto _ : state) {
    BufChain c = IBufChain::create();
    q.tryPush(&c);
    benchmark::DoNotOptimize(q.tryPop().get());
  }
  state.SetItemsProcessed(state.iterations());
}

// Half of the threads produce, half consume, through one queue of depth 64;
// each iteration moves one chain. Consumers wait with a deadline so that a
// lost chain cannot hang the run.
CBufQueue *sharedQueue;

void BM_QueueProducersConsumers(benchmark::State &state)
{
  if (state.thread_index() == 0)
    sharedQueue = new CBufQueue(64);
  bool producer = state.thread_index() % 2 == 0;
  CTimeout rel(1000000);
  for (auto _ : state) {
    if (producer) {
      BufChain c = IBufChain::create();
      sharedQueue->push(&c, 0);
    } else {
      CTimeout deadline = sharedQueue->getAbsTimeout(&rel);
      benchmark::DoNotOptimize(sharedQueue->pop(&deadline).get());
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete sharedQueue;
    sharedQueue = 0;
  }
}

}  // namespace

BENCHMARK(BM_NewDelete);
BENCHMARK(BM_BufGetRelease);
BENCHMARK(BM_ChainWithBuf);
BENCHMARK(BM_QueuePushPop);
BENCHMARK(BM_QueueProducersConsumers)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
