#include "platform/os/fsNoReplace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/error.h"
#include "platform/os/iofault.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace plat {

bool FsRenameNoReplace(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  IoVerdict v = IoFaultCheck(IoEvent{IoOp::kRename, from, to, 0, 0, 0});
  if (v.fail) {
    SetLastError(v.err != 0 ? ErrnoToWin(v.err) : kErrGenFailure);
    return false;
  }
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    SetLastErrorFromErrno(err);
    return false;
  }
  // A file system without the flag: a hard link fails just as atomically
  // when the name is taken; the old name goes afterwards.
  if (link(from, to) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (unlink(from) != 0) {
    err = errno;
    unlink(to);
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

}  // namespace plat
