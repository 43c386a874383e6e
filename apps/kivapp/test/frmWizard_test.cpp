// The wizard window's page machinery: every page sequence of both tasks
// (reconfiguration offered or not, its service pack and hotfix needs)
// forwards and back, the buttons on the way, the offer decision's mount,
// refused moves, Cancel and the close box during a running button.
#include <algorithm>

#include <gtest/gtest.h>

#include "apps/kivapp/test/wizardHost.h"
#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/wizard/sourceWatch.h"
#include "apps/kivapp/wizard/summary.h"
#include "platform/forms/test/support/formsTest.h"
#include "os/registry.h"
#include "test/support/fakeEngine.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

constexpr const char *kUnsupportedGuest =
    "A supported guest operating system could not\n"
    "be found on the selected disk, therefore the\n"
    "System Reconfiguration option will not be offered.";
constexpr const char *kNotOffered = "The System Reconfiguration option will not be offered.";

struct FakeReconfiguration : IReconfiguration {
  bool supported = true, hostCan = true, init = true, servicePack = false, hotfixes = false;
  bool initThrows = false;
  std::string guestRoot, logPath;
  int initCalls = 0;

  bool SupportedGuestOS(double, int) override { return supported; }
  bool HostCanReconfigure(double) override { return hostCan; }
  bool InitReconfigureFiles(double, int, bool, const std::string &title, const std::string &,
                            const std::string &root, const std::string &, const std::string &,
                            const std::string &log, bool &logsWritten) override {
    ++initCalls;
    EXPECT_EQ(title, "System Reconfiguration");
    guestRoot = root;
    logPath = log;
    if (initThrows) throw rvxtest::FakeError("The guest's hive cannot be read");
    logsWritten = true;
    return init;
  }
  bool NeedsServicePack() override { return servicePack; }
  bool NeedsHotfixes() override { return hotfixes; }
  bool FromTgtVolumes(WizardState &, int) override { return true; }
  void EnterPage(WizardState &, int page, int) override { events.push_back("enter " + std::to_string(page)); }
  bool LeavePage(WizardState &, int page, int) override {
    events.push_back("leave " + std::to_string(page));
    return true;
  }
  int FindGuestSystemVolume(const std::string &, const std::string &, std::string &, std::string &,
                            std::string &errorMsg) override {
    errorMsg = "not asked here";
    return 0;
  }
  bool UpdateSystemFiles(WizardState &, WaitWindow *) override {
    events.push_back("UpdateSystemFiles");
    return true;
  }
  std::vector<std::string> events;
};

struct RecordingHooks : IPageHooks {
  std::vector<std::string> events;
  int refusePage = -1;                       // Leave of this page gives false
  std::function<void(WizardState &)> during;  // runs inside every Leave
  void Enter(WizardState &, int page, int d) override {
    events.push_back("enter " + std::to_string(page) + "/" + std::to_string(d));
  }
  bool Leave(WizardState &s, int page, int d) override {
    events.push_back("leave " + std::to_string(page) + "/" + std::to_string(d));
    if (during) during(s);
    return page != refusePage;
  }
  void DeleteTargetVmdk(WizardState &) override { events.push_back("DeleteTargetVmdk"); }
  void CloseDown(WizardState &) override { events.push_back("CloseDown"); }
};

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::PrepareWizardProgram("/opt/kiv", "5.1");
    if (HasFatalFailure()) return;
    wizard_ = std::make_unique<frmWizard>();
    wizard_->SetReconfiguration(reconfig_);
    wizard_->SetPageHooks(hooks_);
    ASSERT_TRUE(wizard_->Show());
    // An analysed source as the source pages leave it.
    wizard_->State().srcDisk = disk_;
    volume_->position = 1;
    wizard_->State().srcVolumes = {nullptr, volume_};
    wizard_->State().sysVolPos = 1;
    wizard_->State().sysDir = "WINDOWS";
    wizard_->State().mountRoot = "/run/kivmnt";
    wizard_->State().sessionDir = "/tmp/session";
    wizard_->State().osVersion = 5.1;
    wizard_->State().osName = "Windows XP";
    // Page 6: a target file named, so that Next is offered there.
    wizard_->tgtDiskPage.optTargetType(0).SetValue(true);
    wizard_->tgtDiskPage.txtVmdkName.SetText("/vm/target.vmdk");
  }
  void TearDown() override { wizard_->Unload(); }

  void Press(int button) { formstest::Click(wizard_->cmdNav(button)); }

  // Shown, enabled and default state of the four buttons as "CBNF" with
  // '-' for disabled and ' ' for hidden.
  std::string Buttons() const {
    std::string s;
    const char names[] = " CBNF";
    for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) {
      auto &b = wizard_->cmdNav(i);
      s += !b.Visible() ? ' ' : b.Enabled() ? names[i] : '-';
    }
    return s;
  }

  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  FakeReconfiguration reconfig_;
  RecordingHooks hooks_;
  std::shared_ptr<rvxtest::FakeDisk> disk_ = std::make_shared<rvxtest::FakeDisk>();
  std::shared_ptr<rvxtest::FakeVolume> volume_ = std::make_shared<rvxtest::FakeVolume>();
  std::unique_ptr<frmWizard> wizard_;
};

