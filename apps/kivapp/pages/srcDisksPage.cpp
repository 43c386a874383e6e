/*
 * Builds the page where the operator picks the source disk to clone: a grid placed by kPlaces and
 * five hidden test check boxes, all children of the page frame. The constructor binds those boxes
 * to WizardState fields, so their checked defaults reach the state before the page is ever shown.
 * Entering fills the grid from the state through ToSrcDisks. Leaving hands the selected row, the
 * source host and port, and the read-only flag to FromSrcDisks under a step wait window.
 */
#include "apps/kivapp/pages/srcDisksPage.h"

#include "apps/kivapp/wizard/srcAnalysis.h"
#include "apps/kivapp/wizard/srcComputer.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

namespace {

constexpr ControlPlace kPlaces[] = {
    {"gridDiskList", -1, 240, 1080, kPageWidth - 480, 3000},
};

// Created and captioned by the constructor but given no place, since they are never shown.
constexpr ControlName kUnplaced[] = {
    {"chkWriteCleanMBR", -1}, {"chkMountReadOnlyFile", -1}, {"chkMountReadOnly", -1},
    {"chkGrowFast", -1},      {"chkFastRawDisk", -1},
};

}  // namespace

std::span<const ControlPlace> SrcDisksPage::Places() { return kPlaces; }
std::span<const ControlName> SrcDisksPage::Unplaced() { return kUnplaced; }

SrcDisksPage::SrcDisksPage(WizardView &view, forms::Designer &designer)
    : WizardPage(view, designer, kPageSrcDisks),
      gridDiskList(Add<forms::FlexGrid>("gridDiskList", &Frame())),
      chkWriteCleanMBR(Add<forms::CheckBox>("chkWriteCleanMBR", &Frame())),
      chkMountReadOnlyFile(Add<forms::CheckBox>("chkMountReadOnlyFile", &Frame())),
      chkMountReadOnly(Add<forms::CheckBox>("chkMountReadOnly", &Frame())),
      chkGrowFast(Add<forms::CheckBox>("chkGrowFast", &Frame())),
      chkFastRawDisk(Add<forms::CheckBox>("chkFastRawDisk", &Frame())) {
  Text().SetCaption(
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
    // Checked before being hidden, so each test option is on by default and the operator cannot
    // turn it off.
    box->SetValue(forms::vbChecked);
    box->SetVisible(false);
  }
  // A grayed box counts as a clean boot record; the others only checked.
  chkWriteCleanMBR.Click = [this] { s_.writeCleanMbr = chkWriteCleanMBR.Value() != forms::vbUnchecked; };
  // Running the handler once copies the initial checked value into s_.writeCleanMbr, because the
  // box is hidden and no real click will ever do it.
  chkWriteCleanMBR.Click();
  Keep(chkMountReadOnly, s_.mountReadOnly);
  Keep(chkGrowFast, s_.growFast);
  Keep(chkFastRawDisk, s_.fastRawDisk);
}

void SrcDisksPage::OwnEnter(int) { ToSrcDisks(s_, gridDiskList); }

bool SrcDisksPage::OwnLeave(int nDirection) {
  // The wait object lives for the whole call, so its window stays up while FromSrcDisks analyses
  // the chosen disk, and its opener is passed in.
  StepWait wait(v_);
  return FromSrcDisks(s_, v_.Reconfiguration(), nDirection, gridDiskList.RowSel(), s_.sourceHost,
                      s_.sourcePortText, s_.mountReadOnly, wait.Opener());
}

}  // namespace kiv
