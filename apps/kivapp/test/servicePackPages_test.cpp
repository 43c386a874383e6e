// Pages 9 and 10 of the wizard window: their buttons reach the
// reconfiguration's procedures with the window's own controls, and page 10
// shows one or two installer rows.
#include <gtest/gtest.h>

#include "apps/kivapp/test/wizardHost.h"
#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/reconfig/hotfixPages.h"
#include "platform/forms/test/support/formsTest.h"
#include "os/registry.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

// Overrides only the two needs, both true.
struct ShownReconfiguration : NoReconfiguration {
  bool NeedsServicePack() override { return true; }
  bool NeedsHotfixes() override { return true; }
};

class ServicePackPages : public ::testing::Test {
 protected:
  // Fills the reconfiguration facts for a 4.0 multiprocessor guest that needs Service Pack 6 and
  // two required hotfixes, whose rows page 10 shows.
  void SetUp() override {
    kivtest::PrepareWizardProgram("/opt/kiv", nullptr);
    if (HasFatalFailure()) return;
    wizard_ = std::make_unique<frmWizard>();
    wizard_->SetReconfiguration(reconfig_);
    ASSERT_TRUE(wizard_->Show());
    auto &s = wizard_->State().reconfigFiles;
    s.osVersion = 4.0;
    s.isMP = true;
    s.spLevel = 6;
    s.needSP = true;
    s.spFileName = "Sp6i386.exe";
    s.hotfixes = {{"100001", true, "Q100001i.EXE", ""}, {"100002", true, "Q100002i.EXE", ""}};
    s.numRequired = 2;
  }
  // The dialog and web hooks capture this test's locals, so they are cleared before those locals
  // go away.
  void TearDown() override {
    wizard_->Unload();
    forms::SetFileDialogAnswererForTest(nullptr);
    SetWebOpenerForTest(nullptr);
  }

  rvxtest::TempDir dir_;
  // The registry is redirected into dir_ for the fixture's lifetime; dir_ is declared first, so
  // its path exists when this member is built.
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  ShownReconfiguration reconfig_;
  std::unique_ptr<frmWizard> wizard_;
};

TEST_F(ServicePackPages, ButtonsWorkOnTheirOwnRow) {
  frmWizard &w = *wizard_;
  std::vector<forms::FileDialogCall> dialogs;
  // Each answer is numbered by its call, /media/file1.exe then file2.exe, so each check shows
  // which click's dialog filled which box.
  forms::SetFileDialogAnswererForTest([&](const forms::FileDialogCall &call) {
    dialogs.push_back(call);
    return "/media/file" + std::to_string(dialogs.size()) + ".exe";
  });
  std::vector<std::string> opened;
  SetWebOpenerForTest([&](const std::string &address) {
    opened.push_back(address);
    return true;
  });
  HotfixPage &p = w.hotfixPage;
  FillHotfixRows(w.State().reconfigFiles, p.lblHotfixKB, p.lblHotfixLocation, p.txtHotfixLocation, p.cmdBrowseHotfix,
                 p.cmdBrowseHotfixOnWeb);
  w.SetStep(kPageHotfix, DIR_NONE);
  // Row 1's buttons are used: only row 1's text box takes the file, row 0 stays empty, and the
  // opened address carries row 1's number, 100002.
  formstest::Click(w.hotfixPage.cmdBrowseHotfix(1));
  formstest::Click(w.hotfixPage.cmdBrowseHotfixOnWeb(1));
  EXPECT_EQ(w.hotfixPage.txtHotfixLocation(1).Text(), "/media/file1.exe");
  EXPECT_EQ(w.hotfixPage.txtHotfixLocation(0).Text(), "");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find(";100002"), std::string::npos);
  const std::string shot = formstest::ScreenshotPath("frmWizard-page10-two-hotfixes");
  ASSERT_TRUE(w.Grab(shot));
  EXPECT_TRUE(formstest::PngLooksDrawn(shot));

  w.SetStep(kPageServicePack, DIR_NONE);
  ServicePackText(w.State().reconfigFiles, w.servicePackPage.lblSpLevel, w.servicePackPage.lblOfficialSpName);
  formstest::Click(w.servicePackPage.cmdBrowseSp);
  EXPECT_EQ(w.servicePackPage.txtSpLocation.Text(), "/media/file2.exe");
  ASSERT_EQ(dialogs.size(), 2u);
  // This is the second dialog, because the hotfix browse was first; its filter is spFileName
  // Sp6i386.exe in lower case.
  EXPECT_EQ(dialogs[1].filters.at(0).second, "sp6i386.exe");
  EXPECT_EQ(w.servicePackPage.lblSpLevel.Caption(), "Service Pack Level: 6");
}

}  // namespace
