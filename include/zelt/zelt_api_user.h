#ifndef ZELT_API_USER_H
#define ZELT_API_USER_H

/// @file
/// What a user of a finished hierarchy needs: entries, children, hubs, paths,
/// and the value, stream and command interfaces that read and write through
/// a path. Sizes are in bytes unless a name says bits; element counts are
/// numbers of array elements.

#include <boost/shared_ptr.hpp>
#include <stdint.h>
#include <stdio.h>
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

// Handles: shared, reference-counted; an empty handle means none.
/// Shared handle of an entry.
typedef boost::shared_ptr<const IEntry> Entry;
/// Shared handle of a child (an entry placed in a device).
typedef boost::shared_ptr<const IChild> Child;
/// Shared handle of a device seen as a container.
typedef boost::shared_ptr<const IHub> Hub;
/// Shared list of a device's children.
typedef boost::shared_ptr<std::vector<Child> > Children;
/// Shared handle of a path.
typedef boost::shared_ptr<IPath> Path;
/// Shared, immutable text (enumeration names).
typedef boost::shared_ptr<const std::string> CString;

/// Anything with a name, a size in bytes and a description.
class IEntry {
 public:
  /// What an entry is, so that a program walking a hierarchy need not guess.
  enum Kind : int {
    OTHER_ENTRY = 0,    ///< an implementation of the interfaces that the library did not make
    PLAIN_FIELD = 1,    ///< IField::create: bytes without a conversion
    INT_FIELD = 2,      ///< IIntField
    COMMAND_FIELD = 3,  ///< ICommandField and the commands derived from it
    PLAIN_DEV = 4,      ///< IDev::create, and the root device
    MMIO_DEV = 5,       ///< IMMIODev
    MEM_DEV = 6,        ///< IMemDev
    NETWORK_DEV = 7     ///< INoQvlDev
  };

  /// The name, unique among the children of one device.
  virtual const char *getName() const = 0;
  /// The size in bytes of one element.
  virtual uint64_t getSize() const = 0;
  /// The description text ("" when none was set).
  virtual const char *getDescription() const = 0;
  /// The entry seen as a container of children; empty when it is no device.
  virtual Hub isHub() const = 0;
  /// What the entry is; a child, a value or a command tells the kind of the
  /// entry it stands for. Entries the library did not make say OTHER_ENTRY
  /// unless they override this.
  virtual Kind getKind() const { return OTHER_ENTRY; }
  virtual ~IEntry() {}
};

/// The figures a register client or a stream endpoint keeps (the numbers its
/// dump prints), as (name, value) pairs in the order of the dump. Times are
/// in microseconds.
///   register client: port, protocolVersion, timeoutUs (nominal),
///     dynamicTimeoutUs (in use), maxRoundTripUs, avgRoundTripUs, retryLimit,
///     retriedOps, writes, reads (operations that succeeded), virtualChannel;
///     replies this channel dropped: foreignReplies (another transaction's
///     identifier), malformedReplies (short or of the wrong size), queueFull;
///     datagrams its stack dropped, counted for all channels of the port:
///     unroutable, receiveBufferFull.
///   stream endpoint: port, frameWindowSize, fragWindowSize, timeoutUs (for an
///     incomplete frame); reassembly: fragsAccepted, framesAccepted,
///     badHeaderDrops, oldFrameDrops, newFrameDrops, oldFragDrops,
///     newFragDrops, duplicateFragDrops, duplicateLastSeen, noLastSeen,
///     oqueueFullDrops, evictedFrames, incompleteDrops, emptyDrops,
///     timedOutFrames, pastLastDrops; reads: framesRead, timeouts (reads that
///     found no frame), shortFrames (frames not longer than the read's
///     offset), cutFrames (frames longer than the read's buffer); datagrams
///     lost before reassembly: receiveBufferFull, inputQueueFull.
class Statistics : public std::vector<std::pair<std::string, uint64_t> > {
 public:
  /// The value of the figure called name; raises NotFoundError carrying the
  /// name when there is none.
  uint64_t get(const char *name) const;
};

