/*
 * Asks the CPU once for its AES and SHA instructions and keeps the answer. The Use functions
 * combine that answer with a flag that tests set to force the portable code. On a build that is
 * not x86, both instruction sets always report false.
 */
#include "lib/crypto/cryptoCpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace rvx __attribute__((visibility("hidden"))) {

namespace {

struct CpuOffer {
  bool aes = false;
  bool sha = false;
};

CpuOffer CryptoCpuProbe() {
  CpuOffer offer;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A zero return means leaf 1 is not available, so both entries stay false.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return offer;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  offer.aes = ssse3 && sse41 && (c & bit_AES) != 0;
  // SHA is in leaf 7, subleaf 0, register EBX. It also requires the SSSE3 and SSE4.1 bits from
  // leaf 1.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
    offer.sha = ssse3 && sse41 && (b & bit_SHA) != 0;
  }
#endif
  return offer;
}

const CpuOffer &CryptoCpuOffer() {
  // A function-local static is initialised once and thread-safely, so CPUID runs only on the first
  // call.
  static const CpuOffer offer = CryptoCpuProbe();
  return offer;
}

std::atomic<bool> gPortable{false};

}  // namespace

bool CryptoCpu_HasAesInstructions() { return CryptoCpuOffer().aes; }
bool CryptoCpu_HasShaInstructions() { return CryptoCpuOffer().sha; }

bool CryptoCpu_UseAesInstructions() {
  return CryptoCpuOffer().aes && !gPortable.load(std::memory_order_relaxed);
}

bool CryptoCpu_UseShaInstructions() {
  return CryptoCpuOffer().sha && !gPortable.load(std::memory_order_relaxed);
}

void CryptoCpu_SetPortableForTest(bool portable) { gPortable.store(portable); }

}  // namespace rvx
