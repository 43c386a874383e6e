/*
 * Implements the library's file layer on POSIX: File wraps a descriptor with the path, open spec
 * and device and inode taken at open, while the Fs* and Folder* functions work on paths and held
 * folders. Most operations first ask the I/O fault seam, through Check, whether to go ahead, fail
 * or shorten the transfer, and only then call the system; failures set the thread's last error
 * from an errno or a Windows-style code. Device controls go through a mutex-guarded table of
 * registered handlers, with set-sparse built in. A File comes from FileOpen or FileAdopt and is
 * freed by FileClose.
 */
#include "os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "os/error.h"
#include "os/iofault.h"
#include "os/physicalDrive.h"

namespace plat {

// Owned by the caller from FileOpen or FileAdopt until FileClose, which closes fd and deletes the
// object.
class File {
 public:
  int fd = -1;
  std::string path;
  FileOpenSpec spec;
  bool direct = false;
  // Identity at open, for a delete-on-close that must not hit a file that
  // has replaced ours under the same name.
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

// Fails the current call with err as the thread's last error.
bool Fail(int err) {
  // Always false, so callers can write return Fail(errno).
  SetLastErrorFromErrno(err);
  return false;
}

// A verdict of the test seam that fails the call, mapped like a real errno.
bool FailFromVerdict(const IoVerdict &v) { return Fail(v.err); }

IoVerdict Check(IoOp op, const char *path, uint64_t offset, uint64_t length, uint32_t options,
                const char *target = "") {
  // A null path reaches the seam as an empty string; target is filled only by a rename.
  IoEvent ev{op, path != nullptr ? path : "", target, offset, length, options};
  return IoFaultCheck(ev);
}

// Does the folder that would hold path exist?
bool ParentExists(const char *path) {
  // "a/b" checks "a", "/x" checks "/", and a bare "x" has no folder to check, so ENOENT there
  // stays a missing file rather than a missing path.
  std::string p(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return true;  // the current folder
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenFlags(const FileOpenSpec &spec, bool direct) {
  int flags = O_CLOEXEC | O_NOCTTY;
  bool rd = (spec.access & kFileAccessRead) != 0;
  bool wr = (spec.access & kFileAccessWrite) != 0;
  // Without the write bit the open is read-only, even when neither access bit is set.
  flags |= wr ? (rd ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (spec.disposition) {
    case FileDisposition::kOpenExisting: break;
    case FileDisposition::kTruncateExisting: flags |= O_TRUNC; break;
    case FileDisposition::kOpenAlways: flags |= O_CREAT; break;
    case FileDisposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case FileDisposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
  }
  if (spec.options & kFileOptWriteThrough) flags |= O_DSYNC;
  if (spec.options & kFileOptNoFollow) flags |= O_NOFOLLOW;
  // O_NONBLOCK keeps opening a FIFO from waiting for its other end; FileOpen then rejects anything
  // that is not a regular file.
  if (spec.options & kFileOptRegularOnly) flags |= O_NONBLOCK;
  if (direct) flags |= O_DIRECT;
  return flags;
}

// One open(2) attempt through the test seam; -1 with errno set on failure.
int OpenOnce(const char *path, const FileOpenSpec &spec, bool direct) {
  // When the open runs buffered, the seam sees the options without kFileOptNoBuffering, so it can
  // tell the retry from the direct attempt.
  uint32_t options = spec.options & ~(direct ? 0u : kFileOptNoBuffering);
  int fd;
  do {
    IoVerdict v = Check(IoOp::kOpen, path, 0, 0, options);
    if (v.fail) {
      errno = v.err;
      fd = -1;
      // continue jumps to the loop test: a verdict of EINTR tries again like an interrupted open,
      // any other verdict ends with fd -1 and its errno.
      continue;
    }
    // The mode matters only when the file is created, and the umask reduces it further.
    fd = open(path, OpenFlags(spec, direct), (spec.options & kFileOptOwnerOnly) ? 0600 : 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::mutex gControlMu;
// A function-local static, so the table exists on first use whatever order other files'
// registrations run in; gControlMu guards every access.
std::map<uint32_t, DeviceControlHandler> &Controls() {
  static std::map<uint32_t, DeviceControlHandler> controls;
  return controls;
}

// Succeeds on a regular file without changing it, and reports no output bytes, as
// FileDeviceControl has already set *returned to 0.
bool SetSparseControl(File *f, const void *, uint32_t, void *, uint32_t, uint32_t *) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode)) {
    SetLastError(kErrInvalidFunction);
    return false;
  }
  return true;
}

// Copies iov into out, cut so that it holds at most limit bytes.
int LimitVector(const struct iovec *iov, int count, uint64_t limit, std::vector<struct iovec> *out) {
  out->clear();
  for (int i = 0; i < count && limit > 0; i++) {
    struct iovec e = iov[i];
    if (e.iov_len > limit) e.iov_len = static_cast<size_t>(limit);
    limit -= e.iov_len;
    out->push_back(e);
  }
  return static_cast<int>(out->size());
}

uint64_t VectorLength(const struct iovec *iov, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; i++) total += iov[i].iov_len;
  return total;
}

}  // namespace

// Validates, maps a physical drive name, opens (direct first, buffered on EINVAL), then rejects
// folders and, when asked, anything irregular before building the File. The path kept is the host
// path after mapping, not the name given.
File *FileOpen(const char *path, const FileOpenSpec &spec) {
  if (path == nullptr) {
    SetLastError(kErrInvalidParameter);
    return nullptr;
  }
  // Truncating needs write access; open(2) would truncate a read-only open.
  if (spec.disposition == FileDisposition::kTruncateExisting &&
      (spec.access & kFileAccessWrite) == 0) {
    SetLastError(kErrInvalidParameter);
    return nullptr;
  }
  // "\\.\PhysicalDrive<n>" opens the host device that its setting names.
  std::string drive;
  if (PhysicalDriveHostPath(path, &drive)) path = drive.c_str();
  bool direct = (spec.options & kFileOptNoBuffering) != 0;
  int fd = OpenOnce(path, spec, direct);
  // Only EINVAL on a direct open brings the buffered retry; any other error is reported as it is.
  if (fd < 0 && direct && errno == EINVAL) {
    // The file system has no direct I/O (tmpfs and others): buffered I/O
    // moves the same bytes, only without bypassing the cache.
    direct = false;
    fd = OpenOnce(path, spec, false);
  }
  if (fd < 0) {
    int err = errno;
    // ENOENT becomes kErrPathNotFound only when the parent folder is missing too; otherwise the
    // errno mapping applies.
    if (err == ENOENT && !ParentExists(path)) {
      SetLastError(kErrPathNotFound);
    } else {
      SetLastErrorFromErrno(err);
    }
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    Fail(err);
    return nullptr;
  }
  // open(2) succeeds read-only on a folder, so this check is what reports kErrAccessDenied for
  // one.
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    SetLastError(kErrAccessDenied);
    return nullptr;
  }
  if ((spec.options & kFileOptRegularOnly) && !S_ISREG(st.st_mode)) {
    close(fd);
    SetLastError(kErrInvalidParameter);
    return nullptr;
  }
  if (spec.options & kFileOptSequential) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  File *f = new File;
  f->fd = fd;
  f->path = path;
  f->spec = spec;
  f->direct = direct;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  return f;
}

// Takes over fd, which FileClose later closes; the seam is not asked, and direct comes from the
// descriptor's own flags rather than from spec.
File *FileAdopt(int fd, const char *path, const FileOpenSpec &spec) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    SetLastError(kErrInvalidHandle);
    return nullptr;
  }
  File *f = new File;
  f->fd = fd;
  f->path = path != nullptr ? path : "";
  f->spec = spec;
  f->direct = (fcntl(fd, F_GETFL) & O_DIRECT) != 0;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  return f;
}

