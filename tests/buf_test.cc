// Buffers, chains and their free lists.

#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <numeric>
#include <string>
#include <vector>

#include "expect_error.h"
#include "heap_count.h"
#include "zelt_buf.h"
#include "zelt_error.h"

namespace {

// Walks the chain and checks that links, back-links, length and size agree.
void expectConsistent(const BufChain &c)
{
  unsigned len = 0;
  size_t size = 0;
  // Starts null, so the head must have no back-link. After the loop it is the last buffer visited,
  // or still null for an empty chain, and must equal the tail.
  Buf prev;
  for (Buf b = c->getHead(); b; b = b->getNext()) {
    EXPECT_EQ(b->getPrev(), prev);
    EXPECT_EQ(b->getChain(), c);
    ++len;
    size += b->getSize();
    prev = b;
  }
  EXPECT_EQ(c->getTail(), prev);
  EXPECT_EQ(c->getLen(), len);
  EXPECT_EQ(c->getSize(), size);
}

// Byte i is seed + 7 * i modulo 256; with seed 9, byte 40 is 289 - 256 = 33. The pattern repeats
// only every 256 bytes, and 1472 is no multiple of that, so data shifted by a whole buffer doesn't
// match.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::vector<uint8_t> contents(const BufChain &c)
{
  std::vector<uint8_t> v(c->getSize());
  EXPECT_EQ(c->extract(v.data(), 0, v.size()), v.size());
  return v;
}

// Builds one buffer per size, each at most 1472. The seed grows by 50 for every buffer, empty ones
// included, so neighbouring buffers hold different bytes.
BufChain chainOf(std::initializer_list<size_t> sizes)
{
  BufChain c = IBufChain::create();
  uint8_t seed = 0;
  for (size_t s : sizes) {
    Buf b = c->createAtTail();
    std::vector<uint8_t> p = pattern(s, seed);
    seed += 50;
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (s)
      memcpy(b->getPayload(), p.data(), s);
    b->setSize(s);
  }
  return c;
}

std::vector<size_t> bufSizes(const BufChain &c)
{
  std::vector<size_t> v;
  for (Buf b = c->getHead(); b; b = b->getNext())
    v.push_back(b->getSize());
  return v;
}

TEST(Buf, FreshBufferIsEmptyWithFullCapacity)
{
  // The argument is a minimum, not an exact size: each of these requests yields the one standard
  // capacity of 1472.
  for (size_t capa : {size_t(0), size_t(1458), size_t(1472)}) {
    Buf b = IBuf::getBuf(capa);
    EXPECT_EQ(b->getCapacity(), 1472u);
    EXPECT_EQ(b->getSize(), 0u);
    EXPECT_EQ(b->getAvail(), 1472u);
    EXPECT_FALSE(b->getNext());
    EXPECT_FALSE(b->getPrev());
    EXPECT_FALSE(b->getChain());
  }
  expectError<InternalError>([] { IBuf::getBuf(1473); }, "ATM all buffers are std. MTU size");
}

TEST(Buf, SetSizeStaysWithinStorage)
{
  Buf b = IBuf::getBuf(0);
  b->setSize(1472);
  EXPECT_EQ(b->getSize(), 1472u);
  EXPECT_EQ(b->getAvail(), 0u);
  expectError<InvalidArgError>([&] { b->setSize(1473); }, "requested size too big");
  // A size that would wrap around in 32 bits is refused too.
  expectError<InvalidArgError>([&] { b->setSize(size_t(1) << 32); }, "requested size too big");
  // The refused calls must leave the old size in place.
  EXPECT_EQ(b->getSize(), 1472u);

  b->setSize(100);
  // Skipping 8 bytes at the front leaves 1472 - 8 = 1464 for data, so 1465 is now the first size
  // refused.
  b->setPayload(b->getPayload() + 8);
  expectError<InvalidArgError>([&] { b->setSize(1465); }, "requested size too big");
  b->setSize(1464);
  EXPECT_EQ(b->getSize(), 1464u);
}

TEST(Buf, SetPayloadMovesStartAndKeepsEnd)
{
  Buf b = IBuf::getBuf(0);
  uint8_t *data = b->getPayload();
  b->setSize(100);

  // The end stays at offset 100, so the size drops to 92. The space counted as available lies only
  // behind the data: 1472 - 100 = 1372.
  b->setPayload(data + 8);
  EXPECT_EQ(b->getSize(), 92u);
  EXPECT_EQ(b->getAvail(), 1372u);

  // Null stands for the beginning of the storage, so the 8 skipped bytes count as data again.
  b->setPayload(0);
  EXPECT_EQ(b->getPayload(), data);
  EXPECT_EQ(b->getSize(), 100u);

  // The position just past the storage is still allowed. It lies behind the old end at 100, so the
  // end moves along and the size becomes 0 rather than negative.
  b->setPayload(data + 1472);
  EXPECT_EQ(b->getSize(), 0u);
  EXPECT_EQ(b->getAvail(), 0u);

  expectError<InvalidArgError>([&] { b->setPayload(data + 1473); }, "requested payload pointer out of range");
  expectError<InvalidArgError>([&] { b->setPayload(data - 1); }, "requested payload pointer out of range");
  EXPECT_EQ(b->getPayload(), data + 1472);

  b->reinit();
  EXPECT_EQ(b->getPayload(), data);
  EXPECT_EQ(b->getSize(), 0u);
  EXPECT_EQ(b->getAvail(), 1472u);
}

TEST(Buf, ChainSizeFollowsItsBuffers)
{
  BufChain c = chainOf({100, 200});
  Buf first = c->getHead();
  // The changes are made on the buffers alone, yet the chain's total must follow: 50 + 200 = 250,
  // then 240 after skipping 10 bytes, 244 after taking 4 back, and 250 again from the start of the
  // storage.
  first->setSize(50);
  EXPECT_EQ(c->getSize(), 250u);
  first->setPayload(first->getPayload() + 10);
  EXPECT_EQ(c->getSize(), 240u);
  first->setPayload(first->getPayload() - 4);  // prepend a header
  EXPECT_EQ(c->getSize(), 244u);
  first->setPayload(0);
  EXPECT_EQ(c->getSize(), 250u);
  // Resetting the tail takes its 200 bytes out of the total, leaving the first buffer's 50.
  c->getTail()->reinit();
  EXPECT_EQ(c->getSize(), 50u);
  expectConsistent(c);
}

TEST(Buf, FreeListRecyclesReleasedBuffers)
{
  // The counters cover the whole process and depend on which tests ran before, so all the checks
  // are relative to these values.
  const unsigned inUse0 = IBuf::numBufsInUse();
  const unsigned alloced0 = IBuf::numBufsAlloced();
  const unsigned free0 = IBuf::numBufsFree();
  const unsigned extra = 3;
  {
    std::vector<Buf> held;
    // Drains the free list first; only the 3 buffers beyond it have to be newly allocated.
    for (unsigned i = 0; i < free0 + extra; ++i)
      held.push_back(IBuf::getBuf(0));
    EXPECT_EQ(IBuf::numBufsAlloced(), alloced0 + extra);
    EXPECT_EQ(IBuf::numBufsFree(), 0u);
    EXPECT_EQ(IBuf::numBufsInUse(), inUse0 + free0 + extra);
  }
  // Released buffers go to the free list and not back to the heap, so the allocated count stays up
  // while the in-use count returns to its start.
  EXPECT_EQ(IBuf::numBufsAlloced(), alloced0 + extra);
  EXPECT_EQ(IBuf::numBufsFree(), free0 + extra);
  EXPECT_EQ(IBuf::numBufsInUse(), inUse0);

  // Served from the free list: one fewer is free, and nothing new is allocated.
  Buf again = IBuf::getBuf(0);
  EXPECT_EQ(IBuf::numBufsAlloced(), alloced0 + extra);
  EXPECT_EQ(IBuf::numBufsFree(), free0 + extra - 1);
  EXPECT_EQ(IBuf::numBufsInUse(), inUse0 + 1);
}

TEST(Buf, SteadyStateTrafficDoesNotTouchTheHeap)
{
  auto traffic = [] {
    for (int i = 0; i < 100; ++i) {
      Buf b = IBuf::getBuf(1458);
      b->setSize(64);
      BufChain c = IBufChain::create();
      c->addAtTail(b);
      c->createAtHead();
      // The chain now holds the reference to itself and c is empty. Were ownership not taken back
      // on the next line, the chain would never be released and the next round would need a new
      // one.
      IBufChain::take_ownership(&c);
      BufChain back = b->getChain()->yield_ownership();
    }
  };
  // Warm up: the first round may fill the free lists from the heap.
  traffic();
  // Only this thread's allocations count, so others can't disturb the result. Counting must start
  // after the warm-up, which is allowed to use the heap.
  startCountingNews(THIS_THREAD);
  traffic();
  EXPECT_EQ(stopCountingNews(), 0);
}

// The using-declaration makes setSelf a public member here, so the test can call it directly.
struct TestNode : public CFreeListNode<TestNode> {
  explicit TestNode(CFreeListNodeKey<TestNode> k) : CFreeListNode<TestNode>(k) {}
  using CFreeListNode<TestNode>::setSelf;
};

TEST(Buf, SelfPointerIsSetOnlyOnce)
{
  CFreeList<TestNode> list;
  boost::shared_ptr<TestNode> a = list.alloc();
  boost::shared_ptr<TestNode> b = list.alloc();
  EXPECT_EQ(a->getSelf(), a);
  // alloc() has already set the pointer, so a second call is refused even with the right value.
  expectError<InternalError>([&] { a->setSelf(a); }, "Self pointer already set or not matching 'this'");
  expectError<InternalError>([&] { a->setSelf(b); }, "Self pointer already set or not matching 'this'");
  EXPECT_EQ(list.getNumInUse(), 2u);
  a.reset();
  b.reset();
  // Both nodes are back on the list once their last outside pointer is gone, so the self pointer
  // must not count as an owner.
  EXPECT_EQ(list.getNumAlloced(), 2u);
  EXPECT_EQ(list.getNumFree(), 2u);
}

struct ExtractCase {
  uint64_t off;
  uint64_t size;
  uint64_t expected;
};

TEST(BufChain, ExtractCopiesWhatLiesInRange)
{
  BufChain c = chainOf({100, 0, 50});
  std::vector<uint8_t> all = pattern(100, 0);
  // The seed is 100, not 50, because the empty buffer in the middle used up a step.
  std::vector<uint8_t> tail = pattern(50, 100);
  all.insert(all.end(), tail.begin(), tail.end());

  // The expected count is the part of the range that lies inside the 150 bytes. Offset 90 with
  // size 30 takes 10 bytes from the first buffer, passes the empty one and takes 20 from the
  // third; offset 149 with size 5 finds only one byte.
  const ExtractCase cases[] = {
      {0, 150, 150}, {0, 1000, 150}, {10, 20, 20}, {90, 30, 30}, {100, 50, 50},
      {149, 5, 1},   {150, 5, 0},    {500, 5, 0},  {20, 0, 0},
  };
  for (const ExtractCase &t : cases) {
    // One byte more than requested, filled with a marker, shows whether extract writes past what
    // it reports.
    std::vector<uint8_t> out(t.size + 1, 0xee);
    EXPECT_EQ(c->extract(out.data(), t.off, t.size), t.expected) << "off " << t.off << " size " << t.size;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + t.expected, all.begin() + t.off));
    EXPECT_EQ(out[t.expected], 0xee) << "wrote past the copied bytes";
  }
  std::vector<uint8_t> out(10);
  EXPECT_EQ(IBufChain::create()->extract(out.data(), 0, 10), 0u);
}

