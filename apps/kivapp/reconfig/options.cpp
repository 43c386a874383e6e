/*
 * Decides whether a guest can be reconfigured on this host and runs the hooks around the options
 * page. FromTgtVolumes applies SupportedGuestOS and HostCanReconfigure, mounts the guest's system
 * volume and runs the given analysis on its system folder. It then dismounts the volume again
 * whatever the outcome. SetupSysupOptions sets the options page's controls from the wizard state,
 * and SelectedProduct reads back the chosen product.
 */
#include "apps/kivapp/reconfig/options.h"

#include <cmath>

#include "apps/kivapp/reconfig/bootIni.h"

namespace kiv {

namespace {

constexpr double kVersionSlack = 1e-9;

}  // namespace

bool SupportedGuestOS(double osVersion, int spLevel) {
  // Example: 4.0 needs service pack 4 or later, 5.1 passes at any level, and 3.5 and 6.0 fail. The
  // slack lets 5.2 itself in.
  if (std::fabs(osVersion - 4.0) < kVersionSlack) return spLevel >= 4;
  return osVersion > 4.0 + kVersionSlack && osVersion <= 5.2 + kVersionSlack;
}

bool HostCanReconfigure(double osVersion) {
  // Guests up to 5.0 need nothing from the host. Later guests need a host at 5.1 or above, and the
  // slack lets exactly 5.1 count.
  if (osVersion <= 5.0 + kVersionSlack || HostOSVersionQuiet() >= 5.1 - kVersionSlack) return true;
  MsgBox("Sorry, your host operating system is not capable of performing\r\n"
         "a System Reconfiguration on the selected guest operating system.\r\n"
         "The host must run Windows XP or higher in order to reconfigure a\r\n"
         "Windows XP or Windows Server 2003 guest.",
         kMbCritical);
  return false;
}

bool FromTgtVolumes(WizardState &s, int nDirection, const InitReconfigureFilesFn &initReconfigureFiles) {
  // Going back skips every check and mounts nothing.
  if (nDirection == DIR_BACK) return true;
  if (!SupportedGuestOS(s.osVersion, s.spLevel)) {
    MsgBox("Sorry, a supported guest operating system\r\ncould not be found on the selected disk.", kMbCritical);
    return false;
  }
  if (!HostCanReconfigure(s.osVersion)) return false;
  std::shared_ptr<engine::IKseVolume2> volume;
  bool result = false;
  long devNum = -1;
  try {
    // A missing disk, an out-of-range position or an empty volume slot throws, so the single catch
    // below shows the one message.
    if (!s.tgtDisk || s.sysVolPos < 0 || static_cast<size_t>(s.sysVolPos) >= s.tgtVolumes.size() ||
        !s.tgtVolumes[s.sysVolPos])
      throw engine::EngineError(engine::kEngineErrInvalidArgument, "FromTgtVolumes", "the guest volume is not known");
    // The folder comes from the guest's boot.ini: one name, nothing else.
    if (!IsSingleFolderName(s.sysDir))
      throw engine::EngineError(engine::kEngineErrInvalidArgument, "FromTgtVolumes",
                                "the guest's system folder is not a folder name: " + s.sysDir);
    volume = s.tgtVolumes[s.sysVolPos];
    devNum = s.tgtDisk->DevNum();
    // volume is set before mounting, so the dismount at the end still runs when mounting or the
    // analysis throws.
    volume->AddMountPoint(VolumeMountPath(s.mountRoot, devNum, s.sysVolPos, "/"));
    std::string root = volume->MountPoint();
    // Ensures exactly one '/' between the mount point and the system folder name.
    if (root.empty() || root.back() != '/') root += '/';
    result = initReconfigureFiles(s.osVersion, s.spLevel, s.guestIsMP, "System Reconfiguration", s.fullVersion,
                                  root + s.sysDir, s.installPath, s.kivTempDir, ReconfigLogName(s.sessionDir, s.osName),
                                  s.logsWritten);
  } catch (const std::exception &e) {
    MsgBox(ExceptionText("FromTgtVolumes", e), kMbCritical);
    result = false;
  }
  // Only a volume that was assigned is dismounted. The last argument tells whether its disk
  // differs from the host's boot disk.
  if (volume) DismountVolumes(*NewLocator(), *volume, devNum != s.hostBootDisk);
  return result;
}

void SetupSysupOptions(const WizardState &s, forms::ControlArray<forms::OptionButton> &optProduct,
                       forms::CheckBox &chkPreserveDriveLetters, forms::CheckBox &chkInstallSvga) {
  // The text result of SmpCapability is not needed here.
  std::string unused;
  const bool smp = SmpCapability(s.osVersion, s.halKind, unused) != 0;
  for (const TargetProductRow &row : TargetProducts()) {
    // Only two-vCPU rows are touched; the other rows keep their enabled state.
    if (row.twoVcpus) optProduct(row.product).SetEnabled(smp);
  }
  chkInstallSvga.SetValue(forms::vbChecked);
  chkInstallSvga.SetEnabled(true);
  chkPreserveDriveLetters.SetVisible(s.reconfigureChosen && !s.sysPart.isDynamic);
}

bool FromSysupOptions(WizardState &, int) { return true; }

int SelectedProduct(const forms::ControlArray<forms::OptionButton> &optProduct) {
  // Returns the first set button in Indices() order. When none is set it returns 0, whether or not
  // 0 is an index.
  for (int i : optProduct.Indices()) {
    if (optProduct(i).Value()) return i;
  }
  return 0;
}

}  // namespace kiv
