/*
 * Builds the registry key lists restored into a guest's SYSTEM hive and checks the names that
 * travel with them. ScsiKeyList and SvgaKeyList append items chosen by guest version and HAL kind,
 * and KeyListText renders a list for the log. IsSafeSubkey and IsSafeKeyFileName both run the
 * shared splitter KeySplitCheck; they differ only in their separators and in how they treat empty
 * components.
 */
#include "apps/kivapp/reconfig/keyLists.h"

#include <cmath>

namespace kiv {

namespace {

// Versions are doubles, so equality allows a tiny tolerance and a computed 5.2 still matches the
// literal 5.2.
bool KeyIs(double version, double value) { return std::fabs(version - value) < 1e-9; }

constexpr const char *kScsiClass = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
constexpr const char *kKeyboardClass = "{4D36E96B-E325-11CE-BFC1-08002BE10318}";
constexpr const char *kMouseClass = "{4D36E96F-E325-11CE-BFC1-08002BE10318}";
constexpr const char *kDisplayClass = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

// Splits at the separators; false when a component is "." or ".." or holds a
// control character. *names counts the non-empty components, *empty the
// empty ones.
bool KeySplitCheck(std::string_view path, const char *separators, size_t *names, size_t *empty) {
  *names = 0;
  *empty = 0;
  size_t start = 0;
  // Using <= makes the text after the last separator a component too: "a\\" yields "a" plus one
  // empty part, and "" yields one empty part and no names. start passes size() only once end has
  // reached size().
  while (start <= path.size()) {
    size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    for (char ch : part) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
    }
    // Example: "Services\\rvscsi" split at "\\" gives names 2 and empty 0, while "\\x" gives names
    // 1 and empty 1.
    ++(part.empty() ? *empty : *names);
    start = end + 1;
  }
  return true;
}

}  // namespace

void ScsiKeyList(double osVersion, bool acpi, KeyList &list) {
  // Version 4.0 takes only its two legacy keys and none of the shared ones below.
  if (KeyIs(osVersion, 4.0)) {
    list.push_back({"data-NT\\LBUSLOGIC", "enum\\root\\LEGACY_BUSLOGIC"});
    list.push_back({"data-NT\\BUSLOGIC", "services\\buslogic"});
    return;
  }
  // Version 5.2 adds its SYMMPI pair ahead of the shared keys, so it gets two more items than
  // other versions.
  if (KeyIs(osVersion, 5.2)) {
    list.push_back({"C_SYMMPI", "Control\\CriticalDeviceDatabase\\pci#ven_1000&dev_0030"});
    list.push_back({"S_SYMMPI", "Services\\symmpi"});
  }
  list.push_back({"C_RVSCSI", "Control\\CriticalDeviceDatabase\\pci#ven_104b&dev_1040"});
  // The enum instance suffix depends on the HAL kind.
  list.push_back({"E_RVSCSI", std::string("Enum\\PCI\\VEN_104B&DEV_1040&SUBSYS_1040104B&REV_01") +
                                  (acpi ? "\\3&61aaa01&0&80" : "\\2&ebb567f&0&80")});
  list.push_back({"CL_RVSCSI", std::string("Control\\Class\\") + kScsiClass + "\\0009"});
  list.push_back({"S_RVSCSI", "Services\\rvscsi"});
  // Without ACPI the list ends after the four shared keys. With ACPI, seven keyboard, mouse and
  // bridge keys follow, so 5.2 with ACPI has 13 items in all.
  if (!acpi) return;
  list.push_back({"C_PS2KBD", "Control\\CriticalDeviceDatabase\\*pnp0303"});
  list.push_back({"CL_PS2KBD", std::string("Control\\Class\\") + kKeyboardClass + "\\0009"});
  list.push_back({"E_PS2KBD", "Enum\\ACPI\\PNP0303"});
  list.push_back({"C_PS2MOUSE", "Control\\CriticalDeviceDatabase\\*pnp0f13"});
  list.push_back({"CL_PS2MOUSE", std::string("Control\\Class\\") + kMouseClass + "\\0009"});
  list.push_back({"E_PS2MOUSE", "Enum\\ACPI\\PNP0F13"});
  list.push_back({"C_ISAPNP", "Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7110&cc_0601"});
}

void SvgaKeyList(double osVersion, bool acpi, KeyList &list) {
  // 4.0 takes four keys, one of them the whole display class key with no instance below it; other
  // versions take the three keys that follow.
  if (KeyIs(osVersion, 4.0)) {
    list.push_back({"data-NT\\RVX_ENUM", "enum\\root\\LEGACY_RVX_SVGA"});
    list.push_back({"data-NT\\RVX_SRV", "services\\rvx_svga"});
    list.push_back({"data-NT\\RVX_SRV_EVENT_LOG", "services\\EventLog\\System\\rvx_svga"});
    list.push_back({"data-NT\\RVX_CONTROL", std::string("Control\\Class\\") + kDisplayClass});
    return;
  }
  // Windows 2000 and every later version take the same display keys.
  list.push_back({"data-2K\\RVX_ENUM_PCI", std::string("Enum\\PCI\\VEN_15AD&DEV_0405&SUBSYS_040515AD&REV_00") +
                                               (acpi ? "\\3&61aaa01&0&78" : "\\2&ebb567f&0&78")});
  list.push_back({"data-2K\\RVX_SERVICES_RVX_SVGA", "Services\\rvx_svga"});
  list.push_back({"data-2K\\RVX_CONTROL", std::string("Control\\Class\\") + kDisplayClass + "\\0009"});
}

std::string KeyListText(const KeyList &list) {
  std::string text;
  for (const KeyItem &item : list) {
    // A blank goes only between items: {A,x},{B,y} gives "A:x B:y", and an empty list gives "".
    if (!text.empty()) text += ' ';
    text += item.name + ":" + item.subkey;
  }
  return text;
}

bool IsSafeSubkey(std::string_view subkey) {
  // Any empty component is refused, so leading, trailing or doubled backslashes fail. "" also
  // fails, since it has one empty part and no names.
  size_t names = 0, empty = 0;
  // Key names may hold '/'; only the backslash separates them.
  return KeySplitCheck(subkey, "\\", &names, &empty) && empty == 0 && names > 0;
}

bool IsSafeKeyFileName(std::string_view name) {
  size_t names = 0, empty = 0;
  // Empty components pass here, so "\\data-NT\\X" and "data-NT/X" are both accepted; "" fails for
  // lack of a name.
  return KeySplitCheck(name, "\\/", &names, &empty) && names > 0;
}

}  // namespace kiv
