// Checks that mount: root and FUSE are there (else the check fails with a
// notice: it did not run), and how many mounts lie below a folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace rvxtest {

inline bool RequireFuse() {
  if (geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0) return true;
  ADD_FAILURE() << "NOTICE: mounting needs root and /dev/fuse; this check did not run";
  return false;
}

// Mount points at or below folder in this process's mount table.
inline int MountsBelow(const std::string &folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(" " + folder) != std::string::npos) ++n;
  return n;
}

}  // namespace rvxtest
