// Sleep reports the time that really passed, rounded up and never 0: the
// wizard's loops take the reported time off what remains, so a report of 0
// (or of only the time asked, for Sleep(0)) would keep them spinning.
#include <algorithm>

#include "platform/engine/engine.h"
#include "os/clock.h"
#include "os/sleep.h"

namespace engine {

long Core_Sleep(long ms) {
  uint64_t frequency = 0, before = 0, after = 0;
  bool timed = plat::QueryCounterFrequency(&frequency) && frequency > 0 && plat::QueryCounter(&before);
  plat::SleepMs(static_cast<uint32_t>(std::clamp<long>(ms, 0, 0x7FFFFFFF)));
  if (!timed || !plat::QueryCounter(&after) || after < before) return std::max<long>(ms, 1);
  uint64_t ticks = after - before;
  // Milliseconds, rounded up, without overflowing for long waits.
  uint64_t whole = ticks / frequency * 1000;
  uint64_t rest = (ticks % frequency * 1000 + frequency - 1) / frequency;
  uint64_t elapsed = whole + rest;
  return static_cast<long>(std::clamp<uint64_t>(elapsed, 1, 0x7FFFFFFF));
}

}  // namespace engine