TEST_F(WizardTest, LoadShowsTheIntroduction) {
  frmWizard &w = *wizard_;
  EXPECT_EQ(w.State().curStep, 0);
  EXPECT_EQ(w.State().installPath, "/opt/kiv/") << "the installation folder ends with a slash";
  EXPECT_EQ(w.Caption(), "Ravlen Kiv Divevuvod");
  EXPECT_TRUE(w.State().hostNotNt4);
  EXPECT_FALSE(w.State().finishOK);
  EXPECT_EQ(Buttons(), "C-N-");
  EXPECT_TRUE(w.introPage.optTaskSysup.Value());
  EXPECT_TRUE(w.importMethodPage.optImportMethod(0).Value());
  EXPECT_EQ(w.cloningOptionsPage.chkSkipTempFiles.Value(), forms::vbChecked);
  EXPECT_EQ(w.cloningOptionsPage.chkSkipSwapFiles.Value(), forms::vbChecked);
  for (int i = 0; i < kPageCount; ++i) {
    EXPECT_EQ(w.fraStep(i).Left() < -9000, i != 0) << i;
    EXPECT_EQ(w.fraStep(i).Enabled(), i == 0) << i;
  }
  EXPECT_EQ(w.fraStep(12).Caption(), "Finished!");
}

// Every page sequence, forwards to the summary, back to the start and
// forwards to the last page, with the buttons and frames on each page.
TEST_F(WizardTest, PageSequences) {
  struct Case {
    const char *name;
    bool cloning;
    bool supported, hostCan, init;
    bool reconfigure;  // the operator's choice on page 4
    bool servicePack, hotfixes;
    std::vector<int> forward;  // from page 0 to page 12
    std::vector<int> back;     // from page 11 to page 0
    const char *message;       // shown on leaving page 3, or nullptr
  };
  const Case cases[] = {
      {"clone, guest unsupported", true, false, true, true, true, false, false,
       {0, 1, 2, 3, 5, 6, 11, 12}, {11, 6, 5, 3, 2, 1, 0}, kUnsupportedGuest},
      {"clone, host cannot", true, true, false, true, true, false, false,
       {0, 1, 2, 3, 5, 6, 11, 12}, {11, 6, 5, 3, 2, 1, 0}, kNotOffered},
      {"clone, files not prepared", true, true, true, false, true, false, false,
       {0, 1, 2, 3, 5, 6, 11, 12}, {11, 6, 5, 3, 2, 1, 0}, nullptr},
      {"clone, offered, clone only", true, true, true, true, false, true, true,
       {0, 1, 2, 3, 4, 5, 6, 11, 12}, {11, 6, 5, 4, 3, 2, 1, 0}, nullptr},
      {"clone and reconfigure", true, true, true, true, true, false, false,
       {0, 1, 2, 3, 4, 5, 6, 8, 11, 12}, {11, 8, 6, 5, 4, 3, 2, 1, 0}, nullptr},
      {"clone and reconfigure, service pack", true, true, true, true, true, true, false,
       {0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 12}, {11, 9, 8, 6, 5, 4, 3, 2, 1, 0}, nullptr},
      {"clone and reconfigure, hotfixes", true, true, true, true, true, false, true,
       {0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12}, {11, 10, 9, 8, 6, 5, 4, 3, 2, 1, 0}, nullptr},
      {"clone and reconfigure, both", true, true, true, true, true, true, true,
       {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12}, {11, 10, 9, 8, 6, 5, 4, 3, 2, 1, 0}, nullptr},
      {"reconfigure only", false, false, false, false, false, false, false,
       {0, 6, 7, 8, 11, 12}, {11, 8, 7, 6, 0}, nullptr},
      {"reconfigure only, service pack", false, false, false, false, false, true, false,
       {0, 6, 7, 8, 9, 11, 12}, {11, 9, 8, 7, 6, 0}, nullptr},
      {"reconfigure only, both", false, false, false, false, false, true, true,
       {0, 6, 7, 8, 9, 10, 11, 12}, {11, 10, 9, 8, 7, 6, 0}, nullptr},
  };
  bool grabbed = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    hooks_.events.clear();
    SetUp();
    frmWizard &w = *wizard_;
    reconfig_.supported = c.supported;
    reconfig_.hostCan = c.hostCan;
    reconfig_.init = c.init;
    reconfig_.servicePack = c.servicePack;
    reconfig_.hotfixes = c.hotfixes;
    (c.cloning ? w.introPage.optTaskImport : w.introPage.optTaskSysup).SetValue(true);
    formstest::ScriptedAnswers answers;
    // Two passes through page 3 in the cloning task.
    if (c.cloning && c.message != nullptr) {
      answers.Expect(c.message, forms::vbOK);
      answers.Expect(c.message, forms::vbOK);
    }

    auto walkForward = [&](int until) {
      std::vector<int> seen{w.State().curStep};
      while (w.State().curStep != until && seen.size() < 20) {
        if (w.State().curStep == kPageImportMethod) w.importMethodPage.optImportMethod(c.reconfigure ? 1 : 0).SetValue(true);
        Press(BTN_NEXT);
        seen.push_back(w.State().curStep);
        EXPECT_EQ(w.fraStep(w.State().curStep).Left(), 0);
        EXPECT_TRUE(w.fraStep(w.State().curStep).Enabled());
        if (w.State().curStep == kPageFinished) {
          EXPECT_EQ(Buttons(), "   F");
        } else {
          EXPECT_EQ(Buttons(), "CBN-") << "page " << w.State().curStep;
        }
      }
      return seen;
    };
    std::vector<int> toSummary(c.forward.begin(), c.forward.end() - 1);
    EXPECT_EQ(walkForward(kPageSummary), toSummary);
    std::vector<int> back{w.State().curStep};
    while (w.State().curStep != kPageIntro && back.size() < 20) {
      Press(BTN_BACK);
      back.push_back(w.State().curStep);
      EXPECT_EQ(w.fraStep(w.State().curStep).Left(), 0);
    }
    EXPECT_EQ(back, c.back);
    EXPECT_EQ(Buttons(), "C-N-");
    EXPECT_EQ(walkForward(kPageFinished), c.forward);
    EXPECT_TRUE(w.State().finishOK);
    for (int i = 0; i < kPageCount; ++i) {
      if (i != kPageFinished) {
        EXPECT_LT(w.fraStep(i).Left(), -9000) << i;
      }
    }
    if (c.cloning && !c.reconfigure) {
      EXPECT_TRUE(w.importMethodPage.optImportMethod(0).Value());
    }
    EXPECT_TRUE(volume_->mountPoint.empty()) << "the guest volume is mounted only for the decision";

    // One screenshot of every page, from the longest walk.
    if (!grabbed && c.forward.size() == 12) {
      grabbed = true;
      TearDown();
      SetUp();
      reconfig_.servicePack = reconfig_.hotfixes = true;
      wizard_->introPage.optTaskImport.SetValue(true);
      for (int page = 0; page < kPageCount; ++page) {
        if (page > 0) {
          wizard_->SetStep(page, DIR_NONE);
          ASSERT_EQ(wizard_->State().curStep, page);
        }
        const std::string path = formstest::ScreenshotPath("frmWizard-page" + std::to_string(page));
        ASSERT_TRUE(wizard_->Grab(path));
        EXPECT_TRUE(formstest::PngLooksDrawn(path));
        // Nothing on it cut; its title starts where its other texts do.
        for (const std::string &cut : formstest::CutTexts(*wizard_)) ADD_FAILURE() << "page " << page << ": " << cut;
        EXPECT_EQ(formstest::CaptionLeft(wizard_->fraStep(page)), wizard_->lblStep(page).Left()) << "page " << page;
      }
    }
  }
}

