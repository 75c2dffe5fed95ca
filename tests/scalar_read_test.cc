// Scalar reads: register layouts converted into caller values of every
// width, on both host and device byte orders; element order; strings;
// errors.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "case_name.h"
#include "expect_error.h"
#include "value_hierarchy.h"

namespace {

// One register layout, the bytes the device holds for it, and the value a caller must get.
// expected is given at the caller's width, so the same field content -971 appears as 0xfc35 for
// two bytes and as uint64_t(-971) for eight.
struct ReadCase {
  const char *what;
  uint64_t sizeBits;
  bool isSigned;
  int lsBit;
  // Size in bytes of the words whose order is reversed within the field; 0 means no swap. Bytes
  // inside a word keep their places: 0x44332211 with a swap of 2 reads as 0x22114433.
  unsigned wordSwap;
  ByteOrder device;
  // In address order, so the same number is listed in reverse for a big-endian device.
  std::vector<uint8_t> stored;
  unsigned elsz;
  uint64_t expected;
};

// gtest prints a failing parameter through this operator; without it the message would show a raw
// byte dump of the struct.
std::ostream &operator<<(std::ostream &o, const ReadCase &c)
{
  return o << c.what;
}

const uint64_t ALL_ONES = ~uint64_t(0);

// For "12 bits at 4", the bytes 5a c3 form 0xc35a, and shifting by 4 gives 0xc35. Bit 11 is set,
// so the signed reading is 0xc35 - 0x1000 = -971. For "24 bits at 4, word swap 1", 0xd563412a
// shifted and cut to 24 bits is 0x563412, and reversing its bytes gives 0x123456: the shift comes
// before the swap.
const ReadCase READ_CASES[] = {
    {"u32 in host order", 32, false, 0, 0, LE, {0x78, 0x56, 0x34, 0x12}, 4, 0x12345678},
    {"u32 big-endian device", 32, false, 0, 0, BE, {0x12, 0x34, 0x56, 0x78}, 4, 0x12345678},
    {"12 bits at 4, unsigned", 12, false, 4, 0, LE, {0x5a, 0xc3}, 2, 0xc35},
    {"12 bits at 4, signed into 64", 12, true, 4, 0, LE, {0x5a, 0xc3}, 8, uint64_t(-971)},
    {"12 bits at 4, signed into 16", 12, true, 4, 0, LE, {0x5a, 0xc3}, 2, 0xfc35},
    {"12 bits at 4, big-endian device", 12, false, 4, 0, BE, {0xc3, 0x5a}, 4, 0xc35},
    {"64 bits into 32", 64, false, 0, 0, LE, {1, 2, 3, 4, 5, 6, 7, 8}, 4, 0x04030201},
    {"32 bits into 8", 32, false, 0, 0, LE, {0x78, 0x56, 0x34, 0x12}, 1, 0x78},
    {"8 bits zero-extended", 8, false, 0, 0, LE, {0x80}, 8, 0x80},
    {"8 bits sign-extended", 8, true, 0, 0, LE, {0x80}, 8, 0xffffffffffffff80},
    {"word swap 2", 32, false, 0, 2, LE, {0x11, 0x22, 0x33, 0x44}, 4, 0x22114433},
    {"word swap 2, big-endian device", 32, false, 0, 2, BE, {0x44, 0x33, 0x22, 0x11}, 4, 0x22114433},
    {"1 bit at 7", 1, false, 7, 0, LE, {0x80}, 1, 1},
    {"1 bit at 7, signed", 1, true, 7, 0, LE, {0x80}, 8, ALL_ONES},
    {"24 bits at 4, word swap 1", 24, false, 4, 1, LE, {0x2a, 0x41, 0x63, 0xd5}, 4, 0x123456},
    {"24 bits signed, big-endian", 24, true, 0, 0, BE, {0xff, 0xff, 0xfe}, 8, uint64_t(-2)},
    {"64 bits at 1 (9 bytes)", 64, false, 1, 0, LE, {0x02, 0, 0, 0, 0, 0, 0, 0, 0x01}, 8, 0x8000000000000001},
};

class ScalarRead : public ::testing::TestWithParam<std::tuple<ReadCase, ByteOrder>> {};

TEST_P(ScalarRead, ConvertsTheStoredBytes)
{
  const ReadCase &c = std::get<0>(GetParam());
  ByteOrder host = std::get<1>(GetParam());
  // Declared ahead of the hierarchy and the accessor, so it is constructed before them and
  // destroyed after them.
  HostOrder order(host);
  MemHierarchy hw(c.device);
  hw.mmio->addAtAddress(IIntField::create("f", c.sizeBits, c.isSigned, c.lsBit, IIntField::RO, c.wordSwap), 0x10);
  hw.poke(0x10, c.stored);

  // The cast reaches the getVal() overload that takes the element size at run time, which lets one
  // test body serve caller widths from 1 to 8 bytes.
  ScalVal_ROAdapt v = boost::dynamic_pointer_cast<CScalVal_ROAdapt>(IScalVal_RO::create(hw.path("mmio/f")));
  // Larger than the widest element, so out[elsz] is a valid guard byte. It must still hold 0xee
  // after the read.
  uint8_t out[16];
  memset(out, 0xee, sizeof(out));
  EXPECT_EQ(v->getVal(out, 1, c.elsz, nullptr), 1u);
  EXPECT_EQ(hostValue(out, c.elsz, host == LE), c.expected) << std::hex << c.expected;
  EXPECT_EQ(out[c.elsz], 0xee) << "wrote past the caller's element";
  EXPECT_EQ(hw.peek(0x10, c.stored.size()), c.stored) << "a read changed the device";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScalarRead,
                         ::testing::Combine(::testing::ValuesIn(READ_CASES), ::testing::Values(LE, BE)),
                         [](const ::testing::TestParamInfo<std::tuple<ReadCase, ByteOrder>> &i) {
                           // gtest needs unique test names, and each layout runs under two host
                           // orders, so the order becomes part of the name.
                           return caseName(std::get<0>(i.param).what, "host", std::get<1>(i.param));
                         });

TEST(ScalarRead, TypedReadsUseTheirWidth)
{
  MemHierarchy hw(LE);
  hw.mmio->addAtAddress(IIntField::create("f", 12, true, 4), 0);
  hw.poke(0, {0x5a, 0xc3});
  ScalVal v = IScalVal::create(hw.path("mmio/f"));
  uint64_t v64;
  uint32_t v32;
  uint16_t v16;
  uint8_t v8;
  // The pointer type selects the width. A narrower target keeps the low bits: -971 is 0xfc35 in 16
  // bits and 0x35 in 8.
  v->getVal(&v64, 1);
  v->getVal(&v32, 1);
  v->getVal(&v16, 1);
  v->getVal(&v8, 1);
  EXPECT_EQ(v64, uint64_t(-971));
  EXPECT_EQ(v32, uint32_t(-971));
  EXPECT_EQ(v16, 0xfc35);
  EXPECT_EQ(v8, 0x35);
}

// blk[0-1] at 0x40 (stride 0x40) holding reg[0-3] (4 bytes, stride 4);
// register j of block i holds 0x100 * i + j.
class ArrayRead : public ::testing::TestWithParam<IField::Cacheable> {
 protected:
  MemHierarchy hw{LE};
  ScalVal_RO v;

