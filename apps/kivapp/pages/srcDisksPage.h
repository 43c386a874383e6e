// Page 2: the source computer's disks; the one chosen is analysed on
// leaving. The internal test options are hidden and checked.
#pragma once

#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

class SrcDisksPage : public WizardPage {
 public:
  SrcDisksPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();
  static std::span<const ControlName> Unplaced();

  void Enter(int nDirection) override { EnterThroughHooks(nDirection); }
  bool Leave(int nDirection) override { return LeaveThroughHooks(nDirection); }
  void OwnEnter(int nDirection) override;
  bool OwnLeave(int nDirection) override;

  forms::FlexGrid &gridDiskList;
  forms::CheckBox &chkWriteCleanMBR;
  forms::CheckBox &chkMountReadOnlyFile;
  forms::CheckBox &chkMountReadOnly;
  forms::CheckBox &chkGrowFast;
  forms::CheckBox &chkFastRawDisk;
};

}  // namespace kiv
