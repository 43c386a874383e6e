// A private mount-service settings file that holds the built-in pair, for
// tests that connect as the defaults: a settings file that the setting
// names must be there.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/mount/settings.h"
#include "test/support/tempdir.h"

namespace rvxtest {

// Writes name in dir (user and password the defaults, mode 0600); its full
// path.
inline std::string WriteDefaultMountSettings(const TempDir &dir, const std::string &name = "mount.conf") {
  std::string path = dir.Write(name, std::string("user=") + mount::kMountDefaultUser + "\npassword=" +
                                         mount::kMountDefaultPassword + "\n");
  chmod(path.c_str(), 0600);
  return path;
}

}  // namespace rvxtest
