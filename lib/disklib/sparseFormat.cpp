// The hosted sparse extent file: codec, limits, layout of new files and the
// header reader.

#include "lib/disklib/sparseFormat.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"

namespace {

namespace off = sparse_header_offsets;

// Zero sectors go out in pieces of this size while a new file is laid out.
constexpr uint64_t kCreateChunk = 1u << 20;

}  // namespace

// Each field is read little-endian at its fixed offset, so the header decodes the same on any
// host; the magic is not tested here, SparseReadHeader does that before calling.
void SparseHeader_Decode(std::span<const uint8_t, kSparseHeaderSize> bytes,
                         SparseExtentHeader *h) {
  const uint8_t *p = bytes.data();
  h->magicNumber = Endian_LoadLE32(p + off::kMagic);
  h->version = Endian_LoadLE32(p + off::kVersion);
  h->flags = Endian_LoadLE32(p + off::kFlags);
  h->capacity = Endian_LoadLE64(p + off::kCapacity);
  h->grainSize = Endian_LoadLE64(p + off::kGrainSize);
  h->descriptorOffset = Endian_LoadLE64(p + off::kDescriptorOffset);
  h->descriptorSize = Endian_LoadLE64(p + off::kDescriptorSize);
  h->numGTEsPerGT = Endian_LoadLE32(p + off::kNumGTEsPerGT);
  h->rgdOffset = Endian_LoadLE64(p + off::kRgdOffset);
  h->gdOffset = Endian_LoadLE64(p + off::kGdOffset);
  h->overHead = Endian_LoadLE64(p + off::kOverHead);
  h->uncleanShutdown = p[off::kUncleanShutdown];
  h->singleEndLineChar = p[off::kSingleEndLineChar];
  h->nonEndLineChar = p[off::kNonEndLineChar];
  h->doubleEndLineChar1 = p[off::kDoubleEndLineChar1];
  h->doubleEndLineChar2 = p[off::kDoubleEndLineChar2];
  std::memcpy(h->padding, p + off::kPadding, sizeof h->padding);
}

// Mirror of SparseHeader_Decode field for field, with the padding bytes copied as they are.
void SparseHeader_Encode(const SparseExtentHeader &h, std::span<uint8_t, kSparseHeaderSize> bytes) {
  uint8_t *p = bytes.data();
  Endian_StoreLE32(p + off::kMagic, h.magicNumber);
  Endian_StoreLE32(p + off::kVersion, h.version);
  Endian_StoreLE32(p + off::kFlags, h.flags);
  Endian_StoreLE64(p + off::kCapacity, h.capacity);
  Endian_StoreLE64(p + off::kGrainSize, h.grainSize);
  Endian_StoreLE64(p + off::kDescriptorOffset, h.descriptorOffset);
  Endian_StoreLE64(p + off::kDescriptorSize, h.descriptorSize);
  Endian_StoreLE32(p + off::kNumGTEsPerGT, h.numGTEsPerGT);
  Endian_StoreLE64(p + off::kRgdOffset, h.rgdOffset);
  Endian_StoreLE64(p + off::kGdOffset, h.gdOffset);
  Endian_StoreLE64(p + off::kOverHead, h.overHead);
  p[off::kUncleanShutdown] = h.uncleanShutdown;
  p[off::kSingleEndLineChar] = h.singleEndLineChar;
  p[off::kNonEndLineChar] = h.nonEndLineChar;
  p[off::kDoubleEndLineChar1] = h.doubleEndLineChar1;
  p[off::kDoubleEndLineChar2] = h.doubleEndLineChar2;
  std::memcpy(p + off::kPadding, h.padding, sizeof h.padding);
}

