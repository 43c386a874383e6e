/*
 * Checks the AES cipher classes against published values and against themselves. Block and CBC
 * outputs are compared with FIPS-197 and SP 800-38A values, counter mode with the block cipher's
 * own output, and split or in-place calls with one whole call. Keys come from AesTestKey, so each
 * class's setupKey runs without the key operations around it. Failure paths are checked through
 * log captures and a failing random source.
 */
#include "lib/crypto/aes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/test/aesTestKey.h"
#include "lib/crypto/test/cryptoPath.h"
#include "test/support/hex.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"

namespace {

using rvxtest::FromHex;
using rvxtest::Hex;
using rvxtest::LogCapture;

using TestKey = rvxtest::AesTestKey;

// Byte i is i, so KeyOf(16) is 000102…0f, the FIPS-197 C.1 key. It is also what a counting random
// source started at 0 yields.
std::vector<uint8_t> KeyOf(size_t n) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; i++) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Byte i is seed + 31*i modulo 256, so Pattern(3, 9) is 09 28 47.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

TEST(AesPath, RunsOnThePathItClaims) { cryptotest::ExpectThePathOfThisRun(); }

TEST(Aes, ClassRecords) {
  struct Case {
    const CryptoCipher *cls;
    const char *name;
    uint32_t keySize;
  } cases[] = {{&kCryptoCipherAes128, "AES-128", 16},
               {&kCryptoCipherAes192, "AES-192", 24},
               {&kCryptoCipherAes256, "AES-256", 32}};
  for (const auto &c : cases) {
    EXPECT_STREQ(c.cls->name, c.name);
    EXPECT_EQ(c.cls->kind, kCryptoCipherSymmetric);
    EXPECT_EQ(c.cls->blockSize, 16u);
    EXPECT_EQ(c.cls->keySize, c.keySize);
    // The generic text forms apply; CBC and counter mode are the class's own.
    EXPECT_EQ(c.cls->importKey, nullptr);
    EXPECT_EQ(c.cls->exportKey, nullptr);
    EXPECT_NE(c.cls->cbcEncrypt, nullptr);
    EXPECT_NE(c.cls->ctr, nullptr);
  }
}

