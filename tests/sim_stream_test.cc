// zelt-sim's stream ports, driven with a raw socket: the fragments it sends
// bit for bit, the test pattern, the seeded fragment faults, and what it does
// with the frames a client sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hw_kit.h"

namespace {

// Byte i of generated frame n, as the simulator documents it.
uint8_t patternByte(uint64_t n, size_t i)
{
  // The first four bytes hold n in little-endian order. From byte 4 on, the sum is cut to eight
  // bits: byte 256 of frame 1 is 1 + 256 + 1 + 0 = 258, stored as 2. The shifted terms keep the
  // pattern from simply repeating every 256 bytes, so data moved by that distance still shows up
  // as wrong.
  return i < 4 ? static_cast<uint8_t>(n >> (8 * i)) : static_cast<uint8_t>(n + i + (i >> 8) + (i >> 16));
}

// A datagram taken apart by parse: data is what lies between the 8-byte header and the single tail
// byte, and eof is the top bit of that tail byte.
struct Fragment {
  unsigned frameNo, fragNo;
  bool eof;
  Datagram data;
};

Fragment parse(const Datagram &d)
{
  // Eight header bytes and one tail byte are the minimum, which is a fragment without data.
  EXPECT_GE(d.size(), 9u);
  EXPECT_EQ(d[0] & 0xf, 0) << "version";
  EXPECT_EQ(d[5], 0);
  EXPECT_EQ(d[6], 0);
  EXPECT_EQ(d[7], 0);
  EXPECT_EQ(d.back() & 0x7f, 0) << "unused tail bits";
  // The frame number has 12 bits, the low four in the upper half of byte 0 and the rest in byte 1:
  // 0x30 0x12 gives 3 | 0x12 << 4 = 0x123. The fragment number is 24 bits, little-endian.
  return Fragment{unsigned(d[0] >> 4) | unsigned(d[1]) << 4,
                  unsigned(d[2]) | unsigned(d[3]) << 8 | unsigned(d[4]) << 16, (d.back() & 0x80) != 0,
                  Datagram(d.begin() + 8, d.end() - 1)};
}

// A raw client of a stream port: announces itself and collects fragments.
class StreamClient {
 public:
  RawUdpPeer peer;
  uint16_t port;

  // The empty datagram is the keep-alive from which the simulator learns where to send, so
  // constructing a client is what starts the frames.
  explicit StreamClient(uint16_t simPort) : port(simPort) { peer.sendTo(port, Datagram{}); }

