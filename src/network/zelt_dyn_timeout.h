#ifndef ZELT_DYN_TIMEOUT_H
#define ZELT_DYN_TIMEOUT_H

// The adaptive time-out of the register-protocol client: instead of the
// user's fixed time-out, a wait for a reply lasts 4 times the measured
// average round trip. The average is an exponential moving average (weight
// 1/64 per sample) kept in fixed point, scaled by 64. Every expired wait
// makes the time-out grow by about 11 %, never below 5 ms, and never beyond a
// ceiling of EXPIRY_CEIL_FACTOR times the time-out right after a reset (or
// the 5 ms floor if that is larger): under sustained loss above about 13 %
// per attempt expiries outweigh the replies, and without a ceiling the waits
// would grow without bound. Round trips actually measured are not capped.
// The user's time-out only seeds the average, at construction and after an
// operation failed for good. A plain value: the owner serialises all calls.

#include <stdint.h>
#include <time.h>

#include "zelt_api_timeout.h"

class DynTimeout {
 public:
  // The average is stored scaled by 2^AVG_SHFT.
  static const uint64_t AVG_SHFT = 6;
  // The time-out in use is the average times 2^MARG_SHFT.
  static const uint64_t MARG_SHFT = 2;
  // Floor of the time-out in use after an expired wait.
  static const uint64_t CAP_US = 5000;
  // Expiries raise the time-out in use to at most this many times the larger
  // of 4 x the nominal time-out and CAP_US.
  static const uint64_t EXPIRY_CEIL_FACTOR = 4;

 private:
  CTimeout maxRndTrip_;
  uint64_t avgRndTrip_;  // microseconds << AVG_SHFT
  CTimeout lastUpdate_;  // CLOCK_MONOTONIC time of the last recomputation
  CTimeout dynTimeout_;  // the time-out in use
  uint64_t expiryCeil_;  // largest A an expiry leads to, set by reset

 public:
  explicit DynTimeout(const CTimeout &iniv);

  // Restarts from the nominal time-out iniv: the time-out in use becomes
  // 4 * iniv, the largest round trip 0, and the ceiling for expiries follows
  // from iniv.
  void reset(const CTimeout &iniv);
  // Records a round trip that started at 'then' and ended at 'now' (two
  // readings of one clock).
  void update(const struct timespec *now, const struct timespec *then);
  // Records that a wait with the time-out in use expired; the time-out
  // grows, but not beyond the ceiling (nor falls when it is already there).
  void relax();
  // Recomputes the time-out in use from the average. Raises IOError
  // "clock_gettime failed! :" with the system text when the monotonic clock
  // fails.
  void setLastUpdate();
  // The same, at the monotonic time now (a caller that has just read it).
  void setLastUpdate(const struct timespec &now);

  const CTimeout &get() const { return dynTimeout_; }
  const CTimeout *getp() const { return &dynTimeout_; }
  const CTimeout &getMaxRndTrip() const { return maxRndTrip_; }
  CTimeout getAvgRndTrip() const;
  // The largest time-out in use that expiries alone can lead to.
  CTimeout getExpiryCeiling() const;
};

#endif
