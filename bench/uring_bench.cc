// Does io_uring save a caller's wait for its reply? One thread reads a 32-bit
// register of zelt-sim on loopback (register protocol V2), request after
// request, with the system calls of each way of waiting, against the plain
// raw client (send, then a blocking recv) in the same run:
//
//   BM_RawRecv       send + blocking recv: two calls, no deadline of its own
//                    (a socket time-out has the kernel's tick);
//   BM_RawPoll       send + ppoll with the deadline + recvmsg: the library's
//                    three calls, on a sending and a receiving socket that
//                    share a port, as the library's are;
//   BM_RawTimerfd    the same three calls, but poll waits for the socket or a
//                    timerfd without a time-out of its own: the timerfd is
//                    armed at a deadline and armed again only when it fired,
//                    so that the kernel sets a timer once per time-out rather
//                    than once per transaction;
//   BM_UringRecv     send + one io_uring_enter that submits a recvmsg linked
//                    to a time-out with the deadline and waits for both
//                    completions: two calls;
//   BM_UringAll      one io_uring_enter for the send, the recvmsg and its
//                    linked time-out: one call per transaction;
//   BM_Library       the library's read of the register.
//
// The argument is the deadline of a wait in microseconds: 100000, long
// enough never to be the next timer event of the processor; 100, what the
// library's adaptive time-out is on loopback at full speed (four times the
// mean round trip); 500 between them. The raw send + recv keeps the
// socket's time-out, whose tick rounding the library cannot accept, and the
// library its own adaptive deadline, whatever the argument.
//
// Counters: ratio_to_raw (transactions/s over BM_RawRecv's) and
// cpu_ratio_to_raw (processor time of the process per transaction, the
// library's threads included, over BM_RawRecv's), medians of seven
// interleaved rounds run before the first benchmark and printed on standard
// error. The io_uring benchmarks are skipped where the system refuses rings.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "hw_kit.h"
#include "raw_udp_socket.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"

// Last: the kernel headers it brings define names (BLOCK_SIZE) that the
// library's headers use.
#include <liburing.h>

namespace {

const uint64_t REG_OFFSET = 0x10;
const unsigned TIMEOUT_US = 100000;  // the raw recv's socket time-out and the library's
// The library's address is on channel 0; the raw clients use channel 1.
const uint32_t RAW_VC = 1;

enum Way { RAW_RECV, RAW_POLL, RAW_TIMERFD, URING_RECV, URING_ALL, LIBRARY, WAYS };
const char *const WAY_NAMES[WAYS] = {"send + recv",
                                     "send + ppoll + recvmsg",
                                     "send + poll(socket, timerfd) + recvmsg",
                                     "send + io_uring recv/time-out",
                                     "io_uring send/recv/time-out",
                                     "library"};

int64_t monotonicNow()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

SimProcess *sim;
ScalVal reg;

double processCpuSeconds()
{
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// A sending and a receiving socket bound to one local port (the receiving
// one connected last, so that the replies reach it).
struct SocketPair {
  int tx, rx;

  SocketPair()
  {
    tx = bound(0);
    struct sockaddr_in me;
    socklen_t len = sizeof(me);
    getsockname(tx, reinterpret_cast<struct sockaddr *>(&me), &len);
    rx = bound(ntohs(me.sin_port));
    // As the library's receiving socket: every datagram carries the drop count.
    int one = 1;
    setsockopt(rx, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one));
  }
  ~SocketPair()
  {
    close(rx);
    close(tx);
  }
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;

  static int bound(uint16_t port)
  {
    int sd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)))
      throw std::runtime_error(std::string("bind: ") + strerror(errno));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sim->port());
    if (connect(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)))
      throw std::runtime_error(std::string("connect: ") + strerror(errno));
    return sd;
  }
};

// One way of doing a transaction: once() reads the register, sending again
// (with the same identifier) when no reply came in time.
class Transactor {
  const Way way_;
  const int64_t waitNs_;
  int single_;
  int timer_;
  // When the timerfd fires (0: it is not armed).
  int64_t timerAt_;
  std::unique_ptr<SocketPair> pair_;
  struct io_uring ring_;
  bool ring_ok_;
  uint32_t tid_;
  uint32_t request_[4];
  uint8_t reply_[1472];
  struct iovec txIov_, rxIov_;
  struct msghdr txMsg_, rxMsg_;
  alignas(struct cmsghdr) char control_[CMSG_SPACE(sizeof(uint32_t))];

  // The reply's size, or < 0 when none came within the time-out.
  ssize_t pollAndReceive()
  {
    struct pollfd pfd = {pair_->rx, POLLIN, 0};
    const struct timespec wait = {time_t(waitNs_ / 1000000000), long(waitNs_ % 1000000000)};
    if (ppoll(&pfd, 1, &wait, 0) <= 0)
      return -1;
    rxMsg_.msg_controllen = sizeof(control_);
    return recvmsg(pair_->rx, &rxMsg_, MSG_DONTWAIT);
  }

