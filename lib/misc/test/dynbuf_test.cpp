#include "lib/misc/dynbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

class DynBufTest : public ::testing::Test {
 protected:
  void SetUp() override { DynBuf_Init(&b_); }
  void TearDown() override { DynBuf_Destroy(&b_); }
  std::string Contents() const {
    return std::string(static_cast<const char *>(DynBuf_Get(&b_)), DynBuf_GetSize(&b_));
  }
  DynBuf b_;
};

TEST_F(DynBufTest, GrowthFollowsTheRule) {
  EXPECT_EQ(DynBuf_Get(&b_), nullptr);
  std::string ten(10, 'a');
  ASSERT_TRUE(DynBuf_Append(&b_, ten.data(), ten.size()));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 1024u);
  std::string more(3000, 'b');
  ASSERT_TRUE(DynBuf_Append(&b_, more.data(), more.size()));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 3010u);  // needed beats twice 1024
  ASSERT_TRUE(DynBuf_Append(&b_, "c", 1));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 6020u);
  EXPECT_EQ(DynBuf_GetSize(&b_), 3011u);
  EXPECT_EQ(Contents(), ten + more + "c");
  // Enlarge reallocates by the rule even when there is room.
  ASSERT_TRUE(DynBuf_Enlarge(&b_, 1));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 12040u);
  EXPECT_EQ(Contents(), ten + more + "c");
}

TEST_F(DynBufTest, EmptyAppendNeedsNoData) {
  EXPECT_TRUE(DynBuf_Append(&b_, nullptr, 0));
  EXPECT_EQ(DynBuf_Get(&b_), nullptr);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 0u);
}

struct GrowthCase {
  uint32_t allocated;
  size_t minimum;
  uint32_t expected;
};

TEST(DynBufGrowth, StaysWithin32Bits) {
  const GrowthCase cases[] = {
      {0, 0, 1024},
      {0, 1025, 1025},
      {1024, 1, 2048},
      {1024, 5000, 5000},
      {0x7FFFFFFFu, 1, 0xFFFFFFFEu},
      // Doubling would pass 4 GiB: it stops at the largest 32-bit size
      // instead of wrapping to a smaller block than the one in use.
      {0x80000000u, 1, kMax32},
      {0x90000000u, 0x90000001u, kMax32},
      {kMax32, 10, kMax32},
      // Needs that can't be met in 32 bits.
      {1024, size_t{kMax32} + 1, 0},
      {kMax32, std::numeric_limits<size_t>::max(), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.allocated) + " / " + std::to_string(c.minimum));
    EXPECT_EQ(DynBufGrowthSize(c.allocated, c.minimum), c.expected);
  }
}

TEST_F(DynBufTest, SizesPast32BitsFailWithTheBufferUnchanged) {
  ASSERT_TRUE(DynBuf_Append(&b_, "abc", 3));
  uint8_t *data = b_.data;
  // A buffer that claims to be nearly 4 GiB (only its first bytes are
  // real): an append that would wrap the size must fail before touching it.
  b_.size = kMax32 - 2;
  b_.allocated = kMax32 - 2;
  EXPECT_FALSE(DynBuf_Append(&b_, "xyz", 3));
  EXPECT_EQ(b_.data, data);
  EXPECT_EQ(b_.size, kMax32 - 2);
  EXPECT_EQ(b_.allocated, kMax32 - 2);
  // A length that alone passes 32 bits.
  EXPECT_FALSE(DynBuf_Append(&b_, "x", size_t{kMax32} + 2));
  EXPECT_FALSE(DynBuf_Enlarge(&b_, size_t{kMax32} + 1));
  EXPECT_EQ(b_.data, data);
  b_.size = 3;
  b_.allocated = 1024;
  EXPECT_EQ(Contents(), "abc");
}

TEST_F(DynBufTest, TrimCopyDetach) {
  ASSERT_TRUE(DynBuf_Append(&b_, "hello", 6));
  ASSERT_TRUE(DynBuf_Trim(&b_));
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 6u);

  DynBuf copy;
  ASSERT_TRUE(DynBuf_Copy(&b_, &copy));
  EXPECT_NE(copy.data, b_.data);
  EXPECT_EQ(copy.size, 6u);
  EXPECT_EQ(copy.allocated, 6u);
  EXPECT_STREQ(static_cast<char *>(DynBuf_Get(&copy)), "hello");
  DynBuf_Destroy(&copy);
  EXPECT_EQ(copy.data, nullptr);

  char *detached = static_cast<char *>(DynBuf_Detach(&b_));
  ASSERT_NE(detached, nullptr);
  EXPECT_STREQ(detached, "hello");
  EXPECT_NE(detached, DynBuf_Get(&b_));
  EXPECT_EQ(DynBuf_GetSize(&b_), 6u);  // the buffer keeps its own
  free(detached);

  DynBuf_SetSize(&b_, 2);
  EXPECT_EQ(Contents(), "he");
}

