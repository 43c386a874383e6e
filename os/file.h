// Files and devices: open with dispositions and sharing like the system the
// library was written for, reads and writes at the file position or at an
// explicit offset, flush, size, truncation, device controls, whole-file
// locks, and the few file-system calls (access, rename, unlink, listing)
// that the file layer needs.
//
// Every failing call maps its errno to the thread's last error
// (os/error.h) at the call, before anything else can change it;
// a failure never leaves that value at 0. Every call passes the test seam of
// os/iofault.h.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plat {

// Access bits of an open.
inline constexpr uint32_t kFileAccessRead = 0x1;
inline constexpr uint32_t kFileAccessWrite = 0x2;

// Sharing bits: what other opens of the file may do. Linux has no mandatory
// sharing, so these are recorded only (see FileOpenSpec::share).
inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;

// Option bits of an open.
inline constexpr uint32_t kFileOptWriteThrough = 0x1;   // O_DSYNC
inline constexpr uint32_t kFileOptDeleteOnClose = 0x2;  // removed by FileClose
inline constexpr uint32_t kFileOptHidden = 0x4;         // no meaning on Linux
inline constexpr uint32_t kFileOptNoBuffering = 0x8;    // O_DIRECT, see FileOpen
inline constexpr uint32_t kFileOptOverlapped = 0x10;    // recorded only
inline constexpr uint32_t kFileOptSequential = 0x20;    // sequential read-ahead advice
inline constexpr uint32_t kFileOptNoFollow = 0x40;      // a symbolic link at path is refused
inline constexpr uint32_t kFileOptOwnerOnly = 0x80;     // a created file gets mode 0600
// Only a regular file is taken: the open does not wait (a FIFO without a
// writer would hold it for ever) and anything else is refused with
// kErrInvalidParameter.
inline constexpr uint32_t kFileOptRegularOnly = 0x100;

enum class FileDisposition : uint8_t {
  kOpenExisting,      // fails when missing
  kTruncateExisting,  // fails when missing; needs write access
  kOpenAlways,        // creates when missing
  kCreateNew,         // fails when it exists
  kCreateAlways,      // creates or empties
};

struct FileOpenSpec {
  uint32_t access = 0;
  uint32_t share = kFileShareRead | kFileShareWrite;
  FileDisposition disposition = FileDisposition::kOpenExisting;
  uint32_t options = 0;
};

// An open file or device. Opaque; one owner at a time.
class File;

// Opens path. A directory is refused (kErrAccessDenied). A missing file
// whose folder is missing too reports kErrPathNotFound, a missing file
// kErrFileNotFound. With kFileOptNoBuffering the file is opened for direct
// I/O; when the file system refuses direct I/O (EINVAL), it is opened
// buffered instead and FileIsDirect answers false. nullptr on failure.
File *FileOpen(const char *path, const FileOpenSpec &spec);

// Wraps a descriptor that is already open (the caller gives up ownership).
File *FileAdopt(int fd, const char *path, const FileOpenSpec &spec);

// Closes and frees f (also when the close fails; false then). A file opened
// with kFileOptDeleteOnClose is removed first, provided the path still names
// the same file.
bool FileClose(File *f);

int FileDescriptorOf(const File *f);
const std::string &FilePathOf(const File *f);
const FileOpenSpec &FileSpecOf(const File *f);
bool FileIsDirect(const File *f);

// Moves the file position (origin 0 start, 1 current, 2 end); the new
// position, or -1.
int64_t FileSeek(File *f, int64_t offset, int origin);

// One transfer at the file position; *done receives the bytes moved (0 at
// the end of the file for a read). Interrupted calls are repeated.
bool FileRead(File *f, void *buf, size_t length, size_t *done);
bool FileWrite(File *f, const void *buf, size_t length, size_t *done);

// One vectored transfer at offset, not touching the file position; at most
// IOV_MAX entries. *done as above.
bool FileReadAt(File *f, const struct iovec *iov, int count, uint64_t offset, size_t *done);
bool FileWriteAt(File *f, const struct iovec *iov, int count, uint64_t offset, size_t *done);

// Flushes data and metadata to the disk.
bool FileSync(File *f);

// Sets the length of a regular file; the position is unchanged.
bool FileTruncate(File *f, uint64_t length);

