// "Unbuf" (unbuffered files and devices, every transfer padded to whole
// 512-byte sectors) and "UnbufSAN" (unbuffered LUNs of a storage network,
// retried while the device reports busy).

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib/aiomgr/aiomgrInt.h"
#include "lib/file/file.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/sleep.h"
#include "lib/public/sector.h"

namespace {

constexpr char kFile[] = "lib/aiomgr/aiomgrUnbuf";

// Sectors are 512 bytes here, whatever the volume reports (the open made
// sure it reports no more).

// Unaligned requests move through a bounce buffer of at most this size at a
// time, so that a request of several GiB needs no buffer of its size.
constexpr uint64_t kBounceWindow = 1u << 20;

// "UnbufSAN": busy failures are retried this often, with this pause.
constexpr int kBusyAttempts = 5;
constexpr uint32_t kBusyPauseMs = 50;

AIOMgrUnbufState *UnbufAIOMgrState(AIOMgrHandle *h) {
  // The statistics are the first member of the state.
  return reinterpret_cast<AIOMgrUnbufState *>(AIOMgrPriv(h)->stats);
}

bool UnbufAIOMgrAligned(const IOVEntry *entries, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (reinterpret_cast<uintptr_t>(entries[i].base) % kDiskSectorSize != 0 ||
        entries[i].length % kDiskSectorSize != 0) {
      return false;
    }
  }
  return true;
}

// Copies length bytes of the vector's data from byte offset on into dst.
void UnbufAIOMgrGather(const IOVEntry *entries, uint32_t count, uint64_t offset, uint8_t *dst,
                       size_t length) {
  uint32_t inEntry = 0;
  uint32_t idx = IOV_FindOffset(entries, count, offset, &inEntry);
  if (idx >= count) return;
  IOVEntry first{static_cast<uint8_t *>(entries[idx].base) + inEntry, entries[idx].length - inEntry};
  size_t got = IOV_ReadIovToBuf(&first, 1, dst, length);
  if (got < length) IOV_ReadIovToBuf(entries + idx + 1, count - idx - 1, dst + got, length - got);
}

FileIOResult UnbufAIOMgrAt(FileIODescriptor *fd, bool write, uint8_t *buf, uint64_t length,
                           uint64_t offset) {
  IOVEntry e{buf, static_cast<uint32_t>(length)};
  return write ? FileIO_Pwritev(fd, &e, 1, offset, length, nullptr)
               : FileIO_Preadv(fd, &e, 1, offset, length, nullptr);
}

// Fills the sector at window offset rel with what the file holds there.
// Past the end of the file the sector reads as zeros.
FileIOResult UnbufAIOMgrReadSector(FileIODescriptor *fd, uint8_t *window, uint64_t rel,
                                   uint64_t fileOffset) {
  memset(window + rel, 0, kDiskSectorSize);
  FileIOResult r = UnbufAIOMgrAt(fd, false, window + rel, kDiskSectorSize, fileOffset);
  return r == FILEIO_READ_EOF ? FILEIO_SUCCESS : r;
}

