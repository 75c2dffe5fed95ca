// Loading a description of 10000 registers (100 blocks of 100 fields)
// compared with building the same hierarchy in code in the same run.
//
// Three files: every block written out (the parse covers all 10000 entries),
// the same hierarchy as writeDescription writes it (every entry with its
// kind, in block style), and one block defined once and placed 100 times
// with "use". Each benchmark reports the counter ratio_to_code: its time per
// load over the time of building the same hierarchy with the library's
// calls, each load followed by such a build, so that both see the same load
// of the machine (medians, see below). Parsing the written-out file alone
// (the YAML reader building its node tree, nothing of the library) shows how
// much of its load is the parser's. A large text is parsed on a thread of
// its own while the hierarchy is built; the same load on one thread shows
// what a process allowed one processor gets.
//
// BM_ZeltGetOfOneRegister runs `zelt get` of one register as a whole
// process, on the written-out blocks in a board of memory and on a board of
// 10 registers, one after the other, and reports the difference: what the
// size of the file costs a script that calls the tool.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "hw_kit.h"
#include "zelt_api_builder.h"
#include "zelt_description.h"
#include "zelt_description_yaml.h"

extern char **environ;

namespace {

const unsigned BLOCKS = 100, FIELDS = 100, BLOCK_SIZE = 0x200;

// Field i of a block: alternating 32-bit registers and 12-bit signed fields
// at bit 4, 4 bytes apart.
void fieldYaml(std::string *out, unsigned i, const std::string &indent)
{
  *out += indent;
  *out += "- {name: f" + std::to_string(i) + ", offset: " + std::to_string(4 * i);
  *out += i % 2 ? ", bits: 12, ls-bit: 4, signed: true}\n" : "}\n";
}

// A children list of `blocks` blocks of `fields` fields, every one written
// out, the list's items at indent.
std::string blocksYaml(unsigned blocks, unsigned fields, const std::string &indent)
{
  std::string y;
  for (unsigned b = 0; b < blocks; ++b) {
    y += indent + "- name: b" + std::to_string(b) + "\n" + indent + "  kind: mmio\n" + indent +
         "  size: " + std::to_string(BLOCK_SIZE) + "\n" + indent + "  offset: " + std::to_string(b * BLOCK_SIZE) +
         "\n" + indent + "  children:\n";
    for (unsigned i = 0; i < fields; ++i)
      fieldYaml(&y, i, indent + "    ");
  }
  return y;
}

std::string flatYaml()
{
  return "device:\n  name: top\n  kind: mmio\n  size: " + std::to_string(BLOCKS * BLOCK_SIZE) +
         "\n  byte-order: BE\n  children:\n" + blocksYaml(BLOCKS, FIELDS, "    ");
}

// The same blocks in a board of memory, which a read needs no hardware for.
std::string boardYaml(unsigned blocks, unsigned fields)
{
  const std::string size = std::to_string(BLOCKS * BLOCK_SIZE);
  return "device:\n  name: board\n  kind: mem\n  size: " + size +
         "\n  children:\n    - name: regs\n      kind: mmio\n      size: " + size +
         "\n      byte-order: BE\n      children:\n" + blocksYaml(blocks, fields, "        ");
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

// blocks memory-mapped blocks of `fields` fields each.
MMIODev buildBlocks(const char *name, unsigned blocks, unsigned fields)
{
  MMIODev top = IMMIODev::create(name, blocks * BLOCK_SIZE, BE);
  IIntField::Builder reg = IIntField::IBuilder::create();
  IIntField::Builder bits = IIntField::IBuilder::create()->sizeBits(12)->lsBit(4)->isSigned(true);
  for (unsigned b = 0; b < blocks; ++b) {
    MMIODev block = IMMIODev::create(("b" + std::to_string(b)).c_str(), BLOCK_SIZE);
    for (unsigned i = 0; i < fields; ++i) {
      const std::string name = "f" + std::to_string(i);
      block->addAtAddress((i % 2 ? bits : reg)->build(name.c_str()), 4 * i);
    }
    top->addAtAddress(block, b * BLOCK_SIZE);
  }
  return top;
}

Dev buildInCode()
{
  return buildBlocks("top", BLOCKS, FIELDS);
}

std::string writtenYaml()
{
  return writeDescription(buildInCode());
}

// Processor time of the whole process, all its threads, in seconds.
double processSeconds()
{
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Runs op for the benchmark's iterations, each followed by a build in code,
// and reports registers/s, the ratio of op's median time to the builds'
// (the benchmark's time is op's alone) and the same of the processor time
// of the whole process (a large text is parsed on a thread of its own; the
// benchmark's own processor time counts only the calling thread).
template <typename Op>
void measure(benchmark::State &state, Op op)
{
  std::vector<double> opSeconds, codeSeconds, opCpu, codeCpu;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    double c0 = processSeconds();
    benchmark::DoNotOptimize(op());
    opCpu.push_back(processSeconds() - c0);
    opSeconds.push_back(secondsSince(t0));
    state.SetIterationTime(opSeconds.back());
    t0 = Clock::now();
    c0 = processSeconds();
    benchmark::DoNotOptimize(buildInCode());
    codeCpu.push_back(processSeconds() - c0);
    codeSeconds.push_back(secondsSince(t0));
  }
  state.SetItemsProcessed(state.iterations() * BLOCKS * FIELDS);
  state.counters["ratio_to_code"] = median(opSeconds) / median(codeSeconds);
  state.counters["cpu_ratio_to_code"] = median(opCpu) / median(codeCpu);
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

// The same on one thread, as a process allowed only one processor loads it.
void BM_LoadAllBlocksWrittenOutOnOneThread(benchmark::State &state)
{
  const std::string text = flatYaml();
  const size_t alongsideFrom = zeltdesc::yamlParseAlongsideFrom;
  zeltdesc::yamlParseAlongsideFrom = ~size_t(0);
  measure(state, [&] { return loadDescriptionText(text, "bench.yaml"); });
  zeltdesc::yamlParseAlongsideFrom = alongsideFrom;
}

void BM_ParseAllBlocksWrittenOut(benchmark::State &state)
{
  const std::string text = flatYaml();
  measure(state, [&] { return zeltdesc::YamlDocument(text).root().size(); });
}

struct ProcessSeconds {
  double wall;  // from its start to its exit; negative when it failed
  double cpu;   // user and system time of the process
};

// `zelt get FILE PATH`, its output thrown away.
ProcessSeconds zeltGetSeconds(const std::string &file, const char *path)
{
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {ZELT_TOOL_PATH, "get", file, path};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const Clock::time_point t0 = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, ZELT_TOOL_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru = {};
  while (rc == 0 && wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const double wall = secondsSince(t0);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  const bool ok = rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ProcessSeconds{ok ? wall : -1, seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

// The blocks written out in a board of memory, 100 blocks of 100 fields and
// one of 10; the two runs alternate, and a build in code follows, so that
// all see the same load of the machine. extra_ms is the median of the
// pairs' differences in wall time, extra_cpu_ms the same in processor time
// (which waiting for a processor on a loaded machine does not lengthen), and
// extra_in_code_builds extra_ms over the builds' median.
void BM_ZeltGetOfOneRegister(benchmark::State &state)
{
  ScratchDir dir;
  const std::string large = dir.file("large.yaml"), small = dir.file("small.yaml");
  std::ofstream(large) << boardYaml(BLOCKS, FIELDS);
  std::ofstream(small) << boardYaml(1, 10);
  std::vector<double> largeSeconds, smallSeconds, extra, extraCpu, codeSeconds;
  for (auto _ : state) {
    const ProcessSeconds s = zeltGetSeconds(small, "regs/b0/f1"), l = zeltGetSeconds(large, "regs/b0/f1");
    if (s.wall < 0 || l.wall < 0) {
      state.SkipWithError("zelt get failed");
      return;
    }
    smallSeconds.push_back(s.wall);
    largeSeconds.push_back(l.wall);
    extra.push_back(l.wall - s.wall);
    extraCpu.push_back(l.cpu - s.cpu);
    const Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(buildInCode());
    codeSeconds.push_back(secondsSince(t0));
  }
  state.counters["ms_10_registers"] = 1e3 * median(smallSeconds);
  state.counters["ms_10000_registers"] = 1e3 * median(largeSeconds);
  state.counters["extra_ms"] = 1e3 * median(extra);
  state.counters["extra_cpu_ms"] = 1e3 * median(extraCpu);
  state.counters["extra_in_code_builds"] = median(extra) / median(codeSeconds);
}

// Each figure is the median of nine runs, each of which takes the medians of
// its iterations: single runs of these heap-bound operations move by tens of
// percent.
const int REPETITIONS = 9;

BENCHMARK(BM_BuildInCode)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_Load, flatYaml)
    ->Name("BM_LoadAllBlocksWrittenOut")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadAllBlocksWrittenOutOnOneThread)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseAllBlocksWrittenOut)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_Load, writtenYaml)
    ->Name("BM_LoadAsWriteDescriptionWritesIt")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_Load, reusedYaml)
    ->Name("BM_LoadOneBlockUsed100Times")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
// Each iteration runs both processes; the counters are medians over the
// iterations, extra_ms the median of the pairs' differences.
BENCHMARK(BM_ZeltGetOfOneRegister)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
