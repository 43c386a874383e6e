// Page 11, the summary: leaving it runs the chosen task under one wait
// window with Cancel. Page 12, finished: what next, and where the support
// file goes.
#pragma once

#include "apps/kivapp/wizard/summary.h"
#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

class SummaryPage : public WizardPage {
 public:
  SummaryPage(WizardView &view, forms::Designer &designer);

  bool Leave(int nDirection) override { return LeaveThroughHooks(nDirection); }
  bool OwnLeave(int nDirection) override;
  int Back() override;
};

// The task as the pages chose it. Until the target page gives its type
// and file name, the file this run created is the virtual-disk target,
// and no file means a physical disk.
SummaryTask SummaryTaskOf(const WizardState &s);

class FinishedPage : public WizardPage {
 public:
  FinishedPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();

  void Enter(int nDirection) override;
  // The instructions are offered after a reconfiguration.
  void OwnEnter(int nDirection) override;
  int Next() override { return kStay; }
  void Shown() override;

  forms::Frame &fraInstructions;
  forms::Label &lblInstructions;
  forms::CheckBox &chkInstructions;
  forms::Frame &fraSupport;
  forms::Label &lblSupport;
};

}  // namespace kiv