AIOMgrResult UnbufAIOMgrRWvPadded(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count,
                                  bool write, uint64_t offset, uint64_t length, uint64_t *bytes) {
  FileIODescriptor *fd = &AIOMgrPriv(h)->fd;
  uint64_t alignedStart = offset - offset % kDiskSectorSize;
  uint64_t lead = offset - alignedStart;
  uint64_t padded = (lead + length + kDiskSectorSize - 1) / kDiskSectorSize * kDiskSectorSize;

  // A range that ends beyond the largest file offset (a sector number read
  // from a damaged disk) can't be reached; its end must not wrap around to
  // an empty window walk that reports success without moving a byte.
  if (alignedStart > static_cast<uint64_t>(INT64_MAX) - padded) {
    Log_Warning("UnbufAIOMgrRWvPadded: seek to %" PRId64 " failed\n", static_cast<int64_t>(alignedStart));
    *bytes = 0;
    return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, plat::kErrNegativeSeek);
  }

  if (padded == length && UnbufAIOMgrAligned(entries, count)) {
    return AIOMgrFileTransferAt(h, entries, count, write, offset, length, bytes);
  }

  uint64_t windowSize = std::min(padded, kBounceWindow);
  auto *window = static_cast<uint8_t *>(aligned_alloc(4096, (windowSize + 4095) / 4096 * 4096));
  if (window == nullptr) RVX_PANIC_MEM(kFile);
  // Zeroed: bytes of the buffer that the file does not supply must never
  // carry old heap contents to the disk.
  memset(window, 0, windowSize);

  AIOMgrResult result = AIOMGR_KIND_SUCCESS;
  bool readFailed = false;
  uint64_t end = offset + length;
  for (uint64_t winStart = alignedStart; winStart < alignedStart + padded; winStart += windowSize) {
    uint64_t winLen = std::min(windowSize, alignedStart + padded - winStart);
    uint64_t dataStart = std::max(offset, winStart);
    uint64_t dataEnd = std::min(end, winStart + winLen);
    uint64_t inWindow = dataStart - winStart;
    size_t dataLen = static_cast<size_t>(dataEnd > dataStart ? dataEnd - dataStart : 0);
    FileIOResult r = FILEIO_SUCCESS;
    if (write) {
      // Partial sectors at either edge keep the file's bytes around the data.
      if (dataStart % kDiskSectorSize != 0 || dataLen == 0) {
        r = UnbufAIOMgrReadSector(fd, window, 0, winStart);
      }
      uint64_t tail = dataEnd - dataEnd % kDiskSectorSize;
      if (r == FILEIO_SUCCESS && dataEnd % kDiskSectorSize != 0 && (tail != winStart || dataStart % kDiskSectorSize == 0)) {
        r = UnbufAIOMgrReadSector(fd, window, tail - winStart, tail);
      }
      if (r != FILEIO_SUCCESS) {
        Log_Warning("UnbufAIOMgrRWvPadded: FileIO_Read failed: %d\n", static_cast<int>(r));
        result = AIOMgr_FromFileIOResult(r);
        break;
      }
      if (dataLen > 0) UnbufAIOMgrGather(entries, count, dataStart - offset, window + inWindow, dataLen);
      r = UnbufAIOMgrAt(fd, true, window, winLen, winStart);
    } else {
      r = UnbufAIOMgrAt(fd, false, window, winLen, winStart);
      if (r == FILEIO_SUCCESS && dataLen > 0) {
        IOV_WriteBufToIov(window + inWindow, dataLen, entries, count, dataStart - offset);
      }
    }
    if (r != FILEIO_SUCCESS) {
      Log_Warning("UnbufAIOMgrRWvPadded: FileIO_%s failed: %d\n", write ? "Write" : "Read",
                  static_cast<int>(r));
      result = AIOMgr_FromFileIOResult(r);
      readFailed = !write;
      break;
    }
  }
  free(window);

  if (result == AIOMGR_KIND_SUCCESS) {
    *bytes = length;
    return result;
  }
  *bytes = 0;
  if (readFailed) {
    int64_t size = FileIO_GetSize(fd);
    uint64_t readEnd = alignedStart + padded;
    if (size >= 0 && static_cast<uint64_t>(size) < readEnd) {
      Log_Warning("UnbufAIOMgrRWvPadded: failed attempt to read beyond end of file.  fileSize = %" PRId64
                  " end of read would be at offset %" PRId64 "\n",
                  size, static_cast<int64_t>(readEnd));
      result = AIOMGR_KIND_EOF;
    }
  }
  return result;
}

// The system error number inside a result, 0 for other kinds.
uint32_t UnbufAIOMgrSystemCode(AIOMgrResult r) {
  return AIOMgr_Kind(r) == AIOMGR_KIND_SYSTEM ? (r >> 8) & 0xFFFF : 0;
}

// No padding: the caller supplies sector-aligned buffers and ranges. Every
// attempt goes to the request's offset, so a repeat after a partly done
// write rewrites the same bytes.
AIOMgrResult UnbufSANAIOMgrRWvRetry(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count,
                                    bool write, uint64_t offset, uint64_t length, uint64_t *bytes) {
  AIOMgrFilePriv *priv = AIOMgrPriv(h);
  int32_t n = static_cast<int32_t>(count);
  *bytes = length;
  AIOMgrResult r = AIOMGR_KIND_SUCCESS;
  for (int attempt = 1;; attempt++) {
    FileIOResult fr = write ? FileIO_Pwritev(&priv->fd, entries, n, offset, length, nullptr)
                            : FileIO_Preadv(&priv->fd, entries, n, offset, length, nullptr);
    if (fr == FILEIO_SUCCESS) {
      priv->retry = true;
      return AIOMGR_KIND_SUCCESS;
    }
    r = AIOMgr_FromFileIOResult(fr);
    if (!priv->retry || UnbufAIOMgrSystemCode(r) != plat::kErrBusy) return r;
    plat::SleepMs(kBusyPauseMs);
    if (attempt == kBusyAttempts) {
      // A device that stays busy: later busy failures fail at once until a
      // transfer gets through again.
      priv->retry = false;
      return r;
    }
  }
}

