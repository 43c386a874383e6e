/*
 * Reads the calendar clock through time(), in whole seconds.
 */
#include "os/wallclock.h"

#include <ctime>

namespace plat {

int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace plat
