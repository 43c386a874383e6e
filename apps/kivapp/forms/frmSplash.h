// The splash window: the product picture for a second, or until a key,
// then the wizard window.
#pragma once

#include <functional>

#include "platform/forms/forms.h"

namespace kiv {

class frmSplash : public forms::Form {
 public:
  // showWizard shows the wizard window modeless.
  explicit frmSplash(std::function<void()> showWizard);

  forms::Image &Image1;
  forms::Timer &Timer1;

 protected:
  void Form_Load() override;
  void Form_KeyPress(int &keyAscii) override;

 private:
  void Timer1_Timer();
  void HandOver();

  std::function<void()> showWizard_;
  bool handedOver_ = false;
};

}  // namespace kiv
