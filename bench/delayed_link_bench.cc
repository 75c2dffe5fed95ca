// Register reads over a link with real delay, as a board on a lab network
// is reached: the simulator runs behind a delayed link (see
// scripts/bench-delayed-link, which builds the link in network namespaces
// and runs this program on its near side). Each case runs the library and
// a raw client against the same board, interleaved, and reports the rates
// and their ratio:
//   BM_Sequential      one thread, one 4-byte read after the other; the raw
//                      client keeps one request in flight;
//   BM_Threads         8 threads on one address, each reading its own
//                      register; the raw client keeps 8 requests in flight;
//   BM_Batch1000       1000 scattered registers in one batch; the raw client
//                      keeps 16 requests in flight (the library's window);
//   BM_Block256K       256 KiB as one cacheable array; the raw client keeps
//                      16 pieces of 256 words in flight.
// Counters: lib_per_second and raw_per_second (transactions, or blocks for
// BM_Block256K), ratio_to_raw.
//
// Usage: delayed_link_bench --peer=IP:PORT [Google Benchmark options]; the
// peer serves protocol version 2 with at least 256 KiB of memory.

#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "raw_pipelined_client.h"
#include "zelt_api_batch.h"
#include "zelt_api_builder.h"

namespace {

const unsigned REGS = 16384;       // 32-bit registers over the first 64 KiB
const unsigned BIG_WORDS = 65536;  // the 256 KiB block
const unsigned TIMEOUT_US = 200000;
const unsigned RETRIES = 10;
const unsigned THREADS = 8, SCATTERED = 1000, WINDOW = 16;
const int ROUND_MS = 500;  // one interleaved measurement of each client

std::string peerIp;
uint16_t peerPort = 0;

struct Board {
  ScalVal reg, big;
  Board()
  {
    NoQvlDev dev = INoQvlDev::create("board", peerIp.c_str());
    MMIODev regs = IMMIODev::create("regs", 4 * BIG_WORDS, LE);
    regs->addAtAddress(IIntField::create("reg"), 0, REGS, 4);
    Field blk = IIntField::create("blk");
    blk->setCacheable(IField::WT_CACHEABLE);
    regs->addAtAddress(blk, 0, BIG_WORDS, 4);
    dev->addAtAddress(regs, INoQvlDev::TKV_UDP_V2, peerPort, TIMEOUT_US, RETRIES);
    reg = IScalVal::create(dev->findByName("regs/reg"));
    big = IScalVal::create(dev->findByName("regs/blk"));
  }
};

Board &board()
{
  static Board b;
  return b;
}

std::vector<unsigned> scatteredIndices()
{
  std::mt19937 rng(1);
  std::vector<unsigned> idx(SCATTERED);
  for (unsigned &i : idx)
    i = rng() % REGS;
  return idx;
}

// Library and raw client in turns, one round of each per iteration, each
// call of lib and raw doing `per` operations; the medians go into the
// counters.
template <typename Lib, typename Raw>
void compare(benchmark::State &state, Lib lib, Raw raw, double per)
{
  std::vector<double> libRates, rawRates;
  for (auto _ : state) {
    libRates.push_back(per * opsPerSecond(lib, ROUND_MS));
    rawRates.push_back(per * opsPerSecond(raw, ROUND_MS));
  }
  state.counters["lib_per_second"] = median(libRates);
  state.counters["raw_per_second"] = median(rawRates);
  state.counters["ratio_to_raw"] = median(libRates) / median(rawRates);
}

void BM_Sequential(benchmark::State &state)
{
  ScalVal reg = board().reg;
  RawPipelinedClient raw(peerIp, peerPort, 1, 1, TIMEOUT_US);
  uint64_t v = 0;
  uint32_t w = 0;
  const uint64_t off = 0;
  IndexRange first(0);
  compare(
      state, [&] { reg->getVal(&v, 1, &first); }, [&] { raw.readScattered(1, &off, &w); }, 1);
}

void BM_Threads(benchmark::State &state)
{
  ScalVal reg = board().reg;
  RawPipelinedClient raw(peerIp, peerPort, 1, THREADS, TIMEOUT_US);
  std::vector<uint64_t> offs(THREADS * 8);
  for (size_t i = 0; i < offs.size(); ++i)
    offs[i] = 4 * (i % THREADS);
  std::vector<uint32_t> words(offs.size());
  const unsigned perThread = 8;
  auto lib = [&] {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        IndexRange at(static_cast<int>(t));
        uint64_t v = 0;
        for (unsigned k = 0; k < perThread; ++k)
          reg->getVal(&v, 1, &at);
      });
    for (std::thread &t : threads)
      t.join();
  };
  compare(
      state, lib, [&] { raw.readScattered(offs.size(), offs.data(), words.data()); }, THREADS * perThread);
}

void BM_Batch1000(benchmark::State &state)
{
  ScalVal reg = board().reg;
  RawPipelinedClient raw(peerIp, peerPort, 1, WINDOW, TIMEOUT_US);
  const std::vector<unsigned> idx = scatteredIndices();
  std::vector<uint64_t> offs(SCATTERED), got(SCATTERED);
  std::vector<uint32_t> words(SCATTERED);
  std::vector<IndexRange> ranges;
  for (unsigned i = 0; i < SCATTERED; ++i) {
    offs[i] = 4 * idx[i];
    ranges.emplace_back(static_cast<int>(idx[i]));
  }
  auto lib = [&] {
    Batch b = IBatch::create();
    for (unsigned i = 0; i < SCATTERED; ++i)
      b->read(reg, &got[i], 1, &ranges[i]);
    b->dispatch();
  };
  compare(
      state, lib, [&] { raw.readScattered(SCATTERED, offs.data(), words.data()); }, SCATTERED);
}

void BM_Block256K(benchmark::State &state)
{
  ScalVal big = board().big;
  RawPipelinedClient raw(peerIp, peerPort, 1, WINDOW, TIMEOUT_US);
  std::vector<uint32_t> dst(BIG_WORDS);
  std::vector<uint64_t> wide(BIG_WORDS);
  compare(
      state, [&] { big->getVal(wide.data(), BIG_WORDS); },
      [&] { raw.readBlock(0, 4 * BIG_WORDS, reinterpret_cast<uint8_t *>(dst.data())); }, 1);
}

BENCHMARK(BM_Sequential)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threads)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch1000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block256K)->Iterations(5)->Unit(benchmark::kMillisecond);

// Takes --peer=IP:PORT out of the arguments.
bool takePeer(int *argc, char **argv)
{
  const std::string flag = "--peer=";
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    if (a.compare(0, flag.size(), flag) != 0)
      continue;
    const size_t colon = a.rfind(':');
    if (colon == std::string::npos || colon < flag.size())
      return false;
    peerIp = a.substr(flag.size(), colon - flag.size());
    peerPort = static_cast<uint16_t>(std::stoul(a.substr(colon + 1)));
    for (int k = i; k + 1 < *argc; ++k)
      argv[k] = argv[k + 1];
    --*argc;
    return peerPort != 0;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv)
{
  if (!takePeer(&argc, argv)) {
    fprintf(stderr, "usage: %s --peer=IP:PORT [benchmark options]\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
