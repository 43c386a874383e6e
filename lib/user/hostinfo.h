// Host information: the monotonic microsecond clock, the conversion between
// counter rates behind it, and the host name.
#pragma once

#include <cstdint>

// y = ((x * mult) >> shift) + add, the product formed on 96 bits.
struct RateConv {
  uint32_t mult;
  uint32_t shift;
  int64_t add;
};

// The conversion from (fromRate ticks per second, fromBase) to (toRate,
// toBase): fromBase converts to toBase. False when the ratio of the rates
// cannot be expressed (a zero rate, or a ratio outside 2^-32 .. 2^32).
bool RateConv_Compute(uint64_t fromRate, uint64_t fromBase, uint64_t toRate, uint64_t toBase,
                      RateConv *conv);
// Logs the conversion at level 3, two lines under prefix.
void RateConv_Log(const char *prefix, uint64_t fromRate, uint64_t fromBase, uint64_t toRate,
                  uint64_t toBase, const RateConv *conv);

inline uint64_t RateConv_Apply(const RateConv &conv, uint64_t x) {
  unsigned __int128 product = static_cast<unsigned __int128>(x) * conv.mult;
  return static_cast<uint64_t>(product >> conv.shift) + static_cast<uint64_t>(conv.add);
}

// Sets the clock up once per process (thread-safe); after a failure it keeps
// answering false. Failures are posted as error messages.
bool Hostinfo_InitTimer();
// Microseconds since the clock was set up; never goes backwards. A clock
// that cannot be set up or read is a fatal stop.
uint64_t Hostinfo_SystemTimerUS();
// The host name, or NULL when it cannot be read. Read once, then cached.
const char *Hostinfo_NameGet();

// Forgets the clock's set-up, so a test can set it up again under other
// counter hooks. Not for use while other threads read the clock.
void Hostinfo_ResetTimerForTest();