// A table covers numGTEsPerGT grains, and the directory needs one 4-byte entry per table, rounded
// up to whole sectors. Example: capacity 2,097,152 sectors, 128-sector grains, 512 entries:
// coverage 65536, 32 directory entries, 1 directory sector, 4 sectors per table. Nothing is
// written on failure.
bool SparseGeometry_Compute(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                            SparseGeometry *geometry) {
  if (capacity >= kSparseCapacityLimit) return false;
  if (grainSize < kSparseMinGrainSize || grainSize > kSparseMaxGrainSize ||
      !SparseIsPowerOfTwo(grainSize)) {
    return false;
  }
  if (numGTEsPerGT > kSparseMaxGTEsPerGT || !SparseIsPowerOfTwo(numGTEsPerGT)) return false;
  // Bounded above: 2^24 x 2^21 and 4 x 2^32 don't overflow.
  geometry->gtCoverage = uint64_t{numGTEsPerGT} * grainSize;
  // Ceiling division, so a partly covered last table still gets an entry; capacity 0 gives 0
  // entries.
  geometry->numGDEntries = (capacity + geometry->gtCoverage - 1) / geometry->gtCoverage;
  geometry->gdSectors = SparseRoundUp(4 * geometry->numGDEntries, kSparseSectorSize) /
                        kSparseSectorSize;
  geometry->gtSectors = SparseRoundUp(uint64_t{4} * numGTEsPerGT, kSparseSectorSize) /
                        kSparseSectorSize;
  return true;
}

// Sector 0 is the header, the descriptor follows it, then the redundant block, then the primary
// block, each a directory with its tables. Example with 20 descriptor sectors and the geometry
// above: block 1 + 32 * 4 = 129, rgdOffset 21, gdOffset 150, metadataEnd 279, overHead 384.
bool SparseLayout_ForCreate(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                            uint64_t descriptorSectors, SparseNewLayout *layout) {
  SparseGeometry g;
  if (!SparseGeometry_Compute(capacity, grainSize, numGTEsPerGT, &g)) return false;
  // A descriptor area beyond the capacity limit is nonsense and would
  // overflow the sums below.
  if (descriptorSectors >= kSparseCapacityLimit) return false;
  layout->geometry = g;
  uint64_t block = g.gdSectors + g.numGDEntries * g.gtSectors;
  // No descriptor means offset 0 as well, matching the checker's rule that offset and size are
  // zero together.
  layout->descriptorOffset = descriptorSectors == 0 ? 0 : 1;
  layout->descriptorSize = descriptorSectors;
  layout->rgdOffset = 1 + descriptorSectors;
  layout->gdOffset = layout->rgdOffset + block;
  layout->metadataEnd = layout->gdOffset + block;
  layout->overHead = SparseRoundUp(layout->metadataEnd, grainSize);
  return true;
}

SparseExtentHeader SparseHeader_ForCreate(uint64_t capacity, uint64_t grainSize,
                                          uint32_t numGTEsPerGT, bool redundant,
                                          const SparseNewLayout &layout) {
  SparseExtentHeader h{};
  h.magicNumber = kSparseMagic;
  h.version = kSparseVersionNew;
  // The redundant flag is set only on request; the newline detector bytes below are the ones the
  // checker compares against.
  h.flags = SPARSEFLAG_VALID_NEWLINE_DETECTOR | (redundant ? uint32_t{SPARSEFLAG_USE_REDUNDANT} : 0u);
  h.capacity = capacity;
  h.grainSize = grainSize;
  h.descriptorOffset = layout.descriptorOffset;
  h.descriptorSize = layout.descriptorSize;
  h.numGTEsPerGT = numGTEsPerGT;
  h.rgdOffset = layout.rgdOffset;
  h.gdOffset = layout.gdOffset;
  h.overHead = layout.overHead;
  h.uncleanShutdown = 0;
  h.singleEndLineChar = '\n';
  h.nonEndLineChar = ' ';
  h.doubleEndLineChar1 = '\r';
  h.doubleEndLineChar2 = '\n';
  return h;
}

