#include "apps/kivapp/forms/frmWizard.h"

#include <cstdlib>
#include <functional>
#include <span>

#include "apps/kivapp/forms/frmPartEditor.h"
#include "apps/kivapp/forms/frmRawDisk.h"
#include "apps/kivapp/forms/frmWizardLayout.h"
#include "apps/kivapp/forms/stepPictures.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/reconfig/hotfixPages.h"
#include "apps/kivapp/reconfig/options.h"
#include "apps/kivapp/wizard/intro.h"
#include "apps/kivapp/wizard/runFolders.h"
#include "apps/kivapp/wizard/srcAnalysis.h"
#include "apps/kivapp/wizard/srcComputer.h"
#include "apps/kivapp/wizard/volumePages.h"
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

// The wait window of one step, shown when the step asks for it and taken
// away when the step is over (unless the step has done so itself).
class StepWait {
 public:
  explicit StepWait(frmWizard &w, std::string description = "") : w_(w), description_(std::move(description)) {}
  ~StepWait() { Close(); }
  StepWait(const StepWait &) = delete;
  StepWait &operator=(const StepWait &) = delete;

  std::function<WaitWindow *()> Opener() {
    return [this]() -> WaitWindow * {
      wait_ = w_.OpenWait(false, description_);
      return wait_.get();
    };
  }
  // Shown now.
  void Open() { Opener()(); }
  void Close() {
    if (wait_) wait_->Unload();
  }

 private:
  frmWizard &w_;
  std::string description_;
  std::unique_ptr<frmWait> wait_;
};

// What the chooser of this computer's disks stores into the wizard.
class WizardRawDiskTarget : public IRawDiskTarget {
 public:
  explicit WizardRawDiskTarget(WizardView &v) : v_(v) {}
  bool IsCloningTask() override { return v_.CloningTask(); }
  void SetRawDiskMB(int64_t capacityMB) override { v_.State().rawDiskMB = capacityMB; }
  void ShowSelectedRawDisk(int16_t diskNum, int64_t &capacityMB) override {
    kiv::ShowSelectedRawDisk(v_, diskNum, capacityMB);
  }

 private:
  WizardView &v_;
};

// A volume whose disk went away cannot be listed: said, not fatal.
void ListVolumes(frmWizard &w, forms::FlexGrid &grid,
                 void (*fill)(const WizardState &, forms::FlexGrid &, std::span<forms::Label *const>)) {
  forms::Label *const osName = &w.lblOsName;
  try {
    fill(w.State(), grid, std::span<forms::Label *const>(&osName, 1));
  } catch (const std::exception &e) {
    MsgBox(ExceptionText("FillVolumeGrid", e), kMbCritical);
  }
}

}  // namespace

// One row per page. enter runs before the page is shown (the page being
// left still current) and leave may refuse the move: both go through the
// seams (the page hooks, the reconfiguration), whose own implementation for
// this window is ownEnter and ownLeave. next and back give the page that
// button moves to (kStay: none), shown sets the page's controls once its
// buttons are.
struct frmWizard::PageRow {
  static constexpr int kStay = -1;
  void (*enter)(frmWizard &w, int page, int nDirection);
  bool (*leave)(frmWizard &w, int page, int nDirection);
  void (*ownEnter)(frmWizard &w, int nDirection);
  bool (*ownLeave)(frmWizard &w, int nDirection);
  int (*next)(frmWizard &w);
  int (*back)(frmWizard &w);
  void (*shown)(frmWizard &w);
};

