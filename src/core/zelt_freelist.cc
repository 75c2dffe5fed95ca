#include "zelt_freelist.h"

namespace {

struct alignas(std::max_align_t) CtrlBlock {
  unsigned char bytes_[CFreeListCtrlPool::BLOCK_SIZE];
};

typedef boost::lockfree::detail::freelist_stack<CtrlBlock> CtrlStack;

// Built before, and so destroyed after, every ordinary static object of the
// library; at exit it frees the blocks it then holds, unless worker threads
// still run (see CExitSafe).
CExitSafe<CtrlStack> ctrlStack __attribute__((init_priority(101))) (std::allocator<CtrlBlock>(), 0);

}  // namespace

void *CFreeListCtrlPool::get()
{
  return ctrlStack->construct<true, false>();
}

void CFreeListCtrlPool::put(void *block)
{
  ctrlStack->destruct<true>(static_cast<CtrlBlock *>(block));
}
