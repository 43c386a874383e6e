// Registry actions: the product's settings, two Windows settings changed
// with their old values kept under SavedKeys, and their restoring.
#include <cstdio>
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/error.h"
#include "os/msgbox.h"
#include "os/registry.h"

namespace {

constexpr const char *kInstHooksKey = "Control Panel\\DeskTop";
constexpr const char *kInstHooksValue = "LowLevelHooksTimeout";
// Both full paths serve as value names under SavedKeys; at restore, InstReg_SplitValuePath splits
// them back, so each must name exactly the key and value it saves.
constexpr const char *kInstHooksPath = "HKEY_CURRENT_USER\\Control Panel\\DeskTop\\LowLevelHooksTimeout";
constexpr const char *kInstAutorunKey = "SYSTEM\\CurrentControlSet\\Services\\Cdrom";
constexpr const char *kInstAutorunPath = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Cdrom\\AutoRun";
constexpr const char *kInstEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\rvauthd";

// The old DWORD is stored under the product key's SavedKeys, and the value name is the full path
// of the setting; a nonzero result means the write succeeded.
int RegSaveDword(const char *valuePath, uint32_t value) {
  return Util_SetValue(InstRoot::LocalMachine, Util_ProductKeyPath("SavedKeys"), valuePath, plat::kRegDword,
                       plat::RegDwordBytes(value));
}

}  // namespace

RV_ACTION(RVWriteRegistry) {
  InstLogScope log;
  InstLog_Printf("Setting up registry");
  InstLog_Printf("Writing entries to %s\\%s", Util_RootKeyName(InstRoot::LocalMachine), kInstProductKey);
  std::string data = Util_GetProperty(session, "CustomActionData");
  size_t pos = 0;
  // Only the first ';' field, the folder given to the action, is used.
  std::string given = Util_NextToken(data, ';', &pos);
  // What is recorded here is the folder uninstallation works in.
  std::string why;
  // folder is the checked form with a trailing '/', or "" with why saying what is wrong.
  std::string folder = Inst_InstallFolder(given, &why);
  if (!why.empty()) {
    InstLog_Printf("Cannot add installation path to registry: %s", why.c_str());
  } else if (folder.size() > given.size()) {
    InstLog_Printf("Appending \"\\\" to installation path.");
  }
  bool written = false;
  if (!folder.empty()) {
    written = Util_SetValue(InstRoot::LocalMachine, kInstProductKey, "InstallPath", plat::kRegSz, folder) != 0;
    if (!written) InstLog_Printf("Cannot add installation path to registry.");
  }
  // Without a recorded folder, uninstallation has no folder to work in, so the action warns with
  // text 14 and fails the installation.
  if (!written) {
    Util_MessageBox(session, 14, 10, plat::kMsgBoxOk | plat::kMsgBoxIconWarning);
    return kInstFailure;
  }
  // Later actions record here what uninstallation must remove; RVInstallPerl, for one, adds its
  // folders under UninstallFolders.
  Util_CreateKey(InstRoot::LocalMachine, Util_PrivateKeyPath("UninstallFolders"));
  Util_CreateKey(InstRoot::LocalMachine, Util_PrivateKeyPath("UninstallFiles"));
  // Failing to secure the entries is only logged, and the installation goes on.
  if (Perm_SecureRegEntries(session, kInstProductKey)) {
    InstLog_Printf("Secured registry entries at %s", kInstProductKey);
  } else {
    InstLog_Printf("Unable to secure registry entries at %s", kInstProductKey);
  }
  // EventMessageFile can join folder safely, because this point is reached only after folder was
  // recorded; TypesSupported is written as 7.
  if (!Util_CreateKey(InstRoot::LocalMachine, kInstEventLogKey)) {
    InstLog_Printf("Failed to add authd event log key to registry");
  } else if (!Util_SetValue(InstRoot::LocalMachine, kInstEventLogKey, "EventMessageFile", plat::kRegSz,
                            folder + "rvauthd.dll") ||
             !Util_SetValue(InstRoot::LocalMachine, kInstEventLogKey, "TypesSupported", plat::kRegDword,
                            plat::RegDwordBytes(7))) {
    // One log line covers either of the two values failing.
    InstLog_Printf("Failed to set EventMessageFile value");
  }
  uint32_t hooks = 0;
  // When the old value cannot be read, nothing is saved, so a later restore leaves 5000 in place.
  if (!Util_GetDwordValue(InstRoot::CurrentUser, kInstHooksKey, kInstHooksValue, &hooks)) {
    InstLog_Printf("Failed to get value of %s", kInstHooksPath);
  } else if (hooks != 5000) {
    InstLog_Printf("Replacing hooks timeout value.");
    if (!RegSaveDword(kInstHooksPath, hooks)) InstLog_Printf("Failed to save Hooks timeout key value.");
  }
  // 5000 is written whether or not the old value could be read or saved.
  if (!Util_SetValue(InstRoot::CurrentUser, kInstHooksKey, kInstHooksValue, plat::kRegDword, plat::RegDwordBytes(5000))) {
    InstLog_Printf("Failed to set new hooks timeout value");
  }
  // Every step after InstallPath only logs its failure; the action succeeds once InstallPath is
  // written.
  return kInstOk;
}

