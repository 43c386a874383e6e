#include "platform/os/sleep.h"

#include <cerrno>
#include <ctime>
#include <mutex>

namespace plat {

namespace {
std::mutex gMu;
SleepHook gHook = nullptr;
void *gCtx = nullptr;
}  // namespace

SleepHook SetSleepHook(SleepHook hook, void *ctx) {
  std::lock_guard<std::mutex> g(gMu);
  SleepHook old = gHook;
  gHook = hook;
  gCtx = ctx;
  return old;
}

void SleepMs(uint32_t ms) {
  SleepHook hook;
  void *ctx;
  {
    std::lock_guard<std::mutex> g(gMu);
    hook = gHook;
    ctx = gCtx;
  }
  if (hook != nullptr) {
    hook(ctx, ms);
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal must not cut the pause short: sleep out the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
