// Page 4: the guest found on the source disk, and the import method: the
// clone only, or the clone and then the system reconfiguration.
#pragma once

#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

class ImportMethodPage : public WizardPage {
 public:
  ImportMethodPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();

  forms::Frame &fraOsInfo;
  forms::Label &lblOsName;
  forms::Frame &fraImportMethods;
  // 0 clone only, 1 clone and reconfigure.
  forms::ControlArray<forms::OptionButton> optImportMethod;
};

}  // namespace kiv
