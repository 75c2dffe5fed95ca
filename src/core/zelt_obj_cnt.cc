/*
 * Keeps object counts in a global linked list that each counter joins when constructed; the totals
 * walk it and add up each counter's distance from its expected statics.
 */
#include "zelt_obj_cnt.h"

#include <stdio.h>
#include <stdlib.h>

std::atomic<ZeltObjCounter *> ZeltObjCounter::LH::lh_(nullptr);

ZeltObjCounter::ZeltObjCounter(const char *name, uint32_t statics)
    : cnt_(0), statics_(statics), name_(name), next_(nullptr)
{
  next_ = lh(this);
}

ZeltObjCounter *ZeltObjCounter::lh(ZeltObjCounter *c)
{
  // Null only reads the head; a counter becomes the new head and gets the old one back as its
  // next_.
  if (!c)
    return LH::lh_.load();
  return LH::lh_.exchange(c);
}

static uint32_t leakedOf(const ZeltObjCounter *c)
{
  // Too few objects count as well: 0 objects with 1 static give 1.
  return static_cast<uint32_t>(llabs(static_cast<long long>(c->get()) - c->getStatics()));
}

uint32_t ZeltObjCounter::getSum()
{
  uint32_t sum = 0;
  for (ZeltObjCounter *c = lh(nullptr); c; c = c->next_)
    sum += leakedOf(c);
  return sum;
}

uint32_t ZeltObjCounter::report(bool verbose)
{
  uint32_t total = 0;
  for (ZeltObjCounter *c = lh(nullptr); c; c = c->next_) {
    uint32_t d = leakedOf(c);
    if (d != 0 || verbose) {
      printf("Module '%s': remaining objects: %u, statics %u\n", c->name_, static_cast<unsigned>(c->get()),
             c->statics_);
      total += d;
    }
  }
  printf("Object Counter: Total %u obj leaked\n", total);
  return total;
}
