#ifndef ZELT_API_BUILDER_H
#define ZELT_API_BUILDER_H

// What a program needs to describe its hardware: fields, devices and the
// device kinds, visitors, and byte orders.

#include <boost/shared_ptr.hpp>
#include <string>

#include "zelt_api_user.h"

class IVisitor;
class IField;
class IDev;
class CEntryImpl;

typedef boost::shared_ptr<IField> Field;
typedef boost::shared_ptr<IDev> Dev;
typedef boost::shared_ptr<CEntryImpl> EntryImpl;

// The enumerations have int as their fixed underlying type: any int that a
// caller casts to one (a binding passes integers from outside) is then a
// value the library can check and refuse, not undefined behaviour.
enum ByteOrder : int { UNKNOWN = 0, LE = 12, BE = 21 };

// The module-wide host byte order (LE from load on); setting it to a value
// that ByteOrder does not define raises InvalidArgError.
ByteOrder hostByteOrder();
void _setHostByteOrder(ByteOrder o);

class IVisitable {
 public:
  enum RecursionOrder : int { RECURSE_DEPTH_AFTER = 0, RECURSE_DEPTH_FIRST = 1 };
  static const int DEPTH_INDEFINITE = -1;
  static const int DEPTH_NONE = 0;

  // Raises InvalidArgError for an order that RecursionOrder does not define.
  virtual void accept(IVisitor *v, RecursionOrder order, int recursionDepth = DEPTH_INDEFINITE) = 0;
  virtual ~IVisitable() {}
};

class IVisitor {
 public:
  virtual void visit(Field field) = 0;
  // By default a device is visited as a field.
  virtual void visit(Dev device);
  virtual ~IVisitor() {}
};

// An entry that can be placed into a device and visited.
class IField : public virtual IEntry, public virtual IVisitable {
 public:
  enum Cacheable : int { UNKNOWN_CACHEABLE = 0, NOT_CACHEABLE = 1, WT_CACHEABLE = 2, WB_CACHEABLE = 3 };

  virtual Cacheable getCacheable() const = 0;
  // Raises InvalidArgError for a value that Cacheable does not define.
  virtual void setCacheable(Cacheable c) = 0;
  virtual void setDescription(const char *description) = 0;
  virtual void setDescription(const std::string &description) = 0;
  virtual EntryImpl getSelf() = 0;
  virtual ~IField() {}

  static Field create(const char *name, uint64_t size = 0);
};

// A field that contains other fields.
class IDev : public virtual IHub, public virtual IField {
 public:
  // Places child as an array of nelms elements. Every device kind raises
  // InvalidArgError for a count of 0 or above 2147483647, the largest count
  // that indexing reaches.
  virtual void addAtAddress(Field child, unsigned nelms = 1) = 0;
  virtual ~IDev() {}

  static Dev create(const char *name, uint64_t size = 0);
  static Dev getRootDev();
};

class IMMIODev;
class IMemDev;
typedef boost::shared_ptr<IMMIODev> MMIODev;
typedef boost::shared_ptr<IMemDev> MemDev;

// A device whose children live at byte offsets in its address space,
// optionally as arrays with a fixed stride. It passes requests on to its own
// parent; it serves no I/O itself.
class IMMIODev : public virtual IDev {
 public:
  // The stride is taken from the child's size.
  static constexpr uint64_t STRIDE_AUTO = ~uint64_t(0);

  // A byte order of UNKNOWN means the device's, else the host's; a value that
  // ByteOrder does not define raises InvalidArgError (here and in create).
  virtual void addAtAddress(Field child, uint64_t offset, unsigned nelms = 1, uint64_t stride = STRIDE_AUTO,
                            ByteOrder byteOrder = UNKNOWN) = 0;
  virtual ~IMMIODev() {}

  static MMIODev create(const char *name, uint64_t size, ByteOrder byteOrder = UNKNOWN);
};

// A device whose contents live in a byte buffer of its own size inside the
// process; it serves the reads and writes that reach it.
class IMemDev : public virtual IDev {
 public:
  virtual void addAtAddress(Field child, unsigned nelms = 1) = 0;
  virtual const uint8_t *getBufp() const = 0;
  virtual ~IMemDev() {}

  static MemDev create(const char *name, uint64_t size);
};

class INoQvlDev;
typedef boost::shared_ptr<INoQvlDev> NoQvlDev;

// A device that stands for remote hardware at one IPv4 address. Its children
// are reached over UDP, either through the register-access protocol on a
// destination port and virtual channel, or as a data stream.
class INoQvlDev : public virtual IDev {
 public:
  enum ProtocolVersion : int { TKV_UDP_V1 = 1, TKV_UDP_V2 = 2 };

  static constexpr unsigned DFLT_DPORT = 8192;
  static constexpr unsigned DFLT_TIMEOUT_US = 1000;
  static constexpr unsigned DFLT_RETRY_CNT = 10;
  static constexpr unsigned DFLT_IN_Q_DEPTH = 32;
  static constexpr unsigned DFLT_OUT_Q_DEPTH = 16;
  static constexpr unsigned DFLT_LD_FRAME_WIN_SIZE = 4;
  static constexpr unsigned DFLT_LD_FRAG_WIN_SIZE = 4;
  static constexpr unsigned DFLT_N_UDP_THREADS = 2;
  // The deepest queue a stream takes, for inQDepth and outQDepth.
  static constexpr unsigned MAX_Q_DEPTH = 65534;

