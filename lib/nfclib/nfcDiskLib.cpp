// The disk-library table of the NFC disk type. Slots are bound on first use,
// as the table once reached a library loaded at run time; the forwarders
// call this build's disk library directly.

#include "lib/nfclib/nfcDiskLib.h"

#include <mutex>

#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/file/fileIO.h"
#include "lib/nfclib/nfcFile.h"
#include "platform/os/error.h"

namespace {

std::atomic<NfcDiskLibTable *> gNfcDiskLibTable{nullptr};
std::once_flag gNfcDiskLibOnce;

bool NfcDiskLibInitFwd() { return DiskLib_Init(); }

DiskLibError NfcDiskLibCreateType(uint32_t createType, const NfcDiskCreateArgs *args) {
  DiskLibCreateParams params{};
  params.adapterType = args->adapterType;
  params.createType = createType;
  params.fileName = args->name;
  params.capacity = args->capacity;
  params.grainSize = args->grainSize;
  return DiskLib_Create(&params, nullptr, nullptr);
}

DiskLibError NfcDiskLibCreateRvfsFwd(const NfcDiskCreateArgs *args) {
  return NfcDiskLibCreateType(DISKLIB_CREATETYPE_RVFS, args);
}
DiskLibError NfcDiskLibCreateFlatFwd(const NfcDiskCreateArgs *args) {
  return NfcDiskLibCreateType(DISKLIB_CREATETYPE_TWOGB_FLAT, args);
}
DiskLibError NfcDiskLibCreateSparseFwd(const NfcDiskCreateArgs *args) {
  return NfcDiskLibCreateType(DISKLIB_CREATETYPE_TWOGB_SPARSE, args);
}

DiskLibError NfcDiskLibOpenFwd(const char *name, uint32_t flags, DiskLibHandle **out) {
  return DiskLib_Open(name, flags, nullptr, out);
}
DiskLibError NfcDiskLibCloseFwd(DiskLibHandle *handle) { return DiskLib_Close(handle); }
DiskLibError NfcDiskLibUnlinkFwd(const char *name) { return DiskLib_Unlink(name, nullptr); }
DiskLibError NfcDiskLibReadFwd(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                               void *buffer) {
  return DiskLib_Read(handle, sector, count, buffer, nullptr, nullptr);
}
DiskLibError NfcDiskLibWriteFwd(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                                const void *buffer) {
  return DiskLib_Write(handle, sector, count, const_cast<void *>(buffer), nullptr, nullptr);
}
DiskLibError NfcDiskLibDBGetFwd(DiskLibHandle *handle, const char *key, char **value) {
  return DiskLib_DBGet(handle, key, value);
}
DiskLibError NfcDiskLibDBSetFwd(DiskLibHandle *handle, const char *key, const char *value) {
  return DiskLib_DBSet(handle, key, value);
}
char **NfcDiskLibDBGetAllFwd(DiskLibHandle *handle) { return DiskLib_DBGetAll(handle); }
DiskLibError NfcDiskLibGetInfoFwd(DiskLibHandle *handle, uint64_t *capacity,
                                  uint64_t *secondWord) {
  DiskLibInfo *info = nullptr;
  DiskLibError error = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(error)) {
    *capacity = info->capacity;
    *secondWord = info->backingBytes;
    DiskLib_FreeInfo(info);
  }
  return error;
}
bool NfcDiskLibSucceededFwd(DiskLibError error) { return DiskLib_IsSuccess(error); }
uint32_t NfcDiskLibErrSysFwd(DiskLibError error) { return (error >> 12) & 0xF; }
uint32_t NfcDiskLibErrCodeFwd(DiskLibError error) { return error >> 16; }

