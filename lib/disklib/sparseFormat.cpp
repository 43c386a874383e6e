// The hosted sparse extent file: codec, limits, layout of new files and the
// header reader.

#include "lib/disklib/sparseFormat.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/public/endian.h"
#include "lib/rvxscsilib/log.h"

namespace {

namespace off = sparse_header_offsets;

// Zero sectors go out in pieces of this size while a new file is laid out.
constexpr uint64_t kCreateChunk = 1u << 20;

}  // namespace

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
  geometry->numGDEntries = (capacity + geometry->gtCoverage - 1) / geometry->gtCoverage;
  geometry->gdSectors = SparseRoundUp(4 * geometry->numGDEntries, kSparseSectorSize) /
                        kSparseSectorSize;
  geometry->gtSectors = SparseRoundUp(uint64_t{4} * numGTEsPerGT, kSparseSectorSize) /
                        kSparseSectorSize;
  return true;
}

bool SparseLayout_ForCreate(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                            uint64_t descriptorSectors, SparseNewLayout *layout) {
  SparseGeometry g;
  if (!SparseGeometry_Compute(capacity, grainSize, numGTEsPerGT, &g)) return false;
  // A descriptor area beyond the capacity limit is nonsense and would
  // overflow the sums below.
  if (descriptorSectors >= kSparseCapacityLimit) return false;
  layout->geometry = g;
  uint64_t block = g.gdSectors + g.numGDEntries * g.gtSectors;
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
  return offset >= 1 && offset <= fileSectors && size <= fileSectors - offset;
}

}  // namespace

