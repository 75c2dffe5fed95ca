// The UDP transport module against a peer socket on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "heap_count.h"
#include "hw_kit.h"
#include "hw_kit_proto.h"
#include "lockfree_tsan_suppressions.h"
#include "zelt_error.h"
#include "zelt_proto_mod_udp.h"

namespace {

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point t0)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

ProtoModUdp makeUdp(const RawUdpPeer &peer, size_t depth, unsigned nRx, int pollSecs)
{
  struct sockaddr_in dest = peer.addr();
  return CShObj::create<ProtoModUdp>(&dest, depth, nRx, pollSecs);
}

// The module's local address, learnt from a datagram it sends.
struct sockaddr_in moduleAddr(ProtoModUdp udp, RawUdpPeer &peer)
{
  udp->tryPush(chainWith("hello"));
  std::string got;
  struct sockaddr_in from;
  memset(&from, 0, sizeof(from));
  EXPECT_TRUE(peer.receive(&got, &from));
  return from;
}

CTimeout ms(unsigned n)
{
  return CTimeout(uint64_t(n) * 1000);
}

// True when there are receiver threads and each sleeps, which it does only
// in its read (there are no errors here): it has handled all that reached
// its socket.
bool receiversIdle()
{
  bool idle = true;
  unsigned receivers = 0;
  DIR *d = opendir("/proc/self/task");
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "zelt-udp-rx")
      continue;
    ++receivers;
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    idle = idle && close != std::string::npos && line.compare(close, 3, ") S") == 0;
  }
  closedir(d);
  return receivers > 0 && idle;
}

// A module with an output queue, to stack on a module that has none.
class CQueueSink : public CProtoMod {
 public:
  CQueueSink(Key &k, size_t depth) : CProtoMod(k, depth) {}
  const char *getName() const override { return "SINK"; }
};
typedef boost::shared_ptr<CQueueSink> QueueSink;

TEST(ProtoModUdp, SendsEachChainAsOneDatagram)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 0, 0, 0);
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  BufChain c = chainWith(big);
  ASSERT_EQ(c->getLen(), 3u);

  std::string got;
  udp->push(c, 0, IProtoPort::REL_TIMEOUT);
  ASSERT_TRUE(peer.receive(&got));
  EXPECT_EQ(got, big);
  EXPECT_EQ(c->getSize(), 3000u);  // the chain is not changed

  CTimeout limit = ms(100);
  udp->push(chainWith("timed"), &limit, IProtoPort::REL_TIMEOUT);
  ASSERT_TRUE(peer.receive(&got));
  EXPECT_EQ(got, "timed");

  udp->tryPush(chainWith("now"));
  ASSERT_TRUE(peer.receive(&got));
  EXPECT_EQ(got, "now");

  udp->push(IBufChain::create(), &TIMEOUT_INDEFINITE, IProtoPort::REL_TIMEOUT);
  ASSERT_TRUE(peer.receive(&got));
  EXPECT_EQ(got, "");
}

TEST(ProtoModUdp, ItsSocketIsNotInheritedByProgramsTheCallerStarts)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 0, 0, 0);
  const struct sockaddr_in mod = moduleAddr(udp, peer);
  // The module's socket is the one bound to the port its datagram came from.
  int modulesSockets = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    struct sockaddr_in at;
    socklen_t len = sizeof(at);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&at), &len) || at.sin_family != AF_INET ||
        at.sin_port != mod.sin_port)
      continue;
    ++modulesSockets;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(modulesSockets, 1);
}

TEST(ProtoModUdp, ConcurrentSendersKeepDatagramsWhole)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 0, 0, 0);
  // As many datagrams as the peer's default receive buffer holds even if its
  // reader falls behind (a lost datagram is the network's doing, not ours).
  const int senders = 4, each = 30;
  // The peer drains its receive buffer while they send.
  int count = 0;
  bool whole = true;
  std::thread reader([&] {
    std::string got;
    // Until none came for longer than a stall of a sender lasts.
    while (peer.receive(&got, 0, 2000)) {
      int s = static_cast<int>(got.size()) - 200;
      whole = whole && s >= 0 && s < senders && got == std::string(200 + s, static_cast<char>('A' + s));
      ++count;
    }
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&udp, s] {
      for (int i = 0; i < each; ++i)
        udp->push(chainWith(std::string(200 + s, static_cast<char>('A' + s))), 0, IProtoPort::REL_TIMEOUT);
    });
  for (std::thread &t : threads)
    t.join();
  reader.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(count, senders * each);
}

