/*
 * Keeps two independent process-wide hook slots, one for I/O faults and one for free-space
 * overrides; each Set swaps a slot under its lock, and each query reads only the installed flag
 * when the slot is empty.
 */
#include "os/iofault.h"

#include "os/hookslot.h"

namespace plat {

namespace {
HookSlot<IoFaultHook> gIoHook;
HookSlot<FreeSpaceHook> gSpaceHook;
}  // namespace

IoFaultHook SetIoFaultHookForTest(IoFaultHook hook, void *ctx, void **previousCtx) {
  return gIoHook.Set(hook, ctx, previousCtx);
}

IoVerdict IoFaultCheck(const IoEvent &event) {
  IoFaultHook hook;
  void *ctx;
  // With no hook, the default verdict has fail false and limit UINT64_MAX, so the call proceeds
  // untouched.
  return gIoHook.Get(&hook, &ctx) ? hook(ctx, event) : IoVerdict{};
}

FreeSpaceHook SetFreeSpaceHookForTest(FreeSpaceHook hook, void *ctx, void **previousCtx) {
  return gSpaceHook.Set(hook, ctx, previousCtx);
}

bool FreeSpaceOverride(const char *path, uint64_t *bytes) {
  FreeSpaceHook hook;
  void *ctx;
  // The hook runs only when one is installed; without one bytes is left as it was.
  return gSpaceHook.Get(&hook, &ctx) && hook(ctx, path, bytes);
}

}  // namespace plat
