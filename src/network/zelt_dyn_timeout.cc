#include "zelt_dyn_timeout.h"

#include <errno.h>

#include "zelt_error.h"

static const long NS_PER_S = 1000000000L;

// A is raised to at least this after an expired wait: CAP_US as a time-out
// in use.
static const uint64_t MIN_AVG_AFTER_EXPIRY = DynTimeout::CAP_US << (DynTimeout::AVG_SHFT - DynTimeout::MARG_SHFT);

DynTimeout::DynTimeout(const CTimeout &iniv)
    : maxRndTrip_(-1, 0), avgRndTrip_(0), lastUpdate_(-1, 0), dynTimeout_(-1, 0), expiryCeil_(0)
{
  reset(iniv);
}

void DynTimeout::reset(const CTimeout &iniv)
{
  maxRndTrip_ = CTimeout(0, 0);
  avgRndTrip_ = iniv.getUs() << AVG_SHFT;
  uint64_t base = avgRndTrip_ > MIN_AVG_AFTER_EXPIRY ? avgRndTrip_ : MIN_AVG_AFTER_EXPIRY;
  expiryCeil_ = base * EXPIRY_CEIL_FACTOR;
  setLastUpdate();
}

void DynTimeout::setLastUpdate()
{
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now))
    throw IOError("clock_gettime failed! :", errno);
  setLastUpdate(now);
}

void DynTimeout::setLastUpdate(const struct timespec &now)
{
  lastUpdate_.set(now);
  dynTimeout_.set(avgRndTrip_ >> (AVG_SHFT - MARG_SHFT));
}

static bool longer(const struct timespec &a, const struct timespec &b)
{
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void DynTimeout::update(const struct timespec *now, const struct timespec *then)
{
  struct timespec r;
  r.tv_sec = now->tv_sec - then->tv_sec;
  r.tv_nsec = now->tv_nsec - then->tv_nsec;
  if (r.tv_nsec < 0) {
    r.tv_nsec += NS_PER_S;
    r.tv_sec -= 1;
  }
  if (longer(r, maxRndTrip_.tv_))
    maxRndTrip_.set(r);
  avgRndTrip_ = avgRndTrip_ - (avgRndTrip_ >> AVG_SHFT) + CTimeout(r).getUs();
  // The round trip ended at now: no second clock reading.
  setLastUpdate(*now);
}

void DynTimeout::relax()
{
  uint64_t d = dynTimeout_.getUs();
  uint64_t grown = avgRndTrip_ - (avgRndTrip_ >> AVG_SHFT) + 2 * d;
  if (grown < MIN_AVG_AFTER_EXPIRY)
    grown = MIN_AVG_AFTER_EXPIRY;
  // Each expiry adds about 7/64 of A, each reply takes off 1/64: without the
  // ceiling, a link that loses more than about one attempt in eight would
  // make every wait longer than the last, up to seconds. Round trips that
  // were measured may have taken A above the ceiling; an expiry keeps it.
  if (grown > expiryCeil_)
    grown = avgRndTrip_ > expiryCeil_ ? avgRndTrip_ : expiryCeil_;
  avgRndTrip_ = grown;
  setLastUpdate();
}

CTimeout DynTimeout::getAvgRndTrip() const
{
  return CTimeout(avgRndTrip_ >> AVG_SHFT);
}

CTimeout DynTimeout::getExpiryCeiling() const
{
  return CTimeout(expiryCeil_ >> (AVG_SHFT - MARG_SHFT));
}
