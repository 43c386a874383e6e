// VHD footer, dynamic disk header and block allocation table: decoding and
// the checks that keep every later read inside the file.

#include "lib/disklib/vhdFormat.h"

#include <cstring>
#include <utility>

#include "lib/public/endian.h"

namespace {

// Footer fields (byte offsets within the 512 bytes).
constexpr size_t kFooterCookie = 0;
constexpr size_t kFooterDataOffset = 16;
constexpr size_t kFooterOriginalSize = 40;
constexpr size_t kFooterCurrentSize = 48;
constexpr size_t kFooterDiskType = 60;
// Dynamic disk header fields (byte offsets within the header).
constexpr size_t kHeaderCookie = 0;
constexpr size_t kHeaderTableOffset = 16;
constexpr size_t kHeaderMaxTableEntries = 28;
constexpr size_t kHeaderBlockSize = 32;
static_assert(kVhdDynHeaderOffset + kHeaderBlockSize + 4 <= kVhdSparseHeadSize);

// More entries than this would only serve disks far beyond what any VHD
// writer makes (32 TiB with 2 MiB blocks), and would cost the memory of
// the whole table at open.
constexpr uint64_t kVhdMaxTableEntries = uint64_t{1} << 24;

bool VhdIsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

VhdFooter VhdFormat_DecodeFooter(std::span<const uint8_t, kVhdFooterSize> bytes) {
  const uint8_t *p = bytes.data();
  VhdFooter f{};
  f.cookieOk = memcmp(p + kFooterCookie, "conectix", 8) == 0;
  f.dataOffset = Endian_LoadBE64(p + kFooterDataOffset);
  f.originalSize = Endian_LoadBE64(p + kFooterOriginalSize);
  f.currentSize = Endian_LoadBE64(p + kFooterCurrentSize);
  f.diskType = Endian_LoadBE32(p + kFooterDiskType);
  return f;
}

VhdDynHeader VhdFormat_DecodeDynHeader(std::span<const uint8_t, kVhdSparseHeadSize> head) {
  const uint8_t *p = head.data() + kVhdDynHeaderOffset;
  VhdDynHeader h{};
  h.cookieOk = memcmp(p + kHeaderCookie, "cxsparse", 8) == 0;
  h.tableOffset = Endian_LoadBE64(p + kHeaderTableOffset);
  h.maxTableEntries = Endian_LoadBE32(p + kHeaderMaxTableEntries);
  h.blockSize = Endian_LoadBE32(p + kHeaderBlockSize);
  return h;
}

bool VhdFormat_CheckFlat(const VhdFooter &footer, uint64_t fileSize, uint64_t *capacity,
                         const char **reason) {
  if (!footer.cookieOk || footer.diskType != kVhdDiskTypeFixed) {
    *reason = "Failed to load header.";
    return false;
  }
  // The data sectors lie in front of the footer; a size that claims more
  // would read the footer and beyond as disk data.
  uint64_t sectors = footer.currentSize / kVhdSectorSize;
  if (fileSize < kVhdFooterSize || sectors > (fileSize - kVhdFooterSize) / kVhdSectorSize) {
    *reason = "Disk size in the footer is larger than the file.";
    return false;
  }
  *capacity = sectors;
  return true;
}

bool VhdFormat_CheckSparse(const VhdFooter &footer, const VhdDynHeader &header,
                           uint64_t fileSize, VhdSparseLayout *layout, const char **reason) {
  if (!footer.cookieOk || !header.cookieOk) {
    *reason = "Failed to load header.";
    return false;
  }
  if (footer.diskType == kVhdDiskTypeDifferencing) {
    // Its unwritten sectors belong to a parent that this kind can't open:
    // reading them as zeros would hand out a wrong disk.
    *reason = "Differencing VHD disks are not supported.";
    return false;
  }
  if (!VhdIsPowerOfTwo(header.blockSize) || header.blockSize < kVhdMinBlockSize ||
      header.blockSize > kVhdMaxBlockSize) {
    *reason = "Unsupported block size.";
    return false;
  }
  VhdSparseLayout l{};
  l.capacity = footer.currentSize / kVhdSectorSize;
  l.sectorsPerBlock = header.blockSize / kVhdSectorSize;
  uint32_t bitmapBytes = (l.sectorsPerBlock + 7) / 8;
  l.bitmapSectors = (bitmapBytes + kVhdSectorSize - 1) / kVhdSectorSize;
  l.tableOffset = header.tableOffset;

  uint64_t needed = l.capacity / l.sectorsPerBlock + (l.capacity % l.sectorsPerBlock != 0);
  if (header.maxTableEntries < needed) {
    *reason = "Block allocation table too small for the disk.";
    return false;
  }
  // Entries past the disk's end are never looked at.
  if (needed > kVhdMaxTableEntries) {
    *reason = "Block allocation table too large.";
    return false;
  }
  l.numEntries = static_cast<uint32_t>(needed);
  uint64_t tableBytes = needed * 4;
  if (l.tableOffset > fileSize || tableBytes > fileSize - l.tableOffset) {
    *reason = "Block allocation table lies beyond the end of the file.";
    return false;
  }
  *layout = l;
  return true;
}

bool VhdFormat_DecodeBat(std::span<const uint8_t> bytes, const VhdSparseLayout &layout,
                         uint64_t fileSize, std::vector<uint32_t> *entries, const char **reason) {
  if (bytes.size() != uint64_t{layout.numEntries} * 4) {
    *reason = "Failed to read the block allocation table.";
    return false;
  }
  std::vector<uint32_t> out(layout.numEntries);
  for (uint32_t i = 0; i < layout.numEntries; i++) {
    uint32_t e = Endian_LoadBE32(bytes.data() + uint64_t{i} * 4);
    // The block's end, as the sector after its last data sector: no
    // overflow, entry is 32 bits and the block at most 2^19 sectors.
    if (e != kVhdBatUnused && VhdFormat_DataOffset(layout, e, layout.sectorsPerBlock) > fileSize) {
      *reason = "Block allocation table entry lies beyond the end of the file.";
      return false;
    }
    out[i] = e;
  }
  *entries = std::move(out);
  return true;
}

void SparseUtil_GeometryFromCapacity(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                                     uint32_t *sectors) {
  struct Row {
    uint64_t upTo;
    uint32_t heads;
    uint32_t sectors;
  };
  static constexpr Row kRows[] = {
      {0x7C000, 16, 31}, {0xFC000, 16, 63}, {0x1F8000, 32, 63},
      {0x3F0000, 64, 63}, {0x7E0000, 128, 63}, {UINT64_MAX, 255, 63},
  };
  const Row *row = kRows;
  while (capacity > row->upTo) row++;
  *heads = row->heads;
  *sectors = row->sectors;
  uint64_t c = capacity / (uint64_t{row->heads} * row->sectors);
  // Disks beyond what a 32-bit count holds keep the largest count.
  *cylinders = c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
}
