// The memory device: reads and writes served from its buffer, range checks,
// write masks, and the placement of children.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "case_name.h"
#include "expect_error.h"
#include "tail_request.h"
#include "zelt_mem_dev.h"
#include "zelt_path.h"

namespace {

// A 16-byte memory device holding a 4-byte field "f"; requests are sent to
// f's address the way value adapters send them.
class MemDevTest : public ::testing::Test {
 protected:
  static const unsigned SIZE = 16;
  MemDev mem = IMemDev::create("mem", SIZE);
  Path path;

  void SetUp() override
  {
    mem->addAtAddress(IField::create("f", 4));
    path = mem->findByName("f");
  }

  uint64_t read(uint64_t off, unsigned nbytes, uint8_t *dst) { return readTail(path, nbytes, dst, off); }

  uint64_t write(uint64_t off, unsigned nbytes, const uint8_t *src, uint8_t msk1 = 0, uint8_t mskn = 0)
  {
    return writeTail(path, nbytes, src, msk1, mskn, off);
  }

  void fill(uint8_t v)
  {
    std::vector<uint8_t> b(SIZE, v);
    write(0, SIZE, b.data());
  }

  std::vector<uint8_t> contents() const { return std::vector<uint8_t>(mem->getBufp(), mem->getBufp() + SIZE); }
};

struct RangeCase {
  uint64_t off;
  unsigned nbytes;
  bool inside;
};

class MemDevRange : public MemDevTest, public ::testing::WithParamInterface<RangeCase> {};

}  // namespace

TEST_P(MemDevRange, ReadsAndWritesOnlyInsideTheBuffer)
{
  RangeCase c = GetParam();
  fill(0x11);
  std::vector<uint8_t> data(SIZE + 8, 0xEE);
  std::vector<uint8_t> before = contents();
  if (c.inside) {
    EXPECT_EQ(read(c.off, c.nbytes, data.data()), c.nbytes);
    EXPECT_EQ(write(c.off, c.nbytes, data.data()), c.nbytes);
    return;
  }
  SCOPED_TRACE(::testing::Message() << "at " << c.off);
  expectError<ConfigurationError>([&] { read(c.off, c.nbytes, data.data()); }, "MemAddress: read out of range");
  expectError<ConfigurationError>([&] { write(c.off, c.nbytes, data.data(), 0x0F, 0xF0); },
                                  "MemAddress: write out of range");
  EXPECT_EQ(contents(), before);
}

INSTANTIATE_TEST_SUITE_P(Bounds, MemDevRange,
                         ::testing::Values(RangeCase{15, 1, true}, RangeCase{12, 4, true}, RangeCase{0, 16, true},
                                           RangeCase{16, 0, true}, RangeCase{16, 1, false}, RangeCase{13, 4, false},
                                           RangeCase{0, 17, false}, RangeCase{17, 0, false},
                                           // an offset so large that off + nbytes wraps around
                                           RangeCase{UINT64_MAX - 1, 4, false}, RangeCase{UINT64_MAX, 1, false}),
                         [](const ::testing::TestParamInfo<RangeCase> &i) {
                           return caseName("at", i.param.off, "bytes", i.param.nbytes);
                         });

TEST_F(MemDevTest, ReadCopiesTheBytesAtTheOffset)
{
  uint8_t src[SIZE];
  for (unsigned i = 0; i < SIZE; i++)
    src[i] = static_cast<uint8_t>(i * 3 + 1);
  write(0, SIZE, src);
  uint8_t dst[4] = {0};
  EXPECT_EQ(read(12, 4, dst), 4u);
  EXPECT_EQ(memcmp(dst, src + 12, 4), 0);
  EXPECT_EQ(memcmp(mem->getBufp(), src, SIZE), 0);
}

TEST_F(MemDevTest, BufferStartsZeroedAndCacheLineAligned)
{
  EXPECT_EQ(contents(), std::vector<uint8_t>(SIZE, 0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mem->getBufp()) % 64, 0u);
}

struct MaskCase {
  const char *what;
  unsigned nbytes;
  uint8_t msk1, mskn;
  uint8_t stored, src;
  std::vector<uint8_t> expected;  // bytes 3 .. 3 + nbytes
};

