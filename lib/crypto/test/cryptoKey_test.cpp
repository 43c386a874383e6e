/*
 * Tests the AES key layer: result-code texts, cipher lookup by name, key reference counting,
 * creation and generation, single-block and CBC encryption, padded encryption, sealing with a
 * keyed hash, and text export and import. Keys come from MakeKey or CryptoKey_Generate and are
 * usually owned by a KeyHolder for the test's scope. ScopedRandomSource swaps in a counting or a
 * failing random source for as long as it lives, which makes generated keys and IVs predictable or
 * forces the random-failure paths. LogCapture collects the log lines written while it lives, so
 * each error path is checked for its exact message as well as its result code.
 */
#include "lib/crypto/cryptoKey.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/test/cryptoTestHolders.h"
#include "test/support/hex.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"

namespace {

using rvxtest::Bytes;
using rvxtest::FromHex;
using rvxtest::Hex;
using rvxtest::LogCapture;
using rvxtest::ScopedRandomSource;

using rvxtest::KeyHolder;

// Thin wrapper over the test helper that builds a key of the given class from raw bytes; callers
// either wrap the result in a KeyHolder or free it themselves.
CryptoKey *MakeKey(const CryptoCipher *cipher, const std::vector<uint8_t> &bytes) {
  return rvxtest::MakeCipherKey(cipher, bytes);
}

// Sixteen-byte AES-128 key, shared by most tests and also the key of the FIPS-197 single-block
// check below.
const std::vector<uint8_t> kKey128 = FromHex("000102030405060708090a0b0c0d0e0f");

// AES-128 with its CBC operations removed, so the key layer builds CBC from
// single blocks.
const CryptoCipher kAes128BlockCbc = [] {
  // Copies every field of the real AES-128 class and clears only the two CBC hooks, so block size,
  // key size and the block function stay the same.
  CryptoCipher c = kCryptoCipherAes128;
  c.cbcEncrypt = nullptr;
  c.cbcDecrypt = nullptr;
  return c;
}();

// Seals data with the given keyed-hash class (HMAC-SHA1 unless told otherwise), copies the output
// into a vector and frees the buffer with free(), since the call hands its output back in a
// caller-owned allocation.
std::vector<uint8_t> Seal(const CryptoKey *key, const std::vector<uint8_t> &data,
                          const CryptoKeyedHashClass *mac = &kCryptoKeyedHashHmacSha1) {
  uint8_t *out = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(CryptoKey_EncryptWithMAC(key, mac, data.data(), static_cast<uint32_t>(data.size()),
                                     &out, &size),
            0u);
  std::vector<uint8_t> v(out, out + size);
  free(out);
  return v;
}

// ---- Result texts ------------------------------------------------------------------

TEST(CryptoMsg, EveryCodeHasItsTextAndIdentifier) {
  // One row per result code: the message identifier and the text that both Crypto_MsgError and
  // Crypto_ErrorString must produce.
  struct Case {
    CryptoResult code;
    const char *id;
    const char *text;
  } cases[] = {
      {0, "msg.crypto.success", "The operation completed successfully"},
      {1, "msg.crypto.failed", "Cryptographic operation failed"},
      {2, "msg.crypto.algorithm", "The specified algorithm is unknown"},
      {3, "msg.crypto.buffer", "Input or output buffer invalid size"},
      {4, "msg.crypto.invalid", "Invalid operation"},
      {5, "msg.crypto.random", "I/O error obtaining random bytes"},
      {6, "msg.crypto.mem", "Memory exhausted"},
      {7, "msg.crypto.password", "Password required for operation"},
      {8, "msg.crypto.badPass", "Wrong password supplied"},
      {9, "msg.crypto.io", "I/O error"},
      {10, "msg.crypto.unknown", "Unknown error"},
      {11, "msg.crypto.name", "Name not found in dictionary"},
      {12, "msg.crypto.noCrypto", "Cryptography not supported"},
      {13, "msg.crypto.crypto.unknown", "Unknown cryptographic error"},
      {0xFFFFFFFF, "msg.crypto.crypto.unknown", "Unknown cryptographic error"},
  };
  // Codes past the known range, such as 13 and 0xFFFFFFFF, must fall back to the same
  // unknown-crypto identifier and text rather than reading past the table.
  for (const Case &c : cases) {
    // The full message is the fixed marker prefix, then the identifier, a closing parenthesis, and
    // the plain text, with no separators between them.
    EXPECT_EQ(std::string(Crypto_MsgError(c.code)),
              std::string("@&!*@*@(") + c.id + ")" + c.text)
        << c.code;
    EXPECT_STREQ(Crypto_ErrorString(c.code), c.text) << c.code;
  }
}

// ---- Cipher classes ------------------------------------------------------------------

TEST(CryptoCipher, FromStringIsExactAndCaseSensitive) {
  // Starts from a non-null pointer so the first check can show that a failed lookup writes nullptr
  // instead of leaving the old value.
  const CryptoCipher *c = &kCryptoCipherAes128;
  EXPECT_EQ(CryptoCipher_FromString("aes-128", &c), kCryptoAlgorithm);
  EXPECT_EQ(c, nullptr);
  // A trailing space and an empty string both fail, so the match is exact and the name is not
  // trimmed.
  EXPECT_EQ(CryptoCipher_FromString("AES-128 ", &c), kCryptoAlgorithm);
  EXPECT_EQ(CryptoCipher_FromString("", &c), kCryptoAlgorithm);
  ASSERT_EQ(CryptoCipher_FromString("AES-256", &c), 0u);
  EXPECT_EQ(c->keySize, 32u);
  EXPECT_EQ(c->blockSize, 16u);
  // Table order: AES-128, AES-192, AES-256, end.
  EXPECT_STREQ(kCryptoCipherTable[0]->name, "AES-128");
  EXPECT_STREQ(kCryptoCipherTable[1]->name, "AES-192");
  EXPECT_STREQ(kCryptoCipherTable[2]->name, "AES-256");
  // The table ends with a null entry, which is what a caller walking it stops on.
  EXPECT_EQ(kCryptoCipherTable[3], nullptr);
  EXPECT_STREQ(kCryptoDefaultCipherName, "AES-128");
}

// ---- Keys -------------------------------------------------------------------------------

TEST(CryptoKey, ReferencesKeepTheKeyUntilTheLastFree) {
  CryptoKey *key = MakeKey(&kCryptoCipherAes128, kKey128);
  ASSERT_NE(key, nullptr);
  // A new key starts with one reference; CryptoKey_Ref raises it to two and returns the same
  // pointer, so the first Free only drops it back to one.
  EXPECT_EQ(key->refCount.load(), 1);
  EXPECT_EQ(CryptoKey_Ref(key), key);
  CryptoKey_Free(key);
  // Still usable after the first of two frees.
  uint8_t block[16] = {};
  EXPECT_EQ(CryptoKey_EncryptBlock(key, block, block, 16), 0u);
  EXPECT_EQ(key->refCount.load(), 1);
  // Freeing null is accepted as a no-op.
  CryptoKey_Free(key);  // the sanitizer build checks that this one freed it
  CryptoKey_Free(nullptr);
}

TEST(CryptoKey, CreateRefusesASizeTheClassCannotUse) {
  LogCapture cap;
  // Sentinel non-null pointer: a failure must overwrite it with nullptr, proving the output is
  // always set.
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CryptoKey_Create(&kCryptoCipherAes192, kKey128.data(), 16, &key), kCryptoFailed);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(cap.Contains("can't use 128-bit key with 192-bit cipher"));
  // A null key with size 0 is refused as well, since 0 never matches a class key size.
  EXPECT_EQ(CryptoKey_Create(&kCryptoCipherAes128, nullptr, 0, &key), kCryptoFailed);
  EXPECT_EQ(key, nullptr);
}

