// Loading a description of 10000 registers (100 blocks of 100 fields)
// compared with building the same hierarchy in code in the same run.
//
// Two files: every block written out (the parse covers all 10000 entries),
// and one block defined once and placed 100 times with "use". Each benchmark
// reports the counter ratio_to_code: its time per load over the time of
// building the same hierarchy with the library's calls, measured in this
// process (medians, see below). Parsing the written-out file alone (yaml-cpp building its node
// tree, nothing of the library) shows how much of its load is the parser's.

#include <benchmark/benchmark.h>

#include <yaml-cpp/yaml.h>

#include <string>

#include "bench_timing.h"
#include "zelt_api_builder.h"
#include "zelt_description.h"

namespace {

const unsigned BLOCKS = 100, FIELDS = 100, BLOCK_SIZE = 0x200;

// Field i of a block: alternating 32-bit registers and 12-bit signed fields
// at bit 4, 4 bytes apart.
void fieldYaml(std::string *out, unsigned i, const char *indent)
{
  *out += indent;
  *out += "- {name: f" + std::to_string(i) + ", offset: " + std::to_string(4 * i);
  *out += i % 2 ? ", bits: 12, ls-bit: 4, signed: true}\n" : "}\n";
}

std::string flatYaml()
{
  std::string y = "device:\n  name: top\n  kind: mmio\n  size: " + std::to_string(BLOCKS * BLOCK_SIZE) +
                  "\n  byte-order: BE\n  children:\n";
  for (unsigned b = 0; b < BLOCKS; ++b) {
    y += "    - name: b" + std::to_string(b) + "\n      kind: mmio\n      size: " + std::to_string(BLOCK_SIZE) +
         "\n      offset: " + std::to_string(b * BLOCK_SIZE) + "\n      children:\n";
    for (unsigned i = 0; i < FIELDS; ++i)
      fieldYaml(&y, i, "        ");
  }
  return y;
}

std::string reusedYaml()
{
  std::string y = "blocks:\n  block:\n    kind: mmio\n    size: " + std::to_string(BLOCK_SIZE) + "\n    children:\n";
  for (unsigned i = 0; i < FIELDS; ++i)
    fieldYaml(&y, i, "      ");
  y += "device:\n  name: top\n  kind: mmio\n  size: " + std::to_string(BLOCKS * BLOCK_SIZE) +
       "\n  byte-order: BE\n  children:\n";
  for (unsigned b = 0; b < BLOCKS; ++b)
    y += "    - {use: block, name: b" + std::to_string(b) + ", offset: " + std::to_string(b * BLOCK_SIZE) + "}\n";
  return y;
}

Dev buildInCode()
{
  MMIODev top = IMMIODev::create("top", BLOCKS * BLOCK_SIZE, BE);
  IIntField::Builder reg = IIntField::IBuilder::create();
  IIntField::Builder bits = IIntField::IBuilder::create()->sizeBits(12)->lsBit(4)->isSigned(true);
  for (unsigned b = 0; b < BLOCKS; ++b) {
    MMIODev block = IMMIODev::create(("b" + std::to_string(b)).c_str(), BLOCK_SIZE);
    for (unsigned i = 0; i < FIELDS; ++i) {
      const std::string name = "f" + std::to_string(i);
      block->addAtAddress((i % 2 ? bits : reg)->build(name.c_str()), 4 * i);
    }
    top->addAtAddress(block, b * BLOCK_SIZE);
  }
  return top;
}

double codeSeconds()
{
  static const double s = medianSecondsPerCall(31, [] { benchmark::DoNotOptimize(buildInCode()); });
  return s;
}

// Runs op for the benchmark's iterations and reports registers/s and the
// ratio of its time per iteration to building in code.
template <typename Op>
void measure(benchmark::State &state, Op op)
{
  const double code = codeSeconds();
  Clock::time_point t0 = Clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(op());
  const double perIteration = secondsSince(t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * BLOCKS * FIELDS);
  state.counters["ratio_to_code"] = perIteration / code;
}

void BM_BuildInCode(benchmark::State &state)
{
  measure(state, buildInCode);
}

template <std::string (*Yaml)()>
void BM_Load(benchmark::State &state)
{
  const std::string text = Yaml();
  measure(state, [&] { return loadDescriptionText(text, "bench.yaml"); });
}

void BM_ParseAllBlocksWrittenOut(benchmark::State &state)
{
  const std::string text = flatYaml();
  measure(state, [&] { return YAML::Load(text); });
}

// Each figure is the median of nine runs, and the baseline the median of 31
// builds: single runs of these heap-bound operations move by tens of percent.
const int REPETITIONS = 9;

BENCHMARK(BM_BuildInCode)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_Load, flatYaml)
    ->Name("BM_LoadAllBlocksWrittenOut")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseAllBlocksWrittenOut)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_Load, reusedYaml)
    ->Name("BM_LoadOneBlockUsed100Times")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