// The offer decision mounts the guest's system volume, hands its system
// folder to the reconfiguration and always takes the mount away again;
// an error is reported and page 3 stays.
TEST_F(WizardTest, OfferDecisionMountsTheGuestVolumeForItsCheckOnly) {
  frmWizard &w = *wizard_;
  w.introPage.optTaskImport.SetValue(true);
  w.SetStep(kPageSrcVolumes, DIR_NONE);
  Press(BTN_NEXT);
  EXPECT_EQ(w.State().curStep, kPageImportMethod);
  EXPECT_TRUE(w.State().reconfigOffered);
  EXPECT_TRUE(w.State().logsWritten);
  const std::string mountPath = VolumeMountPath("/run/kivmnt", disk_->devNum, 1, "/");
  EXPECT_EQ(reconfig_.guestRoot, mountPath + (mountPath.back() == '/' ? "" : "/") + "WINDOWS");
  EXPECT_EQ(reconfig_.logPath, ReconfigLogName("/tmp/session", "Windows XP"));
  EXPECT_EQ(volume_->calls, (std::vector<std::string>{"AddMountPoint(" + mountPath + ")",
                                                      "RemoveMountPoint(" + mountPath + ",true)"}));

  volume_->calls.clear();
  w.SetStep(kPageSrcVolumes, DIR_NONE);
  reconfig_.initThrows = true;
  formstest::ScriptedAnswers answers({{"The guest's hive cannot be read", forms::vbOK}});
  Press(BTN_NEXT);
  EXPECT_EQ(w.State().curStep, kPageSrcVolumes);
  EXPECT_FALSE(w.State().reconfigOffered);
  EXPECT_TRUE(volume_->mountPoint.empty());
  EXPECT_EQ(volume_->calls.back(), "RemoveMountPoint(" + mountPath + ",true)");
  EXPECT_EQ(Buttons(), "CBN-");
}

