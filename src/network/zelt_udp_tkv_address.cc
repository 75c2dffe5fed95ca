#include "zelt_udp_tkv_address.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "zelt_proto_mod_tkvmux.h"
#include "zelt_proto_mod_udp.h"

// Bit 30 of the address word marks a write.
static const TKVWord ADDR_WRITE = 0x40000000;
// Word addresses have 30 bits.
static const uint64_t MAX_WORD_ADDR = 0x3fffffff;
static const unsigned WORD_BYTES = 4;

static inline uint8_t merged(uint8_t stored, uint8_t src, uint8_t keep)
{
  return static_cast<uint8_t>((stored & keep) | (src & ~keep));
}

// Round trips are measured on the monotonic clock: a step of the realtime
// clock must not produce a negative or huge sample.
static void readClock(struct timespec *t, const char *failure)
{
  if (clock_gettime(CLOCK_MONOTONIC, t))
    throw IOError(failure, errno);
}

CUdpTKVAddressImpl::CUdpTKVAddressImpl(AKey k, const CommPeer &peer, ProtoPort sibling, ProtocolVersion version,
                                       uint16_t dport, unsigned timeoutUs, unsigned retryCnt, uint8_t vc,
                                       unsigned inFlight)
    : CCommAddressImpl(k, peer),
      protoVersion_(version),
      dport_(dport),
      usrTimeout_(static_cast<uint64_t>(timeoutUs)),
      dynTimeout_(usrTimeout_),
      retryCnt_(retryCnt),
      nRetries_(0),
      nWrites_(0),
      nReads_(0),
      vc_(vc),
      tid_(0),
      tidMsk_(0),
      tidLsb_(0),
      foreignReplies_(0),
      malformedReplies_(0)
{
  ProtoModTKVMux mux;
  if (sibling) {
    mux = boost::dynamic_pointer_cast<CProtoModTKVMux>(sibling->getProtoMod());
    if (!mux)
      throw InternalError("TKV port not attached to TKVMuxMod ?!");
  } else {
    struct sockaddr_in dest = peer.socketAddress(dport);
    // Callers receive their replies themselves: one wake-up per reply.
    ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, 0, 1, 0, true);
    mux = CShObj::create<ProtoModTKVMux>(version);
    udp->addAtPort(mux);
  }
  port_ = mux->createPort(vc);
  port_->setInFlight(inFlight);
  protoStack_ = port_;

  int lsb = mux->getTidLsb();
  int bits = mux->getTidNumBits();
  tidLsb_ = 1u << lsb;
  tidMsk_ = (bits < 32 ? (1u << bits) - 1 : ~0u) << lsb;
  mutex_.reset(new Mutex);
}

CUdpTKVAddressImpl::~CUdpTKVAddressImpl() {}

CUdpTKVAddressImpl *CUdpTKVAddressImpl::clone(AKey)
{
  throw InternalError("Clone not implemented");
}

uint32_t CUdpTKVAddressImpl::getTid()
{
  tid_ = (tid_ + tidLsb_) & tidMsk_;
  return tid_;
}

// ---------------------------------------------------------------- framing

TKVWord CUdpTKVAddressImpl::toWire(TKVWord w) const
{
  return protoVersion_ == INoQvlDev::TKV_UDP_V1 ? htobe32(w) : htole32(w);
}

TKVWord CUdpTKVAddressImpl::fromWire(TKVWord w) const
{
  return protoVersion_ == INoQvlDev::TKV_UDP_V1 ? be32toh(w) : le32toh(w);
}

unsigned CUdpTKVAddressImpl::headerWords() const
{
  return protoVersion_ == INoQvlDev::TKV_UDP_V1 ? 3 : 2;
}

size_t CUdpTKVAddressImpl::tidOffset() const
{
  return protoVersion_ == INoQvlDev::TKV_UDP_V1 ? 4 : 0;
}

static inline void putWord(uint8_t *p, TKVWord wire)
{
  memcpy(p, &wire, sizeof(wire));
}

size_t CUdpTKVAddressImpl::putHeader(uint8_t *p, uint32_t tid, uint64_t off, bool write) const
{
  size_t n = 0;
  if (protoVersion_ == INoQvlDev::TKV_UDP_V1) {
    putWord(p + n, toWire(static_cast<TKVWord>(vc_) << 24));
    n += WORD_BYTES;
  }
  putWord(p + n, toWire(tid));
  n += WORD_BYTES;
  TKVWord addr = static_cast<TKVWord>((off / WORD_BYTES) & MAX_WORD_ADDR);
  putWord(p + n, toWire(write ? addr | ADDR_WRITE : addr));
  return n + WORD_BYTES;
}

