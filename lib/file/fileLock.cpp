#include "lib/file/fileLock.h"

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/fileInt.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/file.h"
#include "lib/public/safeAlloc.h"

namespace {

// Opens of a lock file that was removed under us before we give up; each
// means another process released and removed it in that instant.
constexpr int kLockAttempts = 16;

struct FileLockEntry {
  std::string path;      // as the caller gave it
  std::string lockName;  // the lock file
  plat::File *file;
  plat::File *guard;  // the guarded file itself, locked alike; nullptr when it didn't exist
};

// The process's locks, newest first. Never destroyed: a lock held at exit
// is released by the system with the process.
std::mutex &FileLockMutex() {
  static std::mutex *mu = new std::mutex;
  return *mu;
}

std::list<FileLockEntry> &FileLockList() {
  static auto *list = new std::list<FileLockEntry>;
  return *list;
}

plat::FileOpenSpec FileLockOpenSpec(plat::FileDisposition disposition) {
  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessRead;
  spec.share = plat::kFileShareRead | plat::kFileShareWrite;
  spec.disposition = disposition;
  return spec;
}

// The path with every symbolic link resolved, so that each name of a file
// leads to one lock file; a file not made yet resolves through its folder.
// Empty when not even the folder exists (the name then stays as written).
std::string FileLockResolved(const std::string &full) {
  char *real = realpath(full.c_str(), nullptr);
  if (real == nullptr) {
    size_t slash = full.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == full.size()) return {};
    std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string resolved = real;
    free(real);
    if (resolved.back() != '/') resolved += '/';
    return resolved + full.substr(slash + 1);
  }
  std::string resolved = real;
  free(real);
  return resolved;
}

// Hard links and other mounts of a folder give a file names that no path
// resolution joins: the file itself is locked too, in the same mode, so a
// second writer is refused whatever name it came by. 1 locked (or nothing
// to lock yet), 0 refused, -1 error; *guard receives the open file.
int FileLockGuard(const char *path, bool readOnly, plat::File **guard) {
  *guard = nullptr;
  // Only regular files: a pipe would block the open, and devices lock by
  // their own lock file.
  if (plat::FsKindOf(path) != plat::FsKind::kFile) return 1;
  plat::File *f = plat::FileOpen(path, FileLockOpenSpec(plat::FileDisposition::kOpenExisting));
  if (f == nullptr) {
    // A file this process may not read is guarded by its lock file only.
    return plat::GetLastError() == plat::kErrAccessDenied ? 1 : -1;
  }
  int r = plat::FileTryLock(f, !readOnly);
  if (r != 1) {
    uint32_t err = plat::GetLastError();
    plat::FileClose(f);
    plat::SetLastError(err);
    return r;
  }
  *guard = f;
  return 1;
}

// Releases what FileLock_Lock took: the guarded file, then the lock file,
// which only a sole holder removes (while another process holds it, it goes
// on guarding that process's file).
bool FileLockRelease(FileLockEntry *entry) {
  if (entry->guard != nullptr) plat::FileClose(entry->guard);
  if (plat::FileTryLock(entry->file, true) == 1 &&
      plat::FileIsAtPath(entry->file, entry->lockName.c_str())) {
    plat::FsUnlink(entry->lockName.c_str());
  }
  bool ok = plat::FileUnlock(entry->file);
  uint32_t err = plat::GetLastError();
  plat::FileClose(entry->file);
  if (!ok) plat::SetLastError(err);
  return ok;
}

}  // namespace

char *FileLock_LockFileName(const char *path) {
  std::string device;
  if (FileDeviceName(path, &device)) {
    char *tmp = File_GetTmpDir(true);
    if (tmp == nullptr) return nullptr;
    for (char &c : device) {
      if (c == '/' || c == '\\') c = '_';
    }
    std::string name = std::string(tmp) + "/pd" + device + ".lck";
    free(tmp);
    return Util_SafeStrdup(name);
  }
  char *full = File_FullPath(path);
  if (full == nullptr) return nullptr;
  std::string resolved = FileLockResolved(full);
  std::string name = (resolved.empty() ? std::string(full) : resolved) + ".lck";
  free(full);
  return Util_SafeStrdup(name);
}

