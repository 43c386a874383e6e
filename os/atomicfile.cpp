/*
 * Replaces a file by writing a temporary sibling, flushing it, renaming it over the target and
 * flushing the folder. AtomicTarget finds the real file behind a link, and AtomicCreateTemp picks
 * an unused name of the form target.tmp<pid>.<n>. AtomicFileWriter holds that temporary's
 * descriptor and name from Begin until Commit or Discard. WriteFileAtomically does Begin, one full
 * write and Commit in a single call. RemoveStaleAtomicTemporaries deletes leftover names of the
 * same pattern. Failures go through AtomicFail, which sets the thread's last error from errno.
 */
#include "os/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/error.h"

namespace plat {

namespace {

// Loops until every byte is out, because write may take fewer bytes than asked; a write
// interrupted by a signal is retried.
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
    // A failed sync here does not change Commit's result, since the rename has already happened.
    fsync(fd);
    close(fd);
  }
}

// A new file beside target that nobody else has: created exclusively, so
// the umask applies to newMode as for any new file.
int AtomicCreateTemp(const std::string &target, mode_t newMode, std::string *tmp) {
  static std::atomic<unsigned> counter{0};
  // The counter makes each name new within the process. Up to 100 names are tried while they
  // collide with existing files; any other open error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(getpid()), counter.fetch_add(1));
    *tmp = target + suffix;
    // O_EXCL and O_NOFOLLOW make open fail rather than write through a link or into an existing
    // file at that name.
    int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, newMode);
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

// The file a replacement of path writes: a symbolic link is followed, so
// the file it names is replaced, not the link. Sets *exists and *st.
std::string AtomicTarget(const char *path, bool *exists, struct stat *st) {
  std::string target = path;
  *exists = false;
  if (lstat(path, st) == 0) {
    if (S_ISLNK(st->st_mode)) {
      char resolved[PATH_MAX];
      // When the link can't be resolved, the link's own path stays the target, and the stat below
      // (which follows links) tells whether it names anything.
      if (realpath(path, resolved) != nullptr) target = resolved;
    }
    *exists = stat(target.c_str(), st) == 0;
  }
  return target;
}

std::string AtomicFolder(const std::string &target) {
  size_t slash = target.rfind('/');
  // For example "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
}

// True when name is base followed by AtomicCreateTemp's ".tmp<pid>.<n>".
bool AtomicIsTempOf(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() || name.substr(0, base.size()) != base) return false;
  name.remove_prefix(base.size());
  if (name.substr(0, 4) != ".tmp") return false;
  name.remove_prefix(4);
  size_t dot = name.find('.');
  // The part after ".tmp" must be digits, a dot, then digits, each part non-empty: ".tmp123.7"
  // matches, while ".tmp.7" and ".tmp123." do not.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != dot && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

}  // namespace

bool AtomicFileWriter::Begin(const char *path, mode_t newMode) {
  // A writer reused for another file first drops any unfinished temporary.
  Discard();
  if (path == nullptr || *path == '\0') return AtomicFail(AtomicWriteStage::kOpen, EINVAL, nullptr);
  struct stat st;
  bool exists = false;
  target_ = AtomicTarget(path, &exists, &st);
  if (exists && !S_ISREG(st.st_mode)) {
    return AtomicFail(AtomicWriteStage::kOpen, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, nullptr);
  }
  int fd = AtomicCreateTemp(target_, newMode, &tmp_);
  if (fd < 0) return AtomicFail(AtomicWriteStage::kOpen, errno, nullptr);
  fd_ = fd;
  // The new file takes the old one's permission bits, replacing what newMode and the umask gave
  // it; if that fails, the temporary is removed.
  if (exists && fchmod(fd_, st.st_mode & 07777) != 0) {
    int err = errno;
    Discard();
    return AtomicFail(AtomicWriteStage::kOpen, err, nullptr);
  }
  return true;
}

bool AtomicFileWriter::Commit(AtomicWriteStage *failed) {
  if (fd_ < 0) return AtomicFail(AtomicWriteStage::kOpen, EBADF, failed);
  if (fsync(fd_) != 0) {
    int err = errno;
    Discard();
    return AtomicFail(AtomicWriteStage::kWrite, err, failed);
  }
  int fd = fd_;
  // fd_ is cleared before close so that a later Discard never closes this descriptor again. If
  // close or rename fails, only the temporary name is removed.
  fd_ = -1;
  if (close(fd) != 0 || rename(tmp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    unlink(tmp_.c_str());
    tmp_.clear();
    return AtomicFail(AtomicWriteStage::kClose, err, failed);
  }
  tmp_.clear();
  AtomicSyncFolder(AtomicFolder(target_));
  return true;
}

void AtomicFileWriter::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
}

bool WriteFileAtomically(const char *path, std::string_view data, mode_t newMode,
                         AtomicWriteStage *failed) {
  AtomicFileWriter writer;
  if (!writer.Begin(path, newMode)) {
    // Begin has already set the last error; this line only records the stage.
    if (failed != nullptr) *failed = AtomicWriteStage::kOpen;
    return false;
  }
  if (!AtomicWriteAll(writer.fd(), data)) {
    // errno is saved before Discard, whose close and unlink could change it.
    int err = errno;
    writer.Discard();
    return AtomicFail(AtomicWriteStage::kWrite, err, failed);
  }
  return writer.Commit(failed);
}

void RemoveStaleAtomicTemporaries(const char *path) {
  struct stat st;
  bool exists = false;
  // Names are matched against the resolved target, so the temporaries for a linked file are looked
  // for beside that file, not beside the link.
  std::string target = AtomicTarget(path, &exists, &st);
  std::string folder = AtomicFolder(target);
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent *e = readdir(dir)) {
    // With flag 0, unlinkat removes files only, never a folder that happens to match.
    if (AtomicIsTempOf(e->d_name, base)) unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
}

}  // namespace plat
