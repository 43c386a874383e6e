// Which code the cryptography layer runs: the CPU's AES and SHA instructions
// where it has them, the portable table and word code otherwise. The choice
// is made per call from what the CPU reports once, so a test can force the
// portable path and compare the bytes of both.
#pragma once

namespace rvx __attribute__((visibility("hidden"))) {

// What the CPU offers (AES with SSSE3 and SSE4.1; SHA with the same).
bool CryptoCpu_HasAesInstructions();
bool CryptoCpu_HasShaInstructions();

// What the layer uses now: the CPU's offer, unless the portable path is
// forced.
bool CryptoCpu_UseAesInstructions();
bool CryptoCpu_UseShaInstructions();

// true: every call runs the portable code, whatever the CPU has.
void CryptoCpu_SetPortableForTest(bool portable);

}  // namespace rvx
