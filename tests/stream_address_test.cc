// Streams of a network device against zelt-sim: frames end to end with every
// byte checked, reads with offsets and small buffers, writes as the
// simulator receives them, placement refusals, the dump, and teardown while
// frames flow.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "heap_count.h"
#include "hw_kit.h"
#include "printed.h"
#include "lockfree_tsan_suppressions.h"
#include "stream_pattern.h"
#include "zelt_api_user.h"
#include "zelt_error.h"
#include "zelt_noqvl_dev.h"
#include "zelt_proto_mod_depack.h"
#include "zelt_udp_stream_address.h"

namespace {

std::string dumpOf(const boost::shared_ptr<CUdpStreamAddressImpl> &a)
{
  return printed([&](FILE *f) { a->dump(f); });
}

struct StreamSettings {
  unsigned timeoutUs = 100000;
  unsigned inQDepth = 32, outQDepth = 16, ldFrameWinSize = 4, ldFragWinSize = 4, nUdpThreads = 2;
};

// A network device on loopback with one stream child "s" at port.
struct StreamRig {
  NoQvlDevImpl dev;
  Stream stream;

  explicit StreamRig(uint16_t port, StreamSettings s = StreamSettings())
      : dev(boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1")))
  {
    dev->addAtStream(IField::create("s"), port, s.timeoutUs, s.inQDepth, s.outQDepth, s.ldFrameWinSize, s.ldFragWinSize,
                     s.nUdpThreads);
    stream = IStream::create(IPath::create(dev)->findByName("s"));
  }

  boost::shared_ptr<CUdpStreamAddressImpl> address() const
  {
    return boost::dynamic_pointer_cast<CUdpStreamAddressImpl>(dev->getAddress("s"));
  }
  CProtoModDepack::Stats depackStats() const
  {
    return boost::dynamic_pointer_cast<CProtoModDepack>(address()->getProtoStack())->getStats();
  }
  std::string dump() const { return dumpOf(address()); }
};

std::vector<std::string> simArgs(size_t frameSize, unsigned fragSize, unsigned frames, unsigned rate,
                                 std::vector<std::string> more = {})
{
  std::vector<std::string> a = {"--stream",     "0",
                                "--frame-size", std::to_string(frameSize),
                                "--frag-size",  std::to_string(fragSize),
                                "--frames",     std::to_string(frames),
                                "--rate",       std::to_string(rate)};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

struct Traffic {
  size_t frameSize;
  unsigned fragSize, frames, rate;
  std::vector<std::string> faults;
};

class StreamTraffic : public ::testing::TestWithParam<Traffic> {};

// Every frame the simulator sends arrives whole and in order, also when its
// fragments come out of order or twice. Losses are not the subject here:
// a frame may be missing only when the stream counted datagrams lost before
// reassembly (a receiver held up on a busy machine), and never without.
TEST_P(StreamTraffic, EveryFrameArrivesWithEveryByteRight)
{
  const Traffic &t = GetParam();
  SimProcess sim(simArgs(t.frameSize, t.fragSize, t.frames, t.rate, t.faults));
  // A frame leaves the simulator as one burst of fragments; the queue takes
  // a whole one while the worker is busy (the subject here is reassembly).
  StreamSettings s;
  s.inQDepth = 256;
  s.timeoutUs = 2000000;  // a held-up receiver may pause within a frame
  StreamRig rig(sim.port(), s);
  std::vector<uint8_t> buf(HEADER + t.frameSize + TAIL + 100);
  int64_t last = -1, got;
  unsigned delivered = 0;
  while (last + 1 < int64_t(t.frames) && (got = rig.stream->read(buf.data(), buf.size(), CTimeout(2000000))) > 0) {
    const unsigned n = headerFrameNumber(buf.data());
    ASSERT_GT(int64_t(n), last) << "frames stay in order\n" << rig.dump();
    ASSERT_LT(n, t.frames) << rig.dump();
    ASSERT_EQ(frameFault(buf.data(), got, n, t.frameSize), "") << "frame " << n << "\n" << rig.dump();
    last = n;
    ++delivered;
  }
  EXPECT_EQ(rig.stream->read(buf.data(), buf.size(), CTimeout(50000)), 0) << "no frame beyond the count";
  const CProtoModUdp::RxStats rx = rig.address()->getRxStats();
  if (rx.bufferFullDrops + rx.notTakenDrops == 0)
    EXPECT_EQ(delivered, t.frames) << "frames missing, no loss counted\n" << rig.dump();
  else
    EXPECT_GT(delivered, 0u) << rig.dump();
  EXPECT_EQ(rig.depackStats().framesAccepted, delivered);
  EXPECT_EQ(rig.address()->getReadStats().framesRead, delivered);
  sim.stop();
  EXPECT_NE(sim.output().find("keep-alives 1 "), std::string::npos) << "the poller announced the client";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamTraffic,
    // Rates at which the socket's receive buffer bridges a receiver that a
    // busy machine or a sanitizer build holds up for a while: losses are not
    // the subject here.
    ::testing::Values(Traffic{0, 1024, 20, 500, {}}, Traffic{1, 1024, 20, 500, {}}, Traffic{1463, 1463, 100, 500, {}},
                      Traffic{4096, 1024, 100, 100, {}}, Traffic{65536, 1400, 16, 20, {}},
                      Traffic{8000, 1000, 40, 50, {"--reorder-frags", "0.3", "--duplicate-frags", "0.2"}}),
    [](const ::testing::TestParamInfo<Traffic> &i) {
      return "Frame" + std::to_string(i.param.frameSize) + "Frag" + std::to_string(i.param.fragSize) +
             (i.param.faults.empty() ? "" : "ReorderedDuplicated");
    });

TEST(StreamAddress, LostFragmentsCostTheirFramesOnlyAndEveryDeliveredByteIsRight)
{
  const unsigned frames = 200, frameSize = 4000;
  // Losses in a full receive buffer would blur the subject, losses the
  // simulator makes: a sanitizer build on a busy machine gets a rate it
  // keeps up with.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const unsigned rate = 100;
#else
  const unsigned rate = 400;
#endif
  SimProcess sim(simArgs(frameSize, 1000, frames, rate, {"--drop-frags", "0.05", "--seed", "3"}));
  StreamSettings s;
  s.timeoutUs = 20000;
  StreamRig rig(sim.port(), s);
  std::vector<uint8_t> buf(HEADER + frameSize + TAIL);
  unsigned delivered = 0;
  int64_t last = -1;
  int64_t got;
  // The stream has ended when no frame comes for longer than a stall of the
  // simulator lasts.
  while ((got = rig.stream->read(buf.data(), buf.size(), CTimeout(2000000))) > 0) {
    uint64_t n = patternNumber(buf.data());
    ASSERT_GT(int64_t(n), last) << "frames stay in order";
    ASSERT_EQ(frameFault(buf.data(), got, n, frameSize), "") << "frame " << n;
    last = static_cast<int64_t>(n);
    ++delivered;
  }
  CProtoModDepack::Stats st = rig.depackStats();
  EXPECT_LT(delivered, frames);
  EXPECT_GT(st.incompleteDrops, 0u);
  EXPECT_EQ(st.framesAccepted, delivered);
  // A receiver held up on a busy machine loses datagrams before reassembly,
  // and a run of them may make the window re-synchronise past frames it
  // never saw; otherwise every frame is accounted for exactly once.
  const CProtoModUdp::RxStats rx = rig.address()->getRxStats();
  const unsigned accounted = delivered + st.incompleteDrops + st.emptyDrops;
  if (rx.bufferFullDrops + rx.notTakenDrops == 0)
    EXPECT_EQ(accounted, frames) << "each lost frame is counted once\n" << rig.dump();
  else
    EXPECT_LE(frames - accounted, rx.bufferFullDrops + rx.notTakenDrops) << rig.dump();
}

// A reader that waits for a frame receives a batch of fragments itself and
// must not wait for room in its own frame queue: a backlog of many small
// frames read through a queue of two arrives whole and in order.
TEST(StreamAddress, AReaderTakesABacklogOfSmallFramesThroughAShortQueue)
{
  const unsigned frames = 400;
  SimProcess sim(simArgs(100, 1024, frames, 0));
  StreamSettings s;
  s.outQDepth = 2;
  StreamRig rig(sim.port(), s);
  // The frames pile up in the socket while nobody reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<uint8_t> buf(HEADER + 100 + TAIL);
  unsigned delivered = 0;
  int64_t last = -1, got;
  while ((got = rig.stream->read(buf.data(), buf.size(), CTimeout(1000000))) > 0) {
    const uint64_t n = patternNumber(buf.data());
    ASSERT_GT(int64_t(n), last) << "frames stay in order";
    ASSERT_EQ(frameFault(buf.data(), static_cast<size_t>(got), n, 100), "") << "frame " << n;
    last = static_cast<int64_t>(n);
    ++delivered;
  }
  const CProtoModUdp::RxStats rx = rig.address()->getRxStats();
  if (rx.bufferFullDrops + rx.notTakenDrops == 0) {
    EXPECT_EQ(delivered, frames) << rig.dump();
  }
  EXPECT_EQ(rig.depackStats().oqueueFullDrops, 0u) << rig.dump();
  EXPECT_EQ(rig.depackStats().framesAccepted, delivered) << rig.dump();
}

// Buffers, chains and queue places come from free lists that the first
// frames fill: afterwards neither a fragment nor a frame touches the heap,
// on the receivers, the worker or the reader.
TEST(StreamAddress, SteadyReceptionAllocatesNothing)
{
  const size_t frameSize = 8000;
  SimProcess sim(simArgs(frameSize, 1000, 1000000, 200));
  StreamRig rig(sim.port());
  std::vector<uint8_t> buf(HEADER + frameSize + TAIL);
  for (int i = 0; i < 40; ++i)
    ASSERT_GT(rig.stream->read(buf.data(), buf.size(), CTimeout(2000000)), 0);
  // A busy machine may let a deeper backlog build up later than in the
  // warm-up, and the pools grow once more for it; an allocation per
  // fragment or frame would show in every window.
  long news = -1;
  for (int window = 0; window < 5 && news != 0; ++window) {
    startCountingNews(ALL_THREADS);
    int frames = 0;
    for (; frames < 60 && rig.stream->read(buf.data(), buf.size(), CTimeout(2000000)) > 0; ++frames) {
    }
    news = stopCountingNews();
    ASSERT_EQ(frames, 60);
  }
  EXPECT_EQ(news, 0);
}

// One frame of 10 data bytes is 19 bytes when delivered.
class ShortFrames : public ::testing::Test {
 protected:
  SimProcess sim{simArgs(10, 1024, 6, 200)};
  StreamRig rig{sim.port()};
  uint8_t buf[100];

  // Waits for the next frame and reads it with off and size.
  int64_t readNext(uint64_t size, uint64_t off)
  {
    memset(buf, 0xee, sizeof(buf));
    return rig.stream->read(buf, size, CTimeout(2000000), off);
  }
};

TEST_F(ShortFrames, OffsetsAndSmallBuffersTakeWhatFitsAndConsumeTheFrame)
{
  // Frame 0 from byte 4 on: the rest of the header, the data and the tail.
  ASSERT_EQ(readNext(sizeof(buf), 4), 15);
  EXPECT_EQ(buf[4], patternByte(0, 0));
  EXPECT_EQ(buf[4 + HEADER], patternByte(0, 8));
  EXPECT_EQ(buf[14], 0x80);
  EXPECT_EQ(buf[15], 0xee) << "nothing written past the frame";

  // Frame 1 into a 5-byte buffer: the rest is discarded, frame 2 follows.
  ASSERT_EQ(readNext(5, 0), 5);
  EXPECT_EQ(buf[0] >> 4, 1);
  EXPECT_EQ(buf[5], 0xee) << "nothing written past the buffer";
  ASSERT_EQ(readNext(sizeof(buf), 10), 9);
  EXPECT_EQ(buf[0], patternByte(2, 2));

  // Frame 3 no longer than the offset: consumed, nothing copied.
  EXPECT_EQ(readNext(sizeof(buf), 19), 0);
  EXPECT_EQ(buf[0], 0xee);
  ASSERT_EQ(readNext(sizeof(buf), 0), 19);
  EXPECT_EQ(buf[0] >> 4, 4);

  CUdpStreamAddressImpl::ReadStats s = rig.address()->getReadStats();
  EXPECT_EQ(s.framesRead, 5u);
  EXPECT_EQ(s.shortFrames, 1u);
  EXPECT_EQ(s.cutFrames, 1u);
  EXPECT_EQ(s.timeouts, 0u);
}

TEST_F(ShortFrames, ReadsThatFindNoFrameReturnZeroAndAreCountedApartFromShortFrames)
{
  for (int i = 0; i < 6; ++i)
    ASSERT_GT(readNext(sizeof(buf), 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.stream->read(buf, sizeof(buf), TIMEOUT_NONE), 0);
  // Loose against a stall of a sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << "TIMEOUT_NONE does not wait";
  EXPECT_EQ(rig.stream->read(buf, sizeof(buf), CTimeout(20000)), 0);
  CUdpStreamAddressImpl::ReadStats s = rig.address()->getReadStats();
  EXPECT_EQ(s.timeouts, 2u);
  EXPECT_EQ(s.shortFrames, 0u);
  std::string d = rig.dump();
  EXPECT_NE(d.find("  Timed out (returned 0)          :        2\n"), std::string::npos) << d;
  EXPECT_NE(d.find("  No byte past offset (returned 0):        0\n"), std::string::npos) << d;
}

// The simulator's record of the frames it received, as data bytes.
std::vector<Datagram> recorded(const std::string &path)
{
  std::vector<Datagram> out;
  std::ifstream in(path);
  std::string word, hex;
  while (in >> word) {
    std::getline(in, hex);
    out.push_back(fromHex(hex.empty() ? hex : hex.substr(1)));
  }
  return out;
}

TEST(StreamAddress, WritesReachTheHardwareAsOneFrameEachAndComeBackEchoed)
{
  ScratchDir dir;
  SimProcess sim({"--stream", "0", "--frames", "0", "--echo", "--record", dir.file("rec")});
  StreamRig rig(sim.port());
  const size_t largest = 1409;  // one fragment of 1418 bytes with header and tail
  std::vector<uint8_t> bytes(largest + 1);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const Datagram data(bytes.begin(), bytes.begin() + largest);

  EXPECT_EQ(rig.stream->write(bytes.data(), 100, CTimeout(1000000)), 100);
  EXPECT_EQ(rig.stream->write(bytes.data(), largest, CTimeout(1000000)), int64_t(largest));
  EXPECT_EQ(rig.stream->write(bytes.data(), 0, CTimeout(1000000)), 0);
  expectError<InvalidArgError>([&] { rig.stream->write(bytes.data(), largest + 1, CTimeout(1000000)); },
                               "Outgoing data cannot be fragmented (not implemented in firmware)");

  ASSERT_TRUE(eventually([&] { return recorded(dir.file("rec")).size() >= 3; }));
  std::vector<Datagram> rec = recorded(dir.file("rec"));
  ASSERT_EQ(rec.size(), 3u) << "the refused frame was not sent";
  EXPECT_EQ(rec[0], Datagram(data.begin(), data.begin() + 100));
  EXPECT_EQ(rec[1], data);
  EXPECT_TRUE(rec[2].empty());

  std::vector<uint8_t> buf(2000);
  int64_t got = rig.stream->read(buf.data(), buf.size(), CTimeout(2000000));
  ASSERT_EQ(got, int64_t(HEADER + 100 + TAIL));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, buf.begin() + HEADER));
  got = rig.stream->read(buf.data(), buf.size(), CTimeout(2000000));
  ASSERT_EQ(got, int64_t(HEADER + data.size() + TAIL)) << "echoed in two fragments, joined again";
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin() + HEADER));
}

