#include "zelt_proto_mod_depack.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "zelt_error.h"
#include "zelt_library_thread.h"
#include "zelt_proto_mod_udp.h"

// ---------------------------------------------------------------- CAxisFrameHeader

unsigned CAxisFrameHeader::getNum(const uint8_t *p, unsigned bit_offset, unsigned bit_size)
{
  if (bit_size == 0)
    return 0;
  unsigned first = bit_offset / 8;
  unsigned last = (bit_offset + bit_size - 1) / 8;
  uint64_t v = 0;
  for (unsigned i = last + 1; i-- > first;)
    v = (v << 8) | p[i];
  v >>= bit_offset % 8;
  return static_cast<unsigned>(v & ((uint64_t(1) << bit_size) - 1));
}

void CAxisFrameHeader::setNum(uint8_t *p, unsigned bit_offset, unsigned bit_size, uint64_t val)
{
  if (bit_size == 0)
    return;
  unsigned first = bit_offset / 8;
  unsigned last = (bit_offset + bit_size - 1) / 8;
  unsigned shift = bit_offset % 8;
  // Bits of the first and of the last byte that belong to the field.
  uint8_t firstMask = static_cast<uint8_t>(0xff << shift);
  uint8_t lastMask = static_cast<uint8_t>(0xff >> (7 - (bit_offset + bit_size - 1) % 8));
  if (first == last) {
    uint8_t m = firstMask & lastMask;
    p[first] = static_cast<uint8_t>((p[first] & ~m) | ((val << shift) & m));
    return;
  }
  p[first] = static_cast<uint8_t>((p[first] & ~firstMask) | ((val << shift) & firstMask));
  val >>= 8 - shift;
  for (unsigned i = first + 1; i < last; ++i, val >>= 8)
    p[i] = static_cast<uint8_t>(val);
  p[last] = static_cast<uint8_t>((p[last] & ~lastMask) | (val & lastMask));
}

CAxisFrameHeader::CAxisFrameHeader(unsigned frameNo, unsigned fragNo)
    : frameNo_(frameNo), fragNo_(fragNo), vers_(VERSION_0), tDest_(0), tId_(0), tUsr1_(0)
{
}

bool CAxisFrameHeader::parse(uint8_t *hdrBase, size_t hdrSize)
{
  if (hdrSize == 0)
    return false;
  vers_ = getNum(hdrBase, VERSION_BIT_OFFSET, VERSION_BIT_SIZE);
  if (vers_ != VERSION_0 || hdrSize < V0_HEADER_SIZE)
    return false;
  frameNo_ = getNum(hdrBase, FRAME_NO_BIT_OFFSET, FRAME_NO_BIT_SIZE);
  fragNo_ = getNum(hdrBase, FRAG_NO_BIT_OFFSET, FRAG_NO_BIT_SIZE);
  tDest_ = static_cast<uint8_t>(getNum(hdrBase, TDEST_BIT_OFFSET, TDEST_BIT_SIZE));
  tId_ = static_cast<uint8_t>(getNum(hdrBase, TID_BIT_OFFSET, TID_BIT_SIZE));
  tUsr1_ = static_cast<uint8_t>(getNum(hdrBase, TUSR1_BIT_OFFSET, TUSR1_BIT_SIZE));
  return true;
}

void CAxisFrameHeader::insert(uint8_t *hdrBase, size_t hdrSize)
{
  if (hdrSize < V0_HEADER_SIZE)
    throw InvalidArgError("Insufficient space for header");
  setNum(hdrBase, VERSION_BIT_OFFSET, VERSION_BIT_SIZE, vers_);
  setNum(hdrBase, FRAME_NO_BIT_OFFSET, FRAME_NO_BIT_SIZE, frameNo_);
  setNum(hdrBase, FRAG_NO_BIT_OFFSET, FRAG_NO_BIT_SIZE, fragNo_);
  // The hardware takes no side-band bits from the host.
  setNum(hdrBase, TDEST_BIT_OFFSET, TDEST_BIT_SIZE, 0);
  setNum(hdrBase, TID_BIT_OFFSET, TID_BIT_SIZE, 0);
  setNum(hdrBase, TUSR1_BIT_OFFSET, TUSR1_BIT_SIZE, 0);
}

