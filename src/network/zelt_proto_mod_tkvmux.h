#ifndef ZELT_PROTO_MOD_TKVMUX_H
#define ZELT_PROTO_MOD_TKVMUX_H

// The virtual-channel multiplexer: several register-protocol clients that
// talk to one peer on one destination port with one protocol version share a
// UDP module. Each client holds the port of its 8-bit virtual channel (VC).
// On the way out the port stamps its VC into the request; on the way in the
// multiplexer reads the VC byte of each reply (on the UDP receiver thread)
// and queues the reply on that VC's port.
//
// A client holds its port, the port holds the multiplexer, the multiplexer
// holds the UDP module; the multiplexer refers to its ports only weakly, so a
// VC is free again as soon as its port is gone.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <memory>
#include <mutex>
#include <vector>

#include "zelt_api_builder.h"
#include "zelt_proto_mod.h"
#include "zelt_shared_obj.h"

class CProtoModTKVMux;
class CTKVPort;
typedef boost::shared_ptr<CProtoModTKVMux> ProtoModTKVMux;
typedef boost::shared_ptr<CTKVPort> TKVPort;

class CProtoModTKVMux : public CShObj, public CProtoModImpl {
 public:
  typedef INoQvlDev::ProtocolVersion ProtocolVersion;

  static const int VC_MIN = 0;
  static const int VC_MAX = 255;
  // Larger messages are neither sent nor routed.
  static const size_t MAX_MESSAGE_SIZE = 1418;

  // Offset of the VC byte in a datagram: in both versions the most
  // significant byte of the transaction-identifier word on the wire.
  static size_t vcByteOffset(ProtocolVersion v) { return v == INoQvlDev::TKV_UDP_V1 ? 4 : 3; }
  // Offset of the transaction-identifier word in a message.
  static size_t tidWordOffset(ProtocolVersion v) { return v == INoQvlDev::TKV_UDP_V1 ? 4 : 0; }

 private:
  // A slot's lock guards only the copying of its weak handle. No strong
  // handle is ever made, dropped or destroyed while it is held: dropping the
  // last handle of a port can destroy the whole stack, whose UDP module joins
  // the receiver thread, and that thread may be waiting for the very lock.
  struct Slot {
    std::mutex mtx_;
    boost::weak_ptr<CTKVPort> port_;
  };
  Slot downstream_[VC_MAX + 1];
  ProtocolVersion protoVersion_;
  // Serialises createPort, so that two creators cannot both find a VC free.
  std::mutex createMtx_;
  // Received datagrams that no port could take: too large, too short to
  // carry a VC, or for a VC without a live port.
  std::atomic<uint64_t> unroutableDrops_;

  static void checkVC(int vc);
  boost::weak_ptr<CTKVPort> slotHandle(int vc);
  // The live port a received datagram goes to, or an empty handle when it
  // is too large, too short to carry a VC, or for a VC without a port.
  TKVPort routeOf(const BufChain &bc);

 public:
  CProtoModTKVMux(Key &k, ProtocolVersion protoVersion);

  // Clients put their transaction identifier into these bits of the
  // identifier word and leave bits 24 to 31 to the VC.
  virtual int getTidLsb() const { return 0; }
  virtual int getTidNumBits() const { return 24; }
  virtual ProtocolVersion getProtoVersion() const { return protoVersion_; }
  // Raises InvalidArgError "Virtual channel number out of range" for a VC
  // above VC_MAX (or negative) and ConfigurationError "Virtual channel
  // already in use" for a VC whose port is alive.
  virtual TKVPort createPort(int vc);
  // Routes a received reply to the port of its VC; false when it was
  // dropped (too large, too short, no live port, port queue full).
  bool pushDown(BufChain bc, const CTimeout *rel_timeout) override;
  // The live port of vc, or an empty handle. Raises InvalidArgError for a VC
  // out of range.
  virtual TKVPort findPort(int vc);
  // Datagrams dropped because they could not be routed to a port (a full
  // port queue counts at that port instead).
  uint64_t getNumUnroutableDrops() const { return unroutableDrops_.load(std::memory_order_relaxed); }
  // Forwards a caller's wait to the UDP module, which lets it receive.
  bool receiveUntil(CRxWaiter *w, int64_t deadlineNs, bool soon) { return receiveUpstream(w, deadlineNs, soon); }
  CProtoModTKVMux *clone(Key &k) override;
};

// A channel's port. Its client's transactions in flight wait in reply
// slots, one per transaction: a reply that carries the identifier of an
// armed slot is filed there and the slot's waiter notified, on whichever
// thread received it. Every other datagram for the channel (a late or
// duplicated reply, one the client did not wait for) goes to the port's
// queue, where the client finds and counts it.
class CTKVPort : public CShObj, public CPortImpl {
 public:
  // Replies the port's queue holds: those that no slot took.
  static const size_t QUEUE_DEPTH = 4;
  // The most reply slots (transactions in flight) a port takes.
  static const unsigned IN_FLIGHT_MAX = INoQvlDev::MAX_IN_FLIGHT;

