// Integer fields: the size rule, the construction errors, and the builder.
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "case_name.h"
#include "expect_error.h"
#include "zelt_map_enum.h"
#include "zelt_sval.h"

namespace {

// One row of the size rule: what goes into create and what the field must report. Without a swap
// the size is (sizeBits + lsBit + 7) / 8, so 12 bits at bit 2 take 21 / 8 = 2 bytes. With a swap
// the value's own bytes are counted first and a non-zero lsBit adds a whole byte: 12 bits make 2
// bytes, plus 1 gives 3.
struct SizeCase {
  uint64_t sizeBits;
  int lsBit;
  unsigned wordSwap;
  uint64_t size;
  unsigned reportedWordSwap;
};

class IntFieldSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(IntFieldSize, FollowsBitsOffsetAndWordSwap)
{
  const SizeCase &c = GetParam();
  IntField f = IIntField::create("f", c.sizeBits, false, c.lsBit, IIntField::RW, c.wordSwap);
  EXPECT_EQ(f->getSize(), c.size);
  EXPECT_EQ(f->getSizeBits(), c.sizeBits);
  EXPECT_EQ(f->getLsBit(), c.lsBit);
  // The reported swap can differ from the requested one: a swap of 4 on a 4-byte value covers just
  // one word, so nothing is exchanged and the field reports 0.
  EXPECT_EQ(boost::dynamic_pointer_cast<CIntEntryImpl>(f)->getWordSwap(), c.reportedWordSwap);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IntFieldSize,
                         ::testing::Values(SizeCase{12, 2, 0, 2, 0},   // 12 bits at bit 2
                                           SizeCase{12, 2, 1, 3, 1},   // the same, word swap 1
                                           SizeCase{1, 7, 0, 1, 0},    // one bit at the top
                                           SizeCase{9, 7, 0, 2, 0},    // one more byte
                                           SizeCase{64, 1, 0, 9, 0},   // 64 bits at bit 1
                                           SizeCase{32, 0, 4, 4, 0},   // one word is no swap
                                           SizeCase{32, 0, 2, 4, 2},   // two swapped halves
                                           SizeCase{24, 4, 1, 4, 1},   // 3 + 1 bytes
                                           SizeCase{24, 4, 0, 4, 0}),  // (24 + 4 + 7) / 8
                         [](const ::testing::TestParamInfo<SizeCase> &i) {
                           const SizeCase &c = i.param;
                           // The three inputs form the test's name, and GoogleTest needs names to
                           // be unique within an instantiation, so a new row must differ from the
                           // others in at least one of them.
                           return caseName("bits", c.sizeBits, "at", c.lsBit, "swap", c.wordSwap);
                         });

TEST(IntField, DefaultsToUnsigned32BitReadWrite)
{
  IntField f = IIntField::create("f");
  EXPECT_EQ(f->getSizeBits(), 32u);
  EXPECT_FALSE(f->isSigned());
  EXPECT_EQ(f->getLsBit(), 0);
  EXPECT_EQ(f->getMode(), IIntField::RW);
  EXPECT_EQ(f->getSize(), 4u);
  // An empty handle means that no enumeration is attached.
  EXPECT_FALSE(boost::dynamic_pointer_cast<CIntEntryImpl>(f)->getEnum());
}

// Arguments that must be refused, with the error text expected from both ways of making a field.
struct BadCase {
  uint64_t sizeBits;
  int lsBit;
  unsigned wordSwap;
  const char *text;
};

class IntFieldRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(IntFieldRejects, ByCreateAndByBuild)
{
  const BadCase &c = GetParam();
  expectError<InvalidArgError>([&] { IIntField::create("f", c.sizeBits, false, c.lsBit, IIntField::RW, c.wordSwap); },
                               c.text);
  // The setters run outside expectError, so they have to accept bad values without throwing; the
  // refusal is expected from build, when the settings are used together.
  IIntField::Builder b = IIntField::IBuilder::create()->sizeBits(c.sizeBits)->lsBit(c.lsBit)->wordSwap(c.wordSwap);
  expectError<InvalidArgError>([&] { b->build("f"); }, c.text);
}

INSTANTIATE_TEST_SUITE_P(Errors, IntFieldRejects,
                         ::testing::Values(BadCase{32, -1, 0, "lsBit (bit shift) must be in 0..7"},
                                           BadCase{32, 8, 0, "lsBit (bit shift) must be in 0..7"},
                                           BadCase{32, 0, 3, "wordSwap does not divide size"},
                                           BadCase{0, 0, 0, "sizeBits must be at least 1"},
                                           // 4 GiB: the element byte count would be cut to 0
                                           BadCase{uint64_t(1) << 35, 0, 0, "sizeBits must be at most 17179869168"},
                                           // the byte count arithmetic itself would wrap to 0
                                           BadCase{UINT64_MAX, 3, 0, "sizeBits must be at most 17179869168"}),
                         [](const ::testing::TestParamInfo<BadCase> &i) {
                           const BadCase &c = i.param;
                           return caseName("bits", c.sizeBits, "at", c.lsBit, "swap", c.wordSwap);
                         });

TEST(IntField, LargestSizeStillFitsTheConversions)
{
  // The limit in bits is 8 * (INT_MAX - 1) = 17179869168. The value then fills INT_MAX - 1 bytes,
  // and the shift by 7 adds one more, which lands exactly on INT_MAX. A larger limit would let the
  // size exceed an int.
  IntField f = IIntField::create("f", 17179869168u, false, 7, IIntField::RW, 1);
  EXPECT_EQ(f->getSize(), uint64_t(INT_MAX));
}

TEST(IntField, BadNamePassesThroughAsIdentError)
{
  EXPECT_THROW(IIntField::create("a.b"), InvalidIdentError);
}

// A minimal enumeration, only to see that handles are passed along.
class NoItems : public IEnum {
  struct It {
    int i;
    bool operator==(const It &o) const { return i == o.i; }
    It &operator++()
    {
      ++i;
      return *this;
    }
    Item operator*() const { return Item(); }
  };

