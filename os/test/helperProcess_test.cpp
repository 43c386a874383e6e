#include "os/helperProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/error.h"

namespace {

// Arguments reach the program as they are: no shell reads them.
TEST(HelperProcess, ArgumentsAreNotInterpreted) {
  std::string out;
  const std::string hostile = "host; touch /tmp/rvx-helper-pwned $(id) `id` | cat";
  ASSERT_TRUE(plat::RunHelperProgram({"printf", "%s|%s", hostile, "-"}, 4096, &out));
  EXPECT_EQ(out, hostile + "|-");
}

TEST(HelperProcess, FailuresAreReported) {
  std::string out = "old";
  EXPECT_FALSE(plat::RunHelperProgram({"rvx-no-such-helper-program"}, 4096, &out));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(plat::RunHelperProgram({}, 4096, &out));
  // More output than allowed is no answer.
  EXPECT_FALSE(plat::RunHelperProgram({"head", "-c", "100000", "/dev/zero"}, 1000, &out));
  EXPECT_EQ(plat::GetLastError(), plat::kErrBufferOverflow);
  EXPECT_TRUE(out.empty());
}

}  // namespace
