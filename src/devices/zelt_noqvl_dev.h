#ifndef ZELT_NOQVL_DEV_H
#define ZELT_NOQVL_DEV_H

// The network device: remote hardware at one IPv4 address. Each child owns
// a protocol stack of modules through its address; register children of the
// same destination port and protocol version share one UDP module and one
// virtual-channel multiplexer. The device keeps only the peer's address and
// finds the stacks of its children by their properties.

#include <netinet/in.h>

#include <string>

#include "zelt_dev.h"
#include "zelt_proto_mod.h"

class CNoQvlDevImpl;
typedef boost::shared_ptr<CNoQvlDevImpl> NoQvlDevImpl;

class CNoQvlDevImpl : public CDevImpl, public virtual INoQvlDev {
  in_addr_t d_ip_;  // network byte order; 0 for any address
  std::string ip_str_;

 public:
  // Raises InvalidArgError carrying ip when it is no IPv4 address.
  CNoQvlDevImpl(Key &k, const char *name, const char *ip);
  ~CNoQvlDevImpl() override;
  // The network devices alive in the process; each owns the threads and
  // sockets of its stacks.
  static unsigned liveCount();

  // Devices cannot be copied.
  CNoQvlDevImpl *clone(Key &k) override;
  Kind getKind() const override { return NETWORK_DEV; }
  // A network device can be placed into one parent only: raises
  // InternalError when it is locked already.
  void setLocked() override;

  // The top port of the first child whose stack meets every requested
  // criterion of cmp_p, or an empty handle; cmp_p itself stays unchanged.
  virtual ProtoPort findProtoPort(ProtoPortMatchParams *cmp_p);
  const char *getIpAddressString() const override { return ip_str_.c_str(); }
  virtual in_addr_t getIpAddress() const { return d_ip_; }
  // Whether some child's stack talks to destination port 'port'.
  virtual bool portInUse(unsigned port);

  using CDevImpl::addAtAddress;
  void addAtAddress(Field child, ProtocolVersion version, unsigned dport, unsigned timeoutUs, unsigned retryCnt,
                    uint8_t vc, unsigned inFlight = DFLT_IN_FLIGHT) override;
  void addAtStream(Field child, unsigned dport, unsigned timeoutUs, unsigned inQDepth, unsigned outQDepth,
                   unsigned ldFrameWinSize, unsigned ldFragWinSize, unsigned nUdpThreads) override;
};

#endif
