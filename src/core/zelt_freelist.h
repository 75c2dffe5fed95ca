#ifndef ZELT_FREELIST_H
#define ZELT_FREELIST_H

// Process-wide, lock-free recycling of fixed-size objects (buffers and
// chains). A CFreeList<T> hands out shared handles whose deleter puts the
// object's memory back onto a lock-free stack instead of the heap; memory
// blocks are obtained from the heap only while the stack is empty and are
// never returned to it while the process runs.
//
// The reference-count blocks of those handles are recycled as well (through
// CFreeListCtrlPool), so that a steady flow of objects does not touch the
// heap at all.

#include <boost/lockfree/detail/freelist.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <stdint.h>
#include <utility>

#include "zelt_error.h"
#include "zelt_library_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

template <typename T>
class CFreeList;

// A static pool that is destroyed at exit only when no worker thread of the
// library runs any more. Stacks that the program still holds at exit (a
// Python daemon thread's stream, for example) keep receiving while the
// process ends, and their threads take and release objects until the very
// end; the system then takes back the pool's memory.
template <typename T>
class CExitSafe {
  alignas(T) unsigned char storage_[sizeof(T)];

 public:
  template <typename... A>
  explicit CExitSafe(A &&...args)
  {
    new (storage_) T(std::forward<A>(args)...);
  }
  ~CExitSafe()
  {
    if (CLibraryThreads::running() == 0)
      (**this).~T();
  }
  CExitSafe(const CExitSafe &) = delete;
  CExitSafe &operator=(const CExitSafe &) = delete;

  T &operator*() { return *reinterpret_cast<T *>(storage_); }
  T *operator->() { return reinterpret_cast<T *>(storage_); }
};

// Only a CFreeList<T> can make this key, so only the list can construct T.
template <typename T>
class CFreeListNodeKey {
  CFreeListNodeKey() {}
  friend class CFreeList<T>;
};

// Base of every object handed out by a free list.
template <typename T>
class CFreeListNode {
  boost::weak_ptr<T> self_;

  friend class CFreeList<T>;

 protected:
  explicit CFreeListNode(CFreeListNodeKey<T>) {}

  // Set once, by the list, right after construction.
  virtual void setSelf(boost::shared_ptr<T> me)
  {
    if (!self_.expired() || static_cast<CFreeListNode<T> *>(me.get()) != this)
      throw InternalError("Self pointer already set or not matching 'this'");
    self_ = me;
  }

 public:
  // Raises boost::bad_weak_ptr once the last strong handle is gone.
  virtual boost::shared_ptr<T> getSelf() { return boost::shared_ptr<T>(self_); }

  virtual ~CFreeListNode() {}

  CFreeListNode(const CFreeListNode &) = delete;
  CFreeListNode &operator=(const CFreeListNode &) = delete;
};

// Lock-free pool of the small blocks that hold the reference counts of the
// handles made by the free lists. One process-wide pool serves all lists.
class CFreeListCtrlPool {
 public:
  static const size_t BLOCK_SIZE = 64;
  static void *get();
  static void put(void *block);
};

// Allocator of those reference-count blocks (used by boost::shared_ptr).
template <typename U>
class CFreeListCtrlAlloc {
 public:
  typedef U value_type;

  CFreeListCtrlAlloc() {}
  template <typename V>
  CFreeListCtrlAlloc(const CFreeListCtrlAlloc<V> &)
  {
  }

  U *allocate(size_t n)
  {
    static_assert(sizeof(U) <= CFreeListCtrlPool::BLOCK_SIZE, "reference-count block too big");
    static_assert(alignof(U) <= alignof(std::max_align_t), "reference-count block over-aligned");
    if (n != 1)
      return std::allocator<U>().allocate(n);
    return static_cast<U *>(CFreeListCtrlPool::get());
  }

  void deallocate(U *p, size_t n)
  {
    if (n != 1)
      std::allocator<U>().deallocate(p, n);
    else
      CFreeListCtrlPool::put(p);
  }

  template <typename V>
  bool operator==(const CFreeListCtrlAlloc<V> &) const
  {
    return true;
  }
  template <typename V>
  bool operator!=(const CFreeListCtrlAlloc<V> &) const
  {
    return false;
  }
};

