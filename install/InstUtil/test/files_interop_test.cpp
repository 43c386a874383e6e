// File actions through the host program.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"

namespace {

using rvxtest::InstSandbox;
using rvxtest::TempDir;
namespace fs = std::filesystem;

// Registry key that holds the uninstallation lists. It has no trailing backslash, so each use
// appends "\\UninstallFiles" or "\\UninstallFolders" itself.
constexpr const char *kPrivate = "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow\\Private";

// One set-up run must journal two silent registrations in order, make needreboot.txt, and both
// record it and list it for deletion at restart. It must also clear every write bit of tools.iso,
// copy config.ini into the per-user folder and drop the document's Open command value. A second
// run whose registration exits 5 must fail the whole set-up.
TEST(InstFileActions, SetupMiscFiles) {
  InstSandbox box;
  box.InstallDoubles();
  std::string appData = box.root + "/home/u1/appdata";
  fs::create_directories(appData + "/Ravlen/Ravlen Benlow");
  // Every level from the home folder down is owned by uid 1234, so the copy's owner can be told
  // apart from the test's own uid.
  chown((box.root + "/home/u1").c_str(), 1234, 1234);
  chown(appData.c_str(), 1234, 1234);
  chown((appData + "/Ravlen").c_str(), 1234, 1234);
  chown((appData + "/Ravlen/Ravlen Benlow").c_str(), 1234, 1234);
  // The installation folder's config.ini is the source of the copy and must arrive byte for byte,
  // lockout line included.
  std::ofstream(box.inst + "config.ini") << "lockout.enabled = \"TRUE\"\n";
  std::ofstream(box.inst + "tools.iso") << "iso";
  // Seeded beforehand so that its absence after the run shows the set-up removed it.
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "SOFTWARE\\Classes\\Ravlen.Document\\shell\\Open\\command",
                                 "command", "x"));
  // CustomActionData names the per-user folder that config.ini is copied into.
  auto r = box.Run("RVSetupMiscFiles", {{"INSTALLDIR", box.inst}, {"CustomActionData", appData}});
  EXPECT_EQ(r.result, 0u);
  auto journal = box.JournalLines();
  // Only the regsvr32 double runs here, once for rvdbCOM.dll and then once for rvappsdk.dll, each
  // with /s.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], "regsvr32.exe [" + box.inst + "rvdbCOM.dll,/s]");
  EXPECT_EQ(journal[1], "regsvr32.exe [" + box.inst + "rvappsdk.dll,/s]");
  EXPECT_TRUE(fs::is_regular_file(box.inst + "needreboot.txt"));
  std::string v;
  EXPECT_TRUE(plat::RegGetString(plat::RegRoot::LocalMachine, std::string(kPrivate) + "\\UninstallFiles",
                                 box.inst + "needreboot.txt", &v));
  // The restart list is newline-terminated, so the full path plus "\n" must appear as one entry.
  EXPECT_NE(TempDir::Read(box.run + "/delete-at-restart").find(box.inst + "needreboot.txt\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((box.inst + "tools.iso").c_str(), &st), 0);
  // The 0222 mask covers the owner, group and others write bits, and all three must be clear.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  std::string copy = appData + "/Ravlen/Ravlen Benlow/config.ini";
  EXPECT_EQ(TempDir::Read(copy), "lockout.enabled = \"TRUE\"\n");
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);  // written as the folder's owner
  EXPECT_FALSE(plat::RegGetString(plat::RegRoot::LocalMachine,
                                  "SOFTWARE\\Classes\\Ravlen.Document\\shell\\Open\\command", "command", &v));
  // A registration that fails fails the set-up.
  auto failed = box.Run("RVSetupMiscFiles", {{"INSTALLDIR", box.inst}}, "", {{"RVX_REGSVR32_EXIT", "5"}});
  // RVX_REGSVR32_EXIT=5 makes the registration double fail, and the set-up then reports 1603
  // instead of 0.
  EXPECT_EQ(failed.result, 1603u);
  // Logging is still closed out on the failing path.
  EXPECT_EQ(box.LogLines().back(), "End Logging");
}

