// The legacy sparse file: codec, capacity, validation, consistency fields,
// legacy information, new files and the header dump.

#include "lib/disklib/cowdFormat.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib/disklib/sparseFormat.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/public/endian.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"
#include "lib/public/safeAlloc.h"

namespace {

namespace off = cowd_header_offsets;

template <size_t N>
void CowdLoadText(const uint8_t *p, char (&field)[N]) {
  // Exactly N - 1 bytes are copied and the last byte of the field is forced to zero, so the field
  // is always terminated, even when the file's text fills its whole width.
  std::memcpy(field, p, N - 1);
  field[N - 1] = '\0';
}

// The stored width is N - 1: a text of that width is stored without its
// terminator. Bytes behind a shorter text's terminator go back as they were
// read (CowdSetText zero-pads what it sets).
template <size_t N>
void CowdStoreText(uint8_t *p, const char (&field)[N]) {
  std::memcpy(p, field, N - 1);
}

template <size_t N>
void CowdSetText(char (&field)[N], const char *text) {
  // A null text is treated as empty, and a longer text is cut to N - 1 bytes. The whole field is
  // zeroed first, so no old bytes remain behind the new text.
  size_t n = text == nullptr ? 0 : strnlen(text, N - 1);
  std::memset(field, 0, N);
  if (n > 0) std::memcpy(field, text, n);
}

// This rounds up without forming a + b - 1, so it cannot overflow near the 64-bit top: 10 / 4
// gives 3. b must be nonzero.
uint64_t CowdCeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

uint32_t CowdMemberSize(const CowdHeader &h) {
  // A stored member size of 0 stands for kCowdDefaultMemberSize.
  return h.singleCOWDiskSize == 0 ? kCowdDefaultMemberSize : h.singleCOWDiskSize;
}

uint64_t CowdProduct(uint32_t c, uint32_t h, uint32_t s) {
  // The product is widened before multiplying, so 65536 * 256 * 256 does not wrap at 32 bits.
  return uint64_t{c} * uint64_t{h} * uint64_t{s};
}

}  // namespace

// Every numeric field is little-endian at its fixed offset, and the text fields go through
// CowdLoadText. The name and the geometry are both read whatever the flags say.
void CowdHeader_Decode(std::span<const uint8_t, kCowdHeaderSize> bytes, CowdHeader *h) {
  const uint8_t *p = bytes.data();
  h->magicNumber = Endian_LoadLE32(p + off::kMagic);
  h->version = Endian_LoadLE32(p + off::kVersion);
  h->flags = Endian_LoadLE32(p + off::kFlags);
  h->numSectors = Endian_LoadLE32(p + off::kNumSectors);
  h->grainSize = Endian_LoadLE32(p + off::kGrainSize);
  h->rootOffset = Endian_LoadLE32(p + off::kRootOffset);
  h->numRootEntries = Endian_LoadLE32(p + off::kNumRootEntries);
  h->freeSector = Endian_LoadLE32(p + off::kFreeSector);
  h->cylinders = Endian_LoadLE32(p + off::kCylinders);
  h->heads = Endian_LoadLE32(p + off::kHeads);
  h->sectors = Endian_LoadLE32(p + off::kSectors);
  CowdLoadText(p + off::kParentFileName, h->parentFileName);
  h->parentGeneration = Endian_LoadLE32(p + off::kParentGeneration);
  h->generation = Endian_LoadLE32(p + off::kGeneration);
  CowdLoadText(p + off::kName, h->name);
  CowdLoadText(p + off::kDescription, h->description);
  h->savedGeneration = Endian_LoadLE32(p + off::kSavedGeneration);
  CowdLoadText(p + off::kDriveType, h->driveType);
  h->diskNum = Endian_LoadLE32(p + off::kDiskNum);
  h->numDisks = Endian_LoadLE32(p + off::kNumDisks);
  h->totalCylinders = Endian_LoadLE32(p + off::kTotalCylinders);
  h->totalHeads = Endian_LoadLE32(p + off::kTotalHeads);
  h->totalSectors = Endian_LoadLE32(p + off::kTotalSectors);
  h->totalCapacity = Endian_LoadLE32(p + off::kTotalCapacity);
  h->sequenceNumber = Endian_LoadLE32(p + off::kSequenceNumber);
  h->singleCOWDiskSize = Endian_LoadLE32(p + off::kSingleCOWDiskSize);
  h->virtualHWVersion = Endian_LoadLE32(p + off::kVirtualHWVersion);
  h->toolsVersion = Endian_LoadLE32(p + off::kToolsVersion);
  std::memcpy(h->padding, p + off::kPadding, sizeof h->padding);
}

