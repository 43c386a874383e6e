// The shared procedures' windows as the operator sees them: ReportAndLog's
// boxes through the forms toolkit (title, icon, buttons, the reply logged)
// and the wait window while DetectVolumes waits for a disk's volumes. Each
// is saved under <build>/screenshots.
#include <gtest/gtest.h>

#include "apps/kivapp/forms/frmWait.h"
#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/test/wizardHost.h"
#include "test/support/command.h"
#include "test/support/fakeEngine.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

// The fixture prepares the wizard host with the forms UI and a redirected registry, then shows a
// wizard to own each wait window.
class KivUtilsScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::PrepareWizardHost(ui_, "5.1");
    // A fatal assertion inside the helper returns only from the helper, so SetUp checks and stops
    // here.
    if (HasFatalFailure()) return;
    wizard_ = std::make_unique<frmWizard>();
    ASSERT_TRUE(wizard_->Show());
  }
  void TearDown() override {
    // wizard_ stays null when SetUp stopped early.
    if (wizard_) wizard_->Unload();
    SetUi(nullptr);
  }

  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  FormsUi ui_;
  std::unique_ptr<frmWizard> wizard_;
};

TEST_F(KivUtilsScreens, ReportAndLogShowsEachBoxStyleAndLogsTheReply) {
  struct Case {
    const char *name;
    int style;
    int reply;
    std::vector<int> buttons;
    const char *icon;
    const char *text;
  } cases[] = {
      {"critical", kMbCritical, kReplyOk, {kReplyOk}, "critical", "Format operation was cancelled by user"},
      {"information", kMbInformation, kReplyOk, {kReplyOk}, "information",
       "The virtual machine was created successfully."},
      {"yesno", kMbYesNo + kMbExclamation, kReplyNo, {kReplyYes, kReplyNo}, "exclamation",
       "The target disk is smaller than the source disk.\r\nDo you want to continue?"},
  };
  // The log is read back through iconv from UTF-16 once closed, so the replies can be searched as
  // plain text.
  std::string logPath = dir_.File("run.log");
  auto log = RunLog::Open(logPath, false);
  ASSERT_TRUE(log);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    frmWait wait(*wizard_);
    ASSERT_TRUE(wait.Show());
    std::string shot = std::string("ReportAndLog-") + c.name;
    formstest::ScriptedAnswers answers;
    // The box is matched by the first 20 characters of its text, answered with the case's reply
    // and saved as a screenshot under this name.
    answers.Expect(std::string(c.text).substr(0, 20), c.reply, shot);
    // ReportAndLog hands back the reply chosen in the box.
    EXPECT_EQ(ReportAndLog(&wait, log.get(), c.text, c.style, false), c.reply);
    EXPECT_FALSE(wait.Loaded()) << "the wait window goes before the box shows";
    ASSERT_EQ(answers.Seen().size(), 1u);
    const forms::MsgBoxCall &box = answers.Seen()[0];
    EXPECT_EQ(box.title, kProductName);
    EXPECT_EQ(box.replies, c.buttons);
    EXPECT_EQ(box.icon, c.icon);
    EXPECT_TRUE(formstest::PngLooksDrawn(formstest::ScreenshotPath(shot)));
  }
  log->Close();
  // The logged Reply values are the replies scripted above: OK for the critical case and No for
  // the yes/no case.
  std::string text = rvxtest::RunCommand({"iconv", "-f", "UTF-16", "-t", "UTF-8", logPath}).out;
  EXPECT_NE(text.find("Format operation was cancelled by user (Reply=1)\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Do you want to continue? (Reply=7)\r\n"), std::string::npos) << text;
}

TEST_F(KivUtilsScreens, DetectVolumesShowsItsCountdownInTheWaitWindow) {
  rvxtest::FakeLocator locator;
  rvxtest::FakeDisk disk;
  engine::KsePartition p;
  p.SetIsEmpty(false);
  p.SetPartitionNumber(1);
  p.SetPosition(1);
  engine::KsePartition q = p;
  q.SetPartitionNumber(2);
  q.SetPosition(2);
  // Two non-empty partitions at positions 1 and 2, both counted by the recorded and the Windows
  // partition totals.
  disk.layout.Entries() = {p, q};
  disk.recPartitions = 2;
  disk.winPartitions = 2;
  auto v1 = std::make_shared<rvxtest::FakeVolume>();
  v1->partitionNumber = 1;
  v1->fileSystem = "NTFS";
  auto v2 = std::make_shared<rvxtest::FakeVolume>();
  v2->partitionNumber = 2;
  v2->fileSystem = "FAT32";
  // The first poll finds no volumes and the second finds both, so DetectVolumes has to sleep once,
  // which is when its countdown shows.
  disk.volumeSteps = {{}, {v1, v2}};
  frmWait wait(*wizard_);
  ASSERT_TRUE(wait.Show());
  std::string seen;
  const std::string shot = formstest::ScreenshotPath("DetectVolumes-wait");
  // Only the first sleep records the caption and grabs the window; returning ms lets each sleep
  // take its full time.
  locator.sleepAnswer = [&](long ms) {
    if (seen.empty()) {
      seen = wait.lblDescription.Caption();
      EXPECT_TRUE(wait.Grab(shot));
    }
    return ms;
  };
  std::shared_ptr<engine::IKseVolumeList> found;
  EXPECT_TRUE(DetectVolumes(&wait, locator, disk, found));
  // The caption from that first wait, with the full 120 seconds still left.
  EXPECT_EQ(seen, "Connecting to volumes on disk (100-0/2) (120 secs left)");
  // The wait window offers Cancel while the volumes are awaited.
  EXPECT_NE(wait.FindByCaption("Cancel"), nullptr);
  EXPECT_TRUE(formstest::PngLooksDrawn(shot, 8));
  ASSERT_TRUE(found);
  // Both volumes of the second poll are returned.
  EXPECT_EQ(found->Count(), 2);
  wait.Unload();
}

}  // namespace