void CAxisFrameHeader::setTailEOF(uint8_t *tail, bool eof)
{
  if (eof)
    *tail |= 1u << FRAG_LAST_BIT;
  else
    *tail &= ~(1u << FRAG_LAST_BIT);
}

int CAxisFrameHeader::signExtendFrameNo(FrameID x)
{
  if (x & (1u << (FRAME_NO_BIT_SIZE - 1)))
    x |= ~((1u << FRAME_NO_BIT_SIZE) - 1);
  return static_cast<int>(x);
}

FrameID CAxisFrameHeader::CAxisFrameNoAllocator::newFrameID()
{
  return frameNo_.fetch_add(1u << (32 - FRAME_NO_BIT_SIZE)) >> (32 - FRAME_NO_BIT_SIZE);
}

// ---------------------------------------------------------------- CFrame

CProtoModDepack::CFrame::CFrame(unsigned fragWinSize)
    : frameID_(NO_FRAME),
      oldestFrag_(0),
      lastFrag_(NO_FRAG),
      fragWin_(fragWinSize),
      nAhead_(0),
      isComplete_(false),
      running_(false)
{
}

void CProtoModDepack::CFrame::updateChain()
{
  const unsigned mask = static_cast<unsigned>(fragWin_.size()) - 1;
  // Fragments stored beyond a last fragment learnt later stay behind: the
  // frame ends where its end-of-frame bit says, in whatever order the
  // fragments came.
  while (oldestFrag_ <= lastFrag_ || lastFrag_ == NO_FRAG) {
    Buf &place = fragWin_[oldestFrag_ & mask];
    if (!place)
      break;
    prod_->addAtTail(std::move(place));
    place.reset();
    --nAhead_;
    ++oldestFrag_;
  }
  unsigned len = prod_->getLen();
  if (len == CAxisFrameHeader::FRAG_MAX || len == lastFrag_ + 1)
    isComplete_ = true;
}

unsigned CProtoModDepack::CFrame::release()
{
  unsigned left = nAhead_;
  for (size_t i = 0; nAhead_ > 0 && i < fragWin_.size(); ++i) {
    if (fragWin_[i]) {
      fragWin_[i].reset();
      --nAhead_;
    }
  }
  prod_.reset();
  frameID_ = NO_FRAME;
  lastFrag_ = NO_FRAG;
  oldestFrag_ = 0;
  isComplete_ = false;
  running_ = false;
  return left;
}

// ---------------------------------------------------------------- CProtoModDepack

// Longest single wait of the worker: it looks at its stop flag at least this
// often. The destructor wakes it at once (see wakeWorker); the slice is the
// safety net should that not reach it, for a module above one without an
// input queue, for example.
static const CTimeout STOP_POLL(0, 50 * 1000 * 1000);

static bool notLater(const CTimeout &a, const CTimeout &b)
{
  return a.tv_.tv_sec < b.tv_.tv_sec || (a.tv_.tv_sec == b.tv_.tv_sec && a.tv_.tv_nsec <= b.tv_.tv_nsec);
}

// 2^ld as a message shows it.
static std::string powerOfTwo(unsigned ld)
{
  return ld < 64 ? std::to_string(uint64_t(1) << ld) : "2^" + std::to_string(ld);
}

void CProtoModDepack::checkWindows(unsigned ldFrameWinSize, unsigned ldFragWinSize)
{
  if (ldFrameWinSize > LD_FRAME_WIN_MAX)
    throw InvalidArgError("frame window too large: ldFrameWinSize is " + std::to_string(ldFrameWinSize) + " (" +
                          powerOfTwo(ldFrameWinSize) + " frames), must be at most 11 (2048 frames)");
  if (ldFragWinSize > LD_FRAG_WIN_MAX)
    throw InvalidArgError("fragment window too large: ldFragWinSize is " + std::to_string(ldFragWinSize) + " (" +
                          powerOfTwo(ldFragWinSize) + " fragments per frame), must be at most 24 (16777216)");
  // Each is at most 24 here: the sum cannot wrap.
  const unsigned ld = ldFrameWinSize + ldFragWinSize;
  if (ld > LD_WIN_PLACES_MAX)
    throw InvalidArgError("stream windows too large: ldFrameWinSize " + std::to_string(ldFrameWinSize) +
                          " + ldFragWinSize " + std::to_string(ldFragWinSize) + " = " + std::to_string(ld) + " (" +
                          powerOfTwo(ld) + " fragment places) must be at most " + std::to_string(LD_WIN_PLACES_MAX) +
                          " (" + powerOfTwo(LD_WIN_PLACES_MAX) + ")");
}

