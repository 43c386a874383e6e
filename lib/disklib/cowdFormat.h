// The legacy sparse file ("COWD"): the single-file layout that came before
// the hosted sparse layout. A legacy disk is one file or a set of member
// files of bounded size (a "big" disk); a legacy child (redo) file names its
// parent inside its header.
//
// Units as in the hosted layout: 512-byte sectors counted from the start of
// the file, every integer little-endian. The 2048-byte header is decoded and
// encoded field by field; the fixed-width text fields are kept with one
// extra byte that is always NUL, so a stored field that fills its width
// without a terminator is read as text of that width and nothing more.
//
// The sparse extent serves both layouts through one code path; what differs
// for this one (header, capacity, consistency fields, legacy information,
// the file of a new member) lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/extent.h"

// The stored bytes 'C' 'O' 'W' 'D'.
inline constexpr uint32_t kCowdMagic = 0x44574F43;
inline constexpr uint32_t kCowdVersionNew = 3;

enum : uint32_t {
  COWDFLAG_ROOT = 0x1,          // root geometry stored; clear: parent fields stored
  COWDFLAG_CHECKCAPABLE = 0x2,
  COWDFLAG_INCONSISTENT = 0x4,  // the last check found problems
  COWDFLAG_BIG = 0x8,           // a member of a set; the "total" fields describe the disk
  COWDFLAG_VERSIONED = 0x10,
};

inline constexpr size_t kCowdHeaderSize = 2048;
inline constexpr uint32_t kCowdHeaderSectors = 4;
// Every legacy grain table has 512 entries (4 sectors), whatever the
// hosted layout's option says.
inline constexpr uint32_t kCowdGTEsPerGT = 512;
inline constexpr uint32_t kCowdGTSectors = 4;
// Largest member of a set when the header says 0.
inline constexpr uint32_t kCowdDefaultMemberSize = 0x3FF800;
inline constexpr uint32_t kCowdDefaultVirtualHWVersion = 2;

inline constexpr size_t kCowdParentNameSize = 1024;
inline constexpr size_t kCowdNameSize = 60;
inline constexpr size_t kCowdDescriptionSize = 512;
inline constexpr size_t kCowdDriveTypeSize = 8;

// The header, sectors 0 to 3. Text fields hold their stored bytes and one
// more byte that is always NUL.
struct CowdHeader {
  uint32_t magicNumber;
  uint32_t version;
  uint32_t flags;
  uint32_t numSectors;
  uint32_t grainSize;
  uint32_t rootOffset;
  uint32_t numRootEntries;
  uint32_t freeSector;
  // The 1024 bytes at offset 32 hold either the root geometry (ROOT set) or
  // the parent's name. Both views are decoded from, and encoded into, the
  // same bytes: with ROOT the name's bytes go first and the geometry over
  // them, so a rewrite keeps every byte it did not change.
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  char parentFileName[kCowdParentNameSize + 1];
  uint32_t parentGeneration;
  uint32_t generation;
  char name[kCowdNameSize + 1];
  char description[kCowdDescriptionSize + 1];
  uint32_t savedGeneration;
  char driveType[kCowdDriveTypeSize + 1];
  uint32_t diskNum;
  uint32_t numDisks;
  uint32_t totalCylinders;
  uint32_t totalHeads;
  uint32_t totalSectors;
  uint32_t totalCapacity;
  uint32_t sequenceNumber;
  uint32_t singleCOWDiskSize;
  uint32_t virtualHWVersion;
  uint32_t toolsVersion;
  uint8_t padding[360];  // kept as read
};

// Stored offsets of the fields.
namespace cowd_header_offsets {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kNumSectors = 12;
inline constexpr size_t kGrainSize = 16;
inline constexpr size_t kRootOffset = 20;
inline constexpr size_t kNumRootEntries = 24;
inline constexpr size_t kFreeSector = 28;
inline constexpr size_t kCylinders = 32;
inline constexpr size_t kHeads = 36;
inline constexpr size_t kSectors = 40;
inline constexpr size_t kParentFileName = 32;
inline constexpr size_t kParentGeneration = 1056;
inline constexpr size_t kGeneration = 1060;
inline constexpr size_t kName = 1064;
inline constexpr size_t kDescription = 1124;
inline constexpr size_t kSavedGeneration = 1636;
inline constexpr size_t kDriveType = 1640;
inline constexpr size_t kDiskNum = 1648;
inline constexpr size_t kNumDisks = 1652;
inline constexpr size_t kTotalCylinders = 1656;
inline constexpr size_t kTotalHeads = 1660;
inline constexpr size_t kTotalSectors = 1664;
inline constexpr size_t kTotalCapacity = 1668;
inline constexpr size_t kSequenceNumber = 1672;
inline constexpr size_t kSingleCOWDiskSize = 1676;
inline constexpr size_t kVirtualHWVersion = 1680;
inline constexpr size_t kToolsVersion = 1684;
inline constexpr size_t kPadding = 1688;
}  // namespace cowd_header_offsets
static_assert(cowd_header_offsets::kParentFileName + kCowdParentNameSize ==
              cowd_header_offsets::kParentGeneration);
static_assert(cowd_header_offsets::kName + kCowdNameSize == cowd_header_offsets::kDescription);
static_assert(cowd_header_offsets::kDescription + kCowdDescriptionSize ==
              cowd_header_offsets::kSavedGeneration);
static_assert(cowd_header_offsets::kDriveType + kCowdDriveTypeSize ==
              cowd_header_offsets::kDiskNum);
static_assert(cowd_header_offsets::kPadding + sizeof(CowdHeader::padding) == kCowdHeaderSize);

