/*
 * Sets up loop devices over image files with losetup and reports when none can be had.
 * FindSystemProgram locates losetup in PATH or in the usual system folders. The constructor keeps
 * either the device path or a reason. The destructor detaches only a device it set up.
 * RequireLoopDevice turns a missing device into a printed notice and, unless waived, a test
 * failure.
 */
#include "test/support/loopdevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test/support/command.h"

namespace rvxtest {

std::string FindSystemProgram(const std::string &name) {
  std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
  // The system folders go after PATH, so a program found in PATH wins.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  // "<=" lets the last entry, which has no trailing colon, be tried; start then passes the end and
  // the loop stops.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Empty entries, such as those from "::", are skipped rather than read as the current folder.
    if (!dir.empty()) {
      std::string path = dir + "/" + name;
      if (access(path.c_str(), X_OK) == 0) return path;
    }
    start = end + 1;
  }
  return "";
}

LoopDevice::LoopDevice(const std::string &image, int sectorSize) {
  losetup_ = FindSystemProgram("losetup");
  if (losetup_.empty()) {
    why_ = "util-linux losetup is not installed (Debian: package mount)";
    return;
  }
  std::vector<std::string> argv = {losetup_, "-f", "--show"};
  if (sectorSize != 0) {
    argv.push_back("--sector-size");
    argv.push_back(std::to_string(sectorSize));
  }
  argv.push_back(image);
  CommandResult r = RunCommand(argv);
  // Success needs both exit 0 and output beginning "/dev/"; only its first line, without the
  // newline, is kept.
  if (r.exitCode == 0 && r.out.rfind("/dev/", 0) == 0) {
    device_ = r.out.substr(0, r.out.find('\n'));
    return;
  }
  why_ = "losetup could not set up a loop device (exit " + std::to_string(r.exitCode) + ", " +
         (geteuid() == 0 ? "running as root" : "not running as root") + ")";
}

LoopDevice::~LoopDevice() {
  if (!device_.empty()) RunCommand({losetup_, "-d", device_});
}

bool RequireLoopDevice(const LoopDevice &loop) {
  if (!loop.device().empty()) return true;
  const char *waiver = getenv("RVX_ALLOW_NO_LOOP_DEVICE");
  // Only the exact value "1" waives; any other value still fails.
  bool waived = waiver != nullptr && strcmp(waiver, "1") == 0;
  fprintf(stderr,
          "\n"
          "**********************************************************************\n"
          "*** NO LOOP DEVICE: this check on a real block device did NOT run.\n"
          "*** %s.\n"
          "*** %s\n"
          "**********************************************************************\n\n",
          loop.why().c_str(),
          waived ? "Skipped: RVX_ALLOW_NO_LOOP_DEVICE=1 says this machine has none."
                 : "Failing: run as root where loop devices exist, or set "
                   "RVX_ALLOW_NO_LOOP_DEVICE=1 on a machine known to have none.");
  // The notice above is printed in both cases, and false is returned either way, so the caller
  // skips or stops.
  if (!waived) ADD_FAILURE() << "no loop device: " << loop.why();
  return false;
}

}  // namespace rvxtest