  // A deadline passed when the timerfd fired at or after it; a timerfd
  // armed for an earlier deadline is armed again for this one.
  ssize_t timerfdAndReceive(int64_t deadline)
  {
    for (;;) {
      if (!timerAt_) {
        struct itimerspec at;
        memset(&at, 0, sizeof(at));
        at.it_value = {time_t(deadline / 1000000000), long(deadline % 1000000000)};
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, 0);
        timerAt_ = deadline;
      }
      struct pollfd pfd[2] = {{pair_->rx, POLLIN, 0}, {timer_, POLLIN, 0}};
      if (poll(pfd, 2, -1) <= 0)
        continue;
      if (pfd[0].revents) {
        rxMsg_.msg_controllen = sizeof(control_);
        return recvmsg(pair_->rx, &rxMsg_, MSG_DONTWAIT);
      }
      uint64_t expirations;
      if (read(timer_, &expirations, sizeof(expirations)) > 0)
        timerAt_ = 0;
      if (monotonicNow() >= deadline)
        return -1;
    }
  }

  // The linked time-out's completion comes with the receive's (cancelled
  // when the receive completed, or the cause of its cancellation): both are
  // consumed before the next transaction.
  ssize_t ringReceive(bool withSend)
  {
    struct __kernel_timespec limit = {waitNs_ / 1000000000, waitNs_ % 1000000000};
    struct io_uring_sqe *sqe;
    if (withSend) {
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_sendmsg(sqe, pair_->tx, &txMsg_, 0);
      sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
      sqe->user_data = 0;
    }
    rxMsg_.msg_controllen = sizeof(control_);
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_recvmsg(sqe, pair_->rx, &rxMsg_, 0);
    sqe->flags |= IOSQE_IO_LINK;
    sqe->user_data = 1;
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_link_timeout(sqe, &limit, 0);
    sqe->user_data = 2;
    io_uring_submit_and_wait(&ring_, 2);
    ssize_t got = -1;
    for (int seen = 0; seen < 2;) {
      struct io_uring_cqe *cqe;
      if (io_uring_wait_cqe(&ring_, &cqe))
        continue;
      if (cqe->user_data == 1)
        got = cqe->res;
      if (cqe->user_data != 0)
        ++seen;
      io_uring_cqe_seen(&ring_, cqe);
    }
    return got;
  }

  ssize_t exchange()
  {
    switch (way_) {
      case RAW_RECV:
        send(single_, request_, sizeof(request_), 0);
        return recv(single_, reply_, sizeof(reply_), 0);
      case RAW_POLL:
        send(pair_->tx, request_, sizeof(request_), 0);
        return pollAndReceive();
      case RAW_TIMERFD: {
        const int64_t deadline = monotonicNow() + waitNs_;
        send(pair_->tx, request_, sizeof(request_), 0);
        return timerfdAndReceive(deadline);
      }
      case URING_RECV:
        send(pair_->tx, request_, sizeof(request_), 0);
        return ringReceive(false);
      default:
        return ringReceive(true);
    }
  }

 public:
  Transactor(Way way, unsigned waitUs)
      : way_(way), waitNs_(int64_t(waitUs) * 1000), single_(-1), timer_(-1), timerAt_(0), ring_ok_(false), tid_(0)
  {
    if (way == RAW_TIMERFD)
      timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    if (way == RAW_RECV)
      single_ = connectedUdpSocket("127.0.0.1", sim->port(), TIMEOUT_US);
    else if (way != LIBRARY)
      pair_.reset(new SocketPair);
    if (way == URING_RECV || way == URING_ALL) {
      struct io_uring_params params;
      memset(&params, 0, sizeof(params));
      params.flags = IORING_SETUP_COOP_TASKRUN;
      const int err = io_uring_queue_init_params(8, &ring_, &params);
      if (err)
        throw std::runtime_error(std::string("io_uring_setup: ") + strerror(-err));
      ring_ok_ = true;
    }
    txIov_ = {request_, sizeof(request_)};
    rxIov_ = {reply_, sizeof(reply_)};
    memset(&txMsg_, 0, sizeof(txMsg_));
    txMsg_.msg_iov = &txIov_;
    txMsg_.msg_iovlen = 1;
    memset(&rxMsg_, 0, sizeof(rxMsg_));
    rxMsg_.msg_iov = &rxIov_;
    rxMsg_.msg_iovlen = 1;
    rxMsg_.msg_control = control_;
  }
  ~Transactor()
  {
    if (ring_ok_)
      io_uring_queue_exit(&ring_);
    if (single_ >= 0)
      close(single_);
    if (timer_ >= 0)
      close(timer_);
  }
  Transactor(const Transactor &) = delete;
  Transactor &operator=(const Transactor &) = delete;

  void once()
  {
    if (way_ == LIBRARY) {
      uint32_t v;
      reg->getVal(&v, 1);
      return;
    }
    tid_ = (tid_ + 1) & 0xFFFFFF;
    const uint32_t idWord = tid_ | RAW_VC << 24;
    request_[0] = idWord;
    request_[1] = uint32_t(REG_OFFSET / 4);
    request_[2] = 0;
    request_[3] = 0;
    for (;;) {
      const ssize_t got = exchange();
      uint32_t echoed;
      memcpy(&echoed, reply_, 4);
      if (got == 16 && echoed == idWord)
        return;
    }
  }
};