TEST(CryptoKey, GenerateMakesKeysOfTheClassSizeFromTheRandomSource) {
  for (const CryptoCipher *c : {&kCryptoCipherAes128, &kCryptoCipherAes192,
                                &kCryptoCipherAes256}) {
    // The counting source yields 0x40, 0x41, and so on, so a 32-byte AES-256 key must end with
    // 0x40 + 31 = 0x5F, which shows the key took exactly keySize bytes from the source in order.
    auto src = ScopedRandomSource::Counting(0x40);
    KeyHolder key;
    ASSERT_EQ(CryptoKey_Generate(c, &key.key), 0u);
    ASSERT_EQ(key->size, c->keySize);
    EXPECT_EQ(key->cipher, c);
    EXPECT_EQ(key->bytes[0], 0x40);
    EXPECT_EQ(key->bytes[c->keySize - 1], 0x40 + c->keySize - 1);
  }
  LogCapture cap;
  // With the random source failing, generation returns the random-error code, clears the output,
  // and names the cipher in its log line.
  auto failing = ScopedRandomSource::Failing();
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CryptoKey_Generate(&kCryptoCipherAes256, &key), kCryptoRandom);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(cap.Contains("CryptoKey_Generate: generation of AES-256 key failed"));
}

TEST(CryptoKey, EncryptBlockChecksTheSizeAndGivesTheFips197Value) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  auto block = FromHex("00112233445566778899aabbccddeeff");
  // Size 0 is accepted even with null buffers; any other size must equal the 16-byte block, so 15
  // gives a buffer error.
  EXPECT_EQ(CryptoKey_EncryptBlock(key.get(), nullptr, nullptr, 0), 0u);
  EXPECT_EQ(CryptoKey_EncryptBlock(key.get(), block.data(), block.data(), 15), kCryptoBuffer);
  EXPECT_EQ(CryptoKey_EncryptBlock(key.get(), block.data(), block.data(), 16), 0u);
  // Expected cipher block for this key and plaintext from the FIPS-197 AES-128 example.
  EXPECT_EQ(Hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// ---- CBC -----------------------------------------------------------------------------------

// The class's own CBC and CBC built from blocks must agree.
class CryptoKeyCbc : public ::testing::TestWithParam<const CryptoCipher *> {};

TEST_P(CryptoKeyCbc, ChainsAcrossCallsAndWorksInPlace) {
  // NIST SP 800-38A F.2.1, first two blocks.
  auto iv = FromHex("000102030405060708090a0b0c0d0e0f");
  // Two 16-byte blocks of the SP 800-38A CBC vector; the key is the AES-128 key from that vector,
  // not kKey128.
  auto plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  KeyHolder nist(MakeKey(GetParam(), FromHex("2b7e151628aed2a6abf7158809cf4f3c")));
  std::vector<uint8_t> one(32), split(32);
  auto iv1 = iv, iv2 = iv;
  // Encrypting all 32 bytes at once is the reference the split run must match.
  ASSERT_EQ(CryptoKey_CBCEncrypt(nist.get(), iv1.data(), 16, plain.data(), one.data(), 32), 0u);
  EXPECT_EQ(Hex(one),
            "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  ASSERT_EQ(CryptoKey_CBCEncrypt(nist.get(), iv2.data(), 16, plain.data(), split.data(), 16), 0u);
  // The second call starts from iv2 as the first call left it, holding the first cipher block, so
  // chaining carries across calls exactly as within one call.
  ASSERT_EQ(CryptoKey_CBCEncrypt(nist.get(), iv2.data(), 16, plain.data() + 16,
                                 split.data() + 16, 16),
            0u);
  EXPECT_EQ(one, split);
  // The IV ends holding the last cipher block.
  EXPECT_EQ(iv1, std::vector<uint8_t>(one.begin() + 16, one.end()));
  EXPECT_EQ(iv1, iv2);

  // In place, in two calls.
  auto buf = one;
  auto iv3 = iv;
  // Decrypting in place in two 16-byte calls must still chain correctly, which requires each
  // cipher block to be saved as the next IV before its plain text overwrites it.
  ASSERT_EQ(CryptoKey_CBCDecrypt(nist.get(), iv3.data(), 16, buf.data(), buf.data(), 16), 0u);
  ASSERT_EQ(CryptoKey_CBCDecrypt(nist.get(), iv3.data(), 16, buf.data() + 16, buf.data() + 16,
                                 16),
            0u);
  EXPECT_EQ(buf, plain);
  // After decryption the IV also holds the last cipher block, matching the state the encrypt side
  // ended in.
  EXPECT_EQ(iv3, iv1);
}

TEST_P(CryptoKeyCbc, SizeErrorsAreLoggedAndWipeTheOutput) {
  KeyHolder key(MakeKey(GetParam(), kKey128));
  std::vector<uint8_t> iv(16), in(32, 0x11), out(32, 0xAA);
  LogCapture cap;
  // An 8-byte IV for a 16-byte block is refused before any work; the output is zeroed, not left at
  // its 0xAA fill.
  EXPECT_EQ(CryptoKey_CBCEncrypt(key.get(), iv.data(), 8, in.data(), out.data(), 32),
            kCryptoBuffer);
  EXPECT_EQ(out, std::vector<uint8_t>(32, 0));
  EXPECT_TRUE(cap.Contains("CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 8)"));
  out.assign(32, 0xAA);
  // 31 bytes is not a whole number of blocks; only those 31 output bytes are checked as wiped,
  // since that is the size given.
  EXPECT_EQ(CryptoKey_CBCDecrypt(key.get(), iv.data(), 16, in.data(), out.data(), 31),
            kCryptoBuffer);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 31), std::vector<uint8_t>(31, 0));
  EXPECT_TRUE(cap.Contains(
      "CryptoKey_CBCDecrypt: text size (31 bytes) not a multiple of block size (16 bytes)"));
  EXPECT_EQ(CryptoKey_CBCDecrypt(key.get(), iv.data(), 17, in.data(), out.data(), 16),
            kCryptoBuffer);
  EXPECT_TRUE(cap.Contains("CryptoKey_CBCDecrypt: wrong IV size (expected 16 bytes, got 17)"));
  // Size 0 does nothing.
  EXPECT_EQ(CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(iv, std::vector<uint8_t>(16, 0));
}

// Runs every CBC test against the class's own CBC hooks and against the copy without them, so both
// paths are held to the same vectors and errors.
INSTANTIATE_TEST_SUITE_P(ClassAndBlockCbc, CryptoKeyCbc,
                         ::testing::Values(&kCryptoCipherAes128, &kAes128BlockCbc));

TEST(CryptoKey, OperationsRefuseAKeyOfAnotherKind) {
  CryptoCipher odd = kCryptoCipherAes128;
  // A class kind other than the one the operations expect makes CBC and sealing answer the
  // invalid-operation code; sealing also clears its output pointer and size.
  odd.kind = 1;
  KeyHolder key(MakeKey(&odd, kKey128));
  std::vector<uint8_t> iv(16), buf(16);
  EXPECT_EQ(CryptoKey_CBCEncrypt(key.get(), iv.data(), 16, buf.data(), buf.data(), 16),
            kCryptoInvalid);
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  uint32_t size = 7;
  EXPECT_EQ(CryptoKey_EncryptWithMAC(key.get(), &kCryptoKeyedHashHmacSha1, buf.data(), 16, &out,
                                     &size),
            kCryptoInvalid);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
}

// ---- Padding ------------------------------------------------------------------------------

TEST(CryptoPadding, RoundTripsEverySizeAroundABlock) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  const auto iv = FromHex("f0e0d0c0b0a090807060504030201000");
  // Sizes on both sides of one and two block boundaries, plus 0 and a multi-block size.
  for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    std::vector<uint8_t> plain(n);
    for (uint32_t i = 0; i < n; i++) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    // Padding always adds 1 to 16 bytes: n = 0 gives 16, n = 15 gives 16, n = 16 gives 32, n = 17
    // gives 32, n = 100 gives 112.
    uint32_t padded = 16 * ((n + 16) / 16);
    std::vector<uint8_t> cipher(padded);
    auto ivIn = iv;
    ASSERT_EQ(EncryptWithPadding(key.get(), ivIn.data(), 16, plain.data(), n, cipher.data(),
                                 padded),
              0u)
        << n;
    // EncryptWithPadding works on its own IV copy, so the caller can reuse the same IV for
    // decryption.
    EXPECT_EQ(ivIn, iv) << "the caller's IV must not change";
    // The last block decrypts to the data's tail and pad bytes of value p.
    std::vector<uint8_t> raw(padded);
    auto ivRaw = iv;
    ASSERT_EQ(CryptoKey_CBCDecrypt(key.get(), ivRaw.data(), 16, cipher.data(), raw.data(),
                                   padded),
              0u);
    // Each pad byte holds the pad count: for n = 100 the last 12 bytes are 0x0C, and for n = 16 a
    // whole extra block of 0x10 is added.
    uint8_t p = static_cast<uint8_t>(padded - n);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + n, raw.end()), std::vector<uint8_t>(p, p)) << n;

    std::vector<uint8_t> back(padded, 0xEE);
    uint32_t backSize = padded;
    // backSize goes in as the output buffer size and comes back as the unpadded data size.
    ASSERT_EQ(DecryptWithPadding(key.get(), iv.data(), 16, cipher.data(), padded, back.data(),
                                 &backSize),
              0u);
    EXPECT_EQ(backSize, n);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + n), plain);
    // The pad bytes left in the output are wiped.
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + n, back.end()), std::vector<uint8_t>(p, 0));
  }
}

