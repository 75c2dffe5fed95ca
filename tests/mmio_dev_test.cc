// The memory-mapped device: range check at placement, byte orders, offsets
// and strides, the per-index loop and the merged transfer, element order and
// masks on the way to a memory device.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "expect_error.h"
#include "heap_count.h"
#include "hw_kit_dev.h"
#include "printed.h"
#include "tail_request.h"
#include "zelt_mem_dev.h"
#include "zelt_mmio_dev.h"
#include "zelt_path.h"

namespace {

// A span reads as device offset, byte count and offset into the caller's buffer: {0x20, 4, 4} is 4
// bytes at device offset 0x20 that belong at buf + 4.
typedef RecordingDev::Span Span;

Field fieldWith(const char *name, uint64_t size, IField::Cacheable c)
{
  Field f = IField::create(name, size);
  f->setCacheable(c);
  return f;
}

// The cast gives an empty pointer when the object is not a CMMIODevImpl. Callers dereference the
// result at once, so they rely on IMMIODev::create making that class.
MMIODevImpl asImpl(MMIODev d)
{
  return boost::dynamic_pointer_cast<CMMIODevImpl>(d);
}

}  // namespace

// An array fits when offset + (nelms - 1) * stride + 4 is at most devSize, the 4 being the size of
// the test's field. With offset 0x10, 4 elements and stride 8 the end is 0x10 + 24 + 4 = 0x2c, so
// a size of 0x2c fits and 0x2b does not. No gap is counted after the last element.
struct FitCase {
  uint64_t devSize;
  uint64_t offset;
  unsigned nelms;
  uint64_t stride;
  bool fits;
  // Rows that fit leave this out and get the empty default. A default member initializer in a
  // struct that is brace-initialized like this needs C++14 or later.
  const char *error = "";  // AddrOutOfRangeError's text when it does not fit
};

class MMIOFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(MMIOFit, ArrayMustEndInsideTheDevice)
{
  const FitCase &c = GetParam();
  MMIODev d = IMMIODev::create("d", c.devSize);
  if (c.fits) {
    d->addAtAddress(IField::create("f", 4), c.offset, c.nelms, c.stride);
    EXPECT_TRUE(d->getChild("f"));
    return;
  }
  expectError<AddrOutOfRangeError>([&] { d->addAtAddress(IField::create("f", 4), c.offset, c.nelms, c.stride); },
                                   c.error);
  // A refused placement must leave the device as it was, without a half-added child under the
  // name.
  EXPECT_FALSE(d->getChild("f"));
}

INSTANTIATE_TEST_SUITE_P(
    Placement, MMIOFit,
    ::testing::Values(
        FitCase{0x20, 0x10, 4, IMMIODev::STRIDE_AUTO, true},
        FitCase{0x1F, 0x10, 4, IMMIODev::STRIDE_AUTO, false,
                "f: from offset 0x10, 4 elements of 4 bytes at stride 0x4 end at 0x20, past the end of d (size 0x1f)"},
        FitCase{0x2C, 0x10, 4, 8, true},
        FitCase{0x2B, 0x10, 4, 8, false,
                "f: from offset 0x10, 4 elements of 4 bytes at stride 0x8 end at 0x2c, past the end of d (size 0x2b)"},
        FitCase{4, 0, 1, IMMIODev::STRIDE_AUTO, true},
        FitCase{3, 0, 1, IMMIODev::STRIDE_AUTO, false,
                "f: from offset 0x0, 4 bytes end at 0x4, past the end of d (size 0x3)"},
        // sums that would wrap around 64 bits: the end is told unwrapped
        FitCase{0x1000, UINT64_MAX - 2, 1, 4, false,
                "f: from offset 0xfffffffffffffffd, 4 bytes end at 0x10000000000000001, past the end of d (size "
                "0x1000)"},
        FitCase{0x1000, 0, 3, UINT64_MAX / 2 + 1, false,
                "f: from offset 0x0, 3 elements of 4 bytes at stride 0x8000000000000000 end at 0x10000000000000004, "
                "past the end of d (size 0x1000)"},
        FitCase{0x1000, 8, 2, UINT64_MAX - 7, false,
                "f: from offset 0x8, 2 elements of 4 bytes at stride 0xfffffffffffffff8 end at 0x10000000000000004, "
                "past the end of d (size 0x1000)"}),
    [](const ::testing::TestParamInfo<FitCase> &i) {
      const FitCase &c = i.param;
      // STRIDE_AUTO is UINT64_MAX, so it gets a word instead of its 20 digits. googletest needs
      // unique names within the suite; size, offset, count and stride together tell the rows
      // apart, so a new row must differ in one of them.
      std::string stride = c.stride == IMMIODev::STRIDE_AUTO ? "auto" : std::to_string(c.stride);
      return caseName("size", c.devSize, "at", c.offset, "n", c.nelms, "stride", stride);
    });

