// Several transactions in flight on one register client: threads on one
// address overlap, each getting its own reply whatever the order replies
// come in; the window bounds what is in flight; a transfer of several
// pieces sends them together; on a lossy link with duplicates no value is
// wrong; and teardown while callers wait is clean.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hw_kit.h"
#include "hw_kit_traffic.h"
#include "lockfree_tsan_suppressions.h"
#include "tail_request.h"
#include "zelt_api_user.h"
#include "zelt_error.h"
#include "zelt_noqvl_dev.h"
#include "zelt_udp_tkv_address.h"

namespace {

typedef INoQvlDev::ProtocolVersion Version;

const uint64_t MEM_SIZE = 65536;

std::string versionName(const testing::TestParamInfo<Version> &info)
{
  return info.param == INoQvlDev::TKV_UDP_V1 ? "V1" : "V2";
}

// A peer with a memory: answers the requests it is given, in any order.
class MemoryPeer {
  Version v_;
  Datagram mem_;

  bool v1() const { return v_ == INoQvlDev::TKV_UDP_V1; }
  uint32_t wordAt(const Datagram &d, size_t off) const { return v1() ? beWordAt(d, off) : leWordAt(d, off); }
  size_t headerBytes() const { return v1() ? 12 : 8; }
  // A memory image as data words, or back: reversed per word in V1.
  Datagram swapped(Datagram image) const
  {
    if (v1())
      for (size_t i = 0; i + 3 < image.size(); i += 4) {
        std::swap(image[i], image[i + 3]);
        std::swap(image[i + 1], image[i + 2]);
      }
    return image;
  }

 public:
  RawUdpPeer udp;

  MemoryPeer(Version v) : v_(v), mem_(MEM_SIZE)
  {
    for (size_t i = 0; i < mem_.size(); ++i)
      mem_[i] = static_cast<uint8_t>(i * 7 + i / 256);
  }
  const Datagram &memory() const { return mem_; }
  uint32_t tidOf(const Datagram &req) const { return wordAt(req, v1() ? 4 : 0) & 0xffffff; }

  // The requests that arrive within timeoutMs each, up to n.
  std::vector<Datagram> requests(size_t n, int timeoutMs = 2000)
  {
    std::vector<Datagram> got;
    while (got.size() < n)
      if (std::optional<Datagram> d = udp.receive(timeoutMs))
        got.push_back(*d);
      else
        break;
    return got;
  }

  // Executes req on the memory and sends its reply.
  void serve(const Datagram &req)
  {
    const size_t at = headerBytes();
    ASSERT_GE(req.size(), at + 8);
    const uint32_t addr = wordAt(req, at - 4);
    const bool isWrite = addr & 0x40000000;
    const size_t byteAt = 4 * size_t(addr & 0x3fffffff);
    const size_t bytes = isWrite ? req.size() - at - 4 : 4 * size_t(wordAt(req, at) + 1);
    ASSERT_LE(byteAt + bytes, mem_.size());
    if (isWrite) {
      Datagram image = swapped(Datagram(req.begin() + at, req.begin() + at + bytes));
      std::copy(image.begin(), image.end(), mem_.begin() + byteAt);
    }
    Datagram head(req.begin(), req.begin() + at);
    Datagram status = v1() ? beWords({0}) : leWords({0});
    udp.reply(head + swapped(Datagram(mem_.begin() + byteAt, mem_.begin() + byteAt + bytes)) + status);
  }
  // Serves what arrives until nothing comes for timeoutMs.
  void serveAll(int timeoutMs = 300)
  {
    while (std::optional<Datagram> d = udp.receive(timeoutMs))
      serve(*d);
  }
};

struct Board {
  NoQvlDevImpl dev;
  Path path;
  boost::shared_ptr<CUdpTKVAddressImpl> addr;

