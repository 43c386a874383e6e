#include "os/fsNoReplace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.h"
#include "os/iofault.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace plat {

bool FsRenameNoReplace(const char *from, const char *to) {
  return FsRenameNoReplaceAt(AT_FDCWD, from, to);
}

bool FsRenameNoReplaceAt(int dirFd, const char *from, const char *to, bool soleWriter) {
  if (from == nullptr || to == nullptr) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  IoVerdict v = IoFaultCheck(IoEvent{IoOp::kRename, from, to, 0, 0, 0});
  if (v.fail) {
    SetLastError(v.err != 0 ? ErrnoToWin(v.err) : kErrGenFailure);
    return false;
  }
  if (renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    SetLastErrorFromErrno(err);
    return false;
  }
  // A file system without the flag: a hard link fails just as atomically
  // when the name is taken; the old name goes afterwards.
  if (linkat(dirFd, from, dirFd, to, 0) == 0) {
    if (unlinkat(dirFd, from, 0) != 0) {
      err = errno;
      unlinkat(dirFd, to, 0);
      SetLastErrorFromErrno(err);
      return false;
    }
    return true;
  }
  err = errno;
  bool noLinks = err == EPERM || err == ENOTSUP || err == ENOSYS || err == EMLINK;
  if (!soleWriter || !noLinks) {
    SetLastErrorFromErrno(err);
    return false;
  }
  struct stat st {};
  if (fstatat(dirFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    SetLastErrorFromErrno(EEXIST);
    return false;
  }
  if (errno != ENOENT || renameat(dirFd, from, dirFd, to) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool FsNameUnnamedAt(int fd, int dirFd, const char *to) {
  if (to == nullptr) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  IoVerdict v = IoFaultCheck(IoEvent{IoOp::kRename, "", to, 0, 0, 0});
  if (v.fail) {
    SetLastError(v.err != 0 ? ErrnoToWin(v.err) : kErrGenFailure);
    return false;
  }
  // By the descriptor itself where the process may (it asks for a
  // capability), else through the descriptor's name in /proc.
  if (linkat(fd, "", dirFd, to, AT_EMPTY_PATH) == 0) return true;
  if (errno == ENOENT || errno == EPERM) {
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, dirFd, to, AT_SYMLINK_FOLLOW) == 0) return true;
  }
  SetLastErrorFromErrno(errno);
  return false;
}

}  // namespace plat