void UnbufAIOMgrGetSizes(uint32_t *stateSize, uint32_t *handleSize) {
  *stateSize = sizeof(AIOMgrUnbufState);
  *handleSize = sizeof(AIOMgrFilePriv);
}

bool UnbufAIOMgrInit(AIOMgrInstance *mgr) {
  static_cast<AIOMgrUnbufState *>(mgr->state)->transfer = &UnbufAIOMgrRWvPadded;
  return true;
}

bool UnbufSANAIOMgrInit(AIOMgrInstance *mgr) {
  static_cast<AIOMgrUnbufState *>(mgr->state)->transfer = &UnbufSANAIOMgrRWvRetry;
  return true;
}

void UnbufAIOMgrExit(AIOMgrInstance *mgr) {
  AIOMgrFileLogStats("AIOMGR-U", &static_cast<AIOMgrUnbufState *>(mgr->state)->stats);
}

AIOMgrResult UnbufSANAIOMgrOpen(AIOMgrInstance *mgr, AIOMgrHandle *h, const char *path,
                                FileIOOpenFlags flags, FileIOOpenAction action) {
  auto *state = static_cast<AIOMgrUnbufState *>(mgr->state);
  AIOMgrFilePriv *priv = AIOMgrFileOpenPriv(h, &state->stats);
  priv->retry = true;
  return AIOMgr_FromFileIOResult(FileIO_Open(&priv->fd, path, flags | FILEIO_FLAG_UNBUFFERED, action));
}

// Devices pass; a file passes when its volume's sectors are at most 512
// bytes and it holds whole sectors.
bool UnbufAIOMgrSectorCheck(const char *path, FileIODescriptor *fd) {
  static constexpr const char *kDevicePrefixes[] = {"\\\\.\\A:", "\\\\.\\B:", "\\\\?\\scsi"};
  if (File_IsDevicePath(path)) return true;
  for (const char *prefix : kDevicePrefixes) {
    if (strncasecmp(path, prefix, strlen(prefix)) == 0) return true;
  }
  uint32_t sector = 0;
  if (!FileIO_GetVolumeSectorSize(path, nullptr, &sector) || sector == 0 || sector > kDiskSectorSize) {
    return false;
  }
  int64_t size = FileIO_GetSize(fd);
  return size >= 0 && static_cast<uint64_t>(size) % sector == 0;
}

AIOMgrResult UnbufAIOMgrOpen(AIOMgrInstance *mgr, AIOMgrHandle *h, const char *path,
                             FileIOOpenFlags flags, FileIOOpenAction action) {
  AIOMgrResult r = UnbufSANAIOMgrOpen(mgr, h, path, flags, action);
  if (AIOMgr_Kind(r) != AIOMGR_KIND_SUCCESS) return r;
  FileIODescriptor *fd = &AIOMgrPriv(h)->fd;
  if (!UnbufAIOMgrSectorCheck(path, fd)) {
    FileIO_Close(fd);
    return AIOMGR_KIND_SECTOR_CHECK;
  }
  return r;
}

AIOMgrResult UnbufAIOMgrQueue(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count, bool write,
                              uint64_t offset, uint64_t length, uintptr_t extra,
                              AIOMgrCallback callback, void *clientData) {
  return AIOMgrFileQueue(h, entries, count, write, offset, length, extra, callback, clientData,
                         UnbufAIOMgrState(h)->transfer);
}

}  // namespace

constexpr AIOMgrType kAIOMgrTypeUnbuf =
    AIOMgrFileType("Unbuf", &UnbufAIOMgrGetSizes, &UnbufAIOMgrInit, &UnbufAIOMgrExit,
                   &UnbufAIOMgrOpen, &UnbufAIOMgrQueue);

constexpr AIOMgrType kAIOMgrTypeUnbufSAN =
    AIOMgrFileType("UnbufSAN", &UnbufAIOMgrGetSizes, &UnbufSANAIOMgrInit, &UnbufAIOMgrExit,
                   &UnbufSANAIOMgrOpen, &UnbufAIOMgrQueue);
