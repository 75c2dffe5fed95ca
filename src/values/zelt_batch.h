#ifndef ZELT_BATCH_H
#define ZELT_BATCH_H

// Batches of scalar reads and writes. Items are grouped by the register
// address that carries them, and items on the same bytes of one address, at
// least one a write, run in the order they were added. A read of one
// element into integers is deferred: its request is routed on a worker that
// runs the address's deferred reads, which the address keeps in flight
// together within its window from that one thread, and its values are
// converted when the reply is in. The other items (writes, texts, arrays,
// reads the address cannot defer) are the ordinary getVal or setVal call,
// run by a pool of library workers, up to the address's window of them at
// once. Items that reach no register address (memory devices) run on the
// dispatching thread.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/optional.hpp>

#include "zelt_address.h"
#include "zelt_api_batch.h"
#include "zelt_sval.h"

class CBatchItemImpl;
typedef boost::shared_ptr<CBatchItemImpl> BatchItemImpl;

class CBatchItemImpl : public IBatchItem {
 public:
  // A read into integers, as the batch may defer it: the value, the
  // caller's buffer and the size of its elements.
  struct ReadForm {
    ScalVal_RO handle;  // keeps val alive
    const CScalVal_ROAdapt *val;
    uint8_t *buf;
    unsigned nelms;
    unsigned elsz;
    boost::optional<IndexRange> range;
  };

 private:
  std::function<unsigned()> call_;  // the getVal or setVal; dropped once run
  std::atomic<bool> done_;
  unsigned count_;
  std::exception_ptr error_;
  std::unique_ptr<ReadForm> readForm_;  // null: the item is never deferred
  // Whether the deferred read has been routed: by whichever thread claims
  // it first (UNROUTED to ROUTING); once ROUTED, transfer_ is its transfer
  // (null: it cannot be deferred).
  enum Routing { UNROUTED, ROUTING, ROUTED };
  std::atomic<int> routing_;
  IDeferredTransfer *transfer_;
  std::unique_ptr<CScalValRead> deferredRead_;
  CDeferral deferral_;

  IDeferredTransfer *routeDeferred();
  // Claims the routing, or waits until the thread that claimed it is done;
  // true when claimed.
  bool claimRouting();
  void end();

 public:
  // Where the item lands: the register address that carries it (null:
  // none, the item runs on the dispatching thread) and the bytes [lo_,
  // hi_) of that address's entry it may touch.
  IAddress *address_;
  uint64_t lo_;
  uint64_t hi_;
  bool write_;

 private:
  bool deferrable_;

 public:
  CBatchItemImpl(std::function<unsigned()> call, Path path, const IndexRange *range, bool write,
                 std::unique_ptr<ReadForm> readForm = nullptr);

  // Runs the call once, keeping its result or its error.
  void run();
  // Ends the item without running it, with error.
  void abandon(std::exception_ptr error);
  // True when the item is a read that its register address may defer; set
  // once made.
  bool deferrable() const { return deferrable_; }
  // Routes the read deferred, unless another thread does or did: routing
  // sends nothing, so a thread may do it ahead of the item's turn.
  void prepare();
  // The one transfer its register address took for the deferred read,
  // routed now unless prepared; null when the read cannot be deferred (more
  // than one element or transfer, refused, or an error that the ordinary
  // call then raises again): nothing has been sent and the item is to run.
  IDeferredTransfer *deferRead();
  // Ends the deferred read: its values converted, or its error kept.
  void endDeferred(const std::exception_ptr &error);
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

  BatchItem add(std::function<unsigned()> call, const IScalVal_Base &val, const IndexRange *range, bool write,
                std::unique_ptr<CBatchItemImpl::ReadForm> readForm = nullptr);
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
