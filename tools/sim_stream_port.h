#ifndef ZELT_SIM_STREAM_PORT_H
#define ZELT_SIM_STREAM_PORT_H

// A port serving an AXI-Stream data stream (framing in sim_stream_frames.h).
// It learns its client from the client's empty keep-alive datagrams and from
// then on sends it generated frames at the configured rate, optionally with
// fragments reordered, duplicated or left out (seeded). Frames the client
// sends are reassembled, and recorded and/or echoed back.

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <vector>

#include "sim_log.h"
#include "sim_stream_frames.h"
#include "sim_udp_port.h"

class StreamPort : public SimUdpPort {
 public:
  // Most data bytes of a frame received from a client.
  static const size_t MAX_CLIENT_FRAME = 1 << 20;

  // record: where received frames are recorded (disabled: not recorded).
  StreamPort(struct in_addr bind, uint16_t port, unsigned index, const FaultOptions &faults,
             const StreamOptions &stream, DatagramLog &log, DatagramLog &record);

 protected:
  void onDatagram(const uint8_t *d, size_t n, const struct sockaddr_in &from) override;
  bool onIdle(struct timespec *untilNext) override;
  void printProtocolCounters(FILE *f) const override;

 private:
  const StreamOptions &opts_;
  DatagramLog &record_;
  bool haveClient_;
  struct sockaddr_in client_;
  double nextDue_;        // when the next generated frame leaves (monotonic seconds)
  uint32_t wireFrameNo_;  // frame number of the next frame sent, any kind
  uint64_t generated_;    // frames generated so far (n of the pattern)

  std::vector<uint8_t> frame_;   // data of the generated frame being sent
  std::vector<uint32_t> order_;  // the order in which fragments leave

  // Fragments leave in batches, a few system calls per frame.
  static const unsigned BATCH = 64;
  size_t slotSize_;             // header, the largest data, tail
  std::vector<uint8_t> batch_;  // BATCH slots of slotSize_
  struct iovec iov_[BATCH];
  struct mmsghdr msgs_[BATCH];
  unsigned batched_;
  struct sockaddr_in batchTo_;

  // The client frame being reassembled (fragments must come in order).
  std::vector<uint8_t> inFrame_;
  bool inActive_;
  uint32_t inFrameNo_, inNextFrag_;

  uint64_t keepAlives_, framesSent_, fragsSent_, fragsDropped_, fragsDuplicated_, fragsReordered_, framesReceived_,
      badFrags_;

  // Cuts the size bytes at data into fragments and sends them to `to`, with
  // the fragment faults applied.
  void sendFrame(const uint8_t *data, size_t size, const struct sockaddr_in &to);
  // Adds one fragment to the batch.
  void sendFragment(const uint8_t *data, size_t size, uint32_t fragNo, uint32_t nFrags);
  void flushBatch();
  void receiveFragment(const uint8_t *d, size_t n, const struct sockaddr_in &from);
  void frameReceived(const struct sockaddr_in &from);
};

#endif
