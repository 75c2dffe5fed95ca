// Path lookup grammar, text form, joining and the composite path iterator.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <vector>

#include "expect_error.h"
#include "printed.h"
#include "zelt_path.h"

namespace {

// root-less hierarchy: top holds dev[2] (each with arr[4], my-reg, sub/x),
// arr[4] and a scalar reg.
class Hierarchy : public ::testing::Test {
 protected:
  Dev top = IDev::create("top");
  Dev dev = IDev::create("dev");
  Dev sub = IDev::create("sub");

  // GoogleTest builds a new fixture for each test, so a test may attach or extend these devices
  // without changing the tree the next one sees. Both top and dev hold an "arr", which shows
  // whether a lookup started at the right level.
  void SetUp() override
  {
    dev->addAtAddress(IField::create("arr"), 4);
    dev->addAtAddress(IField::create("my-reg"));
    sub->addAtAddress(IField::create("x"));
    dev->addAtAddress(sub);
    top->addAtAddress(dev, 2);
    top->addAtAddress(IField::create("arr"), 4);
    top->addAtAddress(IField::create("reg"));
  }

  // The text is relative to top, so the name "top" does not appear in it.
  Path lookup(const char *text) { return top->findByName(text); }

  PathImplH impl(Path p) { return IPathImpl::toPathImpl(p); }

  // Gives the first and last index of the last level, both inclusive. The path must not be empty.
  std::pair<int, int> tailRange(Path p)
  {
    PathEntry e = impl(p)->tailAsPathEntry();
    return std::make_pair(e.idxf_, e.idxt_);
  }
};

std::string dumped(const CompositePathIterator &it)
{
  return printed([&](FILE *f) { it.dump(f); });
}

}  // namespace

TEST_F(Hierarchy, SlashesAreSkipped)
{
  // Leading and doubled slashes carry no meaning. A trailing one does: "dev/" asks for a child
  // with an empty name and is refused in the table of malformed lookups.
  EXPECT_EQ(lookup("/arr")->toString(), lookup("arr")->toString());
  EXPECT_EQ(lookup("//arr")->toString(), "/arr[0-3]");
  EXPECT_EQ(lookup("dev/sub")->toString(), lookup("dev//sub")->toString());
}

