/*
 * Moves buffer chains through a protocol stack and blocks the threads that wait for them. Outgoing
 * chains pass through processOutput to the upstream port; incoming ones end in a port's output
 * queue or go on to the module above, and a port without a queue pulls from upstream through
 * processInput. The queue pairs a lock-free pointer queue with two counting semaphores, while
 * CRxWaiter pairs one semaphore with an atomic mark. addAtPort joins a stack by setting the weak
 * downward link and then having the module attach. Queue deadlines run on CLOCK_REALTIME, waiter
 * deadlines on CLOCK_MONOTONIC.
 */
#include "zelt_proto_mod.h"

#include <errno.h>
#include <time.h>

#include <thread>
#include <utility>

#include "zelt_error.h"

// ---------------------------------------------------------------- CBufQueue

static thread_local CBufQueue::SignalHook signalHook = nullptr;

CBufQueue::SignalHook CBufQueue::setSignalHook(SignalHook hook)
{
  SignalHook previous = signalHook;
  signalHook = hook;
  return previous;
}

void CBufQueue::onInterruptedWait()
{
  if (!signalHook)
    throw IntrError("interrupted by signal");
  signalHook();
}

// ---------------------------------------------------------------- CRxWaiter

int64_t monotonicNs()
{
  struct timespec t;
  if (clock_gettime(CLOCK_MONOTONIC, &t))
    throw IOError("clock_gettime failed", errno);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

CRxWaiter::CRxWaiter() : notified_(false)
{
  if (sem_init(&sem_, 0, 0))
    throw IOError("sem_init failed", errno);
}

CRxWaiter::~CRxWaiter()
{
  sem_destroy(&sem_);
}

// The acquire load pairs with the release in wakeAndEnd(), so once the count reads zero each
// counted waker has finished its sem_post and sem_ may be destroyed.
void CRxWaiter::awaitWakers() const
{
  while (wakers_.load(std::memory_order_acquire))
    std::this_thread::yield();
}

void CRxWaiter::reset()
{
  notified_.store(false, std::memory_order_relaxed);
  // Every notify() or wake() adds a unit, so several can be pending: after three of them the loop
  // takes three units and stops at the fourth try.
  while (sem_trywait(&sem_) == 0) {
  }
}

bool CRxWaiter::sleepUntil(int64_t deadlineNs)
{
  struct timespec until;
  // Splits the deadline into whole seconds and the rest: 2500000000 becomes 2 s and 500000000 ns.
  until.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  until.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &until) == 0)
    return true;
  switch (errno) {
    case ETIMEDOUT:
      return false;
    case EINTR:
      // Unless the hook throws, this counts as a wake-up: the caller's loop checks its mark and
      // the clock again and sleeps on if neither ends the wait.
      CBufQueue::onInterruptedWait();
      return true;
    default:
      throw IOError("sem_clockwait failed", errno);
  }
}

// One try to take a unit of *sema_p, waiting as told: sem_xxwait's result.
static int sem_take(sem_t *sema_p, bool wait, const CTimeout *abs_timeout)
{
  if (!wait)
    return sem_trywait(sema_p);
  if (!abs_timeout)
    return sem_wait(sema_p);
  // The two special timeouts must be sorted out before sem_timedwait, which would take tv_ for a
  // real point in time.
  if (abs_timeout->isNone())
    return sem_trywait(sema_p);
  if (abs_timeout->isIndefinite())
    return sem_wait(sema_p);
  return sem_timedwait(sema_p, &abs_timeout->tv_);
}

// Takes one unit of *sema_p, waiting as told; 0 when a unit was taken,
// non-zero when none was available in time. After a signal that the
// thread's hook has dealt with, the wait goes on until the same deadline.
static int sem_obtain(sem_t *sema_p, bool wait, const CTimeout *abs_timeout)
{
  // Retrying after a signal does not lengthen the wait, because abs_timeout is a fixed point in
  // time rather than a duration.
  for (;;) {
    if (sem_take(sema_p, wait, abs_timeout) == 0)
      return 0;
    switch (errno) {
      case EAGAIN:
      case ETIMEDOUT:
        return 1;
      case EINTR:
        CBufQueue::onInterruptedWait();
        break;
      case EINVAL:
        throw InvalidArgError("invalid timeout arg");
      default:
        throw IOError("sem__xxwait failed", errno);
    }
  }
}

// Refused here rather than by the lock-free queue, whose error would not
// be the library's.
static size_t checkedDepth(size_t n)
{
  if (n > CBufQueue::MAX_DEPTH)
    throw InvalidArgError("queue depth " + std::to_string(n) + " out of range: at most " +
                          std::to_string(CBufQueue::MAX_DEPTH));
  return n;
}