TEST(MMIODev, AutoStrideIsTheChildSize)
{
  MMIODevImpl d = asImpl(IMMIODev::create("d", 0x100));
  d->addAtAddress(IField::create("f", 6), 0x10, 3);
  d->addAtAddress(IField::create("g", 4), 0x40, 3, 12);
  boost::shared_ptr<CMMIOAddressImpl> f = boost::dynamic_pointer_cast<CMMIOAddressImpl>(d->getAddress("f"));
  boost::shared_ptr<CMMIOAddressImpl> g = boost::dynamic_pointer_cast<CMMIOAddressImpl>(d->getAddress("g"));
  // The automatic stride is the exact size, with no rounding up to a word: three 6-byte elements
  // start at 0x10, 0x16 and 0x1c.
  EXPECT_EQ(f->getStride(), 6u);
  EXPECT_EQ(f->getOffset(), 0x10u);
  EXPECT_EQ(g->getStride(), 12u);
  // The marker takes up the largest 64-bit value, so that number cannot be asked for as a real
  // stride.
  EXPECT_EQ(IMMIODev::STRIDE_AUTO, UINT64_MAX);
}

struct OrderCase {
  ByteOrder dev, child, expected;
};

class MMIOOrder : public ::testing::TestWithParam<OrderCase> {};

// The order is settled when the child is placed: its own if given, else the device's, else the
// host's. A BE device with an LE child gives LE, while UNKNOWN for both gives hostByteOrder().
TEST_P(MMIOOrder, ChildOrderIsGivenElseDevicesElseHosts)
{
  MMIODevImpl d = asImpl(IMMIODev::create("d", 0x10, GetParam().dev));
  d->addAtAddress(IField::create("f", 4), 0, 1, IMMIODev::STRIDE_AUTO, GetParam().child);
  EXPECT_EQ(d->getAddress("f")->getByteOrder(), GetParam().expected);
  // Falling back to the host's order affects the child's address only; a device created with
  // UNKNOWN still reports UNKNOWN.
  EXPECT_EQ(d->getByteOrder(), GetParam().dev);
}

INSTANTIATE_TEST_SUITE_P(Orders, MMIOOrder,
                         ::testing::Values(OrderCase{BE, UNKNOWN, BE}, OrderCase{UNKNOWN, UNKNOWN, hostByteOrder()},
                                           OrderCase{BE, LE, LE}, OrderCase{LE, BE, BE}, OrderCase{UNKNOWN, BE, BE}),
                         [](const ::testing::TestParamInfo<OrderCase> &i) {
                           return caseName("device", i.param.dev, "child", i.param.child);
                         });

