// Register reads over the register protocol (V2) against zelt-sim on
// loopback: through the library (a 32-bit register and a 256-word cacheable
// array behind a network device) and through a minimal raw client (one
// connected UDP socket: send the request, receive, check the identifier,
// copy the data out).
//
// BM_Raw/BYTES and BM_Lib/BYTES read 4 or 1024 bytes per transaction with
// 1, 2, 4 and 8 threads, thread i on virtual channel i of one simulated
// board; BM_LibOneAddress runs 8 threads on one address (one channel),
// against 8 raw clients on channels of their own; BM_RawBoards and
// BM_LibBoards run 8 threads, thread i talking to its own board (zelt-sim on
// 127.0.0.(2 + i)). items_per_second is transactions/s and bytes_per_second
// the data rate, both summed over the threads.
// BM_LibBlock256K reads 256 KiB as one cacheable array (256 pieces kept in
// flight within the in-flight window), against BM_RawPipelinedBlock256K, a
// raw client keeping 16 requests in flight (raw_pipelined_client.h);
// BM_RawPipelinedScattered1000 reads 1000 scattered single registers through
// that client, BM_LibScattered1000 through the library one at a time.
// Counters:
//   ratio_to_raw     the library's rate over the raw client's with the same
//                    threads and boards, measured in this run;
//   ratio_to_handoff the library's rate over that of the raw client with a
//                    receiver thread of its own (the library's thread
//                    structure without its code, see RawClient);
//   ratio_to_n_x_1   the rate over N times that of one thread of the same
//                    client on one board (how well it scales);
//   cpu_ratio_to_raw the processor time per transaction of the whole
//                    process (caller and library threads), library over
//                    raw client;
//   ratio_to_pipelined the block read's rate over the raw pipelined
//                    client's (the median of interleaved rounds).
// The ratios come from a comparison run before each benchmark: raw and
// library, N threads and one, measured in turns (see compare()), so that load
// from other programs does not favour one side. The comparison's figures are
// printed on standard error.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_timing.h"
#include "hw_kit.h"
#include "raw_pipelined_client.h"
#include "raw_udp_socket.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

const unsigned MAX_THREADS = 8;
const unsigned BOARDS = 8;
const unsigned BLOCK_WORDS = 256;
const uint64_t REG_OFFSET = 0x10;
const uint64_t BLOCK_OFFSET = 0x1000;
const unsigned TIMEOUT_US = 100000;  // generous: a loaded machine must not make the library retry
const unsigned RETRIES = 10;
// The 256 KiB block of BM_LibBlock256K, on a channel of its own.
const uint64_t BIG_OFFSET = 0x40000;
const unsigned BIG_WORDS = 65536;
const uint8_t BIG_VC = MAX_THREADS;
const unsigned SCATTERED = 1000;

// ---- The simulated boards ---------------------------------------------------

std::string boardAddress(unsigned i)
{
  return "127.0.0." + std::to_string(2 + i);
}

struct Boards {
  SimProcess shared;                              // 127.0.0.1: every thread on a virtual channel of its own
  std::vector<std::unique_ptr<SimProcess> > own;  // one per thread

  Boards()
  {
    for (unsigned i = 0; i < BOARDS; ++i)
      own.emplace_back(new SimProcess({"--bind", boardAddress(i)}));
  }
};

// Started from main(): a simulator is stopped when the thread that started
// it ends, and the benchmark threads come and go.
Boards *boards;

// ---- The raw clients ----------------------------------------------------------

// The minimal client: the caller's thread sends and receives on a connected
// socket. With `handoff`, a receiver thread of its own reads the replies
// and hands each over through a one-place mailbox guarded by two POSIX
// semaphores, as the library's UDP receiver and port queue do: the
// difference to the plain client is the cost of that thread structure
// alone (one more wake-up per transaction), without the library's code.
class RawClient {
  int sd_;
  uint32_t tid_;
  uint8_t vc_;
  uint8_t reply_[1472];
  ssize_t got_;
  bool handoff_;
  std::atomic<bool> stop_;
  sem_t full_, empty_;
  std::thread rx_;

