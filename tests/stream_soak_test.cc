// A stream soak: zelt-sim sends thousands of frames whose fragments come out
// of order, twice or not at all. Every frame delivered must be intact byte
// for byte and in order, and every frame lost must show in exactly one of
// the depacketizer's drop counters.
// ZELT_SOAK_FRAMES sets the number of frames (default 3000) and
// ZELT_SOAK_FRAME_RATE the frames per second (default 1000): a receiver
// that cannot keep up loses datagrams in the socket's receive buffer, and a
// long enough run of them makes the depacketizer re-synchronise past frames
// it never saw; the stream counts those datagrams.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "hw_kit.h"
#include "lockfree_tsan_suppressions.h"
#include "stream_pattern.h"
#include "zelt_api_user.h"
#include "zelt_noqvl_dev.h"
#include "zelt_proto_mod_depack.h"
#include "zelt_udp_stream_address.h"

namespace {

unsigned fromEnv(const char *name, unsigned dflt)
{
  const char *env = getenv(name);
  return env && *env ? static_cast<unsigned>(strtoul(env, 0, 10)) : dflt;
}

}  // namespace

TEST(StreamSoak, ReorderedDuplicatedAndLostFragmentsDeliverIntactFramesAndCountEveryLoss)
{
  const unsigned frames = fromEnv("ZELT_SOAK_FRAMES", 3000), rate = fromEnv("ZELT_SOAK_FRAME_RATE", 1000);
  const unsigned frameSize = 4000;
  SimProcess sim({"--stream", "0", "--frame-size", std::to_string(frameSize), "--frag-size", "1000", "--frames",
                  std::to_string(frames), "--rate", std::to_string(rate), "--seed", "13", "--reorder-frags", "0.2",
                  "--duplicate-frags", "0.2", "--drop-frags", "0.02"});
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1"));
  // A deep input queue and a long reassembly time-out: a receiver that a
  // busy machine holds up must not be the cause of losses here.
  dev->addAtStream(IField::create("s"), sim.port(), 200000, 256, 64, 4, 4, 2);
  Stream stream = IStream::create(IPath::create(dev)->findByName("s"));
  auto address = boost::dynamic_pointer_cast<CUdpStreamAddressImpl>(dev->getAddress("s"));
  auto depack = boost::dynamic_pointer_cast<CProtoModDepack>(address->getProtoStack());

  std::vector<uint8_t> buf(HEADER + frameSize + TAIL);
  unsigned delivered = 0;
  int64_t last = -1, got;
  while ((got = stream->read(buf.data(), buf.size(), CTimeout(1000000))) > 0) {
    uint64_t n = patternNumber(buf.data());
    ASSERT_GT(int64_t(n), last) << "frames stay in order";
    ASSERT_EQ(frameFault(buf.data(), static_cast<size_t>(got), n, frameSize), "") << "frame " << n;
    last = static_cast<int64_t>(n);
    ++delivered;
  }
  CProtoModDepack::Stats st = depack->getStats();
  EXPECT_EQ(st.framesAccepted, delivered);
  EXPECT_GT(st.duplicateFragDrops, 0u);
  EXPECT_GT(st.incompleteDrops, 0u);
  // Each frame lost is counted once, as a frame; fragments that come after
  // their frame has gone (late duplicates) are counted as fragments only.
  // Frames skipped by a re-synchronisation are counted nowhere, but each of
  // them lost at least one datagram before reassembly.
  const unsigned accounted = delivered + st.incompleteDrops + st.emptyDrops + st.oqueueFullDrops;
  const CProtoModUdp::RxStats rx = address->getRxStats();
  if (rx.bufferFullDrops + rx.notTakenDrops == 0) {
    EXPECT_EQ(accounted, frames);
  } else {
    EXPECT_LE(accounted, frames);
    EXPECT_LE(frames - accounted, rx.bufferFullDrops + rx.notTakenDrops);
  }
  printf(
      "stream soak: %u frames sent, %u delivered intact, %u incomplete, %u duplicate and %u late fragments "
      "dropped, %llu datagrams lost before reassembly\n",
      frames, delivered, st.incompleteDrops, st.duplicateFragDrops, st.oldFrameDrops + st.oldFragDrops,
      static_cast<unsigned long long>(rx.bufferFullDrops + rx.notTakenDrops));
}
