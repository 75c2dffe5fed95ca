#ifndef ZELT_PROTO_MOD_H
#define ZELT_PROTO_MOD_H

// Protocol stacks: modules that implement one protocol layer each, and the
// ports where a module (or a user) attaches on top of another module.
// "Upstream" is towards the transport (the UDP module), "downstream" towards
// the consumer. A module holds its upstream port strongly, a port refers to
// its downstream module weakly: whoever holds the top port owns the stack.
//
// Also here: CBufQueue, the bounded blocking queue of buffer chains that
// ports use as their output queue.

#include <boost/lockfree/queue.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <semaphore.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "zelt_api_timeout.h"
#include "zelt_buf.h"
#include "zelt_shared_obj.h"

// Bounded multi-producer multi-consumer queue of chains. It stores plain
// chain pointers in a fixed node pool; a queued chain owns itself. Producers
// wait for room on wr_sem_, consumers for data on rd_sem_; deadlines are
// absolute CLOCK_REALTIME times (TIMEOUT_NONE: do not wait; null or
// indefinite: wait without limit). The largest depth is MAX_DEPTH.
class CBufQueue : protected boost::lockfree::queue<IBufChain *, boost::lockfree::fixed_sized<true> > {
  typedef boost::lockfree::queue<IBufChain *, boost::lockfree::fixed_sized<true> > Queue;

 public:
  // The lock-free queue's node pool has at most 65535 nodes, one of which
  // it keeps for itself.
  static const unsigned MAX_DEPTH = 65534;

 private:
  unsigned n_;
  sem_t rd_sem_;
  sem_t wr_sem_;

  void initSemaphores();
  CBufQueue &operator=(const CBufQueue &);

 protected:
  BufChain pop(bool wait, const CTimeout *abs_timeout);
  bool push(BufChain *owner, bool wait, const CTimeout *abs_timeout);

 public:
  // Raises InvalidArgError for a depth above MAX_DEPTH.
  explicit CBufQueue(size_t n);
  // A new, empty queue of the same depth.
  CBufQueue(const CBufQueue &orig);
  // Releases the chains still queued.
  ~CBufQueue();

  // Empty handle when no chain came in time.
  BufChain pop(const CTimeout *abs_timeout) { return pop(true, abs_timeout); }
  BufChain tryPop() { return pop(false, 0); }
  // On success *owner is emptied; on failure it still owns the chain.
  bool push(BufChain *owner, const CTimeout *abs_timeout) { return push(owner, true, abs_timeout); }
  bool tryPush(BufChain *owner) { return push(owner, false, 0); }

  CTimeout getAbsTimeout(const CTimeout *rel_timeout);

  // What a wait does when a signal handler interrupts it. Without a hook it
  // ends with IntrError. A thread that has installed one (a program that
  // does the work of its signals outside the handlers, as an interpreter
  // does) has it called, outside the handler, after each interruption: when
  // the hook returns, the wait goes on until its deadline; what it throws
  // ends the wait. The chain of a push stays with the caller either way.
  typedef void (*SignalHook)();
  // Installs the calling thread's hook (null: none); returns the one it
  // replaces.
  static SignalHook setSignalHook(SignalHook hook);
  // What a wait does after a signal interrupted it: calls the thread's hook
  // (the wait then goes on) or raises IntrError "interrupted by signal".
  static void onInterruptedWait();
};

// A caller that waits for data the stack files for it, such as the reply to
// a transaction of its own. Whoever files the data calls notify(); wake()
// rouses the caller without data (to hand it the reading of a socket, see
// CPortImpl::receiveUntil). Wake-ups may come spuriously: every wait
// checks its own condition again.
class CRxWaiter {
  sem_t sem_;
  std::atomic<bool> notified_;
  std::atomic<unsigned> wakers_{0};

 public:
  CRxWaiter();
  ~CRxWaiter();
  CRxWaiter(const CRxWaiter &) = delete;
  CRxWaiter &operator=(const CRxWaiter &) = delete;