/// One placement of an entry into a device.
class IChild : public virtual IEntry {
 public:
  /// How the placement reaches its entry's data: decided by the device the
  /// entry was placed into and, in a network device, by how it was placed.
  enum AddressKind : int {
    PLAIN_ADDRESS = 0,    ///< passes requests on: a plain device, or a network device's placement without a protocol
    MMIO_ADDRESS = 1,     ///< at an offset of a memory-mapped device
    MEM_ADDRESS = 2,      ///< in the buffer of a memory device
    REGISTER_CLIENT = 3,  ///< behind the register protocol (INoQvlDev::addAtAddress with a version)
    STREAM_ENDPOINT = 4   ///< a data stream (INoQvlDev::addAtStream)
  };

  /// The device the entry is placed in; raises boost::bad_weak_ptr once it is gone.
  virtual Hub getOwner() const = 0;
  /// The number of array elements of the placement.
  virtual unsigned getNelms() const = 0;
  /// Prints the placement to f as "@device:child[elements]" (kinds add details).
  virtual void dump(FILE *f) const = 0;
  /// The same on standard output.
  virtual void dump() const = 0;
  /// How the placement reaches its entry's data.
  virtual AddressKind getAddressKind() const = 0;
  /// The statistics of a register client or stream endpoint, read without
  /// waiting for its operations; empty for any other placement.
  virtual Statistics getStatistics() const = 0;
  /// The type of one sample of a stream endpoint's frames, as a description's
  /// sample-type names it (int16, float32, ...; little-endian); "uint8", plain
  /// bytes, unless set and for every other placement.
  virtual const char *getSampleType() const { return "uint8"; }
  virtual ~IChild() {}
};

/// A container of children that can be looked up by name or path text.
class IHub : public virtual IEntry {
 public:
  /// The path from this hub that the text names; raises as IPath::findByName.
  virtual Path findByName(const char *path) const = 0;
  /// The child of that name; empty when there is none.
  virtual Child getChild(const char *name) const = 0;
  /// All children, in name order.
  virtual Children getChildren() const = 0;
  virtual ~IHub() {}
};

/// A route from an origin device down through child placements, each level
/// with the range of array elements it selects.
class IPath {
 public:
  /// A copy of this path extended by the levels the text names ("a/b[2-3]/c",
  /// each level all of its elements unless an index range is given). Raises
  /// NotFoundError for a name that is no child, InvalidPathError for
  /// malformed text, an index range outside the child's elements or a
  /// selection of more than 2^32-1 elements, and NotDevError for a level
  /// below an entry that is no device.
  virtual Path findByName(const char *text) const = 0;
  /// Removes the last level and returns it; empty on an empty path.
  virtual Child up() = 0;
  /// True when the path has no levels.
  virtual bool empty() const = 0;
  /// Removes all levels; the origin becomes the root device.
  virtual void clear() = 0;
  /// Removes all levels and starts the path at origin (the root device when empty).
  virtual void clear(Hub origin) = 0;
  /// The device where the path starts.
  virtual Hub origin() const = 0;
  /// The device at the level before the last; empty for fewer than two levels.
  virtual Hub parent() const = 0;
  /// The child of the last level; empty on an empty path.
  virtual Child tail() const = 0;
  /// The path as text: "/name" per level, with "[i]" or "[from-to]" for arrays.
  virtual std::string toString() const = 0;
  /// Prints toString() to f, without a newline.
  virtual void dump(FILE *f) const = 0;
  /// True when p starts where this path ends; re-roots an empty path.
  virtual bool verifyAtTail(Path p) = 0;
  /// Appends the levels of p; raises InvalidPathError when p does not start
  /// where this path ends or the selection exceeds 2^32-1 elements.
  virtual void append(Path p) = 0;
  /// A copy of this path with p appended; raises as append.
  virtual Path concat(Path p) const = 0;
  /// An independent copy of this path.
  virtual Path clone() const = 0;
  /// Number of elements the whole path selects (1 on an empty path).
  virtual unsigned getNelms() const = 0;
  virtual ~IPath() {}

  /// An empty path from the root device.
  static Path create();
  /// The path the text names from the root device; raises as findByName.
  static Path create(const char *text);
  /// An empty path from origin (the root device when empty).
  static Path create(Hub origin);
};

class IEnum;
class IScalVal_RO;
class IScalVal_WO;
class IScalVal;
class IStream;
class ICommand;

