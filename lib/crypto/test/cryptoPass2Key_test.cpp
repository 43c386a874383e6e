/*
 * Checks CryptoPass2Key_MakeKey, which derives a key from a password and returns it with the salt
 * it used. The first test lets the function make a salt from a counting random source, then
 * recomputes the key with PBKDF2 under that salt and compares the bytes. The second test uses a
 * cipher class whose set-up always fails. It checks that every output is reset and that a salt the
 * function made is released, while a salt the caller passed in is left in place.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"
#include "test/support/hex.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"

namespace {

using rvxtest::Bytes;
using rvxtest::Hex;

TEST(Pass2KeyMakeKey, KeyHoldsTheDerivedBytesUnderAFreshSalt) {
  auto src = rvxtest::ScopedRandomSource::Counting(0xA0);
  auto pw = Bytes("correct horse");
  uint8_t *salt = nullptr;
  size_t saltSize = 0;
  CryptoKey *key = nullptr;
  // No salt is passed in, so the function makes one; the key is derived with 10 rounds of
  // PBKDF2-HMAC-SHA1 and sized for AES-192.
  ASSERT_EQ(CryptoPass2Key_MakeKey(&kCryptoPass2KeyPbkdf2HmacSha1, &kCryptoCipherAes192, 10,
                                   pw.data(), pw.size(), &salt, &saltSize, &key),
            0u);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->cipher, &kCryptoCipherAes192);
  // The key is as long as the cipher's key size: 24 bytes for AES-192.
  ASSERT_EQ(key->size, 24u);
  // The salt is 8 bytes taken from the counting source, so it runs from 0xA0 up through 0xA7.
  ASSERT_EQ(Hex(salt, saltSize), "a0a1a2a3a4a5a6a7");
  std::vector<uint8_t> expect(24);
  // An independent PBKDF2 call with the same password, rounds and salt must give exactly the bytes
  // stored in the key.
  ASSERT_EQ(PBKDF2(&kCryptoKeyedHashHmacSha1, 10, pw.data(), pw.size(), salt, saltSize,
                   expect.data(), expect.size()),
            0u);
  EXPECT_EQ(Hex(key->bytes, key->size), Hex(expect));
  EXPECT_NE(key->state, nullptr);  // set up by the class
  CryptoKey_Free(key);
  free(salt);
}

TEST(Pass2KeyMakeKey, FailuresReleaseTheSaltItMade) {
  // A class whose set-up refuses every key: the derivation succeeds, the
  // key can't be made, and the salt made for it must not leak.
  static const CryptoCipher kRefusing = {
      "refusing", kCryptoCipherSymmetric, 16, 16,
      [](CryptoKey *) -> CryptoResult { return kCryptoFailed; },
      nullptr, [](CryptoKey *) {}, nullptr, nullptr};
  auto src = rvxtest::ScopedRandomSource::Counting(1);
  auto pw = Bytes("pw");
  // Both round counts must end in kCryptoFailed with every output cleared.
  for (int32_t rounds : {0, 1}) {
    rvxtest::LogCapture cap;
    uint8_t *salt = nullptr;
    // The size and key start as non-zero and non-null values, so the checks below show that the
    // failing call reset them itself.
    size_t saltSize = 5;
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(CryptoPass2Key_MakeKey(&kCryptoPass2KeyPbkdf2HmacSha1, &kRefusing, rounds,
                                     pw.data(), pw.size(), &salt, &saltSize, &key),
              kCryptoFailed)
        << rounds;
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(salt, nullptr);
    EXPECT_EQ(saltSize, 0u);
  }
  // A caller's salt stays the caller's.
  auto given = Bytes("12345678");
  // The salt points at the caller's own vector, so the function must use it as it is and must
  // neither free it nor replace it when the key can't be made.
  uint8_t *salt = given.data();
  size_t saltSize = given.size();
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoPass2Key_MakeKey(&kCryptoPass2KeyPbkdf2HmacSha1, &kRefusing, 1, pw.data(),
                                   pw.size(), &salt, &saltSize, &key),
            kCryptoFailed);
  EXPECT_EQ(salt, given.data());
  EXPECT_EQ(saltSize, 8u);
}

}  // namespace
