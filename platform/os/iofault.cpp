/*
 * Holds two test hooks in HookSlots: IoFaultCheck gives the I/O hook's verdict, or a default
 * IoVerdict when none is set, and FreeSpaceOverride is true only when a hook is set and reports a
 * size.
 */
#include "platform/os/iofault.h"

#include "platform/os/hookslot.h"

namespace plat {

namespace {
HookSlot<IoFaultHook> gIoHook;
HookSlot<FreeSpaceHook> gSpaceHook;
}  // namespace

IoFaultHook SetIoFaultHook(IoFaultHook hook, void *ctx) { return gIoHook.Set(hook, ctx); }

IoVerdict IoFaultCheck(const IoEvent &event) {
  IoFaultHook hook;
  void *ctx;
  return gIoHook.Get(&hook, &ctx) ? hook(ctx, event) : IoVerdict{};
}

FreeSpaceHook SetFreeSpaceHook(FreeSpaceHook hook, void *ctx) { return gSpaceHook.Set(hook, ctx); }

bool FreeSpaceOverride(const char *path, uint64_t *bytes) {
  FreeSpaceHook hook;
  void *ctx;
  return gSpaceHook.Get(&hook, &ctx) && hook(ctx, path, bytes);
}

}  // namespace plat
