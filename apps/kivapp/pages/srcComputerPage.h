// Page 1: the source computer's address and port (the networked computer
// is always the source; the two options stay hidden).
#pragma once

#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

class SrcComputerPage : public WizardPage {
 public:
  SrcComputerPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();
  static std::span<const ControlName> Unplaced();

  bool Leave(int nDirection) override { return LeaveThroughHooks(nDirection); }
  bool OwnLeave(int nDirection) override;
  void Shown() override;

  forms::Frame &fraSourceIP;
  forms::Label &lblIpAddress;
  forms::TextBox &txtIpAddress;
  forms::Label &lblPortNumber;
  forms::TextBox &txtPortNumber;
  forms::ControlArray<forms::OptionButton> optSourceComputer;
};

}  // namespace kiv
