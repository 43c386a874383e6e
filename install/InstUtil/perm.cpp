// Access rights through the product's tessel.dll in the installation folder.
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/dynlib.h"

namespace {

// The entry's result, or -1 when the library or the entry is missing.
template <typename Call>
int PermCall(uint32_t session, const char *entry, Call call) {
  plat::DynLib *lib = Util_LoadLibrary(Util_GetInstallPath(session) + "tessel.dll");
  if (lib == nullptr) return -1;
  void *address = Util_FindEntry(lib, entry);
  int rc = address == nullptr ? -1 : call(address);
  Util_FreeLibrary(lib);
  return rc;
}

}  // namespace

bool Perm_SecureRegEntries(uint32_t session, const std::string &keyPath) {
  return PermCall(session, "SecureRegEntries", [&](void *address) {
           return reinterpret_cast<int (*)(const char *)>(address)(keyPath.c_str());
         }) == 0;
}

bool Perm_LimitFileAccess(uint32_t session, const std::string &path, bool isFolder) {
  return PermCall(session, "LimitFileAccess", [&](void *address) {
           return reinterpret_cast<int (*)(const char *, int)>(address)(path.c_str(), isFolder ? 1 : 0);
         }) == 0;
}