TEST(BufChain, InsertIntoEmptyChainFillsWholeBuffers)
{
  BufChain c = IBufChain::create();
  std::vector<uint8_t> data = pattern(3000);
  c->insert(data.data(), 0, data.size());
  // Two full buffers take 2944 bytes, leaving 56 for the third.
  EXPECT_EQ(bufSizes(c), (std::vector<size_t>{1472, 1472, 56}));
  EXPECT_EQ(contents(c), data);
  expectConsistent(c);
}

TEST(BufChain, InsertTruncatesBehindTheNewBytes)
{
  BufChain c = chainOf({100, 100});
  std::vector<uint8_t> before = contents(c);
  std::vector<uint8_t> data = pattern(5, 200);
  // The chain now ends at 10 + 5 = 15. The rest of the first buffer is cut off and the second
  // buffer is dropped altogether, so insert overwrites and truncates rather than shifting bytes
  // back.
  c->insert(data.data(), 10, 5);
  EXPECT_EQ(bufSizes(c), (std::vector<size_t>{15}));
  std::vector<uint8_t> expected(before.begin(), before.begin() + 10);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(contents(c), expected);
  expectConsistent(c);

  // Size 0 only cuts.
  c->insert(0, 4, 0);
  EXPECT_EQ(c->getSize(), 4u);
  expectConsistent(c);
}

