#include "zelt_noqvl_dev.h"

#include <arpa/inet.h>

#include <atomic>
#include <string>

#include "zelt_comm_address.h"
#include "zelt_udp_stream_address.h"
#include "zelt_udp_tkv_address.h"

// inet_addr's answer for text that is no IPv4 address (and for the one
// address it cannot tell from it).
static const in_addr_t NOT_AN_ADDRESS = static_cast<in_addr_t>(-1);

static in_addr_t ipFromText(const char *ip)
{
  if (!ip)
    return 0;
  in_addr_t a = inet_addr(ip);
  if (a == NOT_AN_ADDRESS)
    throw InvalidArgError(ip);
  return a;
}

static std::atomic<unsigned> liveDevices(0);

CNoQvlDevImpl::CNoQvlDevImpl(Key &k, const char *name, const char *ip)
    : CDevImpl(k, name, 0), d_ip_(ipFromText(ip)), ip_str_(ip ? ip : "ANY")
{
  ++liveDevices;
}

CNoQvlDevImpl::~CNoQvlDevImpl()
{
  --liveDevices;
}

unsigned CNoQvlDevImpl::liveCount()
{
  return liveDevices.load();
}

NoQvlDev INoQvlDev::create(const char *name, const char *ipaddr)
{
  return CShObj::create<NoQvlDevImpl>(name, ipaddr);
}

CNoQvlDevImpl *CNoQvlDevImpl::clone(Key &)
{
  throw InternalError("Clone NotImplemented");
}

void CNoQvlDevImpl::setLocked()
{
  if (getLocked())
    throw InternalError("Cannot attach this type of device multiple times -- need to create a new instance");
  CDevImpl::setLocked();
}

ProtoPort CNoQvlDevImpl::findProtoPort(ProtoPortMatchParams *cmp_p)
{
  Children children = getChildren();
  for (const Child &c : *children) {
    // Children of the generic placement have no stack.
    const CCommAddressImpl *a = dynamic_cast<const CCommAddressImpl *>(c.get());
    if (!a)
      continue;
    ProtoPort stack = a->getProtoStack();
    ProtoPortMatchParams criteria(*cmp_p);
    if (stack && stack->match(&criteria) == cmp_p->requestedMatches())
      return stack;
  }
  return ProtoPort();
}

bool CNoQvlDevImpl::portInUse(unsigned port)
{
  ProtoPortMatchParams cmp;
  cmp.udpDestPort_ = port;
  return !!findProtoPort(&cmp);
}

void CNoQvlDevImpl::addAtAddress(Field child, ProtocolVersion version, unsigned dport, unsigned timeoutUs,
                                 unsigned retryCnt, uint8_t vc, unsigned inFlight)
{
  // The address keeps the port in 16 bits; a larger number must not
  // silently address another port.
  if (dport > 0xffff)
    throw InvalidArgError("UDP port number out of range");
  // Any other value would silently speak version 2.
  if (version != TKV_UDP_V1 && version != TKV_UDP_V2)
    throw InvalidArgError("Invalid protocol version " + std::to_string(version) + ": must be TKV_UDP_V1 or TKV_UDP_V2");
  // Register children of one port and version share a stack: the address
  // joins the one of such a sibling, or builds one before the child is
  // placed; if placing fails, the address and, unless shared, its stack go
  // again.
  ProtoPortMatchParams cmp;
  cmp.udpDestPort_ = dport;
  cmp.tkvVersion_ = version;
  ProtoPort sibling = findProtoPort(&cmp);
  add(AddressImpl(new CUdpTKVAddressImpl(getAKey(), CommPeer{d_ip_, ip_str_}, sibling, version, dport, timeoutUs,
                                         retryCnt, vc, inFlight)),
      child);
}

void CNoQvlDevImpl::addAtStream(Field child, unsigned dport, unsigned timeoutUs, unsigned inQDepth, unsigned outQDepth,
                                unsigned ldFrameWinSize, unsigned ldFragWinSize, unsigned nUdpThreads)
{
  if (dport > 0xffff)
    throw InvalidArgError("UDP port number out of range");
  // A stream's hardware port takes no second client, and the register
  // protocol does not share it with a stream either.
  if (portInUse(dport))
    throw InvalidArgError("Cannot address same destination port from multiple instances");
  add(AddressImpl(new CUdpStreamAddressImpl(getAKey(), CommPeer{d_ip_, ip_str_}, dport, timeoutUs, inQDepth, outQDepth,
                                            ldFrameWinSize, ldFragWinSize, nUdpThreads)),
      child);
}