bool FileClose(File *f) {
  if (f == nullptr) {
    SetLastError(kErrInvalidHandle);
    return false;
  }
  // The name is unlinked only while it still leads to the device and inode held, before the
  // descriptor is closed; a name that no longer exists is left alone.
  if ((f->spec.options & kFileOptDeleteOnClose) && FileIsAtPath(f, f->path.c_str())) {
    unlink(f->path.c_str());
  }
  // Linux closes the descriptor even when close(2) reports EINTR; only a
  // real error (a write-back that failed) is a failure.
  bool ok = close(f->fd) == 0 || errno == EINTR;
  // Read before the delete, so nothing the delete does can change it.
  int err = errno;
  delete f;
  return ok ? true : Fail(err);
}

// These accessors expect a File that is not null.
int FileDescriptorOf(const File *f) { return f->fd; }
const std::string &FilePathOf(const File *f) { return f->path; }
const FileOpenSpec &FileSpecOf(const File *f) { return f->spec; }
bool FileIsDirect(const File *f) { return f->direct; }

int64_t FileSeek(File *f, int64_t offset, int origin) {
  // origin 0, 1 or 2 indexes this table; origin 2 with offset -10 on a 100-byte file gives 90.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) {
    SetLastError(kErrInvalidParameter);
    return -1;
  }
  off_t pos = lseek(f->fd, offset, kWhence[origin]);
  if (pos < 0) {
    // Windows names a move before the start separately.
    if (errno == EINVAL) {
      SetLastError(kErrNegativeSeek);
    } else {
      SetLastErrorFromErrno(errno);
    }
    return -1;
  }
  return pos;
}

