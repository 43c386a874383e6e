// The first and last actions through the host program and the shared
// library; and the library's exports.
#include <gtest/gtest.h>

#include "install/InstUtil/test/instsandbox.h"
#include "test/support/command.h"

namespace {

using rvxtest::InstSandbox;

// Each case gets a fresh sandbox, so the log holds only the lines of that one action.
TEST(InstLogActions, StartAndEndThroughTheHost) {
  struct Case {
    const char *action;
    rvxtest::Props props;
    const char *line;
  } cases[] = {
      {"RVLogStart", {}, "Starting installation: Release.4.0.0build-4460"},
      {"RVLogStart", {{"Installed", "1"}}, "Starting uninstallation: Release.4.0.0build-4460"},
      {"RVLogEnd", {{"CustomActionData", "1"}}, "Finishing uninstallation: Release.4.0.0build-4460"},
      {"RVLogEnd", {{"CustomActionData", "0"}}, "Finishing installation: Release.4.0.0build-4460"},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    // Installed=1 turns the start line into uninstallation, and CustomActionData 1 or 0 picks
    // which finishing line RVLogEnd writes.
    auto r = box.Run(c.action, c.props);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.result, 0u);
    auto log = box.LogLines();
    // Exactly five lines are expected: the two markers, the case's line, a rule of 62 '#', and one
    // more that is not checked.
    ASSERT_EQ(log.size(), 5u) << box.LogText();
    EXPECT_EQ(log.front(), "Begin Logging");
    EXPECT_EQ(log.back(), "End Logging");
    EXPECT_TRUE(rvxtest::Contains(log, c.line)) << c.action;
    EXPECT_TRUE(rvxtest::Contains(log, std::string(62, '#')));
  }
}

}  // namespace
