// Links and files planted by another user (through setpriv) against
// actions run by root: the canary stays as it was and the action fails as
// it should.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"
#include "test/support/command.h"

namespace {

using rvxtest::InstSandbox;
using rvxtest::TempDir;
namespace fs = std::filesystem;

// The same id given to setpriv as --reuid and --regid in AsOther.
constexpr uid_t kOther = 65534;

// Runs argv as the other user.
void AsOther(std::vector<std::string> argv) {
  // After this prefix, argv[4] is the program being run, which the failure message names.
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto r = rvxtest::RunCommand(argv);
  ASSERT_EQ(r.exitCode, 0) << argv[4];
}

class InstPlanted : public ::testing::Test {
 protected:
  // Needs root and setpriv. The canary is root's file with mode 0644, so the other user can read
  // it but not change it.
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "these checks run the actions as root against another user's links";
    ASSERT_TRUE(rvxtest::HaveProgram("setpriv")) << "setpriv is needed to act as another user";
    canaryDir = box.root + "/canary";
    fs::create_directories(canaryDir);
    canary = canaryDir + "/file";
    std::ofstream(canary) << "canary";
    chmod(canary.c_str(), 0644);
  }
  // The content is unchanged and the folder holds exactly one entry, so nothing was written
  // through a link or created beside the file.
  void ExpectCanary() {
    EXPECT_EQ(TempDir::Read(canary), "canary");
    EXPECT_EQ(std::distance(fs::directory_iterator(canaryDir), fs::directory_iterator()), 1);
  }
  InstSandbox box;
  std::string canaryDir, canary;
};

TEST_F(InstPlanted, LogAndRebootMarker) {
  // Both files in the shared tmp are the other user's links to root's canary.
  AsOther({"ln", "-s", canary, box.tmp + "/rvinst.log"});
  AsOther({"ln", "-s", canary, box.tmp + "/needreboot.txt"});
  std::string cwd = fs::current_path();
  // The working folder is the root because the log that could not go to its intended file is read
  // back from box.root below.
  fs::current_path(box.root);
  auto r = box.Run("RVUninstallCleanup");
  auto check = box.Run("RVCheckRequirements", {{"UILevel", "5"}});
  fs::current_path(cwd);
  EXPECT_EQ(r.result, 0u);
  ExpectCanary();
  // Shows the action noticed the planted log and logged somewhere else instead.
  EXPECT_NE(TempDir::Read(box.root + "/rvinstutil.log").find("Unable to log to intended file"), std::string::npos);
  // The other user's marker blocks nothing; root's own marker does.
  EXPECT_TRUE(fs::exists(box.run + "/needreboot.txt"));
  // The check blocks with 1602 and shows exactly one box naming root's own marker in run.
  EXPECT_EQ(check.result, 1602u);
  ASSERT_EQ(check.boxes.size(), 1u);
  EXPECT_NE(check.boxes[0].find(box.run + "/needreboot.txt"), std::string::npos);
  // Once root's marker is gone, the same check passes with 0.
  fs::remove(box.run + "/needreboot.txt");
  fs::current_path(box.root);
  EXPECT_EQ(box.Run("RVCheckRequirements", {{"UILevel", "5"}}).result, 0u);
  fs::current_path(cwd);
}