TEST(ProtoModUdp, ReceivedDatagramsArriveAsOneBufferChains)
{
  const unsigned inUse = IBuf::numBufsInUse();
  RawUdpPeer peer;
  {
    ProtoModUdp udp = makeUdp(peer, 8, 1, 0);
    EXPECT_TRUE(eventually([] { return threadCount("zelt-udp-rx") == 1; }));
    struct sockaddr_in mod = moduleAddr(udp, peer);

    peer.sendTo(mod, "a");
    peer.sendTo(mod, "");  // makes no chain
    peer.sendTo(mod, "bb");
    std::string big(2000, 'z');
    for (size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>(i * 13);
    peer.sendTo(mod, big);

    CTimeout limit = ms(2000);
    BufChain c = udp->pop(&limit, IProtoPort::REL_TIMEOUT);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getLen(), 1u);
    EXPECT_EQ(textOf(c), "a");
    c = udp->pop(&limit, IProtoPort::REL_TIMEOUT);
    ASSERT_TRUE(c);
    EXPECT_EQ(textOf(c), "bb");
    c = udp->pop(&limit, IProtoPort::REL_TIMEOUT);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getLen(), 1u);
    EXPECT_EQ(textOf(c), big.substr(0, 1472));
    CTimeout shortWait = ms(100);
    EXPECT_FALSE(udp->pop(&shortWait, IProtoPort::REL_TIMEOUT));
  }
  EXPECT_TRUE(threadCountSettlesAt("zelt-udp-rx", 0u)) << threadCount("zelt-udp-rx");
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

TEST(ProtoModUdp, FullQueueDropsWithoutStallingTheReceiver)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 2, 1, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  ASSERT_TRUE(eventually(receiversIdle));
  const unsigned inUse = IBuf::numBufsInUse();
  for (int i = 0; i < 10; ++i)
    peer.sendTo(mod, std::string(1, static_cast<char>('0' + i)));
  // Two chains fill the queue; the receiver drops the rest and reads on.
  EXPECT_TRUE(eventually([&] { return IBuf::numBufsInUse() == inUse + 2 && receiversIdle(); }));
  CTimeout limit = ms(2000);
  EXPECT_EQ(textOf(udp->tryPop()), "0");
  EXPECT_EQ(textOf(udp->tryPop()), "1");
  EXPECT_FALSE(udp->tryPop());
  EXPECT_EQ(udp->getRxStats().notTakenDrops, 8u);
  EXPECT_EQ(udp->getRxStats().bufferFullDrops, 0u);

  peer.sendTo(mod, "later");
  BufChain c = udp->pop(&limit, IProtoPort::REL_TIMEOUT);
  ASSERT_TRUE(c);
  EXPECT_EQ(textOf(c), "later");
}

// A receive buffer far too small for a burst: the system drops datagrams,
// and the module learns how many from the next datagram that gets through.
TEST(ProtoModUdp, DatagramsTheSystemDropsAreCounted)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 60000, 2, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  udp->setRxBufferSize(1);  // the system's smallest
  const std::string datagram(1400, 'x');
  int burst = 0;
  for (; burst < 50 && udp->getRxStats().bufferFullDrops == 0; ++burst) {
    for (int i = 0; i < 200; ++i)
      peer.sendTo(mod, datagram);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    peer.sendTo(mod, "after");  // carries the count if the burst's last did not
    eventually([&] { return receiversIdle(); });
  }
  const CProtoModUdp::RxStats s = udp->getRxStats();
  EXPECT_GT(s.bufferFullDrops, 0u) << burst << " bursts";
  EXPECT_EQ(s.notTakenDrops, 0u) << burst << " bursts";
}

