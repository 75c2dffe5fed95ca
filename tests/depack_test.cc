// The AXI-Stream depacketizer: reassembly of fragments into frames in and
// out of order, every drop counter, eviction and re-synchronisation across
// the wrap of the frame numbers, the time-out of the oldest frame, outgoing
// framing, the statistics dump, and teardown whatever the worker waits for.
// Fragments are fed through the queue of a source module below it, as the
// UDP module's receivers would; one test runs over a real UDP module on
// loopback.

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "heap_count.h"
#include "hw_kit.h"
#include "hw_kit_proto.h"
#include "lockfree_tsan_suppressions.h"
#include "printed.h"
#include "zelt_error.h"
#include "zelt_proto_mod_depack.h"
#include "zelt_proto_mod_udp.h"

typedef CProtoModDepack::Stats Stats;

// Every counter, in the order of the dump.
static std::vector<unsigned> countersOf(const Stats &s)
{
  return {s.fragsAccepted,     s.framesAccepted, s.badHeaderDrops,  s.oldFrameDrops,
          s.newFrameDrops,     s.oldFragDrops,   s.newFragDrops,    s.duplicateFragDrops,
          s.duplicateLastSeen, s.noLastSeen,     s.oqueueFullDrops, s.evictedFrames,
          s.incompleteDrops,   s.emptyDrops,     s.timedOutFrames,  s.pastLastDrops};
}

bool operator==(const Stats &a, const Stats &b)
{
  return countersOf(a) == countersOf(b);
}

void PrintTo(const Stats &s, std::ostream *os)
{
  static const char *names[] = {"fragsAccepted",     "framesAccepted", "badHeaderDrops",  "oldFrameDrops",
                                "newFrameDrops",     "oldFragDrops",   "newFragDrops",    "duplicateFragDrops",
                                "duplicateLastSeen", "noLastSeen",     "oqueueFullDrops", "evictedFrames",
                                "incompleteDrops",   "emptyDrops",     "timedOutFrames",  "pastLastDrops"};
  std::vector<unsigned> v = countersOf(s);
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i])
      *os << names[i] << "=" << v[i] << " ";
}

namespace {

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point t0)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

CTimeout ms(unsigned n)
{
  return CTimeout(uint64_t(n) * 1000);
}

// The kernel's id of the one thread with this name, or 0.
pid_t threadNamed(const std::string &name)
{
  pid_t found = 0;
  DIR *d = opendir("/proc/self/task");
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string s;
    std::getline(comm, s);
    if (s == name)
      found = atoi(e->d_name);
  }
  closedir(d);
  return found;
}

// The bytes of one fragment: header, data, tail.
std::string fragmentBytes(FrameID frame, FragID frag, const std::string &data, uint8_t tail)
{
  std::string s(8, '\0');
  CAxisFrameHeader(frame, frag).insert(reinterpret_cast<uint8_t *>(&s[0]), s.size());
  return s + data + std::string(1, static_cast<char>(tail));
}

// Tails carry bits besides the end of frame that the receiver ignores.
const uint8_t MORE = 0x15;
const uint8_t LAST = 0x80 | 0x15;

// Data that tells fragments apart.
std::string dataOf(FrameID frame, FragID frag, size_t n = 20)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(frame * 7 + frag * 31 + i);
  return s;
}

BufChain chainOf(const std::string &bytes)
{
  BufChain c = IBufChain::create();
  Buf b = c->createAtTail();
  memcpy(b->getPayload(), bytes.data(), bytes.size());
  b->setSize(bytes.size());
  return c;
}

// What a frame of fragments 0..n-1 of dataOf() is delivered as: the header
// of fragment 0, all data in order, the tail of the last fragment.
std::string frameBytes(FrameID frame, unsigned n, size_t dataLen = 20)
{
  std::string s = fragmentBytes(frame, 0, "", 0).substr(0, 8);
  for (FragID g = 0; g < n; ++g)
    s += dataOf(frame, g, dataLen);
  return s + std::string(1, static_cast<char>(LAST));
}

// Bottom of the test stack: the recording transport, whose output queue
// holds the fragments the test feeds, as the UDP module's queue would.
typedef RecordingTransport FragmentSource;

// A depacketizer on a source whose queue holds one chain, so that feeding
// an empty chain twice shows that the worker has handled all before.
class Stack {
 public:
  FragmentSource src_;
  ProtoModDepack dep_;
  Stats base_;