  void SetUp() override
  {
    MMIODev blk = IMMIODev::create("blk", 0x20);
    IntField reg = IIntField::create("reg");
    // The parameter changes only the cacheability. Both settings share the expected values below,
    // so the way the device is accessed must not show in the results.
    reg->setCacheable(GetParam());
    blk->addAtAddress(reg, 0, 4);
    // The blocks are 0x20 bytes long but 0x40 apart, so code that used the size as the stride
    // would read from the gap between them.
    hw.mmio->addAtAddress(blk, 0x40, 2, 0x40);
    // Register 2 of block 1, for example, lies at 0x40 + 0x40 + 8 = 0x88 and holds 0x102.
    for (unsigned i = 0; i < 2; ++i)
      for (unsigned j = 0; j < 4; ++j)
        hw.poke(0x40 + 0x40 * i + 4 * j, hostBytes(0x100 * i + j, 4, true));
    v = IScalVal_RO::create(hw.path("mmio/blk/reg"));
  }
};

// The index of the last path element runs fastest: output n comes from block n / 4, register n %
// 4, so out[6] is 0x102.
TEST_P(ArrayRead, ElementsComeInRowMajorOrderTailFastest)
{
  uint32_t out[8];
  ASSERT_EQ(v->getVal(out, 8), 8u);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 8),
            (std::vector<uint32_t>{0x000, 0x001, 0x002, 0x003, 0x100, 0x101, 0x102, 0x103}));
}

TEST_P(ArrayRead, RangeNarrowsTheTailInEveryBlock)
{
  uint64_t out[4];
  // Both ends are included, and the range applies to the registers rather than the blocks: two
  // registers in each of two blocks fill four elements.
  IndexRange r(1, 2);
  ASSERT_EQ(v->getVal(out, 4, &r), 4u);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 4), (std::vector<uint64_t>{0x001, 0x002, 0x101, 0x102}));
}

