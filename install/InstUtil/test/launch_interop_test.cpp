// Every action that starts a program with a path in its arguments, run
// through the host with installation folders whose names hold quotes,
// blanks, a leading '-' and '%' forms: each path reaches the program as one
// argument, exactly as named, and a folder that is not a full path starts
// nothing. The doubles journal the arguments they were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/InstUtil/test/instsandbox.h"
#include "test/support/scopedenv.h"

namespace {

using rvxtest::InstSandbox;
namespace fs = std::filesystem;

// The journal lines an action gives for installation folder f.
struct Action {
  const char *name;
  std::vector<std::string> (*expected)(const std::string &f);
};

const Action kActions[] = {
    {"RVSetupMiscFiles",
     [](const std::string &f) -> std::vector<std::string> {
       return {"regsvr32.exe [" + f + "rvdbCOM.dll,/s]", "regsvr32.exe [" + f + "rvappsdk.dll,/s]"};
     }},
    {"RVDeleteRegistry",
     [](const std::string &f) -> std::vector<std::string> {
       return {"regsvr32.exe [" + f + "rvdbCOM.dll,/u,/s]", "regsvr32.exe [" + f + "rvappsdk.dll,/u,/s]"};
     }},
    {"RVInstallServerdService",
     [](const std::string &) -> std::vector<std::string> {
       return {"rvserverdWin32.exe [/RegServer] qon.key=absent", "rvserverdWin32.exe [/Service] qon.key=absent"};
     }},
    {"RVUninstallServerdService",
     [](const std::string &) -> std::vector<std::string> {
       return {"rvserverdWin32.exe [/UnregServer] qon.key=absent"};
     }},
    {"RVRenameDisks", [](const std::string &) -> std::vector<std::string> { return {"moltra.exe []"}; }},
};

TEST(InstLaunchPaths, EachPathIsOneArgumentAsNamed) {
  rvxtest::ScopedEnv home("RVXT_HOME", "/elsewhere");
  const char *folders[] = {
      "/q\" /u \"outside.txt/",    // a quote closes the path early when split
      "/a b/c  d/",                // blanks
      "/-s/",                      // a folder that reads as an option
      "/%RVXT_HOME%/",             // not expanded
      "/tab\there\\\"/",           // a tab, a backslash before a quote
  };
  for (const Action &action : kActions) {
    for (const char *folder : folders) {
      SCOPED_TRACE(std::string(action.name) + " in " + folder);
      InstSandbox box;
      box.inst = box.root + folder;
      fs::create_directories(box.inst);
      box.InstallDoubles();
      auto r = box.Run(action.name, {{"INSTALLDIR", box.inst}});
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(box.JournalLines(), action.expected(box.inst));
    }
  }
}

TEST(InstLaunchPaths, AFolderThatIsNotAFullPathStartsNothing) {
  for (const Action &action : kActions) {
    for (const char *folder : {"-u/", "inst/"}) {
      SCOPED_TRACE(std::string(action.name) + " in " + folder);
      InstSandbox box;
      box.InstallDoubles();
      auto r = box.Run(action.name, {{"INSTALLDIR", folder}});
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(box.JournalLines().empty()) << box.JournalLines()[0];
      EXPECT_GE(rvxtest::Find(box.LogLines(), "Refusing to launch"), 0);
    }
  }
}

}  // namespace
