// The Summary and Finished! pages in the wizard window: Next runs the
// cloning run under the wait window (its progress shown), a failure keeps
// page 11, the Finished! page offers the instructions only after a
// reconfiguration, and closing the window leaves the support file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <QCoreApplication>
#include <QThread>

#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/test/realCoreLocator.h"
#include "platform/engine/core/process.h"
#include "platform/forms/test/support/formsTest.h"
#include "os/registry.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

struct Reconfig : NoReconfiguration {
  bool SupportedGuestOS(double, int) override { return true; }
  bool HostCanReconfigure(double) override { return true; }
  // As the registry step does: the page's own wait window takes the
  // step's caption and loses its Cancel button.
  bool UpdateSystemFiles(WizardState &, WaitWindow *wait) override {
    ++calls;
    auto *form = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
    if (wait == nullptr || form == nullptr) return true;
    const bool couldCancel = form->cmdCancel.Enabled();
    wait->SetCancelEnabled(false);
    wait->SetWindowCaption("Kiv System Reconfiguration in progress");
    underPageWait = couldCancel && !form->cmdCancel.Enabled() &&
                    form->Caption() == "Kiv System Reconfiguration in progress";
    return true;
  }
  int calls = 0;
  bool underPageWait = false;
};

// Grabs the wait window once its progress has been drawn.
struct ProgressLocator : kivtest::RealCoreLocator {
  std::string grabAs;
  bool grabbed = false;
  bool cancelOnProgress = false;  // the operator presses Cancel then
  std::shared_ptr<rvxtest::FakeVolume> growing;
  long Sleep(long ms) override {
    // Steps that read the source sleep on a thread of their own: the
    // windows are the window's thread's.
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) return RealCoreLocator::Sleep(ms);
    if (growing) growing->usedKB += 3000;
    auto *wait = dynamic_cast<frmWait *>(formstest::FindLoadedForm("frmWait"));
    if (wait && wait->progressBar.Visible() &&
        wait->lblDescription.Caption().find("MB Copied=") != std::string::npos) {
      if (!grabbed && !grabAs.empty()) {
        forms::DoEvents();
        grabbed = wait->Grab(formstest::ScreenshotPath(grabAs));
      }
      if (cancelOnProgress) formstest::Click(wait->cmdCancel);
    }
    return RealCoreLocator::Sleep(ms);
  }
};

class SummaryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    forms::SetAppTitle(kProductName);
    forms::SetResStrings(KivResStrings());
    SetUi(&ui_);
    SetLocatorFactory([this] { return locator_; });
    SetCloneTargetCheck([](const WizardState &, engine::IKseDisk2 &) { return std::string(); });
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kInstallKey, kInstallValue, "/opt/kiv"));
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion",
                                   "CurrentVersion", "5.1"));
    w_ = std::make_unique<frmWizard>();
    w_->SetReconfiguration(reconfig_);
    ASSERT_TRUE(w_->Show());
    // A cloning task as the earlier pages leave it: one NTFS volume to copy
    // into the virtual disk this run created.
    w_->introPage.optTaskImport.SetValue(true);
    w_->State().tempRoot = dir_.path() + "/temp";
    mkdir(w_->State().tempRoot.c_str(), 0700);
    w_->State().sessionName = "Kiv-Session-1.2.2026-3.4";
    w_->State().sessionDir = w_->State().tempRoot + "/" + w_->State().sessionName;
    mkdir(w_->State().sessionDir.c_str(), 0700);
    w_->State().installPath = dir_.path() + "/install/";
    fs::create_directories(w_->State().installPath + "gnu");
    w_->State().tarPath = w_->State().installPath + "gnu/tar-1.12.msdos.exe";
    FILE *f = fopen(w_->State().tarPath.c_str(), "w");
    fclose(f);
    w_->State().copyToolPath = "/opt/kiv/ferry.exe";
    w_->State().mountRoot = dir_.path() + "/mnt";
    w_->State().sysVolPos = 1;
    w_->State().sysDir = "WINDOWS";
    fs::create_directories(w_->State().mountRoot + "/2.1/WINDOWS/system32");  // the guest, once cloned
    w_->State().createdVmdkPath = "/vm/srv1.vmdk";
    w_->State().vmdkCreated = true;
    auto src = std::make_shared<rvxtest::FakeDisk>();
    src->devNum = 0;
    auto srcVol = std::make_shared<rvxtest::FakeVolume>();
    srcVol->position = 1;
    srcVol->index = 1;
    srcVol->usedKB = 30000;
    w_->State().srcDisk = src;
    w_->State().srcVolumes = {nullptr, srcVol};
    tgtVol_->usedKB = 100;
    tgtVol_->fileSystem = "RAW";
    auto tgt = std::make_shared<rvxtest::FakeDisk>();
    tgt->devNum = 2;
    tgt->volumeSteps = {{tgtVol_}};
    w_->State().tgtDisk = tgt;
    auto layout = std::make_shared<engine::KseLayout>();
    engine::KsePartition e;
    e.SetIsEmpty(false);
    e.SetPartitionNumber(1);
    e.SetPosition(1);
    e.SetCopy(true);
    layout->Entries().push_back(e);
    w_->State().tgtLayout = layout;
    w_->SetStep(kPageSummary, DIR_NONE);
  }
  void TearDown() override {
    if (w_ && w_->Loaded()) w_->Unload();
    SetCloneTargetCheck(nullptr);
    SetLocatorFactory(nullptr);
    SetUi(nullptr);
  }
  // ferry: writes nothing, runs three intervals, ends with exitCode.
  std::shared_ptr<rvxtest::FakeProcess> Ferry(long exitCode) {
    auto p = std::make_shared<rvxtest::FakeProcess>();
    // Three intervals of the copy from its first look on.
    p->exitWhen = [this, first = std::make_shared<int64_t>(-1)] {
      if (*first < 0) *first = locator_->clockMs;
      return locator_->clockMs - *first >= 3 * kWatchIntervalMs;
    };
    p->exitCode = exitCode;
    locator_->processes.push_back(std::make_shared<rvxtest::FakeProcess>());  // format
    locator_->processes.push_back(p);
    return p;
  }

  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  FormsUi ui_;
  Reconfig reconfig_;
  std::shared_ptr<ProgressLocator> locator_ = std::make_shared<ProgressLocator>();
  std::shared_ptr<rvxtest::FakeVolume> tgtVol_ = std::make_shared<rvxtest::FakeVolume>();
  std::unique_ptr<frmWizard> w_;
};

TEST_F(SummaryPageTest, CloneOnlyRunsWithProgressThenFinishesWithoutInstructions) {
  locator_->grabAs = "frmWizard-page11-wait-progress";
  locator_->growing = tgtVol_;
  Ferry(0);
  formstest::ScriptedAnswers answers({{"Cannot find ferry log file", forms::vbOK}});
  formstest::Click(w_->cmdNav(BTN_NEXT));
  EXPECT_TRUE(locator_->grabbed);
  EXPECT_TRUE(formstest::PngLooksDrawn(formstest::ScreenshotPath("frmWizard-page11-wait-progress")));
  ASSERT_EQ(w_->State().curStep, kPageFinished);
  EXPECT_EQ(formstest::FindLoadedForm("frmWait"), nullptr);
  EXPECT_EQ(reconfig_.calls, 0);
  EXPECT_FALSE(w_->finishedPage.fraInstructions.Visible());
  EXPECT_EQ(w_->finishedPage.chkInstructions.Value(), forms::vbUnchecked);
  EXPECT_NE(w_->finishedPage.lblSupport.Caption().find("following support file: Kiv-Session-1.2.2026-3.4.sup"), std::string::npos);
  EXPECT_NE(w_->finishedPage.lblSupport.Caption().find("application terminates: " + w_->State().tempRoot), std::string::npos);
  forms::DoEvents();
  ASSERT_TRUE(w_->Grab(formstest::ScreenshotPath("frmWizard-page12-clone-only")));
  EXPECT_TRUE(formstest::PngLooksDrawn(formstest::ScreenshotPath("frmWizard-page12-clone-only")));
  // Finish: the support file is written and the run folder goes.
  const std::string tempRoot = w_->State().tempRoot, sessionDir = w_->State().sessionDir;
  formstest::Click(w_->cmdNav(BTN_FINISH));
  EXPECT_FALSE(w_->Loaded());
  EXPECT_TRUE(fs::exists(tempRoot + "/Kiv-Session-1.2.2026-3.4.sup"));
  EXPECT_FALSE(fs::exists(sessionDir));
  EXPECT_FALSE(fs::exists(tempRoot + "/kiv_instructions.txt"));
  EXPECT_TRUE(fs::exists(dir_.path() + "/mnt/2.1/WINDOWS/system32/Kiv-Session-1.2.2026-3.4.sup"));
}

