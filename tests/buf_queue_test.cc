// The bounded blocking queue of chains.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "lockfree_tsan_suppressions.h"
#include "zelt_error.h"
#include "zelt_proto_mod.h"

namespace {

// This clock never steps back, so the elapsed times measured here don't change when the wall clock
// is set. Deadlines are a separate matter: getAbsTimeout is checked against CLOCK_REALTIME further
// down.
typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point t0)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A chain of one buffer holding the 32-bit tag.
BufChain tagged(uint32_t tag)
{
  BufChain c = IBufChain::create();
  // The bytes are copied into the chain, so the tag can be read back after this parameter is gone.
  c->insert(&tag, 0, sizeof(tag));
  return c;
}

// The chain must not be null, as it is dereferenced unchecked. Taking a const reference lets
// callers pass the result of q.tryPop() directly.
uint32_t tagOf(const BufChain &c)
{
  uint32_t tag = 0;
  EXPECT_EQ(c->extract(&tag, 0, sizeof(tag)), sizeof(tag));
  return tag;
}

// Turns a relative wait in microseconds into the absolute deadline that push and pop expect; 10000
// gives a deadline 10 ms from now.
CTimeout inFuture(CBufQueue &q, uint64_t us)
{
  CTimeout rel(us);
  return q.getAbsTimeout(&rel);
}

TEST(BufQueue, BoundedDepthRefusesWithoutTakingTheChain)
{
  CBufQueue q(2);
  BufChain a = tagged(1), b = tagged(2), c = tagged(3);
  EXPECT_TRUE(q.tryPush(&a));
  EXPECT_TRUE(q.tryPush(&b));
  // A successful push empties the caller's pointer, while a refused one must leave it set, so that
  // the caller can try again with the same chain.
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(q.tryPush(&c));
  ASSERT_TRUE(c);
  // No other thread takes anything out, so this push has to wait until the deadline and then
  // report failure by returning false, not by throwing.
  CTimeout soon = inFuture(q, 10000);
  EXPECT_FALSE(q.push(&c, &soon));
  ASSERT_TRUE(c);
  EXPECT_FALSE(q.push(&c, &TIMEOUT_NONE));
  ASSERT_TRUE(c);

  BufChain first = q.tryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(tagOf(first), 1u);
  // One pop makes room for exactly one chain. Tag 3 then comes out right after tag 2, so the three
  // refused attempts left nothing behind in the queue.
  EXPECT_TRUE(q.tryPush(&c));
  EXPECT_EQ(tagOf(q.tryPop()), 2u);
  EXPECT_EQ(tagOf(q.tryPop()), 3u);
  EXPECT_FALSE(q.tryPop());
}

TEST(BufQueue, PoppedChainIsTheOnePushed)
{
  CBufQueue q(4);
  BufChain c = IBufChain::create();
  std::vector<uint8_t> data(2000, 0x5a);
  c->insert(data.data(), 0, data.size());
  IBufChain *raw = c.get();
  ASSERT_TRUE(q.push(&c, 0));
  EXPECT_FALSE(c);
  BufChain back = q.pop(0);
  EXPECT_EQ(back.get(), raw);
  // A buffer holds 1472 bytes, so 2000 bytes take two: 1472 + 528.
  EXPECT_EQ(back->getLen(), 2u);
  EXPECT_EQ(back->getSize(), 2000u);
  // A count of one means the queue kept no reference of its own to the chain it handed back.
  EXPECT_EQ(back.use_count(), 1);
}

TEST(BufQueue, ChainsComeOutInPushOrder)
{
  CBufQueue q(16);
  // Sixteen chains fill the queue to its full depth before the first one is taken out.
  for (uint32_t i = 0; i < 16; ++i) {
    BufChain c = tagged(i);
    ASSERT_TRUE(q.tryPush(&c));
  }
  for (uint32_t i = 0; i < 16; ++i)
    EXPECT_EQ(tagOf(q.tryPop()), i);
}

