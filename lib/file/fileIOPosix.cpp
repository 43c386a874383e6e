// The file layer on the platform's files (os/file.h).

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileInt.h"
#include "lib/file/fileLock.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/file.h"
#include "os/volume.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kFile[] = "lib/file/fileIO";

// One call moves less than 2 GiB, as the interface has always promised.
constexpr uint32_t kMaxSingleTransfer = 0x80000000u;

// Translates the layer's flags and action into the platform's open request; the action indexes
// kDispositions directly, so it must be at most FILEIO_ACTION_CREATE_REPLACE, which FileIO_Open
// checks before calling. FILEIO_FLAG_LOCK and FILEIO_FLAG_PRIVILEGED do not reach the request.
plat::FileOpenSpec FileIOSpecOf(FileIOOpenFlags flags, FileIOOpenAction action) {
  static constexpr plat::FileDisposition kDispositions[] = {
      plat::FileDisposition::kOpenExisting, plat::FileDisposition::kTruncateExisting,
      plat::FileDisposition::kOpenAlways,   plat::FileDisposition::kCreateNew,
      plat::FileDisposition::kCreateAlways,
  };
  plat::FileOpenSpec spec;
  spec.access = ((flags & FILEIO_FLAG_READ) ? plat::kFileAccessRead : 0) |
                ((flags & FILEIO_FLAG_WRITE) ? plat::kFileAccessWrite : 0);
  // Sharing is granted unless denied: FILEIO_FLAG_DENY_READ alone leaves only kFileShareWrite.
  spec.share = ((flags & FILEIO_FLAG_DENY_READ) ? 0 : plat::kFileShareRead) |
               ((flags & FILEIO_FLAG_DENY_WRITE) ? 0 : plat::kFileShareWrite);
  spec.disposition = kDispositions[action];
  uint32_t opt = 0;
  if (flags & FILEIO_FLAG_WRITE_THROUGH) opt |= plat::kFileOptWriteThrough;
  // A delete-on-close file is also hidden; FileIO_CreateFDWin32 restores
  // FILEIO_FLAG_DELETE_ON_CLOSE only when both options are present.
  if (flags & FILEIO_FLAG_DELETE_ON_CLOSE) opt |= plat::kFileOptDeleteOnClose | plat::kFileOptHidden;
  if (flags & FILEIO_FLAG_UNBUFFERED) opt |= plat::kFileOptNoBuffering;
  if (flags & FILEIO_FLAG_UNBUFFERED_OVERLAPPED) {
    opt |= plat::kFileOptNoBuffering | plat::kFileOptOverlapped;
  }
  if (flags & FILEIO_FLAG_SEQUENTIAL) opt |= plat::kFileOptSequential;
  spec.options = opt;
  return spec;
}

// Maps the platform error of a failed open to a result; anything unlisted becomes FILEIO_ERROR,
// with the error itself still the thread's last error.
FileIOResult FileIOOpenResult(uint32_t err) {
  switch (err) {
    case plat::kErrFileNotFound: return FILEIO_FILE_NOT_FOUND;
    case plat::kErrAccessDenied:
    case 12:  // invalid access
    case 19:  // write protected
      return FILEIO_NO_PERMISSION;
    case plat::kErrFileExists:
    case plat::kErrAlreadyExists: return FILEIO_FILE_EXISTS;
    default: return FILEIO_ERROR;
  }
}

// Moves length bytes at the file position, call after call, until all of
// them moved, a read meets the end of the file, or a call fails.
FileIOResult FileIOLoop(plat::File *f, bool write, uint8_t *buf, size_t length, size_t *done) {
  size_t moved = 0;
  FileIOResult result = FILEIO_SUCCESS;
  // done is written even when a call fails, so callers can count the bytes that moved before the
  // failure.
  while (moved < length) {
    size_t n = 0;
    bool ok = write ? plat::FileWrite(f, buf + moved, length - moved, &n)
                    : plat::FileRead(f, buf + moved, length - moved, &n);
    if (!ok) {
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      if (!write) {
        result = FILEIO_READ_EOF;
        break;
      }
      // No progress and no error would loop for ever: the device took nothing.
      plat::SetLastError(plat::kErrWriteFault);
      result = FILEIO_ERROR;
      break;
    }
    moved += n;
  }
  *done = moved;
  return result;
}

