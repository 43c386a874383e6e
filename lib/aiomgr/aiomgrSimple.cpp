// The operations all built-in managers share, and "Simple": ordinary
// buffered files.

#include <cinttypes>

#include "lib/aiomgr/aiomgrInt.h"
#include "lib/log/log.h"
#include "lib/log/miscStubs.h"
#include "os/error.h"
#include "os/file.h"

namespace {

constexpr char kFile[] = "lib/aiomgr/aiomgrSimple";

// Requests of 4 GiB - 1 bytes and more don't fit the completion's promise.
constexpr uint64_t kMaxRequest = 0xFFFFFFFFu;

// Simple's state is only an AIOMgrStats, which is why Exit and Open cast mgr->state straight to
// it.
void AIOMgrSimpleGetSizes(uint32_t *stateSize, uint32_t *handleSize) {
  *stateSize = sizeof(AIOMgrStats);
  *handleSize = sizeof(AIOMgrFilePriv);
}

// Logs nothing when the manager never opened a file.
void AIOMgrSimpleExit(AIOMgrInstance *mgr) {
  AIOMgrFileLogStats("AIOMGR-S", static_cast<AIOMgrStats *>(mgr->state));
}

// The open is counted before FileIO_Open runs, so failed opens count too. A FILEIO_ERROR result
// becomes the thread's last system error.
AIOMgrResult AIOMgrSimpleOpen(AIOMgrInstance *mgr, AIOMgrHandle *h, const char *path,
                              FileIOOpenFlags flags, FileIOOpenAction action) {
  AIOMgrFilePriv *priv = AIOMgrFileOpenPriv(h, static_cast<AIOMgrStats *>(mgr->state));
  if (flags & FILEIO_FLAG_PRIVILEGED) {
    // No privileged-open service here, and no caller asks "Simple" for one.
    uint32_t share = ((flags & FILEIO_FLAG_DENY_READ) ? 0 : plat::kFileShareRead) |
                     ((flags & FILEIO_FLAG_DENY_WRITE) ? 0 : plat::kFileShareWrite);
    MiscStubs_NotImplementedC(path, plat::kFileAccessRead | plat::kFileAccessWrite, share, 0, 0);
  }
  return AIOMgr_FromFileIOResult(FileIO_Open(&priv->fd, path, flags, action));
}

// Transfers go straight to the request's offset through AIOMgrFileTransferAt, with no padding.
AIOMgrResult AIOMgrSimpleQueue(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count,
                               bool write, uint64_t offset, uint64_t length, uintptr_t extra,
                               AIOMgrCallback callback, void *clientData) {
  return AIOMgrFileQueue(h, entries, count, write, offset, length, extra, callback, clientData,
                         &AIOMgrFileTransferAt);
}

}  // namespace

constexpr AIOMgrType kAIOMgrTypeSimple =
    AIOMgrFileType("Simple", &AIOMgrSimpleGetSizes, &Stub_ReturnTrue<AIOMgrInstance *>,
                   &AIOMgrSimpleExit, &AIOMgrSimpleOpen, &AIOMgrSimpleQueue);

// Reads or writes the entries positionally at offset through the file layer. On success, the
// completion reports the count the file layer stored in done.
AIOMgrResult AIOMgrFileTransferAt(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count,
                                  bool write, uint64_t offset, uint64_t length, uint64_t *bytes) {
  FileIODescriptor *fd = &AIOMgrPriv(h)->fd;
  uint64_t done = 0;
  int32_t n = static_cast<int32_t>(count);
  FileIOResult r = write ? FileIO_Pwritev(fd, entries, n, offset, length, &done)
                         : FileIO_Preadv(fd, entries, n, offset, length, &done);
  if (r != FILEIO_SUCCESS) {
    *bytes = length;
    return AIOMgr_FromFileIOResult(r);
  }
  *bytes = done;
  return AIOMGR_KIND_SUCCESS;
}

// The fallback matters because AIOMgr_MakeError turns system code 0 into success, so a failed call
// whose last error reads 0 would otherwise look successful.
AIOMgrResult AIOMgrLastError() {
  uint32_t err = plat::GetLastError();
  return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, err != 0 ? err : plat::kErrGenFailure);
}

// Marks the descriptor invalid before any open is tried. It also stores the manager-wide
// statistics, so later queue and ioctl calls count into them.
AIOMgrFilePriv *AIOMgrFileOpenPriv(AIOMgrHandle *h, AIOMgrStats *stats) {
  AIOMgrFilePriv *priv = AIOMgrPriv(h);
  FileIO_Invalidate(&priv->fd);
  priv->stats = stats;
  AIOMgrStatAdd(stats->opens, 1u);
  return priv;
}

