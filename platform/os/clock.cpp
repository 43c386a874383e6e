/*
 * Reads the monotonic clock as a nanosecond count, so the real frequency is fixed at 10^9 per
 * second; a hook set through SetCounterHooks replaces either query.
 */
#include "platform/os/clock.h"

#include <time.h>

#include <atomic>

#include "platform/os/error.h"

namespace plat {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000ull;

std::atomic<bool (*)(uint64_t *)> gFrequencyHook{nullptr};
std::atomic<bool (*)(uint64_t *)> gCounterHook{nullptr};

}  // namespace

bool QueryCounterFrequency(uint64_t *frequency) {
  if (auto hook = gFrequencyHook.load()) return hook(frequency);
  struct timespec res {};
  // Only checks that the monotonic clock is there; its resolution is not used.
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *frequency = kNanosPerSecond;
  return true;
}

bool QueryCounter(uint64_t *ticks) {
  if (auto hook = gCounterHook.load()) return hook(ticks);
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *ticks = static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
  return true;
}

CounterHooks SetCounterHooks(CounterHooks hooks) {
  // Returns the previous pair for restoring; the two swaps are separate steps.
  return {gFrequencyHook.exchange(hooks.frequency), gCounterHook.exchange(hooks.counter)};
}

}  // namespace plat