size_t CProtoModDepack::checkConfig(size_t oqueueDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize)
{
  checkWindows(ldFrameWinSize, ldFragWinSize);
  // Deadlines are computed by the output queue, and complete frames wait there.
  if (oqueueDepth == 0)
    throw ConfigurationError("Cannot compute timeout w/o output queue");
  if (oqueueDepth > CBufQueue::MAX_DEPTH)
    throw InvalidArgError("stream output queue too deep: outQDepth must be at most " +
                          std::to_string(CBufQueue::MAX_DEPTH));
  return oqueueDepth;
}

CProtoModDepack::CProtoModDepack(Key &k, size_t oqueueDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize,
                                 uint64_t timeoutUS)
    : CProtoMod(k, checkConfig(oqueueDepth, ldFrameWinSize, ldFragWinSize)),
      timeout_(timeoutUS),
      running_(false),
      batchSource_(0),
      failed_(false),
      forReader_(false),
      // A reader's batch delivers at most the frames of the window and one
      // per datagram of the batch.
      heldBack_((1u << ldFrameWinSize) + CProtoModUdp::RX_BATCH),
      heldHead_(0),
      heldCount_(0),
      stop_(false),
      frameWinSize_(1u << ldFrameWinSize),
      fragWinSize_(1u << ldFragWinSize),
      oldestFrame_(CFrame::NO_FRAME),
      frameWin_(frameWinSize_, CFrame(fragWinSize_))
{
}

CProtoModDepack::~CProtoModDepack()
{
  if (batchSource_) {
    // A receiver inside a batch sees the flag after the fragment at hand
    // and stops waiting for room once the queue has some again. Once the
    // transport has let go, no receiver comes here any more.
    stop_.store(true, std::memory_order_release);
    while (CPortImpl::tryPop())
      ;
    batchSource_->setRxBatchSink(0, 0);
    return;
  }
  if (!running_)
    return;
  stop_.store(true, std::memory_order_release);
  wakeWorker();
  int err = pthread_join(tid_, 0);
  if (err) {
    // Destruction must not fail: report and go on.
    fprintf(stderr, "%s\n",
            zeltSystemErrorText("CProtoModDepack::~CProtoModDepack - pthread_join failed", err).c_str());
  }
}

void CProtoModDepack::wakeWorker()
{
  try {
    // A wait for fragments ends with the empty chain. When the input queue
    // is full, the worker is not waiting there and sees the flag before it
    // takes the next chain.
    ProtoPort up = getUpstreamPort();
    if (up)
      up->getProtoMod()->pushDown(IBufChain::create(), &TIMEOUT_NONE);
    // A wait for room ends as soon as there is some. No reader is left to
    // take these frames, and the worker, which sees the flag after one more
    // delivery, is the only one that adds to the queue.
    while (CPortImpl::tryPop())
      ;
  } catch (ZELTError &e) {
    // Destruction must not fail; the worker's bounded waits end it anyway.
    fprintf(stderr, "CProtoModDepack::~CProtoModDepack - waking the worker failed: %s\n", e.getInfo().c_str());
  }
}

void CProtoModDepack::modStartup()
{
  // On a UDP module the receivers reassemble, a batch at a time: no thread
  // here, and no hand-off per fragment.
  ProtoModUdp udp = boost::dynamic_pointer_cast<CProtoModUdp>(getUpstreamProtoMod());
  if (udp && udp->setRxBatchSink(this, idleSliceUs())) {
    batchSource_ = udp.get();
    return;
  }
  int err = startLibraryThread(
      &tid_, "zelt-depack", [this] { threadBody(); }, [this](const char *what) { recordWorkerError(what); });
  if (err)
    throw InternalError("unable to create thread ", err);
  running_ = true;
}

