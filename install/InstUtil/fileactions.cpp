// File actions: set-up after installation and clean-up at uninstallation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "install/InstUtil/instutil.h"
#include "os/error.h"
#include "os/msgbox.h"
#include "os/registry.h"

namespace {

// Relative path below the application-data folder; the user's config.ini sits in it.
constexpr const char *kInstUserFolder = "Ravlen/Ravlen Benlow";

// The per-user configuration folder below the application-data folder a
// user may have chosen: reached without following links, used with that
// folder owner's rights.
struct UserConfig {
  // Stays -1 until FilesOpenUserConfig succeeds; the destructor closes only an opened descriptor.
  int dir = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  ~UserConfig() {
    if (dir >= 0) close(dir);
  }
};

// Needs an absolute path to an existing directory; otherwise it sets path-not-found and returns
// false. The owner's ids come from stat, and the folder below is opened while as is in scope.
bool FilesOpenUserConfig(const std::string &appData, UserConfig *out) {
  struct stat st;
  if (appData.empty() || appData[0] != '/' || stat(appData.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    plat::SetLastError(plat::kErrPathNotFound);
    return false;
  }
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  InstFsIdentity as(out->uid, out->gid);
  out->dir = InstFile_OpenBeneath(appData, kInstUserFolder);
  return out->dir >= 0;
}

// Clears every write bit on regular files ending in ".iso" (case-sensitive) and keeps the rest of
// the mode; links are not followed. Example: st_mode 0100644 becomes 0444, since & 07777 drops the
// file-type bits.
void FilesMakeIsoReadOnly(const std::string &folder) {
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return;
  int fd = dirfd(d);
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".iso") != 0) continue;
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (fchmodat(fd, n.c_str(), st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777, 0) != 0) {
      InstLog_Printf("Failed to set read-only for %s: %u", (folder + n).c_str(), plat::SetLastErrorFromErrno());
    }
  }
  closedir(d);
}

// Marking for deletion at restart is tried only after the marker was created; either failure is
// logged, not returned.
void FilesRebootMarker(const std::string &path) {
  if (!Inst_CreateMarker(path)) {
    InstLog_Printf("Failed to create file %s: %u", path.c_str(), plat::GetLastError());
  } else if (!Inst_MarkDeleteAtRestart(path)) {
    InstLog_Printf("Failed to mark reboot file for deletion: %u", plat::GetLastError());
  }
}

}  // namespace

RV_ACTION(RVDeleteFiles) {
  (void)session;
  InstLogScope log;
  InstLog_Printf("Removing extra files");
  DeleteMarkedFiles();
  return kInstOk;
}

RV_ACTION(RVDeletePaths) {
  (void)session;
  InstLogScope log;
  InstLog_Printf("Removing extra directories");
  DeletePaths("");
  return kInstOk;
}

RV_ACTION(RVCleanFiles) {
  (void)session;
  InstLogScope log;
  InstLog_Printf("Cleaning out files");
  std::string system;
  // A missing system folder only logs, and the action still succeeds.
  if (!Inst_SystemFolder(&system)) {
    InstLog_Printf("Failed to get system directory");
    return kInstOk;
  }
  for (const char *f : {"Drivers/rvlan.sys", "Drivers/rvlanx.sys", "Drivers/rvlanadapter.sys",
                        "Drivers/rvlanbridge.sys", "Drivers/rvlanuserif.sys", "inf/netravlen.pnf", "spanlo.dll"}) {
    Util_DeleteFile(system + "/" + f);
  }
  return kInstOk;
}

RV_ACTION(RVSetupMiscFiles) {
  InstLogScope log;
  InstLog_Printf("Setting up misc files.");
  std::string folder = Util_GetInstallPath(session);
  if (!DeleteValue(InstRoot::ClassesRoot, "Ravlen.Document\\shell\\Open\\command", "command")) {
    InstLog_Printf("Failed to remove rvx command action key.");
  }
  std::string system;
  if (!Inst_SystemFolder(&system)) {
    InstLog_Printf("Failed to get system directory");
  } else {
    // Each library is registered by running regsvr32 with /s from the installation folder; only
    // kInstProcessAborted fails the action, and other return codes are ignored.
    for (const char *lib : {"rvdbCOM.dll", "rvappsdk.dll"}) {
      unsigned rc = Util_LaunchAndWait(system + "/regsvr32.exe", {folder + lib, "/s"}, folder);
      // A registration that ran and failed leaves the product unusable.
      if (rc == kInstProcessAborted) return kInstFailure;
    }
  }
  // The rest lives in the installation folder: without a valid one the
  // marker would be made, and listed for deletion, wherever setup runs.
  if (std::string why = Inst_CheckInstallFolder(folder); !why.empty()) {
    InstLog_Printf("No files set up: %s", why.c_str());
    return kInstOk;
  }
  // Install-folder marker; RVCheckRequirements looks for the one in the run folder instead.
  std::string marker = folder + "needreboot.txt";
  FilesRebootMarker(marker);
  Util_SetValue(InstRoot::LocalMachine, Util_PrivateKeyPath("UninstallFiles"), marker, plat::kRegSz, "");
  FilesMakeIsoReadOnly(folder);
  std::string appData = Util_GetProperty(session, "CustomActionData");
  if (!appData.empty() && Util_DoesFileExist(folder + "config.ini")) {
    std::string target = Inst_Join(appData, std::string(kInstUserFolder) + "/config.ini");
    std::string text;
    struct stat st;
    UserConfig user;
    // The && chain stops at the first failure: the user folder is opened only after the source was
    // read beneath the install folder, and srcDir is closed whichever step failed. target serves
    // only the log.
    int srcDir = InstFile_OpenBeneath(folder, "");
    bool ok = srcDir >= 0 && InstFile_Read(srcDir, "config.ini", &text, &st) && FilesOpenUserConfig(appData, &user);
    if (srcDir >= 0) close(srcDir);
    if (ok) {
      // Written with the folder owner's ids, so the copy belongs to that user.
      InstFsIdentity as(user.uid, user.gid);
      ok = InstFile_Replace(user.dir, "config.ini", text, nullptr);
    }
    if (!ok) InstLog_Printf("Failed to copy %s to %s: %u", (folder + "config.ini").c_str(), target.c_str(),
                            plat::GetLastError());
  }
  return kInstOk;
}

