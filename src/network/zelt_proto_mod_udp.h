#ifndef ZELT_PROTO_MOD_UDP_H
#define ZELT_PROTO_MOD_UDP_H

// The UDP transport: the most upstream module of every protocol stack. It
// talks to one peer endpoint. Chains pushed into it are sent as one datagram
// each, with a gathering write straight from the buffers. Receiver threads,
// each with its own socket bound to the sending socket's local port, turn
// every datagram into a one-buffer chain and hand it downstream without
// waiting. A module with an output queue receives in batches (one system
// call for up to RX_BATCH datagrams) and hands each batch, on the receiver's
// thread, to the batch sink registered with it (a depacketizer reassembles
// there), or else queues its datagrams one by one. An optional poller thread
// sends an empty datagram to the peer at a fixed period.

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "zelt_proto_mod.h"
#include "zelt_rx_batch_sink.h"

// A datagram socket owned by value. A copy opens a socket of its own.
class CSockSd {
  int sd_;

 public:
  CSockSd();
  CSockSd(const CSockSd &orig);
  CSockSd &operator=(const CSockSd &) = delete;

  virtual void getMyAddr(struct sockaddr_in *addr_p);
  virtual ~CSockSd();
  virtual int getSd() const { return sd_; }
};

// A worker thread with its own socket: blocking, bound to the given local
// address and connected to the peer. Workers stop in an orderly way:
// requestStop() raises a flag, wakes a pausing worker and shuts the socket
// down (which wakes a blocking read); join() waits for the thread.
class CUdpHandlerThread {
 protected:
  CSockSd sd_;
  pthread_t tid_;
  bool running_;

 private:
  std::atomic<bool> stop_;
  std::mutex stopMtx_;
  std::condition_variable stopCv_;
  // Set when the module is destroyed on this worker's own thread: the thread
  // then deletes its handler itself once its loop has ended.
  bool deleteOnExit_;
  const char *threadName_;

 protected:
  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
  // Sleeps for secs seconds unless a stop is requested; false on stop.
  bool pauseUnlessStopped(unsigned secs);
  bool pauseUnlessStoppedNs(int64_t ns);
  // Ends a pause early (the paused thread looks again why it pauses).
  void endPause() { stopCv_.notify_all(); }

 public:
  CUdpHandlerThread(struct sockaddr_in *dest, struct sockaddr_in *me_p, const char *threadName = "zelt-udp");
  CUdpHandlerThread(const CUdpHandlerThread &) = delete;
  CUdpHandlerThread &operator=(const CUdpHandlerThread &) = delete;

  virtual void threadBody() = 0;
  virtual void getMyAddr(struct sockaddr_in *addr_p) { sd_.getMyAddr(addr_p); }
  int getSd() const { return sd_.getSd(); }
  virtual void start();
  // Stops and joins the thread; subclasses call stop() in their destructor,
  // before their own part is gone.
  virtual ~CUdpHandlerThread();

  void requestStop();
  // Waits for the thread after requestStop(); reports a failure on stderr.
  void join();
  void stop()
  {
    requestStop();
    join();
  }

  bool isCurrentThread() const;
  // For a worker that is itself destroying the module: detaches it and
  // makes it delete this handler when its loop ends.
  void deleteSelfOnExit();
};

class CUdpPeerPollerThread : public CUdpHandlerThread {
  unsigned pollSecs_;

 public:
  CUdpPeerPollerThread(struct sockaddr_in *dest, struct sockaddr_in *me, unsigned pollSecs);
  ~CUdpPeerPollerThread() override { stop(); }

  void threadBody() override;
};

class CProtoModUdp;
typedef boost::shared_ptr<CProtoModUdp> ProtoModUdp;
// The buffers and message headers of one batch reception.
class CRxBatch;

class CProtoModUdp : public CProtoMod {
 public:
  // Datagrams that arrived and never reached the module above.
  struct RxStats {
    uint64_t bufferFullDrops;  // dropped by the system: the socket's receive buffer was full
    uint64_t notTakenDrops;    // dropped here: the output queue (or the module above) had no room for it,
                               // or the module above did not want it
  };

  class CUdpRxHandlerThread : public CUdpHandlerThread {
    CProtoModUdp *owner_;
    // Written by this thread alone. The system reports its drops as a total
    // for the socket, carried by every datagram it delivers.
    std::atomic<uint32_t> bufferFullDrops_;
    std::atomic<uint64_t> notTakenDrops_;
    // The socket's receive time-out, the idle slice of a batch sink, in
    // microseconds (0: none): a read that times out is no error then.
    std::atomic<uint64_t> idleSliceUs_;
    // Whoever reads the socket in batches holds this: the thread itself, or
    // a reader that waits for a frame (receiveForReader).
    std::mutex receiveMtx_;
    std::unique_ptr<CRxBatch> batch_;
    // This socket is the one that readers receive on: the thread steps
    // aside while one waits.
    bool readersSocket_;
    // The last wait of a reader on this socket ended without a datagram:
    // the thread steps aside for a whole idle slice at a time then, and the
    // reader that receives again ends that pause.
    std::atomic<bool> readerIdle_;