// Thin wrappers; the write side drops const only to share FileIOLoop, which never writes into buf
// when writing.
FileIOResult FileIOReadLoop(plat::File *f, uint8_t *buf, size_t length, size_t *done) {
  return FileIOLoop(f, false, buf, length, done);
}

FileIOResult FileIOWriteLoop(plat::File *f, const uint8_t *buf, size_t length, size_t *done) {
  return FileIOLoop(f, true, const_cast<uint8_t *>(buf), length, done);
}

// Are the entries long enough for total? A shorter vector would make the
// layer read or write beyond the caller's memory.
bool FileIOVectorHolds(const IOVEntry *entries, int32_t count, uint64_t total) {
  // Summing stops once total is reached, so extra entries are neither read nor required. Example:
  // lengths 10 and 10 with total 25 sum to 20, which fails with kErrInvalidParameter.
  uint64_t sum = 0;
  for (int32_t i = 0; i < count && sum < total; i++) sum += entries[i].length;
  if (sum >= total) return true;
  plat::SetLastError(plat::kErrInvalidParameter);
  return false;
}

// Position inside a vector: entry index and offset in that entry.
struct FileIOCursor {
  int32_t entry = 0;
  uint64_t offset = 0;
};

// Copies between the vector (from the cursor on, advancing it) and buf.
void FileIOCopyVector(const IOVEntry *entries, int32_t count, FileIOCursor *c, uint8_t *buf,
                      size_t length, bool toVector) {
  size_t copied = 0;
  // Stops early when the vector runs out, so the cursor never passes count. toVector true copies
  // from buf into the caller's memory (reads); false gathers into buf (writes).
  while (copied < length && c->entry < count) {
    const IOVEntry &e = entries[c->entry];
    size_t n = static_cast<size_t>(std::min<uint64_t>(e.length - c->offset, length - copied));
    uint8_t *mem = static_cast<uint8_t *>(e.base) + c->offset;
    if (toVector) {
      memcpy(mem, buf + copied, n);
    } else {
      memcpy(buf + copied, mem, n);
    }
    copied += n;
    c->offset += n;
    if (c->offset == e.length) {
      c->entry++;
      c->offset = 0;
    }
  }
}

// Should this vector go through the 64 KB buffer? Only when that needs
// fewer transfers than one per entry.
bool FileIOGathers(const FileIODescriptor *fd, int32_t count, uint64_t total) {
  // pieces is the number of 64 KB buffer loads. Example: 100 entries of 512 bytes (total 51200)
  // need 1 piece, fewer than 100, so they are gathered; 2 entries of 1 MiB need 32 pieces and go
  // entry by entry. A descriptor without a buffer (FileIO_CreateFDWin32) never gathers.
  uint64_t pieces = (total + kFileIOBufferSize - 1) / kFileIOBufferSize;
  return count > 1 && fd->buffer != nullptr && pieces < static_cast<uint64_t>(count);
}

