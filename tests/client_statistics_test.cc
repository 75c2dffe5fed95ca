// The figures of register clients and streams as numbers, through the
// public interface only: after traffic whose every datagram the test
// decides (a hand-driven peer) or counts (zelt-sim's frames), each figure
// says what happened.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "hw_kit.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

typedef INoQvlDev::ProtocolVersion Version;

std::vector<std::string> namesOf(const Statistics &s)
{
  std::vector<std::string> names;
  for (const auto &figure : s)
    names.push_back(figure.first);
  return names;
}

// A register client "regs" on channel 9, with a 32-bit register at 0x10,
// talking to a hand-driven peer. Requests of one word are answered by
// echoing them: the reply of a one-word read or write has the request's
// size, header and (zero) last word.
class RegisterClientFigures : public ::testing::TestWithParam<Version> {
 protected:
  // Long enough that a stall of the test's thread (a sanitizer build on a
  // loaded machine) between a request and its answer causes no retry the
  // test does not make itself.
  static constexpr unsigned TIMEOUT_US = 200000, RETRIES = 3;
  RawUdpPeer peer;
  NoQvlDev dev = INoQvlDev::create("fpga", "127.0.0.1");
  ScalVal reg;

  void SetUp() override
  {
    MMIODev regs = IMMIODev::create("regs", 0x100, LE);
    regs->addAtAddress(IIntField::create("r"), 0x10);
    dev->addAtAddress(regs, GetParam(), peer.port(), TIMEOUT_US, RETRIES, 9);
    reg = IScalVal::create(IPath::create(dev)->findByName("regs/r"));
  }

  bool v1() const { return GetParam() == INoQvlDev::TKV_UDP_V1; }

  // The request with another transaction identifier (its lowest bit flipped).
  Datagram foreign(Datagram d) const
  {
    d.at(v1() ? 7 : 0) ^= 1;
    return d;
  }

  Datagram request()
  {
    std::optional<Datagram> d = peer.receive();
    if (!d)
      throw std::runtime_error("no request");
    return *d;
  }

  Statistics figures() const { return dev->getChild("regs")->getStatistics(); }
};

