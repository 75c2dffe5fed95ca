// 1000 scattered single-register reads against zelt-sim on loopback (V2),
// four ways in the same run:
//   raw        a minimal client, one request at a time on a connected socket;
//   pipelined  a minimal client keeping 16 requests in flight on its socket
//              (bench/raw_pipelined_client.h), board after board;
//   one_by_one the library, getVal register after register;
//   batch      the library, the 1000 reads in one IBatch.
// BM_Scattered/boards:1 reads from one board, boards:4 spreads the same
// reads over four boards (a batch runs the addresses at once). Counters:
//   ratio_to_raw        the case's rate over the raw client's (1 board: the
//                       raw client reads all 1000 one after the other);
//   ratio_to_one_by_one the batch's rate over the library one at a time;
//   ratio_to_pipelined  the batch's rate over the pipelined raw client's.
// The ratios come from a comparison measured in turns before the
// benchmarks (medians of rounds), printed on standard error, so that load
// from other programs does not favour one side.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "hw_kit.h"
#include "raw_pipelined_client.h"
#include "raw_udp_socket.h"
#include "zelt_api_batch.h"
#include "zelt_api_builder.h"

namespace {

const unsigned READS = 1000;
const unsigned REGISTERS = 4096;  // 32-bit, on each board
const unsigned MAX_BOARDS = 4;
const unsigned TIMEOUT_US = 100000;  // generous: a loaded machine must not make the library retry
const unsigned RETRIES = 10;

std::vector<std::unique_ptr<SimProcess> > *sims;  // started from main(), see tkv_bench.cc

// One request at a time on a connected socket: send, receive, check the
// identifier, copy the word out; send again when no reply comes in time.
class RawClient {
  int sd_;
  uint32_t tid_;
  uint8_t reply_[1472];

 public:
  explicit RawClient(uint16_t port) : sd_(connectedUdpSocket("127.0.0.1", port, 200000)), tid_(0) {}
  ~RawClient() { close(sd_); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  uint32_t read(uint64_t off)
  {
    tid_ = (tid_ + 1) & 0xFFFFFF;
    uint32_t request[4] = {tid_, uint32_t(off / 4) & 0x3FFFFFFF, 0, 0};
    for (;;) {
      if (send(sd_, request, sizeof(request), 0) != sizeof(request))
        throw std::runtime_error(std::string("raw client: send: ") + strerror(errno));
      for (;;) {
        ssize_t got = recv(sd_, reply_, sizeof(reply_), 0);
        if (got < 0)
          break;
        uint32_t echoed, word;
        memcpy(&echoed, reply_, 4);
        if (got == 16 && echoed == tid_) {
          memcpy(&word, reply_ + 8, 4);
          return word;
        }
      }
    }
  }
};

// The scattered reads: a register of a board each, the same every run.
struct Scattered {
  std::vector<unsigned> board, index;
  explicit Scattered(unsigned boards)
  {
    std::mt19937 rng(1);
    for (unsigned i = 0; i < READS; ++i) {
      board.push_back(rng() % boards);
      index.push_back(rng() % REGISTERS);
    }
  }
};

// The library's view: one network device per board holding the registers.
struct LibBoards {
  std::vector<ScalVal> regs;
  explicit LibBoards(unsigned boards)
  {
    for (unsigned b = 0; b < boards; ++b) {
      NoQvlDev dev = INoQvlDev::create(("board" + std::to_string(b)).c_str(), "127.0.0.1");
      MMIODev mmio = IMMIODev::create("mmio", 4 * REGISTERS, LE);
      mmio->addAtAddress(IIntField::create("reg", 32), 0, REGISTERS, 4);
      dev->addAtAddress(mmio, INoQvlDev::TKV_UDP_V2, (*sims)[b]->port(), TIMEOUT_US, RETRIES);
      regs.push_back(IScalVal::create(IPath::create(dev)->findByName("mmio/reg")));
    }
  }
};

struct Cases {
  Scattered at;
  LibBoards lib;
  std::vector<std::unique_ptr<RawClient> > raw;
  std::vector<std::unique_ptr<RawPipelinedClient> > pipelined;
  std::vector<std::vector<uint64_t> > offsetsOf;  // per board, in read order
  std::vector<uint32_t> got;

