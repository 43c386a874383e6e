/*
 * Gives the monotonic counter as nanosecond ticks at a fixed 1e9 ticks per second. When a test
 * hook is in its slot, the hook's result is returned and the real clock is not touched.
 * clock_getres only checks that CLOCK_MONOTONIC is usable.
 */
#include "os/clock.h"

#include <time.h>

#include "os/error.h"
#include "os/hookslot.h"

namespace plat {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000ull;

using CounterFn = bool (*)(uint64_t *);
HookSlot<CounterFn> gFrequencyHook;
HookSlot<CounterFn> gCounterHook;

}  // namespace

bool QueryCounterFrequency(uint64_t *frequency) {
  CounterFn hook;
  void *ctx;
  if (gFrequencyHook.Get(&hook, &ctx)) return hook(frequency);
  struct timespec res {};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *frequency = kNanosPerSecond;
  return true;
}

bool QueryCounter(uint64_t *ticks) {
  CounterFn hook;
  void *ctx;
  if (gCounterHook.Get(&hook, &ctx)) return hook(ticks);
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *ticks = static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
  return true;
}

CounterHooks SetCounterHooksForTest(CounterHooks hooks) {
  // Both slots take the new pointers with a null context; the previous pointers come back so a
  // test can restore them.
  return {gFrequencyHook.Set(hooks.frequency, nullptr), gCounterHook.Set(hooks.counter, nullptr)};
}

}  // namespace plat
