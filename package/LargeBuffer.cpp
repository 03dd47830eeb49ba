#include "package/LargeBuffer.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace korvane {

void ReserveLarge(std::vector<uint8_t>& buffer, size_t size) {
  buffer.reserve(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only whole large pages inside the buffer; the system takes the rest as it comes.
  constexpr uintptr_t kLarge = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (begin + buffer.capacity()) & ~(kLarge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

}  // namespace korvane
