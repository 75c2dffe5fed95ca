// Whole-array reads and writes of bit fields in a memory device against a
// hand-written C loop over the same bytes, in the same run:
//   BM_BitFieldsRead / BM_BitFieldsWrite    65536 signed 12-bit fields at
//       bit 4 of consecutive little-endian 32-bit words, cacheable: the
//       covering bytes move as one block, the fields are picked out or
//       merged in on the host;
//   BM_ElementWiseRead / BM_ElementWiseWrite the same array declared
//       non-cacheable, one request per element;
//   BM_CLoopRead / BM_CLoopWrite            the baseline: shifts and masks
//       on the device's buffer, straight into (from) the caller's array.
// The ratio of BM_BitFields* to BM_CLoop* is the figure to watch.

#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"
#include "zelt_mem_dev.h"

namespace {

const unsigned ELEMENTS = 65536;
const unsigned STRIDE = 4;

struct Board {
  MemDev mem = IMemDev::create("mem", STRIDE *ELEMENTS);
  ScalVal fields;

  explicit Board(IField::Cacheable cacheable)
  {
    MMIODev regs = IMMIODev::create("regs", STRIDE * ELEMENTS, LE);
    IntField f = IIntField::IBuilder::create()->sizeBits(12)->lsBit(4)->isSigned(true)->build("f");
    f->setCacheable(cacheable);
    regs->addAtAddress(f, 0, ELEMENTS, STRIDE);
    mem->addAtAddress(regs);
    fields = IScalVal::create(mem->findByName("regs/f"));
  }
  uint8_t *bytes() { return boost::dynamic_pointer_cast<CMemDevImpl>(mem)->getWritableBufp(); }
};

std::vector<uint32_t> someValues()
{
  std::vector<uint32_t> v(ELEMENTS);
  for (unsigned i = 0; i < ELEMENTS; i++)
    v[i] = static_cast<uint32_t>(static_cast<int32_t>(i % 4096) - 2048);
  return v;
}

void count(benchmark::State &state)
{
  state.SetItemsProcessed(state.iterations() * ELEMENTS);
}

void readThrough(benchmark::State &state, IField::Cacheable cacheable)
{
  Board b(cacheable);
  std::vector<uint32_t> values(ELEMENTS);
  for (auto _ : state) {
    b.fields->getVal(values.data(), ELEMENTS);
    benchmark::DoNotOptimize(values.data());
  }
  count(state);
}

void writeThrough(benchmark::State &state, IField::Cacheable cacheable)
{
  Board b(cacheable);
  std::vector<uint32_t> values = someValues();
  for (auto _ : state) {
    b.fields->setVal(values.data(), ELEMENTS);
    benchmark::ClobberMemory();
  }
  count(state);
}

void BM_BitFieldsRead(benchmark::State &state)
{
  readThrough(state, IField::WT_CACHEABLE);
}
void BM_BitFieldsWrite(benchmark::State &state)
{
  writeThrough(state, IField::WT_CACHEABLE);
}
void BM_ElementWiseRead(benchmark::State &state)
{
  readThrough(state, IField::NOT_CACHEABLE);
}
void BM_ElementWiseWrite(benchmark::State &state)
{
  writeThrough(state, IField::NOT_CACHEABLE);
}

void BM_CLoopRead(benchmark::State &state)
{
  Board b(IField::WT_CACHEABLE);
  const uint8_t *mem = b.bytes();
  std::vector<uint32_t> values(ELEMENTS);
  for (auto _ : state) {
    for (unsigned i = 0; i < ELEMENTS; i++) {
      uint32_t word;
      memcpy(&word, mem + STRIDE * i, 4);
      // Bits 4 to 15, sign-extended from bit 11.
      values[i] = static_cast<uint32_t>(static_cast<int32_t>(word << 16) >> 20);
    }
    benchmark::DoNotOptimize(values.data());
  }
  count(state);
}

void BM_CLoopWrite(benchmark::State &state)
{
  Board b(IField::WT_CACHEABLE);
  uint8_t *mem = b.bytes();
  std::vector<uint32_t> values = someValues();
  for (auto _ : state) {
    for (unsigned i = 0; i < ELEMENTS; i++) {
      uint32_t word;
      memcpy(&word, mem + STRIDE * i, 4);
      word = (word & ~0xfff0u) | ((values[i] & 0xfffu) << 4);
      memcpy(mem + STRIDE * i, &word, 4);
    }
    benchmark::ClobberMemory();
  }
  count(state);
}

}  // namespace

BENCHMARK(BM_CLoopRead);
BENCHMARK(BM_BitFieldsRead);
BENCHMARK(BM_ElementWiseRead);
BENCHMARK(BM_CLoopWrite);
BENCHMARK(BM_BitFieldsWrite);
BENCHMARK(BM_ElementWiseWrite);

BENCHMARK_MAIN();
