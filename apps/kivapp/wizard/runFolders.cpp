/*
 * Sets up the run's folders under a private temporary root. MakeTempRoot uses $TMPDIR (or /tmp) as
 * it is when it is already a plain, private folder, and otherwise makes a fresh kiv-XXXXXX folder
 * inside it. MakeSessionDir makes a new 0700 run folder named by the local time, with a numbered
 * suffix when that name is taken. ResetFolder deletes and remakes a folder, but only one below the
 * temporary root. Deletion walks directories through descriptors, never follows a link and stops
 * at another file system.
 */
#include "apps/kivapp/wizard/runFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {

namespace {

// An absolute path without empty, "." or ".." parts and not "/".
bool RunFoldersIsPlainPath(const std::string &p) {
  // Examples: "/tmp" passes; "/tmp/", "/a//b" and "/a/../b" do not.
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  size_t start = 1;
  // As p does not end in '/', the last part runs to the end of the string and is checked like the
  // others.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Deletes what dirFd holds, entry by entry, never following a link and
// stopping at another file system.
bool RunFoldersEmptyDir(int dirFd, dev_t dev, std::string &error) {
  DIR *d = fdopendir(dirFd);
  // fdopendir took no ownership, so dirFd is closed here; in every case the caller must not close
  // it.
  if (d == nullptr) {
    close(dirFd);
    error = std::strerror(errno);
    return false;
  }
  bool ok = true;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      error = std::strerror(errno);
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // Subfolders on another device are mount points and stop the deletion rather than being
      // emptied.
      if (st.st_dev != dev) {
        error = "A mounted file system is inside: " + name;
        ok = false;
        break;
      }
      // O_NOFOLLOW makes a link put in place of the folder since fstatat fail to open.
      int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The recursive call owns sub and closes it on every path.
      if (sub < 0 || !RunFoldersEmptyDir(sub, dev, error)) {
        if (sub < 0) error = std::strerror(errno);
        ok = false;
        break;
      }
      if (unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) {
        error = std::strerror(errno);
        ok = false;
        break;
      }
    } else if (unlinkat(dirfd(d), name.c_str(), 0) != 0) {
      error = std::strerror(errno);
      ok = false;
      break;
    }
  }
  // Also closes dirFd.
  closedir(d);
  return ok;
}

bool RunFoldersDelete(const std::string &path, std::string &error) {
  struct stat st;
  // lstat, so a link at path is judged as itself; a path already gone counts as deleted.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {  // a link or a file in its place goes, not what it names
    if (unlink(path.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
  }
  struct stat parent;
  // The parent is path up to its last '/'; "/x" gives "", which stands for "/".
  const std::string up = path.substr(0, path.rfind('/'));
  if (stat(up.empty() ? "/" : up.c_str(), &parent) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // A folder on another device than its parent is a mount point and is not deleted.
  if (parent.st_dev != st.st_dev) {
    error = "The folder is a mounted file system";
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // RunFoldersEmptyDir owns fd from here on.
  if (!RunFoldersEmptyDir(fd, st.st_dev, error)) return false;
  if (rmdir(path.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// A real folder (no link) owned by this user that no one else may write.
bool RunFoldersIsPrivate(const std::string &path) {
  struct stat st;
  // Group or other write access would let someone else put entries into the folder.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string SessionNameAt(const std::tm &t) {
  return "Kiv-Session-" + std::to_string(t.tm_mon + 1) + "." + std::to_string(t.tm_mday) + "." +
         std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_hour) + "." +
         std::to_string(t.tm_min);
}

bool MakeTempRoot(std::string &tempRoot, std::string &error) {
  const char *env = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp.
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  struct stat st;
  if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "The application is misconfigured. This temporary folder does not exist:\n" + base;
    return false;
  }
  // A private, plain base folder is used directly, with no subfolder.
  if (base != "/" && RunFoldersIsPlainPath(base) && RunFoldersIsPrivate(base)) {
    tempRoot = base;
    return true;
  }
  // A base of "/" gives "/kiv-XXXXXX".
  std::string pattern = (base == "/" ? std::string() : base) + "/kiv-XXXXXX";
  // mkdtemp replaces the X's in place and makes the folder 0700; it is still checked to be
  // private.
  if (mkdtemp(pattern.data()) == nullptr || !RunFoldersIsPrivate(pattern)) {
    error = "The application is misconfigured. This temporary folder cannot be used:\n" + base;
    return false;
  }
  tempRoot = pattern;
  return true;
}

bool MakeSessionDir(const std::string &tempRoot, const std::tm &local, std::string &sessionName,
                    std::string &sessionDir) {
  // A run folder already made and still private is reused, so pressing Next again does not make a
  // second one.
  if (!sessionDir.empty() && RunFoldersIsPrivate(sessionDir)) return true;  // this run's own
  const std::string base = SessionNameAt(local);
  // A name already taken that minute gets a suffix: "-2", "-3" and so on, up to "-999".
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    const std::string path = tempRoot + "/" + name;
    if (mkdir(path.c_str(), 0700) == 0) {
      sessionName = name;
      sessionDir = path;
      return true;
    }
    if (errno != EEXIST) {
      MsgBox("Could not create folder:\n" + path + "\n(" + std::strerror(errno) + ")", kMbCritical);
      return false;
    }
  }
  MsgBox("Could not create folder:\n" + tempRoot + "/" + base + "\n(too many runs)", kMbCritical);
  return false;
}

void ResetFolder(const std::string &path, const std::string &tempRoot, bool &ok) {
  // ok stays false on every failure path below; each of those has already shown a box.
  ok = false;
  if (path.empty()) {
    ok = true;
    return;
  }
  std::string error;
  if (!RunFoldersIsPlainPath(path) || !RunFoldersIsPlainPath(tempRoot) ||
      path.compare(0, tempRoot.size() + 1, tempRoot + "/") != 0) {
    error = "Not a folder below the temporary folder " + tempRoot;
  } else {
    // Leaves error empty when the folder is gone or was never there.
    RunFoldersDelete(path, error);
  }
  if (!error.empty()) {
    MsgBox("Could not delete folder:\n" + path + "\n(" + error + ")", kMbCritical);
    return;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    MsgBox("Could not create folder:\n" + path + "\n(" + std::strerror(errno) + ")", kMbCritical);
    return;
  }
  // mkdir's mode is cut by the umask; chmod sets 0700 exactly.
  chmod(path.c_str(), 0700);  // private: the host's "hidden"
  ok = true;
}

}  // namespace kiv
