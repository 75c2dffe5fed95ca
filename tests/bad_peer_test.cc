// Register traffic against a misbehaving board: zelt-sim sends random
// garbage and oversized datagrams in front of replies, sends some replies to
// the wrong client and floods every reply with copies, more than a client's
// queue takes. The clients must keep serving the good traffic (every value
// right, every write in memory), drop the bad and count every datagram they
// dropped, and keep the buffers in use bounded; once everything is gone the
// buffers and objects are back where they started.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hw_kit.h"
#include "hw_kit_traffic.h"
#include "lockfree_tsan_suppressions.h"
#include "printed.h"
#include "tail_request.h"
#include "zelt_api_user.h"
#include "zelt_buf.h"
#include "zelt_noqvl_dev.h"
#include "zelt_proto_mod_tkvmux.h"
#include "zelt_proto_mod_udp.h"
#include "zelt_udp_tkv_address.h"

namespace {

typedef INoQvlDev::ProtocolVersion Version;

const uint64_t SLICE = 256;
const unsigned DEVICES = 2;
const unsigned CHANNELS = 4;  // per device and protocol version
const uint64_t MEM_SIZE = DEVICES * 2 * CHANNELS * SLICE;
const unsigned PAIRS = 250;  // write-then-read pairs per channel
// More copies than a client's queue (4 places) takes.
const unsigned FLOOD = 20;
// Sanitizer builds on a loaded machine answer slowly: room for many
// expiries in a row.
const unsigned RETRIES = 40;
// The UDP modules' and ports' queues hold far fewer; anything near this
// would mean that received datagrams pile up somewhere.
const unsigned MAX_BUFS_IN_USE = 1024;

typedef boost::shared_ptr<CUdpTKVAddressImpl> TKVAddress;

TKVAddress tkvAddress(const NoQvlDevImpl &dev, const char *name)
{
  return boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(dev->getAddress(name));
}

// The drops the UDP module of a client's stack counted: every datagram that
// the multiplexer could not route or a channel's queue could not take.
unsigned long long udpNotTaken(const TKVAddress &addr)
{
  ProtoMod udp = addr->getProtoStack()->getProtoMod()->getUpstreamProtoMod();
  return boost::static_pointer_cast<CProtoModUdp>(udp)->getRxStats().notTakenDrops;
}

// Replies still waiting in a channel's queue, taken out.
unsigned long long takeQueuedReplies(const TKVAddress &addr)
{
  unsigned long long n = 0;
  while (addr->getProtoStack()->tryPop())
    ++n;
  return n;
}

// The reply to a read of one word: header echoed, data, status 0.
Datagram oneWordReply(const Datagram &req, Version v, const Datagram &data = Datagram(4, 0))
{
  size_t header = v == INoQvlDev::TKV_UDP_V1 ? 12 : 8;
  return Datagram(req.begin(), req.begin() + header) + data + Datagram(4, 0);
}

// Sum of the drop counts over clients: the channel's counts of each, the
// stack's of one client per stack.
struct DropTotals {
  unsigned long long foreign = 0, malformed = 0, queueFull = 0, unroutable = 0, receiveBufferFull = 0;

