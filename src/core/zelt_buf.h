#ifndef ZELT_BUF_H
#define ZELT_BUF_H

// Fixed-size network buffers and the chains that link them. A buffer holds
// one datagram (1472 bytes) with a movable payload start, so that protocol
// layers strip headers by advancing it and prepend headers by moving it back
// into the headroom. A chain owns its buffers and keeps their total payload
// size and their number. Both are recycled through lock-free free lists.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zelt_freelist.h"

class IBuf;
class IBufChain;
typedef boost::shared_ptr<IBuf> Buf;
typedef boost::shared_ptr<IBufChain> BufChain;

class CBufImpl;
class CBufChainImpl;
typedef boost::shared_ptr<CBufImpl> BufImpl;
typedef boost::shared_ptr<CBufChainImpl> BufChainImpl;

class IBuf {
 public:
  virtual size_t getCapacity() = 0;
  virtual uint8_t *getPayload() = 0;
  virtual size_t getSize() = 0;
  // Room behind the payload; headroom does not count.
  virtual size_t getAvail() = 0;
  virtual void setSize(size_t s) = 0;
  // Null removes all headroom; the end stays unless it would lie before the
  // new start.
  virtual void setPayload(uint8_t *p) = 0;
  // Empty, no headroom.
  virtual void reinit() = 0;
  virtual Buf getNext() = 0;
  virtual Buf getPrev() = 0;
  virtual BufChain getChain() = 0;
  // Link this lone buffer in behind / in front of p (joining p's chain).
  virtual void after(Buf p) = 0;
  virtual void before(Buf p) = 0;
  // Take this buffer off its chain and out of its list.
  virtual void unlink() = 0;
  // Cut the (chainless) list in front of this buffer.
  virtual void split() = 0;

  virtual ~IBuf() {}

  // Every buffer has the same capacity; capa only must not exceed it.
  static Buf getBuf(size_t capa);
  static unsigned numBufsAlloced();
  static unsigned numBufsFree();
  static unsigned numBufsInUse();
};

class IBufChain {
 public:
  // Ends self-ownership: returns the only handle to the chain.
  virtual BufChain yield_ownership() = 0;
  virtual Buf getHead() = 0;
  virtual Buf getTail() = 0;
  virtual unsigned getLen() = 0;
  virtual size_t getSize() = 0;
  virtual Buf createAtHead() = 0;
  virtual Buf createAtTail() = 0;
  // A non-empty chain takes only a lone buffer; an empty chain adopts the
  // whole list that b is linked into.
  virtual void addAtHead(Buf b) = 0;
  virtual void addAtTail(Buf b) = 0;
  // Copies up to size bytes from byte offset off; returns the number copied.
  virtual uint64_t extract(void *buf, uint64_t off, uint64_t size) = 0;
  // Writes size bytes at byte offset off and ends the chain behind them.
  virtual void insert(void *buf, uint64_t off, uint64_t size) = 0;

  virtual ~IBufChain() {}

  static BufChain create();
  // The chain keeps itself alive and *current_owner is emptied; used by
  // queues that store plain pointers.
  static void take_ownership(BufChain *current_owner);
};

class CBufImpl : public IBuf, public CFreeListNode<CBufImpl> {
 public:
  static const size_t CAPACITY = 1472;

 private:
  boost::weak_ptr<CBufChainImpl> chain_;
  BufImpl next_;
  boost::weak_ptr<CBufImpl> prev_;
  uint32_t beg_;
  uint32_t end_;
  uint8_t data_[CAPACITY];

  // Adds the size change of this buffer to its chain's byte count.
  void chainSizeChanged(size_t oldSize);

 public:
  explicit CBufImpl(CFreeListNodeKey<CBufImpl> k);

  size_t getCapacity() override { return CAPACITY; }
  uint8_t *getPayload() override { return data_ + beg_; }
  size_t getSize() override { return end_ - beg_; }
  size_t getAvail() override { return CAPACITY - end_; }
  void setSize(size_t s) override;
  void setPayload(uint8_t *p) override;
  void reinit() override;
  Buf getNext() override { return next_; }
  Buf getPrev() override { return prev_.lock(); }
  BufChain getChain() override;
  void after(Buf p) override;
  void before(Buf p) override;
  void unlink() override;
  void split() override;

  // Releases the successors one by one instead of recursively, so that a
  // long list does not exhaust the stack.
  ~CBufImpl() override;

  // Join the chain of neighbour p (if it has one).
  virtual void addToChain(BufImpl p, bool before);
  virtual void delFromChain();
  // Adopt the whole free-standing list around this buffer into empty chain c.
  virtual void addToChain(BufChainImpl c);

  BufImpl getNextImpl() { return next_; }
  BufImpl getPrevImpl() { return prev_.lock(); }
  BufChainImpl getChainImpl() { return chain_.lock(); }

  static BufImpl getBuf(size_t capa);

  // Outlives the threads that use it at exit (see CExitSafe).
  static CExitSafe<CFreeList<CBufImpl> > freeList;
};

class CBufChainImpl : public IBufChain, public CFreeListNode<CBufChainImpl> {
  BufChainImpl strong_self_;
  BufImpl head_;
  BufImpl tail_;
  unsigned len_;
  size_t size_;

  friend class IBufChain;

 public:
  explicit CBufChainImpl(CFreeListNodeKey<CBufChainImpl> k);

  BufChain yield_ownership() override;
  Buf getHead() override { return head_; }
  Buf getTail() override { return tail_; }
  unsigned getLen() override { return len_; }
  size_t getSize() override { return size_; }
  Buf createAtHead() override;
  Buf createAtTail() override;
  void addAtHead(Buf b) override;
  void addAtTail(Buf b) override;
  uint64_t extract(void *buf, uint64_t off, uint64_t size) override;
  void insert(void *buf, uint64_t off, uint64_t size) override;

  ~CBufChainImpl() override {}

  virtual void setHead(BufImpl h) { head_ = h; }
  virtual void setTail(BufImpl t) { tail_ = t; }
  virtual BufImpl getHeadImpl() { return head_; }
  virtual BufImpl getTailImpl() { return tail_; }
  virtual void addSize(ssize_t delta) { size_ += delta; }
  virtual void addLen(int delta) { len_ += delta; }
  virtual void setSize(size_t s) { size_ = s; }
  virtual void setLen(unsigned l) { len_ = l; }

  static BufChainImpl createImpl();

  // Outlives the threads that use it at exit (see CExitSafe).
  static CExitSafe<CFreeList<CBufChainImpl> > freeList;
};

#endif
