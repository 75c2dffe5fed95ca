#ifndef ZELT_API_BUILDER_H
#define ZELT_API_BUILDER_H

/// @file
/// What a program needs to describe its hardware: fields, devices and the
/// device kinds, visitors, and byte orders. Sizes, offsets and strides are in
/// bytes, time-outs in microseconds, unless a name says otherwise.

#include <boost/shared_ptr.hpp>
#include <string>

#include "zelt_api_user.h"

class IVisitor;
class IField;
class IDev;
class CEntryImpl;

/// Shared handle of a field under construction.
typedef boost::shared_ptr<IField> Field;
/// Shared handle of a device under construction.
typedef boost::shared_ptr<IDev> Dev;
/// Shared handle of the library's own entry object.
typedef boost::shared_ptr<CEntryImpl> EntryImpl;

/// Byte order of a device's data. The enumerations have int as their fixed
/// underlying type: any int that a caller casts to one (a binding passes
/// integers from outside) is then a value the library can check and refuse,
/// not undefined behaviour.
enum ByteOrder : int { UNKNOWN = 0, LE = 12, BE = 21 };

/// The module-wide host byte order (LE from load on).
ByteOrder hostByteOrder();
/// Sets the host byte order; raises InvalidArgError for a value that
/// ByteOrder does not define.
void _setHostByteOrder(ByteOrder o);

/// Something an IVisitor can visit: fields and devices.
class IVisitable {
 public:
  /// RECURSE_DEPTH_AFTER visits a device before its children,
  /// RECURSE_DEPTH_FIRST after them.
  enum RecursionOrder : int { RECURSE_DEPTH_AFTER = 0, RECURSE_DEPTH_FIRST = 1 };
  /// Visits every level below.
  static const int DEPTH_INDEFINITE = -1;
  /// Visits this object only.
  static const int DEPTH_NONE = 0;

  /// Calls v->visit for this object and, for a device, for the entries down to
  /// recursionDepth levels below it; raises InvalidArgError for an order that
  /// RecursionOrder does not define.
  virtual void accept(IVisitor *v, RecursionOrder order, int recursionDepth = DEPTH_INDEFINITE) = 0;
  virtual ~IVisitable() {}
};

/// What IVisitable::accept calls for each object it visits.
class IVisitor {
 public:
  /// Called for each field visited.
  virtual void visit(Field field) = 0;
  /// Called for each device visited; by default a device is visited as a field.
  virtual void visit(Dev device);
  virtual ~IVisitor() {}
};

/// An entry that can be placed into a device and visited.
class IField : public virtual IEntry, public virtual IVisitable {
 public:
  /// How reads and writes of a field may be cached; an undecided field takes
  /// the attribute of the device it is placed in.
  enum Cacheable : int { UNKNOWN_CACHEABLE = 0, NOT_CACHEABLE = 1, WT_CACHEABLE = 2, WB_CACHEABLE = 3 };

  /// The cache attribute.
  virtual Cacheable getCacheable() const = 0;
  /// Sets the cache attribute; raises InvalidArgError for a value that
  /// Cacheable does not define and ConfigurationError once the field is placed
  /// with its attribute decided.
  virtual void setCacheable(Cacheable c) = 0;
  /// Sets the description text.
  virtual void setDescription(const char *description) = 0;
  /// Sets the description text.
  virtual void setDescription(const std::string &description) = 0;
  /// The library's own object behind this field (for implementations).
  virtual EntryImpl getSelf() = 0;
  virtual ~IField() {}

  /// A new plain field of size bytes; raises InvalidIdentError for a name with
  /// characters other than letters, digits, '_' and '-'.
  static Field create(const char *name, uint64_t size = 0);
};

/// A field that contains other fields.
class IDev : public virtual IHub, public virtual IField {
 public:
  /// Places child as an array of nelms elements. Every device kind raises
  /// InvalidArgError for a count of 0 or above 2147483647, the largest count
  /// that indexing reaches, DuplicateNameError for a name already placed here
  /// and ConfigurationError for a device placed into itself or below itself.
  virtual void addAtAddress(Field child, unsigned nelms = 1) = 0;
  virtual ~IDev() {}