RV_ACTION(RVAskDisableAutorun) {
  InstLogScope log;
  InstLog_Printf("Checking for Autorun");
  uint32_t autorun = 0;
  // When the setting cannot be read, autorun is left as it is and the action succeeds.
  if (!Util_GetDwordValue(InstRoot::LocalMachine, kInstAutorunKey, "AutoRun", &autorun)) {
    InstLog_Printf("Failed to get autorun setting.");
    return kInstOk;
  }
  if (autorun == 0) {
    InstLog_Printf("User doesn't have autorun enabled");
    return kInstOk;
  }
  InstLog_Printf("Autorun is enabled");
  std::string data = Util_GetProperty(session, "CustomActionData");
  size_t pos = 0;
  std::string disable = Util_NextToken(data, ';', &pos);
  // The first two fields are the DISABLE_AUTORUN value and the UI level.
  std::string uiLevel = Util_NextToken(data, ';', &pos);
  if (disable != "0") InstLog_Printf("DISABLE_AUTORUN != 0");
  InstLog_Printf("DISABLE_AUTORUN == 0");
  bool turnOff;
  // A UI level of "2" is treated as silent; any other level asks the user with text 19.
  if (uiLevel != "2") {
    InstLog_Printf("Not silent");
    turnOff = Util_MessageBox(session, 19, 10, plat::kMsgBoxYesNo | plat::kMsgBoxIconQuestion) ==
              plat::kMsgBoxAnswerYes;
    InstLog_Printf(turnOff ? "Turning autorun off at the user's request" : "Leaving autorun on at the user's request");
  } else {
    InstLog_Printf("Silent");
    // When silent, any DISABLE_AUTORUN other than "0" turns autorun off.
    turnOff = disable != "0";
  }
  if (turnOff) {
    // The old value is saved first so RVRestoreRegistry can write it back; a failed save is
    // logged, but autorun is still turned off.
    if (!RegSaveDword(kInstAutorunPath, autorun)) InstLog_Printf("Failed to save autorun key");
    if (!Util_SetValue(InstRoot::LocalMachine, kInstAutorunKey, "AutoRun", plat::kRegDword, plat::RegDwordBytes(0))) {
      InstLog_Printf("Failed to turn off autorun");
    }
  }
  return kInstOk;
}

