// Memory straight from the system, for the few buffers that need its
// protection rather than the heap's.
#pragma once

#include <cstddef>

namespace plat {

// bytes of read-only zeros, page aligned, for the life of the process: a
// stray write into them faults instead of corrupting every later reader.
// nullptr when the system refuses the mapping.
const void *MapReadOnlyZeros(size_t bytes);

}  // namespace plat