/// Shared handle of an enumeration.
typedef boost::shared_ptr<IEnum> Enum;
/// Shared handle of a read-only value interface.
typedef boost::shared_ptr<IScalVal_RO> ScalVal_RO;
/// Shared handle of a write-only value interface.
typedef boost::shared_ptr<IScalVal_WO> ScalVal_WO;
/// Shared handle of a read-write value interface.
typedef boost::shared_ptr<IScalVal> ScalVal;
/// Shared handle of a stream interface.
typedef boost::shared_ptr<IStream> Stream;
/// Shared handle of a command interface.
typedef boost::shared_ptr<ICommand> Command;

/// A mapping between the values of an integer field and names. The library
/// provides no implementation; callers supply their own.
class IEnum {
 public:
  /// A name and the field value it stands for.
  typedef std::pair<CString, uint64_t> Item;

  // Both are defined in zelt_enum_iterator.h, included below: users only
  // iterate, and the machinery stays out of their sight.
  class IIterImpl;
  /// Iterator over the items, copyable and without heap use (see
  /// zelt_enum_iterator.h for wrapping a concrete one).
  class iterator;

  /// The first item.
  virtual iterator begin() const = 0;
  /// Past the last item.
  virtual iterator end() const = 0;
  /// The number of items.
  virtual unsigned getNelms() const = 0;
  /// The item whose number is value (used by string reads).
  virtual Item map(uint64_t value) const = 0;
  /// The item whose name is name (used by string writes); an implementation
  /// raises ConversionError for a name it does not hold.
  virtual Item map(const char *name) const = 0;
  virtual ~IEnum() {}
};

#include "zelt_enum_iterator.h"  // IEnum::iterator

/// Narrows the last level of a path to a sub-range of the indices it
/// selects, relative to the first of them. A negative bound is not given:
/// the path's own bound applies. Holds one (from, to) pair per array level;
/// only one level is supported. A transfer raises InvalidArgError "Array
/// indices out of range" for a range that leaves the indices the path selects.
class IndexRange : public std::vector<std::pair<int, int> > {
 public:
  /// Selects the single index i.
  IndexRange(int i);
  /// Selects from..to; raises InvalidArgError when both are given and to < from.
  IndexRange(int from, int to);
  virtual ~IndexRange() {}

  /// The first index (negative: not given).
  virtual int getFrom() const;
  /// The last index (negative: not given).
  virtual int getTo() const;
  /// Sets the first index, unchecked.
  virtual void setFrom(int from);
  /// Sets the last index, unchecked.
  virtual void setTo(int to);
  /// Selects the single index i, unchecked.
  virtual void setFromTo(int i);
  /// Sets both bounds, unchecked.
  virtual void setFromTo(int from, int to);
  /// Moves to the next window of the same width (to + 1 .. to + width),
  /// saturating at the largest int.
  virtual IndexRange &operator++();
};

/// What all scalar values have in common: the integer field at the tail of a
/// path and the number of elements the path selects.
class IScalVal_Base : public virtual IEntry {
 public:
  /// The number of elements the path selects.
  virtual unsigned getNelms() const = 0;
  /// The field's size in bits.
  virtual uint64_t getSizeBits() const = 0;
  /// True for a signed field.
  virtual bool isSigned() const = 0;
  /// A new copy of the value's path each time.
  virtual Path getPath() const = 0;
  /// The field's enumeration; empty when it has none.
  virtual Enum getEnum() const = 0;
  virtual ~IScalVal_Base() {}
};

