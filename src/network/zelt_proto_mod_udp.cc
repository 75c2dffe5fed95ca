#include "zelt_proto_mod_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "zelt_error.h"
#include "zelt_library_thread.h"

// Seconds a receiver waits after a read error before it reads again.
static const unsigned RX_ERROR_PAUSE_S = 10;

// The size a receiver asks for; every buffer has room for a whole datagram.
static const size_t RX_BUF_CAPA = 1458;

// Errors the system queues on a connected socket when the peer, or a router
// or firewall on the way, answers an earlier datagram with an ICMP error:
// port, protocol, network or host unreachable, communication prohibited or
// filtered, parameter problem. Each is reported once, by the next read or
// send of whichever socket the report reached, and says nothing about the
// datagram at hand, so the socket is used again at once. Other errors may
// be reported again by every call.
static bool isQueuedPeerError(int err)
{
  switch (err) {
    case ECONNREFUSED:  // port unreachable
    case ENOPROTOOPT:   // protocol unreachable
    case EHOSTUNREACH:  // host unreachable, prohibited or filtered
    case ENETUNREACH:   // network unreachable or prohibited
    case EHOSTDOWN:     // host unknown
    case ENONET:        // host isolated
    case EPROTO:        // parameter problem
      return true;
    default:
      return false;
  }
}

// Prepares a datagram socket: optionally non-blocking, address reuse, bound
// to *me_p (any address, ephemeral port when null), connected to *dest.
static void sockIni(int sd, struct sockaddr_in *dest, struct sockaddr_in *me_p, bool nblk)
{
  struct sockaddr_in any;
  if (!me_p) {
    memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(0);
    me_p = &any;
  }
  if (nblk && fcntl(sd, F_SETFL, O_NONBLOCK))
    throw IOError("fcntl(O_NONBLOCK) ", errno);
  // The module's sockets share one local port. SO_REUSEPORT allows that only
  // among sockets of the same user, so another local user cannot bind the
  // port and take the peer's replies (SO_REUSEADDR would let any process in).
  int one = 1;
  if (setsockopt(sd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)))
    throw IOError("setsockopt(SO_REUSEPORT) ", errno);
  if (bind(sd, reinterpret_cast<struct sockaddr *>(me_p), sizeof(*me_p)))
    throw IOError("bind failed ", errno);
  if (connect(sd, reinterpret_cast<struct sockaddr *>(dest), sizeof(*dest)))
    throw IOError("connect failed ", errno);
}

// ---------------------------------------------------------------- CSockSd

CSockSd::CSockSd()
{
  // Closed on exec: a program the caller starts must not hold the board's
  // port open (nor take its datagrams) after this process dropped it.
  sd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sd_ < 0)
    throw InternalError("Unable to create socket");
}

CSockSd::CSockSd(const CSockSd &) : CSockSd() {}

CSockSd::~CSockSd()
{
  close(sd_);
}

void CSockSd::getMyAddr(struct sockaddr_in *addr_p)
{
  socklen_t len = sizeof(*addr_p);
  if (getsockname(sd_, reinterpret_cast<struct sockaddr *>(addr_p), &len))
    throw IOError("getsockname() ", errno);
}

// ---------------------------------------------------------------- workers

CUdpHandlerThread::CUdpHandlerThread(struct sockaddr_in *dest, struct sockaddr_in *me_p, const char *threadName)
    : running_(false), stop_(false), deleteOnExit_(false), threadName_(threadName)
{
  sockIni(sd_.getSd(), dest, me_p, false);
}

CUdpHandlerThread::~CUdpHandlerThread()
{
  stop();
}

void CUdpHandlerThread::start()
{
  int err = startLibraryThread(
      &tid_, threadName_, [this] { threadBody(); },
      // An error ends this worker's service, not the process.
      [](const char *what) { fprintf(stderr, "ZELT Error (CUdpHandlerThread): %s\n", what); },
      // A handler whose module went away on this very thread ends with it.
      [this] {
        if (deleteOnExit_)
          delete this;
      });
  if (err)
    throw IOError("unable to create thread ", err);
  running_ = true;
}

bool CUdpHandlerThread::pauseUnlessStopped(unsigned secs)
{
  std::unique_lock<std::mutex> lock(stopMtx_);
  return !stopCv_.wait_for(lock, std::chrono::seconds(secs), [this] { return stopRequested(); });
}

bool CUdpHandlerThread::pauseUnlessStoppedNs(int64_t ns)
{
  std::unique_lock<std::mutex> lock(stopMtx_);
  return !stopCv_.wait_for(lock, std::chrono::nanoseconds(ns), [this] { return stopRequested(); });
}

void CUdpHandlerThread::requestStop()
{
  {
    std::lock_guard<std::mutex> guard(stopMtx_);
    stop_.store(true, std::memory_order_release);
  }
  stopCv_.notify_all();
  // Makes a blocked read return at once (and every later one).
  shutdown(sd_.getSd(), SHUT_RDWR);
}

