/*
 * Opens, lists and replaces files below a guest root, resolving each name through the guest path
 * helpers rather than directly on the host. GuestTree holds the root open as an O_PATH descriptor
 * and reaches it through /proc/self/fd, so every later lookup starts from that descriptor.
 * Reconfig_ReplaceGuestFile builds on OpenParent. It backs an existing file up once to <leaf>.kiv
 * by way of a .kivtmp copy, writes the new contents to <leaf>.kivnew, renames that over the leaf
 * and syncs the folder. A fault hook, shared under a mutex, lets tests fail single steps.
 */
#include "apps/kivapp/reconfig/guestIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/engine/core/guestPath.h"

namespace kiv {

namespace {

// gHook is read and swapped only while this lock is held, so a test may replace it while work runs
// on other threads.
std::mutex gHookLock;
ReconfigFaultHook gHook;

// Every '\' becomes '/' and leading slashes are dropped, so rel is always taken relative to the
// base; Open puts one leading slash back itself. Example: "\a\b" becomes "a/b".
std::string GuestSlashes(std::string_view rel) {
  std::string out(rel);
  for (char &c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.front() == '/') out.erase(out.begin());
  return out;
}

// Always returns false so callers can return it directly; errno must still hold the failure when
// this is called.
bool GuestFail(std::string *why, const std::string &what) {
  if (why) *why = what + ": " + strerror(errno);
  return false;
}

// Copies everything readable from `from` into `to`.
bool GuestCopy(int from, int to) {
  char buffer[1 << 16];
  // The copy starts from the beginning whatever the source's position. An interrupted read is
  // retried, and a zero-length read ends the copy as success.
  if (lseek(from, 0, SEEK_SET) < 0) return false;
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!Reconfig_WriteAll(to, std::string_view(buffer, static_cast<size_t>(n)))) return false;
  }
}

