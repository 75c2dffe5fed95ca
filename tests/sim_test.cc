// zelt-sim, the register-protocol simulator, driven with hand-built
// datagrams through the shared test kit: what it answers, what reaches its
// memory, its fault injection, and that bad requests do not hurt it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hw_kit.h"

namespace {

// The protocol's messages built word by word in the version's wire order
// (version 1 big-endian with a leading channel word, version 2 little-endian).
struct Proto {
  // Anything other than 1 is treated as version 2 by the methods below.
  int version;

  Datagram words(std::initializer_list<uint32_t> w) const { return version == 1 ? beWords(w) : leWords(w); }

  // [channel] identifier address
  Datagram header(uint8_t vc, uint32_t tid, uint32_t addr) const
  {
    // The channel takes the top byte and the identifier the lower 24 bits: channel 5 and
    // identifier 1 give 0x05000001. tid is not masked, so a value of 2^24 or more would spill into
    // the channel.
    uint32_t id = uint32_t(vc) << 24 | tid;
    return version == 1 ? beWords({uint32_t(vc) << 24, id, addr}) : leWords({id, addr});
  }
  Datagram readRequest(uint8_t vc, uint32_t tid, uint32_t byteOff, uint32_t nWords) const
  {
    // Addresses on the wire count words, so byteOff should be a multiple of 4; the division drops
    // a remainder. The size word holds the count less one: 1 word is sent as 0 and 256 as 255.
    // nWords 0 would wrap to 0xffffffff.
    return header(vc, tid, byteOff / 4) + words({nWords - 1, 0});
  }
  Datagram writeRequest(uint8_t vc, uint32_t tid, uint32_t byteOff, const Datagram &image) const
  {
    // Bit 30 of the address word marks a write, so byte offset 8 becomes 2 | 0x40000000 =
    // 0x40000002. There is no size word; the length of the datagram tells how much data it
    // carries.
    return header(vc, tid, byteOff / 4 | 1u << 30) + onWire(image) + words({0});
  }
  Datagram reply(uint8_t vc, uint32_t tid, uint32_t addr, const Datagram &image, uint32_t status) const
  {
    // Unlike the two request builders, this takes addr as it stands on the wire: a word address,
    // with bit 30 set by the caller for the reply to a write.
    return header(vc, tid, addr) + onWire(image) + words({status});
  }
  // Memory-image bytes as data words on the wire: reversed per word in V1.
  Datagram onWire(const Datagram &image) const
  {
    // In version 1 the image bytes 78 56 34 12 go out as 12 34 56 78. Bytes after the last whole
    // word are left in place.
    Datagram w(image);
    if (version == 1)
      for (size_t i = 0; i + 3 < w.size(); i += 4) {
        std::swap(w[i], w[i + 3]);
        std::swap(w[i + 1], w[i + 2]);
      }
    return w;
  }
  // Three words with the channel word in version 1, two in version 2.
  size_t headerBytes() const { return version == 1 ? 12 : 8; }
};

// Values wrap after 255, so images longer than 256 bytes repeat.
Datagram counting(size_t n, uint8_t first = 1)
{
  Datagram d(n);
  for (size_t i = 0; i < n; ++i)
    d[i] = static_cast<uint8_t>(first + i);
  return d;
}

const unsigned MEM_SIZE = 65536;

// A simulator serving both versions on one memory file, with a log.
class SimRegisters : public ::testing::TestWithParam<int> {
 protected:
  // The order of these members matters, as they are constructed from top to bottom: the directory
  // must exist before the simulator is given paths in it, and the simulator must be running before
  // its memory file is mapped. Destruction runs the other way, so the directory goes after the
  // simulator.
  ScratchDir dir;
  SimProcess sim{{"--v2", "0", "--v1", "0", "--mem-size", std::to_string(MEM_SIZE), "--mem-file", dir.file("mem"),
                  "--log", dir.file("log")}};
  MappedFile mem{dir.file("mem")};
  RawUdpPeer peer;
  Proto p{GetParam()};

  // The index follows the order of the options above, where --v2 comes before --v1.
  uint16_t port() const { return p.version == 2 ? sim.port(0) : sim.port(1); }
  // Silence turns into the two bytes de ad, which are shorter than a reply of either version, so a
  // missing answer fails the comparison instead of reading an empty optional.
  Datagram ask(const Datagram &req) { return peer.ask(port(), req).value_or(Datagram{0xde, 0xad}); }
};

INSTANTIATE_TEST_SUITE_P(Versions, SimRegisters, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) { return "V" + std::to_string(i.param); });