/// Reads the elements a path selects (narrowed by range), in row-major order
/// of the selected indices with the tail's index varying fastest, into
/// values; nelms is the room in values. Returns the number of elements read.
/// Signed fields arrive sign-extended to the width of the caller's type.
/// Every read raises InvalidArgError "Invalid Argument: buffer too small"
/// when nelms is less than the elements selected, InvalidArgError for a bad
/// range (see IndexRange), and passes on the errors of the devices along the
/// path (IOError, BadStatusError from a network device, ConfigurationError
/// for a range a memory device does not hold).
class IScalVal_RO : public virtual IScalVal_Base {
 public:
  /// Reads into 64-bit values.
  virtual unsigned getVal(uint64_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Reads into 32-bit values.
  virtual unsigned getVal(uint32_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Reads into 16-bit values.
  virtual unsigned getVal(uint16_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Reads into 8-bit values.
  virtual unsigned getVal(uint8_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Decimal texts, or the enumeration's names; unused slots become empty.
  virtual unsigned getVal(CString *strings, unsigned nelms, IndexRange *range = 0) = 0;
  virtual ~IScalVal_RO() {}

  /// A reader for p. Raises InvalidArgError "Empty Path" for an empty path,
  /// InterfaceNotImplementedError unless the tail is a readable integer
  /// field, and ConfigurationError when its placement has no byte order.
  static ScalVal_RO create(Path p);
};

/// Writes the elements a path selects (narrowed by range) from values, in
/// the element order of reads, leaving the bits of the register bytes that
/// do not belong to the field unchanged. Returns the number written. Every
/// write raises InvalidArgError "not enough values supplied" when nelms is
/// less than the elements selected, InvalidArgError for a bad range (see
/// IndexRange), and passes on the errors of the devices along the path (as
/// for reads).
class IScalVal_WO : public virtual IScalVal_Base {
 public:
  /// Writes from 64-bit values.
  virtual unsigned setVal(uint64_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Writes from 32-bit values.
  virtual unsigned setVal(uint32_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Writes from 16-bit values.
  virtual unsigned setVal(uint16_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Writes from 8-bit values.
  virtual unsigned setVal(uint8_t *values, unsigned nelms, IndexRange *range = 0) = 0;
  /// Numbers in text ("%li" for signed fields, "%lu" for unsigned ones), or
  /// the enumeration's names; all are converted before anything is written,
  /// and a text that is no number raises ConversionError.
  virtual unsigned setVal(const char **strings, unsigned nelms, IndexRange *range = 0) = 0;
  /// One value for every selected element.
  virtual unsigned setVal(uint64_t value, IndexRange *range = 0) = 0;
  /// One text (as for the array of texts) for every selected element.
  virtual unsigned setVal(const char *string, IndexRange *range = 0) = 0;
  virtual ~IScalVal_WO() {}

  /// A writer for p; the tail must be a writable integer field. Raises as
  /// IScalVal_RO::create, and InvalidArgError for a word swap on a field whose
  /// size is no whole number of bytes.
  static ScalVal_WO create(Path p);
};

/// Reads and writes the elements a path selects.
class IScalVal : public virtual IScalVal_RO, public virtual IScalVal_WO {
 public:
  virtual ~IScalVal() {}

  /// A reader and writer for p; the tail must be a read-write integer field.
  /// Raises as IScalVal_RO::create and IScalVal_WO::create.
  static ScalVal create(Path p);
};

/// Byte transfers through a path without any conversion; what they do is
/// decided by the addresses along the path: whole frames of a network
/// device's stream child, or the bytes of a memory device at an offset.
/// Sizes and offsets are in bytes, sizes cut to 32 bits; the time-out is
/// relative. Both raise InvalidArgError "Stream: the path must select exactly
/// one element" for a path of several elements.
class IStream {
 public:
  /// Waits up to timeout for the next frame and copies at most size of its
  /// bytes, from byte off on, into buf; returns the bytes copied, 0 when
  /// nothing came in time or the frame ended at or before off (the rest of a
  /// frame is discarded). A memory device copies size bytes from offset off and
  /// raises ConfigurationError "MemAddress: read out of range" past its end.
  virtual int64_t read(uint8_t *buf, uint64_t size, CTimeout timeout = TIMEOUT_INDEFINITE, uint64_t off = 0) = 0;
  /// Sends the size bytes of buf as one frame, waiting up to timeout for the
  /// socket; returns the bytes handed over (a send that fails or times out is
  /// dropped with a line on standard error). A memory device copies them to
  /// offset 0 and raises ConfigurationError "MemAddress: write out of range"
  /// past its end.
  virtual int64_t write(uint8_t *buf, uint64_t size, CTimeout timeout = TIMEOUT_INDEFINITE) = 0;
  virtual ~IStream() {}

  /// A stream through p, with any entry at its tail; raises InvalidArgError
  /// "Empty Path" for an empty path and ConfigurationError when the tail's
  /// placement has no byte order.
  static Stream create(Path p);
};

/// An action bound to a path; it may read and write the registers next to
/// the command.
class ICommand : public virtual IEntry {
 public:
  /// Runs the command with the path of the device that holds it; raises what
  /// the command raises (InterfaceNotImplementedError for a plain command field).
  virtual void execute() = 0;
  virtual ~ICommand() {}

  /// A command for p; raises InvalidArgError "Empty Path" for an empty path
  /// and InterfaceNotImplementedError unless the tail is a command.
  static Command create(Path p);
};

#endif
