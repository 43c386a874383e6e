// A folder of 100,000 entries, many sharing a stem, orders in n log n: a
// quadratic step would not finish within the test's time limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/ferry/ferry.h"

namespace {

TEST(ShortNamesStress, LargeFolder) {
  std::vector<ferry::DirEntry> v;
  for (int i = 0; i < 100000; i++) {
    ferry::DirEntry e;
    e.name = "Document number " + std::to_string(i) + ".txt";
    char sn[16];
    snprintf(sn, sizeof sn, "DO%04X~%d.TXT", i % 0xFFFF, 1 + i % 9);
    e.facts.shortName = i % 3 == 0 ? std::string(sn) : "DOCUME~" + std::to_string(1 + i % 4) + ".TXT";
    v.push_back(e);
  }
  ferry::DetermineSfnOrder(-1, v);
  size_t real = 0;
  for (const auto &e : v) real += !e.isDummy;
  EXPECT_EQ(100000u, real);
}

}  // namespace
