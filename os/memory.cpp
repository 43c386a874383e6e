/*
 * Anonymous read-only pages: the kernel fills them with zeros, and MAP_FAILED becomes nullptr.
 */
#include "os/memory.h"

#include <sys/mman.h>

namespace plat {

const void *MapReadOnlyZeros(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace plat
