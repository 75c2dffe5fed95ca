#ifndef ZELT_TESTS_LOCKFREE_TSAN_SUPPRESSIONS_H
#define ZELT_TESTS_LOCKFREE_TSAN_SUPPRESSIONS_H

// Include once in a threaded test that moves buffers or chains between
// threads. Boost.Lockfree's free-list stacks (the buffer and chain free lists
// and the node pool of its queue) read the link of the top block while a
// concurrent pop may already be reusing that block; the compare-and-swap on
// the tagged top pointer then fails and the value read is discarded.
// ThreadSanitizer cannot know that, so races inside those stacks are not
// reported. The hook must live in the executable to take effect.

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions()
{
  return "race:boost/lockfree/detail/freelist.hpp\n"
         "race:boost/lockfree/detail/tagged_ptr_ptrcompression.hpp\n";
}
#endif

#endif