  void notify()
  {
    notified_.store(true, std::memory_order_release);
    sem_post(&sem_);
  }
  void wake() { sem_post(&sem_); }
  // A wake-up outside the lock under which the waker chose w: the waker
  // calls beginWake() under that lock, and whoever takes w off the list
  // under it waits (awaitWakers) before w may go away.
  void beginWake() { wakers_.fetch_add(1, std::memory_order_relaxed); }
  void wakeAndEnd()
  {
    wake();
    wakers_.fetch_sub(1, std::memory_order_release);
  }
  void awaitWakers() const;
  bool notified() const { return notified_.load(std::memory_order_acquire); }
  // Takes the mark before the caller looks at what was filed, so that data
  // filed meanwhile marks it again.
  void takeMark() { notified_.store(false, std::memory_order_relaxed); }
  // Forgets the mark and pending wake-ups; only while nothing can file data
  // for the caller or wake it.
  void reset();
  // Sleeps until woken or until deadlineNs (CLOCK_MONOTONIC); false at the
  // deadline. A signal is handled as CBufQueue's waits handle it.
  bool sleepUntil(int64_t deadlineNs);
};

// Nanoseconds on CLOCK_MONOTONIC, the clock of every CRxWaiter deadline.
int64_t monotonicNs();

class IProtoPort;
class IProtoMod;
class CPortImpl;
typedef boost::shared_ptr<IProtoPort> ProtoPort;
typedef boost::shared_ptr<IProtoMod> ProtoMod;
typedef boost::shared_ptr<CPortImpl> ProtoPortImpl;

// Criteria to find an existing stack by its properties. Assigning a value
// switches that criterion on; the port that satisfies it records itself in
// matchedBy_.
class ProtoPortMatchParams {
 public:
  class MatchParam {
   public:
    ProtoPort matchedBy_;
    bool doMatch_;

    MatchParam(bool doMatch) : doMatch_(doMatch) {}
  };

  class MatchParamUnsigned : public MatchParam {
   public:
    unsigned val_;

    MatchParamUnsigned(unsigned val = (unsigned)-1, bool doMatch = false) : MatchParam(doMatch), val_(val) {}

    MatchParamUnsigned &operator=(unsigned val)
    {
      val_ = val;
      doMatch_ = true;
      return *this;
    }
  };

  MatchParamUnsigned udpDestPort_;
  MatchParamUnsigned tkvVersion_;
  MatchParamUnsigned tkvVC_;

  int requestedMatches() const { return udpDestPort_.doMatch_ + tkvVersion_.doMatch_ + tkvVC_.doMatch_; }
};

class IProtoPort {
 public:
  static const bool ABS_TIMEOUT = true;
  static const bool REL_TIMEOUT = false;

  // Next chain that flowed down to this port; empty handle on time-out.
  virtual BufChain pop(const CTimeout *timeout, bool abs_timeout) = 0;
  virtual BufChain tryPop() = 0;
  // Send a chain upstream.
  virtual void push(BufChain bc, const CTimeout *timeout, bool abs_timeout) = 0;
  virtual void tryPush(BufChain bc) = 0;
  virtual ProtoMod getProtoMod() = 0;
  virtual ProtoPort getUpstreamPort() = 0;
  // Number of criteria met by this port and all ports upstream of it.
  virtual int match(ProtoPortMatchParams *cmp) = 0;

 protected:
  // Ports are released through the handle of their concrete class only.
  ~IProtoPort() {}
};

class IProtoMod {
 public:
  virtual void attach(ProtoPort upstream) = 0;
  virtual ProtoPort getUpstreamPort() = 0;
  virtual ProtoMod getUpstreamProtoMod() = 0;
  // Deliver a chain arriving from upstream; false if it was not taken.
  virtual bool pushDown(BufChain bc, const CTimeout *rel_timeout) = 0;
  virtual void dumpInfo(FILE *f) = 0;
  virtual ~IProtoMod() {}
};