  /// A new plain device of size bytes, which serves no I/O itself; raises as
  /// IField::create.
  static Dev create(const char *name, uint64_t size = 0);
  /// The root device "ROOT", where paths start by default.
  static Dev getRootDev();
};

class IMMIODev;
class IMemDev;
/// Shared handle of a memory-mapped device.
typedef boost::shared_ptr<IMMIODev> MMIODev;
/// Shared handle of a memory device.
typedef boost::shared_ptr<IMemDev> MemDev;

/// A device whose children live at byte offsets in its address space,
/// optionally as arrays with a fixed stride. It passes requests on to its own
/// parent; it serves no I/O itself.
class IMMIODev : public virtual IDev {
 public:
  /// The stride is taken from the child's size.
  static constexpr uint64_t STRIDE_AUTO = ~uint64_t(0);

  /// Places child at byte offset as nelms elements stride bytes apart. A byte
  /// order of UNKNOWN means the device's, else the host's; a value that
  /// ByteOrder does not define raises InvalidArgError (here and in create).
  /// Raises AddrOutOfRangeError (carrying the child's name) when the array
  /// does not fit into the device's size, and as IDev::addAtAddress.
  virtual void addAtAddress(Field child, uint64_t offset, unsigned nelms = 1, uint64_t stride = STRIDE_AUTO,
                            ByteOrder byteOrder = UNKNOWN) = 0;
  virtual ~IMMIODev() {}

  /// A new memory-mapped device of size bytes; raises as IField::create.
  static MMIODev create(const char *name, uint64_t size, ByteOrder byteOrder = UNKNOWN);
};

/// A device whose contents live in a byte buffer of its own size inside the
/// process; it serves the reads and writes that reach it. A transfer that
/// leaves the buffer raises ConfigurationError "MemAddress: read out of
/// range" (or "write").
class IMemDev : public virtual IDev {
 public:
  /// Places child at the start of the buffer as nelms elements; raises as
  /// IDev::addAtAddress.
  virtual void addAtAddress(Field child, unsigned nelms = 1) = 0;
  /// The buffer, getSize() bytes, zeroed at creation.
  virtual const uint8_t *getBufp() const = 0;
  virtual ~IMemDev() {}

  /// A new memory device with a buffer of size bytes; raises as
  /// IField::create, and std::bad_alloc when the buffer cannot be had.
  static MemDev create(const char *name, uint64_t size);
};

class INoQvlDev;
/// Shared handle of a network device.
typedef boost::shared_ptr<INoQvlDev> NoQvlDev;

/// A device that stands for remote hardware at one IPv4 address. Its children
/// are reached over UDP, either through the register-access protocol on a
/// destination port and virtual channel, or as a data stream.
class INoQvlDev : public virtual IDev {
 public:
  /// Version of the register-access protocol.
  enum ProtocolVersion : int { TKV_UDP_V1 = 1, TKV_UDP_V2 = 2 };

  // Defaults of the placements below.
  /// Default UDP destination port.
  static constexpr unsigned DFLT_DPORT = 8192;
  /// Default time-out per reply or for an incomplete frame, microseconds.
  static constexpr unsigned DFLT_TIMEOUT_US = 1000;
  /// Default number of retries of a register operation.
  static constexpr unsigned DFLT_RETRY_CNT = 10;
  /// Default number of register transactions a child keeps in flight at once.
  static constexpr unsigned DFLT_IN_FLIGHT = 16;
  /// The largest in-flight window a child takes.
  static constexpr unsigned MAX_IN_FLIGHT = 1024;
  /// Default number of received fragments a stream queues.
  static constexpr unsigned DFLT_IN_Q_DEPTH = 32;
  /// Default number of complete frames a stream queues.
  static constexpr unsigned DFLT_OUT_Q_DEPTH = 16;
  /// Default base-2 logarithm of the frames a stream reassembles at once.
  static constexpr unsigned DFLT_LD_FRAME_WIN_SIZE = 4;
  /// Default base-2 logarithm of the fragments per frame in reassembly.
  static constexpr unsigned DFLT_LD_FRAG_WIN_SIZE = 4;
  /// Default number of receiver threads of a stream.
  static constexpr unsigned DFLT_N_UDP_THREADS = 2;
  /// The deepest queue a stream takes, for inQDepth and outQDepth.
  static constexpr unsigned MAX_Q_DEPTH = 65534;