  Board(Version v, uint16_t port, unsigned inFlight, unsigned timeoutUs = 2000000, unsigned retries = 2)
      : dev(boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1")))
  {
    dev->addAtAddress(IField::create("mem", MEM_SIZE), v, port, timeoutUs, retries, 0, inFlight);
    path = dev->findByName("mem");
    addr = boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(dev->getAddress("mem"));
  }
  Datagram read(uint64_t off, unsigned n) const
  {
    Datagram d(n);
    readTail(path, n, d.data(), off);
    return d;
  }
};

class InFlight : public testing::TestWithParam<Version> {};

// Eight threads read one word each. All eight requests are out before any
// reply; the replies come in reverse order, and every thread gets its own.
TEST_P(InFlight, ThreadsOnOneAddressOverlapAndEachGetsItsOwnReply)
{
  MemoryPeer peer(GetParam());
  Board b(GetParam(), peer.udp.port(), 16);
  EXPECT_EQ(b.addr->getInFlight(), 16u);
  const unsigned THREADS = 8;
  std::vector<std::future<Datagram> > reads;
  for (unsigned i = 0; i < THREADS; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] { return b.read(64 * i + 4, 4); }));
  std::vector<Datagram> reqs = peer.requests(THREADS);
  ASSERT_EQ(reqs.size(), THREADS) << "the threads wait for their replies together";
  std::reverse(reqs.begin(), reqs.end());
  for (const Datagram &r : reqs)
    peer.serve(r);
  for (unsigned i = 0; i < THREADS; ++i) {
    const size_t at = 64 * i + 4;
    EXPECT_EQ(reads[i].get(), Datagram(peer.memory().begin() + at, peer.memory().begin() + at + 4)) << i;
  }
  EXPECT_EQ(b.addr->getNumReads(), THREADS);
  EXPECT_EQ(b.addr->getDropStats().foreignReplies, 0u);
}

// With a window of 3, six threads have three requests out; each reply lets
// one more go.
TEST_P(InFlight, TheWindowBoundsTheTransactionsInFlight)
{
  MemoryPeer peer(GetParam());
  Board b(GetParam(), peer.udp.port(), 3);
  std::vector<std::future<Datagram> > reads;
  for (unsigned i = 0; i < 6; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] { return b.read(8 * i, 4); }));
  std::vector<Datagram> reqs = peer.requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(peer.requests(1, 200).empty()) << "a fourth transaction left while three were in flight";
  peer.serve(reqs[1]);
  std::vector<Datagram> next = peer.requests(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(peer.requests(1, 100).empty());
  peer.serve(reqs[0]);
  peer.serve(reqs[2]);
  peer.serve(next[0]);
  peer.serveAll();
  for (unsigned i = 0; i < 6; ++i)
    EXPECT_EQ(reads[i].get(), Datagram(peer.memory().begin() + 8 * i, peer.memory().begin() + 8 * i + 4)) << i;
}

// A read of 4 pieces sends them all before the first reply; a window of 2
// keeps two out. Replies in any order fill the right places.
TEST_P(InFlight, ALargeTransferKeepsItsPiecesInFlightWithinTheWindow)
{
  struct Case {
    unsigned window;
    size_t outAtOnce;
  } cases[] = {{16, 4}, {2, 2}};
  for (const Case &k : cases) {
    SCOPED_TRACE("window " + std::to_string(k.window));
    MemoryPeer peer(GetParam());
    Board b(GetParam(), peer.udp.port(), k.window);
    const uint64_t off = 2;
    const unsigned n = 4000;  // pieces of 1022, 1024, 1024 and 930 bytes
    std::future<Datagram> read = std::async(std::launch::async, [&] { return b.read(off, n); });
    std::vector<Datagram> reqs = peer.requests(k.outAtOnce);
    ASSERT_EQ(reqs.size(), k.outAtOnce);
    EXPECT_TRUE(peer.requests(1, 150).empty());
    std::vector<uint32_t> tids;
    for (const Datagram &r : reqs)
      tids.push_back(peer.tidOf(r));
    EXPECT_TRUE(std::is_sorted(tids.begin(), tids.end())) << "pieces leave in order";
    std::reverse(reqs.begin(), reqs.end());
    for (const Datagram &r : reqs)
      peer.serve(r);
    peer.serveAll();
    EXPECT_EQ(read.get(), Datagram(peer.memory().begin() + off, peer.memory().begin() + off + n));
    EXPECT_EQ(b.addr->getNumReads(), 1u);
  }
}

