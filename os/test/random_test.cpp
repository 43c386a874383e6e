#include "os/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os/error.h"
#include "test/support/random.h"

namespace {

bool AllZero(const std::vector<uint8_t> &v, size_t from = 0) {
  return std::all_of(v.begin() + static_cast<long>(from), v.end(), [](uint8_t b) { return b == 0; });
}

TEST(PlatRandom, SystemSourceFillsSmallAndHugeRequests) {
  // One getrandom call gives at most 32 MiB - 1; a larger request must loop
  // and still fill the tail.
  for (size_t size : {size_t{1}, size_t{64}, size_t{33554431 + 4096}}) {
    std::vector<uint8_t> buf(size, 0);
    ASSERT_TRUE(plat::SystemRandomBytes(buf.data(), buf.size())) << size;
    if (size >= 64) {
      EXPECT_FALSE(AllZero(buf, size - 64)) << "tail left unfilled, size " << size;
    }
  }
  EXPECT_TRUE(plat::SystemRandomBytes(nullptr, 0));
}

TEST(PlatRandom, TwoRequestsDiffer) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_TRUE(plat::GetRandomBytes(a.data(), a.size()));
  ASSERT_TRUE(plat::GetRandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
}

TEST(PlatRandom, SeamReplacesAndRestoresTheSource) {
  std::vector<uint8_t> buf(4);
  {
    auto src = rvxtest::ScopedRandomSource::Counting(7);
    ASSERT_TRUE(plat::GetRandomBytes(buf.data(), buf.size()));
    EXPECT_EQ(buf, (std::vector<uint8_t>{7, 8, 9, 10}));
    {
      auto fail = rvxtest::ScopedRandomSource::Failing();
      plat::SetLastError(0);
      EXPECT_FALSE(plat::GetRandomBytes(buf.data(), buf.size()));
      EXPECT_EQ(plat::GetLastError(), plat::kErrGenFailure);
      // The system generator itself is not affected by the seam.
      EXPECT_TRUE(plat::SystemRandomBytes(buf.data(), buf.size()));
    }
    // Inner scope gone: the counting source is back.
    ASSERT_TRUE(plat::GetRandomBytes(buf.data(), 1));
    EXPECT_EQ(buf[0], 11);
  }
  EXPECT_EQ(plat::SetRandomSourceForTest(nullptr), nullptr);
}

}  // namespace
