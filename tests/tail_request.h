#ifndef ZELT_TESTS_TAIL_REQUEST_H
#define ZELT_TESTS_TAIL_REQUEST_H

// Raw requests sent the way value adapters send them: an iterator standing
// on the tail of a path hands the request to the tail's address, which
// routes it from there.

#include "zelt_path.h"

inline uint64_t readTail(Path p, CReadArgs *args)
{
  CompositePathIterator it(&p);
  return it->c_p_->read(&it, args);
}

inline uint64_t writeTail(Path p, CWriteArgs *args)
{
  CompositePathIterator it(&p);
  return it->c_p_->write(&it, args);
}

// nbytes per element at byte offset off, the other fields left at their
// defaults.
inline uint64_t readTail(Path p, unsigned nbytes, uint8_t *dst, uint64_t off = 0)
{
  CReadArgs args;
  args.dst_ = dst;
  args.nbytes_ = nbytes;
  args.off_ = off;
  return readTail(p, &args);
}

inline uint64_t writeTail(Path p, unsigned nbytes, const uint8_t *src, uint8_t msk1 = 0, uint8_t mskn = 0,
                          uint64_t off = 0)
{
  CWriteArgs args;
  args.src_ = src;
  args.nbytes_ = nbytes;
  args.off_ = off;
  args.msk1_ = msk1;
  args.mskn_ = mskn;
  return writeTail(p, &args);
}

#endif