// The depth is checked while the base class is initialised, before n_ narrows it to unsigned, so
// an oversized value such as 70000 throws and is never truncated.
CBufQueue::CBufQueue(size_t n) : Queue(checkedDepth(n)), n_(static_cast<unsigned>(n))
{
  initSemaphores();
}

CBufQueue::CBufQueue(const CBufQueue &orig) : Queue(orig.n_), n_(orig.n_)
{
  initSemaphores();
}

void CBufQueue::initSemaphores()
{
  if (sem_init(&rd_sem_, 0, 0))
    throw InternalError("Unable to create semaphore");
  // wr_sem_ starts with one unit per free place and rd_sem_ with none, so n_ pushes succeed before
  // a producer has to wait.
  if (sem_init(&wr_sem_, 0, n_)) {
    // The destructor does not run when a constructor throws, so the first semaphore has to be
    // released here.
    sem_destroy(&rd_sem_);
    throw InternalError("Unable to create semaphore");
  }
}

CBufQueue::~CBufQueue()
{
  // The lock-free queue holds bare pointers and would not release what they point to. Each pop
  // turns one back into a handle, which the loop condition drops.
  while (pop(false, 0))
    ;
  sem_destroy(&wr_sem_);
  sem_destroy(&rd_sem_);
}

// Fixes the deadline once, on the clock that sem_timedwait measures against. An indefinite or null
// timeout is passed on as indefinite, since it has no end to add to the current time.
CTimeout CBufQueue::getAbsTimeout(const CTimeout *rel_timeout)
{
  if (!rel_timeout || rel_timeout->isIndefinite())
    return TIMEOUT_INDEFINITE;
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now))
    throw InternalError("clock_gettime failed", errno);
  CTimeout abs(now);
  abs += *rel_timeout;
  return abs;
}

bool CBufQueue::push(BufChain *owner, bool wait, const CTimeout *abs_timeout)
{
  // Reserves a place before anything changes hands, so a time-out or an exception from the wait
  // leaves *owner untouched.
  if (sem_obtain(&wr_sem_, wait, abs_timeout))
    return false;

  // The pointer must be fetched first, because take_ownership empties the handle.
  IBufChain *chain = owner->get();
  IBufChain::take_ownership(owner);

  if (!Queue::bounded_push(chain)) {
    // Undoes both earlier steps: the reserved place is given back and the caller owns the chain
    // again.
    sem_post(&wr_sem_);
    *owner = chain->yield_ownership();
    throw InternalError("Queue inconsistency???");
  }
  // Posted only after the chain is in the queue, so that a consumer who gets the unit finds
  // something to pop.
  if (sem_post(&rd_sem_))
    throw InternalError("FATAL ERROR -- unable to post reader semaphore");
  return true;
}

BufChain CBufQueue::pop(bool wait, const CTimeout *abs_timeout)
{
  if (sem_obtain(&rd_sem_, wait, abs_timeout))
    return BufChain();

  IBufChain *chain;
  if (!Queue::pop(chain))
    throw InternalError("FATAL ERROR -- unable to pop even though we decremented the semaphore?");
  // Moves ownership from the chain itself to the handle. The place is offered to producers only
  // afterwards, when the node has already left the queue.
  BufChain bc = chain->yield_ownership();
  if (sem_post(&wr_sem_))
    throw InternalError("FATAL ERROR -- unable to post writer semaphore");
  return bc;
}

// ---------------------------------------------------------------- CProtoModImpl

void CProtoModImpl::attach(ProtoPort upstream)
{
  if (upstream_)
    throw ConfigurationError("Already have an upstream module");
  upstream_ = upstream;
  // Ports below a module are ports of this framework.
  upstreamImpl_ = dynamic_cast<CPortImpl *>(upstream_.get());
  // Runs last because a module may start threads here, and these need both upstream links in
  // place.
  modStartup();
}

bool CProtoModImpl::receiveUpstream(CRxWaiter *w, int64_t deadlineNs, bool soon)
{
  if (upstreamImpl_)
    return upstreamImpl_->receiveUntil(w, deadlineNs, soon);
  while (!w->notified() && monotonicNs() < deadlineNs)
    w->sleepUntil(deadlineNs);
  return w->notified();
}

ProtoMod CProtoModImpl::getUpstreamProtoMod()
{
  return upstream_ ? upstream_->getProtoMod() : ProtoMod();
}

// ---------------------------------------------------------------- CPortImpl

CPortImpl::CPortImpl(size_t n) : outputQueue_(n > 0 ? new CBufQueue(n) : 0) {}

CPortImpl::CPortImpl(const CPortImpl &orig)
    : IProtoPort(), outputQueue_(orig.outputQueue_ ? new CBufQueue(*orig.outputQueue_) : 0)
{
}

CPortImpl::~CPortImpl() {}

