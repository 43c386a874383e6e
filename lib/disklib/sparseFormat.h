// The hosted sparse extent file: header, embedded descriptor area, grain
// directories and grain tables, as stored on disk.
//
// Every offset and size in the file counts 512-byte sectors from the start
// of the file; every integer is little-endian. The header is decoded and
// encoded field by field, so nothing depends on the host's memory layout.
//
// A file read from outside is trusted only after SparseHeader_Validate: the
// extent code divides by the grain size, allocates the grain directory and
// writes tables where the header and directory say, so each of those values
// is checked against fixed bounds and against the file's length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibError.h"
#include "lib/file/fileIO.h"
#include "lib/public/memaligned.h"

inline constexpr uint32_t kSparseSectorSize = 512;
inline constexpr uint32_t kSparseSectorShift = 9;

// The stored bytes 'K' 'D' 'M' 'V'.
inline constexpr uint32_t kSparseMagic = 0x564D444B;
inline constexpr uint32_t kSparseVersionNew = 1;
// Version 2 is what a shrink by copying writes for a child disk; open takes
// 0 to 2 and refuses anything newer (version 3 is the stream-optimised,
// compressed layout this library cannot read).
inline constexpr uint32_t kSparseVersionMax = 2;

enum : uint32_t {
  SPARSEFLAG_VALID_NEWLINE_DETECTOR = 0x1,  // the four line-end bytes are meaningful
  SPARSEFLAG_USE_REDUNDANT = 0x2,           // redundant directory and tables kept up to date
  SPARSEFLAG_ZEROED_GTES = 0x4,             // table entries may be 1 (zeroed grain)
};
// The flags this library implements. Any other bit (compressed grains,
// markers, anything newer) changes how grains are stored, so a file that
// sets one is refused rather than read as plain grains.
inline constexpr uint32_t kSparseKnownFlags =
    SPARSEFLAG_VALID_NEWLINE_DETECTOR | SPARSEFLAG_USE_REDUNDANT | SPARSEFLAG_ZEROED_GTES;

// Grain-table entries with a meaning of their own.
inline constexpr uint32_t kSparseGTEUnallocated = 0;
inline constexpr uint32_t kSparseGTEZeroed = 1;

// Limits of the format.
inline constexpr uint64_t kSparseCapacityLimit = uint64_t{1} << 32;  // sectors, exclusive
inline constexpr uint64_t kSparseMinGrainSize = 8;                   // sectors
// 1 GiB grains: far above anything written in practice, small enough that
// a grain fits one buffer and one transfer.
inline constexpr uint64_t kSparseMaxGrainSize = uint64_t{1} << 21;
// 64 MiB tables; 32 of them (the bulk reader's batch) stay below 4 GiB.
inline constexpr uint32_t kSparseMaxGTEsPerGT = uint32_t{1} << 24;
inline constexpr uint32_t kSparseDefaultGTEsPerGT = 512;

// Sector 0 of the file, 512 bytes. Field order and widths are those stored;
// the layout of this struct in memory is not (see the codec below).
struct SparseExtentHeader {
  uint32_t magicNumber;
  uint32_t version;
  uint32_t flags;
  uint64_t capacity;          // sectors of data
  uint64_t grainSize;         // sectors per grain
  uint64_t descriptorOffset;  // embedded descriptor area, 0 when none
  uint64_t descriptorSize;    // sectors of that area, 0 when none
  uint32_t numGTEsPerGT;
  uint64_t rgdOffset;  // redundant grain directory
  uint64_t gdOffset;   // grain directory
  uint64_t overHead;   // sectors of metadata, rounded up to a grain
  uint8_t uncleanShutdown;
  uint8_t singleEndLineChar;
  uint8_t nonEndLineChar;
  uint8_t doubleEndLineChar1;
  uint8_t doubleEndLineChar2;
  uint8_t padding[435];  // kept as read, so a rewrite preserves it
};

inline constexpr size_t kSparseHeaderSize = 512;

// Stored offsets of the fields.
namespace sparse_header_offsets {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kCapacity = 12;
inline constexpr size_t kGrainSize = 20;
inline constexpr size_t kDescriptorOffset = 28;
inline constexpr size_t kDescriptorSize = 36;
inline constexpr size_t kNumGTEsPerGT = 44;
inline constexpr size_t kRgdOffset = 48;
inline constexpr size_t kGdOffset = 56;
inline constexpr size_t kOverHead = 64;
inline constexpr size_t kUncleanShutdown = 72;
inline constexpr size_t kSingleEndLineChar = 73;
inline constexpr size_t kNonEndLineChar = 74;
inline constexpr size_t kDoubleEndLineChar1 = 75;
inline constexpr size_t kDoubleEndLineChar2 = 76;
inline constexpr size_t kPadding = 77;
}  // namespace sparse_header_offsets
static_assert(sparse_header_offsets::kPadding + sizeof(SparseExtentHeader::padding) ==
              kSparseHeaderSize);

void SparseHeader_Decode(std::span<const uint8_t, kSparseHeaderSize> bytes,
                         SparseExtentHeader *header);
void SparseHeader_Encode(const SparseExtentHeader &header,
                         std::span<uint8_t, kSparseHeaderSize> bytes);