  void addChannel(const CUdpTKVAddressImpl::DropStats &s)
  {
    foreign += s.foreignReplies;
    malformed += s.malformedReplies;
    queueFull += s.queueFull;
  }
  void addStack(const CUdpTKVAddressImpl::DropStats &s)
  {
    unroutable += s.unroutable;
    receiveBufferFull += s.receiveBufferFull;
  }
  unsigned long long all() const { return foreign + malformed + queueFull + unroutable + receiveBufferFull; }
};

// A channel that joins a stack once the simulator is gone and reads one word
// from a hand-driven peer on the simulator's port. Its reply comes behind
// every datagram the simulator sent to that stack, so the stack's receiver
// has handed all of them on when the read returns, and the system's count
// of datagrams it dropped for that socket (which arrives with the next
// datagram) has been taken.
void flushStack(const NoQvlDevImpl &dev, Version v, RawUdpPeer *peer, const char *name, uint8_t vc)
{
  dev->addAtAddress(IField::create(name, 4), v, peer->port(), 100000, RETRIES, vc);
  Path path = dev->findByName(name);
  std::future<void> read = std::async(std::launch::async, [&] {
    Datagram d(4);
    readTail(path, 4, d.data(), 0);
  });
  // Every request gets its answer, a resent one too (only channels of this
  // kind send now).
  while (read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    std::optional<Datagram> req = peer->receive(20);
    if (req && req->size() >= 16)
      peer->reply(oneWordReply(*req, v));
  }
  read.get();
}

}  // namespace