const frmWizard::PageRow &frmWizard::Page(int page) {
  using W = frmWizard;
  // The seams and the defaults the rows share.
  constexpr auto enterHooks = [](W &w, int page, int d) { w.hooks_->Enter(w.state_, page, d); };
  constexpr auto leaveHooks = [](W &w, int page, int d) { return w.hooks_->Leave(w.state_, page, d); };
  constexpr auto enterReconfig = [](W &w, int page, int d) { w.reconfig_->EnterPage(w.state_, page, d); };
  constexpr auto leaveReconfig = [](W &w, int page, int d) { return w.reconfig_->LeavePage(w.state_, page, d); };
  constexpr auto following = [](W &w) -> int { return w.state_.curStep + 1; };
  constexpr auto previous = [](W &w) -> int { return w.state_.curStep - 1; };
  static constexpr PageRow kPages[kPageCount] = {
      // 0: the task.
      {nullptr, leaveHooks, nullptr,
       [](W &w, int d) {
         IntroContext ctx;
         ctx.cloning = w.CloningTask();
         // The window closes once the button's work has returned.
         ctx.endProgram = [&w] { w.closePending_ = true; };
         return FromIntro(w.state_, d, ctx);
       },
       [](W &w) -> int { return w.CloningTask() ? kPageSrcComputer : kPageTgtDisk; }, previous,
       [](W &w) { w.cmdNav(BTN_BACK).SetEnabled(false); }},
      // 1: the source computer's address.
      {nullptr, leaveHooks, nullptr,
       [](W &w, int d) {
         StepWait wait(w);
         return FromSrcComputer(w.state_, d, w.optSourceComputer(0).Value(), w.txtIpAddress.Text(),
                                w.txtPortNumber.Text(), wait.Opener());
       },
       following, previous, [](W &w) { w.txtIpAddress.SetFocus(); }},
      // 2: the source disks; the chosen one analysed.
      {enterHooks, leaveHooks, [](W &w, int) { ToSrcDisks(w.state_, w.gridDiskList); },
       [](W &w, int d) {
         StepWait wait(w);
         return FromSrcDisks(w.state_, *w.reconfig_, d, w.gridDiskList.RowSel(), w.txtIpAddress.Text(),
                             w.txtPortNumber.Text(), w.chkMountReadOnly.Value() == forms::vbChecked,
                             wait.Opener());
       },
       following, previous, nullptr},
      // 3: the source volumes; can this host clone the guest, and is the
      // reconfiguration offered?
      {enterHooks, leaveHooks, [](W &w, int) { ListVolumes(w, w.gridVolumeList, ToSrcVolumes); },
       [](W &w, int d) {
         if (FromSrcVolumes(w.state_, d, HostOSVersionQuiet())) return true;
         w.cmdNav(BTN_NEXT).SetTabStop(false);
         return false;
       },
       [](W &w) -> int {
         if (!w.DecideReconfigOffer()) return PageRow::kStay;
         return w.state_.reconfigOffered ? kPageImportMethod : kPageCloningOptions;
       },
       previous, nullptr},
      // 4: the import method.
      {nullptr, nullptr, nullptr, nullptr, following, previous, nullptr},
      // 5: the cloning options.
      {nullptr, nullptr, nullptr, nullptr, following,
       [](W &w) -> int { return w.state_.reconfigOffered ? kPageImportMethod : kPageSrcVolumes; }, nullptr},
      // 6: the target disk. Its controls, Next among them, follow its
      // selected type whenever it is shown.
      {[](W &w, int page, int d) {
         w.hooks_->Enter(w.state_, page, d);
         w.state_.finishOK = false;
       },
       leaveHooks, [](W &w, int d) { ToTgtDisk(w, d); }, [](W &w, int d) { return FromTgtDisk(w, d); },
       [](W &w) -> int {
         if (!w.CloningTask()) return kPageTgtVolumes;
         return w.CloneOnly() ? kPageSummary : kPageSysupOptions;
       },
       [](W &w) -> int { return w.CloningTask() ? kPageCloningOptions : kPageIntro; },
       [](W &w) { optTargetType_Click(w, w.optTargetType(0).Value() ? 0 : 1); }},
      // 7: the volumes of the disk to reconfigure.
      {enterHooks, [](W &w, int, int d) { return w.reconfig_->FromTgtVolumes(w.state_, d); },
       [](W &w, int) { ListVolumes(w, w.gridTgtVolumeList, ToTgtVolumes); }, nullptr, following, previous, nullptr},
      // 8: the reconfiguration options.
      {enterReconfig, leaveReconfig, nullptr, nullptr,
       [](W &w) -> int {
         return w.reconfig_->NeedsServicePack() ? kPageServicePack
                : w.reconfig_->NeedsHotfixes()  ? kPageHotfix
                                                : kPageSummary;
       },
       [](W &w) -> int { return w.CloningTask() ? kPageTgtDisk : kPageTgtVolumes; }, nullptr},
      // 9: the service pack.
      {enterReconfig, leaveReconfig, nullptr, nullptr,
       [](W &w) -> int { return w.reconfig_->NeedsHotfixes() ? kPageHotfix : kPageSummary; }, previous, nullptr},
      // 10: the hotfixes.
      {enterReconfig, leaveReconfig, nullptr, nullptr, following, previous, nullptr},
      // 11: the summary; the task runs under one wait window with Cancel.
      {nullptr, leaveHooks, nullptr,
       [](W &w, int d) {
         if (d == DIR_BACK) return true;
         const std::unique_ptr<frmWait> wait = w.OpenWait(true);
         WaitProgress progress(*wait);
         const bool ok = FromSummary(w.state_, d, w.SummaryTaskOf(), *w.reconfig_, &progress);
         wait->Unload();
         return ok;
       },
       following,
       [](W &w) -> int {
         if (w.CloningTask() && w.CloneOnly()) return kPageTgtDisk;
         if ((w.CloningTask() && !w.state_.reconfigOffered) || w.reconfig_->NeedsHotfixes()) return kPageHotfix;
         return w.reconfig_->NeedsServicePack() ? kPageServicePack : kPageSysupOptions;
       },
       nullptr},
      // 12: finished; the instructions are offered after a reconfiguration.
      {[](W &w, int page, int d) {
         w.hooks_->Enter(w.state_, page, d);
         w.state_.finishOK = true;
       },
       nullptr,
       [](W &w, int) {
         const FinishPage finish = ShowFinishPage(w.state_, w.ReconfigurationDone(), w.state_.targetProduct);
         w.fraInstructions.SetVisible(finish.instructionsShown);
         w.chkInstructions.SetValue(finish.instructionsShown ? forms::vbChecked : forms::vbUnchecked);
         w.lblSupport.SetCaption(finish.supportText);
       },
       nullptr, [](W &) -> int { return PageRow::kStay; }, previous,
       [](W &w) {
         w.cmdNav(BTN_NEXT).SetVisible(false);
         w.cmdNav(BTN_BACK).SetVisible(false);
         w.cmdNav(BTN_CANCEL).SetVisible(false);
       }},
  };
  return kPages[page];
}

