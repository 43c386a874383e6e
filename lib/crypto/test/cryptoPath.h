// The primitives' test programs run twice (lib/crypto/CMakeLists.txt): on
// the code the CPU allows (its AES and SHA instructions where it has them),
// and with RVX_TEST_CRYPTO_PORTABLE=1 on the portable code, so vectors and
// the openssl checks hold on both.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/crypto/cryptoCpu.h"

namespace cryptotest {

inline const bool kPortableRun = [] {
  const bool portable = getenv("RVX_TEST_CRYPTO_PORTABLE") != nullptr;
  rvx::CryptoCpu_SetPortableForTest(portable);
  return portable;
}();

// The run is on the path it claims: the portable one when forced, the
// CPU's instructions whenever the CPU has them.
inline void ExpectThePathOfThisRun() {
  EXPECT_EQ(rvx::CryptoCpu_UseAesInstructions(), !kPortableRun && rvx::CryptoCpu_HasAesInstructions());
  EXPECT_EQ(rvx::CryptoCpu_UseShaInstructions(), !kPortableRun && rvx::CryptoCpu_HasShaInstructions());
  ::testing::Test::RecordProperty("path", kPortableRun ? "portable" : "cpu");
}

}  // namespace cryptotest
