#include "zelt_proto_mod_tkvmux.h"

#include <utility>

#include "zelt_error.h"

// ---------------------------------------------------------------- CProtoModTKVMux

CProtoModTKVMux::CProtoModTKVMux(Key &k, ProtocolVersion protoVersion)
    : CShObj(k), protoVersion_(protoVersion), unroutableDrops_(0)
{
}

void CProtoModTKVMux::checkVC(int vc)
{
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
  TKVPort port = CShObj::create<TKVPort>(getSelfAs<ProtoModTKVMux>(), vc);
  boost::weak_ptr<CTKVPort> previous(port);
  {
    Slot &slot = downstream_[vc];
    std::lock_guard<std::mutex> guard(slot.mtx_);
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
    : CShObj(k), CPortImpl(QUEUE_DEPTH), vc_(vc), owner_(owner), queueFullDrops_(0)
{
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
  head->getPayload()[at] = static_cast<uint8_t>(vc_);
  return bc;
}

bool CTKVPort::pushDownstream(BufChain bc, const CTimeout *rel_timeout)
{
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