// The window's own page work, behind the page hooks seam.
class frmWizard::OwnHooks : public IPageHooks {
 public:
  explicit OwnHooks(frmWizard &w) : w_(w) {}
  void Enter(WizardState &, int page, int nDirection) override {
    if (const auto enter = Page(page).ownEnter) enter(w_, nDirection);
  }
  bool Leave(WizardState &, int page, int nDirection) override {
    const auto leave = Page(page).ownLeave;
    return leave == nullptr || leave(w_, nDirection);
  }
  // Page 6's file, when this run made it.
  void DeleteTargetVmdk(WizardState &s) override { kiv::DeleteTargetVmdk(s); }
  void CloseDown(WizardState &s) override {
    // Page 12: the instructions and the support file first.
    SupportFilesContext ctx;
    ctx.instructionsWanted = w_.chkInstructions.Value() == forms::vbChecked;
    // The instructions follow the target page's choices, in either task.
    ctx.targetIsPhysical = w_.optTargetType(1).Value();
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

// The page frames come first: every page's controls sit in its frame.
// Each has its text and its picture.
void frmWizard::MakePages() {
  for (int i = 0; i < kPageCount; ++i) {
    auto &f = AddTo(fraStep, "fraStep", i);
    f.SetCaption(kStepTitles[i]);
    f.SetCaptionIndent(kIndent);
    f.SetEnabled(false);  // until shown
    AddTo(lblStep, "lblStep", i, &f);
    const std::span<const unsigned char> picture = StepPicture(StepPictureName(i));
    AddTo(imgStep, "imgStep", i, &f).LoadPictureData(picture.data(), picture.size());
  }
}

// Page 10: the frame and its two rows.
forms::Frame &frmWizard::MakeHotfixRows() {
  auto &frame = Add<forms::Frame>("fraHotFixes", &fraStep(10));
  for (int i = 0; i < 2; ++i) {
    AddTo(lblHotfixKB, "lblHotfixKB", i, &frame);
    AddTo(lblHotfixLocation, "lblHotfixLocation", i, &frame);
    AddTo(txtHotfixLocation, "txtHotfixLocation", i, &frame);
    AddTo(cmdBrowseHotfix, "cmdBrowseHotfix", i, &frame);
    AddTo(cmdBrowseHotfixOnWeb, "cmdBrowseHotfixOnWeb", i, &frame);
  }
  return frame;
}

frmWizard::frmWizard()
    : forms::Form("frmWizard"),
      picNav((MakePages(), Add<forms::PictureBox>("picNav"))),
      fraTasks(Add<forms::Frame>("fraTasks", &fraStep(0))),
      optTaskSysup(Add<forms::OptionButton>("optTaskSysup", &fraTasks)),
      optTaskImport(Add<forms::OptionButton>("optTaskImport", &fraTasks)),
      fraSourceIP(Add<forms::Frame>("fraSourceIP", &fraStep(1))),
      lblIpAddress(Add<forms::Label>("lblIpAddress", &fraSourceIP)),
      txtIpAddress(Add<forms::TextBox>("txtIpAddress", &fraSourceIP)),
      lblPortNumber(Add<forms::Label>("lblPortNumber", &fraSourceIP)),
      txtPortNumber(Add<forms::TextBox>("txtPortNumber", &fraSourceIP)),
      gridDiskList(Add<forms::FlexGrid>("gridDiskList", &fraStep(2))),
      chkWriteCleanMBR(Add<forms::CheckBox>("chkWriteCleanMBR", &fraStep(2))),
      chkMountReadOnlyFile(Add<forms::CheckBox>("chkMountReadOnlyFile", &fraStep(2))),
      chkMountReadOnly(Add<forms::CheckBox>("chkMountReadOnly", &fraStep(2))),
      chkGrowFast(Add<forms::CheckBox>("chkGrowFast", &fraStep(2))),
      chkFastRawDisk(Add<forms::CheckBox>("chkFastRawDisk", &fraStep(2))),
      lblVolumeInfo(Add<forms::Label>("lblVolumeInfo", &fraStep(3))),
      gridVolumeList(Add<forms::FlexGrid>("gridVolumeList", &fraStep(3))),
      fraOsInfo(Add<forms::Frame>("fraOsInfo", &fraStep(4))),
      lblOsName(Add<forms::Label>("lblOsName", &fraOsInfo)),
      fraImportMethods(Add<forms::Frame>("fraImportMethods", &fraStep(4))),
      fraCloningOptions(Add<forms::Frame>("fraCloningOptions", &fraStep(5))),
      chkSkipTempFiles(Add<forms::CheckBox>("chkSkipTempFiles", &fraCloningOptions)),
      chkSkipSwapFiles(Add<forms::CheckBox>("chkSkipSwapFiles", &fraCloningOptions)),
      // Page 6.
      fraTargetFormats(Add<forms::Frame>("fraTargetFormats", &fraStep(6))),
      lblTargetName(Add<forms::Label>("lblTargetName", &fraTargetFormats)),
      txtVmdkName(Add<forms::TextBox>("txtVmdkName", &fraTargetFormats)),
      cmdBrowseVmdk(Add<forms::CommandButton>("cmdBrowseVmdk", &fraTargetFormats)),
      lblSizeInMB(Add<forms::Label>("lblSizeInMB", &fraTargetFormats)),
      txtSizeInMB(Add<forms::TextBox>("txtSizeInMB", &fraTargetFormats)),
      chkVmdkSplit(Add<forms::CheckBox>("chkVmdkSplit", &fraTargetFormats)),
      chkVmdkFlat(Add<forms::CheckBox>("chkVmdkFlat", &fraTargetFormats)),
      chkEditPartitions(Add<forms::CheckBox>("chkEditPartitions", &fraTargetFormats)),
      cmdSelectRawDisk(Add<forms::CommandButton>("cmdSelectRawDisk", &fraTargetFormats)),
      lblTargetDiskNumber(Add<forms::Label>("lblTargetDiskNumber", &fraTargetFormats)),
      dlgSaveVmdk(Add<forms::FileDialog>("dlgSaveVmdk", &fraStep(6))),
      lblTgtVolumeInfo(Add<forms::Label>("lblTgtVolumeInfo", &fraStep(7))),
      gridTgtVolumeList(Add<forms::FlexGrid>("gridTgtVolumeList", &fraStep(7))),
      // Page 8.
      fraProduct(Add<forms::Frame>("fraProduct", &fraStep(8))),
      fraKivImportOptions(Add<forms::Frame>("fraKivImportOptions", &fraStep(8))),
      chkPreserveDriveLetters(Add<forms::CheckBox>("chkPreserveDriveLetters", &fraKivImportOptions)),
      chkInstallSvga(Add<forms::CheckBox>("chkInstallSvga", &fraKivImportOptions)),
      fraInstructions(Add<forms::Frame>("fraInstructions", &fraStep(12))),
      lblInstructions(Add<forms::Label>("lblInstructions", &fraInstructions)),
      chkInstructions(Add<forms::CheckBox>("chkInstructions", &fraInstructions)),
      fraSupport(Add<forms::Frame>("fraSupport", &fraStep(12))),
      lblSupport(Add<forms::Label>("lblSupport", &fraSupport)),
      // Page 9.
      fraServicePack(Add<forms::Frame>("fraServicePack", &fraStep(9))),
      lblSpLevel(Add<forms::Label>("lblSpLevel", &fraServicePack)),
      lblOfficialSpName(Add<forms::Label>("lblOfficialSpName", &fraServicePack)),
      lblSpLocation(Add<forms::Label>("lblSpLocation", &fraServicePack)),
      txtSpLocation(Add<forms::TextBox>("txtSpLocation", &fraServicePack)),
      cmdBrowseSp(Add<forms::CommandButton>("cmdBrowseSp", &fraServicePack)),
      cmdBrowseSpOnWeb(Add<forms::CommandButton>("cmdBrowseSpOnWeb", &fraServicePack)),
      dlgInput(Add<forms::FileDialog>("dlgInput")),
      // Page 10.
      fraHotFixes(MakeHotfixRows()),
      ownHooks_(std::make_unique<OwnHooks>(*this)),
      hooks_(ownHooks_.get()) {
  // Captions as designed; the string table puts its texts over them.
  const char *captions[] = {"", "Cancel", "< &Back", "&Next >", "&Finish"};
  for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) {
    auto &b = AddTo(cmdNav, "cmdNav", i, &picNav);
    b.SetCaption(captions[i]);
    b.SetTag(std::to_string(100 + i));
    b.Click = [this, i] { cmdNav_Click(i); };
  }

  // Page 0.
  lblStep(0).SetCaption(
      "Welcome to the Ravlen Kiv Divevuvod. This application helps you migrate a "
      "physical computer to a virtual machine.");
  fraTasks.SetCaption("Select a task");
  optTaskSysup.SetCaption(
      "Perform a System Reconfiguration on an existing virtual disk that contains an "
      "operating system");
  optTaskImport.SetCaption(
      "Clone a source computer's physical disk to a virtual disk and optionally perform a "
      "System Reconfiguration on the virtual disk");
  optTaskSysup.SetValue(true);

  // Page 1.
  lblStep(1).SetCaption(
      "Select the source computer to clone. If it is a remote computer, reboot it from the Ravlen "
      "Kiv Boot CD, and then enter its network address below.");
  fraSourceIP.SetCaption("Select a source computer");
  lblIpAddress.SetCaption("IP Address");
  lblPortNumber.SetCaption("Port Number");
  txtPortNumber.SetText("7000");
  const char *sources[] = {"Networked computer running the Kiv Divevuvod Boot CD",
                           "This computer (the one hosting the Kiv Divevuvod)"};
  for (int i = 0; i < 2; ++i) {
    auto &o = AddTo(optSourceComputer, "optSourceComputer", i, &fraSourceIP);
    o.SetCaption(sources[i]);
    o.SetVisible(false);
  }
  optSourceComputer(0).SetValue(true);

  // Page 2.
  lblStep(2).SetCaption(
      "The following list shows the hard disks detected in the source computer. Select the disk "
      "you want to clone by clicking on its row.");
  // The grids' columns take their headers and texts; a long device path
  // shows its end.
  gridDiskList.SetFitColumns(true);
  const std::pair<forms::CheckBox *, const char *> testOptions[] = {
      {&chkWriteCleanMBR, "Write clean MBR to target disk (Ravlen internal test option)"},
      {&chkMountReadOnlyFile, "Write modified sectors to file (Only available with read-only mode)"},
      {&chkMountReadOnly, "Mount disk read-only (Ravlen internal test option)"},
      {&chkGrowFast, "Enable virtual disk performance optimizations (Ravlen internal test option)"},
      {&chkFastRawDisk, "Enable raw disk performance optimizations (Ravlen internal test option)"},
  };
  for (const auto &[box, caption] : testOptions) {
    box->SetCaption(caption);
    box->SetValue(forms::vbChecked);
    box->SetVisible(false);
  }

  // Page 3.
  lblStep(3).SetCaption("This screen displays the volumes found on the disk you selected.");
  lblVolumeInfo.SetCaption("Disk Volume and Operating System Information");
  gridVolumeList.SetFitColumns(true);

  // Page 4.
  fraOsInfo.SetCaption("Primary Operating System Detected");
  fraImportMethods.SetCaption("Do you want to perform a System Reconfiguration after cloning the disk?");
  auto &yes = AddTo(optImportMethod, "optImportMethod", 1, &fraImportMethods);
  yes.SetCaption("Yes, clone the disk, then reconfigure system files in the target disk");
  auto &no = AddTo(optImportMethod, "optImportMethod", 0, &fraImportMethods);
  no.SetCaption(
      "No, just clone the disk without modifications (with the option of reconfiguring it "
      "later)");
  no.SetValue(true);

  // Page 5.
  lblStep(5).SetCaption(
      "These options allow you to customize how data is copied from the source disk to the "
      "target disk.");
  fraCloningOptions.SetCaption("Disk Cloning Options");
  chkSkipTempFiles.SetCaption("Do not copy temporary Internet files");
  chkSkipTempFiles.SetValue(forms::vbChecked);
  chkSkipSwapFiles.SetCaption(
      "Do not copy temporary system files such as pagefile.sys and hiberfil.sys");
  chkSkipSwapFiles.SetValue(forms::vbChecked);

  // Page 6. The direct disk is selected at the start; its controls are
  // enabled by the option's handler when the page is shown.
  lblStep(6).SetCaption(
      "Specify the target disk. It can be a Ravlen virtual disk file with .vmdk extension, or a "
      "direct disk device.");
  fraTargetFormats.SetCaption("Select a target disk");
  auto &optFile = AddTo(optTargetType, "optTargetType", 0, &fraTargetFormats);
  optFile.SetCaption("Create or open a virtual disk file.");
  lblTargetName.SetCaption("Absolute path");
  cmdBrowseVmdk.SetCaption("Browse ...");
  lblSizeInMB.SetCaption("Capacity in MB");
  chkVmdkSplit.SetCaption("Split disk into 2 GB files");
  chkVmdkFlat.SetCaption("Allocate all disk space now");
  chkEditPartitions.SetCaption("Let me resize disk partitions and select which ones to copy");
  auto &optDirect = AddTo(optTargetType, "optTargetType", 1, &fraTargetFormats);
  optDirect.SetCaption("Direct disk device");
  optDirect.SetValue(true);
  cmdSelectRawDisk.SetCaption("Select ...");
  cmdSelectRawDisk.SetEnabled(false);
  lblTargetDiskNumber.SetCaption("Selected disk number: (Unselected)");
  lblTargetDiskNumber.SetEnabled(false);
  // The partition editor, modal; only its OK lets the layout go on.
  EditLayout = [](const VolumeArray &partitionMap, const engine::KseLayout &oldList,
                  engine::KseLayout &newList) {
    frmPartEditor editor;
    editor.Init(partitionMap, oldList, newList);
    editor.Show(forms::vbModal);
    return !editor.cancelled;
  };
  // The disk to reconfigure, analysed into the target's variables.
  ConnectPopulatedDisk = [this](WizardState &s, const std::string &diskName, bool viaMountService,
                                bool readOnly) { return ConnectTargetDisk(s, diskName, viaMountService, readOnly); };
  for (int i = 0; i < 2; ++i) optTargetType(i).Click = [this, i] { optTargetType_Click(*this, i); };
  txtVmdkName.Change = [this] { SetVmdkName(*this, txtVmdkName.Text()); };
  cmdBrowseVmdk.Click = [this] { cmdBrowseVmdk_Click(*this); };
  cmdSelectRawDisk.Click = [this] { cmdSelectRawDisk_Click(*this); };
  // Page 7.
  lblStep(7).SetCaption(
      "Information about the disk's volumes is displayed below. Click Next to customize the System "
      "Reconfiguration operation.");
  lblTgtVolumeInfo.SetCaption("Disk Volume and Operating System Information");
  gridTgtVolumeList.SetFitColumns(true);
  // Page 8.
  lblStep(8).SetCaption("These options let you customize the System Reconfiguration operation.");
  fraProduct.SetCaption("Target Ravlen Product / Virtual Hardware");
  for (const TargetProductRow &row : TargetProducts()) {
    auto &o = AddTo(optProduct, "optProduct", row.product, &fraProduct);
    o.SetCaption(row.caption);
    o.Click = [this, p = row.product] { state_.targetProduct = p; };
  }
  optProduct(state_.targetProduct).SetValue(true);
  fraKivImportOptions.SetCaption("System Reconfiguration Options");
  chkPreserveDriveLetters.SetCaption("Attempt to preserve drive letter to volume mappings");
  chkPreserveDriveLetters.SetValue(forms::vbChecked);
  chkInstallSvga.SetCaption(
      "Preinstall a temporary Ravlen SVGA driver to improve mouse and graphics responsiveness at "
      "first boot. It will be replaced by the full driver when you install Ravlen Tools in the "
      "migrated guest operating system.");
  chkInstallSvga.SetValue(forms::vbChecked);
  // Page 9.
  lblStep(9).SetCaption(
      "A service pack was applied to the operating system on the source computer. You must supply the "
      "official Microsoft service pack archive corresponding to the operating system's service pack level. "
      "A small number of files will be extracted from the service pack and copied to the target disk.");
  fraServicePack.SetCaption("Required Service Pack");
  lblSpLocation.SetCaption("File path:");
  cmdBrowseSp.SetCaption("Browse ...");
  cmdBrowseSpOnWeb.SetCaption("I don't have the service pack archive. Help me find it on the Web ...");
  cmdBrowseSp.Click = [this] { BrowseServicePack(state_.reconfigFiles, dlgInput, txtSpLocation); };
  cmdBrowseSpOnWeb.Click = [] { OpenServicePackPage(); };

  // Page 10.
  lblStep(10).SetCaption(
      "One or more Hotfix or Security Patch was applied to the Operating System on the source computer. You "
      "must supply the official Microsoft installers for these Hotfixes. A small number of files will be "
      "extracted from these installers and copied to the target disk.");
  fraHotFixes.SetCaption("Required Hotfixes");
  for (int i = 0; i < 2; ++i) {
    lblHotfixKB(i).SetCaption("Microsoft KB article for hotfix:");
    lblHotfixLocation(i).SetCaption("Installer path:");
    cmdBrowseHotfix(i).SetCaption("Browse ...");
    cmdBrowseHotfix(i).Click = [this, i] { BrowseHotfix(i, txtHotfixLocation, dlgInput); };
    cmdBrowseHotfixOnWeb(i).Click = [this, i] { OpenHotfixArticle(state_.reconfigFiles, i); };
  }
  cmdBrowseHotfixOnWeb(0).SetCaption("I don't have the hotfix installer. Help me find it on the Web ...");
  cmdBrowseHotfixOnWeb(1).SetCaption("Download ...");
  for (forms::Control *c : std::initializer_list<forms::Control *>{
           &lblHotfixKB(1), &lblHotfixLocation(1), &txtHotfixLocation(1), &cmdBrowseHotfix(1),
           &cmdBrowseHotfixOnWeb(1)}) {
    c->SetVisible(false);
    c->SetEnabled(false);
  }

  // Page 11.
  lblStep(11).SetCaption(
      "The Kiv Divevuvod wizard has collected all the necessary information. Click Next to "
      "commit the operation.");

  // Page 12.
  lblStep(12).SetCaption("Congratulations! You have successfully completed the conversion process.");
  fraInstructions.SetCaption("What Next?");
  lblInstructions.SetCaption(
      "A few remaining manual steps are needed to complete the creation and configuration of your "
      "virtual machine. Some of them are specific to the converted OS and the target Ravlen product "
      "you selected. Would you like to learn more?");
  chkInstructions.SetCaption("Yes, please display instructions in a Notepad window.");
  fraSupport.SetCaption("Support information");

  // Every control made: each goes where the layout's table puts it.
  PlaceWizard(*this);
}

// Page 11: until the target page gives its type and file name, the file
// this run created is the virtual-disk target, and no file means a
// physical disk.
SummaryTask frmWizard::SummaryTaskOf() const {
  SummaryTask task;
  task.cloning = CloningTask();
  task.reconfigure = ReconfigurationDone();
  task.vmdkName = state_.createdVmdkPath;
  task.clone.targetIsFile = !state_.createdVmdkPath.empty();
  task.clone.writeCleanMbr = chkWriteCleanMBR.Value() != forms::vbUnchecked;
  task.clone.fastRawDisk = chkFastRawDisk.Value() == forms::vbChecked;
  task.clone.skipSwapFiles = chkSkipSwapFiles.Value() == forms::vbChecked;
  task.clone.skipTempFiles = chkSkipTempFiles.Value() == forms::vbChecked;
  return task;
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
  if (const auto enter = Page(nStep).enter) enter(*this, nStep, nDirection);
  fraStep(state_.curStep).SetEnabled(false);
  fraStep(nStep).SetLeft(0);
  if (nStep != state_.curStep) fraStep(state_.curStep).SetLeft(kOutOfSight);
  fraStep(nStep).SetEnabled(true);
  SetCaption();
  SetNavBtns(nStep);
}

bool frmWizard::ValidTransition(int step, int nDirection) {
  const auto leave = Page(step).leave;
  return leave == nullptr || leave(*this, step, nDirection);
}

void frmWizard::SetNavBtns(int nStep) {
  state_.curStep = nStep;
  cmdNav(BTN_BACK).SetEnabled(true);
  cmdNav(BTN_NEXT).SetEnabled(true);
  if (const auto shown = Page(nStep).shown) shown(*this);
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
  int newStep = PageRow::kStay;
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
      newStep = Page(state_.curStep).back(*this);
      if (newStep >= 0 && newStep < kPageCount) SetStep(newStep, DIR_BACK);
      return;
    case BTN_NEXT:
      newStep = Page(state_.curStep).next(*this);
      if (newStep >= 0 && newStep < kPageCount) SetStep(newStep, DIR_NEXT);
      return;
    default:
      return;
  }
}