// Shifts a table sector by the distance between the two directories, which holds because both
// blocks share one layout. Example: gdOffset 150, rgdOffset 21 map sector 151 to 22. Fails rather
// than wrap past 2^64 or land on sector 0.
bool SparseFormat_RedundantLocation(uint64_t tableSector, uint64_t gdOffset, uint64_t rgdOffset,
                                    uint64_t *location) {
  if (rgdOffset >= gdOffset) {
    uint64_t distance = rgdOffset - gdOffset;
    if (tableSector > UINT64_MAX - distance) return false;
    *location = tableSector + distance;
  } else {
    uint64_t distance = gdOffset - rgdOffset;
    if (tableSector <= distance) return false;
    *location = tableSector - distance;
  }
  return true;
}

namespace {

// A run of sectors [offset, offset + size) inside the file, not over the
// header.
bool SparseAreaInFile(uint64_t offset, uint64_t size, uint64_t fileSectors) {
  // Offset 0 would overlap the header; comparing size with the room left keeps offset + size from
  // overflowing, and an area may end exactly at the end of the file.
  return offset >= 1 && offset <= fileSectors && size <= fileSectors - offset;
}

}  // namespace

// The first failing test sets reason; version and flag problems have their own error codes, and
// every layout problem is DISKLIB_INVALIDDISK. Only the directories and the descriptor are bounded
// against the file, not the tables.
DiskLibError SparseHeader_Validate(const SparseExtentHeader &h, uint64_t fileSectors,
                                   bool checkRedundant, const char **reason) {
  if (h.version > kSparseVersionMax) {
    *reason = "Unsupported file header version.";
    return DiskLib_MakeError(DISKLIB_UNSUPPORTEDDISKVERSION, 0);
  }
  if ((h.flags & ~kSparseKnownFlags) != 0) {
    *reason = "Unsupported header flags (compressed grains, markers or unknown bits).";
    return DiskLib_MakeError(DISKLIB_NOTSUPPORTED, 0);
  }
  const char *why = nullptr;
  SparseGeometry g;
  if (h.capacity >= kSparseCapacityLimit) {
    why = "Capacity out of range.";
  } else if (h.grainSize < kSparseMinGrainSize || h.grainSize > kSparseMaxGrainSize ||
             !SparseIsPowerOfTwo(h.grainSize)) {
    why = "Invalid grain size.";
  } else if (h.numGTEsPerGT > kSparseMaxGTEsPerGT || !SparseIsPowerOfTwo(h.numGTEsPerGT)) {
    why = "Invalid grain table size.";
  } else if (!SparseGeometry_Compute(h.capacity, h.grainSize, h.numGTEsPerGT, &g)) {
    why = "Invalid geometry.";
  } else if (!SparseAreaInFile(h.gdOffset, g.gdSectors, fileSectors)) {
    why = "Grain directory lies outside the file.";
  } else if (checkRedundant && !SparseAreaInFile(h.rgdOffset, g.gdSectors, fileSectors)) {
    why = "Redundant grain directory lies outside the file.";
  } else if (h.descriptorSize != 0 &&
             !SparseAreaInFile(h.descriptorOffset, h.descriptorSize, fileSectors)) {
    why = "Embedded descriptor lies outside the file.";
  }
  if (why != nullptr) {
    *reason = why;
    return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
  }
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

DiskLibError SparseUtil_SyncIO(AIOMgrHandle *handle, void *buffer, uint64_t length,
                               uint64_t offset, bool write) {
  // The length goes both into the single vector entry and into the total.
  IOVEntry entry{buffer, static_cast<uint32_t>(length)};
  AIOMgrResult r = AIOMgr_Queue(handle, &entry, 1, write, offset, length, 0, nullptr, nullptr);
  if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

// The magic is tested on the raw bytes before decoding, so data of another kind leaves header
// untouched and gives DISKLIB_INVAL; raw receives the bytes only on success.
DiskLibError SparseReadHeader(AIOMgrHandle *handle, uint64_t offset, SparseExtentHeader *header,
                              AlignedBuffer *raw) {
  AlignedBuffer buffer(kSparseHeaderSize);
  DiskLibError err = SparseUtil_SyncIO(handle, buffer.data(), kSparseHeaderSize, offset, false);
  if (DiskLib_IsFailure(err)) return err;
  std::span<const uint8_t, kSparseHeaderSize> bytes(buffer.data(), kSparseHeaderSize);
  if (Endian_LoadLE32(bytes.data() + off::kMagic) != kSparseMagic) {
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  SparseHeader_Decode(bytes, header);
  if (raw != nullptr) *raw = std::move(buffer);
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

bool Sparse_IsSparse(AIOMgrHandle *handle, uint64_t startSector, uint64_t *descriptorOffsetBytes,
                     uint64_t *descriptorSizeBytes, uint64_t *capacity) {
  // startSector must survive the shift to bytes.
  if (startSector > (UINT64_MAX >> kSparseSectorShift)) return false;
  SparseExtentHeader h;
  if (DiskLib_IsFailure(SparseReadHeader(handle, startSector << kSparseSectorShift, &h))) {
    return false;
  }
  // Offsets that don't fit in bytes can't name anything in a real file; the
  // caller checks the area against the file before reading it.
  uint64_t limit = UINT64_MAX >> kSparseSectorShift;
  if (descriptorOffsetBytes != nullptr) {
    *descriptorOffsetBytes = std::min(h.descriptorOffset, limit) << kSparseSectorShift;
  }
  if (descriptorSizeBytes != nullptr) {
    *descriptorSizeBytes = std::min(h.descriptorSize, limit) << kSparseSectorShift;
  }
  if (capacity != nullptr) *capacity = h.capacity;
  return true;
}

FileIOResult SparseUtil_WriteAt(FileIODescriptor *fd, const void *data, uint64_t length,
                                uint64_t offset) {
  uint64_t done = 0;
  IOVEntry e{const_cast<void *>(data), static_cast<uint32_t>(length)};
  return FileIO_Pwritev(fd, &e, 1, offset, length, &done);
}

// Writes in chunks of at most 1 MiB; e.g. 2.5 MiB goes out as 1, 1 and 0.5 MiB. A zero length
// still gets a one-byte buffer but writes nothing.
FileIOResult SparseUtil_WriteZeros(FileIODescriptor *fd, uint64_t offset, uint64_t length) {
  AlignedBuffer zeros(std::clamp<uint64_t>(length, 1, kCreateChunk));
  while (length > 0) {
    uint64_t n = std::min<uint64_t>(length, zeros.size());
    FileIOResult r = SparseUtil_WriteAt(fd, zeros.data(), n, offset);
    if (r != FILEIO_SUCCESS) return r;
    offset += n;
    length -= n;
  }
  return FILEIO_SUCCESS;
}

FileIOResult SparseUtil_WriteDirectoryBlock(FileIODescriptor *fd, uint64_t start,
                                            uint64_t entries, uint64_t gtSectors,
                                            bool withTables) {
  // Entry i names the sector where table i starts after the directory. Example: start 21, 32
  // entries, 4 sectors per table give one directory sector and entries 22, 26, 30 and so on, the
  // positions the checker's ExpectedTable requires.
  uint64_t dirSectors = SparseRoundUp(4 * entries, kSparseSectorSize) / kSparseSectorSize;
  AlignedBuffer gd(dirSectors * kSparseSectorSize);
  uint64_t firstTable = start + dirSectors;
  for (uint64_t i = 0; withTables && i < entries; ++i) {
    Endian_StoreLE32(gd.data() + 4 * i, static_cast<uint32_t>(firstTable + i * gtSectors));
  }
  FileIOResult r = SparseUtil_WriteAt(fd, gd.data(), gd.size(), start * kSparseSectorSize);
  // Without tables only the directory sectors are written.
  if (r != FILEIO_SUCCESS || !withTables) return r;
  return SparseUtil_WriteZeros(fd, firstTable * kSparseSectorSize,
                               entries * gtSectors * kSparseSectorSize);
}

// fill writes the contents; the file is closed whatever fill returns and removed if it failed. A
// failed removal is only logged, and fill's error is returned either way.
DiskLibError SparseUtil_CreateFile(const char *name,
                                   const std::function<DiskLibError(FileIODescriptor *fd)> &fill) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult fr = FileIO_Open(&fd, name, FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                                FILEIO_ACTION_CREATE);
  if (fr != FILEIO_SUCCESS) {
    Log_Info("DISKLIB-SPARSE: failed to create backing file \"%s\" (%d)\n", name,
             static_cast<int>(fr));
    return DiskLib_MapFileIOError(fr);
  }
  DiskLibError err = fill(&fd);
  FileIO_Close(&fd);
  if (DiskLib_IsFailure(err) && File_Unlink(name) != 0) {
    Log_Info("DISKLIB-SPARSE: line %d\n", __LINE__);
    Log_Info("DISKLIB-SPARSE: failed to unlink '%s'\n", name);
  }
  return err;
}

DiskLibError SparseFormat_CreateFile(const char *name, uint64_t capacity, uint64_t grainSize,
                                     uint32_t numGTEsPerGT, uint64_t descriptorSectors,
                                     bool redundant) {
  SparseNewLayout layout;
  if (name == nullptr ||
      !SparseLayout_ForCreate(capacity, grainSize, numGTEsPerGT, descriptorSectors, &layout)) {
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  // Header, descriptor area, redundant block, primary block, then growth to overHead; the first
  // failing step ends the fill, and SparseUtil_CreateFile then removes the file.
  return SparseUtil_CreateFile(name, [&](FileIODescriptor *fd) {
    // Each step logs "Failed to <what>: <file-layer result>".
    auto failed = [](FileIOResult r, const char *what) {
      Log_Info("DISKLIB-SPARSE: Failed to %s: %d\n", what, static_cast<int>(r));
      return DiskLib_MapFileIOError(r);
    };
    SparseExtentHeader h = SparseHeader_ForCreate(capacity, grainSize, numGTEsPerGT, redundant,
                                                  layout);
    AlignedBuffer hb(kSparseHeaderSize);
    SparseHeader_Encode(h, std::span<uint8_t, kSparseHeaderSize>(hb.data(), kSparseHeaderSize));
    FileIOResult fr = SparseUtil_WriteAt(fd, hb.data(), kSparseHeaderSize, 0);
    if (fr != FILEIO_SUCCESS) return failed(fr, "create sparse header");
    // The embedded descriptor area, zero-filled.
    fr = SparseUtil_WriteZeros(fd, layout.descriptorOffset * kSparseSectorSize,
                               descriptorSectors * kSparseSectorSize);
    // With no descriptor both the offset and the length are 0, so the zero fill writes nothing.
    if (fr != FILEIO_SUCCESS) return failed(fr, "create embedded descriptor");
    // The redundant directory and its tables, then the directory and its.
    const SparseGeometry &g = layout.geometry;
    fr = SparseUtil_WriteDirectoryBlock(fd, layout.rgdOffset, g.numGDEntries, g.gtSectors, true);
    if (fr != FILEIO_SUCCESS) return failed(fr, "create primary GD");
    fr = SparseUtil_WriteDirectoryBlock(fd, layout.gdOffset, g.numGDEntries, g.gtSectors, true);
    if (fr != FILEIO_SUCCESS) return failed(fr, "create secondary GD");
    // The file ends exactly at overHead sectors.
    if (layout.overHead > layout.metadataEnd) {
      // Writing the last byte of sector overHead - 1 extends the file to exactly overHead sectors,
      // e.g. byte 384 * 512 - 1 = 196,607; when overHead equals metadataEnd the tables already end
      // there.
      uint8_t zero = 0;
      fr = SparseUtil_WriteAt(fd, &zero, 1, layout.overHead * kSparseSectorSize - 1);
      if (fr != FILEIO_SUCCESS) return failed(fr, "grow file");
    }
    return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
  });
}
