// VHD files (the virtual hard disk format): the footer, the dynamic
// disk header and the block allocation table, decoded field by field from
// their big-endian form. Everything a file says is checked against the
// file's size before the extents use it, so a damaged or hostile file is
// refused at open instead of sending reads anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr uint32_t kVhdSectorSize = 512;
inline constexpr uint32_t kVhdFooterSize = 512;
// What a dynamic VHD's open reads from byte 0: the footer copy and the part
// of the dynamic disk header that holds the fields used.
inline constexpr uint32_t kVhdSparseHeadSize = 1024;
inline constexpr uint32_t kVhdDynHeaderOffset = 512;
inline constexpr uint32_t kVhdBatUnused = 0xFFFFFFFFu;

inline constexpr uint32_t kVhdDiskTypeFixed = 2;
inline constexpr uint32_t kVhdDiskTypeDynamic = 3;
inline constexpr uint32_t kVhdDiskTypeDifferencing = 4;

// Block sizes accepted in a dynamic disk header: powers of two from one
// sector to 256 MiB (writers use 2 MiB, some 512 KiB).
inline constexpr uint32_t kVhdMinBlockSize = kVhdSectorSize;
inline constexpr uint32_t kVhdMaxBlockSize = 256u << 20;

// The footer's fields that the extents use, converted.
struct VhdFooter {
  bool cookieOk;  // "conectix"
  uint64_t dataOffset;
  uint64_t originalSize;  // bytes
  uint64_t currentSize;   // bytes: the disk's size, also after a resize
  uint32_t diskType;
};

// The dynamic disk header's fields, converted.
struct VhdDynHeader {
  bool cookieOk;  // "cxsparse"
  uint64_t tableOffset;  // bytes
  uint32_t maxTableEntries;
  uint32_t blockSize;  // bytes of data per block
};

// Where a dynamic VHD keeps what, once checked.
struct VhdSparseLayout {
  uint64_t capacity;  // sectors
  uint64_t tableOffset;
  uint32_t numEntries;
  uint32_t sectorsPerBlock;
  uint32_t bitmapSectors;  // sectors of each block's bitmap, before its data
};

VhdFooter VhdFormat_DecodeFooter(std::span<const uint8_t, kVhdFooterSize> bytes);
// head: the first kVhdSparseHeadSize bytes of the file.
VhdDynHeader VhdFormat_DecodeDynHeader(std::span<const uint8_t, kVhdSparseHeadSize> head);

// A fixed VHD of fileSize bytes whose last 512 bytes gave footer: true and
// the capacity in sectors, or false and *reason.
bool VhdFormat_CheckFlat(const VhdFooter &footer, uint64_t fileSize, uint64_t *capacity,
                         const char **reason);

// A dynamic VHD of fileSize bytes whose first bytes gave footer and header:
// true and the layout when the table lies inside the file and covers the
// disk with blocks of a sane size; false and *reason otherwise.
bool VhdFormat_CheckSparse(const VhdFooter &footer, const VhdDynHeader &header,
                           uint64_t fileSize, VhdSparseLayout *layout, const char **reason);

// The table as read from the file (layout.numEntries x 4 bytes): true and
// the converted entries when every allocated block (bitmap and data) lies
// inside the file; false and *reason otherwise.
bool VhdFormat_DecodeBat(std::span<const uint8_t> bytes, const VhdSparseLayout &layout,
                         uint64_t fileSize, std::vector<uint32_t> *entries, const char **reason);

// File byte of a block's bitmap and of a sector of its data.
inline uint64_t VhdFormat_BitmapOffset(uint32_t entry) {
  return uint64_t{entry} * kVhdSectorSize;
}
inline uint64_t VhdFormat_DataOffset(const VhdSparseLayout &layout, uint32_t entry,
                                     uint32_t sectorInBlock) {
  return (uint64_t{entry} + layout.bitmapSectors + sectorInBlock) * kVhdSectorSize;
}

// Whether sector s of a block holds data of this disk: bit s of the block's
// bitmap, most significant bit first.
inline bool VhdFormat_SectorPresent(std::span<const uint8_t> bitmap, uint32_t s) {
  return s / 8 < bitmap.size() && (bitmap[s / 8] & (0x80u >> (s % 8))) != 0;
}

// The geometry of a disk without one of its own, from its capacity.
void SparseUtil_GeometryFromCapacity(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                                     uint32_t *sectors);