// The module side: the strong link to the port below.
class CProtoModImpl : public IProtoMod {
  ProtoPort upstream_;
  // upstream_ as a port of this framework (null for any other port), cast
  // once when attached rather than on every wait for a reply.
  CPortImpl *upstreamImpl_ = nullptr;

 public:
  void attach(ProtoPort upstream) override;
  ProtoPort getUpstreamPort() override { return upstream_; }
  ProtoMod getUpstreamProtoMod() override;
  void dumpInfo(FILE *) override {}

  ~CProtoModImpl() override {}

  // Runs once the module is attached; modules with threads start them here.
  virtual void modStartup() {}
  // CPortImpl::receiveUntil of the port this module is attached to.
  virtual bool receiveUpstream(CRxWaiter *w, int64_t deadlineNs, bool soon = false);
};

// The port side: the weak link to the module above and, optionally, the
// output queue where chains from upstream wait for a consumer. A port without
// a queue passes data through in the caller's thread.
class CPortImpl : public IProtoPort {
  // Receiver threads follow this link while the stack is being assembled,
  // so it is read and written under downstreamMtx_.
  boost::weak_ptr<IProtoMod> downstream_;
  std::unique_ptr<CBufQueue> outputQueue_;
  std::mutex downstreamMtx_;

  ProtoMod getDownstream();

 public:
  // n: depth of the output queue, 0 for none.
  explicit CPortImpl(size_t n);
  // Copies get no downstream link and a new empty queue of the same depth.
  CPortImpl(const CPortImpl &orig);
  CPortImpl &operator=(const CPortImpl &) = delete;

  BufChain pop(const CTimeout *timeout, bool abs_timeout) override;
  BufChain tryPop() override;
  void push(BufChain bc, const CTimeout *timeout, bool abs_timeout) override;
  void tryPush(BufChain bc) override;
  ProtoPort getUpstreamPort() override;
  int match(ProtoPortMatchParams *cmp) override;

  // Transform an outgoing / incoming chain; the defaults refuse.
  virtual BufChain processOutput(BufChain bc);
  virtual BufChain processInput(BufChain bc);
  virtual ProtoPort getSelfAsProtoPort() = 0;
  virtual ProtoPort mustGetUpstreamPort();
  // Stack mod on top of this port.
  virtual void addAtPort(ProtoMod downstream);
  // Queue a chain from upstream, or hand it to the module above. False when
  // it was not taken (queue stayed full, or nothing is attached above).
  virtual bool pushDownstream(BufChain bc, const CTimeout *rel_timeout);
  virtual CTimeout getAbsTimeout(const CTimeout *rel_timeout);
  // Returns when w is notified (true) or at deadlineNs (false). A port
  // whose transport can be read on the caller's thread reads it there (the
  // UDP module); the default only sleeps, for whoever else receives.
  // soon: a datagram for w is likely queued already.
  virtual bool receiveUntil(CRxWaiter *w, int64_t deadlineNs, bool soon = false);
  virtual ~CPortImpl();
  // This port's share of a match; the default matches nothing.
  virtual int iMatch(ProtoPortMatchParams *cmp);
};

// A module that is at the same time its own single port.
class CProtoMod : public CShObj, public CProtoModImpl, public CPortImpl {
 public:
  // n: depth of the output queue, 0 for none.
  CProtoMod(Key &k, size_t n) : CShObj(k), CPortImpl(n) {}
  // The copy is not attached and has an empty queue.
  CProtoMod(const CProtoMod &orig, Key &k) : CShObj(orig, k), CProtoModImpl(), CPortImpl(orig) {}

  ProtoPort getSelfAsProtoPort() override;
  bool pushDown(BufChain bc, const CTimeout *rel_timeout) override;
  virtual const char *getName() const = 0;
  ProtoMod getProtoMod() override;

  // The port's upstream is its module's upstream.
  ProtoPort getUpstreamPort() override { return CProtoModImpl::getUpstreamPort(); }
};

#endif
