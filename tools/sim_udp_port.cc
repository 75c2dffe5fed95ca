/*
 * Runs one socket and one thread that alternates between sending and receiving. Each turn of run
 * sends the delayed replies that have come due, asks the protocol through onIdle, waits no longer
 * than the earlier of the two next times, and hands a received datagram to onDatagram. Replies
 * passed to emit leave at once or wait in the ring pending_, which sendDue empties from the front.
 * The counters have no lock and are read after the thread has been joined.
 */
#include "sim_udp_port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

struct timespec now()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Both nanosecond parts are below one second, so a single carry is enough: 0.6 s plus 1500000 us
// is first 1 s and 1100000000 ns, then 2 s and 100000000 ns.
struct timespec plusUs(struct timespec t, unsigned us)
{
  t.tv_sec += us / 1000000;
  t.tv_nsec += long(us % 1000000) * 1000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
  return t;
}

bool before(const struct timespec &a, const struct timespec &b)
{
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec minus(const struct timespec &a, const struct timespec &b)
{
  struct timespec d = {a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
  if (d.tv_nsec < 0) {
    d.tv_nsec += 1000000000;
    --d.tv_sec;
  }
  return d;
}

}  // namespace

SimUdpPort::SimUdpPort(PortKind kind, struct in_addr bind, uint16_t port, unsigned index, const FaultOptions &faults,
                       DatagramLog &log)
    : faults_(faults),
      kind_(kind),
      sd_(-1),
      port_(port),
      log_(log),
      dice_(faults.seed + index),
      unit_(0.0, 1.0),
      rx_(MAX_RECEIVE),
      pendingHead_(0),
      pendingCount_(0),
      stopping_(false),
      received_(0),
      sent_(0)
{
  // The ring has room only when these options can delay a reply. A protocol may pass laterUs to
  // emit only in those cases, as emit indexes pending_ without checking its size.
  bool twoReplies = faults.foreignTidFirst || faults.duplicateReplies > 0;
  if (faults.delayUs || (twoReplies && faults.gapUs))
    pending_.resize(MAX_PENDING);
  sd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sd_ < 0)
    throw std::runtime_error(std::string("socket: ") + strerror(errno));
  int big = 4 << 20;
  setsockopt(sd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr = bind;
  a.sin_port = htons(port);
  socklen_t len = sizeof(a);
  // getsockname replaces port 0 by the one the system chose, for port() to report.
  if (::bind(sd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) ||
      getsockname(sd_, reinterpret_cast<struct sockaddr *>(&a), &len)) {
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bind, addr, sizeof(addr));
    std::string e = std::string("cannot listen on ") + addr + ":" + std::to_string(port) + ": " + strerror(errno);
    // The destructor does not run when a constructor throws, so the socket is closed here, after
    // errno has gone into the text.
    close(sd_);
    throw std::runtime_error(e);
  }
  port_ = ntohs(a.sin_port);
}

SimUdpPort::~SimUdpPort()
{
  stop();
  close(sd_);
}

void SimUdpPort::start()
{
  thread_ = std::thread(&SimUdpPort::run, this);
}

void SimUdpPort::stop()
{
  if (!thread_.joinable())
    return;
  // Set before the shutdown, so that the woken thread finds it true.
  stopping_ = true;
  // Shutting the receiving side down wakes a thread blocked in recvfrom or
  // ppoll, also on an unconnected datagram socket.
  shutdown(sd_, SHUT_RD);
  thread_.join();
}

void SimUdpPort::printCounters(FILE *f) const
{
  fprintf(f, "zelt-sim %s:%u received %llu sent %llu", kindName(kind_), port_, (unsigned long long)received_,
          (unsigned long long)sent_);
  printProtocolCounters(f);
  fputc('\n', f);
}

bool SimUdpPort::roll(double fraction)
{
  // A fraction of 0 draws no number, so a fault that is off does not shift the random sequence for
  // the others.
  return fraction > 0 && unit_(dice_) < fraction;
}

