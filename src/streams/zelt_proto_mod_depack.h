#ifndef ZELT_PROTO_MOD_DEPACK_H
#define ZELT_PROTO_MOD_DEPACK_H

// AXI-Stream framing over UDP. The hardware's packetizer cuts every frame
// into fragments; each carries an 8-byte header (version, 12-bit frame
// number, 24-bit fragment number, TDEST, TID, TUSR1) in front of its data and
// a 1-byte tail behind it, whose bit 7 marks the frame's last fragment.
//
// CAxisFrameHeader is the codec of that header and tail. CProtoModDepack is
// the protocol module that sits on a UDP module: it sorts the received
// fragments into a window of frames and delivers every completed frame as
// one chain (header of fragment 0, the data of all fragments in order, tail
// of the last fragment) into its output queue. On a UDP module it does so on
// the UDP receivers' threads, a batch of fragments at a time, as their batch
// sink; on any other module a worker thread of its own pops the fragments
// from the module's queue. Outgoing frames get a header and a tail and must
// fit into one fragment.

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "zelt_proto_mod.h"
#include "zelt_rx_batch_sink.h"

class CProtoModUdp;

typedef uint32_t FrameID;
typedef uint32_t FragID;
typedef uint32_t ProtoVersion;

class CAxisFrameHeader {
 public:
  static constexpr unsigned VERSION_BIT_OFFSET = 0;
  static constexpr unsigned VERSION_BIT_SIZE = 4;
  static constexpr unsigned FRAME_NO_BIT_OFFSET = 4;
  static constexpr unsigned FRAME_NO_BIT_SIZE = 12;
  static constexpr unsigned FRAG_NO_BIT_OFFSET = 16;
  static constexpr unsigned FRAG_NO_BIT_SIZE = 24;
  static constexpr unsigned FRAG_MAX = (1u << FRAG_NO_BIT_SIZE) - 1;
  static constexpr unsigned TDEST_BIT_OFFSET = 40;
  static constexpr unsigned TDEST_BIT_SIZE = 8;
  static constexpr unsigned TID_BIT_OFFSET = 48;
  static constexpr unsigned TID_BIT_SIZE = 8;
  static constexpr unsigned TUSR1_BIT_OFFSET = 56;
  static constexpr unsigned TUSR1_BIT_SIZE = 8;
  static constexpr unsigned FRAG_LAST_BIT = 7;
  static constexpr unsigned VERSION_0 = 0;
  static constexpr unsigned V0_HEADER_SIZE = 8;
  static constexpr unsigned V0_TAIL_SIZE = 1;

  // Hands out the numbers of outgoing frames, 0, 1, ... 4095, 0, ... to any
  // number of threads without a lock. The number lives in the counter's top
  // 12 bits, so it wraps by the counter's own overflow.
  class CAxisFrameNoAllocator {
    std::atomic<uint32_t> frameNo_;

   public:
    CAxisFrameNoAllocator() : frameNo_(0) {}
    FrameID newFrameID();
  };

 private:
  FrameID frameNo_;
  FragID fragNo_;
  ProtoVersion vers_;
  uint8_t tDest_;
  uint8_t tId_;
  uint8_t tUsr1_;

 public:
  CAxisFrameHeader(unsigned frameNo = 0, unsigned fragNo = 0);

  // Decodes the header at hdrBase; hdrSize is the number of bytes there.
  // False for an empty buffer, a version other than 0 or fewer than 8 bytes.
  bool parse(uint8_t *hdrBase, size_t hdrSize);
  // Encodes version, frame and fragment number into the 8 bytes at hdrBase;
  // TDEST, TID and TUSR1 go out as 0. Raises InvalidArgError when hdrSize is
  // below 8.
  void insert(uint8_t *hdrBase, size_t hdrSize);

  FrameID getFrameNo() const { return frameNo_; }
  FragID getFragNo() const { return fragNo_; }
  ProtoVersion getVersion() const { return vers_; }
  uint8_t getTDest() const { return tDest_; }
  uint8_t getTId() const { return tId_; }
  uint8_t getTUsr1() const { return tUsr1_; }
  size_t getSize() const { return V0_HEADER_SIZE; }
  size_t getTailSize() const { return V0_TAIL_SIZE; }

  // The end-of-frame bit of a tail byte.
  static bool getTailEOF(const uint8_t *tail) { return (*tail >> FRAG_LAST_BIT) & 1; }
  static void setTailEOF(uint8_t *tail, bool eof);

  // Frame numbers modulo 4096.
  static FrameID moduloFrameSz(FrameID x) { return x & ((1u << FRAME_NO_BIT_SIZE) - 1); }
  // Bit 11 taken as the sign; x is not masked to 12 bits first.
  static int signExtendFrameNo(FrameID x);