TEST(ProtoModUdp, WithoutQueueDatagramsGoToTheModuleAboveOrAreDropped)
{
  const unsigned inUse = IBuf::numBufsInUse();
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 0, 1, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  for (int i = 0; i < 50; ++i)
    peer.sendTo(mod, "dropped");
  // All dropped; only the receiver's next buffer stays in use.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(eventually([&] { return IBuf::numBufsInUse() == inUse + 1; }));
  EXPECT_TRUE(eventually([&] { return udp->getRxStats().notTakenDrops == 50; }));

  // The receiver keeps running: what comes now reaches the module above
  // (after any stragglers of the dropped ones).
  QueueSink sink = CShObj::create<QueueSink>(64);
  udp->addAtPort(sink);
  peer.sendTo(mod, "kept");
  CTimeout limit = ms(2000);
  std::string got;
  for (int i = 0; i < 60 && got != "kept"; ++i) {
    BufChain c = sink->pop(&limit, IProtoPort::REL_TIMEOUT);
    ASSERT_TRUE(c);
    got = textOf(c);
  }
  EXPECT_EQ(got, "kept");
}

// Records the numbers (the first four bytes) of the datagrams it is handed.
class CNumberSink : public IRxBatchSink {
  std::mutex mtx_;
  std::vector<uint32_t> numbers_;

 public:
  unsigned takeBatch(Buf *datagrams, unsigned n, bool) override
  {
    std::lock_guard<std::mutex> guard(mtx_);
    for (unsigned i = 0; i < n; ++i) {
      uint32_t k;
      memcpy(&k, datagrams[i]->getPayload(), sizeof(k));
      numbers_.push_back(k);
      datagrams[i].reset();
    }
    return 0;
  }
  void receiverIdle(bool) override {}
  bool readerArrives() override { return false; }
  std::vector<uint32_t> numbers()
  {
    std::lock_guard<std::mutex> guard(mtx_);
    return numbers_;
  }
};

