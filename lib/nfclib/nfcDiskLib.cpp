// The disk-library table of the NFC disk type. Slots are bound on first use,
// as the table once reached a library loaded at run time; the forwarders
// call the operations that the disk library handed down (it sits above).

#include "lib/nfclib/nfcDiskLib.h"

#include <mutex>

#include "lib/file/fileIO.h"
#include "lib/nfclib/nfcFile.h"
#include "lib/log/log.h"
#include "os/error.h"

namespace {

// The table that callers reach through NfcDiskLib_Table. NfcDiskLib_Setup allocates it once and it
// is kept for the process; it is nullptr before that. The stubs below dereference it unchecked,
// which holds because they are only reachable through its own slots.
std::atomic<NfcDiskLibTable *> gNfcDiskLibTable{nullptr};
// Makes the allocation happen once even when several threads call NfcDiskLib_Setup together.
std::once_flag gNfcDiskLibOnce;

// The disk library's operations, handed down by the disk library when it
// starts; none before that.
std::atomic<const NfcDiskLibTable *> gNfcDiskLibOps{nullptr};

// The acquire load pairs with the release store in NfcDiskLib_SetOps, so a forwarder that sees the
// pointer also sees the slots the disk library filled before handing it down.
const NfcDiskLibTable *NfcOps() { return gNfcDiskLibOps.load(std::memory_order_acquire); }

// What a forwarder answers while no disk library was handed down.
constexpr DiskLibError kNfcNoDiskLib = DISKLIB_NOINIT;

// Fails, with a log line, until a table is handed down; after that the answer is the disk
// library's own init.
bool NfcDiskLibInitFwd() {
  const NfcDiskLibTable *ops = NfcOps();
  if (ops == nullptr) {
    Log_Info("NFC: no disk library was handed down\n");
    return false;
  }
  return ops->init();
}

// The three create forwarders are bound only by NfcDiskLibCreate, since Setup leaves the create
// slots empty.
DiskLibError NfcDiskLibCreateRvfsFwd(const NfcDiskCreateArgs *args) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->createRvfs(args) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibCreateFlatFwd(const NfcDiskCreateArgs *args) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->createFlat(args) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibCreateSparseFwd(const NfcDiskCreateArgs *args) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->createSparse(args) : kNfcNoDiskLib;
}

DiskLibError NfcDiskLibOpenFwd(const char *name, uint32_t flags, DiskLibHandle **out) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->open(name, flags, out) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibCloseFwd(DiskLibHandle *handle) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->close(handle) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibUnlinkFwd(const char *name) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->unlink(name) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibReadFwd(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                               void *buffer) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->read(handle, sector, count, buffer) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibWriteFwd(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                                const void *buffer) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->write(handle, sector, count, buffer) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibDBGetFwd(DiskLibHandle *handle, const char *key, char **value) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->dbGet(handle, key, value) : kNfcNoDiskLib;
}
DiskLibError NfcDiskLibDBSetFwd(DiskLibHandle *handle, const char *key, const char *value) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->dbSet(handle, key, value) : kNfcNoDiskLib;
}
// There is no error code to return here, so nullptr stands both for no disk library and for a
// listing that failed; ReadMetaData then writes no entries.
char **NfcDiskLibDBGetAllFwd(DiskLibHandle *handle) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->dbGetAll(handle) : nullptr;
}
DiskLibError NfcDiskLibGetInfoFwd(DiskLibHandle *handle, uint64_t *capacity,
                                  uint64_t *secondWord) {
  const NfcDiskLibTable *ops = NfcOps();
  return ops != nullptr ? ops->getInfo(handle, capacity, secondWord) : kNfcNoDiskLib;
}
// These three work without the handed-down table by decoding the error word locally; for
// 0x00053000, ErrSys gives 3 and ErrCode gives 5.
bool NfcDiskLibSucceededFwd(DiskLibError error) { return DiskLib_IsSuccess(error); }
uint32_t NfcDiskLibErrSysFwd(DiskLibError error) { return (error >> 12) & 0xF; }
uint32_t NfcDiskLibErrCodeFwd(DiskLibError error) { return error >> 16; }