class MemDevMask : public MemDevTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MemDevMask, MaskedWriteKeepsNeighbouringBits)
{
  const MaskCase &c = GetParam();
  fill(c.stored);
  std::vector<uint8_t> src(c.nbytes, c.src);
  EXPECT_EQ(write(3, c.nbytes, src.data(), c.msk1, c.mskn), c.nbytes) << c.what;
  std::vector<uint8_t> expected(SIZE, c.stored);
  std::copy(c.expected.begin(), c.expected.end(), expected.begin() + 3);
  EXPECT_EQ(contents(), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Masks, MemDevMask,
    ::testing::Values(MaskCase{"one byte, both masks", 1, 0x03, 0xC0, 0x00, 0xFF, {0x3C}},
                      MaskCase{"one byte, both masks, inverted", 1, 0x03, 0xC0, 0xFF, 0x00, {0xC3}},
                      MaskCase{"one byte, first mask only", 1, 0x0F, 0x00, 0xAA, 0x55, {0x5A}},
                      MaskCase{"one byte, last mask only", 1, 0x00, 0xF0, 0xAA, 0x55, {0xA5}},
                      MaskCase{"three bytes", 3, 0x0F, 0xF0, 0xAA, 0x55, {0x5A, 0x55, 0xA5}},
                      MaskCase{"two bytes, last mask only", 2, 0x00, 0x81, 0xAA, 0x55, {0x55, 0xD4}},
                      MaskCase{"four bytes, first mask only", 4, 0xFE, 0x00, 0x00, 0xFF, {0x01, 0xFF, 0xFF, 0xFF}},
                      MaskCase{"no masks", 4, 0x00, 0x00, 0xAA, 0x55, {0x55, 0x55, 0x55, 0x55}}),
    [](const ::testing::TestParamInfo<MaskCase> &i) { return caseName(i.param.what); });

TEST_F(MemDevTest, EmptyWriteChangesNothingEvenWithMasks)
{
  fill(0xAA);
  uint8_t src[1] = {0x55};
  EXPECT_EQ(write(15, 0, src, 0xF0, 0x0F), 0u);
  EXPECT_EQ(write(16, 0, src, 0xF0, 0x0F), 0u);
  EXPECT_EQ(contents(), std::vector<uint8_t>(SIZE, 0xAA));
}

namespace {

// Lets a fixed number of threads meet between rounds.
class Rendezvous {
  std::mutex m_;
  std::condition_variable cv_;
  unsigned parties_, waiting_ = 0, generation_ = 0;

 public:
  explicit Rendezvous(unsigned parties) : parties_(parties) {}
  void meet()
  {
    std::unique_lock<std::mutex> lock(m_);
    unsigned gen = generation_;
    if (++waiting_ == parties_) {
      waiting_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != gen; });
  }
};

}  // namespace

// Two writers each own one half of byte 5 (one writes bits 0-3, the other
// bits 4-7) and write their half many times per round at the same time.
// After each round both halves must hold their writer's last value: a merge
// that another writer's merge interleaves would bring back stale bits.
TEST_F(MemDevTest, ConcurrentMergesIntoOneByteLoseNoUpdate)
{
  const unsigned ROUNDS = 1000, WRITES = 200, AT = 5;
  Rendezvous rendezvous(2);
  unsigned lostRounds = 0;
  auto writer = [&](unsigned shift, bool checks) {
    uint8_t keep = static_cast<uint8_t>(~(0x0F << shift));
    for (unsigned r = 0; r < ROUNDS; r++) {
      for (unsigned i = 0; i < WRITES; i++) {
        uint8_t v = static_cast<uint8_t>(((r + i) & 0x0F) << shift);
        write(AT, 1, &v, keep, 0);
      }
      rendezvous.meet();
      if (checks) {
        uint8_t last = static_cast<uint8_t>((r + WRITES - 1) & 0x0F);
        if (mem->getBufp()[AT] != static_cast<uint8_t>(last | last << 4))
          lostRounds++;
      }
      rendezvous.meet();
    }
  };
  std::thread hi(writer, 4, false);
  writer(0, true);
  hi.join();
  EXPECT_EQ(lostRounds, 0u);
  EXPECT_EQ(contents()[AT - 1], 0u);
  EXPECT_EQ(contents()[AT + 1], 0u);
}