// Whether the system reconfiguration is offered for the analysed guest: its
// version is supported, the host can do it, and its files can be prepared
// from the guest's system volume, mounted for the time of that check.
// False when an error stopped the decision (it has been reported).
bool frmWizard::DecideReconfigOffer() {
  WizardState &s = state_;
  s.reconfigOffered = false;
  bool failed = false;
  if (!reconfig_->SupportedGuestOS(s.osVersion, s.spLevel)) {
    forms::MsgBox(
        "A supported guest operating system could not\n"
        "be found on the selected disk, therefore the\n"
        "System Reconfiguration option will not be offered.",
        forms::vbInformation);
  } else if (!reconfig_->HostCanReconfigure(s.osVersion)) {
    forms::MsgBox("The System Reconfiguration option will not be offered.", forms::vbInformation);
  } else {
    std::shared_ptr<engine::IKseVolume2> volume;
    std::string mountPath;
    try {
      if (!s.srcDisk || s.sysVolPos < 0 || static_cast<size_t>(s.sysVolPos) >= s.srcVolumes.size() ||
          !s.srcVolumes[s.sysVolPos]) {
        throw engine::EngineError(0, "kivapp", "The guest system volume is not known.");
      }
      volume = s.srcVolumes[s.sysVolPos];
      mountPath = VolumeMountPath(s.mountRoot, s.srcDisk->DevNum(), s.sysVolPos, "/");
      volume->AddMountPoint(mountPath);
      std::string guestRoot = volume->MountPoint();
      if (!guestRoot.empty() && guestRoot.back() != '/') guestRoot += '/';
      guestRoot += s.sysDir;
      s.reconfigOffered = reconfig_->InitReconfigureFiles(
          s.osVersion, s.spLevel, s.guestIsMP, "System Reconfiguration", s.fullVersion, guestRoot,
          s.installPath, s.kivTempDir, ReconfigLogName(s.sessionDir, s.osName), s.logsWritten);
    } catch (const std::exception &e) {
      s.reconfigOffered = false;
      failed = true;
      forms::MsgBox(std::string("The System Reconfiguration could not be prepared:\n") + e.what(),
                    forms::vbExclamation);
    }
    if (volume && !mountPath.empty()) {
      try {
        volume->RemoveMountPoint(mountPath, true);
      } catch (const std::exception &) {
        // The decision stands; the mount service takes the mount off when
        // the disk is closed.
      }
    }
  }
  if (!s.reconfigOffered) optImportMethod(0).SetValue(true);
  return !failed;
}

