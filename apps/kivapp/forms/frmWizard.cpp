#include "apps/kivapp/forms/frmWizard.h"

#include "apps/kivapp/modWizard/modWizard.h"
#include "platform/os/registry.h"

namespace kiv {

frmWizard::frmWizard()
    : forms::Form("frmWizard"),
      picNav(Add<forms::PictureBox>("picNav")),
      lblStep(Add<forms::Label>("lblStep")) {
  Move(3000, 2250, 9000, 6300);
  lblStep.Move(240, 240, 8400, 600);
  lblStep.SetCaption("Introduction Screen");
  picNav.Move(0, 5550, 9000, 750);
  // Captions as designed; the string table puts its texts over them.
  const char *captions[] = {"", "Cancel", "< &Back", "&Next >", "&Finish"};
  for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) {
    auto &b = AddTo(cmdNav, "cmdNav", i, &picNav);
    b.SetCaption(captions[i]);
    b.SetTag(std::to_string(100 + i));
    b.Move(i == BTN_CANCEL ? 240 : 3600 + 1320 * (i - 2), 150, 1200, 405);
    b.Click = [this, i] { cmdNav_Click(i); };
  }
}

void frmWizard::Form_Load() {
  ApplyResStrings(*this);
  productName = kProductName;
  SetCaption(productName);
  if (!plat::RegGetString(plat::RegRoot::LocalMachine, kInstallKey, kInstallValue, &installPath)) {
    forms::MsgBox(
        "Unable to locate the Kiv Divevuvod installation directory.\n"
        "The application has not not been properly installed on this\n"
        "machine. Please perform a complete installation before\n"
        "attempting to use the tool.",
        forms::vbOKOnly);
    Unload();
    return;
  }
  // Page 0: no way back, and Finish only on the last page.
  cmdNav(BTN_BACK).SetEnabled(false);
  cmdNav(BTN_FINISH).SetEnabled(false);
}

void frmWizard::cmdNav_Click(int index) {
  if (index == BTN_CANCEL || index == BTN_FINISH) Unload();
}

// The close box waits for a running operation: unloading the window under
// it would close down the run while the operation still uses its state.
void frmWizard::Form_QueryUnload(int &cancel, int unloadMode) {
  if (unloadMode == forms::vbFormControlMenu && operationRunning_) cancel = 1;
}

void frmWizard::SaveRestoreNavButtons(bool restore) {
  operationRunning_ = !restore;
  for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) {
    if (restore) {
      cmdNav(i).SetEnabled(navEnabled[i - 1]);
    } else {
      navEnabled[i - 1] = cmdNav(i).Enabled();
      cmdNav(i).SetEnabled(false);
    }
  }
  forms::DoEvents();
}

}  // namespace kiv