// The shape of the directories and tables that a capacity, grain size and
// table size give.
struct SparseGeometry {
  uint64_t gtCoverage;    // sectors covered by one grain table
  uint64_t numGDEntries;  // tables (directory entries)
  uint64_t gdSectors;     // sectors of one directory
  uint64_t gtSectors;     // sectors of one table
};

// False when the values are outside the format's limits (capacity below
// 2^32 sectors, grain size a power of two from 8 to 2^21, entries per
// table a power of two from 1 to 2^24); geometry is then untouched.
bool SparseGeometry_Compute(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                            SparseGeometry *geometry);

inline constexpr uint64_t SparseRoundUp(uint64_t x, uint64_t multiple) {
  return (x + multiple - 1) / multiple * multiple;
}
inline constexpr bool SparseIsPowerOfTwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Where a new file puts each part, starting at sector start (0 for a
// hosted sparse file): header, descriptor area, redundant directory and
// tables, directory and tables, padding to a whole grain.
struct SparseNewLayout {
  SparseGeometry geometry;
  uint64_t descriptorOffset;  // 0 when descriptorSectors is 0
  uint64_t descriptorSize;
  uint64_t rgdOffset;
  uint64_t gdOffset;
  uint64_t metadataEnd;  // first sector after the primary tables
  uint64_t overHead;     // metadataEnd rounded up to a grain
};

// False when the geometry is outside the limits.
bool SparseLayout_ForCreate(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                            uint64_t descriptorSectors, SparseNewLayout *layout);

// The header of a new file laid out as layout says.
SparseExtentHeader SparseHeader_ForCreate(uint64_t capacity, uint64_t grainSize,
                                          uint32_t numGTEsPerGT, bool redundant,
                                          const SparseNewLayout &layout);

// Checks every field the extent code relies on against the format's limits
// and against the file's length in sectors: version, grain size, entries
// per table, capacity, the grain directory (and, with checkRedundant, the
// redundant one) and the embedded descriptor area inside the file and not
// over the header. On failure returns UNSUPPORTEDDISKVERSION for a newer
// version, NOTSUPPORTED for flag bits outside kSparseKnownFlags,
// INVALIDDISK otherwise, and *reason says what was wrong.
DiskLibError SparseHeader_Validate(const SparseExtentHeader &header, uint64_t fileSectors,
                                   bool checkRedundant, const char **reason);

// Where the redundant copy of the table at tableSector lies (the same
// distance from it as the redundant directory from the directory); false
// when that lands before sector 1.
bool SparseFormat_RedundantLocation(uint64_t tableSector, uint64_t gdOffset, uint64_t rgdOffset,
                                    uint64_t *location);

// Reads 512 bytes at byte offset through the I/O manager. A read failure is
// IOMGR (the manager's result), a wrong magic INVAL; only the magic is
// checked here. On success *raw holds the stored bytes.
DiskLibError SparseReadHeader(AIOMgrHandle *handle, uint64_t offset, SparseExtentHeader *header,
                              AlignedBuffer *raw = nullptr);

// For the descriptor layer: FALSE when the header at startSector cannot be
// read or is not a hosted sparse header; else stores the embedded
// descriptor area's offset and size in bytes and the capacity in sectors
// into the out-parameters that are not NULL.
bool Sparse_IsSparse(AIOMgrHandle *handle, uint64_t startSector, uint64_t *descriptorOffsetBytes,
                     uint64_t *descriptorSizeBytes, uint64_t *capacity);

// One synchronous transfer of length bytes at byte offset. A failure, or a
// read that ends at the end of the file, is IOMGR with the manager's result.
DiskLibError SparseUtil_SyncIO(AIOMgrHandle *handle, void *buffer, uint64_t length,
                               uint64_t offset, bool write);

// Writing a new sparse file (either layout) through the file layer.

// length bytes at byte offset.
FileIOResult SparseUtil_WriteAt(FileIODescriptor *fd, const void *data, uint64_t length,
                                uint64_t offset);
// length zero bytes at byte offset, in bounded pieces.
FileIOResult SparseUtil_WriteZeros(FileIODescriptor *fd, uint64_t offset, uint64_t length);
// A grain directory of entries at sector start (its last sector zero-filled)
// followed, withTables, by its zero-filled tables of gtSectors each, entry i
// pointing at table i; without tables every entry is 0.
FileIOResult SparseUtil_WriteDirectoryBlock(FileIODescriptor *fd, uint64_t start,
                                            uint64_t entries, uint64_t gtSectors,
                                            bool withTables);
// Creates a new file at name (an existing file is never touched) open for
// read and write, and lets fill write it. When the file can't be created
// the failure is logged ("failed to create backing file") and returned; when
// fill fails the file is removed again. The first error is returned.
DiskLibError SparseUtil_CreateFile(const char *name,
                                   const std::function<DiskLibError(FileIODescriptor *fd)> &fill);

// Creates a hosted sparse file (format 1) at name: a new file only (an
// existing one is never touched), laid out as SparseLayout_ForCreate says,
// the descriptor area zero-filled, exactly overHead sectors long. On any
// failure the new file is removed again. Returns the first error.
DiskLibError SparseFormat_CreateFile(const char *name, uint64_t capacity, uint64_t grainSize,
                                     uint32_t numGTEsPerGT, uint64_t descriptorSectors,
                                     bool redundant);