TEST(BufQueue, PopWaitsAsTheTimeoutSays)
{
  CBufQueue q(1);

  // Upper bounds only tell "returned at once" from "waited for a chain that
  // never comes"; they are loose so that a loaded machine does not fail them.
  Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(q.pop(&TIMEOUT_NONE));
  EXPECT_FALSE(q.tryPop());
  EXPECT_LT(msSince(t0), 1000.0);

  // The clock starts before the deadline is taken, so the wait is at least
  // 50 ms long on it (the margin covers the two clocks' rates).
  t0 = Clock::now();
  CTimeout deadline = inFuture(q, 50000);
  EXPECT_FALSE(q.pop(&deadline));
  EXPECT_GE(msSince(t0), 45.0);

  // A past deadline does not wait.
  t0 = Clock::now();
  EXPECT_FALSE(q.pop(&deadline));
  EXPECT_LT(msSince(t0), 1000.0);

  // Null and indefinite wait until a chain comes.
  for (const CTimeout *t : {static_cast<const CTimeout *>(0), &TIMEOUT_INDEFINITE}) {
    // Taken before the producer starts, so its 30 ms sleep lies wholly inside the measured time;
    // 25 ms leaves some margin.
    t0 = Clock::now();
    std::thread producer([&q] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      BufChain c = tagged(7);
      q.push(&c, 0);
    });
    BufChain got = q.pop(t);
    EXPECT_GE(msSince(t0), 25.0);
    ASSERT_TRUE(got);
    EXPECT_EQ(tagOf(got), 7u);
    producer.join();
  }
}

TEST(BufQueue, PushWaitsForRoom)
{
  CBufQueue q(1);
  BufChain a = tagged(1), b = tagged(2);
  // Fills the only slot, so the push of b below can't finish until the consumer has popped a.
  ASSERT_TRUE(q.tryPush(&a));
  Clock::time_point t0 = Clock::now();
  std::thread consumer([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    q.tryPop();
  });
  EXPECT_TRUE(q.push(&b, 0));
  EXPECT_GE(msSince(t0), 25.0);
  consumer.join();
  // Tag 2 is what remains: the consumer took a, and b went into the freed slot.
  EXPECT_EQ(tagOf(q.tryPop()), 2u);
}

