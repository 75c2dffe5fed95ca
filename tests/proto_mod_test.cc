// Protocol modules and ports: stacking, data flow in both directions,
// output queues, dropping, and matching stacks by their properties.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "hw_kit_proto.h"
#include "lockfree_tsan_suppressions.h"
#include "zelt_error.h"
#include "zelt_proto_mod.h"
#include "zelt_proto_mod_udp.h"

namespace {

// A monotonic clock, so setting the system time during a wait cannot disturb the lower bounds
// checked below.
typedef std::chrono::steady_clock Clock;

// Returns fractional milliseconds, because a whole-number cast would turn 9.7 into 9 and blur
// bounds such as 9.0.
double msSince(Clock::time_point t0)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A layer that prepends its tag character to outgoing chains and strips it
// from incoming ones. Its port matches tkvVC_ against the tag.
class CTagLayer : public CProtoMod {
  char tag_;

 public:
  CTagLayer(Key &k, size_t depth, char tag) : CProtoMod(k, depth), tag_(tag) {}
  const char *getName() const override { return "TAG"; }

  // Grows the chain at the front by moving the payload start back one byte and storing the tag
  // there. The head buffer must have at least one free byte before its payload;
  // chainWithHeadroom() provides 16, one for each layer passed.
  BufChain processOutput(BufChain bc) override
  {
    Buf head = bc->getHead();
    head->setPayload(head->getPayload() - 1);
    *head->getPayload() = tag_;
    return bc;
  }

  // Drops one leading byte without comparing it with tag_, so "xhello" becomes "hello" even in a
  // layer tagged 'a'. An empty chain, which a pop yields when nothing arrived, is handed on as it
  // is.
  BufChain processInput(BufChain bc) override
  {
    if (bc) {
      Buf head = bc->getHead();
      head->setPayload(head->getPayload() + 1);
    }
    return bc;
  }

