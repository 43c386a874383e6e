/*
 * Both sources share file-level counters: gNext carries the byte pattern across requests, and
 * gCalls counts every request.
 */
#include "test/support/random.h"

#include <atomic>

#include "os/error.h"

namespace rvxtest {

namespace {
std::atomic<uint8_t> gNext{0};
std::atomic<size_t> gCalls{0};

bool CountingSource(void *buf, size_t size) {
  gCalls++;
  auto *p = static_cast<uint8_t *>(buf);
  // gNext is 8 bits, so after 255 the pattern wraps to 0.
  for (size_t i = 0; i < size; i++) p[i] = gNext++;
  return true;
}

bool FailingSource(void *, size_t) {
  gCalls++;
  plat::SetLastError(plat::kErrGenFailure);
  return false;
}
}  // namespace

ScopedRandomSource::ScopedRandomSource(plat::RandomSource source) : hook_(source) { gCalls = 0; }

// Seeding before the source is installed makes seed the first byte served.
ScopedRandomSource ScopedRandomSource::Counting(uint8_t seed) {
  gNext = seed;
  return ScopedRandomSource(CountingSource);
}

ScopedRandomSource ScopedRandomSource::Failing() { return ScopedRandomSource(FailingSource); }

size_t ScopedRandomSource::Calls() { return gCalls; }

}  // namespace rvxtest
