// Whether reconfiguration is offered, the target volumes page's leave hook
// and the options page on the wizard window.
#include <gtest/gtest.h>

#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/reconfig/options.h"
#include "apps/kivapp/reconfig/reconfiguration.h"
#include "platform/forms/test/support/formsTest.h"

namespace kiv {
namespace {

class OptionsTest : public kivtest::KivTest {};

// 4.0 with service pack 3 is refused while packs 4 and 6 pass; 5.0 and 5.2 pass with any pack;
// 3.51, 5.3 and 6.0 are refused.
TEST_F(OptionsTest, SupportedGuestAndHost) {
  const struct {
    double os;
    int sp;
    bool ok;
  } guests[] = {{4.0, 3, false}, {4.0, 4, true}, {4.0, 6, true}, {5.0, 0, true},
                {5.2, 0, true},  {5.3, 0, false}, {3.51, 5, false}, {6.0, 0, false}};
  for (auto g : guests) EXPECT_EQ(SupportedGuestOS(g.os, g.sp), g.ok) << g.os << " sp" << g.sp;

  // The host version is set globally and read by each later check. Host 4.0 passes a 5.0 guest,
  // host 5.0 refuses a 5.1 guest with a critical box, and host 5.1 passes a 5.2 guest.
  SetHostOSVersion(4.0);
  EXPECT_TRUE(HostCanReconfigure(5.0));
  SetHostOSVersion(5.0);
  // The expected box text is registered before the call that raises it.
  ui.Expect("Sorry, your host operating system is not capable of performing\r\n"
            "a System Reconfiguration on the selected guest operating system.\r\n"
            "The host must run Windows XP or higher in order to reconfigure a\r\n"
            "Windows XP or Windows Server 2003 guest.");
  EXPECT_FALSE(HostCanReconfigure(5.1));
  EXPECT_EQ(ui.boxes.back().style, kMbCritical);
  SetHostOSVersion(5.1);
  EXPECT_TRUE(HostCanReconfigure(5.2));
}

TEST_F(OptionsTest, TargetVolumesLeaveHook) {
  WizardState s;
  auto disk = std::make_shared<rvxtest::FakeDisk>();
  auto volume = std::make_shared<rvxtest::FakeVolume>();
  s.tgtDisk = disk;
  // sysVolPos 2 selects the third entry, the only volume that is not null; the expected root joins
  // mountRoot, the mount folder 100.2 and sysDir.
  s.tgtVolumes = {nullptr, nullptr, volume};
  s.sysVolPos = 2;
  s.sysDir = "WINNT";
  s.mountRoot = "/run/m";
  s.sessionDir = "/s";
  s.osName = "Windows 2000";
  s.osVersion = 5.0;
  s.spLevel = 4;
  s.hostBootDisk = 0;
  int calls = 0;
  std::string root, logPath;
  // The stub records the root and log path it is handed and sets logsWritten through its
  // reference; the checks below expect that value to reach s.logsWritten.
  auto init = [&](double, int, bool, const std::string &title, const std::string &, const std::string &r,
                  const std::string &, const std::string &, const std::string &l, bool &logsWritten) {
    ++calls;
    EXPECT_EQ(title, "System Reconfiguration");
    root = r;
    logPath = l;
    logsWritten = true;
    return true;
  };
  // Leaving backwards mounts nothing and never calls init.
  EXPECT_TRUE(FromTgtVolumes(s, DIR_BACK, init));
  EXPECT_EQ(calls, 0);

  EXPECT_TRUE(FromTgtVolumes(s, DIR_NEXT, init));
  EXPECT_EQ(root, "/run/m/100.2/WINNT");
  EXPECT_EQ(logPath, ReconfigLogName("/s", "Windows 2000"));
  EXPECT_TRUE(s.logsWritten);
  // The call order expected is: mount point added first, then a dismount with false, and the mount
  // point removed with true last.
  ASSERT_GE(volume->calls.size(), 2u);
  EXPECT_EQ(volume->calls.front(), "AddMountPoint(/run/m/100.2/)");
  // Not the host's disk: dismounted before the mount point goes.
  EXPECT_EQ(volume->calls[1], "Dismount(false)");
  EXPECT_EQ(volume->calls.back(), "RemoveMountPoint(/run/m/100.2/,true)");

  // The same 4.0 service pack 3 pair that the support table refuses, so Next fails with the
  // unsupported-guest box.
  s.osVersion = 4.0;
  s.spLevel = 3;
  ui.Expect("Sorry, a supported guest operating system\r\ncould not be found on the selected disk.");
  EXPECT_FALSE(FromTgtVolumes(s, DIR_NEXT, init));

  // A folder name from boot.ini that would leave the volume is refused
  // before anything is mounted.
  s.osVersion = 5.0;
  s.spLevel = 4;
  // volume->calls is cleared first so that an empty list afterwards proves nothing was mounted.
  // calls stays at 1 from the earlier successful Next, so init was not run for the refused folder.
  s.sysDir = "..";
  volume->calls.clear();
  ui.Expect("Exception in FromTgtVolumes");
  EXPECT_FALSE(FromTgtVolumes(s, DIR_NEXT, init));
  EXPECT_TRUE(volume->calls.empty());
  EXPECT_EQ(calls, 1);
}

class OptionsPageTest : public kivtest::KivTest {
 protected:
  // The install path and the host CurrentVersion of 5.1 are written to the registry before the
  // wizard exists. The reconfiguration is built on the wizard and attached to it before Show.
  void SetUp() override {
    formstest::EnsureApplication();
    forms::SetAppTitle(kProductName);
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kInstallKey, kInstallValue, "/opt/kiv"));
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion",
                                   "CurrentVersion", "5.1"));
    wizard = std::make_unique<frmWizard>();
    reconfig = std::make_unique<Reconfiguration>(*wizard);
    wizard->SetReconfiguration(*reconfig);
    ASSERT_TRUE(wizard->Show());
  }
  // Unload runs before the members are destroyed; reconfig, declared last, is destroyed before the
  // wizard it holds.
  void TearDown() override { wizard->Unload(); }
  std::unique_ptr<frmWizard> wizard;
  std::unique_ptr<Reconfiguration> reconfig;
};