  explicit Stack(unsigned ldFrameWin = 4, unsigned ldFragWin = 2, uint64_t timeoutUs = 10000000, size_t outDepth = 32)
  {
    src_ = CShObj::create<FragmentSource>(1);
    dep_ = CShObj::create<ProtoModDepack>(outDepth, ldFrameWin, ldFragWin, timeoutUs);
    src_->addAtPort(dep_);
    base_ = dep_->getStats();
  }

  void feed(BufChain c) { ASSERT_TRUE(src_->pushDown(c, 0)); }
  void send(FrameID frame, FragID frag, uint8_t tail, size_t dataLen = 20)
  {
    feed(chainOf(fragmentBytes(frame, frag, dataOf(frame, frag, dataLen), tail)));
  }
  // A whole frame of n fragments, in order.
  void sendFrame(FrameID frame, unsigned n = 1)
  {
    for (FragID g = 0; g < n; ++g)
      send(frame, g, g + 1 == n ? LAST : MORE);
  }
  // The same in one chain, handled by the worker in one go.
  void sendFrameAtOnce(FrameID frame, unsigned n)
  {
    BufChain c = IBufChain::create();
    for (FragID g = 0; g < n; ++g) {
      std::string bytes = fragmentBytes(frame, g, dataOf(frame, g), g + 1 == n ? LAST : MORE);
      Buf b = c->createAtTail();
      memcpy(b->getPayload(), bytes.data(), bytes.size());
      b->setSize(bytes.size());
    }
    feed(c);
  }
  // Returns once the worker has handled everything fed before.
  void settle()
  {
    feed(IBufChain::create());
    feed(IBufChain::create());
  }
  // Makes the window start at frame n (by a jump from far away) and takes
  // the counters from there.
  void startAt(FrameID n)
  {
    send((n + 2048) & 0xFFF, 0, MORE);
    send((n - 1) & 0xFFF, 0, LAST);
    settle();
    base_ = dep_->getStats();
  }

  BufChain frame(unsigned waitMs = 0)
  {
    CTimeout t = ms(waitMs);
    return dep_->pop(&t, IProtoPort::REL_TIMEOUT);
  }
  // The counters once the worker has handled everything fed before.
  Stats stats()
  {
    settle();
    return dep_->getStats();
  }
};

TEST(Depack, TheFirstFragmentStartsTheWindowAndAOneFragmentFrameIsTheWholeDatagram)
{
  Stack s(4);
  std::vector<std::string> datagrams;
  for (FrameID f = 0; f < 3; ++f) {
    datagrams.push_back(fragmentBytes(f, 0, dataOf(f, 0), LAST));
    s.feed(chainOf(datagrams.back()));
  }
  for (FrameID f = 0; f < 3; ++f) {
    BufChain frame = s.frame(2000);
    EXPECT_EQ(textOf(frame), datagrams[f]);
    EXPECT_EQ(frame->getLen(), 1u);
  }
  Stats want = s.base_;
  want.fragsAccepted = 3;
  want.framesAccepted = 3;
  EXPECT_EQ(s.stats(), want);
}

TEST(Depack, AStreamJoinedInsideAFrameCompletesItWhenTheRestComes)
{
  Stack s(4);
  s.send(3000, 1, LAST);
  s.send(3000, 0, MORE);
  s.sendFrame(3001, 2);
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(3000, 2));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(3001, 2));
}

// Orders in which the three fragments of one frame arrive.
class DepackOrder : public testing::TestWithParam<std::vector<FragID> > {};

TEST_P(DepackOrder, DeliversTheFragmentsInOrderWithoutCopying)
{
  Stack s;
  s.startAt(300);
  std::vector<IBuf *> sentBuffers(3);
  for (FragID g : GetParam()) {
    BufChain c = chainOf(fragmentBytes(300, g, dataOf(300, g), g == 2 ? LAST : MORE));
    sentBuffers[g] = c->getHead().get();
    s.feed(c);
  }
  BufChain f = s.frame(2000);
  ASSERT_TRUE(f);
  EXPECT_EQ(textOf(f), frameBytes(300, 3));
  // The very buffers that came in, trimmed: fragment 0 keeps its header,
  // the last one its tail.
  ASSERT_EQ(f->getLen(), 3u);
  Buf b = f->getHead();
  for (unsigned g = 0; g < 3; ++g, b = b->getNext())
    EXPECT_EQ(b.get(), sentBuffers[g]) << "fragment " << g;
  EXPECT_EQ(f->getHead()->getSize(), 28u);
  EXPECT_EQ(f->getTail()->getSize(), 21u);

  Stats want = s.base_;
  want.fragsAccepted += 3;
  want.framesAccepted += 1;
  EXPECT_EQ(s.stats(), want);
}

