// Scalar writes: caller values converted into register layouts on both host
// and device byte orders, the masks that keep neighbouring bits, the
// device's buffer afterwards, broadcasts, strings and errors.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "case_name.h"
#include "expect_error.h"
#include "value_hierarchy.h"

namespace {

// One write: a field layout, the caller's value and its width, the device bytes before and after,
// and the masks the request must carry. The byte vectors are in address order.
struct WriteCase {
  const char *what;
  uint64_t sizeBits;
  bool isSigned;
  int lsBit;
  unsigned wordSwap;
  ByteOrder device;
  // Width of the caller's element in bytes. It may be smaller than the field, which is then filled
  // by sign or zero extension, or larger, in which case the excess high bits are dropped.
  unsigned elsz;
  uint64_t value;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;  // the device's bytes after the write
  // Set bits are kept by the device: msk1 applies to the first byte in address order, mskn to the
  // last. A 12-bit field at bit 4 keeps its low nibble, which is in the first byte on a
  // little-endian device (msk1 0x0f) and in the last on a big-endian one (mskn 0x0f).
  uint8_t msk1, mskn;
};

std::ostream &operator<<(std::ostream &o, const WriteCase &c)
{
  return o << c.what;
}

// In the first row, 0xabc shifted by 4 is 0xabc0. The kept nibble 0xa of byte 0x5a makes it
// 0xabca, stored as ca ab. In "8 bits at 3 from one byte", 0xff becomes 0x7f8 and spreads over two
// bytes: f8 with the kept 05 gives fd, and 07 with the kept a8 gives af.
const WriteCase WRITE_CASES[] = {
    {"12 bits at 4", 12, false, 4, 0, LE, 2, 0xabc, {0x5a, 0xc3}, {0xca, 0xab}, 0x0f, 0x00},
    {"12 bits at 4, big-endian", 12, false, 4, 0, BE, 2, 0xabc, {0x5a, 0xc3}, {0xab, 0xc3}, 0x00, 0x0f},
    {"12 bits at 4, bits above the field", 12, false, 4, 0, LE, 8, 0xfffffabc, {0x5a, 0xc3}, {0xca, 0xab}, 0x0f, 0x00},
    {"12 bits at 0", 12, false, 0, 0, LE, 4, 0xabc, {0x00, 0xff}, {0xbc, 0xfa}, 0x00, 0xf0},
    {"4 bits at 2, both masks on one byte", 4, false, 2, 0, LE, 1, 0xf, {0x81}, {0xbd}, 0x03, 0xc0},
    {"4 bits at 2, clearing", 4, false, 2, 0, LE, 1, 0x0, {0xff}, {0xc3}, 0x03, 0xc0},
    {"8 bits at 3 from one byte", 8, false, 3, 0, LE, 1, 0xff, {0x55, 0xaa}, {0xfd, 0xaf}, 0x07, 0xf8},
    {"u32 in host order", 32, false, 0, 0, LE, 4, 0x12345678, {0, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12}, 0, 0},
    {"u32 big-endian", 32, false, 0, 0, BE, 4, 0x12345678, {0, 0, 0, 0}, {0x12, 0x34, 0x56, 0x78}, 0, 0},
    {"signed 24 from 16", 24, true, 0, 0, LE, 2, 0xfffe, {0, 0, 0}, {0xfe, 0xff, 0xff}, 0, 0},
    {"unsigned 24 from 16", 24, false, 0, 0, LE, 2, 0xfffe, {0, 0, 0}, {0xfe, 0xff, 0x00}, 0, 0},
    {"signed 24 from 16, big-endian", 24, true, 0, 0, BE, 2, 0xfffe, {0, 0, 0}, {0xff, 0xff, 0xfe}, 0, 0},
    {"24 bits at 4, word swap 1",
     24,
     false,
     4,
     1,
     LE,
     4,
     0x123456,
     {0xaa, 0xbb, 0xcc, 0xdd},
     {0x2a, 0x41, 0x63, 0xd5},
     0x0f,
     0xf0},
    {"word swap 2", 32, false, 0, 2, LE, 4, 0x22114433, {0, 0, 0, 0}, {0x11, 0x22, 0x33, 0x44}, 0, 0},
    {"word swap 2, big-endian", 32, false, 0, 2, BE, 4, 0x22114433, {0, 0, 0, 0}, {0x44, 0x33, 0x22, 0x11}, 0, 0},
    {"64 bits at 1",
     64,
     false,
     1,
     0,
     LE,
     8,
     0x8000000000000001,
     std::vector<uint8_t>(9, 0xff),
     {0x03, 0, 0, 0, 0, 0, 0, 0, 0xff},
     0x01,
     0xfe},
};

class ScalarWrite : public ::testing::TestWithParam<std::tuple<WriteCase, ByteOrder>> {
 protected:
  const WriteCase &c = std::get<0>(GetParam());
  ByteOrder host = std::get<1>(GetParam());
  // Initialised from host, so it has to stay declared after it: members are constructed in
  // declaration order.
  HostOrder order{host};

