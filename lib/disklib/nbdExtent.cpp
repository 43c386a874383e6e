// The "nbd" extent kind: the remote disk of one name, opened through the
// network block device client.

#include "lib/disklib/nbdExtent.h"

#include <cstdlib>
#include <cstring>

#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/doNothing.h"  // the shared slots: RWv to the link, Poll false
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/nbdClient/nbdClient.h"
#include "lib/log/log.h"
#include "lib/cred/diskName.h"
#include "lib/public/memwipe.h"

namespace {

constexpr char kFile[] = "lib/disklib/nbdExtent";

// Extent of kind "nbd". It holds the client context from NBD_ClientOpen and the disk info the
// server returned at open. It also owns a heap copy of the open text as its name, which must be
// released through NbdExtentFreeName so that it is wiped.
struct NbdExtent : Extent {
  NBD_Context *context;
  NbdDiskInfo info;
  char *fileName;  // the remote disk name
};

// Returns a heap copy that the caller owns, or nullptr for a nullptr name. An allocation failure
// panics rather than returning, so a non-null name always yields a copy.
char *NbdExtentCopyName(const char *name) {
  if (name == nullptr) return nullptr;
  char *copy = strdup(name);
  if (copy == nullptr) RVX_PANIC_MEM(kFile);
  return copy;
}

// The name may carry a password: wiped before it is let go.
void NbdExtentFreeName(char *name) {
  if (name == nullptr) return;
  Mem_WipeFree(name, strlen(name));
}

// The open text is the remote disk name given to the client. On a client failure nothing is
// allocated, and the client and server errors are mapped by NbdExtentError. The extent is made
// only after a successful open, and takes the context, the info and its own copy of the name.
DiskLibError NbdExtentOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text, const char *,
                           uint64_t firstSector, uint64_t, EncryptionKey *dataKey,
                           Extent **out) {
  *out = nullptr;
  // The extent is always the whole remote disk, and it has no encryption.
  if (firstSector != 0 || dataKey != nullptr) RVX_NOT_IMPLEMENTED(kFile);
  if (text == nullptr) return DISKLIB_INVAL;
  NBD_Context *context = nullptr;
  NbdDiskInfo info{};
  DiskLibError serverError = 0;
  NbdError r = NBD_ClientOpen(text, 0, flags, &context, &info, &serverError);
  if (r != NBD_ERR_SUCCESS) return NbdExtentError(r, serverError);
  NbdExtent *x = ExtentInt_New<NbdExtent>(&kNbdExtentOps);
  x->context = context;
  x->info = info;
  x->fileName = NbdExtentCopyName(text);
  *out = x;
  return DISKLIB_SUCCESS;
}

// The extent is freed whatever NBD_Close returns, so the caller must not touch it after this call,
// even when an error comes back.
DiskLibError NbdExtentClose(Extent *extent) {
  NbdExtent *x = static_cast<NbdExtent *>(extent);
  DiskLibError serverError = 0;
  // Writes whose refusal only shows now were reported done: say so.
  NbdError r = NBD_Close(x->context, &serverError);
  NbdExtentFreeName(x->fileName);
  ExtentInt_Delete<NbdExtent>(x);
  return r == NBD_ERR_SUCCESS ? DISKLIB_SUCCESS : NbdExtentError(r, serverError);
}

// Runs the transfer synchronously through the client, then completes the token at once through the
// sync record. It replies DISKLIB_ASYNC because the outcome travels through the token: the full
// byte count on success, zero bytes otherwise.
DiskLibError NbdExtentIO(Extent *extent, DiskChain *, IOVector *piece, CompletionToken *token) {
  NbdExtent *x = static_cast<NbdExtent *>(extent);
  ExtentIORecord *record = DiskLinkNewSyncToken(token, piece->numBytes);
  DiskLibError serverError = 0;
  NbdError r;
  if (piece->read) {
    r = NBD_ReadV(x->context, piece->startSector, piece->entries, piece->numEntries,
                  &serverError);
  } else if (IOV_IsZeroMarked(piece)) {
    // Sectors without a buffer are zeros the server must store.
    IOVector *zeros = IOV_Duplicate(piece);
    // The duplicate gets its buffers from DiskLibInt_ZeroIovInit and is freed as soon as the write
    // returns.
    DiskLibInt_ZeroIovInit(zeros);
    r = NBD_WriteV(x->context, piece->startSector, zeros->entries, zeros->numEntries,
                   &serverError);
    IOV_Free(zeros);
  } else {
    r = NBD_WriteV(x->context, piece->startSector, piece->entries, piece->numEntries,
                   &serverError);
  }
  AIOMgrResult result = NbdExtentIOResult(r, serverError);
  DiskLinkFreeSyncToken(record, 0, r == NBD_ERR_SUCCESS ? piece->numBytes : 0, result);
  return DISKLIB_ASYNC;
}

