// A fixed-size bit vector in one heap block.
//
// Users set and test bits directly in the words: bit i is bit i % 32 of
// words[i / 32].
#pragma once

#include <cstdint>

struct BitVector {
  uint32_t numBits;   // the requested count rounded up to a multiple of 32
  uint32_t numWords;
  uint32_t words[];   // zero at creation
};

// A zeroed vector of at least numBits bits. Running out of memory is a fatal
// stop, as for the library's other containers.
BitVector *BitVector_Alloc(uint32_t numBits);
void BitVector_Free(BitVector *vector);

inline void BitVector_Set(BitVector *v, uint32_t bit) { v->words[bit / 32] |= 1u << (bit % 32); }
inline void BitVector_Clear(BitVector *v, uint32_t bit) { v->words[bit / 32] &= ~(1u << (bit % 32)); }
inline bool BitVector_Test(const BitVector *v, uint32_t bit) {
  return (v->words[bit / 32] >> (bit % 32)) & 1u;
}
