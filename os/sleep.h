// Sleeping, replaceable in tests so that retry loops with pauses run at once
// and the pauses can be counted.
#pragma once

#include <cstdint>

namespace plat {

// Sleeps for ms milliseconds (through the installed hook, if any).
void SleepMs(uint32_t ms);

using SleepHook = void (*)(void *ctx, uint32_t ms);
// Installs hook (nullptr restores real sleeping); returns the previous one,
// and its context through previousCtx.
SleepHook SetSleepHookForTest(SleepHook hook, void *ctx, void **previousCtx = nullptr);

}  // namespace plat
