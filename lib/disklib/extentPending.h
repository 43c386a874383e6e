// The table of an extent kind whose code is not part of the library yet:
// it refuses to open and to be created, with a clear message. Each such
// kind has a small file of its own (pending*Extent.cpp) that goes away when
// the kind brings its own table.
#pragma once

#include "lib/disklib/doNothing.h"
#include "lib/disklib/extent.h"
#include "lib/log/log.h"

template <const char *Name>
DiskLibError PendingExtentOpen(DiskLibOpenFlags, ExtentAccess, const char *, const char *,
                               uint64_t, uint64_t, EncryptionKey *, Extent **) {
  Log_Info("DISKLIB-LIB   : Extents of kind \"%s\" are not supported by this version.\n", Name);
  return DISKLIB_NOTSUPPORTED;
}

inline DiskLibError PendingExtentValidateCreate(const ExtentCreateParams *) {
  return DISKLIB_NOTSUPPORTED;
}

template <const char *Name>
constexpr ExtentOps PendingExtentOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = Name;
  ops.open = &PendingExtentOpen<Name>;
  ops.validateCreateParams = &PendingExtentValidateCreate;
  return ops;
}