TEST_F(Hierarchy, IndexRangesSelectElements)
{
  struct Case {
    const char *text;
    int from, to;
    unsigned nelms;
    const char *str;
  } cases[] = {
      {"arr", 0, 3, 4, "/arr[0-3]"},
      {"arr[2]", 2, 2, 1, "/arr[2]"},
      {"arr[1-3]", 1, 3, 3, "/arr[1-3]"},
      {"reg[0]", 0, 0, 1, "/reg"},
      {"dev[1]/my-reg", 0, 0, 1, "/dev[1]/my-reg"},
      {"dev[0-1]/arr[0-3]", 0, 3, 8, "/dev[0-1]/arr[0-3]"},
      {"dev/arr[2]", 2, 2, 2, "/dev[0-1]/arr[2]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Path p = lookup(c.text);
    EXPECT_EQ(tailRange(p), std::make_pair(c.from, c.to));
    // The count multiplies the ranges of all levels, while tailRange sees only the last one:
    // "dev[0-1]/arr[0-3]" gives 2 * 4 = 8 and "dev/arr[2]" gives 2 * 1 = 2. A name without an
    // index selects its whole range, and a child with a single element prints no index.
    EXPECT_EQ(p->getNelms(), c.nelms);
    EXPECT_EQ(p->toString(), c.str);
  }
}

TEST_F(Hierarchy, MalformedLookupsRaiseWithTheOffendingText)
{
  struct Case {
    const char *text;
    enum { PATH, NOTFOUND, NOTDEV } kind;
    const char *info;
  } cases[] = {
      {"arr[3-1]", Case::PATH, "arr[3-1]: the first index is above the last; arr has indices 0-3"},
      {"arr[4]", Case::PATH, "arr[4]: out of range; arr has indices 0-3"},
      {"reg[1]", Case::PATH, "reg[1]: out of range; reg is not an array (index 0 only)"},
      {"arr[]", Case::PATH, "arr[]"},
      {"arr[1", Case::PATH, "arr[1"},
      {"arr[1]x", Case::PATH, "arr[1]x"},
      {"arr[x]", Case::PATH, "x]"},
      {"arr[-1]", Case::PATH, "arr[-1]"},
      {"arr[1-]", Case::PATH, "arr[1-]"},
      {"arr[1-2-3]", Case::PATH, "-3]"},
      {"dev[0]x/arr", Case::PATH, "dev[0]x/arr"},
      {"dev[0/arr]", Case::PATH, "dev[0/arr]"},
      {"dev/arr[9]", Case::PATH, "arr[9]: out of range; arr has indices 0-3"},
      {"dev[2]/arr", Case::PATH, "dev[2]/arr: out of range; dev has indices 0-1"},
      {"nope", Case::NOTFOUND, "nope: not found in top"},
      {"ar", Case::NOTFOUND, "ar: not found in top; nearest: arr"},
      {"dev/sbu/x", Case::NOTFOUND, "sbu: not found in /dev[0-1]; nearest: sub"},
      {"dev/MY-REG", Case::NOTFOUND, "MY-REG: not found in /dev[0-1]; nearest: my-reg"},
      {"dev/nope/x", Case::NOTFOUND, "nope: not found in /dev[0-1]"},
      {"", Case::NOTFOUND, "empty name in top (the path text is empty or ends in '/')"},
      {"dev/", Case::NOTFOUND, "empty name in /dev[0-1] (the path text is empty or ends in '/')"},
      {"reg/", Case::NOTDEV, "reg: not a device, nothing lies below /reg"},
      {"reg/x", Case::NOTDEV, "reg: not a device, nothing lies below /reg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto look = [&] { lookup(c.text); };
    switch (c.kind) {
      case Case::PATH:
        expectError<InvalidPathError>(look, c.info);
        break;
      case Case::NOTFOUND:
        expectError<NotFoundError>(look, c.info);
        break;
      case Case::NOTDEV:
        expectError<NotDevError>(look, c.info);
        break;
    }
  }
}

TEST_F(Hierarchy, LookupBelowPlainFieldFailsBeforeReadingText)
{
  Path p = lookup("reg");
  expectError<NotDevError>([&] { p->findByName("[[[garbage"); }, "reg: not a device, nothing lies below /reg");
}

TEST_F(Hierarchy, FailedLookupLeavesPathUnchanged)
{
  Path p = lookup("dev[1]");
  // "sub" resolves before "none" fails, so a lookup that worked directly on p would leave it one
  // level deeper.
  EXPECT_THROW(p->findByName("sub/none"), NotFoundError);
  EXPECT_EQ(p->toString(), "/dev[1]");
  Path q = p->findByName("sub/x");
  EXPECT_EQ(q->toString(), "/dev[1]/sub/x");
  EXPECT_EQ(p->toString(), "/dev[1]");
}

TEST_F(Hierarchy, LookupFromRootReachesPlacedTopDevices)
{
  IDev::getRootDev()->addAtAddress(top);
  // Without a hub the text is resolved from the root device, so here "top" is part of the path.
  Path p = IPath::create("/top/dev[0]/sub/x");
  EXPECT_EQ(p->toString(), "/top/dev[0]/sub/x");
  EXPECT_STREQ(p->origin()->getName(), "ROOT");
}

// Written from the top device instead of the root, a path misses at the
// root: the text names the root's children (other tests' devices among them).
TEST(PathsFromTheRoot, AMissAtTheRootNamesTheRootsChildren)
{
  Dev board = IDev::create("rootmiss");
  board->addAtAddress(IDev::create("regs"));
  IDev::getRootDev()->addAtAddress(board);
  const std::vector<std::pair<const char *, std::string> > cases = {
      {"/regs", "regs: not found in the root device; absolute paths start at the root device's children: "},
      {"/rootmis/regs",
       "rootmis: not found in the root device; nearest: rootmiss; absolute paths start at the root "
       "device's children: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    try {
      IPath::create(c.first);
      ADD_FAILURE();
    } catch (NotFoundError &e) {
      EXPECT_EQ(e.getInfo().compare(0, c.second.size(), c.second), 0) << e.getInfo();
      EXPECT_NE(e.getInfo().find("rootmiss", c.second.size()), std::string::npos) << e.getInfo();
    }
  }
}

TEST_F(Hierarchy, UpParentAndTail)
{
  Path p = lookup("dev/sub");
  EXPECT_STREQ(p->parent()->getName(), "dev");
  EXPECT_STREQ(p->tail()->getName(), "sub");
  // up() removes the last level and returns it, so the path itself gets shorter.
  Child c = p->up();
  EXPECT_STREQ(c->getName(), "sub");
  EXPECT_EQ(p->toString(), "/dev[0-1]");
  // With one level left there is no parent, although the path still has an origin.
  EXPECT_FALSE(p->parent());
  p->up();
  EXPECT_TRUE(p->empty());
  // Going up from an empty path returns null and raises nothing, so a caller can loop until it
  // gets null.
  EXPECT_FALSE(p->up());
  EXPECT_FALSE(p->tail());
  EXPECT_FALSE(p->parent());
  // An empty path counts one element, the neutral value for the product taken when paths are
  // joined.
  EXPECT_EQ(p->getNelms(), 1u);
  EXPECT_EQ(p->toString(), "");
}

TEST_F(Hierarchy, JoiningPathsMultipliesCounts)
{
  Path head = lookup("dev[0-1]");
  // Looked up from dev, the device at which head ends. A join needs this: the second path must
  // start where the first one stops. The count is then 2 * 3 = 6.
  Path rest = dev->findByName("arr[1-3]");
  Path joined = head->concat(rest);
  EXPECT_EQ(joined->toString(), "/dev[0-1]/arr[1-3]");
  EXPECT_EQ(joined->getNelms(), 6u);
  EXPECT_EQ(head->toString(), "/dev[0-1]");  // concat leaves it alone
  // Unlike concat, append changes the path it is called on.
  head->append(rest);
  EXPECT_EQ(head->getNelms(), 6u);
  head->append(IPath::create(dev));  // empty: no change
  EXPECT_EQ(head->toString(), "/dev[0-1]/arr[1-3]");
}

TEST_F(Hierarchy, JoiningPathsThatDoNotMeetSaysWhereEachStandsAndNothingChanges)
{
  Path p = lookup("arr");
  Path q = dev->findByName("my-reg");
  Address foreign = boost::dynamic_pointer_cast<CDevImpl>(sub)->getAddress("x");
  CompositePathIterator it(&p);
  const std::vector<std::pair<std::function<void()>, std::string> > joins = {
      {[&] { p->append(q); }, "/my-reg starts at dev, not at arr, where /arr[0-3] ends"},
      {[&] { p->concat(q); }, "/my-reg starts at dev, not at arr, where /arr[0-3] ends"},
      {[&] { impl(p)->append(foreign, 0, -1); }, "/arr[0-3] ends at arr, but x is a child of sub"},
      {[&] { it.append(q); }, "/my-reg starts at dev, not at arr, the level the walk stands on"},
  };
  for (const auto &j : joins)
    expectError<InvalidPathError>(j.first, j.second);
  EXPECT_EQ(p->toString(), "/arr[0-3]");
  EXPECT_STREQ(it->c_p_->getName(), "arr");
}

TEST_F(Hierarchy, EmptyPathIsReRootedByVerifyAtTail)
{
  Path p = IPath::create();
  // More than a query: an empty path takes over the origin of its argument. It started at the
  // root, and afterwards a path that begins at dev can be appended.
  EXPECT_TRUE(p->verifyAtTail(IPath::create(dev)));
  EXPECT_EQ(p->origin().get(), dev->isHub().get());
  p->append(dev->findByName("my-reg"));
  EXPECT_EQ(p->toString(), "/my-reg");
}

TEST_F(Hierarchy, ClearAndOriginChecks)
{
  Path p = lookup("dev/sub");
  p->clear(sub->isHub());
  EXPECT_TRUE(p->empty());
  EXPECT_EQ(p->findByName("x")->toString(), "/x");
  p->clear();
  EXPECT_STREQ(p->origin()->getName(), "ROOT");

  // A hub that is no device.
  struct ForeignHub : IHub {
    const char *getName() const override { return "foreign"; }
    uint64_t getSize() const override { return 0; }
    const char *getDescription() const override { return ""; }
    Hub isHub() const override { return Hub(); }
    Path findByName(const char *) const override { return Path(); }
    Child getChild(const char *) const override { return Child(); }
    Children getChildren() const override { return Children(); }
  };
  Hub notADev(new ForeignHub());
  expectError<InternalError>([&] { IPath::create(notADev); }, "ConstDevImpl not a Hub???");
  expectError<InternalError>([&] { p->clear(notADev); }, "Hub is not a DevImpl???");
}

TEST_F(Hierarchy, PathsAreCountedAndCopiesAreIndependent)
{
  // The counter covers the living paths of the whole process, so the test compares differences.
  // Inside the block exactly two more may exist, the path and its clone; a leaked temporary would
  // show up here.
  int32_t before = PathImpl::sh_ocnt_().get();
  {
    Path p = lookup("dev/sub");
    Path c = p->clone();
    EXPECT_EQ(PathImpl::sh_ocnt_().get(), before + 2);
    c->up();
    EXPECT_EQ(p->toString(), "/dev[0-1]/sub");
  }
  EXPECT_EQ(PathImpl::sh_ocnt_().get(), before);
}

TEST(PathEntry, NormalisesTheRange)
{
  Dev d = IDev::create("d");
  d->addAtAddress(IField::create("a"), 4);
  Address a = boost::dynamic_pointer_cast<CDevImpl>(d)->getAddress("a");
  struct Case {
    int from, to, f, t;
  } cases[] = {{-3, -1, 0, 3}, {2, 9, 2, 3}, {7, 1, 3, 3}, {2, 1, 2, 2}, {1, 2, 1, 2}};
  for (const Case &c : cases) {
    PathEntry e(a, c.from, c.to, 2);
    EXPECT_EQ(e.idxf_, c.f);
    EXPECT_EQ(e.idxt_, c.t);
    // The last constructor argument is the count from the levels before, multiplied by the size of
    // the clipped range: {2, 9} becomes 2 to 3 and gives 2 * 2 = 4.
    EXPECT_EQ(e.nelmsLeft_, 2u * (c.t - c.f + 1));
  }
  // Without an address there is nothing to clip against, so whatever range is asked for, the entry
  // holds the empty one, 0 to -1.
  PathEntry marker(Address(), -4, 5, 1);
  EXPECT_EQ(marker.idxf_, 0);
  EXPECT_EQ(marker.idxt_, -1);
}

TEST_F(Hierarchy, IteratorOnEmptyPathIsAtEnd)
{
  Path p = IPath::create(dev);
  CompositePathIterator it(&p);
  EXPECT_TRUE(it.atEnd());
  EXPECT_EQ(it.getNelmsLeft(), 1u);
  EXPECT_EQ(it.getNelmsRight(), 1u);
}

TEST_F(Hierarchy, IteratorWalksTailToOriginAccumulatingCounts)
{
  Path p = lookup("dev[0-1]/arr[0-3]");
  CompositePathIterator it(&p);
  EXPECT_STREQ(it->c_p_->getName(), "arr");
  EXPECT_EQ(it.getNelmsRight(), 1u);
  CompositePathIterator before = it++;
  EXPECT_STREQ(before->c_p_->getName(), "arr");
  EXPECT_STREQ(it->c_p_->getName(), "dev");
  // The right count covers the levels already passed, not the current one: 1 at the start, 4 after
  // "arr", and 4 * 2 = 8 after "dev".
  EXPECT_EQ(it.getNelmsRight(), 4u);
  ++it;
  EXPECT_TRUE(it.atEnd());
  EXPECT_EQ(it.getNelmsRight(), 8u);
  // The walk goes only towards the origin; both decrement forms exist but raise an error.
  EXPECT_THROW(--it, InternalError);
  EXPECT_THROW(it--, InternalError);
}

TEST_F(Hierarchy, IteratorOverJoinedPathsResumesTheEarlierPath)
{
  Path p = lookup("dev[0-1]/sub");
  Path q = sub->findByName("x");
  // The typed null pointer ends the list of paths. The walk begins at the tail of the last path
  // given.
  CompositePathIterator it(&p, &q, static_cast<Path *>(nullptr));
  EXPECT_STREQ(it->c_p_->getName(), "x");
  // The left count covers the earlier paths still waiting, not the one being walked. It is 2 * 1 =
  // 2 while q is walked and falls to 1 once p itself is.
  EXPECT_EQ(it.getNelmsLeft(), p->getNelms());
  ++it;
  EXPECT_STREQ(it->c_p_->getName(), "sub");
  EXPECT_EQ(it.getNelmsLeft(), 1u);
  ++it;
  EXPECT_STREQ(it->c_p_->getName(), "dev");
  ++it;
  EXPECT_TRUE(it.atEnd());
  EXPECT_EQ(it.getNelmsRight(), 2u);
}

TEST_F(Hierarchy, IteratorJoinChecksTheJunction)
{
  Path p = lookup("dev[0-1]/arr");
  CompositePathIterator it(&p);
  it.append(IPath::create(dev));  // empty: nothing happens
  EXPECT_STREQ(it->c_p_->getName(), "arr");
  // An empty path is no valid concatenation, although append accepts it and does nothing.
  EXPECT_FALSE(it.validConcatenation(IPath::create(dev)));
  Path wrong = dev->findByName("my-reg");
  // The iterator stands on "arr", while this path starts at dev, one level further up.
  EXPECT_FALSE(it.validConcatenation(wrong));
  EXPECT_THROW(it.append(wrong), InvalidPathError);

  // An ended iterator walks again from the tail of the joined path.
  ++it;
  ++it;
  ASSERT_TRUE(it.atEnd());
  // The path refused above is accepted now, since an ended iterator has no current level that the
  // new path would have to meet.
  it.append(wrong);
  EXPECT_FALSE(it.atEnd());
  EXPECT_STREQ(it->c_p_->getName(), "my-reg");
}

TEST_F(Hierarchy, IteratorDumpListsLevelsFromTheTail)
{
  Path p = lookup("dev[0-1]/arr[0-3]");
  CompositePathIterator it(&p);
  EXPECT_EQ(dumped(it), "arr[0-3]<dev[0-1]<\n");
  EXPECT_STREQ(it->c_p_->getName(), "arr");  // dump walks a copy
}

TEST(PathIterator, ManyJoinedPathsWalkInOrderAndCopiesAreIndependent)
{
  // A chain d0 > d1 > ... > d7, walked as seven one-level paths joined
  // together: more suspended positions than the iterator keeps inline.
  const int N = 8;
  std::vector<Dev> devs;
  for (int i = 0; i < N; ++i)
    devs.push_back(IDev::create(("d" + std::to_string(i)).c_str()));
  for (int i = N - 2; i >= 0; --i)
    devs[i]->addAtAddress(devs[i + 1], 2);
  std::vector<Path> parts;
  for (int i = 0; i < N - 1; ++i)
    parts.push_back(devs[i]->findByName(("d" + std::to_string(i + 1)).c_str()));

  CompositePathIterator it(&parts[0]);
  for (int i = 1; i < N - 1; ++i)
    it.append(parts[i]);
  EXPECT_EQ(it.getNelmsLeft(), 64u);
  CompositePathIterator copy(it);
  for (int i = N - 1; i >= 1; --i) {
    ASSERT_FALSE(copy.atEnd());
    EXPECT_EQ(copy->c_p_->getName(), "d" + std::to_string(i));
    ++copy;
  }
  EXPECT_TRUE(copy.atEnd());
  EXPECT_EQ(copy.getNelmsRight(), 128u);
  EXPECT_STREQ(it->c_p_->getName(), "d7");
  EXPECT_EQ(it.getNelmsRight(), 1u);
}

TEST(PathCounts, SelectionsOfMoreThan32BitElementsAreRefused)
{
  // 65536 devices of 65536 registers: 2^32 elements would wrap to 0 and pass
  // every buffer-size check.
  Dev top = IDev::create("top");
  Dev dev = IDev::create("dev");
  dev->addAtAddress(IField::create("arr"), 65536);
  top->addAtAddress(dev, 65536);
  expectError<InvalidPathError>([&] { top->findByName("dev/arr"); }, "arr would select more than 4294967295 elements");
  EXPECT_EQ(top->findByName("dev/arr[0-65534]")->getNelms(), 65536u * 65535u);

  Path head = top->findByName("dev");
  Path rest = dev->findByName("arr");
  const std::string tooMany = "/arr[0-65535] joined to /dev[0-65535] would select more than 4294967295 elements";
  expectError<InvalidPathError>([&] { head->append(rest); }, tooMany);
  expectError<InvalidPathError>([&] { head->concat(rest); }, tooMany);
  EXPECT_EQ(head->toString(), "/dev[0-65535]");
  CompositePathIterator it(&head);
  expectError<InvalidPathError>([&] { it.append(rest); },
                                "/arr[0-65535] after dev would select more than 4294967295 elements");
}
