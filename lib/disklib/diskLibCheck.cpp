// Checking and repairing disk files: the frame's DiskLib_Check and
// DiskLib_Repair, and the sparse extent's checker slots, which pick the
// checker of the file's layout.

#include "lib/disklib/diskLibCheckInt.h"

#include <cstdlib>

#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/sparseInt.h"
#include "lib/cred/credentials.h"
#include "lib/log/log.h"

namespace {

constexpr char kFile[] = "lib/disklib/diskLibCheck";

}  // namespace

// -------------------------------------------------------- the sparse slots

DiskLibError SparseExtent_Check(Extent *e, DiskLibCheckReport *report, ExtentCheckResult **out) {
  SparseExtent *extent = SparseExtentFrom(e);
  *out = nullptr;
  // The check at Open has no report of its own; its flags are not wanted.
  DiskLibCheckReport own{};
  if (extent->legacyHeader != nullptr) {
    return LegacyChecker_Check(extent, report != nullptr ? report : &own, out);
  }
  // A hosted file is checked only when asked (DiskLib_Check): at Open the
  // extent itself steps over a grain append that a crash cut short, so a
  // crash at any write leaves a disk that opens, where the checker would
  // call the torn tail excess bytes and refuse the disk until repaired.
  if (report == nullptr) return DISKLIB_SUCCESS;
  return SparseChecker_Check(extent, report, out);
}

DiskLibError SparseExtent_Repair(Extent *e, ExtentCheckResult *result) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (result == nullptr) return DISKLIB_SUCCESS;
  bool legacy = extent->legacyHeader != nullptr;
  // A result handed back to a file of the other layout (the file was
  // replaced between check and repair) describes nothing of this one.
  if (legacy != (result->kind == EXTENT_CHECK_LEGACY)) return DISKLIB_INVAL;
  if (legacy) return LegacyChecker_Repair(extent, result);
  return SparseChecker_Repair(extent, result);
}

void SparseExtent_FreeCheckResult(ExtentCheckResult *result) {
  if (result == nullptr) return;
  if (result->kind == EXTENT_CHECK_LEGACY) {
    LegacyChecker_FreeResult(result);
  } else if (result->kind == EXTENT_CHECK_HOSTED) {
    SparseChecker_FreeResult(result);
  } else {
    RVX_NOT_REACHED(kFile);
  }
}

// --------------------------------------------------------------- the frame

void DiskLib_FreeCheckReport(DiskLibCheckReport *report) {
  if (report == nullptr) return;
  if (report->results != nullptr) kDiskChainOps.freeCheckResult(report->results);
  free(report);
}

DiskLibError DiskLib_Check(const char *path, KeyList *keys, DiskLibCheckReport **out) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  if (out == nullptr) return DISKLIB_INVAL;
  DiskLibHandle *handle = nullptr;
  DiskLibError err =
      DiskLib_Open(path, DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_READ_ONLY, keys, &handle);
  if (DiskLib_IsFailure(err)) return err;
  auto *report = static_cast<DiskLibCheckReport *>(calloc(1, sizeof(DiskLibCheckReport)));
  if (report == nullptr) RVX_PANIC_MEM(kFile);
  *out = report;
  DiskChain *chain = handle->chain;
  err = chain->ops->check(chain, report, &report->results);
  DiskLibError closeErr = DiskLib_Close(handle);
  if (DiskLib_IsFailure(closeErr)) {
    Log_Info("DISKLIB-LIB   : Failed to close disk '%s' after check: %s (%d).\n",
             Cred_MaskInText(path).c_str(),
             DiskLib_Err2Text(closeErr), static_cast<int>(closeErr));
  }
  return err;
}

DiskLibError DiskLib_Repair(const char *path, KeyList *keys, const DiskLibCheckReport *report) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  if (report == nullptr || report->results == nullptr || !report->needsRepair) {
    return DISKLIB_SUCCESS;
  }
  if (report->unrepairable) {
    Log_Info("DISKLIB-LIB   : Can't repair unrepairable disk\n");
    return DISKLIB_INVAL;
  }
  DiskLibHandle *handle = nullptr;
  DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_METADATA_ONLY, keys, &handle);
  if (DiskLib_IsFailure(err)) return err;
  DiskChain *chain = handle->chain;
  err = chain->ops->repair(chain, report->results);
  DiskLibError closeErr = DiskLib_Close(handle);
  if (DiskLib_IsFailure(closeErr)) {
    Log_Info("DISKLIB-LIB   : Failed to close disk '%s' after repair : %s (%d).\n",
             Cred_MaskInText(path).c_str(),
             DiskLib_Err2Text(closeErr), static_cast<int>(closeErr));
    // The repair's writes may not all have reached the file.
    if (DiskLib_IsSuccess(err)) err = closeErr;
  }
  return err;
}
