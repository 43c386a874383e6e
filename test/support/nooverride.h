// Runs part of a test as an ordinary user would meet the file system: in a
// child process without the capabilities that override file modes and ACLs
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), so that modes bind
// even when the tests run as root, as they do in CI.
#pragma once

#include <functional>

namespace rvxtest {

// Runs body in the child and returns its result (0 to 255) as the child's
// exit code; -1 when the child could not be started or did not exit. body
// must not use gtest assertions (they would fail only the child).
int RunWithoutOverride(const std::function<int()> &body);

}  // namespace rvxtest
