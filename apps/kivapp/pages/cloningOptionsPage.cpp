/*
 * Builds page 5: a frame holding two check boxes, both checked at start, each tied by Keep to a
 * flag in the shared state s_. Back returns to the import method page when a reconfiguration was
 * offered, and to the source volumes page otherwise.
 */
#include "apps/kivapp/pages/cloningOptionsPage.h"

namespace kiv {

namespace {

// Each entry names a control, uses index -1 for a lone control, and places it. The checkboxes are
// placed within the frame they are added to.
constexpr ControlPlace kPlaces[] = {
    {"fraCloningOptions", -1, 240, 1080, kPageWidth - 480, 1300},
    {"chkSkipTempFiles", -1, 240, 360, kPageWidth - 960, 315},
    {"chkSkipSwapFiles", -1, 240, 780, kPageWidth - 960, 315},
};

}  // namespace

std::span<const ControlPlace> CloningOptionsPage::Places() { return kPlaces; }

CloningOptionsPage::CloningOptionsPage(WizardView &view, forms::Designer &designer)
    : WizardPage(view, designer, kPageCloningOptions),
      fraCloningOptions(Add<forms::Frame>("fraCloningOptions", &Frame())),
      chkSkipTempFiles(Add<forms::CheckBox>("chkSkipTempFiles", &fraCloningOptions)),
      chkSkipSwapFiles(Add<forms::CheckBox>("chkSkipSwapFiles", &fraCloningOptions)) {
  Text().SetCaption(
      "These options allow you to customize how data is copied from the source disk to the "
      "target disk.");
  fraCloningOptions.SetCaption("Disk Cloning Options");
  chkSkipTempFiles.SetCaption("Do not copy temporary Internet files");
  chkSkipTempFiles.SetValue(forms::vbChecked);
  chkSkipSwapFiles.SetCaption(
      "Do not copy temporary system files such as pagefile.sys and hiberfil.sys");
  chkSkipSwapFiles.SetValue(forms::vbChecked);
  // The Keep calls come after SetValue, so each flag is tied to a box that already holds its
  // default.
  Keep(chkSkipTempFiles, s_.skipTempFiles);
  Keep(chkSkipSwapFiles, s_.skipSwapFiles);
}

// s_.reconfigOffered decides which page the user came from; Next is not overridden here.
int CloningOptionsPage::Back() { return s_.reconfigOffered ? kPageImportMethod : kPageSrcVolumes; }

}  // namespace kiv