  explicit Cases(unsigned boards) : at(boards), lib(boards), offsetsOf(boards), got(READS)
  {
    for (unsigned b = 0; b < boards; ++b) {
      raw.emplace_back(new RawClient((*sims)[b]->port()));
      pipelined.emplace_back(new RawPipelinedClient("127.0.0.1", (*sims)[b]->port()));
    }
    for (unsigned i = 0; i < READS; ++i)
      offsetsOf[at.board[i]].push_back(4 * at.index[i]);
  }
  void rawReads()
  {
    for (unsigned i = 0; i < READS; ++i)
      got[i] = raw[at.board[i]]->read(4 * at.index[i]);
  }
  void rawPipelined()
  {
    uint32_t *to = got.data();
    for (size_t b = 0; b < pipelined.size(); ++b) {
      pipelined[b]->readScattered(offsetsOf[b].size(), offsetsOf[b].data(), to);
      to += offsetsOf[b].size();
    }
  }
  void oneByOne()
  {
    for (unsigned i = 0; i < READS; ++i) {
      IndexRange r(static_cast<int>(at.index[i]));
      lib.regs[at.board[i]]->getVal(&got[i], 1, &r);
    }
  }
  void batch()
  {
    Batch b = IBatch::create();
    for (unsigned i = 0; i < READS; ++i) {
      IndexRange r(static_cast<int>(at.index[i]));
      b->read(lib.regs[at.board[i]], &got[i], 1, &r);
    }
    b->dispatch();
  }
};

struct Comparison {
  double raw, pipelined, oneByOne, batch;  // seconds for the 1000 reads, medians of turns
};

Comparison compare(Cases &c)
{
  std::vector<double> raw, pipelined, one, batch;
  for (int round = 0; round < 15; ++round) {
    Clock::time_point t0 = Clock::now();
    c.rawReads();
    raw.push_back(secondsSince(t0));
    t0 = Clock::now();
    c.rawPipelined();
    pipelined.push_back(secondsSince(t0));
    t0 = Clock::now();
    c.oneByOne();
    one.push_back(secondsSince(t0));
    t0 = Clock::now();
    c.batch();
    batch.push_back(secondsSince(t0));
  }
  return Comparison{median(raw), median(pipelined), median(one), median(batch)};
}

// The cases of a number of boards and their comparison, made once for all
// the benchmarks of that number.
struct Measured {
  std::unique_ptr<Cases> cases;
  Comparison cmp;
};

Measured &measured(unsigned boards)
{
  static std::map<unsigned, Measured> made;
  Measured &m = made[boards];
  if (!m.cases) {
    m.cases.reset(new Cases(boards));
    m.cmp = compare(*m.cases);
    fprintf(stderr, "%u board(s), 1000 reads: raw %.2f ms, pipelined %.2f ms, one by one %.2f ms, batch %.2f ms\n",
            boards, m.cmp.raw * 1e3, m.cmp.pipelined * 1e3, m.cmp.oneByOne * 1e3, m.cmp.batch * 1e3);
  }
  return m;
}

void BM_Scattered(benchmark::State &state)
{
  const unsigned boards = static_cast<unsigned>(state.range(0));
  const int which = static_cast<int>(state.range(1));  // 0 raw, 1 one by one, 2 batch, 3 pipelined
  Measured &m = measured(boards);
  Cases &c = *m.cases;
  const Comparison &cmp = m.cmp;
  for (auto _ : state) {
    if (which == 0)
      c.rawReads();
    else if (which == 1)
      c.oneByOne();
    else if (which == 2)
      c.batch();
    else
      c.rawPipelined();
  }
  state.SetItemsProcessed(state.iterations() * READS);
  const double mine = which == 0 ? cmp.raw : which == 1 ? cmp.oneByOne : which == 2 ? cmp.batch : cmp.pipelined;
  state.counters["ratio_to_raw"] = cmp.raw / mine;
  if (which == 2) {
    state.counters["ratio_to_one_by_one"] = cmp.oneByOne / mine;
    state.counters["ratio_to_pipelined"] = cmp.pipelined / mine;
  }
}

}  // namespace

BENCHMARK(BM_Scattered)
    ->ArgNames({"boards", "case"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Args({4, 1})
    ->Args({4, 2})
    ->Args({4, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv)
{
  std::vector<std::unique_ptr<SimProcess> > started;
  for (unsigned i = 0; i < MAX_BOARDS; ++i)
    started.emplace_back(new SimProcess({"--v2", "0", "--mem-size", std::to_string(4 * REGISTERS)}));
  sims = &started;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
