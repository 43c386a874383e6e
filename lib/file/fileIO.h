// The file layer: every file and device the library touches is opened, read,
// written, flushed and sized through a FileIODescriptor, with optional
// advisory locking through lock files ("<path>.lck").
//
// Results are FileIOResult codes. With FILEIO_ERROR the system error of the
// failing call stays in the thread's last error (os/error.h),
// where the I/O managers and other callers read it.
#pragma once

#include <cstdint>

#include "lib/misc/iovector.h"

namespace plat {
class File;
}

// FileIOOpenFlags: how a file is opened.
using FileIOOpenFlags = uint32_t;
enum : uint32_t {
  FILEIO_FLAG_READ = 0x1,
  FILEIO_FLAG_WRITE = 0x2,
  FILEIO_FLAG_WRITE_THROUGH = 0x4,
  FILEIO_FLAG_DELETE_ON_CLOSE = 0x8,  // a hidden scratch file, removed at close
  FILEIO_FLAG_UNBUFFERED = 0x10,
  FILEIO_FLAG_LOCK = 0x20,  // take "<path>.lck" first: shared, exclusive with WRITE
  FILEIO_FLAG_UNBUFFERED_OVERLAPPED = 0x40,
  FILEIO_FLAG_PRIVILEGED = 0x100,  // read by the "Simple" I/O manager only
  FILEIO_FLAG_DENY_READ = 0x200,
  FILEIO_FLAG_DENY_WRITE = 0x400,
  FILEIO_FLAG_SEQUENTIAL = 0x800,
};

// FileIOOpenAction: what to do when the file exists or not.
enum FileIOOpenAction : uint32_t {
  FILEIO_ACTION_OPEN = 0,            // open an existing file
  FILEIO_ACTION_TRUNCATE = 1,        // empty an existing file
  FILEIO_ACTION_OPEN_CREATE = 2,     // open, or create when missing
  FILEIO_ACTION_CREATE = 3,          // create a new file only
  FILEIO_ACTION_CREATE_REPLACE = 4,  // create, or empty when it exists
};

enum FileIOResult : uint32_t {
  FILEIO_SUCCESS = 0,
  FILEIO_CANCELLED = 1,
  FILEIO_ERROR = 2,  // the system error is the thread's last error
  FILEIO_FILE_EXISTS = 3,
  FILEIO_LOCK_FAILED = 4,
  FILEIO_READ_EOF = 5,
  FILEIO_FILE_NOT_FOUND = 6,
  FILEIO_NO_PERMISSION = 7,
  FILEIO_FILE_TOO_LARGE = 8,
  FILEIO_NO_SPACE = 9,
  FILEIO_QUOTA_EXCEEDED = 10,
  FILEIO_RESULT_UNTEXTED = 11,  // has no text: asking for it is a fatal stop
};

// Owned by its user, usually inside a larger record; all zero when closed.
struct FileIODescriptor {
  plat::File *handle;  // nullptr when closed
  FileIOOpenFlags flags;
  char *lockPath;   // the path whose lock this descriptor holds, or nullptr
  uint8_t *buffer;  // 64 KB for gathering small vector pieces
};

inline constexpr uint32_t kFileIOBufferSize = 65536;

void FileIO_Invalidate(FileIODescriptor *fd);
bool FileIO_IsValid(const FileIODescriptor *fd);

// On failure the descriptor holds neither handle nor lock.
FileIOResult FileIO_Open(FileIODescriptor *fd, const char *path, FileIOOpenFlags flags,
                         FileIOOpenAction action);

// Fills fd around an open platform file (whose ownership moves to fd). The
// flags are rebuilt from the file's access (plat::kFileAccess*) and option
// (plat::kFileOpt*) bits. No lock is taken and no buffer allocated: vectors
// then go entry by entry.
FileIODescriptor *FileIO_CreateFDWin32(FileIODescriptor *fd, plat::File *file, uint32_t access,
                                       uint32_t options);

// 0 when the handle closed, 1 when closing failed (last error says why).
// The descriptor is zero afterwards either way.
int FileIO_Close(FileIODescriptor *fd);

// origin 0 start, 1 current position, 2 end; the new position or -1.
int64_t FileIO_Seek(FileIODescriptor *fd, int64_t offset, int origin);

// Whole transfers at the file position: they loop until length bytes moved,
// the end of the file (reads: FILEIO_READ_EOF) or a failure. length must be
// below 0x80000000 (a fatal stop otherwise). done may be NULL.
FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, uint32_t length, uint32_t *done);
FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, uint32_t length, uint32_t *done);

// Vectored transfers at the file position; total is the sum of the
// entries' lengths. Many small entries go through the descriptor's 64 KB
// buffer, few large ones straight to the caller's memory.
FileIOResult FileIO_Readv(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                          uint64_t total, uint64_t *done);
FileIOResult FileIO_Writev(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                           uint64_t total, uint64_t *done);

// Vectored transfers at a byte offset that neither use nor move the file
// position, so that a repeated request lands where the first one did. Same
// results as FileIO_Readv and FileIO_Writev.
FileIOResult FileIO_Preadv(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                           uint64_t offset, uint64_t total, uint64_t *done);
FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const IOVEntry *entries, int32_t count,
                            uint64_t offset, uint64_t total, uint64_t *done);

bool FileIO_Truncate(FileIODescriptor *fd, uint64_t length);
// 0 when the data reached the disk, 1 otherwise.
int FileIO_Sync(FileIODescriptor *fd);
// Size of the file (capacity of a block device), or -1.
int64_t FileIO_GetSize(const FileIODescriptor *fd);

// Mode bits for FileIO_Access.
enum : uint32_t {
  FILEIO_ACCESS_READ = 0x1,
  FILEIO_ACCESS_WRITE = 0x2,
  FILEIO_ACCESS_EXEC = 0x4,
  FILEIO_ACCESS_EXISTS = 0x8,
};
// FILEIO_SUCCESS when the test passes, else FILEIO_ERROR.
FileIOResult FileIO_Access(const char *path, uint32_t mode);

// Cluster and logical sector size in bytes of the volume holding path.
bool FileIO_GetVolumeSectorSize(const char *path, uint32_t *clusterSize, uint32_t *sectorSize);

// The result's text with its message identifier, and without it.
const char *FileIO_MsgError(FileIOResult result);
const char *FileIO_ErrorString(FileIOResult result);

// The text of a message after its identifier ("@&!*@*@(id)text" gives
// "text"); a text without identifier comes back whole.
const char *FileIO_StripMsgId(const char *text);

// The descriptor's lock (FILEIO_FLAG_LOCK): FILEIO_SUCCESS or
// FILEIO_LOCK_FAILED.
FileIOResult FileIO_Lock(FileIODescriptor *fd, const char *path, FileIOOpenFlags flags);
void FileIO_Unlock(FileIODescriptor *fd);