void CProtoModDepack::recordWorkerError(const char *what)
{
  fprintf(stderr, "ZELT Error (CUdpHandlerThread): %s\n", what);
  std::lock_guard<std::mutex> guard(errorMtx_);
  workerError_ = what;
}

std::string CProtoModDepack::getWorkerError() const
{
  std::lock_guard<std::mutex> guard(errorMtx_);
  return workerError_;
}

void CProtoModDepack::threadBody()
{
  ProtoPort up = mustGetUpstreamPort();
  while (!stopRequested()) {
    CFrame &oldest = frameWin_[toFrameIdx(oldestFrame_)];
    // Waiting needs a deadline, so the clock is read only when nothing is there.
    BufChain bc = up->tryPop();
    bool frameDeadline = false;
    if (!bc) {
      CTimeout limit = getAbsTimeout(&STOP_POLL);
      if (oldest.running_ && notLater(oldest.timeout_, limit)) {
        limit = oldest.timeout_;
        frameDeadline = true;
      }
      try {
        bc = up->pop(&limit, ABS_TIMEOUT);
      } catch (IntrError &) {
        // A signal handler ran on this thread; reception goes on.
        continue;
      }
    }
    if (bc) {
      processChain(bc);
    } else if (frameDeadline) {
      releaseOldestFrame(false);
      timedOutFrames_.add();
      releaseFrames(true);
    }
  }
}

// Half the reassembly time-out, so that an idle stream's oldest frame goes
// at most that much after its deadline; at least a millisecond, so that an
// idle receiver does not spin, and at most the worker's stop poll.
uint64_t CProtoModDepack::idleSliceUs() const
{
  const uint64_t us = static_cast<uint64_t>(timeout_.tv_.tv_sec) * 1000000 + timeout_.tv_.tv_nsec / 1000;
  const uint64_t longest = static_cast<uint64_t>(STOP_POLL.tv_.tv_nsec) / 1000;
  return std::max<uint64_t>(1000, std::min(us / 2, longest));
}

unsigned CProtoModDepack::takeBatch(Buf *datagrams, unsigned n, bool forReader)
{
  if (failed_)
    return n;
  forReader_ = forReader;
  try {
    passHeldBack(!forReader);
    for (unsigned i = 0; i < n && !stopRequested(); ++i) {
      processBuffer(std::move(datagrams[i]));
      releaseFrames(true);
    }
    expireOldest();
  } catch (ZELTError &e) {
    failed_ = true;
    recordWorkerError(e.getInfo().c_str());
  } catch (std::exception &e) {
    failed_ = true;
    recordWorkerError(e.what());
  }
  return 0;
}

void CProtoModDepack::receiverIdle(bool forReader)
{
  if (failed_)
    return;
  forReader_ = forReader;
  try {
    passHeldBack(!forReader);
    expireOldest();
  } catch (ZELTError &e) {
    failed_ = true;
    recordWorkerError(e.getInfo().c_str());
  }
}

bool CProtoModDepack::readerArrives()
{
  if (heldCount_ == 0)
    return false;
  forReader_ = true;
  passHeldBack(false);
  return true;
}

void CProtoModDepack::expireOldest()
{
  if (!frameWin_[toFrameIdx(oldestFrame_)].running_)
    return;
  const CTimeout now = getAbsTimeout(&TIMEOUT_NONE);
  while (!stopRequested()) {
    CFrame &oldest = frameWin_[toFrameIdx(oldestFrame_)];
    if (!oldest.running_ || !notLater(oldest.timeout_, now))
      return;
    releaseOldestFrame(false);
    timedOutFrames_.add();
    releaseFrames(true);
  }
}

void CProtoModDepack::processChain(BufChain &bc)
{
  // An empty chain carries no fragment: it is the destructor's wake-up, and
  // is released here without a trace in the window or the counters.
  while (!stopRequested()) {
    Buf b = bc->getHead();
    if (!b)
      break;
    b->unlink();
    processBuffer(std::move(b));
    releaseFrames(true);
  }
}