  // Builds a new field on each call, so the two tests can put the same layout into different
  // devices.
  IntField field() { return IIntField::create("f", c.sizeBits, c.isSigned, c.lsBit, IIntField::RW, c.wordSwap); }

  unsigned write(Path p)
  {
    ScalVal_WOAdapt v = boost::dynamic_pointer_cast<CScalVal_WOAdapt>(IScalVal::create(p));
    // The value is laid out as the simulated host would hold it in memory, in elsz bytes; setVal()
    // sees nothing but these bytes.
    std::vector<uint8_t> in = hostBytes(c.value, c.elsz, host == LE);
    return v->setVal(in.data(), 1, c.elsz, nullptr);
  }
};

TEST_P(ScalarWrite, DeviceBufferHoldsTheFieldAndKeepsItsNeighbours)
{
  MemHierarchy hw(c.device);
  hw.mmio->addAtAddress(field(), 0x10);
  // Guard bytes directly before and after the element. A write that covers one byte too many, or
  // starts one too early, destroys them.
  hw.poke(0x0f, {0x99});
  hw.poke(0x10, c.before);
  hw.poke(0x10 + c.before.size(), {0x77});
  EXPECT_EQ(write(hw.path("mmio/f")), 1u);
  EXPECT_EQ(hw.peek(0x10, c.after.size()), c.after);
  EXPECT_EQ(hw.peek(0x0f, 1)[0], 0x99);
  EXPECT_EQ(hw.peek(0x10 + c.before.size(), 1)[0], 0x77);
}

TEST_P(ScalarWrite, RequestCarriesTheMasks)
{
  // Uses a recording device because a memory device would show only the merged result, not the
  // masks that produced it.
  RecordingDevH probe = RecordingDev::create("probe", 16, c.device);
  probe->addAtAddress(field());
  write(probe->findByName("f"));
  ASSERT_EQ(probe->log.size(), 1u);
  const RecordingDev::Request &r = probe->log[0];
  EXPECT_EQ(r.nbytes, c.after.size());
  EXPECT_EQ(int(r.msk1), int(c.msk1));
  EXPECT_EQ(int(r.mskn), int(c.mskn));
  // The bits the masks do not keep are exactly the field's new bits.
  std::vector<uint8_t> expected = c.after;
  // The bits under the masks may have any value in the request, since the device ignores them, so
  // they are cleared on both sides before comparing. For a one-byte element front() and back() are
  // the same byte, and both masks apply to it.
  expected.front() &= uint8_t(~c.msk1);
  expected.back() &= uint8_t(~c.mskn);
  std::vector<uint8_t> sent = r.data;
  sent.front() &= uint8_t(~c.msk1);
  sent.back() &= uint8_t(~c.mskn);
  EXPECT_EQ(sent, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScalarWrite,
                         ::testing::Combine(::testing::ValuesIn(WRITE_CASES), ::testing::Values(LE, BE)),
                         [](const ::testing::TestParamInfo<std::tuple<WriteCase, ByteOrder>> &i) {
                           return caseName(std::get<0>(i.param).what, "host", std::get<1>(i.param));
                         });

TEST(ScalarWrite, CallersBufferGoesOutUnchangedWhenNoConversionIsNeeded)
{
  RecordingDevH probe = RecordingDev::create("probe", 16, LE);
  probe->addAtAddress(IIntField::create("r"));
  uint32_t value = 0x12345678;
  EXPECT_EQ(IScalVal::create(probe->findByName("r"))->setVal(&value, 1), 1u);
  ASSERT_EQ(probe->log.size(), 1u);
  // The request must point at the caller's variable itself, which shows that no copy was made.
  // Both masks are 0 because the field fills its four bytes.
  EXPECT_EQ(probe->log[0].buf, reinterpret_cast<const uint8_t *>(&value));
  EXPECT_EQ(probe->log[0].msk1, 0);
  EXPECT_EQ(probe->log[0].mskn, 0);
}

unsigned __int128 mask128(unsigned bits)
{
  // A shift by the full width of the type is undefined, so that case is answered separately.
  return bits >= 128 ? ~(unsigned __int128)0 : ((unsigned __int128)1 << bits) - 1;
}

uint64_t mask64(uint64_t bits)
{
  // The 64-bit branch is needed in practice: roundTrip() asks for 64-bit fields and for 8-byte
  // caller elements.
  return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

// The element's bytes as one integer, least significant first in memory
// order of the device.
unsigned __int128 asInteger(const std::vector<uint8_t> &b, ByteOrder device)
{
  // Needs more than 64 bits: a 64-bit field at any bit from 1 to 7 occupies nine bytes. Each byte
  // is widened before the shift for the same reason.
  unsigned __int128 v = 0;
  for (size_t i = 0; i < b.size(); ++i)
    v |= (unsigned __int128)b[device == LE ? i : b.size() - 1 - i] << (8 * i);
  return v;
}

// What reading back into elsz bytes must give after writing v from elsz.
uint64_t expectedReadBack(uint64_t v, unsigned elsz, uint64_t bits, bool isSigned)
{
  // Models the two conversions in order: cut to the caller's width, extend to the field, cut to
  // the field, then extend and cut again for the read. Writing 0x7fff from two bytes into a signed
  // 12-bit field stores 0xfff, which is -1 and reads back as 0xffff; an unsigned field gives
  // 0x0fff.
  uint64_t in = v & mask64(8 * elsz);
  if (isSigned && bits > 8 * elsz && (in >> (8 * elsz - 1)) & 1)
    in |= ~mask64(8 * elsz);
  uint64_t field = in & mask64(bits);
  if (isSigned && (field >> (bits - 1)) & 1)
    field |= ~mask64(bits);
  return field & mask64(8 * elsz);
}

// Writes every test value from every caller width into one field layout,
// reads it back and checks that the bits around the field survived.
// Returns the number of checks made.
unsigned roundTrip(ByteOrder host, ByteOrder device, uint64_t bits, int lsBit, unsigned wordSwap, bool isSigned)
{
  // Two mixed patterns, all zeros, all ones, and two sign cases: 0x80 is negative as one byte but
  // positive in wider ones, and 0x7fff is positive in two bytes but cuts to 0xff in one.
  const uint64_t values[] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0, ~0ull, 0x80, 0x7fff};
  MemHierarchy hw(device);
  IntField f = IIntField::create("f", bits, isSigned, lsBit, IIntField::RW, wordSwap);
  hw.mmio->addAtAddress(f, 0x20);
  ScalVal_Adapt v = boost::dynamic_pointer_cast<CScalVal_Adapt>(IScalVal::create(hw.path("mmio/f")));
  unsigned sbytes = static_cast<unsigned>(f->getSize());
  // The bits of the element that lie outside the field. For 12 bits at bit 4 in two bytes this is
  // 0x000f.
  unsigned __int128 keep = ~(mask128(bits) << lsBit) & mask128(8 * sbytes);
  unsigned checks = 0;
  for (unsigned elsz : {1u, 2u, 4u, 8u}) {
    for (uint64_t value : values) {
      SCOPED_TRACE(::testing::Message() << "host " << host << " device " << device << " bits " << bits << " at "
                                        << lsBit << " swap " << wordSwap << (isSigned ? " signed" : "") << " elsz "
                                        << elsz << " value 0x" << std::hex << value);
      // One byte either side of the element, and the element, hold a pattern.
      std::vector<uint8_t> pattern(sbytes + 2);
      // The index makes adjacent bytes differ, so a shifted write is noticed, and mixing in the
      // value changes the background from one round to the next.
      for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(0xa5 ^ (i * 0x3b) ^ value);
      // Starts one byte before the field's address 0x20, which makes the first and last pattern
      // bytes the guards.
      hw.poke(0x1f, pattern);

      std::vector<uint8_t> in = hostBytes(value, elsz, host == LE);
      v->setVal(in.data(), 1, elsz, nullptr);
      uint8_t out[8];
      v->getVal(out, 1, elsz, nullptr);
      EXPECT_EQ(hostValue(out, elsz, host == LE), expectedReadBack(value, elsz, bits, isSigned));

      std::vector<uint8_t> now = hw.peek(0x1f, sbytes + 2);
      EXPECT_EQ(now.front(), pattern.front());
      EXPECT_EQ(now.back(), pattern.back());
      // Leaves out the guards and compares in device byte order, where keep is defined. The mask
      // holds for swapped layouts too, since a word swap moves bits only inside the field.
      unsigned __int128 was = asInteger(std::vector<uint8_t>(pattern.begin() + 1, pattern.end() - 1), device);
      unsigned __int128 is = asInteger(std::vector<uint8_t>(now.begin() + 1, now.end() - 1), device);
      EXPECT_TRUE((was & keep) == (is & keep)) << "a neighbouring bit changed";
      ++checks;
    }
  }
  return checks;
}

// Every combination of layout (word swaps included), widths and byte orders.
TEST(ScalarWrite, RoundTripsAndKeepsNeighbouringBitsForEveryLayout)
{
  const uint64_t sizes[] = {1, 3, 8, 12, 16, 17, 24, 31, 32, 33, 48, 63, 64};
  unsigned checks = 0;
  for (ByteOrder host : {LE, BE}) {
    HostOrder order(host);
    for (ByteOrder device : {LE, BE})
      for (uint64_t bits : sizes)
        for (int lsBit = 0; lsBit < 8; ++lsBit)
          for (unsigned wordSwap : {0u, 1u, 2u, 4u}) {
            // A swap needs a field of whole bytes that divides into whole words: 24 bits allow
            // words of 1 byte but not of 2. Testing wordSwap first also keeps 0 out of the modulo.
            if (wordSwap && (bits % 8 || (bits / 8) % wordSwap))
              continue;
            for (bool isSigned : {false, true})
              checks += roundTrip(host, device, bits, lsBit, wordSwap, isSigned);
            // Stops at the first failing layout; otherwise one defect could produce thousands of
            // messages.
            if (HasFailure())
              return;
          }
  }
  // Guards against loops that skip too much. There are 25 valid pairs of size and swap, 8 bit
  // positions, 2 signednesses, 4 pairs of byte orders and 24 checks in each round trip, 38400 in
  // total.
  EXPECT_GT(checks, 20000u);
}

TEST(ScalarWrite, WordSwappedFieldsRoundTrip)
{
  struct Layout {
    uint64_t bits;
    int lsBit;
    unsigned wordSwap;
  };
  for (ByteOrder device : {LE, BE}) {
    for (Layout l :
         {Layout{16, 0, 1}, Layout{24, 4, 1}, Layout{32, 0, 1}, Layout{32, 3, 2}, Layout{48, 0, 2}, Layout{64, 7, 4}}) {
      MemHierarchy hw(device);
      hw.mmio->addAtAddress(IIntField::create("f", l.bits, false, l.lsBit, IIntField::RW, l.wordSwap), 0);
      ScalVal v = IScalVal::create(hw.path("mmio/f"));
      // Cut to the field's width beforehand, so the value read back must equal it exactly.
      uint64_t value = 0x0123456789abcdefull & mask64(l.bits);
      uint64_t back = 0;
      v->setVal(&value, 1);
      v->getVal(&back, 1);
      EXPECT_EQ(back, value) << l.bits << " bits at " << l.lsBit << " swap " << l.wordSwap;
    }
  }
}

// An array of 4 elements of a 12-bit field at bit 6 (3 bytes each), in a
// buffer filled with a pattern.
class ArrayWrite : public ::testing::Test {
 protected:
  MemHierarchy hw{LE};
  ScalVal v;

  void SetUp() override
  {
    hw.mmio->addAtAddress(IIntField::create("f", 12, false, 6), 0, 4);
    hw.mmio->addAtAddress(IIntField::create("b", 8), 0x40, 4);
    // The four elements take 12 bytes; the remaining four serve as a guard area behind the array.
    hw.poke(0, std::vector<uint8_t>(16, 0xa5));
    v = IScalVal::create(hw.path("mmio/f"));
  }

  uint32_t element(unsigned k)
  {
    std::vector<uint8_t> b = hw.peek(3 * k, 3);
    return b[0] | (b[1] << 8) | (b[2] << 16);
  }
  // Expected content of an element after writing v, which must fit in 12 bits because it is not
  // masked here. For v = 5 the cleared background is 0xa40025, and 5 << 6 = 0x140 makes it
  // 0xa40165.
  static uint32_t withField(uint32_t v) { return (0xa5a5a5 & ~(0xfffu << 6)) | (v << 6); }
};

TEST_F(ArrayWrite, BroadcastReachesEveryElementAndKeepsTheRest)
{
  // A single number goes to all the elements the path covers, and the result is the number of
  // elements written, not of values supplied.
  EXPECT_EQ(v->setVal(uint64_t(0x1ff)), 4u);
  for (unsigned k = 0; k < 4; ++k)
    EXPECT_EQ(element(k), withField(0x1ff)) << k;
  EXPECT_EQ(hw.peek(12, 4), std::vector<uint8_t>(4, 0xa5));

  ScalVal bytes = IScalVal::create(hw.path("mmio/b"));
  // A number too wide for the field is cut to its low bits, here 0xff, without an error. Strings
  // behave differently and are checked against the range.
  EXPECT_EQ(bytes->setVal(uint64_t(0x1ff)), 4u);
  EXPECT_EQ(hw.peek(0x40, 4), std::vector<uint8_t>(4, 0xff));
}

TEST_F(ArrayWrite, BroadcastWithRangeWritesOnlyTheSlice)
{
  IndexRange r(1, 2);
  EXPECT_EQ(v->setVal(uint64_t(5), &r), 2u);
  EXPECT_EQ(element(0), 0xa5a5a5u);
  EXPECT_EQ(element(1), withField(5));
  EXPECT_EQ(element(2), withField(5));
  EXPECT_EQ(element(3), 0xa5a5a5u);
}

TEST_F(ArrayWrite, ValuesGoInElementOrder)
{
  uint16_t values[4] = {1, 2, 3, 0xfff};
  EXPECT_EQ(v->setVal(values, 4), 4u);
  for (unsigned k = 0; k < 4; ++k)
    EXPECT_EQ(element(k), withField(values[k])) << k;
}

TEST_F(ArrayWrite, TooFewValuesWriteNothingMoreAreIgnored)
{
  // Covers elements 0 to 2, so three values are needed: two are refused before anything is
  // written, and of five the last two are left unused.
  IndexRange r(0, 2);
  uint32_t two[2] = {1, 2};
  expectError<InvalidArgError>([&] { v->setVal(two, 2, &r); }, "not enough values supplied");
  EXPECT_EQ(hw.peek(0, 12), std::vector<uint8_t>(12, 0xa5));

  uint32_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(v->setVal(five, 5, &r), 3u);
  EXPECT_EQ(element(2), withField(3));
  EXPECT_EQ(element(3), 0xa5a5a5u);
}

TEST(ScalarWrite, StringsParseBySignedness)
{
  MemHierarchy hw(LE);
  hw.mmio->addAtAddress(IIntField::create("s", 16, true), 0);
  hw.mmio->addAtAddress(IIntField::create("u", 16, false), 2);
  ScalVal s = IScalVal::create(hw.path("mmio/s"));
  ScalVal u = IScalVal::create(hw.path("mmio/u"));
  uint64_t got;

  // A signed field accepts the C prefixes, so 0x means hexadecimal and a leading 0 octal: -010 is
  // -8. An unsigned field reads decimal digits only, and in both cases the base follows from the
  // field, not from the text.
  EXPECT_EQ(s->setVal("0x10"), 1u);
  s->getVal(&got, 1);
  EXPECT_EQ(got, 16u);
  s->setVal(" -010");  // octal, leading blank
  s->getVal(&got, 1);
  EXPECT_EQ(got, uint64_t(-8));
  u->setVal("0x10");  // decimal only: stops at the x
  u->getVal(&got, 1);
  EXPECT_EQ(got, 0u);
  // Scanning ends at the first character that is not part of the number; the rest of the text is
  // ignored.
  u->setVal("65535 and more");
  u->getVal(&got, 1);
  EXPECT_EQ(got, 65535u);
}

TEST(ScalarWrite, UnscannableStringWritesNothing)
{
  MemHierarchy hw(LE);
  IntField f = IIntField::create("u", 8);
  f->setCacheable(IField::NOT_CACHEABLE);
  hw.mmio->addAtAddress(f, 0, 2);
  hw.poke(0, {0x11, 0x22});
  ScalVal u = IScalVal::create(hw.path("mmio/u"));
  // The first text is valid on purpose: it must not reach the device when the second fails, so the
  // whole list has to be converted before any write.
  const char *texts[2] = {"7", "abc"};
  for (auto attempt :
       {std::function<void()>([&] { u->setVal(texts, 2); }), std::function<void()>([&] { u->setVal("abc"); })}) {
    expectError<ConversionError>([&] { attempt(); }, "CScalVal_RO::setVal -- unable to scan string into number");
    EXPECT_EQ(hw.peek(0, 2), (std::vector<uint8_t>{0x11, 0x22}));
  }
}

TEST(ScalarWrite, StringsMapThroughTheEnumeration)
{
  MemHierarchy hw(LE);
  Enum e(new ListEnum{{"off", 0}, {"on", 1}, {"auto", 7}});
  hw.mmio->addAtAddress(IIntField::IBuilder::create()->sizeBits(4)->lsBit(2)->setEnum(e)->build("mode"), 0, 2);
  // The two backgrounds show kept bits as ones and as zeros. Writing 7 at bit 2 into 0xff gives
  // 0xc3 | 0x1c = 0xdf, and writing 1 into 0x00 gives 0x04.
  hw.poke(0, {0xff, 0x00});
  ScalVal v = IScalVal::create(hw.path("mmio/mode"));
  const char *names[2] = {"auto", "on"};
  EXPECT_EQ(v->setVal(names, 2), 2u);
  EXPECT_EQ(hw.peek(0, 2), (std::vector<uint8_t>{0xdf, 0x04}));
  CString back[2];
  v->getVal(back, 2);
  EXPECT_EQ(*back[0], "auto");
  EXPECT_EQ(*back[1], "on");
}

// An enumeration that lists no items and maps every name to 9, as one not
// made for the field may.
class UnlistedNine : public ListEnum {
 public:
  UnlistedNine() : ListEnum({}) {}
  Item map(const char *name) const override { return Item(CString(new std::string(name)), 9); }
};

TEST(ScalarWrite, TextsTheFieldCannotHoldWriteNothing)
{
  MemHierarchy hw(LE);
  Enum nine(new UnlistedNine());
  // Three 3-bit fields at bit 1 of consecutive bytes. The value 9 needs four bits, so writing its
  // low bits would silently store 1.
  hw.mmio->addAtAddress(IIntField::IBuilder::create()->sizeBits(3)->lsBit(1)->setEnum(nine)->build("mode"), 0);
  hw.mmio->addAtAddress(IIntField::create("u", 3, false, 1), 1);
  hw.mmio->addAtAddress(IIntField::create("s", 3, true, 1), 2);
  hw.poke(0, {0x5a, 0x5a, 0x5a});
  struct Case {
    const char *path, *text, *error;
  } refused[] = {
      {"mmio/mode", "done", "enumeration item 'done' is 9, out of range 0..7 (3 bits, unsigned)"},
      {"mmio/u", "8", "value 8 is out of range 0..7 (3 bits, unsigned)"},
      {"mmio/u", "-1", "value -1 is out of range 0..7 (3 bits, unsigned)"},
      {"mmio/s", "4", "value 4 is out of range -4..3 (3 bits, signed)"},
      {"mmio/s", "-0x5", "value -0x5 is out of range -4..3 (3 bits, signed)"},
  };
  // Each text is tried both as a broadcast and as a list of one, since the two calls must refuse
  // it with the same message. The message quotes the text as given, so "-0x5" is not turned into
  // -5.
  for (const Case &c : refused) {
    ScalVal v = IScalVal::create(hw.path(c.path));
    expectError<InvalidArgError>([&] { v->setVal(c.text); }, c.error);
    const char *texts[1] = {c.text};
    expectError<InvalidArgError>([&] { v->setVal(texts, 1); }, c.error);
  }
  EXPECT_EQ(hw.peek(0, 3), (std::vector<uint8_t>{0x5a, 0x5a, 0x5a}));
  // The ends of the ranges are written.
  IScalVal::create(hw.path("mmio/u"))->setVal("7");
  IScalVal::create(hw.path("mmio/s"))->setVal("-4");
  // Bits 1 to 3 are replaced and the rest of 0x5a stays: 7 gives 0x50 | 0x0e = 0x5e, and -4, which
  // is binary 100, gives 0x50 | 0x08 = 0x58.
  EXPECT_EQ(hw.peek(1, 2), (std::vector<uint8_t>{0x5e, 0x58}));
}

TEST(ScalarWrite, DeviceErrorsPassThrough)
{
  Dev lonely = IDev::create("lonely");
  lonely->addAtAddress(IIntField::create("r"));
  expectError<ConfigurationError>([&] { IScalVal::create(lonely->findByName("r"))->setVal(uint64_t(1)); },
                                  "Configuration Error: -- unable to route I/O for write");
  // Two bytes of memory cannot take the four-byte default field, so the memory device itself
  // raises the error.
  MemDev mem = IMemDev::create("mem", 2);
  mem->addAtAddress(IIntField::create("r"));
  expectError<ConfigurationError>([&] { IScalVal::create(mem->findByName("r"))->setVal(uint64_t(1)); },
                                  "MemAddress: write out of range");
}

}  // namespace