INSTANTIATE_TEST_SUITE_P(Orders, DepackOrder,
                         testing::Values(std::vector<FragID>{0, 1, 2}, std::vector<FragID>{2, 0, 1},
                                         std::vector<FragID>{1, 2, 0}, std::vector<FragID>{2, 1, 0}),
                         [](const testing::TestParamInfo<std::vector<FragID> > &i) {
                           std::string name = "Fragments";
                           for (FragID f : i.param)
                             name += std::to_string(f);
                           return name;
                         });

TEST(Depack, FramesCompletingOutOfOrderAreDeliveredInFrameOrder)
{
  Stack s;
  s.startAt(10);
  s.send(11, 0, MORE);
  s.send(10, 0, MORE);
  s.send(11, 1, LAST);
  s.send(12, 0, LAST);
  s.settle();
  EXPECT_FALSE(s.frame());
  s.send(10, 1, LAST);
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(10, 2));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(11, 2));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(12, 1));
}

TEST(Depack, FragmentsThatCannotBelongToTheFrameAreCountedAndDropped)
{
  Stack s(4, 2);  // four fragment places per frame
  s.startAt(50);
  Stats want = s.base_;

  s.send(50, 0, MORE);
  s.send(50, 0, MORE);  // already collected
  ++want.oldFragDrops;
  s.send(50, 5, MORE);  // beyond fragments 1 to 4
  ++want.newFragDrops;
  s.send(50, 3, LAST);
  s.send(50, 3, LAST);  // waits ahead of fragment 1 already
  ++want.duplicateFragDrops;
  s.send(50, 4, MORE);  // behind the end of frame
  ++want.pastLastDrops;
  s.send(50, 1, LAST);  // a second end of frame is kept
  ++want.duplicateLastSeen;
  EXPECT_EQ(s.stats(), want);
  EXPECT_FALSE(s.frame());

  s.send(50, 2, MORE);
  std::string expected = frameBytes(50, 4);
  EXPECT_EQ(textOf(s.frame(2000)), expected);
  want.fragsAccepted += 4;
  ++want.framesAccepted;
  EXPECT_EQ(s.stats(), want);
}

TEST(Depack, FragmentsStoredBeyondALaterEndOfFrameGoWithoutHoldingTheFrame)
{
  Stack s(4, 3);
  s.startAt(60);
  s.send(60, 0, MORE);
  s.send(60, 3, MORE);
  s.send(60, 4, MORE);
  s.send(60, 2, LAST);
  s.send(60, 1, MORE);
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(60, 3));
  Stats want = s.base_;
  want.fragsAccepted += 3;
  ++want.framesAccepted;
  want.pastLastDrops += 2;
  EXPECT_EQ(s.stats(), want);
}

TEST(Depack, FragmentsWithoutRoomForHeaderAndTailAreBadHeaders)
{
  Stack s;
  s.startAt(70);
  std::string good = fragmentBytes(70, 0, "", LAST);  // header and tail, no data
  std::string otherVersion = fragmentBytes(70, 0, "data", LAST);
  otherVersion[0] |= 1;
  for (const std::string &bad : {std::string(), good.substr(0, 5), good.substr(0, 8), otherVersion}) {
    BufChain c = IBufChain::create();
    Buf b = c->createAtTail();
    memcpy(b->getPayload(), bad.data(), bad.size());
    b->setSize(bad.size());
    s.feed(c);
  }
  Stats want = s.base_;
  want.badHeaderDrops += 4;
  EXPECT_EQ(s.stats(), want);

  s.feed(chainOf(good));
  EXPECT_EQ(textOf(s.frame(2000)), good);
}

// One chain may carry several fragments; each is handled on its own.
TEST(Depack, EveryBufferOfAChainIsAFragment)
{
  Stack s;
  s.startAt(80);
  s.sendFrameAtOnce(80, 3);
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(80, 3));
}

// Window starts next to the wrap of the frame numbers, and far from it.
class DepackWindow : public testing::TestWithParam<FrameID> {
 protected:
  FrameID at(int d) const { return CAxisFrameHeader::moduloFrameSz(GetParam() + d); }
};

TEST_P(DepackWindow, FramesAcrossTheWrapStayInTheWindow)
{
  Stack s(4);
  s.startAt(at(0));
  for (int d = 0; d < 8; ++d)
    s.sendFrame(at(d), 2);
  for (int d = 0; d < 8; ++d)
    EXPECT_EQ(textOf(s.frame(2000)), frameBytes(at(d), 2)) << "frame " << at(d);
  Stats want = s.base_;
  want.framesAccepted += 8;
  want.fragsAccepted += 16;
  EXPECT_EQ(s.stats(), want);
}

