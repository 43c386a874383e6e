/*
 * Answers Volume_GetInfo in four steps. It resolves the path to its mount facts, then finds the
 * disk and partition from the block device beneath it, or else parses a
 * "\Device\Harddisk<d>\Partition<p>" device target. It then sizes the volume from the device or
 * the file system, and last fills name, label, serial and flags from the mounted file system.
 * Failures before the last step return a code and a text built by VolumeInfoError; a failed last
 * step writes fixed placeholder texts and the call still succeeds. No state is kept between calls.
 */
#include "lib/misc/volumeInfo.h"

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/log/log.h"
#include "os/error.h"
#include "os/file.h"
#include "os/volume.h"
#include "os/volumeDevice.h"

namespace {

constexpr char kVolumeInfoFile[] = "volumeInfo.cpp";

// The fixed texts of a failed query; a caller's buffer too small for them is
// a fatal stop, as any bounded copy's overflow is.
void VolumeInfoSetText(char *dst, const char *text, size_t size) {
  size_t len = strlen(text);
  if (len >= size) {
    Log_Panic("%s:%d Buffer too small\n", kVolumeInfoFile, __LINE__);
  }
  // Copies the terminator too; the check above leaves room for it, e.g. "(None)" needs 7 bytes.
  memcpy(dst, text, len + 1);
}
constexpr char kDosHarddisk[] = "\\Device\\Harddisk";  // 16 characters
constexpr char kDosPartition[] = "\\Partition";
constexpr size_t kDosTargetSize = 100;

// File systems that fold the case of names.
bool VolumeInfoFoldsCase(const std::string &type) {
  return type == "vfat" || type == "msdos" || type == "exfat" || type == "iso9660" || type == "udf";
}

// The file-system part: name, label, serial and flags of the mounted volume.
uint32_t VolumeInfoQueryFileSystem(const plat::VolumeFacts &facts, const std::string &deviceName,
                                   uint32_t *serialNumber, uint32_t *flags, char *fileSystemName,
                                   size_t fileSystemNameSize, char *label, size_t labelSize) {
  plat::VolumeCounts counts;
  if (!plat::VolumeCountsOf(facts.mountPoint.c_str(), &counts)) return plat::GetLastError();
  std::string volumeLabel;
  uint32_t serial = 0;
  // Volume_GetInfo passes an empty device name for a volume not on a disk device, which skips the
  // device lookup and leaves the label empty.
  if (!deviceName.empty()) plat::VolumeDeviceLabelAndSerial(deviceName, &volumeLabel, &serial);
  // A serial of 0 from the device counts as none; folding both halves of the 64-bit identifier
  // keeps bits of each, e.g. fsid 0x0000000100000002 gives 0x2 ^ 0x1 = 0x3.
  if (serial == 0) {
    // No udev record: the file system's own identifier.
    serial = static_cast<uint32_t>(counts.fsid ^ (counts.fsid >> 32));
  }
  // A name that does not fit fails the query, as it does on Windows,
  // rather than being cut or overrunning the caller's buffer.
  if (facts.fsType.size() >= fileSystemNameSize || volumeLabel.size() >= labelSize) {
    return plat::kErrInsufficientBuffer;
  }
  memcpy(fileSystemName, facts.fsType.c_str(), facts.fsType.size() + 1);
  memcpy(label, volumeLabel.c_str(), volumeLabel.size() + 1);
  *serialNumber = serial;
  *flags = kVolumeCasePreservedNames;
  // Names are always reported case-preserved; case-sensitive search is added for each type
  // VolumeInfoFoldsCase does not list, so "ext4" gives 0x3.
  if (!VolumeInfoFoldsCase(facts.fsType)) *flags |= kVolumeCaseSensitiveSearch;
  if (counts.readOnly) *flags |= kVolumeReadOnly;
  return 0;
}

}  // namespace

// Returns code unchanged so callers return through it in one statement; with a null errorText only
// the code comes back. Trailing newlines of the system text are cut, and the code prints as a
// signed int, so 0xFFFFFFFF shows as -1.
uint32_t VolumeInfoError(const char *step, uint32_t code, char **errorText) {
  const char *text = plat::ErrorMessage(code);
  std::string systemText = text != nullptr ? text : "Unknown error";
  while (!systemText.empty() && (systemText.back() == '\n' || systemText.back() == '\r')) {
    systemText.pop_back();
  }
  if (errorText != nullptr) {
    std::string text = std::string("error ") + step + ": " + systemText + " (" +
                       std::to_string(static_cast<int>(code)) + ")";
    *errorText = strdup(text.c_str());
    if (*errorText == nullptr) RVX_PANIC_MEM(kVolumeInfoFile);
  }
  return code;
}

