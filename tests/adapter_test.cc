// Adapters: which entries and modes each factory accepts, the adapter's own
// path, index ranges and the sliced path iterator.
#include <gtest/gtest.h>

#include <climits>

#include "case_name.h"
#include "expect_error.h"
#include "value_hierarchy.h"
#include "zelt_command.h"

namespace {

// A plain device (for placement only) holding fields of every kind.
class Factories : public ::testing::Test {
 protected:
  Dev dev = IDev::create("dev");

  // Each entry stands for one case of the factory checks. "swapped12" is the only one with a word
  // swap (last argument 1), and its 12 bits do not fill whole bytes.
  void SetUp() override
  {
    dev->addAtAddress(IIntField::create("ro", 32, false, 0, IIntField::RO));
    dev->addAtAddress(IIntField::create("wo", 32, false, 0, IIntField::WO));
    dev->addAtAddress(IIntField::create("rw", 32, false, 0, IIntField::RW));
    dev->addAtAddress(IIntField::create("swapped12", 12, false, 0, IIntField::RW, 1));
    dev->addAtAddress(ICommandField::create("cmd"));
    dev->addAtAddress(IField::create("plain", 4));
    dev->addAtAddress(IDev::create("sub"));
  }

  Path at(const char *name) { return dev->findByName(name); }
  // Fetches the integer entry behind a named child, for tests that build an adapter without its
  // factory. The dynamic cast gives null when the child is not an integer field, so pass only
  // names of integer fields.
  ConstIntEntryImpl intEntryAt(const char *name)
  {
    return boost::dynamic_pointer_cast<const CIntEntryImpl>(
        IPathImpl::toPathImpl(at(name))->tailAsPathEntry().c_p_->getEntryImpl());
  }
};

template <typename F>
void expectNotImplemented(F factory)
{
  EXPECT_THROW(factory(), InterfaceNotImplementedError);
}

TEST_F(Factories, ReadOnlyNeedsAReadableIntegerField)
{
  EXPECT_TRUE(IScalVal_RO::create(at("ro")));
  EXPECT_TRUE(IScalVal_RO::create(at("rw")));
  for (const char *name : {"wo", "cmd", "plain", "sub"})
    expectNotImplemented([&] { IScalVal_RO::create(at(name)); });
}

TEST_F(Factories, ReadWriteNeedsModeRW)
{
  EXPECT_TRUE(IScalVal::create(at("rw")));
  // Read-write access needs both directions, so "ro" and "wo" are refused here although each one
  // suits a narrower factory.
  for (const char *name : {"ro", "wo", "cmd", "plain", "sub"})
    expectNotImplemented([&] { IScalVal::create(at(name)); });
}

TEST_F(Factories, WriteOnlyNeedsAWritableIntegerField)
{
  EXPECT_TRUE(IScalVal_WO::create(at("wo")));
  EXPECT_TRUE(IScalVal_WO::create(at("rw")));
  expectNotImplemented([&] { IScalVal_WO::create(at("ro")); });
}

TEST_F(Factories, StreamTakesAnyEntryCommandOnlyCommands)
{
  for (const char *name : {"ro", "wo", "rw", "cmd", "plain", "sub"})
    EXPECT_TRUE(IStream::create(at(name)));
  EXPECT_TRUE(ICommand::create(at("cmd")));
  for (const char *name : {"rw", "plain", "sub"})
    expectNotImplemented([&] { ICommand::create(at(name)); });
}

TEST_F(Factories, EmptyPathIsRejectedByEveryFactory)
{
  Path empty = IPath::create(Hub(dev));
  for (Path p : {empty, Path()}) {
    auto check = [](auto factory) { expectError<InvalidArgError>([&] { factory(); }, "Empty Path"); };
    check([&] { IScalVal_RO::create(p); });
    check([&] { IScalVal::create(p); });
    check([&] { IStream::create(p); });
    check([&] { ICommand::create(p); });
  }
}

TEST_F(Factories, WordSwapOnPartialBytesIsRefusedForWritingOnly)
{
  EXPECT_TRUE(IScalVal_RO::create(at("swapped12")));
  expectError<InvalidArgError>([&] { IScalVal::create(at("swapped12")); }, "Word-swap only supported if size % 8 == 0");
}

TEST_F(Factories, DirectConstructionChecksPathEntryAndByteOrder)
{
  ConstIntEntryImpl rw = intEntryAt("rw");
  ConstIntEntryImpl ro = intEntryAt("ro");
  for (Path empty : {IPath::create(Hub(dev)), Path()}) {
    expectError<InvalidPathError>([&] { CShObj::create<ScalVal_ROAdapt>(empty, rw); }, "<EMPTY>");
  }
  expectError<InternalError>([&] { CShObj::create<ScalVal_ROAdapt>(at("rw"), ro); },
                             "inconsistent args passed to IEntryAdapt");

  // An address made while the host byte order is unknown has none.
  Dev d = IDev::create("d");
  {
    HostOrder unknown(UNKNOWN);
    d->addAtAddress(IIntField::create("x"));
  }
  expectError<ConfigurationError>([&] { IScalVal::create(d->findByName("x")); },
                                  "Configuration Error: byte-order not set");
}

TEST_F(Factories, AdapterReportsTheFieldAndOwnsItsPath)
{
  Path p = at("rw");
  ScalVal v = IScalVal::create(p);
  p->up();  // the caller's path changes; the adapter's does not
  EXPECT_STREQ(v->getName(), "rw");
  EXPECT_EQ(v->getSize(), 4u);
  EXPECT_EQ(v->getSizeBits(), 32u);
  EXPECT_EQ(v->getNelms(), 1u);
  Path a = v->getPath();
  Path b = v->getPath();
  // Every call hands out a path object of its own. Shortening one of them with up() below must
  // therefore not show in a later getPath().
  EXPECT_NE(a, b);
  EXPECT_EQ(a->toString(), "/rw");
  EXPECT_EQ(b->toString(), "/rw");
  a->up();
  EXPECT_EQ(v->getPath()->toString(), "/rw");
}

TEST(IndexRange, RejectsOnlyGivenBoundsOutOfOrder)
{
  expectError<InvalidArgError>([&] { IndexRange r(3, 1); }, "Invalid index range");
  EXPECT_NO_THROW(IndexRange(-1, 1));
  EXPECT_NO_THROW(IndexRange(3, -1));
  IndexRange one(4);
  EXPECT_EQ(one.getFrom(), 4);
  EXPECT_EQ(one.getTo(), 4);
  one.setFromTo(1, 6);
  EXPECT_EQ(one.getFrom(), 1);
  EXPECT_EQ(one.getTo(), 6);
}

TEST(IndexRange, IncrementMovesToTheNextWindow)
{
  IndexRange r(2, 4);
  // The window keeps its width and starts right behind its old end: 2 to 4 holds three indices, so
  // the next windows are 5 to 7 and 8 to 10.
  ++r;
  EXPECT_EQ(r.getFrom(), 5);
  EXPECT_EQ(r.getTo(), 7);
  ++r;
  EXPECT_EQ(r.getFrom(), 8);
  EXPECT_EQ(r.getTo(), 10);

  // A window past the largest index stays beyond every array.
  IndexRange last(INT_MAX - 1, INT_MAX);
  // Adding the width of 2 to either bound would overflow an int; both bounds stop at INT_MAX
  // instead of turning negative, where -1 would read as an open bound.
  ++last;
  EXPECT_EQ(last.getFrom(), INT_MAX);
  EXPECT_EQ(last.getTo(), INT_MAX);
}

// Slices of a tail that selects indices 4 to 7 of an 8-element array.
struct SliceCase {
  // Bounds as given to IndexRange, counted from the tail's first index; -1 leaves that side open.
  int from, to;
  // Expected result in indices of the whole array, not relative to the tail.
  int first, last;  // -1: rejected
};

class Slicing : public ::testing::TestWithParam<SliceCase> {
 protected:
  Dev dev = IDev::create("dev");
  void SetUp() override { dev->addAtAddress(IIntField::create("arr"), 8); }
};

TEST_P(Slicing, NarrowsTheTailRelativeToItsFirstIndex)
{
  const SliceCase &c = GetParam();
  Path p = dev->findByName("arr[4-7]");
  IndexRange r(c.from, c.to);
  if (c.first < 0) {
    expectError<InvalidArgError>([&] { SlicedPathIterator it(p, &r); }, "Array indices out of range");
    return;
  }
  SlicedPathIterator it(p, &r);
  EXPECT_EQ(it->idxf_, c.first);
  EXPECT_EQ(it->idxt_, c.last);
  EXPECT_EQ(it.getNelms(), unsigned(c.last - c.first + 1));
  ++it;
  EXPECT_TRUE(it.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Ranges, Slicing,
                         ::testing::Values(SliceCase{1, 2, 5, 6}, SliceCase{-1, 2, 4, 6}, SliceCase{2, -1, 6, 7},
                                           SliceCase{-1, -1, 4, 7}, SliceCase{0, 4, -1, -1}, SliceCase{4, -1, -1, -1}),
                         [](const ::testing::TestParamInfo<SliceCase> &i) {
                           return caseName("from", i.param.from, "to", i.param.to);
                         });

TEST(SlicedPathIterator, RejectsMoreThanOneLevel)
{
  Dev dev = IDev::create("dev");
  dev->addAtAddress(IIntField::create("arr"), 8);
  IndexRange r(1, 2);
  r.push_back(std::make_pair(0, 0));
  expectError<InvalidArgError>(
      [&] {
        Path p = dev->findByName("arr");
        SlicedPathIterator it(p, &r);
      },
      "Currently only 1-level of indices supported, sorry");
}

TEST(SlicedPathIterator, NarrowedTailStillClimbsThroughTheOuterLevels)
{
  // blk[0-1]/reg[0-3]: the range (1, 2) covers 2 registers of 2 blocks.
  Dev top = IDev::create("top");
  Dev blk = IDev::create("blk");
  blk->addAtAddress(IIntField::create("reg"), 4);
  top->addAtAddress(blk, 2);
  IndexRange r(1, 2);
  Path p = top->findByName("blk/reg");  // the iterator points into it
  SlicedPathIterator it(p, &r);
  EXPECT_EQ(it.getNelms(), 4u);
  EXPECT_EQ(it->idxf_, 1);
  EXPECT_EQ(it->idxt_, 2);
  // While the iterator stands on the registers, the 2 blocks are still to its left; each step
  // towards the root moves a level's count from the left product to the right one.
  EXPECT_EQ(it.getNelmsLeft(), 2u);
  ++it;
  EXPECT_STREQ(it->c_p_->getName(), "blk");
  EXPECT_EQ(it.getNelmsRight(), 2u);
  EXPECT_EQ(it.getNelmsLeft(), 1u);
  ++it;
  EXPECT_TRUE(it.atEnd());
  // Past the root everything has been passed: 2 selected registers times 2 blocks. The right count
  // used the narrowed range, not all 4 registers.
  EXPECT_EQ(it.getNelmsRight(), 4u);
}

TEST(SlicedPathIterator, WithoutRangeCoversTheWholePath)
{
  Dev top = IDev::create("top");
  Dev blk = IDev::create("blk");
  blk->addAtAddress(IIntField::create("reg"), 4);
  top->addAtAddress(blk, 2);
  Path p = top->findByName("blk/reg");
  SlicedPathIterator it(p, nullptr);
  // No range means no narrowed copy of the tail is needed, so the suffix stays empty and the count
  // is the full 4 * 2.
  EXPECT_FALSE(it.suffix);
  EXPECT_EQ(it.getNelms(), 8u);
}

TEST(Enum, IteratorWalksTheItemsWithoutKnowingTheirContainer)
{
  ListEnum e{{"off", 0}, {"on", 1}, {"auto", 7}};
  std::string names;
  uint64_t sum = 0;
  for (IEnum::iterator i = e.begin(); i != e.end(); ++i) {
    // The first member of an item is a pointer to its string, hence the second dereference.
    names += *(*i).first + ",";
    sum += (*i).second;
  }
  EXPECT_EQ(names, "off,on,auto,");
  EXPECT_EQ(sum, 8u);
  IEnum::iterator a = e.begin();
  IEnum::iterator b = a;
  // Advancing a copy must leave the iterator it was copied from where it was; assignment then
  // makes the two equal again.
  ++b;
  EXPECT_TRUE(a != b);
  a = b;
  EXPECT_TRUE(a == b);
}

}  // namespace
