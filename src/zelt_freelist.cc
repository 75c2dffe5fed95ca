#include "zelt_freelist.h"

namespace {

struct alignas(std::max_align_t) CtrlBlock {
  unsigned char bytes_[CFreeListCtrlPool::BLOCK_SIZE];
};

typedef boost::lockfree::detail::freelist_stack<CtrlBlock> CtrlStack;

// Built before every ordinary static object of the library and never
// destroyed, like the buffer and chain free lists (zelt_buf.cc): threads of
// stacks still held at exit use it until the process ends.
CImmortal<CtrlStack> ctrlStack __attribute__((init_priority(101)))(std::allocator<CtrlBlock>(), 0);

}  // namespace

void *CFreeListCtrlPool::get()
{
  return ctrlStack->construct<true, false>();
}

void CFreeListCtrlPool::put(void *block)
{
  ctrlStack->destruct<true>(static_cast<CtrlBlock *>(block));
}
