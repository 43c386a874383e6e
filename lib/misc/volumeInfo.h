// Facts about the mounted volume that holds a file, as the network block
// device client asks them: the physical disk and partition it lies on,
// whether it is on a disk device, its size, serial number, file system and
// label. A volume is named by a path on it (its mount point or any path
// below); the disk number is that of the host drive "\\.\PhysicalDrive<n>"
// which is the volume's disk, -1 when no drive setting names it.
#pragma once

#include <cstddef>
#include <cstdint>

// Windows file-system flags reported on this host.
inline constexpr uint32_t kVolumeCaseSensitiveSearch = 0x1;
inline constexpr uint32_t kVolumeCasePreservedNames = 0x2;
inline constexpr uint32_t kVolumeReadOnly = 0x80000;

// 0 on success, else the Windows error code with *errorText a new text
// "error <step>: <system text> (<code>)" that the caller frees. An
// unreadable file system is no failure: its name is then "(Inaccessible)"
// or "(Unknown)", the label "(None)" and the flags 0 (so both buffers must
// hold at least 15 bytes).
uint32_t Volume_GetInfo(const char *volumeName, int32_t *diskNumber, int32_t *partitionNumber,
                        bool *onDiskDevice, uint32_t *serialNumber, uint32_t *fileSystemFlags,
                        char *fileSystemName, size_t fileSystemNameSize, char *label, size_t labelSize,
                        int32_t *sizeMB, char **errorText);

// Disk and partition numbers from the device the volume is mounted from
// (its "DOS device target"): 0, the query's error, or 87 when the target
// is not a hard-disk partition name ("\Device\Harddisk<d>\Partition<p>",
// case-insensitive); both numbers are -1 unless 0 is returned.
uint32_t VolumeInfoNumbersFromDosDevice(const char *driveName, int32_t *diskNumber, int32_t *partitionNumber);

// The parsing of VolumeInfoNumbersFromDosDevice: 0, or 87 with -1 for both.
uint32_t VolumeInfoParseDosTarget(const char *target, int32_t *diskNumber, int32_t *partitionNumber);

// Formats *errorText (see Volume_GetInfo); returns code.
uint32_t VolumeInfoError(const char *step, uint32_t code, char **errorText);
