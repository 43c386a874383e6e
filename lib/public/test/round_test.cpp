/*
 * Checks that both helpers send an exact half to the even neighbour, for doubles and for integer
 * ratios, including negative values, large magnitudes and a changed floating-point rounding mode.
 */
#include "lib/public/round.h"

#include <cfenv>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(Round, HalvesGoToTheEvenNumber) {
  struct Case {
    double v;
    int64_t want;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {-0.5, 0}, {-1.5, -2}, {-2.5, -2},
               {2.4999, 2}, {2.5001, 3}, {-2.5001, -3}, {7.0, 7}, {4503599627370497.0, 4503599627370497}};
  for (const Case &c : cases) EXPECT_EQ(Round_HalfEven(c.v), c.want) << c.v;
  // Whatever rounding mode a library left behind.
  const int mode = std::fegetround();
  // Under upward rounding 2.5 must still give 2 and 2.2 must not become 3; the old mode is
  // restored so later tests are unaffected.
  std::fesetround(FE_UPWARD);
  EXPECT_EQ(Round_HalfEven(2.5), 2);
  EXPECT_EQ(Round_HalfEven(2.2), 2);
  std::fesetround(mode);
}

TEST(Round, RatiosAreRoundedExactly) {
  // -3/-2 is 1.5, so 2; 5120/2048 is 2.5, so 2, while 5121/2048 lies just above it and gives 3.
  struct Case {
    int64_t n, d, want;
  } cases[] = {{1024, 2048, 0},  {3072, 2048, 2},   {5120, 2048, 2},  {5121, 2048, 3}, {2047, 2048, 1},
               {-3072, 2048, -2}, {-5120, 2048, -2}, {3072, -2048, -2}, {-3, -2, 2},    {0, 7, 0},
               // Beyond what a double holds exactly.
               {INT64_MAX, 2, INT64_MAX / 2 + 1}, {INT64_MAX - 2, 2, INT64_MAX / 2 - 1}};
  for (const Case &c : cases) EXPECT_EQ(Round_HalfEvenRatio(c.n, c.d), c.want) << c.n << "/" << c.d;
}

}  // namespace