void CowdHeader_Decode(std::span<const uint8_t, kCowdHeaderSize> bytes, CowdHeader *header);
void CowdHeader_Encode(const CowdHeader &header, std::span<uint8_t, kCowdHeaderSize> bytes);

// ---------------------------------------------------------------------------
// Creation

// The legacy part of a sparse extent's creation request (format 2).
struct SparseLegacyCreateParams {
  uint8_t root;  // the new file is a root disk
  char driveType[kCowdDriveTypeSize];  // "ide" or "scsi", at most 7 characters
  uint32_t virtualHWVersion;  // 0: 2
  uint32_t toolsVersion;
  uint32_t generation;
  // Root: the whole disk's geometry.
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  // Child: the parent's generation and name (shorter than 1024 bytes).
  uint32_t parentGeneration;
  const char *parentFileName;
  uint32_t diskNum;
  uint32_t numDisks;
  // Root: the whole disk's capacity; child: the parent's capacity.
  uint32_t capacity;
  uint32_t singleCOWDiskSize;  // 0: 0x3FF800
};
using LegacySparseCreateParams = SparseLegacyCreateParams;

// Where a new legacy file puts each part: header (4 sectors), the one
// directory at sector 4, then its tables (none without tables in advance).
struct CowdNewLayout {
  uint32_t numRootEntries;
  uint64_t dirSectors;
  uint64_t tableSectors;  // all tables together
  uint64_t metadataSectors;  // 4 + dirSectors + tableSectors
};

// The layout of a format-2 request (params->sparse.legacy set); false when
// the request is outside what the layout can hold.
bool CowdLayout_ForCreate(const ExtentCreateParams &params, CowdNewLayout *layout);

// The header of a new legacy file for a request that CowdLayout_ForCreate
// accepted.
void CowdHeader_ForCreate(const ExtentCreateParams &params, const CowdNewLayout &layout,
                          CowdHeader *header);

// The legacy checks of a format-2 request (the sparse kind checks the
// grain size and the format fields): a capacity the 32-bit fields can
// hold, a drive type of at most 7 characters, a child's parent name
// shorter than 1024 bytes, a member number inside the set. SUCCESS or
// INVAL, logged.
DiskLibError SparseLegacy_ValidateCreateParams(const ExtentCreateParams *params);

// Creates a new legacy file at params->fileName (an existing file is never
// touched): header, directory, and the tables unless the request sets
// noTablesInAdvance. The file ends right behind the metadata (not at a
// grain multiple). On failure the new file is removed again; the first
// error is returned.
DiskLibError SparseLegacy_CreateFile(const ExtentCreateParams *params);

// ---------------------------------------------------------------------------
// Reading and writing an existing file

// Reads the header at byte 0. A file shorter than 2048 bytes has none
// (SUCCESS, not found); a failing length or read is IOMGR (not found); a
// header is found when the magic matches. Nothing else is checked here.
DiskLibError SparseReadLegacyHeader(AIOMgrHandle *handle, CowdHeader *header, bool *found);

// TRUE for a legacy file, with its member number and the set's member count
// stored into the out-parameters that are not NULL.
bool Sparse_IsLegacySparse(AIOMgrHandle *handle, uint32_t *diskNum, uint32_t *numDisks);

// The capacity of the extent in sectors, by the flags (start: the extent's
// first sector within its disk). False when the header makes no sense of
// it: a member that starts at or beyond the disk's end, a root geometry
// whose product needs more than 32 bits, or an empty result.
bool CowdHeader_Capacity(const CowdHeader &header, uint64_t start, uint64_t *capacity);

// Entries of the grain directory that a capacity needs (512-entry tables).
uint64_t CowdHeader_NeededRootEntries(uint64_t capacity, uint32_t grainSize);

// Checks, before the extent code relies on them, the fields it divides by,
// allocates by or reads where: a grain size from 1 to the hosted layout's
// largest, a capacity (see CowdHeader_Capacity), a directory that has at
// least the entries the capacity needs and lies inside the file behind the
// header. A directory with more entries than needed is accepted (a child
// member's directory covers its whole parent); only the needed entries are
// used (*dirEntries). INVALIDDISK with *reason on failure.
DiskLibError CowdHeader_Validate(const CowdHeader &header, uint64_t fileSectors, uint64_t start,
                                 uint64_t *capacity, uint64_t *dirEntries, const char **reason);

// Rewrites the header (2048 bytes at byte 0) after setting freeSector to
// the low 32 bits of the end of file.
DiskLibError SparseLegacy_WriteHeader(AIOMgrHandle *handle, CowdHeader *header,
                                      uint64_t endOfFileSectors);

// Applies a check's outcome to the consistency fields of a file opened for
// writing. True when they changed (the header must then be written back).
bool SparseLegacy_UpdateConsistency(CowdHeader *header, bool problemsFound);

// ---------------------------------------------------------------------------
// Legacy information (the facts a descriptor is made from)

// A new record from the header. INVALIDDISK for a drive type that is
// neither "scsi", "ide" nor empty, a root whose capacity is below the
// product of its geometry, and a child whose parent name is empty or fills
// its whole field (cut off). What the name may point at is the parent
// hints' rule (DiskChain_ParentPath), applied by the extent's slot 19.
DiskLibError SparseLegacy_GetInfo(const CowdHeader &header, ExtentLegacyInfo **out);

// Writes info's facts into the header in memory (the caller writes it).
// INVAL, with nothing changed, for an adapter other than 1 to 3, a child's
// parent name of 1024 bytes or more, and a single-file root's geometry
// whose product is not its capacity (that geometry is the capacity).
DiskLibError SparseLegacy_SetInfo(CowdHeader *header, const ExtentLegacyInfo *info);

// The warning-level dump of a header, one line per field.
void SparseUtil_DumpLegacyHeader(const char *path, const CowdHeader &header);
