#include "lib/misc/bitVector.h"

#include <cstdlib>

#include "lib/log/log.h"

static constexpr char kBitVectorFile[] = "lib/misc/bitVector";

BitVector *BitVector_Alloc(uint32_t numBits) {
  // Rounded in 64 bits: counts near 2^32 must not wrap to a tiny vector.
  const uint64_t numWords = (uint64_t{numBits} + 31) / 32;
  const uint64_t rounded = numWords * 32;
  if (rounded > UINT32_MAX) {
    // The rounded count would not fit the vector's 32-bit count field.
    RVX_PANIC_MEM(kBitVectorFile);
  }
  auto *vector =
      static_cast<BitVector *>(calloc(1, sizeof(BitVector) + numWords * sizeof(uint32_t)));
  if (vector == nullptr) {
    RVX_PANIC_MEM(kBitVectorFile);
  }
  vector->numBits = static_cast<uint32_t>(rounded);
  vector->numWords = static_cast<uint32_t>(numWords);
  return vector;
}

void BitVector_Free(BitVector *vector) { free(vector); }