TEST_P(RegisterClientFigures, CountWhatTheTrafficDid)
{
  // A write, answered.
  std::future<void> op = std::async(std::launch::async, [&] { reg->setVal(uint64_t(0x1234)); });
  peer.reply(request());
  op.get();

  // A read whose first request goes unanswered; the retry is answered,
  // behind a reply to another transaction.
  op = std::async(std::launch::async, [&] {
    uint64_t v;
    reg->getVal(&v, 1);
  });
  request();
  Datagram retried = request();
  peer.reply(foreign(retried));
  peer.reply(retried);
  op.get();

  // A read answered one word short: the reply is dropped and the read fails.
  op = std::async(std::launch::async, [&] {
    uint64_t v;
    expectError<IOError>([&] { reg->getVal(&v, 1); }, "Received message truncated");
  });
  Datagram req = request();
  req.resize(req.size() - 4);
  peer.reply(req);
  op.get();

  // A datagram too short for a channel, which the stack cannot route.
  peer.reply(Datagram{0x55});
  ASSERT_TRUE(eventually([&] { return figures().get("unroutable") == 1; }));

  Statistics s = figures();
  EXPECT_EQ(namesOf(s), (std::vector<std::string>{"port", "protocolVersion", "timeoutUs", "dynamicTimeoutUs",
                                                  "maxRoundTripUs", "avgRoundTripUs", "retryLimit", "retriedOps",
                                                  "writes", "reads", "virtualChannel", "inFlight", "foreignReplies",
                                                  "malformedReplies", "queueFull", "unroutable", "receiveBufferFull"}));
  const std::pair<const char *, uint64_t> expected[] = {{"port", peer.port()},
                                                        {"protocolVersion", static_cast<uint64_t>(GetParam())},
                                                        {"timeoutUs", TIMEOUT_US},
                                                        {"retryLimit", RETRIES},
                                                        {"retriedOps", 1},
                                                        {"writes", 1},
                                                        {"reads", 1},
                                                        {"virtualChannel", 9},
                                                        {"inFlight", 16},
                                                        {"foreignReplies", 1},
                                                        {"malformedReplies", 1},
                                                        {"queueFull", 0},
                                                        {"unroutable", 1},
                                                        {"receiveBufferFull", 0}};
  for (const auto &e : expected)
    EXPECT_EQ(s.get(e.first), e.second) << e.first;
  // The round trips were measured on loopback: well below the time-out.
  EXPECT_LT(s.get("maxRoundTripUs"), TIMEOUT_US);
  EXPECT_GT(s.get("dynamicTimeoutUs"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, RegisterClientFigures,
                         ::testing::Values(INoQvlDev::TKV_UDP_V1, INoQvlDev::TKV_UDP_V2),
                         [](const testing::TestParamInfo<Version> &i) {
                           return i.param == INoQvlDev::TKV_UDP_V1 ? std::string("V1") : std::string("V2");
                         });

// Six frames of 10 data bytes (19 bytes delivered each), one fragment each,
// read whole, cut, from past their end, and a read that finds none.
TEST(StreamFigures, CountWhatTheReadsAndTheReassemblyDid)
{
  SimProcess sim({"--stream", "0", "--frame-size", "10", "--frames", "6", "--rate", "200"});
  NoQvlDev dev = INoQvlDev::create("fpga", "127.0.0.1");
  dev->addAtStream(IField::create("s"), sim.port(), 100000, 32, 16, 5, 2, 1);
  Stream stream = IStream::create(IPath::create(dev)->findByName("s"));
  uint8_t buf[100];
  const CTimeout wait(2000000);
  // A frame that does not come: where it went shows in the figures, and
  // whether it was sent in the simulator's counters.
  auto figures = [&dev, &sim] {
    std::string text;
    for (const auto &f : dev->getChild("s")->getStatistics())
      text += " " + f.first + "=" + std::to_string(f.second);
    sim.stop();
    return text + "\n" + sim.output();
  };
  ASSERT_EQ(stream->read(buf, sizeof(buf), wait), 19) << figures();
  ASSERT_EQ(stream->read(buf, 5, wait), 5) << figures();                // cut
  ASSERT_EQ(stream->read(buf, sizeof(buf), wait, 19), 0) << figures();  // nothing past the offset
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(stream->read(buf, sizeof(buf), wait), 19) << "frame " << 4 + i << ":" << figures();
  ASSERT_EQ(stream->read(buf, sizeof(buf), TIMEOUT_NONE), 0);  // none left

  // The reassembly counts a frame once it has handed it over, so a reader
  // that took the last frame may look before it is counted.
  Statistics s = dev->getChild("s")->getStatistics();
  for (int i = 0; i < 2000 && s.get("framesAccepted") < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s = dev->getChild("s")->getStatistics();
  }
  EXPECT_EQ(namesOf(s),
            (std::vector<std::string>{
                "port",           "frameWindowSize",    "fragWindowSize",    "timeoutUs",      "fragsAccepted",
                "framesAccepted", "badHeaderDrops",     "oldFrameDrops",     "newFrameDrops",  "oldFragDrops",
                "newFragDrops",   "duplicateFragDrops", "duplicateLastSeen", "noLastSeen",     "oqueueFullDrops",
                "evictedFrames",  "incompleteDrops",    "emptyDrops",        "timedOutFrames", "pastLastDrops",
                "framesRead",     "timeouts",           "shortFrames",       "cutFrames",      "receiveBufferFull",
                "inputQueueFull"}));
  const std::pair<const char *, uint64_t> expected[] = {
      {"port", sim.port()}, {"frameWindowSize", 32}, {"fragWindowSize", 4}, {"timeoutUs", 100000},
      {"fragsAccepted", 6}, {"framesAccepted", 6},   {"framesRead", 6},     {"timeouts", 1},
      {"shortFrames", 1},   {"cutFrames", 1}};
  for (const auto &e : expected)
    EXPECT_EQ(s.get(e.first), e.second) << e.first;
  // Every frame arrived, so nothing was dropped anywhere.
  for (const auto &figure : s) {
    if (figure.first.find("Drops") != std::string::npos || figure.first == "evictedFrames" ||
        figure.first == "timedOutFrames" || figure.first == "noLastSeen" || figure.first == "duplicateLastSeen" ||
        figure.first == "receiveBufferFull" || figure.first == "inputQueueFull") {
      EXPECT_EQ(figure.second, 0u) << figure.first;
    }
  }
}

}  // namespace
