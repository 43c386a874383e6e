#include "os/sleep.h"

#include <cerrno>
#include <ctime>

#include "os/hookslot.h"

namespace plat {

namespace {
HookSlot<SleepHook> gHook;
}  // namespace

SleepHook SetSleepHookForTest(SleepHook hook, void *ctx, void **previousCtx) {
  return gHook.Set(hook, ctx, previousCtx);
}

void SleepMs(uint32_t ms) {
  SleepHook hook;
  void *ctx;
  if (gHook.Get(&hook, &ctx)) {
    hook(ctx, ms);
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal must not cut the pause short: sleep out the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
