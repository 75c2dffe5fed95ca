#ifndef ZELT_API_TIMEOUT_H
#define ZELT_API_TIMEOUT_H

/// @file
/// A waiting time in seconds and nanoseconds, with the special values
/// "none" (do not wait) and "indefinite" (wait without limit). The same type
/// holds absolute deadlines on the clock its user chooses.

#include <stdint.h>
#include <time.h>

/// A time-out or deadline, with the special values none and indefinite.
class CTimeout {
 public:
  /// The seconds value that marks an indefinite time-out.
  static const time_t INDEFINITE_S = -1;

  /// Seconds and nanoseconds.
  struct timespec tv_;

  /// An indefinite time-out.
  CTimeout() { setIndefinite(); }
  /// A time-out of us microseconds (0: none).
  CTimeout(uint64_t us) { set(us); }
  /// The time ts.
  CTimeout(const struct timespec &ts) { set(ts); }
  /// s seconds and ns nanoseconds; raises InvalidArgError when ns is above 999999999.
  CTimeout(time_t s, long ns);

  /// Sets us microseconds.
  void set(uint64_t us)
  {
    tv_.tv_sec = static_cast<time_t>(us / 1000000);
    tv_.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  }
  /// Sets the time ts.
  void set(const struct timespec &ts) { tv_ = ts; }

  /// The time in microseconds. The indefinite value is not special here: its
  /// seconds wrap around.
  uint64_t getUs() const
  {
    return static_cast<uint64_t>(tv_.tv_sec) * 1000000 + static_cast<uint64_t>(tv_.tv_nsec) / 1000;
  }

  /// Makes the time-out indefinite.
  void setIndefinite()
  {
    tv_.tv_sec = INDEFINITE_S;
    tv_.tv_nsec = 0;
  }
  /// True for the indefinite time-out.
  bool isIndefinite() const { return tv_.tv_sec == INDEFINITE_S; }
  /// True for a time-out of zero: do not wait.
  bool isNone() const { return tv_.tv_sec == 0 && tv_.tv_nsec == 0; }

  /// Adds rhs; an indefinite side makes the sum indefinite.
  CTimeout &operator+=(const CTimeout &rhs);
  /// Subtracts rhs; an indefinite side makes the difference indefinite.
  CTimeout &operator-=(const CTimeout &rhs);
};

/// Do not wait.
static const CTimeout TIMEOUT_NONE(0, 0);
/// Wait without limit.
static const CTimeout TIMEOUT_INDEFINITE;

#endif
