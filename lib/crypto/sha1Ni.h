// SHA-1 compression on the CPU's SHA instructions, for a CPU that has them
// (CryptoCpu_UseShaInstructions), and the dispatch of the layer's SHA-1 to
// it or to the portable code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/misc/sha1.h"

namespace rvx __attribute__((visibility("hidden"))) {

// Whole 64-byte blocks (blocks may be 0).
void Sha1Ni_Blocks(uint32_t state[5], const uint8_t *data, size_t blocks);
// One block given as 16 message words in host order; words are left as
// they are (the caller wipes them).
void Sha1Ni_TransformWords(uint32_t state[5], const uint32_t words[16]);

// The compression the layer uses now.
SHA1BlocksFunc Sha1_BlocksFunc();

}  // namespace rvx