TEST(BufChain, InsertReusesFollowingBuffers)
{
  BufChain c = chainOf({1472, 1472, 1472, 10});
  const unsigned inUse = IBuf::numBufsInUse();
  std::vector<uint8_t> data = pattern(2000, 9);
  // The new end is 1000 + 2000 = 3000, so the third buffer is kept and shortened to 56 bytes. Only
  // the fourth is released, which is why one fewer is in use.
  c->insert(data.data(), 1000, data.size());
  EXPECT_EQ(bufSizes(c), (std::vector<size_t>{1472, 1472, 56}));
  EXPECT_EQ(IBuf::numBufsInUse(), inUse - 1);
  std::vector<uint8_t> got = contents(c);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 1000));
  expectConsistent(c);
}

TEST(BufChain, InsertBeyondTheEndPadsAndLeavesHeadroom)
{
  BufChain c = IBufChain::create();
  std::vector<uint8_t> data = pattern(1600, 3);
  // An offset past the end of the chain first creates that many bytes of padding: 32 + 1600 =
  // 1632.
  c->insert(data.data(), 32, data.size());
  EXPECT_EQ(c->getSize(), 1632u);
  Buf head = c->getHead();
  // Moving the start past the padding leaves only the data counted, with 32 free bytes in front of
  // it for headers to be prepended.
  head->setPayload(head->getPayload() + 32);
  EXPECT_EQ(c->getSize(), 1600u);
  EXPECT_EQ(contents(c), data);
  expectConsistent(c);

  // Padding longer than one buffer, and truncation of a short chain pads it.
  BufChain d = IBufChain::create();
  d->insert(0, 3000, 0);
  EXPECT_EQ(bufSizes(d), (std::vector<size_t>{1472, 1472, 56}));
  expectConsistent(d);
}