namespace {

// Reads and writes at the file position go through readv/writev at this
// "offset", the others through preadv/pwritev.
constexpr uint64_t kAtPosition = UINT64_MAX;

// One transfer (repeated only when interrupted); *done receives the bytes
// the system moved.
bool Transfer(File *f, bool write, const struct iovec *iov, int count, uint64_t offset,
              size_t *done) {
  *done = 0;
  // kAtPosition cannot be a real offset, and offsets above INT64_MAX do not fit off_t.
  bool atPosition = offset == kAtPosition;
  if (count < 0 || count > IOV_MAX || (!atPosition && offset > static_cast<uint64_t>(INT64_MAX))) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  std::vector<struct iovec> cut;
  ssize_t n = -1;
  do {
    IoVerdict v = Check(write ? IoOp::kWrite : IoOp::kRead, f->path.c_str(), offset,
                        VectorLength(iov, count), 0);
    if (v.fail) {
      if (v.err == EINTR) {
        errno = EINTR;  // as an interrupted call: try again
        continue;
      }
      return FailFromVerdict(v);
    }
    const struct iovec *use = iov;
    int useCount = count;
    // A seam limit shortens the vectors to act out a short transfer; a limit of 0 sends no
    // entries, so the call moves 0 bytes.
    if (v.limit != UINT64_MAX) {
      useCount = LimitVector(iov, count, v.limit, &cut);
      use = cut.data();
    }
    if (atPosition) {
      n = write ? writev(f->fd, use, useCount) : readv(f->fd, use, useCount);
    } else {
      off_t at = static_cast<off_t>(offset);
      n = write ? pwritev(f->fd, use, useCount, at) : preadv(f->fd, use, useCount, at);
    }
  } while (n < 0 && errno == EINTR);
  // A short transfer is still success, with *done below the requested length.
  if (n < 0) return Fail(errno);
  *done = static_cast<size_t>(n);
  return true;
}

}  // namespace

bool FileRead(File *f, void *buf, size_t length, size_t *done) {
  struct iovec e = {buf, length};
  return Transfer(f, false, &e, 1, kAtPosition, done);
}

bool FileWrite(File *f, const void *buf, size_t length, size_t *done) {
  struct iovec e = {const_cast<void *>(buf), length};
  return Transfer(f, true, &e, 1, kAtPosition, done);
}

bool FileReadAt(File *f, const struct iovec *iov, int count, uint64_t offset, size_t *done) {
  // This offset would make Transfer use the file position, so it is refused here.
  if (offset == kAtPosition) {
    *done = 0;
    return Fail(EINVAL);
  }
  return Transfer(f, false, iov, count, offset, done);
}

bool FileWriteAt(File *f, const struct iovec *iov, int count, uint64_t offset, size_t *done) {
  if (offset == kAtPosition) {
    *done = 0;
    return Fail(EINVAL);
  }
  return Transfer(f, true, iov, count, offset, done);
}

bool FileSync(File *f) {
  IoVerdict v = Check(IoOp::kSync, f->path.c_str(), 0, 0, 0);
  if (v.fail) return FailFromVerdict(v);
  return fsync(f->fd) == 0 ? true : Fail(errno);
}

