// Who the calling thread acts as: what Windows keeps in an access token,
// as this host keeps it. The user is the effective uid; the Administrators
// are root and whoever holds the capability to administer the system.
//
// Tests replace the source of the answer (another uid, no capabilities, or
// a failure) through SetIdentitySourceForTest.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace plat {

struct ThreadIdentity {
  uid_t uid = 0;                 // effective user
  gid_t gid = 0;                 // effective group
  uint64_t effectiveCaps = 0;    // bit n: capability n is in effect
};

// Capability numbers as the kernel counts them.
inline constexpr unsigned kCapDacOverride = 1;
inline constexpr unsigned kCapSysAdmin = 21;

// The calling thread's identity. False with the thread's last error when
// it can't be read.
bool GetThreadIdentity(ThreadIdentity *out);

// An administrator is root, or a process that may administer the system
// without being root.
bool IsAdministrator(const ThreadIdentity &identity);

// Test seam: source answers instead of the kernel (nullptr restores the
// kernel); returns the previous source, and its context through previousCtx.
using IdentitySource = bool (*)(ThreadIdentity *out, void *ctx);
IdentitySource SetIdentitySourceForTest(IdentitySource source, void *ctx, void **previousCtx = nullptr);

}  // namespace plat