    // The loop of a module with an output queue: up to RX_BATCH datagrams
    // per system call, handed on as one batch.
    void receiveBatches();
    // One batch (flags as recvmmsg takes them), handed on; under
    // receiveMtx_. Returns recvmmsg's result; *err is its error.
    int receiveAndHandOn(int flags, bool forReader, int *err);

   public:
    CUdpRxHandlerThread(struct sockaddr_in *dest, struct sockaddr_in *me, CProtoModUdp *owner);
    ~CUdpRxHandlerThread() override;

    // One datagram per system call, each handed downstream on its own; in
    // batches for a module with an output queue.
    void threadBody() override;
    // The loop of a stack whose callers receive: this thread reads only
    // while no caller has been waiting for a while, for late replies.
    void serveBetweenCallers();
    // Reads one datagram (recvmsg flags) and hands it downstream. Returns
    // the read's result: its size, or -1 with errno set.
    ssize_t receiveAndDeliver(int flags);
    // Reads the datagrams queued now, up to vlen, into batch in one system
    // call without waiting, and hands each downstream; only for a caller,
    // whose handle keeps the module alive meanwhile. Returns recvmmsg's
    // result: the number read, or -1 with errno set.
    int receiveQueuedAndDeliver(CRxBatch *batch, unsigned vlen);
    // Asks the system for a receive buffer of this many bytes; it grants at
    // most what its configured maximum allows.
    void setRxBufferSize(int bytes);
    // A wait for the first datagram of a batch ends after us (> 0)
    // microseconds without one.
    void setIdleSlice(uint64_t us);
    void setReadersSocket() { readersSocket_ = true; }
    // See CProtoModUdp::receiveForReader.
    bool receiveForReader(const CTimeout &absDeadline);
    void addRxStats(RxStats *s) const;
  };

 private:
  struct sockaddr_in dest_;
  CSockSd tx_;
  std::vector<std::unique_ptr<CUdpRxHandlerThread> > rxHandlers_;
  std::unique_ptr<CUdpPeerPollerThread> poller_;
  // Receivers take datagrams in batches: the module has an output queue.
  const bool batched_;
  // The receive buffer the receivers' sockets start with (0: the system's).
  const int rxBufferBytes_;
  // Held while a receiver is inside the sink, so that the sink is called by
  // one receiver at a time and can leave (setRxBatchSink(0, 0)) safely; a
  // reader holds it through its reception and never waits for it (a
  // receiver may wait inside the sink for room that the reader makes).
  std::mutex sinkMtx_;
  IRxBatchSink *sink_;
  // Readers waiting (CReaderWaiting): the receiver of their socket steps
  // aside meanwhile.
  std::atomic<int> readersWaiting_;

  // Who reads the receive socket of a stack whose callers receive.
  enum Reader { NO_READER, THREAD_READS, CALLER_READS };
  struct CallerReception {
    std::mutex mtx;
    Reader reader = NO_READER;
    // Callers asleep while another thread reads; the reader files their
    // data, and wakes the first of them when it stops reading.
    std::vector<CRxWaiter *> asleep;
    std::atomic<size_t> nAsleep{0};
    // The receiver thread keeps away from the socket until then (monotonic
    // nanoseconds): callers have waited recently and will again.
    std::atomic<int64_t> callersUntil{0};
    // The reading caller's buffers: several replies per system call when
    // several are due.
    std::unique_ptr<CRxBatch> batch;
  };
  std::unique_ptr<CallerReception> callers_;

  void stopThreads();
  // A receiver's batch: to the sink, or else queued datagram by datagram.
  // Returns how many datagrams found no room. Under sinkMtx_, which a
  // reader (forReader) holds already.
  unsigned takeBatch(Buf *datagrams, unsigned n, bool forReader);
  // A receiver's idle slice passed; sinkMtx_ as for takeBatch.
  void receiverIdle(bool forReader);
  // Hands what waits in the output queue to a new sink (under sinkMtx_).
  void passQueuedTo(IRxBatchSink *sink);
  // A reader is about to receive: true when the sink has output for it.
  // The reader holds sinkMtx_.
  bool readerArrives();
  // Takes the reading of the socket when nobody reads; otherwise enlists w
  // (when not null) among the sleepers and returns false.
  bool takeReading(Reader who, CRxWaiter *w);
  // The first sleeper whose data has not come, chosen to read (under the
  // lock; woken after it), or null.
  CRxWaiter *nextReader();
  // Gives the reading up and wakes a sleeper to take it over.
  void leaveReading();
  // A leaving caller's last reads: the datagrams already queued, while
  // others sleep.
  void deliverQueuedForSleepers();
  // Takes w off the sleepers; if nobody reads, wakes the next one to.
  void stopSleeping(CRxWaiter *w);
  // Reads and delivers datagrams as the socket's reader until w is
  // notified or the deadline passes; looks for a queued datagram before it
  // waits when soon. nowNs: the monotonic clock as the caller just read it.
  void readForCaller(CRxWaiter *w, int64_t nowNs, int64_t deadlineNs, bool soon);