  // The generic placement stays: a child placed that way has no protocol stack.
  using IDev::addAtAddress;
  // Places child behind the register protocol of the given version at UDP
  // port dport and virtual channel vc, with the nominal time-out per reply
  // and the number of retries. Children of the same port and version share
  // one socket. Raises ConfigurationError "Virtual channel already in use"
  // for a channel taken on that port and version and InvalidArgError "UDP
  // port number out of range" for a port above 65535.
  virtual void addAtAddress(Field child, ProtocolVersion version, unsigned dport = DFLT_DPORT,
                            unsigned timeoutUs = DFLT_TIMEOUT_US, unsigned retryCnt = DFLT_RETRY_CNT,
                            uint8_t vc = 0) = 0;
  // Places child as a stream endpoint at UDP port dport: a stack of its own
  // with inQDepth received fragments queued, outQDepth complete frames
  // queued, windows of 2^ldFrameWinSize frames and 2^ldFragWinSize fragments
  // per frame, timeoutUs for an incomplete frame and nUdpThreads receiver
  // threads. Raises InvalidArgError "Cannot address same destination port
  // from multiple instances" when any child uses dport already, and
  // InvalidArgError for ldFrameWinSize >= 12, ldFragWinSize > 24, inQDepth 0,
  // inQDepth or outQDepth above MAX_Q_DEPTH or nUdpThreads 0, and
  // ConfigurationError for outQDepth 0; nothing is built then.
  virtual void addAtStream(Field child, unsigned dport, unsigned timeoutUs, unsigned inQDepth = DFLT_IN_Q_DEPTH,
                           unsigned outQDepth = DFLT_OUT_Q_DEPTH, unsigned ldFrameWinSize = DFLT_LD_FRAME_WIN_SIZE,
                           unsigned ldFragWinSize = DFLT_LD_FRAG_WIN_SIZE,
                           unsigned nUdpThreads = DFLT_N_UDP_THREADS) = 0;
  // The address text given at creation ("ANY" for none).
  virtual const char *getIpAddressString() const = 0;
  virtual ~INoQvlDev() {}

  // ipaddr: dotted IPv4 text, or null for any address. Raises InvalidArgError
  // carrying the text when it is no IPv4 address (or 255.255.255.255).
  static NoQvlDev create(const char *name, const char *ipaddr);
};

class IIntField;
class ICommandField;
typedef boost::shared_ptr<IIntField> IntField;
typedef boost::shared_ptr<ICommandField> CommandField;

// An integer register (or one element of a register array): its bit size,
// the bit of its first byte at which it starts, its sign, its access mode,
// the length of the words stored in swapped order, and optionally an
// enumeration of named values. Its size in bytes follows from these.
class IIntField : public virtual IField {
 public:
  // Bit 0: readable; bit 1: writable.
  enum Mode : int { RO = 1, WO = 2, RW = 3 };

  static constexpr uint64_t DFLT_SIZE_BITS = 32;
  static constexpr bool DFLT_IS_SIGNED = false;
  static constexpr int DFLT_LS_BIT = 0;
  static constexpr Mode DFLT_MODE = RW;
  static constexpr unsigned DFLT_WORD_SWAP = 0;

  class IBuilder;
  typedef boost::shared_ptr<IBuilder> Builder;

  // Collects the properties of integer fields and builds any number of them.
  // The setters do not check; build() applies the checks of create().
  class IBuilder {
   public:
    virtual Builder name(const char *name) = 0;
    virtual Builder sizeBits(uint64_t sizeBits) = 0;
    virtual Builder isSigned(bool isSigned) = 0;
    virtual Builder lsBit(int lsBit) = 0;
    virtual Builder mode(Mode mode) = 0;
    virtual Builder wordSwap(unsigned wordSwap) = 0;
    virtual Builder setEnum(Enum enm) = 0;
    // Back to the defaults; an enumeration set before stays.
    virtual Builder reset() = 0;
    virtual IntField build() = 0;
    virtual IntField build(const char *name) = 0;
    virtual Builder clone() = 0;
    virtual ~IBuilder() {}

    static Builder create();
  };

  virtual bool isSigned() const = 0;
  virtual int getLsBit() const = 0;
  virtual uint64_t getSizeBits() const = 0;
  virtual Mode getMode() const = 0;
  virtual ~IIntField() {}

  // Raises InvalidArgError for a bit size of 0, a bit offset outside 0..7, a
  // mode other than RO, WO or RW, or a word length that does not divide the
  // value's byte count.
  static IntField create(const char *name, uint64_t sizeBits = DFLT_SIZE_BITS, bool isSigned = DFLT_IS_SIGNED,
                         int lsBit = DFLT_LS_BIT, Mode mode = DFLT_MODE, unsigned wordSwap = DFLT_WORD_SWAP);
};

// A field that stands for an action rather than for data (see ICommand).
class ICommandField : public virtual IField {
 public:
  virtual ~ICommandField() {}

  // A command that fails when executed; useful commands derive from
  // CCommandImpl and override executeCommand().
  static CommandField create(const char *name);
};

#endif
