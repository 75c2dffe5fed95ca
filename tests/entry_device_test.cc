// Entries, devices, placement, cache attributes, visitors and the counters.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "expect_error.h"
#include "printed.h"
#include "zelt_hub.h"
#include "zelt_path.h"

namespace {

// Records the names of visited entries, marking devices with a 'D:' prefix.
class Recorder : public IVisitor {
 public:
  // Names in the order of the visits, so a test can compare the whole traversal with one vector.
  std::vector<std::string> seen;
  void visit(Field f) override { seen.push_back(f->getName()); }
  void visit(Dev d) override { seen.push_back(std::string("D:") + d->getName()); }
};

}  // namespace

// Each parameter pairs a name with whether IField::create must accept it.
class NameCheck : public ::testing::TestWithParam<std::pair<const char *, bool>> {};

TEST_P(NameCheck, AcceptsOnlyLettersDigitsUnderscoreAndDash)
{
  const char *name = GetParam().first;
  if (GetParam().second) {
    EXPECT_NO_THROW(IField::create(name));
  } else {
    SCOPED_TRACE(name);
    expectError<InvalidIdentError>([&] { IField::create(name); }, name);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, NameCheck,
                         ::testing::Values(std::make_pair("reg_1", true), std::make_pair("a-b", true),
                                           std::make_pair("X9", true), std::make_pair("", true),
                                           std::make_pair("a.b", false), std::make_pair("a b", false),
                                           std::make_pair("a/b", false), std::make_pair("a[0]", false)),
                         [](const ::testing::TestParamInfo<std::pair<const char *, bool>> &i) {
                           // The characters that make a name invalid are spelled out.
                           std::string spelled;
                           for (const char *c = i.param.first; *c; ++c) {
                             switch (*c) {
                               case '-':
                                 spelled += " dash ";
                                 break;
                               case '.':
                                 spelled += " dot ";
                                 break;
                               case ' ':
                                 spelled += " space ";
                                 break;
                               case '/':
                                 spelled += " slash ";
                                 break;
                               case '[':
                                 spelled += " open ";
                                 break;
                               case ']':
                                 spelled += " close ";
                                 break;
                               default:
                                 spelled += *c;
                             }
                           }
                           return caseName(spelled.empty() ? "empty" : spelled, i.param.second ? "valid" : "invalid");
                         });

// A new field has an empty description rather than a null one, and its cache attribute is still
// undecided.
TEST(Entry, CreateDescribesItself)
{
  Field f = IField::create("f", 8);
  EXPECT_STREQ(f->getName(), "f");
  EXPECT_EQ(f->getSize(), 8u);
  EXPECT_STREQ(f->getDescription(), "");
  EXPECT_FALSE(f->isHub());
  f->setDescription(std::string("status register"));
  EXPECT_STREQ(f->getDescription(), "status register");
  EXPECT_EQ(f->getCacheable(), IField::UNKNOWN_CACHEABLE);
}

// Until a field is placed, the last attribute set wins; compare the next test, where placement
// ends this freedom.
TEST(Entry, UnplacedFieldChangesCacheAttributeFreely)
{
  Field f = IField::create("f");
  f->setCacheable(IField::NOT_CACHEABLE);
  f->setCacheable(IField::WB_CACHEABLE);
  EXPECT_EQ(f->getCacheable(), IField::WB_CACHEABLE);
}

TEST(Entry, PlacedFieldTakesAttributeOnceThenRefuses)
{
  Dev d = IDev::create("d");
  d->setCacheable(IField::UNKNOWN_CACHEABLE);
  Field f = IField::create("f");
  d->addAtAddress(f);
  EXPECT_EQ(f->getCacheable(), IField::UNKNOWN_CACHEABLE);
  f->setCacheable(IField::NOT_CACHEABLE);
  expectError<ConfigurationError>([&] { f->setCacheable(IField::WT_CACHEABLE); },
                                  "Configuration Error - cannot modify attached device");
  EXPECT_EQ(f->getCacheable(), IField::NOT_CACHEABLE);
  f->setDescription("still allowed");
  EXPECT_STREQ(f->getDescription(), "still allowed");
}

TEST(Entry, CloneCopiesEverythingButTheLock)
{
  Dev d = IDev::create("d");
  Field f = IField::create("f", 3);
  f->setDescription("desc");
  f->setCacheable(IField::WB_CACHEABLE);
  // Placing f locks it, which makes the difference between original and copy visible: the copy
  // belongs to no device and starts unlocked.
  d->addAtAddress(f);
  EntryImpl copy = CShObj::clone(f->getSelf());
  EXPECT_STREQ(copy->getName(), "f");
  EXPECT_EQ(copy->getSize(), 3u);
  EXPECT_STREQ(copy->getDescription(), "desc");
  EXPECT_EQ(copy->getCacheable(), IField::WB_CACHEABLE);
  EXPECT_TRUE(f->getSelf()->getLocked());
  EXPECT_FALSE(copy->getLocked());
}

TEST(Device, ChildrenComeInByteWiseNameOrder)
{
  Dev d = IDev::create("d");
  for (const char *n : {"b", "a", "B"})
    d->addAtAddress(IField::create(n));
  Children c = d->getChildren();
  ASSERT_EQ(c->size(), 3u);
  EXPECT_STREQ((*c)[0]->getName(), "B");
  EXPECT_STREQ((*c)[1]->getName(), "a");
  EXPECT_STREQ((*c)[2]->getName(), "b");
  EXPECT_FALSE(d->getChild("nope"));
  EXPECT_EQ(d->getChildren()->size(), 3u);
  EXPECT_EQ(d->getChild("a")->getOwner().get(), d->isHub().get());
}

TEST(Device, SameFieldInTwoDevicesButOnlyOnceInEach)
{
  Dev d1 = IDev::create("d1"), d2 = IDev::create("d2");
  Field f = IField::create("f");
  d1->addAtAddress(f);
  d2->addAtAddress(f);
  expectError<DuplicateNameError>([&] { d1->addAtAddress(f, 2); }, "f");
  EXPECT_EQ(d1->getChild("f")->getNelms(), 1u);
}

// Each device kind places a child through its own addAtAddress; memory-mapped
// arrays of any length fit with stride 0.
const std::vector<std::pair<const char *, std::function<Dev(Field, unsigned)>>> PLACEMENTS = {
    {"plain",
     [](Field f, unsigned n) {
       Dev d = IDev::create("d");
       d->addAtAddress(f, n);
       return d;
     }},
    {"memory-mapped",
     [](Field f, unsigned n) {
       MMIODev d = IMMIODev::create("d", 16);
       // Offset 0 and stride 0 put all elements on the same 4 bytes, so even 2147483647 of them
       // fit into the 16-byte device.
       d->addAtAddress(f, 0, n, 0);
       return Dev(d);
     }},
    {"memory-mapped, as a plain device",
     [](Field f, unsigned n) {
       // Holding the device as a Dev selects the addAtAddress that takes only a field and a count,
       // so this row checks the count through the general interface.
       Dev d = IMMIODev::create("d", 16);
       d->addAtAddress(f, n);
       return d;
     }},
    {"memory", [](Field f, unsigned n) {
       MemDev d = IMemDev::create("d", 16);
       d->addAtAddress(f, n);
       return Dev(d);
     }}};

TEST(Device, EveryKindRefusesElementCountsThatIndexingCannotReach)
{
  for (const auto &place : PLACEMENTS) {
    // Zero is below the range, 0x80000000 is 2147483648 and so just one above it, and 0xFFFFFFFF
    // is the largest 32-bit count.
    for (unsigned n : {0u, 0x80000000u, 0xFFFFFFFFu}) {
      // A new field for each attempt keeps a lock or attribute left by one attempt from showing up
      // in the next.
      Field fifo = IField::create("fifo", 4);
      expectError<InvalidArgError>([&] { place.second(fifo, n); },
                                   "fifo: element count " + std::to_string(n) + " not in 1..2147483647");
      // Refused before anything else happened: the field is still free.
      EXPECT_EQ(fifo->getCacheable(), IField::UNKNOWN_CACHEABLE) << place.first;
      EXPECT_FALSE(boost::dynamic_pointer_cast<CEntryImpl>(fifo)->getLocked()) << place.first;
    }
  }
}

TEST(Device, EveryKindIndexesTheLargestElementCount)
{
  for (const auto &place : PLACEMENTS) {
    // With 2147483647 elements the indices run from 0 to 2147483646. A path without an index
    // covers the whole array, one with an index a single element.
    Dev d = place.second(IField::create("fifo", 4), 0x7fffffff);
    EXPECT_EQ(d->findByName("fifo")->getNelms(), 0x7fffffffu) << place.first;
    EXPECT_EQ(d->findByName("fifo[5]")->getNelms(), 1u) << place.first;
    EXPECT_EQ(d->findByName("fifo[2147483646]")->toString(), "/fifo[2147483646]") << place.first;
  }
}

// The device's own attribute is never set here, so the WT_CACHEABLE that u receives is the default
// of a new device. A field decided before placement keeps its value.
TEST(Device, AttributeIsHandedDownUnlessDecided)
{
  Dev top = IDev::create("top");
  Field undecided = IField::create("u");
  Field decided = IField::create("n");
  decided->setCacheable(IField::NOT_CACHEABLE);
  top->addAtAddress(undecided);
  top->addAtAddress(decided);
  EXPECT_EQ(undecided->getCacheable(), IField::WT_CACHEABLE);
  EXPECT_EQ(decided->getCacheable(), IField::NOT_CACHEABLE);
}

// The tree is top (NOT_CACHEABLE) over sub (undecided), and sub holds inner (WB_CACHEABLE, with y)
// and lone (undecided, with x). It is built from the bottom up, so attributes must also reach
// entries that were placed earlier.
TEST(Device, AttributeReachesContentsThroughTheirOwnContainer)
{
  // sub is WB and holds x (undecided); sub2 is undecided and holds y.
  Dev top = IDev::create("top");
  top->setCacheable(IField::NOT_CACHEABLE);
  Dev sub = IDev::create("sub");
  sub->setCacheable(IField::UNKNOWN_CACHEABLE);
  Dev inner = IDev::create("inner");
  inner->setCacheable(IField::WB_CACHEABLE);
  Field x = IField::create("x"), y = IField::create("y");
  sub->addAtAddress(inner);  // sub undecided: inner keeps WB
  Dev lone = IDev::create("lone");
  // As a new device, lone would otherwise give x WT_CACHEABLE at once, and nothing would be left
  // for top to decide.
  lone->setCacheable(IField::UNKNOWN_CACHEABLE);
  lone->addAtAddress(x);  // nothing decided yet
  inner->addAtAddress(y);
  sub->addAtAddress(lone);
  EXPECT_EQ(x->getCacheable(), IField::UNKNOWN_CACHEABLE);
  // This one placement decides sub, then lone, then x. It stops at inner, which is already
  // decided, so y keeps the WB_CACHEABLE it took from inner.
  top->addAtAddress(sub);
  EXPECT_EQ(sub->getCacheable(), IField::NOT_CACHEABLE);
  EXPECT_EQ(lone->getCacheable(), IField::NOT_CACHEABLE);
  EXPECT_EQ(x->getCacheable(), IField::NOT_CACHEABLE);
  EXPECT_EQ(inner->getCacheable(), IField::WB_CACHEABLE);
  EXPECT_EQ(y->getCacheable(), IField::WB_CACHEABLE);
}

TEST(Device, ContentsPlacedWhileTheirDeviceWasUndecidedTakeItsAttributeAtItsNextPlacement)
{
  // d is placed and still undecided when y goes in, then decided: placing
  // it again hands its attribute down to y; placing top into the root after
  // everything below it is decided changes nothing.
  Dev p = IDev::create("p"), d = IDev::create("d"), q = IDev::create("q");
  p->setCacheable(IField::UNKNOWN_CACHEABLE);
  d->setCacheable(IField::UNKNOWN_CACHEABLE);
  p->addAtAddress(d);
  Field y = IField::create("y");
  d->addAtAddress(y);
  d->setCacheable(IField::WB_CACHEABLE);
  EXPECT_EQ(y->getCacheable(), IField::UNKNOWN_CACHEABLE);
  q->addAtAddress(d);
  EXPECT_EQ(y->getCacheable(), IField::WB_CACHEABLE);
  Field z = IField::create("z");
  d->addAtAddress(z);
  EXPECT_EQ(z->getCacheable(), IField::WB_CACHEABLE);
}

TEST(Device, RefusesToBePlacedIntoItselfOrBelowItself)
{
  Dev a = IDev::create("a"), b = IDev::create("b"), c = IDev::create("c");
  b->addAtAddress(c);
  a->addAtAddress(b);
  for (auto pair : {std::make_pair(a, a), std::make_pair(c, a), std::make_pair(b, a)}) {
    SCOPED_TRACE(std::string(pair.second->getName()) + " into " + pair.first->getName());
    expectError<ConfigurationError>([&] { pair.first->addAtAddress(pair.second); },
                                    "Configuration Error: a device cannot be placed into itself or below itself");
  }
  EXPECT_FALSE(c->getChild("a"));
  EXPECT_FALSE(a->getSelf()->getLocked());
  // Sharing is not a cycle: the same device may sit in two places.
  Dev d = IDev::create("d");
  d->addAtAddress(c);
  a->addAtAddress(d);
}

TEST(Device, CannotBeCloned)
{
  Dev d = IDev::create("d");
  expectError<InternalError>([&] { CShObj::clone(boost::dynamic_pointer_cast<CDevImpl>(d)); }, "Clone NotImplemented");
}

// The tree for these tests is d holding f and s, with x inside s. Each test gets its own fixture
// and so its own tree.
class Traversal : public ::testing::Test {
 protected:
  Dev d = IDev::create("d");
  Dev s = IDev::create("s");
  void SetUp() override
  {
    s->addAtAddress(IField::create("x"));
    d->addAtAddress(s);
    d->addAtAddress(IField::create("f"));
  }
  // A new Recorder for each walk keeps the visits of one walk out of the next.
  std::vector<std::string> walk(IVisitable::RecursionOrder order, int depth)
  {
    Recorder r;
    d->accept(&r, order, depth);
    return r.seen;
  }
};

TEST_F(Traversal, DeviceBeforeContentsOrAfter)
{
  typedef std::vector<std::string> V;
  // In both orders siblings follow their names, f before s. Only the place of a device relative to
  // its own contents changes.
  EXPECT_EQ(walk(IVisitable::RECURSE_DEPTH_AFTER, IVisitable::DEPTH_INDEFINITE), V({"D:d", "f", "D:s", "x"}));
  EXPECT_EQ(walk(IVisitable::RECURSE_DEPTH_FIRST, IVisitable::DEPTH_INDEFINITE), V({"f", "x", "D:s", "D:d"}));
}

TEST_F(Traversal, DepthLimitsDescent)
{
  typedef std::vector<std::string> V;
  // The limit counts levels below the starting device: DEPTH_NONE visits d alone, 1 adds f and s
  // but not x. A negative depth such as -5 sets no limit.
  EXPECT_EQ(walk(IVisitable::RECURSE_DEPTH_AFTER, IVisitable::DEPTH_NONE), V({"D:d"}));
  EXPECT_EQ(walk(IVisitable::RECURSE_DEPTH_AFTER, 1), V({"D:d", "f", "D:s"}));
  EXPECT_EQ(walk(IVisitable::RECURSE_DEPTH_AFTER, -5), V({"D:d", "f", "D:s", "x"}));
}

TEST_F(Traversal, DefaultDeviceVisitFallsBackToFieldVisit)
{
  // Only the Field overload is overridden, so devices arrive there too and are recorded without a
  // prefix. The using declaration keeps the Dev overload visible, which the override would
  // otherwise hide.
  struct FieldsOnly : IVisitor {
    std::vector<std::string> seen;
    void visit(Field f) override { seen.push_back(f->getName()); }
    using IVisitor::visit;
  } v;
  d->accept(&v, IVisitable::RECURSE_DEPTH_AFTER);
  EXPECT_EQ(v.seen, std::vector<std::string>({"d", "f", "s", "x"}));
}

// Integers cast to an enumeration from outside (a binding, a file format) may
// hold values the enumeration does not define; every operation that takes
// one refuses them instead of acting on them.
TEST(Enumerations, UndefinedValuesAreRefusedWhereTheyAreTaken)
{
  Field f = IField::create("f");
  Dev d = IDev::create("d");
  MMIODev m = IMMIODev::create("m", 16);
  Recorder r;
  const std::string BYTE_ORDERS = ": must be UNKNOWN, LE or BE";
  const std::string MODES = ": must be RO, WO or RW";
  const std::string CACHEABLES = ": must be UNKNOWN_CACHEABLE, NOT_CACHEABLE, WT_CACHEABLE or WB_CACHEABLE";
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { IMMIODev::create("m", 16, ByteOrder(5)); }, "Invalid byte order 5" + BYTE_ORDERS},
      {[&] { m->addAtAddress(f, 0, 1, 4, ByteOrder(13)); }, "Invalid byte order 13" + BYTE_ORDERS},
      {[] { _setHostByteOrder(ByteOrder(1)); }, "Invalid byte order 1" + BYTE_ORDERS},
      {[] { IIntField::create("i", 8, false, 0, IIntField::Mode(0)); }, "Invalid mode 0" + MODES},
      {[] { IIntField::create("i", 8, false, 0, IIntField::Mode(7)); }, "Invalid mode 7" + MODES},
      {[] { IIntField::IBuilder::create()->mode(IIntField::Mode(4))->build("i"); }, "Invalid mode 4" + MODES},
      {[&] { f->setCacheable(IField::Cacheable(9)); }, "Invalid cacheable attribute 9" + CACHEABLES},
      {[&] { f->setCacheable(IField::Cacheable(-1)); }, "Invalid cacheable attribute -1" + CACHEABLES},
      {[&] { d->accept(&r, IVisitable::RecursionOrder(2)); },
       "Invalid recursion order 2: must be RECURSE_DEPTH_AFTER or RECURSE_DEPTH_FIRST"},
      {[&] { f->accept(&r, IVisitable::RecursionOrder(-1)); },
       "Invalid recursion order -1: must be RECURSE_DEPTH_AFTER or RECURSE_DEPTH_FIRST"},
  };
  for (const auto &c : cases)
    expectError<InvalidArgError>(c.first, c.second);
  // Nothing was stored, placed or visited.
  EXPECT_EQ(hostByteOrder(), LE);
  EXPECT_EQ(f->getCacheable(), IField::UNKNOWN_CACHEABLE);
  EXPECT_FALSE(m->getChild("f"));
  EXPECT_TRUE(r.seen.empty());
}

