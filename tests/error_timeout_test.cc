// The error family's texts and the time-out arithmetic.
#include <gtest/gtest.h>

#include <errno.h>

#include <functional>
#include <vector>

#include "expect_error.h"
#include "zelt_api_builder.h"
#include "zelt_api_timeout.h"
#include "zelt_api_user.h"
#include "zelt_error.h"

// The overloads taking a path put its text first and append the second argument as given, so a
// separator such as ": " must come from the caller. The root device's own name is not part of the
// text.
TEST(Errors, PathErrorsStartWithThePathsText)
{
  Dev top = IDev::create("errors_top");
  top->addAtAddress(IField::create("leaf"));
  Path p = IPath::create(top)->findByName("leaf");
  EXPECT_EQ(InvalidPathError(p, " starts elsewhere").getInfo(), "/leaf starts elsewhere");
  EXPECT_EQ(NotDevError(p, ": not a device").getInfo(), "/leaf: not a device");
  EXPECT_EQ(InterfaceNotImplementedError(p, " is not a command").getInfo(), "/leaf is not a command");
  EXPECT_EQ(NotFoundError("reg").getInfo(), "reg");
}

// Every class is a std::exception whose what() is its info text, so that a
// handler of std::exception neither misses the library's errors nor loses
// their text.
TEST(Errors, EveryClassIsAStandardExceptionTellingItsInfo)
{
  // The path made by IPath::create() without arguments must add no text of its own, or the check
  // of the first character below would fail.
  const std::vector<std::function<void()> > raise = {
      [] { throw ConfigurationError("c"); },
      [] { throw InvalidArgError("c"); },
      [] { throw InvalidIdentError("c"); },
      [] { throw InternalError("c"); },
      [] { throw InternalError("c", EBADF); },
      [] { throw AddressAlreadyAttachedError("c"); },
      [] { throw DuplicateNameError("c"); },
      [] { throw InvalidPathError("c"); },
      [] { throw InvalidPathError(IPath::create(), "c"); },
      [] { throw NotFoundError("c"); },
      [] { throw NotDevError("c"); },
      [] { throw NotDevError(IPath::create(), "c"); },
      [] { throw InterfaceNotImplementedError(IPath::create(), "c"); },
      [] { throw ConversionError("c"); },
      [] { throw AddrOutOfRangeError("c"); },
      [] { throw IOError("c"); },
      [] { throw IOError("c", EBADF); },
      [] { throw BadStatusError("c", 3); },
      [] { throw IntrError("c"); },
      [] { throw DescriptionError("c"); },
  };
  for (size_t i = 0; i < raise.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      raise[i]();
      ADD_FAILURE();
    } catch (const std::exception &e) {
      const ZELTError *z = dynamic_cast<const ZELTError *>(&e);
      // Leaves the test here if the cast gave null, since the next lines dereference z.
      ASSERT_NE(z, nullptr);
      EXPECT_STREQ(e.what(), z->getInfo().c_str());
      // Only the first character is compared because the forms with an errno append more, as in
      // "c: Bad file descriptor".
      EXPECT_EQ(z->getInfo().compare(0, 1, "c"), 0);
    }
  }
}

TEST(Errors, SystemErrorsJoinTextAndStrerror)
{
  EXPECT_EQ(InternalError("sem_init", ENOMEM).getInfo(), "sem_init: Cannot allocate memory");
  // The joining ": " is added without looking at the text, so one that already ends in a colon
  // shows two.
  EXPECT_EQ(IOError("read:", EBADF).getInfo(), "read:: Bad file descriptor");
}

TEST(Errors, BadStatusKeepsStatusAcrossCopies)
{
  BadStatusError e("remote status", -5);
  BadStatusError copy = e;
  EXPECT_EQ(copy.getInfo(), "remote status");
  EXPECT_EQ(copy.status_, -5);
  try {
    // The throw copies the object once more; catching the base by reference avoids slicing it.
    throw copy;
  } catch (ZELTError &base) {
    EXPECT_EQ(base.getInfo(), "remote status");
  }
}

static void expectTv(const CTimeout &t, time_t s, long ns)
{
  EXPECT_EQ(t.tv_.tv_sec, s);
  EXPECT_EQ(t.tv_.tv_nsec, ns);
}

TEST(Timeout, ConstructionAndMicroseconds)
{
  // 1500000 us split into 1 s and 500000 us, which is 500000000 ns.
  CTimeout t(uint64_t(1500000));
  expectTv(t, 1, 500000000);
  EXPECT_EQ(t.getUs(), 1500000u);
  // 999999999 is the largest nanosecond part accepted; one more raises the error instead of
  // carrying into the seconds.
  expectTv(CTimeout(0, 999999999), 0, 999999999);
  expectError<InvalidArgError>([&] { CTimeout bad(0, 1000000000); }, "Timeout 'ns' must be < 1E9");
  CTimeout dflt;
  EXPECT_TRUE(dflt.isIndefinite());
  EXPECT_FALSE(dflt.isNone());
  EXPECT_TRUE(TIMEOUT_NONE.isNone());
  EXPECT_TRUE(TIMEOUT_INDEFINITE.isIndefinite());
}

// 600000000 + 500000000 ns is 1100000000, so a second carries and gives 2 s 100000000 ns. Taking
// 500000000 ns away again leaves -400000000, so a second is borrowed: 1 s 600000000 ns.
TEST(Timeout, AdditionAndSubtractionCarry)
{
  CTimeout a(1, 600000000);
  a += CTimeout(0, 500000000);
  expectTv(a, 2, 100000000);
  a -= CTimeout(0, 500000000);
  expectTv(a, 1, 600000000);
}

TEST(Timeout, SpecialValuesInArithmetic)
{
  CTimeout ind;
  ind += CTimeout(5, 0);
  EXPECT_TRUE(ind.isIndefinite());
  ind -= CTimeout(5, 0);
  EXPECT_TRUE(ind.isIndefinite());

  CTimeout a(3, 0);
  a += TIMEOUT_NONE;
  expectTv(a, 3, 0);
  a += TIMEOUT_INDEFINITE;
  EXPECT_TRUE(a.isIndefinite());

  CTimeout b(3, 0);
  // Indefinite wins here too: the result is neither negative nor zero.
  b -= TIMEOUT_INDEFINITE;
  EXPECT_TRUE(b.isIndefinite());
}
