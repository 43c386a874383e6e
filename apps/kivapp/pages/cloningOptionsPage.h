// Page 5: what the copy leaves out.
#pragma once

#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

class CloningOptionsPage : public WizardPage {
 public:
  CloningOptionsPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();

  int Back() override;

  forms::Frame &fraCloningOptions;
  forms::CheckBox &chkSkipTempFiles;
  forms::CheckBox &chkSkipSwapFiles;
};

}  // namespace kiv
