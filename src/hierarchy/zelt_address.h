#ifndef ZELT_ADDRESS_H
#define ZELT_ADDRESS_H

// Addresses: one placement of an entry into a device. The address kind is
// the device kind's: it decides where the child's data lies and how a read
// or write reaches it. The plain address adds nothing and passes requests
// up one level of the path.

#include <boost/weak_ptr.hpp>

#include <exception>
#include <memory>
#include <vector>

#include "zelt_api_builder.h"
#include "zelt_entry.h"

class CDevImpl;
class CAddressImpl;
class IAddress;
class CompositePathIterator;

typedef boost::shared_ptr<CDevImpl> DevImpl;
typedef boost::shared_ptr<const CDevImpl> ConstDevImpl;
typedef boost::weak_ptr<CDevImpl> WDevImpl;
typedef boost::shared_ptr<IAddress> Address;
typedef boost::shared_ptr<CAddressImpl> AddressImpl;

// A transfer that an address took to run later, in flight together with
// others (IAddress::runDeferred); only the address that made it knows what
// it holds.
class IDeferredTransfer {
 public:
  virtual ~IDeferredTransfer() {}
};
typedef std::unique_ptr<IDeferredTransfer> DeferredTransfer;

// The transfers of one read, collected in place of running it: a read whose
// CReadArgs::defer_ points here is routed as always, and the address that
// would send it adds its transfers here instead. An address on the way that
// cannot defer the read sets refused; nothing has been sent then, and the
// read runs the ordinary way.
struct CDeferral {
  std::vector<DeferredTransfer> transfers;
  bool refused = false;
};

// The deferred transfers that wait for their address to run them.
class IDeferredQueue {
 public:
  // The next transfer to start; null while none is ready. idle: none of
  // the runner's transfers is in flight, and a null answer ends the run.
  virtual IDeferredTransfer *next(bool idle) = 0;
  // t has ended: its reply is in (error null) or it failed with error. The
  // address no longer touches t.
  virtual void completed(IDeferredTransfer *t, const std::exception_ptr &error) = 0;
  virtual ~IDeferredQueue() {}
};

// One read request; the buffer belongs to the caller. A request that is not
// repeatable_ (a FIFO, a clear-on-read register) must reach the hardware at
// most once: a device that would retry it raises instead.
struct CReadArgs {
  IField::Cacheable cacheable_;
  uint8_t *dst_;
  unsigned nbytes_;  // bytes per element at the current level
  uint64_t off_;     // byte offset within the device that performs the access
  CTimeout timeout_;
  bool repeatable_;
  CDeferral *defer_;  // null: run the read now

  CReadArgs()
      : cacheable_(IField::UNKNOWN_CACHEABLE), dst_(nullptr), nbytes_(0), off_(0), repeatable_(true), defer_(nullptr)
  {
  }
};

// One write request. A set bit in msk1_ (mskn_) marks a bit of the first
// (last) byte of an element that must keep its stored value.
struct CWriteArgs {
  IField::Cacheable cacheable_;
  const uint8_t *src_;
  uint64_t off_;
  unsigned nbytes_;
  uint8_t msk1_;
  uint8_t mskn_;
  CTimeout timeout_;
  bool repeatable_;

  CWriteArgs()
      : cacheable_(IField::UNKNOWN_CACHEABLE), src_(nullptr), off_(0), nbytes_(0), msk1_(0), mskn_(0), repeatable_(true)
  {
  }
};

class IAddress : public IChild {
 public:
  // Proof of ownership: only a device makes keys, so only a device can
  // create addresses that belong to it.
  class AKey {
    WDevImpl owner_;
    explicit AKey(const WDevImpl &owner) : owner_(owner) {}
    friend class CDevImpl;

   public:
    // Raises boost::bad_weak_ptr when the owner is gone.
    DevImpl get() const { return DevImpl(owner_); }
  };

  virtual void attach(EntryImpl child) = 0;
  // Serve the request for the level at which the iterator stands; return
  // the number of bytes transferred.
  virtual uint64_t read(CompositePathIterator *it, CReadArgs *args) = 0;
  virtual uint64_t write(CompositePathIterator *it, CWriteArgs *args) = 0;
  virtual EntryImpl getEntryImpl() const = 0;
  virtual DevImpl getOwnerAsDevImpl() const = 0;
  virtual ByteOrder getByteOrder() const = 0;
  // Raw copy owned by the caller, belonging to the key's device.
  virtual IAddress *clone(AKey k) = 0;
  // Checked copy for a new owner.
  virtual Address clone(DevImpl newOwner) = 0;
  // Widens [*lo, *hi), bytes of one element of this placement's entry, to
  // the bytes of the owning device that elements from..to of the placement
  // cover (a device that lays out no bytes passes requests on unchanged).
  virtual void coverBytes(int, int, uint64_t *, uint64_t *) const {}
  // Transactions this placement keeps in flight at once: a register
  // client's window; 1 where accesses are not transactions.
  virtual unsigned getInFlight() const { return 1; }
  // Runs the transfers that the queue hands out, several in flight at once,
  // until the queue has none ready and none is left in flight. Only an
  // address that deferred them (CReadArgs::defer_) runs them.
  virtual void runDeferred(IDeferredQueue *) { throw InternalError("IAddress: this address defers no transfers"); }
  virtual ~IAddress() {}
};

class CAddressImpl : public IAddress {
  AKey owner_;
  EntryImpl child_;
  unsigned nelms_;
  ByteOrder byteOrder_;

  void checkChild() const;

 protected:
  // Hands the request to the level the iterator has just been moved to;
  // a path that ends there has no device left to serve it.
  static uint64_t routeTo(CompositePathIterator *it, CReadArgs *args);
  static uint64_t routeTo(CompositePathIterator *it, CWriteArgs *args);

 public:
  // A byte order of UNKNOWN means the host byte order at creation time.
  CAddressImpl(AKey owner, unsigned nelms, ByteOrder byteOrder = UNKNOWN);
  // Copy for cloning: same child, element count and byte order; the owner
  // is the device of the key.
  CAddressImpl(const CAddressImpl &orig, AKey k);

  virtual const char *getName() const override;
  virtual const char *getDescription() const override;
  virtual uint64_t getSize() const override;
  virtual Hub isHub() const override;
  virtual Kind getKind() const override;

  virtual Hub getOwner() const override;
  virtual unsigned getNelms() const override { return nelms_; }
  virtual void dump(FILE *f) const override;
  virtual void dump() const override { dump(stdout); }
  virtual AddressKind getAddressKind() const override { return PLAIN_ADDRESS; }
  // A plain placement keeps no statistics.
  virtual Statistics getStatistics() const override { return Statistics(); }

  virtual void attach(EntryImpl child) override;
  // Pass the request on, unchanged, to the next level towards the origin.
  virtual uint64_t read(CompositePathIterator *it, CReadArgs *args) override;
  virtual uint64_t write(CompositePathIterator *it, CWriteArgs *args) override;
  virtual EntryImpl getEntryImpl() const override { return child_; }
  virtual DevImpl getOwnerAsDevImpl() const override { return owner_.get(); }
  virtual ByteOrder getByteOrder() const override { return byteOrder_; }
  virtual CAddressImpl *clone(AKey k) override { return new CAddressImpl(*this, k); }
  virtual Address clone(DevImpl newOwner) override;

  virtual Entry getEntry() const { return child_; }
};

#endif