// The text is '@', the owner's name, ':', the child's name and the element count in brackets.
TEST(Address, DumpShowsOwnerChildAndCount)
{
  Dev d = IDev::create("d");
  d->addAtAddress(IField::create("x"), 4);
  Child c = d->getChild("x");
  std::string s = printed([&](FILE *f) { c->dump(f); });
  EXPECT_EQ(s, "@d:x[4]");
}

TEST(Address, TakesHostByteOrderAndRefusesSecondChild)
{
  Dev d = IDev::create("d");
  d->addAtAddress(IField::create("x"));
  Address a = boost::dynamic_pointer_cast<CDevImpl>(d)->getAddress("x");
  EXPECT_EQ(a->getByteOrder(), hostByteOrder());
  EXPECT_EQ(hostByteOrder(), LE);
  expectError<AddressAlreadyAttachedError>([&] { a->attach(IField::create("y")->getSelf()); }, "y");
}

TEST(Address, UnattachedAddressReportsMissingChild)
{
  DevImpl d = boost::dynamic_pointer_cast<CDevImpl>(IDev::create("d"));
  CAddressImpl a(d->getAKey(), 1);
  expectError<InternalError>([&] { a.getName(); }, "CAddressImpl: child pointer not set");
  EXPECT_FALSE(a.isHub());
}