// A source whose computer stopped answering has had its disk let go. Next
// on any page between Source Volumes and the summary then says so, in the
// summary's words, and points to Source Disks: the page stays, and nothing
// reads the released disk or blames its volumes. Back still goes back.
TEST_F(WizardTest, NextAfterTheSourceWasLetGoPointsToSourceDisks) {
  // The wizard's boxes through the forms toolkit, as the program has them.
  FormsUi formsUi;
  SetUi(&formsUi);
  struct UiReset {
    ~UiReset() { SetUi(nullptr); }
  } uiReset;
  for (int page = kPageSrcVolumes; page <= kPageSummary; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    TearDown();
    SetUp();
    frmWizard &w = *wizard_;
    formstest::Click(w.introPage.optTaskImport);
    ASSERT_TRUE(w.State().cloningTask);
    w.SetStep(page, DIR_NONE);
    ASSERT_EQ(w.State().curStep, page);
    ReleaseRunDisk(w.State().srcDisk, w.State().srcVolumes);
    hooks_.events.clear();
    reconfig_.events.clear();
    volume_->calls.clear();
    formstest::ScriptedAnswers answers({{kDisksReleasedText, forms::vbOK}});
    Press(BTN_NEXT);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(w.State().curStep, page);
    EXPECT_EQ(w.fraStep(page).Left(), 0);
    EXPECT_TRUE(hooks_.events.empty());
    EXPECT_TRUE(reconfig_.events.empty());
    EXPECT_EQ(reconfig_.initCalls, 0);
    EXPECT_TRUE(volume_->calls.empty());
    EXPECT_EQ(Buttons(), "CBN-");
    Press(BTN_BACK);
    EXPECT_LT(w.State().curStep, page);
  }
}

// A refused leave keeps the page: no enter hook, no frame swap.
TEST_F(WizardTest, RefusedLeaveKeepsThePage) {
  frmWizard &w = *wizard_;
  w.introPage.optTaskImport.SetValue(true);
  Press(BTN_NEXT);
  Press(BTN_NEXT);
  ASSERT_EQ(w.State().curStep, kPageSrcDisks);
  hooks_.events.clear();
  hooks_.refusePage = kPageSrcDisks;
  Press(BTN_NEXT);
  Press(BTN_BACK);
  EXPECT_EQ(w.State().curStep, kPageSrcDisks);
  EXPECT_EQ(hooks_.events, (std::vector<std::string>{"leave 2/2", "leave 2/1"}));
  EXPECT_EQ(w.fraStep(kPageSrcDisks).Left(), 0);
  EXPECT_LT(w.fraStep(kPageSrcVolumes).Left(), -9000);
  // Entering runs before the page is current; page 6 takes Finish away.
  hooks_.refusePage = -1;
  hooks_.events.clear();
  Press(BTN_NEXT);
  EXPECT_EQ(hooks_.events, (std::vector<std::string>{"leave 2/2", "enter 3/2"}));
}