void CProtoModDepack::processBuffer(Buf b)
{
  CAxisFrameHeader hdr;
  size_t size = b->getSize();
  // A fragment needs its header and a tail behind it.
  if (size < hdr.getSize() + hdr.getTailSize() || !hdr.parse(b->getPayload(), size)) {
    badHeaderDrops_.add();
    return;
  }
  if (!acceptFrame(&hdr))
    return;
  const FragID fragNo = hdr.getFragNo();
  CFrame &slot = frameWin_[toFrameIdx(hdr.getFrameNo())];
  if (!acceptFragment(slot, hdr))
    return;

  const bool eof = CAxisFrameHeader::getTailEOF(b->getPayload() + size - 1);
  if (eof || fragNo == CAxisFrameHeader::FRAG_MAX) {
    if (slot.lastFrag_ == CFrame::NO_FRAG) {
      slot.lastFrag_ = fragNo;
      if (fragNo == CAxisFrameHeader::FRAG_MAX)
        noLastSeen_.add();
    } else {
      duplicateLastSeen_.add();
    }
  }

  // The frame keeps the header of its first and the tail of its last
  // fragment; only the payload bounds move.
  if (fragNo != 0)
    b->setPayload(b->getPayload() + hdr.getSize());
  if (fragNo != slot.lastFrag_)
    b->setSize(b->getSize() - hdr.getTailSize());

  slot.fragWin_[toFragIdx(fragNo)] = std::move(b);
  ++slot.nAhead_;
  slot.updateChain();
}

bool CProtoModDepack::acceptFrame(CAxisFrameHeader *hdr)
{
  const FrameID frameNo = hdr->getFrameNo();
  // The first fragment starts the window, so that a stream delivers from
  // its first frame on.
  if (oldestFrame_ == CFrame::NO_FRAME)
    oldestFrame_ = frameNo;
  // Frame numbers wrap: distances count modulo 4096, and a frame outside
  // the window is older when it lies up to half the number range behind
  // the window's start.
  const unsigned d = CAxisFrameHeader::moduloFrameSz(frameNo - oldestFrame_);
  if (d > frameWinSize_) {
    if (CAxisFrameHeader::signExtendFrameNo(d) < 0)
      oldFrameDrops_.add();
    else
      newFrameDrops_.add();
    frameSync(hdr);
    return false;
  }
  if (d == frameWinSize_) {
    // The frame needs the oldest frame's slot.
    if (frameWin_[toFrameIdx(oldestFrame_)].running_) {
      evictedFrames_.add();
      releaseOldestFrame(false);
    } else {
      // Nothing is open: the window just moves on.
      oldestFrame_ = CAxisFrameHeader::moduloFrameSz(oldestFrame_ + 1);
    }
  }
  return true;
}

bool CProtoModDepack::acceptFragment(CFrame &slot, const CAxisFrameHeader &hdr)
{
  const FrameID frameNo = hdr.getFrameNo();
  const FragID fragNo = hdr.getFragNo();
  if (fragNo < slot.oldestFrag_) {
    oldFragDrops_.add();
    return false;
  }
  if (fragNo >= slot.oldestFrag_ + fragWinSize_) {
    newFragDrops_.add();
    return false;
  }
  if (slot.frameID_ == CFrame::NO_FRAME) {
    openFrame(slot, frameNo);
    return true;
  }
  if (slot.frameID_ != frameNo) {
    fprintf(stderr, "working on frame %d -- but %d found in its slot!\n", frameNo, slot.frameID_);
    throw InternalError("Frame ID window inconsistency!");
  }
  if (slot.fragWin_[toFragIdx(fragNo)]) {
    duplicateFragDrops_.add();
    return false;
  }
  if (slot.lastFrag_ != CFrame::NO_FRAG && fragNo > slot.lastFrag_) {
    pastLastDrops_.add();
    return false;
  }
  return true;
}

void CProtoModDepack::openFrame(CFrame &slot, FrameID frameNo)
{
  slot.prod_ = IBufChain::create();
  slot.frameID_ = frameNo;
  // Every slot in front of this one belongs to the active window now. The
  // running slots form one run from the oldest on, so only those behind the
  // last running one need their deadline started.
  const unsigned idx = toFrameIdx(frameNo);
  const unsigned oldestIdx = toFrameIdx(oldestFrame_);
  unsigned first = idx;
  while (first != oldestIdx && !frameWin_[toFrameIdx(first - 1)].running_)
    first = toFrameIdx(first - 1);
  for (unsigned i = first; i != idx; i = toFrameIdx(i + 1))
    startTimeout(&frameWin_[i]);
  startTimeout(&slot);
}

