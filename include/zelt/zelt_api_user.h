#ifndef ZELT_API_USER_H
#define ZELT_API_USER_H

// What a user of a finished hierarchy needs: entries, children, hubs, paths,
// and the value, stream and command interfaces that read and write through
// a path.

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <stdint.h>
#include <stdio.h>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "zelt_api_timeout.h"
#include "zelt_error.h"
#include "zelt_obj_cnt.h"  // ZeltObjCounter::report, the leak report for host programs

class IEntry;
class IChild;
class IHub;
class IPath;

typedef boost::shared_ptr<const IEntry> Entry;
typedef boost::shared_ptr<const IChild> Child;
typedef boost::shared_ptr<const IHub> Hub;
typedef boost::shared_ptr<std::vector<Child> > Children;
typedef boost::shared_ptr<IPath> Path;
typedef boost::shared_ptr<const std::string> CString;

// Anything with a name, a size in bytes and a description.
class IEntry {
 public:
  // What an entry is, so that a program walking a hierarchy need not guess.
  enum Kind : int {
    OTHER_ENTRY = 0,    // an implementation of the interfaces that the library did not make
    PLAIN_FIELD = 1,    // IField::create: bytes without a conversion
    INT_FIELD = 2,      // IIntField
    COMMAND_FIELD = 3,  // ICommandField and the commands derived from it
    PLAIN_DEV = 4,      // IDev::create, and the root device
    MMIO_DEV = 5,       // IMMIODev
    MEM_DEV = 6,        // IMemDev
    NETWORK_DEV = 7     // INoQvlDev
  };

  virtual const char *getName() const = 0;
  virtual uint64_t getSize() const = 0;
  virtual const char *getDescription() const = 0;
  // The entry seen as a container of children; empty when it is no device.
  virtual Hub isHub() const = 0;
  // What the entry is; a child, a value or a command tells the kind of the
  // entry it stands for. Entries the library did not make say OTHER_ENTRY
  // unless they override this.
  virtual Kind getKind() const { return OTHER_ENTRY; }
  virtual ~IEntry() {}
};

// The figures a register client or a stream endpoint keeps (the numbers its
// dump prints), as (name, value) pairs in the order of the dump. Times are
// in microseconds.
//   register client: port, protocolVersion, timeoutUs (nominal),
//     dynamicTimeoutUs (in use), maxRoundTripUs, avgRoundTripUs, retryLimit,
//     retriedOps, writes, reads (operations that succeeded), virtualChannel;
//     replies this channel dropped: foreignReplies (another transaction's
//     identifier), malformedReplies (short or of the wrong size), queueFull;
//     datagrams its stack dropped, counted for all channels of the port:
//     unroutable, receiveBufferFull.
//   stream endpoint: port, frameWindowSize, fragWindowSize, timeoutUs (for an
//     incomplete frame); reassembly: fragsAccepted, framesAccepted,
//     badHeaderDrops, oldFrameDrops, newFrameDrops, oldFragDrops,
//     newFragDrops, duplicateFragDrops, duplicateLastSeen, noLastSeen,
//     oqueueFullDrops, evictedFrames, incompleteDrops, emptyDrops,
//     timedOutFrames, pastLastDrops; reads: framesRead, timeouts (reads that
//     found no frame), shortFrames (frames not longer than the read's
//     offset), cutFrames (frames longer than the read's buffer); datagrams
//     lost before reassembly: receiveBufferFull, inputQueueFull.
class Statistics : public std::vector<std::pair<std::string, uint64_t> > {
 public:
  // The value of the figure called name; raises NotFoundError carrying the
  // name when there is none.
  uint64_t get(const char *name) const;
};

// One placement of an entry into a device.
class IChild : public virtual IEntry {
 public:
  // How the placement reaches its entry's data: decided by the device the
  // entry was placed into and, in a network device, by how it was placed.
  enum AddressKind : int {
    PLAIN_ADDRESS = 0,    // passes requests on: a plain device, or a network device's placement without a protocol
    MMIO_ADDRESS = 1,     // at an offset of a memory-mapped device
    MEM_ADDRESS = 2,      // in the buffer of a memory device
    REGISTER_CLIENT = 3,  // behind the register protocol (INoQvlDev::addAtAddress with a version)
    STREAM_ENDPOINT = 4   // a data stream (INoQvlDev::addAtStream)
  };

