#ifndef ZELT_UDP_TKV_ADDRESS_H
#define ZELT_UDP_TKV_ADDRESS_H

// The register-protocol client: the address of a child placed into a
// network device with addAtAddress. Every read or write that reaches it
// becomes request/reply transactions of at most 256 32-bit words with the
// remote hardware, sent through the child's virtual-channel port. Each
// transaction carries a 24-bit identifier; the client waits for the reply
// that echoes it, retrying with an adaptive time-out. Writes that cover only
// part of a word, or only some bits of their first or last byte, read the
// word first and merge.
//
// Wire layouts (n = data words; V1 words big-endian, V2 little-endian):
//   read request   V2: tid, addr, n-1, 0               V1: chan, tid, addr, n-1, 0
//   write request  V2: tid, addr|WRITE, n data, 0      V1: chan, tid, addr|WRITE, n data, 0
//   replies        V2: tid, addr, n data, status       V1: chan, tid, addr, n data, status
// The data words carry the remote memory image, whose word a holds bytes
// 4a..4a+3 little-endian: in V2 the data bytes are the image bytes in order,
// in V1 the bytes of every data word are reversed.

#include <boost/thread/recursive_mutex.hpp>

#include <stdint.h>
#include <stdio.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "zelt_comm_address.h"
#include "zelt_dyn_timeout.h"
#include "zelt_proto_mod_tkvmux.h"

typedef uint32_t TKVWord;

class CUdpTKVAddressImpl : public CCommAddressImpl {
 public:
  typedef INoQvlDev::ProtocolVersion ProtocolVersion;

  // Words of one transaction at most.
  static const unsigned MAX_WORDS = 256;

  // Received datagrams that never completed a transaction: those this client
  // skipped, and those its stack dropped before they reached it. The stack's
  // counts cover every channel that shares it (same port and version).
  struct DropStats {
    uint64_t foreignReplies;     // another transaction's identifier: late, duplicated or misdirected
    uint64_t malformedReplies;   // too short for an identifier, or the wrong size for the request
    uint64_t queueFull;          // routed to this channel while its queue was full
    uint64_t unroutable;         // stack: too large, too short for a channel, or no client on its channel
    uint64_t receiveBufferFull;  // stack: dropped by the system, the socket's receive buffer was full
  };

 private:
  struct Mutex {
    boost::recursive_mutex m;
    // Guards dynTimeout_, apart from m: an accepted reply must not wait
    // for another caller's send.
    std::mutex dyn;
    // Writes that merge partial words hold it alone, from their reads to
    // their last reply, so that no other write to this address lands
    // between; other writes share it. Reads do not take it.
    std::shared_mutex writers;
  };
  class WriteOrder;

  // The first and last words of a write block that it covers only in part,
  // or whose first or last byte keeps masked bits: read, merged and kept in
  // memory-image order. A block that ends inside its merged first word has
  // no last word of its own.
  struct EdgeWords {
    bool first;
    bool last;
    uint8_t firstWord[sizeof(TKVWord)];
    uint8_t lastWord[sizeof(TKVWord)];
  };

  ProtocolVersion protoVersion_;
  uint16_t dport_;
  CTimeout usrTimeout_;
  DynTimeout dynTimeout_;
  unsigned retryCnt_;
  std::atomic<unsigned> nRetries_;
  std::atomic<unsigned> nWrites_;
  std::atomic<unsigned> nReads_;
  uint8_t vc_;
  uint32_t tid_;
  uint32_t tidMsk_;
  uint32_t tidLsb_;
  // Held while an identifier is drawn; never while a request is sent or a
  // reply awaited.
  std::unique_ptr<Mutex> mutex_;
  // protoStack_, whose reply slots hold the transactions in flight.
  TKVPort port_;
  // Written under the mutex, read by getDropStats and dump without it.
  std::atomic<uint64_t> foreignReplies_;
  std::atomic<uint64_t> malformedReplies_;

