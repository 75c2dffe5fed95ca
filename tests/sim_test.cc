// zelt-sim, the register-protocol simulator, driven with hand-built
// datagrams through the shared test kit.

#include <gtest/gtest.h>

#include "hw_kit.h"

namespace {

TEST(SimProcess, ReportsItsPortsAndStopsCleanlyOnSigterm)
{
  SimProcess sim({"--v2", "0", "--v1", "0"});
  ASSERT_EQ(sim.endpoints().size(), 2u);
  EXPECT_EQ(sim.version(0), 2);
  EXPECT_EQ(sim.version(1), 1);
  EXPECT_NE(sim.port(0), 0);
  EXPECT_NE(sim.port(1), 0);
  int status = sim.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SimProcess, V2ReadRequestIsAnswered)
{
  SimProcess sim;
  RawUdpPeer peer;
  std::optional<Datagram> r = peer.ask(sim.port(), leWords({0x05000001, 0x40, 0, 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, leWords({0x05000001, 0x40, 0, 0}));
}

}  // namespace