FileIOResult FileIOTransferv(FileIODescriptor *fd, bool write, const IOVEntry *entries,
                             int32_t count, uint64_t total, uint64_t *done) {
  uint64_t scratch;
  // done may be NULL; moved then refers to a local so the code below can always update it.
  uint64_t &moved = done != nullptr ? *done : scratch;
  moved = 0;
  // An empty request succeeds before the entries are looked at, so entries may be NULL when total
  // is 0.
  if (total == 0) return FILEIO_SUCCESS;
  if (!FileIOVectorHolds(entries, count, total)) return FILEIO_ERROR;
  if (FileIOGathers(fd, count, total)) {
    // The cursor carries over between pieces, so each piece continues in the vector where the
    // previous one stopped.
    FileIOCursor cursor;
    while (moved < total) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(total - moved, kFileIOBufferSize));
      size_t n = 0;
      FileIOResult r;
      if (write) {
        FileIOCopyVector(entries, count, &cursor, fd->buffer, piece, false);
        r = FileIOWriteLoop(fd->handle, fd->buffer, piece, &n);
      } else {
        r = FileIOReadLoop(fd->handle, fd->buffer, piece, &n);
        // A read copies into the vector only after the whole piece arrived, so on failure or end
        // of file the caller's memory receives nothing of that piece.
        if (r == FILEIO_SUCCESS) FileIOCopyVector(entries, count, &cursor, fd->buffer, piece, true);
      }
      // A piece that failed is neither delivered nor counted.
      if (r != FILEIO_SUCCESS) return r;
      // Success from the loop means the whole piece moved, so piece, not n, is counted.
      moved += piece;
    }
    return FILEIO_SUCCESS;
  }
  for (int32_t i = 0; i < count && moved < total; i++) {
    // Each entry is capped by what total still needs, so the last entry may be used only in part.
    size_t len = static_cast<size_t>(std::min<uint64_t>(entries[i].length, total - moved));
    size_t n = 0;
    uint8_t *base = static_cast<uint8_t *>(entries[i].base);
    FileIOResult r = write ? FileIOWriteLoop(fd->handle, base, len, &n)
                           : FileIOReadLoop(fd->handle, base, len, &n);
    // Unlike the gathering path, bytes moved before a failure are counted here.
    moved += n;
    if (r != FILEIO_SUCCESS) return r;
  }
  return FILEIO_SUCCESS;
}

// Positional transfer of a vector: whole batches of entries per system
// call, repeated after short transfers.
FileIOResult FileIOTransferAt(FileIODescriptor *fd, bool write, const IOVEntry *entries,
                              int32_t count, uint64_t offset, uint64_t total, uint64_t *done) {
  uint64_t scratch;
  uint64_t &moved = done != nullptr ? *done : scratch;
  moved = 0;
  if (total == 0) return FILEIO_SUCCESS;
  if (!FileIOVectorHolds(entries, count, total)) return FILEIO_ERROR;
  // offset + total must stay within a signed 64-bit file offset, otherwise the request fails with
  // kErrNegativeSeek before any transfer.
  if (offset > static_cast<uint64_t>(INT64_MAX) - total) {
    plat::SetLastError(plat::kErrNegativeSeek);
    return FILEIO_ERROR;
  }
  std::vector<struct iovec> iov;
  iov.reserve(static_cast<size_t>(std::min<int32_t>(count, IOV_MAX)));
  FileIOCursor cursor;
  // Each round plans one batch from a copy of the cursor; the real cursor then advances only by
  // what the call moved, so after a short transfer the next batch restarts inside the entry where
  // it stopped.
  while (moved < total) {
    iov.clear();
    uint64_t batch = 0;
    FileIOCursor c = cursor;
    // A single call moves at most what Linux allows (just under 2 GiB).
    while (c.entry < count && iov.size() < IOV_MAX && moved + batch < total &&
           batch < 0x7ffff000u) {
      // The three limits are the rest of the entry, the rest of total and the room left under the
      // per-call cap.
      uint64_t len = std::min<uint64_t>({entries[c.entry].length - c.offset, total - moved - batch,
                                         0x7ffff000u - batch});
      // Empty entries are skipped. Example: lengths 100, 0, 50 with total 150 give an iovec of two
      // elements.
      if (len > 0) {
        iov.push_back({static_cast<uint8_t *>(entries[c.entry].base) + c.offset,
                       static_cast<size_t>(len)});
      }
      batch += len;
      c.entry++;
      c.offset = 0;
    }
    size_t n = 0;
    // Bounded by IOV_MAX, so the conversion to int cannot overflow.
    int cnt = static_cast<int>(iov.size());
    bool ok = write ? plat::FileWriteAt(fd->handle, iov.data(), cnt, offset + moved, &n)
                    : plat::FileReadAt(fd->handle, iov.data(), cnt, offset + moved, &n);
    // On failure or end of file, done keeps the bytes of earlier calls.
    if (!ok) return FILEIO_ERROR;
    if (n == 0) {
      if (!write) return FILEIO_READ_EOF;
      plat::SetLastError(plat::kErrWriteFault);
      return FILEIO_ERROR;
    }
    moved += n;
    // Advance the cursor by what the call moved.
    uint64_t left = n;
    while (left > 0) {
      // Zero-length entries have no room and are stepped over, matching the planning loop.
      uint64_t room = entries[cursor.entry].length - cursor.offset;
      uint64_t step = std::min(room, left);
      cursor.offset += step;
      left -= step;
      if (cursor.offset == entries[cursor.entry].length) {
        cursor.entry++;
        cursor.offset = 0;
      }
    }
  }
  return FILEIO_SUCCESS;
}