TEST(CryptoPadding, EncryptRefusesAWrongCipherSizeEvenWhenThePaddedSizeWouldWrap) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  std::vector<uint8_t> iv(16), plain(16, 1), cipher(48, 0xAA);
  LogCapture cap;
  // 16 bytes of plain text need 32 of output, so a 16-byte output is refused and wiped.
  EXPECT_EQ(EncryptWithPadding(key.get(), iv.data(), 16, plain.data(), 16, cipher.data(), 16),
            kCryptoFailed);
  EXPECT_EQ(std::vector<uint8_t>(cipher.begin(), cipher.begin() + 16),
            std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(cap.Contains(
      "EncryptWithPadding: cipherTextSize (16 bytes) incorrect for plainTextSize (16 bytes)"));
  // 0xFFFFFFF8 + 16 wraps in 32 bits to a padded size of 0: a 0-byte output
  // must not be taken as right (it would write 4 GB into it).
  cap.Clear();
  // With 0xFFFFFFF8 the sum n + 16 wraps to 8, and 16 * (8 / 16) is 0, so a naive check would
  // accept the 0-byte output; the size check must notice the wrap.
  EXPECT_EQ(EncryptWithPadding(key.get(), iv.data(), 16, plain.data(), 0xFFFFFFF8u,
                               cipher.data(), 0),
            kCryptoFailed);
  EXPECT_TRUE(cap.Contains("cipherTextSize (0 bytes) incorrect for plainTextSize (4294967288"));
}