TEST(StreamAddress, PortsInUseAreRefusedAndNothingIsBuilt)
{
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1"));
  const unsigned rx = threadCount("zelt-udp-rx");
  dev->addAtAddress(IField::create("regs"), INoQvlDev::TKV_UDP_V2, 8193, 1000, 10, 0);
  NoQvlDev api = dev;  // with the interface's defaults
  api->addAtStream(IField::create("s"), 8194, 1000);
  ASSERT_TRUE(eventually([&] { return threadCount("zelt-udp-rx") == rx + 3; }));
  const std::string used = "Cannot address same destination port from multiple instances";
  expectError<InvalidArgError>([&] { api->addAtStream(IField::create("t"), 8193, 1000); }, used);
  expectError<InvalidArgError>([&] { api->addAtStream(IField::create("t"), 8194, 1000); }, used);
  EXPECT_FALSE(dev->getChild("t"));
  EXPECT_EQ(threadCount("zelt-udp-rx"), rx + 3);
  // The register protocol builds a stack of its own next to a stream.
  dev->addAtAddress(IField::create("regs2"), INoQvlDev::TKV_UDP_V2, 8194, 1000, 10, 0);
  EXPECT_TRUE(dev->getChild("regs2"));
  EXPECT_TRUE(eventually([&] { return threadCount("zelt-udp-rx") == rx + 4; }));
}

