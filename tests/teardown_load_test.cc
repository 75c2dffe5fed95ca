// Network devices with register and stream children created and destroyed
// over and over: while other traffic flows to the same simulated board, while
// a read of the device itself is still running on another thread (the last
// handle then goes on that thread), while frames stream in, and against a
// dead peer. No cycle may hang or
// crash, and afterwards the buffers in use and the live objects are back
// where they started.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hw_kit.h"
#include "lockfree_tsan_suppressions.h"
#include "tail_request.h"
#include "zelt_api_user.h"
#include "zelt_buf.h"
#include "zelt_noqvl_dev.h"

namespace {

const unsigned CYCLES = 1000;
const uint64_t MEM_SIZE = 4096;

// A device with a V2 and a V1 register child on the simulator's ports, and
// a stream child "s" when streamPort is given.
Path boardWithChildren(uint16_t v1Port, uint16_t v2Port, unsigned timeoutUs, unsigned retries, uint8_t vc,
                       uint16_t streamPort = 0)
{
  NoQvlDev dev = INoQvlDev::create("cycle", "127.0.0.1");
  dev->addAtAddress(IField::create("v2", MEM_SIZE), INoQvlDev::TKV_UDP_V2, v2Port, timeoutUs, retries, vc);
  dev->addAtAddress(IField::create("v1", MEM_SIZE), INoQvlDev::TKV_UDP_V1, v1Port, timeoutUs, retries, vc);
  if (streamPort)
    dev->addAtStream(IField::create("s"), streamPort, 100000, 32, 16, 4, 4, 1);
  return IPath::create(dev);
}

class Balance : public testing::Test {
 protected:
  unsigned bufs = IBuf::numBufsInUse();
  uint32_t objects = ZeltObjCounter::getSum();

  void TearDown() override
  {
    EXPECT_EQ(IBuf::numBufsInUse(), bufs);
    EXPECT_EQ(ZeltObjCounter::getSum(), objects);
  }
};

// Reads and writes on their own device until told to stop.
class BackgroundTraffic {
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> transactions_{0};
  std::atomic<unsigned> failures_{0};
  std::vector<std::thread> threads_;

 public:
  BackgroundTraffic(uint16_t v1Port, uint16_t v2Port)
  {
    Path root = boardWithChildren(v1Port, v2Port, SIM_TIMEOUT_US, STALL_PROOF_RETRIES, 200);
    for (const char *name : {"v2", "v1"}) {
      Path p = root->findByName(name);
      threads_.emplace_back([this, p] {
        uint8_t word[4] = {1, 2, 3, 4};
        while (!stop_) {
          try {
            writeTail(p, 4, word, 0, 0, 64);
            readTail(p, 4, word, 64);
            transactions_ += 2;
          } catch (IOError &) {
            ++failures_;
          }
        }
      });
    }
  }
  ~BackgroundTraffic() { stop(); }
  void stop()
  {
    stop_ = true;
    for (std::thread &t : threads_)
      if (t.joinable())
        t.join();
  }
  unsigned transactions() const { return transactions_; }
  unsigned failures() const { return failures_; }
};

}  // namespace

TEST_F(Balance, DevicesComeAndGoWhileTrafficFlows)
{
  SimProcess sim({"--v1", "0", "--v2", "0", "--mem-size", std::to_string(MEM_SIZE)});
  {
    BackgroundTraffic traffic(sim.port(0), sim.port(1));
    unsigned readsOnOtherThread = 0;
    for (unsigned i = 0; i < CYCLES; ++i) {
      Path root = boardWithChildren(sim.port(0), sim.port(1), SIM_TIMEOUT_US, STALL_PROOF_RETRIES,
                                    static_cast<uint8_t>(i % 200));
      Path v2 = root->findByName("v2");
      uint8_t word[4];
      EXPECT_EQ(readTail(v2, 4, word, 0), 4u);
      if (i % 4 == 0) {
        // The reading thread ends up holding the last handle.
        Path v1 = root->findByName("v1");
        std::thread reader([v1] {
          uint8_t w[4];
          readTail(v1, 4, w, 0);
        });
        root.reset();
        v1.reset();
        v2.reset();
        reader.join();
        ++readsOnOtherThread;
      }
    }
    traffic.stop();
    EXPECT_GT(traffic.transactions(), 0u);
    EXPECT_EQ(traffic.failures(), 0u);
    printf("teardown: %u cycles (%u with the last handle on a reading thread), %u background transactions\n", CYCLES,
           readsOnOtherThread, traffic.transactions());
  }
  EXPECT_EQ(WEXITSTATUS(sim.stop()), 0);
}

TEST_F(Balance, DevicesOfADeadPeerComeAndGoWhileTheirReadsTimeOut)
{
  const uint16_t deadPort = deadUdpPort();
  unsigned timeouts = 0;
  for (unsigned i = 0; i < CYCLES; ++i) {
    Path root = boardWithChildren(deadPort, deadPort, 100, 0, 0);
    if (i % 2)
      continue;  // created and destroyed without traffic
    Path v2 = root->findByName("v2");
    std::atomic<bool> timedOut(false);
    std::thread reader([v2, &timedOut] {
      uint8_t w[4];
      try {
        readTail(v2, 4, w, 0);
      } catch (IOError &) {
        timedOut = true;
      }
    });
    root.reset();
    v2.reset();
    reader.join();
    timeouts += timedOut;
  }
  EXPECT_EQ(timeouts, CYCLES / 2);
}

TEST_F(Balance, DevicesWithStreamsComeAndGoWhileFramesFlow)
{
  SimProcess sim({"--v1", "0", "--v2", "0", "--stream", "0", "--mem-size", std::to_string(MEM_SIZE), "--frame-size",
                  "2000", "--frag-size", "1000", "--rate", "5000"});
  unsigned framesRead = 0;
  uint8_t frame[4096];
  for (unsigned i = 0; i < CYCLES; ++i) {
    Path root = boardWithChildren(sim.port(0), sim.port(1), SIM_TIMEOUT_US, STALL_PROOF_RETRIES, 0, sim.port(2));
    uint8_t word[4];
    EXPECT_EQ(readTail(root->findByName("v1"), 4, word, 0), 4u);
    // Every tenth device waits for a frame; the others go while the
    // simulator starts sending to them.
    if (i % 10 == 0) {
      Stream s = IStream::create(root->findByName("s"));
      framesRead += s->read(frame, sizeof(frame), CTimeout(2000000)) > 0;
    }
  }
  EXPECT_EQ(framesRead, CYCLES / 10);
  printf("teardown: %u cycles of devices with stream children, %u frames read\n", CYCLES, framesRead);
  EXPECT_EQ(WEXITSTATUS(sim.stop()), 0);
}

TEST_F(Balance, DevicesWithStreamsOfADeadPeerComeAndGo)
{
  const uint16_t deadPort = deadUdpPort(), deadStreamPort = deadUdpPort();
  // ZELT_TEARDOWN_CYCLES runs fewer (or more), for slow instrumented builds.
  const char *env = getenv("ZELT_TEARDOWN_CYCLES");
  const unsigned cycles = env && *env ? static_cast<unsigned>(strtoul(env, 0, 10)) : CYCLES;
  uint8_t frame[64];
  for (unsigned i = 0; i < cycles; ++i) {
    Path root = boardWithChildren(deadPort, deadPort, 100, 0, 0, deadStreamPort);
    if (i % 10 == 0) {
      EXPECT_EQ(IStream::create(root->findByName("s"))->read(frame, sizeof(frame), CTimeout(1000)), 0);
    }
  }
}
