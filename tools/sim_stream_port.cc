/*
 * Sends numbered test frames to the client that last announced itself, and puts frames arriving
 * from clients back together. The base class's thread drives both directions: a datagram enters
 * through onDatagram, while onIdle is asked before a wait whether a generated frame is due.
 * Generated and echoed frames leave by the same path, sendFrame to sendFragment to flushBatch, and
 * share the fault rolls, the batch and the wire frame number. As one thread does this work, the
 * state has no lock.
 */
#include "sim_stream_port.h"

#include <string.h>

#include <algorithm>
#include <numeric>

using namespace simstream;

namespace {

double monotonicSeconds()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A time already past gives zero, so a late frame does not have to wait. 0.25 gives 0 s and
// 250000000 ns.
struct timespec toTimespec(double seconds)
{
  if (seconds < 0)
    seconds = 0;
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  return t;
}

bool sameAddress(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Rounds up, but an empty frame still takes one fragment, since its tail has to travel. 2049 bytes
// at 1024 each give (2049 + 1023) / 1024 = 3.
uint32_t fragmentsOf(size_t size, unsigned fragSize)
{
  return size == 0 ? 1 : static_cast<uint32_t>((size + fragSize - 1) / fragSize);
}

// A stalled sender (the machine was busy) does not try to make up more than
// this much of its schedule at once.
const double MAX_CATCH_UP_S = 0.1;

}  // namespace

StreamPort::StreamPort(struct in_addr bind, uint16_t port, unsigned index, const FaultOptions &faults,
                       const StreamOptions &stream, DatagramLog &log, DatagramLog &record)
    : SimUdpPort(PortKind::STREAM, bind, port, index, faults, log),
      opts_(stream),
      record_(record),
      haveClient_(false),
      nextDue_(0),
      wireFrameNo_(0),
      generated_(0),
      frame_(stream.frameSize),
      slotSize_(HEADER_SIZE + stream.fragSize + TAIL_SIZE),
      batch_(BATCH * slotSize_),
      batched_(0),
      inActive_(false),
      inFrameNo_(0),
      inNextFrag_(0),
      keepAlives_(0),
      framesSent_(0),
      fragsSent_(0),
      fragsDropped_(0),
      fragsDuplicated_(0),
      fragsReordered_(0),
      framesReceived_(0),
      badFrags_(0)
{
  memset(&client_, 0, sizeof(client_));
  memset(&batchTo_, 0, sizeof(batchTo_));
  memset(msgs_, 0, sizeof(msgs_));
  // The message headers are wired up once: slot i of batch_ for the bytes, the shared batchTo_ for
  // the address. Later only the lengths and batchTo_ change, so batch_ must not be resized, or
  // iov_ would point at freed memory.
  for (unsigned i = 0; i < BATCH; ++i) {
    iov_[i].iov_base = &batch_[i * slotSize_];
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &batchTo_;
    msgs_[i].msg_hdr.msg_namelen = sizeof(batchTo_);
  }
  order_.reserve(
      std::max(fragmentsOf(stream.frameSize, stream.fragSize), fragmentsOf(MAX_CLIENT_FRAME, stream.fragSize)));
  inFrame_.reserve(MAX_CLIENT_FRAME);
}

void StreamPort::onDatagram(const uint8_t *d, size_t n, const struct sockaddr_in &from)
{
  if (n > 0) {
    receiveFragment(d, n, from);
    return;
  }
  // A keep-alive: its sender is the client from now on.
  ++keepAlives_;
  // A repeated keep-alive leaves the schedule alone. A new client gets its first frame at once,
  // but generated_ runs on, so it may join in the middle of the count.
  if (!haveClient_ || !sameAddress(client_, from)) {
    client_ = from;
    haveClient_ = true;
    nextDue_ = monotonicSeconds();
  }
}

bool StreamPort::onIdle(struct timespec *untilNext)
{
  if (!haveClient_ || generated_ >= opts_.frames)
    return false;
  double now = monotonicSeconds();
  if (opts_.rate > 0 && now < nextDue_) {
    *untilNext = toTimespec(nextDue_ - now);
    return true;
  }
  // One frame per call, so that datagrams from the client are served
  // between frames also at full speed.
  fillPattern(frame_.data(), frame_.size(), generated_);
  sendFrame(frame_.data(), frame_.size(), client_);
  ++generated_;
  if (generated_ >= opts_.frames)
    return false;
  if (opts_.rate > 0) {
    // Adding to the due time, not to now, keeps small delays from lowering the rate. At 10
    // frames/s, due at 5.0 but sent at 5.35, the next is due at max(5.1, 5.25) = 5.25; that is
    // past, so it leaves on the next call.
    nextDue_ = std::max(nextDue_ + 1.0 / opts_.rate, now - MAX_CATCH_UP_S);
    *untilNext = toTimespec(nextDue_ - now);
  } else {
    *untilNext = toTimespec(0);
  }
  return true;
}

void StreamPort::sendFrame(const uint8_t *data, size_t size, const struct sockaddr_in &to)
{
  const uint32_t nFrags = fragmentsOf(size, opts_.fragSize);
  order_.resize(nFrags);
  std::iota(order_.begin(), order_.end(), 0u);
  for (uint32_t k = 0; k + 1 < nFrags; ++k) {
    if (roll(opts_.reorderFrags)) {
      std::swap(order_[k], order_[k + 1]);
      ++fragsReordered_;
      ++k;  // a fragment moves by one place at most
    }
  }
  batchTo_ = to;
  for (uint32_t fragNo : order_) {
    if (roll(opts_.dropFrags)) {
      ++fragsDropped_;
      continue;
    }
    sendFragment(data, size, fragNo, nFrags);
    if (roll(opts_.duplicateFrags)) {
      sendFragment(data, size, fragNo, nFrags);
      ++fragsDuplicated_;
    }
  }
  // The slots share one address and the next frame may go elsewhere, so nothing may stay in the
  // batch.
  flushBatch();
  ++framesSent_;
  // Counts up even if every fragment was dropped, so the receiver can see the gap; after 4095
  // comes 0.
  wireFrameNo_ = (wireFrameNo_ + 1) & FRAME_NO_MASK;
}

void StreamPort::sendFragment(const uint8_t *data, size_t size, uint32_t fragNo, uint32_t nFrags)
{
  const size_t off = size_t(fragNo) * opts_.fragSize;
  // The inner min keeps the unsigned subtraction from wrapping. 2500 bytes at 1000 each leave 500
  // for fragment 2.
  const size_t len = std::min<size_t>(opts_.fragSize, size - std::min(size, off));
  uint8_t *p = &batch_[batched_ * slotSize_];
  putHeader(p, wireFrameNo_, fragNo);
  if (len)  // an empty frame may have no data at all
    memcpy(p + HEADER_SIZE, data + off, len);
  p[HEADER_SIZE + len] = fragNo + 1 == nFrags ? TAIL_EOF : 0;
  iov_[batched_].iov_len = HEADER_SIZE + len + TAIL_SIZE;
  ++fragsSent_;
  if (++batched_ == BATCH)
    flushBatch();
}

void StreamPort::flushBatch()
{
  sendBatch(msgs_, batched_);
  batched_ = 0;
}

void StreamPort::receiveFragment(const uint8_t *d, size_t n, const struct sockaddr_in &from)
{
  FragmentHeader h;
  if (n < HEADER_SIZE + TAIL_SIZE || !getHeader(d, n, &h)) {
    ++badFrags_;
    return;
  }
  if (h.fragNo == 0) {
    if (inActive_)
      ++badFrags_;  // the unfinished frame before is given up
    inActive_ = true;
    inFrameNo_ = h.frameNo;
    inNextFrag_ = 0;
    inFrame_.clear();
  }
  const size_t len = n - HEADER_SIZE - TAIL_SIZE;
  // A mismatch gives up the frame, and its remaining fragments count as bad too, since only a
  // fragment 0 sets inActive_ again.
  if (!inActive_ || h.frameNo != inFrameNo_ || h.fragNo != inNextFrag_ || inFrame_.size() + len > MAX_CLIENT_FRAME) {
    ++badFrags_;
    inActive_ = false;
    return;
  }
  inFrame_.insert(inFrame_.end(), d + HEADER_SIZE, d + HEADER_SIZE + len);
  if (d[n - 1] & TAIL_EOF) {
    inActive_ = false;
    frameReceived(from);
  } else {
    ++inNextFrag_;
  }
}

void StreamPort::frameReceived(const struct sockaddr_in &from)
{
  ++framesReceived_;
  record_.writeLine("frame", inFrame_.data(), inFrame_.size());
  if (opts_.echo)
    sendFrame(inFrame_.data(), inFrame_.size(), from);
}

void StreamPort::printProtocolCounters(FILE *f) const
{
  fprintf(f,
          " keep-alives %llu frames-sent %llu frags-sent %llu frags-dropped %llu frags-duplicated %llu"
          " frags-reordered %llu frames-received %llu bad-frags %llu",
          (unsigned long long)keepAlives_, (unsigned long long)framesSent_, (unsigned long long)fragsSent_,
          (unsigned long long)fragsDropped_, (unsigned long long)fragsDuplicated_, (unsigned long long)fragsReordered_,
          (unsigned long long)framesReceived_, (unsigned long long)badFrags_);
}