// A piece without reply is retried with its identifier while the others
// complete; a piece that never gets one fails the transfer, and its late
// reply is counted as foreign.
TEST_P(InFlight, APieceIsRetriedAloneAndAFailedOneFailsTheTransfer)
{
  MemoryPeer peer(GetParam());
  Board b(GetParam(), peer.udp.port(), 16, 50000, 1);
  const unsigned n = 3 * 1024;
  std::future<Datagram> read = std::async(std::launch::async, [&] { return b.read(0, n); });
  std::vector<Datagram> reqs = peer.requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  peer.serve(reqs[0]);
  peer.serve(reqs[2]);
  std::vector<Datagram> retry = peer.requests(1);
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(toHex(retry[0]), toHex(reqs[1])) << "the retry repeats its datagram";
  peer.serve(retry[0]);
  EXPECT_EQ(read.get(), Datagram(peer.memory().begin(), peer.memory().begin() + n));

  read = std::async(std::launch::async, [&] { return b.read(0, n); });
  reqs = peer.requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  peer.serve(reqs[0]);
  peer.serve(reqs[1]);
  // The third piece gets no reply, nor does its retry.
  EXPECT_EQ(peer.requests(1).size(), 1u);
  EXPECT_THROW(read.get(), IOError);
  // Late replies to the failed piece: foreign to whatever comes next.
  peer.serve(reqs[2]);
  peer.serve(reqs[2]);
  std::future<Datagram> next = std::async(std::launch::async, [&] { return b.read(0, 4); });
  peer.serveAll(200);
  EXPECT_EQ(next.get(), Datagram(peer.memory().begin(), peer.memory().begin() + 4));
  EXPECT_EQ(b.addr->getDropStats().foreignReplies, 2u);
}

INSTANTIATE_TEST_SUITE_P(Versions, InFlight, testing::Values(INoQvlDev::TKV_UDP_V1, INoQvlDev::TKV_UDP_V2),
                         versionName);

// Eight threads on one address of each version, on a link losing a fifth of
// the requests and of the replies and duplicating a tenth, writing and
// reading back transfers of up to 600 words (three pieces): no value read is
// wrong, every write reached the memory.
TEST(InFlightLossy, ThreadsAndPipelinedTransfersLoseNothing)
{
  ScratchDir dir;
  const unsigned THREADS = 8;
  const uint64_t SLICE = 4096;
  SimProcess sim({"--v1", "0", "--v2", "0", "--mem-size", std::to_string(2 * THREADS * SLICE), "--mem-file",
                  dir.file("mem"), "--seed", "29", "--drop-requests", "0.2", "--drop-replies", "0.2",
                  "--duplicate-replies", "0.1", "--gap-us", "300"});
  MappedFile mem(dir.file("mem"));
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("lossy", "127.0.0.1"));
  std::vector<std::unique_ptr<TrafficChannel> > channels;
  for (unsigned v = 0; v < 2; ++v) {
    const char *name = v ? "v2" : "v1";
    dev->addAtAddress(IField::create(name, 2 * THREADS * SLICE), v ? INoQvlDev::TKV_UDP_V2 : INoQvlDev::TKV_UDP_V1,
                      sim.port(v), 1000, 30, 0, 8);
    for (unsigned i = 0; i < THREADS; ++i)
      channels.emplace_back(new TrafficChannel(dev->findByName(name),
                                               boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(dev->getAddress(name)),
                                               SLICE * channels.size(), SLICE));
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < channels.size(); ++i)
    threads.emplace_back(driveWriteReadPairs, channels[i].get(), 40, 600, static_cast<unsigned>(500 + i));
  for (std::thread &t : threads)
    t.join();
  ASSERT_EQ(WEXITSTATUS(sim.stop()), 0);
  for (const std::unique_ptr<TrafficChannel> &ch : channels) {
    EXPECT_EQ(ch->wrongReads, 0u);
    EXPECT_EQ(ch->failures, 0u) << ch->firstError;
    EXPECT_EQ(mem.peek(ch->base, SLICE), ch->model);
  }
}