// Cipher text whose last plain block is the given 16 bytes.
std::vector<uint8_t> CipherOfBlock(const CryptoKey *key, const std::vector<uint8_t> &iv,
                                   const std::vector<uint8_t> &block) {
  // Encrypts one block under a copy of the IV, so the caller's IV stays unchanged for the
  // decryption that follows.
  std::vector<uint8_t> out(16);
  auto v = iv;
  EXPECT_EQ(CryptoKey_CBCEncrypt(key, v.data(), 16, block.data(), out.data(), 16), 0u);
  return out;
}

TEST(CryptoPadding, DecryptChecksSizesAndEveryPadByte) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  std::vector<uint8_t> iv(16, 0x5A);
  struct Case {
    const char *lastBlockHex;  // the plain block before unpadding
    const char *line;
  } cases[] = {
      {"0102030405060708090a0b0c0d0e0f00", "DecryptWithPadding: bad number of pad bytes (0)"},
      {"0102030405060708090a0b0c0d0e0f11", "DecryptWithPadding: bad number of pad bytes (17)"},
      {"0102030405060708090a0b0c0d030302", "DecryptWithPadding: padding fails to verify"},
      {"0102030405060708090a0b0c0d020303", "DecryptWithPadding: padding fails to verify"},
      {"10101010101010101010101010101011", "DecryptWithPadding: bad number of pad bytes (17)"},
      {"0f101010101010101010101010101010", "DecryptWithPadding: padding fails to verify"},
  };
  for (const Case &c : cases) {
    auto cipher = CipherOfBlock(key.get(), iv, FromHex(c.lastBlockHex));
    std::vector<uint8_t> out(16, 0xEE);
    uint32_t size = 16;
    LogCapture cap;
    EXPECT_EQ(DecryptWithPadding(key.get(), iv.data(), 16, cipher.data(), 16, out.data(), &size),
              kCryptoFailed)
        << c.lastBlockHex;
    EXPECT_TRUE(cap.Contains(c.line)) << c.lastBlockHex;
    // On any pad failure the reported size is 0 and the whole output is zeroed.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0)) << "output must be wiped";
  }
  // A full block of 16s is the pad of data that ended on a block boundary.
  auto cipher = CipherOfBlock(key.get(), iv, std::vector<uint8_t>(16, 16));
  std::vector<uint8_t> out(16);
  uint32_t size = 16;
  EXPECT_EQ(DecryptWithPadding(key.get(), iv.data(), 16, cipher.data(), 16, out.data(), &size),
            0u);
  EXPECT_EQ(size, 0u);

  LogCapture cap;
  size = 32;
  // A size of 0 is reported as null ciphertext even though the pointer itself is not null.
  EXPECT_EQ(DecryptWithPadding(key.get(), iv.data(), 16, cipher.data(), 0, out.data(), &size),
            kCryptoBuffer);
  EXPECT_TRUE(cap.Contains("DecryptWithPadding: null ciphertext"));
  size = 32;
  EXPECT_EQ(DecryptWithPadding(key.get(), iv.data(), 16, cipher.data(), 15, out.data(), &size),
            kCryptoBuffer);
  EXPECT_TRUE(cap.Contains(
      "DecryptWithPadding: ciphertext (15 bytes) not a multiple of block size (16 bytes)"));
  // The output capacity given in size must hold at least the full cipher text, even though the
  // data after unpadding is smaller.
  size = 8;
  EXPECT_EQ(DecryptWithPadding(key.get(), iv.data(), 16, cipher.data(), 16, out.data(), &size),
            kCryptoBuffer);
  EXPECT_TRUE(cap.Contains("DecryptWithPadding: plainTextSize (8 bytes) < cipherTextSize (16 bytes)"));
}

