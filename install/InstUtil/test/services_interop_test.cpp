// Accounts, script runtime, service and disk renaming through the host
// program and the doubles.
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

// The service key that registration creates and removal deletes under LocalMachine.
constexpr const char *kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\rvserverdWin32";

TEST(InstServices, Accounts) {
  struct Case {
    const char *name;
    // Code 2 lets others write to the installation folder and code 3 gives the library the owner
    // 65534; both fail the checks Util_LoadLibrary makes before loading.
    int setup;  // 0 doubles, 1 no tessel.dll, 2 folder others may write, 3 library of another owner
    // Passed to the tessel double as its CreateRavlenGroupAndUser result: "0" creates the account,
    // "7" fails.
    const char *knob;
    bool created;
    bool box;
  } cases[] = {
      {"created", 0, "0", true, false},
      {"entry fails", 0, "7", false, true},
      {"library missing", 1, "0", false, true},
      {"folder others may write", 2, "0", false, true},
      {"library of another owner", 3, "0", false, true},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    box.InstallDoubles();
    if (c.setup == 1) fs::remove(box.inst + "tessel.dll");
    if (c.setup == 2) chmod(box.inst.c_str(), 0777);
    if (c.setup == 3) chown((box.inst + "tessel.dll").c_str(), 65534, 65534);
    // No answers are scripted for a box, only the knob for the double.
    auto r = box.Run("RVCreateRavlenAccount", {{"CustomActionData", box.inst}}, "",
                     {{"RVX_TESSEL_CreateRavlenGroupAndUser", c.knob}});
    // The action returns 0 even when the account is not created; failure shows only as the box and
    // the missing entry.
    EXPECT_EQ(r.result, 0u) << c.name;
    std::string accounts = TempDir::Read(box.accounts);
    EXPECT_EQ(accounts.find("user ravlen") != std::string::npos, c.created) << c.name;
    ASSERT_EQ(r.boxes.size(), c.box ? 1u : 0u) << c.name;
    if (c.box) {
      // rfind from position 0 checks that the box text begins with caption, style, answer and the
      // start of the message.
      EXPECT_EQ(r.boxes[0].rfind("Ravlen Benlow Installation|0x30|1|Setup failed to create the Ravlen group", 0), 0u);
    }
    // A library that is not safe to load is never loaded: no call reaches it.
    if (c.setup >= 2) {
      // An empty journal means the library was refused before loading, so none of its functions
      // ran.
      EXPECT_TRUE(box.JournalLines().empty()) << c.name;
    }
    if (!c.created) continue;
    EXPECT_EQ(box.Run("RVDeleteRavlenAccount", {{"CustomActionData", box.inst}}).result, 0u);
    EXPECT_EQ(TempDir::Read(box.accounts).find("ravlen"), std::string::npos);
    auto journal = box.JournalLines();
    // Two calls: the create made by the first Run and the delete; the second line must be the
    // delete, taking no arguments.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1], "tessel.dll DeleteRavlenGroupAndUser()");
  }
}

TEST(InstServices, ScriptRuntime) {
  struct Case {
    const char *name;
    // The Uncompress result the rvunzip double returns: "1" finishes, "-1" cancels, "0" fails, and
    // any other value is unknown.
    const char *result;
    bool lacking;
    // The answer to the box the failure shows: Yes lets the install go on with 0, and No stops it
    // with 1602.
    const char *answers;
    unsigned action;
    const char *line;
  } cases[] = {
      {"unpacked", "1", false, "", 0, "Perl install finished successfully"},
      {"cancelled, Yes continues", "-1", false, "yes", 0, "User cancelled the Perl installation"},
      {"cancelled, No stops", "-1", false, "no", 1602, "Perl install failed.  User chose to cancel installation."},
      {"error", "0", false, "no", 1602, "Error during the Perl installation"},
      {"unknown", "7", false, "yes", 0, "Unknown return from uncompress: 7"},
      {"entry missing", "1", true, "no", 1602, "Failed to find address for Uncompress"},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    // With lacking set, the double is built without Uncompress, so the lookup fails and the action
    // stops with 1602.
    box.InstallDoubles(c.lacking);
    std::string dllFolder = box.root + "/dll/";
    fs::create_directories(dllFolder);
    // The library is moved out of the installation folder, so it can be found only through the
    // folder named in CustomActionData.
    fs::rename(box.inst + "rvunzip.dll", dllFolder + "rvunzip.dll");
    auto r = box.Run("RVInstallPerl", {{"INSTALLDIR", box.inst}, {"CustomActionData", box.root + "/dll"}}, c.answers,
                     {{"RVX_RVUNZIP_RESULT", c.result}});
    EXPECT_EQ(r.result, c.action) << c.name;
    EXPECT_TRUE(rvxtest::Contains(box.LogLines(), c.line)) << c.name << "\n" << box.LogText();
    // Only a plain success shows no box; "unknown" with Yes still returns 0 after one box.
    EXPECT_EQ(r.boxes.size(), c.action == 0 && std::string(c.result) == "1" ? 0u : 1u) << c.name;
    if (c.action != 0 || std::string(c.result) != "1") continue;
    // box.inst ends in '/', so bare is the same folder without it, as the written scripts spell
    // it.
    std::string bare = box.inst.substr(0, box.inst.size() - 1);
    EXPECT_EQ(TempDir::Read(box.inst + "rvserverdRoot/init.pl"),
              "use lib '" + bare + "/lib';\nrequire '" + bare + "/main.pl';\n");
    // The batch file uses CRLF line ends and a backslash before perl5, and the shell script uses
    // LF.
    EXPECT_EQ(TempDir::Read(box.inst + "ravlen-cmd.bat"), "@set PERL=" + bare + "\\perl5\r\n@cd " + bare + "\r\n");
    EXPECT_EQ(TempDir::Read(box.inst + "ravlen-cmd"), "#!/bin/sh\nexec perl -I" + bare + "/perl5 \"$@\"\n");
    uint32_t v = 0;
    // The unpacked runtime folder is recorded with value 1 under UninstallFolders, so removal can
    // find it.
    EXPECT_TRUE(plat::RegGetDword(plat::RegRoot::LocalMachine,
                                  "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow\\Private\\UninstallFolders", box.inst + "perl5", &v));
    EXPECT_EQ(v, 1u);
    auto journal = box.JournalLines();
    ASSERT_EQ(journal.size(), 1u);
    // A single Uncompress call unpacks kelpBase.zip into the installation folder, passing a
    // progress text.
    EXPECT_EQ(journal[0], "rvunzip.dll Uncompress(" + box.inst + "," + box.inst + "kelpBase.zip," +
                              "Installing additional control modules...)");
  }
}