  // Header words and the status word in the version's wire order.
  TKVWord toWire(TKVWord w) const;
  TKVWord fromWire(TKVWord w) const;
  // Number of words in front of the data of every message.
  unsigned headerWords() const;
  size_t tidOffset() const;
  // Puts the header up to and including the address word into p; returns
  // its byte count.
  size_t putHeader(uint8_t *p, uint32_t tid, uint64_t off, bool write) const;
  // Bytes of a message with nWords data words: a read reply, a write
  // request or a write reply.
  size_t messageBytes(unsigned nWords) const;
  // The read request of nWords words at off.
  BufChain readRequest(uint32_t tid, uint64_t off, unsigned nWords) const;
  // The write request of block, its edge words merged.
  BufChain writeRequest(uint32_t tid, const CWriteArgs &block, const EdgeWords &edges) const;
  // Raises BadStatusError what when the reply's status word is not 0.
  void checkStatus(const BufChain &rep, const char *what, uint64_t off) const;

  // The nWords data words at data, from memory-image order to wire order.
  void imageToWire(uint8_t *data, unsigned nWords) const;
  // The image bytes headbytes .. headbytes + sbytes - 1 of a reply's data
  // words into dst.
  void wireToImage(const BufChain &rep, uint8_t *dst, unsigned headbytes, unsigned sbytes) const;

  // Reads the 4-byte word at off (a multiple of 4) into w for a merge.
  void readWordForMerge(CompositePathIterator *node, const CWriteArgs &block, uint64_t off, uint8_t *w);
  // Reads the stored word at wordOff into word and merges into it the bytes
  // of block that it holds.
  void mergeWord(CompositePathIterator *node, const CWriteArgs &block, uint64_t wordOff, uint8_t *word);
  // The edge words of block that need a read first, read and merged.
  EdgeWords mergeEdgeWords(CompositePathIterator *node, const CWriteArgs &block);
  // The nWords data words of block into data, in memory-image order.
  static void placeImage(uint8_t *data, const CWriteArgs &block, unsigned nWords, const EdgeWords &edges);
  // The identifier bits of a reply's identifier word into *tid; false, and
  // the reply counted as malformed, when it is too short to carry one.
  bool replyTid(const BufChain &rep, uint32_t *tid);
  // Drops the replies still queued from earlier transactions, counting them.
  void discardQueuedReplies();
  // The peer's address, port and this client's channel, for error texts.
  std::string peerText() const;
  // The error of a reply whose status word is not 0, for the transaction at off.
  BadStatusError badStatus(const char *what, uint64_t off, TKVWord status) const;
  // Raises the error of a reply (with this identifier) of the wrong size.
  void checkReplySize(const BufChain &rep, size_t expSize, bool isRead, unsigned nWords);