TEST(BadPeer, GarbageMisdirectionAndFloodsLeaveGoodTrafficIntactAndMemoryBounded)
{
  const unsigned bufsAtStart = IBuf::numBufsInUse();
  const uint32_t objectsAtStart = ZeltObjCounter::getSum();
  ScratchDir dir;
  SimProcess sim({"--v1", "0", "--v2", "0", "--mem-size", std::to_string(MEM_SIZE), "--mem-file", dir.file("mem"),
                  "--seed", "4", "--garbage-replies", "0.3", "--oversized-replies", "0.1", "--misdirect-replies", "0.1",
                  "--flood", std::to_string(FLOOD)});
  MappedFile mem(dir.file("mem"));
  unsigned long long retries = 0, transactions = 0, leftInQueues = 0;
  DropTotals drops;
  unsigned largestBufsInUse = 0;
  std::string out;
  {
    std::vector<NoQvlDevImpl> devs;
    std::vector<std::unique_ptr<TrafficChannel>> channels;
    for (unsigned d = 0; d < DEVICES; ++d) {
      devs.push_back(boost::dynamic_pointer_cast<CNoQvlDevImpl>(
          INoQvlDev::create(("board" + std::to_string(d)).c_str(), "127.0.0.1")));
      for (unsigned v = 0; v < 2; ++v)
        for (unsigned vc = 0; vc < CHANNELS; ++vc) {
          std::string name = "c" + std::to_string(v) + "_" + std::to_string(vc);
          devs.back()->addAtAddress(IField::create(name.c_str(), MEM_SIZE),
                                    v ? INoQvlDev::TKV_UDP_V2 : INoQvlDev::TKV_UDP_V1, sim.port(v), 1000, RETRIES,
                                    static_cast<uint8_t>(vc));
          channels.emplace_back(new TrafficChannel(devs.back()->findByName(name.c_str()),
                                                   tkvAddress(devs.back(), name.c_str()), SLICE * channels.size(),
                                                   SLICE));
          // Replies are told apart by their identifier alone: the boards'
          // identifiers lie far apart, so that a reply that reaches the wrong
          // board is foreign there rather than taken for its own.
          for (unsigned k = 0; k < d * (1u << 20); ++k)
            channels.back()->addr->getTid();
        }
    }
    std::atomic<bool> done(false);
    std::thread sampler([&] {
      while (!done) {
        largestBufsInUse = std::max(largestBufsInUse, IBuf::numBufsInUse());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> threads;
    for (size_t i = 0; i < channels.size(); ++i)
      threads.emplace_back(driveWriteReadPairs, channels[i].get(), PAIRS, 8, static_cast<unsigned>(7 + i));
    for (std::thread &t : threads)
      t.join();
    done = true;
    sampler.join();
    for (const std::unique_ptr<TrafficChannel> &ch : channels) {
      SCOPED_TRACE(ch->path->toString());
      EXPECT_EQ(ch->wrongReads, 0u);
      EXPECT_EQ(ch->failures, 0u) << ch->firstError;
      EXPECT_EQ(mem.peek(ch->base, SLICE), ch->model);
      retries += ch->addr->getNumRetries();
      transactions += ch->transactions;
    }

    ASSERT_EQ(WEXITSTATUS(sim.stop()), 0);
    out = sim.output();
    const uint8_t FLUSH_VC = CHANNELS;
    const char *flushName[2] = {"flush_v1", "flush_v2"};
    for (unsigned v = 0; v < 2; ++v) {
      RawUdpPeer peer(sim.port(v));
      for (const NoQvlDevImpl &dev : devs)
        flushStack(dev, v ? INoQvlDev::TKV_UDP_V2 : INoQvlDev::TKV_UDP_V1, &peer, flushName[v], FLUSH_VC);
    }
    for (size_t i = 0; i < channels.size(); ++i) {
      const TKVAddress &addr = channels[i]->addr;
      leftInQueues += takeQueuedReplies(addr);
      drops.addChannel(addr->getDropStats());
      if (i % CHANNELS == 0) {
        // The first channel of a stack: the stack's counts, which must
        // account for every datagram its UDP module saw refused.
        SCOPED_TRACE(channels[i]->path->toString());
        CUdpTKVAddressImpl::DropStats stack = addr->getDropStats();
        TKVAddress flush = tkvAddress(devs[i / (2 * CHANNELS)], flushName[i / CHANNELS % 2]);
        unsigned long long queueFull = flush->getDropStats().queueFull;
        for (size_t j = i; j < i + CHANNELS; ++j)
          queueFull += channels[j]->addr->getDropStats().queueFull;
        EXPECT_EQ(udpNotTaken(addr), stack.unroutable + queueFull);
        drops.addStack(stack);
      }
    }
  }
  const unsigned long long sent = simCounter(out, "sent"), oversized = simCounter(out, "oversized"),
                           garbage = simCounter(out, "garbage");
  EXPECT_GT(garbage, 0u);
  EXPECT_GT(oversized, 0u);
  EXPECT_GT(simCounter(out, "flooded"), 0u);
  // A reply sent to the other board is lost to its own client.
  EXPECT_GE(retries, simCounter(out, "misdirected"));
  // Every datagram the simulator sent completed one transaction, was counted
  // as dropped in exactly one place, or still waited in a channel's queue.
  EXPECT_EQ(transactions + drops.all() + leftInQueues, sent)
      << transactions << " transactions, " << leftInQueues << " left in queues, drops: " << drops.foreign
      << " foreign, " << drops.malformed << " malformed, " << drops.queueFull << " queue full, " << drops.unroutable
      << " unroutable, " << drops.receiveBufferFull << " receive buffer full";
  // Oversized datagrams are never routed; of the garbage, what is not
  // longer than a message and happens to carry a VC in use is.
  EXPECT_GE(drops.unroutable, oversized);
  EXPECT_LE(drops.unroutable, oversized + garbage);
  EXPECT_LE(largestBufsInUse, MAX_BUFS_IN_USE);
  EXPECT_EQ(IBuf::numBufsInUse(), bufsAtStart);
  EXPECT_EQ(ZeltObjCounter::getSum(), objectsAtStart);
  printf(
      "bad peer: %llu garbage, %llu oversized, %llu misdirected, %llu flood copies; %llu retries; at most %u "
      "buffers in use\n",
      garbage, oversized, simCounter(out, "misdirected"), simCounter(out, "flooded"), retries, largestBufsInUse);
  printf(
      "bad peer: %llu sent, %llu transactions, %llu left in queues; dropped %llu foreign, %llu malformed, "
      "%llu queue full, %llu unroutable, %llu receive buffer full\n",
      sent, transactions, leftInQueues, drops.foreign, drops.malformed, drops.queueFull, drops.unroutable,
      drops.receiveBufferFull);
}

// One client against a hand-driven peer (V1, where a datagram can be routed
// yet too short for an identifier): each kind of bad datagram lands in its
// own count, and the good reply behind them still completes the read.
TEST(BadPeer, EachBadDatagramIsCountedWhereItWasDropped)
{
  const Version v = INoQvlDev::TKV_UDP_V1;
  RawUdpPeer peer;
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("board", "127.0.0.1"));
  dev->addAtAddress(IField::create("r", 1024), v, peer.port(), 200000, RETRIES, 0);
  Path path = dev->findByName("r");
  TKVAddress addr = tkvAddress(dev, "r");
  auto readWord = [&] {
    return std::async(std::launch::async, [&] {
      Datagram d(4);
      readTail(path, 4, d.data(), 0);
      return d;
    });
  };
  // The request of transaction tid; a resent one of an earlier transaction
  // (its waits are short once round trips have been measured) is passed over.
  auto request = [&](uint32_t tid) {
    for (;;) {
      std::optional<Datagram> req = peer.receive();
      if (!req) {
        ADD_FAILURE() << "no request " << tid;
        return Datagram(20, 0);
      }
      if ((beWordAt(*req, 4) & 0xffffff) == tid)
        return *req;
    }
  };

  std::future<Datagram> read = readWord();
  Datagram req = request(1);
  peer.reply(beWords({0, 0x777, 0, 0, 0}));                // another transaction's identifier
  peer.reply(Datagram(6, 0));                              // channel 0, but no whole identifier word
  peer.reply(beWords({9u << 24, 9u << 24 | 1, 0, 0, 0}));  // a channel without a client
  peer.reply(Datagram(3, 0));                              // too short for a channel
  peer.reply(Datagram(1500, 0));                           // larger than any message
  peer.reply(oneWordReply(req, v, Datagram{1, 2, 3, 4}));
  EXPECT_EQ(read.get(), Datagram({4, 3, 2, 1}));
  CUdpTKVAddressImpl::DropStats s = addr->getDropStats();
  EXPECT_EQ(s.foreignReplies, 1u);
  EXPECT_EQ(s.malformedReplies, 1u);
  EXPECT_EQ(s.unroutable, 3u);
  EXPECT_EQ(s.queueFull, 0u);

  // A reply of the wrong size fails its transaction and is counted too.
  testing::internal::CaptureStdout();
  read = readWord();
  peer.reply(oneWordReply(request(2), v) + Datagram(4, 0));
  EXPECT_THROW(read.get(), IOError);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(addr->getDropStats().malformedReplies, 2u);

  // Copies of a reply beyond the first: each found the queue full or was
  // skipped as foreign, by the time the next transaction's reply is taken.
  s = addr->getDropStats();
  read = readWord();
  Datagram reply = oneWordReply(request(3), v);
  for (unsigned i = 0; i <= FLOOD; ++i)
    peer.reply(reply);
  read.get();
  // The peer answers the next request once: its reply must not reach the
  // channel while copies still fill the queue. By now each copy either found
  // the queue full or waits in it.
  ASSERT_TRUE(
      eventually([&] { return addr->getDropStats().queueFull - s.queueFull >= FLOOD - CTKVPort::QUEUE_DEPTH; }, 10000))
      << "copies found the queue full: " << addr->getDropStats().queueFull - s.queueFull;
  read = readWord();
  peer.reply(oneWordReply(request(4), v));
  read.get();
  CUdpTKVAddressImpl::DropStats after = addr->getDropStats();
  EXPECT_EQ(after.foreignReplies + after.queueFull - s.foreignReplies - s.queueFull, FLOOD);
  EXPECT_EQ(udpNotTaken(addr), after.unroutable + after.queueFull);

  std::string dump = printed([&](FILE *f) { addr->dump(f); });
  char line[80];
  snprintf(line, sizeof(line), "\n  %-32s: %8llu\n", "Foreign transaction identifier",
           static_cast<unsigned long long>(after.foreignReplies));
  EXPECT_NE(std::string::npos, dump.find(line)) << dump;
}
