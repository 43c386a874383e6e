// The calendar clock, for ages of files and records that other processes
// wrote (the counter of clock.h measures intervals within one process).
#pragma once

#include <cstdint>

namespace plat {

// Seconds since 1970 (UTC).
int64_t WallClockSeconds();

}  // namespace plat