  virtual Hub getOwner() const = 0;
  virtual unsigned getNelms() const = 0;
  virtual void dump(FILE *f) const = 0;
  virtual void dump() const = 0;
  virtual AddressKind getAddressKind() const = 0;
  // The statistics of a register client or stream endpoint, read without
  // waiting for its operations; empty for any other placement.
  virtual Statistics getStatistics() const = 0;
  virtual ~IChild() {}
};

// A container of children that can be looked up by name or path text.
class IHub : public virtual IEntry {
 public:
  virtual Path findByName(const char *path) const = 0;
  virtual Child getChild(const char *name) const = 0;
  virtual Children getChildren() const = 0;
  virtual ~IHub() {}
};

// A route from an origin device down through child placements, each level
// with the range of array elements it selects.
class IPath {
 public:
  // A copy of this path extended by the levels the text names.
  virtual Path findByName(const char *text) const = 0;
  // Removes the last level and returns it; empty on an empty path.
  virtual Child up() = 0;
  virtual bool empty() const = 0;
  virtual void clear() = 0;
  virtual void clear(Hub origin) = 0;
  virtual Hub origin() const = 0;
  virtual Hub parent() const = 0;
  virtual Child tail() const = 0;
  virtual std::string toString() const = 0;
  virtual void dump(FILE *f) const = 0;
  // True when p starts where this path ends; re-roots an empty path.
  virtual bool verifyAtTail(Path p) = 0;
  virtual void append(Path p) = 0;
  virtual Path concat(Path p) const = 0;
  virtual Path clone() const = 0;
  // Number of elements the whole path selects.
  virtual unsigned getNelms() const = 0;
  virtual ~IPath() {}

  static Path create();
  static Path create(const char *text);
  static Path create(Hub origin);
};

class IEnum;
class IScalVal_RO;
class IScalVal_WO;
class IScalVal;
class IStream;
class ICommand;

typedef boost::shared_ptr<IEnum> Enum;
typedef boost::shared_ptr<IScalVal_RO> ScalVal_RO;
typedef boost::shared_ptr<IScalVal_WO> ScalVal_WO;
typedef boost::shared_ptr<IScalVal> ScalVal;
typedef boost::shared_ptr<IStream> Stream;
typedef boost::shared_ptr<ICommand> Command;

// A mapping between the values of an integer field and names. The library
// provides no implementation; callers supply their own.
class IEnum {
 public:
  typedef std::pair<CString, uint64_t> Item;

  // What an iterator of a concrete enumeration can do, applied to the
  // iterator object kept in an iterator's inline storage.
  class IIterImpl {
   public:
    virtual void copy(void *to, const void *from) const = 0;
    virtual void destroy(void *it) const = 0;
    virtual void increment(void *it) const = 0;
    virtual Item deref(const void *it) const = 0;
    virtual bool equal(const void *a, const void *b) const = 0;
    virtual ~IIterImpl() {}
  };

  // Iterator over the items: holds any copyable iterator of at most
  // STORAGE_SIZE bytes inline, so iterating never touches the heap.
  class iterator {
   public:
    static constexpr size_t STORAGE_SIZE = 32;

   private:
    alignas(std::max_align_t) unsigned char storage_[STORAGE_SIZE];
    const IIterImpl *ops_;

    template <typename It>
    class Ops : public IIterImpl {
      static It *as(void *p) { return static_cast<It *>(p); }
      static const It *as(const void *p) { return static_cast<const It *>(p); }

     public:
      void copy(void *to, const void *from) const override { new (to) It(*as(from)); }
      void destroy(void *it) const override { as(it)->~It(); }
      void increment(void *it) const override { ++*as(it); }
      Item deref(const void *it) const override { return **as(it); }
      bool equal(const void *a, const void *b) const override { return *as(a) == *as(b); }
    };

   public:
    // Wraps a concrete iterator whose dereference yields an Item.
    template <typename It>
    explicit iterator(const It &it) : ops_(&ops<It>())
    {
      static_assert(sizeof(It) <= STORAGE_SIZE, "iterator does not fit the inline storage");
      static_assert(alignof(It) <= alignof(std::max_align_t), "iterator alignment too large");
      new (storage_) It(it);
    }
    iterator(const iterator &o) : ops_(o.ops_) { ops_->copy(storage_, o.storage_); }
    iterator &operator=(const iterator &o)
    {
      if (this != &o) {
        ops_->destroy(storage_);
        ops_ = o.ops_;
        ops_->copy(storage_, o.storage_);
      }
      return *this;
    }
    ~iterator() { ops_->destroy(storage_); }