// Bits 12..19 of the 32-bit register at 0x8: bytes 0x9 and 0xa in either
// order, the element starting at the lower one's byte of the placement's order.
TEST(MMIODev, RegisterBitPlacesAtTheByteOfThePlacementsOrder)
{
  MMIODevImpl d = asImpl(IMMIODev::create("d", 0x10, BE));
  // In little-endian order bit 12 is in byte 1 and bit 19 in byte 2, so the element starts at 0x9.
  // In big-endian order the bytes count from the other end: bit 19 is in byte 1 and bit 12 in byte
  // 2, which again starts it at 0x9. The fields' lsBit of 4 is 12 modulo 8.
  const CMMIODevImpl::RegisterBit bits12{0x8, 32, 12};
  d->addAtRegisterBit(IIntField::create("be", 8, false, 4), bits12);
  d->addAtRegisterBit(IIntField::create("le", 8, false, 4), bits12, 1, IMMIODev::STRIDE_AUTO, LE);
  auto at = [&](const char *n) { return boost::dynamic_pointer_cast<CMMIOAddressImpl>(d->getAddress(n)); };
  EXPECT_EQ(at("be")->getOffset(), 0x9u);
  EXPECT_EQ(at("le")->getOffset(), 0x9u);
  // This one tells the orders apart: bits 28..31 are the top byte, which big-endian puts first, at
  // 0x8. Little-endian would put it at 0xb.
  d->addAtRegisterBit(IIntField::create("hi", 4, false, 4), CMMIODevImpl::RegisterBit{0x8, 32, 28});
  EXPECT_EQ(at("hi")->getOffset(), 0x8u);
  EXPECT_EQ(at("hi")->getRegisterBit().bit, 28u);
  EXPECT_EQ(at("le")->getRegisterBit().registerBits, 32u);

  // Each row breaks one rule and keeps the others, so the text shows which check refused it. In
  // the last row, for example, lsBit 1 matches 25 modulo 8, but 25 + 8 = 33 bits exceed the
  // register's 32. In the word-swap row bit 16 and lsBit 0 agree, leaving only the swap to object
  // to.
  struct Case {
    Field f;
    CMMIODevImpl::RegisterBit where;
    const char *text;
  } refused[] = {
      {IField::create("x", 4), bits12, "only integer fields are placed by a bit within a register"},
      {IIntField::create("x", 8, false, 4), {0x8, 12, 4}, "a register has a multiple of 8 bits, not 12"},
      {IIntField::create("x", 8, false, 0), bits12, "the field's lsBit must be the register bit modulo 8"},
      {IIntField::create("x", 16, false, 0, IIntField::RW, 1),
       {0x8, 32, 16},
       "a word-swapped field is placed by its first byte"},
      {IIntField::create("x", 8, false, 1), {0x8, 32, 25}, "bit 25 of a register of 32 bits cannot hold 8 bits"},
  };
  for (Case &c : refused)
    expectError<InvalidArgError>([&] { d->addAtRegisterBit(c.f, c.where); }, c.text);
  // All the rows use the name "x", so this one check covers every refusal.
  EXPECT_FALSE(d->getChild("x"));
}

TEST(MMIODev, DumpAppendsOffsetAndStride)
{
  MMIODevImpl d = asImpl(IMMIODev::create("d", 0x20));
  d->addAtAddress(IField::create("x", 4), 0x10, 4);
  EXPECT_EQ(printed([&](FILE *f) { d->getAddress("x")->dump(f); }), "@d:x[4]+0x10 (stride 4)");
}