// A sink that comes while datagrams stream in (as a depacketizer comes
// right after its transport, whose peer already sends) is handed what
// waited in the queue and everything after it: no datagram queued by a
// receiver that looked for the sink a moment before stays behind in the
// queue, where nobody reads any more.
TEST(ProtoModUdp, ASinkThatComesWhileDatagramsArriveGetsThemAll)
{
  const uint32_t N = 100, END = 0xffffffff;
  for (int round = 0; round < 1000; ++round) {
    RawUdpPeer peer;
    ProtoModUdp udp = makeUdp(peer, N + 1, 1, 0);
    udp->setRxBufferSize(8 << 20);
    struct sockaddr_in mod = moduleAddr(udp, peer);
    CNumberSink sink;
    std::atomic<uint32_t> sent(0);
    // Back to back, so that the receiver takes many datagrams per read.
    std::thread sender([&] {
      for (uint32_t k = 0; k < N; ++k) {
        peer.sendTo(mod, std::string(reinterpret_cast<const char *>(&k), sizeof(k)));
        sent.store(k + 1);
      }
    });
    while (sent.load() < 2)
      std::this_thread::yield();
    udp->setRxBatchSink(&sink, 0);
    sender.join();
    // An end mark, until one arrives (it carries the system's drop count).
    bool ended = false;
    for (int ms = 0; ms < 5000 && !ended; ++ms) {
      peer.sendTo(mod, std::string(reinterpret_cast<const char *>(&END), sizeof(END)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::vector<uint32_t> got = sink.numbers();
      ended = !got.empty() && got.back() == END;
    }
    ASSERT_TRUE(ended) << "round " << round;
    std::vector<uint32_t> got = sink.numbers();
    while (!got.empty() && got.back() == END)
      got.pop_back();
    const uint64_t dropped = udp->getRxStats().bufferFullDrops;
    EXPECT_FALSE(udp->tryPop()) << "round " << round;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "round " << round;
    EXPECT_EQ(got.size() + dropped, N) << "round " << round;
    udp->setRxBatchSink(0, 0);
    if (HasFailure())
      break;
  }
}

// A sink whose first idle call waits, as a depacketizer's receiver waits
// for room in its frame queue, until a reader arrives (which makes room)
// or ten seconds have passed.
class CWaitingSink : public IRxBatchSink {
  std::mutex mtx_;
  std::condition_variable cv_;
  bool inside_ = false, readerCame_ = false, waitedOut_ = false, waitedOnce_ = false;

 public:
  unsigned takeBatch(Buf *datagrams, unsigned n, bool) override
  {
    for (unsigned i = 0; i < n; ++i)
      datagrams[i].reset();
    return 0;
  }
  void receiverIdle(bool forReader) override
  {
    std::unique_lock<std::mutex> lock(mtx_);
    if (forReader || waitedOnce_)
      return;
    waitedOnce_ = inside_ = true;
    waitedOut_ = !cv_.wait_for(lock, std::chrono::seconds(10), [this] { return readerCame_; });
    inside_ = false;
  }
  bool readerArrives() override
  {
    std::lock_guard<std::mutex> guard(mtx_);
    readerCame_ = true;
    cv_.notify_all();
    return false;
  }
  bool inside()
  {
    std::lock_guard<std::mutex> guard(mtx_);
    return inside_;
  }
  bool waitedOut()
  {
    std::lock_guard<std::mutex> guard(mtx_);
    return waitedOut_;
  }
};

// A reader that would wait for a receiver inside the sink could wait for
// ever: the receiver may be waiting there for what the reader does. The
// reader returns at once instead (and waits for the sink's output).
TEST(ProtoModUdp, AReaderDoesNotWaitForAReceiverInsideTheSink)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 8, 1, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  CWaitingSink sink;
  udp->setRxBatchSink(&sink, 1000);
  // The receiver, blocked in a read begun before the idle slice was set,
  // takes a datagram; its next read times out and it goes into the sink.
  peer.sendTo(mod, "wake");
  ASSERT_TRUE(eventually([&] { return sink.inside(); }));
  {
    CProtoModUdp::CReaderWaiting waiting(udp.get());
    const CTimeout in100ms(100000);
    EXPECT_FALSE(udp->receiveForReader(udp->getAbsTimeout(&in100ms)));
  }
  EXPECT_FALSE(sink.waitedOut()) << "the reader waited for the receiver in the sink";
  sink.readerArrives();
  ASSERT_TRUE(eventually([&] { return !sink.inside(); }));
  udp->setRxBatchSink(0, 0);
}

TEST(ProtoModUdp, SteadyTrafficDoesNotTouchTheHeap)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 8, 1, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  const std::string reply = "reply";
  BufChain request = chainWith("request");
  std::string got;
  uint8_t data[16];
  CTimeout limit = ms(2000);
  int lost = 0;
  // One exchange: a datagram in through the receiver and the output queue,
  // one out through the gathering send.
  auto exchange = [&] {
    peer.sendTo(mod, reply);
    BufChain c = udp->pop(&limit, IProtoPort::REL_TIMEOUT);
    if (!c || c->extract(data, 0, sizeof(data)) != reply.size())
      ++lost;
    udp->push(request, &limit, IProtoPort::REL_TIMEOUT);
    if (!peer.receive(&got))
      ++lost;
  };
  for (int i = 0; i < 100; ++i)
    exchange();
  startCountingNews(ALL_THREADS);
  for (int i = 0; i < 1000; ++i)
    exchange();
  long news = stopCountingNews();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(news, 0);
}

TEST(ProtoModUdp, PollerSendsEmptyDatagramsFromTheModulePort)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 0, 0, 1);
  EXPECT_TRUE(eventually([] { return threadCount("zelt-udp-poll") == 1; }));
  std::string got;
  struct sockaddr_in from;
  ASSERT_TRUE(peer.receive(&got, &from));
  EXPECT_EQ(got, "");
  udp->tryPush(chainWith("data"));
  struct sockaddr_in dataFrom;
  ASSERT_TRUE(peer.receive(&got, &dataFrom));
  EXPECT_EQ(got, "data");
  EXPECT_EQ(from.sin_port, dataFrom.sin_port);
  ASSERT_TRUE(peer.receive(&got, &from, 2500));
  EXPECT_EQ(got, "");
}