DiskLibError SparseHeader_Validate(const SparseExtentHeader &h, uint64_t fileSectors,
                                   bool checkRedundant, const char **reason) {
  if (h.version > kSparseVersionMax) {
    *reason = "Unsupported file header version.";
    return DiskLib_MakeError(DISKLIB_UNSUPPORTEDDISKVERSION, 0);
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
  IOVEntry entry{buffer, static_cast<uint32_t>(length)};
  AIOMgrResult r = AIOMgr_Queue(handle, &entry, 1, write, offset, length, 0, nullptr, nullptr);
  if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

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

namespace {

// Writes one directory and its zero-filled tables starting at sector start:
// entry i points at start + gdSectors + i x gtSectors.
FileIOResult SparseWriteDirectoryBlock(FileIODescriptor *fd, const SparseGeometry &g,
                                       uint64_t start) {
  // The directory itself, then the tables' zeros in bounded pieces.
  AlignedBuffer gd(g.gdSectors * kSparseSectorSize);
  uint64_t firstTable = start + g.gdSectors;
  for (uint64_t i = 0; i < g.numGDEntries; ++i) {
    Endian_StoreLE32(gd.data() + 4 * i, static_cast<uint32_t>(firstTable + i * g.gtSectors));
  }
  IOVEntry e{gd.data(), static_cast<uint32_t>(gd.size())};
  uint64_t done = 0;
  FileIOResult r = FileIO_Pwritev(fd, &e, 1, start * kSparseSectorSize, gd.size(), &done);
  if (r != FILEIO_SUCCESS) return r;
  uint64_t remaining = g.numGDEntries * g.gtSectors * kSparseSectorSize;
  uint64_t at = firstTable * kSparseSectorSize;
  AlignedBuffer zeros(std::min<uint64_t>(remaining, kCreateChunk));
  while (remaining > 0) {
    uint64_t n = std::min<uint64_t>(remaining, zeros.size());
    IOVEntry z{zeros.data(), static_cast<uint32_t>(n)};
    r = FileIO_Pwritev(fd, &z, 1, at, n, &done);
    if (r != FILEIO_SUCCESS) return r;
    at += n;
    remaining -= n;
  }
  return FILEIO_SUCCESS;
}

FileIOResult SparseWriteZeros(FileIODescriptor *fd, uint64_t offset, uint64_t length) {
  AlignedBuffer zeros(std::min<uint64_t>(std::max<uint64_t>(length, 1), kCreateChunk));
  uint64_t done = 0;
  while (length > 0) {
    uint64_t n = std::min<uint64_t>(length, zeros.size());
    IOVEntry z{zeros.data(), static_cast<uint32_t>(n)};
    FileIOResult r = FileIO_Pwritev(fd, &z, 1, offset, n, &done);
    if (r != FILEIO_SUCCESS) return r;
    offset += n;
    length -= n;
  }
  return FILEIO_SUCCESS;
}

}  // namespace

DiskLibError SparseFormat_CreateFile(const char *name, uint64_t capacity, uint64_t grainSize,
                                     uint32_t numGTEsPerGT, uint64_t descriptorSectors,
                                     bool redundant) {
  SparseNewLayout layout;
  if (name == nullptr ||
      !SparseLayout_ForCreate(capacity, grainSize, numGTEsPerGT, descriptorSectors, &layout)) {
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult fr = FileIO_Open(&fd, name, FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                                FILEIO_ACTION_CREATE);
  if (fr != FILEIO_SUCCESS) {
    Log_Info("DISKLIB-SPARSE: failed to create backing file \"%s\" (%d)\n", name,
              static_cast<int>(fr));
    return DiskLib_MapFileIOError(fr);
  }

  DiskLibError err = DiskLib_MakeError(DISKLIB_SUCCESS, 0);
  // what completes "Failed to ...", the texts every step logs.
  auto fail = [&](FileIOResult r, const char *what) {
    err = DiskLib_MapFileIOError(r);
    Log_Info("DISKLIB-SPARSE: Failed to %s: %d\n", what, static_cast<int>(r));
  };

  // Header.
  SparseExtentHeader h = SparseHeader_ForCreate(capacity, grainSize, numGTEsPerGT, redundant,
                                                layout);
  AlignedBuffer hb(kSparseHeaderSize);
  SparseHeader_Encode(h, std::span<uint8_t, kSparseHeaderSize>(hb.data(), kSparseHeaderSize));
  IOVEntry he{hb.data(), kSparseHeaderSize};
  uint64_t done = 0;
  fr = FileIO_Pwritev(&fd, &he, 1, 0, kSparseHeaderSize, &done);
  if (fr != FILEIO_SUCCESS) {
    fail(fr, "create sparse header");
  }
  // Embedded descriptor area, zero-filled.
  if (DiskLib_IsSuccess(err) && descriptorSectors > 0) {
    fr = SparseWriteZeros(&fd, layout.descriptorOffset * kSparseSectorSize,
                          descriptorSectors * kSparseSectorSize);
    if (fr != FILEIO_SUCCESS) fail(fr, "create embedded descriptor");
  }
  // Redundant directory and tables, then the directory and tables.
  if (DiskLib_IsSuccess(err)) {
    fr = SparseWriteDirectoryBlock(&fd, layout.geometry, layout.rgdOffset);
    if (fr != FILEIO_SUCCESS) fail(fr, "create primary GD");
  }
  if (DiskLib_IsSuccess(err)) {
    fr = SparseWriteDirectoryBlock(&fd, layout.geometry, layout.gdOffset);
    if (fr != FILEIO_SUCCESS) fail(fr, "create secondary GD");
  }
  // The file ends exactly at overHead sectors.
  if (DiskLib_IsSuccess(err) && layout.overHead > layout.metadataEnd) {
    uint8_t zero = 0;
    IOVEntry ze{&zero, 1};
    fr = FileIO_Pwritev(&fd, &ze, 1, layout.overHead * kSparseSectorSize - 1, 1, &done);
    if (fr != FILEIO_SUCCESS) fail(fr, "grow file");
  }
  FileIO_Close(&fd);
  if (DiskLib_IsFailure(err) && File_Unlink(name) != 0) {
    Log_Info("DISKLIB-SPARSE: line %d\n", __LINE__);
    Log_Info("DISKLIB-SPARSE: failed to unlink '%s'\n", name);
  }
  return err;
}
