// Datagrams per second received through a CProtoModUdp with an output queue,
// compared with a plain blocking recv loop on loopback, both fed by the same
// sender: a thread that sends 256-byte datagrams as fast as it can.
//
// BM_UdpModuleReceive reports ratio_to_recv: its datagrams/s over those of
// the recv loop, measured in this process. Sending is compared likewise
// (BM_UdpModuleSend against BM_RawSend, ratio_to_send).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench_timing.h"
#include "zelt_proto_mod_udp.h"

namespace {

const size_t DATAGRAM = 256;

struct sockaddr_in addressOf(int sd)
{
  struct sockaddr_in a;
  socklen_t len = sizeof(a);
  getsockname(sd, reinterpret_cast<struct sockaddr *>(&a), &len);
  return a;
}

int boundSocket()
{
  int sd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
  return sd;
}

// Sends datagrams from its own socket to `to` until destroyed.
class Sender {
  int sd_;
  std::atomic<bool> stop_;
  std::thread thread_;

 public:
  Sender() : sd_(boundSocket()), stop_(false) {}
  ~Sender()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    close(sd_);
  }

  int sd() const { return sd_; }
  struct sockaddr_in addr() const { return addressOf(sd_); }

  void start(struct sockaddr_in to)
  {
    thread_ = std::thread([this, to] {
      char payload[DATAGRAM] = {0};
      while (!stop_)
        sendto(sd_, payload, sizeof(payload), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
    });
  }
};

// A blocking socket connected to the sender, which starts sending to it.
int plainReceiverOf(Sender &sender)
{
  int sd = boundSocket();
  struct sockaddr_in from = sender.addr();
  connect(sd, reinterpret_cast<struct sockaddr *>(&from), sizeof(from));
  struct timeval tv = {1, 0};
  setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sender.start(addressOf(sd));
  return sd;
}

// Datagrams/s of a blocking recv loop fed by a Sender, over a fixed time;
// measured once.
double recvLoopRate()
{
  static double rate = 0;
  if (rate > 0)
    return rate;
  Sender sender;
  int sd = plainReceiverOf(sender);
  uint8_t buf[1472];
  for (int i = 0; i < 10000; ++i)  // warm up
    recv(sd, buf, sizeof(buf), 0);
  long n = 0;
  Clock::time_point t0 = Clock::now();
  while (secondsSince(t0) < 1.0) {
    if (recv(sd, buf, sizeof(buf), 0) > 0)
      ++n;
  }
  rate = n / secondsSince(t0);
  close(sd);
  return rate;
}

void BM_RecvLoop(benchmark::State &state)
{
  Sender sender;
  int sd = plainReceiverOf(sender);
  uint8_t buf[1472];
  for (auto _ : state)
    benchmark::DoNotOptimize(recv(sd, buf, sizeof(buf), 0));
  state.SetItemsProcessed(state.iterations());
  close(sd);
}

void BM_UdpModuleReceive(benchmark::State &state)
{
  double baseline = recvLoopRate();
  Sender sender;
  struct sockaddr_in dest = sender.addr();
  ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, 1024, 1, 0);

  // The module's port, from a datagram it sends to the sender's socket.
  udp->tryPush(IBufChain::create());
  struct sockaddr_in mod;
  socklen_t len = sizeof(mod);
  char ignored;
  struct pollfd pfd = {sender.sd(), POLLIN, 0};
  if (poll(&pfd, 1, 2000) != 1 ||
      recvfrom(sender.sd(), &ignored, 1, 0, reinterpret_cast<struct sockaddr *>(&mod), &len) < 0) {
    state.SkipWithError("module did not send");
    return;
  }
  sender.start(mod);

  CTimeout limit(1000000);
  for (int i = 0; i < 10000; ++i)  // warm up
    udp->pop(&limit, IProtoPort::REL_TIMEOUT);
  long n = 0;
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    if (udp->pop(&limit, IProtoPort::REL_TIMEOUT))
      ++n;
  }
  double rate = n / secondsSince(t0);
  state.SetItemsProcessed(n);
  state.counters["ratio_to_recv"] = rate / baseline;
}

// Seconds per send of one datagram from a plain connected socket.
double rawSendSeconds()
{
  static double seconds = 0;
  if (seconds > 0)
    return seconds;
  int rx = boundSocket();
  int tx = boundSocket();
  struct sockaddr_in to = addressOf(rx);
  connect(tx, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
  char payload[DATAGRAM] = {0};
  const int BATCH = 20000;
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < BATCH; ++i)
    send(tx, payload, sizeof(payload), MSG_DONTWAIT);
  seconds = secondsSince(t0) / BATCH;
  close(tx);
  close(rx);
  return seconds;
}

void BM_RawSend(benchmark::State &state)
{
  double baseline = rawSendSeconds();
  int rx = boundSocket();
  int tx = boundSocket();
  struct sockaddr_in to = addressOf(rx);
  connect(tx, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
  char payload[DATAGRAM] = {0};
  Clock::time_point t0 = Clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(send(tx, payload, sizeof(payload), MSG_DONTWAIT));
  state.SetItemsProcessed(state.iterations());
  state.counters["ratio_to_send"] = secondsSince(t0) / state.iterations() / baseline;
  close(tx);
  close(rx);
}

// A chain of one buffer pushed through the module (gathering write, no copy).
void BM_UdpModuleSend(benchmark::State &state)
{
  double baseline = rawSendSeconds();
  int rx = boundSocket();
  struct sockaddr_in dest = addressOf(rx);
  ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, 0, 0, 0);
  BufChain c = IBufChain::create();
  Buf b = c->createAtTail();
  b->setSize(DATAGRAM);
  Clock::time_point t0 = Clock::now();
  for (auto _ : state)
    udp->tryPush(c);
  state.SetItemsProcessed(state.iterations());
  state.counters["ratio_to_send"] = secondsSince(t0) / state.iterations() / baseline;
  close(rx);
}

}  // namespace

BENCHMARK(BM_RecvLoop)->UseRealTime();
BENCHMARK(BM_UdpModuleReceive)->UseRealTime();
BENCHMARK(BM_RawSend);
BENCHMARK(BM_UdpModuleSend);

BENCHMARK_MAIN();
