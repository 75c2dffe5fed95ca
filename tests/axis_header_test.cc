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
  Bytes b = {0x30, 0x12, 0x05, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x80};
  CAxisFrameHeader h;
  ASSERT_TRUE(h.parse(b.data(), b.size()));
  EXPECT_EQ(h.getVersion(), 0u);
  EXPECT_EQ(h.getFrameNo(), 0x123u);
  EXPECT_EQ(h.getFragNo(), 5u);
  EXPECT_EQ(h.getTDest(), 0xAA);
  EXPECT_EQ(h.getTId(), 0xBB);
  EXPECT_EQ(h.getTUsr1(), 0xCC);
}

TEST(AxisFrameHeader, ParsesTheWidestFragmentNumber)
{
  Bytes b = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
  CAxisFrameHeader h;
  ASSERT_TRUE(h.parse(b.data(), b.size()));
  EXPECT_EQ(h.getFrameNo(), 0xFFFu);
  EXPECT_EQ(h.getFragNo(), CAxisFrameHeader::FRAG_MAX);
}

TEST(AxisFrameHeader, RefusesOtherVersionsShortAndEmptyBuffers)
{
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
    EXPECT_EQ(h.getVersion(), c.versionRead) << "size " << c.size;
  }
}

TEST(AxisFrameHeader, InsertDefinesAllEightBytesAndNothingBehind)
{
  Bytes b(9, 0xFF);
  CAxisFrameHeader(0xABC, 0x010203).insert(b.data(), 8);
  EXPECT_EQ(b, Bytes({0xC0, 0xAB, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0xFF}));

  CAxisFrameHeader back;
  ASSERT_TRUE(back.parse(b.data(), 8));
  EXPECT_EQ(back.getFrameNo(), 0xABCu);
  EXPECT_EQ(back.getFragNo(), 0x010203u);
}

TEST(AxisFrameHeader, InsertNeedsEightBytes)
{
  Bytes b(7, 0xFF);
  expectError<InvalidArgError>([&] { CAxisFrameHeader(1, 2).insert(b.data(), b.size()); },
                               "Insufficient space for header");
  EXPECT_EQ(b, Bytes(7, 0xFF));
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
    Bytes b(3, c.fill);
    CAxisFrameHeader::setNum(b.data(), c.offset, c.size, c.val);
    EXPECT_EQ(b, c.want) << "offset " << c.offset << " size " << c.size;
    EXPECT_EQ(CAxisFrameHeader::getNum(b.data(), c.offset, c.size), c.val & ((uint64_t(1) << c.size) - 1))
        << "offset " << c.offset << " size " << c.size;
  }
}

TEST(AxisFrameHeader, GetNumReadsFieldsOfUpTo25BitsAtAnyOffset)
{
  for (unsigned offset = 0; offset < 8; ++offset) {
    Bytes b(5, 0xA5);
    CAxisFrameHeader::setNum(b.data(), offset, 25, 0x1234567);
    EXPECT_EQ(CAxisFrameHeader::getNum(b.data(), offset, 25), 0x1234567u) << "offset " << offset;
    // The neighbouring bits are untouched.
    EXPECT_EQ(CAxisFrameHeader::getNum(b.data(), 0, offset), 0xA5u & ((1u << offset) - 1));
    EXPECT_EQ(CAxisFrameHeader::getNum(b.data(), offset + 25, 8 - (offset + 25) % 8), 0xA5u >> ((offset + 25) % 8));
  }
}

TEST(AxisFrameHeader, TailCarriesTheEndOfFrameInBit7)
{
  uint8_t t = 0x80;
  EXPECT_TRUE(CAxisFrameHeader::getTailEOF(&t));
  t = 0x7F;
  EXPECT_FALSE(CAxisFrameHeader::getTailEOF(&t));
  CAxisFrameHeader::setTailEOF(&t, true);
  EXPECT_EQ(t, 0xFF);
  CAxisFrameHeader::setTailEOF(&t, false);
  EXPECT_EQ(t, 0x7F);
}

TEST(AxisFrameHeader, FrameNumberArithmetic)
{
  EXPECT_EQ(CAxisFrameHeader::signExtendFrameNo(0x800), -2048);
  EXPECT_EQ(CAxisFrameHeader::signExtendFrameNo(0x7FF), 2047);
  EXPECT_EQ(CAxisFrameHeader::signExtendFrameNo(0xFFF), -1);
  EXPECT_EQ(CAxisFrameHeader::signExtendFrameNo(CAxisFrameHeader::moduloFrameSz(3 - 4090)), 9);
  EXPECT_EQ(CAxisFrameHeader::moduloFrameSz(0x7123), 0x123u);
  // Not masked first: only bit 11 decides.
  EXPECT_EQ(CAxisFrameHeader::signExtendFrameNo(0x7123), 0x7123);
}

TEST(AxisFrameHeader, AllocatorCountsUpAndWrapsAt4096)
{
  CAxisFrameHeader::CAxisFrameNoAllocator a;
  for (unsigned i = 0; i < 4096; ++i)
    ASSERT_EQ(a.newFrameID(), i);
  EXPECT_EQ(a.newFrameID(), 0u);
  EXPECT_EQ(a.newFrameID(), 1u);
}

TEST(AxisFrameHeader, ConcurrentAllocationsAreDistinct)
{
  CAxisFrameHeader::CAxisFrameNoAllocator a;
  const unsigned nThreads = 4, each = 1024;
  std::vector<std::vector<FrameID> > got(nThreads);
  std::vector<std::thread> threads;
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
  std::sort(all.begin(), all.end());
  for (unsigned i = 0; i < nThreads * each; ++i)
    ASSERT_EQ(all[i], i);
}

}  // namespace
