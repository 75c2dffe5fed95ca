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
  // Starting with an empty predecessor demands that the head has no back-link. After the walk,
  // prev is the last buffer visited and must be the tail; on an empty chain both are null.
  unsigned len = 0;
  size_t size = 0;
  Buf prev;
  for (Buf b = c->getHead(); b; b = b->getNext()) {
    EXPECT_EQ(prev, b->getPrev());
    EXPECT_EQ(c, b->getChain());
    ++len;
    size += b->getSize();
    prev = b;
  }
  EXPECT_EQ(prev, c->getTail());
  EXPECT_EQ(len, c->getLen());
  EXPECT_EQ(size, c->getSize());
}

// Bytes rise by 7 and wrap at 256, so pattern(5, 200) is 200, 207, 214, 221, 228. Neighbouring
// bytes differ, which exposes copies that are off by a few positions.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0)
{
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Flattens the chain, so tests can compare bytes without regard to how they are divided among
// buffers.
std::vector<uint8_t> contents(const BufChain &c)
{
  std::vector<uint8_t> v(c->getSize());
  EXPECT_EQ(v.size(), c->extract(v.data(), 0, v.size()));
  return v;
}

// Builds a chain with exactly the given buffer sizes, which insert() could not do because it fills
// whole buffers. Sizes above 1472 do not fit a buffer.
BufChain chainOf(std::initializer_list<size_t> sizes)
{
  BufChain c = IBufChain::create();
  uint8_t seed = 0;
  for (size_t s : sizes) {
    Buf b = c->createAtTail();
    std::vector<uint8_t> p = pattern(s, seed);
    // The seed advances for empty buffers too, so in {100, 0, 50} the third buffer starts at 100.
    seed += 50;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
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
  // The requested capacity is a minimum: whatever is asked for up to 1472, the buffer offers the
  // full 1472.
  for (size_t capa : {size_t(0), size_t(1458), size_t(1472)}) {
    Buf b = IBuf::getBuf(capa);
    EXPECT_EQ(1472u, b->getCapacity());
    EXPECT_EQ(0u, b->getSize());
    EXPECT_EQ(1472u, b->getAvail());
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
  EXPECT_EQ(1472u, b->getSize());
  EXPECT_EQ(0u, b->getAvail());
  expectError<InvalidArgError>([&] { b->setSize(1473); }, "requested size too big");
  // A size that would wrap around in 32 bits is refused too.
  expectError<InvalidArgError>([&] { b->setSize(size_t(1) << 32); }, "requested size too big");
  EXPECT_EQ(1472u, b->getSize());

  // Moving the start by 8 leaves 1472 - 8 = 1464 usable bytes, so 1465 is refused and 1464 is
  // accepted.
  b->setSize(100);
  b->setPayload(b->getPayload() + 8);
  expectError<InvalidArgError>([&] { b->setSize(1465); }, "requested size too big");
  b->setSize(1464);
  EXPECT_EQ(1464u, b->getSize());
}

TEST(Buf, SetPayloadMovesStartAndKeepsEnd)
{
  Buf b = IBuf::getBuf(0);
  uint8_t *data = b->getPayload();
  b->setSize(100);

  // The end of the data stays at offset 100, so 92 bytes remain, and the room behind it is still
  // 1472 - 100 = 1372.
  b->setPayload(data + 8);
  EXPECT_EQ(92u, b->getSize());
  EXPECT_EQ(1372u, b->getAvail());

  // Null stands for the start of the storage. The end stays put again, so the 8 bytes that were
  // skipped come back.
  b->setPayload(0);
  EXPECT_EQ(data, b->getPayload());
  EXPECT_EQ(100u, b->getSize());

  // One past the storage is still a valid start. It lies behind the old end of the data, so the
  // size becomes 0 instead of negative.
  b->setPayload(data + 1472);
  EXPECT_EQ(0u, b->getSize());
  EXPECT_EQ(0u, b->getAvail());

  expectError<InvalidArgError>([&] { b->setPayload(data + 1473); }, "requested payload pointer out of range");
  expectError<InvalidArgError>([&] { b->setPayload(data - 1); }, "requested payload pointer out of range");
  // The refused calls must leave the payload pointer where it was.
  EXPECT_EQ(data + 1472, b->getPayload());

  b->reinit();
  EXPECT_EQ(data, b->getPayload());
  EXPECT_EQ(0u, b->getSize());
  EXPECT_EQ(1472u, b->getAvail());
}

TEST(Buf, ChainSizeFollowsItsBuffers)
{
  BufChain c = chainOf({100, 200});
  Buf first = c->getHead();
  // The chain's total must follow changes made through a buffer: 50 + 200 is 250, skipping 10
  // bytes gives 240, and taking 4 back gives 244.
  first->setSize(50);
  EXPECT_EQ(250u, c->getSize());
  first->setPayload(first->getPayload() + 10);
  EXPECT_EQ(240u, c->getSize());
  first->setPayload(first->getPayload() - 4);  // prepend a header
  EXPECT_EQ(244u, c->getSize());
  first->setPayload(0);
  EXPECT_EQ(250u, c->getSize());
  // Resetting the tail removes its 200 bytes but keeps it linked, so only the first buffer's 50
  // count.
  c->getTail()->reinit();
  EXPECT_EQ(50u, c->getSize());
  expectConsistent(c);
}

TEST(Buf, FreeListRecyclesReleasedBuffers)
{
  // Earlier tests leave buffers on the shared free list, so the checks are relative to these
  // starting values.
  const unsigned inUse0 = IBuf::numBufsInUse();
  const unsigned alloced0 = IBuf::numBufsAlloced();
  const unsigned free0 = IBuf::numBufsFree();
  const unsigned extra = 3;
  {
    std::vector<Buf> held;
    // Empties the free list and then asks for three more, which forces exactly three new
    // allocations.
    for (unsigned i = 0; i < free0 + extra; ++i)
      held.push_back(IBuf::getBuf(0));
    EXPECT_EQ(alloced0 + extra, IBuf::numBufsAlloced());
    EXPECT_EQ(0u, IBuf::numBufsFree());
    EXPECT_EQ(inUse0 + free0 + extra, IBuf::numBufsInUse());
  }
  // Released buffers go to the free list and not back to the heap, so the allocated count stays at
  // its peak.
  EXPECT_EQ(alloced0 + extra, IBuf::numBufsAlloced());
  EXPECT_EQ(free0 + extra, IBuf::numBufsFree());
  EXPECT_EQ(inUse0, IBuf::numBufsInUse());

  // Served from the free list: one fewer free, one more in use, nothing newly allocated.
  Buf again = IBuf::getBuf(0);
  EXPECT_EQ(alloced0 + extra, IBuf::numBufsAlloced());
  EXPECT_EQ(free0 + extra - 1, IBuf::numBufsFree());
  EXPECT_EQ(inUse0 + 1, IBuf::numBufsInUse());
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
      // The chain now keeps itself alive and c is empty, so it is reachable only through its
      // buffer. Without the yield below it would never be released, and each round would need a
      // new chain.
      IBufChain::take_ownership(&c);
      BufChain back = b->getChain()->yield_ownership();
    }
  };
  // Warm up: the first round may fill the free lists from the heap.
  traffic();
  // Counting starts after the warm-up round has released everything it used, so the second round
  // should find enough free nodes.
  startCountingNews(THIS_THREAD);
  traffic();
  EXPECT_EQ(0, stopCountingNews());
}

// The smallest node type the free list can manage. It passes the list's key on to its base, and
// the using-declaration lets the test call setSelf directly.
struct TestNode : public CFreeListNode<TestNode> {
  explicit TestNode(CFreeListNodeKey<TestNode> k) : CFreeListNode<TestNode>(k) {}
  using CFreeListNode<TestNode>::setSelf;
};

TEST(Buf, SelfPointerIsSetOnlyOnce)
{
  // Declared before the nodes, so it is destroyed after them and they can still return to it.
  CFreeList<TestNode> list;
  boost::shared_ptr<TestNode> a = list.alloc();
  boost::shared_ptr<TestNode> b = list.alloc();
  EXPECT_EQ(a, a->getSelf());
  // alloc() has already set the pointer, so even the correct value is refused a second time. The
  // next call passes another node, which does not match either.
  expectError<InternalError>([&] { a->setSelf(a); }, "Self pointer already set or not matching 'this'");
  expectError<InternalError>([&] { a->setSelf(b); }, "Self pointer already set or not matching 'this'");
  EXPECT_EQ(2u, list.getNumInUse());
  a.reset();
  b.reset();
  EXPECT_EQ(2u, list.getNumAlloced());
  EXPECT_EQ(2u, list.getNumFree());
}

// A read of `size` bytes at offset `off`, with the number of bytes that should be copied.
struct ExtractCase {
  uint64_t off;
  uint64_t size;
  uint64_t expected;
};

TEST(BufChain, ExtractCopiesWhatLiesInRange)
{
  // The empty buffer in the middle makes the copy step over a buffer that contributes nothing. The
  // reference bytes below use seed 100 for the third buffer, as chainOf does.
  BufChain c = chainOf({100, 0, 50});
  std::vector<uint8_t> all = pattern(100, 0);
  std::vector<uint8_t> tail = pattern(50, 100);
  all.insert(all.end(), tail.begin(), tail.end());

  // The chain holds 150 bytes. {90, 30} takes 10 bytes from the first buffer and 20 from the last;
  // {149, 5} finds a single byte; at 150 and beyond nothing is left.
  const ExtractCase cases[] = {
      {0, 150, 150}, {0, 1000, 150}, {10, 20, 20}, {90, 30, 30}, {100, 50, 50},
      {149, 5, 1},   {150, 5, 0},    {500, 5, 0},  {20, 0, 0},
  };
  for (const ExtractCase &t : cases) {
    // One spare byte with a known value sits behind the requested size and shows whether the copy
    // ran too far.
    std::vector<uint8_t> out(t.size + 1, 0xee);
    EXPECT_EQ(t.expected, c->extract(out.data(), t.off, t.size)) << "off " << t.off << " size " << t.size;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + t.expected, all.begin() + t.off));
    EXPECT_EQ(0xee, out[t.expected]) << "wrote past the copied bytes";
  }
  std::vector<uint8_t> out(10);
  EXPECT_EQ(0u, IBufChain::create()->extract(out.data(), 0, 10));
}

