// The sealed form (encrypt with MAC) and password-wrapped texts against the
// openssl command: what we seal openssl opens and authenticates, what openssl
// seals we open, and a wrapped text opens with the key openssl derives.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/misc/base64.h"
#include "test/support/command.h"
#include "test/support/hex.h"

namespace {

using rvxtest::FromHex;
using rvxtest::Hex;
using rvxtest::RunCommand;

// Each test seeds its generator from std::random_device and records the seed as a test property,
// so the inputs of a failing run can be found again.
class SealInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the openssl command there is nothing to compare against, so the test fails instead
    // of passing quietly.
    ASSERT_TRUE(rvxtest::HaveProgram("openssl")) << "the openssl command is needed";
    std::random_device rd;
    unsigned seed = rd();
    rng_.seed(seed);
    RecordProperty("seed", std::to_string(seed));
  }

  std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng_());
    return v;
  }

  // Prepends "openssl", so args[1] is the subcommand named when the exit status is not 0. Stdout
  // is returned even when the command fails.
  std::string Openssl(std::vector<std::string> args, const std::vector<uint8_t> &input = {}) {
    args.insert(args.begin(), "openssl");
    std::string in(input.begin(), input.end());
    auto r = RunCommand(args, &in);
    EXPECT_EQ(r.exitCode, 0) << args[1];
    return r.out;
  }

  // Keeps only hex digits, lowercased, so that spacing, line ends and case in openssl's text
  // output do not affect comparisons.
  static std::string NormalHex(const std::string &s) {
    std::string h;
    for (char c : s) {
      if (isxdigit(static_cast<unsigned char>(c))) h.push_back(static_cast<char>(tolower(c)));
    }
    return h;
  }

  // Maps the key size to the CBC cipher name: 16 gives AES-128, 24 gives AES-192, and any other
  // size gives AES-256.
  static const char *EncName(const CryptoCipher *c) {
    return c->keySize == 16 ? "-aes-128-cbc" : c->keySize == 24 ? "-aes-192-cbc" : "-aes-256-cbc";
  }

  // Opens a sealed blob with openssl alone: enc -d over the cipher text, then
  // the MAC of what came out.
  void OpensslOpens(const std::vector<uint8_t> &keyBytes, const CryptoCipher *cipher,
                    const std::vector<uint8_t> &sealed, const std::vector<uint8_t> &expected) {
    // A sealed blob is a 16-byte IV, the padded cipher text and a 20-byte HMAC-SHA1, so even empty
    // data is at least 16 + 16 + 20 = 52 bytes.
    ASSERT_GE(sealed.size(), 52u);
    std::vector<uint8_t> iv(sealed.begin(), sealed.begin() + 16);
    std::vector<uint8_t> cipherText(sealed.begin() + 16, sealed.end() - 20);
    std::string mac = Hex(sealed.data() + sealed.size() - 20, 20);
    // Without -nopad, openssl checks and removes the block padding, so what comes out must be
    // exactly the original data.
    std::string plain = Openssl({"enc", "-d", EncName(cipher), "-K", Hex(keyBytes), "-iv",
                                 Hex(iv)},
                                cipherText);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), expected);
    // The MAC is computed over the plaintext with the same key that encrypts, so openssl's HMAC of
    // the expected data must equal the last 20 bytes.
    EXPECT_EQ(NormalHex(Openssl({"mac", "-digest", "SHA1", "-macopt", "hexkey:" + Hex(keyBytes),
                                 "HMAC"},
                                expected)),
              mac);
  }

  std::mt19937 rng_;
};

TEST_F(SealInterop, OpensslOpensAndAuthenticatesOurSealedBlobs) {
  for (const CryptoCipher *cipher :
       {&kCryptoCipherAes128, &kCryptoCipherAes192, &kCryptoCipherAes256}) {
    // The sizes sit around the 16-byte block boundary: 0 and 16 need a whole block of padding,
    // while 15 and 17 test partial blocks.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
      auto keyBytes = RandomBytes(cipher->keySize);
      auto data = RandomBytes(n);
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoKey_Create(cipher, keyBytes.data(), cipher->keySize, &key), 0u);
      uint8_t *sealed = nullptr;
      uint32_t sealedSize = 0;
      ASSERT_EQ(CryptoKey_EncryptWithMAC(key, &kCryptoKeyedHashHmacSha1, data.data(),
                                         static_cast<uint32_t>(n), &sealed, &sealedSize),
                0u);
      SCOPED_TRACE(std::string(cipher->name) + " " + std::to_string(n) + " bytes");
      OpensslOpens(keyBytes, cipher, std::vector<uint8_t>(sealed, sealed + sealedSize), data);
      free(sealed);
      CryptoKey_Free(key);
    }
  }
}