TEST(MMIODev, RefusesToBeCopiedButItsAddressesCopy)
{
  MMIODevImpl d = asImpl(IMMIODev::create("d", 0x40));
  expectError<InternalError>([&] { CShObj::clone(d); }, "Clone NotImplemented");
  // Stride 8 differs from the automatic 4, so a copy that worked its stride out afresh instead of
  // taking it over would show up below.
  d->addAtAddress(IField::create("x", 4), 0x10, 2, 8, BE);
  AddressImpl a = boost::static_pointer_cast<CAddressImpl>(d->getAddress("x"));
  // An address is cloned for an owning device passed in by the caller; here that is the same
  // device, so only the placement values are under test.
  boost::shared_ptr<CMMIOAddressImpl> copy = boost::dynamic_pointer_cast<CMMIOAddressImpl>(a->clone(DevImpl(d)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->getOffset(), 0x10u);
  EXPECT_EQ(copy->getStride(), 8u);
  EXPECT_EQ(copy->getNelms(), 2u);
  EXPECT_EQ(copy->getByteOrder(), BE);
}

// An MMIO device "d" of 0x40 bytes at offset 0 of a recording device (whose
// bytes name their offsets), with an array "x" of four 4-byte elements at 0x10.
class MMIORequests : public ::testing::Test {
 protected:
  RecordingDevH log = RecordingDev::create("log", 0x1000);
  MMIODev d = IMMIODev::create("d", 0x40);
  uint8_t buf[64];

  void SetUp() override
  {
    log->fillWithOffsets();
    log->addAtAddress(d, 1);
    memset(buf, 0, sizeof(buf));
  }
  // Places "x" in a device that already sits in the recording device, then resolves the selection
  // from the recording device's root. The path therefore passes through both, and the logged
  // offsets are those the recording device sees. The largest stride used, 8, ends the array at
  // 0x10 + 24 + 4 = 0x2c, inside the 0x40 bytes.
  Path place(IField::Cacheable c, uint64_t stride, const char *sel)
  {
    d->addAtAddress(fieldWith("x", 4, c), 0x10, 4, stride);
    return log->findByName((std::string("d/") + sel).c_str());
  }
};

TEST_F(MMIORequests, NonCacheableElementsGoOneRequestEach)
{
  Path p = place(IField::NOT_CACHEABLE, 8, "x[1-2]");
  EXPECT_EQ(readTail(p, 4, buf), 8u);
  // Element 1 lies at 0x10 + 8 = 0x18 and element 2 at 0x20, yet they are packed at 0 and 4 in the
  // buffer: the stride applies to the device side only.
  EXPECT_EQ(log->spans(buf), (std::vector<Span>{{0x18, 4, 0}, {0x20, 4, 4}}));
  EXPECT_EQ(buf[0], 0x18);
  EXPECT_EQ(buf[4], 0x20);
  // The log keeps growing across transfers, so it is emptied to let the next check see the writes
  // alone.
  log->log.clear();
  EXPECT_EQ(writeTail(p, 4, buf), 8u);
  EXPECT_EQ(log->spans(buf), (std::vector<Span>{{0x18, 4, 0}, {0x20, 4, 4}}));
}

TEST_F(MMIORequests, CacheableContiguousElementsGoAsOneBlock)
{
  Path p = place(IField::WT_CACHEABLE, 4, "x[1-2]");
  EXPECT_EQ(readTail(p, 4, buf), 8u);
  EXPECT_EQ(log->spans(buf), (std::vector<Span>{{0x14, 8, 0}}));
  log->log.clear();
  EXPECT_EQ(writeTail(p, 4, buf), 8u);
  EXPECT_EQ(log->spans(buf), (std::vector<Span>{{0x14, 8, 0}}));
}

// The bytes that cover the elements go as one block; the elements are
// picked out of it.
TEST_F(MMIORequests, CacheableArrayWithGapsGoesAsItsCoveringBlock)
{
  Path p = place(IField::WB_CACHEABLE, 8, "x[0-1]");
  EXPECT_EQ(readTail(p, 4, buf), 8u);
  ASSERT_EQ(log->log.size(), 1u);
  EXPECT_EQ(log->log[0].off, 0x10u);
  // Elements 0 and 1 take 0x10..0x13 and 0x18..0x1b, so the covering block is 0x1c - 0x10 = 12
  // bytes. The caller gets only 8 of them, which is why offset and length are checked here rather
  // than a position in buf.
  EXPECT_EQ(log->log[0].nbytes, 12u);
  EXPECT_EQ(buf[0], 0x10);
  EXPECT_EQ(buf[4], 0x18);
}

TEST(MMIODev, WithoutServingDeviceTransfersFailToRoute)
{
  // Both cacheabilities are tried because they take different transfer paths. The path starts at
  // the device itself, so no device above it can carry out the request.
  for (IField::Cacheable c : {IField::NOT_CACHEABLE, IField::WT_CACHEABLE}) {
    MMIODev d = IMMIODev::create("d", 0x40);
    d->addAtAddress(fieldWith("x", 4, c), 0, 4);
    Path p = d->findByName("x");
    uint8_t buf[16] = {0};
    expectError<ConfigurationError>([&] { readTail(p, 4, buf); },
                                    "Configuration Error: -- unable to route I/O for read");
    expectError<ConfigurationError>([&] { writeTail(p, 4, buf); },
                                    "Configuration Error: -- unable to route I/O for write");
  }
}

namespace {

// A memory device with an MMIO device "top" at its offset 0.
class MMIOInMem : public ::testing::Test {
 protected:
  MemDev mem = IMemDev::create("mem", 0x1000);
  MMIODev top = IMMIODev::create("top", 0x1000);

  void SetUp() override { mem->addAtAddress(top); }

  const uint8_t *bytes() const { return mem->getBufp(); }
  // Writes "top" as a single element of 0x1000 bytes, which covers the whole memory, so the source
  // must hold that many bytes.
  void fillMem(uint8_t v)
  {
    std::vector<uint8_t> b(0x1000, v);
    writeTail(mem->findByName("top"), 0x1000, b.data());
  }
};

}  // namespace

TEST_F(MMIOInMem, NestedOffsetsAdd)
{
  MMIODev inner = IMMIODev::create("inner", 0x10);
  inner->addAtAddress(IField::create("r", 4), 4);
  top->addAtAddress(inner, 0x100);
  uint8_t v[4] = {1, 2, 3, 4};
  EXPECT_EQ(writeTail(mem->findByName("top/inner/r"), 4, v), 4u);
  // The raw memory is checked at 0x100 + 4 before reading back; a wrong offset used by both write
  // and read would otherwise go unnoticed.
  EXPECT_EQ(memcmp(bytes() + 0x104, v, 4), 0);
  uint8_t back[4] = {0};
  EXPECT_EQ(readTail(mem->findByName("top/inner/r"), 4, back), 4u);
  EXPECT_EQ(memcmp(back, v, 4), 0);
}

TEST_F(MMIOInMem, ArrayReadPastTheBufferFailsWithTheMemoryRangeError)
{
  MemDev small = IMemDev::create("small", 8);
  MMIODev big = IMMIODev::create("big", 0x20);
  big->addAtAddress(fieldWith("x", 4, IField::NOT_CACHEABLE), 0, 8);
  // Placing a 0x20-byte device in 8 bytes of memory is accepted; the range error comes only with
  // the transfer. Elements 0 and 1 lie inside the memory, element 2 starts at its end.
  small->addAtAddress(big);
  uint8_t buf[32];
  expectError<ConfigurationError>([&] { readTail(small->findByName("big/x"), 4, buf); },
                                  "MemAddress: read out of range");
}

// A masked write keeps the protected bits of every element, whether it goes
// element by element or as one block merged on the host.
TEST_F(MMIOInMem, MasksApplyToEveryElementCacheableOrNot)
{
  top->addAtAddress(fieldWith("loop", 2, IField::NOT_CACHEABLE), 0x0, 3, 4);
  top->addAtAddress(fieldWith("block", 2, IField::WT_CACHEABLE), 0x10, 3);
  fillMem(0xAA);
  uint8_t src[6] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  // Set mask bits are the protected ones: 0x0F guards the first byte of each element and 0xF0 the
  // last. Over 0xAA, writing 0x55 gives 0x0A | 0x50 = 0x5A and then 0xA0 | 0x05 = 0xA5. The loop
  // array's stride of 4 also leaves two untouched 0xAA bytes after each element.
  EXPECT_EQ(writeTail(mem->findByName("top/loop"), 2, src, 0x0F, 0xF0), 6u);
  EXPECT_EQ(writeTail(mem->findByName("top/block"), 2, src, 0x0F, 0xF0), 6u);
  EXPECT_EQ(std::vector<uint8_t>(bytes(), bytes() + 12),
            (std::vector<uint8_t>{0x5A, 0xA5, 0xAA, 0xAA, 0x5A, 0xA5, 0xAA, 0xAA, 0x5A, 0xA5, 0xAA, 0xAA}));
  EXPECT_EQ(std::vector<uint8_t>(bytes() + 0x10, bytes() + 0x16),
            (std::vector<uint8_t>{0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5}));
}

// A masked write of a cacheable array reads the block, merges the elements
// in and writes the block back without masks.
TEST_F(MMIORequests, MaskedWriteOfCacheableArrayReadsAndWritesOneBlock)
{
  Path p = place(IField::WT_CACHEABLE, 4, "x[1-2]");
  // The mask protects bit 0 of both 0x14 and 0x18. A request has masks for its first and last byte
  // only, so one 8-byte request could not express the second element's, and the merge has to
  // happen on the host.
  EXPECT_EQ(writeTail(p, 4, buf, 0x01, 0x00), 8u);
  ASSERT_EQ(log->log.size(), 2u);
  for (const RecordingDev::Request &r : log->log) {
    EXPECT_EQ(r.off, 0x14u);
    EXPECT_EQ(r.nbytes, 8u);
    EXPECT_EQ(r.msk1 | r.mskn, 0);
  }
  EXPECT_FALSE(log->log[0].isWrite);
  EXPECT_TRUE(log->log[1].isWrite);
}

// An array of devices "dev[2]" in "top", each holding "reg[4]" of 4 bytes.
// The caller's buffer holds the 8 elements row-major, reg fastest, whatever
// transfers the devices merge.
struct LayoutCase {
  const char *what;
  IField::Cacheable regCache;
  IField::Cacheable devCache;
  uint64_t devStride;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LayoutCase &c, std::ostream *os)
{
  *os << c.what;
}

// MMIOInMem already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class MMIOLayout : public MMIOInMem, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MMIOLayout, ElementsAreRowMajorWithTheTailFastest)
{
  const LayoutCase &c = GetParam();
  MMIODev dev = IMMIODev::create("dev", 0x10);
  dev->setCacheable(c.devCache);
  dev->addAtAddress(fieldWith("reg", 4, c.regCache), 0, 4);
  top->addAtAddress(dev, 0x20, 2, c.devStride);
  Path p = mem->findByName("top/dev[0-1]/reg[0-3]");
  // Device offset of register i in device j. With a stride of 0x100, dev 1 reg 2 is at 0x20 +
  // 0x100 + 8 = 0x128, while in the caller's buffer it is element 1 * 4 + 2 = 6, at byte 24.
  auto at = [&c](unsigned j, unsigned i) { return 0x20 + j * c.devStride + i * 4; };

  std::vector<uint8_t> pattern(0x1000);
  for (unsigned a = 0; a < pattern.size(); a++)
    pattern[a] = static_cast<uint8_t>(a);
  writeTail(mem->findByName("top"), 0x1000, pattern.data());
  // The 16 extra bytes are a guard that shows a read running past the 32 bytes it should deliver.
  std::vector<uint8_t> dst(32 + 16, 0xCC);
  EXPECT_EQ(readTail(p, 4, dst.data()), 32u);
  for (unsigned j = 0; j < 2; j++)
    for (unsigned i = 0; i < 4; i++)
      EXPECT_EQ(memcmp(&dst[(j * 4 + i) * 4], &pattern[at(j, i)], 4), 0) << c.what << ": dev " << j << " reg " << i;
  // Nothing lands past the 8 elements.
  EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 32, dst.end()), std::vector<uint8_t>(16, 0xCC)) << c.what;

  // At stride 4, dev 0 reg 1 and dev 1 reg 0 are both at 0x24, so a write has no single right
  // result, though a read does.
  if (c.devStride < 0x10)
    return;  // overlapping elements: the write order decides
  // 0xEE is neither an element value nor the source's 0xCC guard, so a stray byte written anywhere
  // shows in the comparison of the full memory below.
  fillMem(0xEE);
  std::vector<uint8_t> src(32 + 16, 0xCC);
  // Every element gets its own value, such as 0x12 for dev 1 reg 2, so swapped registers or
  // swapped devices are both caught.
  for (unsigned j = 0; j < 2; j++)
    for (unsigned i = 0; i < 4; i++)
      memset(&src[(j * 4 + i) * 4], 0x10 * j + i, 4);
  EXPECT_EQ(writeTail(p, 4, src.data()), 32u);
  std::vector<uint8_t> expected(0x1000, 0xEE);
  for (unsigned j = 0; j < 2; j++)
    for (unsigned i = 0; i < 4; i++)
      memset(&expected[at(j, i)], 0x10 * j + i, 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes(), bytes() + 0x1000), expected) << c.what;
}

