// Facts about the volume (mounted file system) that holds a path: where it
// is mounted, whether it lies on another machine, whether it takes files of
// more than 2 GiB, its sector and cluster sizes, an identifier, and the free
// space left to the caller. A path that does not exist yet is answered for
// the volume of its nearest existing folder, as a file about to be created
// would be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

struct VolumeFacts {
  std::string mountPoint;  // the root of the volume ("/", "/mnt/data")
  std::string fsType;      // as the mount table names it ("ext4", "nfs4")
  std::string source;      // what is mounted ("/dev/sda1", "server:/export")
  uint64_t device = 0;     // st_dev of the volume
  bool remote = false;     // a network file system
  bool largeFiles = true;  // files of 2 GiB and more are possible
  uint32_t sectorSize = 512;  // logical sector size of the disk beneath
  uint32_t clusterSize = 0;   // allocation unit of the file system
};

// Facts of the volume holding path (absolute or relative to the current
// folder). False with the thread's last error when nothing on the way to
// path exists or the mount table can't be read.
bool VolumeFactsOf(const char *path, VolumeFacts *facts);

// Bytes that the caller may still write on the volume holding path (the
// test seam of os/iofault.h can replace the answer).
bool VolumeFreeBytes(const char *path, uint64_t *bytes);

// The file system's own figures for the volume that holds path (which must
// exist).
struct VolumeCounts {
  uint64_t totalBytes = 0;  // the whole file system, free or not
  uint64_t fsid = 0;        // the file system's identifier
  bool readOnly = false;    // mounted read-only
};
bool VolumeCountsOf(const char *path, VolumeCounts *counts);

// Whole disks and other devices are named by paths under /dev/, where the
// system the library was written for wrote "\\.\PhysicalDrive". True for
// such a path (its text only: nothing is touched), false for files that
// merely live in the memory file system under /dev/shm.
bool IsDevicePath(std::string_view path);
inline constexpr std::string_view kDevicePathPrefix = "/dev/";

// Test seam: reads the mount table from this file instead of
// /proc/self/mountinfo (nullptr restores it).
void SetMountTableForTest(const char *path);

}  // namespace plat