 public:
  // begin and end hold the same index and so compare equal at once: a loop over the items never
  // runs its body. With no item there is no value that could fall outside a field, so this
  // enumeration suits the 7-bit and 5-bit builders below as well as 32 bits.
  iterator begin() const override { return iterator(It{0}); }
  iterator end() const override { return iterator(It{0}); }
  unsigned getNelms() const override { return 0; }
  Item map(uint64_t) const override { return Item(); }
  Item map(const char *) const override { return Item(); }
};

TEST(IntFieldBuilder, BuildsFieldsFromItsSettingsAndKeepsThem)
{
  IIntField::Builder b = IIntField::IBuilder::create();
  IntField f = b->name("x")->sizeBits(12)->isSigned(true)->lsBit(3)->mode(IIntField::RO)->build();
  EXPECT_STREQ(f->getName(), "x");
  EXPECT_EQ(f->getSizeBits(), 12u);
  EXPECT_TRUE(f->isSigned());
  EXPECT_EQ(f->getLsBit(), 3);
  EXPECT_EQ(f->getMode(), IIntField::RO);
  // 12 bits at bit 3 take (12 + 3 + 7) / 8 = 2 bytes.
  EXPECT_EQ(f->getSize(), 2u);

  // The name given to build replaces "x" for this field, while the other settings carry over from
  // the first build.
  IntField g = b->build("y");
  EXPECT_STREQ(g->getName(), "y");
  EXPECT_EQ(g->getSizeBits(), 12u);

  // The built field does not follow later changes of the builder.
  b->sizeBits(8);
  EXPECT_EQ(f->getSizeBits(), 12u);
}

TEST(IntFieldBuilder, ResetRestoresDefaultsButKeepsTheEnumeration)
{
  Enum e(new NoItems());
  IIntField::Builder b = IIntField::IBuilder::create()->name("x")->sizeBits(7)->isSigned(true)->setEnum(e);
  b->reset();
  IntField f = b->build("any");
  EXPECT_EQ(f->getSizeBits(), 32u);
  EXPECT_FALSE(f->isSigned());
  EXPECT_EQ(f->getMode(), IIntField::RW);
  // Comparing handles checks identity: the field holds the very enumeration object set before the
  // reset, not an equal copy.
  EXPECT_EQ(boost::dynamic_pointer_cast<CIntEntryImpl>(f)->getEnum(), e);
  // Without an argument build takes the name the builder holds, so this looks at what the reset
  // left there.
  EXPECT_STREQ(b->build()->getName(), "");
}

TEST(IntFieldBuilder, CloneIsIndependentAndSharesTheEnumeration)
{
  Enum e(new NoItems());
  IIntField::Builder a = IIntField::IBuilder::create()->name("a")->sizeBits(5)->setEnum(e);
  IIntField::Builder c = a->clone();
  EXPECT_NE(a, c);
  // The clone is changed before either builder builds, so settings shared between the two would
  // show up in the field built from a.
  c->name("c")->sizeBits(9)->lsBit(1);
  IntField fa = a->build();
  IntField fc = c->build();
  EXPECT_STREQ(fa->getName(), "a");
  EXPECT_EQ(fa->getSizeBits(), 5u);
  EXPECT_EQ(fa->getLsBit(), 0);
  EXPECT_STREQ(fc->getName(), "c");
  EXPECT_EQ(fc->getSizeBits(), 9u);
  EXPECT_EQ(boost::dynamic_pointer_cast<CIntEntryImpl>(fc)->getEnum(), e);
}

TEST(IntField, CloneCopiesEveryProperty)
{
  Enum e(new NoItems());
  // Width, sign, bit offset and mode all differ from the defaults, so a copy that fell back to a
  // default would be noticed.
  IntField f = IIntField::IBuilder::create()
                   ->sizeBits(24)
                   ->isSigned(true)
                   ->lsBit(4)
                   ->wordSwap(1)
                   ->mode(IIntField::WO)
                   ->setEnum(e)
                   ->build("f");
  f->setDescription("d");
  IntEntryImpl copy = CShObj::clone<IntEntryImpl>(boost::dynamic_pointer_cast<CIntEntryImpl>(f));
  EXPECT_STREQ(copy->getName(), "f");
  EXPECT_STREQ(copy->getDescription(), "d");
  // With the swap, 24 bits are 3 bytes and the shift adds one.
  EXPECT_EQ(copy->getSize(), 4u);
  EXPECT_EQ(copy->getSizeBits(), 24u);
  EXPECT_TRUE(copy->isSigned());
  EXPECT_EQ(copy->getLsBit(), 4);
  EXPECT_EQ(copy->getWordSwap(), 1u);
  EXPECT_EQ(copy->getMode(), IIntField::WO);
  EXPECT_EQ(copy->getEnum(), e);
  EXPECT_FALSE(copy->getLocked());
}

// A name whose value the field cannot hold would be written cut and read
// back as another name: enumerations refuse such values where they are made
// for a field, and fields refuse enumerations holding them.
TEST(IntFieldEnum, ValuesOutsideTheFieldAreRefused)
{
  // value is the raw 64-bit pattern, negative numbers being sign-extended. That is why 7 is
  // refused for 3 signed bits although its low bits are those of -1: -1 has to be given as
  // uint64_t(-1).
  struct Case {
    uint64_t bits;
    bool isSigned;
    uint64_t value;
    const char *text;
  } refused[] = {
      {3, false, 9, "enumeration item 'done' is 9, out of range 0..7 (3 bits, unsigned)"},
      {3, false, uint64_t(-1), "enumeration item 'done' is 18446744073709551615, out of range 0..7 (3 bits, unsigned)"},
      {3, true, 4, "enumeration item 'done' is 4, out of range -4..3 (3 bits, signed)"},
      {3, true, uint64_t(-5), "enumeration item 'done' is -5, out of range -4..3 (3 bits, signed)"},
      {3, true, 7, "enumeration item 'done' is 7, out of range -4..3 (3 bits, signed)"},
  };
  for (const Case &c : refused) {
    // "idle" is 0 and fits every row's range, so the error has to name "done".
    expectError<InvalidArgError>([&] { CMapEnum({{"idle", 0}, {"done", c.value}}, c.bits, c.isSigned); }, c.text);
    // The same items made for a wider field do not go onto this one.
    Enum wide(new CMapEnum({{"idle", 0}, {"done", c.value}}, 64, false));
    IIntField::Builder b = IIntField::IBuilder::create()->sizeBits(c.bits)->isSigned(c.isSigned)->setEnum(wide);
    // The message follows the field's width and sign, not the enumeration's: wide is unsigned, yet
    // the pattern of -5 is reported as -5 for a signed field.
    expectError<InvalidArgError>([&] { b->build("f"); }, c.text);
  }
  // Every value of the range is taken, negative ones in two's complement.
  CMapEnum signedEnds({{"low", uint64_t(-4)}, {"high", 3}}, 3, true);
  CMapEnum unsignedEnds({{"low", 0}, {"high", 7}}, 3, false);
  // At 64 bits unsigned no value is out of range. A limit computed by shifting a 64-bit one by 64
  // would be undefined, so this width needs its own care.
  CMapEnum any({{"top", ~uint64_t(0)}}, 64, false);
  EXPECT_EQ(any.getNelms(), 1u);
}

// A value without a name reads as the number the field means.
TEST(IntFieldEnum, ValueWithoutANameIsItsDecimalText)
{
  CMapEnum signedEnum({{"low", uint64_t(-4)}}, 3, true);
  CMapEnum unsignedEnum({{"low", 0}}, 64, false);
  EXPECT_EQ(*signedEnum.map(uint64_t(-1)).first, "-1");
  // The number comes back as the full 64-bit pattern, not cut to the enumeration's 3 bits, which
  // would give 7.
  EXPECT_EQ(signedEnum.map(uint64_t(-1)).second, uint64_t(-1));
  EXPECT_EQ(*signedEnum.map(uint64_t(-4)).first, "low");
  // The same all-ones pattern that read as "-1" above is the largest number here, because this
  // enumeration is unsigned.
  EXPECT_EQ(*unsignedEnum.map(~uint64_t(0)).first, "18446744073709551615");
}
}  // namespace
