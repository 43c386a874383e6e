/*
 * Checks the rvx SHA-1 routines against published FIPS 180 test vectors and against message
 * lengths around the padding edges. It also checks that any split of the input over SHA1Update
 * calls gives the same digest, and that SHA1Final leaves the context zeroed.
 */
#include "lib/misc/sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/hex.h"

namespace {

using rvx::SHA1_CTX;

// Feeds the given piece lengths in order, then the rest of the message in one more update; the
// pieces must not add up to more than the message.
std::string Sha1Hex(const std::string &msg, const std::vector<size_t> &pieces = {}) {
  SHA1_CTX ctx;
  rvx::SHA1Init(&ctx);
  size_t at = 0;
  for (size_t p : pieces) {
    rvx::SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(msg.data()) + at, p);
    at += p;
  }
  rvx::SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(msg.data()) + at, msg.size() - at);
  uint8_t digest[20];
  rvx::SHA1Final(digest, &ctx);
  return rvxtest::Hex(digest, sizeof digest);
}

TEST(Sha1, Fips180Vectors) {
  struct Case {
    std::string msg;
    const char *digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Sha1Hex(c.msg), c.digest) << c.msg.substr(0, 60);
  }
}

TEST(Sha1, PaddingBoundaries) {
  // Lengths around the 55/56/64-byte edges where the length field moves into
  // a second padding block (reference digests from the openssl command).
  struct Case {
    // 55 bytes plus the 0x80 byte and the 8-byte length fill one 64-byte block exactly; from 56
    // bytes on, a second block is needed.
    size_t length;
    const char *digest;
  } cases[] = {
      {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Sha1Hex(std::string(c.length, 'a')), c.digest) << c.length;
  }
}

TEST(Sha1, AnySplitOfTheInputGivesTheSameDigest) {
  std::string msg;
  // i * 7 truncated to char gives a spread of byte values, including ones above 0x7F.
  for (int i = 0; i < 300; i++) msg.push_back(static_cast<char>(i * 7));
  std::string whole = Sha1Hex(msg);
  std::vector<std::vector<size_t>> splits = {
      {1}, {63}, {64}, {65}, {1, 1, 1, 61}, {10, 54, 64, 1}, {0, 0, 128}, {127, 2, 60}};
  for (const auto &s : splits) {
    EXPECT_EQ(Sha1Hex(msg, s), whole);
  }
}

TEST(Sha1, FinalZeroesTheContext) {
  SHA1_CTX ctx;
  rvx::SHA1Init(&ctx);
  rvx::SHA1Update(&ctx, reinterpret_cast<const uint8_t *>("secret key bytes"), 16);
  uint8_t digest[20];
  rvx::SHA1Final(digest, &ctx);
  const auto *p = reinterpret_cast<const uint8_t *>(&ctx);
  // Every byte of the context, buffered input and state alike, must be zero after Final.
  for (size_t i = 0; i < sizeof ctx; i++) ASSERT_EQ(p[i], 0) << i;
}

}  // namespace
