/*
 * Keeps a case-insensitive module table that maps a name to a full path or to a fake symbol list,
 * and opens real libraries with dlopen only by absolute path. DynLibLoad consults the table under
 * gDynMu and counts the request. It then either returns a handle that points into a fake's
 * symbols, or opens the path after the lock is released. DynLibSymbol and DynLibFree work on that
 * handle alone. A fake that is replaced or reset moves to gDynRetired instead of being destroyed,
 * because handles hold raw pointers into it.
 */
#include "os/dynlib.h"

#include <dlfcn.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>

#include "os/error.h"

namespace plat {

struct DynLib {
  void *handle = nullptr;             // from dlopen, or nullptr for a fake
  const DynLibSymbols *fake = nullptr;  // the fake module's functions
};

namespace {

// Ordering by strcasecmp makes "SetupAPI.dll" and "setupapi.dll" one key.
struct DynLibNoCase {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct DynLibEntry {
  std::string path;                     // full path, when mapped to a file
  std::shared_ptr<DynLibSymbols> fake;  // or the fake module
  // Counts requests made through DynLibLoad since the entry was created. DynLibMapName and
  // DynLibAddFakeForTest keep the count; a reset drops it along with the entry.
  int loads = 0;
};

std::mutex gDynMu;
std::map<std::string, DynLibEntry, DynLibNoCase> gDynTable;
// Fakes stay alive after a reset as long as a loaded handle may use them.
std::vector<std::shared_ptr<DynLibSymbols>> gDynRetired;

DynLib *DynLibOpenPath(const std::string &path) {
  if (path.empty() || path.front() != '/') {
    SetLastError(kErrModNotFound);
    return nullptr;
  }
  // RTLD_NOW makes unresolved symbols fail here rather than at their first call. RTLD_LOCAL keeps
  // this library's symbols from resolving those of later loads.
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    SetLastError(kErrModNotFound);
    return nullptr;
  }
  return new DynLib{h, nullptr};
}

}  // namespace

DynLib *DynLibLoad(const char *name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(kErrInvalidParameter);
    return nullptr;
  }
  std::string path;
  {
    std::lock_guard lock(gDynMu);
    auto it = gDynTable.find(name);
    if (it != gDynTable.end()) {
      ++it->second.loads;
      // The count has already gone up by this point. Each load gets its own wrapper; for a fake,
      // DynLibFree deletes only that wrapper.
      if (it->second.fake) return new DynLib{nullptr, it->second.fake.get()};
      path = it->second.path;
    } else if (name[0] == '/') {
      path = name;
    } else {
      // A second request for the same name finds this entry with no path and no fake. The count
      // goes to 2, and DynLibOpenPath then fails on the empty path.
      gDynTable[name].loads = 1;  // remembered so tests can count attempts
      SetLastError(kErrModNotFound);
      return nullptr;
    }
  }
  return DynLibOpenPath(path);
}

void *DynLibSymbol(DynLib *lib, const char *symbol) {
  if (lib == nullptr || symbol == nullptr) {
    SetLastError(kErrInvalidHandle);
    return nullptr;
  }
  void *address = nullptr;
  if (lib->fake != nullptr) {
    for (const auto &[n, a] : *lib->fake) {
      // There is no break, so when a fake holds the same name twice, the last pair wins.
      if (n == symbol) address = a;
    }
  } else {
    address = dlsym(lib->handle, symbol);
  }
  if (address == nullptr) SetLastError(kErrProcNotFound);
  return address;
}

void DynLibFree(DynLib *lib) {
  if (lib == nullptr) return;
  if (lib->handle != nullptr) dlclose(lib->handle);
  delete lib;
}

void DynLibMapName(const char *name, const char *fullPath) {
  std::lock_guard lock(gDynMu);
  DynLibEntry &e = gDynTable[name];
  e.path = fullPath;
  // The old fake is retired rather than freed, because handles loaded from it still hold
  // fake.get().
  if (e.fake) gDynRetired.push_back(std::move(e.fake));
  e.fake.reset();
}

void DynLibAddFakeForTest(const char *name, DynLibSymbols symbols) {
  std::lock_guard lock(gDynMu);
  DynLibEntry &e = gDynTable[name];
  if (e.fake) gDynRetired.push_back(std::move(e.fake));
  e.fake = std::make_shared<DynLibSymbols>(std::move(symbols));
  e.path.clear();
}

void DynLibResetTableForTest() {
  std::lock_guard lock(gDynMu);
  for (auto &[n, e] : gDynTable) {
    if (e.fake) gDynRetired.push_back(std::move(e.fake));
  }
  gDynTable.clear();
}

int DynLibLoadCount(const char *name) {
  std::lock_guard lock(gDynMu);
  auto it = gDynTable.find(name);
  return it == gDynTable.end() ? 0 : it->second.loads;
}

}  // namespace plat