void CUdpHandlerThread::join()
{
  if (!running_)
    return;
  running_ = false;
  int err = pthread_join(tid_, 0);
  if (err) {
    // Destruction must not fail: report and go on.
    fprintf(stderr, "ZELT Error (CUdpHandlerThread): %s\n", IOError("pthread_join: ", err).getInfo().c_str());
  }
}

bool CUdpHandlerThread::isCurrentThread() const
{
  return running_ && pthread_equal(tid_, pthread_self());
}

void CUdpHandlerThread::deleteSelfOnExit()
{
  pthread_detach(tid_);
  running_ = false;
  deleteOnExit_ = true;
}

CUdpPeerPollerThread::CUdpPeerPollerThread(struct sockaddr_in *dest, struct sockaddr_in *me, unsigned pollSecs)
    : CUdpHandlerThread(dest, me, "zelt-udp-poll"), pollSecs_(pollSecs)
{
}

void CUdpPeerPollerThread::threadBody()
{
  bool previousFailed = false;
  while (!stopRequested()) {
    if (write(sd_.getSd(), "", 0) < 0) {
      if (stopRequested())
        break;
      perror("poller thread (write)");
      // A single failure is usually a stale error of an earlier datagram:
      // write again at once. A lasting one must not spin, so a repeated
      // failure waits for the next period.
      if (!previousFailed) {
        previousFailed = true;
        continue;
      }
    } else {
      previousFailed = false;
    }
    if (!pauseUnlessStopped(pollSecs_))
      break;
  }
}

// The socket's count of datagrams it dropped for want of room, as it comes
// with a received datagram.
static void takeDropCount(struct msghdr *msg, std::atomic<uint32_t> *bufferFullDrops)
{
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t total;
      memcpy(&total, CMSG_DATA(c), sizeof(total));
      bufferFullDrops->store(total, std::memory_order_relaxed);
    }
  }
}

// The buffers and message headers of one recvmmsg call, each datagram read
// straight into a buffer's payload. A slot whose buffer was handed on gets
// a fresh one before the next call; a slot that received an empty datagram
// keeps its buffer.
class CRxBatch {
  union Control {
    struct cmsghdr align;
    char space[CMSG_SPACE(sizeof(uint32_t))];
  };

  const unsigned n_;
  std::unique_ptr<Buf[]> bufs_;
  std::unique_ptr<struct iovec[]> iov_;
  std::unique_ptr<struct mmsghdr[]> msgs_;
  std::unique_ptr<Control[]> control_;
  // Slots the last call filled.
  unsigned used_;

 public:
  explicit CRxBatch(unsigned n)
      : n_(n),
        bufs_(new Buf[n]),
        iov_(new struct iovec[n]),
        msgs_(new struct mmsghdr[n]),
        control_(new Control[n]),
        used_(0)
  {
    memset(msgs_.get(), 0, n * sizeof(struct mmsghdr));
    for (unsigned i = 0; i < n; ++i) {
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i].space;
    }
  }
  CRxBatch(const CRxBatch &) = delete;
  CRxBatch &operator=(const CRxBatch &) = delete;

  // Waits for the first datagram (the socket blocks, up to its receive
  // time-out; not with MSG_DONTWAIT in flags) and takes what else is
  // there, up to vlen (at most the capacity); recvmmsg's result.
  int receive(int sd, int flags, unsigned vlen)
  {
    vlen = std::min(vlen, n_);
    for (unsigned i = 0; i < vlen; ++i) {
      if (!bufs_[i]) {
        bufs_[i] = IBuf::getBuf(RX_BUF_CAPA);
        iov_[i].iov_base = bufs_[i]->getPayload();
        iov_[i].iov_len = bufs_[i]->getCapacity();
      }
      msgs_[i].msg_hdr.msg_controllen = sizeof(control_[i].space);
    }
    used_ = 0;
    int n = recvmmsg(sd, msgs_.get(), vlen, MSG_WAITFORONE | flags, 0);
    if (n > 0)
      used_ = static_cast<unsigned>(n);
    return n;
  }
  int receive(int sd, int flags) { return receive(sd, flags, n_); }

  // Moves the datagrams of the last call that are not empty into out, in
  // the order they came, and returns their number.
  unsigned take(Buf *out, std::atomic<uint32_t> *bufferFullDrops)
  {
    unsigned k = 0;
    for (unsigned i = 0; i < used_; ++i) {
      takeDropCount(&msgs_[i].msg_hdr, bufferFullDrops);
      if (msgs_[i].msg_len == 0)
        continue;
      bufs_[i]->setSize(msgs_[i].msg_len);
      out[k++] = std::move(bufs_[i]);
    }
    return k;
  }
};

