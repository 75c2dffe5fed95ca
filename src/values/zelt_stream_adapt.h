#ifndef ZELT_STREAM_ADAPT_H
#define ZELT_STREAM_ADAPT_H

// The stream adapter: byte transfers through a path, without conversion.

#include "zelt_entry_adapt.h"

class CStreamAdapt;
typedef boost::shared_ptr<CStreamAdapt> StreamAdapt;

// Hands byte transfers to the tail address of its path as they are.
class CStreamAdapt : public IEntryAdapt, public virtual IStream {
 public:
  CStreamAdapt(Key &k, Path p, ConstEntryImpl e) : IEntryAdapt(k, p, e) {}

  // Sizes above 32 bits are cut to 32 bits.
  virtual int64_t read(uint8_t *buf, uint64_t size, CTimeout timeout = TIMEOUT_INDEFINITE, uint64_t off = 0) override;
  virtual int64_t write(uint8_t *buf, uint64_t size, CTimeout timeout = TIMEOUT_INDEFINITE) override;
};

#endif
