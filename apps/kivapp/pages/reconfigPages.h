// Pages 8 to 10, the system reconfiguration's: its options (the target
// product and what to keep), the service pack's installer and the hotfix
// installers the guest needs. They are entered and left through the
// reconfiguration, which asks each to fill itself in and check its input.
#pragma once

#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

// A page entered and left through the reconfiguration.
class ReconfigurationPage : public WizardPage {
 public:
  using WizardPage::WizardPage;
  void Enter(int nDirection) override { EnterThroughReconfiguration(nDirection); }
  bool Leave(int nDirection) override { return LeaveThroughReconfiguration(nDirection); }
};

class SysupOptionsPage : public ReconfigurationPage {
 public:
  SysupOptionsPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();

  void OwnEnter(int nDirection) override;
  bool OwnLeave(int nDirection) override;
  int Next() override;
  int Back() override;

  forms::Frame &fraProduct;
  forms::Frame &fraKivImportOptions;
  forms::CheckBox &chkPreserveDriveLetters;
  forms::CheckBox &chkInstallSvga;
  // One per target product, by its number.
  forms::ControlArray<forms::OptionButton> optProduct;
};

class ServicePackPage : public ReconfigurationPage {
 public:
  // dlgInput: the window's file dialog, which pages 9 and 10 browse with.
  ServicePackPage(WizardView &view, forms::Designer &designer, forms::FileDialog &dlgInput);
  static std::span<const ControlPlace> Places();

  void OwnEnter(int nDirection) override;
  bool OwnLeave(int nDirection) override;
  int Next() override;

  forms::Frame &fraServicePack;
  forms::Label &lblSpLevel;
  forms::Label &lblOfficialSpName;
  forms::Label &lblSpLocation;
  forms::TextBox &txtSpLocation;
  forms::CommandButton &cmdBrowseSp;
  forms::CommandButton &cmdBrowseSpOnWeb;
};

class HotfixPage : public ReconfigurationPage {
 public:
  HotfixPage(WizardView &view, forms::Designer &designer, forms::FileDialog &dlgInput);
  static std::span<const ControlPlace> Places();

  void OwnEnter(int nDirection) override;
  bool OwnLeave(int nDirection) override;

  // Up to two installers, one row each (the arrays come first: the frame's
  // maker fills them).
  forms::ControlArray<forms::Label> lblHotfixKB;
  forms::ControlArray<forms::Label> lblHotfixLocation;
  forms::ControlArray<forms::TextBox> txtHotfixLocation;
  forms::ControlArray<forms::CommandButton> cmdBrowseHotfix;
  forms::ControlArray<forms::CommandButton> cmdBrowseHotfixOnWeb;
  forms::Frame &fraHotFixes;

 private:
  forms::Frame &MakeRows();
};

}  // namespace kiv