void CowdHeader_Encode(const CowdHeader &h, std::span<uint8_t, kCowdHeaderSize> bytes) {
  uint8_t *p = bytes.data();
  Endian_StoreLE32(p + off::kMagic, h.magicNumber);
  Endian_StoreLE32(p + off::kVersion, h.version);
  Endian_StoreLE32(p + off::kFlags, h.flags);
  Endian_StoreLE32(p + off::kNumSectors, h.numSectors);
  Endian_StoreLE32(p + off::kGrainSize, h.grainSize);
  Endian_StoreLE32(p + off::kRootOffset, h.rootOffset);
  Endian_StoreLE32(p + off::kNumRootEntries, h.numRootEntries);
  // When the header is written, freeSector is whatever the caller has set;
  // SparseLegacy_WriteHeader sets it from the end of file.
  Endian_StoreLE32(p + off::kFreeSector, h.freeSector);
  // The shared area: the name's bytes, and with ROOT the geometry over them.
  CowdStoreText(p + off::kParentFileName, h.parentFileName);
  // The geometry is stored after the name and only for a ROOT header, so where the two share bytes
  // the geometry wins.
  if ((h.flags & COWDFLAG_ROOT) != 0) {
    Endian_StoreLE32(p + off::kCylinders, h.cylinders);
    Endian_StoreLE32(p + off::kHeads, h.heads);
    Endian_StoreLE32(p + off::kSectors, h.sectors);
  }
  Endian_StoreLE32(p + off::kParentGeneration, h.parentGeneration);
  Endian_StoreLE32(p + off::kGeneration, h.generation);
  CowdStoreText(p + off::kName, h.name);
  CowdStoreText(p + off::kDescription, h.description);
  Endian_StoreLE32(p + off::kSavedGeneration, h.savedGeneration);
  CowdStoreText(p + off::kDriveType, h.driveType);
  Endian_StoreLE32(p + off::kDiskNum, h.diskNum);
  Endian_StoreLE32(p + off::kNumDisks, h.numDisks);
  Endian_StoreLE32(p + off::kTotalCylinders, h.totalCylinders);
  Endian_StoreLE32(p + off::kTotalHeads, h.totalHeads);
  Endian_StoreLE32(p + off::kTotalSectors, h.totalSectors);
  Endian_StoreLE32(p + off::kTotalCapacity, h.totalCapacity);
  Endian_StoreLE32(p + off::kSequenceNumber, h.sequenceNumber);
  Endian_StoreLE32(p + off::kSingleCOWDiskSize, h.singleCOWDiskSize);
  Endian_StoreLE32(p + off::kVirtualHWVersion, h.virtualHWVersion);
  Endian_StoreLE32(p + off::kToolsVersion, h.toolsVersion);
  std::memcpy(p + off::kPadding, h.padding, sizeof h.padding);
}

// ---------------------------------------------------------------------------
// Creation

uint64_t CowdHeader_NeededRootEntries(uint64_t capacity, uint32_t grainSize) {
  // This is the number of tables that cover the capacity: ceil(capacity / (entries per table *
  // grainSize)). grainSize must be nonzero.
  return CowdCeilDiv(capacity, uint64_t{kCowdGTEsPerGT} * grainSize);
}