 protected:
  // Called once, by the constructor.
  virtual void spawnThreads(unsigned nRxThreads, int pollSeconds);

 public:
  // Most datagrams a receiver of a module with an output queue takes from
  // its socket in one system call.
  static constexpr unsigned RX_BATCH = 64;
  // Most datagrams a reading caller takes in one system call: the replies
  // of a default in-flight window.
  static constexpr unsigned CALLER_RX_BATCH = 16;

  // depth: output queue depth (0: none, received chains go to the module
  // above); pollSecs <= 0: no poller. callersReceive: a caller that waits
  // for data (receiveUntil) reads the socket itself, so that a reply wakes
  // it once, as the kernel wakes a plain socket loop; one receiver thread
  // then reads only while no caller waits. rxBufferBytes > 0: the receive
  // buffer each receiver's socket asks for (see setRxBufferSize) before any
  // thread starts, so that a peer the poller's first datagram starts off
  // does not overrun the system's default.
  CProtoModUdp(Key &k, struct sockaddr_in *dest, size_t depth, unsigned nRxThreads, int pollSecs,
               bool callersReceive = false, int rxBufferBytes = 0);
  ~CProtoModUdp() override;

  // Sends bc as one datagram. Nothing is raised: a message that cannot be
  // sent is dropped with a diagnostic, one that times out silently.
  virtual void doPush(BufChain bc, bool wait, const CTimeout *timeout, bool abs_timeout);
  // The time-out is relative whatever abs_timeout says.
  void push(BufChain bc, const CTimeout *timeout, bool abs_timeout) override;
  void tryPush(BufChain bc) override;
  virtual unsigned getDestPort() const;
  // Applies to the socket of every receiver thread.
  void setRxBufferSize(int bytes);
  // Makes the receivers hand every batch to sink on their own threads, one
  // receiver at a time, and call its receiverIdle() when idleSliceUs passed
  // without a datagram; a null sink ends that (and returns once no receiver
  // is inside the sink any more; it then raises nothing). False, and
  // nothing changed, for a module without an output queue, whose receivers
  // take one datagram at a time.
  bool setRxBatchSink(IRxBatchSink *sink, uint64_t idleSliceUs);

  // Reception by a reader that waits for what the sink makes of the
  // datagrams (a stream reader waiting for a frame): the reader receives a
  // batch on its own thread and hands it to the sink, saving the wake-up of
  // one thread by another per batch. The receiver thread of that socket
  // steps aside while readers wait (between waits it takes over again
  // within READER_RECHECK_US). receiveForReader waits for datagrams at most
  // until the absolute (CLOCK_REALTIME) deadline, or one idle slice; true
  // when it received (or found nothing in time) or had the sink hand on
  // what it held back, false when the receiver thread is reading the socket
  // or inside the sink at the moment, or reading failed: the reader then
  // waits for the sink's output instead. A signal during the
  // wait is handled as in a queue wait (CBufQueue::setSignalHook).
  static constexpr unsigned READER_RECHECK_US = 1000;
  class CReaderWaiting {
    CProtoModUdp *udp_;

   public:
    explicit CReaderWaiting(CProtoModUdp *udp) : udp_(udp) { udp_->readersWaiting_.fetch_add(1); }
    ~CReaderWaiting() { udp_->readersWaiting_.fetch_sub(1); }
    CReaderWaiting(const CReaderWaiting &) = delete;
    CReaderWaiting &operator=(const CReaderWaiting &) = delete;
  };
  bool receiveForReader(const CTimeout &absDeadline);
  bool readersWaiting() const { return readersWaiting_.load(std::memory_order_relaxed) > 0; }
  RxStats getRxStats() const;
  // Whoever waits receives: the caller reads the socket while no other
  // thread does and hands every datagram downstream, where data for other
  // callers is filed and their owners woken; while another thread reads,
  // the caller sleeps until its data is filed or the reading is handed to
  // it. Without callersReceive only the receiver threads read.
  bool receiveUntil(CRxWaiter *w, int64_t deadlineNs, bool soon = false) override;
  bool callersReceive() const { return !!callers_; }
  // See CallerReception::callersUntil.
  int64_t callersUntil() const { return callers_->callersUntil.load(std::memory_order_relaxed); }
  void dumpInfo(FILE *f) override;
  int iMatch(ProtoPortMatchParams *cmp) override;

  const char *getName() const override { return "UDP"; }
  CProtoModUdp *clone(Key &k) override;
};

#endif