// A device stride of 0x10 equals the device size, making all 32 bytes contiguous from 0x20; 0x100
// leaves gaps between the devices, and 4 makes them overlap. The names come from the text, so each
// text must be unique.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MMIOLayout,
    ::testing::Values(
        LayoutCase{"nothing merged", IField::NOT_CACHEABLE, IField::NOT_CACHEABLE, 0x100},
        LayoutCase{"registers merged, devices apart", IField::WT_CACHEABLE, IField::WT_CACHEABLE, 0x100},
        LayoutCase{"registers merged, devices adjacent", IField::WT_CACHEABLE, IField::WT_CACHEABLE, 0x10},
        LayoutCase{"registers merged, devices uncached", IField::WT_CACHEABLE, IField::NOT_CACHEABLE, 0x10},
        LayoutCase{"registers apart, devices overlapping", IField::NOT_CACHEABLE, IField::WT_CACHEABLE, 4}),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return caseName(i.param.what); });

TEST_F(MMIOInMem, MergedBlocksBelowAGapKeepOneBlockPerIndex)
{
  // dev[0-1] at stride 0x100 holding reg[0-3]: the registers of each device
  // go as one block, one block per device.
  RecordingDevH log = RecordingDev::create("log", 0x1000);
  MMIODev outer = IMMIODev::create("outer", 0x1000);
  MMIODev dev = IMMIODev::create("dev", 0x10);
  dev->addAtAddress(fieldWith("reg", 4, IField::WT_CACHEABLE), 0, 4);
  outer->addAtAddress(dev, 0x40, 2, 0x100);
  log->addAtAddress(outer, 1);
  uint8_t buf[32];
  EXPECT_EQ(readTail(log->findByName("outer/dev/reg"), 4, buf), 32u);
  // The devices' registers start at 0x40 and 0x140. Each block of 4 * 4 = 16 bytes goes straight
  // to its row in the buffer, at 0 and 16, and the gap between the devices is not read.
  EXPECT_EQ(log->spans(buf), (std::vector<Span>{{0x40, 16, 0}, {0x140, 16, 16}}));
}

TEST_F(MMIOInMem, PerIndexLoopDoesNotTouchTheHeap)
{
  MMIODev dev = IMMIODev::create("dev", 0x100);
  dev->addAtAddress(fieldWith("reg", 4, IField::NOT_CACHEABLE), 0, 16);
  top->addAtAddress(dev, 0, 4, 0x100);
  Path p = mem->findByName("top/dev/reg");
  std::vector<uint8_t> buf(4 * 64);
  // Counting starts only after the path and the buffer exist, since building those may allocate.
  // The two transfers then cover 4 * 16 = 64 separate elements each, so even one allocation per
  // index would be counted.
  startCountingNews(ALL_THREADS);
  EXPECT_EQ(readTail(p, 4, buf.data()), 256u);
  EXPECT_EQ(writeTail(p, 4, buf.data()), 256u);
  EXPECT_EQ(stopCountingNews(), 0);
}