// Writes a new file name in dir from source: created fresh, flushed and
// closed; removed again on any failure.
bool GuestWriteTemp(int dir, const std::string &name, int source, std::string *why) {
  // A temp file left by an earlier failed run is removed first, since O_EXCL would otherwise
  // refuse to create it.
  unlinkat(dir, name.c_str(), 0);
  if (int err = Reconfig_Fault("write")) {
    errno = err;
    return GuestFail(why, "cannot write " + name);
  }
  engine::CoreFd out(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return GuestFail(why, "cannot create " + name);
  // The result of Close counts too, because a write error may first show at close. errno is saved
  // across the unlink so the message names the real failure.
  if (!GuestCopy(source, out.get()) || fsync(out.get()) != 0 || !out.Close()) {
    int err = errno;
    unlinkat(dir, name.c_str(), 0);
    errno = err;
    return GuestFail(why, "cannot write " + name);
  }
  return true;
}

// Flushes the folder so that a rename in it is made durable; callers ignore the result.
bool GuestSyncDir(int dir) {
  engine::CoreFd d(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.get() >= 0 && fsync(d.get()) == 0;
}

}  // namespace

ReconfigFaultHook Reconfig_SetFaultHookForTest(ReconfigFaultHook hook) {
  std::lock_guard<std::mutex> hold(gHookLock);
  return std::exchange(gHook, std::move(hook));
}

int Reconfig_Fault(std::string_view step) {
  std::lock_guard<std::mutex> hold(gHookLock);
  return gHook ? gHook(step) : 0;
}

bool GuestTree::Open(const std::string &guestRoot) {
  std::string root = GuestSlashes(guestRoot);
  // GuestSlashes strips leading slashes, so an absolute guestRoot gets one back here.
  if (!guestRoot.empty() && (guestRoot[0] == '/' || guestRoot[0] == '\\')) root.insert(root.begin(), '/');
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Example: "/mnt/sys/" loses its trailing slash and splits into parent "/mnt" and name "sys". A
  // root with no slash, such as "mnt", is refused with EINVAL.
  size_t cut = root.rfind('/');
  if (root.empty() || cut == std::string::npos) {
    errno = EINVAL;
    return false;
  }
  // The mount folder is the host's; the system folder below it is the
  // guest's and is matched and opened like any other guest name.
  std::string parent = cut == 0 ? "/" : root.substr(0, cut);
  int fd = engine::Core_OpenGuestPath(parent, root.substr(cut + 1), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return false;
  root_.Reset(fd);
  rootText_ = root;
  return true;
}

// Paths built from this name the descriptor opened in Open, not the root's text.
std::string GuestTree::Base() const { return "/proc/self/fd/" + std::to_string(root_.get()); }

std::string GuestTree::FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int GuestTree::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  if (!IsOpen()) {
    errno = EBADF;
    return -1;
  }
  // A mode only where a file may be made (O_DIRECTORY shares bits with
  // O_TMPFILE, and a mode without O_CREAT is refused).
  return engine::Core_OpenGuestPath(Base(), GuestSlashes(rel), flags | O_NOFOLLOW, (flags & O_CREAT) ? mode : 0);
}

bool GuestTree::OpenParent(std::string_view rel, engine::CoreFd *dir, std::string *leaf) const {
  if (!IsOpen()) {
    errno = EBADF;
    return false;
  }
  std::string path = GuestSlashes(rel);
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t cut = path.rfind('/');
  std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // Only the last component is checked here; the parent is left to Core_OpenGuestPath. Example:
  // "a\b\c.dll" gives parent "a/b" and name "c.dll", while "" or "a/.." is refused.
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  int fd = engine::Core_OpenGuestPath(Base(), parent, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return false;
  dir->Reset(fd);
  std::string host;
  if (!engine::Core_ResolveGuestPath(FdPath(fd), name, &host, true)) return false;
  *leaf = host.substr(host.rfind('/') + 1);
  return true;
}

bool GuestTree::IsFile(std::string_view rel, struct stat *st) const {
  engine::CoreFd dir;
  std::string leaf;
  if (!OpenParent(rel, &dir, &leaf)) return false;
  struct stat s;
  // With AT_SYMLINK_NOFOLLOW, a link at the leaf is not taken for a regular file.
  if (fstatat(dir.get(), leaf.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st) *st = s;
  return S_ISREG(s.st_mode);
}

bool GuestTree::ListFolders(std::string_view rel, std::vector<std::string> *names) const {
  int fd = OpenFile(rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  // fdopendir takes over fd on success, so fd is closed here only on failure; otherwise closedir
  // closes it.
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // Entries that cannot be examined, links and anything other than folders are passed over
    // rather than failing the listing.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names->push_back(e->d_name);
  }
  closedir(d);
  return true;
}

bool Reconfig_ReadAll(int fd, size_t limit, std::string *out) {
  out->clear();
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Fails with EFBIG as soon as the total would pass limit; out then holds the bytes read before
    // that.
    if (out->size() + static_cast<size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

bool Reconfig_WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that reports no progress is given ENOSPC so that the caller does not see a stale
      // errno.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Reconfig_ReplaceGuestFile(const GuestTree &tree, std::string_view rel, int sourceFd, bool *kept,
                               std::string *why) {
  *kept = false;
  engine::CoreFd dir;
  std::string leaf;
  if (!tree.OpenParent(rel, &dir, &leaf)) return GuestFail(why, "cannot open the folder of " + std::string(rel));
  struct stat st;
  bool exists = fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // A missing leaf is allowed and gets no backup; any other fstatat error fails.
  if (!exists && errno != ENOENT) return GuestFail(why, "cannot examine " + leaf);
  if (exists && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return GuestFail(why, leaf + " is not a regular file");
  }
  if (exists) {
    std::string host;
    // The backup name is resolved like any guest name, so an existing backup in another letter
    // case is found and kept.
    if (!engine::Core_ResolveGuestPath(GuestTree::FdPath(dir.get()), leaf + ".kiv", &host, true))
      return GuestFail(why, "cannot examine " + leaf + ".kiv");
    std::string backup = host.substr(host.rfind('/') + 1);
    struct stat bs;
    if (fstatat(dir.get(), backup.c_str(), &bs, AT_SYMLINK_NOFOLLOW) == 0) {
      // The first backup is the original; a later run must not replace it
      // with a file an earlier run installed.
      if (!S_ISREG(bs.st_mode)) {
        errno = EINVAL;
        return GuestFail(why, backup + " is not a regular file");
      }
      *kept = true;
    } else {
      if (int err = Reconfig_Fault("backup")) {
        errno = err;
        return GuestFail(why, "cannot back up " + leaf);
      }
      engine::CoreFd old(openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (old.get() < 0) return GuestFail(why, "cannot read " + leaf);
      std::string temp = leaf + ".kivtmp";
      // The backup is written under a temp name and renamed into place, so a failed copy never
      // leaves a partial .kiv that a later run would keep as the original.
      if (!GuestWriteTemp(dir.get(), temp, old.get(), why)) return false;
      if (renameat(dir.get(), temp.c_str(), dir.get(), backup.c_str()) != 0) {
        int err = errno;
        unlinkat(dir.get(), temp.c_str(), 0);
        errno = err;
        return GuestFail(why, "cannot back up " + leaf);
      }
    }
  }
  std::string temp = leaf + ".kivnew";
  if (!GuestWriteTemp(dir.get(), temp, sourceFd, why)) return false;
  int err = Reconfig_Fault("rename");
  // A hook failure takes the same path as a failed rename: the .kivnew file is removed and the
  // original stays in place.
  if (err != 0 || renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) {
    if (err == 0) err = errno;
    unlinkat(dir.get(), temp.c_str(), 0);
    errno = err;
    return GuestFail(why, "cannot put " + leaf + " in place");
  }
  // A failed folder sync is not reported, because the new file is already in place.
  GuestSyncDir(dir.get());
  return true;
}

}  // namespace kiv
