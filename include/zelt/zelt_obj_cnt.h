#ifndef ZELT_OBJ_CNT_H
#define ZELT_OBJ_CNT_H

/// @file
/// Live-object counters, one per kind of object, chained into one
/// process-wide list so that a host program can print a leak report
/// (ZeltObjCounter::report, typically at exit once its handles are gone).
/// Installed with the public headers, which include it.

#include <atomic>
#include <stdint.h>

/// The live-object counter of one kind of object.
class ZeltObjCounter {
  std::atomic<int32_t> cnt_;
  uint32_t statics_;
  const char *name_;
  ZeltObjCounter *next_;

 public:
  /// Holds the head of the list of all counters.
  class LH {
    static std::atomic<ZeltObjCounter *> lh_;
    friend class ZeltObjCounter;
  };

  /// A counter named name, of which statics objects are expected to live until
  /// exit (they do not count as leaks); chains itself into the list.
  ZeltObjCounter(const char *name, uint32_t statics = 0);
  ZeltObjCounter(const ZeltObjCounter &) = delete;
  ZeltObjCounter &operator=(const ZeltObjCounter &) = delete;

  /// With a counter: makes it the head and returns the previous head;
  /// with a null argument: returns the current head.
  static ZeltObjCounter *lh(ZeltObjCounter *c);

  /// Counts one more live object.
  void operator++() { cnt_.fetch_add(1, std::memory_order_relaxed); }
  /// Counts one object fewer.
  void operator--() { cnt_.fetch_sub(1, std::memory_order_relaxed); }

  /// Expects n more objects to live until exit.
  void addStatics(uint32_t n) { statics_ += n; }
  /// The number of live objects.
  int32_t get() const { return cnt_.load(std::memory_order_relaxed); }
  /// The number of objects expected to live until exit.
  uint32_t getStatics() const { return statics_; }
  /// The kind of object counted.
  const char *getName() const { return name_; }
  /// The next counter of the list; null after the last.
  ZeltObjCounter *getNext() const { return next_; }

  /// Sum over all counters of |count - statics|.
  static uint32_t getSum();
  /// Prints the leak report on standard output: one line per counter that
  /// differs from its statics (every counter when verbose), then the total.
  /// Returns the number of leaked objects.
  static uint32_t report(bool verbose = false);
};

#endif