TEST(BufQueue, AbsoluteTimeoutIsNowPlusRelative)
{
  CBufQueue q(1);
  EXPECT_TRUE(q.getAbsTimeout(0).isIndefinite());
  EXPECT_TRUE(q.getAbsTimeout(&TIMEOUT_INDEFINITE).isIndefinite());

  struct timespec before, after;
  // This is 1.6 s. The large nanosecond part can force a carry: 10.7 s + 1.6 s must give 12 s and
  // 300000000 ns, not 11 s and 1300000000 ns.
  CTimeout rel(1, 600000000);
  // Reading the clock on both sides of the call brackets the moment it used, so the bounds hold
  // however long the call takes.
  clock_gettime(CLOCK_REALTIME, &before);
  CTimeout abs = q.getAbsTimeout(&rel);
  clock_gettime(CLOCK_REALTIME, &after);
  // Widening to 64 bits before multiplying keeps the nanosecond count from overflowing where
  // time_t is narrower.
  auto ns = [](const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  EXPECT_GE(ns(abs.tv_), ns(before) + 1600000000);
  EXPECT_LE(ns(abs.tv_), ns(after) + 1600000000);
  EXPECT_LT(abs.tv_.tv_nsec, 1000000000);

  // A zero wait becomes the current time as a deadline, so the result no longer compares as
  // "none".
  CTimeout now = q.getAbsTimeout(&TIMEOUT_NONE);
  EXPECT_FALSE(now.isNone());
  EXPECT_GE(ns(now.tv_), ns(after));
}

TEST(BufQueue, MalformedDeadlineIsRefused)
{
  CBufQueue q(1);
  CTimeout bad = inFuture(q, 1000000);
  // Valid nanoseconds run from 0 to 999999999, so this is the first value out of range.
  bad.tv_.tv_nsec = 1000000000;
  expectError<InvalidArgError>([&] { q.pop(&bad); }, "invalid timeout arg");
}

TEST(BufQueue, DestructionReleasesQueuedChains)
{
  // The counter is shared by the whole process, so the test compares with a starting value instead
  // of zero.
  const unsigned inUse = IBuf::numBufsInUse();
  {
    CBufQueue q(8);
    for (int i = 0; i < 5; ++i) {
      BufChain c = IBufChain::create();
      // Two buffers in each of five chains account for the 10 expected below. The queue is
      // destroyed at the end of the block with all five chains still in it.
      c->createAtTail();
      c->createAtTail();
      ASSERT_TRUE(q.tryPush(&c));
    }
    EXPECT_EQ(IBuf::numBufsInUse(), inUse + 10);
  }
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

TEST(BufQueue, CopyIsEmptyWithTheSameDepth)
{
  CBufQueue q(2);
  BufChain a = tagged(1);
  ASSERT_TRUE(q.tryPush(&a));
  // Only the depth carries over. The copy starts empty and takes two chains before refusing the
  // third, while the original still holds tag 1.
  CBufQueue copy(q);
  EXPECT_FALSE(copy.tryPop());
  BufChain b = tagged(2), c = tagged(3), d = tagged(4);
  EXPECT_TRUE(copy.tryPush(&b));
  EXPECT_TRUE(copy.tryPush(&c));
  EXPECT_FALSE(copy.tryPush(&d));
  EXPECT_EQ(tagOf(q.tryPop()), 1u);
}

// The largest depth tried, 2^32 + 1, would become 1 if it were cut to 32 bits, so the range has to
// be checked on the full value.
TEST(BufQueue, DepthIsLimitedByTheNodePool)
{
  EXPECT_NO_THROW(CBufQueue(CBufQueue::MAX_DEPTH));
  // The library's error, not the lock-free queue's; also for depths that
  // would not fit 32 bits.
  for (size_t n : {size_t(65535), size_t(1) << 20, (size_t(1) << 32) + 1})
    expectError<InvalidArgError>([&] { CBufQueue q(n); },
                                 "queue depth " + std::to_string(n) + " out of range: at most 65534");
}

// A signal handler that does nothing, installed without SA_RESTART.
void onSignal(int) {}

// Keeps signalling `tid` until `done` is set (the wait may not have started
// when the first signal arrives).
void signalUntil(pthread_t tid, std::atomic<bool> &done)
{
  // At most 200 rounds of 10 ms, about 2 s, so a wait that ignores signals can't keep this loop
  // running forever. Call it before joining the thread, while `tid` is still valid.
  for (int i = 0; i < 200 && !done; ++i) {
    pthread_kill(tid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(BufQueue, SignalInterruptsAWaitAndKeepsTheChainWithTheCaller)
{
  struct sigaction sa, old;
  // Zeroed flags mean no SA_RESTART, so a blocked system call is interrupted instead of being
  // restarted by the kernel.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigaction(SIGUSR1, &sa, &old);

  CBufQueue q(1);
  BufChain full = tagged(1);
  ASSERT_TRUE(q.tryPush(&full));

  std::atomic<bool> done(false);
  BufChain mine = tagged(2);
  std::string popError, pushError;
  std::thread waiter([&] {
    // The exception has to be caught inside the thread, since one that leaves a thread function
    // ends the program. The text is read only after join(), so the string needs no lock.
    try {
      q.push(&mine, 0);
    } catch (IntrError &e) {
      pushError = e.getInfo();
    }
    done = true;
  });
  signalUntil(waiter.native_handle(), done);
  waiter.join();
  EXPECT_EQ(pushError, "interrupted by signal");
  ASSERT_TRUE(mine);
  EXPECT_EQ(tagOf(mine), 2u);

  // Empties the queue, so that the pop below has to wait.
  ASSERT_TRUE(q.tryPop());
  // Without this reset signalUntil would return at once and the second wait would never be
  // interrupted.
  done = false;
  std::thread popper([&] {
    try {
      q.pop(0);
    } catch (IntrError &e) {
      popError = e.getInfo();
    }
    done = true;
  });
  signalUntil(popper.native_handle(), done);
  popper.join();
  EXPECT_EQ(popError, "interrupted by signal");

  sigaction(SIGUSR1, &old, 0);
}

// Each thread has its own count, so the waiter must copy it to `calls` before it ends; the main
// thread would read only its own zero.
thread_local unsigned hookCalls = 0;

void countingHook()
{
  ++hookCalls;
}

// A type of its own, so that catching it proves the hook's exception came through the queue
// unchanged.
struct HookThrew {};

void throwingHook()
{
  throw HookThrew();
}

// Installs onSignal for SIGUSR1 for the life of the object.
class SignalHandled {
  // The previous action, put back by the destructor, so it is restored even when a failed ASSERT
  // leaves the test early.
  struct sigaction old_;

 public:
  SignalHandled()
  {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~SignalHandled() { sigaction(SIGUSR1, &old_, 0); }
};

TEST(BufQueue, WaitGoesOnToItsDeadlineWhenTheSignalHookReturns)
{
  SignalHandled handled;
  CBufQueue q(1);
  std::atomic<bool> done(false);
  unsigned calls = 0;
  bool timedOut = false;
  std::chrono::steady_clock::duration waited;
  std::thread waiter([&] {
    CBufQueue::setSignalHook(countingHook);
    // Signals arrive about every 10 ms, so a 300 ms wait is interrupted many times. The deadline
    // is absolute, so resuming with it does not move the end.
    CTimeout rel(300000);
    CTimeout deadline = q.getAbsTimeout(&rel);
    auto start = std::chrono::steady_clock::now();
    timedOut = !q.pop(&deadline);
    waited = std::chrono::steady_clock::now() - start;
    calls = hookCalls;
    done = true;
  });
  signalUntil(waiter.native_handle(), done);
  waiter.join();
  EXPECT_TRUE(timedOut);
  EXPECT_GT(calls, 0u);
  // Each interruption resumes the wait, neither ending it early nor
  // starting it afresh.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST(BufQueue, WhatTheSignalHookThrowsEndsTheWaitAndTheChainStaysWithTheCaller)
{
  SignalHandled handled;
  CBufQueue q(1);
  BufChain full = tagged(1);
  // The queue must be full, or push would succeed without waiting and the hook would never run.
  ASSERT_TRUE(q.tryPush(&full));
  std::atomic<bool> done(false);
  BufChain mine = tagged(2);
  bool threw = false;
  std::thread waiter([&] {
    CBufQueue::setSignalHook(throwingHook);
    try {
      q.push(&mine, 0);
    } catch (HookThrew &) {
      threw = true;
    }
    CBufQueue::setSignalHook(nullptr);
    done = true;
  });
  signalUntil(waiter.native_handle(), done);
  waiter.join();
  EXPECT_TRUE(threw);
  ASSERT_TRUE(mine);
  EXPECT_EQ(2u, tagOf(mine));
}

TEST(BufQueue, ManyProducersAndConsumersLoseNothing)
{
  const unsigned inUse = IBuf::numBufsInUse();
  const unsigned producers = 4, consumers = 4, perProducer = 5000;
  CBufQueue q(8);
  // Sized before the threads start, so the outer vector never moves, and each consumer appends
  // only to its own element. That is why no lock is needed.
  std::vector<std::vector<uint32_t> > seen(consumers);
  std::vector<std::thread> threads;
  for (unsigned p = 0; p < producers; ++p)
    threads.emplace_back([&q, p] {
      for (uint32_t i = 0; i < perProducer; ++i) {
        // The producer goes in the top 8 bits and the index in the lower 24: producer 2, index 5
        // gives 0x02000005. An index must stay below 2^24.
        BufChain c = tagged(p << 24 | i);
        q.push(&c, 0);
      }
    });
  for (unsigned k = 0; k < consumers; ++k)
    threads.emplace_back([&q, &seen, k] {
      // Each consumer takes 4 * 5000 / 4 = 5000 chains, so the pops add up to the pushes. The
      // division must come out even, or chains would be left over.
      for (uint32_t i = 0; i < producers * perProducer / consumers; ++i) {
        // A fresh 5 s limit for each pop: if a chain were lost, the consumer would give up and the
        // counts below would fail, instead of the test hanging.
        CTimeout deadline = inFuture(q, 5000000);
        BufChain c = q.pop(&deadline);
        if (!c)
          return;
        seen[k].push_back(tagOf(c));
      }
    });
  for (std::thread &t : threads)
    t.join();

  // Each consumer sees every producer's chains in their order; together
  // they see each chain once.
  std::vector<unsigned> count(producers, 0);
  for (const std::vector<uint32_t> &tags : seen) {
    // Starting at -1 lets index 0 pass the strictly-greater check, which is why the type is
    // signed.
    std::vector<int64_t> last(producers, -1);
    for (uint32_t tag : tags) {
      unsigned p = tag >> 24;
      int64_t i = tag & 0xffffff;
      ASSERT_LT(p, producers);
      // Strictly rising indexes rule out both reordering and duplicates within one consumer.
      EXPECT_GT(i, last[p]);
      last[p] = i;
      ++count[p];
    }
  }
  for (unsigned p = 0; p < producers; ++p)
    EXPECT_EQ(count[p], perProducer);
  EXPECT_FALSE(q.tryPop());
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

}  // namespace
