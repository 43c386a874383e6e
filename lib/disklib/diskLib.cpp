// The disk library's frame: start and stop, the open-handle list, open and
// close, and the read/write road with its request pool, synchronous
// waiting, statistics and trace.

#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/blklstExtent.h"
#include "lib/disklib/devCreate.h"
#include "lib/disklib/dataCache.h"
#include "lib/disklib/diskLibNfc.h"
#include "lib/cred/credentials.h"
#include "lib/misc/syncMutex.h"
#include "lib/config/config.h"
#include "lib/log/log.h"
#include "lib/user/util.h"
#include "os/sleep.h"
#include "lib/public/sector.h"

namespace {

constexpr char kFile[] = "lib/disklib/diskLib";
constexpr uint32_t kStatsEvery = 50000;

// Starts (successful or not yet undone) not matched by an Exit.
std::atomic<int> gInitCount{0};
bool gOptionsCopied = false;
SyncMutex gListLock;
DiskLibHandle *gHandles = nullptr;  // newest first
std::atomic<uint32_t> gIoId{0};
std::atomic<uint32_t> gCompleted{0};

bool DiskLibIsInitialized() { return gInitCount.load() > 0; }

std::string DiskLibMasked(const char *path) {
  return path != nullptr ? Cred_MaskInText(path) : std::string("(null)");
}

void DiskLibLockList() {
  if (!SyncMutex_Lock(&gListLock)) RVX_NOT_IMPLEMENTED(kFile);
}

// Takes handle off the list; false when it was not on it.
bool DiskLibUnlinkHandle(DiskLibHandle *handle) {
  bool found = false;
  DiskLibLockList();
  for (DiskLibHandle **p = &gHandles; *p != nullptr; p = &(*p)->next) {
    if (*p == handle) {
      *p = handle->next;
      handle->next = nullptr;
      found = true;
      break;
    }
  }
  SyncMutex_Unlock(&gListLock);
  return found;
}

// Completions that the I/O managers have not delivered yet would run into
// a freed handle: wait for them before the handle goes.
void DiskLibDrain(DiskLibHandle *handle) {
  // Through the data cache, which may hold completions back.
  DataCache_Poll(handle);
  while (handle->pending.load() != 0) {
    plat::SleepMs(1);
    DataCache_Poll(handle);
  }
}

// A caller's vector must say the same thing three ways: its sectors, its
// bytes and its entries. The link checks the sectors against the disk and
// its extents but moves the bytes, so a vector with more bytes than sectors
// would carry data past the checked range, into a neighbouring extent.
bool DiskLibIsWellFormed(const IOVector *iov) {
  if (iov->numSectors > UINT64_MAX / kDiskSectorSize || iov->numBytes != iov->numSectors * kDiskSectorSize) {
    return false;
  }
  if (IOV_IsZeroMarked(iov)) return true;  // sectors without a buffer
  if (iov->numEntries > 0 && iov->entries == nullptr) return false;
  uint64_t held = 0;
  for (uint32_t i = 0; i < iov->numEntries && held < iov->numBytes; i++) {
    held += iov->entries[i].length;
  }
  return held >= iov->numBytes;
}

void DiskLibIoCompletion(void *data, DiskLibError error) {
  DiskLib_IoComplete(static_cast<DiskLibRequest *>(data), error);
}

void DiskLibDumpIov(const IOVector *iov) {
  Log_Info("DISKLIB-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
  Log_Warning("###### dumping %s ######\n", "iov");
  Log_Warning(" %s : %s\n", "iov", iov->read ? "READ" : "WRITE");
  Log_Warning(" %s : startSector = %" PRIu64 "\n", "iov", iov->startSector);
  Log_Warning(" %s : numSectors = %" PRIu64 "\n", "iov", iov->numSectors);
  Log_Warning(" %s : numBytes = %" PRIu64 "\n", "iov", iov->numBytes);
  Log_Warning(" %s : numEntries = %d\n", "iov", static_cast<int>(iov->numEntries));
  for (uint32_t i = 0; i < iov->numEntries; i++) {
    Log_Warning(" %s : entries[%d].iov_base = %p\n", "iov", static_cast<int>(i),
                iov->entries[i].base);
    Log_Warning(" %s : entries[%d].iov_len  = %d\n", "iov", static_cast<int>(i),
                static_cast<int>(iov->entries[i].length));
  }
  Log_Warning("###### end of dump ######\n");
}

// A synchronous request returns only when it is complete: the request
// writes its result into the caller's cell, and the caller's buffers are in
// use until then. Transfers that stay pending are polled for until they
// complete.
DiskLibError DiskLibWaitSync(DiskLibHandle *handle, std::atomic<DiskLibError> *status,
                             const IOVector *iov) {
  DiskLib_WaitIo(handle);
  if (status->load() != DISKLIB_ASYNC) return status->load();
  DiskLibDumpIov(iov);
  while (status->load() == DISKLIB_ASYNC) {
    plat::SleepMs(1);
    DiskLib_WaitIo(handle);
  }
  return status->load();
}

void DiskLibReleaseHandle(DiskLibHandle *handle) {
  if (handle->dataCache != nullptr) DataCache_Exit(handle);
  PoolCtx_Destroy(&handle->requestPool);
}

void DiskLibTraceHex(const uint8_t *sector) {
  for (int line = 0; line < 32; line++) {
    const uint8_t *p = sector + line * 16;
    char hex[16 * 3 + 1];
    char text[16 + 1];
    for (int i = 0; i < 16; i++) {
      snprintf(hex + i * 3, 4, "%02x ", p[i]);
      text[i] = p[i] < 32 || p[i] >= 127 ? '.' : static_cast<char>(p[i]);
    }
    text[16] = '\0';
    Log_Info("DISKLIB-LIB   : %s%s\n", hex, text);
  }
}

}  // namespace

// ------------------------------------------------------------ start, stop

bool DiskLib_Init() {
  DiskLibNfc_HandDown();  // the NFC disk type sits below and reaches us through it
  Config_HandDownReaders();  // the key locator and messages read settings through it
  BlklstExtent_RegisterErrorTexts();  // the base names block-list failures through it
  if (gInitCount.fetch_add(1) > 0) return true;
  if (!gOptionsCopied) {
    DiskLib_InitOptions();
    gOptionsCopied = true;
  }
  if (!SyncMutex_Init(&gListLock, nullptr)) {
    // Nothing started: the next Init tries again from the beginning.
    gInitCount.fetch_sub(1);
    return false;
  }
  bool ok = AIOMgr_Init();
  DiskLibInt_InitZeroBuffer();
  DiskLib_InitCreateTypes();
  if (!ok) {
    AIOMgr_Exit();
    SyncMutex_Destroy(&gListLock);
    gInitCount.fetch_sub(1);
    return false;
  }
  return true;
}

void DiskLib_Exit() {
  if (gInitCount.load() == 0) {
    Log_Warning("DiskLib_Exit called on uninitialized DiskLib\n");
    return;
  }
  if (gInitCount.fetch_sub(1) > 1) return;
  for (;;) {
    DiskLibLockList();
    DiskLibHandle *handle = gHandles;
    if (handle != nullptr) {
      gHandles = handle->next;
      handle->next = nullptr;
    }
    SyncMutex_Unlock(&gListLock);
    if (handle == nullptr) break;
    DiskLibDrain(handle);
    DiskLibReleaseHandle(handle);
    DiskChain *chain = handle->chain;
    DiskLibError err = chain->ops->close(chain);
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-LIB   : Failed to close a disk: %s (%d).\n", DiskLib_Err2Text(err),
               static_cast<int>(err));
    }
  }
  AIOMgr_Exit();
  SyncMutex_Destroy(&gListLock);
}