TEST_P(DepackWindow, AFrameOneWindowAheadEvictsTheOldest)
{
  Stack s(1);  // two frame slots
  s.startAt(at(0));
  Stats want = s.base_;
  s.send(at(0), 0, MORE);
  s.sendFrame(at(2));  // needs the oldest slot: frame at(0) goes
  ++want.evictedFrames;
  ++want.incompleteDrops;
  EXPECT_EQ(s.stats(), want);
  EXPECT_FALSE(s.frame());

  s.sendFrame(at(3));  // evicts the empty slot of at(1), which lets at(2) out
  ++want.evictedFrames;
  ++want.emptyDrops;
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(at(2), 1));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(at(3), 1));
  want.framesAccepted += 2;
  want.fragsAccepted += 2;
  EXPECT_EQ(s.stats(), want);
}

TEST_P(DepackWindow, AFrameBeyondTheWindowResynchronisesBehindIt)
{
  Stack s(4);
  s.startAt(at(0));
  Stats want = s.base_;
  s.send(at(0), 0, MORE);  // incomplete: dropped by the jump
  s.sendFrame(at(1));      // complete: delivered by the jump
  s.send(at(17), 0, LAST);
  ++want.newFrameDrops;
  ++want.incompleteDrops;
  ++want.framesAccepted;
  ++want.fragsAccepted;
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(at(1), 1));
  s.sendFrame(at(18));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(at(18), 1));
  ++want.framesAccepted;
  ++want.fragsAccepted;
  EXPECT_EQ(s.stats(), want);
}

TEST_P(DepackWindow, FramesBelowTheWindowResynchroniseOnlyWhenFarBehind)
{
  Stack s(4);
  s.startAt(at(0));
  Stats want = s.base_;
  s.send(at(-7), 0, LAST);  // a late straggler
  ++want.oldFrameDrops;
  s.sendFrame(at(0));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(at(0), 1));
  ++want.framesAccepted;
  ++want.fragsAccepted;

  s.send(at(-100), 0, LAST);  // the hardware restarted
  ++want.oldFrameDrops;
  s.sendFrame(at(-99));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(at(-99), 1));
  ++want.framesAccepted;
  ++want.fragsAccepted;
  EXPECT_EQ(s.stats(), want);
}

INSTANTIATE_TEST_SUITE_P(Starts, DepackWindow, testing::Values(200u, 4090u, 4094u, 4095u, 0u),
                         [](const testing::TestParamInfo<FrameID> &i) { return "Frame" + std::to_string(i.param); });

// With nothing open, a frame one window ahead just moves the window on: its
// fragments must all land in its own slot.
TEST(Depack, AFrameOneWindowAheadOfAnEmptyWindowMovesItOn)
{
  Stack s(1);  // two frame slots
  s.startAt(100);
  s.send(102, 0, MORE);
  s.send(102, 1, LAST);
  s.send(100, 0, LAST);  // behind the window now
  s.sendFrame(103);      // evicts the slot of frame 101, which never came
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(102, 2));
  EXPECT_EQ(textOf(s.frame(2000)), frameBytes(103, 1));
  Stats want = s.base_;
  ++want.oldFrameDrops;
  ++want.evictedFrames;
  ++want.emptyDrops;
  want.framesAccepted += 2;
  want.fragsAccepted += 3;
  EXPECT_EQ(s.stats(), want);
  EXPECT_EQ(s.dep_->getWorkerError(), "");
}

// Half the frame-number range: a frame exactly one window ahead still
// evicts, one further ahead counts as old.
TEST(Depack, TheLargestFrameWindowStillEvicts)
{
  Stack s(11, 0);
  s.send(0, 0, MORE);
  s.sendFrame(2048);
  s.sendFrame(2049);
  s.send(2050, 0, MORE);
  s.send(2048 + 2049, 0, LAST);
  Stats want = s.base_;
  want.evictedFrames += 3;  // frame 0, then the empty slots of 1 and 2
  ++want.incompleteDrops;
  want.emptyDrops += 2;
  ++want.oldFrameDrops;
  EXPECT_EQ(s.stats(), want);
}

TEST(Depack, TheOldestIncompleteFrameGoesAfterItsTimeOut)
{
  Stack s(4, 2, 50000);
  s.startAt(400);
  s.send(400, 0, MORE);
  s.sendFrame(401);
  // Only the time-out lets frame 401 out.
  EXPECT_EQ(textOf(s.frame(3000)), frameBytes(401, 1));
  Stats want = s.base_;
  ++want.timedOutFrames;
  ++want.incompleteDrops;
  ++want.framesAccepted;
  ++want.fragsAccepted;
  EXPECT_EQ(s.stats(), want);
}