TEST(BufChain, InsertIntoEmptyChainFillsWholeBuffers)
{
  BufChain c = IBufChain::create();
  std::vector<uint8_t> data = pattern(3000);
  c->insert(data.data(), 0, data.size());
  // 3000 is 1472 + 1472 + 56: a buffer is filled before the next one is added.
  EXPECT_EQ((std::vector<size_t>{1472, 1472, 56}), bufSizes(c));
  EXPECT_EQ(data, contents(c));
  expectConsistent(c);
}

TEST(BufChain, InsertTruncatesBehindTheNewBytes)
{
  BufChain c = chainOf({100, 100});
  std::vector<uint8_t> before = contents(c);
  std::vector<uint8_t> data = pattern(5, 200);
  // Keeps bytes 0 to 9, writes 5 and ends the chain there. The first buffer shrinks from 100 to 15
  // and the second is dropped.
  c->insert(data.data(), 10, 5);
  EXPECT_EQ((std::vector<size_t>{15}), bufSizes(c));
  std::vector<uint8_t> expected(before.begin(), before.begin() + 10);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(expected, contents(c));
  expectConsistent(c);

  // Size 0 only cuts.
  c->insert(0, 4, 0);
  EXPECT_EQ(4u, c->getSize());
  expectConsistent(c);
}

