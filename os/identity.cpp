/*
 * Reads who the calling thread acts as, either from a source a test installed or from the kernel
 * (effective uid and gid and the effective capability set from capget). GetThreadIdentity zeroes
 * the result before either source fills it, and IsAdministrator judges a ThreadIdentity from
 * either source the same way.
 */
#include "os/identity.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.h"
#include "os/hookslot.h"

namespace plat {

namespace {

HookSlot<IdentitySource> gIdentitySource;

bool IdentityFromKernel(ThreadIdentity *out) {
  // The thread's own credentials (pid 0), as a thread token would give them.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  out->uid = geteuid();
  out->gid = getegid();
  // Version 3 splits the capability set into two 32-bit words: data[0] holds capabilities 0 to 31
  // and data[1] holds 32 to 63, so kCapSysAdmin (21) is bit 21 of data[0].effective.
  out->effectiveCaps = uint64_t{data[0].effective} | (uint64_t{data[1].effective} << 32);
  return true;
}

}  // namespace

bool GetThreadIdentity(ThreadIdentity *out) {
  IdentitySource source;
  void *ctx;
  *out = ThreadIdentity{};
  // An installed source's answer is final, failure included; the kernel is not asked as a
  // fallback.
  if (gIdentitySource.Get(&source, &ctx)) return source(out, ctx);
  return IdentityFromKernel(out);
}

bool IsAdministrator(const ThreadIdentity &identity) {
  // For example, uid 1000 with effectiveCaps 1<<21 counts as administrator, while uid 1000 holding
  // only kCapDacOverride (bit 1) does not.
  return identity.uid == 0 || (identity.effectiveCaps >> kCapSysAdmin & 1u) != 0;
}

IdentitySource SetIdentitySourceForTest(IdentitySource source, void *ctx, void **previousCtx) {
  return gIdentitySource.Set(source, ctx, previousCtx);
}

}  // namespace plat
