#include "zelt_freelist.h"

namespace {

struct alignas(std::max_align_t) CtrlBlock {
  unsigned char bytes_[CFreeListCtrlPool::BLOCK_SIZE];
};

typedef boost::lockfree::detail::freelist_stack<CtrlBlock> CtrlStack;

// Made on first use and destroyed at exit with the blocks it then holds.
CtrlStack &ctrlStack()
{
  static CtrlStack stack(std::allocator<CtrlBlock>(), 0);
  return stack;
}

}  // namespace

void *CFreeListCtrlPool::get()
{
  return ctrlStack().construct<true, false>();
}

void CFreeListCtrlPool::put(void *block)
{
  ctrlStack().destruct<true>(static_cast<CtrlBlock *>(block));
}
