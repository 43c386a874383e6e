// The wait window over the wizard window: the navigation buttons are off
// exactly while it is loaded, and its Cancel button and close box only ask
// the operation to stop.
#include <gtest/gtest.h>

#include "apps/kivapp/forms/frmWait.h"
#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/test/wizardHost.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::PrepareWizardProgram("/opt/kiv/", nullptr);
    // PrepareWizardProgram reports trouble through gtest assertions, so a fatal failure there
    // stops SetUp before any wizard is built, and TearDown then finds wizard_ empty.
    if (HasFatalFailure()) return;
    wizard_ = std::make_unique<frmWizard>();
    ASSERT_TRUE(wizard_->Show());
  }
  void TearDown() override {
    if (wizard_) wizard_->Unload();
  }

  std::vector<bool> NavStates() {
    std::vector<bool> s;
    for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) s.push_back(wizard_->cmdNav(i).Enabled());
    return s;
  }

  rvxtest::TempDir dir_;
  // Declared after dir_, so the directory exists before RVX_REGISTRY_DIR points at it, and the
  // variable is restored before the directory goes; wizard_ is declared last and so is destroyed
  // first.
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  std::unique_ptr<frmWizard> wizard_;
};

TEST_F(WaitTest, NavigationButtonsComeBackAsTheyWere) {
  const std::vector<bool> page0 = {true, false, true, false};  // Back and Finish off on page 0
  const std::vector<bool> other = {false, true, false, true};
  for (const auto &before : {page0, other}) {
    // Sets every button to the chosen pattern before the wait window loads; the i - 1 offset lines
    // the button numbers up with the entries of the four-entry vectors.
    for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) wizard_->cmdNav(i).SetEnabled(before[i - 1]);
    frmWait wait(*wizard_);
    ASSERT_TRUE(wait.Show());
    EXPECT_EQ(NavStates(), (std::vector<bool>{false, false, false, false}));
    EXPECT_FALSE(wait.mCancelled);
    wait.Unload();
    EXPECT_EQ(NavStates(), before);
    wait.Unload();
    EXPECT_EQ(NavStates(), before) << "a second unload changes nothing";
  }
}

TEST_F(WaitTest, CancelButtonOnlySetsTheFlag) {
  frmWait wait(*wizard_);
  ASSERT_TRUE(wait.Show());
  EXPECT_FALSE(wait.cmdCancel.Enabled()) << "disabled until the operation can stop";
  // While Cancel is disabled a click leaves mCancelled false; once it is enabled, a second click
  // keeps the flag true rather than turning it back.
  formstest::Click(wait.cmdCancel);
  EXPECT_FALSE(wait.mCancelled);
  wait.cmdCancel.SetEnabled(true);
  formstest::Click(wait.cmdCancel);
  formstest::Click(wait.cmdCancel);
  EXPECT_TRUE(wait.mCancelled);
  EXPECT_TRUE(wait.Loaded()) << "the operation unloads it, not the button";
  wait.Unload();
}

// The close box neither unloads the window nor gives the buttons back while
// the operation runs: it asks to cancel where the operation can stop.
TEST_F(WaitTest, CloseBoxActsAsCancel) {
  frmWait wait(*wizard_);
  ASSERT_TRUE(wait.Show());
  formstest::PressCloseBox(wait);
  EXPECT_TRUE(wait.Loaded());
  EXPECT_TRUE(wait.IsShown());
  EXPECT_FALSE(wait.mCancelled) << "Cancel is disabled: nothing to ask";
  EXPECT_EQ(NavStates(), (std::vector<bool>{false, false, false, false}));
  wait.cmdCancel.SetEnabled(true);
  formstest::PressCloseBox(wait);
  EXPECT_TRUE(wait.Loaded());
  EXPECT_TRUE(wait.mCancelled);
  EXPECT_EQ(NavStates(), (std::vector<bool>{false, false, false, false}));
  // The wizard window's close box waits for the operation too.
  formstest::PressCloseBox(*wizard_);
  EXPECT_TRUE(wizard_->Loaded());
  wait.Unload();
  // Unloading the wait window restores the page-0 pattern the wizard had before, and only then
  // does the wizard's close box unload the wizard; TearDown's Unload then runs on a wizard that is
  // already unloaded.
  EXPECT_EQ(NavStates(), (std::vector<bool>{true, false, true, false}));
  formstest::PressCloseBox(*wizard_);
  EXPECT_FALSE(wizard_->Loaded());
}

TEST_F(WaitTest, UnloadedForAMessageBoxRestoresTheButtonsFirst) {
  auto wait = std::make_unique<frmWait>(*wizard_);
  wait->lblDescription.SetCaption("Attempting to connect to source computer ...");
  ASSERT_TRUE(wait->Show());
  std::vector<bool> atBox;
  {
    // The answerer records the buttons at the moment the box shows, which proves they are back
    // before it appears, because Unload runs first.
    formstest::ScopedMsgBoxAnswerer answerer([&](const forms::MsgBoxCall &) {
      atBox = NavStates();
      return forms::vbOK;
    });
    wait->Unload();
    forms::MsgBox("Unable to connect. Make sure the network parameters are correct.", forms::vbCritical);
  }
  EXPECT_EQ(atBox, (std::vector<bool>{true, false, true, false}));
}

TEST_F(WaitTest, WindowAndScreenshot) {
  frmWait wait(*wizard_);
  EXPECT_EQ(wait.Caption(), "Operation in progress");
  EXPECT_EQ(wait.lblDescription.Caption(), "Describe operation here ...");
  EXPECT_FALSE(wait.progressBar.Visible());
  wait.lblDescription.SetCaption("Copying files from source volume 1 ...");
  wait.cmdCancel.SetEnabled(true);
  wait.progressBar.SetMin(0);
  // 3 << 30 is 3221225472, past the 32-bit int maximum, so the bar must hold 64-bit limits; the
  // value 3 << 29 is half of that and is expected to show as 500000.
  wait.progressBar.SetMax(int64_t{3} << 30);  // kilobytes of a 3 TiB volume
  wait.progressBar.SetValue(int64_t{3} << 29);
  wait.progressBar.SetVisible(true);
  ASSERT_TRUE(wait.Show());
  EXPECT_EQ(wait.progressBar.ShownPermille(), 500000);
  EXPECT_EQ(wait.FindByCaption("Cancel"), &wait.cmdCancel);
  EXPECT_EQ(wait.FindByCaption("Copying files from source volume 1 ..."), &wait.lblDescription);
  const std::string path = formstest::ScreenshotPath("frmWait");
  ASSERT_TRUE(wait.Grab(path));
  EXPECT_TRUE(formstest::PngLooksDrawn(path, 8));
  wait.Unload();
}

}  // namespace
