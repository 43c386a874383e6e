#include "lib/user/utilSecurity.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file.h"
#include "lib/misc/random.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/file.h"
#include "os/folders.h"  // GetUserName
#include "os/identity.h"
#include "os/volume.h"
#include "os/xattrs.h"

namespace {

constexpr char kUtilSecurityFile[] = "lib/user/utilSecurity";
constexpr char kUtilTmpPrefix[] = "ravlen";
constexpr int kUtilTmpMaxRandomTries = 250;

// File systems that keep no owner or rights per file.
constexpr const char *kUtilNoAclFsTypes[] = {"vfat", "msdos", "exfat", "iso9660"};

std::atomic<char *> gSafeTmpDir{nullptr};

class UtilFolder {
 public:
  explicit UtilFolder(plat::HeldFolder *folder) : folder_(folder) {}
  ~UtilFolder() { plat::FolderRelease(folder_); }
  UtilFolder(const UtilFolder &) = delete;
  UtilFolder &operator=(const UtilFolder &) = delete;
  const plat::HeldFolder *get() const { return folder_; }

 private:
  plat::HeldFolder *folder_;
};

struct UtilSidPair {
  UtilSid *admin = nullptr;
  UtilSid *user = nullptr;
  ~UtilSidPair() {
    free(admin);
    free(user);
  }
  bool Get() { return W32Util_GetLocalAdminGroupSid(&admin) && W32Util_GetCurrentUserSid(&user); }
};

// The path without trailing separators ("/" stays "/").
std::string UtilTrimPath(const char *path) {
  std::string p = path != nullptr ? path : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The folder itself, never a link to one, held open so that every later
// look is at the same object. nullptr when path is no folder.
plat::HeldFolder *UtilOpenFolder(const std::string &path) {
  return plat::FolderHold(path.c_str());
}

// 1 when the folder carries attr, 0 when not, -1 (errno set) when it can't
// be told. A volume without extended attributes carries none.
int UtilHasXattr(const plat::HeldFolder *folder, const char *attr) {
  if (getxattr(plat::FolderNameOf(folder).c_str(), attr, nullptr, 0) >= 0) return 1;
  return errno == ENODATA || errno == ENOTSUP ? 0 : -1;
}

bool UtilRemoveXattr(const plat::HeldFolder *folder, const char *attr) {
  return removexattr(plat::FolderNameOf(folder).c_str(), attr) == 0 || errno == ENODATA ||
         errno == ENOTSUP;
}

bool UtilNewSid(const char *function, UtilSidKind kind, uint32_t id, UtilSid **sid) {
  *sid = static_cast<UtilSid *>(malloc(sizeof(UtilSid)));
  if (*sid == nullptr) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile, "%s: malloc failure\n", function);
    return false;
  }
  (*sid)->kind = kind;
  (*sid)->id = id;
  return true;
}

// 1 with ACLs, 0 without, -1 when the volume can't be asked.
int UtilVolumeAcls(const char *path, uint32_t *error) {
  plat::VolumeFacts facts;
  if (!plat::VolumeFactsOf(path, &facts)) {
    *error = plat::GetLastError();
    return -1;
  }
  for (const char *type : kUtilNoAclFsTypes) {
    if (facts.fsType == type) return 0;
  }
  return 1;
}

// A volume without per-file rights can't make a folder private; any folder
// of the name will do, as long as it is a folder and not a link.
bool UtilAcceptPlainFolder(const std::string &path) {
  if (plat::FsMakeFolder(path.c_str(), 0700)) return true;
  if (plat::GetLastError() != plat::kErrAlreadyExists) return false;
  UtilFolder folder(UtilOpenFolder(path));
  return folder.get() != nullptr;
}

bool UtilAcceptTmpCandidate(const std::string &path, bool acls) {
  if (!acls) return UtilAcceptPlainFolder(path);
  if (W32Util_MakeSafeDirectory(path.c_str())) return true;
  // An existing folder must pass the whole test; nothing else is tried on
  // it (it may belong to someone else).
  return plat::GetLastError() == plat::kErrAlreadyExists &&
         W32Util_IsDirectorySafe(path.c_str());
}