// The exact datagrams of a 4-byte read at byte offset 0x100 on channel 5.
TEST(SimWire, V2ReadOfOneWordBitForBit)
{
  ScratchDir dir;
  SimProcess sim({"--v2", "0", "--mem-file", dir.file("mem")});
  MappedFile mem(dir.file("mem"));
  mem.poke(0x100, {0x78, 0x56, 0x34, 0x12});
  RawUdpPeer peer;
  // In words: identifier 0x05000001, word address 0x100 / 4 = 0x40, size 0 for one word, and the
  // closing zero.
  Datagram request = {0x01, 0x00, 0x00, 0x05, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The header comes back unchanged, followed by the data in memory order and the status 0.
  Datagram reply = {0x01, 0x00, 0x00, 0x05, 0x40, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(peer.ask(sim.port(), request), reply);
}

TEST(SimWire, V1ReadOfOneWordBitForBit)
{
  ScratchDir dir;
  SimProcess sim({"--v1", "0", "--mem-file", dir.file("mem")});
  MappedFile mem(dir.file("mem"));
  mem.poke(0x100, {0x78, 0x56, 0x34, 0x12});
  RawUdpPeer peer;
  // The same read in version 1: the channel word 0x05000000 leads, and each word has its high byte
  // first.
  Datagram request = {0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The stored bytes 78 56 34 12 form the word 0x12345678, which is sent with its high byte first.
  Datagram reply = {0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00,
                    0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(peer.ask(sim.port(), request), reply);
}

// Eight bytes at byte offset 8: word address 2 with the write bit.
TEST(SimWire, V2WriteOfTwoWordsBitForBit)
{
  ScratchDir dir;
  SimProcess sim({"--v2", "0", "--mem-file", dir.file("mem")});
  MappedFile mem(dir.file("mem"));
  RawUdpPeer peer;
  Datagram request = {0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x40, 0x11, 0x22,
                      0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00, 0x00};
  // The reply to a write repeats header and data, and its status 0 falls where the request has its
  // closing zero, so success looks the same as the request.
  Datagram reply = request;
  EXPECT_EQ(peer.ask(sim.port(), request), reply);
  // Looks at bytes 4 to 19, one word more on either side than the eight written at offset 8, to
  // show that the neighbours were left alone.
  EXPECT_EQ(mem.peek(4, 16), Datagram({0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0}));
}

TEST(SimWire, V1WriteReversesEachWordIntoTheImage)
{
  ScratchDir dir;
  SimProcess sim({"--v1", "0", "--mem-file", dir.file("mem")});
  MappedFile mem(dir.file("mem"));
  RawUdpPeer peer;
  Datagram request = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x40, 0x00, 0x00, 0x02,
                      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(peer.ask(sim.port(), request), request);
  // Each word is reversed by itself; the order of the two words stays.
  EXPECT_EQ(mem.peek(8, 8), Datagram({0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
}

TEST_P(SimRegisters, ReadReturnsTheImageOnEveryChannel)
{
  // 1024 bytes are 256 words, the most that one request may ask for.
  Datagram image = counting(1024);
  mem.poke(0x200, image);
  for (uint8_t vc : {0, 7, 255})
    for (uint32_t n : {1u, 3u, 256u}) {
      Datagram expected = p.reply(vc, 42, 0x200 / 4, Datagram(image.begin(), image.begin() + 4 * n), 0);
      EXPECT_EQ(ask(p.readRequest(vc, 42, 0x200, n)), expected) << "vc " << int(vc) << " words " << n;
    }
}

TEST_P(SimRegisters, WriteStoresTheImageAndEchoesTheRequest)
{
  for (uint32_t n : {1u, 2u, 256u}) {
    // The image starts at a value that depends on n (1, 2 and, cut to a byte, 0), so data left by
    // the previous round cannot pass for this one.
    Datagram image = counting(4 * n, static_cast<uint8_t>(n));
    Datagram req = p.writeRequest(9, 0xabcdef, 0x1000, image);
    EXPECT_EQ(ask(req), p.reply(9, 0xabcdef, 0x1000 / 4 | 1u << 30, image, 0)) << n << " words";
    EXPECT_EQ(mem.peek(0x1000, 4 * n), image);
    // This relies on the sizes rising: after a longer write at the same offset, the word behind a
    // shorter one would no longer be zero.
    EXPECT_EQ(mem.peek(0x1000 + 4 * n, 4), Datagram(4, 0)) << "past the written words";
  }
}

TEST_P(SimRegisters, BothPortsAndTheFileShareOneMemory)
{
  // Turns 1 into 2 and 2 into 1.
  Proto other{3 - p.version};
  uint16_t otherPort = other.version == 2 ? sim.port(0) : sim.port(1);
  Datagram image = {1, 2, 3, 4, 5, 6, 7, 8};
  // The answer is not checked here, but waiting for it ensures that the write is done before the
  // other port is asked.
  ask(p.writeRequest(0, 1, 0x40, image));
  EXPECT_EQ(peer.ask(otherPort, other.readRequest(0, 2, 0x40, 2)), other.reply(0, 2, 0x40 / 4, image, 0));
  EXPECT_EQ(mem.peek(0x40, 8), image);
}

TEST_P(SimRegisters, RequestsBeyondTheMemoryGetStatusOneAndLeaveItAlone)
{
  // A read of the last word works, one word further does not.
  EXPECT_EQ(ask(p.readRequest(0, 1, MEM_SIZE - 4, 1)), p.reply(0, 1, (MEM_SIZE - 4) / 4, Datagram(4, 0), 0));
  // A refused read still has the full layout, with as many data words as were asked for, all zero,
  // and the status behind them.
  EXPECT_EQ(ask(p.readRequest(0, 2, MEM_SIZE - 4, 2)), p.reply(0, 2, (MEM_SIZE - 4) / 4, Datagram(8, 0), 1));
  // The end of this read does not fit 32 bits: 0xfffffffc + 1024 wraps to 0x3fc, which would seem
  // to lie inside the memory if the sum were cut.
  EXPECT_EQ(ask(p.readRequest(0, 3, 0xfffffffc, 256)), p.reply(0, 3, 0x3fffffff, Datagram(1024, 0), 1));
  Datagram image = counting(8);
  // The first word would fit and the second would not. The write is refused as a whole, so the
  // last word stays zero, while the reply still returns the data sent.
  EXPECT_EQ(ask(p.writeRequest(0, 4, MEM_SIZE - 4, image)), p.reply(0, 4, (MEM_SIZE - 4) / 4 | 1u << 30, image, 1));
  EXPECT_EQ(mem.peek(MEM_SIZE - 4, 4), Datagram(4, 0));
}

// Requests that break the layout: answered with status 2 and no data words
// when they carry an identifier; the simulator keeps serving.
TEST_P(SimRegisters, MalformedRequestsGetStatusTwoAndDoNoHarm)
{
  struct Case {
    const char *what;
    Datagram request;
  };
  // Also sent after the bad requests, to show that the port still answers.
  Datagram goodRead = p.readRequest(3, 5, 0, 1);
  Datagram unaligned = goodRead;
  unaligned.push_back(0);
  Datagram longRead = goodRead + p.words({0});
  Datagram nonZeroTail = p.header(3, 5, 0) + p.words({0, 1});
  // One word above the limit, with non-zero data at offset 0 so that a wrongly executed write
  // would be seen in the memory.
  Datagram writeTooLong = p.writeRequest(3, 5, 0, Datagram(4 * 257, 0xee));
  Datagram writeNonZeroTail = p.header(3, 5, 1u << 30) + p.words({0x12345678, 7});
  std::vector<Case> cases = {
      {"length not whole words", unaligned},
      {"size word beyond 256 words", p.header(3, 5, 0) + p.words({256, 0})},
      {"size word all ones", p.header(3, 5, 0) + p.words({0xffffffff, 0})},
      {"read longer than its layout", longRead},
      {"read with a non-zero last word", nonZeroTail},
      {"write of 257 words", writeTooLong},
      {"write with a non-zero last word", writeNonZeroTail},
      {"address bit 31 set", p.header(3, 5, 0x80000000u) + p.words({0, 0})},
  };
  // Version 2 has no channel word. In version 1 it must repeat the channel of the identifier word
  // in its top byte and be zero below.
  if (p.version == 1) {
    cases.push_back({"channel word with low bits", beWords({0x03000001, 0x03000005, 0, 0, 0})});
    cases.push_back({"channel word naming another channel", beWords({0x04000000, 0x03000005, 0, 0, 0})});
  }
  for (const Case &c : cases) {
    // The reply takes the header bytes from the request just as they came, including a faulty
    // channel word or address, and adds the status word alone.
    Datagram expected(c.request.begin(), c.request.begin() + p.headerBytes());
    expected = expected + p.words({2});
    EXPECT_EQ(ask(c.request), expected) << c.what;
  }
  EXPECT_EQ(mem.peek(0, 8), Datagram(8, 0)) << "a malformed write stored data";
  EXPECT_EQ(ask(goodRead), p.reply(3, 5, 0, Datagram(4, 0), 0));
  sim.stop();
  // Each case must be counted once, which makes 8 in version 2 and 10 in version 1. The spaces on
  // both sides make the number match as a whole.
  EXPECT_NE(sim.output().find(" malformed " + std::to_string(cases.size()) + " "), std::string::npos) << sim.output();
}

TEST_P(SimRegisters, TooShortAndOversizedDatagramsAreSurvived)
{
  // The smallest request is a header and two words, 16 bytes in version 2 and 20 in version 1, so
  // these sizes are all too short to be answered.
  for (size_t n : {0, 1, 4, 7, 8, 15})
    if (n < p.headerBytes() + 8)
      peer.sendTo(port(), Datagram(n, 0x55));
  EXPECT_FALSE(peer.receive(100)) << "a request without room for its words was answered";
  // Far more words than a request may carry.
  Datagram huge = p.header(1, 76, 1u << 30) + Datagram(65000, 0);
  // Long enough to have an identifier, so unlike the short ones it is answered, with its header
  // and status 2.
  EXPECT_EQ(ask(huge), p.header(1, 76, 1u << 30) + p.words({2}));
  Datagram good = p.readRequest(1, 77, 0, 1);
  EXPECT_EQ(ask(good), p.reply(1, 77, 0, Datagram(4, 0), 0));
  sim.stop();
  EXPECT_NE(sim.output().find(" short "), std::string::npos) << sim.output();
}

TEST_P(SimRegisters, LogRecordsEveryDatagramBothWays)
{
  Datagram req = p.readRequest(2, 8, 0x10, 2);
  // The reply has arrived when this returns, so the log is read after the exchange and should hold
  // the request and then the reply.
  Datagram rep = ask(req);
  std::vector<SimLogEntry> log = readSimLog(dir.file("log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].tx);
  EXPECT_EQ(log[0].version, p.version);
  EXPECT_EQ(log[0].bytes, req);
  EXPECT_TRUE(log[1].tx);
  EXPECT_EQ(log[1].bytes, rep);
  std::ifstream raw(dir.file("log"));
  std::string first;
  std::getline(raw, first);
  // Checks the text of a line itself, so that a format change made in both the simulator and
  // readSimLog is still noticed.
  EXPECT_EQ(first, "rx v" + std::to_string(p.version) + " " + toHex(req));
}

// Waits (up to two seconds) until the log holds n lines.
bool waitForLogLines(const std::string &path, size_t n)
{
  // 200 rounds of 10 ms. The log is read afresh in each, and a line count above n also ends the
  // wait.
  for (int i = 0; i < 200; ++i) {
    if (readSimLog(path).size() >= n)
      return true;
    usleep(10000);
  }
  return false;
}

// ---- Fault injection --------------------------------------------------------

struct FaultySim {
  // As in SimRegisters, the order of members counts: sim is given paths in dir, and mem maps the
  // file that sim serves.
  ScratchDir dir;
  SimProcess sim;
  MappedFile mem;
  RawUdpPeer peer;
  Proto p{2};

  // The constructor takes options in the simulator's own spelling; withBase adds one version-2
  // port, a 4096-byte memory and the log behind them.
  explicit FaultySim(std::vector<std::string> faults) : sim(withBase(faults, dir)), mem(dir.file("mem"))
  {
    peer.onlyFrom(sim.port());
  }
  static std::vector<std::string> withBase(std::vector<std::string> args, const ScratchDir &d)
  {
    // --mem-file must stay last in this list, as the next push_back supplies its value.
    for (const char *a : {"--v2", "0", "--mem-size", "4096", "--mem-file"})
      args.push_back(a);
    args.push_back(d.file("mem"));
    args.push_back("--log");
    args.push_back(d.file("log"));
    return args;
  }
  // What the log shows as sent by the simulator, which tests compare with what the peer received.
  std::vector<Datagram> sent() { return simLogDatagrams(dir.file("log"), true); }
};

TEST(SimFaults, DroppedRequestsAreNeitherExecutedNorAnswered)
{
  FaultySim s({"--drop-requests", "1"});
  // A write and not a read, so that the memory shows whether the request was executed.
  s.peer.sendTo(s.sim.port(), s.p.writeRequest(0, 1, 0, {1, 2, 3, 4}));
  EXPECT_FALSE(s.peer.receive(100));
  EXPECT_EQ(s.mem.peek(0, 4), Datagram(4, 0));
}

TEST(SimFaults, DroppedRepliesFollowAnExecutedRequest)
{
  FaultySim s({"--drop-replies", "1"});
  s.peer.sendTo(s.sim.port(), s.p.writeRequest(0, 1, 0, {1, 2, 3, 4}));
  EXPECT_FALSE(s.peer.receive(100));
  // The opposite of the test above: the client sees the same silence, yet the write took place.
  EXPECT_EQ(s.mem.peek(0, 4), Datagram({1, 2, 3, 4}));
}

TEST(SimFaults, SeededLossRepeatsAndDropsAboutTheFraction)
{
  // Which of 60 requests were answered, as a string of y and n.
  auto pattern = [](const char *seed) {
    // Each call starts its own simulator, so the random sequence begins anew from the seed.
    FaultySim s({"--drop-requests", "0.5", "--seed", seed});
    for (uint32_t tid = 0; tid < 60; ++tid)
      s.peer.sendTo(s.sim.port(), s.p.readRequest(0, tid, 0, 1));
    // The identifiers 0 to 59 are used as positions. On channel 0 the first word of a reply is the
    // identifier itself, and at() throws if some other value should come back.
    std::string answered(60, 'n');
    // Answers stop coming once none came for longer than a stall of the
    // simulator lasts.
    while (std::optional<Datagram> r = s.peer.receive(1000))
      answered.at(leWordAt(*r, 0)) = 'y';
    return answered;
  };
  std::string a = pattern("7");
  EXPECT_EQ(pattern("7"), a);
  // Two independent patterns of 60 even choices agree with a chance of 2^-60, so equality would
  // mean that the seed has no effect.
  EXPECT_NE(pattern("8"), a);
  size_t n = std::count(a.begin(), a.end(), 'y');
  // About 30 answers are expected with a standard deviation near 4, so the limits lie some five
  // deviations away.
  EXPECT_GT(n, 10u);
  EXPECT_LT(n, 50u);
}

TEST(SimFaults, DuplicatedRepliesArriveTwiceTheGapApart)
{
  // A gap long against a stall of the test's thread between the two
  // receptions (a sanitizer build on a loaded machine).
  FaultySim s({"--duplicate-replies", "1", "--gap-us", "1000000"});
  Datagram rep = s.p.reply(0, 3, 0, Datagram(4, 0), 0);
  EXPECT_EQ(s.peer.ask(s.sim.port(), s.p.readRequest(0, 3, 0, 1)), rep);
  EXPECT_FALSE(s.peer.receive(300)) << "the duplicate came without the gap";
  EXPECT_EQ(s.peer.receive(3000), rep);
  // No third copy may follow.
  EXPECT_FALSE(s.peer.receive(50));
}

// The real reply follows the foreign one after the gap (1 ms by default), so
// that a client has taken the foreign one by then.
TEST(SimFaults, ForeignIdentifierReplyComesFirstOnTheSameChannel)
{
  // A gap long against a stall of the test's thread (as above).
  FaultySim s({"--foreign-tid-first", "--gap-us", "1000000"});
  Datagram rep = s.p.reply(6, 0x10, 0, Datagram(4, 0), 0);
  // ask returns the first datagram to arrive, which here must be the foreign one.
  std::optional<Datagram> first = s.peer.ask(s.sim.port(), s.p.readRequest(6, 0x10, 0, 1));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), rep.size());
  // In little-endian order the channel is the last byte of the identifier word.
  EXPECT_EQ((*first)[3], 6) << "channel byte";
  // The mask removes the channel and leaves the 24-bit identifier, which has to differ from the
  // one asked for.
  EXPECT_NE(leWordAt(*first, 0) & 0xffffff, 0x10u);
  // Apart from the identifier word, the foreign reply is equal to the real one.
  EXPECT_EQ(Datagram(first->begin() + 4, first->end()), Datagram(rep.begin() + 4, rep.end()));
  EXPECT_FALSE(s.peer.receive(300)) << "the real reply came without the gap";
  EXPECT_EQ(s.peer.receive(3000), rep);
}

TEST(SimFaults, DelayedRepliesLeaveLateWithoutHoldingUpReception)
{
  // A delay long against the stalls of a sanitizer build of the simulator,
  // so that one delay and two tell apart also then.
  FaultySim s({"--delay-us", "1000000"});
  // Taken before the first request is sent, so the time measured includes the whole delay.
  auto t0 = std::chrono::steady_clock::now();
  s.peer.sendTo(s.sim.port(), s.p.readRequest(0, 1, 0, 1));
  s.peer.sendTo(s.sim.port(), s.p.readRequest(0, 2, 0, 1));
  EXPECT_FALSE(s.peer.receive(500)) << "reply came early";
  EXPECT_EQ(s.peer.receive(3000), s.p.reply(0, 1, 0, Datagram(4, 0), 0));
  EXPECT_EQ(s.peer.receive(3000), s.p.reply(0, 2, 0, Datagram(4, 0), 0));
  // Both waited out one delay together, not one after the other.
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Delays in parallel end after about 1000 ms, delays one after the other not before 2000 ms; the
  // limit lies between the two.
  EXPECT_LT(ms, 1900);
}

TEST(SimFaults, BadStatusRangesAnswerWithTheirStatusAndRefuseWrites)
{
  // The bounds are byte addresses and may be hexadecimal or decimal: 512:515 is 0x200 to 0x203,
  // the word written below.
  FaultySim s({"--bad-status", "0x100:0x103:7", "--bad-status", "512:515:0x99"});
  s.mem.poke(0x100, {9, 8, 7, 6});
  uint16_t port = s.sim.port();
  // A read touching the range carries the data and the status.
  EXPECT_EQ(s.peer.ask(port, s.p.readRequest(0, 1, 0xfc, 2)), s.p.reply(0, 1, 0xfc / 4, {0, 0, 0, 0, 9, 8, 7, 6}, 7));
  // 0x104 is the first byte after the range, so this read gets status 0.
  EXPECT_EQ(s.peer.ask(port, s.p.readRequest(0, 2, 0x104, 1)), s.p.reply(0, 2, 0x104 / 4, Datagram(4, 0), 0));
  // The refused write gets its data back together with the range's status, so the status is what
  // tells it from a successful one.
  EXPECT_EQ(s.peer.ask(port, s.p.writeRequest(0, 3, 0x200, {1, 2, 3, 4})),
            s.p.reply(0, 3, 0x200 / 4 | 1u << 30, {1, 2, 3, 4}, 0x99));
  EXPECT_EQ(s.mem.peek(0x200, 4), Datagram(4, 0));
}

TEST(SimFaults, TruncatedRepliesAreShortByTheGivenBytes)
{
  FaultySim s({"--truncate-replies", "5"});
  Datagram rep = s.p.reply(0, 1, 0, Datagram(8, 0), 0);
  // The full reply has 8 header, 8 data and 4 status bytes. Of these 20, 15 remain, so the cut
  // takes the status and the last data byte.
  rep.resize(rep.size() - 5);
  EXPECT_EQ(s.peer.ask(s.sim.port(), s.p.readRequest(0, 1, 0, 2)), rep);
  // The log holds the shortened datagram, as it was sent.
  EXPECT_EQ(s.sent(), std::vector<Datagram>{rep});
}

// ---- Process --------------------------------------------------------------

TEST(SimProcessLife, ReportsItsPortsInOrderAndStopsCleanlyOnEitherSignal)
{
  for (int sig : {SIGTERM, SIGINT}) {
    // The versions are mixed so that a list grouped by version and not by command line order would
    // fail.
    SimProcess sim({"--v2", "0", "--v1", "0", "--v2", "0"});
    ASSERT_EQ(sim.endpoints().size(), 3u);
    EXPECT_EQ(sim.version(0), 2);
    EXPECT_EQ(sim.version(1), 1);
    EXPECT_EQ(sim.version(2), 2);
    int status = sim.signalAndWait(sig);
    // A process killed by the signal would not count as exited, so this shows that the simulator
    // handles both signals itself.
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(sim.output().find("zelt-sim v1:" + std::to_string(sim.port(1)) + " received 0"), std::string::npos)
        << sim.output();
  }
}

// The port thread waits in ppoll while a reply is held back; stopping wakes
// it at once and the held reply is not sent.
TEST(SimProcessLife, StopsPromptlyWhileRepliesWaitForTheirDelay)
{
  // Five seconds is well above the two-second limit below, so a stop that waited for the replies
  // would fail.
  FaultySim s({"--delay-us", "5000000"});
  s.peer.sendTo(s.sim.port(), s.p.readRequest(0, 1, 0, 1));
  s.peer.sendTo(s.sim.port(), s.p.readRequest(0, 2, 0, 1));
  // Two lines are the two requests received, while the replies are still held back. Without this
  // wait the stop could come before there is anything pending.
  ASSERT_TRUE(waitForLogLines(s.dir.file("log"), 2));
  auto t0 = std::chrono::steady_clock::now();
  int status = s.sim.stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(s.sent().empty());
}

TEST(SimProcessLife, DefaultIsOneV2PortAndDurationEndsIt)
{
  SimProcess sim({"--duration", "0.2"});
  ASSERT_EQ(sim.endpoints().size(), 1u);
  EXPECT_EQ(sim.version(), 2);
  // Signal 0 does not end a process, so the exit must come from --duration.
  int status = sim.signalAndWait(0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SimProcessLife, RestartListensOnTheSamePorts)
{
  SimProcess sim({"--v1", "0"});
  // The port was chosen by the system because of the 0, and the restart has to listen on that same
  // one rather than choose again.
  uint16_t port = sim.port();
  sim.restart();
  EXPECT_EQ(sim.port(), port);
  RawUdpPeer peer;
  EXPECT_EQ(peer.ask(port, Proto{1}.readRequest(0, 1, 0, 1)), Proto{1}.reply(0, 1, 0, Datagram(4, 0), 0));
}

TEST(SimProcessLife, BadCommandLinesAndBusyPortsStopItWithAMessage)
{
  // Holds its port for the length of the test, which makes the last command line below fail on a
  // port in use.
  RawUdpPeer busy;
  std::vector<std::vector<std::string> > bad = {
      {"--v2", "65536"},
      {"--v3", "0"},
      {"--mem-size", "6"},
      {"--mem-size", "0"},
      {"--drop-requests", "2"},
      {"--bind", "localhost"},
      {"--bad-status", "5:4:1"},
      {"--bad-status", "1:2"},
      {"--duration", "-1"},
      {"extra"},
      {"--v2", std::to_string(busy.port())},
  };
  for (const auto &args : bad)
    EXPECT_THROW(SimProcess sim(args), std::runtime_error) << args[0];
}

// Every refusal names its own problem and the argument; --duration first,
// so that a command line accepted by mistake still ends.
TEST(SimProcessLife, EachRefusedArgumentGetsItsOwnMessageAndExitCode2)
{
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Many values lie just past a limit, such as 65536 for a port, 60000001 for a delay and
  // 268435457 for a size of 256 MiB plus one. The last entry uses values that are valid one by
  // one: 2^28 bytes in fragments of one byte exceed 2^24 fragments.
  const std::vector<Case> cases = {
      {{"--bind", "1.2.3"}, "not an IPv4 address: '1.2.3'"},
      {{"--stream", "65536"}, "not a port number: '65536'"},
      {{"--mem-size", "6"}, "memory size must be a positive multiple of 4: '6'"},
      {{"--duration", "0"}, "not a positive duration in seconds: '0'"},
      {{"--seed", "-1"}, "not a seed: '-1'"},
      {{"--duplicate-frags", "1.5"}, "not a fraction between 0 and 1: '1.5'"},
      {{"--delay-us", "60000001"}, "not a delay in microseconds (at most 60 s): '60000001'"},
      {{"--gap-us", "x"}, "not a gap in microseconds (at most 60 s): 'x'"},
      {{"--bad-status", "3:2:1"}, "expected LO:HI:STATUS with LO <= HI: '3:2:1'"},
      {{"--truncate-replies", "65536"}, "not a byte count: '65536'"},
      {{"--flood", "10001"}, "not a count up to 10000: '10001'"},
      {{"--frame-size", "268435457"}, "not a frame size in bytes (at most 256 MiB): '268435457'"},
      {{"--frag-size", "0"}, "not a fragment size in bytes (1..1463): '0'"},
      {{"--frames", "many"}, "not a frame count: 'many'"},
      {{"--rate", "1e8"}, "not a rate in frames per second (0..1e7): '1e8'"},
      {{"--frob"}, "unknown option or missing value: '--frob'"},
      {{"--log"}, "unknown option or missing value: '--log'"},
      {{"--echo", "extra"}, "unexpected argument: 'extra'"},
      {{"--address", "fpga=1.2.3"}, "expected [DEVICE=]IPv4-ADDRESS: 'fpga=1.2.3'"},
      {{"--port", "8192"}, "expected FILEPORT=PORT with ports 0..65535: '8192'"},
      {{"--port", "8192=0"}, "--address and --port need: '--description'"},
      {{"--frame-size", "268435456", "--frag-size", "1"},
       "a frame has at most 2^24 fragments; frame size too large for: '--frag-size'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--duration", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimRun run = runSimToEnd(args);
    EXPECT_EQ(run.exitCode, 2) << c.args[0];
    // The whole error output is compared, so further lines, or a second message, would fail too.
    EXPECT_EQ(run.err, "zelt-sim: " + c.message + " (see --help)\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(SimProcessLife, HelpListsTheOptionsWithTheirTextsAlignedAndExits0)
{
  // As above, --duration ends the run should --help not do so.
  SimRun run = runSimToEnd({"--duration", "5", "--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  // 28 is the length of the usage line with its newline, so the output must start with exactly
  // this text.
  EXPECT_EQ(run.out.compare(0, 28, "Usage: zelt-sim [OPTION]...\n"), 0) << run.out;
  // Entries begin with a newline to tie them to the start of a line, and their inner spaces check
  // the alignment of the texts. Those ending in a newline also fix where the line stops.
  for (const char *entry : {
           "\nPorts and memory:\n  --bind ADDR            IPv4 address to listen on (default 127.0.0.1)\n",
           "\n  --stream PORT          serve a stream on PORT (0: a free port)\n"
           "                         (all three repeatable; default without --description:\n"
           "                         one version-2 port chosen by the system)\n",
           "\n  --port FILEPORT=PORT   serve the description's port FILEPORT on PORT instead\n",
           "\n  --duplicate-replies F  send fraction F of replies twice\n",
           "\n  --foreign-tid-first    before each reply, send a copy with another\n",
           "\n  --oversized-replies F  before the reply to fraction F of requests, send a\n",
           "\n\n  --help                 show this text\n"
           "  --version              show the version of zelt-sim\n\nExample:",
       })
    EXPECT_NE(run.out.find(entry), std::string::npos) << entry;
}

TEST(SimKit, MappedFileSeesWritesOfTheOtherSide)
{
  ScratchDir dir;
  {
    // The unnamed stream is destroyed at the end of this statement, so the eight zero bytes are in
    // the file before it is mapped.
    std::ofstream(dir.file("f")) << std::string(8, '\0');
  }
  MappedFile a(dir.file("f")), b(dir.file("f"), 4);
  // Starts at an odd offset, so byte addresses and not word addresses are being tested.
  a.poke(1, {0xaa, 0xbb});
  EXPECT_EQ(b.peek(0, 4), Datagram({0, 0xaa, 0xbb, 0}));
  EXPECT_EQ(a.size(), 8u);
}

TEST(SimKit, RawPeerRepliesToTheLastSender)
{
  RawUdpPeer a, b;
  // b is not told a's port; it has to take it from this datagram, and reply then uses it.
  a.sendTo(b.port(), {1, 2, 3});
  EXPECT_EQ(b.receive(), Datagram({1, 2, 3}));
  EXPECT_EQ(b.lastSenderPort(), a.port());
  b.reply({4});
  EXPECT_EQ(a.receive(), Datagram({4}));
  // The one reply was taken above, so nothing more may be waiting.
  EXPECT_FALSE(a.receive(20));
}

}  // namespace
