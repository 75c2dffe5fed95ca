/*
 * Shares one upstream port among up to 256 virtual channels. A received datagram enters pushDown,
 * is routed by its VC byte to a live port and is there matched against the armed reply slots or,
 * while none is armed, queued. A transaction claims a slot, arms it, waits on its CRxWaiter, takes
 * the reply and releases the slot. slotMtx_ orders claiming, filing and releasing, while the
 * atomic flags let arming and taking work without that lock.
 */
#include "zelt_proto_mod_tkvmux.h"

#include <endian.h>
#include <string.h>

#include <thread>
#include <utility>

#include "zelt_error.h"

// ---------------------------------------------------------------- CProtoModTKVMux

CProtoModTKVMux::CProtoModTKVMux(Key &k, ProtocolVersion protoVersion)
    : CShObj(k), protoVersion_(protoVersion), unroutableDrops_(0)
{
}

void CProtoModTKVMux::checkVC(int vc)
{
  // The unsigned comparison covers both ends of the range: -1 turns into a huge value and fails
  // just as 256 does.
  if (static_cast<unsigned>(vc) > static_cast<unsigned>(VC_MAX))
    throw InvalidArgError("Virtual channel number out of range");
}

boost::weak_ptr<CTKVPort> CProtoModTKVMux::slotHandle(int vc)
{
  Slot &slot = downstream_[vc];
  std::lock_guard<std::mutex> guard(slot.mtx_);
  return slot.port_;
}

TKVPort CProtoModTKVMux::findPort(int vc)
{
  checkVC(vc);
  // A port whose destruction has begun no longer locks: its slot is empty.
  return slotHandle(vc).lock();
}

TKVPort CProtoModTKVMux::createPort(int vc)
{
  checkVC(vc);
  std::lock_guard<std::mutex> creating(createMtx_);
  if (!slotHandle(vc).expired())
    throw ConfigurationError("Virtual channel already in use");
  // Created before the slot's lock is taken; if creation throws, the slot still holds its expired
  // handle and the VC stays free.
  TKVPort port = CShObj::create<TKVPort>(getSelfAs<ProtoModTKVMux>(), vc);
  boost::weak_ptr<CTKVPort> previous(port);
  {
    Slot &slot = downstream_[vc];
    std::lock_guard<std::mutex> guard(slot.mtx_);
    // Swapping leaves the old weak handle in 'previous', which is destroyed only after the slot's
    // lock is released.
    slot.port_.swap(previous);
  }
  return port;
}