TEST_F(WizardTest, CancelDeletesTheTargetOnlyInTheCloningTask) {
  for (bool cloning : {false, true}) {
    SCOPED_TRACE(cloning ? "cloning" : "reconfiguration only");
    TearDown();
    SetUp();
    hooks_.events.clear();
    (cloning ? wizard_->introPage.optTaskImport : wizard_->introPage.optTaskSysup).SetValue(true);
    Press(BTN_CANCEL);
    EXPECT_FALSE(wizard_->Loaded());
    if (cloning) {
      EXPECT_EQ(hooks_.events, (std::vector<std::string>{"DeleteTargetVmdk", "CloseDown"}));
    } else {
      EXPECT_EQ(hooks_.events, (std::vector<std::string>{"CloseDown"}));
    }
  }
  // The close box closes down without deleting anything.
  TearDown();
  SetUp();
  hooks_.events.clear();
  wizard_->introPage.optTaskImport.SetValue(true);
  formstest::PressCloseBox(*wizard_);
  EXPECT_FALSE(wizard_->Loaded());
  EXPECT_EQ(hooks_.events, (std::vector<std::string>{"CloseDown"}));
}

// The close box while a button's work runs asks it to stop; the close-down
// runs once that work has returned, never inside it.
TEST_F(WizardTest, CloseBoxDuringAPageChangeClosesAfterIt) {
  frmWizard &w = *wizard_;
  w.introPage.optTaskImport.SetValue(true);
  bool loadedInside = false, cancelledInside = false;
  hooks_.during = [&](WizardState &) {
    formstest::PressCloseBox(w);
    forms::DoEvents();
    loadedInside = w.Loaded();
    cancelledInside = w.mCancelled;
    hooks_.events.push_back("hook returns");
  };
  Press(BTN_NEXT);
  EXPECT_TRUE(loadedInside);
  EXPECT_TRUE(cancelledInside);
  EXPECT_FALSE(w.Loaded());
  // The page change the hook allowed went on; then the close-down, once.
  EXPECT_EQ(w.State().curStep, kPageSrcComputer);
  EXPECT_EQ(hooks_.events, (std::vector<std::string>{"leave 0/2", "hook returns", "CloseDown"}));
}

// A wait window opened while a page is left turns every button off; once it
// has gone the buttons are the page's again, and after the move those of
// the page reached (the same page when the move is refused).
TEST_F(WizardTest, ButtonsAroundTheWaitWindow) {
  struct Case {
    const char *what;
    int page;
    bool refuse;
    int pageAfter;
    const char *before, *after;  // Buttons() on the page, after the move
  };
  const Case cases[] = {
      {"introduction, on", kPageIntro, false, kPageSrcComputer, "C-N-", "CBN-"},
      {"introduction, refused", kPageIntro, true, kPageIntro, "C-N-", "C-N-"},
      {"target disk, on", kPageTgtDisk, false, kPageSummary, "CBN-", "CBN-"},
      {"target disk, refused", kPageTgtDisk, true, kPageTgtDisk, "CBN-", "CBN-"},
      {"summary, on to the last page", kPageSummary, false, kPageFinished, "CBN-", "   F"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    frmWizard &w = *wizard_;
    w.introPage.optTaskImport.SetValue(true);
    if (c.page != kPageIntro) w.SetStep(c.page, DIR_NONE);
    ASSERT_EQ(w.State().curStep, c.page);
    EXPECT_EQ(Buttons(), c.before);
    std::string during, afterWait;
    hooks_.refusePage = c.refuse ? c.page : -1;
    hooks_.during = [&](WizardState &) {
      frmWait wait(w);
      wait.Show();
      during = Buttons();
      wait.Unload();
      afterWait = Buttons();
    };
    Press(BTN_NEXT);
    hooks_.during = nullptr;
    EXPECT_EQ(during, "----");
    EXPECT_EQ(afterWait, c.before);
    EXPECT_EQ(w.State().curStep, c.pageAfter);
    EXPECT_EQ(Buttons(), c.after);
  }
}

}  // namespace