 private:
  // claimed and waiter change under slotMtx_. The owner sets tid, then
  // armed; whoever files a reply does so under slotMtx_ and sets filed last,
  // after which only the owner touches reply until it releases the slot;
  // the filer wakes the waiter after the lock, under notifying.
  struct ReplySlot {
    bool claimed = false;
    CRxWaiter *waiter = nullptr;
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> filed{false};
    // Set while whoever filed the reply still wakes the waiter.
    std::atomic<bool> notifying{false};
    BufChain reply;
  };

  int vc_;
  ProtoModTKVMux owner_;
  boost::weak_ptr<IProtoMod> downstream_;
  // Replies routed here that found the queue full.
  std::atomic<uint64_t> queueFullDrops_;
  // Replies that no transaction took: while some wait, those with another
  // identifier (late, duplicated or misdirected), and those filed in a slot
  // whose transaction then gave up; and those too short for an identifier.
  std::atomic<uint64_t> foreignReplies_;
  std::atomic<uint64_t> malformedReplies_;
  size_t tidAt_;
  uint32_t tidMsk_;
  std::mutex slotMtx_;
  std::condition_variable slotFreed_;
  std::unique_ptr<ReplySlot[]> slots_;
  unsigned nSlots_;
  unsigned claimed_;
  unsigned claimWaiters_;
  // Slots armed now: while there are none, no reply needs to be matched.
  std::atomic<unsigned> armed_;

  // The armed slot waiting for the reply with this identifier word (in
  // host order), or null; under slotMtx_.
  ReplySlot *slotFor(uint32_t tidWord);
  // Files bc in its slot or counts it, while transactions wait.
  void fileReply(BufChain bc);
  int claimFree(CRxWaiter *w);

 public:
  CTKVPort(Key &k, ProtoModTKVMux owner, int vc);

  int getVC() const { return vc_; }
  uint64_t getNumQueueFullDrops() const { return queueFullDrops_.load(std::memory_order_relaxed); }

  ProtoPort getSelfAsProtoPort() override;
  // Stamps the VC into the request. Raises InternalError "CTKVPort::
  // processOutput -- expect only 1 buffer" for a message above the size
  // limit and "CTKVPort::processOutput -- message too small" for one whose
  // head buffer does not reach the VC byte.
  BufChain processOutput(BufChain bc) override;
  // While transactions wait: files a received reply in the slot that waits
  // for it, else counts and drops it. While none waits: queues it, counting
  // it when the queue has no room.
  bool pushDownstream(BufChain bc, const CTimeout *rel_timeout) override;

  // The number of reply slots: how many transactions may be in flight.
  // Raises InvalidArgError for 0 or more than IN_FLIGHT_MAX; only while no
  // slot is claimed.
  void setInFlight(unsigned n);
  unsigned getInFlight() const { return nSlots_; }
  // A free slot for a transaction of the caller that waits with w: waits
  // for one when all are claimed / returns -1 then.
  int claimSlot(CRxWaiter *w);
  int tryClaimSlot(CRxWaiter *w);
  // Makes the slot wait for the reply with identifier tid (the bits of the
  // multiplexer's identifier field), from before the request is sent.
  void armSlot(int slot, uint32_t tid);
  // The reply filed in the slot, or an empty handle.
  BufChain takeReply(int slot);
  // Frees the slot; a reply filed there and not taken is counted. The
  // waiter the slot was claimed with must live until this returns.
  void releaseSlot(int slot);
  uint64_t getNumForeignReplies() const { return foreignReplies_.load(std::memory_order_relaxed); }
  uint64_t getNumMalformedReplies() const { return malformedReplies_.load(std::memory_order_relaxed); }
  // Lets the caller receive until w is notified or the deadline passes
  // (CPortImpl::receiveUntil); true when notified.
  bool receiveUntil(CRxWaiter *w, int64_t deadlineNs, bool soon = false) override
  {
    return owner_->receiveUntil(w, deadlineNs, soon);
  }
  ProtoMod getProtoMod() override { return owner_; }
  virtual ProtoModTKVMux getProtoModAsTKVMux() { return owner_; }
  virtual CProtoModTKVMux::ProtocolVersion getProtoVersion() { return owner_->getProtoVersion(); }
  // Attaches m on top of this port; raises ConfigurationError "Already a
  // module attached downstream" while another one is alive.
  virtual void attach(ProtoMod m);
  ProtoPort getUpstreamPort() override { return owner_->getUpstreamPort(); }
  int iMatch(ProtoPortMatchParams *cmp) override;
};

#endif
