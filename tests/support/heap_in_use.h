// The bytes this process has allocated and not yet freed, as the allocator
// itself counts them: the sanitizer's allocator under ASan or TSan, glibc's
// otherwise. For tests that something lets go of what it held, whatever the
// machine's memory is doing meanwhile.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count (its header does not come with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace qv::test_support {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace qv::test_support
