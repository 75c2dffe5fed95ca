// Keyed construction, self handles, checked cloning and the object counters.
#include <gtest/gtest.h>

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "zelt_shared_obj.h"

namespace {

// Checks the life cycle of objects built through the CShObj factory: the key handed to
// constructors, the self handle, the start hook, cloning, and the live-object count. The probe
// classes record what they observe while being built, and the tests read those records afterwards.
class Probe : public CShObj {
 public:
  int starts_ = 0;
  bool selfInStart_ = false;

  explicit Probe(Key &k) : CShObj(k) {}
  // Leaves starts_ at its initial 0 instead of copying it, so a clone showing 1 proves that start
  // ran once for the clone itself.
  Probe(const Probe &o, Key &k) : CShObj(o, k) {}
  Probe *clone(Key &k) override { return new Probe(*this, k); }

 protected:
  void start() override
  {
    ++starts_;
    selfInStart_ = getSelfAs<boost::shared_ptr<Probe>>().get() == this;
  }
};

// Does not override clone(): cloning it must be refused.
class NoClone : public Probe {
 public:
  // The inherited clone() would build a plain Probe, losing the derived type.
  explicit NoClone(Key &k) : Probe(k) {}
};

typedef boost::shared_ptr<Probe> ProbeH;
typedef boost::shared_ptr<NoClone> NoCloneH;

}  // namespace

TEST(SharedObject, CreateRunsStartOnceWithSelfHandleSet)
{
  ProbeH p = CShObj::create<ProbeH>();
  EXPECT_EQ(p->starts_, 1);
  EXPECT_TRUE(p->selfInStart_);
  EXPECT_EQ(p->getSelfAs<ProbeH>(), p);
}

TEST(SharedObject, CloneMakesAnIndependentStartedCopy)
{
  ProbeH p = CShObj::create<ProbeH>();
  ProbeH c = CShObj::clone(p);
  EXPECT_NE(c, p);
  EXPECT_EQ(c->starts_, 1);
  EXPECT_EQ(c->getSelfAs<ProbeH>(), c);
}

TEST(SharedObject, CloneWithoutOverrideIsRefusedAndLeavesCountsBalanced)
{
  NoCloneH p = CShObj::create<NoCloneH>();
  // Taken while p is alive, so the refused clone must bring the count back to this value.
  int32_t before = CShObj::sh_ocnt_().get();
  EXPECT_THROW(CShObj::clone(p), CShObj::CloneNotImplementedError);
  EXPECT_EQ(CShObj::sh_ocnt_().get(), before);
}

namespace {
// Asks for its own handle inside its constructor, before the factory set it.
class EagerSelf : public CShObj {
 public:
  std::string error_;
  explicit EagerSelf(Key &k) : CShObj(k)
  {
    try {
      // Caught inside the constructor, so creation still completes and the message can be checked
      // later.
      getSelfAs<boost::shared_ptr<EagerSelf>>();
    } catch (const boost::bad_weak_ptr &e) {
      error_ = e.what();
    }
  }
};
}  // namespace

TEST(SharedObject, SelfHandleInsideConstructorRaisesBadWeakPtr)
{
  boost::shared_ptr<EagerSelf> p = CShObj::create<boost::shared_ptr<EagerSelf>>();
  EXPECT_EQ(p->error_, "tr1::bad_weak_ptr");
}

TEST(SharedObject, CopiedKeyTakesOverValidity)
{
  struct KeyProbe : CShObj {
    bool sourceValid_, copyValid_;
    explicit KeyProbe(Key &k) : CShObj(k)
    {
      // Copying moves validity: the source key turns invalid and the copy becomes the valid one.
      // Both flags are stored because the keys are not reachable after construction.
      Key copy(k);
      sourceValid_ = k.isValid();
      copyValid_ = copy.isValid();
    }
  };
  boost::shared_ptr<KeyProbe> p = CShObj::create<boost::shared_ptr<KeyProbe>>();
  EXPECT_FALSE(p->sourceValid_);
  EXPECT_TRUE(p->copyValid_);
}

TEST(SharedObject, CountersBalanceAfterCreateAndDestroy)
{
  // Compare with a starting count rather than zero, since other objects may be alive.
  int32_t before = CShObj::sh_ocnt_().get();
  {
    ProbeH a = CShObj::create<ProbeH>();
    ProbeH b = CShObj::clone(a);
    EXPECT_EQ(CShObj::sh_ocnt_().get(), before + 2);
  }
  EXPECT_EQ(CShObj::sh_ocnt_().get(), before);
}