// ---- Encrypt with MAC ---------------------------------------------------------------

TEST(CryptoSeal, LayoutIsIvCipherTextAndMacOfThePlainData) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  struct Case {
    uint32_t size;
    uint32_t sealed;
  } cases[] = {{0, 52}, {15, 52}, {16, 68}, {17, 68}, {33, 84}};
  for (const Case &c : cases) {
    std::vector<uint8_t> data(c.size, 0x33);
    // The counting source makes the IV the 16 bytes 0x80 to 0x8F, so the layout can be checked
    // byte by byte.
    auto src = ScopedRandomSource::Counting(0x80);
    auto sealed = Seal(key.get(), data);
    ASSERT_EQ(sealed.size(), c.sealed) << c.size;
    std::vector<uint8_t> iv(sealed.begin(), sealed.begin() + 16);
    EXPECT_EQ(Hex(iv), "808182838485868788898a8b8c8d8e8f");
    // Removing the 16-byte IV and the 20-byte MAC leaves the padded cipher text length.
    uint32_t padded = c.sealed - 36;
    std::vector<uint8_t> expect(padded);
    ASSERT_EQ(EncryptWithPadding(key.get(), iv.data(), 16, data.data(), c.size, expect.data(),
                                 padded),
              0u);
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 16, sealed.begin() + 16 + padded), expect);
    uint8_t mac[20];
    // The MAC uses the cipher key's own bytes as its key and covers the unpadded plain data, not
    // the cipher text.
    ASSERT_EQ(CryptoKeyedHash_ComputeBuffer(&kCryptoKeyedHashHmacSha1, kKey128.data(), 16,
                                            data.data(), data.size(), mac, 20),
              0u);
    EXPECT_EQ(Hex(sealed.data() + 16 + padded, 20), Hex(mac, 20));

    uint8_t *out = nullptr;
    uint32_t outSize = 0;
    ASSERT_EQ(CryptoKey_DecryptWithMAC(key.get(), &kCryptoKeyedHashHmacSha1, sealed.data(),
                                       static_cast<uint32_t>(sealed.size()), &out, &outSize),
              0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + outSize), data);
    free(out);
  }
}