  // The bit fields of a header: bit k is bit k % 8 of byte k / 8, and a field
  // keeps its least significant bits in its lowest byte. getNum reads fields
  // of up to 25 bits; setNum leaves every bit outside the field unchanged.
  static unsigned getNum(const uint8_t *p, unsigned bit_offset, unsigned bit_size);
  static void setNum(uint8_t *p, unsigned bit_offset, unsigned bit_size, uint64_t val);
};

class CProtoModDepack;
typedef boost::shared_ptr<CProtoModDepack> ProtoModDepack;

class CProtoModDepack : public CProtoMod, public IRxBatchSink {
 public:
  // A snapshot of the statistics (see dumpInfo for their meaning).
  struct Stats {
    unsigned badHeaderDrops, oldFrameDrops, newFrameDrops, oldFragDrops, newFragDrops, duplicateFragDrops,
        duplicateLastSeen, noLastSeen, fragsAccepted, framesAccepted, oqueueFullDrops, evictedFrames, incompleteDrops,
        emptyDrops, timedOutFrames, pastLastDrops;
  };

  // Largest base-2 logarithms of the windows: frame numbers have 12 bits (a
  // window of half their range still tells old from new), fragment numbers
  // 24.
  static constexpr unsigned LD_FRAME_WIN_MAX = 11;
  static constexpr unsigned LD_FRAG_WIN_MAX = 24;
  // The windows are allocated whole, one fragment place (a buffer handle)
  // per fragment of every frame: at most 2^22 places (64 MiB) together.
  static constexpr unsigned LD_WIN_PLACES_MAX = 22;
  // Raises InvalidArgError for a window above its largest size or windows
  // that together have more places than that; nothing is allocated here.
  static void checkWindows(unsigned ldFrameWinSize, unsigned ldFragWinSize);

 private:
  // Written by the worker alone, read by anyone (dumpInfo, getStats).
  class CCounter {
    std::atomic<uint32_t> n_;

   public:
    CCounter() : n_(0) {}
    void add(uint32_t d = 1) { n_.store(n_.load(std::memory_order_relaxed) + d, std::memory_order_relaxed); }
    uint32_t get() const { return n_.load(std::memory_order_relaxed); }
  };

  // One slot of the frame window.
  class CFrame {
   public:
    static constexpr FrameID NO_FRAME = static_cast<FrameID>(-1);
    static constexpr FragID NO_FRAG = static_cast<FragID>(-2);

    // The fragments collected in order so far; empty while the slot holds
    // no frame.
    BufChain prod_;
    FrameID frameID_;
    // Next fragment the chain waits for; all lower ones are in prod_.
    FragID oldestFrag_;
    FragID lastFrag_;
    // Absolute deadline (realtime clock) once running_.
    CTimeout timeout_;
    // Fragments that arrived ahead of oldestFrag_, at fragNo & (size - 1).
    std::vector<Buf> fragWin_;
    // How many places of fragWin_ are occupied, so that a release need not
    // sweep the whole window.
    unsigned nAhead_;
    bool isComplete_;
    // The deadline runs: the slot belongs to the active part of the window.
    bool running_;

    explicit CFrame(unsigned fragWinSize);

    bool isComplete() const { return isComplete_; }
    // Moves the fragments that continue the chain from the window onto it,
    // never past the last fragment, and marks the frame complete.
    void updateChain();
    // Empties the slot; returns the number of fragments that were still
    // waiting in the window.
    unsigned release();
  };

  CCounter badHeaderDrops_;
  CCounter oldFrameDrops_;
  CCounter newFrameDrops_;
  CCounter oldFragDrops_;
  CCounter newFragDrops_;
  CCounter duplicateFragDrops_;
  CCounter duplicateLastSeen_;
  CCounter noLastSeen_;
  CCounter fragsAccepted_;
  CCounter framesAccepted_;
  CCounter oqueueFullDrops_;
  CCounter evictedFrames_;
  CCounter incompleteDrops_;
  CCounter emptyDrops_;
  CCounter timedOutFrames_;
  CCounter pastLastDrops_;

  CTimeout timeout_;
  CAxisFrameHeader::CAxisFrameNoAllocator frameIdGen_;
  pthread_t tid_;
  bool running_;
  // The UDP module whose receivers reassemble here (no worker then); it
  // lives as long as this module, which holds it as its upstream.
  CProtoModUdp *batchSource_;
  // An error ended reassembly on the receivers' threads.
  bool failed_;
  // The caller of the batch at hand is a reader waiting for frames: no
  // wait for room then, or it would wait for itself.
  bool forReader_;
  // Complete frames that a reader's batch found no room for, in order
  // (a ring): handed on before any later frame.
  std::vector<BufChain> heldBack_;
  unsigned heldHead_, heldCount_;
  std::atomic<bool> stop_;
  unsigned frameWinSize_;
  unsigned fragWinSize_;
  FrameID oldestFrame_;
  std::vector<CFrame> frameWin_;

