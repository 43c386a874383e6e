#include "lib/misc/bitVector.h"

#include <gtest/gtest.h>

#include "test/support/fatal.h"

namespace {

TEST(BitVector, CountIsRoundedUpToWholeWordsAndZeroed) {
  struct Case {
    uint32_t requested;
    uint32_t bits;
    uint32_t words;
  } cases[] = {
      {0, 0, 0}, {1, 32, 1}, {32, 32, 1}, {33, 64, 2}, {1000, 1024, 32},
      // The largest count that rounds within 32 bits.
      {0xFFFFFFE0u, 0xFFFFFFE0u, 0x7FFFFFFu},
  };
  for (const auto &c : cases) {
    BitVector *v = BitVector_Alloc(c.requested);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->numBits, c.bits) << c.requested;
    EXPECT_EQ(v->numWords, c.words) << c.requested;
    for (uint32_t i = 0; i < v->numWords && i < 64; i++) EXPECT_EQ(v->words[i], 0u);
    if (c.words > 0) {
      // The last word is inside the block.
      v->words[c.words - 1] = 0xFFFFFFFFu;
      EXPECT_TRUE(BitVector_Test(v, c.bits - 1));
    }
    BitVector_Free(v);
  }
}

TEST(BitVector, CountsThatWouldWrapStop) {
  // Rounding 0xFFFFFFE1 up wraps a 32-bit count to 0: a tiny vector that its
  // users would index far beyond.
  EXPECT_FATAL(BitVector_Alloc(0xFFFFFFE1u), "Unrecoverable memory allocation failure");
  EXPECT_FATAL(BitVector_Alloc(0xFFFFFFFFu), "Unrecoverable memory allocation failure");
}

TEST(BitVector, BitIIsBitIMod32OfWordIDiv32) {
  BitVector *v = BitVector_Alloc(100);
  BitVector_Set(v, 0);
  BitVector_Set(v, 37);
  BitVector_Set(v, 95);
  EXPECT_EQ(v->words[0], 1u);
  EXPECT_EQ(v->words[1], 1u << 5);
  EXPECT_EQ(v->words[2], 1u << 31);
  EXPECT_TRUE(BitVector_Test(v, 37));
  EXPECT_FALSE(BitVector_Test(v, 36));
  BitVector_Clear(v, 37);
  EXPECT_EQ(v->words[1], 0u);
  BitVector_Free(v);
}

}  // namespace