TEST(Depack, SlotsSkippedByANewFrameTimeOutEmpty)
{
  Stack s(4, 2, 50000);
  s.startAt(500);
  s.sendFrame(503);
  EXPECT_EQ(textOf(s.frame(3000)), frameBytes(503, 1));
  Stats want = s.base_;
  want.timedOutFrames += 3;
  want.emptyDrops += 3;
  ++want.framesAccepted;
  ++want.fragsAccepted;
  EXPECT_EQ(s.stats(), want);
}

// A chain of `size` bytes of data behind 32 bytes of headroom.
BufChain outgoing(size_t size, std::string *data)
{
  data->assign(size, '\0');
  for (size_t i = 0; i < size; ++i)
    (*data)[i] = static_cast<char>(i * 13);
  BufChain c = IBufChain::create();
  c->insert(&(*data)[0], 32, size);
  Buf head = c->getHead();
  head->setPayload(head->getPayload() + 32);
  return c;
}

TEST(Depack, OutgoingFramesGetHeaderAndTailInOneFragment)
{
  Stack s;
  std::string data;
  s.dep_->push(outgoing(100, &data), 0, IProtoPort::REL_TIMEOUT);
  s.dep_->tryPush(outgoing(1409, &data));
  ASSERT_EQ(s.src_->sent_.size(), 2u);
  const std::string &first = s.src_->sent_[0];
  ASSERT_EQ(first.size(), 109u);
  EXPECT_EQ(first.substr(0, 8), std::string(8, '\0'));  // version 0, frame 0, fragment 0
  EXPECT_EQ(first.substr(8, 100), data.substr(0, 100));
  EXPECT_EQ(first[108], '\x80');
  const std::string &second = s.src_->sent_[1];
  ASSERT_EQ(second.size(), 1418u);
  EXPECT_EQ(second.substr(0, 8), std::string("\x10\0\0\0\0\0\0\0", 8));  // frame 1
  EXPECT_EQ(second.substr(8, 1409), data);
  EXPECT_EQ(second[1417], '\x80');
}

TEST(Depack, OutgoingFramesOverOneFragmentAreRefusedUntouched)
{
  Stack s;
  std::string data;
  BufChain big = outgoing(1410, &data);
  expectError<InvalidArgError>([&] { s.dep_->push(big, 0, IProtoPort::REL_TIMEOUT); },
                               "Outgoing data cannot be fragmented (not implemented in firmware)");
  EXPECT_EQ(textOf(big), data);
  EXPECT_TRUE(s.src_->sent_.empty());
  // No frame number was used up.
  s.dep_->push(outgoing(10, &data), 0, IProtoPort::REL_TIMEOUT);
  ASSERT_EQ(s.src_->sent_.size(), 1u);
  EXPECT_EQ(s.src_->sent_[0][0], '\0');
}

TEST(Depack, OutgoingFramingAcrossBuffersAndOfEmptyChains)
{
  Stack s;
  // Header in the first buffer, tail behind the last one.
  BufChain two = IBufChain::create();
  std::string a(100, 'a'), b(50, 'b');
  two->insert(&a[0], 8, a.size());
  two->getHead()->setPayload(two->getHead()->getPayload() + 8);
  Buf second = two->createAtTail();
  memcpy(second->getPayload(), b.data(), b.size());
  second->setSize(b.size());
  s.dep_->tryPush(two);
  s.dep_->tryPush(IBufChain::create());
  ASSERT_EQ(s.src_->sent_.size(), 2u);
  EXPECT_EQ(s.src_->sent_[0], fragmentBytes(0, 0, a + b, 0x80));
  EXPECT_EQ(s.src_->sent_[1], fragmentBytes(1, 0, "", 0x80));

  // Without headroom the header has nowhere to go.
  expectError<InvalidArgError>([&] { s.dep_->tryPush(chainOf("no room")); }, "requested payload pointer out of range");
}

