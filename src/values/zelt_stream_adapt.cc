#include "zelt_stream_adapt.h"

Stream IStream::create(Path p)
{
  return check_interface<StreamAdapt, ConstEntryImpl>(p, " holds no entry");
}

// A stream moves one block of the caller's size; memory-mapped arrays would
// move one block per selected element, past the end of the caller's buffer.
static void requireOneElement(const Path &p)
{
  if (p->getNelms() != 1)
    throw InvalidArgError("Stream: the path must select exactly one element");
}

int64_t CStreamAdapt::read(uint8_t *buf, uint64_t size, CTimeout timeout, uint64_t off)
{
  requireOneElement(p_);
  CompositePathIterator it(&p_);
  CReadArgs args;
  args.cacheable_ = ie_->getCacheable();
  args.dst_ = buf;
  args.nbytes_ = static_cast<unsigned>(size);
  args.off_ = off;
  args.timeout_ = timeout;
  return static_cast<int64_t>(it->c_p_->read(&it, &args));
}

int64_t CStreamAdapt::write(uint8_t *buf, uint64_t size, CTimeout timeout)
{
  requireOneElement(p_);
  CompositePathIterator it(&p_);
  CWriteArgs args;
  args.cacheable_ = ie_->getCacheable();
  args.src_ = buf;
  args.off_ = 0;
  args.nbytes_ = static_cast<unsigned>(size);
  args.msk1_ = args.mskn_ = 0;
  args.timeout_ = timeout;
  return static_cast<int64_t>(it->c_p_->write(&it, &args));
}