  // One transaction: the reply slot of the channel port that it waits in,
  // its identifier, its request and its current attempt.
  struct Transaction {
    int slot = -1;
    uint32_t tid = 0;
    BufChain req;
    size_t expSize = 0;
    bool isRead = true;
    unsigned nWords = 0;
    bool repeatable = true;
    unsigned attempt = 0;
    struct timespec then;
    int64_t deadline = 0;  // of the attempt, monotonic nanoseconds
  };
  // The transaction of a piece, its request built with identifier 0.
  Transaction transactionOf(const CReadArgs &piece) const;
  Transaction transactionOf(const CWriteArgs &piece, const EdgeWords &edges) const;
  // Claims a reply slot (waiting for one when wait, else false when none
  // is free), draws the identifier under the lock, arms the slot and sends
  // the first attempt: the lock covers neither the send nor the wait.
  bool begin(Transaction *t, CRxWaiter *w, bool wait);
  // Sends an attempt of t and sets its deadline. A
  // transaction that is not repeatable has one attempt, which waits at
  // least the nominal time-out.
  void sendAttempt(Transaction *t);
  // The reply filed for t, its size checked; an empty handle while none is.
  BufChain accepted(Transaction *t);
  // The attempt of t expired: sends the next one, or raises the error of a
  // transaction that got no reply.
  void expire(Transaction *t);
  // Runs one transaction to its accepted reply.
  BufChain transact(Transaction *t);
  // What the reply of a piece brings: the data of a read into its
  // destination; raises BadStatusError for a non-zero status.
  uint64_t finishPiece(const CReadArgs &piece, const BufChain &rep) const;
  uint64_t finishPiece(const CWriteArgs &piece, const BufChain &rep) const;
  // The edge words of every piece of a write, read before any piece is
  // sent (only the first and last piece may need them); none for a read.
  std::vector<EdgeWords> edgesOf(CompositePathIterator *node, const std::vector<CReadArgs> &pieces);
  std::vector<EdgeWords> edgesOf(CompositePathIterator *node, const std::vector<CWriteArgs> &pieces);
  Transaction transactionOf(const CReadArgs &piece, const std::vector<EdgeWords> &, size_t) const
  {
    return transactionOf(piece);
  }
  Transaction transactionOf(const CWriteArgs &piece, const std::vector<EdgeWords> &edges, size_t k) const
  {
    return transactionOf(piece, edges[k]);
  }
  // The pieces of a request of more than one piece, kept in flight within
  // the window.
  template <typename Args>
  uint64_t pipeline(CompositePathIterator *node, const Args &args);
  // A read deferred for a batch (CReadArgs::defer_): one transaction, its
  // request built as readBlk_unlocked builds it, run by runDeferred.
  struct DeferredRead : IDeferredTransfer {
    CReadArgs piece;
    Transaction t;
  };
  // Adds the read to args.defer_ as one DeferredRead; refuses, sending
  // nothing, a read that is not one piece within the protocol's addresses
  // or that is not repeatable (those run the ordinary way).
  uint64_t defer(const CReadArgs &args);
  // The deferred reads in flight and the one taken from the queue that
  // waits for a reply slot.
  struct DeferredRun {
    IDeferredQueue *queue;
    std::vector<DeferredRead *> flying;
    DeferredRead *waiting = nullptr;
    CRxWaiter w;
  };
  // Begins the reads the queue has ready, within the window; false when the
  // queue ended the run.
  bool beginDeferred(DeferredRun *run);
  // Ends the reads whose reply is in or that failed, sends the next attempt
  // of those whose attempt expired; the earliest deadline of those left.
  bool endDeferred(DeferredRun *run, int64_t *earliest);
  // Ends every read of the run with error.
  void failDeferred(DeferredRun *run, const std::exception_ptr &error);
  // A copy of the adaptive time-out, for the statistics.
  DynTimeout adaptiveTimeout() const;
  // Raises the error of a transaction that got no reply.
  [[noreturn]] void raiseUnanswered(bool isRead, bool repeatable);

  // One piece of a request, at most MAX_WORDS words: one transaction
  // (readBlk_unlocked, writeBlk_unlocked).
  uint64_t issuePiece(CompositePathIterator *node, const CReadArgs &piece);
  uint64_t issuePiece(CompositePathIterator *node, const CWriteArgs &piece);
  // Splits a read or write into pieces: one piece is one transaction
  // (issuePiece), more are pipelined; counts it in *completed when all
  // succeeded. The template keeps reads and writes one algorithm.
  template <typename Args>
  uint64_t transfer(CompositePathIterator *node, const Args *args, std::atomic<unsigned> *completed);

 public:
  // Joins sibling, the stack of a sibling with the same port and version,
  // or, when that is empty, builds a stack to peer. Raises
  // ConfigurationError "Virtual channel already in use" and the errors of
  // building the UDP module.
  // inFlight: transactions in flight at most (InvalidArgError outside 1 to
  // CTKVPort::IN_FLIGHT_MAX).
  CUdpTKVAddressImpl(AKey k, const CommPeer &peer, ProtoPort sibling, ProtocolVersion version, uint16_t dport,
                     unsigned timeoutUs, unsigned retryCnt, uint8_t vc, unsigned inFlight = INoQvlDev::DFLT_IN_FLIGHT);
  ~CUdpTKVAddressImpl() override;