// Worked case: "\Device\Harddisk3\Partition12" matches the 16-character prefix, takes disk 3,
// matches "\Partition", and from_chars reads 12 up to the end, giving disk 3 and partition 12.
uint32_t VolumeInfoParseDosTarget(const char *target, int32_t *diskNumber, int32_t *partitionNumber) {
  *diskNumber = -1;
  *partitionNumber = -1;
  size_t prefix = sizeof kDosHarddisk - 1;
  size_t len = strnlen(target, kDosTargetSize);
  if (len <= prefix || strncasecmp(target, kDosHarddisk, prefix) != 0 ||
      target[prefix] < '0' || target[prefix] > '9') {
    return plat::kErrInvalidParameter;
  }
  const char *end = target + len;
  const char *p = target + prefix;
  // One- or two-digit disk numbers.
  int32_t disk = *p++ - '0';
  // A third digit is not consumed, so "\Device\Harddisk123\Partition1" leaves "3\Partition1" and
  // fails the next check.
  if (p < end && *p >= '0' && *p <= '9') disk = disk * 10 + (*p++ - '0');
  size_t partLen = sizeof kDosPartition - 1;
  if (static_cast<size_t>(end - p) <= partLen || strncasecmp(p, kDosPartition, partLen) != 0) {
    return plat::kErrInvalidParameter;
  }
  p += partLen;
  int32_t partition = 0;
  auto r = std::from_chars(p, end, partition);
  // from_chars fails on an empty or out-of-range number; the end check rejects trailing text, and
  // the sign check rejects a leading minus.
  if (r.ec != std::errc() || r.ptr != end || partition < 0) return plat::kErrInvalidParameter;
  *diskNumber = disk;
  *partitionNumber = partition;
  return 0;
}

uint32_t VolumeInfoNumbersFromDosDevice(const char *driveName, int32_t *diskNumber, int32_t *partitionNumber) {
  *diskNumber = -1;
  *partitionNumber = -1;
  char target[kDosTargetSize];
  if (!plat::VolumeDosDeviceTarget(driveName, target, sizeof target)) return plat::GetLastError();
  return VolumeInfoParseDosTarget(target, diskNumber, partitionNumber);
}

uint32_t Volume_GetInfo(const char *volumeName, int32_t *diskNumber, int32_t *partitionNumber,
                        bool *onDiskDevice, uint32_t *serialNumber, uint32_t *fileSystemFlags,
                        char *fileSystemName, size_t fileSystemNameSize, char *label, size_t labelSize,
                        int32_t *sizeMB, char **errorText) {
  // "Opening" the volume: the name must exist, and its mount be known.
  if (volumeName == nullptr || volumeName[0] == '\0') {
    return VolumeInfoError("opening volume device", plat::kErrPathNotFound, errorText);
  }
  if (plat::FsKindOf(volumeName) == plat::FsKind::kMissing) {
    return VolumeInfoError("opening volume device", plat::GetLastError(), errorText);
  }
  plat::VolumeFacts facts;
  if (!plat::VolumeFactsOf(volumeName, &facts)) {
    uint32_t code = plat::GetLastError();
    // A failure that leaves no last error is reported as general failure, so a failed lookup never
    // returns 0.
    return VolumeInfoError("opening volume device", code != 0 ? code : plat::kErrGenFailure, errorText);
  }

  // The storage query: the block device beneath, else the DOS device target.
  int32_t disk = -1, partition = -1;
  bool diskDevice = false;
  uint64_t lengthBytes = 0;
  bool haveLength = false;
  plat::VolumeDeviceFacts dev;
  if (plat::VolumeDeviceOf(facts.device, facts.source, &dev)) {
    diskDevice = true;
    disk = plat::VolumeDevicePhysicalDrive(dev.diskName);
    partition = dev.partition;
    haveLength = dev.sizeBytes != 0;
    lengthBytes = dev.sizeBytes;
  } else {
    uint32_t code = plat::GetLastError();
    // Only these two codes fall back to the DOS device target; any other error ends the call.
    if (code != plat::kErrInvalidParameter && code != plat::kErrInvalidFunction) {
      return VolumeInfoError("reading volume's disk device number", code, errorText);
    }
    diskDevice = VolumeInfoNumbersFromDosDevice(volumeName, &disk, &partition) == 0;
  }

  // A volume not on a disk device reports size 0; a disk device whose block device gave no size
  // takes the file system's total bytes.
  if (!diskDevice) {
    lengthBytes = 0;
  } else if (!haveLength) {
    // The file system's total bytes.
    plat::VolumeCounts counts;
    if (!plat::VolumeCountsOf(facts.mountPoint.c_str(), &counts)) {
      return VolumeInfoError("reading volume's length", plat::GetLastError(), errorText);
    }
    lengthBytes = counts.totalBytes;
  }
  // Whole mebibytes, rounded down and capped at INT32_MAX: 3221225473 bytes gives 3072.
  uint64_t mb = lengthBytes / 1048576;
  *sizeMB = mb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mb);
  *onDiskDevice = diskDevice;
  *diskNumber = disk;
  *partitionNumber = partition;

  // dev is read only when the block-device lookup filled it; otherwise no device name is passed.
  uint32_t code = VolumeInfoQueryFileSystem(facts, diskDevice ? dev.name : std::string(), serialNumber,
                                            fileSystemFlags, fileSystemName, fileSystemNameSize, label,
                                            labelSize);
  // The disk numbers, size and device flag written above stand; only name, label, flags and serial
  // are replaced, and 0 is still returned.
  if (code != 0) {
    VolumeInfoSetText(fileSystemName, code == plat::kErrAccessDenied ? "(Inaccessible)" : "(Unknown)",
                      fileSystemNameSize);
    VolumeInfoSetText(label, "(None)", labelSize);
    *fileSystemFlags = 0;
    *serialNumber = 0;
  }
  return 0;
}