TEST_P(ArrayRead, TooSmallBufferIsRejectedUntouched)
{
  // The path covers eight elements, so room for seven is refused as a whole. The sevens show that
  // no partial result was stored before the error.
  uint32_t out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  expectError<InvalidArgError>([&] { v->getVal(out, 7); }, "Invalid Argument: buffer too small");
  EXPECT_EQ(std::vector<uint32_t>(out, out + 8), std::vector<uint32_t>(8, 7));
}

INSTANTIATE_TEST_SUITE_P(Cacheability, ArrayRead, ::testing::Values(IField::NOT_CACHEABLE, IField::WT_CACHEABLE),
                         [](const ::testing::TestParamInfo<IField::Cacheable> &i) { return caseName(i.param); });

TEST(ScalarRead, LargerBufferReturnsTheCountAndLeavesTheRest)
{
  MemHierarchy hw(LE);
  hw.mmio->addAtAddress(IIntField::create("r", 8), 0, 3);
  hw.poke(0, {1, 2, 3});
  ScalVal_RO v = IScalVal_RO::create(hw.path("mmio/r"));
  uint16_t out[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(v->getVal(out, 5), 3u);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{1, 2, 3, 9, 9}));

  CString s[5];
  // Strings differ from numbers here: slots beyond the returned count are cleared rather than left
  // alone, so the two "old" entries must become null.
  s[3] = s[4] = CString(new std::string("old"));
  EXPECT_EQ(v->getVal(s, 5), 3u);
  EXPECT_EQ(*s[0], "1");
  EXPECT_EQ(*s[2], "3");
  EXPECT_FALSE(s[3]);
  EXPECT_FALSE(s[4]);
}

// Packed arrays of signed 12-bit fields at bit 4, converted in place into
// wider caller elements (or through a temporary into narrower ones): no
// element may clobber raw bytes not yet converted, on either host order.
class PackedArrayRead : public ::testing::TestWithParam<std::tuple<ByteOrder, unsigned>> {};

TEST_P(PackedArrayRead, ConvertsEveryElement)
{
  ByteOrder host = std::get<0>(GetParam());
  unsigned elsz = std::get<1>(GetParam());
  HostOrder order(host);
  MemHierarchy hw(LE);
  IntField f = IIntField::create("f", 12, true, 4);
  f->setCacheable(IField::NOT_CACHEABLE);
  hw.mmio->addAtAddress(f, 0, 5);
  // Includes both ends of the signed 12-bit range, 0x7ff and -0x800, and -1, whose set bits expose
  // a missing sign extension in wider elements.
  const int values[5] = {-1, 0x7ff, -0x800, 0x123, 0};
  for (unsigned k = 0; k < 5; ++k) {
    // The value 0x123 becomes 0x123a and is stored as 3a 12.
    unsigned raw = ((values[k] & 0xfff) << 4) | 0xa;  // 0xa: the neighbour's bits
    hw.poke(2 * k, {uint8_t(raw), uint8_t(raw >> 8)});
  }
  ScalVal_ROAdapt v = boost::dynamic_pointer_cast<CScalVal_ROAdapt>(IScalVal_RO::create(hw.path("mmio/f")));
  uint8_t out[5 * 8];
  ASSERT_EQ(v->getVal(out, 5, elsz, nullptr), 5u);
  // Eight bytes need their own case because shifting a 64-bit value by 64 is undefined.
  uint64_t mask = elsz == 8 ? ALL_ONES : (uint64_t(1) << (8 * elsz)) - 1;
  for (unsigned k = 0; k < 5; ++k)
    EXPECT_EQ(hostValue(out + k * elsz, elsz, host == LE), uint64_t(int64_t(values[k])) & mask) << k;
}

// The stored elements take two bytes, so these widths cover a narrower, an equal and two wider
// caller elements.
INSTANTIATE_TEST_SUITE_P(HostOrdersAndWidths, PackedArrayRead,
                         ::testing::Combine(::testing::Values(LE, BE), ::testing::Values(1u, 2u, 4u, 8u)),
                         [](const ::testing::TestParamInfo<std::tuple<ByteOrder, unsigned>> &i) {
                           unsigned width = std::get<1>(i.param);
                           return caseName("host", std::get<0>(i.param), "into", width, "bytes");
                         });