// ---------------------------------------------------------- handle list

bool DiskLib_IsInitialized() { return DiskLibIsInitialized(); }

bool DiskLib_IsOpenHandle(DiskLibHandle *handle) {
  if (!DiskLibIsInitialized() || handle == nullptr) return false;
  bool found = false;
  DiskLibLockList();
  for (DiskLibHandle *h = gHandles; h != nullptr; h = h->next) {
    if (h == handle) {
      found = true;
      break;
    }
  }
  SyncMutex_Unlock(&gListLock);
  return found;
}

void DiskLib_AddHandle(DiskLibHandle *handle) {
  DiskLibLockList();
  handle->next = gHandles;
  gHandles = handle;
  SyncMutex_Unlock(&gListLock);
}

void DiskLib_RemoveHandle(DiskLibHandle *handle) {
  if (!DiskLibUnlinkHandle(handle)) RVX_NOT_REACHED(kFile);
}

void DiskLib_FreeHandle(DiskLibHandle *handle) { DiskLibReleaseHandle(handle); }

// ------------------------------------------------------------ open, close

DiskLibError DiskLib_Open(const char *path, DiskLibOpenFlags flags, KeyList *keys,
                          DiskLibHandle **out) {
  if (!DiskLibIsInitialized()) return DISKLIB_NOINIT;
  DiskLibError err = DISKLIB_INVAL;
  if (path != nullptr && out != nullptr) {
    if (flags & DISKLIB_OPEN_METADATA_ONLY) flags |= DISKLIB_OPEN_BUFFERED;
    DiskChain *chain = nullptr;
    err = kDiskChainOps.open(path, flags, sizeof(DiskLibHandle), keys, &chain);
    if (DiskLib_IsSuccess(err)) {
      auto *handle = new (chain->upper) DiskLibHandle();
      handle->chain = chain;
      handle->openFlags = flags;
      PoolCtx_Init(&handle->requestPool, sizeof(DiskLibRequest));
      DiskLib_AddHandle(handle);
      if (!(flags & DISKLIB_OPEN_METADATA_ONLY)) {
        // A partitioned-device disk shows the drive's sectors only while
        // the drive's partitions are those it was made with.
        err = DevCreate_VerifyPartitions(handle);
        if (DiskLib_IsFailure(err)) {
          Log_Info("DISKLIB-LIB   : Sanity check failed!\n");
          DiskLib_Close(handle);
        } else if (gDiskLibOptions.dataCacheMaxSize != 0) {
          // Without a cache (bad parameters) the disk still works.
          DataCache_Init(handle, DataCache_ParamsFromOptions(gDiskLibOptions));
        }
      }
      if (DiskLib_IsSuccess(err)) {
        *out = handle;
        if (!(flags & DISKLIB_OPEN_METADATA_ONLY)) {
          Log_Info("DISKLIB-LIB   : Opened \"%s\" (flags %#x).\n", DiskLibMasked(path).c_str(),
                   flags);
        }
        return DISKLIB_SUCCESS;
      }
    }
  }
  Log_Info("DISKLIB-LIB   : Failed to open '%s' with flags %#x (%s).\n",
           DiskLibMasked(path).c_str(), flags, DiskLib_Err2Text(err));
  return err;
}

