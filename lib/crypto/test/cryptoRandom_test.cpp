/*
 * Tests the crypto random source on the system generator and when the source fails. A failure must
 * be reported through the return code and one log line, and the buffer must be zeroed rather than
 * left half written.
 */
#include "lib/crypto/cryptoRandom.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/misc/random.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"

namespace {

TEST(CryptoRandom, FillsFromTheSystemGenerator) {
  std::vector<uint8_t> a(32, 0), b(32, 0);
  ASSERT_EQ(CryptoRandom_GetBytes(a.data(), a.size()), 0u);
  ASSERT_EQ(CryptoRandom_GetBytes(b.data(), b.size()), 0u);
  // Two 32-byte draws from a working generator are expected to differ.
  EXPECT_NE(a, b);
  // A zero-length request with a null buffer succeeds.
  EXPECT_TRUE(Random_Crypto(0, nullptr));
}

TEST(CryptoRandom, FailureIsReportedAndLeavesNoHalfFilledBuffer) {
  rvxtest::LogCapture cap;
  auto fail = rvxtest::ScopedRandomSource::Failing();
  // The buffer starts as 0xEE bytes, so the zero check below shows that the failing call overwrote
  // it.
  std::vector<uint8_t> buf(24, 0xEE);
  EXPECT_FALSE(Random_Crypto(buf.size(), buf.data()));
  EXPECT_EQ(kCryptoDefaultRandomSource.getBytes(&kCryptoDefaultRandomSource, buf.data(),
                                                buf.size()),
            kCryptoRandom);
  EXPECT_EQ(CryptoRandom_GetBytes(buf.data(), buf.size()), kCryptoRandom);
  EXPECT_EQ(buf, std::vector<uint8_t>(24, 0));
  EXPECT_TRUE(cap.Contains("Default_GetRandomBytes: could not obtain random bytes"));
  // Only the first captured line is checked for level 3.
  EXPECT_EQ(cap.Lines()[0].level, 3);
}

}  // namespace
