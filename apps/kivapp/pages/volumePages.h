// Page 3, the source disk's volumes (can this host clone the guest found
// there, and is the reconfiguration offered for it?), and page 7, the
// volumes of the disk to reconfigure. Both name the guest system on page
// 4's label too.
#pragma once

#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

class ImportMethodPage;

class SrcVolumesPage : public WizardPage {
 public:
  SrcVolumesPage(WizardView &view, forms::Designer &designer, ImportMethodPage &importMethod);
  static std::span<const ControlPlace> Places();

  void Enter(int nDirection) override { EnterThroughHooks(nDirection); }
  bool Leave(int nDirection) override { return LeaveThroughHooks(nDirection); }
  void OwnEnter(int nDirection) override;
  bool OwnLeave(int nDirection) override;
  int Next() override;

  forms::Label &lblVolumeInfo;
  forms::FlexGrid &gridVolumeList;

 private:
  // Whether the system reconfiguration is offered for the analysed guest;
  // false when an error stopped the decision (it has been reported).
  bool DecideReconfigOffer();

  ImportMethodPage &importMethod_;
};

class TgtVolumesPage : public WizardPage {
 public:
  TgtVolumesPage(WizardView &view, forms::Designer &designer, ImportMethodPage &importMethod);
  static std::span<const ControlPlace> Places();

  void Enter(int nDirection) override { EnterThroughHooks(nDirection); }
  bool Leave(int nDirection) override;
  void OwnEnter(int nDirection) override;

  forms::Label &lblTgtVolumeInfo;
  forms::FlexGrid &gridTgtVolumeList;

 private:
  ImportMethodPage &importMethod_;
};

}  // namespace kiv
