// Partition tables: the master boot record, the chain of extended partition
// tables and BSD disk labels, read through a sector reader that the caller
// supplies. Every partition-table track that was read is kept, so that a
// partition can be hidden in that copy and the copy written back by the
// caller. Also names partition types and guesses a disk's heads and sectors
// per track from the CHS fields of its master boot record.
#pragma once

#include <cstdint>
#include <span>

#include "lib/diskgeo/diskgeo.h"
#include "lib/misc/dynbuf.h"
#include "lib/public/sector.h"

constexpr uint32_t kPartitionSectorSize = kDiskSectorSize;
// A partition table is kept together with the rest of its track.
constexpr uint32_t kPartitionTrackSectors = 63;
constexpr uint32_t kPartitionTrackSize = kPartitionTrackSectors * kPartitionSectorSize;
// The master boot record and the extended tables after it; the chain of
// extended tables is not followed further (track indexes are 8 bits).
constexpr uint32_t kPartitionMaxTables = 128;

constexpr uint32_t kPartitionTypeHidden = 0x2D;

// Schemes of Partition_GetTypeName and Partition_IsExtended.
enum PartitionScheme : uint32_t {
  PARTITION_SCHEME_MBR = 0,
  PARTITION_SCHEME_BSD = 1,
};

struct PartitionEntry {
  uint32_t number;         // 1-4 in the master boot record, 5 on in reading order
  uint32_t extended;       // 1 for an extended or BSD container
  uint32_t bootIndicator;  // the entry's boot indicator byte
  uint32_t slice;          // 1 for a partition of a BSD label
  uint32_t type;           // MBR type byte, or BSD file-system type
  uint32_t start;          // absolute first sector
  uint32_t count;          // sectors
  uint8_t tableIndex;      // data partitions: the track (in tracks) holding the entry
  uint8_t slot;            // data partitions: 0-3, the entry's slot in that table
  PartitionEntry *next;
};

struct PartitionList {
  uint32_t tableCount;    // tracks read
  DynBuf tracks;          // kPartitionTrackSize bytes per table, in reading order
  PartitionEntry *first;  // by start ascending, equal starts by count descending
};

// Reads sectorCount 512-byte sectors from firstSector into buffer; true on
// success.
using PartitionReader = bool (*)(void *userData, uint64_t firstSector, uint32_t sectorCount,
                                 void *buffer);

// Reads the disk's partitions; capacity is the disk's size in sectors, which
// every table and partition must lie within. NULL (with a log line) when the
// tables are unreadable or malformed. The part of a track beyond the end of a
// short disk is kept as zeros.
PartitionList *Partition_Read(PartitionReader reader, void *userData, uint64_t capacity);
// NULL is allowed.
void Partition_Free(PartitionList *list);
// Marks a data partition of the list hidden (type 0x2D, not bootable) in the
// kept copy of its table; the caller writes the tracks back. FALSE for a BSD
// slice, a container, or an entry whose table position the list does not
// hold.
bool Partition_Hide(PartitionList *list, const PartitionEntry *entry);
// "Unknown" for a type missing from the scheme's table, "Bug!" for a scheme
// other than MBR or BSD.
const char *Partition_GetTypeName(uint32_t scheme, uint32_t type);
const char *Partition_MbrTypeName(uint32_t type);
const char *Partition_BsdTypeName(uint32_t type);
// A scheme other than MBR or BSD is a fatal stop.
bool Partition_IsExtended(uint32_t scheme, uint32_t type);
// Heads and sectors per track from the master boot record's CHS fields,
// cylinders from the capacity (sectors). 0, or -1 when no geometry fits.
int Partition_GuessGeometry(std::span<const uint8_t, kPartitionSectorSize> sector,
                            uint64_t capacity, DiskGeometry *geometry);
// Inserts a copy of entry in sorted position and returns the copy.
PartitionEntry *Partition_AddEntry(PartitionList *list, const PartitionEntry *entry);
