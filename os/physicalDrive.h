// Host drives named the way the library's callers name them:
// "\\.\PhysicalDrive<n>". On this host drive n is whatever block device (or
// image file standing in for one) the setting RVX_PHYSICAL_DRIVE_<n> names
// by an absolute path, for example RVX_PHYSICAL_DRIVE_1=/dev/sdb. Without
// the setting the name is left as it stands, so it opens nothing unless a
// file of that very name lies in the current folder.
//
// Two device controls answer the drive questions the library asks, with
// the answer layouts the library expects (little-endian, packed):
//   kControlDriveIdentity (SMART receive drive data, IDENTIFY DEVICE):
//     in  33 bytes: u32 buffer size, 8 register bytes (command register at
//         offset 10 = 0xEC), drive number, 3 + 16 reserved bytes, 1 data byte;
//     out 16-byte status header (u32 data size, 12 status bytes), then the
//         512 IDENTIFY bytes; 528 bytes returned. From HDIO_GET_IDENTITY.
//   kControlDriveGeometry:
//     out 24 bytes: i64 cylinders, u32 media type (12 fixed), u32 tracks per
//         cylinder, u32 sectors per track, u32 bytes per sector. Heads and
//         sectors per track from HDIO_GETGEO, cylinders from the capacity.
// A device without such answers (a loop device, a regular file) fails the
// control with kErrNotSupported; the caller then works from the capacity.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace plat {

inline constexpr char kPhysicalDrivePrefix[] = "\\\\.\\PhysicalDrive";
inline constexpr char kPhysicalDriveSetting[] = "RVX_PHYSICAL_DRIVE_";

inline constexpr uint32_t kControlDriveIdentity = 0x7C088;
inline constexpr uint32_t kControlDriveGeometry = 0x70000;
inline constexpr uint32_t kDriveIdentityInSize = 33;
inline constexpr uint32_t kDriveIdentityHeader = 16;
inline constexpr uint32_t kDriveIdentityOutSize = 529;  // header, 512 bytes, 1 spare
inline constexpr uint32_t kDriveGeometrySize = 24;
inline constexpr uint8_t kAtaIdentifyDevice = 0xEC;

// True for the prefix (case matters) followed by decimal digits only;
// *number (when given) receives the drive number.
bool PhysicalDriveNumber(const char *name, uint32_t *number);

// The host path a physical-drive name stands for: true with *host set when
// name is one and its setting names an absolute path; false otherwise.
bool PhysicalDriveHostPath(const char *name, std::string *host);

// Test seam: the answers of the two controls for the file at hostPath (as
// it was opened), in place of what the device would say. nullptr removes.
struct PhysicalDriveTestFacts {
  bool hasIdentity = false;
  std::array<uint16_t, 256> identity{};
  bool hasGeometry = false;
  uint64_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;  // per track
};
void SetPhysicalDriveFactsForTest(const std::string &hostPath, const PhysicalDriveTestFacts *facts);

// Registers the two controls (also done when the program starts; calling it
// again is harmless).
void PhysicalDrive_RegisterControls();

}  // namespace plat
