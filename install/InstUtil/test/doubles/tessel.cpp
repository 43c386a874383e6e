// Double of the account and access library. RVX_TESSEL_<Entry> sets an
// entry's result (default 0, success). Accounts are records in the file
// RVX_TESSEL_ACCOUNTS (never the host's users); LimitFileAccess takes group
// and others' rights away (chmod go-rwx); SecureRegEntries only records.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "journal.h"

#define TESSEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int TesselResult(const char *entry) { return static_cast<int>(rvxdouble::Knob(std::string("RVX_TESSEL_") + entry, 0)); }

void TesselAccounts(bool add) {
  const char *file = getenv("RVX_TESSEL_ACCOUNTS");
  if (file == nullptr || *file == '\0') return;
  std::ifstream in(file);
  std::stringstream kept;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("group ravlen", 0) != 0 && line.rfind("user ravlen", 0) != 0) kept << line << "\n";
  }
  in.close();
  if (add) kept << "group ravlen\nuser ravlen group=ravlen\n";
  std::ofstream(file, std::ios::trunc) << kept.str();
}

}  // namespace

TESSEL_EXPORT int CreateRavlenGroupAndUser() {
  rvxdouble::Journal("tessel.dll", "CreateRavlenGroupAndUser()");
  int rc = TesselResult("CreateRavlenGroupAndUser");
  if (rc == 0) TesselAccounts(true);
  return rc;
}

TESSEL_EXPORT int DeleteRavlenGroupAndUser() {
  rvxdouble::Journal("tessel.dll", "DeleteRavlenGroupAndUser()");
  int rc = TesselResult("DeleteRavlenGroupAndUser");
  if (rc == 0) TesselAccounts(false);
  return rc;
}

TESSEL_EXPORT int SecureRegEntries(const char *key) {
  rvxdouble::Journal("tessel.dll", std::string("SecureRegEntries(") + key + ")");
  return TesselResult("SecureRegEntries");
}

#ifndef TESSEL_LACK_LIMIT
TESSEL_EXPORT int LimitFileAccess(const char *path, int isFolder) {
  rvxdouble::Journal("tessel.dll", std::string("LimitFileAccess(") + path + "," + std::to_string(isFolder) + ")");
  int rc = TesselResult("LimitFileAccess");
  if (rc != 0) return rc;
  struct stat st;
  if (lstat(path, &st) != 0) return 2;
  return chmod(path, st.st_mode & 07700) == 0 ? 0 : 5;
}
#endif
