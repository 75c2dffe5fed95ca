#ifndef ZELT_UDP_STREAM_ADDRESS_H
#define ZELT_UDP_STREAM_ADDRESS_H

// The address of a child placed into a network device with addAtStream: a
// data stream of whole frames. It builds a stack of its own and never
// shares it: an AXI-Stream depacketizer on top of a UDP module to the
// device's IP address and the stream's destination port (input queue,
// receiver threads, and a poller that sends the hardware an empty datagram
// every 4 seconds, from which the hardware learns where to send).
//
// A read takes the next complete frame (as the depacketizer delivers it:
// header of the first fragment, data, tail of the last fragment) and copies
// it from byte off_ on into the caller's buffer; a write sends the caller's
// bytes as one frame of one fragment. Fragments are reassembled on the
// thread that receives them: the transport's receiver thread, or a reader
// that waits for a frame, which then needs no other thread to wake it.

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "zelt_comm_address.h"
#include "zelt_proto_mod_depack.h"
#include "zelt_proto_mod_udp.h"

class CUdpStreamAddressImpl : public CCommAddressImpl {
 public:
  // Room left in front of outgoing data for the headers of lower layers.
  static constexpr unsigned HEADROOM = 32;
  // Period of the keep-alive datagrams to the hardware.
  static constexpr int POLL_SECS = 4;
  // The receive buffer each receiver socket asks for, so that a burst of
  // fragments survives a receiver that is held up for a moment. The system
  // grants at most its configured maximum (net.core.rmem_max).
  static constexpr int RX_BUFFER_BYTES = 4 << 20;

  // What reads have seen; a read that returns 0 either timed out or
  // consumed a frame no longer than its offset, and these tell which.
  struct ReadStats {
    uint64_t framesRead;   // frames consumed by a read
    uint64_t timeouts;     // reads that found no frame in time
    uint64_t shortFrames;  // frames consumed without a byte copied: not longer than the offset
    uint64_t cutFrames;    // frames whose rest behind the caller's buffer was discarded
  };

  // The arguments the stack was built with, so that a hierarchy can be
  // described again as it was built.
  struct Config {
    unsigned timeoutUs, inQDepth, outQDepth, ldFrameWinSize, ldFragWinSize, nUdpThreads;
  };

 private:
  class CCounter {
    std::atomic<uint64_t> n_;

   public:
    CCounter() : n_(0) {}
    void add() { n_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t get() const { return n_.load(std::memory_order_relaxed); }
  };

  uint16_t dport_;
  Config config_;
  std::string sampleType_;
  CCounter framesRead_, timeouts_, shortFrames_, cutFrames_;
  // The stack's transport; it lives as long as the depacketizer, its
  // module above, which the address holds.
  CProtoModUdp *udp_;

  // The next frame within the time-out. While none is there, the reading
  // thread receives and reassembles itself, as the transport's receiver
  // thread would, unless that thread is reading the socket right then.
  BufChain waitForFrame(const CTimeout &timeout);

 public:
  // Builds the stack; its receiver and poller threads run from here on.
  // Raises InvalidArgError for a frame window of 2^12 slots or more, a
  // fragment window above 2^24, windows of more than 2^22 fragment places
  // together or an input queue of depth 0, before anything is built, and
  // the errors of building the modules.
  CUdpStreamAddressImpl(AKey key, const CommPeer &peer, uint16_t dport, unsigned timeoutUs, unsigned inQDepth,
                        unsigned outQDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize, unsigned nUdpThreads);

  // Waits up to timeout_ for the next frame; returns 0 when none came,
  // otherwise the number of bytes copied from frame offset off_ on (at most
  // nbytes_). The frame is consumed whatever part of it was copied.
  uint64_t read(CompositePathIterator *node, CReadArgs *args) override;
  // Sends nbytes_ from src_ as one frame; returns off_ + nbytes_. Raises
  // InvalidArgError when the frame does not fit into one fragment. A send
  // that times out or fails is dropped by the transport.
  uint64_t write(CompositePathIterator *node, CWriteArgs *args) override;
  using CCommAddressImpl::dump;
  // The address, the peer, every module of the stack from the top down,
  // the read statistics and the datagrams lost before reassembly.
  void dump(FILE *f) const override;
  AddressKind getAddressKind() const override { return STREAM_ENDPOINT; }
  // What dump prints, as numbers.
  Statistics getStatistics() const override;
  CUdpStreamAddressImpl *clone(AKey k) override;

  // What the frames hold; set by whoever knows (a description), for readers
  // that show or store them.
  const char *getSampleType() const override { return sampleType_.c_str(); }
  void setSampleType(const std::string &type) { sampleType_ = type; }
  uint16_t getDport() const { return dport_; }
  const Config &getConfig() const { return config_; }
  // The depacketizer's counters (drops, accepted frames).
  CProtoModDepack::Stats getDepackStats() const;
  ReadStats getReadStats() const;
  // Datagrams of this stream lost before reassembly.
  CProtoModUdp::RxStats getRxStats() const;
};

#endif
