// Registry helpers of the custom actions, on the platform's store.
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/dynlib.h"
#include "os/error.h"
#include "os/registry.h"

namespace {

// The number of delete attempts DeleteKey makes before it gives up.
constexpr int kInstDeletePasses = 3;

// The store root and the key path within it; false for roots without a store.
bool InstRegMap(InstRoot root, const std::string &key, plat::RegRoot *storeRoot, std::string *path) {
  // ClassesRoot maps onto the machine store under SOFTWARE\Classes: key "txtfile" becomes
  // "SOFTWARE\\Classes\\txtfile", and an empty key names SOFTWARE\Classes itself. Users and
  // CurrentConfig have no mapping and fail with an invalid parameter.
  switch (root) {
    case InstRoot::LocalMachine:
      *storeRoot = plat::RegRoot::LocalMachine;
      *path = key;
      return true;
    case InstRoot::CurrentUser:
      *storeRoot = plat::RegRoot::CurrentUser;
      *path = key;
      return true;
    case InstRoot::ClassesRoot:
      *storeRoot = plat::RegRoot::LocalMachine;
      *path = key.empty() ? "SOFTWARE\\Classes" : "SOFTWARE\\Classes\\" + key;
      return true;
    default:
      plat::SetLastError(plat::kErrInvalidParameter);
      return false;
  }
}

}  // namespace

// These names appear in the log and are parsed back by InstReg_SplitValuePath. An unknown root
// gives an empty string.
const char *Util_RootKeyName(InstRoot root) {
  switch (root) {
    case InstRoot::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case InstRoot::CurrentUser: return "HKEY_CURRENT_USER";
    case InstRoot::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case InstRoot::Users: return "HKEY_USERS";
    case InstRoot::CurrentConfig: return "HKEY_CURRENT_CONFIG";
  }
  return "";
}

int Util_SetValue(InstRoot root, const std::string &key, const std::string &name, uint32_t type,
                  const std::string &data) {
  plat::RegRoot r;
  std::string path;
  bool ok = InstRegMap(root, key, &r, &path) && plat::RegSetValue(r, path, plat::RegValue{name, type, data});
  if (!ok) {
    InstLog_Printf("Failed to set value: %s\\%s\\%s: %u", Util_RootKeyName(root), key.c_str(), name.c_str(),
                   plat::GetLastError());
  }
  return ok ? 1 : 0;
}

// A failure is logged only when the key exists, so a missing key stays silent. The error is saved
// first because RegKeyExists can overwrite it, and it is restored for the caller.
int Util_QueryValue(InstRoot root, const std::string &key, const std::string &name, uint32_t *type,
                    std::string *data) {
  plat::RegRoot r;
  std::string path;
  if (!InstRegMap(root, key, &r, &path)) return 0;
  plat::RegValue v;
  if (!plat::RegGetValue(r, path, name, &v)) {
    uint32_t err = plat::GetLastError();
    if (plat::RegKeyExists(r, path)) InstLog_Printf("Cannot query key value %s: %u", name.c_str(), err);
    plat::SetLastError(err);
    return 0;
  }
  *type = v.type;
  *data = v.data;
  return 1;
}

// Requires a DWORD type with exactly 4 bytes of data; any other type or size fails with an
// unsupported-type error.
int Util_GetDwordValue(InstRoot root, const std::string &key, const std::string &name, uint32_t *value) {
  uint32_t type = 0;
  std::string data;
  if (!Util_QueryValue(root, key, name, &type, &data)) return 0;
  if (type != plat::kRegDword || data.size() != 4) {
    plat::SetLastError(plat::kErrUnsupportedType);
    return 0;
  }
  *value = plat::RegDwordOf(data);
  return 1;
}

int Util_CreateKey(InstRoot root, const std::string &key) {
  if (key.empty()) {
    InstLog_Printf("Invalid keyName in Util_CreateKey\n");
    return 0;
  }
  plat::RegRoot r;
  std::string path;
  return InstRegMap(root, key, &r, &path) && plat::RegCreateKey(r, path) ? 1 : 0;
}