void SimUdpPort::emit(const uint8_t *d, size_t n, const struct sockaddr_in &to, unsigned laterUs)
{
  if (n > MAX_SEND)
    n = MAX_SEND;
  n = n > faults_.truncateBy ? n - faults_.truncateBy : 0;
  const unsigned delayUs = faults_.delayUs + laterUs;
  if (!delayUs) {
    send(d, n, to);
    return;
  }
  if (pendingCount_ == MAX_PENDING) {
    // Full: the oldest reply leaves once it is due, so the delay still holds.
    // (Replies leave in the order they were queued, so one due earlier than
    // the reply before it leaves with that one, a little late.)
    Pending &p = pending_[pendingHead_];
    struct timespec t = now();
    if (before(t, p.due)) {
      struct timespec rest = minus(p.due, t);
      while (nanosleep(&rest, &rest) && errno == EINTR) {
      }
    }
    struct timespec ignored;
    sendDue(&ignored);
  }
  // Wraps around the ring: head 510 with 5 waiting gives slot 515 % 512 = 3.
  Pending &p = pending_[(pendingHead_ + pendingCount_) % MAX_PENDING];
  p.due = plusUs(now(), delayUs);
  p.to = to;
  p.n = n;
  memcpy(p.bytes, d, n);
  ++pendingCount_;
}

void SimUdpPort::send(const uint8_t *d, size_t n, const struct sockaddr_in &to)
{
  log_.write(true, kindName(kind_), d, n);
  if (sendto(sd_, d, n, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to)) >= 0)
    ++sent_;
}

void SimUdpPort::sendBatch(struct mmsghdr *msgs, unsigned n)
{
  if (log_.enabled())
    for (unsigned i = 0; i < n; ++i)
      log_.write(true, kindName(kind_), static_cast<const uint8_t *>(msgs[i].msg_hdr.msg_iov->iov_base),
                 msgs[i].msg_hdr.msg_iov->iov_len);
  // The kernel may take fewer than asked: if 40 of 64 are sent, 24 are left for the next turn.
  while (n > 0) {
    int done = sendmmsg(sd_, msgs, n, 0);
    if (done <= 0) {
      if (done < 0 && errno == EINTR)
        continue;
      break;  // lost, as a failed sendto would be
    }
    sent_ += static_cast<unsigned>(done);
    msgs += done;
    n -= static_cast<unsigned>(done);
  }
}

bool SimUdpPort::sendDue(struct timespec *untilNext)
{
  struct timespec t = now();
  while (pendingCount_) {
    Pending &p = pending_[pendingHead_];
    if (before(t, p.due)) {
      *untilNext = minus(p.due, t);
      return true;
    }
    send(p.bytes, p.n, p.to);
    pendingHead_ = (pendingHead_ + 1) % MAX_PENDING;
    --pendingCount_;
  }
  return false;
}

void SimUdpPort::run()
{
  while (!stopping_.load()) {
    struct timespec untilNext, ownNext;
    int flags = 0;
    bool wait = sendDue(&untilNext);
    // onIdle stands first in the condition because it must be called on every turn, even when a
    // delayed reply already sets the wait.
    if (onIdle(&ownNext) && (!wait || before(ownNext, untilNext))) {
      untilNext = ownNext;
      wait = true;
    }
    if (wait) {
      struct pollfd pfd = {sd_, POLLIN, 0};
      if (ppoll(&pfd, 1, &untilNext, 0) <= 0)
        continue;
      // A datagram that ppoll announced can still be discarded, for a wrong checksum for example;
      // without this flag the thread would then block past the next due time.
      flags = MSG_DONTWAIT;
    }
    struct sockaddr_in from;
    socklen_t len = sizeof(from);
    // MSG_TRUNC: the true size even of a datagram too large for the buffer.
    ssize_t got =
        recvfrom(sd_, rx_.data(), rx_.size(), flags | MSG_TRUNC, reinterpret_cast<struct sockaddr *>(&from), &len);
    // After the shutdown recvfrom returns 0, which would otherwise pass for an empty datagram.
    if (stopping_.load())
      break;
    if (got < 0)
      continue;
    ++received_;
    size_t n = static_cast<size_t>(got) < rx_.size() ? static_cast<size_t>(got) : rx_.size();
    log_.write(false, kindName(kind_), rx_.data(), n);
    onDatagram(rx_.data(), n, from);
  }
}
