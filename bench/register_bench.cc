// Register reads and writes through a memory-mapped device inside a memory
// device, compared with memcpy of the same bytes in the same run.
//
// Four arrays of 64 Ki elements: 32-bit registers and signed 12-bit fields at
// bit offset 4, each cacheable (moved as one block) and non-cacheable (one
// request per element). Every benchmark reports elements/s and the counter
// ratio_to_memcpy: its time per iteration over that of memcpy of the bytes
// the array occupies in the device, measured in this process.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

const unsigned NELMS = 64 * 1024;

struct ArrayCase {
  const char *name;
  uint64_t sizeBits;
  bool isSigned;
  int lsBit;
  IField::Cacheable cacheable;
  uint64_t offset;
  unsigned bytesPerElement;
};

const ArrayCase ARRAYS[] = {
    {"r32c", 32, false, 0, IField::WT_CACHEABLE, 0x00000, 4},
    {"r32n", 32, false, 0, IField::NOT_CACHEABLE, 0x40000, 4},
    {"f12c", 12, true, 4, IField::WT_CACHEABLE, 0x80000, 2},
    {"f12n", 12, true, 4, IField::NOT_CACHEABLE, 0xA0000, 2},
};
enum { R32_CACHED, R32_UNCACHED, F12_CACHED, F12_UNCACHED };

// The hierarchy, built once: mem (memory device) <- regs (MMIO) <- arrays.
struct Hierarchy {
  MemDev mem;
  ScalVal vals[4];

  Hierarchy()
  {
    mem = IMemDev::create("mem", 0xC0000);
    MMIODev regs = IMMIODev::create("regs", 0xC0000);
    for (const ArrayCase &a : ARRAYS) {
      IntField f = IIntField::create(a.name, a.sizeBits, a.isSigned, a.lsBit);
      f->setCacheable(a.cacheable);
      regs->addAtAddress(f, a.offset, NELMS);
    }
    mem->addAtAddress(regs);
    for (unsigned i = 0; i < 4; i++)
      vals[i] = IScalVal::create(mem->findByName((std::string("regs/") + ARRAYS[i].name).c_str()));
  }
};

Hierarchy &hierarchy()
{
  static Hierarchy h;
  return h;
}

// Caller buffers and baseline buffers are cache-line aligned like the
// memory device's buffer: on some machines memcpy between buffers of
// different alignment is many times slower, which would distort the ratio.
template <typename T>
class AlignedArray {
  T *p_;

 public:
  explicit AlignedArray(size_t n, T fill = T())
      : p_(static_cast<T *>(aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64)))
  {
    std::fill(p_, p_ + n, fill);
  }
  AlignedArray(const AlignedArray &) = delete;
  AlignedArray &operator=(const AlignedArray &) = delete;
  ~AlignedArray() { free(p_); }
  T *data() { return p_; }
  T &operator[](size_t i) { return p_[i]; }
};

// Seconds per memcpy of n bytes between two warm heap buffers: the best of
// several timed batches after a warm-up, measured once per size.
double memcpySeconds(size_t n)
{
  static std::map<size_t, double> cache;
  auto hit = cache.find(n);
  if (hit != cache.end())
    return hit->second;
  AlignedArray<uint8_t> src(n, 0x5A), dst(n);
  double best = bestSecondsPerCall(200, [&] {
    memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  });
  cache[n] = best;
  return best;
}

// Runs op for the benchmark's iterations and reports elements/s and the
// ratio of its time per iteration to memcpy of the array's bytes.
template <typename Op>
void measure(benchmark::State &state, const ArrayCase &a, Op op)
{
  double baseline = memcpySeconds(size_t(NELMS) * a.bytesPerElement);
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    op();
    benchmark::ClobberMemory();
  }
  double perIteration = secondsSince(t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * NELMS);
  state.SetBytesProcessed(state.iterations() * NELMS * a.bytesPerElement);
  state.counters["ratio_to_memcpy"] = perIteration / baseline;
}

void BM_Read32(benchmark::State &state)
{
  unsigned which = static_cast<unsigned>(state.range(0));
  ScalVal v = hierarchy().vals[which];
  AlignedArray<uint32_t> values(NELMS);
  measure(state, ARRAYS[which], [&] { benchmark::DoNotOptimize(v->getVal(values.data(), NELMS)); });
}

void BM_Write32(benchmark::State &state)
{
  unsigned which = static_cast<unsigned>(state.range(0));
  ScalVal v = hierarchy().vals[which];
  AlignedArray<uint32_t> values(NELMS, 0x12345678);
  measure(state, ARRAYS[which], [&] { benchmark::DoNotOptimize(v->setVal(values.data(), NELMS)); });
}

void BM_Read12(benchmark::State &state)
{
  unsigned which = static_cast<unsigned>(state.range(0));
  ScalVal v = hierarchy().vals[which];
  AlignedArray<uint16_t> values(NELMS);
  measure(state, ARRAYS[which], [&] { benchmark::DoNotOptimize(v->getVal(values.data(), NELMS)); });
}

void BM_Write12(benchmark::State &state)
{
  unsigned which = static_cast<unsigned>(state.range(0));
  ScalVal v = hierarchy().vals[which];
  AlignedArray<uint16_t> values(NELMS);
  for (unsigned i = 0; i < NELMS; i++)
    values[i] = static_cast<uint16_t>((i * 7) & 0xFFF);
  measure(state, ARRAYS[which], [&] { benchmark::DoNotOptimize(v->setVal(values.data(), NELMS)); });
}

// The baselines themselves, for their elements/s.
void BM_Memcpy(benchmark::State &state)
{
  const ArrayCase &a = ARRAYS[state.range(0)];
  size_t n = size_t(NELMS) * a.bytesPerElement;
  AlignedArray<uint8_t> src(n, 0x5A), dst(n);
  measure(state, a, [&] { memcpy(dst.data(), src.data(), n); });
}

}  // namespace

BENCHMARK(BM_Memcpy)->ArgName("bytes_of")->Arg(R32_CACHED)->Arg(F12_CACHED);
BENCHMARK(BM_Read32)->ArgName("array")->Arg(R32_CACHED)->Arg(R32_UNCACHED);
BENCHMARK(BM_Write32)->ArgName("array")->Arg(R32_CACHED)->Arg(R32_UNCACHED);
BENCHMARK(BM_Read12)->ArgName("array")->Arg(F12_CACHED)->Arg(F12_UNCACHED);
BENCHMARK(BM_Write12)->ArgName("array")->Arg(F12_CACHED)->Arg(F12_UNCACHED);

BENCHMARK_MAIN();