DiskLibError DiskLib_Close(DiskLibHandle *handle) {
  if (!DiskLibIsInitialized()) return DISKLIB_NOINIT;
  if (!DiskLib_IsOpenHandle(handle)) return DISKLIB_INVAL;
  DiskLibDrain(handle);
  DiskLibReleaseHandle(handle);
  DiskLib_RemoveHandle(handle);
  DiskChain *chain = handle->chain;
  DiskLibError err = chain->ops->close(chain);  // frees the handle too
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LIB   : Failed to close handle \"%p\".\n", static_cast<void *>(handle));
  }
  return err;
}

// ------------------------------------------------------- read/write road

DiskLibError DiskLib_ReadWriteV(DiskLibHandle *handle, IOVector *iov, DiskLibCompletion completion,
                                void *data) {
  uint32_t ioId = gIoId.fetch_add(1) + 1;
  DiskLibError result;
  if (!DiskLibIsInitialized()) {
    result = DISKLIB_NOINIT;
  } else if (iov == nullptr || !DiskLib_IsOpenHandle(handle)) {
    // A closed handle is refused here instead of being used after its end.
    result = DISKLIB_INVAL;
  } else if (iov->numSectors == 0) {
    result = DISKLIB_SUCCESS;
  } else if (!DiskLibIsWellFormed(iov)) {
    result = DISKLIB_INVAL;
  } else {
    std::atomic<DiskLibError> status{DISKLIB_ASYNC};
    // Every field is set below: no need to clear the 2 KiB of inline room.
    auto *request = new (PoolCtx_Alloc(&handle->requestPool)) DiskLibRequest;
    request->completion = completion;
    request->data = data;
    request->handle = handle;
    request->ioId = ioId;
    request->status = completion != nullptr ? nullptr : &status;
    IOV_DuplicateInto(iov, kDiskLibRequestInlineEntries, request->inlineEntries, &request->iov);
    DiskLib_ProgressInit(&request->token, &DiskLibIoCompletion, request, request->iov.numBytes);
    handle->pending.fetch_add(1);
    DiskChain *chain = handle->chain;
    DiskLibError r = handle->dataCache != nullptr
                         ? DataCache_RWv(handle, &request->iov, &request->token)
                         : chain->ops->rwv(chain, &request->iov, &request->token);
    if (r != DISKLIB_ASYNC) {
      // Answered inline without the token: the request ends here.
      DiskLib_IoDone(&request->iov, r, ioId);
      PoolCtx_Free(request);
      handle->pending.fetch_sub(1);
      result = r;
    } else if (completion != nullptr) {
      return DISKLIB_ASYNC;
    } else {
      result = DiskLibWaitSync(handle, &status, iov);
    }
  }
  if (completion != nullptr) {
    completion(data, result);
    return DISKLIB_ASYNC;
  }
  return result;
}

