#include "apps/kivapp/wizard/tgtDisk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/disklib/diskLib.h"
#include "platform/forms/forms.h"
#include "platform/mount/mount.h"
#include "os/physicalDrive.h"
#include "os/volume.h"
#include "os/volumeDevice.h"

namespace kiv {

namespace {

// The whole-disk kernel names ("sda", "loop3") of what the host has mounted.
std::set<std::string> TgtDiskMountedDisks() {
  std::set<std::string> disks;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string id, parent, majmin;
    in >> id >> parent >> majmin;
    unsigned ma = 0, mi = 0;
    if (sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2 || ma == 0) continue;
    std::string source;
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos) {
      std::istringstream rest(line.substr(dash + 3));
      std::string fsType;
      rest >> fsType >> source;
    }
    plat::VolumeDeviceFacts facts;
    if (plat::VolumeDeviceOf(makedev(ma, mi), source, &facts)) disks.insert(facts.diskName);
  }
  return disks;
}

// The kernel names of the disks that stand for the host path: the block
// device's whole disk, or the loop devices set up over an image file.
std::set<std::string> TgtDiskDevicesOf(const std::string &hostPath) {
  std::set<std::string> names;
  struct stat st{};
  if (stat(hostPath.c_str(), &st) != 0) return names;
  if (S_ISBLK(st.st_mode)) {
    plat::VolumeDeviceFacts facts;
    if (plat::VolumeDeviceOf(st.st_rdev, hostPath, &facts)) names.insert(facts.diskName);
    return names;
  }
  if (!S_ISREG(st.st_mode)) return names;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (!std::getline(backing, file) || file.empty()) continue;
    struct stat bst{};
    // The same file, whatever name it was attached by.
    if (stat(file.c_str(), &bst) == 0 && bst.st_dev == st.st_dev && bst.st_ino == st.st_ino) {
      names.insert(name);
    }
  }
  return names;
}

}  // namespace

// The long-integer rounding of the wizard's figures: halves to even.
int64_t TgtDiskRound(double value) {
  const double floor = std::floor(value);
  const double diff = value - floor;
  int64_t n = static_cast<int64_t>(floor);
  if (diff > 0.5 || (diff == 0.5 && (n % 2) != 0)) ++n;
  return n;
}

long VmdkCreateFlags(int splitValue, int flatValue) {
  const bool split = splitValue == forms::vbChecked;
  const bool flat = flatValue == forms::vbChecked;
  if (split) return flat ? 4 : 3;
  return flat ? 2 : 1;
}

bool VmdkTypeIsFlat(long diskType) { return diskType == 2 || diskType == 4; }

void DeleteTargetVmdk(WizardState &s) {
  // Whatever option is selected now: a disk this run made is this run's to
  // remove, extents and all.
  if (!s.vmdkCreated) return;
  try {
    if (auto mounted = std::dynamic_pointer_cast<mount::IKelvoyMountedDisk>(s.tgtDisk)) mounted->Close();
  } catch (const std::exception &) {
    // The file is deleted all the same: dropping the disk below closes it.
  }
  s.tgtDisk.reset();
  if (!s.createdVmdkPath.empty()) {
    if (DiskLib_Init()) {
      DiskLib_Unlink(s.createdVmdkPath.c_str(), nullptr);
      DiskLib_Exit();
    }
    s.createdVmdkPath.clear();
  }
  s.vmdkCreated = false;
}

bool TargetIsHostDisk(long diskNum, long hostBootDisk, std::string *why) {
  auto refuse = [why](const char *reason) {
    if (why) *why = reason;
    return true;
  };
  if (diskNum < 0) return false;
  if (diskNum == hostBootDisk || diskNum == GetHostSystemDisk()) {
    return refuse("it holds the operating system of this computer");
  }
  std::string hostPath;
  const std::string name = plat::kPhysicalDrivePrefix + std::to_string(diskNum);
  if (!plat::PhysicalDriveHostPath(name.c_str(), &hostPath)) return false;
  const std::set<std::string> devices = TgtDiskDevicesOf(hostPath);
  if (devices.empty()) return false;
  const std::set<std::string> mounted = TgtDiskMountedDisks();
  for (const std::string &d : devices) {
    if (mounted.count(d) != 0) return refuse("one of its file systems is mounted on this computer");
  }
  return false;
}

bool TargetFreeMB(const std::string &path, int64_t &freeMB, std::string &drive) {
  uint64_t bytes = 0;
  if (!plat::VolumeFreeBytes(path.c_str(), &bytes)) return false;
  plat::VolumeFacts facts;
  drive = plat::VolumeFactsOf(path.c_str(), &facts) ? facts.mountPoint : std::string();
  freeMB = TgtDiskRound(static_cast<double>(bytes) / 1024.0 / 1024.0);
  return true;
}

}  // namespace kiv