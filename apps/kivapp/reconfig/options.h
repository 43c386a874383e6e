// Whether System Reconfiguration can be offered, the target volumes
// page's leave hook in the reconfiguration task, and the options page.
#pragma once

#include <functional>
#include <string>

#include "apps/kivapp/wizard/wizardState.h"
#include "platform/forms/forms.h"

namespace kiv {

bool SupportedGuestOS(double osVersion, int spLevel);
// Shows its own message when it gives false.
bool HostCanReconfigure(double osVersion);

// The analysis of the guest's system files (the reconfiguration run's
// InitReconfigureFiles), as the leave hook calls it.
using InitReconfigureFilesFn = std::function<bool(double osVersion, int spLevel, bool guestIsMP,
                                                  const std::string &title, const std::string &fullVersion,
                                                  const std::string &guestRoot, const std::string &installPath,
                                                  const std::string &kivTempDir, const std::string &logPath,
                                                  bool &logsWritten)>;
// Leave hook of the target volumes page (reconfiguration task): checks the
// guest and host, mounts the guest volume for the analysis and removes the
// mount point again.
bool FromTgtVolumes(WizardState &state, int nDirection, const InitReconfigureFilesFn &initReconfigureFiles);

// Entry hook of the options page: the two-vCPU products only for a guest
// that can use them, the SVGA option checked, drive letters kept only
// after a clone chosen to be reconfigured and a basic system partition.
// Its leave hook always agrees.
void SetupSysupOptions(const WizardState &s, forms::ControlArray<forms::OptionButton> &optProduct,
                       forms::CheckBox &chkPreserveDriveLetters, forms::CheckBox &chkInstallSvga);
bool FromSysupOptions(WizardState &state, int nDirection);
// The lowest selected optProduct index; 0 when none is.
int SelectedProduct(const forms::ControlArray<forms::OptionButton> &optProduct);

}  // namespace kiv
