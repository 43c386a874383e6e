// The block device beneath a mounted volume, as the kernel describes it in
// sysfs (/sys/dev/block/<major>:<minor>, /sys/class/block/<name>/partition,
// start, size) and as udev names it (/dev/disk/by-label, /dev/disk/by-uuid):
// the stand-in for the storage and volume device controls and for
// QueryDosDevice, which the volume information of the library asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

struct VolumeDeviceFacts {
  std::string name;       // kernel name of the volume's device ("sda1")
  std::string diskName;   // the whole disk it lies on ("sda"); = name for a whole disk
  int32_t partition = 0;  // partition number on the disk, 0 for a whole disk
  uint64_t sizeBytes = 0; // the device's length, 0 when unknown
  bool removable = false; // the disk says it is removable
};

// The block device of the volume whose device number is dev and whose mount
// table source is source. False with kErrInvalidFunction when the volume
// lies on no block device (tmpfs, a network file system, an overlay).
bool VolumeDeviceOf(uint64_t dev, const std::string &source, VolumeDeviceFacts *facts);

// The number n of the host drive "\\.\PhysicalDrive<n>" (the settings of
// os/physicalDrive.h) that is the disk diskName; -1 when none is.
int32_t VolumeDevicePhysicalDrive(const std::string &diskName);

// The label and serial number udev records for device name: the label from
// /dev/disk/by-label (empty when it has none), the serial from the
// by-uuid name (a FAT "ABCD-1234" or NTFS 16-digit serial as Windows shows
// it; the first 8 digits of a longer UUID). False when neither is known.
bool VolumeDeviceLabelAndSerial(const std::string &name, std::string *label, uint32_t *serial);

// QueryDosDevice stand-in: the device a volume is mounted from (the mount
// table's source), for the volume holding path. False with the last error
// set; kErrInsufficientBuffer when it does not fit in size bytes.
bool VolumeDosDeviceTarget(const char *path, char *buffer, size_t size);

// Test seam: sysfs and /dev are read below these roots (nullptr restores
// "/sys" and "/dev").
void SetVolumeDeviceRootsForTest(const char *sysRoot, const char *devRoot);

}  // namespace plat
