/*
 * Builds page 4: a frame with the detected system's label, and a frame with two option buttons in
 * one control array. The buttons sit at index 1 for clone-and-reconfigure and index 0 for
 * clone-only. Each button's Click writes s_.reconfigureChosen, and "No" is selected at start.
 */
#include "apps/kivapp/pages/importMethodPage.h"

namespace kiv {

namespace {

// The array entries are listed index 1 first, so "Yes" is placed above "No".
constexpr ControlPlace kPlaces[] = {
    {"fraOsInfo", -1, 240, 1080, kPageWidth - 480, 900},
    {"lblOsName", -1, 240, 360, kPageWidth - 960, 315},
    {"fraImportMethods", -1, 240, 2160, kPageWidth - 480, 1500},
    {"optImportMethod", 1, 240, 360, kPageWidth - 960, 405},
    {"optImportMethod", 0, 240, 840, kPageWidth - 960, 405},
};

}  // namespace

std::span<const ControlPlace> ImportMethodPage::Places() { return kPlaces; }

ImportMethodPage::ImportMethodPage(WizardView &view, forms::Designer &designer)
    : WizardPage(view, designer, kPageImportMethod),
      fraOsInfo(Add<forms::Frame>("fraOsInfo", &Frame())),
      lblOsName(Add<forms::Label>("lblOsName", &fraOsInfo)),
      fraImportMethods(Add<forms::Frame>("fraImportMethods", &Frame())) {
  fraOsInfo.SetCaption("Primary Operating System Detected");
  fraImportMethods.SetCaption("Do you want to perform a System Reconfiguration after cloning the disk?");
  // AddTo gives each button its array index; that index, not the order of adding, is what
  // optImportMethod(i) looks up.
  auto &yes = AddTo(optImportMethod, "optImportMethod", 1, &fraImportMethods);
  yes.SetCaption("Yes, clone the disk, then reconfigure system files in the target disk");
  auto &no = AddTo(optImportMethod, "optImportMethod", 0, &fraImportMethods);
  no.SetCaption(
      "No, just clone the disk without modifications (with the option of reconfiguring it "
      "later)");
  yes.Click = [this] { s_.reconfigureChosen = true; };
  no.Click = [this] { s_.reconfigureChosen = false; };
  // The handlers are attached before the default is set.
  no.SetValue(true);
}

}  // namespace kiv