// The size of a regular file, or the capacity of a block device.
bool FileGetSize(File *f, uint64_t *size);
// Bytes the file occupies on its volume (less than its size where it has holes).
bool FileGetAllocatedSize(File *f, uint64_t *bytes);

// Logical sector size of the block device f is, or 0 when it is none.
uint32_t FileDeviceSectorSize(File *f);

// Device controls by the library's control codes. A control the layer does
// not know fails with kErrInvalidFunction. *returned (when given) receives
// the bytes written to out, also on failure.
bool FileDeviceControl(File *f, uint32_t code, const void *in, uint32_t inLength, void *out,
                       uint32_t outLength, uint32_t *returned);

// Other platform files add controls here: the handler fills out and returns
// true, or sets the last error and returns false.
using DeviceControlHandler = bool (*)(File *f, const void *in, uint32_t inLength, void *out,
                                      uint32_t outLength, uint32_t *returned);
void RegisterDeviceControl(uint32_t code, DeviceControlHandler handler);

// Making a file sparse. Linux files are sparse already: this accepts
// regular files and refuses anything else.
inline constexpr uint32_t kControlSetSparse = 0x900C4;

// Whole-file advisory lock (flock), never waiting: 1 taken, 0 held by
// someone else (kErrLockViolation), -1 failed otherwise. Taking an
// exclusive lock over one's own shared lock converts it.
int FileTryLock(File *f, bool exclusive);
bool FileUnlock(File *f);

// True when path still names the very file f has open (same device and
// inode); false when it names another file or nothing.
bool FileIsAtPath(File *f, const char *path);

// File-system calls.
// access(2) with R_OK/W_OK/X_OK/F_OK bits, for the effective ids.
bool FsAccess(const char *path, int mode);
enum class FsKind : uint8_t { kMissing, kFile, kDirectory, kOther };
FsKind FsKindOf(const char *path);
bool FsRename(const char *from, const char *to);
bool FsUnlink(const char *path);
// Names in a folder, without "." and "..".
bool FsListDir(const char *path, std::vector<std::string> *names);
// Flushes a folder so that names created or renamed in it are on the disk.
bool FsSyncDir(const char *path);
// Permission bits of path (st_mode & 07777).
bool FsModeOf(const char *path, uint32_t *mode);
// Last modification, in seconds since 1970.
bool FsModifiedTime(const char *path, int64_t *seconds);
bool FileSetMode(File *f, uint32_t mode);

// The current folder.
bool FsCurrentDir(std::string *dir);

// What a path names. With followLinks false a symbolic link is described
// itself (kind kOther), not what it leads to.
struct FsFacts {
  FsKind kind = FsKind::kMissing;
  uint64_t size = 0;     // bytes, as the file system counts them
  int64_t modified = 0;  // last modification, in seconds since 1970
  uint32_t mode = 0;     // permission bits (st_mode & 07777)
  uint32_t owner = 0;    // user id
};
// False with the last error (and kind kMissing) when nothing can be found.
bool FsFactsOf(const char *path, bool followLinks, FsFacts *facts);
bool FileFactsOf(File *f, FsFacts *facts);

// Creates one folder with mode (less the umask). An entry of that name
// already there fails with kErrAlreadyExists.
bool FsMakeFolder(const char *path, uint32_t mode);
// Removes an empty folder.
bool FsRemoveFolder(const char *path);

// A folder held as the object itself (no access to its contents): every
// later look through it is at the same folder, whatever happens to its name
// meanwhile. Opaque; one owner at a time.
class HeldFolder;
// A symbolic link at path is not followed: nullptr with the last error
// when path names no folder, or a link.
HeldFolder *FolderHold(const char *path);
void FolderRelease(HeldFolder *folder);
bool FolderFactsOf(const HeldFolder *folder, FsFacts *facts);
// A name that reaches the held folder itself, for calls that take names.
std::string FolderNameOf(const HeldFolder *folder);

// A stdio stream on path (mode as fopen's) for readers that parse text
// line by line; nullptr with the last error. The open passes the test seam,
// the reads through the stream do not.
FILE *FsOpenStream(const char *path, const char *mode);

// The system's folder for temporary files: $TMPDIR, else /tmp.
std::string TempPath();

}  // namespace plat