TEST_F(SealInterop, WeOpenBlobsThatOpensslSealed) {
  for (size_t n : {0u, 5u, 16u, 333u}) {
    auto keyBytes = RandomBytes(16);
    auto iv = RandomBytes(16);
    auto data = RandomBytes(n);
    std::string cipherText =
        Openssl({"enc", "-e", "-aes-128-cbc", "-K", Hex(keyBytes), "-iv", Hex(iv)}, data);
    auto mac = FromHex(Openssl(
        {"mac", "-digest", "SHA1", "-macopt", "hexkey:" + Hex(keyBytes), "HMAC"}, data));
    // The blob is laid out as IV, then cipher text, then MAC, which is the layout OpensslOpens
    // takes apart.
    std::vector<uint8_t> sealed = iv;
    sealed.insert(sealed.end(), cipherText.begin(), cipherText.end());
    sealed.insert(sealed.end(), mac.begin(), mac.end());

    CryptoKey *key = nullptr;
    ASSERT_EQ(CryptoKey_Create(&kCryptoCipherAes128, keyBytes.data(), 16, &key), 0u);
    uint8_t *out = nullptr;
    uint32_t outSize = 0;
    ASSERT_EQ(CryptoKey_DecryptWithMAC(key, &kCryptoKeyedHashHmacSha1, sealed.data(),
                                       static_cast<uint32_t>(sealed.size()), &out, &outSize),
              0u)
        << n;
    EXPECT_EQ(std::vector<uint8_t>(out, out + outSize), data);
    free(out);
    CryptoKey_Free(key);
  }
}

TEST_F(SealInterop, WrappedTextOpensWithTheKeyOpensslDerives) {
  // The last password holds non-ASCII bytes and ':', '=' and '%', which could be misread if the
  // password were passed to openssl as text.
  for (const std::string password : {"pw", "correct horse battery staple", "p\xc3\xa4ss:w=rd%"}) {
    auto data = RandomBytes(1 + rng_() % 200);
    char *text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(Crypto_PasswordWrapData(password.data(), static_cast<uint32_t>(password.size()),
                                      data.data(), static_cast<uint32_t>(data.size()), &text,
                                      &length),
              0u);
    CryptoDict *dict = nullptr;
    ASSERT_EQ(CryptoDict_FromString(text, length, &dict), 0u);
    free(text);
    uint8_t *salt = nullptr, *sealed = nullptr;
    uint32_t saltSize = 0, sealedSize = 0;
    ASSERT_EQ(CryptoDict_GetBase64(dict, "salt", &salt, &saltSize), 0u);
    ASSERT_EQ(CryptoDict_GetBase64(dict, "data", &sealed, &sealedSize), 0u);
    // The rounds entry is stored as decimal text; openssl is run with the same 1000 iterations.
    EXPECT_STREQ(CryptoDict_Get(dict, "rounds"), "1000");
    CryptoDict_Free(dict);

    // The password goes to openssl as hex, so no byte of it is interpreted.
    std::string keyHex = NormalHex(Openssl(
        {"kdf", "-keylen", "16", "-kdfopt", "digest:SHA1", "-kdfopt",
         "hexpass:" + Hex(password.data(), password.size()), "-kdfopt",
         "hexsalt:" + Hex(salt, saltSize), "-kdfopt", "iter:1000", "PBKDF2"}));
    // A 16-byte key prints as 32 hex digits; that is an AES-128 key.
    ASSERT_EQ(keyHex.size(), 32u);
    SCOPED_TRACE(password);
    // The wrapped data is a sealed blob under the password-derived key. Openssl uses that one key
    // both to decrypt it and to check its HMAC.
    OpensslOpens(FromHex(keyHex), &kCryptoCipherAes128,
                 std::vector<uint8_t>(sealed, sealed + sealedSize), data);
    free(salt);
    free(sealed);
  }
}

}  // namespace
