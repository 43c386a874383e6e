/*
 * Builds page 0, the first page: a frame with two option buttons whose Click sets s_.cloningTask,
 * with the reconfiguration task selected at start. Leaving goes through LeaveThroughHooks.
 * OwnLeave hands FromIntro the chosen task and a callback that ends the program through the view.
 * Next then branches on that same flag.
 */
#include "apps/kivapp/pages/introPage.h"

#include "apps/kivapp/wizard/intro.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

namespace {

constexpr ControlPlace kPlaces[] = {
    {"fraTasks", -1, 240, 1080, kPageWidth - 480, 1800},
    {"optTaskSysup", -1, 240, 360, kPageWidth - 960, 540},
    {"optTaskImport", -1, 240, 1020, kPageWidth - 960, 540},
};

}  // namespace

std::span<const ControlPlace> IntroPage::Places() { return kPlaces; }

IntroPage::IntroPage(WizardView &view, forms::Designer &designer)
    : WizardPage(view, designer, kPageIntro),
      fraTasks(Add<forms::Frame>("fraTasks", &Frame())),
      optTaskSysup(Add<forms::OptionButton>("optTaskSysup", &fraTasks)),
      optTaskImport(Add<forms::OptionButton>("optTaskImport", &fraTasks)) {
  Text().SetCaption(
      "Welcome to the Ravlen Kiv Divevuvod. This application helps you migrate a "
      "physical computer to a virtual machine.");
  fraTasks.SetCaption("Select a task");
  optTaskSysup.SetCaption(
      "Perform a System Reconfiguration on an existing virtual disk that contains an "
      "operating system");
  optTaskImport.SetCaption(
      "Clone a source computer's physical disk to a virtual disk and optionally perform a "
      "System Reconfiguration on the virtual disk");
  // Only these handlers write s_.cloningTask on this page.
  optTaskSysup.Click = [this] { s_.cloningTask = false; };
  optTaskImport.Click = [this] { s_.cloningTask = true; };
  // The reconfiguration task is the one selected at start.
  optTaskSysup.SetValue(true);
}

bool IntroPage::OwnLeave(int nDirection) {
  IntroContext ctx;
  ctx.cloning = s_.cloningTask;
  // The callback captures this, so FromIntro can end the program through the view without holding
  // the view itself.
  ctx.endProgram = [this] { v_.EndProgram(); };
  return FromIntro(s_, nDirection, ctx);
}

// Cloning continues to the source computer page; reconfiguring an existing disk skips straight to
// the target disk page.
int IntroPage::Next() { return s_.cloningTask ? kPageSrcComputer : kPageTgtDisk; }

// This is the first page, so Back is disabled each time it is shown.
void IntroPage::Shown() { v_.NavButton(BTN_BACK).SetEnabled(false); }

}  // namespace kiv
