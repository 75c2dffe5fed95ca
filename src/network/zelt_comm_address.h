#ifndef ZELT_COMM_ADDRESS_H
#define ZELT_COMM_ADDRESS_H

// Base of the addresses of a network device's children (register and stream
// clients). The device hands each address what it needs of it, the peer
// and, for a register client, the stack of a sibling to join, so that the
// addresses know nothing of the device.

#include <netinet/in.h>
#include <string.h>

#include <string>

#include "zelt_address.h"
#include "zelt_proto_mod.h"

// The remote hardware a network device's children talk to.
struct CommPeer {
  in_addr_t ip;          // network byte order; 0 for any address
  std::string ipString;  // as the device was created with it; "ANY" for any address

  // The socket address of the peer's UDP port dport.
  struct sockaddr_in socketAddress(uint16_t dport) const
  {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(dport);
    addr.sin_addr.s_addr = ip;
    return addr;
  }
};

// The address owns its child's protocol stack through the stack's top port.
// A network child is never an array.
class CCommAddressImpl : public CAddressImpl {
 protected:
  ProtoPortImpl protoStack_;
  CommPeer peer_;

 public:
  CCommAddressImpl(AKey k, const CommPeer &peer) : CAddressImpl(k, 1, UNKNOWN), peer_(peer) {}

  virtual ProtoPort getProtoStack() const { return protoStack_; }
};

#endif
