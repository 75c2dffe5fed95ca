/*
 * Arithmetic on seconds and nanoseconds that carries or borrows one second as needed; an
 * indefinite operand makes the result indefinite.
 */
#include "zelt_api_timeout.h"

#include "zelt_error.h"

static const long NS_PER_S = 1000000000L;

CTimeout::CTimeout(time_t s, long ns)
{
  if (ns > NS_PER_S - 1)
    throw InvalidArgError("Timeout 'ns' must be < 1E9");
  tv_.tv_sec = s;
  tv_.tv_nsec = ns;
}

CTimeout &CTimeout::operator+=(const CTimeout &rhs)
{
  if (rhs.isNone() || isIndefinite())
    return *this;
  if (rhs.isIndefinite()) {
    *this = rhs;
    return *this;
  }
  tv_.tv_sec += rhs.tv_.tv_sec;
  tv_.tv_nsec += rhs.tv_.tv_nsec;
  // One carry is enough: 0.7 s + 0.6 s gives 1300000000 ns, stored as 1 s and 300000000 ns.
  if (tv_.tv_nsec > NS_PER_S - 1) {
    tv_.tv_sec += 1;
    tv_.tv_nsec -= NS_PER_S;
  }
  return *this;
}

CTimeout &CTimeout::operator-=(const CTimeout &rhs)
{
  if (isIndefinite())
    return *this;
  if (rhs.isIndefinite()) {
    *this = rhs;
    return *this;
  }
  tv_.tv_sec -= rhs.tv_.tv_sec;
  // Borrows a second: 2.1 s - 0.4 s becomes 1 s and 100000000 + 600000000 ns.
  if (tv_.tv_nsec < rhs.tv_.tv_nsec) {
    tv_.tv_sec -= 1;
    tv_.tv_nsec += NS_PER_S - rhs.tv_.tv_nsec;
  } else {
    tv_.tv_nsec -= rhs.tv_.tv_nsec;
  }
  return *this;
}