// An unpacked script that is a link is not patched through: its target
// stays as it was.
TEST(InstServices, LinkedScriptIsNotPatched) {
  InstSandbox box;
  box.InstallDoubles();
  std::string canary = box.root + "/canary";
  std::ofstream(canary) << "%winlibdir%\n";
  auto r = box.Run("RVInstallPerl", {{"INSTALLDIR", box.inst}, {"CustomActionData", box.inst}}, "",
                   {{"RVX_RVUNZIP_LINK", "ravlen-cmd"}, {"RVX_RVUNZIP_LINK_TARGET", canary}});
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(TempDir::Read(canary), "%winlibdir%\n");
  // The link itself is left in place; only writing through it is refused.
  EXPECT_TRUE(fs::is_symlink(box.inst + "ravlen-cmd"));
}

TEST(InstServices, ServerdServiceKeyClosedFirst) {
  struct Case {
    const char *name;
    bool ssl;
    rvxtest::Env knobs;
    unsigned result;
    bool registered;
  } cases[] = {
      {"with ssl", true, {}, 0, true},
      {"without ssl", false, {}, 0, true},
      {"key not secured", true, {{"RVX_TESSEL_LimitFileAccess", "5"}}, 1603, false},
      {"registration fails", true, {{"RVX_RVSERVERDWIN32_EXIT", "1"}}, 1603, true},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    box.InstallDoubles();
    if (c.ssl) {
      fs::create_directories(box.inst + "ssl");
      for (const char *f : {"ssl/qon.key", "ssl/qon.crt", "ssl/openssl.exe"}) {
        std::ofstream(box.inst + f) << "x";
        // Every ssl file starts at 0644, so 0600 at registration can only come from
        // LimitFileAccess.
        chmod((box.inst + f).c_str(), 0644);
      }
    }
    auto r = box.Run("RVInstallServerdService", {{"INSTALLDIR", box.inst}}, "", c.knobs);
    EXPECT_EQ(r.result, c.result) << c.name;
    auto journal = box.JournalLines();
    int regServer = rvxtest::Find(journal, "rvserverdWin32.exe [/RegServer]");
    EXPECT_EQ(regServer >= 0, c.registered) << c.name;
    if (c.ssl && c.registered) {
      // The trailing 0 passed to LimitFileAccess is the argument the action gives; the call must
      // come before /RegServer in the journal.
      int key = rvxtest::Find(journal, "tessel.dll LimitFileAccess(" + box.inst + "ssl/qon.key,0)");
      ASSERT_GE(key, 0) << c.name;
      EXPECT_LT(key, regServer) << c.name;
      EXPECT_NE(journal[regServer].find("qon.key=0600"), std::string::npos) << journal[regServer];
    }
    if (!c.ssl) {
      EXPECT_TRUE(rvxtest::Contains(box.LogLines(), "ssl directory doesn't exist"));
    }
    if (c.result == 0) {
      // The /Service start comes at or after registration, and only a successful run leaves the
      // service key.
      EXPECT_GE(rvxtest::Find(journal, "rvserverdWin32.exe [/Service]"), regServer) << c.name;
      EXPECT_TRUE(plat::RegKeyExists(plat::RegRoot::LocalMachine, kServiceKey)) << c.name;
    }
  }
}

TEST(InstServices, UninstallAndRenameDisks) {
  InstSandbox box;
  box.InstallDoubles();
  ASSERT_EQ(box.Run("RVInstallServerdService", {{"INSTALLDIR", box.inst}}).result, 0u);
  ASSERT_TRUE(plat::RegKeyExists(plat::RegRoot::LocalMachine, kServiceKey));
  EXPECT_EQ(box.Run("RVUninstallServerdService", {{"INSTALLDIR", box.inst}}, "",
                    {{"RVX_RVSERVERDWIN32_EXIT", "3"}}).result, 0u);  // removal logs and goes on
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, kServiceKey));
  // The text matches the line Util_LaunchAndWait logs for a non-zero exit.
  EXPECT_GE(rvxtest::Find(box.LogLines(), "rvserverdWin32.exe exited with code 3"), 0);
  EXPECT_EQ(box.Run("RVRenameDisks", {{"INSTALLDIR", box.inst}}).result, 0u);
  // RVRenameDisks starts moltra.exe with no arguments.
  EXPECT_EQ(box.JournalLines().back(), "moltra.exe []");
  // A program ended by signal 11 counts as aborted, and the action returns 1603.
  EXPECT_EQ(box.Run("RVRenameDisks", {{"INSTALLDIR", box.inst}}, "", {{"RVX_MOLTRA_SIGNAL", "11"}}).result, 1603u);
}

}  // namespace
