// Loop devices for checks on real block devices: util-linux losetup sets
// one up over an image file, and it is detached at the end of the scope.
//
// A machine may have no loop devices to give (a container without the loop
// driver, a user who is not root). Such a check then did not run, and that
// must not pass for a pass: RequireLoopDevice says so on the test's output
// and fails the test, unless RVX_ALLOW_NO_LOOP_DEVICE=1 declares the
// machine one that has none, in which case the test is to be skipped (still
// with the notice).
//
//   rvxtest::LoopDevice loop(image);
//   if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
#pragma once

#include <string>

namespace rvxtest {

class LoopDevice {
 public:
  // sectorSize 0 keeps losetup's default (512).
  explicit LoopDevice(const std::string &image, int sectorSize = 0);
  ~LoopDevice();
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  // "/dev/loopN", or "" when none could be set up.
  const std::string &device() const { return device_; }
  // Why none could be set up.
  const std::string &why() const { return why_; }

 private:
  std::string losetup_;
  std::string device_;
  std::string why_;
};

// The path of a system program in PATH or in the system folders (losetup
// lives in /sbin, which an ordinary user's PATH may lack); "" when absent.
std::string FindSystemProgram(const std::string &name);

// True when loop has a device. Otherwise prints the notice and records a
// failure (or, when waived, leaves the test to be skipped); false.
bool RequireLoopDevice(const LoopDevice &loop);

}  // namespace rvxtest