namespace {

DiskLibError DiskLibReadWrite(DiskLibHandle *handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, DiskLibCompletion completion, void *data, bool read) {
  DiskLibError result;
  if (!DiskLibIsInitialized()) {
    result = DISKLIB_NOINIT;
  } else if (buffer == nullptr || numSectors > UINT32_MAX / kDiskSectorSize) {
    // One buffer is one vector entry, which holds less than 4 GiB.
    result = DISKLIB_INVAL;
  } else {
    IOVector iov;
    IOVEntry entry;
    IOV_InitSingle(&iov, &entry, startSector, numSectors, kDiskSectorSize, buffer, read);
    return DiskLib_ReadWriteV(handle, &iov, completion, data);
  }
  if (completion != nullptr) {
    completion(data, result);
    return DISKLIB_ASYNC;
  }
  return result;
}

}  // namespace

DiskLibError DiskLib_Read(DiskLibHandle *handle, uint64_t startSector, uint64_t numSectors,
                          void *buffer, DiskLibCompletion completion, void *data) {
  return DiskLibReadWrite(handle, startSector, numSectors, buffer, completion, data, true);
}

DiskLibError DiskLib_Write(DiskLibHandle *handle, uint64_t startSector, uint64_t numSectors,
                           void *buffer, DiskLibCompletion completion, void *data) {
  return DiskLibReadWrite(handle, startSector, numSectors, buffer, completion, data, false);
}