TEST(BufChain, AddingBuffersKeepsLinksConsistent)
{
  BufChain c = IBufChain::create();
  Buf mid = c->createAtTail();
  mid->setSize(2);
  // The calls build the list from the middle: 2, then 1 2, then 1 2 3, and finally the empty
  // buffer in front. Sizes are set both before and after joining, and the total must be right
  // either way.
  Buf first = c->createAtHead();
  first->setSize(1);
  Buf last = IBuf::getBuf(0);
  last->setSize(3);
  c->addAtTail(last);
  Buf front = IBuf::getBuf(0);
  c->addAtHead(front);
  EXPECT_EQ(c->getHead(), front);
  EXPECT_EQ(c->getTail(), last);
  EXPECT_EQ(bufSizes(c), (std::vector<size_t>{0, 1, 2, 3}));
  expectConsistent(c);

  // A buffer on a chain cannot join another one.
  BufChain other = IBufChain::create();
  Buf alone = other->createAtTail();
  expectError<InternalError>([&] { c->addAtTail(alone); }, "buffer already on a chain");
  expectError<InternalError>([&] { alone->after(mid); }, "buffer already on a chain");
  // A refused call must leave both chains as they were.
  expectConsistent(c);
  expectConsistent(other);
}

TEST(BufChain, LinkedBuffersJoinOnlyAnEmptyChain)
{
  Buf a = IBuf::getBuf(0);
  Buf b = IBuf::getBuf(0);
  a->setSize(10);
  b->setSize(20);
  // Buffers can be linked to each other without belonging to a chain.
  b->after(a);
  EXPECT_EQ(a->getNext(), b);
  EXPECT_EQ(b->getPrev(), a);

  BufChain full = chainOf({5});
  // Neither end of a non-empty chain accepts a buffer that already has neighbours; only single
  // buffers can be added there.
  expectError<InternalError>([&] { full->addAtTail(b); }, "Cannot enqueue non-empty node");
  expectError<InternalError>([&] { full->addAtHead(a); }, "Cannot enqueue non-empty node");
  expectConsistent(full);

  // An empty chain adopts the whole list, whichever member is handed over.
  BufChain c = IBufChain::create();
  // Handing over b, the last of the two, still makes a the head.
  c->addAtTail(b);
  EXPECT_EQ(c->getHead(), a);
  EXPECT_EQ(c->getTail(), b);
  EXPECT_EQ(c->getSize(), 30u);
  expectConsistent(c);

  expectError<InternalError>(
      [&] { boost::static_pointer_cast<CBufImpl>(a)->addToChain(boost::static_pointer_cast<CBufChainImpl>(full)); },
      "can use this method only to initialize an empty chain");
}

