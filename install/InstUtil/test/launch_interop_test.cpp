// Every action that starts a program with a path in its arguments, run
// through the host with installation folders whose names hold quotes,
// blanks, a leading '-' and '%' forms: each path reaches the program as one
// argument, exactly as named, and a folder that is not valid starts
// nothing. The doubles journal the arguments they were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"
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
      // Given without its trailing '/', the folder gains it.
      for (bool separator : {true, false}) {
        SCOPED_TRACE(std::string(action.name) + " in " + folder + (separator ? "" : " without its '/'"));
        InstSandbox box;
        box.inst = box.root + folder;
        fs::create_directories(box.inst);
        box.InstallDoubles();
        auto r = box.Run(action.name, {{"INSTALLDIR", separator ? box.inst : box.inst.substr(0, box.inst.size() - 1)}});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(box.JournalLines(), action.expected(box.inst));
      }
    }
  }
}

// No folder at all (INSTALLDIR empty and no InstallPath), a relative one
// or one not in plain form starts nothing, and the log says why; the
// set-up makes nothing where setup happens to run, and the actions whose
// failures never fail the installation return 0.
TEST(InstLaunchPaths, AFolderThatIsNotValidStartsNothing) {
  for (const Action &action : kActions) {
    for (const char *folder : {"-u/", "inst/", "", "/opt/../inst/", "/opt/./inst/", "/opt//inst/"}) {
      SCOPED_TRACE(std::string(action.name) + " in \"" + folder + "\"");
      InstSandbox box;
      box.InstallDoubles();
      const std::string here = box.root + "/here";
      fs::create_directories(here);
      const fs::path cwd = fs::current_path();
      fs::current_path(here);
      auto r = box.Run(action.name, {{"INSTALLDIR", folder}});
      fs::current_path(cwd);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(box.JournalLines().empty()) << box.JournalLines()[0];
      const auto log = box.LogLines();
      int refused = rvxtest::Find(log, "Refusing to launch");
      ASSERT_GE(refused, 0);
      if (*folder == '\0') {
        EXPECT_NE(log[refused].find("no installation folder is known"), std::string::npos) << log[refused];
      }
      EXPECT_TRUE(fs::is_empty(here)) << fs::directory_iterator(here)->path();
      const std::string name = action.name;
      if (name == "RVSetupMiscFiles" || name == "RVDeleteRegistry") {
        EXPECT_EQ(r.result, 0u);
        std::vector<plat::RegValue> listed;
        plat::RegEnumValues(plat::RegRoot::LocalMachine,
                            "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow\\Private\\UninstallFiles", &listed);
        EXPECT_TRUE(listed.empty()) << listed[0].name;
      }
    }
  }
}

}  // namespace
