#include "apps/kivapp/forms/frmWizard.h"

#include <cstdlib>
#include <functional>
#include <span>

#include "apps/kivapp/forms/frmPartEditor.h"
#include "apps/kivapp/forms/frmRawDisk.h"
#include "apps/kivapp/forms/frmWizardLayout.h"
#include "apps/kivapp/forms/stepPictures.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/wizard/clone.h"
#include "apps/kivapp/wizard/runFolders.h"
#include "apps/kivapp/wizard/summary.h"
#include "apps/kivapp/wizard/tgtDisk.h"
#include "platform/engine/engine.h"
#include "os/registry.h"

namespace kiv {

namespace {

const char *const kStepTitles[kPageCount] = {
    "Introduction Screen",
    "Network Settings",
    "Source Disks",
    "Source Volumes",
    "Import Method",
    "Disk Cloning Options",
    "Target Disk Selection",
    "Target Volumes",
    "System Reconfiguration Options",
    "Service Pack Selection",
    "Hotfix Selection",
    "Summary",
    "Finished!",
};

// Counts a running button handler for as long as it lives.
class HandlerScope {
 public:
  explicit HandlerScope(int &depth) : depth_(depth) { ++depth_; }
  ~HandlerScope() { --depth_; }
  HandlerScope(const HandlerScope &) = delete;
  HandlerScope &operator=(const HandlerScope &) = delete;

 private:
  int &depth_;
};

}  // namespace

const char *frmWizard::StepTitle(int page) {
  return page >= 0 && page < kPageCount ? kStepTitles[page] : "";
}

namespace {

// Page 11: the wait window's progress bar as the cloning run drives it.
class WaitProgress : public CloneWaitWindow {
 public:
  explicit WaitProgress(frmWait &w) : w_(w) {}
  void Unload() override { w_.Unload(); }
  bool Cancelled() override { return w_.mCancelled; }
  void SetDescription(const std::string &text) override { w_.SetDescription(text); }
  void SetWindowCaption(const std::string &text) override { w_.SetWindowCaption(text); }
  void SetCancelEnabled(bool enabled) override { w_.SetCancelEnabled(enabled); }
  void SetProgressMin(int64_t v) override { w_.progressBar.SetMin(v); }
  void SetProgressMax(int64_t v) override { w_.progressBar.SetMax(v); }
  void SetProgressValue(int64_t v) override { w_.progressBar.SetValue(v); }
  int64_t ProgressValue() override { return w_.progressBar.Value(); }
  void SetProgressVisible(bool visible) override { w_.progressBar.SetVisible(visible); }

 private:
  frmWait &w_;
};

}  // namespace

// The window's own page work, behind the page hooks seam.
class frmWizard::OwnHooks : public IPageHooks {
 public:
  explicit OwnHooks(frmWizard &w) : w_(w) {}
  void Enter(WizardState &, int page, int nDirection) override { w_.PageAt(page).OwnEnter(nDirection); }
  bool Leave(WizardState &, int page, int nDirection) override { return w_.PageAt(page).OwnLeave(nDirection); }
  // Page 6's file, when this run made it.
  void DeleteTargetVmdk(WizardState &s) override { kiv::DeleteTargetVmdk(s); }
  void CloseDown(WizardState &s) override {
    // Page 12: the instructions and the support file first.
    SupportFilesContext ctx;
    ctx.instructionsWanted = s.instructionsWanted;
    // The instructions follow the target page's choices, in either task.
    ctx.targetIsPhysical = s.targetIsPhysical;
    ctx.selectedProduct = s.targetProduct;
    {
      StepWait wait(w_, "Writing support file ...");
      ctx.openWait = wait.Opener();
      try {
        WriteSupportFiles(s, s.tgtDisk, s.sysVolPos, s.sysDir, ctx);
      } catch (const std::exception &) {
        // The support files are a courtesy of the close-down: the scratch
        // folder below is cleaned whether they were written or not.
      }
    }
    bool ok = false;
    ResetFolder(s.kivTempDir, s.tempRoot, ok);
    // The disks let go while the window still says so, not after it.
    StepWait wait(w_, kReleasingDisksText);
    try {
      CloseRunDisks(s, wait.Opener());
    } catch (const std::exception &) {
      // What could not be let go here goes with the state.
    }
  }