TEST(StreamAddress, QueueDepthsAndThreadCountsOutOfRangeAreRefusedBeforeAnythingIsBuilt)
{
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1"));
  const unsigned rx = threadCount("zelt-udp-rx"), polls = threadCount("zelt-udp-poll");
  struct Case {
    unsigned inQ, outQ, threads;
    const char *text;
  };
  for (const Case &c : {Case{65535, 16, 2, "stream input queue too deep: inQDepth must be at most 65534"},
                        Case{1u << 20, 16, 2, "stream input queue too deep: inQDepth must be at most 65534"},
                        Case{32, 65535, 2, "stream output queue too deep: outQDepth must be at most 65534"},
                        Case{32, 16, 0, "stream needs at least 1 receiver thread: nUdpThreads"}})
    expectError<InvalidArgError>(
        [&] { dev->addAtStream(IField::create("s"), 8193, 1000, c.inQ, c.outQ, 4, 4, c.threads); }, c.text);
  EXPECT_FALSE(dev->getChild("s"));
  EXPECT_EQ(threadCount("zelt-udp-rx"), rx);
  EXPECT_EQ(threadCount("zelt-udp-poll"), polls);
  // The deepest queues and a single receiver work.
  dev->addAtStream(IField::create("s"), 8193, 1000, INoQvlDev::MAX_Q_DEPTH, INoQvlDev::MAX_Q_DEPTH, 4, 4, 1);
  EXPECT_TRUE(eventually([&] { return threadCount("zelt-udp-rx") == rx + 1; }));
}