// The stubs: bind the slot, then call it.
DiskLibError NfcDiskLibOpen(const char *name, uint32_t flags, DiskLibHandle **out) {
  // Each stub stores its forwarder into its own slot, so later calls through the table go straight
  // to the forwarder. A second thread racing here stores the same value through the atomic store.
  // The first call is served directly.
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

// Only the allocation is done once. Every call runs init again through the table, so Setup fails
// until the disk library has handed its operations down, and it can be retried after that.
bool NfcDiskLib_Setup() {
  std::call_once(gNfcDiskLibOnce, [] {
    // Init points at its forwarder from the start; the create slots stay nullptr until
    // NfcDiskLibCreate binds them, and unused is never set.
    gNfcDiskLibTable = new NfcDiskLibTable{
        .init = &NfcDiskLibInitFwd,
        .unused = nullptr,
        .createRvfs = nullptr,
        .createFlat = nullptr,
        .createSparse = nullptr,
        .open = &NfcDiskLibOpen,
        .close = &NfcDiskLibClose,
        .unlink = &NfcDiskLibUnlink,
        .read = &NfcDiskLibRead,
        .write = &NfcDiskLibWrite,
        .dbGet = &NfcDiskLibDBGet,
        .dbSet = &NfcDiskLibDBSet,
        .dbGetAll = &NfcDiskLibDBGetAll,
        .getInfo = &NfcDiskLibGetInfo,
        .succeeded = &NfcDiskLibSucceeded,
        .errSys = &NfcDiskLibErrSys,
        .errCode = &NfcDiskLibErrCode,
    };
  });
  // Read through NfcDiskLibSlot like every other slot, since slots may be stored by other threads.
  return NfcDiskLibSlot(gNfcDiskLibTable.load()->init)();
}

// A plain load; the nfcDiskStream callers that may run before Setup check for nullptr.
NfcDiskLibTable *NfcDiskLib_Table() { return gNfcDiskLibTable; }

// The release store makes the table's contents visible before its pointer; storing nullptr sends
// every forwarder back to DISKLIB_NOINIT.
void NfcDiskLib_SetOps(const NfcDiskLibTable *ops) {
  gNfcDiskLibOps.store(ops, std::memory_order_release);
}

// Binds all three create slots on every call, then picks one. The RVFS flag wins over the flat
// flag, and with neither set the disk is sparse; flags holding both bits create through
// createRvfs.
DiskLibError NfcDiskLibCreate(uint8_t flags, const NfcDiskCreateArgs *args) {
  NfcDiskLibTable *t = gNfcDiskLibTable.load();
  NfcDiskLibBind(t->createRvfs, NfcDiskCreateFn(&NfcDiskLibCreateRvfsFwd));
  NfcDiskLibBind(t->createFlat, NfcDiskCreateFn(&NfcDiskLibCreateFlatFwd));
  NfcDiskLibBind(t->createSparse, NfcDiskCreateFn(&NfcDiskLibCreateSparseFwd));
  if (flags & kNfcFileFlagCreateRvfs) return NfcDiskLibSlot(t->createRvfs)(args);
  if (flags & kNfcFileFlagCreateFlat) return NfcDiskLibSlot(t->createFlat)(args);
  return NfcDiskLibSlot(t->createSparse)(args);
}

// Only success and failure are told apart; callers log the numeric error next to this text.
const char *NfcDiskLibErrString(DiskLibError error) {
  return DiskLib_IsSuccess(error) ? "The operation completed successfully"
                                  : "An error was detected";
}

// Three forms of an exists error count: the disk library's own code, a file-I/O code whose bits
// 12-15 carry FILEIO_FILE_EXISTS, and a system code whose upper 16 bits hold one of the platform
// numbers.
bool NfcDiskLibErrIsExists(DiskLibError error) {
  uint32_t code = DiskLib_ErrCode(error);
  if (code == DISKLIB_FILEEXISTS) return true;
  if (code == DISKLIB_FILEIO && ((error >> 12) & 0xF) == FILEIO_FILE_EXISTS) return true;
  // System errors: EEXIST, and the Windows numbers for "file exists".
  uint32_t sys = error >> 16;
  return code == DISKLIB_SYSTEM && (sys == 17 || sys == plat::kErrFileExists || sys == plat::kErrAlreadyExists);
}