bool CProtoModTKVMux::pushDown(BufChain bc, const CTimeout *rel_timeout)
{
  TKVPort port = routeOf(bc);
  if (!port) {
    unroutableDrops_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Dropping 'port' after this may destroy it (its client let go meanwhile);
  // no lock is held then.
  return port->pushDownstream(std::move(bc), rel_timeout);
}

TKVPort CProtoModTKVMux::routeOf(const BufChain &bc)
{
  if (bc->getSize() > MAX_MESSAGE_SIZE)
    return TKVPort();
  size_t at = vcByteOffset(protoVersion_);
  Buf head = bc->getHead();
  // The head buffer alone must reach the VC byte: at least 5 bytes for TKV_UDP_V1, where the
  // offset is 4, and 4 bytes otherwise.
  if (!head || head->getSize() <= at)
    return TKVPort();
  return slotHandle(head->getPayload()[at]).lock();
}

CProtoModTKVMux *CProtoModTKVMux::clone(Key &)
{
  throw InternalError("Clone not implemented");
}

// ---------------------------------------------------------------- CTKVPort

CTKVPort::CTKVPort(Key &k, ProtoModTKVMux owner, int vc)
    : CShObj(k),
      CPortImpl(QUEUE_DEPTH),
      vc_(vc),
      owner_(owner),
      queueFullDrops_(0),
      foreignReplies_(0),
      malformedReplies_(0),
      tidAt_(CProtoModTKVMux::tidWordOffset(owner->getProtoVersion())),
      tidMsk_(0),
      slots_(new ReplySlot[1]),
      nSlots_(1),
      claimed_(0),
      claimWaiters_(0),
      armed_(0)
{
  const int bits = owner->getTidNumBits();
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. With the multiplexer's
  // defaults of 24 bits at bit 0 the mask is 0x00ffffff, which leaves out the VC byte.
  tidMsk_ = (bits < 32 ? (1u << bits) - 1 : ~0u) << owner->getTidLsb();
}

void CTKVPort::setInFlight(unsigned n)
{
  if (n < 1 || n > IN_FLIGHT_MAX)
    throw InvalidArgError("In-flight window " + std::to_string(n) + " out of range: 1 to " +
                          std::to_string(IN_FLIGHT_MAX));
  std::lock_guard<std::mutex> guard(slotMtx_);
  // Replacing the array would leave slot numbers and ReplySlot pointers in use dangling. A claimed
  // slot stays counted until releaseSlot, which also waits for a filer still at work on it.
  if (claimed_)
    throw InternalError("CTKVPort::setInFlight -- transactions in flight");
  slots_.reset(new ReplySlot[n]);
  nSlots_ = n;
}

// The caller holds slotMtx_. Takes the lowest free slot, or returns -1 when all are claimed.
int CTKVPort::claimFree(CRxWaiter *w)
{
  for (unsigned i = 0; i < nSlots_; ++i) {
    ReplySlot &s = slots_[i];
    if (!s.claimed) {
      s.claimed = true;
      s.waiter = w;
      ++claimed_;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int CTKVPort::claimSlot(CRxWaiter *w)
{
  std::unique_lock<std::mutex> lock(slotMtx_);
  if (claimed_ == nSlots_) {
    ++claimWaiters_;
    slotFreed_.wait(lock, [this] { return claimed_ < nSlots_; });
    --claimWaiters_;
  }
  // Cannot return -1: the lock has been held since claimed_ was seen below nSlots_.
  return claimFree(w);
}

int CTKVPort::tryClaimSlot(CRxWaiter *w)
{
  std::lock_guard<std::mutex> guard(slotMtx_);
  return claimFree(w);
}

void CTKVPort::armSlot(int slot, uint32_t tid)
{
  ReplySlot &s = slots_[slot];
  // The identifier is stored before the release on armed, so slotFor, which reads armed first,
  // never pairs a newly armed slot with an old tid. The value must lie within tidMsk_, or no reply
  // will match it.
  s.tid.store(tid, std::memory_order_relaxed);
  // The exchange counts a slot once, even when it is armed again with another identifier.
  if (!s.armed.exchange(true, std::memory_order_release))
    armed_.fetch_add(1, std::memory_order_release);
}

BufChain CTKVPort::takeReply(int slot)
{
  ReplySlot &s = slots_[slot];
  // The acquire pairs with the release in fileReply and makes the stored reply visible without the
  // lock. filed stays set after the reply is taken, so a duplicate cannot enter the slot.
  if (!s.filed.load(std::memory_order_acquire))
    return BufChain();
  // Filed: nobody else touches the reply any more.
  return std::move(s.reply);
}

void CTKVPort::releaseSlot(int slot)
{
  // Declared outside the locked block so that a leftover chain is destroyed after slotMtx_ is
  // released.
  BufChain unused;
  bool wakeClaimer;
  {
    std::lock_guard<std::mutex> guard(slotMtx_);
    ReplySlot &s = slots_[slot];
    // A reply filed a moment ago may still be waking the owner, whose
    // waiter must outlive that.
    while (s.notifying.load(std::memory_order_acquire))
      std::this_thread::yield();
    // Only a slot that was really armed lowers the count; one claimed but never armed would
    // otherwise make the unsigned counter wrap.
    if (s.armed.exchange(false, std::memory_order_relaxed))
      armed_.fetch_sub(1, std::memory_order_relaxed);
    unused = std::move(s.reply);
    s.filed.store(false, std::memory_order_relaxed);
    s.claimed = false;
    s.waiter = nullptr;
    --claimed_;
    wakeClaimer = claimWaiters_ > 0;
  }
  if (unused)
    foreignReplies_.fetch_add(1, std::memory_order_relaxed);
  if (wakeClaimer)
    slotFreed_.notify_one();
}

CTKVPort::ReplySlot *CTKVPort::slotFor(uint32_t tidWord)
{
  // Drops the VC byte before comparing: with the default mask, 0x2A000123 is looked up as
  // 0x000123.
  const uint32_t tid = tidWord & tidMsk_;
  for (unsigned i = 0; i < nSlots_; ++i) {
    ReplySlot &s = slots_[i];
    // A slot takes one reply: a duplicate is foreign.
    if (s.armed.load(std::memory_order_acquire) && s.tid.load(std::memory_order_relaxed) == tid &&
        !s.filed.load(std::memory_order_relaxed))
      return &s;
  }
  return nullptr;
}

void CTKVPort::fileReply(BufChain bc)
{
  uint32_t wire;
  // The full four-byte word is needed here, more than routing checks: a 6-byte TKV_UDP_V1 datagram
  // has its VC at byte 4 but ends inside the word at bytes 4 to 7.
  if (bc->extract(&wire, tidAt_, sizeof(wire)) != sizeof(wire)) {
    malformedReplies_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool v1 = owner_->getProtoVersion() == INoQvlDev::TKV_UDP_V1;
  ReplySlot *s;
  CRxWaiter *w;
  {
    std::lock_guard<std::mutex> guard(slotMtx_);
    s = slotFor(v1 ? be32toh(wire) : le32toh(wire));
    if (!s) {
      foreignReplies_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s->reply = std::move(bc);
    w = s->waiter;
    // Must be set before filed: an owner that sees filed may go straight to releaseSlot, and has
    // to find notifying set to wait for the wake-up below.
    s->notifying.store(true, std::memory_order_relaxed);
    s->filed.store(true, std::memory_order_release);
  }
  // Waking a sleeping owner is a system call: outside the lock, which the
  // port's other callers take to claim and release their slots. The owner
  // keeps its waiter until the wake-up is done (releaseSlot waits for it).
  w->notify();
  // The last access to the slot; from here on releaseSlot may free it and the waiter may go away.
  s->notifying.store(false, std::memory_order_release);
}

ProtoPort CTKVPort::getSelfAsProtoPort()
{
  return getSelfAs<TKVPort>();
}

BufChain CTKVPort::processOutput(BufChain bc)
{
  if (bc->getSize() > CProtoModTKVMux::MAX_MESSAGE_SIZE)
    throw InternalError("CTKVPort::processOutput -- expect only 1 buffer");
  size_t at = CProtoModTKVMux::vcByteOffset(getProtoVersion());
  Buf head = bc->getHead();
  if (!head || head->getSize() <= at)
    throw InternalError("CTKVPort::processOutput -- message too small");
  // Overwrites the top byte of the identifier word, so whatever the client put into bits 24 to 31
  // is lost. A reply that echoes the word leads back to this port.
  head->getPayload()[at] = static_cast<uint8_t>(vc_);
  return bc;
}

bool CTKVPort::pushDownstream(BufChain bc, const CTimeout *rel_timeout)
{
  // While any slot is armed the queue is bypassed and rel_timeout is not used. The result is true
  // even for a reply that fileReply only counts, so the false below stands for a full queue alone.
  if (armed_.load(std::memory_order_acquire) > 0) {
    fileReply(std::move(bc));
    return true;
  }
  bool taken = CPortImpl::pushDownstream(std::move(bc), rel_timeout);
  if (!taken)
    queueFullDrops_.fetch_add(1, std::memory_order_relaxed);
  return taken;
}

void CTKVPort::attach(ProtoMod m)
{
  if (!downstream_.expired())
    throw ConfigurationError("Already a module attached downstream");
  downstream_ = m;
  m->attach(getSelfAsProtoPort());
}

// Criteria count separately: if version and VC are both requested and only the version fits, the
// result is 1. matchedBy_ is a strong handle and keeps this port alive as long as cmp holds it.
int CTKVPort::iMatch(ProtoPortMatchParams *cmp)
{
  int matches = 0;
  if (cmp->tkvVersion_.doMatch_ && cmp->tkvVersion_.val_ == static_cast<unsigned>(getProtoVersion())) {
    cmp->tkvVersion_.matchedBy_ = getSelfAsProtoPort();
    ++matches;
  }
  if (cmp->tkvVC_.doMatch_ && cmp->tkvVC_.val_ == static_cast<unsigned>(vc_)) {
    cmp->tkvVC_.matchedBy_ = getSelfAsProtoPort();
    ++matches;
  }
  return matches;
}
