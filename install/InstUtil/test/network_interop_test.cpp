// Virtual-network actions through the host program and the knetlib.dll
// double: calls in order with their arguments, entry failures, missing
// library or entry, and the user's answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "install/InstUtil/test/instsandbox.h"

namespace {

using rvxtest::InstSandbox;
namespace fs = std::filesystem;

struct NetCase {
  const char *name;
  const char *action;
  // For setup 2, InstallDoubles is passed lacking=true; for setup 1, knetlib.dll is removed after
  // the doubles are copied.
  int setup;  // 0 doubles, 1 no knetlib.dll, 2 the build lacking KNL_InstallNetworkBridge
  rvxtest::Env knobs;
  const char *answers;
  unsigned result;
  std::vector<std::string> journal;
  std::vector<std::string> logLines;  // each must appear
  // A null entry means no box may appear at all.
  const char *box;                    // component in text 13, or nullptr
};

// A knob RVX_KNETLIB_<entry>=0 makes that entry of the double fail. In these cases answering Yes
// to the failure box gives 0, answering No gives 1602, and a missing library yields a box only for
// the bridge.
TEST(InstNetwork, ActionsAgainstTheDouble) {
  const NetCase cases[] = {
      {"bridge", "RVInstallNetworkBridge", 0, {{"RVX_KNETLIB_REBOOT", "1"}}, "", 0,
       {"knetlib.dll InstallNetworkBridge(window,1,1)"},
       {"Successfully installed network bridge", "Reboot required"}, nullptr},
      {"bridge entry fails, Yes", "RVInstallNetworkBridge", 0, {{"RVX_KNETLIB_InstallNetworkBridge", "0"}}, "yes", 0,
       {"knetlib.dll InstallNetworkBridge(window,1,1)"},
       {"Failed to install network bridge", "Reboot not required"}, "Network Bridge"},
      {"bridge entry fails, No", "RVInstallNetworkBridge", 0, {{"RVX_KNETLIB_InstallNetworkBridge", "0"}}, "no", 1602,
       {"knetlib.dll InstallNetworkBridge(window,1,1)"}, {"Failed to install network bridge"}, "Network Bridge"},
      {"bridge library missing", "RVInstallNetworkBridge", 1, {}, "no", 1602, {},
       {"Failed to install network bridge"}, "Network Bridge"},
      {"bridge entry missing", "RVInstallNetworkBridge", 2, {}, "no", 1602, {},
       {"Failed to find address for KNL_InstallNetworkBridge"}, "Network Bridge"},
      {"service", "RVInstallNetworkService", 0, {}, "", 0, {"knetlib.dll InstallUserIf(1,1)"}, {}, nullptr},
      {"service entry fails", "RVInstallNetworkService", 0, {{"RVX_KNETLIB_InstallUserIf", "0"}}, "", 1603,
       {"knetlib.dll InstallUserIf(1,1)"}, {"KNL_InstallUserIf reported a failure"}, nullptr},
      {"service library missing", "RVInstallNetworkService", 1, {}, "", 1626, {}, {}, nullptr},
      {"NAT", "RVInstallNATService", 0, {}, "", 0,
       {"knetlib.dll InstallNAT(1,1)", "knetlib.dll SetKnetUseNAT(rvlan8,1)", "knetlib.dll UpdateNATFromConfig(rvlan8)",
        "knetlib.dll StartNAT()"},
       {}, nullptr},
      {"NAT start fails", "RVInstallNATService", 0, {{"RVX_KNETLIB_StartNAT", "0"}}, "no", 1602,
       {"knetlib.dll InstallNAT(1,1)", "knetlib.dll SetKnetUseNAT(rvlan8,1)", "knetlib.dll UpdateNATFromConfig(rvlan8)",
        "knetlib.dll StartNAT()"},
       {"Failed to install NAT service"}, "NAT Service"},
      {"DHCP configures both networks before starting", "RVInstallDHCPService", 0, {}, "", 0,
       {"knetlib.dll InstallDHCP(1,1)", "knetlib.dll SetKnetUseDHCP(rvlan1,1)", "knetlib.dll SetKnetUseDHCP(rvlan8,1)",
        "knetlib.dll UpdateDHCPFromConfig(rvlan1)", "knetlib.dll UpdateDHCPFromConfig(rvlan8)",
        "knetlib.dll StartDHCP()"},
       {}, nullptr},
      {"DHCP install fails", "RVInstallDHCPService", 0, {{"RVX_KNETLIB_InstallDHCP", "0"}}, "yes", 0,
       {"knetlib.dll InstallDHCP(1,1)"}, {"Failed to install DHCP service"}, "DHCP Service"},
      {"adapter 1", "RVInstallNetworkAdapter1", 0, {}, "", 0, {"knetlib.dll InstallNetworkAdapter(rvlan1,1,1,window)"},
       {"Installing network adapter for rvlan1", "Successfully installed network adapter"}, nullptr},
      {"adapter 8 fails", "RVInstallNetworkAdapter8", 0, {{"RVX_KNETLIB_InstallNetworkAdapter", "0"}}, "no", 1602,
       {"knetlib.dll InstallNetworkAdapter(rvlan8,1,1,window)"},
       {"Failed to install network adapter", "Failed to install rvlan8 adapter"}, "Network Adapter for rvlan8"},
      {"uninstall", "RVUninstallNetworking", 0, {{"RVX_KNETLIB_UninstallNetworkComponents", "0"}}, "", 0,
       {"knetlib.dll UninstallNetworkComponents(window,1,1)"},
       {"Failed to uninstall network components", "Reboot not required"}, nullptr},
      {"uninstall without library", "RVUninstallNetworking", 1, {}, "", 1626, {}, {}, nullptr},
      {"legacy clean-up logs failures", "RVCleanLegacyNetworking", 0, {{"RVX_KNETLIB_UninstallNetworkInfFiles", "0"}}, "",
       0,
       {"knetlib.dll UninstallLegacyNetwork(window)", "knetlib.dll UninstallNetworkInfFiles()",
        "knetlib.dll DeleteNetLibDatabase(1)"},
       {"Failed to uninstall network inf files"}, nullptr},
  };
  // A fresh sandbox per case keeps journals, logs and boxes from leaking between cases.
  for (const NetCase &c : cases) {
    InstSandbox box;
    box.InstallDoubles(c.setup == 2);
    if (c.setup == 1) fs::remove(box.inst + "knetlib.dll");
    auto r = box.Run(c.action, {{"INSTALLDIR", box.inst}}, c.answers, c.knobs);
    // Stops the case if the host itself failed, before any comparison that would only add noise.
    ASSERT_EQ(r.exitCode, 0) << c.name << r.out;
    EXPECT_EQ(r.result, c.result) << c.name;
    // The journal is compared whole and in order, so the DHCP case also checks that both
    // SetKnetUseDHCP calls come before the updates and that StartDHCP comes last.
    EXPECT_EQ(box.JournalLines(), c.journal) << c.name;
    auto log = box.LogLines();
    for (const std::string &line : c.logLines) EXPECT_TRUE(rvxtest::Contains(log, line)) << c.name << ": " << line;
    // Every case, failing ones included, must still close its log.
    EXPECT_EQ(log.back(), "End Logging") << c.name;
    // ASSERT guards the boxes[0] reads below.
    ASSERT_EQ(r.boxes.size(), c.box ? 1u : 0u) << c.name;
    if (c.box) {
      // Only the caption and style prefix are pinned here, because the reply that follows depends
      // on the scripted answer.
      EXPECT_EQ(r.boxes[0].rfind(std::string("Ravlen Benlow Installation|0x34|"), 0), 0u) << r.boxes[0];
      EXPECT_NE(r.boxes[0].find(std::string("Setup failed to install the Ravlen ") + c.box +
                                ".  Would you like to continue this installation?"),
                std::string::npos)
          << r.boxes[0];
    }
  }
}

// Without the installer's window the entries get none, and the log says so.
TEST(InstNetwork, NoInstallerWindow) {
  InstSandbox box;
  box.InstallDoubles();
  // window=false passes no --window, so the host offers the action no installer window.
  auto r = box.Run("RVInstallNetworkBridge", {{"INSTALLDIR", box.inst}}, "", {}, false);
  EXPECT_EQ(r.result, 0u);
  // The double journals "nowindow" where a window argument would otherwise be.
  EXPECT_EQ(box.JournalLines(), std::vector<std::string>{"knetlib.dll InstallNetworkBridge(nowindow,1,1)"});
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Could not find installer window with title: \"Ravlen Benlow\""), 0);
}

}  // namespace
