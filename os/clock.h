// The high-resolution counter that the library's microsecond clock is built
// on: CLOCK_MONOTONIC, counted in nanoseconds. Tests replace the counter to
// reach rates and failures the machine doesn't have.
#pragma once

#include <cstdint>

namespace plat {

// Ticks per second of the counter; false (last error set) when unknown.
bool QueryCounterFrequency(uint64_t *frequency);
// The counter now; false (last error set) when it cannot be read.
bool QueryCounter(uint64_t *ticks);

struct CounterHooks {
  bool (*frequency)(uint64_t *frequency);
  bool (*counter)(uint64_t *ticks);
};
// Installs hooks (a null member keeps the real source); returns the previous.
CounterHooks SetCounterHooksForTest(CounterHooks hooks);

}  // namespace plat