int FileLock_Lock(const char *path, bool readOnly) {
  char *name = FileLock_LockFileName(path);
  if (name == nullptr) {
    Log_Warning("FileLock_Lock: out of memory\n");
    return -1;
  }
  std::string lockName = name;
  free(name);

  std::string folder = FileFolderOf(lockName);
  if (readOnly && !File_IsWritableDir(folder.c_str())) {
    Log_Warning("Implicit lock succeeded for file %s on readonly file system %s.\n", path,
                folder.c_str());
    return 1;
  }

  for (int attempt = 0; attempt < kLockAttempts; attempt++) {
    plat::File *f =
        plat::FileOpen(lockName.c_str(), FileLockOpenSpec(plat::FileDisposition::kOpenAlways));
    if (f == nullptr) {
      uint32_t err = plat::GetLastError();
      Log_Warning("Error opening lock file %s (%d)\n", lockName.c_str(), static_cast<int>(err));
      plat::SetLastError(err);
      return -1;
    }
    int r = plat::FileTryLock(f, !readOnly);
    if (r != 1) {
      uint32_t err = plat::GetLastError();
      Log_Warning("FileLock_Lock: LockFileEx(%s) fail. error: %d\n", lockName.c_str(),
                  static_cast<int>(err));
      plat::FileClose(f);
      plat::SetLastError(err);
      return r;
    }
    // The last holder may have removed the file between our open and our
    // lock; a lock on a removed file guards nothing, so take the one now at
    // the path instead.
    if (plat::FileIsAtPath(f, lockName.c_str())) {
      FileLockEntry entry{path, lockName, f, nullptr};
      int g = FileLockGuard(path, readOnly, &entry.guard);
      if (g != 1) {
        uint32_t err = g == 0 ? plat::kErrLockViolation : plat::GetLastError();
        Log_Warning("FileLock_Lock: %s is locked under another name. error: %d\n", path,
                    static_cast<int>(err));
        FileLockRelease(&entry);
        plat::SetLastError(err);
        return g;
      }
      std::lock_guard<std::mutex> lock(FileLockMutex());
      FileLockList().push_front(std::move(entry));
      return 1;
    }
    plat::FileClose(f);
  }
  Log_Warning("FileLock_Lock: LockFileEx(%s) fail. error: %d\n", lockName.c_str(),
              static_cast<int>(plat::kErrLockViolation));
  plat::SetLastError(plat::kErrLockViolation);
  return 0;
}

bool FileLock_Unlock(const char *path, bool readOnly) {
  FileLockEntry entry{};
  bool found = false;
  {
    std::lock_guard<std::mutex> g(FileLockMutex());
    auto &list = FileLockList();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->path == path) {
        entry = std::move(*it);
        list.erase(it);
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // A shared lock on a folder we can't write was granted without a file.
    if (readOnly) {
      char *name = FileLock_LockFileName(path);
      std::string folder = name != nullptr ? FileFolderOf(name) : std::string();
      free(name);
      if (!folder.empty() && !File_IsWritableDir(folder.c_str())) {
        char *full = File_FullPath(path);
        Log_Warning("Implicit unlock succeeded for file %s on readonly file system %s.\n",
                    full != nullptr ? full : path, folder.c_str());
        free(full);
        return true;
      }
    }
    return false;
  }
  return FileLockRelease(&entry);
}

void FileLock_DeleteStaleLocks(const char *folder) {
  std::vector<std::string> names;
  if (folder == nullptr || !plat::FsListDir(folder, &names)) return;
  std::string dir = folder;
  // Without the right to remove names here, a stale lock can't be removed,
  // and the file it guarded must stay with it.
  if (!plat::FsAccess(folder, W_OK | X_OK)) return;
  for (const std::string &name : names) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".lck") != 0) continue;
    std::string lockPath = dir + "/" + name;
    std::string guarded = dir + "/" + name.substr(0, dot);
    // Only regular files: opening a pipe of that name would block.
    if (plat::FsKindOf(lockPath.c_str()) != plat::FsKind::kFile) continue;
    plat::File *f =
        plat::FileOpen(lockPath.c_str(), FileLockOpenSpec(plat::FileDisposition::kOpenExisting));
    if (f == nullptr) continue;
    FilePlatCloser closer{f};
    if (plat::FileTryLock(f, true) != 1 || !plat::FileIsAtPath(f, lockPath.c_str())) continue;
    // Nobody holds it: the lock is stale. The guarded file goes first and
    // the lock last, held all the while, so that nobody can lock the old
    // file and open it in between.
    if (!name.substr(0, dot).empty()) plat::FsUnlink(guarded.c_str());
    plat::FsUnlink(lockPath.c_str());
  }
}
