// The wait window of a long operation: what it is doing, its progress and
// a Cancel button that the operation polls through mCancelled. While it is
// loaded the wizard's navigation buttons are off.
#pragma once

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "platform/forms/forms.h"

namespace kiv {

// The window whose navigation buttons a wait window turns off and back on
// (the wizard window).
class INavButtons {
 public:
  virtual ~INavButtons() = default;
  // false: save each button's state and disable it; true: give it back.
  virtual void SaveRestoreNavButtons(bool restore) = 0;
};

class frmWait : public forms::Form, public WaitWindow {
 public:
  explicit frmWait(INavButtons &wizard);

  // As the shared procedures use it.
  void Unload() override { forms::Form::Unload(); }
  bool Cancelled() override { return mCancelled; }
  void SetDescription(const std::string &text) override { lblDescription.SetCaption(text); }
  void SetWindowCaption(const std::string &text) override { SetCaption(text); }
  void SetCancelEnabled(bool enabled) override { cmdCancel.SetEnabled(enabled); }

  forms::Label &lblDescription;
  forms::CommandButton &cmdCancel;
  forms::ProgressBar &progressBar;
  bool mCancelled = false;

 protected:
  void Form_Load() override;
  void Form_Unload() override;
  void Form_QueryUnload(int &cancel, int unloadMode) override;

 private:
  void cmdCancel_Click();

  INavButtons &wizard_;
};

}  // namespace kiv