// The info gets its own copy of the name, so freeing the info leaves the extent's name in place.
// backingSize is the server's size, while legacy capacity uses the server's capacity.
DiskLibError NbdExtentGetInfo(Extent *extent, ExtentInfo **out) {
  NbdExtent *x = static_cast<NbdExtent *>(extent);
  ExtentInfo *info = ExtentInt_NewInfo();
  info->fileName = NbdExtentCopyName(x->fileName);
  info->backingSize = x->info.size;
  info->type = EXTENT_TYPE_NBD;
  *out = info;
  return DISKLIB_SUCCESS;
}

DiskLibError NbdExtentSetFileName(Extent *extent, const ExtentInfo *info) {
  NbdExtent *x = static_cast<NbdExtent *>(extent);
  // The old name is wiped first. A null info or a null name leaves the extent with no name.
  NbdExtentFreeName(x->fileName);
  x->fileName = NbdExtentCopyName(info != nullptr ? info->fileName : nullptr);
  return DISKLIB_SUCCESS;
}

// Geometry comes from the server's info. The other fields are fixed values for a single-member
// disk whose member size equals its capacity.
DiskLibError NbdExtentGetLegacyInfo(Extent *extent, ExtentLegacyInfo **out) {
  NbdExtent *x = static_cast<NbdExtent *>(extent);
  ExtentLegacyInfo *legacy = ExtentInt_NewLegacyInfo();
  legacy->numDisks = 1;
  legacy->diskNum = 0;
  legacy->capacity = x->info.capacity;
  legacy->memberSize = x->info.capacity;
  legacy->generation = 1;
  legacy->toolsVersion = 1;
  legacy->virtualHWVersion = 4;
  legacy->adapterType = 2;  // buslogic
  legacy->child = 0;
  legacy->cylinders = x->info.cylinders;
  legacy->heads = x->info.heads;
  legacy->sectors = x->info.sectors;
  *out = legacy;
  return DISKLIB_SUCCESS;
}

constexpr ExtentOps NbdExtentMakeOps() {
  // Starts from the defaults, so every slot not set here keeps its default behaviour.
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "nbd";
  ops.open = &NbdExtentOpen;
  ops.close = &NbdExtentClose;
  ops.io = &NbdExtentIO;
  ops.getInfo = &NbdExtentGetInfo;
  ops.setFileName = &NbdExtentSetFileName;
  ops.getLegacyInfo = &NbdExtentGetLegacyInfo;
  return ops;
}

}  // namespace

constexpr ExtentOps kNbdExtentOps = NbdExtentMakeOps();

bool NbdExtent_IsNbdPath(const char *path) { return path != nullptr && DiskName_IsRemote(path); }

// A server-side disk library failure that arrives as NBD_ERR_DISKLIB is passed on unchanged. Any
// other client error becomes DISKLIB_NBD, with the client code as its detail.
DiskLibError NbdExtentError(int32_t nbdError, DiskLibError serverError) {
  if (nbdError == NBD_ERR_SUCCESS) return DISKLIB_SUCCESS;
  if (nbdError == NBD_ERR_DISKLIB && DiskLib_IsFailure(serverError)) return serverError;
  return DiskLib_MakeError(DISKLIB_NBD, static_cast<uint32_t>(nbdError));
}

// Success maps to 0. A server error whose code is IOMGR, and whose value shifted right by 8 is an
// I/O manager failure, passes that shifted value on. Anything else becomes the client code times
// 16 plus AIOMGR_KIND_REMOTE; for example, code 3 gives 48 + AIOMGR_KIND_REMOTE.
AIOMgrResult NbdExtentIOResult(int32_t nbdError, DiskLibError serverError) {
  if (nbdError == NBD_ERR_SUCCESS) return 0;
  if (nbdError == NBD_ERR_DISKLIB && DiskLib_ErrCode(serverError) == DISKLIB_IOMGR &&
      AIOMgr_IsFailure(serverError >> 8)) {
    return serverError >> 8;
  }
  return static_cast<uint32_t>(nbdError) * 16 + AIOMGR_KIND_REMOTE;
}