CProtoModUdp::CUdpRxHandlerThread::CUdpRxHandlerThread(struct sockaddr_in *dest, struct sockaddr_in *me,
                                                       CProtoModUdp *owner)
    : CUdpHandlerThread(dest, me, "zelt-udp-rx"),
      owner_(owner),
      bufferFullDrops_(0),
      notTakenDrops_(0),
      idleSliceUs_(0),
      batch_(new CRxBatch(RX_BATCH)),
      readersSocket_(false),
      readerIdle_(false)
{
  // Every datagram then carries the socket's count of datagrams the system
  // dropped for want of room, so that no loss goes unseen.
  int one = 1;
  if (setsockopt(sd_.getSd(), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one)))
    throw IOError("setsockopt(SO_RXQ_OVFL) ", errno);
}

void CProtoModUdp::CUdpRxHandlerThread::setRxBufferSize(int bytes)
{
  if (setsockopt(sd_.getSd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)))
    throw IOError("setsockopt(SO_RCVBUF) ", errno);
}

CProtoModUdp::CUdpRxHandlerThread::~CUdpRxHandlerThread()
{
  stop();
}

void CProtoModUdp::CUdpRxHandlerThread::setIdleSlice(uint64_t us)
{
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (setsockopt(sd_.getSd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)))
    throw IOError("setsockopt(SO_RCVTIMEO) ", errno);
  idleSliceUs_.store(us, std::memory_order_release);
}

void CProtoModUdp::CUdpRxHandlerThread::addRxStats(RxStats *s) const
{
  s->bufferFullDrops += bufferFullDrops_.load(std::memory_order_relaxed);
  s->notTakenDrops += notTakenDrops_.load(std::memory_order_relaxed);
}

// Reads one datagram into buf and takes the socket's drop count from what
// comes with it.
static ssize_t receiveDatagram(int sd, const Buf &buf, std::atomic<uint32_t> *bufferFullDrops, int flags = 0)
{
  struct iovec iov;
  iov.iov_base = buf->getPayload();
  iov.iov_len = buf->getCapacity();
  union {
    struct cmsghdr align;
    char space[CMSG_SPACE(sizeof(uint32_t))];
  } control;
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.space;
  msg.msg_controllen = sizeof(control.space);
  ssize_t got = recvmsg(sd, &msg, flags);
  if (got >= 0)
    takeDropCount(&msg, bufferFullDrops);
  return got;
}