TEST_F(DynBufTest, EmptyBuffersTrimCopyAndDetach) {
  // Trimming to nothing releases the block (realloc to 0 would free it and
  // may answer NULL, which must not read as a failure with data dangling).
  ASSERT_TRUE(DynBuf_Enlarge(&b_, 10));
  ASSERT_TRUE(DynBuf_Trim(&b_));
  EXPECT_EQ(DynBuf_Get(&b_), nullptr);
  EXPECT_EQ(DynBuf_GetAllocatedSize(&b_), 0u);
  ASSERT_TRUE(DynBuf_Append(&b_, "x", 1));  // still usable
  DynBuf_SetSize(&b_, 0);
  ASSERT_TRUE(DynBuf_Trim(&b_));

  DynBuf copy;
  ASSERT_TRUE(DynBuf_Copy(&b_, &copy));
  EXPECT_EQ(copy.data, nullptr);
  EXPECT_EQ(copy.size, 0u);
  DynBuf_Destroy(&copy);

  void *detached = DynBuf_Detach(&b_);
  EXPECT_NE(detached, nullptr);  // an empty copy, not a failure
  free(detached);
}

int CompareInts(const void *a, const void *b) {
  int x = *static_cast<const int *>(a);
  int y = *static_cast<const int *>(b);
  return (x > y) - (x < y);
}

TEST(DynArray, CountAddressSortCopy) {
  DynArray a;
  ASSERT_TRUE(DynArray_Init(&a, 3, sizeof(int)));
  EXPECT_EQ(DynArray_Count(&a), 3u);
  const int values[] = {30, 10, 20};
  for (uint32_t i = 0; i < 3; i++) {
    *static_cast<int *>(DynArray_AddressOf(&a, i)) = values[i];
  }
  EXPECT_EQ(DynArray_AddressOf(&a, 3), nullptr);
  DynArray_Sort(&a, CompareInts);
  EXPECT_EQ(*static_cast<int *>(DynArray_AddressOf(&a, 0)), 10);
  EXPECT_EQ(*static_cast<int *>(DynArray_AddressOf(&a, 2)), 30);

  ASSERT_TRUE(DynArray_SetCount(&a, 1000));
  EXPECT_EQ(DynArray_Count(&a), 1000u);
  EXPECT_EQ(*static_cast<int *>(DynArray_AddressOf(&a, 1)), 20);  // kept
  ASSERT_TRUE(DynArray_SetCount(&a, 2));
  EXPECT_EQ(DynArray_Count(&a), 2u);

  DynArray b;
  b.elementSize = sizeof(int);
  ASSERT_TRUE(DynArray_Copy(&a, &b));
  EXPECT_EQ(DynArray_Count(&b), 2u);
  EXPECT_EQ(*static_cast<int *>(DynArray_AddressOf(&b, 1)), 20);
  DynArray_Destroy(&b);
  DynArray_Destroy(&a);
}

TEST(DynArray, EmptyAndImpossibleSizes) {
  DynArray a;
  ASSERT_TRUE(DynArray_Init(&a, 0, 8));
  EXPECT_EQ(DynArray_Count(&a), 0u);
  EXPECT_EQ(DynArray_AddressOf(&a, 0), nullptr);
  DynArray_Sort(&a, CompareInts);  // nothing to sort, no data
  // count x elementSize past 32 bits fails and keeps the array.
  EXPECT_FALSE(DynArray_SetCount(&a, 0x20000000u));
  EXPECT_EQ(DynArray_Count(&a), 0u);
  DynArray_Destroy(&a);

  DynArray z;
  EXPECT_FALSE(DynArray_Init(&z, 4, 0));  // no element size: no count
  EXPECT_EQ(DynArray_Count(&z), 0u);
  EXPECT_FALSE(DynArray_SetCount(&z, 1));
  DynArray_Destroy(&z);
}

}  // namespace