TEST(StreamAddress, ImpossibleStacksAreRefusedBeforeAnythingIsBuilt)
{
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1"));
  const unsigned rx = threadCount("zelt-udp-rx"), polls = threadCount("zelt-udp-poll");
  struct Case {
    unsigned inQ, ldFrame, ldFrag;
    const char *text;
  };
  for (const Case &c :
       {Case{32, 12, 4,
             "frame window too large: ldFrameWinSize is 12 (4096 frames), must be at most 11 "
             "(2048 frames)"},
        Case{32, 100, 4,
             "frame window too large: ldFrameWinSize is 100 (2^100 frames), must be at most 11 "
             "(2048 frames)"},
        Case{32, 4, 25,
             "fragment window too large: ldFragWinSize is 25 (33554432 fragments per frame), must be at "
             "most 24 (16777216)"},
        Case{32, 11, 20,
             "stream windows too large: ldFrameWinSize 11 + ldFragWinSize 20 = 31 (2147483648 "
             "fragment places) must be at most 22 (4194304)"},
        Case{0, 4, 4, "stream input queue needs a depth of at least 1: inQDepth"}})
    expectError<InvalidArgError>(
        [&] { dev->addAtStream(IField::create("s"), 8193, 1000, c.inQ, 16, c.ldFrame, c.ldFrag, 2); }, c.text);
  expectError<ConfigurationError>([&] { dev->addAtStream(IField::create("s"), 8193, 1000, 32, 0, 4, 4, 2); },
                                  "Cannot compute timeout w/o output queue");
  EXPECT_FALSE(dev->getChild("s"));
  EXPECT_FALSE(dev->portInUse(8193));
  EXPECT_EQ(threadCount("zelt-udp-rx"), rx);
  EXPECT_EQ(threadCount("zelt-udp-poll"), polls);
  // The largest frame window works.
  dev->addAtStream(IField::create("s"), 8193, 1000, 32, 16, 11, 0, 1);
  EXPECT_TRUE(dev->portInUse(8193));
}

