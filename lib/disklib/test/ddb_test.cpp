/*
 * Tests the key-value store that holds a disk descriptor's keys. It checks that new keys go to the
 * front of the list and that a replaced key keeps its place. It also checks that a change is
 * logged only when the value differs, that keys are case-sensitive, how DDB_GetNumber parses
 * 32-bit integers, and that keys or values that could break a descriptor line are refused. Each
 * test gets a fresh store from SetUp, which TearDown frees. The helpers Keys and Get copy
 * library-allocated results into std::string and release them.
 */
#include "lib/disklib/ddb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test/support/logcapture.h"

namespace {

// Copies the null-terminated array from DDB_ListKeys in the store's own order, then releases it
// with DDB_FreeKeys, so callers never hold library memory.
std::vector<std::string> Keys(const DDB *ddb) {
  std::vector<std::string> out;
  char **keys = DDB_ListKeys(ddb);
  for (char **k = keys; *k != nullptr; k++) out.push_back(*k);
  DDB_FreeKeys(keys);
  return out;
}

std::string Get(const DDB *ddb, const char *key) {
  char *v = DDB_Get(ddb, key);
  std::string s = v != nullptr ? v : "<none>";
  free(v);
  return s;
}

class DDBTest : public ::testing::Test {
 protected:
  void SetUp() override { ddb_ = DDB_New(); }
  void TearDown() override { DDB_Free(ddb_); }
  DDB *ddb_ = nullptr;
};

TEST_F(DDBTest, NewKeysGoInFrontAndReplaceInPlace) {
  EXPECT_TRUE(Keys(ddb_).empty());
  ASSERT_TRUE(DDB_Set(ddb_, "adapterType", "ide"));
  ASSERT_TRUE(DDB_Set(ddb_, "geometry.heads", "16"));
  ASSERT_TRUE(DDB_Set(ddb_, "geometry.sectors", "63"));
  // Three inserts come back newest first: sectors, heads, then adapterType.
  EXPECT_EQ(Keys(ddb_), (std::vector<std::string>{"geometry.sectors", "geometry.heads",
                                                  "adapterType"}));
  ASSERT_TRUE(DDB_Set(ddb_, "adapterType", "lsilogic"));
  // adapterType was set first, so it is last in the list. Replacing its value leaves it last
  // instead of moving it to the front.
  EXPECT_EQ(Keys(ddb_).back(), "adapterType");
  EXPECT_EQ(Get(ddb_, "adapterType"), "lsilogic");
  EXPECT_EQ(Get(ddb_, "missing"), "<none>");
}

TEST_F(DDBTest, ChangesAreLoggedOnlyWhenTheValueDiffers) {
  rvxtest::LogCapture log;
  // Creating a key is not logged; only a changed value of an existing key is.
  DDB_Set(ddb_, "toolsVersion", "1");
  EXPECT_EQ(log.Count(), 0u);
  DDB_Set(ddb_, "toolsVersion", "1");
  EXPECT_EQ(log.Count(), 0u);
  DDB_Set(ddb_, "toolsVersion", "2");
  // The log line gives the new value, then the old one in "(was ...)".
  EXPECT_TRUE(log.Contains("DISKLIB-DDB   : \"toolsVersion\" = \"2\" (was \"1\")"));
}

TEST_F(DDBTest, KeysKeepTheirCase) {
  DDB_Set(ddb_, "Key", "a");
  DDB_Set(ddb_, "key", "b");
  EXPECT_EQ(Keys(ddb_).size(), 2u);
  EXPECT_EQ(Get(ddb_, "Key"), "a");
  EXPECT_EQ(Get(ddb_, "key"), "b");
}

TEST_F(DDBTest, Numbers) {
  struct Case {
    const char *value;
    bool ok;
    int32_t n;
  };
  // Leading spaces and a sign are accepted, and digits before trailing junk count ("12abc" gives
  // 12). An empty value or a lone sign is refused. Values outside int32_t are refused, not
  // clamped: 2147483648 is one past INT32_MAX and fails.
  const Case cases[] = {
      {"42", true, 42},        {"  -7", true, -7},       {"12abc", true, 12},
      {"+3", true, 3},         {"abc", false, 0},        {"", false, 0},
      {"-", false, 0},         {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case &c : cases) {
    DDB_Set(ddb_, "n", c.value);
    // n starts at 12345 but is only checked on success, so these cases leave open what a failed
    // parse writes.
    int32_t n = 12345;
    EXPECT_EQ(DDB_GetNumber(ddb_, "n", &n), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.value;
    }
  }
  int32_t n = 0;
  EXPECT_FALSE(DDB_GetNumber(ddb_, "absent", &n));
}

TEST_F(DDBTest, FormattedValues) {
  ASSERT_TRUE(DDB_SetFormatted(ddb_, "geometry.cylinders", "%d", 16383));
  EXPECT_EQ(Get(ddb_, "geometry.cylinders"), "16383");
}

// Keys and values end up in descriptor lines; what could end a line or a
// quote there is refused, also when it comes from a peer.
TEST_F(DDBTest, HostileKeysAndValuesAreRefused) {
  struct Case {
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"", "v"},
      {"a b", "v"},
      {"a=b", "v"},
      {"a\"b", "v"},
      {"a\nRW 1 FLAT \"/etc/shadow\" 0", "v"},
      {"x#", "v"},
      {"ok", "line\nRW 100 FLAT \"/etc/shadow\" 0"},
      {"ok", "cr\rx"},
      {"ok", "quote\"x"},
  };
  rvxtest::LogCapture log;
  for (const Case &c : cases) {
    // Both the plain and the formatted setter must refuse each case.
    EXPECT_FALSE(DDB_Set(ddb_, c.key.c_str(), c.value.c_str())) << c.key << "=" << c.value;
    EXPECT_FALSE(DDB_SetFormatted(ddb_, c.key.c_str(), "%s", c.value.c_str()));
  }
  // No refused set may leave a key behind.
  EXPECT_TRUE(Keys(ddb_).empty());
  EXPECT_FALSE(DDB_Set(ddb_, nullptr, "v"));
  EXPECT_FALSE(DDB_Set(ddb_, "k", nullptr));
  // Dots, hyphens and underscores in keys, and spaces and single quotes in values, are allowed.
  EXPECT_TRUE(DDB_Set(ddb_, "uuid.image-1_2", "60 00 C2 9a 'single' quotes ok"));
}

}  // namespace
