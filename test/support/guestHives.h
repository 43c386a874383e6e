// Guest SYSTEM hives for the reconfiguration's tests: a hive with Select,
// two control sets and MountedDevices built from nothing with the hive
// writer, a guest tree around it in a plain folder, and hives read back
// by hivexregedit as sections of export text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rvxtest {

struct GuestHiveOptions {
  std::string current = "dword:00000001";  // Select\Current as export text; "" leaves it out
  bool controlSet2 = true;
  uint32_t diskSignature = 0x5EC0DE01;
  uint64_t systemStart = 63;  // sectors; the C: entry of MountedDevices
  std::string extraText;      // more export text appended
};

// Writes the hive at path; false with *error.
bool BuildGuestSystemHive(const std::string &path, const GuestHiveOptions &options, std::string *error);

// A guest system folder below mountFolder: <sysDir>/system32/config/system
// (the hive above) and <sysDir>/system32/drivers. False with *error.
bool BuildGuestTree(const std::string &mountFolder, const std::string &sysDir, const GuestHiveOptions &options,
                    std::string *error);

// hivexregedit --export of the hive from its root: section path (lower
// case, "\" for the root) to its value lines. Empty when it cannot be read.
std::map<std::string, std::string> HiveSections(const std::string &path);

// A key restored into a hive: its path below the hive's root as HiveSections
// names it ("\controlset001\services\rvscsi", any case) and the
// sections of the key file that replaced its subtree.
struct RestoredKey {
  std::string path;
  std::map<std::string, std::string> keyFile;
};

// How the export after differs from the export before other than by the
// restored keys, taken in order (each replaces its whole subtree): one line
// per difference, empty when after is before with exactly those subtrees
// replaced by their key files and nothing else changed, the keys made on
// the way to them empty.
std::string HiveDifferencesBesides(const std::map<std::string, std::string> &before,
                                   const std::map<std::string, std::string> &after,
                                   const std::vector<RestoredKey> &restored);

}  // namespace rvxtest