TEST(Address, CloneBelongsToTheNewOwner)
{
  DevImpl d = boost::dynamic_pointer_cast<CDevImpl>(IDev::create("d"));
  DevImpl e = boost::dynamic_pointer_cast<CDevImpl>(IDev::create("e"));
  d->addAtAddress(IField::create("x"), 3);
  // The copy keeps the child and the count of 3; only the owner changes, from d to e.
  Address copy = d->getAddress("x")->clone(e);
  EXPECT_EQ(copy->getOwnerAsDevImpl(), e);
  EXPECT_EQ(copy->getNelms(), 3u);
  EXPECT_STREQ(copy->getName(), "x");
}

TEST(Address, OwnerGoneRaisesBadWeakPtr)
{
  Child c;
  {
    Dev d = IDev::create("d");
    d->addAtAddress(IField::create("x"));
    // The child outlives the block but does not keep its device alive, so once d is gone getOwner
    // has no owner to return and throws.
    c = d->getChild("x");
  }
  EXPECT_THROW(c->getOwner(), boost::bad_weak_ptr);
}

TEST(RootDevice, ExistsFromLoadAndCountsAsStatic)
{
  Dev root = IDev::getRootDev();
  EXPECT_STREQ(root->getName(), "ROOT");
  EXPECT_EQ(root->getSize(), 0u);
  // The root device accounts for the 1 in each counter. As a static object it is left out of
  // getSum, which is why the sum is 0.
  EXPECT_EQ(CShObj::sh_ocnt_().get(), 1);
  EXPECT_EQ(CEntryImpl::sh_ocnt_().get(), 1);
  EXPECT_EQ(ZeltObjCounter::getSum(), 0u);
}