// A socket of another program, even one asking for address reuse, cannot bind
// the module's local port and so cannot take the peer's replies. When run as
// root, a process of another user cannot either.
TEST(ProtoModUdp, OtherSocketsCannotJoinTheModulePort)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 4, 2, 1);
  std::string got;
  struct sockaddr_in from;
  ASSERT_TRUE(peer.receive(&got, &from));  // the poller's datagram names the port
  struct sockaddr_in mine = loopbackAddr(ntohs(from.sin_port));
  mine.sin_addr.s_addr = htonl(INADDR_ANY);

  auto tryBind = [&mine](int option) {
    int sd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(sd, SOL_SOCKET, option, &one, sizeof(one));
    int rc = bind(sd, reinterpret_cast<struct sockaddr *>(&mine), sizeof(mine));
    int err = errno;
    close(sd);
    return rc == 0 ? 0 : err;
  };
  EXPECT_EQ(tryBind(SO_REUSEADDR), EADDRINUSE);

  if (geteuid() != 0)
    return;
  pid_t child = fork();
  if (child == 0) {
    if (setuid(65534))
      _exit(2);  // nobody
    _exit(tryBind(SO_REUSEPORT) == EADDRINUSE ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user joined the port";
}

TEST(ProtoModUdp, NoPollerWithoutAPositivePeriod)
{
  RawUdpPeer peer;
  for (int pollSecs : {0, -1}) {
    ProtoModUdp udp = makeUdp(peer, 0, 0, pollSecs);
    EXPECT_EQ(threadCount("zelt-udp-poll"), 0u);
    std::string got;
    EXPECT_FALSE(peer.receive(&got, 0, 200));
  }
}

TEST(ProtoModUdp, DescribesItself)
{
  struct sockaddr_in dest = loopbackAddr(8192);
  ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, 0, 0, 0);
  EXPECT_EQ(udp->getDestPort(), 8192u);
  EXPECT_STREQ("UDP", udp->getName());

  FILE *f = tmpfile();
  udp->dumpInfo(f);
  rewind(f);
  char line[64] = {0};
  ASSERT_TRUE(fgets(line, sizeof(line), f));
  EXPECT_STREQ("CProtoModUdp:\n", line);
  fclose(f);

  expectError<InternalError>([&] { CShObj::clone(udp); }, "clone not implemented");
}

TEST(ProtoModUdp, SocketSetupFailureCarriesTheSystemText)
{
  struct sockaddr_in dest = loopbackAddr(8192);
  dest.sin_family = AF_UNIX;
  expectError<IOError>([&] { CShObj::create<ProtoModUdp>(&dest, 0, 1, 1); },
                       std::string("connect failed : ") + strerror(EAFNOSUPPORT));
}