// Logs why W32Util_IsDirectorySafe refuses a folder; always false.
RVX_PRINTF(2, 3) bool UtilRefuse(int line, const char *format, ...) {
  char text[kLogBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Log_Write(3, kLogMaskAll, line, kUtilSecurityFile, "W32Util_IsDirectorySafe: %s", text);
  return false;
}

int UtilErrno() { return static_cast<int>(plat::ErrnoToWin(errno)); }

}  // namespace

int Util_IsAdmin() {
  plat::ThreadIdentity id;
  if (!plat::GetThreadIdentity(&id)) return -2;
  return plat::IsAdministrator(id) ? 1 : 0;
}

bool W32Util_GetCurrentUserSid(UtilSid **sid) {
  *sid = nullptr;
  plat::ThreadIdentity id;
  if (!plat::GetThreadIdentity(&id)) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile,
              "W32Util_GetCurrentUserSid: OpenProcessToken: %d\n",
              static_cast<int>(plat::GetLastError()));
    return false;
  }
  return UtilNewSid("W32Util_GetCurrentUserSid", UtilSidKind::kUser, id.uid, sid);
}

bool W32Util_GetLocalAdminGroupSid(UtilSid **sid) {
  *sid = nullptr;
  return UtilNewSid("W32Util_GetLocalAdminGroupSid", UtilSidKind::kAdministrators, 0, sid);
}

bool W32Util_IsDirectorySafe(const char *path) {
  const std::string p = UtilTrimPath(path);
  const char *shown = p.c_str();
  UtilFolder folder(UtilOpenFolder(p));
  if (folder.get() == nullptr) {
    return UtilRefuse(__LINE__, "Failed directory attributes check, \"%s\"\n", shown);
  }
  UtilSidPair sids;
  if (!sids.Get()) return UtilRefuse(__LINE__, "Couldn't get local admin or user SID\n");
  plat::FsFacts st;
  if (!plat::FolderFactsOf(folder.get(), &st)) {
    return UtilRefuse(__LINE__, "GetNamedSecurityInfo failed: %d\n",
                      static_cast<int>(plat::GetLastError()));
  }
  if (st.owner != sids.user->id) {
    return UtilRefuse(__LINE__, "Failed owner SID match, \"%s\"\n", shown);
  }
  // An inheritable ACL would hand its entries to everything made inside.
  int inherit = UtilHasXattr(folder.get(), plat::kXattrAclDefault);
  if (inherit < 0) {
    return UtilRefuse(__LINE__, "GetSecurityDescriptorControl failed: %d\n", UtilErrno());
  }
  if (inherit > 0) return UtilRefuse(__LINE__, "Failed DACL inherit check, \"%s\"\n", shown);
  // The kernel stores an access ACL only when it has entries beyond the
  // owner, group and other rights of the mode.
  int extra = UtilHasXattr(folder.get(), plat::kXattrAclAccess);
  if (extra < 0) {
    return UtilRefuse(__LINE__, "GetExplicitEntriesFromAcl failed: %d\n", UtilErrno());
  }
  if (extra > 0 || (st.mode & (S_IRWXG | S_IRWXO)) != 0) {
    return UtilRefuse(__LINE__, "Failed DACL num entries check, \"%s\"\n", shown);
  }
  if ((st.mode & S_IRWXU) != S_IRWXU) {
    return UtilRefuse(__LINE__, "Failed cur user and admin ACE presence check, \"%s\"\n",
                      shown);
  }
  return true;
}

