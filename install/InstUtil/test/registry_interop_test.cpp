// Registry actions through the host program: the product's keys, the two
// saved settings and their restoring, also when the host is killed midway.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"

namespace {

using plat::RegRoot;
using rvxtest::InstSandbox;

// The product's own key; kSaved below holds the saved settings under it.
constexpr const char *kProduct = "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow";
constexpr const char *kSaved = "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow\\SavedKeys";
// Saved values are named by these full paths inside kSaved.
constexpr const char *kHooksPath = "HKEY_CURRENT_USER\\Control Panel\\DeskTop\\LowLevelHooksTimeout";
constexpr const char *kAutorunPath = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Cdrom\\AutoRun";
constexpr const char *kCdrom = "SYSTEM\\CurrentControlSet\\Services\\Cdrom";

// Returns absent, 0xFFFFFFFF by default, when the read fails, so a stored 0xFFFFFFFF cannot be
// told apart from a missing value.
uint32_t Dword(RegRoot root, const char *key, const char *name, uint32_t absent = 0xFFFFFFFF) {
  uint32_t v = absent;
  return plat::RegGetDword(root, key, name, &v) ? v : absent;
}

// The two settings that the actions save and restore.
void SetStartingValues(uint32_t hooks, uint32_t autorun) {
  ASSERT_TRUE(plat::RegSetDword(RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout", hooks));
  ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, kCdrom, "AutoRun", autorun));
}

TEST(InstRegistryActions, WriteRegistryKeysAndSavedHooksTimeout) {
  struct Case {
    uint32_t hooks;
    bool saved;
  } cases[] = {{10000, true}, {5000, false}};
  // In the first case 10000 is saved and then replaced with 5000; in the second, 5000 already
  // matches, so nothing is saved.
  for (const Case &c : cases) {
    InstSandbox box;
    box.InstallDoubles();
    SetStartingValues(c.hooks, 1);
    // CustomActionData is given without its trailing '/', yet InstallPath must be recorded with
    // it, as box.inst.
    auto r = box.Run("RVWriteRegistry", {{"CustomActionData", box.inst.substr(0, box.inst.size() - 1)},
                                         {"INSTALLDIR", box.inst}});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.result, 0u);
    std::string path;
    EXPECT_TRUE(plat::RegGetString(RegRoot::LocalMachine, kProduct, "InstallPath", &path));
    EXPECT_EQ(path, box.inst);
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::LocalMachine, std::string(kProduct) + "\\Private\\UninstallFolders"));
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::LocalMachine, std::string(kProduct) + "\\Private\\UninstallFiles"));
    std::string evt;
    EXPECT_TRUE(plat::RegGetString(RegRoot::LocalMachine,
                                   "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\rvauthd",
                                   "EventMessageFile", &evt));
    EXPECT_EQ(evt, box.inst + "rvauthd.dll");
    EXPECT_EQ(Dword(RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout"), 5000u);
    // A value appears under kSaved only when the action changed the setting.
    EXPECT_EQ(Dword(RegRoot::LocalMachine, kSaved, kHooksPath), c.saved ? c.hooks : 0xFFFFFFFF);
    auto journal = box.JournalLines();
    ASSERT_EQ(journal.size(), 1u);
    // The one journal line is the tessel double securing the product key.
    EXPECT_EQ(journal[0], "tessel.dll SecureRegEntries(SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow)");
    auto log = box.LogLines();
    EXPECT_GE(rvxtest::Find(log, "Secured registry entries at SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow"), 0);
    EXPECT_EQ(log.back(), "End Logging");
  }
}

// No folder, or one that is not a full path in plain form: no InstallPath
// is recorded for uninstallation to act on.
TEST(InstRegistryActions, WriteRegistryWithoutAFolderFails) {
  // "/opt//inst" has no trailing '/' here, unlike the launch tests' folders.
  for (const char *folder : {"", "inst/", "/opt/./inst/", "/opt//inst"}) {
    SCOPED_TRACE(folder);
    InstSandbox box;
    auto r = box.Run("RVWriteRegistry", {{"CustomActionData", folder}});
    EXPECT_EQ(r.result, 1603u);
    ASSERT_EQ(r.boxes.size(), 1u);
    // The whole box is compared: caption, style, reply and text.
    EXPECT_EQ(r.boxes[0],
              "Ravlen Benlow Installation|0x30|1|Setup failed to write data to the registry.  Click OK to exit.");
    std::string path;
    EXPECT_FALSE(plat::RegGetString(RegRoot::LocalMachine, kProduct, "InstallPath", &path)) << path;
    EXPECT_EQ(box.LogLines().back(), "End Logging");
  }
}

