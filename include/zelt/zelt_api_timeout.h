#ifndef ZELT_API_TIMEOUT_H
#define ZELT_API_TIMEOUT_H

// A waiting time in seconds and nanoseconds, with the special values
// "none" (do not wait) and "indefinite" (wait without limit). The same type
// holds absolute deadlines on the clock its user chooses.

#include <stdint.h>
#include <time.h>

class CTimeout {
 public:
  static const time_t INDEFINITE_S = -1;

  struct timespec tv_;

  CTimeout() { setIndefinite(); }
  CTimeout(uint64_t us) { set(us); }
  CTimeout(const struct timespec &ts) { set(ts); }
  // Raises InvalidArgError when ns is above 999999999.
  CTimeout(time_t s, long ns);

  void set(uint64_t us)
  {
    tv_.tv_sec = static_cast<time_t>(us / 1000000);
    tv_.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  }
  void set(const struct timespec &ts) { tv_ = ts; }

  // The indefinite value is not special here: its seconds wrap around.
  uint64_t getUs() const
  {
    return static_cast<uint64_t>(tv_.tv_sec) * 1000000 + static_cast<uint64_t>(tv_.tv_nsec) / 1000;
  }

  void setIndefinite()
  {
    tv_.tv_sec = INDEFINITE_S;
    tv_.tv_nsec = 0;
  }
  bool isIndefinite() const { return tv_.tv_sec == INDEFINITE_S; }
  bool isNone() const { return tv_.tv_sec == 0 && tv_.tv_nsec == 0; }

  CTimeout &operator+=(const CTimeout &rhs);
  CTimeout &operator-=(const CTimeout &rhs);
};

static const CTimeout TIMEOUT_NONE(0, 0);
static const CTimeout TIMEOUT_INDEFINITE;

#endif