bool W32Util_MakeSafeDirectory(const char *path) {
  const std::string p = UtilTrimPath(path);
  UtilSidPair sids;
  if (!sids.Get()) {
    Log_Write(3, kLogMaskAll, __LINE__, kUtilSecurityFile,
              "W32Util_MakeSafeDirectory: Couldn't get local admin or user SID\n");
    return false;
  }
  if (p.empty() || !plat::FsMakeFolder(p.c_str(), 0700)) {
    const uint32_t err = p.empty() ? plat::kErrPathNotFound : plat::GetLastError();
    Log_Write(3, kLogMaskAll, __LINE__, kUtilSecurityFile,
              "W32Util_CreateDirectory: CreateDirectory failed: %d\n", static_cast<int>(err));
    plat::SetLastError(err);
    return false;
  }
  // Whatever the umask and the parent's inheritable ACL made of it, set the
  // rights through a handle on what was made, never through the name (which
  // someone could have pointed elsewhere meanwhile).
  const char *step = nullptr;
  uint32_t err = 0;
  UtilFolder folder(UtilOpenFolder(p));
  plat::FsFacts st;
  if (folder.get() == nullptr) {
    step = "open";
    err = plat::GetLastError();
  } else if (!UtilRemoveXattr(folder.get(), plat::kXattrAclAccess)) {
    step = "remove access ACL";
    err = plat::ErrnoToWin(errno);
  } else if (!UtilRemoveXattr(folder.get(), plat::kXattrAclDefault)) {
    step = "remove inheritable ACL";
    err = plat::ErrnoToWin(errno);
  } else if (chmod(plat::FolderNameOf(folder.get()).c_str(), 0700) != 0) {
    step = "chmod";
    err = plat::ErrnoToWin(errno);
  } else if (!plat::FolderFactsOf(folder.get(), &st)) {
    step = "stat";
    err = plat::GetLastError();
  } else if (st.kind != plat::FsKind::kDirectory || st.owner != sids.user->id ||
             st.mode != 0700) {
    step = "owner and rights check";
    err = plat::ErrnoToWin(EPERM);
  }
  if (step == nullptr) return true;
  Log_Write(3, kLogMaskAll, __LINE__, kUtilSecurityFile,
            "W32Util_MakeSafeDirectory: %s failed: %d, \"%s\"\n", step, static_cast<int>(err),
            p.c_str());
  // A folder that is not private must not be used by anyone (it is still
  // empty, so this removes nothing else).
  plat::FsRemoveFolder(p.c_str());
  plat::SetLastError(err);
  return false;
}

bool W32Util_DoesVolumeSupportAcls(const char *path) {
  uint32_t error = 0;
  int acls = UtilVolumeAcls(path, &error);
  if (acls < 0) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile,
              "W32Util_DoesVolumeSupportAcls: GetVolumeInformation failed: %d\n",
              static_cast<int>(error));
    return false;
  }
  return acls == 1;
}

char *Util_GetSafeTmpDir(bool useConf) {
  if (char *found = gSafeTmpDir.load(std::memory_order_acquire)) return strdup(found);

  char *tmp = File_GetTmpDir(useConf);
  if (tmp == nullptr) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile, "Util_GetSafeTmpDir: File_GetUnsafeTmpDir failed.\n");
    return nullptr;
  }
  const std::string tmpDir = tmp;
  free(tmp);
  // A volume that can't be asked is treated as one with ACLs: the other
  // answer would take any existing folder without a look at its owner.
  uint32_t volumeError = 0;
  int acls = UtilVolumeAcls(tmpDir.c_str(), &volumeError);
  if (acls < 0) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile, "W32Util_DoesVolumeSupportAcls: GetVolumeInformation failed: %d\n",
                static_cast<int>(volumeError));
  }
  std::string user;
  if (!plat::GetUserName(&user)) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile, "Util_GetSafeTmpDir: GetUserName failed.\n");
    return nullptr;
  }

  const std::string base = tmpDir + "/" + kUtilTmpPrefix + "-" + user;
  std::string candidate = base;
  int rejected = 0;
  while (!UtilAcceptTmpCandidate(candidate, acls != 0)) {
    if (rejected++ == kUtilTmpMaxRandomTries) {
      Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile, "Util_GetSafeTmpDir: Failed to create a safe temporary directory, path "
                  "\"%s\". The maximum number of attempts was exceeded.\n",
                  candidate.c_str());
      return nullptr;
    }
    uint32_t suffix;
    if (!Random_Crypto(sizeof suffix, &suffix)) {
      Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile, "Util_GetSafeTmpDir: Call to Random_Crypto failed.\n");
      return nullptr;
    }
    candidate = base + "-" + std::to_string(suffix);
  }

  char *mine = strdup(candidate.c_str());
  if (mine == nullptr) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilSecurityFile, "Util_GetSafeTmpDir: Out of memory error.\n");
    return nullptr;
  }
  // Threads that looked at the same time agree on the first one published.
  char *expected = nullptr;
  if (!gSafeTmpDir.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    free(mine);
    mine = expected;
  }
  return strdup(mine);
}

void Util_ForgetSafeTmpDirForTest() { free(gSafeTmpDir.exchange(nullptr)); }