// Counters are raised first, using the requested length, so rejected and failed requests are
// counted as well.
AIOMgrResult AIOMgrFileQueue(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count, bool write,
                             uint64_t offset, uint64_t length, uintptr_t extra,
                             AIOMgrCallback callback, void *clientData, AIOMgrTransfer transfer) {
  AIOMgrStats *stats = AIOMgrPriv(h)->stats;
  if (write) {
    AIOMgrStatAdd(stats->writes, 1u);
    AIOMgrStatAdd(stats->bytesWritten, length);
  } else {
    AIOMgrStatAdd(stats->reads, 1u);
    AIOMgrStatAdd(stats->bytesRead, length);
  }
  if (length >= kMaxRequest) RVX_NOT_IMPLEMENTED(kFile);
  // Entries that hold less than the length would have the transfer read or
  // write memory the caller never gave.
  uint64_t held = 0;
  // The sum stops once it covers length. For example, two 512-byte entries hold 1024 bytes: a
  // length of 1000 goes on to the transfer, while 1100 is refused with the invalid-parameter
  // error, leaving bytes at 0.
  for (uint32_t i = 0; i < count && held < length; i++) held += entries[i].length;
  uint64_t bytes = 0;
  AIOMgrResult r = held < length ? AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, plat::kErrInvalidParameter)
                                 : transfer(h, entries, count, write, offset, length, &bytes);
  // With a callback, the real result reaches the caller only through the callback, which has
  // already run when AIOMGR_KIND_ASYNC comes back.
  if (callback != nullptr) {
    callback(clientData, extra, bytes, r);
    return AIOMGR_KIND_ASYNC;
  }
  return r;
}

// Reads each counter with an atomic load, matching the atomic adds that other threads make.
void AIOMgrFileLogStats(const char *prefix, AIOMgrStats *stats) {
  uint32_t opens = AIOMgrStatGet(stats->opens);
  if (opens == 0) return;
  Log_Info("%s : stat o=%d r=%d w=%d i=%d br=%" PRId64 " bw=%" PRId64 "\n", prefix,
           static_cast<int>(opens), static_cast<int>(AIOMgrStatGet(stats->reads)),
           static_cast<int>(AIOMgrStatGet(stats->writes)),
           static_cast<int>(AIOMgrStatGet(stats->ioctls)),
           static_cast<int64_t>(AIOMgrStatGet(stats->bytesRead)),
           static_cast<int64_t>(AIOMgrStatGet(stats->bytesWritten)));
}

// Only the descriptor is closed here; AIOMgr_Close frees the handle block afterwards.
void AIOMgrFileClose(AIOMgrHandle *h) { FileIO_Close(&AIOMgrPriv(h)->fd); }

// Issues the device control on the descriptor's handle. got starts at 0 and is copied to *returned
// on failure as well. A callback receives 0 bytes and the result, and the caller then gets
// AIOMGR_KIND_ASYNC.
AIOMgrResult AIOMgrFileIoctl(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                             void *out, uint32_t outLength, uint32_t *returned, uintptr_t extra,
                             AIOMgrCallback callback, void *clientData) {
  AIOMgrFilePriv *priv = AIOMgrPriv(h);
  AIOMgrStatAdd(priv->stats->ioctls, 1u);
  uint32_t got = 0;
  AIOMgrResult r = AIOMGR_KIND_SUCCESS;
  if (!plat::FileDeviceControl(priv->fd.handle, code, in, inLength, out, outLength, &got)) {
    r = AIOMgrLastError();
  }
  if (returned != nullptr) *returned = got;
  if (callback != nullptr) {
    callback(clientData, extra, 0, r);
    return AIOMGR_KIND_ASYNC;
  }
  return r;
}

void AIOMgrFileReserved7(AIOMgrHandle *) { RVX_NOT_IMPLEMENTED(kFile); }

// Returns false because built-in requests finish inside Queue and Ioctl, leaving nothing pending.
bool AIOMgrFilePoll(AIOMgrHandle *, uintptr_t, uintptr_t) { return false; }

// A negative size signals failure, and *size is then left untouched.
AIOMgrResult AIOMgrFileGetSize(AIOMgrHandle *h, uint64_t *size) {
  int64_t s = FileIO_GetSize(&AIOMgrPriv(h)->fd);
  if (s < 0) return AIOMgrLastError();
  *size = static_cast<uint64_t>(s);
  return AIOMGR_KIND_SUCCESS;
}

AIOMgrResult AIOMgrFileSetSize(AIOMgrHandle *h, uint64_t size) {
  return FileIO_Truncate(&AIOMgrPriv(h)->fd, size) ? AIOMGR_KIND_SUCCESS : AIOMgrLastError();
}

// FileIO_Sync reports success as 0; any other value takes the thread's last error.
AIOMgrResult AIOMgrFileSync(AIOMgrHandle *h) {
  return FileIO_Sync(&AIOMgrPriv(h)->fd) == 0 ? AIOMGR_KIND_SUCCESS : AIOMgrLastError();
}

bool AIOMgrFileReserved12(AIOMgrHandle *) { return false; }

// Built-in managers ignore the hint.
void AIOMgrFileHint(AIOMgrHandle *, bool) {}

void AIOMgrFileReserved14(AIOMgrHandle *) {}