bool CPortImpl::receiveUntil(CRxWaiter *w, int64_t deadlineNs, bool)
{
  // The mark decides, not the wake-up: a bare wake() only causes another round. A waiter notified
  // beforehand returns true even if its deadline has passed.
  while (!w->notified() && monotonicNs() < deadlineNs)
    w->sleepUntil(deadlineNs);
  return w->notified();
}

ProtoMod CPortImpl::getDownstream()
{
  std::lock_guard<std::mutex> guard(downstreamMtx_);
  return downstream_.lock();
}

// With a queue, a relative timeout is turned into a deadline first; none and indefinite are
// handled before that. Without one, the wait happens at the upstream port and the chain is
// transformed on the caller's thread.
BufChain CPortImpl::pop(const CTimeout *timeout, bool abs_timeout)
{
  if (!outputQueue_)
    return processInput(mustGetUpstreamPort()->pop(timeout, abs_timeout));
  if (!timeout || timeout->isIndefinite())
    return outputQueue_->pop(0);
  if (timeout->isNone())
    return outputQueue_->tryPop();
  if (abs_timeout)
    return outputQueue_->pop(timeout);
  CTimeout deadline = getAbsTimeout(timeout);
  return outputQueue_->pop(&deadline);
}

BufChain CPortImpl::tryPop()
{
  if (!outputQueue_)
    return processInput(mustGetUpstreamPort()->tryPop());
  return outputQueue_->tryPop();
}

void CPortImpl::push(BufChain bc, const CTimeout *timeout, bool abs_timeout)
{
  mustGetUpstreamPort()->push(processOutput(bc), timeout, abs_timeout);
}

void CPortImpl::tryPush(BufChain bc)
{
  mustGetUpstreamPort()->tryPush(processOutput(bc));
}

ProtoPort CPortImpl::getUpstreamPort()
{
  return getProtoMod()->getUpstreamPort();
}

// Recurses towards the transport and adds up the criteria met on the way: one here and two further
// up give 3.
int CPortImpl::match(ProtoPortMatchParams *cmp)
{
  int matches = iMatch(cmp);
  ProtoPort up = getUpstreamPort();
  if (up)
    matches += up->match(cmp);
  return matches;
}

int CPortImpl::iMatch(ProtoPortMatchParams *)
{
  return 0;
}

BufChain CPortImpl::processOutput(BufChain)
{
  throw InternalError("processOutput() not implemented!\n");
}

BufChain CPortImpl::processInput(BufChain)
{
  throw InternalError("processInput() not implemented!\n");
}

ProtoPort CPortImpl::mustGetUpstreamPort()
{
  ProtoPort up = getUpstreamPort();
  if (!up)
    throw InternalError("mustGetUpstreamPort() received NIL pointer\n");
  return up;
}

void CPortImpl::addAtPort(ProtoMod downstream)
{
  {
    std::lock_guard<std::mutex> guard(downstreamMtx_);
    if (!downstream_.expired())
      throw ConfigurationError("Already have a downstream module");
    // The link is set before attach() because the module's startup may set off deliveries at once.
    // The lock is released in between, since getDownstream() takes the same mutex and would
    // otherwise block.
    downstream_ = downstream;
  }
  try {
    downstream->attach(getSelfAsProtoPort());
  } catch (...) {
    // A module that refused to attach here must not receive this port's data.
    std::lock_guard<std::mutex> guard(downstreamMtx_);
    downstream_.reset();
    throw;
  }
}

// A null timeout waits for room without limit and a none timeout does not wait at all. Since bc is
// held by value, a chain the queue does not take is released on return.
bool CPortImpl::pushDownstream(BufChain bc, const CTimeout *rel_timeout)
{
  if (outputQueue_) {
    if (!rel_timeout)
      return outputQueue_->push(&bc, 0);
    if (rel_timeout->isNone())
      return outputQueue_->tryPush(&bc);
    CTimeout deadline = getAbsTimeout(rel_timeout);
    return outputQueue_->push(&bc, &deadline);
  }
  // The strong handle keeps the module alive during the delivery, even if its last other owner
  // lets go meanwhile.
  ProtoMod down = getDownstream();
  if (!down)
    return false;
  return down->pushDown(std::move(bc), rel_timeout);
}

CTimeout CPortImpl::getAbsTimeout(const CTimeout *rel_timeout)
{
  if (!outputQueue_)
    throw ConfigurationError("Cannot compute timeout w/o output queue");
  return outputQueue_->getAbsTimeout(rel_timeout);
}

// ---------------------------------------------------------------- CProtoMod

ProtoPort CProtoMod::getSelfAsProtoPort()
{
  return getSelfAs<boost::shared_ptr<CProtoMod> >();
}

ProtoMod CProtoMod::getProtoMod()
{
  return getSelfAs<boost::shared_ptr<CProtoMod> >();
}

bool CProtoMod::pushDown(BufChain bc, const CTimeout *rel_timeout)
{
  return pushDownstream(std::move(bc), rel_timeout);
}