  // Read nbytes_ at off_ into dst_ / write nbytes_ from src_ to off_ (first
  // and last byte merged under msk1_ and mskn_). Callers on one address
  // overlap: each transaction waits in a reply slot of its own, up to the
  // window of getInFlight(); a request of several pieces keeps them in
  // flight together.
  // Raise IOError "No response -- timeout" (reads) or "Too many retries"
  // (writes) after all attempts expired, followed by the peer, port,
  // channel, retry count and nominal time-out; for a request that is not
  // repeatable_, IOError "No response -- not retried, the register is not
  // repeatable" after its one attempt, followed by the peer, port, channel
  // and nominal time-out; IOError "Received message
  // truncated" / "read return value didn't match buffer size" for a reply
  // of the wrong size; BadStatusError "reading TKV" / "writing TKV" for a
  // non-zero status, followed by the peer, the offset and the status; AddrOutOfRangeError "TKV address out of range"
  // for bytes beyond the protocol's 30-bit word addresses.
  // A read with defer_ set is not sent: it is taken for runDeferred.
  uint64_t read(CompositePathIterator *node, CReadArgs *args) override;
  uint64_t write(CompositePathIterator *node, CWriteArgs *args) override;
  // The deferred reads of a batch, kept in flight within the window from
  // this one thread: begun while slots are free, their replies taken as
  // they come, each read ended with its reply's data in its destination or
  // with the error the ordinary read raises. Their datagrams and retries
  // are those of readBlk_unlocked.
  void runDeferred(IDeferredQueue *queue) override;
  using CCommAddressImpl::dump;
  // The settings and counters, then the drops (getDropStats).
  void dump(FILE *f) const override;
  AddressKind getAddressKind() const override { return REGISTER_CLIENT; }
  // What dump prints, as numbers; like dump, without taking the lock.
  Statistics getStatistics() const override;
  CUdpTKVAddressImpl *clone(AKey k) override;

  // One transaction of at most MAX_WORDS words. The lock is taken only to
  // draw the identifier and send.
  virtual uint64_t readBlk_unlocked(CompositePathIterator *node, IField::Cacheable cacheable, uint8_t *dst,
                                    uint64_t off, unsigned sbytes, bool repeatable = true);
  virtual uint64_t writeBlk_unlocked(CompositePathIterator *node, IField::Cacheable cacheable, const uint8_t *src,
                                     uint64_t off, unsigned dbytes, uint8_t msk1, uint8_t mskn, bool repeatable = true);

  // The nominal time-out; the adaptive one follows at its next reset.
  virtual void setTimeoutUs(unsigned timeoutUs) { usrTimeout_.set(static_cast<uint64_t>(timeoutUs)); }
  virtual void setRetryCount(unsigned retryCnt) { retryCnt_ = retryCnt; }
  virtual unsigned getTimeoutUs() const { return static_cast<unsigned>(usrTimeout_.getUs()); }
  virtual unsigned getDynTimeoutUs() const
  {
    std::lock_guard<std::mutex> guard(mutex_->dyn);
    return static_cast<unsigned>(dynTimeout_.get().getUs());
  }
  virtual unsigned getRetryCount() const { return retryCnt_; }
  virtual ProtocolVersion getProtoVersion() const { return protoVersion_; }
  virtual uint8_t getVC() const { return vc_; }
  virtual uint16_t getDport() const { return dport_; }
  // Hands out the next transaction identifier: 1, 2, ..., 16777215, 0, ...
  virtual uint32_t getTid();

  // Transactions that may be in flight at once on this address (default
  // INoQvlDev::DFLT_IN_FLIGHT): threads and the pieces of large transfers
  // share them.
  unsigned getInFlight() const override { return port_->getInFlight(); }
  unsigned getNumRetries() const { return nRetries_; }
  unsigned getNumReads() const { return nReads_; }
  unsigned getNumWrites() const { return nWrites_; }
  DropStats getDropStats() const;
};

#endif