void CProtoModDepack::frameSync(CAxisFrameHeader *hdr_p)
{
  FrameID frameNo = hdr_p->getFrameNo();
  int dist = CAxisFrameHeader::signExtendFrameNo(CAxisFrameHeader::moduloFrameSz(frameNo - oldestFrame_));
  if (static_cast<unsigned>(dist < 0 ? -dist : dist) > frameWinSize_) {
    // A jump: the hardware restarted or much was lost. What is open goes,
    // and reception goes on with the next frame.
    releaseFrames(false);
    oldestFrame_ = CAxisFrameHeader::moduloFrameSz(frameNo + 1);
  }
}

void CProtoModDepack::releaseFrames(bool onlyComplete)
{
  while (!stopRequested() && releaseOldestFrame(onlyComplete))
    ;
}

bool CProtoModDepack::releaseOldestFrame(bool onlyComplete)
{
  CFrame &slot = frameWin_[toFrameIdx(oldestFrame_)];
  if ((onlyComplete && !slot.isComplete()) || !slot.running_)
    return false;

  BufChain frame = std::move(slot.prod_);
  const bool complete = slot.isComplete();
  unsigned leftBehind = slot.release();

  if (complete) {
    unsigned n = frame->getLen();
    if (deliver(frame)) {
      fragsAccepted_.add(n);
      framesAccepted_.add();
    } else {
      oqueueFullDrops_.add();
    }
    pastLastDrops_.add(leftBehind);
  } else if (frame) {
    incompleteDrops_.add();
  } else {
    emptyDrops_.add();
  }
  oldestFrame_ = CAxisFrameHeader::moduloFrameSz(oldestFrame_ + 1);
  return true;
}

bool CProtoModDepack::deliver(BufChain &frame)
{
  if (heldCount_ == 0 && pushDown(frame, &TIMEOUT_NONE))
    return true;
  if (forReader_)
    return holdBack(frame);
  if (!passHeldBack(true))
    return false;
  // Waits for room as long as it takes, in slices, so that destruction
  // can end the wait.
  if (pushDown(frame, &TIMEOUT_NONE))
    return true;
  while (!stopRequested()) {
    try {
      if (pushDown(frame, &STOP_POLL))
        return true;
    } catch (IntrError &) {
      // A signal handler ran on this thread; keep waiting.
    }
  }
  return false;
}

bool CProtoModDepack::holdBack(BufChain &frame)
{
  const unsigned size = static_cast<unsigned>(heldBack_.size());
  if (heldCount_ == size)
    return false;
  heldBack_[(heldHead_ + heldCount_) % size] = std::move(frame);
  ++heldCount_;
  return true;
}

bool CProtoModDepack::passHeldBack(bool wait)
{
  const unsigned size = static_cast<unsigned>(heldBack_.size());
  while (heldCount_ > 0) {
    BufChain &frame = heldBack_[heldHead_];
    bool passed = pushDown(frame, &TIMEOUT_NONE);
    while (!passed && wait && !stopRequested()) {
      try {
        passed = pushDown(frame, &STOP_POLL);
      } catch (IntrError &) {
        // A signal handler ran on this thread; keep waiting.
      }
    }
    if (!passed)
      return false;
    frame.reset();
    heldHead_ = (heldHead_ + 1) % size;
    --heldCount_;
  }
  return true;
}

void CProtoModDepack::startTimeout(CFrame *frame)
{
  if (frame->running_)
    return;
  frame->timeout_ = getAbsTimeout(&timeout_);
  frame->running_ = true;
}