bool CowdLayout_ForCreate(const ExtentCreateParams &params, CowdNewLayout *layout) {
  const SparseLegacyCreateParams *legacy = params.sparse.legacy;
  // Missing legacy parameters, a grain size outside 1 to kSparseMaxGrainSize, or a length at or
  // over the capacity limit leave the layout unset.
  if (legacy == nullptr || params.sparse.grainSize == 0 ||
      params.sparse.grainSize > kSparseMaxGrainSize || params.length >= kSparseCapacityLimit) {
    return false;
  }
  // A child's directory covers the whole parent.
  uint64_t covered = legacy->root ? params.length : legacy->capacity;
  uint64_t entries =
      CowdHeader_NeededRootEntries(covered, static_cast<uint32_t>(params.sparse.grainSize));
  layout->numRootEntries = static_cast<uint32_t>(entries);
  // The directory size is rounded up to whole sectors at 4 bytes per entry.
  layout->dirSectors = CowdCeilDiv(4 * entries, kSparseSectorSize);
  // Tables are laid out in advance unless asked not to; the directory then starts with every entry
  // 0.
  layout->tableSectors = params.sparse.noTablesInAdvance ? 0 : entries * kCowdGTSectors;
  // The metadata is the header, then the directory, then the tables. With 3 entries in one
  // directory sector, that is the header's sectors + 1 + 3 * kCowdGTSectors.
  layout->metadataSectors = kCowdHeaderSectors + layout->dirSectors + layout->tableSectors;
  return true;
}

void CowdHeader_ForCreate(const ExtentCreateParams &params, const CowdNewLayout &layout,
                          CowdHeader *h) {
  const SparseLegacyCreateParams &legacy = *params.sparse.legacy;
  // Zeroing first leaves every field that is not set below, the padding included, at 0.
  std::memset(h, 0, sizeof *h);
  h->magicNumber = kCowdMagic;
  h->version = kCowdVersionNew;
  h->flags = COWDFLAG_CHECKCAPABLE | COWDFLAG_BIG | COWDFLAG_VERSIONED |
             (legacy.root ? uint32_t{COWDFLAG_ROOT} : 0u);
  // This is the file's own length; a child overrides it below with the parent's capacity.
  h->numSectors = static_cast<uint32_t>(params.length);
  h->grainSize = static_cast<uint32_t>(params.sparse.grainSize);
  h->rootOffset = kCowdHeaderSectors;
  h->numRootEntries = layout.numRootEntries;
  // The first free sector is the end of the metadata, where the first grain will go.
  h->freeSector = static_cast<uint32_t>(layout.metadataSectors);
  if (legacy.root) {
    // Their product is this file's capacity.
    h->cylinders = static_cast<uint32_t>(params.length);
    h->heads = 1;
    h->sectors = 1;
    h->totalCylinders = legacy.cylinders;
    h->totalHeads = legacy.heads;
    h->totalSectors = legacy.sectors;
    h->totalCapacity = legacy.capacity;
  } else {
    h->numSectors = legacy.capacity;
    h->parentGeneration = legacy.parentGeneration;
    CowdSetText(h->parentFileName, legacy.parentFileName);
  }
  h->generation = legacy.generation;
  // Starting with savedGeneration equal to generation means that SparseLegacy_UpdateConsistency
  // sees a new file as consistent.
  h->savedGeneration = legacy.generation;
  CowdSetText(h->driveType, legacy.driveType);
  h->diskNum = legacy.diskNum;
  h->numDisks = legacy.numDisks;
  h->sequenceNumber = 0;
  // Zero inputs are stored as the defaults, so a new header never holds 0 in these two fields.
  h->singleCOWDiskSize =
      legacy.singleCOWDiskSize == 0 ? kCowdDefaultMemberSize : legacy.singleCOWDiskSize;
  h->virtualHWVersion =
      legacy.virtualHWVersion == 0 ? kCowdDefaultVirtualHWVersion : legacy.virtualHWVersion;
  h->toolsVersion = legacy.toolsVersion;
}

