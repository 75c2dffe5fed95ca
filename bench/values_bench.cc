// Array reads through the native library, the floor that bench/values_bench.py
// compares the Python forms with in the same run:
//   BM_MemoryRead   65536 32-bit elements of a block in a memory device;
//   BM_NetworkRead  1024 32-bit elements behind the register protocol (V2)
//                   from zelt-sim on loopback.
// Both arrays are cacheable, so each read is one block request. The network
// read talks to the simulator on $ZELT_BENCH_SIM_PORT (the Python script
// passes its own) or to one started here.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "hw_kit.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

const unsigned MEMORY_ELEMENTS = 65536;
const unsigned NETWORK_ELEMENTS = 1024;
const uint64_t NETWORK_OFFSET = 0x1000;
const unsigned TIMEOUT_US = 100000;  // generous: a loaded machine must not make the client retry

IntField cacheableWords(const char *name)
{
  IntField f = IIntField::create(name);
  f->setCacheable(IField::WT_CACHEABLE);
  return f;
}

ScalVal_RO memoryArray()
{
  MMIODev block = IMMIODev::create("block", 4 * MEMORY_ELEMENTS, LE);
  block->addAtAddress(cacheableWords("samples"), 0, MEMORY_ELEMENTS);
  MemDev mem = IMemDev::create("mem", 4 * MEMORY_ELEMENTS);
  mem->addAtAddress(block);
  return IScalVal_RO::create(mem->findByName("block/samples"));
}

ScalVal_RO networkArray(unsigned port)
{
  MMIODev regs = IMMIODev::create("regs", NETWORK_OFFSET + 4 * NETWORK_ELEMENTS, LE);
  regs->addAtAddress(cacheableWords("samples"), NETWORK_OFFSET, NETWORK_ELEMENTS);
  NoQvlDev board = INoQvlDev::create("board", "127.0.0.1");
  board->addAtAddress(regs, INoQvlDev::TKV_UDP_V2, port, TIMEOUT_US);
  return IScalVal_RO::create(board->findByName("regs/samples"));
}

void readAll(benchmark::State &state, const ScalVal_RO &value)
{
  std::vector<uint32_t> buffer(value->getNelms());
  for (auto _ : state) {
    value->getVal(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * buffer.size());
  state.SetBytesProcessed(state.iterations() * buffer.size() * 4);
}

std::unique_ptr<SimProcess> ownSim;

unsigned simPort()
{
  const char *port = getenv("ZELT_BENCH_SIM_PORT");
  if (port && *port)
    return static_cast<unsigned>(atoi(port));
  if (!ownSim)
    ownSim.reset(new SimProcess({"--v2", "0", "--mem-size", "65536"}));
  return ownSim->port();
}

void BM_MemoryRead(benchmark::State &state)
{
  readAll(state, memoryArray());
}

void BM_NetworkRead(benchmark::State &state)
{
  readAll(state, networkArray(simPort()));
}

}  // namespace

BENCHMARK(BM_MemoryRead)->UseRealTime();
BENCHMARK(BM_NetworkRead)->UseRealTime();

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  ownSim.reset();
  benchmark::Shutdown();
  return 0;
}