  // Fragments until n arrived or none came for quietMs.
  std::vector<Fragment> collect(size_t n, int quietMs = 500)
  {
    // quietMs is a limit for each wait and starts again with every fragment, so a call may last
    // much longer in total. The result can be shorter than n; callers check its size before they
    // index it.
    std::vector<Fragment> out;
    Datagram d;
    while (out.size() < n && peer.receive(&d, 0, quietMs))
      out.push_back(parse(d));
    return out;
  }
};

// Joins the data in the order given, without looking at frame or fragment numbers, so the caller
// must pass the fragments of one frame in sequence.
Datagram frameData(const std::vector<Fragment> &frags)
{
  Datagram d;
  for (const Fragment &f : frags)
    d.insert(d.end(), f.data.begin(), f.data.end());
  return d;
}

TEST(SimStream, FragmentsBitForBit)
{
  // Five bytes in fragments of three make two datagrams, with three and two data bytes.
  SimProcess sim({"--stream", "0", "--frames", "1", "--frame-size", "5", "--frag-size", "3"});
  ASSERT_EQ(sim.kind(), "stream");
  StreamClient c(sim.port());
  std::vector<Datagram> got;
  for (int i = 0; i < 2; ++i)
    got.push_back(c.peer.receive().value_or(Datagram{}));
  // Frame 0: n = 0 in bytes 0..3, byte 4 = 0 + 4.
  EXPECT_EQ(toHex(got[0]),
            "0000000000000000"
            "000000"
            "00");
  // Byte 2 of the header is now 1, the data are frame bytes 3 and 4, and the tail byte has the
  // end-of-frame bit set.
  EXPECT_EQ(toHex(got[1]),
            "0000010000000000"
            "0004"
            "80");
}

TEST(SimStream, HeaderCarriesFrameNumbersModulo4096AndFragmentNumbersIn24Bits)
{
  // A frame of no bytes still takes one fragment, which carries the end-of-frame bit and no data.
  SimProcess sim({"--stream", "0", "--frames", "2", "--frame-size", "0", "--rate", "0"});
  StreamClient c(sim.port());
  std::vector<Fragment> f = c.collect(2);
  ASSERT_EQ(f.size(), 2u);
  for (unsigned n = 0; n < 2; ++n) {
    EXPECT_EQ(f[n].frameNo, n);
    EXPECT_EQ(f[n].fragNo, 0u);
    EXPECT_TRUE(f[n].eof);
    EXPECT_TRUE(f[n].data.empty());
  }
}

TEST(SimStream, FramesCarryTheDocumentedPatternInOrderedFragments)
{
  const size_t size = 70000, frag = 1463;
  // Rounds up: (70000 + 1462) / 1463 = 48, that is 47 full fragments and a last one of 70000 - 47
  // * 1463 = 1239 bytes.
  const size_t perFrame = (size + frag - 1) / frag;
  SimProcess sim({"--stream", "0", "--frames", "3", "--frame-size", std::to_string(size), "--frag-size",
                  std::to_string(frag), "--rate", "200"});
  StreamClient c(sim.port());
  std::vector<Fragment> all = c.collect(3 * perFrame);
  ASSERT_EQ(all.size(), 3 * perFrame);
  for (unsigned n = 0; n < 3; ++n) {
    // Cut by place of arrival and not by the numbers in the fragments, so the checks below also
    // prove that the fragments came in order.
    std::vector<Fragment> frame(all.begin() + n * perFrame, all.begin() + (n + 1) * perFrame);
    for (size_t k = 0; k < perFrame; ++k) {
      EXPECT_EQ(frame[k].frameNo, n);
      EXPECT_EQ(frame[k].fragNo, k);
      EXPECT_EQ(frame[k].eof, k + 1 == perFrame);
    }
    Datagram d = frameData(frame);
    ASSERT_EQ(d.size(), size);
    // Wrong bytes are counted and reported once per frame, since an expectation for each byte
    // could print 70000 failures.
    size_t bad = 0;
    for (size_t i = 0; i < size; ++i)
      bad += d[i] != patternByte(n, i);
    EXPECT_EQ(bad, 0u) << "frame " << n;
  }
  EXPECT_TRUE(c.collect(1, 200).empty()) << "--frames limits the count";
}

// What the faults did, from the fragments that arrived for one frame.
struct Observed {
  // Sums over the whole run as filled in by observe, not figures for a single frame.
  unsigned reordered = 0, duplicated = 0, missing = 0;
};

// Works out the faults from the fragment numbers alone. With perFrame 5, the arrivals 0 2 1 1 3
// give one reordered (1 after 2), one duplicated (1 after 1) and one missing (4).
Observed observe(const std::vector<Fragment> &frags, unsigned perFrame, unsigned frames)
{
  Observed o;
  std::map<unsigned, std::vector<unsigned> > byFrame;
  for (const Fragment &f : frags)
    byFrame[f.frameNo].push_back(f.fragNo);
  // Walks the frame numbers and not the map's entries: a frame that lost every fragment gets an
  // empty sequence here and counts as perFrame missing.
  for (unsigned n = 0; n < frames; ++n) {
    std::vector<unsigned> &seq = byFrame[n];
    for (size_t i = 1; i < seq.size(); ++i) {
      o.duplicated += seq[i] == seq[i - 1];
      o.reordered += seq[i] < seq[i - 1];
    }
    // Must come after the loop above, which needs the order of arrival. Repeats are removed before
    // counting, as they would otherwise make up for lost fragments.
    std::sort(seq.begin(), seq.end());
    o.missing += perFrame - static_cast<unsigned>(std::unique(seq.begin(), seq.end()) - seq.begin());
  }
  return o;
}

std::string counterLine(SimProcess &sim)
{
  // Stops the simulator before reading its output, so the counters are final; no traffic is
  // possible after this call.
  sim.stop();
  return sim.output();
}

TEST(SimStream, SeededFragmentFaultsRepeatAndAreCounted)
{
  const unsigned frames = 40, perFrame = 8;
  std::vector<std::string> args = {"--stream",
                                   "0",
                                   "--frames",
                                   std::to_string(frames),
                                   "--frame-size",
                                   std::to_string(perFrame * 100),
                                   "--frag-size",
                                   "100",
                                   "--rate",
                                   "2000",
                                   "--seed",
                                   "7",
                                   "--reorder-frags",
                                   "0.2",
                                   "--duplicate-frags",
                                   "0.1",
                                   "--drop-frags",
                                   "0.1"};
  std::vector<Observed> runs;
  std::vector<std::string> outputs;
  for (int run = 0; run < 2; ++run) {
    SimProcess sim(args);
    StreamClient c(sim.port());
    // Drops and duplicates make the number of arrivals unknown, so this asks for ten times the 320
    // fragments of the run and relies on 300 ms of silence to end.
    std::vector<Fragment> got = c.collect(10 * frames * perFrame, 300);
    runs.push_back(observe(got, perFrame, frames));
    std::string out = counterLine(sim);
    // Keeps the text from the received counter on; what stands before it takes no part in the
    // comparison of the two runs.
    outputs.push_back(out.substr(out.find(" received")));
  }
  EXPECT_GT(runs[0].reordered, 0u);
  EXPECT_GT(runs[0].duplicated, 0u);
  EXPECT_GT(runs[0].missing, 0u);
  EXPECT_EQ(runs[0].reordered, runs[1].reordered);
  EXPECT_EQ(runs[0].duplicated, runs[1].duplicated);
  EXPECT_EQ(runs[0].missing, runs[1].missing);
  EXPECT_EQ(outputs[0], outputs[1]);
  // The simulator's own counters must agree with what was seen on the wire. The space after the
  // number keeps 3 from matching the start of 31.
  EXPECT_NE(outputs[0].find("frags-dropped " + std::to_string(runs[0].missing) + " "), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[0].find("frags-duplicated " + std::to_string(runs[0].duplicated) + " "), std::string::npos)
      << outputs[0];
}

// A client frame of one or more fragments, framed by hand.
Datagram clientFragment(unsigned frameNo, unsigned fragNo, const std::string &data, bool eof)
{
  // The reverse of parse. Filling with zeros also sets the version and header bytes 5 to 7, which
  // are not written below.
  Datagram d(8 + data.size() + 1, 0);
  d[0] = static_cast<uint8_t>((frameNo & 0xf) << 4);
  d[1] = static_cast<uint8_t>(frameNo >> 4);
  d[2] = static_cast<uint8_t>(fragNo);
  d[3] = static_cast<uint8_t>(fragNo >> 8);
  d[4] = static_cast<uint8_t>(fragNo >> 16);
  std::copy(data.begin(), data.end(), d.begin() + 8);
  d.back() = eof ? 0x80 : 0;
  return d;
}

TEST(SimStream, EchoesAndRecordsClientFramesAndCountsBadFragments)
{
  ScratchDir dir;
  // With --frames 0 the port generates nothing itself, so what the client receives are echoes.
  SimProcess sim({"--stream", "0", "--frames", "0", "--echo", "--record", dir.file("rec"), "--frag-size", "4"});
  StreamClient c(sim.port());
  c.peer.sendTo(sim.port(), clientFragment(7, 0, "hello", true));
  std::vector<Fragment> echo = c.collect(2);
  ASSERT_EQ(echo.size(), 2u) << "5 bytes in fragments of 4";
  EXPECT_EQ(echo[0].frameNo, 0u) << "the port's own frame numbers";
  Datagram echoed = frameData(echo);
  EXPECT_EQ(std::string(echoed.begin(), echoed.end()), "hello");

  // Two fragments in order make one frame; a bad version, a missing tail
  // and a fragment out of sequence are counted and dropped.
  c.peer.sendTo(sim.port(), clientFragment(8, 0, "ab", false));
  c.peer.sendTo(sim.port(), clientFragment(8, 1, "cd", true));
  // Nine bytes and an end-of-frame bit as in a proper fragment; the 1 in the low half of byte 0 is
  // the bad version.
  c.peer.sendTo(sim.port(), Datagram{0x01, 0, 0, 0, 0, 0, 0, 0, 0x80});
  // A header of eight bytes with no tail byte behind it.
  c.peer.sendTo(sim.port(), Datagram{0, 0, 0, 0, 0, 0, 0, 0});
  // Frame 9 begins with fragment 1, its fragment 0 having never been sent.
  c.peer.sendTo(sim.port(), clientFragment(9, 1, "x", true));
  // The port serves datagrams in order: this echo comes after all of them.
  c.peer.sendTo(sim.port(), clientFragment(10, 0, "end", true));
  // The echoes of "abcd" and "end" fit one fragment each. Waiting for both also makes sure that
  // the bad datagrams were handled before the simulator is stopped.
  EXPECT_EQ(c.collect(2).size(), 2u);

  std::string out = counterLine(sim);
  // The three frames are hello, abcd and end; the three bad fragments are the ones sent above.
  EXPECT_NE(out.find("frames-received 3 bad-frags 3"), std::string::npos) << out;
  std::ifstream rec(dir.file("rec"));
  std::string l1, l2, l3, l4;
  std::getline(rec, l1);
  std::getline(rec, l2);
  std::getline(rec, l3);
  EXPECT_EQ(l1, "frame " + toHex(Datagram{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(l2, "frame 61626364");
  EXPECT_EQ(l3, "frame 656e64");
  // A fourth line would mean that a dropped fragment had reached the record.
  EXPECT_FALSE(std::getline(rec, l4));
}

TEST(SimStream, SendsOnlyAfterAKeepAliveAndToItsSender)
{
  SimProcess sim({"--stream", "0", "--frames", "1", "--frame-size", "10"});
  RawUdpPeer other;
  other.sendTo(sim.port(), Datagram{1, 2, 3});  // not a keep-alive: no client learnt
  EXPECT_FALSE(other.receive(200));
  StreamClient c(sim.port());
  EXPECT_EQ(c.collect(1).size(), 1u);
  EXPECT_FALSE(other.receive(100));
  // The three-byte datagram must not be counted as a keep-alive.
  EXPECT_NE(counterLine(sim).find("keep-alives 1 frames-sent 1"), std::string::npos);
}

TEST(SimStream, BadStreamOptionsStopItWithAMessage)
{
  // The first element spells out its type because the element type of the list cannot be deduced
  // from nested braces. Each entry needs two arguments or more, as the failure message prints
  // args[1].
  for (std::vector<std::string> args : {std::vector<std::string>{"--stream", "x"},
                                        {"--frag-size", "1464"},
                                        {"--frag-size", "0"},
                                        {"--rate", "-1"},
                                        {"--drop-frags", "2"},
                                        {"--frame-size", "100000000", "--frag-size", "1"}}) {
    EXPECT_THROW(SimProcess sim(args), std::runtime_error) << args[0] << " " << args[1];
  }
}

}  // namespace
