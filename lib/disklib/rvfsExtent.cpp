// The extent kinds of the server cluster file system, which this library
// does not support: they refuse to open and to be created.

#include "lib/disklib/doNothing.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/log/log.h"

namespace {

DiskLibError RvfsExtentOpen(DiskLibOpenFlags, ExtentAccess, const char *, const char *, uint64_t,
                            uint64_t, EncryptionKey *, Extent **) {
  Log_Warning("RvfsExtentOpen: Rvfs not supported on this product.\n");
  return DISKLIB_NOTSUPPORTED;
}

DiskLibError RvfsExtentValidateCreate(const ExtentCreateParams *) { return DISKLIB_NOTSUPPORTED; }

// No extent of these kinds ever opens, so the slots that need one stay empty.
constexpr ExtentOps RvfsExtentOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "rvfs";
  ops.open = &RvfsExtentOpen;
  ops.rwv = nullptr;
  ops.validateCreateParams = &RvfsExtentValidateCreate;
  ops.describeWithType = nullptr;
  ops.setFileName = nullptr;
  ops.poll = nullptr;
  ops.ioModeDone = nullptr;
  ops.countAllocated = nullptr;
  return ops;
}

}  // namespace

constexpr ExtentOps kRvfsExtentOps = RvfsExtentOps();
constexpr ExtentOps kRvfsSparseExtentOps = RvfsExtentOps();