// After a reconfiguration the instructions are offered, and the file names
// the product chosen on page 8 and the target kind chosen on page 6: the
// step that removes a physical target disk, and the SCSI-driver notice (a
// box on page 12 too) for an early product.
TEST_F(SummaryPageTest, ReconfigurationOffersInstructions) {
  struct Case {
    int product;
    int targetType;  // 0 a virtual-disk file, 1 a disk of this computer
    bool cloning;
  };
  const Case cases[] = {
      {0, 0, true}, {1, 1, true}, {3, 0, true}, {6, 1, true}, {1, 1, false}, {2, 0, false},
  };
  constexpr const char *kRemoveTarget = "editor to remove the target virtual disk from the virtual machine.";
  constexpr const char *kScsiNotice = "IMPORTANT: the Ravlen Tools installer may try to install a version of";
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE("product " + std::to_string(c.product) + ", target type " + std::to_string(c.targetType) +
                 (c.cloning ? ", clone and reconfigure" : ", reconfiguration only"));
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    w_->State().osVersion = 5.1;
    w_->State().halKind = 4;
    w_->tgtDiskPage.optTargetType(c.targetType).SetValue(true);
    w_->sysupOptionsPage.optProduct(c.product).SetValue(true);
    if (c.cloning) {
      w_->importMethodPage.optImportMethod(1).SetValue(true);
      Ferry(0);
    } else {
      w_->introPage.optTaskSysup.SetValue(true);
      w_->State().logsWritten = true;  // as the analysis of the disk to reconfigure leaves it
      w_->State().tgtVolumes = {nullptr, tgtVol_};
    }
    // The page once more as the options leave it (page 6's handler set its
    // own buttons).
    w_->SetStep(kPageSummary, DIR_NONE);
    const int calls = reconfig_.calls;
    const bool early = IsEarlyTarget(c.product);
    {
      formstest::ScriptedAnswers answers;
      if (c.cloning) answers.Expect("Cannot find ferry log file", forms::vbOK);
      if (early) answers.Expect(kScsiNotice, forms::vbOK);
      formstest::Click(w_->cmdNav(BTN_NEXT));
      ASSERT_EQ(w_->State().curStep, kPageFinished);
    }
    EXPECT_EQ(reconfig_.calls, calls + 1);
    EXPECT_TRUE(reconfig_.underPageWait) << "the reconfiguration runs under page 11's wait window";
    EXPECT_TRUE(w_->finishedPage.fraInstructions.Visible());
    EXPECT_EQ(w_->finishedPage.chkInstructions.Value(), forms::vbChecked);
    if (c.product == 0 && c.cloning) {
      forms::DoEvents();
      ASSERT_TRUE(w_->Grab(formstest::ScreenshotPath("frmWizard-page12-instructions")));
    }
    const std::string tempRoot = w_->State().tempRoot;
    {
      formstest::ScriptedAnswers none;
      formstest::Click(w_->cmdNav(BTN_FINISH));
    }
    EXPECT_TRUE(fs::exists(tempRoot + "/Kiv-Session-1.2.2026-3.4.sup"));
    const std::string text = kivtest::ReadRunLog(tempRoot + "/kiv_instructions.txt");
    EXPECT_EQ(text, BuildVmInstructions(5.1, 4, c.targetType == 1, c.product) + "\r\n");
    EXPECT_NE(text.find("Target virtual machine product: " + TargetProductName(c.product) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("(Unknown product)"), std::string::npos);
    EXPECT_EQ(text.find(kRemoveTarget) != std::string::npos, c.targetType == 1);
    EXPECT_EQ(text.find(kScsiNotice) != std::string::npos, early);
    const auto &start = locator_->starts.back();
    EXPECT_EQ(start.commandLine, "notepad \"" + tempRoot + "/kiv_instructions.txt\"");
  }
}