// A key that is already absent counts as success, including one that vanished between passes.
int DeleteKey(InstRoot root, const std::string &key) {
  if (key.empty()) {
    InstLog_Printf("Invalid keyName in DeleteKey\n");
    return 0;
  }
  plat::RegRoot r;
  std::string path;
  if (!InstRegMap(root, key, &r, &path)) return 0;
  // The store drops a key with everything below it in one write; a write
  // that keeps failing is given up after a few passes, never looped on.
  for (int pass = 0; pass < kInstDeletePasses; ++pass) {
    // Both conditions are required, so an existence check that fails for another reason still
    // leads to a delete attempt.
    if (!plat::RegKeyExists(r, path) && plat::GetLastError() == plat::kErrFileNotFound) return 1;
    if (plat::RegDeleteKey(r, path)) return 1;
  }
  InstLog_Printf("Failed to delete key %s: %u", key.c_str(), plat::GetLastError());
  return 0;
}

int DeleteValue(InstRoot root, const std::string &key, const std::string &name) {
  if (key.empty()) {
    InstLog_Printf("Invalid keyName in DeleteValue\n");
    return 0;
  }
  if (name.empty()) {
    InstLog_Printf("Invalid keyValue in DeleteValue\n");
    return 0;
  }
  plat::RegRoot r;
  std::string path;
  if (!InstRegMap(root, key, &r, &path) || !plat::RegDeleteValue(r, path, name)) {
    InstLog_Printf("Failed to delete value %s\\%s: %u", key.c_str(), name.c_str(), plat::GetLastError());
    return 0;
  }
  return 1;
}

int Util_DoesKeyExist(InstRoot root, const std::string &key) {
  if (key.empty()) {
    InstLog_Printf("Invalid keyName in Util_DoesKeyExist");
    return 0;
  }
  plat::RegRoot r;
  std::string path;
  return InstRegMap(root, key, &r, &path) && plat::RegKeyExists(r, path) ? 1 : 0;
}

// Returns 0 both for a key that has contents and for one that cannot be read; only the log tells
// the two apart.
int Util_IsKeyEmpty(InstRoot root, const std::string &key) {
  if (key.empty()) {
    InstLog_Printf("Invalid keyName in Util_IsKeyEmpty");
    return 0;
  }
  plat::RegRoot r;
  std::string path;
  std::vector<std::string> subKeys;
  std::vector<plat::RegValue> values;
  if (!InstRegMap(root, key, &r, &path) || !plat::RegEnumSubKeys(r, path, &subKeys) ||
      !plat::RegEnumValues(r, path, &values)) {
    InstLog_Printf("Failed to open key %s", key.c_str());
    return 0;
  }
  return subKeys.empty() && values.empty() ? 1 : 0;
}

// The result is cut to at most 259 characters, so a longer name is truncated rather than refused.
std::string Util_ProductKeyPath(const std::string &name) {
  std::string p = std::string(kInstProductKey) + "\\" + name;
  return p.size() > 259 ? p.substr(0, 259) : p;
}

std::string Util_PrivateKeyPath(const std::string &name) {
  std::string p = std::string(kInstProductKey) + "\\Private\\" + name;
  return p.size() > 259 ? p.substr(0, 259) : p;
}

// Example: "HKEY_LOCAL_MACHINE\\Software\\Vendor\\Value" gives the local-machine root, the key
// "Software\\Vendor" and the name "Value". At least two backslashes are needed. The key may
// contain backslashes; the name never does. HKEY_CURRENT_CONFIG is not among the accepted roots.
bool InstReg_SplitValuePath(std::string_view path, InstRoot *root, std::string *key, std::string *name) {
  size_t first = path.find('\\');
  size_t last = path.rfind('\\');
  if (first == std::string_view::npos || last == first) return false;
  std::string_view rootName = path.substr(0, first);
  if (rootName == "HKEY_LOCAL_MACHINE") {
    *root = InstRoot::LocalMachine;
  } else if (rootName == "HKEY_CURRENT_USER") {
    *root = InstRoot::CurrentUser;
  } else if (rootName == "HKEY_CLASSES_ROOT") {
    *root = InstRoot::ClassesRoot;
  } else if (rootName == "HKEY_USERS") {
    *root = InstRoot::Users;
  } else {
    return false;
  }
  *key = std::string(path.substr(first + 1, last - first - 1));
  *name = std::string(path.substr(last + 1));
  return !key->empty() && !name->empty();
}

// Logs the missing entry and passes on the null result unchanged.
void *Util_FindEntry(plat::DynLib *lib, const char *entry) {
  void *address = plat::DynLibSymbol(lib, entry);
  if (address == nullptr) InstLog_Printf("Failed to find address for %s", entry);
  return address;
}