// In these cases a second field of 2 shows no box and the first field decides, while with 5 a box
// appears only when AutoRun is on and the scripted answer decides.
TEST(InstRegistryActions, AskDisableAutorun) {
  struct Case {
    const char *name;
    int startAutorun;  // -1: absent
    const char *data;
    const char *answers;
    uint32_t endAutorun;
    // Only a changed value is saved: for example, silent disable saves 0x95 and leaves 0.
    uint32_t saved;  // 0xFFFFFFFF: nothing saved
    size_t boxes;
  } cases[] = {
      {"absent", -1, "1;5", "", 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {"already off", 0, "1;5", "", 0, 0xFFFFFFFF, 0},
      {"asked yes", 1, "0;5", "yes", 0, 1, 1},
      {"asked no", 1, "1;5", "no", 1, 0xFFFFFFFF, 1},
      {"silent disable", 0x95, "1;2", "", 0, 0x95, 0},
      {"silent keep", 1, "0;2", "", 1, 0xFFFFFFFF, 0},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    // For the "absent" case AutoRun is never written, so the action starts with no value at all.
    if (c.startAutorun >= 0) {
      ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, kCdrom, "AutoRun", c.startAutorun));
    }
    auto r = box.Run("RVAskDisableAutorun", {{"CustomActionData", c.data}}, c.answers);
    EXPECT_EQ(r.result, 0u) << c.name;
    EXPECT_EQ(Dword(RegRoot::LocalMachine, kCdrom, "AutoRun"), c.endAutorun) << c.name;
    EXPECT_EQ(Dword(RegRoot::LocalMachine, kSaved, kAutorunPath), c.saved) << c.name;
    EXPECT_EQ(r.boxes.size(), c.boxes) << c.name;
    if (c.boxes == 1) {
      // Only the caption and style prefix are checked, not the reply or text.
      EXPECT_EQ(r.boxes[0].rfind("Ravlen Benlow Installation|0x24|", 0), 0u) << c.name;
    }
  }
}

