// The registry keys restored into a guest's SYSTEM hive: each item names a
// key file of the installation and the key below the current control set
// that the file replaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct KeyItem {
  std::string name;    // key file, relative to the installation folder ('\' separates)
  std::string subkey;  // below ControlSetNNN, such as "Services\rvscsi"
};
using KeyList = std::vector<KeyItem>;

// The storage adapter's keys and, with an ACPI HAL, the PS/2 keyboard,
// mouse and ISA bridge.
void ScsiKeyList(double osVersion, bool acpi, KeyList &list);
// The display adapter's keys.
void SvgaKeyList(double osVersion, bool acpi, KeyList &list);

// The list as the log shows it: "NAME:subkey" items joined by blanks.
std::string KeyListText(const KeyList &list);

// A key below the control set that may be replaced: not empty, no empty,
// "." or ".." component, no control characters. An empty one would replace
// the whole control set.
bool IsSafeSubkey(std::string_view subkey);
// A key file name that stays inside the installation folder: relative,
// no "." or ".." component ('\' and '/' both separate; empty components,
// as a leading '\', are ignored), at least one name.
bool IsSafeKeyFileName(std::string_view name);

}  // namespace kiv
