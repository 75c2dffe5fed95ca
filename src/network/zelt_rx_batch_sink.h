#ifndef ZELT_RX_BATCH_SINK_H
#define ZELT_RX_BATCH_SINK_H

// Reception on the receiving thread. A module above a UDP transport that
// registers itself as the transport's batch sink (CProtoModUdp::
// setRxBatchSink) is handed every batch of datagrams that a receiver takes
// from its socket in one system call, on that receiver's thread, instead of
// finding them queued one by one: no hand-off between threads per datagram.
// The transport calls the sink from one receiver at a time.

#include "zelt_buf.h"

class IRxBatchSink {
 public:
  // The datagrams of one batch, one buffer each, in the order they came;
  // the sink takes them (the handles are moved out of the array). Returns
  // how many of them it refused (a sink that can no longer work refuses
  // all); the transport counts those as not taken. forReader: the caller
  // is a reader that waits for the sink's output, so the sink must not
  // wait for room for that output (it holds back what finds none).
  virtual unsigned takeBatch(Buf *datagrams, unsigned n, bool forReader) = 0;
  // A receiver waited the idle slice that the sink registered with and no
  // datagram came: the sink's deadlines are kept here.
  virtual void receiverIdle(bool forReader) = 0;
  // A reader is about to wait for datagrams: the sink hands on what it
  // held back; true when the reader finds output now.
  virtual bool readerArrives() = 0;

 protected:
  ~IRxBatchSink() {}
};

#endif
