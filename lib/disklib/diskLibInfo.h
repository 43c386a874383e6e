// What an open disk says about itself, and how callers read and change it:
// the information record (identity, size, chain shape, statistics), the
// disk database keys, the geometry keys, the geometry correction of disks
// opened from VHD files, and the type of the base extent.
#pragma once

#include <cstdint>
#include <string>

#include "lib/diskgeo/diskgeo.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibTypes.h"

struct DiskLibHandle;
struct CryptoCipher;
// A raw device's partitions, marked exposed or hidden (raw device disks).
struct DevCreatePartitionList;
struct DescriptorExtent;
enum ExtentType : uint32_t;  // extent.h

// Made by DiskLib_GetInfo, freed by DiskLib_FreeInfo.
struct DiskLibInfo {
  uint64_t capacity;         // sectors, of the top link
  uint32_t createType;       // of the base link
  char *parentFileNameHint;  // of the base link; nullptr for a root
  uint32_t CID;              // of the top link
  uint32_t parentCID;        // of the base link; 0xffffffff for a root
  uint32_t keyID;            // of the top link
  uint32_t numLinks;
  uint64_t backingBytes;  // the top link's size on disk
  uint8_t topUnmodified;  // the top link's CID equals its parentCID (a child never written)
  // partitionedDevice disks: the device's partitions, marked exposed or
  // hidden; owned by the record.
  DevCreatePartitionList *partitions;
  char *deviceName;  // the physical device of a device disk
  DiskLibOpenFlags openFlags;
  const CryptoCipher *dataKeyCipher;  // the top link's data key's cipher, or nullptr
  uint32_t *linkValues;               // numLinks words, base link first
  uint32_t numIOs;
  uint32_t numMergedIOs;
  uint32_t numSplitIOs;
};

// Disk database keys this module writes.
inline constexpr char kDiskLibKeyAdapterType[] = "adapterType";
inline constexpr char kDiskLibKeyCylinders[] = "geometry.cylinders";
inline constexpr char kDiskLibKeyHeads[] = "geometry.heads";
inline constexpr char kDiskLibKeySectors[] = "geometry.sectors";
inline constexpr char kDiskLibKeyBiosCylinders[] = "geometry.biosCylinders";
inline constexpr char kDiskLibKeyBiosHeads[] = "geometry.biosHeads";
inline constexpr char kDiskLibKeyBiosSectors[] = "geometry.biosSectors";

// A failed GetInfo leaves *out untouched.
DiskLibError DiskLib_GetInfo(DiskLibHandle *handle, DiskLibInfo **out);
// The path of the parent that a parent hint (parentFileNameHint) names, for
// the disk at child, by the rule the library's own opens follow.
DiskLibError DiskLib_ParentPath(const char *child, const char *hint, std::string *parent);
// createType, a non-NULL hint and parentCID go to the base link, CID and
// keyID to the top link; every link writes its descriptor when changed.
DiskLibError DiskLib_SetInfo(DiskLibHandle *handle, const DiskLibInfo *info);
// NULL is allowed.
void DiskLib_FreeInfo(DiskLibInfo *info);
const CryptoCipher *DiskLib_GetDataKeyCipher(DiskLibHandle *handle);

// *value is a new string, or nullptr when no link has the key. A chain
// opened without its parents answers PARTIALCHAIN.
DiskLibError DiskLib_DBGet(DiskLibHandle *handle, const char *key, char **value);
// Stored in the top link (PARTIALCHAIN for an incomplete chain).
DiskLibError DiskLib_DBSet(DiskLibHandle *handle, const char *key, const char *value);
// New NULL-terminated copies of every key of every link, top first (keys
// held by several links appear several times); nullptr for a handle that
// is not open.
char **DiskLib_DBGetAll(DiskLibHandle *handle);

// Writes the three "geometry." keys, or the "geometry.bios" keys, as
// decimal texts, stopping at the first failure.
DiskLibError DiskLib_SetGeometry(DiskLibHandle *handle, const DiskGeometry &geometry, bool bios);

// For disks whose base extent is a VHD file: the geometry keys made from
// the capacity and the adapter type, and the BIOS geometry guessed from the
// partition table. Any other disk is left untouched. On a disk opened
// read-only the keys are kept in memory for as long as it stays open.
DiskLibError DiskLib_FixVpcGeometry(DiskLibHandle *handle);
// The correction itself, whatever the base extent (DiskLib_FixVpcGeometry
// runs it for VHD-based disks only).
DiskLibError DiskLib_CorrectGeometry(DiskLibHandle *handle);

DiskLibError DiskLib_GetBaseExtentType(DiskLibHandle *handle, ExtentType *out);

// Frees an extent line that the descriptor reader handed out on its own
// (it owns its text); NULL is allowed.
void DiskLib_FreeExtentInfo(DescriptorExtent *record);
