#include "apps/kivapp/forms/frmWait.h"

namespace kiv {

frmWait::frmWait(INavButtons &wizard)
    : forms::Form("frmWait"),
      lblDescription(Add<forms::Label>("lblDescription")),
      cmdCancel(Add<forms::CommandButton>("cmdCancel")),
      progressBar(Add<forms::ProgressBar>("progressBar")),
      wizard_(wizard) {
  SetCaption("Operation in progress");
  // Room for five lines: a step and its progress, or what the run waits
  // for and what the operator can do.
  Move(3900, 3600, 7200, 2580);
  lblDescription.Move(240, 240, 6720, 1080);
  lblDescription.SetCaption("Describe operation here ...");
  progressBar.Move(240, 1380, 6720, 300);
  progressBar.SetVisible(false);  // shown by operations that report progress
  cmdCancel.Move(3000, 1860, 1200, 405);
  cmdCancel.SetCaption("Cancel");
  cmdCancel.SetEnabled(false);    // enabled by operations that can stop
  cmdCancel.Click = [this] { cmdCancel_Click(); };
}

void frmWait::Form_Load() {
  mCancelled = false;
  wizard_.SaveRestoreNavButtons(false);
}

void frmWait::Form_Unload() { wizard_.SaveRestoreNavButtons(true); }

void frmWait::cmdCancel_Click() { mCancelled = true; }

// The close box asks to cancel, as the Cancel button does (and nothing
// where the operation cannot stop). Unloading here would give the wizard
// its buttons back while the operation still runs.
void frmWait::Form_QueryUnload(int &cancel, int unloadMode) {
  if (unloadMode != forms::vbFormControlMenu) return;
  cancel = 1;
  if (cmdCancel.Enabled()) cmdCancel_Click();
}

}  // namespace kiv