TEST(StreamAddress, DumpShowsThePeerTheStackAndTheReadCounters)
{
  NoQvlDevImpl dev = boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1"));
  dev->addAtStream(IField::create("s"), 8193, 1500, 32, 16, 4, 4, 2);
  auto address = boost::dynamic_pointer_cast<CUdpStreamAddressImpl>(dev->getAddress("s"));
  std::string d = dumpOf(address);
  EXPECT_EQ(d.compare(0, 23, "CUdpStreamAddressImpl:\n"), 0) << d;
  size_t peer = d.find("CUdpStreamAddressImpl:\n@fpga:s[1]\nPeer: 127.0.0.1:8193\nCProtoModDepack:\n");
  ASSERT_NE(peer, std::string::npos) << d;
  EXPECT_NE(d.find("  Frame Window Size:   16, Frag Window Size:   16\n", peer), std::string::npos) << d;
  EXPECT_NE(d.find("  Timeout          :    0.001500000s\n", peer), std::string::npos) << d;
  size_t udp = d.find("CProtoModUdp:\n", peer);
  ASSERT_NE(udp, std::string::npos) << d;
  EXPECT_NE(d.find("Stream reads:\n  Frames read                     :        0\n", udp), std::string::npos) << d;
  EXPECT_NE(d.find("Datagrams lost before reassembly:\n"
                   "  Receive buffer full             :        0\n"
                   "  Input queue full                :        0\n",
                   udp),
            std::string::npos)
      << d;
  expectError<InternalError>([&] { delete address->clone(dev->getAKey()); }, "Clone not implemented");
}