TEST(Depack, RefusesWindowsThatCannotWorkBeforeBuildingAnything)
{
  struct Case {
    size_t depth;
    unsigned ldFrame, ldFrag;
    const char *text;
  } invalid[] = {
      {16, 12, 4, "frame window too large: ldFrameWinSize is 12 (4096 frames), must be at most 11 (2048 frames)"},
      {16, 31, 4, "frame window too large: ldFrameWinSize is 31 (2147483648 frames), must be at most 11 (2048 frames)"},
      {16, 4, 25,
       "fragment window too large: ldFragWinSize is 25 (33554432 fragments per frame), must be at most 24 (16777216)"},
      // Each allowed alone, but the windows would take 2^35 fragment places.
      {16, 11, 24,
       "stream windows too large: ldFrameWinSize 11 + ldFragWinSize 24 = 35 (34359738368 fragment places) must be "
       "at most 22 (4194304)"},
      {16, 0, 23,
       "stream windows too large: ldFrameWinSize 0 + ldFragWinSize 23 = 23 (8388608 fragment places) must be at "
       "most 22 (4194304)"},
  };
  const int32_t objects = CShObj::sh_ocnt_().get();
  for (Case &c : invalid)
    expectError<InvalidArgError>([&] { CShObj::create<ProtoModDepack>(c.depth, c.ldFrame, c.ldFrag, 1000); }, c.text);
  expectError<ConfigurationError>([&] { CShObj::create<ProtoModDepack>(0, 4, 4, 1000); },
                                  "Cannot compute timeout w/o output queue");
  EXPECT_EQ(CShObj::sh_ocnt_().get(), objects);

  EXPECT_TRUE(CShObj::create<ProtoModDepack>(1, 11, 0, 1000));
  EXPECT_TRUE(CShObj::create<ProtoModDepack>(1, 11, 11, 1000));
  ProtoModDepack dep = CShObj::create<ProtoModDepack>(1, 4, 4, 1000);
  expectError<InternalError>([&] { CShObj::clone(dep); }, "clone not implemented");
}

std::string dumpOf(ProtoModDepack dep)
{
  return printed([&](FILE *f) { dep->dumpInfo(f); });
}

TEST(Depack, DumpsWindowsTimeOutAndEveryCounter)
{
  Stack s(4, 2, 1500);
  s.sendFrameAtOnce(10, 3);  // within the short time-out
  ASSERT_TRUE(s.frame(2000));
  s.send(10, 0, LAST);
  s.settle();
  EXPECT_EQ(dumpOf(s.dep_), std::string("CProtoModDepack:\n"
                                        "  Frame Window Size:   16, Frag Window Size:    4\n"
                                        "  Timeout          :    0.001500000s\n"
                                        "  **Good Fragments Accepted     **:        3\n"
                                        "  **Good Frames Accepted        **:        1\n"
                                        "  Frames dropped due to bad header:        0\n"
                                        "  Frames dropped below Frame Win  :        1\n"
                                        "  Frames dropped beyond Frame Win :        0\n"
                                        "  Frags  dropped below Frag Window:        0\n"
                                        "  Frags  dropped beyond Frag Win  :        0\n"
                                        "  Duplicates of Fragments dropped :        0\n"
                                        "  Duplicate EOF seen              :        0\n"
                                        "  No EOF seen                     :        0\n"
                                        "  Frames dropped due outQueue full:        0\n"
                                        "  Frames dropped due to Eviction  :        0\n"
                                        "  Incomplete Frames dropped (sync):        0\n"
                                        "  Empty fragments dropped         :        0\n"
                                        "  Incomplete Frames with Timeout  :        0\n"
                                        "  Frames past EOF dropped         :        0\n"));

  testing::internal::CaptureStdout();
  s.dep_->dumpInfo(0);
  EXPECT_EQ(dumpOf(s.dep_), testing::internal::GetCapturedStdout());
  EXPECT_STREQ("AXIS Depack", s.dep_->getName());
}

// A port without a queue under a module with nothing below it: the worker's
// first look for input fails.
class CQueuelessSource : public CProtoMod {
 public:
  CQueuelessSource(Key &k) : CProtoMod(k, 0) {}
  const char *getName() const override { return "NOQ"; }
};
typedef boost::shared_ptr<CQueuelessSource> QueuelessSource;

TEST(Depack, AnErrorThatEndsTheWorkerIsPrintedKeptAndDumped)
{
  testing::internal::CaptureStderr();
  QueuelessSource src = CShObj::create<QueuelessSource>();
  ProtoModDepack dep = CShObj::create<ProtoModDepack>(4, 4, 2, 1000);
  EXPECT_EQ(dep->getWorkerError(), "");
  src->addAtPort(dep);
  ASSERT_TRUE(eventually([&] { return !dep->getWorkerError().empty(); }));
  const std::string why = "mustGetUpstreamPort() received NIL pointer\n";
  EXPECT_EQ(dep->getWorkerError(), why);
  EXPECT_EQ("ZELT Error (CUdpHandlerThread): " + why + "\n", testing::internal::GetCapturedStderr());
  std::string dump = dumpOf(dep);
  EXPECT_NE(std::string::npos, dump.find("  Reception stopped by error      : " + why)) << dump;
}