TEST(BufChain, InsertReusesFollowingBuffers)
{
  BufChain c = chainOf({1472, 1472, 1472, 10});
  const unsigned inUse = IBuf::numBufsInUse();
  std::vector<uint8_t> data = pattern(2000, 9);
  // From offset 1000, 472 bytes fill the first buffer, 1472 the second and 56 the third. The
  // fourth is no longer needed and is released, hence one buffer fewer in use.
  c->insert(data.data(), 1000, data.size());
  EXPECT_EQ((std::vector<size_t>{1472, 1472, 56}), bufSizes(c));
  EXPECT_EQ(inUse - 1, IBuf::numBufsInUse());
  std::vector<uint8_t> got = contents(c);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 1000));
  expectConsistent(c);
}

TEST(BufChain, InsertBeyondTheEndPadsAndLeavesHeadroom)
{
  BufChain c = IBufChain::create();
  std::vector<uint8_t> data = pattern(1600, 3);
  // The chain is empty, so the 32 bytes before the offset have to be created: 32 + 1600 is 1632.
  // Moving the head's payload past them leaves just the data, with room for a header in front.
  c->insert(data.data(), 32, data.size());
  EXPECT_EQ(1632u, c->getSize());
  Buf head = c->getHead();
  head->setPayload(head->getPayload() + 32);
  EXPECT_EQ(1600u, c->getSize());
  EXPECT_EQ(data, contents(c));
  expectConsistent(c);

  // Padding longer than one buffer, and truncation of a short chain pads it.
  BufChain d = IBufChain::create();
  // With nothing to copy the source may be null; the call just brings the chain to 3000 bytes.
  d->insert(0, 3000, 0);
  EXPECT_EQ((std::vector<size_t>{1472, 1472, 56}), bufSizes(d));
  expectConsistent(d);
}

TEST(BufChain, AddingBuffersKeepsLinksConsistent)
{
  BufChain c = IBufChain::create();
  Buf mid = c->createAtTail();
  mid->setSize(2);
  Buf first = c->createAtHead();
  first->setSize(1);
  Buf last = IBuf::getBuf(0);
  last->setSize(3);
  c->addAtTail(last);
  // Sizes 0 to 3 serve as labels, so the list of sizes below also proves the order of the buffers.
  Buf front = IBuf::getBuf(0);
  c->addAtHead(front);
  EXPECT_EQ(front, c->getHead());
  EXPECT_EQ(last, c->getTail());
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), bufSizes(c));
  expectConsistent(c);

  // A buffer on a chain cannot join another one.
  BufChain other = IBufChain::create();
  Buf alone = other->createAtTail();
  // Both ways of linking must refuse before changing anything, which the consistency checks on the
  // two chains confirm.
  expectError<InternalError>([&] { c->addAtTail(alone); }, "buffer already on a chain");
  expectError<InternalError>([&] { alone->after(mid); }, "buffer already on a chain");
  expectConsistent(c);
  expectConsistent(other);
}