TEST(ScalarRead, OneRequestIntoTheCallersBufferWhenNoConversionIsNeeded)
{
  RecordingDevH probe = RecordingDev::create("probe", 16, LE);
  Dev plain = IDev::create("plain");
  plain->addAtAddress(IIntField::create("r"), 4);
  probe->addAtAddress(plain);
  probe->bytes = {0x78, 0x56, 0x34, 0x12};
  // Assigning the list above shrank the vector to four bytes; this restores the device's 16.
  probe->bytes.resize(16);
  Path p = probe->findByName("plain/r");
  ScalVal_RO v = IScalVal_RO::create(p);
  uint32_t out[4] = {};
  EXPECT_EQ(v->getVal(out, 4), 4u);
  ASSERT_EQ(probe->log.size(), 1u);
  // The size in the request is that of one element, not the 16 bytes of the array; the four
  // elements still travel in a single request.
  EXPECT_EQ(probe->log[0].nbytes, 4u);
  EXPECT_EQ(probe->log[0].off, 0u);
  // The device must be given the caller's own memory. An equal value alone would not reveal a
  // detour through a temporary buffer.
  EXPECT_EQ(probe->log[0].buf, reinterpret_cast<uint8_t *>(out));
  EXPECT_EQ(out[0], 0x12345678u);
}

TEST(ScalarRead, StringsAreDecimalBySignedness)
{
  MemHierarchy hw(LE);
  hw.mmio->addAtAddress(IIntField::create("u", 8, false), 0);
  // Deliberately placed on the same byte as "u", so the two strings differ only through the
  // signedness of the field.
  hw.mmio->addAtAddress(IIntField::create("s", 8, true), 0);
  hw.poke(0, {0xff});
  CString text;
  IScalVal_RO::create(hw.path("mmio/u"))->getVal(&text, 1);
  EXPECT_EQ(*text, "255");
  IScalVal_RO::create(hw.path("mmio/s"))->getVal(&text, 1);
  EXPECT_EQ(*text, "-1");
}

TEST(ScalarRead, StringsComeFromTheEnumeration)
{
  MemHierarchy hw(LE);
  Enum e(new ListEnum{{"off", 0}, {"on", 1}});
  hw.mmio->addAtAddress(IIntField::IBuilder::create()->sizeBits(8)->setEnum(e)->build("mode"), 0, 2);
  hw.poke(0, {1, 0});
  ScalVal_RO v = IScalVal_RO::create(hw.path("mmio/mode"));
  EXPECT_EQ(v->getEnum(), e);
  CString text[2];
  EXPECT_EQ(v->getVal(text, 2), 2u);
  EXPECT_EQ(*text[0], "on");
  EXPECT_EQ(*text[1], "off");
}

// A memory device serves only the first element of an array placed directly
// into it; a read through a temporary buffer must not hand the caller
// whatever that buffer held before.
TEST(ScalarRead, ElementsNoDeviceFilledDoNotLeakOldMemory)
{
  MemDev mem = IMemDev::create("mem", 64);
  // Nine registers of 8 bytes need 72 bytes, more than the device has. Reading 64-bit registers
  // into 32-bit elements needs a conversion, hence the temporary buffer.
  mem->addAtAddress(IIntField::create("r", 64), 9);
  memset(const_cast<uint8_t *>(mem->getBufp()), 0x11, 64);
  ScalVal_RO v = IScalVal_RO::create(mem->findByName("r"));
  {
    // Freed just before the read, so the read's temporary is likely to reuse it.
    std::unique_ptr<uint8_t[]> dirty(new uint8_t[9 * 8]);
    // Same size as the raw data of the nine registers. If the temporary reused this block without
    // being cleared, 0xabababab would show up in out[1] to out[8].
    memset(dirty.get(), 0xab, 9 * 8);
  }
  uint32_t out[9];
  EXPECT_EQ(v->getVal(out, 9), 9u);
  EXPECT_EQ(out[0], 0x11111111u);
  for (unsigned k = 1; k < 9; ++k)
    EXPECT_EQ(out[k], 0u) << k;
}

TEST(ScalarRead, DeviceErrorsPassThrough)
{
  Dev lonely = IDev::create("lonely");
  // A plain device does not serve reads itself and has nothing above it, so the request runs out
  // of levels. The accessor's error must reach the caller unchanged.
  lonely->addAtAddress(IIntField::create("r"));
  uint32_t out;
  expectError<ConfigurationError>([&] { IScalVal_RO::create(lonely->findByName("r"))->getVal(&out, 1); },
                                  "Configuration Error: -- unable to route I/O for read");

  // A field wider than its memory device.
  MemDev mem = IMemDev::create("mem", 2);
  mem->addAtAddress(IIntField::create("r"));
  expectError<ConfigurationError>([&] { IScalVal_RO::create(mem->findByName("r"))->getVal(&out, 1); },
                                  "MemAddress: read out of range");
}

}  // namespace