  // Returns how many criteria this layer satisfied, here 0 or 1, and match() adds these up over
  // the stack. doMatch_ is tested first so that a value nobody asked for does not count.
  int iMatch(ProtoPortMatchParams *cmp) override
  {
    if (cmp->tkvVC_.doMatch_ && cmp->tkvVC_.val_ == static_cast<unsigned>(tag_)) {
      cmp->tkvVC_.matchedBy_ = getSelfAsProtoPort();
      return 1;
    }
    return 0;
  }
};
typedef boost::shared_ptr<CTagLayer> TagLayer;

// A layer that overrides neither direction.
class CPlainLayer : public CProtoMod {
 public:
  // Counts modStartup() calls; attaching the module is expected to make exactly one.
  std::atomic<int> startups_;
  CPlainLayer(Key &k, size_t depth) : CProtoMod(k, depth), startups_(0) {}
  const char *getName() const override { return "PLAIN"; }
  void modStartup() override { ++startups_; }
};
typedef boost::shared_ptr<CPlainLayer> PlainLayer;

// A chain with 16 bytes of headroom in front of its text.
BufChain chainWithHeadroom(const std::string &text)
{
  BufChain c = IBufChain::create();
  // The text goes in at offset 16, and the payload start is then moved over that gap. Both numbers
  // must agree, or the payload would begin inside the gap or the text.
  c->insert(const_cast<char *>(text.data()), 16, text.size());
  Buf head = c->getHead();
  head->setPayload(head->getPayload() + 16);
  return c;
}

TEST(ProtoMod, StackedModulesLinkBothWays)
{
  RecordingTransport bottom = CShObj::create<RecordingTransport>(0);
  PlainLayer top = CShObj::create<PlainLayer>(1);
  EXPECT_FALSE(top->getUpstreamPort());
  EXPECT_FALSE(top->getUpstreamProtoMod());

  bottom->addAtPort(top);
  EXPECT_EQ(top->startups_.load(), 1);
  EXPECT_EQ(top->getUpstreamPort(), ProtoPort(bottom));
  EXPECT_EQ(top->getUpstreamProtoMod(), ProtoMod(bottom));
  EXPECT_EQ(top->getProtoMod(), ProtoMod(top));
  EXPECT_FALSE(bottom->getUpstreamPort());

  // The stack lives from its top: the bottom is held by the top only.
  boost::weak_ptr<CRecordingTransport> watch = bottom;
  bottom.reset();
  EXPECT_FALSE(watch.expired());
  // Dropping the top must free the bottom as well. That works only while the link from bottom to
  // top does not own its target; two owning links would form a cycle and keep both alive.
  top.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ProtoMod, OutgoingChainsPassThroughEveryLayer)
{
  RecordingTransport bottom = CShObj::create<RecordingTransport>(0);
  TagLayer a = CShObj::create<TagLayer>(0, 'a');
  TagLayer b = CShObj::create<TagLayer>(4, 'b');
  bottom->addAtPort(a);
  a->addAtPort(b);

  // The layer nearest the caller runs first: b makes "bdata", then a makes "abdata". Both the
  // waiting push() and tryPush() have to take this route.
  b->push(chainWithHeadroom("data"), 0, IProtoPort::REL_TIMEOUT);
  b->tryPush(chainWithHeadroom("more"));
  ASSERT_EQ(bottom->sent_.size(), 2u);
  EXPECT_EQ(bottom->sent_[0], "abdata");
  EXPECT_EQ(bottom->sent_[1], "abmore");
}

TEST(ProtoMod, ReceivedChainsWaitInTheFirstQueueAbove)
{
  RecordingTransport bottom = CShObj::create<RecordingTransport>(0);
  TagLayer a = CShObj::create<TagLayer>(0, 'a');
  TagLayer b = CShObj::create<TagLayer>(4, 'b');
  bottom->addAtPort(a);
  a->addAtPort(b);

  EXPECT_TRUE(bottom->pushDown(chainWithHeadroom("one"), &TIMEOUT_NONE));
  EXPECT_TRUE(bottom->pushDown(chainWithHeadroom("two"), 0));
  // The text comes back whole, "one" and not "ne": pushing down into b's queue does not run
  // processInput(). The depth of 0 gives a no queue, so chains do not stop there.
  EXPECT_EQ(textOf(b->tryPop()), "one");
  EXPECT_EQ(textOf(b->pop(&TIMEOUT_NONE, IProtoPort::REL_TIMEOUT)), "two");
}

TEST(ProtoMod, PassThroughPortPopsFromUpstreamThroughProcessInput)
{
  RecordingTransport bottom = CShObj::create<RecordingTransport>(4);
  TagLayer a = CShObj::create<TagLayer>(0, 'a');
  bottom->addAtPort(a);

  EXPECT_TRUE(bottom->pushDown(chainWithHeadroom("xhello"), &TIMEOUT_NONE));
  EXPECT_TRUE(bottom->pushDown(chainWithHeadroom("yworld"), &TIMEOUT_NONE));
  // Here the queue is in the transport and a has none, so a's pop fetches from upstream and strips
  // the first byte on the way.
  EXPECT_EQ(textOf(a->pop(0, IProtoPort::REL_TIMEOUT)), "hello");
  EXPECT_EQ(textOf(a->tryPop()), "world");
  EXPECT_FALSE(a->tryPop());
}

TEST(ProtoMod, PortWithoutQueueDropsWhenNothingIsAbove)
{
  // Baseline for the leak checks: a chain that pushDown() refuses must have returned its buffers
  // by the time the count is read again.
  const unsigned inUse = IBuf::numBufsInUse();
  RecordingTransport bottom = CShObj::create<RecordingTransport>(0);
  EXPECT_FALSE(bottom->pushDown(chainWithHeadroom("lost"), &TIMEOUT_NONE));
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);

