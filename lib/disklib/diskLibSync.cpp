/*
 * Makes a disk's acknowledged writes durable by walking every link of the handle's chain from the
 * top, and every extent of each link. A sparse extent flushes its held-back grain tables before
 * its file is synced. A flat extent syncs its I/O handle. Extents of other kinds are passed over.
 */
#include "lib/disklib/diskLibSync.h"
#include "lib/disklib/diskLibFrameInt.h"

#include "lib/disklib/diskLib.h"
#include "lib/disklib/flatExtent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/sparseInt.h"

namespace {

DiskLibError DiskLibSyncFile(AIOMgrHandle *file) {
  // An extent with no open file has nothing to sync and counts as success.
  if (file == nullptr) return DiskLib_MakeError(DISKLIB_SUCCESS, 0);
  AIOMgrResult r = AIOMgr_Sync(file);
  return !AIOMgr_IsFailure(r) ? DiskLib_MakeError(DISKLIB_SUCCESS, 0)
                             : DiskLib_MakeError(DISKLIB_IOMGR, r);
}

}  // namespace

DiskLibError DiskLib_Sync(DiskLibHandle *handle) {
  if (handle == nullptr || handle->chain == nullptr) return DiskLib_MakeError(DISKLIB_INVAL, 0);
  DiskLibError first = DiskLib_WaitIo(handle);
  auto note = [&first](DiskLibError e) {
    // Keeps only the first failure, starting from DiskLib_WaitIo's result; the loop still syncs
    // the remaining files.
    if (DiskLib_IsSuccess(first) && DiskLib_IsFailure(e)) first = e;
  };
  for (DiskChainNode *node = handle->chain->top; node != nullptr; node = node->next) {
    for (DiskLinkExtent *rec = node->link ? node->link->extents : nullptr; rec != nullptr;
         rec = rec->next) {
      Extent *extent = rec->extent;
      if (extent == nullptr) continue;
      if (extent->ops == &kSparseExtentOps) {
        SparseExtent *sparse = SparseExtentFrom(extent);
        // Tables first, then the file: a table on disk must never point at
        // grains that are not yet stable, and the sync covers both.
        if (sparse->md) note(SparseGT_Flush(sparse, true));
        note(DiskLibSyncFile(sparse->handle));
      } else if (extent->ops == &kFlatExtentOps) {
        note(DiskLibSyncFile(FlatExtent_IOHandle(extent)));
      }
    }
  }
  return first;
}