TEST_F(OptionsPageTest, EnterSetsTheControlsForTheGuestAndTask) {
  frmWizard &w = *wizard;
  // Before any page is entered, option 2 is selected and the state's target matches it.
  EXPECT_EQ(SelectedProduct(w.sysupOptionsPage.optProduct), 2);
  EXPECT_EQ(w.State().targetProduct, kYolServer10OneVcpu);
  EXPECT_EQ(w.sysupOptionsPage.optProduct(6).Caption(), "Hux Server 5.0 or higher");

  // A guest with an SMP-capable HAL, cloning then reconfiguring.
  w.State().osVersion = 5.1;
  // The SVGA box is cleared and disabled beforehand so the checks can show that EnterPage checks
  // and enables it again.
  w.State().halKind = 4;
  w.importMethodPage.optImportMethod(1).SetValue(true);
  w.sysupOptionsPage.optProduct(5).SetValue(true);
  w.sysupOptionsPage.chkInstallSvga.SetValue(forms::vbUnchecked);
  w.sysupOptionsPage.chkInstallSvga.SetEnabled(false);
  reconfig->EnterPage(w.State(), kPageSysupOptions, DIR_NEXT);
  // With version 5.1 and halKind 4, both two-processor options, 3 and 5, are enabled, and
  // selecting 5 sets the two-vCPU target.
  EXPECT_TRUE(w.sysupOptionsPage.optProduct(3).Enabled());
  EXPECT_TRUE(w.sysupOptionsPage.optProduct(5).Enabled());
  EXPECT_EQ(w.sysupOptionsPage.chkInstallSvga.Value(), forms::vbChecked);
  EXPECT_TRUE(w.sysupOptionsPage.chkInstallSvga.Enabled());
  EXPECT_TRUE(w.sysupOptionsPage.chkPreserveDriveLetters.Visible());
  EXPECT_EQ(SelectedProduct(w.sysupOptionsPage.optProduct), 5);
  EXPECT_EQ(w.State().targetProduct, kYolServer11TwoVcpus);

  // No SMP: the two-processor targets are off, the selection stays.
  w.State().osVersion = 4.0;
  w.State().halKind = 0;
  // Disabling option 5 does not move the selection away from it, and targetProduct keeps the
  // two-vCPU value.
  reconfig->EnterPage(w.State(), kPageSysupOptions, DIR_NEXT);
  EXPECT_FALSE(w.sysupOptionsPage.optProduct(3).Enabled());
  EXPECT_FALSE(w.sysupOptionsPage.optProduct(5).Enabled());
  EXPECT_EQ(SelectedProduct(w.sysupOptionsPage.optProduct), 5);
  EXPECT_EQ(w.State().targetProduct, kYolServer11TwoVcpus);

  // A dynamic source disk, or the reconfiguration task: no drive letters.
  w.State().sysPart.isDynamic = true;
  // Each change is followed by a fresh EnterPage, because the controls are set only on entry.
  reconfig->EnterPage(w.State(), kPageSysupOptions, DIR_NEXT);
  EXPECT_FALSE(w.sysupOptionsPage.chkPreserveDriveLetters.Visible());
  w.State().sysPart.isDynamic = false;
  w.importMethodPage.optImportMethod(0).SetValue(true);
  reconfig->EnterPage(w.State(), kPageSysupOptions, DIR_NEXT);
  EXPECT_FALSE(w.sysupOptionsPage.chkPreserveDriveLetters.Visible());
  // LeavePage accepts the page with the reconfiguration task selected and drive letters hidden.
  EXPECT_TRUE(reconfig->LeavePage(w.State(), kPageSysupOptions, DIR_NEXT));
}

}  // namespace
}  // namespace kiv
