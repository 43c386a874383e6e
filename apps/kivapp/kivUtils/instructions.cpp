// The instructions for building the virtual machine around a converted disk.
#include <cmath>
#include <initializer_list>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {
namespace {

// Appends each line followed by CR LF, so an empty string yields a blank line; for example {"a",
// ""} appends "a\r\n\r\n".
void Lines(std::string &text, std::initializer_list<std::string> lines) {
  for (const auto &line : lines) {
    text += line;
    text += "\r\n";
  }
}

// Versions are compared with a 1e-9 tolerance rather than ==, because values such as 5.1 have no
// exact binary form and a computed 5.1 may differ in its last bits.
bool Is(double version, double value) { return std::fabs(version - value) < 1e-9; }

}  // namespace

// Gives the notice as CR LF lines; BuildVmInstructions appends it only for targets whose row is
// marked early.
std::string ScsiDriverWarning() {
  std::string text;
  Lines(text, {
      "IMPORTANT: the Ravlen Tools installer may try to install a version of",
      "the Ravlen SCSI driver (rvscsi.sys) that is older than the one",
      "that Kiv Divevuvod installed during System Reconfiguration.",
      "Prevent it from overwriting the installed driver by answering NO",
      "to the question 'The target file exists and is newer than the source,",
      "Overwrite the newer file?'. Replacing the newer driver with an older",
      "version could cause your virtual machine to hang on the next reboot.",
  });
  return text;
}

// Builds the text section by section: the guest, computer type and product names, the preparation
// steps, the in-guest tasks and the final steps. version chooses the Windows-specific branches,
// halKind and product decide whether a computer-type change is described, and product is looked up
// in the TargetProducts rows.
std::string BuildVmInstructions(double version, int halKind, bool targetIsPhysicalDisk, int product) {
  std::string t;
  Lines(t, {"-- Instructions for creating and configuring the target virtual machine --", ""});
  Lines(t, {"Guest OS type: " + OSDisplayName(version),
            "Guest OS computer configuration: " + ComputerTypeName(halKind),
            "Target virtual machine product: " + TargetProductName(product), ""});
  Lines(t, {"Note: pay special attention to items marked IMPORTANT", "", "-- 1. Preparation --", ""});
  // The paragraph about removing the attached target disk is added only when the target is a
  // physical disk.
  if (targetIsPhysicalDisk) {
    Lines(t, {"If the Kiv Divevuvod was running in a virtual machine and the target",
              "virtual disk is attached as a secondary drive, shut down and power off",
              "the virtual machine, and then use your Ravlen product's configuration",
              "editor to remove the target virtual disk from the virtual machine.", ""});
  }
  Lines(t, {"Use your virtual machine product's user interface to create a new",
            "virtual machine with the guest OS type set to: " + OSDisplayName(version),
            "When configuring the primary virtual disk, choose the 'use existing disk'",
            "option and select the target virtual disk that Kiv Divevuvod created",
            "or populated.", ""});
  Lines(t, {"-- 2. Tasks to perform inside the new virtual machine --", "",
            "Power on the virtual machine. Wait until you see the logon screen,",
            "then log on as a member of the Administrators group."});
  // Windows NT 4.0 returns here, so its text has no device detection, no computer-type change and
  // no "Final Steps" section; it ends with the Tools and network-adapter paragraph.
  if (Is(version, 4.0)) {
    Lines(t, {"Use your virtual machine product's user interface to install the",
              "Ravlen Tools package. Follow the on-screen instructions.", "",
              "You may also have to use the Network control panel to manually remove",
              "drivers for previously installed physical network adapters that don't",
              "exist in the virtual machine. If you configured your virtual machine with",
              "AMD PCI (qlance) network adapters, you will also need to install the",
              "appropriate driver from the Windows NT installation CD."});
    return t;
  }
  // The 1e-9 allowance lets a stored 5.1 or 5.2 pass even when it is slightly below its nominal
  // value, while 5.0 stays out.
  if (version >= 5.1 - 1e-9) {
    Lines(t, {"If the guest operating system is a non-Volume License version of Windows XP",
              "or Windows Server 2003, it may require you to reactivate it using the",
              "Windows Product Activation process after you log on."});
  }
  Lines(t, {"", "Let the guest operating system detect and configure the virtual machine's",
            "devices. This process typically takes several minutes, and ends with a",
            "request to restart the OS.", ""});
  std::string smpText;
  // The computer type the guest is to be switched to; 1 means no change, and it skips the whole
  // change block below.
  int target = 1;
  // A two-VCPU product whose guest SmpCapability rates 1 is switched to 4, the ACPI Multiprocessor
  // PC.
  if (IsTwoVcpuTarget(product) && SmpCapability(version, halKind, smpText) == 1) {
    target = 4;
    Lines(t, {"IMPORTANT: in order to take advantage of your virtual machine's",
              "SMP capabilities, answer No to the request to restart the system,"});
  } else if (!IsTwoVcpuTarget(product) && halKind == 4) {
    target = Is(version, 5.0) ? 3 : 2;
    Lines(t, {"IMPORTANT: in order for your virtual machine to idle correctly (in",
              "other words, idle without consuming high CPU resources of the host),",
              "answer No to the request to restart the operating system,"});
  }
  // Both IMPORTANT sentences above end in a comma, and this block finishes them, so target differs
  // from 1 exactly when one of them was written.
  if (target != 1) {
    Lines(t, {"and then use the Device Manager to change the",
              "guest operating system's computer configuration from ",
              ComputerTypeName(halKind) + " to " + ComputerTypeName(target) + ".", "",
              "To change the computer configuration, open Start Menu->Administrative Tools->",
              "Computer Management, and then select the Device Manager console.",
              "Expand the Computer icon, right-click on the currently displayed configuration",
              "(which should be " + ComputerTypeName(halKind) + "), click on the Driver tab,",
              "and then click Update Driver to start the Hardware Update Wizard.", "",
              "Select in this order:"});
    // The Hardware Update Wizard's choices are worded differently on Windows 2000 than on later
    // versions.
    if (Is(version, 5.0)) {
      Lines(t, {"- 'Display a list of the known drivers [...]',", "- 'Show all hardware of this device class',"});
    } else {
      Lines(t, {"- 'Install from a specific location (advanced)',",
                "- 'Don't search, I will choose the driver to install',"});
    }
    Lines(t, {"- Model = " + ComputerTypeName(target), "",
              "After changing the computer configuration, you will be asked",
              "to restart the guest operating system."});
  }
  // This line follows either the OS's own restart request or the restart prompt after the
  // computer-type change.
  Lines(t, {"Answer Yes and wait for the guest to reboot.", "", "-- 3. Final Steps --", "",
            "After the guest reboots, log on as a member of the Administrators",
            "group, and then use your virtual machine product's user interface",
            "to install the Ravlen Tools package.", ""});
  // Early rows are kBenlow20, kYolServer10OneVcpu and kYolServer10TwoVcpus.
  if (IsEarlyTarget(product)) {
    t += ScsiDriverWarning();
    Lines(t, {""});
  }
  Lines(t, {"Restart the guest operating system one more time after", "installing Ravlen Tools."});
  return t;
}

}  // namespace kiv
