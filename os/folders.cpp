/*
 * Finds application data folders from environment variables with fixed fallbacks, reads the
 * effective user's password entry, and creates folder chains and owner-only folders. GetAppFolder
 * relies on FoldersHome and, when asked to create, on CreateFolderChain.
 */
#include "os/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "os/error.h"

namespace plat {

namespace {

std::string FoldersEnv(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

// HOME counts only when it is absolute; otherwise the home folder comes from the effective user's
// password entry, and an empty result means neither gave one.
std::string FoldersHome() {
  std::string home = FoldersEnv("HOME");
  if (!home.empty() && home.front() == '/') return home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd *found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

bool CreateFolderChain(const std::string &path, unsigned mode) {
  if (path.empty()) {
    SetLastError(kErrPathNotFound);
    return false;
  }
  // Starting at 1 skips a leading slash: "/a/b" tries "/a" then "/a/b"; "a/b/" tries "a" then
  // "a/b" and stops at the final slash.
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), mode) != 0) {
      if (errno != EEXIST) {
        SetLastErrorFromErrno();
        return false;
      }
      struct stat st;
      // An existing entry passes only when stat, which follows links, finds a folder there.
      if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(kErrPathNotFound);
        return false;
      }
    }
    if (pos == std::string::npos || pos + 1 >= path.size()) break;
  }
  return true;
}

bool GetAppFolder(AppFolder kind, bool create, std::string *out) {
  std::string folder;
  if (kind == AppFolder::CommonAppData) {
    folder = FoldersEnv("RVX_COMMON_APPDATA");
    if (folder.empty()) folder = "/var/lib";
  } else {
    folder = FoldersEnv("RVX_USER_APPDATA");
    if (folder.empty()) folder = FoldersEnv("XDG_DATA_HOME");
    // A relative value from either variable also falls back to the home-based default.
    if (folder.empty() || folder.front() != '/') {
      std::string home = FoldersHome();
      if (home.empty()) {
        SetLastError(kErrPathNotFound);
        return false;
      }
      folder = home + "/.local/share";
    }
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes are gone by now ("/data//" becomes "/data", while "/" stays), and *out is set
  // only on success.
  if (create && !CreateFolderChain(folder, 0755)) return false;
  *out = folder;
  return true;
}

bool GetUserName(std::string *out) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd *found = nullptr;
  int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
    // getpwuid_r returns its error rather than setting errno, and a missing entry without an error
    // is reported as ENOENT.
    SetLastErrorFromErrno(rc != 0 ? rc : ENOENT);
    return false;
  }
  *out = found->pw_name;
  return true;
}

bool IsFolderPrivate(const std::string &path, std::string *why) {
  auto refuse = [&](const char *reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  struct stat st;
  // lstat keeps a link to a folder from passing, and none of these refusals sets the last error.
  if (lstat(path.c_str(), &st) != 0) return refuse("cannot be examined");
  if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
  if (st.st_uid != geteuid()) return refuse("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by others");
  return true;
}

bool MakePrivateFolder(const std::string &path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    SetLastError(errno == EEXIST ? kErrAlreadyExists : ErrnoToWin(errno));
    return false;
  }
  // The umask may have taken more than asked; the mode must be exact.
  if (chmod(path.c_str(), 0700) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace plat
