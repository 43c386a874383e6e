// The legacy layout's side of the sparse extent.

#include "lib/disklib/cowdExtent.h"

#include <new>
#include <string>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/sparseInt.h"
#include "lib/log/log.h"

namespace {

constexpr char kFile[] = "lib/disklib/cowdExtent";

DiskLibError CowdOk() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }

}  // namespace

// The header is allocated first and kept only if every step succeeds. A file with no legacy header
// fails with INVALIDDISK, just as a read failure does.
DiskLibError SparseLegacyExtent_Open(SparseExtent *extent, const char **reason) {
  auto *header = new (std::nothrow) CowdHeader();
  if (header == nullptr) RVX_PANIC_MEM(kFile);
  bool found = false;
  DiskLibError err = SparseReadLegacyHeader(extent->handle, header, &found);
  uint64_t length = 0;
  if (DiskLib_IsSuccess(err) && !found) err = DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
  if (DiskLib_IsFailure(err)) {
    *reason = "Failed to load header.";
  } else {
    AIOMgrResult r = AIOMgr_GetSize(extent->handle, &length);
    if (AIOMgr_IsFailure(r)) {
      err = DiskLib_MapAIOError(r);
      *reason = "Failed to determine file size.";
    }
  }
  uint64_t capacity = 0;
  if (DiskLib_IsSuccess(err)) {
    // The file size is passed in whole sectors; the directory entry count is not asked for.
    err = CowdHeader_Validate(*header, length / kSparseSectorSize, extent->start, &capacity,
                              nullptr, reason);
  }
  // The size the descriptor gives the extent may not exceed what the header allows.
  if (DiskLib_IsSuccess(err) && extent->numSectors > capacity) {
    err = DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
    *reason = "Size of extent in descriptor file larger than capacity.";
  }
  // On any failure the header is freed and legacyHeader stays unset.
  if (DiskLib_IsFailure(err)) {
    delete header;
    return err;
  }
  extent->legacyHeader = header;
  return CowdOk();
}

uint64_t SparseExtent_Capacity(const SparseExtent *extent) {
  // The hosted header takes precedence; an extent with neither header reports 0.
  if (extent->header != nullptr) return extent->header->capacity;
  uint64_t capacity = 0;
  if (extent->legacyHeader != nullptr) {
    // Validated at Open: the capacity exists.
    CowdHeader_Capacity(*extent->legacyHeader, extent->start, &capacity);
  }
  return capacity;
}

uint64_t SparseExtent_FirstGrainSector(const SparseExtent *extent) {
  if (extent->header != nullptr) return extent->header->overHead;
  // For a legacy file, grains may begin right behind the header.
  return kCowdHeaderSectors;
}

void SparseLegacyExtent_DirectoryShape(const SparseExtent *extent, uint32_t *entries,
                                       uint64_t *gdOffset, uint64_t *grainSize) {
  const CowdHeader &h = *extent->legacyHeader;
  // Only the entries this extent's capacity needs: a child member's
  // directory may cover its whole parent.
  *entries = static_cast<uint32_t>(
      CowdHeader_NeededRootEntries(SparseExtent_Capacity(extent), h.grainSize));
  *gdOffset = h.rootOffset;
  *grainSize = h.grainSize;
}

DiskLibError SparseLegacyExtent_WriteHeader(SparseExtent *extent) {
  return SparseLegacy_WriteHeader(extent->handle, extent->legacyHeader, extent->endOfFile);
}

void SparseLegacyExtent_AfterCheck(SparseExtent *extent, bool problemsFound) {
  // A read-only open never writes, and a hosted file has no legacy fields to update.
  if (!extent->Writable() || extent->legacyHeader == nullptr) return;
  // The header is written only when a field has changed.
  if (!SparseLegacy_UpdateConsistency(extent->legacyHeader, problemsFound)) return;
  if (DiskLib_IsFailure(SparseLegacyExtent_WriteHeader(extent))) {
    Log_Info("DISKLIB-SPARSE: Failed to write header to update consistency info\n");
  }
}

DiskLibError SparseLegacyExtent_GetLegacyInfo(Extent *e, ExtentLegacyInfo **out) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (extent->legacyHeader == nullptr) return DiskLib_MakeError(DISKLIB_NOTSUPPORTED, 0);
  ExtentLegacyInfo *info = nullptr;
  DiskLibError err = SparseLegacy_GetInfo(*extent->legacyHeader, &info);
  if (DiskLib_IsFailure(err)) return err;
  // The parent named in the header becomes the disk's parent hint: it must
  // pass the rules every parent hint passes.
  std::string parent;
  // The path that is built is discarded; only whether it passes matters, and on failure the record
  // is freed before returning.
  if (info->child && DiskLib_IsFailure(DiskChain_ParentPath(extent->path, info->parentFileName,
                                                             &parent))) {
    ExtentInt_FreeLegacyInfo(info);
    return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
  }
  *out = info;
  return CowdOk();
}

DiskLibError SparseLegacyExtent_SetLegacyInfo(Extent *e, const ExtentLegacyInfo *info) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (extent->legacyHeader == nullptr) return DiskLib_MakeError(DISKLIB_NOTSUPPORTED, 0);
  if (!extent->Writable()) return DiskLib_MakeError(DISKLIB_RDONLY, 0);
  // Changed in a copy: a refused or unwritten header leaves the one in use
  // as it was on disk.
  CowdHeader updated = *extent->legacyHeader;
  DiskLibError err = SparseLegacy_SetInfo(&updated, info);
  if (DiskLib_IsFailure(err)) return err;
  // The free sector is set from the extent's current end of file.
  err = SparseLegacy_WriteHeader(extent->handle, &updated, extent->endOfFile);
  if (DiskLib_IsSuccess(err)) *extent->legacyHeader = updated;
  return err;
}

void SparseLegacyExtent_Release(SparseExtent *extent) {
  delete extent->legacyHeader;
  extent->legacyHeader = nullptr;
}

uint64_t SparseLegacy_MetadataSectors(const ExtentCreateParams &params) {
  CowdNewLayout layout;
  // If the parameters give no layout, this returns 0 metadata sectors.
  return CowdLayout_ForCreate(params, &layout) ? layout.metadataSectors : 0;
}