// Node allocator of a free list: fetches fresh memory from the heap and
// counts it. A fresh block is at once counted as free, since it is about to
// be taken off the list.
template <typename T>
class CFreeListNodeAlloc : public std::allocator<T> {
  std::atomic<uint32_t> *nAlloc_p_;
  std::atomic<uint32_t> *nFree_p_;

 public:
  CFreeListNodeAlloc(std::atomic<uint32_t> *nAlloc_p, std::atomic<uint32_t> *nFree_p)
      : nAlloc_p_(nAlloc_p), nFree_p_(nFree_p)
  {
  }

  T *allocate(size_t n)
  {
    T *p = std::allocator<T>::allocate(n);
    nAlloc_p_->fetch_add(1);
    nFree_p_->fetch_add(1);
    return p;
  }
};

template <typename T>
class CFreeList : public boost::lockfree::detail::freelist_stack<T, CFreeListNodeAlloc<T> > {
  typedef boost::lockfree::detail::freelist_stack<T, CFreeListNodeAlloc<T> > Stack;

  std::atomic<uint32_t> nAlloc_;
  std::atomic<uint32_t> nFree_;

  // Under AddressSanitizer a block on the stack is unaddressable except for
  // the stack's link at its start, so that a use of a released object is
  // reported (the heap never sees these blocks go).
  static const size_t STACK_LINK_BYTES = 16;
  static void markFree(T *p)
  {
#if defined(__SANITIZE_ADDRESS__)
    if (sizeof(T) > STACK_LINK_BYTES)
      ASAN_POISON_MEMORY_REGION(reinterpret_cast<char *>(p) + STACK_LINK_BYTES, sizeof(T) - STACK_LINK_BYTES);
#else
    (void)p;
#endif
  }
  static void markInUse(T *p)
  {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, sizeof(T));
#else
    (void)p;
#endif
  }

 public:
  // Deleter of every handle the list hands out.
  class DTOR {
    CFreeList *list_;

   public:
    explicit DTOR(CFreeList *list) : list_(list) {}
    void operator()(T *p) { list_->destruct(p); }
  };

  // The stack keeps pointers to the counters; it allocates nothing here.
  CFreeList() : Stack(CFreeListNodeAlloc<T>(&nAlloc_, &nFree_), 0), nAlloc_(0), nFree_(0) {}

  CFreeList(const CFreeList &) = delete;
  CFreeList &operator=(const CFreeList &) = delete;

  unsigned getNumAlloced() const
  {
    return nAlloc_.load();
  }
  unsigned getNumFree() const
  {
    return nFree_.load();
  }
  // While other threads take and give back blocks, the two counters cannot
  // be read at one instant. The free count is read first: it never exceeds
  // the allocated count at any instant, and the allocated count only grows,
  // so the difference never goes below zero (read the other way round, a
  // block given back in between made it wrap to about 4 billion).
  unsigned getNumInUse() const
  {
    uint32_t nFree = nFree_.load();
    return nAlloc_.load() - nFree;
  }

  // Takes a block off the stack (or from the heap) and constructs T in it.
  T *construct(CFreeListNodeKey<T> key)
  {
    T *mem = Stack::template allocate<true, false>();
    if (!mem)
      throw InternalError("Unable to allocate Buffer");
    markInUse(mem);
    T *obj;
    try {
      obj = new (mem) T(key);
    } catch (...) {
      markFree(mem);
      Stack::template deallocate<true>(mem);
      throw;
    }
    nFree_.fetch_sub(1);
    return obj;
  }

  void destruct(T *p)
  {
    nFree_.fetch_add(1);
    p->~T();
    markFree(p);
    Stack::template deallocate<true>(p);
  }

  // If making the handle fails, the handle's constructor hands the object to
  // DTOR, so it goes back onto the list before the failure propagates.
  boost::shared_ptr<T> alloc()
  {
    T *obj = construct(CFreeListNodeKey<T>());
    boost::shared_ptr<T> h(obj, DTOR(this), CFreeListCtrlAlloc<T>());
    static_cast<CFreeListNode<T> *>(obj)->setSelf(h);
    return h;
  }
};

#endif