// Cleanup must remove the Private key and exactly the RVlan and rvserverdWin32 service keys,
// leaving Other in place. It must also leave needreboot.txt in the run folder (mode 0700) rather
// than in tmp. A second cleanup must succeed even though that marker already exists.
TEST(InstFileActions, UninstallCleanupAndTheRebootMarker) {
  InstSandbox box;
  // Three services get Start=2, but only the two named ones are expected to be removed.
  for (const char *s : {"RVlan", "rvserverdWin32", "Other"}) {
    ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, std::string("SYSTEM\\CurrentControlSet\\Services\\") + s,
                                  "Start", 2));
  }
  // A value under Private guarantees that the key exists, so its removal is observable.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, std::string(kPrivate) + "\\UninstallFolders", "/x", 1));
  EXPECT_EQ(box.Run("RVUninstallCleanup").result, 0u);
  EXPECT_TRUE(fs::is_regular_file(box.run + "/needreboot.txt"));
  EXPECT_FALSE(fs::exists(box.tmp + "/needreboot.txt"));
  struct stat st;
  ASSERT_EQ(stat(box.run.c_str(), &st), 0);
  // The run folder holding the marker must be owner-only, with no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, kPrivate));
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\RVlan"));
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\rvserverdWin32"));
  EXPECT_TRUE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Other"));
  // Find returns the index of a matching log line, or -1 when none matches.
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Removing service at HKLM\\SYSTEM\\CurrentControlSet\\Services\\RVlan"), 0);
  // A second uninstallation finds the marker it left and goes on.
  EXPECT_EQ(box.Run("RVUninstallCleanup").result, 0u);
  // On the second pass the existing marker must not be reported as a creation failure.
  EXPECT_EQ(rvxtest::Find(box.LogLines(), "Failed to create file"), -1);
}

// Each case sets the UI level and the scripted answers. Level 2 removes silently with no box, and
// level 5 asks once, where "no" removes the lines and "yes" keeps them.
TEST(InstFileActions, RemoveLockoutSettings) {
  struct Case {
    const char *name;
    const char *uiLevel;
    const char *answers;
    bool removed;
    size_t boxes;
  } cases[] = {
      {"silent removes", "2", "", true, 0},
      {"asked, No removes", "5", "no", true, 1},
      {"asked, Yes keeps", "5", "yes", false, 1},
  };
  // The lockout lines are interleaved with others, so removal must drop just those two and keep a,
  // b, c in their order.
  const std::string text = "a=1\nlockout.enabled = \"TRUE\"\nb=2\nlockout.password = \"x\"\nc=3\n";
  for (const Case &c : cases) {
    InstSandbox box;
    std::string appData = box.root + "/appdata";
    fs::create_directories(appData + "/Ravlen/Ravlen Benlow");
    std::string file = appData + "/Ravlen/Ravlen Benlow/config.ini";
    std::ofstream(file) << text;
    // CustomActionData is "<uiLevel>;<folder>", and the third argument feeds the answers to any
    // message box.
    auto r = box.Run("RVRemoveLockoutSettings", {{"CustomActionData", std::string(c.uiLevel) + ";" + appData}},
                     c.answers);
    EXPECT_EQ(r.result, 0u) << c.name;
    EXPECT_EQ(TempDir::Read(file), c.removed ? "a=1\nb=2\nc=3\n" : text) << c.name;
    ASSERT_EQ(r.boxes.size(), c.boxes) << c.name;
    if (c.boxes) {
      // The box text starts with its title followed by a '|'-separated flags field.
      EXPECT_EQ(r.boxes[0].rfind("Ravlen Benlow Uninstallation|0x1034|", 0), 0u) << r.boxes[0];
    }
  }
}