// Indexed by FileIOResult value, one text for each result from FILEIO_SUCCESS to
// FILEIO_QUOTA_EXCEEDED; each starts with its message identifier.
constexpr const char *kFileIOTexts[] = {
    "@&!*@*@(msg.fileio.success)Success",
    "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user",
    "@&!*@*@(msg.fileio.generic)Generic error",
    "@&!*@*@(msg.fileio.exists)The file already exists",
    "@&!*@*@(msg.fileio.lock)Failed to lock the file",
    "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file",
    "@&!*@*@(msg.fileio.notfound)Could not find the file",
    "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file",
    "@&!*@*@(msg.fileio.fBig)The file is too large",
    "@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
    "@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
};
// Returned for any result value above FILEIO_RESULT_UNTEXTED.
constexpr char kFileIOUnknownText[] = "@&!*@*@(msg.fileio.unknown)XXX Error message not implemented";

}  // namespace

// Never returns NULL: an allocation failure is a panic naming the caller's file and line.
// alignment must be a power of two that is a multiple of sizeof(void *), as posix_memalign
// requires.
void *FileSafeAlignedAlloc(size_t alignment, size_t size, const char *file, int line) {
  void *p = nullptr;
  if (posix_memalign(&p, alignment, size) != 0 || p == nullptr) {
    Log_Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
  }
  return p;
}

const char *FileIO_StripMsgId(const char *text) {
  static constexpr size_t kPrefixLen = sizeof("@&!*@*@(") - 1;
  // Only text beginning with the exact prefix is stripped, and only up to the first ')'. Example:
  // "@&!*@*@(msg.fileio.eof)Tried to read…" gives "Tried to read…"; a prefix with no ')' comes
  // back whole.
  if (strncmp(text, "@&!*@*@(", kPrefixLen) == 0) {
    const char *close = strchr(text + kPrefixLen, ')');
    if (close != nullptr) return close + 1;
  }
  return text;
}

void FileIO_Invalidate(FileIODescriptor *fd) { memset(fd, 0, sizeof *fd); }

bool FileIO_IsValid(const FileIODescriptor *fd) { return fd->handle != nullptr; }

// A descriptor opened without FILEIO_FLAG_WRITE takes a shared lock, otherwise an exclusive one;
// FileLock_Lock succeeds only when it returns 1.
FileIOResult FileIO_Lock(FileIODescriptor *fd, const char *path, FileIOOpenFlags flags) {
  if ((flags & FILEIO_FLAG_LOCK) == 0) return FILEIO_SUCCESS;
  int r = FileLock_Lock(path, (flags & FILEIO_FLAG_WRITE) == 0);
  if (r != 1) {
    // The error is saved first so that logging and clearing the descriptor cannot replace it.
    uint32_t err = plat::GetLastError();
    Log_Warning("FILEIO: Failed to get a lock for file '%s'.\n", path);
    FileIO_Invalidate(fd);
    plat::SetLastError(err);
    return FILEIO_LOCK_FAILED;
  }
  // The lock file is released later through this copy of the path.
  fd->lockPath = Util_SafeStrdup(path);
  return FILEIO_SUCCESS;
}