 private:
  frmWizard &w_;
};

frmWizard::~frmWizard() = default;

forms::PictureBox &frmWizard::MakePages() {
  for (int i = 0; i < kPageCount; ++i) {
    auto &f = AddTo(fraStep, "fraStep", i);
    f.SetCaption(kStepTitles[i]);
    f.SetCaptionIndent(kIndent);
    f.SetEnabled(false);  // until shown
    AddTo(lblStep, "lblStep", i, &f);
    const std::span<const unsigned char> picture = StepPicture(StepPictureName(i));
    AddTo(imgStep, "imgStep", i, &f).LoadPictureData(picture.data(), picture.size());
  }
  return Add<forms::PictureBox>("picNav");
}

frmWizard::frmWizard()
    : forms::Form("frmWizard"),
      picNav(MakePages()),
      dlgInput(Add<forms::FileDialog>("dlgInput")),
      designer_(*this),
      hooks_(nullptr),
      ownHooks_(std::make_unique<OwnHooks>(*this)),
      introPage(*this, designer_),
      srcComputerPage(*this, designer_),
      srcDisksPage(*this, designer_),
      importMethodPage(*this, designer_),
      srcVolumesPage(*this, designer_, importMethodPage),
      cloningOptionsPage(*this, designer_),
      tgtDiskPage(*this, designer_),
      tgtVolumesPage(*this, designer_, importMethodPage),
      sysupOptionsPage(*this, designer_),
      servicePackPage(*this, designer_, dlgInput),
      hotfixPage(*this, designer_, dlgInput),
      summaryPage(*this, designer_),
      finishedPage(*this, designer_) {
  hooks_ = ownHooks_.get();
  // Captions as designed; the string table puts its texts over them.
  const char *captions[] = {"", "Cancel", "< &Back", "&Next >", "&Finish"};
  for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) {
    auto &b = AddTo(cmdNav, "cmdNav", i, &picNav);
    b.SetCaption(captions[i]);
    b.SetTag(std::to_string(100 + i));
    b.Click = [this, i] { cmdNav_Click(i); };
  }
  // Every control made: each goes where the layout's table puts it.
  PlaceWizard(*this);
}

WizardPage &frmWizard::PageAt(int page) {
  WizardPage *const pages[kPageCount] = {
      &introPage,          &srcComputerPage, &srcDisksPage,     &srcVolumesPage, &importMethodPage,
      &cloningOptionsPage, &tgtDiskPage,     &tgtVolumesPage,   &sysupOptionsPage, &servicePackPage,
      &hotfixPage,         &summaryPage,     &finishedPage,
  };
  if (page < 0 || page >= kPageCount) throw std::out_of_range("no wizard page " + std::to_string(page));
  return *pages[page];
}

void frmWizard::Form_Load() {
  ApplyResStrings(*this);
  state_.createdVmdkPath.clear();
  state_.vmdkCreated = false;
  state_.productName = kProductName;
  // The version text is for logs and messages; without it the name alone.
  try {
    state_.fullVersion = state_.productName + " " + GetFileProductName();
  } catch (const std::exception &) {
    state_.fullVersion = state_.productName;
  }
  forms::Form::SetCaption(state_.productName);
  if (const char *root = std::getenv("SystemRoot")) state_.systemRoot = root;
  if (!plat::RegGetString(plat::RegRoot::LocalMachine, kInstallKey, kInstallValue, &state_.installPath) ||
      state_.installPath.empty()) {
    state_.installPath.clear();
    forms::MsgBox(
        "Unable to locate the Kiv Divevuvod installation directory.\n"
        "The application has not not been properly installed on this\n"
        "machine. Please perform a complete installation before\n"
        "attempting to use the tool.",
        forms::vbOKOnly);
    Unload();
    return;
  }
  if (state_.installPath.back() != '/') state_.installPath += '/';
  state_.sysVolPos = 0;
  state_.osVersion = 0.0;
  state_.tempRoot.clear();
  state_.hostBootDisk = GetHostSystemDisk();
  const double hostVersion = GetLocalOSVersion();
  SetHostOSVersion(hostVersion);
  state_.hostNotNt4 = hostVersion != 4.0;
  state_.finishOK = false;
  for (int i = 0; i < kPageCount; ++i) {
    fraStep(i).SetLeft(kOutOfSight);
    fraStep(i).SetEnabled(false);
  }
  state_.curStep = 0;
  SetStep(kPageIntro, DIR_NONE);
}

void frmWizard::SetStep(int nStep, int nDirection) {
  if (nDirection != DIR_NONE && !ValidTransition(state_.curStep, nDirection)) return;
  PageAt(nStep).Enter(nDirection);
  fraStep(state_.curStep).SetEnabled(false);
  fraStep(nStep).SetLeft(0);
  if (nStep != state_.curStep) fraStep(state_.curStep).SetLeft(kOutOfSight);
  fraStep(nStep).SetEnabled(true);
  SetCaption();
  SetNavBtns(nStep);
}

bool frmWizard::ValidTransition(int step, int nDirection) {
  return PageAt(step).Leave(nDirection);
}

