#include "zelt_buf.h"

#include <string.h>

#include <algorithm>
#include <utility>

// Built before, and so destroyed after, every ordinary static object of the
// library (such as the root device, which may own protocol stacks whose
// threads release buffers while it is destroyed); left alone at exit while
// worker threads still run (see CExitSafe).
CExitSafe<CFreeList<CBufImpl> > CBufImpl::freeList __attribute__((init_priority(101)));
CExitSafe<CFreeList<CBufChainImpl> > CBufChainImpl::freeList __attribute__((init_priority(101)));

// Size of the buffers that chains create for themselves.
static const size_t CHAIN_BUF_CAPA = 1458;

// ---------------------------------------------------------------- IBuf

Buf IBuf::getBuf(size_t capa)
{
  return CBufImpl::getBuf(capa);
}

unsigned IBuf::numBufsAlloced()
{
  return CBufImpl::freeList->getNumAlloced();
}

unsigned IBuf::numBufsFree()
{
  return CBufImpl::freeList->getNumFree();
}

unsigned IBuf::numBufsInUse()
{
  return CBufImpl::freeList->getNumInUse();
}

// ---------------------------------------------------------------- CBufImpl

CBufImpl::CBufImpl(CFreeListNodeKey<CBufImpl> k) : CFreeListNode<CBufImpl>(k), beg_(0), end_(0) {}

CBufImpl::~CBufImpl()
{
  BufImpl n = std::move(next_);
  while (n && n.use_count() == 1) {
    BufImpl successor = std::move(n->next_);
    n = std::move(successor);  // the released buffer has no successor left
  }
}

BufImpl CBufImpl::getBuf(size_t capa)
{
  if (capa > CAPACITY)
    throw InternalError("ATM all buffers are std. MTU size");
  return freeList->alloc();
}

void CBufImpl::chainSizeChanged(size_t oldSize)
{
  BufChainImpl c = chain_.lock();
  if (c)
    c->addSize(static_cast<ssize_t>(getSize()) - static_cast<ssize_t>(oldSize));
}

void CBufImpl::setSize(size_t s)
{
  // Compared in size_t: a huge s must not wrap around into the range.
  if (s > CAPACITY - beg_)
    throw InvalidArgError("requested size too big");
  size_t oldSize = getSize();
  end_ = beg_ + static_cast<uint32_t>(s);
  chainSizeChanged(oldSize);
}

void CBufImpl::setPayload(uint8_t *p)
{
  size_t oldSize = getSize();
  if (!p) {
    beg_ = 0;
  } else {
    if (p < data_ || p > data_ + CAPACITY)
      throw InvalidArgError("requested payload pointer out of range");
    beg_ = static_cast<uint32_t>(p - data_);
    if (end_ < beg_)
      end_ = beg_;
  }
  chainSizeChanged(oldSize);
}

void CBufImpl::reinit()
{
  size_t oldSize = getSize();
  beg_ = end_ = 0;
  chainSizeChanged(oldSize);
}

BufChain CBufImpl::getChain()
{
  return chain_.lock();
}

void CBufImpl::after(Buf p)
{
  BufImpl pi = boost::static_pointer_cast<CBufImpl>(p);
  if (!pi || pi.get() == this)
    return;
  if (next_ || !prev_.expired())
    throw InternalError("Cannot enqueue non-empty node");
  addToChain(pi, false);
  BufImpl me = getSelf();
  prev_ = pi;
  next_ = pi->next_;
  pi->next_ = me;
  if (next_)
    next_->prev_ = me;
}

void CBufImpl::before(Buf p)
{
  BufImpl pi = boost::static_pointer_cast<CBufImpl>(p);
  if (!pi || pi.get() == this)
    return;
  if (next_ || !prev_.expired())
    throw InternalError("Cannot enqueue non-empty node");
  addToChain(pi, true);
  BufImpl me = getSelf();
  BufImpl pred = pi->prev_.lock();
  next_ = pi;
  prev_ = pred;
  pi->prev_ = me;
  if (pred)
    pred->next_ = me;
}

void CBufImpl::addToChain(BufImpl p, bool before)
{
  if (!chain_.expired())
    throw InternalError("buffer already on a chain");
  BufChainImpl c = p->chain_.lock();
  if (!c)
    return;
  chain_ = c;
  BufImpl me = getSelf();
  if (before && c->getHeadImpl() == p)
    c->setHead(me);
  if (!before && c->getTailImpl() == p)
    c->setTail(me);
  c->addLen(1);
  c->addSize(static_cast<ssize_t>(getSize()));
}

void CBufImpl::addToChain(BufChainImpl c)
{
  if (c->getHeadImpl() || c->getTailImpl())
    throw InternalError("can use this method only to initialize an empty chain");

  size_t bytes = 0;
  unsigned count = 0;
  auto adopt = [&](const BufImpl &b) {
    if (!b->chain_.expired())
      throw InternalError("buffer already on a chain");
    bytes += b->getSize();
    ++count;
    b->chain_ = c;
  };
  // From this buffer to the end of the list, then back to its start.
  BufImpl head = getSelf();
  BufImpl tail;
  for (BufImpl b = head; b; b = b->next_) {
    adopt(b);
    tail = b;
  }
  for (BufImpl b = prev_.lock(); b; b = b->prev_.lock()) {
    adopt(b);
    head = b;
  }
  c->setSize(bytes);
  c->setLen(count);
  c->setHead(head);
  c->setTail(tail);
}