void FileIO_Unlock(FileIODescriptor *fd) {
  if (fd->lockPath == nullptr) return;
  // Shared or exclusive is chosen again from fd->flags, which must therefore still hold the flags
  // the lock was taken with.
  FileLock_Unlock(fd->lockPath, (fd->flags & FILEIO_FLAG_WRITE) == 0);
  free(fd->lockPath);
  fd->lockPath = nullptr;
}

FileIOResult FileIO_Open(FileIODescriptor *fd, const char *path, FileIOOpenFlags flags,
                         FileIOOpenAction action) {
  // The lock comes before the open, so a file locked elsewhere is not opened at all.
  FileIOResult r = FileIO_Lock(fd, path, flags);
  if (r != FILEIO_SUCCESS) return r;
  // Set right after locking so that FileIO_Unlock on the failure path below releases the same kind
  // of lock.
  fd->flags = flags;
  plat::File *f = nullptr;
  // An out-of-range action fails with kErrInvalidParameter and is reported through
  // FileIOOpenResult as FILEIO_ERROR.
  if (static_cast<uint32_t>(action) <= FILEIO_ACTION_CREATE_REPLACE) {
    f = plat::FileOpen(path, FileIOSpecOf(flags, action));
  } else {
    plat::SetLastError(plat::kErrInvalidParameter);
  }
  if (f == nullptr) {
    // Releasing the lock may touch files: keep the open's error for the caller.
    uint32_t err = plat::GetLastError();
    FileIO_Unlock(fd);
    FileIO_Invalidate(fd);
    plat::SetLastError(err);
    return FileIOOpenResult(err);
  }
  fd->handle = f;
  // The 64 KB gathering buffer is aligned to 4096 bytes, so it can also serve files opened without
  // buffering.
  fd->buffer = static_cast<uint8_t *>(FileSafeAlignedAlloc(4096, kFileIOBufferSize, kFile, __LINE__));
  return FILEIO_SUCCESS;
}

FileIODescriptor *FileIO_CreateFDWin32(FileIODescriptor *fd, plat::File *file, uint32_t access,
                                       uint32_t options) {
  // Clears the descriptor first, so it holds neither a lock nor a buffer and vectored transfers go
  // entry by entry.
  FileIO_Invalidate(fd);
  fd->handle = file;
  uint32_t flags = 0;
  if (access & plat::kFileAccessRead) flags |= FILEIO_FLAG_READ;
  if (access & plat::kFileAccessWrite) flags |= FILEIO_FLAG_WRITE;
  if (options & plat::kFileOptWriteThrough) flags |= FILEIO_FLAG_WRITE_THROUGH;
  if ((options & plat::kFileOptDeleteOnClose) && (options & plat::kFileOptHidden)) {
    flags |= FILEIO_FLAG_DELETE_ON_CLOSE;
  }
  // FILEIO_FLAG_UNBUFFERED_OVERLAPPED is not rebuilt; kFileOptNoBuffering always comes back as
  // FILEIO_FLAG_UNBUFFERED.
  if (options & plat::kFileOptNoBuffering) flags |= FILEIO_FLAG_UNBUFFERED;
  fd->flags = flags;
  return fd;
}

int FileIO_Close(FileIODescriptor *fd) {
  bool ok = plat::FileClose(fd->handle);
  // Captured straight after the close so that freeing, unlocking and clearing cannot replace the
  // close's error.
  uint32_t err = plat::GetLastError();
  free(fd->buffer);
  FileIO_Unlock(fd);
  FileIO_Invalidate(fd);
  if (!ok) {
    plat::SetLastError(err);
    return 1;
  }
  return 0;
}

int64_t FileIO_Seek(FileIODescriptor *fd, int64_t offset, int origin) {
  // origin goes to the platform unchanged: 0 start, 1 current, 2 end.
  return plat::FileSeek(fd->handle, offset, origin);
}

FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, uint32_t length, uint32_t *done) {
  // The limit keeps the byte count within the uint32_t done; anything larger is a fatal stop, not
  // a failure result.
  if (length >= kMaxSingleTransfer) RVX_NOT_IMPLEMENTED(kFile);
  size_t n = 0;
  FileIOResult r = FileIOReadLoop(fd->handle, static_cast<uint8_t *>(buf), length, &n);
  if (done != nullptr) *done = static_cast<uint32_t>(n);
  return r;
}

FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, uint32_t length, uint32_t *done) {
  if (length >= kMaxSingleTransfer) RVX_NOT_IMPLEMENTED(kFile);
  size_t n = 0;
  FileIOResult r = FileIOWriteLoop(fd->handle, static_cast<const uint8_t *>(buf), length, &n);
  if (done != nullptr) *done = static_cast<uint32_t>(n);
  return r;
}

FileIOResult FileIO_Readv(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                          uint64_t total, uint64_t *done) {
  return FileIOTransferv(fd, false, entries, count, total, done);
}

FileIOResult FileIO_Writev(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                           uint64_t total, uint64_t *done) {
  return FileIOTransferv(fd, true, entries, count, total, done);
}

FileIOResult FileIO_Preadv(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                           uint64_t offset, uint64_t total, uint64_t *done) {
  return FileIOTransferAt(fd, false, entries, count, offset, total, done);
}

FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                            uint64_t offset, uint64_t total, uint64_t *done) {
  return FileIOTransferAt(fd, true, entries, count, offset, total, done);
}

bool FileIO_Truncate(FileIODescriptor *fd, uint64_t length) {
  return plat::FileTruncate(fd->handle, length);
}

// Turns the platform's success into the 0/1 convention of the header.
int FileIO_Sync(FileIODescriptor *fd) { return plat::FileSync(fd->handle) ? 0 : 1; }

int64_t FileIO_GetSize(const FileIODescriptor *fd) {
  uint64_t size = 0;
  // Any platform failure becomes -1; the last error says why.
  if (!plat::FileGetSize(fd->handle, &size)) return -1;
  return static_cast<int64_t>(size);
}

FileIOResult FileIO_Access(const char *path, uint32_t mode) {
  // Each requested bit adds its POSIX test; FILEIO_ACCESS_EXISTS adds none, since existence is
  // checked whenever access is.
  int m = 0;  // existence alone is F_OK, 0
  if (mode & FILEIO_ACCESS_READ) m |= R_OK;
  if (mode & FILEIO_ACCESS_WRITE) m |= W_OK;
  if (mode & FILEIO_ACCESS_EXEC) m |= X_OK;
  return plat::FsAccess(path, m) ? FILEIO_SUCCESS : FILEIO_ERROR;
}

bool FileIO_GetVolumeSectorSize(const char *path, uint32_t *clusterSize, uint32_t *sectorSize) {
  // clusterSize may be NULL; the cluster size then lands in a local.
  uint32_t scratch = 0;
  uint32_t *cluster = clusterSize != nullptr ? clusterSize : &scratch;
  // The volume is looked up by the full path, so relative paths resolve against the current folder
  // first.
  char *full = File_FullPath(path);
  if (full == nullptr) return false;
  plat::VolumeFacts facts;
  bool ok = plat::VolumeFactsOf(full, &facts);
  free(full);
  if (!ok) {
    *cluster = 0;
    return false;
  }
  *sectorSize = facts.sectorSize;
  *cluster = facts.clusterSize;
  return true;
}

const char *FileIO_MsgError(FileIOResult result) {
  // FILEIO_RESULT_UNTEXTED has no text and stops the program; values below it index kFileIOTexts,
  // values above it get the generic unknown text.
  if (result == FILEIO_RESULT_UNTEXTED) RVX_NOT_IMPLEMENTED(kFile);
  if (result < FILEIO_RESULT_UNTEXTED) return kFileIOTexts[result];
  return kFileIOUnknownText;
}

const char *FileIO_ErrorString(FileIOResult result) {
  // The same text as FileIO_MsgError, without its message identifier.
  return FileIO_StripMsgId(FileIO_MsgError(result));
}