TEST(BufChain, LinkedBuffersJoinOnlyAnEmptyChain)
{
  Buf a = IBuf::getBuf(0);
  Buf b = IBuf::getBuf(0);
  a->setSize(10);
  b->setSize(20);
  // Links two buffers that belong to no chain, forming a free-standing list a, b.
  b->after(a);
  EXPECT_EQ(b, a->getNext());
  EXPECT_EQ(a, b->getPrev());

  BufChain full = chainOf({5});
  expectError<InternalError>([&] { full->addAtTail(b); }, "Cannot enqueue non-empty node");
  expectError<InternalError>([&] { full->addAtHead(a); }, "Cannot enqueue non-empty node");
  expectConsistent(full);

  // An empty chain adopts the whole list, whichever member is handed over.
  BufChain c = IBufChain::create();
  // Hands over the second buffer, yet the head must become a: the chain has to look for both ends
  // of the list, not take b as its start.
  c->addAtTail(b);
  EXPECT_EQ(a, c->getHead());
  EXPECT_EQ(b, c->getTail());
  EXPECT_EQ(30u, c->getSize());
  expectConsistent(c);

  // addToChain is called on the implementation classes, hence the casts. The target already holds
  // a buffer, so it is refused.
  expectError<InternalError>([&] { boost::static_pointer_cast<CBufImpl>(a)->addToChain(
                                     boost::static_pointer_cast<CBufChainImpl>(full)); },
                             "can use this method only to initialize an empty chain");
}

TEST(BufChain, UnlinkJoinsTheNeighbours)
{
  BufChain c = chainOf({1, 2, 3});
  // These handles keep the buffers alive once they are unlinked, so their links can still be
  // inspected.
  Buf first = c->getHead();
  Buf mid = first->getNext();
  Buf last = c->getTail();
  mid->unlink();
  EXPECT_EQ(last, first->getNext());
  EXPECT_EQ(first, last->getPrev());
  EXPECT_FALSE(mid->getNext());
  EXPECT_FALSE(mid->getPrev());
  EXPECT_FALSE(mid->getChain());
  EXPECT_EQ(2u, c->getLen());
  // The sizes left are 1 and 3; the removed buffer takes its 2 bytes out of the total.
  EXPECT_EQ(4u, c->getSize());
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
  // The cut falls in front of b: a is left alone, while b keeps d behind it.
  b->split();
  EXPECT_FALSE(a->getNext());
  EXPECT_FALSE(b->getPrev());
  EXPECT_EQ(d, b->getNext());
}

TEST(BufChain, OwnershipMovesIntoAndOutOfTheChain)
{
  const unsigned inUse = IBuf::numBufsInUse();
  BufChain c = chainOf({10, 20});
  // A weak pointer watches the chain without keeping it alive, so it shows when the chain is
  // really destroyed.
  boost::weak_ptr<IBufChain> watch = c;
  IBufChain *raw = c.get();
  IBufChain::take_ownership(&c);
  EXPECT_FALSE(c);
  EXPECT_FALSE(watch.expired());

  // The raw pointer is valid here just because the chain owns itself. Yielding hands that
  // reference to the caller, so the reset below destroys the chain.
  BufChain back = raw->yield_ownership();
  EXPECT_EQ(raw, back.get());
  EXPECT_EQ(30u, back->getSize());
  back.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(inUse, IBuf::numBufsInUse());
}

TEST(BufChain, HeldBufferOutlivesItsChain)
{
  BufChain c = chainOf({1, 2, 3});
  // Holding the middle buffer also keeps the one behind it through the forward link. The first
  // buffer goes with the chain, so the back-link must be cleared.
  Buf mid = c->getHead()->getNext();
  c.reset();
  EXPECT_FALSE(mid->getChain());
  EXPECT_FALSE(mid->getPrev());
  ASSERT_TRUE(mid->getNext());
  EXPECT_EQ(3u, mid->getNext()->getSize());
}

// Clears the caller's own handle through the pointer. No copy is made, so the last reference is
// dropped on this thread and its stack.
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
  // 128 KiB for 5000 buffers is about 26 bytes each, too little for a nested destructor call per
  // buffer, so a recursive release would overflow the stack.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t tid;
  ASSERT_EQ(0, pthread_create(&tid, &attr, dropChain, &c));
  // The thread works on c in this stack frame, so it must finish before the count is read or the
  // function returns.
  pthread_join(tid, 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(inUse, IBuf::numBufsInUse());
}

}  // namespace
