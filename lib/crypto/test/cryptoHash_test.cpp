/*
 * Tests SHA-1 and HMAC-SHA-1, their 16-byte truncations, constant-time comparison, PBKDF2 and the
 * pass-to-key step against published vectors and reference values. HashHex and MacHex run one-shot
 * computations into a buffer of the class's outputSize and return hex, so most checks compare
 * strings. Streaming checks go through Start, Process and Finish, and a wrong output size in
 * Finish fails but still ends the context. PBKDF2 runs both on the built-in HMAC-SHA-1 classes and
 * on wrapper classes with other function addresses, and the two paths must agree. LogCapture
 * checks the logged refusals; ScopedRandomSource pins or fails the salt's random bytes.
 */
#include "lib/crypto/cryptoHash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/test/cryptoPath.h"
#include "test/support/hex.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"

namespace {

using rvxtest::Bytes;
using rvxtest::FromHex;
using rvxtest::Hex;
using rvxtest::LogCapture;

// The buffer is sized from the class, so a class whose Finish disagrees with its outputSize fails
// the EXPECT.
std::string HashHex(const CryptoHashClass *cls, const std::string &msg) {
  std::vector<uint8_t> out(cls->outputSize);
  EXPECT_EQ(CryptoHash_Compute(cls, msg.data(), msg.size(), out.data(), out.size()), 0u);
  return Hex(out);
}

std::string MacHex(const CryptoKeyedHashClass *cls, const std::vector<uint8_t> &key,
                   const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out(cls->outputSize);
  EXPECT_EQ(CryptoKeyedHash_ComputeBuffer(cls, key.data(), key.size(), data.data(),
                                          data.size(), out.data(), out.size()),
            0u);
  return Hex(out);
}

// ---- Hashes -----------------------------------------------------------------

TEST(CryptoHashPath, RunsOnThePathItClaims) { cryptotest::ExpectThePathOfThisRun(); }

TEST(CryptoHash, Sha1ClassesGiveTheFips180Digests) {
  // 56 bytes: the 0x80 marker and the 8-byte length no longer fit in one 64-byte block (56 + 1 + 8
  // = 65), so the padding spills into a second block.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(HashHex(&kCryptoHashSha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HashHex(&kCryptoHashSha1, twoBlocks), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // SHA-1-128 is the first 16 bytes of SHA-1, the first 32 hex characters of the lines above.
  EXPECT_EQ(HashHex(&kCryptoHashSha1_128, "abc"), "a9993e364706816aba3e25717850c26c");
  EXPECT_EQ(HashHex(&kCryptoHashSha1_128, twoBlocks), "84983e441c3bd26ebaae4aa1f95129e5");
  EXPECT_STREQ(kCryptoHashSha1.name, "SHA-1");
  EXPECT_EQ(kCryptoHashSha1.blockSize, 64u);
  EXPECT_STREQ(kCryptoHashSha1_128.name, "SHA-1-128");
}

TEST(CryptoHash, StreamingEqualsOneShot) {
  CryptoHashContext *ctx = CryptoHash_Start(&kCryptoHashSha1);
  ASSERT_NE(ctx, nullptr);
  CryptoHash_Process(ctx, "ab", 2);
  CryptoHash_Process(ctx, nullptr, 0);  // size 0 does nothing
  CryptoHash_Process(ctx, "c", 1);
  uint8_t out[20];
  ASSERT_EQ(CryptoHash_Finish(ctx, out, sizeof out), 0u);
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CryptoHash, FinishWithAWrongSizeFailsAndStillFrees) {
  LogCapture cap;
  uint8_t out[20];
  CryptoHashContext *ctx = CryptoHash_Start(&kCryptoHashSha1);
  CryptoHash_Process(ctx, "abc", 3);
  // A wrong output size returns kCryptoBuffer and logs exactly one line naming both sizes.
  EXPECT_EQ(CryptoHash_Finish(ctx, out, 16), kCryptoBuffer);
  ASSERT_EQ(cap.Count(), 1u);
  EXPECT_EQ(cap.Texts()[0], "hash outputs 20 bytes but buffer is 16 bytes");

  cap.Clear();
  ctx = CryptoHash_Start(&kCryptoHashSha1);
  // A null output with the wrong size is also kCryptoBuffer, but nothing is logged.
  EXPECT_EQ(CryptoHash_Finish(ctx, nullptr, 16), kCryptoBuffer);
  EXPECT_EQ(cap.Count(), 0u);
  // Discarding with the right size is a plain discard.
  ctx = CryptoHash_Start(&kCryptoHashSha1);
  EXPECT_EQ(CryptoHash_Finish(ctx, nullptr, 20), 0u);
  // (The sanitizer build checks that every context above was freed.)
}

// ---- HMAC -------------------------------------------------------------------

struct HmacCase {
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char *mac;
};

// Key, data and expected 20-byte MAC for each RFC 2202 case. The 16-byte variant must give the
// first 32 hex characters of the same MAC.
std::vector<HmacCase> Rfc2202Cases() {
  return {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      // 80-byte keys: longer than a block, so hashed first.
      {std::vector<uint8_t>(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<uint8_t>(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
}

TEST(CryptoKeyedHash, HmacSha1GivesTheRfc2202Values) {
  for (const auto &c : Rfc2202Cases()) {
    EXPECT_EQ(MacHex(&kCryptoKeyedHashHmacSha1, c.key, c.data), c.mac) << c.mac;
    EXPECT_EQ(MacHex(&kCryptoKeyedHashHmacSha1_128, c.key, c.data), std::string(c.mac, 32))
        << c.mac;
  }
}

TEST(CryptoKeyedHash, KeyOfExactlyOneBlockIsUsedAsIs) {
  // 64 bytes is the largest key that is not hashed first; 65 is hashed.
  // Reference values from the openssl command.
  std::vector<uint8_t> data = Bytes("block edge");
  EXPECT_EQ(MacHex(&kCryptoKeyedHashHmacSha1, std::vector<uint8_t>(64, 0x11), data),
            "dd75cdd3d375a577703251911a1e41ef99822e37");
  EXPECT_EQ(MacHex(&kCryptoKeyedHashHmacSha1, std::vector<uint8_t>(65, 0x11), data),
            "70b1cf5378a8bfa4ab5134ba8487ff4d1d200abd");
  // Empty key and empty data still give a defined MAC.
  EXPECT_EQ(MacHex(&kCryptoKeyedHashHmacSha1, {}, {}),
            "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(CryptoKeyedHash, FinishWithAWrongSizeFails) {
  LogCapture cap;
  auto key = Bytes("k");
  uint8_t out[20];
  CryptoKeyedHashContext *ctx = CryptoKeyedHash_Start(&kCryptoKeyedHashHmacSha1_128, key.data(),
                                                      key.size());
  ASSERT_NE(ctx, nullptr);
  // The 16-byte class refuses a 20-byte buffer and logs both sizes.
  EXPECT_EQ(CryptoKeyedHash_Finish(ctx, out, 20), kCryptoBuffer);
  EXPECT_TRUE(cap.Contains("keyedHash outputs 16 bytes but buffer is 20 bytes"));
  cap.Clear();
  ctx = CryptoKeyedHash_Start(&kCryptoKeyedHashHmacSha1, key.data(), key.size());
  // With a null output and size 0, the call fails without logging.
  EXPECT_EQ(CryptoKeyedHash_Finish(ctx, nullptr, 0), kCryptoBuffer);
  EXPECT_EQ(cap.Count(), 0u);
}

TEST(CryptoKeyedHash, HashWithOutputLongerThanItsBlockIsRefused) {
  // A made-up hash whose digest outgrows its block can't be an HMAC base.
  static const CryptoHashClass kOdd = {"odd", 16, 20, Sha1Hash_Init, Sha1Hash_Update,
                                       Sha1Hash_Final};
  LogCapture cap;
  // The state starts null; after the refusal it must still be null, so nothing was allocated.
  CryptoKeyedHashContext ctx{&kCryptoKeyedHashHmacSha1, nullptr};
  EXPECT_EQ(CryptoKeyedHash_Compute(&ctx, &kOdd, nullptr, 0), kCryptoFailed);
  EXPECT_TRUE(cap.Contains("output size (20 bytes) greater than block size (16 bytes)"));
  EXPECT_EQ(ctx.state, nullptr);
}

TEST(CryptoKeyedHash, FromStringIsExact) {
  struct Case {
    const char *name;
    const CryptoKeyedHashClass *cls;
  } cases[] = {{"HMAC-SHA-1", &kCryptoKeyedHashHmacSha1},
               {"HMAC-SHA-1-128", &kCryptoKeyedHashHmacSha1_128},
               {"hmac-sha-1-128", nullptr},
               {"HMAC-SHA-1 ", nullptr},
               {"", nullptr},
               {nullptr, nullptr}};
  for (const auto &c : cases) {
    // cls is preloaded with a valid class to show that a failed lookup overwrites it with nullptr.
    const CryptoKeyedHashClass *cls = &kCryptoKeyedHashHmacSha1;
    EXPECT_EQ(CryptoKeyedHash_FromString(c.name, &cls),
              c.cls ? kCryptoSuccess : kCryptoAlgorithm)
        << (c.name ? c.name : "(null)");
    EXPECT_EQ(cls, c.cls);
  }
  EXPECT_EQ(kCryptoKeyedHashHmacSha1_128.outputSize, 16u);
}

TEST(CryptoKeyedHash, ConstantTimeEqual) {
  struct Case {
    const char *a;
    const char *b;
    size_t n;
    bool equal;
  } cases[] = {{"abcdef", "abcdef", 6, true},  {"abcdef", "abcdeF", 6, false},
               {"Xbcdef", "abcdef", 6, false}, {"abcdef", "abcxyz", 3, true},
               {"", "", 0, true},              {"\x80", "\x00", 1, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(Crypto_ConstantTimeEqual(c.a, c.b, c.n), c.equal) << c.a << " " << c.b;
  }
}

// ---- PBKDF2 -------------------------------------------------------------------

struct Pbkdf2Case {
  std::string password;
  std::string salt;
  int32_t rounds;
  const char *key;
};

// Expected keys are 20, 25 and 16 bytes long; DeriveHex takes the output length from the hex
// length.
const Pbkdf2Case kRfc6070[] = {
    {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
     "56fa6aa75548099dcc37d7f03425e0c3"},
};

std::string DeriveHex(const CryptoKeyedHashClass *prf, const Pbkdf2Case &c) {
  std::vector<uint8_t> out(strlen(c.key) / 2);
  EXPECT_EQ(PBKDF2(prf, c.rounds, reinterpret_cast<const uint8_t *>(c.password.data()),
                   c.password.size(), reinterpret_cast<const uint8_t *>(c.salt.data()),
                   c.salt.size(), out.data(), out.size()),
            0u);
  return Hex(out);
}

TEST(Pbkdf2, GivesTheRfc6070Values) {
  for (const auto &c : kRfc6070) {
    EXPECT_EQ(DeriveHex(&kCryptoKeyedHashHmacSha1, c), c.key) << c.rounds;
  }
}

TEST(Pbkdf2, DeriveOperationOfTheClassIsPbkdf2HmacSha1) {
  const CryptoPass2KeyClass *cls = nullptr;
  ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &cls), 0u);
  ASSERT_EQ(cls, &kCryptoPass2KeyPbkdf2HmacSha1);
  const auto &c = kRfc6070[3];  // 25 bytes: needs two blocks
  uint8_t out[25];
  ASSERT_EQ(cls->derive(cls, c.rounds, reinterpret_cast<const uint8_t *>(c.password.data()),
                        c.password.size(), reinterpret_cast<const uint8_t *>(c.salt.data()),
                        c.salt.size(), out, sizeof out),
            0u);
  EXPECT_EQ(Hex(out, sizeof out), c.key);
  // Lookup is case-sensitive, and the failed lookup sets cls to nullptr.
  EXPECT_EQ(CryptoPass2Key_FromString("pbkdf2-hmac-sha-1", &cls), kCryptoAlgorithm);
  EXPECT_EQ(cls, nullptr);
}

TEST(Pbkdf2, RoundCountsOutsideTheBoundAreRefusedBeforeAnyWork) {
  struct Case {
    int32_t rounds;
    const char *line;
  } cases[] = {
      {0, "PBKDF2: at least one round required (0 requested)"},
      {-5, "PBKDF2: at least one round required (-5 requested)"},
      // RFC 6070's 16,777,216-round vector is past the bound: refused at once.
      {16777216, "PBKDF2: at most 10000000 rounds allowed (16777216 requested)"},
      {kCryptoPbkdf2MaxRounds + 1, "PBKDF2: at most 10000000 rounds allowed (10000001 requested)"},
      {INT32_MAX, "requested"},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    uint8_t out[20];
    // 0xEE fill shows that a refused call zeroes the whole output instead of leaving it untouched.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(PBKDF2(&kCryptoKeyedHashHmacSha1, c.rounds, Bytes("p").data(), 1,
                     Bytes("s").data(), 1, out, sizeof out),
              kCryptoFailed)
        << c.rounds;
    EXPECT_TRUE(cap.Contains(c.line)) << c.rounds;
    EXPECT_EQ(Hex(out, sizeof out), std::string(40, '0')) << "output not wiped";
  }
  EXPECT_EQ(kCryptoPbkdf2MaxRounds, 10000000);
}

// HMAC-SHA-1 behind other function addresses: PBKDF2 can't recognise it and
// takes the path that works for any keyed hash.
const CryptoKeyedHashClass kOpaqueHmac = {
    "opaque", 20,
    [](CryptoKeyedHashContext *c, const uint8_t *k, size_t n) { return HmacSha1_Init(c, k, n); },
    [](CryptoKeyedHashContext *c, const uint8_t *d, size_t n) { HmacSha1_Update(c, d, n); },
    [](CryptoKeyedHashContext *c, uint8_t *out) { return HmacSha1_Final(c, out); }};
// Shares init and update with kOpaqueHmac and truncates only in the final step.
const CryptoKeyedHashClass kOpaqueHmac128 = {
    "opaque-128", 16, kOpaqueHmac.init, kOpaqueHmac.update,
    [](CryptoKeyedHashContext *c, uint8_t *out) { return HmacSha1_Final128(c, out); }};

TEST(Pbkdf2, GenericPathGivesTheSameKeysAsTheHmacSha1Path) {
  for (const auto &c : kRfc6070) {
    EXPECT_EQ(DeriveHex(&kOpaqueHmac, c), c.key) << c.rounds;
    Pbkdf2Case longer = c;
    // Only the length of this hex matters: 72 characters ask for 36 bytes, three 16-byte PRF
    // blocks with the last cut to 4.
    longer.key = "000000000000000000000000000000000000000000000000000000000000000000000000";
    EXPECT_EQ(DeriveHex(&kOpaqueHmac128, longer), DeriveHex(&kCryptoKeyedHashHmacSha1_128, longer))
        << c.rounds;
  }
  // Keys longer than a block are hashed first on both paths.
  Pbkdf2Case longKey{std::string(100, 'k'), "salt", 3, "0000000000000000000000000000000000000000"};
  EXPECT_EQ(DeriveHex(&kOpaqueHmac, longKey), DeriveHex(&kCryptoKeyedHashHmacSha1, longKey));
}

TEST(Pbkdf2, EmptyOutputIsASuccess) {
  // A zero-length output succeeds even with a null salt and a null output.
  EXPECT_EQ(PBKDF2(&kCryptoKeyedHashHmacSha1, 1, Bytes("p").data(), 1, nullptr, 0, nullptr, 0),
            0u);
}

TEST(Pbkdf2, WorksOverAnyKeyedHashClass) {
  // The 16-byte HMAC as PRF: each block is 16 bytes of its own MAC chain,
  // not a cut of the 20-byte derivation.
  const auto &c = kRfc6070[0];
  // 48 hex characters ask for 24 bytes: a full first block of 16 and 8 bytes of a second.
  std::string full = DeriveHex(&kCryptoKeyedHashHmacSha1_128, {c.password, c.salt, 1,
                                                               "00000000000000000000000000000000"
                                                               "0000000000000000"});
  // The first 16-byte block is the first 16 bytes of the 20-byte derivation, because the truncated
  // MAC is a prefix of the full one.
  EXPECT_EQ(full.substr(0, 32), std::string(c.key, 32));
  // Bytes 16 to 19 come from the second 16-byte block, not from the tail of the 20-byte block, so
  // they differ.
  EXPECT_NE(full.substr(32), std::string(c.key + 32, 8));
}

// ---- Pass-to-key ----------------------------------------------------------------

TEST(Pass2Key, ComputeMakesASaltWhenNoneIsGiven) {
  // Counting(0x10) yields bytes from 0x10 upward, so the made 8-byte salt is exactly 10 through
  // 17.
  auto src = rvxtest::ScopedRandomSource::Counting(0x10);
  uint8_t *salt = nullptr;
  size_t saltSize = 0;
  uint8_t *key = nullptr;
  size_t keySize = 0;
  auto pw = Bytes("password");
  ASSERT_EQ(CryptoPass2Key_Compute(&kCryptoPass2KeyPbkdf2HmacSha1, &kCryptoCipherAes256, 3,
                                   pw.data(), pw.size(), &salt, &saltSize, &key, &keySize),
            0u);
  ASSERT_EQ(saltSize, 8u);
  EXPECT_EQ(Hex(salt, saltSize), "1011121314151617");
  // AES-256 asks for a 32-byte key, which must equal PBKDF2 over the made salt.
  ASSERT_EQ(keySize, 32u);
  std::vector<uint8_t> expect(32);
  ASSERT_EQ(PBKDF2(&kCryptoKeyedHashHmacSha1, 3, pw.data(), pw.size(), salt, saltSize,
                   expect.data(), expect.size()),
            0u);
  EXPECT_EQ(Hex(key, keySize), Hex(expect));
  free(salt);
  free(key);
}

TEST(Pass2Key, ComputeKeepsTheCallersSalt) {
  // A failing random source makes any attempt to make a salt visible.
  auto fail = rvxtest::ScopedRandomSource::Failing();  // must not be asked
  auto pw = Bytes("password");
  auto given = Bytes("salt");
  uint8_t *salt = given.data();
  size_t saltSize = given.size();
  uint8_t *key = nullptr;
  size_t keySize = 0;
  ASSERT_EQ(CryptoPass2Key_Compute(&kCryptoPass2KeyPbkdf2HmacSha1, &kCryptoCipherAes128, 1,
                                   pw.data(), pw.size(), &salt, &saltSize, &key, &keySize),
            0u);
  // The caller's salt pointer is kept. It belongs to the vector, so only key is freed.
  EXPECT_EQ(salt, given.data());
  // AES-128 takes 16 bytes, the first 32 hex characters of the RFC 6070 one-round vector with the
  // same password and salt.
  EXPECT_EQ(Hex(key, keySize), std::string(kRfc6070[0].key, 32));
  EXPECT_EQ(rvxtest::ScopedRandomSource::Calls(), 0u);
  free(key);
}

TEST(Pass2Key, ComputeFailuresReleaseTheSaltItMade) {
  auto pw = Bytes("pw");
  struct Case {
    int32_t rounds;
    bool failRandom;
    CryptoResult result;
    const char *line;
  } cases[] = {
      {0, false, kCryptoFailed, "CryptoPass2Key_Compute: at least one round required (0 requested)"},
      {kCryptoPbkdf2MaxRounds + 1, false, kCryptoFailed, "at most 10000000 rounds"},
      {1, true, kCryptoRandom, "Default_GetRandomBytes: could not obtain random bytes"},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    auto src = c.failRandom ? rvxtest::ScopedRandomSource::Failing()
                            : rvxtest::ScopedRandomSource::Counting(1);
    uint8_t *salt = nullptr;
    // Junk preloads show that every failure clears salt, key and keySize.
    size_t saltSize = 77;
    uint8_t *key = reinterpret_cast<uint8_t *>(1);
    size_t keySize = 77;
    EXPECT_EQ(CryptoPass2Key_Compute(&kCryptoPass2KeyPbkdf2HmacSha1, &kCryptoCipherAes128,
                                     c.rounds, pw.data(), pw.size(), &salt, &saltSize, &key,
                                     &keySize),
              c.result)
        << c.line;
    EXPECT_EQ(salt, nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(keySize, 0u);
    EXPECT_TRUE(cap.Contains(c.line)) << c.line;
    // (The sanitizer build checks that the made salt was freed.)
  }
}

}  // namespace