void CProtoModUdp::CUdpRxHandlerThread::threadBody()
{
  if (owner_->batched_) {
    receiveBatches();
    return;
  }
  if (owner_->callersReceive()) {
    serveBetweenCallers();
    return;
  }
  Buf buf = IBuf::getBuf(RX_BUF_CAPA);
  while (!stopRequested()) {
    ssize_t got = receiveDatagram(sd_.getSd(), buf, &bufferFullDrops_);
    if (stopRequested())
      break;
    if (got < 0) {
      const int err = errno;
      if (err == EINTR)
        continue;
      // A report about an earlier datagram: read on at once. A refusal
      // (the peer's port was closed, as while the hardware restarts) is
      // routine; the others are shown, they tell why replies fail to come.
      if (isQueuedPeerError(err)) {
        if (err != ECONNREFUSED)
          perror("rx thread");
        continue;
      }
      // An error that may come back with every read: pause, not spin.
      perror("rx thread");
      pauseUnlessStopped(RX_ERROR_PAUSE_S);
      continue;
    }
    if (got == 0)
      continue;
    buf->setSize(got);
    BufChain chain = IBufChain::create();
    chain->addAtTail(buf);
    buf.reset();
    // Never waits; a chain that finds no room is dropped. This call may end
    // up destroying the module (when the module above goes away meanwhile),
    // so the owner is not touched again before the stop flag is checked.
    bool taken = owner_->pushDown(std::move(chain), &TIMEOUT_NONE);
    if (stopRequested())
      break;
    if (!taken)
      notTakenDrops_.store(notTakenDrops_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    buf = IBuf::getBuf(RX_BUF_CAPA);
  }
}

int CProtoModUdp::CUdpRxHandlerThread::receiveAndHandOn(int flags, bool forReader, int *err)
{
  int n = batch_->receive(sd_.getSd(), flags);
  if (n < 0) {
    *err = errno;
    return n;
  }
  Buf datagrams[RX_BATCH];
  const unsigned k = batch_->take(datagrams, &bufferFullDrops_);
  // Neither the sink nor the output queue holds on to the module, so this
  // call cannot end up destroying it.
  const unsigned notTaken = k ? owner_->takeBatch(datagrams, k, forReader) : 0;
  if (notTaken)
    notTakenDrops_.store(notTakenDrops_.load(std::memory_order_relaxed) + notTaken, std::memory_order_relaxed);
  return n;
}

void CProtoModUdp::CUdpRxHandlerThread::receiveBatches()
{
  while (!stopRequested()) {
    // A waiting reader receives on this socket itself; the thread looks
    // again shortly, so that it takes over soon after the reader returned.
    if (readersSocket_ && owner_->readersWaiting()) {
      const uint64_t slice = idleSliceUs_.load(std::memory_order_relaxed);
      pauseUnlessStoppedNs(
          static_cast<int64_t>(readerIdle_.load(std::memory_order_relaxed) && slice ? slice : READER_RECHECK_US) *
          1000);
      continue;
    }
    int err = 0;
    int n;
    {
      std::lock_guard<std::mutex> guard(receiveMtx_);
      n = receiveAndHandOn(0, false, &err);
    }
    if (stopRequested())
      break;
    if (n >= 0 || err == EINTR)
      continue;
    // The idle slice of the sink passed without a datagram.
    if ((err == EAGAIN || err == EWOULDBLOCK) && idleSliceUs_.load(std::memory_order_acquire)) {
      owner_->receiverIdle(false);
      continue;
    }
    // A report about an earlier datagram: read on at once; a refusal is
    // routine (see threadBody).
    if (isQueuedPeerError(err)) {
      if (err != ECONNREFUSED)
        fprintf(stderr, "rx thread: %s\n", strerror(err));
      continue;
    }
    // An error that may come back with every read: pause, not spin.
    fprintf(stderr, "rx thread: %s\n", strerror(err));
    pauseUnlessStopped(RX_ERROR_PAUSE_S);
  }
}

// How long a reader waits for datagrams on a socket without a receive
// time-out before it looks at its frame queue again.
static const int64_t NO_SLICE_WAIT_NS = 50 * 1000 * 1000;

static CBufQueue::SignalHook currentSignalHook()
{
  CBufQueue::SignalHook hook = CBufQueue::setSignalHook(0);
  CBufQueue::setSignalHook(hook);
  return hook;
}

// A signal interrupted a reader's wait for datagrams: what a queue wait
// does then (see CBufQueue::setSignalHook).
static void afterSignal()
{
  CBufQueue::SignalHook hook = currentSignalHook();
  if (!hook)
    throw IntrError("interrupted by signal");
  hook();
}

bool CProtoModUdp::CUdpRxHandlerThread::receiveForReader(const CTimeout &absDeadline)
{
  std::unique_lock<std::mutex> lock(receiveMtx_, std::try_to_lock);
  if (!lock) {
    // The receiver thread reads (perhaps for long: a read it began before
    // the sink set the idle slice waits for a datagram). What the sink held
    // back for want of room is the reader's to take all the same.
    std::unique_lock<std::mutex> sink(owner_->sinkMtx_, std::try_to_lock);
    return sink && owner_->readerArrives();
  }
  // A receiver inside the sink may wait there for room in the sink's
  // output, which only the reader makes: a reader that waited for the sink
  // would wait for ever. It waits for the output then; otherwise it holds
  // the sink from here on, so that its own batch does not wait for it.
  std::unique_lock<std::mutex> sink(owner_->sinkMtx_, std::try_to_lock);
  if (!sink)
    return false;
  // Output held back for want of room comes first.
  if (owner_->readerArrives())
    return true;
  const uint64_t sliceUs = idleSliceUs_.load(std::memory_order_acquire);
  int flags = 0;
  if (!absDeadline.isIndefinite() || sliceUs == 0) {
    // The socket's own time-out would overshoot the reader's: wait for the
    // first datagram here, up to the deadline, then take what is there.
    int64_t leftNs = NO_SLICE_WAIT_NS;
    if (!absDeadline.isIndefinite()) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      leftNs = (static_cast<int64_t>(absDeadline.tv_.tv_sec) - now.tv_sec) * 1000000000 + absDeadline.tv_.tv_nsec -
               now.tv_nsec;
    }
    if (sliceUs == 0 || leftNs < static_cast<int64_t>(sliceUs) * 1000) {
      flags = MSG_DONTWAIT;
      struct pollfd pfd = {sd_.getSd(), POLLIN, 0};
      const struct timespec wait = {static_cast<time_t>(leftNs / 1000000000), static_cast<long>(leftNs % 1000000000)};
      if (leftNs > 0 && ppoll(&pfd, 1, &wait, 0) < 0 && errno == EINTR) {
        sink.unlock();
        lock.unlock();
        afterSignal();
        return true;
      }
    }
  }
  int err = 0;
  if (receiveAndHandOn(flags, true, &err) >= 0) {
    if (readerIdle_.exchange(false, std::memory_order_relaxed))
      endPause();
    return true;
  }
  if (err == EAGAIN || err == EWOULDBLOCK) {
    if (!(flags & MSG_DONTWAIT))
      readerIdle_.store(true, std::memory_order_relaxed);
    owner_->receiverIdle(true);
    sink.unlock();
    lock.unlock();
    // A signal that ends a socket's wait just as its time-out does may
    // leave the wait with the time-out's error rather than EINTR, so the
    // thread's hook looks for a signal after every idle slice.
    if (CBufQueue::SignalHook hook = currentSignalHook())
      hook();
    return true;
  }
  if (err == EINTR) {
    sink.unlock();
    lock.unlock();
    afterSignal();
    return true;
  }
  if (isQueuedPeerError(err)) {
    if (err != ECONNREFUSED)
      fprintf(stderr, "rx thread: %s\n", strerror(err));
    return true;
  }
  // The receiver thread reports it and pauses.
  return false;
}

