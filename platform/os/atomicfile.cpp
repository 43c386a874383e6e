/*
 * Replaces a file through a temporary one: the target is resolved through a symbolic link, an
 * existing non-regular file is refused, an exclusively created file beside it takes the old
 * permission bits, is written, flushed, closed and renamed over the target, and the folder is
 * flushed last. Each failure removes the temporary file and reports through AtomicFail.
 */
#include "platform/os/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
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

// A new file beside target that nobody else has: created exclusively, so
// the umask applies to newMode as for any new file.
int AtomicCreateTemp(const std::string &target, mode_t newMode, std::string *tmp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    // The pid keeps processes apart and the shared atomic counter keeps threads apart: pid 4321
    // with counter 7 gives target.tmp4321.7.
    snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(getpid()), counter.fetch_add(1));
    *tmp = target + suffix;
    int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, newMode);
    // Only a taken name is retried; other open errors return at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool AtomicFail(AtomicWriteStage stage, int err, AtomicWriteStage *failed) {
  SetLastErrorFromErrno(err);
  if (failed != nullptr) *failed = stage;
  return false;
}

}  // namespace

bool WriteFileAtomically(const char *path, std::string_view data, mode_t newMode,
                         AtomicWriteStage *failed) {
  if (path == nullptr || *path == '\0') return AtomicFail(AtomicWriteStage::kOpen, EINVAL, failed);
  std::string target = path;
  struct stat st;
  bool exists = false;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (realpath(path, resolved) != nullptr) target = resolved;
    }
    exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      return AtomicFail(AtomicWriteStage::kOpen, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, failed);
    }
  }
  size_t slash = target.rfind('/');
  // The folder of the resolved target: /a/b.conf gives /a, /b.conf gives /, and b.conf gives the
  // current folder.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string tmp;
  int fd = AtomicCreateTemp(target, newMode, &tmp);
  if (fd < 0) return AtomicFail(AtomicWriteStage::kOpen, errno, failed);
  // st still holds the target's stat from above; 07777 keeps the setuid, setgid and sticky bits
  // with the permissions.
  if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return AtomicFail(AtomicWriteStage::kOpen, err, failed);
  }
  // Flushing before the rename means the new name never points at data not yet on the disk.
  if (!AtomicWriteAll(fd, data) || fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return AtomicFail(AtomicWriteStage::kWrite, err, failed);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return AtomicFail(AtomicWriteStage::kClose, err, failed);
  }
  AtomicSyncFolder(folder);
  return true;
}

}  // namespace plat