// The protocol addresses 2^30 words; a transaction beyond them would wrap
// around to the bottom of the remote memory.
// True when the nbytes (> 0) at off lie within the protocol's 30-bit word
// addresses.
static bool inWordRange(uint64_t off, unsigned nbytes)
{
  return off + nbytes >= off && (off + nbytes - 1) / WORD_BYTES <= MAX_WORD_ADDR;
}

static void checkWordRange(uint64_t off, unsigned nbytes)
{
  if (!inWordRange(off, nbytes))
    throw AddrOutOfRangeError("TKV address out of range");
}

// The bytes a piece starting at off may carry: up to the end of the
// MAX_WORDS words from off's word.
static unsigned pieceRoom(uint64_t off)
{
  return static_cast<unsigned>(CUdpTKVAddressImpl::MAX_WORDS * WORD_BYTES - off % WORD_BYTES);
}

// True when a request of nbytes at off goes as one piece (one transaction).
static bool fitsOnePiece(uint64_t off, uint64_t nbytes)
{
  return nbytes <= pieceRoom(off);
}

// Words from word address off / 4 that a block of nbytes at off covers.
static inline unsigned wordsCovered(uint64_t off, unsigned nbytes)
{
  return (off % WORD_BYTES + nbytes + WORD_BYTES - 1) / WORD_BYTES;
}

size_t CUdpTKVAddressImpl::messageBytes(unsigned nWords) const
{
  return (headerWords() + nWords + 1) * WORD_BYTES;
}

BufChain CUdpTKVAddressImpl::readRequest(uint32_t tid, uint64_t off, unsigned nWords) const
{
  BufChain req = IBufChain::create();
  Buf b = req->createAtTail();
  uint8_t *p = b->getPayload();
  size_t n = putHeader(p, tid, off, false);
  putWord(p + n, toWire(nWords - 1));
  putWord(p + n + WORD_BYTES, 0);
  b->setSize(n + 2 * WORD_BYTES);
  return req;
}

BufChain CUdpTKVAddressImpl::writeRequest(uint32_t tid, const CWriteArgs &block, const EdgeWords &edges) const
{
  const unsigned nWords = wordsCovered(block.off_, block.nbytes_);
  BufChain req = IBufChain::create();
  Buf b = req->createAtTail();
  uint8_t *p = b->getPayload();
  uint8_t *data = p + putHeader(p, tid, block.off_, true);
  placeImage(data, block, nWords, edges);
  imageToWire(data, nWords);
  putWord(data + WORD_BYTES * nWords, 0);
  b->setSize(messageBytes(nWords));
  return req;
}

// The status word, the last of every reply.
static TKVWord wireStatus(const BufChain &rep)
{
  TKVWord w;
  rep->extract(&w, rep->getSize() - WORD_BYTES, WORD_BYTES);
  return w;
}

void CUdpTKVAddressImpl::checkStatus(const BufChain &rep, const char *what, uint64_t off) const
{
  TKVWord status = fromWire(wireStatus(rep));
  if (status != 0)
    throw badStatus(what, off, status);
}

// ---------------------------------------------------------------- word order of the data

// The data words carry the memory image, whose word a holds bytes 4a..4a+3
// little-endian: as a V1 word is sent big-endian, its four bytes are those
// of the image reversed.
static void reverseWordBytes(uint8_t *p, unsigned nWords)
{
  for (unsigned i = 0; i < nWords; ++i, p += WORD_BYTES) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
  }
}

void CUdpTKVAddressImpl::imageToWire(uint8_t *data, unsigned nWords) const
{
  if (protoVersion_ == INoQvlDev::TKV_UDP_V1)
    reverseWordBytes(data, nWords);
}

void CUdpTKVAddressImpl::wireToImage(const BufChain &rep, uint8_t *dst, unsigned headbytes, unsigned sbytes) const
{
  const size_t dataAt = headerWords() * WORD_BYTES;
  if (protoVersion_ != INoQvlDev::TKV_UDP_V1) {
    rep->extract(dst, dataAt + headbytes, sbytes);
    return;
  }
  // Of the first and last words only the image bytes inside dst are kept.
  const unsigned end = headbytes + sbytes;
  uint8_t word[WORD_BYTES];
  for (unsigned at = 0; at < end; at += WORD_BYTES) {
    rep->extract(word, dataAt + at, WORD_BYTES);
    reverseWordBytes(word, 1);
    const unsigned from = std::max(at, headbytes);
    const unsigned to = std::min(at + WORD_BYTES, end);
    memcpy(dst + (from - headbytes), word + (from - at), to - from);
  }
}