    iterator &operator++()
    {
      ops_->increment(storage_);
      return *this;
    }
    Item operator*() const { return ops_->deref(storage_); }
    // Iterators of different concrete types never compare equal.
    bool operator==(const iterator &o) const { return ops_ == o.ops_ && ops_->equal(storage_, o.storage_); }
    bool operator!=(const iterator &o) const { return !(*this == o); }

   private:
    template <typename It>
    static const IIterImpl &ops()
    {
      static const Ops<It> instance;
      return instance;
    }
  };

  virtual iterator begin() const = 0;
  virtual iterator end() const = 0;
  virtual unsigned getNelms() const = 0;
  // The item whose number is value (used by string reads).
  virtual Item map(uint64_t value) const = 0;
  // The item whose name is name (used by string writes).
  virtual Item map(const char *name) const = 0;
  virtual ~IEnum() {}
};

// Narrows the last level of a path to a sub-range of the indices it
// selects, relative to the first of them. A negative bound is not given:
// the path's own bound applies. Holds one (from, to) pair per array level;
// only one level is supported.
class IndexRange : public std::vector<std::pair<int, int> > {
 public:
  // Selects the single index i.
  IndexRange(int i);
  // Raises InvalidArgError when both bounds are given and to < from.
  IndexRange(int from, int to);
  virtual ~IndexRange() {}

  virtual int getFrom() const;
  virtual int getTo() const;
  virtual void setFrom(int from);
  virtual void setTo(int to);
  virtual void setFromTo(int i);
  virtual void setFromTo(int from, int to);
  // Moves to the next window of the same width.
  virtual IndexRange &operator++();
};

// What all scalar values have in common: the integer field at the tail of a
// path and the number of elements the path selects.
class IScalVal_Base : public virtual IEntry {
 public:
  virtual unsigned getNelms() const = 0;
  virtual uint64_t getSizeBits() const = 0;
  virtual bool isSigned() const = 0;
  // A new copy of the value's path each time.
  virtual Path getPath() const = 0;
  virtual Enum getEnum() const = 0;
  virtual ~IScalVal_Base() {}
};

// Reads the elements a path selects (narrowed by range), in row-major order
// of the selected indices with the tail's index varying fastest, into
// values; nelms is the room in values. Returns the number of elements read.
// Signed fields arrive sign-extended to the width of the caller's type.
class IScalVal_RO : public virtual IScalVal_Base {
 public:
  virtual unsigned getVal(uint64_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  virtual unsigned getVal(uint32_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  virtual unsigned getVal(uint16_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  virtual unsigned getVal(uint8_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  // Decimal texts, or the enumeration's names; unused slots become empty.
  virtual unsigned getVal(CString *strings, unsigned nelms, IndexRange *range = 0) = 0;
  virtual ~IScalVal_RO() {}

  static ScalVal_RO create(Path p);
};

// Writes the elements a path selects (narrowed by range) from values, in
// the element order of reads, leaving the bits of the register bytes that
// do not belong to the field unchanged. Returns the number written.
class IScalVal_WO : public virtual IScalVal_Base {
 public:
  virtual unsigned setVal(uint64_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  virtual unsigned setVal(uint32_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  virtual unsigned setVal(uint16_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  virtual unsigned setVal(uint8_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  // Numbers in text ("%li" for signed fields, "%lu" for unsigned ones), or
  // the enumeration's names.
  virtual unsigned setVal(const char **strings, unsigned nelms, IndexRange *range = 0) = 0;
  // One value (or text) for every selected element.
  virtual unsigned setVal(uint64_t value, IndexRange *range = 0) = 0;
  virtual unsigned setVal(const char *string, IndexRange *range = 0) = 0;
  virtual ~IScalVal_WO() {}

  // The tail must be a writable integer field.
  static ScalVal_WO create(Path p);
};

class IScalVal : public virtual IScalVal_RO, public virtual IScalVal_WO {
 public:
  virtual ~IScalVal() {}

  // The tail must be a read-write integer field.
  static ScalVal create(Path p);
};

// Byte transfers through a path without any conversion; what they do is
// decided by the addresses along the path.
class IStream {
 public:
  virtual int64_t read(uint8_t *buf, uint64_t size, CTimeout timeout = TIMEOUT_INDEFINITE, uint64_t off = 0) = 0;
  virtual int64_t write(uint8_t *buf, uint64_t size, CTimeout timeout = TIMEOUT_INDEFINITE) = 0;
  virtual ~IStream() {}

  static Stream create(Path p);
};

// An action bound to a path; it may read and write the registers next to
// the command.
class ICommand : public virtual IEntry {
 public:
  virtual void execute() = 0;
  virtual ~ICommand() {}

  static Command create(Path p);
};

#endif
