#ifndef ZELT_BATCH_H
#define ZELT_BATCH_H

// Batches of scalar reads and writes: each item is the ordinary getVal or
// setVal call, run by a pool of library workers. Items are grouped by the
// register address that carries them; up to that address's window of them
// run at once, and items on the same bytes of one address, at least one a
// write, run in the order they were added. Items that reach no register
// address (memory devices) run on the dispatching thread.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "zelt_address.h"
#include "zelt_api_batch.h"

class CBatchItemImpl;
typedef boost::shared_ptr<CBatchItemImpl> BatchItemImpl;

class CBatchItemImpl : public IBatchItem {
  std::function<unsigned()> call_;  // the getVal or setVal; dropped once run
  std::atomic<bool> done_;
  unsigned count_;
  std::exception_ptr error_;

 public:
  // Where the item lands: the register address that carries it (null:
  // none, the item runs on the dispatching thread) and the bytes [lo_,
  // hi_) of that address's entry it may touch.
  const IAddress *address_;
  uint64_t lo_;
  uint64_t hi_;
  bool write_;

  CBatchItemImpl(std::function<unsigned()> call, Path path, const IndexRange *range, bool write);

  // Runs the call once, keeping its result or its error.
  void run();
  // Ends the item without running it, with error.
  void abandon(std::exception_ptr error);
  // True when the two items must keep their order: the same bytes of one
  // address, at least one of them a write.
  bool conflictsWith(const CBatchItemImpl &earlier) const;
  // True when this write covers every byte the other item touches.
  bool covers(const CBatchItemImpl &other) const;
  const std::exception_ptr &error() const { return error_; }

  virtual bool isDone() const override;
  virtual bool failed() const override;
  virtual unsigned getCount() const override;
  virtual void check() const override;
};

class CBatchImpl : public IBatch {
  mutable std::mutex mtx_;  // guards pending_: items may be added while another thread dispatches
  std::vector<BatchItemImpl> pending_;

  BatchItem add(std::function<unsigned()> call, const IScalVal_Base &val, const IndexRange *range, bool write);
  template <typename V, typename T>
  BatchItem addRead(V val, T *values, unsigned nelms, const IndexRange *range);
  template <typename V, typename T>
  BatchItem addWrite(V val, T *values, unsigned nelms, const IndexRange *range);

 public:
  virtual BatchItem read(ScalVal_RO val, uint64_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem read(ScalVal_RO val, uint32_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem read(ScalVal_RO val, uint16_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem read(ScalVal_RO val, uint8_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem read(ScalVal_RO val, CString *strings, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem write(ScalVal_WO val, uint64_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem write(ScalVal_WO val, uint32_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem write(ScalVal_WO val, uint16_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem write(ScalVal_WO val, uint8_t *values, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem write(ScalVal_WO val, const char **strings, unsigned nelms, IndexRange *range = 0) override;
  virtual BatchItem write(ScalVal_WO val, uint64_t value, IndexRange *range = 0) override;
  virtual BatchItem write(ScalVal_WO val, const char *string, IndexRange *range = 0) override;
  virtual unsigned size() const override;
  virtual void dispatch() override;

  // How many items of one register address run at once; the items beyond
  // them wait.
  static unsigned windowOf(const IAddress *address);
};

#endif