TEST(CryptoSeal, ShortInputIsRefusedWithTheMinimum) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  // 51 bytes is one short of the smallest seal, which is 16 IV bytes, one 16-byte block and a
  // 20-byte MAC.
  std::vector<uint8_t> in(51);
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  uint32_t size = 9;
  LogCapture cap;
  EXPECT_EQ(CryptoKey_DecryptWithMAC(key.get(), &kCryptoKeyedHashHmacSha1, in.data(), 51, &out,
                                     &size),
            kCryptoFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(cap.Contains(
      "SymmetricDecryptWithMAC: inputSize (51 bytes) less than minimum (52 bytes)"));
}

// A bad MAC, a bad pad (even under a MAC that matches the decrypted bytes)
// and a wrong key must be indistinguishable: same result, same single line.
TEST(CryptoSeal, BadMacBadPadAndWrongKeyLookTheSame) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  KeyHolder other(MakeKey(&kCryptoCipherAes128, FromHex("ffeeddccbbaa99887766554433221100")));
  const auto data = Bytes("sixteen byte msg and some more");
  auto good = Seal(key.get(), data);

  auto badMac = good;
  // Flipping one bit of the last MAC byte leaves the cipher text intact, so only the MAC check can
  // fail.
  badMac.back() ^= 0x01;

  // IV, one block whose pad is 03 03 02, and the MAC of that whole block.
  std::vector<uint8_t> iv(16, 0x21);
  // A block whose pad (03 03 02) is invalid; its MAC is computed over the whole block, pad
  // included, so a check of the raw decrypted bytes would pass.
  auto block = FromHex("41424344454647484950515253030302");
  auto cipher = CipherOfBlock(key.get(), iv, block);
  uint8_t mac[20];
  ASSERT_EQ(CryptoKeyedHash_ComputeBuffer(&kCryptoKeyedHashHmacSha1, kKey128.data(), 16,
                                          block.data(), block.size(), mac, 20),
            0u);
  std::vector<uint8_t> badPad = iv;
  badPad.insert(badPad.end(), cipher.begin(), cipher.end());
  badPad.insert(badPad.end(), mac, mac + 20);
  auto badPadBadMac = badPad;
  badPadBadMac.back() ^= 0x80;

  struct Case {
    const char *what;
    const CryptoKey *key;
    const std::vector<uint8_t> *sealed;
  } cases[] = {{"bad MAC", key.get(), &badMac},
               {"bad pad, MAC of the block", key.get(), &badPad},
               {"bad pad and MAC", key.get(), &badPadBadMac},
               {"wrong key", other.get(), &good}};
  for (const Case &c : cases) {
    LogCapture cap;
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 5;
    EXPECT_EQ(CryptoKey_DecryptWithMAC(c.key, &kCryptoKeyedHashHmacSha1, c.sealed->data(),
                                       static_cast<uint32_t>(c.sealed->size()), &out, &size),
              kCryptoFailed)
        << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_EQ(size, 0u) << c.what;
    // Each case must give exactly one log line with the same text, so the log does not reveal
    // whether the pad or the MAC failed.
    EXPECT_EQ(cap.Texts(),
              std::vector<std::string>{"SymmetricDecryptWithMAC: MAC verification failed"})
        << c.what;
  }
}