// Eight threads write a nibble each of one word, read and merged by the
// client: none undoes another's, though their other writes overlap.
TEST(InFlightMerges, ThreadsWritingBitsOfOneWordLoseNoUpdate)
{
  ScratchDir dir;
  SimProcess sim({"--v2", "0", "--mem-size", "4096", "--mem-file", dir.file("mem")});
  MappedFile mem(dir.file("mem"));
  NoQvlDev dev = INoQvlDev::create("fpga", "127.0.0.1");
  dev->addAtAddress(IField::create("mem", 4096), INoQvlDev::TKV_UDP_V2, sim.port(0), 200000, 20);
  Path path = dev->findByName("mem");
  const unsigned THREADS = 8;
  std::vector<uint8_t> last(THREADS);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 gen(t);
      const unsigned shift = 4 * (t % 2);
      const uint8_t keep = static_cast<uint8_t>(~(0xf << shift));
      for (int k = 0; k < 60; ++k) {
        const uint8_t nibble = static_cast<uint8_t>(gen() & 0xf);
        const uint8_t byte = static_cast<uint8_t>(nibble << shift);
        writeTail(path, 1, &byte, keep, keep, t / 2);
        last[t] = nibble;
        // Whole words elsewhere, sent while others merge.
        uint8_t words[8] = {uint8_t(k), uint8_t(t)};
        writeTail(path, 8, words, 0, 0, 64 + 16 * t);
      }
    });
  for (std::thread &th : threads)
    th.join();
  const Datagram word = mem.peek(0, 4);
  for (unsigned t = 0; t < THREADS; ++t)
    EXPECT_EQ((word[t / 2] >> (4 * (t % 2))) & 0xf, last[t]) << "thread " << t;
}

// The caller's handles go while threads wait for replies that never come
// and while a flood of replies arrives for others: every thread ends with
// the library's error or its value, and nothing is left behind.
TEST(InFlightTeardown, DroppingTheDeviceWhileCallersWaitEndsCleanly)
{
  const long objectsAtStart = ZeltObjCounter::getSum();
  {
    RawUdpPeer silent;
    SimProcess sim({"--flood", "20"});
    std::vector<std::thread> threads;
    std::atomic<unsigned> ended(0);
    {
      NoQvlDev dev = INoQvlDev::create("fpga", "127.0.0.1");
      dev->addAtAddress(IField::create("dead", 4096), INoQvlDev::TKV_UDP_V2, silent.port(), 20000, 1);
      dev->addAtAddress(IField::create("live", 4096), INoQvlDev::TKV_UDP_V2, sim.port(0), 200000, 5);
      for (unsigned i = 0; i < 8; ++i) {
        Path p = dev->findByName(i % 2 ? "dead" : "live");
        threads.emplace_back([p, i, &ended]() mutable {
          Datagram d(i % 4 == 1 ? 3000 : 4);
          for (int k = 0; k < 20; ++k) {
            try {
              readTail(p, static_cast<unsigned>(d.size()), d.data(), 0);
            } catch (IOError &) {
            }
          }
          p.reset();
          ++ended;
        });
      }
    }
    for (std::thread &t : threads)
      t.join();
    EXPECT_EQ(ended.load(), 8u);
  }
  EXPECT_EQ(ZeltObjCounter::getSum(), objectsAtStart);
}

}  // namespace
