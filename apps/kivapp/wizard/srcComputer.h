// The source computer: its address and port checked, and the list of its
// disks read from it, each disk's name and model checked before use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "apps/kivapp/wizard/wizardState.h"
#include "platform/forms/forms.h"

namespace kiv {

// Digits only, 1 to 65535; false otherwise.
bool ParsePortNumber(std::string_view text, long &port);
// A DNS name (letters, digits, '-', dots between labels) or an IPv4 address.
bool IsValidHostName(std::string_view host);
// An absolute path of the source computer (a device of the boot CD's
// system, or an image file it serves): letters, digits and "_-./", no
// "..", nothing that could change the disk name it goes into.
bool IsValidRemoteDeviceName(std::string_view name);

// Leaving page 1 forward: checks the address and port, connects and
// builds srcDisks. openWait (may be empty) shows a wait window once the
// checks have passed; it is unloaded before any message.
bool FromNetworkComputer(WizardState &s, int nDirection, const std::string &host,
                         const std::string &portText,
                         const std::function<WaitWindow *()> &openWait);

// Leave hook of page 1: the source is the networked computer whenever its
// option is selected (it always is), so this is FromNetworkComputer then;
// with no source selected nothing is checked.
bool FromSrcComputer(WizardState &s, int nDirection, bool networkedSource, const std::string &host,
                     const std::string &portText, const std::function<WaitWindow *()> &openWait);

// Fills the source disks grid from srcDisks, the header row current.
void ToSrcDisks(const WizardState &s, forms::FlexGrid &grid);

// The bus shown for a device name: "IDE", "SCSI" or "Unknown".
std::string BusTypeOf(std::string_view deviceName);

}  // namespace kiv