RV_ACTION(RVUninstallCleanup) {
  (void)session;
  InstLogScope log;
  InstLog_Printf("Cleaning up uninstallation.");
  // The marker lives where only root may write: anyone could otherwise
  // block installations, or plant a link for root to follow.
  std::string run;
  if (!Inst_RunFolder(&run)) {
    InstLog_Printf("Failed to get temp path: %u", plat::GetLastError());
  } else {
    // This is the marker RVCheckRequirements checks; marked for deletion at restart, it blocks a
    // new installation until then.
    FilesRebootMarker(run + "/needreboot.txt");
  }
  // Its result is not checked, and the service loop runs regardless.
  DeleteKey(InstRoot::LocalMachine, std::string(kInstProductKey) + "\\Private");
  for (const char *service : {"RVAuthdService", "RVlan", "RVlanx", "RVparport", "rvserverdWin32", "rvx86"}) {
    std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + service;
    if (!plat::RegKeyExists(plat::RegRoot::LocalMachine, key)) continue;
    InstLog_Printf("Removing service at HKLM\\%s", key.c_str());
    if (!DeleteKey(InstRoot::LocalMachine, key)) InstLog_Printf("Failed to remove service at HKLM\\%s", key.c_str());
  }
  return kInstOk;
}

RV_ACTION(RVRemoveLockoutSettings) {
  InstLogScope log;
  InstLog_Printf("Checking for lockout settings.");
  std::string data = Util_GetProperty(session, "CustomActionData");
  size_t pos = 0;
  // CustomActionData holds "uiLevel;appData": "5;/home/u/.config" gives level 5 and that folder. A
  // non-numeric level gives 0, so no question is asked.
  int uiLevel = atoi(Util_NextToken(data, ';', &pos).c_str());
  std::string appData = Util_NextToken(data, ';', &pos);
  std::string shown = Inst_Join(appData, std::string(kInstUserFolder) + "/config.ini");
  UserConfig user;
  std::string text, out;
  struct stat st;
  if (!FilesOpenUserConfig(appData, &user) || !InstFile_Read(user.dir, "config.ini", &text, &st)) {
    InstLog_Printf("Search file file doesn't exist: %s", shown.c_str());
    return kInstOk;
  }
  InstLog_Printf("Searching for \"%s\" in file \"%s\"", "lockout.enabled = \"TRUE\"", shown.c_str());
  // The search only tells whether lockout is enabled; when it is not, the file is left alone.
  if (!InstEdit_Text(text, InstEditMode::Search, "lockout.enabled = \"TRUE\"", "", &out)) return kInstOk;
  // Only at UI level 3 or above is the user asked; Yes keeps the settings, any other answer
  // removes them.
  if (uiLevel >= 3) {
    int reply = Util_MessageBox(session, 32, 4, 0x1000 | plat::kMsgBoxIconWarning | plat::kMsgBoxYesNo);
    if (reply == plat::kMsgBoxAnswerYes) {
      InstLog_Printf("User chose to keep lockout settings.");
      return kInstOk;
    }
    InstLog_Printf("User chose to remove lockout settings.");
  }
  InstLog_Printf("Removing lines with \"%s\" in file \"%s\"", "lockout.", shown.c_str());
  // Lines with "lockout." are removed, and the file is rewritten with the owner's ids only when
  // the edit succeeded, passing st from the read.
  if (InstEdit_Text(text, InstEditMode::Remove, "lockout.", "", &out)) {
    InstFsIdentity as(user.uid, user.gid);
    if (!InstFile_Replace(user.dir, "config.ini", out, &st)) {
      InstLog_Printf("Failed to write %s: %u", shown.c_str(), plat::GetLastError());
    }
  }
  return kInstOk;
}