  /// The generic placement stays: a child placed that way has no protocol stack.
  using IDev::addAtAddress;
  /// Places child behind the register protocol of the given version at UDP
  /// port dport and virtual channel vc, with the nominal time-out per reply
  /// (microseconds), the number of retries and the in-flight window: how
  /// many transactions the child keeps in flight at once (threads reading or
  /// writing it overlap, and a transfer of more than 1024 bytes sends its
  /// pieces without waiting for each reply). Children of the same port and
  /// version share one socket. Raises ConfigurationError "Virtual channel
  /// already in use" for a channel taken on that port and version,
  /// InvalidArgError "UDP port number out of range" for a port above 65535,
  /// InvalidArgError for an undefined version or an in-flight window outside
  /// 1 to MAX_IN_FLIGHT, IOError when the socket cannot be set up, and as
  /// IDev::addAtAddress.
  virtual void addAtAddress(Field child, ProtocolVersion version, unsigned dport = DFLT_DPORT,
                            unsigned timeoutUs = DFLT_TIMEOUT_US, unsigned retryCnt = DFLT_RETRY_CNT, uint8_t vc = 0,
                            unsigned inFlight = DFLT_IN_FLIGHT) = 0;
  /// Places child as a stream endpoint at UDP port dport: a stack of its own
  /// with inQDepth received fragments queued, outQDepth complete frames
  /// queued, windows of 2^ldFrameWinSize frames and 2^ldFragWinSize fragments
  /// per frame, timeoutUs for an incomplete frame and nUdpThreads receiver
  /// threads. Raises InvalidArgError "Cannot address same destination port
  /// from multiple instances" when any child uses dport already, and
  /// InvalidArgError for ldFrameWinSize >= 12, ldFragWinSize > 24, inQDepth 0,
  /// inQDepth or outQDepth above MAX_Q_DEPTH or nUdpThreads 0, and
  /// ConfigurationError for outQDepth 0, InvalidArgError for a port above 65535;
  /// nothing is built then. Raises IOError when the socket cannot be set up.
  virtual void addAtStream(Field child, unsigned dport, unsigned timeoutUs, unsigned inQDepth = DFLT_IN_Q_DEPTH,
                           unsigned outQDepth = DFLT_OUT_Q_DEPTH, unsigned ldFrameWinSize = DFLT_LD_FRAME_WIN_SIZE,
                           unsigned ldFragWinSize = DFLT_LD_FRAG_WIN_SIZE,
                           unsigned nUdpThreads = DFLT_N_UDP_THREADS) = 0;
  /// The address text given at creation ("ANY" for none).
  virtual const char *getIpAddressString() const = 0;
  virtual ~INoQvlDev() {}

  /// ipaddr: dotted IPv4 text, or null for any address. Raises InvalidArgError
  /// carrying the text when it is no IPv4 address (or 255.255.255.255).
  static NoQvlDev create(const char *name, const char *ipaddr);
};

class IIntField;
class ICommandField;
/// Shared handle of an integer field.
typedef boost::shared_ptr<IIntField> IntField;
/// Shared handle of a command field.
typedef boost::shared_ptr<ICommandField> CommandField;