static int64_t nanoseconds(const struct timespec &t)
{
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// ---------------------------------------------------------------- transactions

static inline void countDrop(std::atomic<uint64_t> *n)
{
  n->fetch_add(1, std::memory_order_relaxed);
}

bool CUdpTKVAddressImpl::replyTid(const BufChain &rep, uint32_t *tid)
{
  TKVWord wireTid;
  if (rep->extract(&wireTid, tidOffset(), sizeof(wireTid)) != sizeof(wireTid)) {
    countDrop(&malformedReplies_);
    return false;
  }
  *tid = fromWire(wireTid) & tidMsk_;
  return true;
}

void CUdpTKVAddressImpl::discardQueuedReplies()
{
  uint32_t tid;
  while (BufChain rep = protoStack_->tryPop()) {
    if (replyTid(rep, &tid))
      countDrop(&foreignReplies_);
  }
}

void CUdpTKVAddressImpl::checkReplySize(const BufChain &rep, size_t expSize, bool isRead, unsigned nWords)
{
  if (rep->getSize() == expSize)
    return;
  countDrop(&malformedReplies_);
  if (!isRead)
    throw IOError("read return value didn't match buffer size");
  printf("got %i, nw %i, exp %i\n", static_cast<int>(rep->getSize()), static_cast<int>(nWords),
         static_cast<int>(headerWords() + 1));
  throw IOError("Received message truncated");
}

// Releases a reply slot when the transaction that claimed it ends.
namespace {
struct SlotRelease {
  CTKVPort *port;
  int slot;
  ~SlotRelease()
  {
    if (slot >= 0)
      port->releaseSlot(slot);
  }
};
}  // namespace

CUdpTKVAddressImpl::Transaction CUdpTKVAddressImpl::transactionOf(const CReadArgs &piece) const
{
  checkWordRange(piece.off_, piece.nbytes_);
  Transaction t;
  t.nWords = wordsCovered(piece.off_, piece.nbytes_);
  t.req = readRequest(0, piece.off_, t.nWords);
  t.expSize = messageBytes(t.nWords);
  t.isRead = true;
  t.repeatable = piece.repeatable_;
  return t;
}

CUdpTKVAddressImpl::Transaction CUdpTKVAddressImpl::transactionOf(const CWriteArgs &piece, const EdgeWords &edges) const
{
  Transaction t;
  t.nWords = wordsCovered(piece.off_, piece.nbytes_);
  t.req = writeRequest(0, piece, edges);
  t.expSize = messageBytes(t.nWords);
  t.isRead = false;
  t.repeatable = piece.repeatable_;
  return t;
}

bool CUdpTKVAddressImpl::begin(Transaction *t, CRxWaiter *w, bool wait)
{
  const int slot = wait ? port_->claimSlot(w) : port_->tryClaimSlot(w);
  if (slot < 0)
    return false;
  SlotRelease onError{port_.get(), slot};
  {
    boost::recursive_mutex::scoped_lock guard(mutex_->m);
    t->tid = getTid();
  }
  putWord(t->req->getHead()->getPayload() + tidOffset(), toWire(t->tid));
  // Armed before the request leaves: its reply may come at once.
  port_->armSlot(slot, t->tid);
  t->attempt = 0;
  // Outside the lock: callers on one address send side by side, as
  // channels of one stack always did.
  sendAttempt(t);
  t->slot = slot;
  onError.slot = -1;
  return true;
}

void CUdpTKVAddressImpl::sendAttempt(Transaction *t)
{
  readClock(&t->then, "clock_gettime(then) failed");
  // Each attempt ends at a fixed deadline: replies that are skipped (a peer
  // or a flood may send them without end) do not restart the wait, so a
  // transaction never waits longer than its attempts' time-outs. A second
  // attempt at a register that is not repeatable would read or push
  // another value, so its only attempt waits no shorter than the nominal
  // time-out, even when the adaptive one has shrunk below it.
  int64_t wait;
  {
    std::lock_guard<std::mutex> guard(mutex_->dyn);
    wait = nanoseconds(dynTimeout_.get().tv_);
  }
  t->deadline = nanoseconds(t->then) + (t->repeatable ? wait : std::max(wait, nanoseconds(usrTimeout_.tv_)));
  protoStack_->push(t->req, 0, IProtoPort::REL_TIMEOUT);
}

BufChain CUdpTKVAddressImpl::accepted(Transaction *t)
{
  BufChain rep = port_->takeReply(t->slot);
  if (!rep)
    return rep;
  struct timespec now;
  readClock(&now, "clock_gettime(now) failed");
  {
    std::lock_guard<std::mutex> guard(mutex_->dyn);
    dynTimeout_.update(&now, &t->then);
  }
  if (!t->isRead && rep->getLen() > 1)
    throw InternalError("Assume received payload fits into a single buffer");
  checkReplySize(rep, t->expSize, t->isRead, t->nWords);
  return rep;
}

void CUdpTKVAddressImpl::expire(Transaction *t)
{
  {
    std::lock_guard<std::mutex> guard(mutex_->dyn);
    dynTimeout_.relax();
  }
  if (t->repeatable)
    ++nRetries_;
  if (t->attempt >= (t->repeatable ? retryCnt_ : 0))
    raiseUnanswered(t->isRead, t->repeatable);
  ++t->attempt;
  // The same request, with the same identifier: a late reply to an earlier
  // attempt is accepted.
  sendAttempt(t);
}

BufChain CUdpTKVAddressImpl::transact(Transaction *t)
{
  CRxWaiter w;
  begin(t, &w, true);
  SlotRelease release{port_.get(), t->slot};
  // Right after a send the deadline lies ahead: the wait reads the clock.
  bool justSent = true;
  for (;;) {
    w.takeMark();
    if (BufChain rep = accepted(t))
      return rep;
    if (!justSent && monotonicNs() >= t->deadline) {
      expire(t);
      justSent = true;
      continue;
    }
    justSent = false;
    port_->receiveUntil(&w, t->deadline);
  }
}

void CUdpTKVAddressImpl::raiseUnanswered(bool isRead, bool repeatable)
{
  {
    std::lock_guard<std::mutex> guard(mutex_->dyn);
    dynTimeout_.reset(usrTimeout_);
  }
  char how[96];
  if (!repeatable) {
    snprintf(how, sizeof(how), ", nominal time-out %llu us", static_cast<unsigned long long>(usrTimeout_.getUs()));
    throw IOError("No response -- not retried, the register is not repeatable: " + peerText() + how);
  }
  snprintf(how, sizeof(how), ", after %u %s, nominal time-out %llu us", retryCnt_, retryCnt_ == 1 ? "retry" : "retries",
           static_cast<unsigned long long>(usrTimeout_.getUs()));
  throw IOError(std::string(isRead ? "No response -- timeout" : "Too many retries") + ": " + peerText() + how);
}

std::string CUdpTKVAddressImpl::peerText() const
{
  char where[96];
  snprintf(where, sizeof(where), "%s:%u channel %u", peer_.ipString.c_str(), static_cast<unsigned>(dport_),
           static_cast<unsigned>(vc_));
  return where;
}

BadStatusError CUdpTKVAddressImpl::badStatus(const char *what, uint64_t off, TKVWord status) const
{
  char at[64];
  snprintf(at, sizeof(at), ", offset 0x%llx, status 0x%x", static_cast<unsigned long long>(off),
           static_cast<unsigned>(status));
  return BadStatusError(std::string(what) + ": " + peerText() + at, status);
}

// ---------------------------------------------------------------- merging partial words

void CUdpTKVAddressImpl::readWordForMerge(CompositePathIterator *node, const CWriteArgs &block, uint64_t off,
                                          uint8_t *w)
{
  CReadArgs args;
  args.cacheable_ = block.cacheable_;
  args.repeatable_ = block.repeatable_;
  args.dst_ = w;
  args.nbytes_ = WORD_BYTES;
  args.off_ = off;
  read(node, &args);
}

// The stored bits that byte k of a write block keeps: those masked in its
// first byte and in its last; a block of one byte keeps both.
static inline uint8_t keptBits(const CWriteArgs &block, unsigned k)
{
  return static_cast<uint8_t>((k == 0 ? block.msk1_ : 0) | (k == block.nbytes_ - 1 ? block.mskn_ : 0));
}

void CUdpTKVAddressImpl::mergeWord(CompositePathIterator *node, const CWriteArgs &block, uint64_t wordOff,
                                   uint8_t *word)
{
  readWordForMerge(node, block, wordOff, word);
  // Bytes outside the block keep their stored value.
  for (unsigned i = 0; i < WORD_BYTES; ++i) {
    const uint64_t at = wordOff + i;
    if (at >= block.off_ && at - block.off_ < block.nbytes_) {
      const unsigned k = static_cast<unsigned>(at - block.off_);
      word[i] = merged(word[i], block.src_[k], keptBits(block, k));
    }
  }
}

CUdpTKVAddressImpl::EdgeWords CUdpTKVAddressImpl::mergeEdgeWords(CompositePathIterator *node, const CWriteArgs &block)
{
  const unsigned headbytes = block.off_ % WORD_BYTES;
  const unsigned totbytes = headbytes + block.nbytes_;
  const uint64_t firstOff = block.off_ - headbytes;
  const uint64_t lastOff = firstOff + (totbytes - 1) / WORD_BYTES * WORD_BYTES;
  EdgeWords e;
  e.first = headbytes != 0 || block.msk1_ != 0;
  // A block that ends inside its merged first word is merged there whole,
  // with one read.
  e.last = (totbytes % WORD_BYTES != 0 || block.mskn_ != 0) && !(e.first && lastOff == firstOff);
  if (e.first)
    mergeWord(node, block, firstOff, e.firstWord);
  if (e.last)
    mergeWord(node, block, lastOff, e.lastWord);
  return e;
}

// The data words of a write block in memory-image order: the merged edge
// words and between them the caller's bytes, copied once, into the request.
void CUdpTKVAddressImpl::placeImage(uint8_t *data, const CWriteArgs &block, unsigned nWords, const EdgeWords &edges)
{
  const unsigned headbytes = block.off_ % WORD_BYTES;
  unsigned w = 0;
  if (edges.first)
    memcpy(data + WORD_BYTES * w++, edges.firstWord, WORD_BYTES);
  const unsigned midEnd = edges.last ? nWords - 1 : nWords;
  if (midEnd > w) {
    // Image byte 4w lies at src[4w - headbytes]; headbytes is 0 unless the
    // first word was merged (then w >= 1).
    memcpy(data + WORD_BYTES * w, block.src_ + WORD_BYTES * w - headbytes, WORD_BYTES * (midEnd - w));
  }
  if (edges.last)
    memcpy(data + WORD_BYTES * (nWords - 1), edges.lastWord, WORD_BYTES);
}

// ---------------------------------------------------------------- transactions of one block

uint64_t CUdpTKVAddressImpl::finishPiece(const CReadArgs &piece, const BufChain &rep) const
{
  // The data reach dst even when the status then reports a failure.
  wireToImage(rep, piece.dst_, piece.off_ % WORD_BYTES, piece.nbytes_);
  checkStatus(rep, "reading TKV", piece.off_);
  return piece.nbytes_;
}

uint64_t CUdpTKVAddressImpl::finishPiece(const CWriteArgs &piece, const BufChain &rep) const
{
  checkStatus(rep, "writing TKV", piece.off_);
  return piece.nbytes_;
}

uint64_t CUdpTKVAddressImpl::readBlk_unlocked(CompositePathIterator *, IField::Cacheable cacheable, uint8_t *dst,
                                              uint64_t off, unsigned sbytes, bool repeatable)
{
  if (sbytes == 0)
    return 0;
  CReadArgs piece;
  piece.cacheable_ = cacheable;
  piece.dst_ = dst;
  piece.off_ = off;
  piece.nbytes_ = sbytes;
  piece.repeatable_ = repeatable;
  Transaction t = transactionOf(piece);
  return finishPiece(piece, transact(&t));
}

uint64_t CUdpTKVAddressImpl::writeBlk_unlocked(CompositePathIterator *node, IField::Cacheable cacheable,
                                               const uint8_t *src, uint64_t off, unsigned dbytes, uint8_t msk1,
                                               uint8_t mskn, bool repeatable)
{
  if (dbytes == 0)
    return 0;
  checkWordRange(off, dbytes);
  CWriteArgs block;
  block.cacheable_ = cacheable;
  block.src_ = src;
  block.off_ = off;
  block.nbytes_ = dbytes;
  block.msk1_ = msk1;
  block.mskn_ = mskn;
  block.repeatable_ = repeatable;
  // The identifier is drawn after the merge reads, which take identifiers
  // of their own.
  Transaction t = transactionOf(block, mergeEdgeWords(node, block));
  return finishPiece(block, transact(&t));
}

// ---------------------------------------------------------------- requests

// The part of a request that one transaction carries: nbytes from byte done
// on. For a write, the first byte's mask belongs to the first piece only and
// the last byte's to the last.
static CReadArgs pieceOf(const CReadArgs &req, unsigned done, unsigned nbytes)
{
  CReadArgs piece = req;
  piece.dst_ += done;
  piece.off_ += done;
  piece.nbytes_ = nbytes;
  return piece;
}

static CWriteArgs pieceOf(const CWriteArgs &req, unsigned done, unsigned nbytes)
{
  CWriteArgs piece = req;
  piece.src_ += done;
  piece.off_ += done;
  piece.nbytes_ = nbytes;
  piece.msk1_ = done == 0 ? req.msk1_ : 0;
  piece.mskn_ = done + nbytes == req.nbytes_ ? req.mskn_ : 0;
  return piece;
}

uint64_t CUdpTKVAddressImpl::issuePiece(CompositePathIterator *node, const CReadArgs &piece)
{
  return readBlk_unlocked(node, piece.cacheable_, piece.dst_, piece.off_, piece.nbytes_, piece.repeatable_);
}

uint64_t CUdpTKVAddressImpl::issuePiece(CompositePathIterator *node, const CWriteArgs &piece)
{
  return writeBlk_unlocked(node, piece.cacheable_, piece.src_, piece.off_, piece.nbytes_, piece.msk1_, piece.mskn_,
                           piece.repeatable_);
}

// The pieces of a request: each reaches to the end of the MAX_WORDS words
// from its first byte's word, so every piece after the first starts on a
// word boundary.
template <typename Args>
static std::vector<Args> piecesOf(const Args &args)
{
  std::vector<Args> pieces;
  for (unsigned done = 0; done < args.nbytes_;) {
    const unsigned nbytes = std::min(args.nbytes_ - done, pieceRoom(args.off_ + done));
    pieces.push_back(pieceOf(args, done, nbytes));
    done += nbytes;
  }
  return pieces;
}

std::vector<CUdpTKVAddressImpl::EdgeWords> CUdpTKVAddressImpl::edgesOf(CompositePathIterator *,
                                                                       const std::vector<CReadArgs> &)
{
  return std::vector<EdgeWords>();
}

std::vector<CUdpTKVAddressImpl::EdgeWords> CUdpTKVAddressImpl::edgesOf(CompositePathIterator *node,
                                                                       const std::vector<CWriteArgs> &pieces)
{
  // Read first, while this caller holds no reply slot: a merge read claims
  // one of its own.
  std::vector<EdgeWords> edges;
  edges.reserve(pieces.size());
  for (const CWriteArgs &p : pieces) {
    checkWordRange(p.off_, p.nbytes_);
    edges.push_back(mergeEdgeWords(node, p));
  }
  return edges;
}

template <typename Args>
uint64_t CUdpTKVAddressImpl::pipeline(CompositePathIterator *node, const Args &args)
{
  const std::vector<Args> pieces = piecesOf(args);
  const std::vector<EdgeWords> edges = edgesOf(node, pieces);
  struct InFlight {
    size_t piece;
    Transaction t;
  };
  // Outlives the slots of the pieces: a reply filed for one of them wakes
  // it until the slot is released.
  CRxWaiter w;
  std::vector<InFlight> flying;
  // On an error the pieces still in flight are given up: their replies,
  // should they come, are counted as foreign.
  struct GiveUp {
    CTKVPort *port;
    std::vector<InFlight> *flying;
    ~GiveUp()
    {
      for (const InFlight &f : *flying)
        port->releaseSlot(f.t.slot);
    }
  } giveUp{port_.get(), &flying};
  const size_t window = getInFlight();
  uint64_t total = 0;
  for (size_t next = 0; next < pieces.size() || !flying.empty();) {
    // Other callers share the window: while pieces of this one are in
    // flight, it takes only the slots that are free.
    while (next < pieces.size() && flying.size() < window) {
      Transaction t = transactionOf(pieces[next], edges, next);
      if (!begin(&t, &w, flying.empty()))
        break;
      flying.push_back(InFlight{next++, t});
    }
    w.takeMark();
    bool completed = false;
    int64_t earliest = INT64_MAX;
    const int64_t now = monotonicNs();
    for (size_t i = 0; i < flying.size();) {
      Transaction &t = flying[i].t;
      if (BufChain rep = accepted(&t)) {
        total += finishPiece(pieces[flying[i].piece], rep);
        port_->releaseSlot(t.slot);
        flying.erase(flying.begin() + i);
        completed = true;
        continue;
      }
      if (now >= t.deadline)
        expire(&t);
      earliest = std::min(earliest, t.deadline);
      ++i;
    }
    // With several pieces out, the next reply is often queued already.
    if (!completed && !flying.empty())
      port_->receiveUntil(&w, earliest, flying.size() > 1);
  }
  return total;
}

// The writers lock for a request: none for a read, alone for a write that
// merges partial words (first or last byte masked, or not whole words),
// shared for other writes.
class CUdpTKVAddressImpl::WriteOrder {
  std::shared_mutex *m_;
  bool alone_;

 public:
  WriteOrder(Mutex &, const CReadArgs &) : m_(nullptr), alone_(false) {}
  WriteOrder(Mutex &mx, const CWriteArgs &w)
      : m_(&mx.writers), alone_(w.msk1_ || w.mskn_ || w.off_ % WORD_BYTES || (w.off_ + w.nbytes_) % WORD_BYTES)
  {
    if (alone_)
      m_->lock();
    else
      m_->lock_shared();
  }
  ~WriteOrder()
  {
    if (!m_)
      return;
    if (alone_)
      m_->unlock();
    else
      m_->unlock_shared();
  }
  WriteOrder(const WriteOrder &) = delete;
  WriteOrder &operator=(const WriteOrder &) = delete;
};

template <typename Args>
uint64_t CUdpTKVAddressImpl::transfer(CompositePathIterator *node, const Args *args, std::atomic<unsigned> *completed)
{
  WriteOrder order(*mutex_, *args);
  discardQueuedReplies();
  const uint64_t total = fitsOnePiece(args->off_, args->nbytes_) ? issuePiece(node, *args) : pipeline(node, *args);
  completed->fetch_add(1, std::memory_order_relaxed);
  return total;
}

uint64_t CUdpTKVAddressImpl::read(CompositePathIterator *node, CReadArgs *args)
{
  // Nothing to do: no lock and no count.
  if (args->nbytes_ == 0)
    return 0;
  if (args->defer_)
    return defer(*args);
  return transfer(node, args, &nReads_);
}

uint64_t CUdpTKVAddressImpl::write(CompositePathIterator *node, CWriteArgs *args)
{
  if (args->nbytes_ == 0)
    return 0;
  return transfer(node, args, &nWrites_);
}

// ---------------------------------------------------------------- deferred reads of a batch

uint64_t CUdpTKVAddressImpl::defer(const CReadArgs &args)
{
  // What the ordinary read refuses, it refuses with its own error.
  if (!args.repeatable_ || !fitsOnePiece(args.off_, args.nbytes_) || !inWordRange(args.off_, args.nbytes_)) {
    args.defer_->refused = true;
    return 0;
  }
  std::unique_ptr<DeferredRead> d(new DeferredRead);
  d->piece = args;
  d->piece.defer_ = nullptr;
  d->t = transactionOf(d->piece);
  args.defer_->transfers.push_back(std::move(d));
  return args.nbytes_;
}

bool CUdpTKVAddressImpl::beginDeferred(DeferredRun *run)
{
  while (run->flying.size() < getInFlight()) {
    if (!run->waiting) {
      IDeferredTransfer *next = run->queue->next(run->flying.empty());
      if (!next)
        return !run->flying.empty();
      run->waiting = static_cast<DeferredRead *>(next);
    }
    DeferredRead *d = run->waiting;
    bool begun;
    try {
      discardQueuedReplies();
      // With reads in flight, only the slots that are free: other callers
      // share the window.
      begun = begin(&d->t, &run->w, run->flying.empty());
    } catch (...) {
      run->waiting = nullptr;
      run->queue->completed(d, std::current_exception());
      continue;
    }
    if (!begun)
      return true;
    run->waiting = nullptr;
    run->flying.push_back(d);
  }
  return true;
}

bool CUdpTKVAddressImpl::endDeferred(DeferredRun *run, int64_t *earliest)
{
  bool ended = false;
  *earliest = INT64_MAX;
  const int64_t now = monotonicNs();
  for (size_t i = 0; i < run->flying.size();) {
    DeferredRead *d = run->flying[i];
    std::exception_ptr error;
    bool done = false;
    try {
      if (BufChain rep = accepted(&d->t)) {
        finishPiece(d->piece, rep);
        nReads_.fetch_add(1, std::memory_order_relaxed);
        done = true;
      } else if (now >= d->t.deadline) {
        expire(&d->t);
      }
    } catch (...) {
      error = std::current_exception();
      done = true;
    }
    if (!done) {
      *earliest = std::min(*earliest, d->t.deadline);
      ++i;
      continue;
    }
    port_->releaseSlot(d->t.slot);
    run->flying.erase(run->flying.begin() + i);
    run->queue->completed(d, error);
    ended = true;
  }
  return ended;
}

void CUdpTKVAddressImpl::failDeferred(DeferredRun *run, const std::exception_ptr &error)
{
  std::vector<DeferredRead *> flying;
  flying.swap(run->flying);
  for (DeferredRead *d : flying) {
    port_->releaseSlot(d->t.slot);
    run->queue->completed(d, error);
  }
  if (DeferredRead *d = run->waiting) {
    run->waiting = nullptr;
    run->queue->completed(d, error);
  }
}

void CUdpTKVAddressImpl::runDeferred(IDeferredQueue *queue)
{
  DeferredRun run;
  run.queue = queue;
  for (;;) {
    try {
      if (!beginDeferred(&run))
        return;
      run.w.takeMark();
      int64_t earliest;
      // With several reads out, the next reply is often queued already.
      if (!endDeferred(&run, &earliest) && !run.flying.empty())
        port_->receiveUntil(&run.w, earliest, run.flying.size() > 1);
    } catch (...) {
      // Receiving failed: the reads in flight end with its error, the
      // others are begun afresh.
      failDeferred(&run, std::current_exception());
    }
  }
}

// ---------------------------------------------------------------- statistics

static void dumpCount(FILE *f, const char *label, uint64_t n)
{
  fprintf(f, "  %-32s: %8llu\n", label, static_cast<unsigned long long>(n));
}

static void dumpDrops(FILE *f, const CUdpTKVAddressImpl::DropStats &s)
{
  fprintf(f, "Replies dropped by this channel:\n");
  dumpCount(f, "Foreign transaction identifier", s.foreignReplies);
  dumpCount(f, "Malformed (short or wrong size)", s.malformedReplies);
  dumpCount(f, "Channel queue full", s.queueFull);
  fprintf(f, "Datagrams dropped by the stack (all channels):\n");
  dumpCount(f, "Not routable (size or channel)", s.unroutable);
  dumpCount(f, "Receive buffer full", s.receiveBufferFull);
}

void CUdpTKVAddressImpl::dump(FILE *f) const
{
  fprintf(f, "CUdpTKVAddressImpl:\n");
  CCommAddressImpl::dump(f);
  fprintf(f, "\nPeer: %s:%d\n", peer_.ipString.c_str(), static_cast<int>(dport_));
  fprintf(f, "  TKV Protocol Version: %8u\n", static_cast<unsigned>(protoVersion_));
  fprintf(f, "  Timeout (user)      : %8luus\n", static_cast<unsigned long>(usrTimeout_.getUs()));
  DynTimeout dyn = adaptiveTimeout();
  fprintf(f, "  Timeout (dynamic)   : %8luus\n", static_cast<unsigned long>(dyn.get().getUs()));
  fprintf(f, "  max Roundtrip time  : %8luus\n", static_cast<unsigned long>(dyn.getMaxRndTrip().getUs()));
  fprintf(f, "  avg Roundtrip time  : %8luus\n", static_cast<unsigned long>(dyn.getAvgRndTrip().getUs()));
  fprintf(f, "  Retry Limit         : %8u\n", retryCnt_);
  fprintf(f, "  # of retried ops    : %8u\n", nRetries_.load());
  fprintf(f, "  # of writes (OK)    : %8u\n", nWrites_.load());
  fprintf(f, "  # of reads  (OK)    : %8u\n", nReads_.load());
  fprintf(f, "  Virtual Channel     : %8u\n", static_cast<unsigned>(vc_));
  fprintf(f, "  In-flight window    : %8u\n", getInFlight());
  dumpDrops(f, getDropStats());
}

Statistics CUdpTKVAddressImpl::getStatistics() const
{
  const DropStats d = getDropStats();
  const DynTimeout dyn = adaptiveTimeout();
  Statistics s;
  s.assign({{"port", dport_},
            {"protocolVersion", static_cast<uint64_t>(protoVersion_)},
            {"timeoutUs", usrTimeout_.getUs()},
            {"dynamicTimeoutUs", dyn.get().getUs()},
            {"maxRoundTripUs", dyn.getMaxRndTrip().getUs()},
            {"avgRoundTripUs", dyn.getAvgRndTrip().getUs()},
            {"retryLimit", retryCnt_},
            {"retriedOps", nRetries_.load()},
            {"writes", nWrites_.load()},
            {"reads", nReads_.load()},
            {"virtualChannel", vc_},
            {"inFlight", getInFlight()},
            {"foreignReplies", d.foreignReplies},
            {"malformedReplies", d.malformedReplies},
            {"queueFull", d.queueFull},
            {"unroutable", d.unroutable},
            {"receiveBufferFull", d.receiveBufferFull}});
  return s;
}

DynTimeout CUdpTKVAddressImpl::adaptiveTimeout() const
{
  std::lock_guard<std::mutex> guard(mutex_->dyn);
  return dynTimeout_;
}

CUdpTKVAddressImpl::DropStats CUdpTKVAddressImpl::getDropStats() const
{
  TKVPort port = boost::static_pointer_cast<CTKVPort>(protoStack_);
  ProtoModTKVMux mux = port->getProtoModAsTKVMux();
  ProtoMod udp = mux->getUpstreamProtoMod();
  CProtoModUdp::RxStats rx = boost::static_pointer_cast<CProtoModUdp>(udp)->getRxStats();
  DropStats s;
  s.foreignReplies = foreignReplies_.load(std::memory_order_relaxed) + port->getNumForeignReplies();
  s.malformedReplies = malformedReplies_.load(std::memory_order_relaxed) + port->getNumMalformedReplies();
  s.queueFull = port->getNumQueueFullDrops();
  s.unroutable = mux->getNumUnroutableDrops();
  s.receiveBufferFull = rx.bufferFullDrops;
  return s;
}
