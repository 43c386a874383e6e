/*
 * Adapts the disk library to the fixed function table that the NFC disk type calls, since NFC sits
 * below the library. DiskLibNfc_HandDown registers one constant table. Its slots are either
 * DiskLib functions themselves or thin wrappers that reshape arguments. The create wrappers build
 * a zeroed DiskLibCreateParams with a create type fixed per slot. The other wrappers pass nullptr
 * for the DiskLib arguments the NFC signatures lack.
 */
#include "lib/disklib/diskLibNfc.h"

#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/nfclib/nfcDiskLib.h"

namespace {

// Instantiated once per create slot, so createRvfs, createFlat and createSparse differ only in the
// baked-in type. Every other parameter field keeps the zero from params{}.
template <uint32_t createType>
DiskLibError DiskLibNfcCreate(const NfcDiskCreateArgs *args) {
  DiskLibCreateParams params{};
  params.adapterType = args->adapterType;
  params.createType = createType;
  params.fileName = args->name;
  params.capacity = args->capacity;
  params.grainSize = args->grainSize;
  return DiskLib_Create(&params, nullptr, nullptr);
}

DiskLibError DiskLibNfcOpen(const char *name, uint32_t flags, DiskLibHandle **out) {
  return DiskLib_Open(name, flags, nullptr, out);
}
DiskLibError DiskLibNfcUnlink(const char *name) { return DiskLib_Unlink(name, nullptr); }
DiskLibError DiskLibNfcRead(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                            void *buffer) {
  return DiskLib_Read(handle, sector, count, buffer, nullptr, nullptr);
}
DiskLibError DiskLibNfcWrite(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                             const void *buffer) {
  // DiskLib_Write takes a non-const buffer, while the NFC slot hands in a const one.
  return DiskLib_Write(handle, sector, count, const_cast<void *>(buffer), nullptr, nullptr);
}
DiskLibError DiskLibNfcGetInfo(DiskLibHandle *handle, uint64_t *capacity,
                               uint64_t *backingBytes) {
  DiskLibInfo *info = nullptr;
  // capacity and backingBytes are written only on success, and the info is freed once those two
  // fields are copied.
  DiskLibError error = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(error)) {
    *capacity = info->capacity;
    *backingBytes = info->backingBytes;
    DiskLib_FreeInfo(info);
  }
  return error;
}

// The slots NFC keeps to itself (unused, the error-word readers) stay empty.
constexpr NfcDiskLibTable kDiskLibNfcOps = {
    .init = &DiskLib_Init,
    .unused = nullptr,
    .createRvfs = &DiskLibNfcCreate<DISKLIB_CREATETYPE_RVFS>,
    .createFlat = &DiskLibNfcCreate<DISKLIB_CREATETYPE_TWOGB_FLAT>,
    .createSparse = &DiskLibNfcCreate<DISKLIB_CREATETYPE_TWOGB_SPARSE>,
    .open = &DiskLibNfcOpen,
    .close = &DiskLib_Close,
    .unlink = &DiskLibNfcUnlink,
    .read = &DiskLibNfcRead,
    .write = &DiskLibNfcWrite,
    .dbGet = &DiskLib_DBGet,
    .dbSet = &DiskLib_DBSet,
    .dbGetAll = &DiskLib_DBGetAll,
    .getInfo = &DiskLibNfcGetInfo,
    .succeeded = nullptr,
    .errSys = nullptr,
    .errCode = nullptr,
};

}  // namespace

void DiskLibNfc_HandDown() { NfcDiskLib_SetOps(&kDiskLibNfcOps); }