DiskLibError DiskLib_WaitIo(DiskLibHandle *handle) {
  if (!DiskLib_IsOpenHandle(handle)) return DISKLIB_INVAL;
  DataCache_Poll(handle);
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLib_SetIoMode(DiskLibHandle *handle, uint32_t mode) {
  if (!DiskLibIsInitialized()) return DISKLIB_NOINIT;
  if (!DiskLib_IsOpenHandle(handle) || mode > 3) return DISKLIB_INVAL;
  return handle->chain->ops->setIoMode(handle->chain, mode);
}

// -------------------------------------------------------------- completion

void DiskLib_IoDone(IOVector *iov, DiskLibError error, uint32_t ioId) {
  DiskLib_TraceIo(iov);
  free(iov->allocEntries);
  iov->allocEntries = nullptr;
  gCompleted.fetch_add(1);
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", static_cast<int>(ioId),
             static_cast<int>(error), static_cast<int>(DiskLib_ErrCode(error)), "");
  }
}

void DiskLib_IoComplete(DiskLibRequest *request, DiskLibError error) {
  DiskLib_IoDone(&request->iov, error, request->ioId);
  DiskLibHandle *handle = request->handle;
  handle->numIOs++;
  if (request->token.splitIO) {
    handle->numSplitIOs++;
  } else if (request->token.mergedIO) {
    handle->numMergedIOs++;
  }
  if (handle->numIOs % kStatsEvery == 0) {
    Log_Info("DISKLIB-LIB   :numIOs = %d numMergedIOs = %d numSplitIOs = %d\n",
             static_cast<int>(handle->numIOs), static_cast<int>(handle->numMergedIOs),
             static_cast<int>(handle->numSplitIOs));
  }
  // The request goes back to its pool before the caller hears of it: the
  // caller's completion may close the disk.
  DiskLibCompletion completion = request->completion;
  void *data = request->data;
  std::atomic<DiskLibError> *status = request->status;
  PoolCtx_Free(request);
  handle->pending.fetch_sub(1);
  if (completion != nullptr) {
    completion(data, error);
  } else if (status != nullptr) {
    status->store(error);
  }
}

void DiskLib_TraceIo(const IOVector *iov) {
  uint32_t level = gDiskLibOptions.ioTraceLevel;
  if (level == 0 || level > 5) return;
  const uint64_t bytes = iov->numSectors * kDiskSectorSize;
  auto *buffer = static_cast<uint8_t *>(calloc(1, bytes == 0 ? 1 : bytes));
  if (buffer == nullptr) RVX_PANIC_MEM(kFile);
  if (!IOV_IsZeroMarked(iov)) IOV_ReadIovToBuf(iov->entries, iov->numEntries, buffer, bytes);
  Log_Info("DISKLIB-LIB   : TRACE: %s s: %" PRIu64 "    n: %" PRIu64 " : %d\n",
           iov->read ? "read " : "write", iov->startSector, iov->numSectors,
           static_cast<int>(iov->numEntries));
  if (level >= 2) {
    for (uint32_t i = 0; i < iov->numEntries; i++) {
      Log_Info("DISKLIB-LIB   : TRACE: [%d]: %p:%d\n", static_cast<int>(i), iov->entries[i].base,
               static_cast<int>(iov->entries[i].length));
    }
  }
  if (level >= 3) {
    Log_Info("DISKLIB-LIB   : CHECKSUM: %s s: %" PRIu64 "    n: %" PRIu64 " : %#08x\n",
             iov->read ? "read " : "write", iov->startSector, iov->numSectors,
             Util_Checksum(buffer, bytes));
  }
  for (uint64_t s = 0; level >= 4 && s < iov->numSectors; s++) {
    const uint8_t *sector = buffer + s * kDiskSectorSize;
    Log_Info("DISKLIB-LIB   : CHECKSUM:  sector: %" PRIu64 "     :     %#08x\n",
             iov->startSector + s, Util_Checksum(sector, kDiskSectorSize));
    if (level >= 5) DiskLibTraceHex(sector);
  }
  free(buffer);
}

uint32_t DiskLib_LastIoId() { return gIoId.load(); }
uint32_t DiskLib_CompletedRequests() { return gCompleted.load(); }