  {
    PlainLayer above = CShObj::create<PlainLayer>(2);
    bottom->addAtPort(above);
    EXPECT_TRUE(bottom->pushDown(chainWithHeadroom("kept"), &TIMEOUT_NONE));
  }
  // The module above is gone: drop again, and a new one may attach.
  EXPECT_FALSE(bottom->pushDown(chainWithHeadroom("lost"), &TIMEOUT_NONE));
  // This count also covers "kept", which was still queued in the module above when that module was
  // destroyed.
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
  PlainLayer next = CShObj::create<PlainLayer>(2);
  EXPECT_NO_THROW(bottom->addAtPort(next));
}

TEST(ProtoMod, FullQueueRefusesOrWaits)
{
  PlainLayer mod = CShObj::create<PlainLayer>(1);
  EXPECT_TRUE(mod->pushDown(chainWithHeadroom("1"), &TIMEOUT_NONE));
  // The argument is in microseconds, so this is 10 ms. The checks accept 9 ms to leave room for
  // timer rounding.
  CTimeout ms10(10000);
  Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(mod->pushDown(chainWithHeadroom("2"), &ms10));
  EXPECT_GE(msSince(t0), 9.0);
  EXPECT_FALSE(mod->pushDown(chainWithHeadroom("2"), &TIMEOUT_NONE));

  // Without a time-out it waits for a consumer.
  t0 = Clock::now();
  // The queue of depth 1 is still full with "1", so the pushDown() below blocks until this thread
  // pops it after 30 ms. t0 is taken before the thread starts, so the measured time includes the
  // whole sleep.
  std::thread consumer([&mod] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    mod->tryPop();
  });
  EXPECT_TRUE(mod->pushDown(chainWithHeadroom("3"), 0));
  EXPECT_GE(msSince(t0), 25.0);
  consumer.join();
  // Finding "3" next shows that neither refused "2" slipped into the queue.
  EXPECT_EQ(textOf(mod->tryPop()), "3");
}

TEST(ProtoMod, PopWaitsAsTheTimeoutSays)
{
  PlainLayer mod = CShObj::create<PlainLayer>(1);

  // A loose upper bound: "at once" against "waits for a chain that never
  // comes", without failing on a loaded machine.
  Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(mod->pop(&TIMEOUT_NONE, IProtoPort::REL_TIMEOUT));
  EXPECT_LT(msSince(t0), 1000.0);

  CTimeout ms10(10000);
  t0 = Clock::now();
  EXPECT_FALSE(mod->pop(&ms10, IProtoPort::REL_TIMEOUT));
  EXPECT_GE(msSince(t0), 9.0);

  t0 = Clock::now();
  // The deadline is a point in time, 10 ms from this call, so t0 has to be taken before it.
  // ABS_TIMEOUT tells pop() to read the value that way; as a relative time-out it would mean a far
  // longer wait.
  CTimeout deadline = mod->getAbsTimeout(&ms10);
  EXPECT_FALSE(mod->pop(&deadline, IProtoPort::ABS_TIMEOUT));
  EXPECT_GE(msSince(t0), 9.0);

  t0 = Clock::now();
  std::thread producer([&mod] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    mod->pushDown(chainWithHeadroom("late"), &TIMEOUT_NONE);
  });
  // A null time-out waits without limit, so the pop returns once the producer has delivered.
  BufChain got = mod->pop(0, IProtoPort::REL_TIMEOUT);
  EXPECT_GE(msSince(t0), 25.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(textOf(got), "late");
  producer.join();
}

