// Requirement checks through the host program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"

namespace {

using rvxtest::InstSandbox;
namespace fs = std::filesystem;

// Runs the actions in the host program with the probe settings in its environment; the probe's own
// instruction runs in a child, so the host must still exit with 0, report type 0, and log that it
// is not inside a VM.
TEST(InstChecksHost, ProbeChildFaultsAndTheHostLives) {
  InstSandbox box;
  auto r = box.Run("RVGetVMType", {}, "", {{"RVX_VMPROBE_MAGIC", "0x52564D58"}, {"RVX_VMPROBE_PORT", "0x5658"}});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.props["RVVMTYPE"], "0");
  r = box.Run("RVCheckVM", {}, "", {{"RVX_VMPROBE_MAGIC", "0x52564D58"}, {"RVX_VMPROBE_PORT", "0x5658"}});
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(rvxtest::Contains(box.LogLines(), "Not inside a VM."));
}

// Each case starts from a fresh sandbox and registers at most one older product whose InstallPath
// folder holds the program file; such a product stops the search with 1602 and one box, unless
// NoForceUninst is 1, which lets the search pass and sets REPAIR to 1 instead.
TEST(InstChecksHost, LegacySearchAndPorts) {
  struct Case {
    const char *name;
    const char *product;  // with ravlen.exe in its folder
    bool noForce;
    unsigned result;
    const char *repair;
    const char *boxText;
  } cases[] = {
      {"nothing", nullptr, false, 0, "", nullptr},
      {"NoForceUninst", "Ravlen Hux Server", true, 0, "1", nullptr},
      {"version 2", "Ravlen for Windows NT", false, 1602, "", "Setup has detected that Ravlen Benlow is already"},
      {"hux", "Ravlen Hux Server", false, 1602, "", "Setup has detected that a previous version of Ravlen Hux"},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    if (c.product) {
      std::string folder = box.root + "/old";
      fs::create_directories(folder);
      std::ofstream(folder + "/ravlen.exe") << "x";
      ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, std::string("SOFTWARE\\Ravlen, Inc.\\") + c.product,
                                     "InstallPath", folder));
    }
    if (c.noForce) {
      ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow",
                                    "NoForceUninst", 1));
    }
    auto r = box.Run("RVLegacyAppSearch");
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.props["REPAIR"], c.repair) << c.name;
    ASSERT_EQ(r.boxes.size(), c.boxText ? 1u : 0u) << c.name;
    if (c.boxText) {
      // A box record is title, flags, answer and text joined by bars, so the match anchors on
      // flags 0x30 and answer 1 before the start of the text.
      EXPECT_NE(r.boxes[0].find(std::string("|0x30|1|") + c.boxText), std::string::npos) << r.boxes[0];
    }
  }
  InstSandbox box;
  // The parallel port check only looks for the device map key: while the key is absent the
  // property is 0, and once an empty key is created it is 1.
  EXPECT_EQ(box.Run("RVCheckParPort").props["PARPORT_EXISTS"], "0");
  ASSERT_TRUE(plat::RegCreateKey(plat::RegRoot::LocalMachine, "HARDWARE\\DEVICEMAP\\PARALLEL PORTS"));
  EXPECT_EQ(box.Run("RVCheckParPort").props["PARPORT_EXISTS"], "1");
}

// The clean-up removes only the .isu files from the Programs folder under INSTALLDIR and drops the
// uninstall key together with its subkeys; other files in that folder stay.
TEST(InstChecksHost, CleanIS55) {
  InstSandbox box;
  fs::create_directories(box.inst + "Programs");
  std::ofstream(box.inst + "Programs/a.isu") << "x";
  std::ofstream(box.inst + "Programs/keep.txt") << "x";
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine,
                                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ravlen Benlow\\Sub", "x", 1));
  EXPECT_EQ(box.Run("RVCleanIS55InstallInfo", {{"INSTALLDIR", box.inst}}).result, 0u);
  EXPECT_FALSE(fs::exists(box.inst + "Programs/a.isu"));
  EXPECT_TRUE(fs::exists(box.inst + "Programs/keep.txt"));
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine,
                                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ravlen Benlow"));
}

}  // namespace
