// Raw device disks: virtual disks whose data lies on a physical drive of
// the host, the whole drive (fullDevice) or chosen partitions of it
// (partitionedDevice, the others hidden). What the library learns about a
// drive (capacity, geometry, BIOS geometry, IDE or not), the drive's
// partition list with the sectors of its partition tables, how a
// partitioned-device disk lines its extents up with those partitions, and
// the checks that find a drive whose partitions changed since the disk was
// made.
//
// Drives are named "\\.\PhysicalDrive<n>" (os/physicalDrive.h
// maps n to a host device).
#pragma once

#include <cstdint>

#include "lib/diskgeo/diskgeo.h"
#include "lib/disklib/diskLibError.h"
#include "lib/partition/partition.h"

struct DiskLibHandle;
struct DiskLinkInfo;
class DiskLibExtentList;

// What a drive is, with its partition tables. Owned by its list.
struct DeviceInfo {
  uint64_t capacity;  // sectors
  DiskGeometry physGeometry;
  DiskGeometry biosGeometry;
  uint8_t isIde;
  char *deviceName;
  uint32_t numTables;
  uint64_t *tables;  // sectors of the partition tables; the first is 0 (the MBR)
  PartitionList *partitionList;
};

struct DevicePartition {
  uint8_t exposed;  // the virtual disk maps this partition to the drive
  uint64_t start;   // first sector
  uint64_t count;   // sectors
  char *typeName;   // owned copy of the partition type's name
  const PartitionEntry *entry;  // in info.partitionList
};

// A drive's partitions in disk order (by start, then size).
struct DevCreatePartitionList {
  char *deviceName;
  uint32_t numPartitions;
  DevicePartition *partitions;
  DeviceInfo info;
};
using DevicePartitionList = DevCreatePartitionList;

// A partitioned-device disk to be made: the drive's list (from
// DevCreate_GetPartitionList) with the exposed flags set by the caller.
struct DevCreatePartitionSelection {
  const DevCreatePartitionList *list;
};

// Type name of the partitions a partitioned-device disk hides.
inline constexpr char kDevCreateHiddenTypeName[] = "Ravlen Hidden";

bool DevCreate_IsPhysicalDrive(const char *path);

// Capacity (sectors), physical and BIOS geometry and whether the drive
// answers as an IDE drive. INVALIDDEVICE for a name that is no drive,
// IOMGR when it can't be opened or asked.
DiskLibError DevCreate_GetDeviceFacts(const char *path, uint64_t *capacity,
                                      DiskGeometry *physGeometry, DiskGeometry *biosGeometry,
                                      uint8_t *isIde);

// The drive's partitions and tables; *out is the caller's (free with
// DevCreate_FreePartitionList).
DiskLibError DevCreate_GetPartitionList(const char *device, DevCreatePartitionList **out);
// NULL is allowed.
void DevCreate_FreePartitionList(DevCreatePartitionList *list);

// The drive's current partitions, each marked exposed when the disk
// (described by link) maps it to the drive. PARTMISMATCH when the disk's
// extents do not line up with the partitions.
DiskLibError DevCreate_GetExposedPartitions(const DiskLinkInfo *link, DevCreatePartitionList **out);

// SUCCESS for any disk but a partitioned-device disk; for one, SUCCESS
// only when the drive's partitions are those the disk was made with.
DiskLibError DevCreate_VerifyPartitions(DiskLibHandle *handle);

// Fills list (partitions) and info (tables, partition list) from the tables
// that reader reads; info->capacity must be set. INVALIDDEVICE when there
// are no readable tables, INVALIDPARTITIONTABLE for an entry no disk can
// hold.
DiskLibError DevCreateReadPartitionTables(DevCreatePartitionList *list, DeviceInfo *info,
                                          PartitionReader reader, void *readerData);

// partitionedDevice creation: the extents over the drive from sector 0 to
// its capacity (FLAT over the drive for exposed partitions, ZERO for hidden
// ones and gaps, FLAT in ptFile for the tables), and in *tracks the table
// copy with the hidden partitions hidden. INVAL when a partition can't be
// hidden or the selection does not fit the drive.
DiskLibError DevCreate_MakePartitionedExtents(const DevCreatePartitionList *list,
                                              const char *ptFile, DiskLibExtentList *extents,
                                              PartitionList *tracks);

// Creates ptFile (a new file only) holding the tables. A file of that name
// that exists already is left alone.
DiskLibError DiskLib_WritePartitionTable(const char *ptFile, const PartitionList *tracks);