TEST(CryptoSeal, TheShortMacClassSealsAndOpens) {
  KeyHolder key(MakeKey(&kCryptoCipherAes256, std::vector<uint8_t>(32, 0x42)));
  // The 128-bit MAC class gives a 16-byte MAC, so "abc" seals to a 16-byte IV, one padded block
  // and the MAC: 48 bytes.
  auto sealed = Seal(key.get(), Bytes("abc"), &kCryptoKeyedHashHmacSha1_128);
  EXPECT_EQ(sealed.size(), 16u + 16u + 16u);
  uint8_t *out = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(CryptoKey_DecryptWithMAC(key.get(), &kCryptoKeyedHashHmacSha1_128, sealed.data(),
                                     static_cast<uint32_t>(sealed.size()), &out, &size),
            0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), "abc");
  free(out);
  // Opened with the long MAC class it is too short / wrong.
  EXPECT_EQ(CryptoKey_DecryptWithMAC(key.get(), &kCryptoKeyedHashHmacSha1, sealed.data(),
                                     static_cast<uint32_t>(sealed.size()), &out, &size),
            kCryptoFailed);
}

TEST(CryptoSeal, RandomFailureLeavesNoOutput) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  auto failing = ScopedRandomSource::Failing();
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  uint32_t size = 3;
  // When the IV cannot be drawn, sealing returns the random error and clears both the output
  // pointer and the size.
  EXPECT_EQ(CryptoKey_EncryptWithMAC(key.get(), &kCryptoKeyedHashHmacSha1,
                                     reinterpret_cast<const uint8_t *>("x"), 1, &out, &size),
            kCryptoRandom);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
}

// ---- Export and import ------------------------------------------------------------

std::string Export(const CryptoKey *key, const char *password) {
  char *text = nullptr;
  uint32_t length = 0;
  // The returned length must equal strlen, so the text is NUL-terminated and the length excludes
  // the terminator; the caller frees it.
  EXPECT_EQ(CryptoKey_Export(key, password, &text, &length), 0u);
  std::string s(text, length);
  EXPECT_EQ(strlen(text), length);
  free(text);
  return s;
}

TEST(CryptoKeyExport, PlainExportIsTheGoldenTextAndImportsBack) {
  struct Case {
    const CryptoCipher *cipher;
    const char *keyHex;
    const char *text;
  } cases[] = {
      {&kCryptoCipherAes128, "000102030405060708090a0b0c0d0e0f",
       "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d"},
      {&kCryptoCipherAes192, "000102030405060708090a0b0c0d0e0f1011121314151617",
       "type=key:cipher=AES-192:key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"},
      {&kCryptoCipherAes256,
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "type=key:cipher=AES-256:key=//////////////////////////////////////////8%3d"},
  };
  for (const Case &c : cases) {
    KeyHolder key(MakeKey(c.cipher, FromHex(c.keyHex)));
    std::string text = Export(key.get(), nullptr);
    EXPECT_EQ(text, c.text);
    KeyHolder back;
    // Importing the golden text with no password must restore both the class pointer and the key
    // bytes.
    ASSERT_EQ(CryptoKey_Import(text.data(), static_cast<uint32_t>(text.size()), nullptr,
                               &back.key),
              0u);
    EXPECT_EQ(back->cipher, c.cipher);
    EXPECT_EQ(Hex(back->bytes, back->size), c.keyHex);
  }
}