// One writer merges bits 0-3 of byte 5, another replaces the whole byte. The
// last full write's bits 4-7 must survive the later merges: a merge that read
// the byte before that write and stored after it would bring back old bits.
// The machine orders the plain store and the compare-and-swap on the byte;
// ThreadSanitizer applies the language's rule instead, under which a plain
// store racing with any other access to the byte is a race.
TEST_F(MemDevTest, MergeAfterAConcurrentFullWriteKeepsItsBits)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a plain store racing with an atomic one is reported as a race";
#endif
  const unsigned ROUNDS = 1000, WRITES = 200, AT = 5;
  Rendezvous rendezvous(2);
  unsigned lostRounds = 0;
  std::thread merger([&] {
    for (unsigned r = 0; r < ROUNDS; r++) {
      for (unsigned i = 0; i < WRITES; i++) {
        uint8_t v = static_cast<uint8_t>(i & 0x0F);
        write(AT, 1, &v, 0xF0, 0);
      }
      rendezvous.meet();
      rendezvous.meet();
    }
  });
  for (unsigned r = 0; r < ROUNDS; r++) {
    for (unsigned i = 0; i < WRITES; i++) {
      uint8_t v = static_cast<uint8_t>(((r + i) & 0x0F) << 4);
      write(AT, 1, &v);
    }
    rendezvous.meet();
    uint8_t hiBits = static_cast<uint8_t>(((r + WRITES - 1) & 0x0F) << 4);
    if ((mem->getBufp()[AT] & 0xF0) != hiBits)
      lostRounds++;
    rendezvous.meet();
  }
  merger.join();
  EXPECT_EQ(lostRounds, 0u);
}

// Without a memory-mapped device in between, the memory address neither adds
// an offset nor walks the element indices: one element's bytes move.
TEST(MemDev, ArrayPlacedDirectlyTransfersOneElementPerRequest)
{
  MemDev mem = IMemDev::create("mem", 16);
  mem->addAtAddress(IField::create("arr", 4), 4);
  Path p = mem->findByName("arr[1-3]");
  uint8_t src[12];
  memset(src, 0x77, sizeof(src));
  EXPECT_EQ(writeTail(p, 4, src), 4u);
  std::vector<uint8_t> expected(16, 0);
  std::fill(expected.begin(), expected.begin() + 4, 0x77);
  EXPECT_EQ(std::vector<uint8_t>(mem->getBufp(), mem->getBufp() + 16), expected);
}

TEST(MemDev, ChildrenReportTheHostByteOrder)
{
  MemDev mem = IMemDev::create("mem", 8);
  mem->addAtAddress(IField::create("f", 4), 2);
  Address a = boost::dynamic_pointer_cast<CMemDevImpl>(mem)->getAddress("f");
  EXPECT_EQ(a->getByteOrder(), hostByteOrder());
  EXPECT_EQ(a->getNelms(), 2u);
  EXPECT_EQ(mem->getSize(), 8u);
}

TEST(MemDev, PlacementErrorsPassThrough)
{
  MemDev mem = IMemDev::create("mem", 8);
  mem->addAtAddress(IField::create("f", 4));
  EXPECT_THROW(mem->addAtAddress(IField::create("f", 4)), DuplicateNameError);
  // Reached through the plain device interface, the memory address is used.
  Dev asDev = mem;
  asDev->addAtAddress(IField::create("g", 4));
  Address a = boost::dynamic_pointer_cast<CMemDevImpl>(mem)->getAddress("g");
  EXPECT_NE(dynamic_cast<CMemAddressImpl *>(a.get()), nullptr);
}

TEST(MemDev, RefusesToBeCopied)
{
  MemDevImpl mem = boost::dynamic_pointer_cast<CMemDevImpl>(IMemDev::create("mem", 8));
  expectError<InternalError>([&] { CShObj::clone(mem); }, "Clone NotImplemented");
}

TEST(MemDev, AddressCopyKeepsItsKind)
{
  MemDevImpl mem = boost::dynamic_pointer_cast<CMemDevImpl>(IMemDev::create("mem", 8));
  mem->addAtAddress(IField::create("f", 4), 2);
  AddressImpl a = boost::static_pointer_cast<CAddressImpl>(mem->getAddress("f"));
  Address copy = a->clone(DevImpl(mem));
  EXPECT_NE(dynamic_cast<CMemAddressImpl *>(copy.get()), nullptr);
  EXPECT_EQ(copy->getNelms(), 2u);
  EXPECT_EQ(copy->getByteOrder(), a->getByteOrder());
}

TEST(MemDev, ImpossibleSizeFailsAsAnAllocation)
{
  // Sizes at the top of the address space must not wrap to a tiny buffer.
  for (uint64_t size : {~uint64_t(0), ~uint64_t(0) - 63, uint64_t(1) << 63})
    EXPECT_THROW(IMemDev::create("huge", size), std::bad_alloc) << size;
}
