// The adaptive time-out: fixed-point average, expiry growth with its floor,
// and reset, on the figures that pin the arithmetic down.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zelt_dyn_timeout.h"

namespace {

struct timespec at(time_t s, long ns)
{
  struct timespec t;
  t.tv_sec = s;
  t.tv_nsec = ns;
  return t;
}

// Feeds a round trip of us microseconds.
void roundTrip(DynTimeout *d, uint64_t us)
{
  struct timespec then = at(100, 0);
  struct timespec now = at(100 + us / 1000000, (us % 1000000) * 1000);
  d->update(&now, &then);
}

struct Case {
  std::string what;
  CTimeout nominal;
  void (*steps)(DynTimeout *);
  uint64_t timeoutUs;  // time-out in use
  uint64_t avgUs;
  uint64_t maxUs;
};

const Case cases[] = {
    {"fresh 1000us", CTimeout(uint64_t(1000)), [](DynTimeout *) {}, 4000, 1000, 0},
    {"fresh 0us does not block", CTimeout(uint64_t(0)), [](DynTimeout *) {}, 0, 0, 0},
    // A = 80000 after the floor.
    {"0us then one expiry", CTimeout(uint64_t(0)), [](DynTimeout *d) { d->relax(); }, 5000, 1250, 0},
    // A = 64000 - 1000 + 200 = 63200.
    {"one 200us sample", CTimeout(uint64_t(1000)), [](DynTimeout *d) { roundTrip(d, 200); }, 3950, 987, 200},
    // A = 64000 - 1000 + 8000 = 71000, below the floor of 80000.
    {"one expiry meets the floor", CTimeout(uint64_t(1000)), [](DynTimeout *d) { d->relax(); }, 5000, 1250, 0},
    // A = 128000 - 2000 + 16000 = 142000.
    {"one expiry above the floor", CTimeout(uint64_t(2000)), [](DynTimeout *d) { d->relax(); }, 8875, 2218, 0},
    // A = 160000000.
    {"nominal 2.5s", CTimeout(2, 500000000), [](DynTimeout *) {}, 10000000, 2500000, 0},
    {"round trip across a second boundary", CTimeout(uint64_t(0)),
     [](DynTimeout *d) {
       struct timespec then = at(5, 900000000), now = at(6, 100000000);
       d->update(&now, &then);
     },
     12500, 3125, 200000},
    {"largest sample is kept", CTimeout(uint64_t(1000)),
     [](DynTimeout *d) {
       roundTrip(d, 300);
       roundTrip(d, 900);
       roundTrip(d, 100);
     },
     // A = 64000 -> 63300 -> 63211 -> 62324.
     3895, 973, 900},
    {"reset forgets average and maximum", CTimeout(uint64_t(1000)),
     [](DynTimeout *d) {
       roundTrip(d, 50000);
       d->relax();
       d->reset(CTimeout(uint64_t(250)));
     },
     1000, 250, 0},
};

void PrintTo(const Case &c, std::ostream *os)
{
  *os << c.what;
}

class DynTimeoutFigures : public testing::TestWithParam<Case> {};

TEST_P(DynTimeoutFigures, GiveTheTimeoutAverageAndMaximum)
{
  const Case &c = GetParam();
  DynTimeout d(c.nominal);
  c.steps(&d);
  EXPECT_EQ(d.get().getUs(), c.timeoutUs);
  EXPECT_EQ(&d.get(), d.getp());
  EXPECT_EQ(d.getAvgRndTrip().getUs(), c.avgUs);
  EXPECT_EQ(d.getMaxRndTrip().getUs(), c.maxUs);
}

INSTANTIATE_TEST_SUITE_P(Table, DynTimeoutFigures, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) {
                           std::string name;
                           for (char ch : info.param.what)
                             if (isalnum(static_cast<unsigned char>(ch)))
                               name += ch;
                           return name;
                         });

TEST(DynTimeout, RepeatedExpiriesGrowByAboutAnEighthAndSamplesPullBack)
{
  DynTimeout d(CTimeout(uint64_t(10000)));
  uint64_t previous = d.get().getUs();
  for (int i = 0; i < 5; ++i) {
    d.relax();
    uint64_t now = d.get().getUs();
    EXPECT_GT(now, previous * 110 / 100);
    EXPECT_LT(now, previous * 112 / 100);
    previous = now;
  }
  // Steady 100us round trips bring the time-out to 4 x 100us.
  for (int i = 0; i < 2000; ++i)
    roundTrip(&d, 100);
  EXPECT_NEAR(400.0, static_cast<double>(d.get().getUs()), 10.0);
}

// One attempt in three expires, the others get a 200us reply: expiries
// outweigh the replies, and the time-out in use would grow without bound.
TEST(DynTimeout, SustainedLossStopsAtTheCeiling)
{
  DynTimeout d(CTimeout(uint64_t(1000)));
  // 4 x the larger of 4 x 1000us and the 5000us floor.
  EXPECT_EQ(d.getExpiryCeiling().getUs(), 20000u);
  uint64_t largest = 0;
  for (int i = 0; i < 30000; ++i) {
    if (i % 3 == 0)
      d.relax();
    else
      roundTrip(&d, 200);
    largest = std::max<uint64_t>(largest, d.get().getUs());
  }
  EXPECT_EQ(largest, 20000u);
  // Replies alone bring it back.
  for (int i = 0; i < 2000; ++i)
    roundTrip(&d, 200);
  EXPECT_NEAR(800.0, static_cast<double>(d.get().getUs()), 20.0);
}

TEST(DynTimeout, MeasuredRoundTripsAboveTheCeilingSurviveAnExpiry)
{
  DynTimeout d(CTimeout(uint64_t(1000)));
  for (int i = 0; i < 2000; ++i)
    roundTrip(&d, 10000);
  uint64_t measured = d.get().getUs();
  EXPECT_GT(measured, 39000u);
  d.relax();
  EXPECT_EQ(d.get().getUs(), measured);
  // The ceiling follows the nominal time-out of the last reset.
  d.reset(CTimeout(uint64_t(10000)));
  EXPECT_EQ(d.getExpiryCeiling().getUs(), 160000u);
}

}  // namespace