TEST(CryptoKeyExport, WrappedExportNeedsItsPassword) {
  KeyHolder key(MakeKey(&kCryptoCipherAes128, kKey128));
  std::string text = Export(key.get(), "pw");
  // With a password the export switches to the wrappedData type.
  EXPECT_EQ(text.rfind("type=wrappedData:", 0), 0u) << text;
  const auto n = static_cast<uint32_t>(text.size());
  LogCapture cap;
  CryptoKey *back = reinterpret_cast<CryptoKey *>(1);
  // Without a password the wrapped export is refused with the password-required code; a wrong
  // password gives the bad-password code.
  EXPECT_EQ(CryptoKey_Import(text.data(), n, nullptr, &back), kCryptoPassword);
  EXPECT_EQ(back, nullptr);
  EXPECT_TRUE(cap.Contains("ImportEncryptedKey: cannot import encrypted key without password"));
  EXPECT_EQ(CryptoKey_Import(text.data(), n, "PW", &back), kCryptoBadPass);
  EXPECT_EQ(back, nullptr);
  ASSERT_EQ(CryptoKey_Import(text.data(), n, "pw", &back), 0u);
  EXPECT_EQ(Hex(back->bytes, back->size), Hex(kKey128));
  CryptoKey_Free(back);
  // ImportAny answers 1 for every failure.
  EXPECT_EQ(CryptoKey_ImportAny(text.data(), n, "PW", &back), kCryptoFailed);
  ASSERT_EQ(CryptoKey_ImportAny(text.data(), n, "pw", &back), 0u);
  CryptoKey_Free(back);
}

TEST(CryptoKeyExport, MalformedExportsAreRefused) {
  struct Case {
    const char *text;
    CryptoResult result;
    const char *line;  // "" when none is checked
  } cases[] = {
      {"cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", kCryptoAlgorithm,
       "CryptoKey_Import: not in export format"},
      {"", kCryptoAlgorithm, "CryptoKey_Import: not in export format"},
      {"type=secret:cipher=AES-128", kCryptoAlgorithm,
       "CryptoKey_Import: don't know import key type 'secret'"},
      {"type=Key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", kCryptoAlgorithm,
       "don't know import key type 'Key'"},
      {"type=key:cipher=AES-192:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", kCryptoFailed,
       "can't use 128-bit key with 192-bit cipher"},
      {"type=key:cipher=aes-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", kCryptoAlgorithm, ""},
      {"type=key:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", kCryptoAlgorithm, ""},
      {"type=key:cipher=AES-128", kCryptoName, ""},
      {"type=key:cipher=AES-128:key=AAEC*wQFBgcICQoLDA0ODw%3d%3d", kCryptoFailed,
       "base-64 decoding failed"},
      {"type=key:cipher=AES-128:key=", kCryptoFailed, "can't use 0-bit key with 128-bit cipher"},
      {"type=wrappedData", kCryptoPassword, ""},
  };
  for (const Case &c : cases) {
    LogCapture cap;
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(CryptoKey_Import(c.text, static_cast<uint32_t>(strlen(c.text)), nullptr, &key),
              c.result)
        << c.text;
    EXPECT_EQ(key, nullptr) << c.text;
    if (*c.line != '\0') {
      EXPECT_TRUE(cap.Contains(c.line)) << c.text;
    }
    // The same texts through ImportAny must all give code 1.
    EXPECT_EQ(CryptoKey_ImportAny(c.text, static_cast<uint32_t>(strlen(c.text)), nullptr, &key),
              kCryptoFailed)
        << c.text;
  }
}

TEST(CryptoKeyExport, ImportReadsOnlyTheGivenLength) {
  // The given length stops just before the trailing ":junk" (5 characters), so the import must not
  // read past it.
  const std::string text = "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d:junk";
  KeyHolder key;
  ASSERT_EQ(CryptoKey_Import(text.data(), static_cast<uint32_t>(text.size() - 5), nullptr,
                             &key.key),
            0u);
  EXPECT_EQ(Hex(key->bytes, key->size), Hex(kKey128));
}

}  // namespace