// ---------------------------------------------------------------- callers receive

// What a read's failure means for the reader: true for an error that may
// come back with every read (pause, not spin). A report about an earlier
// datagram is shown unless it is a refusal (the peer's port was closed, as
// while the hardware restarts): the others tell why replies fail to come.
static bool lastingReadError(int err)
{
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
    return false;
  if (isQueuedPeerError(err)) {
    if (err != ECONNREFUSED) {
      errno = err;
      perror("rx thread");
    }
    return false;
  }
  errno = err;
  perror("rx thread");
  return true;
}

// The longest a caller sleeps before it looks whether anyone reads.
static const int64_t SLEEPER_RECHECK_NS = 2000000;

// Datagrams a leaving reader delivers at most before it hands over.
static const unsigned MAX_DRAINED = 64;

// How long the receiver thread keeps away from the socket after a caller
// waited. Callers that wait now and then read their replies themselves
// meanwhile; datagrams that arrive after the last of them (late replies)
// wait at most this long in the socket.
static const int64_t CALLER_GRACE_NS = 20000000;

ssize_t CProtoModUdp::CUdpRxHandlerThread::receiveAndDeliver(int flags)
{
  Buf buf = IBuf::getBuf(RX_BUF_CAPA);
  ssize_t got = receiveDatagram(sd_.getSd(), buf, &bufferFullDrops_, flags);
  if (got <= 0)
    return got;
  buf->setSize(got);
  BufChain chain = IBufChain::create();
  chain->addAtTail(buf);
  buf.reset();
  if (!owner_->pushDown(std::move(chain), &TIMEOUT_NONE))
    notTakenDrops_.store(notTakenDrops_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return got;
}

int CProtoModUdp::CUdpRxHandlerThread::receiveQueuedAndDeliver(CRxBatch *batch, unsigned vlen)
{
  const int n = batch->receive(sd_.getSd(), MSG_DONTWAIT, std::min(vlen, CALLER_RX_BATCH));
  if (n <= 0)
    return n;
  Buf datagrams[CALLER_RX_BATCH];
  const unsigned k = batch->take(datagrams, &bufferFullDrops_);
  uint64_t notTaken = 0;
  for (unsigned i = 0; i < k; ++i) {
    BufChain chain = IBufChain::create();
    chain->addAtTail(std::move(datagrams[i]));
    if (!owner_->pushDown(std::move(chain), &TIMEOUT_NONE))
      ++notTaken;
  }
  if (notTaken)
    notTakenDrops_.store(notTakenDrops_.load(std::memory_order_relaxed) + notTaken, std::memory_order_relaxed);
  return n;
}

void CProtoModUdp::CUdpRxHandlerThread::serveBetweenCallers()
{
  while (!stopRequested()) {
    const int64_t now = monotonicNs();
    const int64_t until = owner_->callersUntil();
    if (now < until) {
      pauseUnlessStoppedNs(until - now);
      continue;
    }
    if (!owner_->takeReading(THREAD_READS, nullptr)) {
      pauseUnlessStoppedNs(CALLER_GRACE_NS);
      continue;
    }
    // Blocks until a datagram comes; a stop shuts the socket down. Whoever
    // waits for this datagram is woken when it is filed, so it is filed
    // before the reading is given up. Filing may destroy the module (when
    // the module above goes away meanwhile): the stop flag tells.
    const ssize_t got = receiveAndDeliver(0);
    const int err = errno;
    if (stopRequested())
      break;
    owner_->leaveReading();
    if (got < 0 && lastingReadError(err))
      pauseUnlessStopped(RX_ERROR_PAUSE_S);
  }
}

bool CProtoModUdp::takeReading(Reader who, CRxWaiter *w)
{
  std::lock_guard<std::mutex> guard(callers_->mtx);
  if (callers_->reader == NO_READER) {
    callers_->reader = who;
    return true;
  }
  if (w) {
    callers_->asleep.push_back(w);
    callers_->nAsleep.store(callers_->asleep.size(), std::memory_order_relaxed);
  }
  return false;
}

CRxWaiter *CProtoModUdp::nextReader()
{
  // The first sleeper whose data has not come: those whose data came were
  // woken when it was filed. The reading is not kept for it: whoever asks
  // first takes it (often the caller that just left, back with its next
  // transaction sooner than a sleeper wakes).
  for (CRxWaiter *w : callers_->asleep) {
    if (!w->notified()) {
      w->beginWake();
      return w;
    }
  }
  return nullptr;
}

// Waking is a system call: it is done after the lock, which every caller
// takes to start or stop reading or sleeping.
static void wakeChosen(CRxWaiter *w)
{
  if (w)
    w->wakeAndEnd();
}

void CProtoModUdp::leaveReading()
{
  CRxWaiter *next;
  {
    std::lock_guard<std::mutex> guard(callers_->mtx);
    callers_->reader = NO_READER;
    next = nextReader();
  }
  wakeChosen(next);
}

void CProtoModUdp::deliverQueuedForSleepers()
{
  // Until the next reader is awake nobody reads: what is queued now is
  // filed first, so that no sleeper's reply waits for that wake-up.
  if (callers_->nAsleep.load(std::memory_order_relaxed) == 0)
    return;
  CUdpRxHandlerThread &rx = *rxHandlers_.front();
  CRxBatch *batch = callers_->batch.get();
  for (unsigned n = 0; n < MAX_DRAINED;) {
    const int got = rx.receiveQueuedAndDeliver(batch, CALLER_RX_BATCH);
    if (got < static_cast<int>(CALLER_RX_BATCH))
      break;
    n += static_cast<unsigned>(got);
  }
}

void CProtoModUdp::stopSleeping(CRxWaiter *w)
{
  CRxWaiter *next = nullptr;
  {
    std::lock_guard<std::mutex> guard(callers_->mtx);
    std::vector<CRxWaiter *> &asleep = callers_->asleep;
    asleep.erase(std::remove(asleep.begin(), asleep.end(), w), asleep.end());
    callers_->nAsleep.store(asleep.size(), std::memory_order_relaxed);
    // The wake-up that was to make w read may have found it leaving.
    if (callers_->reader == NO_READER)
      next = nextReader();
  }
  wakeChosen(next);
  // Off the list nobody chooses w any more; one who chose it before may
  // still be waking it.
  w->awaitWakers();
}

// Whether a caller waits on: not once its data came, nor after the deadline.
// The clock is read only while the data has not come, so that a caller woken
// by its reply reads it once per transaction, not once per loop it leaves.
static bool keepsWaiting(const CRxWaiter *w, int64_t *nowNs, int64_t deadlineNs, bool readClock)
{
  if (w->notified())
    return false;
  if (readClock)
    *nowNs = monotonicNs();
  return *nowNs < deadlineNs;
}

void CProtoModUdp::readForCaller(CRxWaiter *w, int64_t nowNs, int64_t deadlineNs, bool soon)
{
  CUdpRxHandlerThread &rx = *rxHandlers_.front();
  CRxBatch *batch = callers_->batch.get();
  // One reply is due, unless this caller has several in flight (soon) or
  // other callers sleep: then what is queued is read in one system call.
  auto receive = [&] {
    if (soon || callers_->nAsleep.load(std::memory_order_relaxed))
      return rx.receiveQueuedAndDeliver(batch, CALLER_RX_BATCH);
    return static_cast<int>(rx.receiveAndDeliver(MSG_DONTWAIT));
  };
  struct pollfd pfd;
  pfd.fd = rx.getSd();
  pfd.events = POLLIN;
  // A reply that is due may be queued already: one read without waiting
  // then saves a poll.
  if (soon && receive() > 0 && w->notified())
    return;
  for (bool again = soon; keepsWaiting(w, &nowNs, deadlineNs, again); again = true) {
    const int64_t left = deadlineNs - nowNs;
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(left / 1000000000);
    wait.tv_nsec = static_cast<long>(left % 1000000000);
    pfd.revents = 0;
    const int st = ppoll(&pfd, 1, &wait, 0);
    if (st < 0 && errno == EINTR)
      CBufQueue::onInterruptedWait();
    if (st <= 0)
      continue;
    // An error that may come back with every read: sleep, not spin.
    if (receive() < 0 && lastingReadError(errno))
      w->sleepUntil(deadlineNs);
  }
}

bool CProtoModUdp::receiveUntil(CRxWaiter *w, int64_t deadlineNs, bool soon)
{
  if (!callers_ || rxHandlers_.empty())
    return CPortImpl::receiveUntil(w, deadlineNs, soon);
  const int64_t start = monotonicNs();
  callers_->callersUntil.store(start + CALLER_GRACE_NS, std::memory_order_relaxed);
  int64_t now = start;
  for (bool again = false; keepsWaiting(w, &now, deadlineNs, again); again = true) {
    if (takeReading(CALLER_READS, w)) {
      struct Leave {
        CProtoModUdp *m;
        ~Leave() { m->leaveReading(); }
      } leave{this};
      readForCaller(w, now, deadlineNs, soon);
      deliverQueuedForSleepers();
    } else {
      // Woken when the data is filed or the reading is free.
      struct Wake {
        CProtoModUdp *m;
        CRxWaiter *w;
        ~Wake() { m->stopSleeping(w); }
      } wake{this, w};
      // Now and then a sleeper looks whether the reading is free: a
      // wake-up to take it over that went astray costs that much at most.
      // A signal that came between two sleeps, or just as one timed out,
      // interrupted none of them: the thread's hook looks for one then.
      if (!w->sleepUntil(std::min(deadlineNs, now + SLEEPER_RECHECK_NS))) {
        if (CBufQueue::SignalHook hook = currentSignalHook())
          hook();
      }
    }
  }
  return w->notified();
}

// ---------------------------------------------------------------- CProtoModUdp

CProtoModUdp::CProtoModUdp(Key &k, struct sockaddr_in *dest, size_t depth, unsigned nRxThreads, int pollSecs,
                           bool callersReceive, int rxBufferBytes)
    : CProtoMod(k, depth),
      dest_(*dest),
      batched_(depth > 0),
      rxBufferBytes_(rxBufferBytes),
      sink_(0),
      readersWaiting_(0),
      callers_(callersReceive ? new CallerReception : nullptr)
{
  if (callers_)
    callers_->batch.reset(new CRxBatch(CALLER_RX_BATCH));
  sockIni(tx_.getSd(), dest, 0, true);
  try {
    spawnThreads(nRxThreads, pollSecs);
  } catch (...) {
    stopThreads();
    throw;
  }
}

CProtoModUdp::~CProtoModUdp()
{
  stopThreads();
}

void CProtoModUdp::spawnThreads(unsigned nRxThreads, int pollSeconds)
{
  struct sockaddr_in me;
  tx_.getMyAddr(&me);
  if (pollSeconds > 0)
    poller_.reset(new CUdpPeerPollerThread(&dest_, &me, pollSeconds));
  for (unsigned i = 0; i < nRxThreads; ++i)
    rxHandlers_.emplace_back(new CUdpRxHandlerThread(&dest_, &me, this));
  if (rxBufferBytes_ > 0)
    setRxBufferSize(rxBufferBytes_);
  // Of sockets connected to the same peer on the same port, the system
  // delivers to the one connected last.
  if (!rxHandlers_.empty())
    rxHandlers_.back()->setReadersSocket();
  if (poller_)
    poller_->start();
  for (auto &h : rxHandlers_)
    h->start();
}

void CProtoModUdp::stopThreads()
{
  // Wake every worker first so that they wind down in parallel.
  for (auto &h : rxHandlers_)
    h->requestStop();
  if (poller_)
    poller_->requestStop();

  for (auto &h : rxHandlers_) {
    if (h->isCurrentThread()) {
      // The last handle went away on this receiver's own thread: it cannot
      // join itself, so it finishes on its own.
      h->deleteSelfOnExit();
      h.release();
    } else {
      h.reset();
    }
  }
  rxHandlers_.clear();
  poller_.reset();
}

unsigned CProtoModUdp::takeBatch(Buf *datagrams, unsigned n, bool forReader)
{
  // Queued under the lock too: a sink that comes meanwhile takes over the
  // queue (passQueuedTo) only after these are in it, and none stays
  // behind where nobody reads. A reader holds the lock already.
  std::unique_lock<std::mutex> guard(sinkMtx_, std::defer_lock);
  if (!forReader)
    guard.lock();
  if (sink_)
    return sink_->takeBatch(datagrams, n, forReader);
  unsigned notTaken = 0;
  for (unsigned i = 0; i < n; ++i) {
    BufChain chain = IBufChain::create();
    chain->addAtTail(std::move(datagrams[i]));
    // Never waits; a chain that finds no room is dropped.
    if (!pushDown(std::move(chain), &TIMEOUT_NONE))
      ++notTaken;
  }
  return notTaken;
}

void CProtoModUdp::receiverIdle(bool forReader)
{
  // A reader holds the lock already.
  std::unique_lock<std::mutex> guard(sinkMtx_, std::defer_lock);
  if (!forReader)
    guard.lock();
  if (sink_)
    sink_->receiverIdle(forReader);
}

bool CProtoModUdp::readerArrives()
{
  return sink_ && sink_->readerArrives();
}

bool CProtoModUdp::setRxBatchSink(IRxBatchSink *sink, uint64_t idleSliceUs)
{
  if (!batched_)
    return false;
  // A slice once set stays: a receiver already waiting with it must not
  // take its time-out for an error. Without a sink it only wakes the
  // receiver now and then.
  if (sink && idleSliceUs > 0) {
    for (auto &h : rxHandlers_)
      h->setIdleSlice(idleSliceUs);
  }
  std::lock_guard<std::mutex> guard(sinkMtx_);
  sink_ = sink;
  if (sink)
    passQueuedTo(sink);
  return true;
}

bool CProtoModUdp::receiveForReader(const CTimeout &absDeadline)
{
  if (!batched_ || rxHandlers_.empty())
    return false;
  return rxHandlers_.back()->receiveForReader(absDeadline);
}

void CProtoModUdp::passQueuedTo(IRxBatchSink *sink)
{
  // What came before the sink waits in the output queue; it goes first, in
  // the order it came, while the receivers wait for the sink. No reader
  // can take the sink's output yet: the sink must not wait for room.
  Buf batch[RX_BATCH];
  unsigned n = 0;
  while (BufChain chain = CPortImpl::tryPop()) {
    while (Buf b = chain->getHead()) {
      b->unlink();
      batch[n++] = std::move(b);
      if (n == RX_BATCH) {
        sink->takeBatch(batch, n, true);
        n = 0;
      }
    }
  }
  if (n)
    sink->takeBatch(batch, n, true);
}

void CProtoModUdp::push(BufChain bc, const CTimeout *timeout, bool abs_timeout)
{
  doPush(std::move(bc), true, timeout, abs_timeout);
}

void CProtoModUdp::tryPush(BufChain bc)
{
  doPush(std::move(bc), false, 0, true);
}

// Buffers of a chain that doPush gathers on the stack.
static const unsigned IOV_FEW = 8;

// sendmsg rather than writev: the latter sends nothing for zero bytes. A
// peer's report (a refusal, an unreachable host) that fails a send belongs
// to an earlier datagram; this one has not been sent yet, so it is sent
// again, once.
static ssize_t sendDatagram(int sd, const struct msghdr *msg)
{
  ssize_t put = sendmsg(sd, msg, 0);
  if (put < 0 && isQueuedPeerError(errno))
    put = sendmsg(sd, msg, 0);
  return put;
}

void CProtoModUdp::doPush(BufChain bc, bool wait, const CTimeout *timeout, bool)
{
  // A request is one buffer, other chains a few: they are gathered on a
  // small array, not on one of IOV_MAX entries (16 KiB of stack, which
  // spread every send over more pages).
  struct iovec few[IOV_FEW];
  std::vector<struct iovec> many;
  struct iovec *iov = few;
  const unsigned nBufs = bc->getLen();
  if (nBufs > IOV_FEW) {
    if (nBufs > IOV_MAX) {
      errno = EMSGSIZE;
      perror("::writev() - dropping message due to error");
      return;
    }
    many.resize(nBufs);
    iov = many.data();
  }
  unsigned n = 0;
  for (Buf b = bc->getHead(); b && n < nBufs; b = b->getNext()) {
    iov[n].iov_base = b->getPayload();
    iov[n].iov_len = b->getSize();
    ++n;
  }
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  int sd = tx_.getSd();
  // The socket is non-blocking: send at once and wait for room (within the
  // time-out) only when its buffer is full: polling first would cost one
  // more system call per datagram.
  ssize_t put = sendDatagram(sd, &msg);
  if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait) {
    struct pollfd pfd;
    pfd.fd = sd;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    const struct timespec *limit = (!timeout || timeout->isIndefinite()) ? 0 : &timeout->tv_;
    int st = ppoll(&pfd, 1, limit, 0);
    if (st < 0) {
      perror("::pselect() - dropping message due to error");
      return;
    }
    if (st == 0)
      return;
    put = sendDatagram(sd, &msg);
  }
  if (put < 0)
    perror("::writev() - dropping message due to error");
}

unsigned CProtoModUdp::getDestPort() const
{
  return ntohs(dest_.sin_port);
}

void CProtoModUdp::setRxBufferSize(int bytes)
{
  for (auto &h : rxHandlers_)
    h->setRxBufferSize(bytes);
}

CProtoModUdp::RxStats CProtoModUdp::getRxStats() const
{
  RxStats s{0, 0};
  for (const auto &h : rxHandlers_)
    h->addRxStats(&s);
  return s;
}

void CProtoModUdp::dumpInfo(FILE *f)
{
  if (!f)
    f = stdout;
  fprintf(f, "CProtoModUdp:\n");
}

int CProtoModUdp::iMatch(ProtoPortMatchParams *cmp)
{
  if (cmp->udpDestPort_.doMatch_ && cmp->udpDestPort_.val_ == getDestPort()) {
    cmp->udpDestPort_.matchedBy_ = getSelfAsProtoPort();
    return 1;
  }
  return 0;
}

CProtoModUdp *CProtoModUdp::clone(Key &)
{
  throw InternalError("clone not implemented");
}
