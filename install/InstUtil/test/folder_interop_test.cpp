// The installation folder as the actions read it, through the host program
// against the doubles: what lands on disk, what is recorded for
// uninstallation and what the programs are given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"

namespace {

using rvxtest::InstSandbox;
using rvxtest::TempDir;
namespace fs = std::filesystem;

constexpr const char *kPrivate = "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow\\Private\\";
constexpr const char *kProgress = "Installing additional control modules...";

std::set<std::string> Recorded(const char *list) {
  std::vector<plat::RegValue> values;
  plat::RegEnumValues(plat::RegRoot::LocalMachine, std::string(kPrivate) + list, &values);
  std::set<std::string> names;
  for (const plat::RegValue &v : values) names.insert(v.name);
  return names;
}

// The installation folder given with and without its trailing '/': every
// name is joined inside it, and uninstallation removes what the
// installation made there, never a sibling named like the folder with the
// name glued on.
TEST(InstInstallFolder, NamesAreJoinedInsideIt) {
  for (bool separator : {true, false}) {
    SCOPED_TRACE(separator ? "with its separator" : "without its separator");
    InstSandbox box;
    box.InstallDoubles();
    const std::string inst = box.inst;  // ends with '/'
    const std::string given = separator ? inst : inst.substr(0, inst.size() - 1);
    const std::string bare = inst.substr(0, inst.size() - 1);
    for (const char *sibling : {"instperl5", "instrvserverdRoot"}) {
      fs::create_directories(box.root + "/" + sibling);
      std::ofstream(box.root + "/" + sibling + "/keep") << "x";
    }

    ASSERT_EQ(box.Run("RVSetupMiscFiles", {{"INSTALLDIR", given}}).result, 0u);
    ASSERT_EQ(box.Run("RVInstallPerl", {{"INSTALLDIR", given}, {"CustomActionData", inst}}).result, 0u);
    EXPECT_TRUE(fs::is_regular_file(inst + "needreboot.txt"));
    EXPECT_FALSE(fs::exists(box.root + "/instneedreboot.txt"));
    EXPECT_TRUE(fs::is_directory(inst + "perl5"));
    EXPECT_EQ(TempDir::Read(inst + "rvserverdRoot/init.pl"),
              "use lib '" + bare + "/lib';\nrequire '" + bare + "/main.pl';\n");
    EXPECT_EQ(TempDir::Read(inst + "ravlen-cmd"), "#!/bin/sh\nexec perl -I" + bare + "/perl5 \"$@\"\n");
    EXPECT_EQ(Recorded("UninstallFiles"), std::set<std::string>({inst + "needreboot.txt"}));
    EXPECT_EQ(Recorded("UninstallFolders"), std::set<std::string>({inst + "perl5", inst + "rvserverdRoot"}));

    EXPECT_EQ(box.Run("RVDeleteFiles").result, 0u);
    EXPECT_EQ(box.Run("RVDeletePaths").result, 0u);
    EXPECT_EQ(box.Run("RVDeleteRegistry", {{"INSTALLDIR", given}}).result, 0u);
    for (const char *made : {"needreboot.txt", "perl5", "rvserverdRoot"}) {
      EXPECT_FALSE(fs::exists(inst + made)) << made;
    }
    EXPECT_TRUE(fs::exists(box.root + "/instperl5/keep"));
    EXPECT_TRUE(fs::exists(box.root + "/instrvserverdRoot/keep"));
    EXPECT_EQ(box.JournalLines(), std::vector<std::string>({
                                      "regsvr32.exe [" + inst + "rvdbCOM.dll,/s]",
                                      "regsvr32.exe [" + inst + "rvappsdk.dll,/s]",
                                      "rvunzip.dll Uncompress(" + inst + "," + inst + "kelpBase.zip," + kProgress + ")",
                                      "regsvr32.exe [" + inst + "rvdbCOM.dll,/u,/s]",
                                      "regsvr32.exe [" + inst + "rvappsdk.dll,/u,/s]",
                                  }));
  }
}

// A folder that is not a full path in plain form, or none at all (no
// INSTALLDIR, no InstallPath): the script runtime is not unpacked, nothing
// is patched, made or recorded anywhere the folder's name could lead, the
// unpacking fails and the log says why; the set-up starts and makes nothing.
TEST(InstInstallFolder, ANotValidOneIsRefused) {
  struct Case {
    const char *name;
    std::string folder;  // "@" stands for the sandbox's root
    const char *why;
  } cases[] = {
      {"relative", "inst/", "is not a full path"},
      {"none", "", "no installation folder is known"},
      {"dot component", "@/./inst/", "has a \".\" component"},
      {"doubled separator", "@//inst/", "has an empty component"},
      {"climbs at the end", "@/inst/..", "has a \"..\" component"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InstSandbox box;
    box.InstallDoubles();
    std::string folder = c.folder;
    if (!folder.empty() && folder[0] == '@') folder = box.root + folder.substr(1);
    const std::string here = box.root + "/here";
    fs::create_directories(here + "/inst");
    // Every place the folder's name could lead the unpacking or the set-up.
    std::vector<std::string> places;
    for (const std::string &dir : {std::string("/"), box.root + "/", box.inst, here + "/", here + "/inst/"}) {
      for (const char *name : {"perl5", "rvserverdRoot", "ravlen-cmd", "ravlen-cmd.bat", "needreboot.txt"}) {
        places.push_back(dir + name);
      }
    }
    auto present = [&] {
      std::set<std::string> out;
      for (const std::string &p : places) {
        if (fs::exists(fs::symlink_status(p))) out.insert(p);
      }
      return out;
    };
    const std::set<std::string> before = present();
    const fs::path cwd = fs::current_path();
    fs::current_path(here);
    auto perl = box.Run("RVInstallPerl", {{"INSTALLDIR", folder}, {"CustomActionData", box.inst}});
    auto misc = box.Run("RVSetupMiscFiles", {{"INSTALLDIR", folder}});
    fs::current_path(cwd);
    EXPECT_EQ(perl.result, 1603u);
    EXPECT_TRUE(perl.boxes.empty()) << perl.boxes[0];
    EXPECT_EQ(misc.result, 0u);
    EXPECT_EQ(present(), before);
    EXPECT_TRUE(box.JournalLines().empty()) << box.JournalLines()[0];
    EXPECT_TRUE(Recorded("UninstallFolders").empty()) << *Recorded("UninstallFolders").begin();
    EXPECT_TRUE(Recorded("UninstallFiles").empty()) << *Recorded("UninstallFiles").begin();
    const auto log = box.LogLines();
    EXPECT_GE(rvxtest::Find(log, c.why), 0);
    EXPECT_GE(rvxtest::Find(log, "Nothing is unpacked"), 0);
  }
}

}  // namespace