TEST(Aes, Fips197ExampleVectors) {
  struct Case {
    const CryptoCipher *cls;
    std::vector<uint8_t> key;
    const char *plain;
    const char *cipher;
  } cases[] = {
      // Appendix C.1 to C.3.
      {&kCryptoCipherAes128, KeyOf(16), "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {&kCryptoCipherAes192, KeyOf(24), "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {&kCryptoCipherAes256, KeyOf(32), "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
      // Appendix B.
      {&kCryptoCipherAes128, FromHex("2b7e151628aed2a6abf7158809cf4f3c"),
       "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
  };
  for (auto &c : cases) {
    TestKey key(c.cls, c.key);
    ASSERT_EQ(key.Setup(), 0u);
    auto plain = FromHex(c.plain);
    uint8_t out[16], back[16];
    ASSERT_EQ(c.cls->encryptBlock(key.get(), plain.data(), out), 0u);
    EXPECT_EQ(Hex(out, 16), c.cipher) << c.cls->name;
    ASSERT_EQ(c.cls->decryptBlock(key.get(), out, back), 0u);
    EXPECT_EQ(Hex(back, 16), c.plain) << c.cls->name;
    // In place, both ways.
    c.cls->encryptBlock(key.get(), plain.data(), plain.data());
    EXPECT_EQ(Hex(plain), c.cipher);
    c.cls->decryptBlock(key.get(), plain.data(), plain.data());
    EXPECT_EQ(Hex(plain), c.plain);
  }
}

TEST(Aes, SetupRefusesAKeyOfTheWrongSize) {
  struct Case {
    const CryptoCipher *cls;
    size_t bytes;
    const char *line;
  } cases[] = {{&kCryptoCipherAes256, 16, "can't use 128-bit key with 256-bit cipher"},
               {&kCryptoCipherAes128, 32, "can't use 256-bit key with 128-bit cipher"},
               {&kCryptoCipherAes192, 16, "can't use 128-bit key with 192-bit cipher"},
               {&kCryptoCipherAes128, 0, "can't use 0-bit key with 128-bit cipher"},
               {&kCryptoCipherAes128, 15, "can't use 120-bit key with 128-bit cipher"}};
  for (const auto &c : cases) {
    LogCapture cap;
    TestKey key(c.cls, KeyOf(c.bytes));
    // A refused key fails with kCryptoFailed, keeps state nullptr and logs one line giving both
    // sizes in bits: 15 bytes reads as 120-bit.
    EXPECT_EQ(key.Setup(), kCryptoFailed);
    EXPECT_EQ(key.get()->state, nullptr);
    ASSERT_EQ(cap.Count(), 1u);
    EXPECT_EQ(cap.Texts()[0], c.line);
  }
}

// Either setup takes the length as bytes (16, 24, 32) or as bits (128, 192, 256), and both forms
// must give byte-identical schedules. The zeroing first makes bytes the setup never writes compare
// equal. The round count is bytes/4 + 6: 16 gives 10, 24 gives 12, 32 gives 14.
TEST(Aes, KeyLengthInBytesOrBitsGivesTheSameSchedule) {
  for (uint32_t bytes : {16u, 24u, 32u}) {
    auto k = KeyOf(bytes);
    rvx::AesSchedule a, b, c, d;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    memset(&c, 0, sizeof c);
    memset(&d, 0, sizeof d);
    rvx::AES_EncryptKeySetup(k.data(), bytes, &a);
    rvx::AES_EncryptKeySetup(k.data(), bytes * 8, &b);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << bytes;
    EXPECT_EQ(a.rounds, static_cast<int>(bytes / 4 + 6));
    rvx::AES_DecryptKeySetup(k.data(), bytes, &c);
    rvx::AES_DecryptKeySetup(k.data(), bytes * 8, &d);
    EXPECT_EQ(memcmp(&c, &d, sizeof c), 0) << bytes;
  }
  // Any other length leaves the schedule untouched.
  for (uint32_t bad : {0u, 8u, 20u, 64u, 129u}) {
    rvx::AesSchedule s;
    // Filled with 0xAB so that any byte written by a refused setup shows up.
    memset(&s, 0xAB, sizeof s);
    auto k = KeyOf(32);
    rvx::AES_EncryptKeySetup(k.data(), bad, &s);
    rvx::AES_DecryptKeySetup(k.data(), bad, &s);
    const auto *p = reinterpret_cast<const uint8_t *>(&s);
    for (size_t i = 0; i < sizeof s; i++) ASSERT_EQ(p[i], 0xAB) << bad;
  }
}

// Key and IV are the SP 800-38A AES-128 CBC example's. The IV buffer ends holding the last cipher
// block, so calls chained on one buffer continue one stream. substr(96) is the last 32 hex digits,
// the fourth block.
TEST(Aes, CbcGivesTheSp80038aValuesAndChainsAcrossCalls) {
  TestKey key(&kCryptoCipherAes128, FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_EQ(key.Setup(), 0u);
  auto plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipherHex =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  auto iv0 = FromHex("000102030405060708090a0b0c0d0e0f");

  std::vector<uint8_t> out(64);
  auto iv = iv0;
  ASSERT_EQ(AESCipher_CBCEncrypt(key.get(), plain.data(), out.data(), iv.data(), 4), 0u);
  EXPECT_EQ(Hex(out), cipherHex);
  EXPECT_EQ(Hex(iv), cipherHex.substr(96));  // the last cipher block

  // One block per call with the same IV buffer: the same stream.
  std::vector<uint8_t> out2(64);
  iv = iv0;
  for (int b = 0; b < 4; b++) {
    AESCipher_CBCEncrypt(key.get(), plain.data() + 16 * b, out2.data() + 16 * b, iv.data(), 1);
  }
  EXPECT_EQ(out2, out);

  // Decryption into another buffer and in place give the same plain text.
  std::vector<uint8_t> back(64);
  iv = iv0;
  AESCipher_CBCDecrypt(key.get(), out.data(), back.data(), iv.data(), 4);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(Hex(iv), cipherHex.substr(96));
  iv = iv0;
  // Two in-place calls of two blocks each: the IV left by the first carries the chaining into the
  // second.
  for (int b = 0; b < 4; b += 2) {
    AESCipher_CBCDecrypt(key.get(), out.data() + 16 * b, out.data() + 16 * b, iv.data(), 2);
  }
  EXPECT_EQ(out, plain);

  // In-place encryption too.
  iv = iv0;
  AESCipher_CBCEncrypt(key.get(), out.data(), out.data(), iv.data(), 4);
  EXPECT_EQ(Hex(out), cipherHex);
}

class AesCtr : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(key_.Setup(), 0u); }
  // out starts as 0xCC so that a byte the call fails to write shows in the comparisons.
  std::vector<uint8_t> Ctr(uint64_t offset, const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(in.size(), 0xCC);
    AESCipher_CTR(key_.get(), offset, in.data(), out.data(), in.size());
    return out;
  }
  // Keystream of block number n, straight from the block cipher.
  std::vector<uint8_t> Keystream(uint64_t n) {
    uint8_t block[16] = {};
    // The block number goes little-endian into bytes 0 to 7, and bytes 8 to 15 stay zero, so block
    // 5 is 05 followed by fifteen zero bytes.
    for (int i = 0; i < 8; i++) block[i] = static_cast<uint8_t>(n >> (8 * i));
    std::vector<uint8_t> out(16);
    AESCipher_EncryptBlock(key_.get(), block, out.data());
    return out;
  }
  TestKey key_{&kCryptoCipherAes192, KeyOf(24)};
};

TEST_F(AesCtr, KeystreamIsTheCipherOfTheLittleEndianBlockNumber) {
  std::vector<uint8_t> zeros(48, 0);
  // Offset 16*5 = 80 starts block 5, so the 48 bytes cover blocks 5, 6 and 7. With zero input the
  // output is the keystream itself.
  auto ks = Ctr(16 * 5, zeros);
  for (uint64_t b = 0; b < 3; b++) {
    EXPECT_EQ(std::vector<uint8_t>(ks.begin() + 16 * b, ks.begin() + 16 * (b + 1)),
              Keystream(5 + b));
  }
  // The low 32 bits carry into the high 32 bits.
  uint64_t n = 0xFFFFFFFFull;
  // The first block here is number 0xFFFFFFFF and the next is 0x100000000, where the carry must
  // reach the high half.
  ks = Ctr(16 * n, zeros);
  EXPECT_EQ(std::vector<uint8_t>(ks.begin() + 16, ks.begin() + 32), Keystream(n + 1));
  EXPECT_EQ(std::vector<uint8_t>(ks.begin() + 32, ks.end()), Keystream(n + 2));
}

TEST_F(AesCtr, AnySplitGivesTheBytesOfOneCall) {
  auto data = Pattern(100, 9);
  struct Case {
    uint64_t offset;
    std::vector<size_t> pieces;
  } cases[] = {
      {0, {32}},          {0, {16, 16}},     {5, {11, 19}}, {5, {30}},
      {3, {1, 1, 1, 40}}, {15, {1, 16, 17}}, {17, {0, 50, 0, 13}},
      {0xFFFFFFFFull * 16 + 7, {9, 16, 30}},
  };
  // The pieces start at and cross block edges in several ways. {5, {11, 19}} ends its first piece
  // exactly at 16. {15, {1, 16, 17}} finishes block 0 with one byte, then runs aligned. The last
  // case starts 7 bytes into block 0xFFFFFFFF and crosses into block 0x100000000.
  for (const auto &c : cases) {
    size_t total = 0;
    for (size_t p : c.pieces) total += p;
    std::vector<uint8_t> in(data.begin(), data.begin() + static_cast<long>(total));
    auto whole = Ctr(c.offset, in);
    std::vector<uint8_t> pieced(total, 0xCC);
    size_t at = 0;
    for (size_t p : c.pieces) {
      AESCipher_CTR(key_.get(), c.offset + at, in.data() + at, pieced.data() + at, p);
      at += p;
    }
    EXPECT_EQ(pieced, whole) << c.offset;
    // The same call decrypts.
    EXPECT_EQ(Ctr(c.offset, whole), in) << c.offset;
  }
}

TEST_F(AesCtr, LengthZeroChangesNothing) {
  for (uint64_t offset : {0ull, 5ull, 16ull, 31ull}) {
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[4] = {9, 9, 9, 9};
    // out must keep its 09 bytes at every offset, aligned or not.
    AESCipher_CTR(key_.get(), offset, in, out, 0);
    EXPECT_EQ(Hex(out, 4), "09090909") << offset;
  }
}

TEST_F(AesCtr, InPlace) {
  auto data = Pattern(37, 1);
  auto expect = Ctr(9, data);
  AESCipher_CTR(key_.get(), 9, data.data(), data.data(), data.size());
  EXPECT_EQ(data, expect);
}

TEST(Aes, GenerateKeyTakesItsBytesFromTheRandomSource) {
  for (const CryptoCipher *cls : {&kCryptoCipherAes128, &kCryptoCipherAes256}) {
    // A counting source from 0 makes the generated bytes 00 01 02 …, so each key must equal
    // KeyOf(size).
    auto src = rvxtest::ScopedRandomSource::Counting(0);
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(cls->generateKey(cls, &bytes, &size), 0u);
    ASSERT_EQ(size, cls->keySize);
    EXPECT_EQ(Hex(bytes, size), Hex(KeyOf(size)));
    free(bytes);
  }
  LogCapture cap;
  auto fail = rvxtest::ScopedRandomSource::Failing();
  // bytes and size are preset to a non-null marker and 9, so that resetting them to nullptr and 0
  // on failure is visible. The marker is never dereferenced.
  uint8_t *bytes = reinterpret_cast<uint8_t *>(1);
  uint32_t size = 9;
  EXPECT_EQ(AESCipher_GenerateKey(&kCryptoCipherAes192, &bytes, &size), kCryptoRandom);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  // The expected line is the one Default_GetRandomBytes logs when it gets no bytes.
  EXPECT_TRUE(cap.Contains("Default_GetRandomBytes: could not obtain random bytes"));
}

TEST(Aes, CleanupWipesAndForgetsTheState) {
  TestKey key(&kCryptoCipherAes128, KeyOf(16));
  ASSERT_EQ(key.Setup(), 0u);
  EXPECT_NE(key.get()->state, nullptr);
  // Cleanup must set state back to nullptr. The AesTestKey destructor calls it again on the same
  // key.
  AESCipher_Cleanup(key.get());
  EXPECT_EQ(key.get()->state, nullptr);
  AESCipher_Cleanup(key.get());  // a key without state is left alone
}

}  // namespace