// Saved values go back straight from SavedKeys, each removed there only
// after its write succeeded: a run stopped anywhere leaves every value
// either restored or still saved. Only the two settings the actions save
// are written back, whatever else the key holds.
RV_ACTION(RVRestoreRegistry) {
  (void)session;
  InstLogScope log;
  InstLog_Printf("Restoring registry");
  std::string savedKey = Util_ProductKeyPath("SavedKeys");
  std::vector<plat::RegValue> saved;
  // When the key is missing or cannot be listed, there is nothing to restore.
  if (!plat::RegEnumValues(plat::RegRoot::LocalMachine, savedKey, &saved)) return kInstOk;
  bool allRestored = true;
  for (const plat::RegValue &v : saved) {
    if (v.name != kInstHooksPath && v.name != kInstAutorunPath) {
      InstLog_Printf("Ignoring saved value %s", v.name.c_str());
      continue;
    }
    InstRoot root;
    std::string key, name;
    uint32_t dword = 0;
    // A name that does not split, or data that is not a 4-byte DWORD, is skipped without clearing
    // allRestored.
    if (!InstReg_SplitValuePath(v.name, &root, &key, &name) || v.type != plat::kRegDword || v.data.size() != 4) {
      InstLog_Printf("Ignoring saved value %s", v.name.c_str());
      continue;
    }
    dword = plat::RegDwordOf(v.data);
    // The four saved bytes are written back exactly as they were stored.
    if (Util_SetValue(root, key, name, plat::kRegDword, v.data)) {
      InstLog_Printf("Restored registry value: %u %s %u", v.type, name.c_str(), dword);
      // A saved copy that cannot be deleted keeps the whole key in place, but the restored value
      // stays restored.
      if (!DeleteValue(InstRoot::LocalMachine, savedKey, v.name)) allRestored = false;
    } else {
      InstLog_Printf("Failed to restore registry value: %u %s %u", v.type, name.c_str(), dword);
      allRestored = false;
    }
  }
  // The key is deleted only when every recognized value was written back and its copy removed;
  // otherwise a later run finds what is left.
  if (allRestored) DeleteKey(InstRoot::LocalMachine, savedKey);
  return kInstOk;
}

RV_ACTION(RVDeleteRegistry) {
  InstLogScope log;
  InstLog_Printf("Removing registry settings");
  // The folder is read before InstallPath is deleted on the next line, because Util_GetInstallPath
  // may fall back on that recorded value.
  std::string folder = Util_GetInstallPath(session);
  DeleteValue(InstRoot::LocalMachine, kInstProductKey, "InstallPath");
  DeleteKey(InstRoot::LocalMachine, kInstEventLogKey);
  // The vendor key under HKCU is removed whole; DeleteKey gives 1 when the key never existed as
  // well.
  if (!DeleteKey(InstRoot::CurrentUser, "SOFTWARE\\Ravlen, Inc.")) {
    InstLog_Printf("Failed to delete key at HKCU\\%s", "SOFTWARE\\Ravlen, Inc.");
  }
  std::string system;
  if (!Inst_SystemFolder(&system)) {
    InstLog_Printf("Failed to get system directory");
  } else {
    // Removal goes on whatever the unregistering gives; failures are logged.
    std::string regsvr = system + "/regsvr32.exe";
    for (const char *lib : {"rvdbCOM.dll", "rvappsdk.dll"}) {
      // Each library is unregistered by its full path in the installation folder with "/u" and
      // "/s"; the results are not checked.
      Util_LaunchAndWait(regsvr, {folder + lib, "/u", "/s"}, folder);
    }
  }
  // The product key is removed first, and only if empty, so that the vendor key can then be empty
  // and be removed too.
  if (Util_IsKeyEmpty(InstRoot::LocalMachine, kInstProductKey)) DeleteKey(InstRoot::LocalMachine, kInstProductKey);
  if (Util_IsKeyEmpty(InstRoot::LocalMachine, "SOFTWARE\\Ravlen, Inc.")) {
    DeleteKey(InstRoot::LocalMachine, "SOFTWARE\\Ravlen, Inc.");
  }
  return kInstOk;
}