  // Why the worker's loop ended, if an error ended it.
  mutable std::mutex errorMtx_;
  std::string workerError_;

  // Refuses what cannot work before anything is built; returns oqueueDepth.
  static size_t checkConfig(size_t oqueueDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize);

  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
  // The steps of processBuffer: false when the fragment is dropped.
  bool acceptFrame(CAxisFrameHeader *hdr);
  bool acceptFragment(CFrame &slot, const CAxisFrameHeader &hdr);
  // Gives a free slot its frame and starts the deadlines up to it.
  void openFrame(CFrame &slot, FrameID frameNo);
  // Hands a complete frame to the output queue, waiting for room until the
  // module is destroyed; for a reader's batch it holds the frame back
  // instead. False when the frame was dropped.
  bool deliver(BufChain &frame);
  bool holdBack(BufChain &frame);
  // Hands the held-back frames on, in order, waiting for room if told;
  // false when some are left.
  bool passHeldBack(bool wait);
  void processChain(BufChain &bc);
  void recordWorkerError(const char *what);
  // Ends the worker's wait for input or for room in the output queue once
  // the stop flag is set, so that destruction does not wait for a slice.
  void wakeWorker();
  // Releases the oldest frame while its deadline has passed (counted as
  // timed out), and the complete frames behind it.
  void expireOldest();
  // How long a receiver that reassembles here waits for datagrams before it
  // looks at the deadlines.
  uint64_t idleSliceUs() const;

 public:
  // oqueueDepth: depth of the output queue of complete frames (at least 1);
  // the windows hold 2^ldFrameWinSize frames and 2^ldFragWinSize fragments per
  // frame; an incomplete frame may wait timeoutUS microseconds from the
  // moment its slot opens. Raises the errors of checkWindows and
  // ConfigurationError without an output queue.
  CProtoModDepack(Key &k, size_t oqueueDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize, uint64_t timeoutUS);
  // Stops and joins the worker promptly, whatever it waits for; or leaves
  // the receivers' batches promptly, also while one waits for room.
  ~CProtoModDepack() override;

  // One received fragment.
  virtual void processBuffer(Buf b);
  // Re-synchronises the window after a fragment of a frame outside it.
  virtual void frameSync(CAxisFrameHeader *hdr_p);
  virtual void threadBody();
  // Runs when the module is attached: on a UDP module with an output queue
  // registers as its receivers' batch sink, elsewhere starts the worker.
  void modStartup() override;
  // The fragments of one batch, on a receiver's thread: reassembled, and
  // the complete frames delivered; then the oldest frame's deadline is
  // kept. Refuses all once an error ended reassembly.
  unsigned takeBatch(Buf *datagrams, unsigned n, bool forReader) override;
  // No fragment came for a while: the oldest frame's deadline is kept.
  void receiverIdle(bool forReader) override;
  // Hands held-back frames on; true when there were any.
  bool readerArrives() override;
  virtual void releaseFrames(bool onlyComplete);
  // Releases the oldest frame (delivered if complete, dropped otherwise) and
  // advances the window; false when there is nothing to release.
  virtual bool releaseOldestFrame(bool onlyComplete);
  // Frames an outgoing chain: header in front (the caller leaves at least 8
  // bytes of headroom), tail with the end-of-frame bit behind. Raises
  // InvalidArgError when the result would exceed one fragment (1418 bytes).
  BufChain processOutput(BufChain bc) override;
  virtual void startTimeout(CFrame *frame);
  virtual unsigned toFrameIdx(unsigned frameNo) const { return frameNo & (frameWinSize_ - 1); }
  virtual unsigned toFragIdx(unsigned fragNo) const { return fragNo & (fragWinSize_ - 1); }
  // Prints the window sizes, the time-out and the statistics (standard
  // output when f is null), and the error that ended the worker, if any.
  void dumpInfo(FILE *f) override;

  Stats getStats() const;
  // The text of the error that ended the worker's loop; empty while it runs.
  std::string getWorkerError() const;

  const char *getName() const override { return "AXIS Depack"; }
  CProtoModDepack *clone(Key &k) override;

  // Largest outgoing frame, header and tail included.
  static constexpr size_t MAX_OUTGOING_FRAME = 1418;
};

#endif
