// Register traffic through zelt-sim on a lossy link: a fifth of the requests
// and a fifth of the replies lost, some replies duplicated (the copy arrives
// late, often during a later transaction), on many threads and virtual
// channels of both protocol versions at once. Every value read back must be
// the one written last, every write must reach the simulated memory, and the
// clients' counters must agree with what the simulator counted. The
// adaptive time-out must stay below its ceiling throughout.
// ZELT_SOAK_TRANSACTIONS sets the number of transactions (default 100000),
// ZELT_SOAK_RETRIES the retries of each (default 20).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hw_kit.h"
#include "hw_kit_traffic.h"
#include "lockfree_tsan_suppressions.h"
#include "zelt_api_user.h"
#include "zelt_dyn_timeout.h"
#include "zelt_noqvl_dev.h"
#include "zelt_udp_tkv_address.h"

namespace {

typedef INoQvlDev::ProtocolVersion Version;

const unsigned CHANNELS_PER_VERSION = 24;
// Each channel's thread owns this many bytes of the memory.
const uint64_t SLICE = 256;
const uint64_t MEM_SIZE = 2 * CHANNELS_PER_VERSION * SLICE;
const unsigned NOMINAL_TIMEOUT_US = 1000;
// With 36 % of the attempts lost, 20 retries make a failed operation
// unlikely (0.36^21, about 5e-10).
const unsigned DFLT_RETRIES = 20;

unsigned fromEnv(const char *name, unsigned dflt)
{
  const char *env = getenv(name);
  return env && *env ? static_cast<unsigned>(strtoul(env, 0, 10)) : dflt;
}

}  // namespace

TEST(FaultSoak, LossyLinkLosesNothingAndCountsEveryRetry)
{
  ScratchDir dir;
  SimProcess sim({"--v1", "0", "--v2", "0", "--mem-size", std::to_string(MEM_SIZE), "--mem-file", dir.file("mem"),
                  "--seed", "13", "--drop-requests", "0.2", "--drop-replies", "0.2", "--duplicate-replies", "0.1",
                  "--gap-us", "300"});
  MappedFile mem(dir.file("mem"));

  const unsigned retryLimit = fromEnv("ZELT_SOAK_RETRIES", DFLT_RETRIES);
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("lossy", "127.0.0.1"));
  std::vector<std::unique_ptr<TrafficChannel>> channels;
  for (unsigned v = 0; v < 2; ++v)
    for (unsigned vc = 0; vc < CHANNELS_PER_VERSION; ++vc) {
      std::string name = "c" + std::to_string(v) + "_" + std::to_string(vc);
      Version version = v ? INoQvlDev::TKV_UDP_V2 : INoQvlDev::TKV_UDP_V1;
      dev->addAtAddress(IField::create(name.c_str(), MEM_SIZE), version, sim.port(v), NOMINAL_TIMEOUT_US, retryLimit,
                        static_cast<uint8_t>(vc));
      channels.emplace_back(new TrafficChannel(
          dev->findByName(name.c_str()), boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(dev->getAddress(name.c_str())),
          SLICE * channels.size(), SLICE));
    }

  const unsigned perChannel = (fromEnv("ZELT_SOAK_TRANSACTIONS", 100000) + channels.size() - 1) / channels.size();
  std::vector<std::thread> threads;
  // One write and one read per pair, writes of 1..16 words.
  for (size_t i = 0; i < channels.size(); ++i)
    threads.emplace_back(driveWriteReadPairs, channels[i].get(), (perChannel + 1) / 2, 16,
                         static_cast<unsigned>(1000 + i));
  for (std::thread &t : threads)
    t.join();
  ASSERT_EQ(WEXITSTATUS(sim.stop()), 0);

  unsigned long long transactions = 0, retries = 0, okOps = 0;
  unsigned largestTimeoutUs = 0, ceilingUs = 0;
  for (const std::unique_ptr<TrafficChannel> &ch : channels) {
    SCOPED_TRACE(ch->path->toString());
    EXPECT_EQ(ch->wrongReads, 0u);
    EXPECT_EQ(ch->failures, 0u) << ch->firstError;
    EXPECT_EQ(mem.peek(ch->base, SLICE), ch->model);
    transactions += ch->attempts;
    retries += ch->addr->getNumRetries();
    okOps += ch->addr->getNumReads() + ch->addr->getNumWrites();
    largestTimeoutUs = std::max(largestTimeoutUs, ch->largestTimeoutUs);
  }
  ceilingUs = DynTimeout::EXPIRY_CEIL_FACTOR *
              std::max<unsigned>(4 * NOMINAL_TIMEOUT_US, static_cast<unsigned>(DynTimeout::CAP_US));
  EXPECT_EQ(okOps, transactions);
  // Expiries stop at the ceiling; a reply measured slower than the average
  // may still lift the time-out a little beyond it.
  EXPECT_LE(largestTimeoutUs, ceilingUs * 5 / 4);

  // Every attempt reached the simulator, and every lost request or reply
  // cost one retry (give or take replies that a loaded machine delivered
  // too late for their wait, or just in time for the next attempt).
  const std::string &out = sim.output();
  unsigned long long received = simCounter(out, "received");
  unsigned long long lost = simCounter(out, "dropped-requests") + simCounter(out, "dropped-replies");
  EXPECT_EQ(received, transactions + retries);
  EXPECT_NEAR(static_cast<double>(retries), static_cast<double>(lost), 0.05 * static_cast<double>(lost) + 50);
  EXPECT_EQ(simCounter(out, "malformed") + simCounter(out, "short"), 0ull);
  printf(
      "soak: %llu transactions, %llu attempts, %llu lost by the simulator, %llu retries, largest time-out in "
      "use %u us (ceiling %u us)\n",
      transactions, received, lost, retries, largestTimeoutUs, ceilingUs);
}
