// Accounts, the script runtime, the product's service and the disk
// renaming, each through the product's outside library or program.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/dynlib.h"
#include "os/msgbox.h"
#include "os/registry.h"

namespace {

// Calls a tessel.dll entry without arguments from the folder in
// CustomActionData; -1 when the library or the entry is missing.
int ServicesAccountCall(uint32_t session, const char *entry) {
  // CustomActionData holds the folder alone here, and Inst_Join adds a '/' only when the folder
  // lacks one.
  std::string folder = Util_GetProperty(session, "CustomActionData");
  plat::DynLib *lib = Util_LoadLibrary(Inst_Join(folder, "tessel.dll"));
  if (lib == nullptr) return -1;
  int rc = -1;
  // rc stays -1 when the entry is missing; the callers treat only 0 as success.
  if (void *address = Util_FindEntry(lib, entry)) rc = reinterpret_cast<int (*)()>(address)();
  InstLog_Printf("%s returned %d", entry, rc);
  Util_FreeLibrary(lib);
  return rc;
}

// The private key's place: a setting, by default ssl/qon.key in the
// installation folder.
std::string ServicesKeyPath(const std::string &folder) {
  const char *v = getenv("RVX_QON_KEY");
  // Example: unset or empty gives folder + "ssl/qon.key"; "/etc/rv/k" is used as it stands;
  // "keys/k" gives folder + "keys/k".
  if (v == nullptr || *v == '\0') return folder + "ssl/qon.key";
  return v[0] == '/' ? v : folder + v;
}

bool ServicesFolderExists(const std::string &path) {
  struct stat st;
  // stat follows links, so a link to a folder also counts as a folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

RV_ACTION(RVCreateRavlenAccount) {
  InstLogScope log;
  InstLog_Printf("Creating Ravlen group and user account");
  // Any nonzero result, including -1 for a missing library or entry, shows text 23, but the
  // installation goes on.
  if (ServicesAccountCall(session, "CreateRavlenGroupAndUser") != 0) {
    InstLog_Printf("Displaying error to user");
    Util_MessageBox(session, 23, 10, plat::kMsgBoxOk | plat::kMsgBoxIconWarning);
  }
  return kInstOk;
}

RV_ACTION(RVDeleteRavlenAccount) {
  InstLogScope log;
  InstLog_Printf("Removing Ravlen group and user account");
  // The result is only logged; removal goes on regardless.
  ServicesAccountCall(session, "DeleteRavlenGroupAndUser");
  return kInstOk;
}

unsigned ExtractPerlArchive(uint32_t session, const std::string &destination, const std::string &archive,
                            const std::string &progress) {
  std::string folder = Util_GetProperty(session, "CustomActionData");
  plat::DynLib *lib = Util_LoadLibrary(Inst_Join(folder, "rvunzip.dll"));
  if (lib == nullptr) return kInstFailure;
  unsigned result = kInstFailure;
  // A missing Uncompress entry leaves the result at 1603.
  if (void *address = Util_FindEntry(lib, "Uncompress")) {
    using Uncompress = int (*)(const char *, const char *, const char *);
    int rc = reinterpret_cast<Uncompress>(address)(destination.c_str(), archive.c_str(), progress.c_str());
    // The result is mapped like this: 1 gives 0, -1 gives 1602, and 0 or any other value gives
    // 1603.
    if (rc == 1) {
      InstLog_Printf("Perl install finished successfully");
      result = kInstOk;
    } else if (rc == -1) {
      InstLog_Printf("User cancelled the Perl installation");
      result = kInstUserExit;
    } else if (rc == 0) {
      InstLog_Printf("Error during the Perl installation");
    } else {
      InstLog_Printf("Unknown return from uncompress: %d", rc);
    }
  }
  Util_FreeLibrary(lib);
  return result;
}

RV_ACTION(RVInstallPerl) {
  InstLogScope log;
  InstLog_Printf("Starting Perl install.");
  std::string folder = Util_GetInstallPath(session);
  // Without a valid folder the runtime would land where setup runs (or at
  // '/'), and its removal would be recorded under names never made.
  if (std::string why = Inst_CheckInstallFolder(folder); !why.empty()) {
    InstLog_Printf("Nothing is unpacked: %s", why.c_str());
    return kInstFailure;
  }
  // The archive is kelpBase.zip in the installation folder, unpacked there, and text 20 is passed
  // as the progress text.
  if (ExtractPerlArchive(session, folder, folder + "kelpBase.zip", Inst_Text(20)) != kInstOk) {
    // Yes gives 0, so the installation goes on without the runtime, and no folders are recorded
    // for removal.
    if (Util_MessageBox(session, 22, 10, plat::kMsgBoxYesNo | plat::kMsgBoxIconWarning) == plat::kMsgBoxAnswerYes) {
      InstLog_Printf("Perl install failed.  User chose to continue installation.");
      return kInstOk;
    }
    InstLog_Printf("Perl install failed.  User chose to cancel installation.");
    return kInstUserExit;
  }
  std::string folders = Util_PrivateKeyPath("UninstallFolders");
  for (const char *sub : {"perl5", "rvserverdRoot"}) {
    // Each folder is recorded by its full path as a DWORD 1, so uninstallation knows to remove it.
    Util_SetValue(InstRoot::LocalMachine, folders, folder + sub, plat::kRegDword, std::string("\1\0\0\0", 4));
  }
  // The scripts name the folder without its '/' ("%libdir%/lib").
  const std::string bare = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
  // bare drops the trailing '/', so "/opt/rv/" becomes "/opt/rv" before it replaces each token.
  Util_ReplaceInFile(folder + "rvserverdRoot/init.pl", "%libdir%", bare);
  Util_ReplaceInFile(folder + "ravlen-cmd.bat", "%perldir%", bare);
  Util_ReplaceInFile(folder + "ravlen-cmd.bat", "%installdir%", bare);
  Util_ReplaceInFile(folder + "ravlen-cmd", "%winlibdir%", bare);
  InstLog_Printf("Finished patching Perl paths.");
  return kInstOk;
}

// The private key is closed to others before the service exists: a
// service that starts would otherwise serve with a key anyone could read.
RV_ACTION(RVInstallServerdService) {
  InstLogScope log;
  InstLog_Printf("Installing rvserverdwin32 service");
  std::string folder = Util_GetInstallPath(session);
  std::string program = folder + "rvserverdWin32.exe";
  std::string ssl = folder + "ssl";
  // Without an ssl folder, nothing is secured, and the service is still installed.
  if (ServicesFolderExists(ssl)) {
    InstLog_Printf(Perm_LimitFileAccess(session, ssl, true) ? "Secured files at %s" : "Unable to secure files at %s",
                   ssl.c_str());
    std::string key = ServicesKeyPath(folder);
    // The private key is the only file whose failure stops the action; the other files are only
    // logged.
    if (!Perm_LimitFileAccess(session, key, false)) {
      InstLog_Printf("Unable to secure file: %s", key.c_str());
      return kInstFailure;
    }
    InstLog_Printf("Secured files at %s", key.c_str());
    for (const char *f : {"ssl/qon.crt", "ssl/openssl.exe"}) {
      std::string path = folder + f;
      if (Perm_LimitFileAccess(session, path, false)) {
        InstLog_Printf("Secured files at %s", path.c_str());
      } else {
        InstLog_Printf("Unable to secure file: %s", path.c_str());
      }
    }
  } else {
    InstLog_Printf("ssl directory doesn't exist");
  }
  for (const char *arg : {"/RegServer", "/Service"}) {
    // "/RegServer" runs, then "/Service". Only a program that failed stops the action; a missing
    // program (1626) or a start error is passed over.
    if (Util_LaunchAndWait(program, {arg}, folder) == kInstProcessAborted) return kInstFailure;
  }
  return kInstOk;
}

RV_ACTION(RVUninstallServerdService) {
  InstLogScope log;
  InstLog_Printf("Uninstalling rvserverdwin32 service");
  std::string folder = Util_GetInstallPath(session);
  // The result is ignored; removal goes on whatever the program does.
  Util_LaunchAndWait(folder + "rvserverdWin32.exe", {"/UnregServer"}, folder);
  return kInstOk;
}

RV_ACTION(RVRenameDisks) {
  InstLogScope log;
  InstLog_Printf("Renaming disks");
  std::string folder = Util_GetInstallPath(session);
  // Only kInstProcessAborted fails the action; a missing moltra.exe or a failed start still gives
  // 0.
  return Util_LaunchAndWait(folder + "moltra.exe", {}, folder) == kInstProcessAborted ? kInstFailure : kInstOk;
}
