#include "lib/file/fileLock.h"

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/fileInt.h"
#include "lib/rvxscsilib/log.h"
#include "platform/os/error.h"
#include "platform/os/file.h"

namespace {

constexpr char kFile[] = "lib/file/fileLock";

// Opens of a lock file that was removed under us before we give up; each
// means another process released and removed it in that instant.
constexpr int kLockAttempts = 16;

struct FileLockEntry {
  std::string path;      // as the caller gave it
  std::string lockName;  // the lock file
  plat::File *file;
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
    return FileSafeStrdup(name, kFile, __LINE__);
  }
  char *full = File_FullPath(path);
  if (full == nullptr) return nullptr;
  std::string name = std::string(full) + ".lck";
  free(full);
  return FileSafeStrdup(name, kFile, __LINE__);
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
      std::lock_guard<std::mutex> g(FileLockMutex());
      FileLockList().push_front(FileLockEntry{path, lockName, f});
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
  // Only a sole holder removes the file: while another process holds it,
  // it goes on guarding that process's file.
  if (plat::FileTryLock(entry.file, true) == 1 && plat::FileIsAtPath(entry.file, entry.lockName.c_str())) {
    plat::FsUnlink(entry.lockName.c_str());
  }
  bool ok = plat::FileUnlock(entry.file);
  uint32_t err = plat::GetLastError();
  plat::FileClose(entry.file);
  if (!ok) plat::SetLastError(err);
  return ok;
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
