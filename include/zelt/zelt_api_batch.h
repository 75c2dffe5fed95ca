#ifndef ZELT_API_BATCH_H
#define ZELT_API_BATCH_H

/// @file
/// Many scattered reads and writes at once: a batch collects them and runs
/// them together, several at a time on each register address and every
/// address at the same time.

#include <boost/shared_ptr.hpp>
#include <stdint.h>

#include "zelt_api_user.h"

class IBatch;
class IBatchItem;

/// Shared handle of a batch.
typedef boost::shared_ptr<IBatch> Batch;
/// Shared handle of one read or write of a batch.
typedef boost::shared_ptr<IBatchItem> BatchItem;

/// One read or write of a batch: its outcome once the batch has run it.
class IBatchItem {
 public:
  /// True once a dispatch has run the item.
  virtual bool isDone() const = 0;
  /// True when the item ran and raised an error.
  virtual bool failed() const = 0;
  /// The number of elements read or written, as getVal or setVal returned
  /// it. Raises the item's own error when it failed, and InvalidArgError
  /// "Batch: the item has not been dispatched yet" before it ran.
  virtual unsigned getCount() const = 0;
  /// Raises the item's own error when it failed (InvalidArgError as
  /// getCount before it ran); returns when it succeeded.
  virtual void check() const = 0;
  virtual ~IBatchItem() {}
};

/// A list of reads and writes that dispatch() runs together. Each is the
/// getVal or setVal form of the same arguments: the buffers (and the
/// texts) belong to the caller and must stay valid until dispatch()
/// returns; the range is copied. Items that touch the same bytes of one
/// register address, at least one of them a write, run one after the other
/// in the order they were added; all others may run at the same time.
/// A batch may be filled and dispatched again; a dispatch runs the items
/// added since the previous one.
class IBatch {
 public:
  /// Adds getVal(values, nelms, range).
  virtual BatchItem read(ScalVal_RO val, uint64_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds getVal(values, nelms, range).
  virtual BatchItem read(ScalVal_RO val, uint32_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds getVal(values, nelms, range).
  virtual BatchItem read(ScalVal_RO val, uint16_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds getVal(values, nelms, range).
  virtual BatchItem read(ScalVal_RO val, uint8_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds getVal(strings, nelms, range).
  virtual BatchItem read(ScalVal_RO val, CString *strings, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds setVal(values, nelms, range).
  virtual BatchItem write(ScalVal_WO val, uint64_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds setVal(values, nelms, range).
  virtual BatchItem write(ScalVal_WO val, uint32_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds setVal(values, nelms, range).
  virtual BatchItem write(ScalVal_WO val, uint16_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds setVal(values, nelms, range).
  virtual BatchItem write(ScalVal_WO val, uint8_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds setVal(strings, nelms, range).
  virtual BatchItem write(ScalVal_WO val, const char **strings, unsigned nelms, IndexRange *range = 0) = 0;
  /// Adds setVal(value, range): one value for every selected element.
  virtual BatchItem write(ScalVal_WO val, uint64_t value, IndexRange *range = 0) = 0;
  /// Adds setVal(string, range): one text for every selected element.
  virtual BatchItem write(ScalVal_WO val, const char *string, IndexRange *range = 0) = 0;
  /// The number of items waiting for the next dispatch.
  virtual unsigned size() const = 0;
  /// Runs every item added since the last dispatch and waits until all have
  /// run. After all were tried, raises the error of the first item (in the
  /// order added) that failed; every item keeps its own outcome.
  virtual void dispatch() = 0;
  virtual ~IBatch() {}

  /// An empty batch.
  static Batch create();
};

#endif