void frmWizard::SetNavBtns(int nStep) {
  state_.curStep = nStep;
  cmdNav(BTN_BACK).SetEnabled(true);
  cmdNav(BTN_NEXT).SetEnabled(true);
  PageAt(nStep).Shown();
  if (state_.finishOK) {
    cmdNav(BTN_FINISH).SetEnabled(true);
    cmdNav(BTN_FINISH).SetDefault(true);
  } else {
    cmdNav(BTN_FINISH).SetEnabled(false);
  }
}

void frmWizard::SetCaption() {
  forms::Form::SetCaption(state_.productName);
}

// The close box during a button's work only asks that work to stop (it
// still uses the window's state and may be pumping events); the window
// closes when the handler has returned. With a wait window up and no
// handler of ours running, the close box waits for the operation.
void frmWizard::Form_QueryUnload(int &cancel, int unloadMode) {
  if (unloadMode != forms::vbFormControlMenu) return;
  if (handlerDepth_ > 0) {
    cancel = 1;
    mCancelled = true;
    closePending_ = true;
    return;
  }
  if (operationRunning_) cancel = 1;
}

void frmWizard::Form_Unload() {
  try {
    hooks_->CloseDown(state_);
  } catch (const std::exception &) {
    // The window closes all the same: the close-down reports what it can
    // itself, and nothing is left to do it again.
  }
}

void frmWizard::SaveRestoreNavButtons(bool restore) {
  operationRunning_ = !restore;
  for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) {
    if (restore) {
      cmdNav(i).SetEnabled(state_.navEnabled[i - 1]);
    } else {
      state_.navEnabled[i - 1] = cmdNav(i).Enabled();
      cmdNav(i).SetEnabled(false);
    }
  }
  forms::DoEvents();
}

void frmWizard::cmdNav_Click(int index) {
  {
    HandlerScope scope(handlerDepth_);
    NavClick(index);
  }
  if (handlerDepth_ == 0 && closePending_ && Loaded()) {
    closePending_ = false;
    Unload();
  }
}

void frmWizard::NavClick(int index) {
  int newStep = WizardPage::kStay;
  switch (index) {
    case BTN_CANCEL:
      if (CloningTask()) {
        // The target's disk is closed before its file goes: said at once.
        StepWait wait(*this, kReleasingDisksText);
        if (state_.vmdkCreated) wait.Open();
        try {
          hooks_->DeleteTargetVmdk(state_);
        } catch (const std::exception &) {
          // The operator is leaving: the window closes whatever remains of
          // the file.
        }
      }
      Unload();
      return;
    case BTN_FINISH:
      Unload();
      return;
    case BTN_BACK:
      newStep = PageAt(state_.curStep).Back();
      if (newStep >= 0 && newStep < kPageCount) SetStep(newStep, DIR_BACK);
      return;
    case BTN_NEXT:
      // A source whose computer stopped answering has had its disk let go:
      // no page after Source Disks can go on without it, and none reads
      // what is gone or blames something else for it.
      if (CloningTask() && !state_.srcDisk && state_.curStep >= kPageSrcVolumes && state_.curStep <= kPageSummary) {
        MsgBox(kDisksReleasedText, kMbCritical);
        return;
      }
      newStep = PageAt(state_.curStep).Next();
      if (newStep >= 0 && newStep < kPageCount) SetStep(newStep, DIR_NEXT);
      return;
    default:
      return;
  }
}

std::unique_ptr<frmWait> frmWizard::OpenWait(bool cancellable, const std::string &description) {
  auto wait = std::make_unique<frmWait>(*this);
  if (cancellable) wait->cmdCancel.SetEnabled(true);
  if (!description.empty()) wait->SetDescription(description);
  wait->Show();
  return wait;
}

std::unique_ptr<WaitWindow> frmWizard::ShowWait(bool cancellable, const std::string &description) {
  return OpenWait(cancellable, description);
}

namespace {

// Page 11's wait window, which the progress bar's owner keeps alive.
class RunWait : public WaitProgress {
 public:
  explicit RunWait(std::unique_ptr<frmWait> w) : WaitProgress(*w), w_(std::move(w)) {}

 private:
  std::unique_ptr<frmWait> w_;
};

}  // namespace

std::unique_ptr<CloneWaitWindow> frmWizard::ShowRunWait() { return std::make_unique<RunWait>(OpenWait(true)); }

void frmWizard::ChooseRawDisk(IRawDiskTarget &target) {
  cmdSelectRawDisk_Click(target, [] { return NewLocator(); });
}

// The partition editor, modal; only its OK lets the layout go on.
bool frmWizard::EditLayout(const VolumeArray &partitionMap, const engine::KseLayout &oldList,
                           engine::KseLayout &newList) {
  frmPartEditor editor;
  editor.Init(partitionMap, oldList, newList);
  editor.Show(forms::vbModal);
  return !editor.cancelled;
}

}  // namespace kiv