TEST(ProtoMod, MisuseIsRefusedWithItsError)
{
  // With depth 0 and nothing upstream, the module has neither a queue to take a time-out from nor
  // a port to pass requests to. The newline at the end of the expected messages is part of the
  // text.
  PlainLayer loose = CShObj::create<PlainLayer>(0);
  expectError<ConfigurationError>([&] { loose->getAbsTimeout(&TIMEOUT_NONE); },
                                  "Cannot compute timeout w/o output queue");
  expectError<InternalError>([&] { loose->pop(0, false); }, "mustGetUpstreamPort() received NIL pointer\n");
  expectError<InternalError>([&] { loose->tryPush(chainWithHeadroom("x")); },
                             "mustGetUpstreamPort() received NIL pointer\n");

  RecordingTransport bottom = CShObj::create<RecordingTransport>(4);
  bottom->addAtPort(loose);
  // Now that an upstream port exists, requests get as far as the processing hooks, which
  // CPlainLayer does not override.
  expectError<InternalError>([&] { loose->push(chainWithHeadroom("x"), 0, false); },
                             "processOutput() not implemented!\n");
  expectError<InternalError>([&] { loose->tryPop(); }, "processInput() not implemented!\n");

  // The two refusals guard opposite ends: loose already has an upstream module, and bottom already
  // has loose below it.
  expectError<ConfigurationError>([&] { loose->attach(bottom); }, "Already have an upstream module");
  PlainLayer second = CShObj::create<PlainLayer>(0);
  expectError<ConfigurationError>([&] { bottom->addAtPort(second); }, "Already have a downstream module");
}

TEST(ProtoMod, RefusedAttachLeavesThePortFree)
{
  RecordingTransport one = CShObj::create<RecordingTransport>(0);
  RecordingTransport other = CShObj::create<RecordingTransport>(0);
  PlainLayer above = CShObj::create<PlainLayer>(2);
  one->addAtPort(above);
  // The refusal is caused by the state of `above`, not of `other`, so `other` must end up without
  // a link to it. The lines below check this by pushing a chain and by attaching another module.
  expectError<ConfigurationError>([&] { other->addAtPort(above); }, "Already have an upstream module");

  // `other` must not feed a module that belongs to another stack.
  EXPECT_FALSE(other->pushDown(chainWithHeadroom("stray"), &TIMEOUT_NONE));
  EXPECT_FALSE(above->tryPop());
  PlainLayer own = CShObj::create<PlainLayer>(2);
  EXPECT_NO_THROW(other->addAtPort(own));
}

TEST(ProtoMod, MatchCountsCriteriaOverTheWholeStack)
{
  ProtoPortMatchParams none;
  EXPECT_EQ(none.requestedMatches(), 0);

  struct sockaddr_in dest;
  memset(&dest, 0, sizeof(dest));
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket address holds the port in network byte order, while the match criterion below is
  // given as the plain number 8192.
  dest.sin_port = htons(8192);
  ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, 0, 0, 0);
  TagLayer vc = CShObj::create<TagLayer>(1, 'v');
  udp->addAtPort(vc);

  ProtoPortMatchParams all;
  all.udpDestPort_ = 8192;
  all.tkvVC_ = 'v';
  EXPECT_EQ(all.requestedMatches(), 2);
  // Matching starts at the top module and carries on upstream: vc contributes 1 for the tag and
  // udp 1 for the port. matchedBy_ then names the port that satisfied each criterion.
  EXPECT_EQ(vc->match(&all), 2);
  EXPECT_EQ(all.udpDestPort_.matchedBy_, ProtoPort(udp));
  EXPECT_EQ(all.tkvVC_.matchedBy_, ProtoPort(vc));

  ProtoPortMatchParams otherPort;
  otherPort.udpDestPort_ = 8193;
  otherPort.tkvVC_ = 'v';
  EXPECT_EQ(vc->match(&otherPort), 1);
  EXPECT_FALSE(otherPort.udpDestPort_.matchedBy_);

  // Not requested: no match even though the value would fit.
  ProtoPortMatchParams onlyVc;
  onlyVc.tkvVC_ = 'v';
  // Assigning to a criterion sets its value and also requests it. Writing val_ directly leaves
  // doMatch_ unset, so udp must ignore the fitting port number.
  onlyVc.udpDestPort_.val_ = 8192;
  EXPECT_EQ(vc->match(&onlyVc), 1);
  EXPECT_EQ(udp->iMatch(&onlyVc), 0);
}

}  // namespace