// Destruction stops the receivers, the poller and the depacketizer's
// worker; here while the worker waits for room in a full frame queue and
// fragments keep coming.
TEST(StreamAddress, TeardownWhileFramesFlowIsPromptAndLeavesNoThread)
{
  SimProcess sim(simArgs(8192, 1024, 1000000, 0));
  const unsigned rx = threadCount("zelt-udp-rx"), workers = threadCount("zelt-depack");
  {
    StreamRig rig(sim.port());
    uint8_t buf[20000];
    ASSERT_GT(rig.stream->read(buf, sizeof(buf), CTimeout(2000000)), 0);
    ASSERT_TRUE(eventually([&] { return rig.depackStats().framesAccepted >= 17; })) << "the frame queue fills";
    auto t0 = std::chrono::steady_clock::now();
    rig.stream.reset();
    rig.dev.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
  EXPECT_TRUE(threadCountSettlesAt("zelt-udp-rx", rx)) << threadCount("zelt-udp-rx");
  EXPECT_TRUE(threadCountSettlesAt("zelt-depack", workers)) << threadCount("zelt-depack");
}

// A reader's stream keeps the device and its stack alive after the caller
// dropped the device; the stack goes with the reader's last handle, on the
// reader's thread.
TEST(StreamAddress, ReaderOutlivesItsDeviceHandleAndTakesTheStackAlong)
{
  SimProcess sim(simArgs(100, 1024, 1000000, 500));
  const unsigned workers = threadCount("zelt-depack");
  Stream reader;
  {
    StreamRig rig(sim.port());
    reader = rig.stream;
  }
  unsigned frames = 0;
  std::thread t([&] {
    uint8_t buf[200];
    for (int i = 0; i < 20; ++i)
      frames += reader->read(buf, sizeof(buf), CTimeout(2000000)) > 0;
    reader.reset();
  });
  t.join();
  EXPECT_EQ(frames, 20u);
  EXPECT_TRUE(threadCountSettlesAt("zelt-depack", workers)) << threadCount("zelt-depack");
}

}  // namespace