/// An integer register (or one element of a register array): its bit size,
/// the bit of its first byte at which it starts, its sign, its access mode,
/// the length of the words stored in swapped order, and optionally an
/// enumeration of named values. Its size in bytes follows from these. A
/// register that changes when it is accessed (a FIFO, a clear-on-read or
/// push-on-write register) is not repeatable: a remote access to it whose
/// reply is lost is not retried, as a retry would read or push another value.
class IIntField : public virtual IField {
 public:
  /// Access mode. Bit 0: readable; bit 1: writable.
  enum Mode : int { RO = 1, WO = 2, RW = 3 };

  // Defaults of create() and of a builder.
  /// Default width in bits.
  static constexpr uint64_t DFLT_SIZE_BITS = 32;
  /// Unsigned by default.
  static constexpr bool DFLT_IS_SIGNED = false;
  /// Starts at bit 0 of its first byte by default.
  static constexpr int DFLT_LS_BIT = 0;
  /// Readable and writable by default.
  static constexpr Mode DFLT_MODE = RW;
  /// No words stored in swapped order by default.
  static constexpr unsigned DFLT_WORD_SWAP = 0;
  /// Repeatable by default: a lost reply is retried.
  static constexpr bool DFLT_REPEATABLE = true;

  class IBuilder;
  /// Shared handle of a builder.
  typedef boost::shared_ptr<IBuilder> Builder;

  /// Collects the properties of integer fields and builds any number of them.
  /// The setters do not check and return the builder; build() applies the
  /// checks of create().
  class IBuilder {
   public:
    /// Sets the name of the fields built.
    virtual Builder name(const char *name) = 0;
    /// Sets the size in bits.
    virtual Builder sizeBits(uint64_t sizeBits) = 0;
    /// Sets the sign.
    virtual Builder isSigned(bool isSigned) = 0;
    /// Sets the bit offset within the first byte (0 to 7).
    virtual Builder lsBit(int lsBit) = 0;
    /// Sets the access mode.
    virtual Builder mode(Mode mode) = 0;
    /// Sets the length in bytes of the words stored in swapped order (0: none).
    virtual Builder wordSwap(unsigned wordSwap) = 0;
    /// Sets whether an access may be repeated (false for a FIFO or a
    /// clear-on-read register).
    virtual Builder repeatable(bool repeatable) = 0;
    /// Sets the enumeration of named values (empty: none).
    virtual Builder setEnum(Enum enm) = 0;
    /// Back to the defaults; an enumeration set before stays.
    virtual Builder reset() = 0;
    /// A new field with the properties set; raises as IIntField::create.
    virtual IntField build() = 0;
    /// The same under the given name.
    virtual IntField build(const char *name) = 0;
    /// An independent builder with the same settings.
    virtual Builder clone() = 0;
    virtual ~IBuilder() {}

    /// A builder holding the defaults.
    static Builder create();
  };

  /// True for a signed field.
  virtual bool isSigned() const = 0;
  /// The bit offset within the first byte.
  virtual int getLsBit() const = 0;
  /// The size in bits.
  virtual uint64_t getSizeBits() const = 0;
  /// The access mode.
  virtual Mode getMode() const = 0;
  /// False when an access must not be repeated: a lost reply then raises
  /// IOError instead of being retried.
  virtual bool isRepeatable() const = 0;
  virtual ~IIntField() {}

  /// A new integer field. Raises InvalidArgError for a bit size of 0 or above
  /// 17179869168, a bit offset outside 0..7, a mode other than RO, WO or RW, or a word length
  /// that does not divide the value's byte count, and as IField::create.
  static IntField create(const char *name, uint64_t sizeBits = DFLT_SIZE_BITS, bool isSigned = DFLT_IS_SIGNED,
                         int lsBit = DFLT_LS_BIT, Mode mode = DFLT_MODE, unsigned wordSwap = DFLT_WORD_SWAP,
                         bool repeatable = DFLT_REPEATABLE);
};

/// A field that stands for an action rather than for data (see ICommand).
class ICommandField : public virtual IField {
 public:
  virtual ~ICommandField() {}

  /// A command that fails when executed; useful commands derive from
  /// CCommandImpl and override executeCommand(). Raises as IField::create.
  static CommandField create(const char *name);
};

#endif