void ignoreSignal(int) {}

// A host program's signal handler may run on any thread, the worker's too;
// its wait then fails with EINTR.
TEST(Depack, ASignalDuringTheWorkersWaitDoesNotEndReception)
{
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = ignoreSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old);
  {
    Stack s(4, 2, 20000);
    s.sendFrame(1);
    ASSERT_TRUE(s.frame(2000));
    pid_t worker = threadNamed("zelt-depack");
    ASSERT_NE(0, worker);
    for (int i = 0; i < 5; ++i) {
      syscall(SYS_tgkill, getpid(), worker, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Bounded waits: a worker that ended would leave the source's queue full.
    CTimeout limit = ms(1000);
    ASSERT_TRUE(s.src_->pushDown(chainOf(fragmentBytes(2, 0, dataOf(2, 0), MORE)), &limit));  // times out
    ASSERT_TRUE(s.src_->pushDown(chainOf(fragmentBytes(3, 0, dataOf(3, 0), LAST)), &limit));
    for (int i = 0; i < 5; ++i) {
      syscall(SYS_tgkill, getpid(), worker, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(textOf(s.frame(2000)), frameBytes(3, 1));
    EXPECT_EQ(s.dep_->getWorkerError(), "");
  }
  sigaction(SIGUSR1, &old, 0);
}

// Teardown must be prompt whatever the worker is doing, and leave nothing.
// Prompt: well within the 10 s deadline of the frames these stacks leave
// open, which a teardown that waited for the worker's wait would take, and
// beyond the stalls of a thread of a sanitizer build on a loaded machine
// (several hundred milliseconds).
const double PROMPT_TEARDOWN_MS = 3000;

class DepackTeardown : public testing::Test {
 protected:
  unsigned inUse_;
  void SetUp() override { inUse_ = IBuf::numBufsInUse(); }
  void expectPromptAndClean(Stack &s)
  {
    Clock::time_point t0 = Clock::now();
    s.dep_.reset();
    s.src_.reset();
    EXPECT_LT(msSince(t0), PROMPT_TEARDOWN_MS);
    EXPECT_TRUE(threadCountSettlesAt("zelt-depack", 0u)) << threadCount("zelt-depack");
    EXPECT_EQ(IBuf::numBufsInUse(), inUse_);
  }
};

// Leaves the worker waiting for input, with an open frame of a long deadline.
void waitForInput(Stack &s)
{
  s.startAt(5);
  s.send(5, 0, MORE);
  s.settle();
  // settle() returns with the last chain still queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Leaves the worker of a stack with an output queue of one waiting for room.
void waitForRoom(Stack &s)
{
  s.startAt(5);
  s.sendFrame(5, 2);
  s.sendFrame(6, 2);   // waits for room
  s.send(7, 0, MORE);  // waits in the source's queue
  ASSERT_TRUE(eventually([&] { return s.dep_->getStats().framesAccepted == s.base_.framesAccepted + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(DepackTeardown, WhileTheWorkerWaitsForInput)
{
  Stack s(4, 2, 10000000);
  waitForInput(s);
  expectPromptAndClean(s);
}

TEST_F(DepackTeardown, WhileTheWorkerWaitsForRoomInAFullOutputQueue)
{
  Stack s(4, 2, 10000000, 1);
  waitForRoom(s);
  expectPromptAndClean(s);
}

// The destructor wakes the worker out of either wait: a worker left to
// notice its stop flag at the end of a bounded wait would cost what is left
// of that wait (tens of milliseconds) for every teardown. The median is
// robust against the odd teardown a loaded machine holds up.
TEST_F(DepackTeardown, WakesTheWorkerRatherThanWaitingForItsWaitToEnd)
{
  const int ROUNDS = 100;
  std::vector<double> ms;
  for (int i = 0; i < ROUNDS; ++i) {
    Stack s(4, 2, 10000000, 1);
    if (i % 2)
      waitForRoom(s);
    else
      waitForInput(s);
    Clock::time_point t0 = Clock::now();
    s.dep_.reset();
    ms.push_back(msSince(t0));
  }
  std::nth_element(ms.begin(), ms.begin() + ROUNDS / 2, ms.end());
  EXPECT_LT(ms[ROUNDS / 2], 10.0) << "median teardown in ms";
  EXPECT_TRUE(threadCountSettlesAt("zelt-depack", 0u)) << threadCount("zelt-depack");
  EXPECT_EQ(IBuf::numBufsInUse(), inUse_);
}

TEST_F(DepackTeardown, WhileFragmentsFlow)
{
  for (int round = 0; round < 5; ++round) {
    Stack s(4, 2, 10000000, 4);
    FragmentSource src = s.src_;
    std::atomic<bool> stop(false);
    std::thread feeder([&] {
      for (FrameID f = 0; !stop; f = (f + 1) & 0xFFF) {
        for (FragID g = 0; g < 3; ++g)
          src->pushDown(chainOf(fragmentBytes(f, g, dataOf(f, g), g == 2 ? LAST : MORE)), &TIMEOUT_NONE);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Clock::time_point t0 = Clock::now();
    s.dep_.reset();
    EXPECT_LT(msSince(t0), PROMPT_TEARDOWN_MS) << "round " << round;
    stop = true;
    feeder.join();
    src.reset();
    s.src_.reset();
  }
  EXPECT_TRUE(threadCountSettlesAt("zelt-depack", 0u)) << threadCount("zelt-depack");
  EXPECT_EQ(IBuf::numBufsInUse(), inUse_);
}

TEST(Depack, SteadyReassemblyDoesNotTouchTheHeap)
{
  Stack s(4, 2);
  s.startAt(0);
  int wrong = 0;
  std::string expected[2] = {frameBytes(0, 3), frameBytes(1, 3)};
  std::string got(expected[0].size(), '\0');
  CTimeout limit = ms(2000);
  FrameID f = 0;
  auto oneFrame = [&] {
    for (FragID g = 0; g < 3; ++g) {
      BufChain c = IBufChain::create();
      Buf b = c->createAtTail();
      uint8_t *p = b->getPayload();
      CAxisFrameHeader(f, g).insert(p, 8);
      for (size_t i = 0; i < 20; ++i)
        p[8 + i] = static_cast<uint8_t>(f * 7 + g * 31 + i);
      p[28] = g == 2 ? LAST : MORE;
      b->setSize(29);
      s.src_->pushDown(c, 0);
    }
    BufChain frame = s.dep_->pop(&limit, IProtoPort::REL_TIMEOUT);
    if (!frame || frame->extract(&got[0], 0, got.size()) != got.size() || (f < 2 && got != expected[f]))
      ++wrong;
    f = (f + 1) & 0xFFF;
  };
  for (int i = 0; i < 100; ++i)
    oneFrame();
  // How many buffers and chains are in flight at once depends on how the
  // threads are scheduled: the free lists get room for more than can be.
  {
    std::vector<BufChain> spare;
    for (int i = 0; i < 64; ++i) {
      spare.push_back(IBufChain::create());
      spare.back()->createAtTail();
    }
  }
  startCountingNews(ALL_THREADS);
  for (int i = 0; i < 2000; ++i)
    oneFrame();
  long news = stopCountingNews();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(news, 0);
}

// ---------------------------------------------------------------- over UDP

TEST(DepackOverUdp, FramesFromTheNetworkAreReassembledAndFramesToItAreFramed)
{
  const unsigned inUse = IBuf::numBufsInUse();
  // The hardware's end of the stream.
  RawUdpPeer peer;
  {
    struct sockaddr_in dest = peer.addr();
    ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, 32, 2, 0);
    // A time-out far beyond how slowly a loaded machine may send a frame.
    ProtoModDepack dep = CShObj::create<ProtoModDepack>(16, 4, 4, 10000000);
    udp->addAtPort(dep);
    ProtoPort stream = dep;
    udp.reset();

    std::string data;
    stream->push(outgoing(100, &data), 0, IProtoPort::REL_TIMEOUT);
    std::string sent;
    struct sockaddr_in module;
    ASSERT_TRUE(peer.receive(&sent, &module));
    EXPECT_EQ(sent, fragmentBytes(0, 0, data, 0x80));

    // Frames of 1 to 4 fragments of full size, whose fragments the two
    // receivers may reorder.
    CTimeout limit = ms(2000);
    for (FrameID f = 4080; f < 4080 + 40; ++f) {
      FrameID no = CAxisFrameHeader::moduloFrameSz(f);
      unsigned n = 1 + f % 4;
      for (FragID g = 0; g < n; ++g)
        peer.sendTo(module, fragmentBytes(no, g, dataOf(no, g, 1400), g + 1 == n ? LAST : MORE));
      std::string got = textOf(stream->pop(&limit, IProtoPort::REL_TIMEOUT));
      ASSERT_TRUE(got == frameBytes(no, n, 1400)) << "frame " << no << ": " << got.size() << " bytes";
    }
  }
  EXPECT_TRUE(threadCountSettlesAt("zelt-depack", 0u)) << threadCount("zelt-depack");
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

}  // namespace