void CBufImpl::delFromChain()
{
  BufChainImpl c = chain_.lock();
  if (!c)
    return;
  if (c->getHeadImpl().get() == this)
    c->setHead(next_);
  if (c->getTailImpl().get() == this)
    c->setTail(prev_.lock());
  c->addLen(-1);
  c->addSize(-static_cast<ssize_t>(getSize()));
  chain_.reset();
}

void CBufImpl::unlink()
{
  BufImpl keepAlive = getSelf();  // the chain's links may be the only owners
  delFromChain();
  BufImpl pred = prev_.lock();
  if (next_)
    next_->prev_ = pred;
  if (pred)
    pred->next_ = next_;
  next_.reset();
  prev_.reset();
}

void CBufImpl::split()
{
  if (!chain_.expired())
    throw InternalError("Cannot split buffers which are on a chain");
  BufImpl pred = prev_.lock();
  if (!pred)
    return;
  BufImpl keepAlive = getSelf();  // the predecessor may be the only owner
  pred->next_.reset();
  prev_.reset();
}

// ---------------------------------------------------------------- chains

BufChain IBufChain::create()
{
  return CBufChainImpl::createImpl();
}

void IBufChain::take_ownership(BufChain *current_owner)
{
  BufChainImpl c = boost::static_pointer_cast<CBufChainImpl>(*current_owner);
  c->strong_self_ = c;
  current_owner->reset();
}

CBufChainImpl::CBufChainImpl(CFreeListNodeKey<CBufChainImpl> k) : CFreeListNode<CBufChainImpl>(k), len_(0), size_(0) {}

BufChainImpl CBufChainImpl::createImpl()
{
  return freeList->alloc();
}

BufChain CBufChainImpl::yield_ownership()
{
  BufChain me = std::move(strong_self_);
  strong_self_.reset();
  return me;
}

Buf CBufChainImpl::createAtHead()
{
  Buf b = IBuf::getBuf(CHAIN_BUF_CAPA);
  addAtHead(b);
  return b;
}

Buf CBufChainImpl::createAtTail()
{
  Buf b = IBuf::getBuf(CHAIN_BUF_CAPA);
  addAtTail(b);
  return b;
}

void CBufChainImpl::addAtHead(Buf b)
{
  if (head_)
    b->before(head_);
  else
    boost::static_pointer_cast<CBufImpl>(b)->addToChain(getSelf());
}

void CBufChainImpl::addAtTail(Buf b)
{
  if (tail_)
    b->after(tail_);
  else
    boost::static_pointer_cast<CBufImpl>(b)->addToChain(getSelf());
}

uint64_t CBufChainImpl::extract(void *buf, uint64_t off, uint64_t size)
{
  BufImpl b = head_;
  if (!b)
    return 0;
  while (off >= b->getSize()) {
    off -= b->getSize();
    b = b->getNextImpl();
    if (!b)
      return 0;
  }
  uint8_t *dst = static_cast<uint8_t *>(buf);
  uint64_t total = 0;
  for (;;) {
    uint64_t n = std::min<uint64_t>(size, b->getSize() - off);
    if (n)
      memcpy(dst, b->getPayload() + off, n);
    b = b->getNextImpl();
    total += n;
    if (!b || size == n)
      return total;
    dst += n;
    size -= n;
    off = 0;
  }
}

void CBufChainImpl::insert(void *buf, uint64_t off, uint64_t size)
{
  BufImpl cur;
  BufImpl leftover;

  // Find the buffer that holds offset off.
  for (BufImpl b = head_; b; b = b->getNextImpl()) {
    if (off <= b->getSize()) {
      cur = b;
      break;
    }
    off -= b->getSize();
  }

  if (cur) {
    cur->setSize(off);
    leftover = cur->getNextImpl();
  } else {
    // The chain is shorter than off: pad it with (uninitialised) bytes.
    while (off > 0) {
      cur = boost::static_pointer_cast<CBufImpl>(createAtTail());
      size_t n = std::min<uint64_t>(cur->getCapacity(), off);
      cur->setSize(n);
      off -= n;
    }
  }

  // Fill behind the insertion point, reusing the buffers that follow it.
  const uint8_t *src = static_cast<const uint8_t *>(buf);
  while (size > 0) {
    if (!cur)
      cur = boost::static_pointer_cast<CBufImpl>(createAtTail());
    size_t room = cur->getAvail();
    if (room > 0) {
      size_t n = std::min<uint64_t>(size, room);
      size_t have = cur->getSize();
      memcpy(cur->getPayload() + have, src, n);
      cur->setSize(have + n);
      src += n;
      size -= n;
    }
    cur = cur->getNextImpl();
    leftover = cur;
    if (cur)
      cur->reinit();
  }

  // Drop whatever is left behind the new end.
  while (leftover) {
    BufImpl n = leftover->getNextImpl();
    leftover->unlink();
    leftover = n;
  }
}
