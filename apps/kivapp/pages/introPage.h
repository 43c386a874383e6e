// Page 0: the introduction and the task, a clone or the reconfiguration of
// a disk that already holds a system.
#pragma once

#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

class IntroPage : public WizardPage {
 public:
  IntroPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();

  bool Leave(int nDirection) override { return LeaveThroughHooks(nDirection); }
  bool OwnLeave(int nDirection) override;
  int Next() override;
  void Shown() override;

  forms::Frame &fraTasks;
  forms::OptionButton &optTaskSysup;
  forms::OptionButton &optTaskImport;
};

}  // namespace kiv
