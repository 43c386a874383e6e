// Replaces the system's random bytes for the life of a test scope: a known
// pattern (so keys, IVs and salts are predictable) or a failing source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/support/testHooks.h"

namespace rvxtest {

class ScopedRandomSource {
 public:
  // Fills every request with seed, seed + 1, seed + 2, ... (bytes, wrapping),
  // continuing across requests.
  static ScopedRandomSource Counting(uint8_t seed);
  // Every request fails with the thread's last error set to kErrGenFailure.
  static ScopedRandomSource Failing();


  // Requests served so far (failed ones included).
  static size_t Calls();

 private:
  explicit ScopedRandomSource(plat::RandomSource source);
  ScopedRandomHook hook_;
};

}  // namespace rvxtest