bool FileTruncate(File *f, uint64_t length) {
  // Checked before the seam, which receives the new length as its offset.
  if (length > static_cast<uint64_t>(INT64_MAX)) return Fail(EFBIG);
  int rc = -1;
  do {
    IoVerdict v = Check(IoOp::kTruncate, f->path.c_str(), length, 0, 0);
    if (v.fail) {
      if (v.err == EINTR) {
        errno = EINTR;  // as an interrupted call: try again
        continue;
      }
      return FailFromVerdict(v);
    }
    rc = ftruncate(f->fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? true : Fail(errno);
}

bool FileGetSize(File *f, uint64_t *size) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(errno);
  // st_size does not give a block device's capacity, so the kernel is asked for its byte count.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(f->fd, BLKGETSIZE64, &bytes) != 0) return Fail(errno);
    *size = bytes;
    return true;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileGetAllocatedSize(File *f, uint64_t *bytes) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(errno);
  *bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  return true;
}

uint32_t FileDeviceSectorSize(File *f) {
  struct stat st;
  int sector = 0;
  if (fstat(f->fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(f->fd, BLKSSZGET, &sector) != 0 ||
      sector <= 0) {
    // 0 for anything that is not a block device, or when the kernel gives no positive size.
    return 0;
  }
  return static_cast<uint32_t>(sector);
}

void RegisterDeviceControl(uint32_t code, DeviceControlHandler handler) {
  std::lock_guard<std::mutex> g(gControlMu);
  // A later registration for the same code replaces the earlier one; kControlSetSparse is decided
  // before the table, so registering it has no effect.
  Controls()[code] = handler;
}

bool FileDeviceControl(File *f, uint32_t code, const void *in, uint32_t inLength, void *out,
                       uint32_t outLength, uint32_t *returned) {
  uint32_t scratch = 0;
  // returned may be null; scratch takes the count then.
  uint32_t *ret = returned != nullptr ? returned : &scratch;
  *ret = 0;
  // The seam sees inLength as the length and the control code as the options.
  IoVerdict v = Check(IoOp::kControl, f->path.c_str(), 0, inLength, code);
  if (v.fail) return FailFromVerdict(v);
  DeviceControlHandler handler = nullptr;
  if (code == kControlSetSparse) {
    handler = &SetSparseControl;
  } else {
    std::lock_guard<std::mutex> g(gControlMu);
    auto it = Controls().find(code);
    if (it != Controls().end()) handler = it->second;
  }
  if (handler == nullptr) {
    SetLastError(kErrInvalidFunction);
    return false;
  }
  // The handler runs after the lock is released, so it may register controls itself.
  return handler(f, in, inLength, out, outLength, ret);
}

// 1 when the lock is taken, 0 when another holder has it (kErrLockViolation), -1 for other
// failures. LOCK_NB keeps the call from waiting.
int FileTryLock(File *f, bool exclusive) {
  IoVerdict v = Check(IoOp::kLock, f->path.c_str(), 0, 0, exclusive ? 1 : 0);
  if (v.fail) {
    FailFromVerdict(v);
    return v.err == EWOULDBLOCK ? 0 : -1;
  }
  int rc;
  do {
    rc = flock(f->fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 1;
  int err = errno;
  if (err == EWOULDBLOCK) {
    SetLastError(kErrLockViolation);
    return 0;
  }
  Fail(err);
  return -1;
}

bool FileUnlock(File *f) {
  int rc;
  do {
    rc = flock(f->fd, LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? true : Fail(errno);
}

// Compares device and inode of the descriptor and the name. A mismatch returns false without
// setting the last error; a failed stat sets it.
bool FileIsAtPath(File *f, const char *path) {
  struct stat held, named;
  if (fstat(f->fd, &held) != 0) return Fail(errno);
  if (stat(path, &named) != 0) return Fail(errno);
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool FsAccess(const char *path, int mode) {
  IoVerdict v = Check(IoOp::kAccess, path, 0, 0, static_cast<uint32_t>(mode));
  if (v.fail) return FailFromVerdict(v);
  // AT_EACCESS checks with the effective user and group ids.
  return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0 ? true : Fail(errno);
}

FsKind FsKindOf(const char *path) {
  FsFacts facts;
  // A failure is not reported; the kind is then that of a cleared FsFacts, since FsFactsOf clears
  // it first.
  FsFactsOf(path, true, &facts);
  return facts.kind;
}

bool FsRename(const char *from, const char *to) {
  IoVerdict v = Check(IoOp::kRename, from, 0, 0, 0, to);
  if (v.fail) return FailFromVerdict(v);
  return rename(from, to) == 0 ? true : Fail(errno);
}

bool FsUnlink(const char *path) {
  IoVerdict v = Check(IoOp::kUnlink, path, 0, 0, 0);
  if (v.fail) return FailFromVerdict(v);
  return unlink(path) == 0 ? true : Fail(errno);
}

bool FsListDir(const char *path, std::vector<std::string> *names) {
  names->clear();
  DIR *d = opendir(path);
  if (d == nullptr) return Fail(errno);
  // readdir returns null both at the end and on an error, so errno is cleared first and only a
  // changed value counts as a failure. Names come in directory order, unsorted.
  errno = 0;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  int err = errno;
  closedir(d);
  return err == 0 ? true : Fail(err);
}

bool FsSyncDir(const char *path) {
  // Syncing the folder itself is what makes creates, renames and unlinks in it durable.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  bool ok = fsync(fd) == 0;
  int err = errno;
  close(fd);
  return ok ? true : Fail(err);
}

bool FsModeOf(const char *path, uint32_t *mode) {
  FsFacts facts;
  if (!FsFactsOf(path, true, &facts)) return false;
  *mode = facts.mode;
  return true;
}

bool FsModifiedTime(const char *path, int64_t *seconds) {
  FsFacts facts;
  if (!FsFactsOf(path, true, &facts)) return false;
  *seconds = facts.modified;
  return true;
}

bool FileSetMode(File *f, uint32_t mode) {
  // Only the permission, set-id and sticky bits are passed on.
  return fchmod(f->fd, static_cast<mode_t>(mode & 07777)) == 0 ? true : Fail(errno);
}

bool FsCurrentDir(std::string *dir) {
  std::string buf(256, '\0');
  // The buffer doubles on ERANGE, 256, 512 and so on, and is then trimmed to the path's length.
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(strlen(buf.c_str()));
      *dir = buf;
      return true;
    }
    if (errno != ERANGE) return Fail(errno);
    buf.resize(buf.size() * 2);
  }
}

namespace {

void FactsFromStat(const struct stat &st, FsFacts *facts) {
  // Symbolic links read without following, devices and the like all count as kOther; mode keeps
  // the low 12 bits.
  facts->kind = S_ISREG(st.st_mode)   ? FsKind::kFile
                : S_ISDIR(st.st_mode) ? FsKind::kDirectory
                                      : FsKind::kOther;
  facts->size = static_cast<uint64_t>(st.st_size);
  facts->modified = static_cast<int64_t>(st.st_mtime);
  facts->mode = st.st_mode & 07777;
  facts->owner = st.st_uid;
}

}  // namespace

bool FsFactsOf(const char *path, bool followLinks, FsFacts *facts) {
  *facts = FsFacts{};
  struct stat st;
  if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) return Fail(errno);
  FactsFromStat(st, facts);
  return true;
}

bool FileFactsOf(File *f, FsFacts *facts) {
  *facts = FsFacts{};
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(errno);
  FactsFromStat(st, facts);
  return true;
}

bool FsMakeFolder(const char *path, uint32_t mode) {
  IoVerdict v = Check(IoOp::kMakeFolder, path, 0, 0, mode);
  int err;
  if (v.fail) {
    err = v.err;
  } else if (mkdir(path, static_cast<mode_t>(mode & 07777)) == 0) {
    return true;
  } else {
    err = errno;
  }
  if (err == EEXIST) {
    // As the system the library was written for names it.
    SetLastError(kErrAlreadyExists);
    return false;
  }
  return Fail(err);
}

bool FsRemoveFolder(const char *path) {
  IoVerdict v = Check(IoOp::kRemoveFolder, path, 0, 0, 0);
  if (v.fail) return FailFromVerdict(v);
  return rmdir(path) == 0 ? true : Fail(errno);
}

class HeldFolder {
 public:
  // An O_PATH descriptor: it holds the folder by identity, not by name, and cannot be read
  // through.
  int fd = -1;
};

HeldFolder *FolderHold(const char *path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrPathNotFound);
    return nullptr;
  }
  IoVerdict v = Check(IoOp::kOpen, path, 0, 0, kFileOptNoFollow);
  if (v.fail) {
    FailFromVerdict(v);
    return nullptr;
  }
  int fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  struct stat st;
  // A final symbolic link is not followed, and the fstat check turns anything opened that is not a
  // folder into ENOTDIR.
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) {
    close(fd);
    Fail(err);
    return nullptr;
  }
  HeldFolder *folder = new HeldFolder;
  folder->fd = fd;
  return folder;
}

void FolderRelease(HeldFolder *folder) {
  if (folder == nullptr) return;
  close(folder->fd);
  delete folder;
}

bool FolderFactsOf(const HeldFolder *folder, FsFacts *facts) {
  *facts = FsFacts{};
  struct stat st;
  if (fstat(folder->fd, &st) != 0) return Fail(errno);
  FactsFromStat(st, facts);
  return true;
}

std::string FolderNameOf(const HeldFolder *folder) {
  // A path through /proc that reaches the held folder even after a rename, valid only while it is
  // held; descriptor 7 gives "/proc/self/fd/7".
  return "/proc/self/fd/" + std::to_string(folder->fd);
}

FILE *FsOpenStream(const char *path, const char *mode) {
  // The seam sees an open with options 0, whatever mode the stream asks for.
  IoVerdict v = Check(IoOp::kOpen, path, 0, 0, 0);
  if (v.fail) {
    FailFromVerdict(v);
    return nullptr;
  }
  FILE *stream = fopen(path, mode);
  if (stream == nullptr) Fail(errno);
  return stream;
}

std::string TempPath() {
  const char *env = getenv("TMPDIR");
  // TMPDIR is used as given, trailing slash and all, when set and not empty.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

}  // namespace plat