TgtDiskControls frmWizard::TgtDiskPage() {
  return {optTargetType,     lblTargetName,   txtVmdkName, cmdBrowseVmdk,       lblSizeInMB,     txtSizeInMB,
          chkVmdkSplit,      chkVmdkFlat,     chkEditPartitions, cmdSelectRawDisk, lblTargetDiskNumber,
          dlgSaveVmdk,       cmdNav(BTN_NEXT), chkGrowFast, EditLayout,          ConnectPopulatedDisk};
}

SysupControls frmWizard::SysupPage() { return {optProduct, chkPreserveDriveLetters, chkInstallSvga}; }

ServicePackControls frmWizard::ServicePackPage() { return {lblSpLevel, lblOfficialSpName, txtSpLocation}; }

HotfixControls frmWizard::HotfixPage() {
  return {lblHotfixKB, lblHotfixLocation, txtHotfixLocation, cmdBrowseHotfix, cmdBrowseHotfixOnWeb};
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

void frmWizard::ChooseRawDisk() {
  WizardRawDiskTarget target(*this);
  cmdSelectRawDisk_Click(target, [] { return NewLocator(); });
}

bool frmWizard::ConnectTargetDisk(WizardState &s, const std::string &diskName, bool viaMountService,
                                  bool readOnly) {
  StepWait wait(*this);
  PopulatedDisk found = PopulatedDiskOf(s, AnalysedDisk::Target);
  const bool ok = kiv::ConnectPopulatedDisk(s, *reconfig_, diskName, viaMountService, readOnly, s.mountRoot, found,
                                            wait.Opener());
  StorePopulatedDisk(s, AnalysedDisk::Target, found);
  wait.Close();
  if (ok) s.partIndex = s.osVersion != 0 ? s.sysPart.partIndex : 0;
  return ok;
}

}  // namespace kiv
