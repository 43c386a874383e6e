#include "platform/os/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/os/error.h"

namespace plat {

namespace {

bool AtomicWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The rename is only durable once the folder's entry is on the disk too.
void AtomicSyncFolder(const std::string &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

bool WriteFileAtomically(const char *path, std::string_view data, mode_t newMode) {
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  std::string target = path;
  struct stat st;
  bool exists = false;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (realpath(path, resolved) != nullptr) target = resolved;
    }
    exists = stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      SetLastError(kErrAccessDenied);
      return false;
    }
  }
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string tmp = target + ".tmpXXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  mode_t mode = exists ? (st.st_mode & 07777) : newMode;
  bool ok = fchmod(fd, mode) == 0 && AtomicWriteAll(fd, data) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  AtomicSyncFolder(folder);
  return true;
}

}  // namespace plat