BufChain CProtoModDepack::processOutput(BufChain bc)
{
  CAxisFrameHeader hdr;
  if (!bc->getHead()) {
    Buf b = bc->createAtTail();
    b->setPayload(b->getPayload() + hdr.getSize());
  }
  // Checked first, so that a refused frame leaves the caller's chain as it
  // was and uses up no frame number.
  if (bc->getSize() + hdr.getSize() + hdr.getTailSize() > MAX_OUTGOING_FRAME)
    throw InvalidArgError("Outgoing data cannot be fragmented (not implemented in firmware)");

  Buf head = bc->getHead();
  Buf tail = bc->getTail();
  head->setPayload(head->getPayload() - hdr.getSize());
  try {
    tail->setSize(tail->getSize() + hdr.getTailSize());
  } catch (...) {
    head->setPayload(head->getPayload() + hdr.getSize());
    throw;
  }
  hdr = CAxisFrameHeader(frameIdGen_.newFrameID(), 0);
  hdr.insert(head->getPayload(), head->getSize());
  uint8_t *tailByte = tail->getPayload() + tail->getSize() - 1;
  *tailByte = 0;
  CAxisFrameHeader::setTailEOF(tailByte, true);
  return bc;
}

CProtoModDepack::Stats CProtoModDepack::getStats() const
{
  Stats s;
  s.badHeaderDrops = badHeaderDrops_.get();
  s.oldFrameDrops = oldFrameDrops_.get();
  s.newFrameDrops = newFrameDrops_.get();
  s.oldFragDrops = oldFragDrops_.get();
  s.newFragDrops = newFragDrops_.get();
  s.duplicateFragDrops = duplicateFragDrops_.get();
  s.duplicateLastSeen = duplicateLastSeen_.get();
  s.noLastSeen = noLastSeen_.get();
  s.fragsAccepted = fragsAccepted_.get();
  s.framesAccepted = framesAccepted_.get();
  s.oqueueFullDrops = oqueueFullDrops_.get();
  s.evictedFrames = evictedFrames_.get();
  s.incompleteDrops = incompleteDrops_.get();
  s.emptyDrops = emptyDrops_.get();
  s.timedOutFrames = timedOutFrames_.get();
  s.pastLastDrops = pastLastDrops_.get();
  return s;
}

void CProtoModDepack::dumpInfo(FILE *f)
{
  if (!f)
    f = stdout;
  Stats s = getStats();
  // Counts are printed unsigned: a long run passes 2^31 fragments.
  fprintf(f, "CProtoModDepack:\n");
  fprintf(f, "  Frame Window Size: %4u, Frag Window Size: %4u\n", frameWinSize_, fragWinSize_);
  fprintf(f, "  Timeout          : %4ld.%09lds\n", static_cast<long>(timeout_.tv_.tv_sec), timeout_.tv_.tv_nsec);
  fprintf(f, "  **Good Fragments Accepted     **: %8u\n", s.fragsAccepted);
  fprintf(f, "  **Good Frames Accepted        **: %8u\n", s.framesAccepted);
  fprintf(f, "  Frames dropped due to bad header: %8u\n", s.badHeaderDrops);
  fprintf(f, "  Frames dropped below Frame Win  : %8u\n", s.oldFrameDrops);
  fprintf(f, "  Frames dropped beyond Frame Win : %8u\n", s.newFrameDrops);
  fprintf(f, "  Frags  dropped below Frag Window: %8u\n", s.oldFragDrops);
  fprintf(f, "  Frags  dropped beyond Frag Win  : %8u\n", s.newFragDrops);
  fprintf(f, "  Duplicates of Fragments dropped : %8u\n", s.duplicateFragDrops);
  fprintf(f, "  Duplicate EOF seen              : %8u\n", s.duplicateLastSeen);
  fprintf(f, "  No EOF seen                     : %8u\n", s.noLastSeen);
  fprintf(f, "  Frames dropped due outQueue full: %8u\n", s.oqueueFullDrops);
  fprintf(f, "  Frames dropped due to Eviction  : %8u\n", s.evictedFrames);
  fprintf(f, "  Incomplete Frames dropped (sync): %8u\n", s.incompleteDrops);
  fprintf(f, "  Empty fragments dropped         : %8u\n", s.emptyDrops);
  fprintf(f, "  Incomplete Frames with Timeout  : %8u\n", s.timedOutFrames);
  fprintf(f, "  Frames past EOF dropped         : %8u\n", s.pastLastDrops);
  std::string err = getWorkerError();
  if (!err.empty())
    fprintf(f, "  Reception stopped by error      : %s\n", err.c_str());
}

CProtoModDepack *CProtoModDepack::clone(Key &)
{
  throw InternalError("clone not implemented");
}
