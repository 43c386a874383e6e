/*
 * Maps a Windows privilege name to Linux capabilities and raises those the process is already
 * permitted to hold into its effective set. It reads the current sets with capget, sets the
 * table's bits that are permitted but not yet effective, and calls capset only when at least one
 * bit changed.
 */
#include "os/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/error.h"

namespace plat {

namespace {

struct PrivilegeCaps {
  const char *name;
  // Five slots fit the longest entry; shorter lists pad with -1.
  int caps[5];  // -1 ends the list
};

constexpr PrivilegeCaps kPrivileges[] = {
    {"SeRestorePrivilege", {CAP_CHOWN, CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_FSETID, CAP_MKNOD}},
    {"SeBackupPrivilege", {CAP_DAC_READ_SEARCH, -1, -1, -1, -1}},
    {"SeSecurityPrivilege", {CAP_SYS_ADMIN, -1, -1, -1, -1}},
};

constexpr uint32_t kErrNoSuchPrivilege = 1313;

}  // namespace

uint32_t EnablePrivilegeByName(const char *name, PrivilegeStep *failedStep) {
  __user_cap_header_struct header{};
  // Version 3 uses two 32-bit words per set, covering capabilities 0 to 63.
  __user_cap_data_struct data[2]{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  if (syscall(SYS_capget, &header, data) != 0) {
    *failedStep = PrivilegeStep::kOpenToken;
    // A capget failure is reported as kOpenToken, even when the name is unknown, because the
    // lookup comes after it.
    return SetLastErrorFromErrno(errno);
  }
  const PrivilegeCaps *found = nullptr;
  for (const PrivilegeCaps &p : kPrivileges) {
    if (strcmp(p.name, name) == 0) found = &p;
  }
  if (found == nullptr) {
    *failedStep = PrivilegeStep::kLookUp;
    SetLastError(kErrNoSuchPrivilege);
    return kErrNoSuchPrivilege;
  }
  bool change = false;
  for (int cap : found->caps) {
    if (cap < 0) break;
    // Capability number c lives in word c/32 at bit c%32. For example, CAP_SYS_ADMIN (21) is bit
    // 1<<21 of data[0].
    uint32_t bit = 1u << (cap % 32);
    auto &word = data[cap / 32];
    // Capabilities that are not permitted are skipped silently, so asking for them succeeds
    // without changing anything.
    if ((word.permitted & bit) && !(word.effective & bit)) {
      word.effective |= bit;
      change = true;
    }
  }
  if (change && syscall(SYS_capset, &header, data) != 0) {
    *failedStep = PrivilegeStep::kAdjust;
    return SetLastErrorFromErrno(errno);
  }
  return 0;
}

}  // namespace plat