TEST(BufChain, UnlinkJoinsTheNeighbours)
{
  BufChain c = chainOf({1, 2, 3});
  Buf first = c->getHead();
  Buf mid = first->getNext();
  Buf last = c->getTail();
  // The local pointer keeps the buffer alive after it leaves the chain, so its links can be
  // checked. The total falls from 6 to 4.
  mid->unlink();
  EXPECT_EQ(first->getNext(), last);
  EXPECT_EQ(last->getPrev(), first);
  EXPECT_FALSE(mid->getNext());
  EXPECT_FALSE(mid->getPrev());
  EXPECT_FALSE(mid->getChain());
  EXPECT_EQ(c->getLen(), 2u);
  EXPECT_EQ(c->getSize(), 4u);
  expectConsistent(c);

  // Ends move with head and tail.
  first->unlink();
  last->unlink();
  EXPECT_FALSE(c->getHead());
  EXPECT_FALSE(c->getTail());
  expectConsistent(c);
}

TEST(BufChain, SplitCutsOnlyFreeLists)
{
  BufChain c = chainOf({1, 2});
  expectError<InternalError>([&] { c->getTail()->split(); }, "Cannot split buffers which are on a chain");

  Buf a = IBuf::getBuf(0);
  Buf b = IBuf::getBuf(0);
  Buf d = IBuf::getBuf(0);
  b->after(a);
  d->after(b);
  // The cut falls in front of b: a is left alone, while b and d stay linked.
  b->split();
  EXPECT_FALSE(a->getNext());
  EXPECT_FALSE(b->getPrev());
  EXPECT_EQ(b->getNext(), d);
}

TEST(BufChain, OwnershipMovesIntoAndOutOfTheChain)
{
  const unsigned inUse = IBuf::numBufsInUse();
  BufChain c = chainOf({10, 20});
  // Observes the chain without keeping it alive, which shows when it is really released.
  boost::weak_ptr<IBufChain> watch = c;
  // Needed because take_ownership empties c; the raw pointer stays valid only as long as the chain
  // owns itself.
  IBufChain *raw = c.get();
  IBufChain::take_ownership(&c);
  EXPECT_FALSE(c);
  EXPECT_FALSE(watch.expired());

  BufChain back = raw->yield_ownership();
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(back->getSize(), 30u);
  // After the yield this was the last reference, so dropping it must release the chain and both
  // buffers.
  back.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

TEST(BufChain, HeldBufferOutlivesItsChain)
{
  BufChain c = chainOf({1, 2, 3});
  Buf mid = c->getHead()->getNext();
  c.reset();
  // Releasing the chain clears the link to it and lets go of the first buffer, which nobody else
  // holds. The held buffer keeps its forward link, and through it the third buffer stays alive.
  EXPECT_FALSE(mid->getChain());
  EXPECT_FALSE(mid->getPrev());
  ASSERT_TRUE(mid->getNext());
  EXPECT_EQ(mid->getNext()->getSize(), 3u);
}

// Thread entry point. The argument points to the caller's own chain pointer, which must stay valid
// until the join; resetting it makes the release run on this thread's stack.
static void *dropChain(void *arg)
{
  static_cast<BufChain *>(arg)->reset();
  return 0;
}

TEST(BufChain, LongChainIsReleasedWithoutDeepRecursion)
{
  const unsigned inUse = IBuf::numBufsInUse();
  BufChain c = IBufChain::create();
  for (int i = 0; i < 5000; ++i)
    c->createAtTail();

  // Release it on a thread with a small stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With 128 KiB for 5000 buffers there are only about 26 bytes of stack per buffer, so a release
  // that recursed from each buffer to the next would overflow.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t tid;
  ASSERT_EQ(pthread_create(&tid, &attr, dropChain, &c), 0);
  // The count below is only meaningful once the release has finished.
  pthread_join(tid, 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

}  // namespace