DiskLibError SparseLegacy_ValidateCreateParams(const ExtentCreateParams *params) {
  const SparseLegacyCreateParams *legacy = params->sparse.legacy;
  const char *why = nullptr;
  if (legacy == nullptr) {
    why = "no legacy parameters";
  } else if (params->length >= kSparseCapacityLimit) {
    why = "capacity too large";
  } else if (params->sparse.grainSize == 0 || params->sparse.grainSize > kSparseMaxGrainSize) {
    why = "invalid grain size";
  } else if (strnlen(legacy->driveType, sizeof legacy->driveType) >= sizeof legacy->driveType) {
    why = "drive type too long";
  } else if (!legacy->root && (legacy->parentFileName == nullptr ||
                               strnlen(legacy->parentFileName, kCowdParentNameSize) >=
                                   kCowdParentNameSize)) {
    why = "missing or overlong parent name";
  } else if (legacy->numDisks == 0 || legacy->diskNum >= legacy->numDisks) {
    why = "member outside its set";
  } else if (!legacy->root && legacy->capacity == 0) {
    why = "child without parent capacity";
  }
  // Only the first failed rule is logged, and every failure is INVAL.
  if (why != nullptr) {
    Log_Info("DISKLIB-SPARSE: Invalid legacy create parameters: %s\n", why);
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

DiskLibError SparseLegacy_CreateFile(const ExtentCreateParams *params) {
  CowdNewLayout layout;
  // The parameters are validated before any file is made, and the layout computed here is the one
  // the writer below uses.
  if (params->fileName == nullptr || DiskLib_IsFailure(SparseLegacy_ValidateCreateParams(params)) ||
      !CowdLayout_ForCreate(*params, &layout)) {
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  return SparseUtil_CreateFile(params->fileName, [&](FileIODescriptor *fd) {
    CowdHeader h;
    CowdHeader_ForCreate(*params, layout, &h);
    AlignedBuffer hb(kCowdHeaderSize);
    CowdHeader_Encode(h, std::span<uint8_t, kCowdHeaderSize>(hb.data(), kCowdHeaderSize));
    FileIOResult fr = SparseUtil_WriteAt(fd, hb.data(), kCowdHeaderSize, 0);
    if (fr != FILEIO_SUCCESS) {
      Log_Info("DISKLIB-SPARSE: Failed to create sparse header: %d\n", static_cast<int>(fr));
      return DiskLib_MapFileIOError(fr);
    }
    // The directory at sector 4, its tables right behind it (none, and
    // every entry 0, without tables in advance).
    fr = SparseUtil_WriteDirectoryBlock(fd, kCowdHeaderSectors, layout.numRootEntries,
                                        kCowdGTSectors, layout.tableSectors != 0);
    if (fr != FILEIO_SUCCESS) {
      Log_Info("DISKLIB-SPARSE: Failed to create secondary GD: %d\n", static_cast<int>(fr));
      return DiskLib_MapFileIOError(fr);
    }
    return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
  });
}

// ---------------------------------------------------------------------------
// Reading and writing

DiskLibError SparseReadLegacyHeader(AIOMgrHandle *handle, CowdHeader *header, bool *found) {
  *found = false;
  uint64_t length = 0;
  AIOMgrResult r = AIOMgr_GetSize(handle, &length);
  if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
  // A file shorter than one header is not an error, just not a legacy file; *found stays false.
  if (length < kCowdHeaderSize) return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
  AlignedBuffer buffer(kCowdHeaderSize);
  DiskLibError err = SparseUtil_SyncIO(handle, buffer.data(), kCowdHeaderSize, 0, false);
  if (DiskLib_IsFailure(err)) return err;
  std::span<const uint8_t, kCowdHeaderSize> bytes(buffer.data(), kCowdHeaderSize);
  // Only a matching magic number leads to decoding; otherwise *header is left untouched.
  if (Endian_LoadLE32(bytes.data() + off::kMagic) == kCowdMagic) {
    CowdHeader_Decode(bytes, header);
    *found = true;
  }
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

bool Sparse_IsLegacySparse(AIOMgrHandle *handle, uint32_t *diskNum, uint32_t *numDisks) {
  CowdHeader h;
  bool found = false;
  // A read error and a missing header look the same here: both return false.
  if (DiskLib_IsFailure(SparseReadLegacyHeader(handle, &h, &found)) || !found) return false;
  if (diskNum != nullptr) *diskNum = h.diskNum;
  if (numDisks != nullptr) *numDisks = h.numDisks;
  return true;
}

bool CowdHeader_Capacity(const CowdHeader &h, uint64_t start, uint64_t *capacity) {
  bool root = (h.flags & COWDFLAG_ROOT) != 0;
  uint64_t result;
  if ((h.flags & COWDFLAG_BIG) == 0) {
    // A single-file header takes its size from the geometry when ROOT is set, and from numSectors
    // otherwise.
    result = root ? CowdProduct(h.cylinders, h.heads, h.sectors) : h.numSectors;
  } else {
    uint64_t whole = root ? h.totalCapacity : std::max(h.numSectors, h.totalCapacity);
    // A member that starts at or past the disk's end has nothing to hold.
    if (start >= whole) return false;
    // The member holds what is left of the disk from its start, at most one member size. A disk of
    // 10000 sectors, a start of 8000 and a member size of 4096 give 2000.
    result = std::min<uint64_t>(whole - start, CowdMemberSize(h));
  }
  // A capacity of 0, or one at or over kSparseCapacityLimit, is rejected.
  if (result == 0 || result >= kSparseCapacityLimit) return false;
  *capacity = result;
  return true;
}

DiskLibError CowdHeader_Validate(const CowdHeader &h, uint64_t fileSectors, uint64_t start,
                                 uint64_t *capacity, uint64_t *dirEntries, const char **reason) {
  const char *why = nullptr;
  uint64_t cap = 0;
  uint64_t needed = 0;
  // The checks run in order: grain size, capacity, directory entries, directory placement. Only
  // the first failure is reported.
  if (h.grainSize == 0 || h.grainSize > kSparseMaxGrainSize) {
    why = "Invalid grain size.";
  } else if (!CowdHeader_Capacity(h, start, &cap)) {
    why = "Capacity out of range.";
  } else {
    needed = CowdHeader_NeededRootEntries(cap, h.grainSize);
    uint64_t dirSectors = CowdCeilDiv(4 * needed, kSparseSectorSize);
    if (h.numRootEntries < needed) {
      why = "Grain directory too small for the capacity.";
    } else if (h.rootOffset < kCowdHeaderSectors || h.rootOffset > fileSectors ||
               dirSectors > fileSectors - h.rootOffset) {
      why = "Grain directory lies outside the file.";
    }
  }
  if (why != nullptr) {
    *reason = why;
    return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
  }
  if (capacity != nullptr) *capacity = cap;
  if (dirEntries != nullptr) *dirEntries = needed;
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

DiskLibError SparseLegacy_WriteHeader(AIOMgrHandle *handle, CowdHeader *header,
                                      uint64_t endOfFileSectors) {
  // The caller's header is changed too, not just the bytes that are written, and the end of file
  // is cut to 32 bits.
  header->freeSector = static_cast<uint32_t>(endOfFileSectors);
  AlignedBuffer buffer(kCowdHeaderSize);
  CowdHeader_Encode(*header, std::span<uint8_t, kCowdHeaderSize>(buffer.data(), kCowdHeaderSize));
  return SparseUtil_SyncIO(handle, buffer.data(), kCowdHeaderSize, 0, true);
}

bool SparseLegacy_UpdateConsistency(CowdHeader *h, bool problemsFound) {
  uint32_t flags = h->flags;
  uint32_t saved = h->savedGeneration;
  if (problemsFound) {
    h->flags |= COWDFLAG_INCONSISTENT;
    // Marking with generation + 1 makes savedGeneration differ from generation: generation 7 saves
    // 8.
    h->savedGeneration = h->generation + 1;
  } else if ((h->flags & COWDFLAG_INCONSISTENT) != 0 || h->savedGeneration != h->generation) {
    h->flags &= ~uint32_t{COWDFLAG_INCONSISTENT};
    h->savedGeneration = h->generation;
  }
  return flags != h->flags || saved != h->savedGeneration;
}

// ---------------------------------------------------------------------------
// Legacy information

DiskLibError SparseLegacy_GetInfo(const CowdHeader &h, ExtentLegacyInfo **out) {
  uint32_t adapter;
  // "scsi" maps to adapter 2; "ide" or an empty drive type maps to 1, and anything else is
  // refused.
  if (std::strcmp(h.driveType, "scsi") == 0) {
    adapter = 2;
  } else if (h.driveType[0] == '\0' || std::strcmp(h.driveType, "ide") == 0) {
    adapter = 1;
  } else {
    Log_Info("DISKLIB-SPARSE: Unknown drive type \"%s\" in legacy header.\n", h.driveType);
    return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
  }
  bool root = (h.flags & COWDFLAG_ROOT) != 0;
  // A name that fills its whole field was cut off: it names some other file.
  if (!root && (h.parentFileName[0] == '\0' || strlen(h.parentFileName) >= kCowdParentNameSize)) {
    Log_Info("DISKLIB-SPARSE: Legacy header names no usable parent.\n");
    return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
  }

  uint64_t capacity;
  uint32_t cylinders = 0, heads = 0, sectors = 0;
  ExtentLegacyInfo info{};
  info.generation = h.generation;
  info.toolsVersion = h.toolsVersion;
  info.virtualHWVersion = h.virtualHWVersion;
  info.adapterType = adapter;
  info.child = root ? 0 : 1;
  // A BIG header supplies the member set and the member size. Its root geometry and capacity come
  // from the total fields, and a child's capacity is the larger of its two size fields.
  if ((h.flags & COWDFLAG_BIG) != 0) {
    info.numDisks = h.numDisks;
    info.diskNum = h.diskNum;
    info.memberSize = CowdMemberSize(h);
    if (root) {
      cylinders = h.totalCylinders;
      heads = h.totalHeads;
      sectors = h.totalSectors;
      capacity = h.totalCapacity;
    } else {
      capacity = std::max(h.numSectors, h.totalCapacity);
    }
  } else {
    info.numDisks = 1;
    info.diskNum = 0;
    if (root) {
      cylinders = h.cylinders;
      heads = h.heads;
      sectors = h.sectors;
      capacity = CowdProduct(cylinders, heads, sectors);
    } else {
      capacity = h.numSectors;
    }
    // A single file is the whole disk, so its member size is its capacity.
    info.memberSize = capacity;
  }
  // A root disk's capacity may not be smaller than its geometry's product; a child has no geometry
  // to test.
  if (root && capacity < CowdProduct(cylinders, heads, sectors)) {
    Log_Info("DISKLIB-SPARSE: Legacy disk smaller than its geometry (%" PRIu64 ").\n", capacity);
    return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
  }
  info.capacity = capacity;
  if (root) {
    info.cylinders = cylinders;
    info.heads = heads;
    info.sectors = sectors;
  } else {
    info.parentGeneration = h.parentGeneration;
  }
  ExtentLegacyInfo *record = ExtentInt_NewLegacyInfo();
  *record = info;
  // Only a child carries a parent name, duplicated from the header.
  if (!root) record->parentFileName = Util_SafeStrdup(h.parentFileName);
  *out = record;
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

DiskLibError SparseLegacy_SetInfo(CowdHeader *h, const ExtentLegacyInfo *info) {
  const char *driveType;
  switch (info->adapterType) {
    case 1: driveType = "ide"; break;
    case 2: driveType = "scsi"; break;
    // Adapter 3 is stored as "scsi", with a log line.
    case 3:
      driveType = "scsi";
      Log_Info("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
      break;
    default:
      Log_Info("DISKLIB-SPARSE: Invalid adapter type for a legacy disk (%u).\n",
               info->adapterType);
      return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  bool root = (h->flags & COWDFLAG_ROOT) != 0;
  bool big = (h->flags & COWDFLAG_BIG) != 0;
  if (!root && (info->parentFileName == nullptr ||
                strnlen(info->parentFileName, kCowdParentNameSize) >= kCowdParentNameSize)) {
    Log_Info("DISKLIB-SPARSE: Parent name missing or too long for a legacy disk.\n");
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  // A single-file root has no capacity field: its geometry is its size, so
  // another product would silently resize the disk.
  if (root && !big &&
      CowdProduct(info->cylinders, info->heads, info->sectors) !=
          CowdProduct(h->cylinders, h->heads, h->sectors)) {
    Log_Info("DISKLIB-SPARSE: Geometry %u/%u/%u does not match the legacy disk's size.\n",
             info->cylinders, info->heads, info->sectors);
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }

  CowdSetText(h->driveType, driveType);
  // savedGeneration follows the new generation only if the two were equal, so an inconsistent mark
  // (saved 8 against generation 7) survives the update.
  if (h->generation == h->savedGeneration) h->savedGeneration = info->generation;
  h->generation = info->generation;
  if (root) {
    // A BIG root changes only its total geometry; a single-file root changes its own geometry,
    // which the check above kept at the same product.
    if (big) {
      h->totalCylinders = info->cylinders;
      h->totalHeads = info->heads;
      h->totalSectors = info->sectors;
    } else {
      h->cylinders = info->cylinders;
      h->heads = info->heads;
      h->sectors = info->sectors;
    }
  } else {
    h->parentGeneration = info->parentGeneration;
    CowdSetText(h->parentFileName, info->parentFileName);
  }
  h->virtualHWVersion = info->virtualHWVersion;
  h->toolsVersion = info->toolsVersion;
  return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
}

void SparseUtil_DumpLegacyHeader(const char *path, const CowdHeader &h) {
  auto ch = [&](int i) {
    // The magic number's four bytes are printed as characters, low byte first.
    return static_cast<char>((h.magicNumber >> (8 * i)) & 0xFF);
  };
  auto flag = [&](uint32_t bit, const char *word) { return (h.flags & bit) != 0 ? word : ""; };
  Log_Warning("****** Dumping legacy header of \"%s\" ******\n", path);
  Log_Warning("\tmagicNumber: %#x (%c%c%c%c)\n", h.magicNumber, ch(0), ch(1), ch(2), ch(3));
  Log_Warning("\tversion: %u\n", h.version);
  Log_Warning("\tflags: %#x : %s%s%s%s%s\n", h.flags, flag(COWDFLAG_ROOT, "ROOT "),
              flag(COWDFLAG_BIG, "BIG "), flag(COWDFLAG_VERSIONED, "VERSIONED "),
              flag(COWDFLAG_CHECKCAPABLE, "CHECKCAPABLE "),
              flag(COWDFLAG_INCONSISTENT, "INCONSISTENT"));
  Log_Warning("\tnumSectors: %u\n", h.numSectors);
  Log_Warning("\tgrainSize: %u\n", h.grainSize);
  Log_Warning("\trootOffset: %u\n", h.rootOffset);
  Log_Warning("\tnumRootEntries: %u\n", h.numRootEntries);
  Log_Warning("\tfreeSector (useless): %u\n", h.freeSector);
  // A ROOT header's geometry and a child's parent name are shown as alternatives.
  if ((h.flags & COWDFLAG_ROOT) != 0) {
    Log_Warning("\t  cylinders: %u\n", h.cylinders);
    Log_Warning("\t  heads: %u\n", h.heads);
    Log_Warning("\t  sectors: %u\n", h.sectors);
  } else {
    Log_Warning("\t  parentFileName: %s\n", h.parentFileName);
    Log_Warning("\t  parentGeneration: %u\n", h.parentGeneration);
  }
  Log_Warning("\tgeneration: %u\n", h.generation);
  Log_Warning("\tname: %s\n", h.name);
  Log_Warning("\tdescription: %s\n", h.description);
  Log_Warning("\tsavedGeneration: %u\n", h.savedGeneration);
  Log_Warning("\tdriveType: %s\n", h.driveType);
  Log_Warning("\tdiskNum: %u\n", h.diskNum);
  Log_Warning("\tnumDisks: %u\n", h.numDisks);
  Log_Warning("\ttotalCylinders: %u\n", h.totalCylinders);
  Log_Warning("\ttotalHeads: %u\n", h.totalHeads);
  Log_Warning("\ttotalSectors: %u\n", h.totalSectors);
  Log_Warning("\ttotalCapacity: %u\n", h.totalCapacity);
  Log_Warning("\tsequenceNumber: %u\n", h.sequenceNumber);
  Log_Warning("\tsingleCOWDiskSize: %u\n", h.singleCOWDiskSize);
  Log_Warning("\tvirtualHWVersion: %u\n", h.virtualHWVersion);
  Log_Warning("\ttoolsVersion: %u\n", h.toolsVersion);
  Log_Warning("****** end of legacy header dump ******\n");
}