// The stubs: bind the slot, then call it.
DiskLibError NfcDiskLibOpen(const char *name, uint32_t flags, DiskLibHandle **out) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->open, &NfcDiskLibOpenFwd);
  return NfcDiskLibOpenFwd(name, flags, out);
}
DiskLibError NfcDiskLibClose(DiskLibHandle *handle) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->close, &NfcDiskLibCloseFwd);
  return NfcDiskLibCloseFwd(handle);
}
DiskLibError NfcDiskLibUnlink(const char *name) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->unlink, &NfcDiskLibUnlinkFwd);
  return NfcDiskLibUnlinkFwd(name);
}
DiskLibError NfcDiskLibRead(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                            void *buffer) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->read, &NfcDiskLibReadFwd);
  return NfcDiskLibReadFwd(handle, sector, count, buffer);
}
DiskLibError NfcDiskLibWrite(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                             const void *buffer) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->write, &NfcDiskLibWriteFwd);
  return NfcDiskLibWriteFwd(handle, sector, count, buffer);
}
DiskLibError NfcDiskLibDBGet(DiskLibHandle *handle, const char *key, char **value) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->dbGet, &NfcDiskLibDBGetFwd);
  return NfcDiskLibDBGetFwd(handle, key, value);
}
DiskLibError NfcDiskLibDBSet(DiskLibHandle *handle, const char *key, const char *value) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->dbSet, &NfcDiskLibDBSetFwd);
  return NfcDiskLibDBSetFwd(handle, key, value);
}
char **NfcDiskLibDBGetAll(DiskLibHandle *handle) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->dbGetAll, &NfcDiskLibDBGetAllFwd);
  return NfcDiskLibDBGetAllFwd(handle);
}
DiskLibError NfcDiskLibGetInfo(DiskLibHandle *handle, uint64_t *capacity, uint64_t *second) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->getInfo, &NfcDiskLibGetInfoFwd);
  return NfcDiskLibGetInfoFwd(handle, capacity, second);
}
bool NfcDiskLibSucceeded(DiskLibError error) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->succeeded, &NfcDiskLibSucceededFwd);
  return NfcDiskLibSucceededFwd(error);
}
uint32_t NfcDiskLibErrSys(DiskLibError error) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->errSys, &NfcDiskLibErrSysFwd);
  return NfcDiskLibErrSysFwd(error);
}
uint32_t NfcDiskLibErrCode(DiskLibError error) {
  NfcDiskLibBind(gNfcDiskLibTable.load()->errCode, &NfcDiskLibErrCodeFwd);
  return NfcDiskLibErrCodeFwd(error);
}

}  // namespace

bool NfcDiskLib_Setup() {
  std::call_once(gNfcDiskLibOnce, [] {
    gNfcDiskLibTable = new NfcDiskLibTable{
        &NfcDiskLibInitFwd, nullptr,           nullptr,           nullptr,
        nullptr,            &NfcDiskLibOpen,   &NfcDiskLibClose,  &NfcDiskLibUnlink,
        &NfcDiskLibRead,    &NfcDiskLibWrite,  &NfcDiskLibDBGet,  &NfcDiskLibDBSet,
        &NfcDiskLibDBGetAll, &NfcDiskLibGetInfo, &NfcDiskLibSucceeded, &NfcDiskLibErrSys,
        &NfcDiskLibErrCode};
  });
  return NfcDiskLibSlot(gNfcDiskLibTable.load()->init)();
}

NfcDiskLibTable *NfcDiskLib_Table() { return gNfcDiskLibTable; }

DiskLibError NfcDiskLibCreate(uint8_t flags, const NfcDiskCreateArgs *args) {
  NfcDiskLibTable *t = gNfcDiskLibTable.load();
  NfcDiskLibBind(t->createRvfs, NfcDiskCreateFn(&NfcDiskLibCreateRvfsFwd));
  NfcDiskLibBind(t->createFlat, NfcDiskCreateFn(&NfcDiskLibCreateFlatFwd));
  NfcDiskLibBind(t->createSparse, NfcDiskCreateFn(&NfcDiskLibCreateSparseFwd));
  if (flags & kNfcFileFlagCreateRvfs) return NfcDiskLibSlot(t->createRvfs)(args);
  if (flags & kNfcFileFlagCreateFlat) return NfcDiskLibSlot(t->createFlat)(args);
  return NfcDiskLibSlot(t->createSparse)(args);
}

const char *NfcDiskLibErrString(DiskLibError error) {
  return DiskLib_IsSuccess(error) ? "The operation completed successfully"
                                  : "An error was detected";
}

bool NfcDiskLibErrIsExists(DiskLibError error) {
  uint32_t code = DiskLib_ErrCode(error);
  if (code == DISKLIB_FILEEXISTS) return true;
  if (code == DISKLIB_FILEIO && ((error >> 12) & 0xF) == FILEIO_FILE_EXISTS) return true;
  // System errors: EEXIST, and the Windows numbers for "file exists".
  uint32_t sys = error >> 16;
  return code == DISKLIB_SYSTEM && (sys == 17 || sys == plat::kErrFileExists || sys == plat::kErrAlreadyExists);
}