  // A reply into reply_ (returns its size) or -1 when none came in time.
  ssize_t receive()
  {
    if (!handoff_)
      return recv(sd_, reply_, sizeof(reply_), 0);
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_nsec += 200000000;
    if (limit.tv_nsec >= 1000000000) {
      limit.tv_nsec -= 1000000000;
      limit.tv_sec += 1;
    }
    if (sem_timedwait(&full_, &limit))
      return -1;
    ssize_t got = got_;
    return got;
  }

  void replyTaken()
  {
    if (handoff_)
      sem_post(&empty_);
  }

  void receiverLoop()
  {
    while (!stop_) {
      sem_wait(&empty_);
      ssize_t got;
      do
        got = recv(sd_, reply_, sizeof(reply_), 0);
      while (got < 0 && !stop_);
      got_ = got;
      sem_post(&full_);
    }
  }

 public:
  RawClient(const std::string &ip, uint16_t port, uint8_t vc, bool handoff)
      : sd_(connectedUdpSocket(ip, port, 200000)), tid_(0), vc_(vc), got_(0), handoff_(handoff), stop_(false)
  {
    if (handoff_) {
      sem_init(&full_, 0, 0);
      sem_init(&empty_, 0, 1);
      rx_ = std::thread([this] { receiverLoop(); });
    }
  }
  ~RawClient()
  {
    if (handoff_) {
      stop_ = true;
      shutdown(sd_, SHUT_RD);  // wakes the receiver in recv
      sem_post(&empty_);
      rx_.join();
      sem_destroy(&full_);
      sem_destroy(&empty_);
    }
    close(sd_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  // Reads nWords words at byte offset off (a multiple of 4) into dst; sends
  // again when no reply comes in time. Words are little-endian on the wire
  // and on this host.
  void read(uint64_t off, unsigned nWords, uint8_t *dst)
  {
    tid_ = (tid_ + 1) & 0xFFFFFF;
    uint32_t idWord = tid_ | uint32_t(vc_) << 24;
    uint32_t request[4] = {idWord, uint32_t(off / 4) & 0x3FFFFFFF, nWords - 1, 0};
    size_t expected = 4 * nWords + 12;
    for (;;) {
      if (send(sd_, request, sizeof(request), 0) != sizeof(request))
        throw std::runtime_error(std::string("raw client: send: ") + strerror(errno));
      for (;;) {
        ssize_t got = receive();
        if (got < 0)
          break;  // timed out: send again
        uint32_t echoed;
        memcpy(&echoed, reply_, 4);
        bool mine = size_t(got) == expected && echoed == idWord;
        if (mine)
          memcpy(dst, reply_ + 8, 4 * nWords);
        replyTaken();
        if (mine)
          return;
      }
    }
  }
};

// ---- The library's clients --------------------------------------------------

// A register block behind the register protocol: reg (32 bits) and blk
// (BLOCK_WORDS 32-bit words, cacheable, so one read moves it as one block).
struct LibClient {
  ScalVal reg;
  ScalVal blk;
};

MMIODev registerBlock(const char *name)
{
  MMIODev regs = IMMIODev::create(name, 0x2000, LE);
  regs->addAtAddress(IIntField::create("reg"), REG_OFFSET);
  IntField blk = IIntField::create("blk");
  blk->setCacheable(IField::WT_CACHEABLE);
  regs->addAtAddress(blk, BLOCK_OFFSET, BLOCK_WORDS);
  return regs;
}

LibClient clientOf(NoQvlDev dev, const std::string &block)
{
  LibClient c;
  c.reg = IScalVal::create(dev->findByName((block + "/reg").c_str()));
  c.blk = IScalVal::create(dev->findByName((block + "/blk").c_str()));
  return c;
}

struct LibClients {
  NoQvlDev shared;
  std::vector<NoQvlDev> own;
  LibClient onChannel[MAX_THREADS];
  LibClient onBoard[BOARDS];
  ScalVal big;

  LibClients()
  {
    {
      MMIODev regs = IMMIODev::create("big", BIG_OFFSET + 4 * BIG_WORDS, LE);
      IntField blk = IIntField::create("blk");
      blk->setCacheable(IField::WT_CACHEABLE);
      regs->addAtAddress(blk, BIG_OFFSET, BIG_WORDS);
      NoQvlDev dev = INoQvlDev::create("bigdev", "127.0.0.1");
      dev->addAtAddress(regs, INoQvlDev::TKV_UDP_V2, boards->shared.port(), TIMEOUT_US, RETRIES, BIG_VC);
      big = IScalVal::create(dev->findByName("big/blk"));
    }
    shared = INoQvlDev::create("shared", "127.0.0.1");
    for (unsigned vc = 0; vc < MAX_THREADS; ++vc) {
      std::string name = "vc" + std::to_string(vc);
      shared->addAtAddress(registerBlock(name.c_str()), INoQvlDev::TKV_UDP_V2, boards->shared.port(), TIMEOUT_US,
                           RETRIES, vc);
      onChannel[vc] = clientOf(shared, name);
    }
    for (unsigned i = 0; i < BOARDS; ++i) {
      own.push_back(INoQvlDev::create(("board" + std::to_string(i)).c_str(), boardAddress(i).c_str()));
      own.back()->addAtAddress(registerBlock("regs"), INoQvlDev::TKV_UDP_V2, boards->own[i]->port(), TIMEOUT_US,
                               RETRIES, 0);
      onBoard[i] = clientOf(own.back(), "regs");
    }
  }
};

LibClients *libClients;

// ---- One transaction of each kind -------------------------------------------

enum Client { RAW, HANDOFF, LIB };
// CHANNELS: thread i on channel i of one board; ONE_ADDRESS: the library's
// threads all on channel 0 (one address), the raw clients as CHANNELS;
// BOARD_EACH: thread i on board i.
enum Placement { CHANNELS, BOARD_EACH, ONE_ADDRESS };

// What thread `index` of a run does per transaction: reads `bytes` (4 or
// 1024) with the given client.
class Transactor {
  std::unique_ptr<RawClient> raw_;
  ScalVal val_;
  unsigned bytes_;
  uint32_t data_[BLOCK_WORDS];

 public:
  Transactor(Client client, Placement placement, unsigned index, unsigned bytes) : bytes_(bytes)
  {
    if (client != LIB) {
      bool handoff = client == HANDOFF;
      if (placement != BOARD_EACH)
        raw_.reset(new RawClient("127.0.0.1", boards->shared.port(), index, handoff));
      else
        raw_.reset(new RawClient(boardAddress(index), boards->own[index]->port(), 0, handoff));
    } else {
      const LibClient &c = placement == CHANNELS      ? libClients->onChannel[index]
                           : placement == ONE_ADDRESS ? libClients->onChannel[0]
                                                      : libClients->onBoard[index];
      val_ = bytes == 4 ? c.reg : c.blk;
    }
  }

  void once()
  {
    if (raw_)
      raw_->read(bytes_ == 4 ? REG_OFFSET : BLOCK_OFFSET, bytes_ / 4, reinterpret_cast<uint8_t *>(data_));
    else
      val_->getVal(data_, bytes_ / 4);
  }
};

// ---- Baselines --------------------------------------------------------------

double processCpuSeconds()
{
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

struct WindowFigures {
  double rate;    // transactions/s
  double cpuPer;  // processor seconds of the process per transaction
};

// Transactions/s of `threads` threads of one client, summed, counted over
// one window after a short warm-up, and the processor time they took.
WindowFigures windowFigures(Client client, Placement placement, unsigned threads, unsigned bytes)
{
  std::atomic<bool> stop(false);
  std::vector<std::atomic<long> > counts(threads);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    counts[i] = 0;
    pool.emplace_back([&, i] {
      Transactor t(client, placement, i, bytes);
      while (!stop.load(std::memory_order_relaxed)) {
        t.once();
        counts[i].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto total = [&] {
    long n = 0;
    for (auto &c : counts)
      n += c.load();
    return n;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long n0 = total();
  const double cpu0 = processCpuSeconds();
  Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long n = total() - n0;
  WindowFigures f;
  f.rate = n / secondsSince(t0);
  f.cpuPer = (processCpuSeconds() - cpu0) / std::max(1L, n);
  stop = true;
  for (auto &t : pool)
    t.join();
  return f;
}

double windowRate(Client client, Placement placement, unsigned threads, unsigned bytes)
{
  return windowFigures(client, placement, threads, bytes).rate;
}

struct Comparison {
  double raw, handoff, lib;  // `threads` threads
  double rawOne, libOne;     // one thread on one board
  double cpuRatio;           // processor time per transaction, library / raw (median of the rounds)
};

// The raw clients and the library, with the benchmark's threads and with one
// thread, measured in turns (the best of five rounds each), so that load from
// elsewhere on the machine meets all four alike. Measured once per
// configuration; printed on standard error.
const Comparison &compare(Placement placement, unsigned threads, unsigned bytes)
{
  static std::mutex mutex;
  static std::map<std::tuple<int, unsigned, unsigned>, Comparison> done;
  std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_tuple(int(placement), threads, bytes);
  auto found = done.find(key);
  if (found != done.end())
    return found->second;

  Comparison c = {0, 0, 0, 0, 0, 0};
  std::vector<double> cpuRatios;
  for (int round = 0; round < 5; ++round) {
    WindowFigures raw = windowFigures(RAW, placement, threads, bytes);
    c.raw = std::max(c.raw, raw.rate);
    c.handoff = std::max(c.handoff, windowRate(HANDOFF, placement, threads, bytes));
    WindowFigures lib = windowFigures(LIB, placement, threads, bytes);
    c.lib = std::max(c.lib, lib.rate);
    cpuRatios.push_back(lib.cpuPer / raw.cpuPer);
    c.rawOne = std::max(c.rawOne, windowRate(RAW, CHANNELS, 1, bytes));
    c.libOne = std::max(c.libOne, windowRate(LIB, CHANNELS, 1, bytes));
  }
  c.cpuRatio = median(cpuRatios);
  const char *where = placement == CHANNELS      ? "on channels of one board"
                      : placement == ONE_ADDRESS ? "on one address (raw: channels)"
                                                 : "on a board each";
  fprintf(stderr,
          "%4u-byte reads, %u thread(s) %s: raw %.0f/s, raw with hand-off %.0f/s (%.3f), library %.0f/s "
          "(%.3f), processor time per transaction library/raw %.2f; one thread: raw %.0f/s, library %.0f/s "
          "(%.3f)\n",
          bytes, threads, where, c.raw, c.handoff, c.handoff / c.raw, c.lib, c.lib / c.raw, c.cpuRatio, c.rawOne,
          c.libOne, c.libOne / c.rawOne);
  return done[key] = c;
}

// ---- The benchmarks -----------------------------------------------------------

void run(benchmark::State &state, Client client, Placement placement)
{
  unsigned bytes = state.range(0);
  unsigned threads = state.threads();
  const Comparison &c = compare(placement, threads, bytes);

  Transactor t(client, placement, state.thread_index(), bytes);
  for (auto _ : state)
    t.once();

  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  // Counters are summed over the threads: one thread sets the ratios.
  if (state.thread_index() == 0) {
    if (client == LIB) {
      state.counters["ratio_to_raw"] = c.lib / c.raw;
      state.counters["ratio_to_handoff"] = c.lib / c.handoff;
      state.counters["cpu_ratio_to_raw"] = c.cpuRatio;
    }
    double one = client == LIB ? c.libOne : c.rawOne;
    state.counters["ratio_to_n_x_1"] = (client == LIB ? c.lib : c.raw) / (threads * one);
  }
}

void BM_Raw(benchmark::State &state)
{
  run(state, RAW, CHANNELS);
}
void BM_Lib(benchmark::State &state)
{
  run(state, LIB, CHANNELS);
}
void BM_RawBoards(benchmark::State &state)
{
  run(state, RAW, BOARD_EACH);
}
void BM_LibBoards(benchmark::State &state)
{
  run(state, LIB, BOARD_EACH);
}

void BM_LibOneAddress(benchmark::State &state)
{
  run(state, LIB, ONE_ADDRESS);
}

// ---- Blocks and scattered reads ------------------------------------------------

void libBlockRead(uint32_t *dst)
{
  libClients->big->getVal(dst, BIG_WORDS);
}

void rawBlockRead(RawPipelinedClient *raw, uint32_t *dst)
{
  raw->readBlock(BIG_OFFSET, 4 * BIG_WORDS, reinterpret_cast<uint8_t *>(dst));
}

// The library's block read over the raw pipelined client's, the median of
// nine interleaved rounds; printed on standard error.
double blockRatio()
{
  static double ratio = 0;
  if (ratio)
    return ratio;
  std::vector<uint32_t> dst(BIG_WORDS);
  RawPipelinedClient raw("127.0.0.1", boards->shared.port(), BIG_VC + 1);
  std::vector<double> ratios, libRates, rawRates;
  for (int round = 0; round < 9; ++round) {
    const double r = opsPerSecond([&] { rawBlockRead(&raw, dst.data()); }, 150);
    const double l = opsPerSecond([&] { libBlockRead(dst.data()); }, 150);
    ratios.push_back(l / r);
    libRates.push_back(l);
    rawRates.push_back(r);
  }
  ratio = median(ratios);
  fprintf(stderr, "256 KiB block reads: raw pipelined %.1f/s (%.0f MB/s), library %.1f/s (%.0f MB/s), ratio %.3f\n",
          median(rawRates), median(rawRates) * 0.262144, median(libRates), median(libRates) * 0.262144, ratio);
  return ratio;
}

void BM_LibBlock256K(benchmark::State &state)
{
  const double ratio = blockRatio();
  std::vector<uint32_t> dst(BIG_WORDS);
  for (auto _ : state)
    libBlockRead(dst.data());
  state.SetBytesProcessed(state.iterations() * 4 * BIG_WORDS);
  state.counters["ratio_to_pipelined"] = ratio;
}

void BM_RawPipelinedBlock256K(benchmark::State &state)
{
  std::vector<uint32_t> dst(BIG_WORDS);
  RawPipelinedClient raw("127.0.0.1", boards->shared.port(), BIG_VC + 1);
  for (auto _ : state)
    rawBlockRead(&raw, dst.data());
  state.SetBytesProcessed(state.iterations() * 4 * BIG_WORDS);
}

std::vector<uint64_t> scatteredOffsets()
{
  std::vector<uint64_t> offs;
  uint64_t x = 12345;
  for (unsigned i = 0; i < SCATTERED; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    offs.push_back(4 * ((x >> 33) % 0x4000));
  }
  return offs;
}

void BM_RawPipelinedScattered1000(benchmark::State &state)
{
  const std::vector<uint64_t> offs = scatteredOffsets();
  std::vector<uint32_t> dst(SCATTERED);
  RawPipelinedClient raw("127.0.0.1", boards->shared.port(), BIG_VC + 2);
  for (auto _ : state)
    raw.readScattered(SCATTERED, offs.data(), dst.data());
  state.SetItemsProcessed(state.iterations() * SCATTERED);
}

void BM_LibScattered1000(benchmark::State &state)
{
  uint32_t v;
  const ScalVal &reg = libClients->onChannel[0].reg;
  for (auto _ : state)
    for (unsigned i = 0; i < SCATTERED; ++i)
      reg->getVal(&v, 1);
  state.SetItemsProcessed(state.iterations() * SCATTERED);
}

void channelThreads(benchmark::internal::Benchmark *b)
{
  b->Arg(4)->Arg(1024)->UseRealTime();
  for (unsigned n = 1; n <= MAX_THREADS; n *= 2)
    b->Threads(n);
}

}  // namespace

BENCHMARK(BM_Raw)->Apply(channelThreads);
BENCHMARK(BM_Lib)->Apply(channelThreads);
BENCHMARK(BM_LibOneAddress)->Arg(4)->UseRealTime()->Threads(MAX_THREADS);
BENCHMARK(BM_RawBoards)->Arg(4)->Arg(1024)->UseRealTime()->Threads(BOARDS);
BENCHMARK(BM_LibBoards)->Arg(4)->Arg(1024)->UseRealTime()->Threads(BOARDS);
BENCHMARK(BM_LibBlock256K)->UseRealTime();
BENCHMARK(BM_RawPipelinedBlock256K)->UseRealTime();
BENCHMARK(BM_LibScattered1000)->UseRealTime();
BENCHMARK(BM_RawPipelinedScattered1000)->UseRealTime();

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  Boards b;
  boards = &b;
  {
    LibClients clients;
    libClients = &clients;
    benchmark::RunSpecifiedBenchmarks();
    libClients = 0;
  }
  benchmark::Shutdown();
  return 0;
}
