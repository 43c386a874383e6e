/*
 * Runs the last two wizard steps. SummaryTaskOf turns the WizardState into a SummaryTask.
 * SummaryPage runs that task through FromSummary when left forward, and its Back picks the
 * previous page from the task flags and what the reconfiguration needs. FinishedPage sets finishOK
 * on entry, fills its instructions and support frames from ShowFinishPage, and hides every
 * navigation button, so the run ends there.
 */
#include "apps/kivapp/pages/summaryPages.h"

#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

namespace {

// Frame entries use page-frame coordinates and the label and check box entries use their frame's;
// an inner width of kPageWidth - 960 at left 240 ends 240 short of a frame that is kPageWidth -
// 480 wide.
constexpr ControlPlace kFinishedPlaces[] = {
    {"fraInstructions", -1, 240, 1080, kPageWidth - 480, 1700},
    {"lblInstructions", -1, 240, 300, kPageWidth - 960, 900},
    {"chkInstructions", -1, 240, 1260, kPageWidth - 960, 315},
    {"fraSupport", -1, 240, 2900, kPageWidth - 480, 2400},
    {"lblSupport", -1, 240, 300, kPageWidth - 960, 2000},
};

// The reconfiguration is part of the task: the reconfiguration-only task,
// or a clone chosen to be reconfigured.
bool ReconfigurationDone(const WizardState &s) { return !s.cloningTask || s.reconfigureChosen; }

}  // namespace

SummaryTask SummaryTaskOf(const WizardState &s) {
  SummaryTask task;
  task.cloning = s.cloningTask;
  task.reconfigure = ReconfigurationDone(s);
  task.vmdkName = s.createdVmdkPath;
  task.clone.targetIsFile = !s.createdVmdkPath.empty();
  task.clone.writeCleanMbr = s.writeCleanMbr;
  task.clone.fastRawDisk = s.fastRawDisk;
  task.clone.skipSwapFiles = s.skipSwapFiles;
  task.clone.skipTempFiles = s.skipTempFiles;
  return task;
}

SummaryPage::SummaryPage(WizardView &view, forms::Designer &designer) : WizardPage(view, designer, kPageSummary) {
  Text().SetCaption(
      "The Kiv Divevuvod wizard has collected all the necessary information. Click Next to "
      "commit the operation.");
}

bool SummaryPage::OwnLeave(int nDirection) {
  // Going back runs nothing, so no wait window is shown.
  if (nDirection == DIR_BACK) return true;
  const std::unique_ptr<CloneWaitWindow> wait = v_.ShowRunWait();
  const bool ok = FromSummary(s_, nDirection, SummaryTaskOf(s_), v_.Reconfiguration(), wait.get());
  // The wait window is closed only after FromSummary returns, so it stays up for the whole run.
  wait->Unload();
  return ok;
}

// For example, the reconfiguration-only task with no hotfixes and no service pack needed returns
// kPageSysupOptions; a clone without reconfiguration skips straight back to the target disk page.
int SummaryPage::Back() {
  IReconfiguration &r = v_.Reconfiguration();
  if (s_.cloningTask && !s_.reconfigureChosen) return kPageTgtDisk;
  if ((s_.cloningTask && !s_.reconfigOffered) || r.NeedsHotfixes()) return kPageHotfix;
  return r.NeedsServicePack() ? kPageServicePack : kPageSysupOptions;
}

std::span<const ControlPlace> FinishedPage::Places() { return kFinishedPlaces; }

FinishedPage::FinishedPage(WizardView &view, forms::Designer &designer)
    : WizardPage(view, designer, kPageFinished),
      fraInstructions(Add<forms::Frame>("fraInstructions", &Frame())),
      lblInstructions(Add<forms::Label>("lblInstructions", &fraInstructions)),
      chkInstructions(Add<forms::CheckBox>("chkInstructions", &fraInstructions)),
      fraSupport(Add<forms::Frame>("fraSupport", &Frame())),
      lblSupport(Add<forms::Label>("lblSupport", &fraSupport)) {
  Text().SetCaption("Congratulations! You have successfully completed the conversion process.");
  fraInstructions.SetCaption("What Next?");
  lblInstructions.SetCaption(
      "A few remaining manual steps are needed to complete the creation and configuration of your "
      "virtual machine. Some of them are specific to the converted OS and the target Ravlen product "
      "you selected. Would you like to learn more?");
  chkInstructions.SetCaption("Yes, please display instructions in a Notepad window.");
  fraSupport.SetCaption("Support information");
  Keep(chkInstructions, s_.instructionsWanted);
}

void FinishedPage::Enter(int nDirection) {
  EnterThroughHooks(nDirection);
  // Set after the hooks run, so the finished state holds from this entry on; the target disk page
  // clears it again on entry.
  s_.finishOK = true;
}

void FinishedPage::OwnEnter(int) {
  const FinishPage finish = ShowFinishPage(s_, ReconfigurationDone(s_), s_.targetProduct);
  fraInstructions.SetVisible(finish.instructionsShown);
  // When the instructions frame is hidden, its box is also unchecked, so no instructions are
  // requested by a box the operator cannot see.
  chkInstructions.SetValue(finish.instructionsShown ? forms::vbChecked : forms::vbUnchecked);
  lblSupport.SetCaption(finish.supportText);
}

void FinishedPage::Shown() {
  // With Next, Back and Cancel all hidden, and Next returning kStay, the operator cannot leave
  // this page through the wizard.
  v_.NavButton(BTN_NEXT).SetVisible(false);
  v_.NavButton(BTN_BACK).SetVisible(false);
  v_.NavButton(BTN_CANCEL).SetVisible(false);
}

}  // namespace kiv