// On a desktop, instructions that no text viewer shows: the desktop's
// opener missing, or ending at once with a failure. A box names the
// instructions file, the console the cause. An opener that runs (showing
// them) leaves no box.
TEST_F(SummaryPageTest, InstructionsNoViewerShowsAreSaidWithTheirFile) {
  struct Case {
    const char *name;
    const char *opener;  // the opener's script; nullptr: none installed
    bool box;
    const char *console;
  };
  const Case cases[] = {
      {"no opener installed", nullptr, true, "the desktop's opener xdg-open is not installed (package xdg-utils)"},
      {"opener fails", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", true,
       "is not shown: its text viewer ended with exit code 3"},
      {"opener runs", "exec sleep 3", false, ""},
  };
  rvxtest::ScopedEnv display("DISPLAY", ":99");
  static std::string console;
  engine::Core_SetLogSink([](const std::string &line) { console += line + "\n"; });
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    console.clear();
    std::string opener;
    if (c.opener != nullptr) {
      opener = dir_.Write("xdg-open", std::string("#!/bin/sh\n") + c.opener + "\n");
      chmod(opener.c_str(), 0755);
    }
    engine::Core_SetDesktopOpener(opener);
    w_->State().osVersion = 5.1;
    w_->State().halKind = 4;
    int product = 0;
    while (IsEarlyTarget(product)) ++product;  // no driver notice on page 12
    w_->sysupOptionsPage.optProduct(product).SetValue(true);
    w_->importMethodPage.optImportMethod(1).SetValue(true);
    Ferry(0);
    w_->SetStep(kPageSummary, DIR_NONE);
    {
      formstest::ScriptedAnswers answers({{"Cannot find ferry log file", forms::vbOK}});
      formstest::Click(w_->cmdNav(BTN_NEXT));
      ASSERT_EQ(w_->State().curStep, kPageFinished);
    }
    ASSERT_EQ(w_->finishedPage.chkInstructions.Value(), forms::vbChecked);
    locator_->realNotepad = true;
    const std::string instructions = w_->State().tempRoot + "/kiv_instructions.txt";
    {
      formstest::ScriptedAnswers answers;
      if (c.box) answers.Expect("The instructions could not be shown: no text viewer could be started.", forms::vbOK);
      formstest::Click(w_->cmdNav(BTN_FINISH));
      ASSERT_EQ(answers.Seen().size(), c.box ? 1u : 0u);
      if (c.box) {
        EXPECT_NE(answers.Seen()[0].prompt.find("They are in this file:\r\n" + instructions), std::string::npos)
            << answers.Seen()[0].prompt;
      }
    }
    EXPECT_TRUE(fs::exists(instructions));
    if (c.box) EXPECT_NE(console.find(c.console), std::string::npos) << console;
  }
  engine::Core_SetDesktopOpener(std::nullopt);
  engine::Core_SetLogSink(nullptr);
}

TEST_F(SummaryPageTest, FailuresKeepTheSummaryPage) {
  struct Case {
    long exitCode;
    const char *box, *grabAs;
  } cases[] = {
      {112, "File copy failed because of insufficient disk space.", "clone-failure-disk-space"},
      {5, "File copy command failed.", "clone-failure-copy"},
  };
  for (const auto &c : cases) {
    Ferry(c.exitCode);
    formstest::ScriptedAnswers answers({{c.box, forms::vbOK, c.grabAs}});
    formstest::Click(w_->cmdNav(BTN_NEXT));
    EXPECT_EQ(w_->State().curStep, kPageSummary) << c.box;
    EXPECT_EQ(formstest::FindLoadedForm("frmWait"), nullptr);
    EXPECT_TRUE(w_->cmdNav(BTN_NEXT).Enabled());
    EXPECT_TRUE(formstest::PngLooksDrawn(formstest::ScreenshotPath(c.grabAs)));
  }
  // Cancel in the wait window while ferry runs.
  auto ferry = Ferry(0);
  ferry->exitWhen = nullptr;
  ferry->pollsUntilExit = -1;
  locator_->growing = tgtVol_;
  locator_->cancelOnProgress = true;
  formstest::ScriptedAnswers answers(
      {{"File copy operation was cancelled by user", forms::vbOK, "clone-failure-cancelled"}});
  formstest::Click(w_->cmdNav(BTN_NEXT));
  EXPECT_EQ(w_->State().curStep, kPageSummary);
  EXPECT_TRUE(ferry->killed);
  EXPECT_EQ(ferry->killCode, 1);
}

}  // namespace