// appData belongs to the other user, as a user's own profile folder would.
TEST_F(InstPlanted, UserConfigFolderAndEditTarget) {
  box.InstallDoubles();
  std::string appData = box.root + "/appdata";
  fs::create_directories(appData);
  chown(appData.c_str(), kOther, kOther);
  std::ofstream(box.inst + "config.ini") << "lockout.enabled = \"TRUE\"\n";
  // The folder on the way is a link to root's folder.
  AsOther({"ln", "-s", canaryDir, appData + "/Ravlen"});
  // The action does not follow the planted folder link: it still returns 0 and only logs "Failed
  // to copy".
  EXPECT_EQ(box.Run("RVSetupMiscFiles", {{"INSTALLDIR", box.inst}, {"CustomActionData", appData}}).result, 0u);
  ExpectCanary();
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Failed to copy"), 0);
  // The file itself is a link to root's file.
  AsOther({"rm", appData + "/Ravlen"});
  AsOther({"mkdir", "-p", appData + "/Ravlen/Ravlen Benlow"});
  AsOther({"ln", "-s", canary, appData + "/Ravlen/Ravlen Benlow/config.ini"});
  // Rewritten so that the next ExpectCanary judges only the two runs that follow.
  std::ofstream(canary, std::ios::trunc) << "canary";
  EXPECT_EQ(box.Run("RVRemoveLockoutSettings", {{"CustomActionData", "2;" + appData}}).result, 0u);
  EXPECT_EQ(box.Run("RVSetupMiscFiles", {{"INSTALLDIR", box.inst}, {"CustomActionData", appData}}).result, 0u);
  ExpectCanary();
  // The planted link is left in place, neither replaced nor followed.
  EXPECT_TRUE(fs::is_symlink(appData + "/Ravlen/Ravlen Benlow/config.ini"));
  // A folder the user owns gets a copy that the user owns.
  AsOther({"rm", appData + "/Ravlen/Ravlen Benlow/config.ini"});
  EXPECT_EQ(box.Run("RVSetupMiscFiles", {{"INSTALLDIR", box.inst}, {"CustomActionData", appData}}).result, 0u);
  struct stat st;
  ASSERT_EQ(lstat((appData + "/Ravlen/Ravlen Benlow/config.ini").c_str(), &st), 0);
  // lstat inspects the file itself rather than anything a link would lead to; its owner must be
  // the other user.
  EXPECT_EQ(st.st_uid, kOther);
}

// The other user's tree holds a folder link, a file link and a bind mount of canaryDir; it is
// registered under UninstallFolders, which RVDeletePaths acts on.
TEST_F(InstPlanted, RemovedTreeWithLinksAndAMount) {
  std::string tree = box.root + "/userdata";
  fs::create_directories(tree);
  chown(tree.c_str(), kOther, kOther);
  AsOther({"mkdir", "-p", tree + "/sub", tree + "/mnt"});
  AsOther({"ln", "-s", canaryDir, tree + "/sub/dirlink"});
  AsOther({"ln", "-s", canary, tree + "/filelink"});
  // The bind mount shows canaryDir's contents under tree/mnt, so a removal that descended into the
  // mount would reach the canary.
  ASSERT_EQ(mount(canaryDir.c_str(), (tree + "/mnt").c_str(), nullptr, MS_BIND, nullptr), 0) << "bind mount needs root";
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine,
                                "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow\\Private\\UninstallFolders", tree, 1));
  EXPECT_EQ(box.Run("RVDeletePaths").result, 0u);
  // Detached before the canary checks so the mount does not stay in place.
  umount2((tree + "/mnt").c_str(), MNT_DETACH);
  ExpectCanary();
  // sub is removed together with the link inside it, while the canary the link pointed to stays.
  EXPECT_FALSE(fs::exists(tree + "/sub"));
}

TEST_F(InstPlanted, LibraryFolderOthersMayWrite) {
  box.InstallDoubles();
  std::string dll = box.root + "/dll";
  fs::create_directories(dll);
  // Mode 0777 lets the other user plant a copy of tessel.dll in this folder.
  chmod(dll.c_str(), 0777);
  AsOther({"cp", box.inst + "tessel.dll", dll + "/tessel.dll"});
  auto r = box.Run("RVCreateRavlenAccount", {{"CustomActionData", dll + "/"}});
  EXPECT_EQ(r.result, 0u);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_NE(r.boxes[0].find("Setup failed to create the Ravlen group"), std::string::npos);
  EXPECT_TRUE(box.JournalLines().empty());
  // The library is refused before loading, so the double never journals anything and the log names
  // the refused path.
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Failed to load library " + dll + "/tessel.dll"), 0);
  // The same library from root's folder runs.
  EXPECT_TRUE(box.Run("RVCreateRavlenAccount", {{"CustomActionData", box.inst}}).boxes.empty());
}

}  // namespace