TEST(ObjectCounters, BalanceAfterCreateAndDestroy)
{
  // Comparing with the sum at the start, not with 0, keeps the test independent of objects that
  // exist already. The path must die inside the block too, since it counts as long as it lives.
  uint32_t before = ZeltObjCounter::getSum();
  {
    Dev d = IDev::create("d");
    d->addAtAddress(IField::create("f"), 2);
    Path p = d->findByName("f");
    EXPECT_GT(ZeltObjCounter::getSum(), before);
  }
  EXPECT_EQ(ZeltObjCounter::getSum(), before);
}

TEST(ObjectCounters, ReportPrintsTotalAndOptionallyEveryCounter)
{
  // The texts below contain absolute numbers, so an object left over from elsewhere would spoil
  // them.
  ASSERT_EQ(ZeltObjCounter::getSum(), 0u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ZeltObjCounter::report(false), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Object Counter: Total 0 obj leaked\n");

  ::testing::internal::CaptureStdout();
  ZeltObjCounter::report(true);
  std::string verbose = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(verbose.find("Module 'ShObj': remaining objects: 1, statics 1\n"), std::string::npos);
  EXPECT_NE(verbose.find("Module 'EntryImpl': remaining objects: 1, statics 1\n"), std::string::npos);

  // One live field adds 2 to the total because more than one class counter includes it. EntryImpl
  // goes from 1 to 2 with the root device, and its line is now printed even without the verbose
  // flag.
  Field leak = IField::create("leak");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ZeltObjCounter::report(false), 2u);
  std::string leaked = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(leaked.find("Module 'EntryImpl': remaining objects: 2, statics 1\n"), std::string::npos);
  EXPECT_NE(leaked.find("Object Counter: Total 2 obj leaked\n"), std::string::npos);
}
