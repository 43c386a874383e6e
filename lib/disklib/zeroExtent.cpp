// The "Zero" extent: a stretch of the disk that reads as zeros and needs no
// storage.

#include <cstdlib>
#include <cstring>

#include "lib/disklib/doNothing.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/log/log.h"

namespace {

// The Zero extent keeps no storage and reads as zeros. Open makes a bare extent bound to
// kZeroExtentOps, and close frees it. The io step fills each read buffer with zeros; it accepts
// writes only when they are marked or found to be all zeros. Each piece is reported through
// DiskLib_Progress on the token. The ops table starts from kExtentOpsDefaults, so operations not
// set here keep their defaults.
constexpr char kFile[] = "lib/disklib/zeroExtent";

struct ZeroExtent : Extent {};

DiskLibError ZeroExtentOpen(DiskLibOpenFlags, ExtentAccess, const char *, const char *, uint64_t,
                            uint64_t, EncryptionKey *, Extent **out) {
  *out = ExtentInt_New<ZeroExtent>(&kZeroExtentOps);
  return DISKLIB_SUCCESS;
}

DiskLibError ZeroExtentClose(Extent *extent) {
  ExtentInt_Delete<ZeroExtent>(extent);
  return DISKLIB_SUCCESS;
}

DiskLibError ZeroExtentIO(Extent *, DiskChain *, IOVector *piece, CompletionToken *token) {
  DiskLibError error = DISKLIB_SUCCESS;
  if (piece->read) {
    for (uint32_t i = 0; i < piece->numEntries; i++) {
      // Entries of length zero are skipped, so their base pointer is never passed to memset.
      if (piece->entries[i].length != 0) memset(piece->entries[i].base, 0, piece->entries[i].length);
    }
  } else if (!IOV_IsZeroMarked(piece) && !IOV_IsZero(piece)) {
    // Zeros written here change nothing; other data would be lost, so the
    // write fails instead of being dropped with success.
    Log_Info("Writing to Zero extent!\n");
    error = DISKLIB_PERMISSIONS;
  }
  DiskLib_Progress(token, piece->numBytes, error);
  // The piece's result, including DISKLIB_PERMISSIONS, reaches the caller through DiskLib_Progress
  // above, not through this return value.
  return DISKLIB_ASYNC;
}

void ZeroExtentDescribeWithType(const ExtentCreateParams *, const char *, char **out) {
  *out = strdup("ZERO\n");
  if (*out == nullptr) RVX_PANIC_MEM(kFile);
}

DiskLibError ZeroExtentGetInfo(Extent *, ExtentInfo **out) {
  ExtentInfo *info = ExtentInt_NewInfo();
  info->type = EXTENT_TYPE_ZERO;
  *out = info;
  return DISKLIB_SUCCESS;
}

constexpr ExtentOps ZeroExtentOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "Zero";
  ops.open = &ZeroExtentOpen;
  ops.close = &ZeroExtentClose;
  ops.io = &ZeroExtentIO;
  ops.describeWithType = &ZeroExtentDescribeWithType;
  ops.getInfo = &ZeroExtentGetInfo;
  return ops;
}

}  // namespace

constexpr ExtentOps kZeroExtentOps = ZeroExtentOps();
