// Register traffic against a misbehaving board: zelt-sim sends random
// garbage and oversized datagrams in front of replies, sends some replies to
// the wrong client and floods every reply with copies, more than a client's
// queue takes. The clients must keep serving the good traffic (every value
// right, every write in memory), drop the bad, and keep the buffers in use
// bounded; once everything is gone the buffers and objects are back where
// they started.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hw_kit.h"
#include "lockfree_tsan_suppressions.h"
#include "tail_request.h"
#include "zelt_api_user.h"
#include "zelt_buf.h"
#include "zelt_noqvl_dev.h"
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

struct Channel {
  Path path;
  boost::shared_ptr<CUdpTKVAddressImpl> addr;
  uint64_t base;
  Datagram model = Datagram(SLICE, 0);
  unsigned wrongReads = 0, failures = 0;
  std::string firstError;
};

void drive(Channel *ch, unsigned seed)
{
  std::mt19937 gen(seed);
  for (unsigned i = 0; i < PAIRS; ++i) {
    unsigned words = 1 + gen() % 8;
    uint64_t off = 4 * (gen() % (SLICE / 4 - words + 1));
    Datagram data(4 * words), back(4 * words);
    for (uint8_t &b : data)
      b = static_cast<uint8_t>(gen());
    try {
      writeTail(ch->path, static_cast<unsigned>(data.size()), data.data(), 0, 0, ch->base + off);
      std::copy(data.begin(), data.end(), ch->model.begin() + off);
      readTail(ch->path, static_cast<unsigned>(back.size()), back.data(), ch->base + off);
      if (back != data)
        ++ch->wrongReads;
    } catch (IOError &e) {
      if (!ch->failures++)
        ch->firstError = e.getInfo();
    }
  }
}

}  // namespace

TEST(BadPeer, GarbageMisdirectionAndFloodsLeaveGoodTrafficIntactAndMemoryBounded)
{
  const unsigned bufsAtStart = IBuf::numBufsInUse();
  const uint32_t objectsAtStart = ZeltObjCounter::getSum();
  ScratchDir dir;
  SimProcess sim({"--v1", "0", "--v2", "0", "--mem-size", std::to_string(MEM_SIZE), "--mem-file", dir.file("mem"),
                  "--seed", "4", "--garbage-replies", "0.3", "--oversized-replies", "0.1", "--misdirect-replies",
                  "0.1", "--flood", std::to_string(FLOOD)});
  MappedFile mem(dir.file("mem"));
  unsigned long long retries = 0;
  unsigned largestBufsInUse = 0;
  {
    std::vector<NoQvlDevImpl> devs;
    std::vector<std::unique_ptr<Channel>> channels;
    for (unsigned d = 0; d < DEVICES; ++d) {
      devs.push_back(boost::dynamic_pointer_cast<CNoQvlDevImpl>(
          INoQvlDev::create(("board" + std::to_string(d)).c_str(), "127.0.0.1")));
      for (unsigned v = 0; v < 2; ++v)
        for (unsigned vc = 0; vc < CHANNELS; ++vc) {
          std::string name = "c" + std::to_string(v) + "_" + std::to_string(vc);
          devs.back()->addAtAddress(IField::create(name.c_str(), MEM_SIZE),
                                    v ? INoQvlDev::TKV_UDP_V2 : INoQvlDev::TKV_UDP_V1, sim.port(v), 1000, RETRIES,
                                    static_cast<uint8_t>(vc));
          channels.emplace_back(new Channel);
          channels.back()->path = devs.back()->findByName(name.c_str());
          channels.back()->addr =
              boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(devs.back()->getAddress(name.c_str()));
          channels.back()->base = SLICE * (channels.size() - 1);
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
      threads.emplace_back(drive, channels[i].get(), static_cast<unsigned>(7 + i));
    for (std::thread &t : threads)
      t.join();
    done = true;
    sampler.join();
    for (const std::unique_ptr<Channel> &ch : channels) {
      SCOPED_TRACE(ch->path->toString());
      EXPECT_EQ(0u, ch->wrongReads);
      EXPECT_EQ(0u, ch->failures) << ch->firstError;
      EXPECT_EQ(mem.peek(ch->base, SLICE), ch->model);
      retries += ch->addr->getNumRetries();
    }
  }
  ASSERT_EQ(0, WEXITSTATUS(sim.stop()));
  const std::string &out = sim.output();
  EXPECT_GT(simCounter(out, "garbage"), 0u);
  EXPECT_GT(simCounter(out, "oversized"), 0u);
  EXPECT_GT(simCounter(out, "flooded"), 0u);
  // A reply sent to the other board is lost to its own client.
  EXPECT_GE(retries, simCounter(out, "misdirected"));
  EXPECT_LE(largestBufsInUse, MAX_BUFS_IN_USE);
  EXPECT_EQ(IBuf::numBufsInUse(), bufsAtStart);
  EXPECT_EQ(ZeltObjCounter::getSum(), objectsAtStart);
  printf("bad peer: %llu garbage, %llu oversized, %llu misdirected, %llu flood copies; %llu retries; at most %u "
         "buffers in use\n",
         simCounter(out, "garbage"), simCounter(out, "oversized"), simCounter(out, "misdirected"),
         simCounter(out, "flooded"), retries, largestBufsInUse);
}