// Both settings come back, SavedKeys goes; a planted saved-keys file and a
// foreign value in SavedKeys write nothing.
TEST(InstRegistryActions, RestoreStraightFromSavedKeys) {
  // First records both settings as saved: hooks 10000 becomes 5000 through RVWriteRegistry and
  // AutoRun 1 becomes 0 through the silent disable.
  InstSandbox box;
  box.InstallDoubles();
  SetStartingValues(10000, 1);
  ASSERT_EQ(box.Run("RVWriteRegistry", {{"CustomActionData", box.inst}, {"INSTALLDIR", box.inst}}).result, 0u);
  ASSERT_EQ(box.Run("RVAskDisableAutorun", {{"CustomActionData", "1;2"}}).result, 0u);
  EXPECT_EQ(Dword(RegRoot::LocalMachine, kCdrom, "AutoRun"), 0u);
  // A foreign value naming another key is planted among the saved values; the restore must not
  // write it anywhere.
  ASSERT_TRUE(plat::RegSetString(RegRoot::LocalMachine, kSaved, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Victim\\Run", "x"));
  // A planted file in the shared tmp lists another key; the restore must not act on it.
  std::ofstream(box.tmp + "/rvsavekey.txt") << "1 HKEY_LOCAL_MACHINE\\SOFTWARE\\Victim\\Planted evil\n";
  auto r = box.Run("RVRestoreRegistry");
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(Dword(RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout"), 10000u);
  EXPECT_EQ(Dword(RegRoot::LocalMachine, kCdrom, "AutoRun"), 1u);
  // SavedKeys is removed once its values are back, the foreign one included.
  EXPECT_FALSE(plat::RegKeyExists(RegRoot::LocalMachine, kSaved));
  EXPECT_FALSE(plat::RegKeyExists(RegRoot::LocalMachine, "SOFTWARE\\Victim\\Planted"));
  std::string v;
  EXPECT_FALSE(plat::RegGetString(RegRoot::LocalMachine, "SOFTWARE\\Victim", "Run", &v));
  auto log = box.LogLines();
  EXPECT_GE(rvxtest::Find(log, "Restored registry value: 4 LowLevelHooksTimeout 10000"), 0);
  EXPECT_GE(rvxtest::Find(log, "Restored registry value: 4 AutoRun 1"), 0);
  // A second run has nothing to do.
  EXPECT_EQ(box.Run("RVRestoreRegistry").result, 0u);
  EXPECT_EQ(Dword(RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout"), 10000u);
}

// The host dies by SIGKILL right after each store write of the restore in
// turn: every saved value is then either back or still saved, and a later
// run finishes the job.
TEST(InstRegistryActions, RestoreSurvivesAKillAtEveryStep) {
  // step picks the rename at which the preloaded shim kills the host; steps 5 and 6 may fall past
  // the last write, so only steps 1 to 4 must show a kill.
  for (int step = 1; step <= 6; ++step) {
    InstSandbox box;
    SetStartingValues(5000, 0);
    ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, kSaved, kHooksPath, 10000));
    ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, kSaved, kAutorunPath, 1));
    // LD_PRELOAD is set through Run's env only, so the second run below goes without the shim.
    auto r = box.Run("RVRestoreRegistry", {}, "",
                     {{"LD_PRELOAD", std::string(RVX_DOUBLES_DIR) + "/librvx_killshim.so"},
                      {"RVX_KILL_AT_RENAME", std::to_string(step)}});
    bool hooksBack = Dword(RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout") == 10000;
    bool hooksSaved = Dword(RegRoot::LocalMachine, kSaved, kHooksPath) == 10000;
    bool autorunBack = Dword(RegRoot::LocalMachine, kCdrom, "AutoRun") == 1;
    bool autorunSaved = Dword(RegRoot::LocalMachine, kSaved, kAutorunPath) == 1;
    // Each value must be either restored or still saved; losing both would lose the setting.
    EXPECT_TRUE(hooksBack || hooksSaved) << "step " << step;
    EXPECT_TRUE(autorunBack || autorunSaved) << "step " << step;
    if (step <= 4) {
      EXPECT_EQ(r.exitCode, -1) << "step " << step << " should have been killed";
    }
    // The later run, without the shim, must finish both values and remove SavedKeys whatever step
    // the kill hit.
    ASSERT_EQ(box.Run("RVRestoreRegistry").result, 0u);
    EXPECT_EQ(Dword(RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout"), 10000u);
    EXPECT_EQ(Dword(RegRoot::LocalMachine, kCdrom, "AutoRun"), 1u);
    EXPECT_FALSE(plat::RegKeyExists(RegRoot::LocalMachine, kSaved)) << "step " << step;
  }
}

// With a foreign value "Other" under the product key, both the product and company keys stay;
// without it, both go as empty.
TEST(InstRegistryActions, DeleteRegistryRemovesEmptyKeysAndUnregisters) {
  for (bool extra : {false, true}) {
    InstSandbox box;
    box.InstallDoubles();
    ASSERT_EQ(box.Run("RVWriteRegistry", {{"CustomActionData", box.inst}, {"INSTALLDIR", box.inst}}).result, 0u);
    // A CurrentUser value under the company key, so its removal from CurrentUser is checked too.
    ASSERT_TRUE(plat::RegSetString(RegRoot::CurrentUser, "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow", "Last", "x"));
    ASSERT_TRUE(plat::RegDeleteKey(RegRoot::LocalMachine, std::string(kProduct) + "\\Private"));
    if (extra) {
      ASSERT_TRUE(plat::RegSetString(RegRoot::LocalMachine, kProduct, "Other", "stays"));
    }
    // RVX_REGSVR32_EXIT=4 makes the regsvr32 double exit with 4, which the log must report.
    auto r = box.Run("RVDeleteRegistry", {{"INSTALLDIR", box.inst}}, "", {{"RVX_REGSVR32_EXIT", "4"}});
    EXPECT_EQ(r.result, 0u);  // removal goes on after a failed unregistering
    EXPECT_EQ(plat::RegKeyExists(RegRoot::LocalMachine, kProduct), extra);
    EXPECT_EQ(plat::RegKeyExists(RegRoot::LocalMachine, "SOFTWARE\\Ravlen, Inc."), extra);
    EXPECT_FALSE(plat::RegKeyExists(RegRoot::CurrentUser, "SOFTWARE\\Ravlen, Inc."));
    EXPECT_FALSE(plat::RegKeyExists(RegRoot::LocalMachine,
                                    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\rvauthd"));
    auto journal = box.JournalLines();
    // The journal keeps growing across runs in one sandbox, so journal[0] is RVWriteRegistry's
    // tessel line and the two unregistering lines follow it.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1], "regsvr32.exe [" + box.inst + "rvdbCOM.dll,/u,/s]");
    EXPECT_EQ(journal[2], "regsvr32.exe [" + box.inst + "rvappsdk.dll,/u,/s]");
    EXPECT_GE(rvxtest::Find(box.LogLines(), "regsvr32.exe exited with code 4"), 0);
  }
}

}  // namespace
