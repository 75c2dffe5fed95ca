// The AXI-Stream fragment header and tail, bit for bit, and the arithmetic
// and allocation of 12-bit frame numbers.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "zelt_error.h"
#include "zelt_proto_mod_depack.h"

namespace {

typedef std::vector<uint8_t> Bytes;

TEST(AxisFrameHeader, ParsesEveryField)
{
  // The low nibble of byte 0 is the version and its high nibble holds the lowest four bits of the
  // frame number, so 0x30, 0x12 gives 0x123. Bytes 2 to 4 are the fragment number, lowest byte
  // first. The ninth byte lies behind the header and does not affect the result.
  Bytes b = {0x30, 0x12, 0x05, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x80};
  CAxisFrameHeader h;
  ASSERT_TRUE(h.parse(b.data(), b.size()));
  EXPECT_EQ(0u, h.getVersion());
  EXPECT_EQ(0x123u, h.getFrameNo());
  EXPECT_EQ(5u, h.getFragNo());
  EXPECT_EQ(0xAA, h.getTDest());
  EXPECT_EQ(0xBB, h.getTId());
  EXPECT_EQ(0xCC, h.getTUsr1());
}

TEST(AxisFrameHeader, ParsesTheWidestFragmentNumber)
{
  Bytes b = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
  CAxisFrameHeader h;
  ASSERT_TRUE(h.parse(b.data(), b.size()));
  EXPECT_EQ(0xFFFu, h.getFrameNo());
  EXPECT_EQ(CAxisFrameHeader::FRAG_MAX, h.getFragNo());
}

TEST(AxisFrameHeader, RefusesOtherVersionsShortAndEmptyBuffers)
{
  // The version is checked even when parse refuses the buffer: a single byte 0x0F is too short for
  // a header but still yields version 15. The size is passed separately, so the last case can
  // offer a valid pointer with length 0.
  struct Case {
    Bytes bytes;
    size_t size;
    unsigned versionRead;
  } cases[] = {
      {{0x31, 0x12, 0x05, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x80}, 9, 1},
      {{0x0F}, 1, 15},
      {{0x30, 0x12, 0x05, 0x00, 0x00, 0xAA, 0xBB}, 7, 0},
      {{0x00}, 0, 0},
  };
  for (Case &c : cases) {
    CAxisFrameHeader h;
    EXPECT_FALSE(h.parse(c.bytes.data(), c.size)) << "size " << c.size;
    EXPECT_EQ(c.versionRead, h.getVersion()) << "size " << c.size;
  }
}

TEST(AxisFrameHeader, InsertDefinesAllEightBytesAndNothingBehind)
{
  // Prefilled with 0xFF so that a header byte left unwritten shows up, as would a write to the
  // ninth byte, which is outside the size passed to insert.
  Bytes b(9, 0xFF);
  CAxisFrameHeader(0xABC, 0x010203).insert(b.data(), 8);
  EXPECT_EQ(Bytes({0xC0, 0xAB, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0xFF}), b);

  CAxisFrameHeader back;
  ASSERT_TRUE(back.parse(b.data(), 8));
  EXPECT_EQ(0xABCu, back.getFrameNo());
  EXPECT_EQ(0x010203u, back.getFragNo());
}

TEST(AxisFrameHeader, InsertNeedsEightBytes)
{
  Bytes b(7, 0xFF);
  expectError<InvalidArgError>([&] { CAxisFrameHeader(1, 2).insert(b.data(), b.size()); },
                               "Insufficient space for header");
  // The size check has to come before the first store: a refused insert leaves the buffer as it
  // was.
  EXPECT_EQ(Bytes(7, 0xFF), b);
}

TEST(AxisFrameHeader, SetNumChangesOnlyTheFieldsBits)
{
  struct Case {
    unsigned offset, size;
    uint64_t val;
    uint8_t fill;
    Bytes want;
  } cases[] = {
      // One byte, both ends masked.
      {2, 3, 0, 0xFF, {0xE3, 0xFF, 0xFF}},
      {2, 3, 7, 0x00, {0x1C, 0x00, 0x00}},
      {2, 3, 0xFF, 0x00, {0x1C, 0x00, 0x00}},
      // The frame number: high nibble of byte 0 and all of byte 1.
      {4, 12, 0xABC, 0x00, {0xC0, 0xAB, 0x00}},
      {4, 12, 0, 0xFF, {0x0F, 0x00, 0xFF}},
      // Ends inside its last byte.
      {5, 9, 0, 0xFF, {0x1F, 0xC0, 0xFF}},
      {5, 9, 0x1FF, 0x00, {0xE0, 0x3F, 0x00}},
      // Whole bytes.
      {8, 8, 0x5A, 0xFF, {0xFF, 0x5A, 0xFF}},
      {0, 0, 0, 0xFF, {0xFF, 0xFF, 0xFF}},
  };
  for (Case &c : cases) {
    // The fill is the opposite of the value in most cases, so a bit changed outside the field
    // stands out. For offset 2 and size 3 the field is mask 0x1C, and clearing it in 0xFF leaves
    // 0xE3.
    Bytes b(3, c.fill);
    CAxisFrameHeader::setNum(b.data(), c.offset, c.size, c.val);
    EXPECT_EQ(c.want, b) << "offset " << c.offset << " size " << c.size;
    // A value wider than the field is cut to its low bits: 0xFF in 3 bits reads back as 7. For
    // size 0 the mask is 0, so the expected number is 0.
    EXPECT_EQ(c.val & ((uint64_t(1) << c.size) - 1), CAxisFrameHeader::getNum(b.data(), c.offset, c.size))
        << "offset " << c.offset << " size " << c.size;
  }
}

TEST(AxisFrameHeader, GetNumReadsFieldsOfUpTo25BitsAtAnyOffset)
{
  // 25 bits at the largest offset, 7, end exactly at bit 32, so the field spans four bytes at
  // every offset. The fifth byte gives the check behind the field something to read when the field
  // ends on that boundary.
  for (unsigned offset = 0; offset < 8; ++offset) {
    Bytes b(5, 0xA5);
    CAxisFrameHeader::setNum(b.data(), offset, 25, 0x1234567);
    EXPECT_EQ(0x1234567u, CAxisFrameHeader::getNum(b.data(), offset, 25)) << "offset " << offset;
    // The neighbouring bits are untouched.
    EXPECT_EQ(0xA5u & ((1u << offset) - 1), CAxisFrameHeader::getNum(b.data(), 0, offset));
    // Reads from the field's end up to the next byte boundary. At offset 0 that is the top 7 bits
    // of byte 3, 0xA5 >> 1; at offset 7 it is the whole of byte 4.
    EXPECT_EQ(0xA5u >> ((offset + 25) % 8), CAxisFrameHeader::getNum(b.data(), offset + 25, 8 - (offset + 25) % 8));
  }
}

TEST(AxisFrameHeader, TailCarriesTheEndOfFrameInBit7)
{
  uint8_t t = 0x80;
  EXPECT_TRUE(CAxisFrameHeader::getTailEOF(&t));
  // All bits but bit 7 are set, so a test for a non-zero byte would wrongly report the end of
  // frame. Setting and clearing the flag below must keep these seven bits.
  t = 0x7F;
  EXPECT_FALSE(CAxisFrameHeader::getTailEOF(&t));
  CAxisFrameHeader::setTailEOF(&t, true);
  EXPECT_EQ(0xFF, t);
  CAxisFrameHeader::setTailEOF(&t, false);
  EXPECT_EQ(0x7F, t);
}

TEST(AxisFrameHeader, FrameNumberArithmetic)
{
  // Bit 11 is the sign of a 12-bit number: 0x800 is 2048 and becomes 2048 - 4096 = -2048, while
  // 0x7FF stays positive.
  EXPECT_EQ(-2048, CAxisFrameHeader::signExtendFrameNo(0x800));
  EXPECT_EQ(2047, CAxisFrameHeader::signExtendFrameNo(0x7FF));
  EXPECT_EQ(-1, CAxisFrameHeader::signExtendFrameNo(0xFFF));
  // Distance between frames across the wrap: 3 - 4090 is -4087, which is 9 modulo 4096, so frame 3
  // counts as nine ahead of 4090 rather than far behind it.
  EXPECT_EQ(9, CAxisFrameHeader::signExtendFrameNo(CAxisFrameHeader::moduloFrameSz(3 - 4090)));
  EXPECT_EQ(0x123u, CAxisFrameHeader::moduloFrameSz(0x7123));
  // Not masked first: only bit 11 decides.
  EXPECT_EQ(0x7123, CAxisFrameHeader::signExtendFrameNo(0x7123));
}

TEST(AxisFrameHeader, AllocatorCountsUpAndWrapsAt4096)
{
  CAxisFrameHeader::CAxisFrameNoAllocator a;
  for (unsigned i = 0; i < 4096; ++i)
    ASSERT_EQ(i, a.newFrameID());
  EXPECT_EQ(0u, a.newFrameID());
  EXPECT_EQ(1u, a.newFrameID());
}

TEST(AxisFrameHeader, ConcurrentAllocationsAreDistinct)
{
  CAxisFrameHeader::CAxisFrameNoAllocator a;
  // Four threads times 1024 is 4096, exactly one cycle of the allocator, so no number may repeat.
  // More allocations would bring legitimate duplicates.
  const unsigned nThreads = 4, each = 1024;
  std::vector<std::vector<FrameID> > got(nThreads);
  std::vector<std::thread> threads;
  // Each thread appends only to its own vector, and the outer vector already has its final size,
  // so the test needs no lock. The index t is captured by value because the loop goes on changing
  // it while the threads run.
  for (unsigned t = 0; t < nThreads; ++t)
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < each; ++i)
        got[t].push_back(a.newFrameID());
    });
  for (auto &t : threads)
    t.join();
  std::vector<FrameID> all;
  for (auto &g : got)
    all.insert(all.end(), g.begin(), g.end());
  // The threads interleave in no fixed order, so only the sorted union is predictable: it must be
  // 0 to 4095 without a gap or a repeat.
  std::sort(all.begin(), all.end());
  for (unsigned i = 0; i < nThreads * each; ++i)
    ASSERT_EQ(i, all[i]);
}

}  // namespace