// The peers of the two tests below come back on their port: one the system
// does not hand out for port 0, so that no other test takes it meanwhile.
TEST(ProtoModUdp, RefusedDatagramDoesNotPauseTheReceiver)
{
  std::unique_ptr<RawUdpPeer> peer(new RawUdpPeer(deadUdpPort()));
  const uint16_t peerPort = peer->port();
  ProtoModUdp udp = makeUdp(*peer, 4, 1, 0);
  struct sockaddr_in mod = moduleAddr(udp, *peer);

  // The peer goes away (as hardware does when it restarts): the next
  // datagram is refused, and the refusal is reported on the receiver.
  peer.reset();
  udp->tryPush(chainWith("nobody there"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  peer.reset(new RawUdpPeer(peerPort));
  peer->sendTo(mod, "back again");
  CTimeout limit = ms(2000);
  BufChain c = udp->pop(&limit, IProtoPort::REL_TIMEOUT);
  ASSERT_TRUE(c);
  EXPECT_EQ(textOf(c), "back again");
}

TEST(ProtoModUdp, EarlierRefusalDoesNotDropTheNextSend)
{
  std::unique_ptr<RawUdpPeer> peer(new RawUdpPeer(deadUdpPort()));
  const uint16_t peerPort = peer->port();
  ProtoModUdp udp = makeUdp(*peer, 0, 0, 0);
  moduleAddr(udp, *peer);
  peer.reset();
  udp->tryPush(chainWith("nobody there"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  peer.reset(new RawUdpPeer(peerPort));
  udp->tryPush(chainWith("after restart"));
  std::string got;
  ASSERT_TRUE(peer->receive(&got));
  EXPECT_EQ(got, "after restart");
}

// Sends datagrams to `to` as fast as it can until stopped.
class Flooder {
  std::atomic<bool> stop_;
  std::thread thread_;

 public:
  explicit Flooder(struct sockaddr_in to) : stop_(false)
  {
    thread_ = std::thread([this, to] {
      int sd = socket(AF_INET, SOCK_DGRAM, 0);
      char payload[512] = {0};
      while (!stop_)
        sendto(sd, payload, sizeof(payload), MSG_DONTWAIT, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
      close(sd);
    });
  }
  ~Flooder()
  {
    stop_ = true;
    thread_.join();
  }
};

TEST(ProtoModUdp, RepeatedCreateAndDestroyUnderTrafficIsPromptAndLeakFree)
{
  const unsigned inUse = IBuf::numBufsInUse();
  RawUdpPeer peer;
  for (int round = 0; round < 10; ++round) {
    ProtoModUdp udp = makeUdp(peer, 4, 2, 1);
    struct sockaddr_in mod = moduleAddr(udp, peer);
    Flooder flood(mod);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    BufChain held = udp->tryPop();  // a chain that outlives the module
    Clock::time_point t0 = Clock::now();
    udp.reset();
    EXPECT_LT(msSince(t0), 1000.0) << "round " << round;
  }
  EXPECT_TRUE(threadCountSettlesAt("zelt-udp-rx", 0u)) << threadCount("zelt-udp-rx");
  EXPECT_TRUE(threadCountSettlesAt("zelt-udp-poll", 0u)) << threadCount("zelt-udp-poll");
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

// An ICMP "destination unreachable" message with the given code about a
// datagram from `local` to `remote`, as a router or firewall sends it: a
// hard error that the connected socket at `local` reports on its next read
// or send. False when raw sockets are not permitted (CAP_NET_RAW).
bool injectUnreachable(uint8_t code, const struct sockaddr_in &local, const struct sockaddr_in &remote)
{
  int sd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (sd < 0)
    return false;
  uint8_t pkt[8 + 20 + 8] = {0};
  pkt[0] = 3;  // destination unreachable
  pkt[1] = code;
  uint8_t *ip = pkt + 8;
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  memcpy(ip + 12, &local.sin_addr, 4);
  memcpy(ip + 16, &remote.sin_addr, 4);
  uint8_t *udp = ip + 20;
  memcpy(udp, &local.sin_port, 2);
  memcpy(udp + 2, &remote.sin_port, 2);
  udp[5] = 8;
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof(pkt); i += 2)
    sum += (pkt[i] << 8) | pkt[i + 1];
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  uint16_t check = htons(static_cast<uint16_t>(~sum));
  memcpy(pkt + 2, &check, 2);
  struct sockaddr_in to = loopbackAddr(0);
  bool ok = sendto(sd, pkt, sizeof(pkt), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) == sizeof(pkt);
  close(sd);
  return ok;
}

// The codes firewalls and routers send, with the error the system reports.
const struct Unreachable {
  uint8_t code;
  int err;
} UNREACHABLE[] = {{2, ENOPROTOOPT} /* protocol */,
                   {10, EHOSTUNREACH} /* host prohibited */,
                   {13, EHOSTUNREACH} /* communication prohibited */};

// The reports reach the last socket bound to the module's port: with
// receivers, a receiver; without, the sending socket.
TEST(ProtoModUdp, UnreachableReportsAreReadPastAtOnce)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 4, 1, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  for (const Unreachable &u : UNREACHABLE) {
    SCOPED_TRACE("code " + std::to_string(u.code));
    testing::internal::CaptureStderr();
    if (!injectUnreachable(u.code, mod, peer.addr())) {
      testing::internal::GetCapturedStderr();
      GTEST_SKIP() << "raw sockets not permitted";
    }
    ASSERT_TRUE(eventually([&] { return receiversIdle(); }));
    peer.sendTo(mod, "right after the report");
    CTimeout limit = ms(2000);
    EXPECT_EQ("right after the report", textOf(udp->pop(&limit, IProtoPort::REL_TIMEOUT)));
    EXPECT_EQ(std::string("rx thread: ") + strerror(u.err) + "\n", testing::internal::GetCapturedStderr())
        << "the receiver saw the report";
  }
}

TEST(ProtoModUdp, UnreachableReportDoesNotDropTheNextSend)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 0, 0, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  for (const Unreachable &u : UNREACHABLE) {
    SCOPED_TRACE("code " + std::to_string(u.code));
    if (!injectUnreachable(u.code, mod, peer.addr()))
      GTEST_SKIP() << "raw sockets not permitted";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testing::internal::CaptureStderr();
    udp->tryPush(chainWith("after the report"));
    std::string got;
    EXPECT_TRUE(peer.receive(&got, 0, 2000));
    EXPECT_EQ("after the report", got);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
}

// An error that every read reports again (here a receive time-out set on
// the receiver's socket from outside) makes the receiver pause: destroying
// the module must not wait for the pause to end.
TEST(ProtoModUdp, DestructionInterruptsTheReceiverErrorPause)
{
  RawUdpPeer peer;
  ProtoModUdp udp = makeUdp(peer, 4, 1, 0);
  struct sockaddr_in mod = moduleAddr(udp, peer);
  // The receiver's socket: the blocking one on the module's port.
  int rx = -1;
  for (int fd = 0; fd < 1024 && rx < 0; ++fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0 &&
        a.sin_family == AF_INET && a.sin_port == mod.sin_port)
      rx = fd;
  }
  ASSERT_GE(rx, 0);
  struct timeval tv = {0, 1000};
  ASSERT_EQ(0, setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
  testing::internal::CaptureStderr();
  // Wakes the receiver, whose next read then times out.
  peer.sendTo(mod, "wake up");
  CTimeout limit = ms(2000);
  EXPECT_EQ("wake up", textOf(udp->pop(&limit, IProtoPort::REL_TIMEOUT)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer.sendTo(mod, "during the pause");
  CTimeout shortWait = ms(300);
  EXPECT_FALSE(udp->pop(&shortWait, IProtoPort::REL_TIMEOUT)) << "the receiver pauses";

  Clock::time_point t0 = Clock::now();
  udp.reset();
  EXPECT_LT(msSince(t0), 1000.0);
  EXPECT_EQ(std::string("rx thread: ") + strerror(EAGAIN) + "\n", testing::internal::GetCapturedStderr());
}

// Shared between a test and a module that blocks in pushDown.
struct Gate {
  std::mutex mtx_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class CBlockingSink : public CProtoMod {
  boost::shared_ptr<Gate> gate_;

 public:
  CBlockingSink(Key &k, boost::shared_ptr<Gate> gate) : CProtoMod(k, 0), gate_(gate) {}
  const char *getName() const override { return "BLOCK"; }

  bool pushDown(BufChain, const CTimeout *) override
  {
    std::unique_lock<std::mutex> lock(gate_->mtx_);
    gate_->entered_ = true;
    gate_->cv_.notify_all();
    gate_->cv_.wait(lock, [this] { return gate_->open_; });
    return false;
  }
};
typedef boost::shared_ptr<CBlockingSink> BlockingSink;

TEST(ProtoModUdp, StackReleasedWhileAReceiverDeliversWindsDownOnThatReceiver)
{
  const unsigned inUse = IBuf::numBufsInUse();
  testing::internal::CaptureStderr();
  RawUdpPeer peer;
  boost::shared_ptr<Gate> gate(new Gate);
  boost::weak_ptr<CProtoModUdp> watch;
  {
    ProtoModUdp udp = makeUdp(peer, 0, 2, 1);
    watch = udp;
    struct sockaddr_in mod = moduleAddr(udp, peer);
    BlockingSink sink = CShObj::create<BlockingSink>(gate);
    udp->addAtPort(sink);
    udp.reset();  // the sink holds the stack now

    peer.sendTo(mod, "in flight");
    std::unique_lock<std::mutex> lock(gate->mtx_);
    ASSERT_TRUE(gate->cv_.wait_for(lock, std::chrono::seconds(2), [&] { return gate->entered_; }));
  }
  // Only the receiver still refers to the sink; once it returns, the last
  // handles to the sink and the UDP module go on the receiver's thread.
  {
    std::lock_guard<std::mutex> lock(gate->mtx_);
    gate->open_ = true;
  }
  gate->cv_.notify_all();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(eventually([] { return threadCount("zelt-udp-rx") == 0 && threadCount("zelt-udp-poll") == 0; }));
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
  // A worker cannot join itself; it must not have tried.
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
