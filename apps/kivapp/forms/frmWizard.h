// The wizard window. For now it stands in for the full wizard: its
// loading (string table, product name, installation folder) and its four
// navigation buttons with their save and restore around a wait window.
#pragma once

#include <array>
#include <string>

#include "apps/kivapp/forms/frmWait.h"
#include "platform/forms/forms.h"

namespace kiv {

// Indices of cmdNav (there is no button 0).
enum NavButton : int { BTN_CANCEL = 1, BTN_BACK = 2, BTN_NEXT = 3, BTN_FINISH = 4 };

class frmWizard : public forms::Form, public INavButtons {
 public:
  frmWizard();

  forms::PictureBox &picNav;
  forms::ControlArray<forms::CommandButton> cmdNav;
  forms::Label &lblStep;

  std::string productName;
  std::string installPath;
  std::array<bool, 4> navEnabled{};

  void SaveRestoreNavButtons(bool restore) override;

 protected:
  void Form_Load() override;
  void Form_QueryUnload(int &cancel, int unloadMode) override;

 private:
  void cmdNav_Click(int index);

  bool operationRunning_ = false;  // a wait window holds the buttons
};

// Where the installation step writes the installation folder.
inline constexpr const char *kInstallKey = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";
inline constexpr const char *kInstallValue = "InstallPath";

}  // namespace kiv
