// Creating and deleting virtual disks. A caller describes the disk it wants
// (one of the create types: one sparse file, one preallocated file, files
// split at 2 GB, a legacy sparse set, a device, ...); the library spells the
// type out as a list of extents, checks that the file systems have room,
// has the chain create the files and then writes the disk's identity: create
// type, content ID (CID), parent CID, geometry and adapter type. Child disks
// (redo logs) take their size and parent identity from an open disk.
//
// A disk with a descriptor is created under a temporary name beside its
// final one and given its final name only when complete, so a creation that
// stops half-way never leaves a file under the disk's name that opens as
// something else.
#pragma once

#include <cstdint>
#include <string>

#include "lib/diskgeo/diskgeo.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibTypes.h"
#include "lib/disklib/progress.h"

struct DiskLibHandle;
struct ExtentCreateParams;  // extent.h, for custom disks
struct CryptoCipher;
struct KeyList;
struct EncryptionKeyList;
// A raw device's selected partitions (raw device disks).
struct DevCreatePartitionSelection;

struct DiskLibEncryptionParams {
  uint8_t encrypt;             // create an encrypted disk
  const CryptoCipher *cipher;  // of the data key; nullptr: the library's default
  KeyList *keys;               // seal the new data key; also unlock the new disk
  EncryptionKeyList *dataKeys;  // filled during creation and freed by it
};

// The caller's description of a new disk. DiskLib_CreateChild writes the
// capacity and the adapter type back.
struct DiskLibCreateParams {
  uint32_t adapterType;  // DiskAdapterType: 1 ide, 2 buslogic, 3 lsilogic, 4 legacyYol
  uint32_t createType;   // DiskLibCreateType
  DiskLibEncryptionParams *encryption;  // or nullptr
  // The descriptor's path; for legacySparse the first member's name; for
  // custom it may be nullptr (the first extent's file name is used).
  const char *fileName;
  // custom
  uint32_t numExtents;
  const ExtentCreateParams *extents;
  // monolithic*, twoGbMaxExtent*, legacySparse, rvfs*: sectors
  uint64_t capacity;
  uint64_t grainSize;         // sparse types: sectors per grain
  uint8_t preallocate;        // flat types: fill the files at creation
  uint8_t noTablesInAdvance;  // legacySparse: directory without tables
  // fullDevice
  const char *devicePath;
  // partitionedDevice
  const DevCreatePartitionSelection *partitions;
  // rvfs, rvfsSparse
  uint8_t rvfsRawDeviceMapping;  // the extent maps rvfsPath
  uint8_t rvfsSizeFromFile;      // rvfs: the capacity is rvfsPath's size
  uint8_t rvfsFlatr;             // the "flatr" form
  const char *rvfsPath;
};

// Members of a legacy sparse set hold this many sectors (the last the rest).
inline constexpr uint64_t kDiskLibLegacyMemberSize = 0x3ff800;
inline constexpr uint64_t kDiskLibLegacyGrainSize = 128;
// Largest legacy disks, by adapter (sectors).
inline constexpr uint64_t kDiskLibLegacyMaxIde = 0x10000000;
inline constexpr uint64_t kDiskLibLegacyMaxScsi = 0x20000000;
// Device disks stay below 2 TB.
inline constexpr uint64_t kDiskLibMaxDeviceSectors = 0x100000000;
// File name of zero extents, which have no file.
inline constexpr char kDiskLibZeroExtentName[] = "*!?\\/@#$";

DiskLibError DiskLib_Create(DiskLibCreateParams *params, DiskLibProgressFunc progressFn,
                            void *progressData);
DiskLibError DiskLib_CreateChild(DiskLibHandle *parent, DiskLibCreateParams *params);
// Deletes the disk's descriptor and the extent files it owns: only files
// that its own descriptor names inside its folder, while the disk is held
// open and locked.
DiskLibError DiskLib_Unlink(const char *path, KeyList *keys);

// New strings (malloc). MakeExtentName: base without its extension, "-",
// tag, the three-digit number index + 1 (none for index -1), the extension.
char *DiskLib_MakeExtentName(const char *base, int index, const char *tag);
std::string DiskLib_ExtentName(const char *base, int index, const char *tag);
// Member 0 is base; member n is base without its extension, "-", n + 1 in
// two digits, the extension (both extensions of a name ending ".REDO").
char *DiskLib_MakeLegacyMemberName(const char *base, uint32_t n);

// A new content ID from random bytes: never 0xffffffff (no parent) and
// never oldCID. SYSTEM when the system has no random bytes to give.
DiskLibError DiskLib_NewCID(uint32_t oldCID, uint32_t *out);