struct Figures {
  double rate;    // transactions/s
  double cpuPer;  // processor seconds per transaction
};

Figures window(Way way, unsigned waitUs)
{
  Transactor t(way, waitUs);
  for (int i = 0; i < 500; ++i)
    t.once();
  const double cpu0 = processCpuSeconds();
  const Clock::time_point t0 = Clock::now();
  long n = 0;
  while (secondsSince(t0) < 0.2) {
    for (int i = 0; i < 100; ++i)
      t.once();
    n += 100;
  }
  return Figures{n / secondsSince(t0), (processCpuSeconds() - cpu0) / n};
}

struct Ratios {
  double rate[WAYS], cpu[WAYS];
  bool ring;
};

// Seven rounds, every way once per round, so that load from elsewhere meets
// them alike; medians of the per-round ratios. Measured once per deadline.
const Ratios &ratios(unsigned waitUs)
{
  static std::map<unsigned, Ratios> done;
  auto found = done.find(waitUs);
  if (found != done.end())
    return found->second;
  Ratios &r = done[waitUs];
  r.ring = true;
  std::vector<double> rate[WAYS], cpu[WAYS];
  for (int round = 0; round < 7; ++round) {
    Figures base = window(RAW_RECV, waitUs);
    for (int w = 0; w < WAYS; ++w) {
      if (!r.ring && (w == URING_RECV || w == URING_ALL))
        continue;
      Figures f = base;
      try {
        if (w != RAW_RECV)
          f = window(Way(w), waitUs);
      } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        r.ring = false;
        continue;
      }
      rate[w].push_back(f.rate / base.rate);
      cpu[w].push_back(f.cpuPer / base.cpuPer);
    }
  }
  for (int w = 0; w < WAYS; ++w) {
    if (rate[w].empty())
      continue;
    r.rate[w] = median(rate[w]);
    r.cpu[w] = median(cpu[w]);
    fprintf(stderr, "deadline %6u us: %-40s rate / raw %.3f, processor time per transaction / raw %.2f\n", waitUs,
            WAY_NAMES[w], r.rate[w], r.cpu[w]);
  }
  return r;
}

void BM_Wait(benchmark::State &state, Way way)
{
  const unsigned waitUs = state.range(0);
  const Ratios &r = ratios(waitUs);
  if ((way == URING_RECV || way == URING_ALL) && !r.ring) {
    state.SkipWithError("io_uring refused");
    return;
  }
  Transactor t(way, waitUs);
  for (auto _ : state)
    t.once();
  state.SetItemsProcessed(state.iterations());
  state.counters["ratio_to_raw"] = r.rate[way];
  state.counters["cpu_ratio_to_raw"] = r.cpu[way];
}

}  // namespace

BENCHMARK_CAPTURE(BM_Wait, RawRecv, RAW_RECV)->Arg(100000)->Arg(500)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Wait, RawPoll, RAW_POLL)->Arg(100000)->Arg(500)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Wait, RawTimerfd, RAW_TIMERFD)->Arg(100000)->Arg(500)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Wait, UringRecv, URING_RECV)->Arg(100000)->Arg(500)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Wait, UringAll, URING_ALL)->Arg(100000)->Arg(500)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Wait, Library, LIBRARY)->Arg(100000)->Arg(500)->Arg(100)->UseRealTime();

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  SimProcess s;
  sim = &s;
  {
    MMIODev regs = IMMIODev::create("regs", 0x2000, LE);
    regs->addAtAddress(IIntField::create("reg"), REG_OFFSET);
    NoQvlDev dev = INoQvlDev::create("board", "127.0.0.1");
    dev->addAtAddress(regs, INoQvlDev::TKV_UDP_V2, s.port(), TIMEOUT_US, 10, 0);
    reg = IScalVal::create(dev->findByName("regs/reg"));
    benchmark::RunSpecifiedBenchmarks();
    reg.reset();
  }
  benchmark::Shutdown();
  return 0;
}