// RVCleanFiles deletes the named driver, inf and dll files from the system folder and spares
// unrelated ones. RVDeletePaths and RVDeleteFiles then empty the recorded lists.
TEST(InstFileActions, CleanFilesAndRemovalLists) {
  InstSandbox box;
  fs::create_directories(box.sys + "/Drivers");
  fs::create_directories(box.sys + "/inf");
  for (const char *f : {"Drivers/rvlan.sys", "Drivers/rvlanbridge.sys", "inf/netravlen.pnf", "spanlo.dll",
                        "Drivers/other.sys"}) {
    std::ofstream(box.sys + "/" + f) << "x";
  }
  EXPECT_EQ(box.Run("RVCleanFiles").result, 0u);
  EXPECT_FALSE(fs::exists(box.sys + "/Drivers/rvlan.sys"));
  EXPECT_FALSE(fs::exists(box.sys + "/spanlo.dll"));
  EXPECT_TRUE(fs::exists(box.sys + "/Drivers/other.sys"));
  // rvlanx.sys is never created. It is only logged as non-existent, and the action still returns
  // 0.
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Cannot delete non-existent file: " + box.sys + "/Drivers/rvlanx.sys"), 0);

  fs::create_directories(box.inst + "perl5/lib");
  std::ofstream(box.inst + "perl5/lib/x.pm") << "1";
  // DWORD 1 marks a folder to be removed with its contents, which lets the non-empty perl5 tree
  // go.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, std::string(kPrivate) + "\\UninstallFolders",
                                box.inst + "perl5", 1));
  std::ofstream(box.inst + "needreboot.txt") << "";
  // In UninstallFiles the value name is the path, and the data is unused.
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, std::string(kPrivate) + "\\UninstallFiles",
                                 box.inst + "needreboot.txt", ""));
  EXPECT_EQ(box.Run("RVDeletePaths").result, 0u);
  EXPECT_EQ(box.Run("RVDeleteFiles").result, 0u);
  EXPECT_FALSE(fs::exists(box.inst + "perl5"));
  EXPECT_FALSE(fs::exists(box.inst + "needreboot.txt"));
}

// The installation folder's name holds a '%' form: the marker is made,
// listed and deleted under that very name, and the file that expanding it
// would name is left alone.
TEST(InstFileActions, TheRebootMarkerIsDeletedWhereItWasMade) {
  // The folder's name keeps a literal %RVXT_PROBE%. With RVXT_PROBE=elsewhere, expanding it would
  // point at root/elsewhere/, where a decoy needreboot.txt waits.
  InstSandbox box;
  box.inst = box.root + "/%RVXT_PROBE%/";
  fs::create_directories(box.inst);
  box.InstallDoubles();
  const std::string other = box.root + "/elsewhere/needreboot.txt";
  fs::create_directories(box.root + "/elsewhere");
  std::ofstream(other) << "not ours";
  const rvxtest::Env env = {{"RVXT_PROBE", "elsewhere"}};
  const std::string marker = box.inst + "needreboot.txt";
  // The env argument reaches the host program, so any expansion there would really resolve to the
  // decoy's folder.
  ASSERT_EQ(box.Run("RVSetupMiscFiles", {{"INSTALLDIR", box.inst}}, "", env).result, 0u);
  EXPECT_TRUE(fs::is_regular_file(marker));
  std::string v;
  EXPECT_TRUE(plat::RegGetString(plat::RegRoot::LocalMachine, std::string(kPrivate) + "\\UninstallFiles", marker, &v));
  // The restart list carries the unexpanded name as written.
  EXPECT_NE(TempDir::Read(box.run + "/delete-at-restart").find(marker + "\n"), std::string::npos);
  EXPECT_EQ(box.Run("RVDeleteFiles", {}, "", env).result, 0u);
  EXPECT_FALSE(fs::exists(marker));
  // The decoy's content is unchanged, which shows deletion never followed the expanded name.
  EXPECT_EQ(TempDir::Read(other), "not ours");
  // Once its last entry is deleted, the UninstallFiles key itself is removed.
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, std::string(kPrivate) + "\\UninstallFiles"));
}

}  // namespace
