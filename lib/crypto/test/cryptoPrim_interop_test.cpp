// Our AES, SHA-1, HMAC-SHA-1 and PBKDF2 against the openssl command on
// random inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/test/aesTestKey.h"
#include "lib/crypto/test/cryptoPath.h"
#include "test/support/command.h"
#include "test/support/hex.h"

namespace {

using rvxtest::FromHex;
using rvxtest::Hex;

// Confirms that this process runs on the AES and SHA path it claims, portable or CPU instructions,
// so the comparisons below are valid for that path.
TEST(OpensslInteropPath, RunsOnThePathItClaims) { cryptotest::ExpectThePathOfThisRun(); }

// Each test gets a new random seed, and the seed appears in every trace. A failing input can then
// be found again from the log.
class OpensslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here compares against the openssl command, so without it the test fails at once
    // instead of passing without doing anything.
    ASSERT_TRUE(rvxtest::HaveProgram("openssl")) << "the openssl command is needed";
    std::random_device rd;
    seed_ = rd();
    rng_.seed(seed_);
  }

  std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng_());
    return v;
  }
  // Both bounds are inclusive, so RandomSize(1, 300) can return 1 or 300.
  size_t RandomSize(size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng_);
  }

  // openssl's standard output for stdin = input; a failure is a test failure.
  std::string Openssl(const std::vector<std::string> &args,
                      const std::vector<uint8_t> &input = {}) {
    // Input bytes go to openssl's stdin unchanged, and its raw stdout comes back. A non-zero exit
    // status is reported with the subcommand name, args[0], but the output is still returned.
    auto r = rvxtest::Openssl(args, std::string(input.begin(), input.end()));
    EXPECT_EQ(r.exitCode, 0) << args[0];
    return r.out;
  }

  // Kept only so the traces can print it; rng_ is seeded from it in SetUp.
  unsigned seed_ = 0;
  std::mt19937 rng_;
};

// Set up at construction; the tests only use keys of the right size.
class TestKey : public rvxtest::AesTestKey {
 public:
  // Setup is checked here so that a key that fails to set up fails the test instead of encrypting
  // with uninitialised state.
  TestKey(const CryptoCipher *cipher, std::vector<uint8_t> bytes)
      : AesTestKey(cipher, std::move(bytes)) {
    EXPECT_EQ(Setup(), 0u);
  }
};

// Each AES key size is paired with the openssl enc cipher names for the same size in ECB and CBC
// mode.
const struct {
  const CryptoCipher *cls;
  const char *ecb;
  const char *cbc;
} kCiphers[] = {{&kCryptoCipherAes128, "-aes-128-ecb", "-aes-128-cbc"},
                {&kCryptoCipherAes192, "-aes-192-ecb", "-aes-192-cbc"},
                {&kCryptoCipherAes256, "-aes-256-ecb", "-aes-256-cbc"}};

TEST_F(OpensslInterop, AesEcbAndCbcMatchOpensslEnc) {
  for (const auto &c : kCiphers) {
    SCOPED_TRACE(std::string(c.cls->name) + " seed " + std::to_string(seed_));
    auto keyBytes = RandomBytes(c.cls->keySize);
    TestKey key(c.cls, keyBytes);
    // Between 1 and 300 whole 16-byte blocks, because both our calls and the -nopad openssl runs
    // need input that is a multiple of the block size.
    size_t blocks = RandomSize(1, 300);
    auto plain = RandomBytes(16 * blocks);

    // ECB: block by block.
    std::vector<uint8_t> ours(plain.size());
    for (size_t b = 0; b < blocks; b++) {
      // ECB encrypts each block on its own, so calling encryptBlock once per 16-byte slice must
      // match openssl's ECB output.
      c.cls->encryptBlock(key.get(), plain.data() + 16 * b, ours.data() + 16 * b);
    }
    std::string theirs = Openssl({"enc", c.ecb, "-nopad", "-K", Hex(keyBytes)}, plain);
    EXPECT_EQ(Hex(ours), Hex(theirs.data(), theirs.size()));

    // CBC, both ways.
    auto iv = RandomBytes(16);
    // The CBC call takes the IV as a writable buffer, so it gets a copy; the untouched iv is what
    // openssl is given.
    auto ivCopy = iv;
    AESCipher_CBCEncrypt(key.get(), plain.data(), ours.data(), ivCopy.data(),
                         static_cast<uint32_t>(blocks));
    theirs = Openssl({"enc", c.cbc, "-nopad", "-K", Hex(keyBytes), "-iv", Hex(iv)}, plain);
    EXPECT_EQ(Hex(ours), Hex(theirs.data(), theirs.size()));
    // Openssl decrypts our CBC output, which checks the CBC mode in the other direction.
    std::string back =
        Openssl({"enc", "-d", c.cbc, "-nopad", "-K", Hex(keyBytes), "-iv", Hex(iv)}, ours);
    EXPECT_EQ(Hex(back.data(), back.size()), Hex(plain));
  }
}

TEST_F(OpensslInterop, AesCounterModeKeystreamIsEcbOfTheBlockNumbers) {
  // Counter mode has no openssl equivalent (the number is little-endian in
  // the low half); its keystream must be the ECB encryption of the counter
  // blocks, which openssl computes independently.
  for (const auto &c : kCiphers) {
    SCOPED_TRACE(std::string(c.cls->name) + " seed " + std::to_string(seed_));
    auto keyBytes = RandomBytes(c.cls->keySize);
    TestKey key(c.cls, keyBytes);
    // The top four bits are cleared so the offset stays below 2^60, and first + b cannot overflow
    // the 64-bit block number.
    uint64_t offset = (uint64_t{rng_()} << 32 | rng_()) & 0x0FFFFFFFFFFFFFFFull;
    size_t length = RandomSize(1, 2000);
    auto data = RandomBytes(length);
    std::vector<uint8_t> ours(length);
    AESCipher_CTR(key.get(), offset, data.data(), ours.data(), length);

    // The keystream starts at byte skip of block first. For example, offset 37 with length 30
    // gives first 2, skip 5 and blocks (5 + 30 + 15) / 16 = 3.
    uint64_t first = offset / 16;
    size_t skip = offset % 16;
    size_t blocks = (skip + length + 15) / 16;
    std::vector<uint8_t> counters(16 * blocks, 0);
    for (size_t b = 0; b < blocks; b++) {
      // Each counter block holds the block number in its first 8 bytes, least significant byte
      // first; the last 8 bytes stay zero.
      for (int i = 0; i < 8; i++) counters[16 * b + i] = static_cast<uint8_t>((first + b) >> (8 * i));
    }
    std::string stream = Openssl({"enc", c.ecb, "-nopad", "-K", Hex(keyBytes)}, counters);
    // Openssl must return one cipher block per counter block, or the indexing below would read
    // past the stream.
    ASSERT_EQ(stream.size(), counters.size());
    std::vector<uint8_t> expect(length);
    for (size_t i = 0; i < length; i++) {
      // The keystream is offset by skip because the first block starts before the requested
      // offset.
      expect[i] = data[i] ^ static_cast<uint8_t>(stream[skip + i]);
    }
    EXPECT_EQ(Hex(ours), Hex(expect));
  }
}

TEST_F(OpensslInterop, Sha1MatchesOpensslDgst) {
  // The lengths cover the empty message, one byte, 55 bytes (the most that still fits with padding
  // in one 64-byte block), exactly one block, and a random longer message.
  for (size_t len : {size_t{0}, size_t{1}, size_t{55}, size_t{64}, RandomSize(65, 100000)}) {
    SCOPED_TRACE("length " + std::to_string(len) + " seed " + std::to_string(seed_));
    auto data = RandomBytes(len);
    uint8_t ours[20];
    ASSERT_EQ(CryptoHash_Compute(&kCryptoHashSha1, data.data(), data.size(), ours, 20), 0u);
    std::string theirs = Openssl({"dgst", "-sha1", "-binary"}, data);
    EXPECT_EQ(Hex(ours, 20), Hex(theirs.data(), theirs.size()));
  }
}

TEST_F(OpensslInterop, HmacSha1MatchesOpensslMac) {
  // The key lengths cover empty, short, digest-sized and block-sized keys, plus keys longer than
  // the 64-byte block, which HMAC hashes first.
  for (size_t keyLen : {size_t{0}, size_t{1}, size_t{20}, size_t{64}, size_t{65}, RandomSize(66, 300)}) {
    SCOPED_TRACE("key length " + std::to_string(keyLen) + " seed " + std::to_string(seed_));
    auto key = RandomBytes(keyLen);
    auto data = RandomBytes(RandomSize(0, 5000));
    uint8_t ours[20];
    ASSERT_EQ(CryptoKeyedHash_ComputeBuffer(&kCryptoKeyedHashHmacSha1, key.data(), key.size(),
                                            data.data(), data.size(), ours, 20),
              0u);
    std::string theirs =
        Openssl({"mac", "-digest", "SHA1", "-macopt", "hexkey:" + Hex(key), "HMAC"}, data);
    // Openssl mac prints text, so only its hex digits are compared against our hex.
    EXPECT_EQ(Hex(ours, 20), rvxtest::HexDigits(theirs));
  }
}

// The cases include an empty password and salt, and keys longer than 20 bytes (32 and 45), which
// need more than one PBKDF2 output block.
TEST_F(OpensslInterop, Pbkdf2MatchesOpensslKdf) {
  struct Case {
    size_t passLen, saltLen, keyLen;
    int32_t rounds;
  } cases[] = {{8, 8, 16, 1}, {0, 0, 20, 2}, {13, 8, 32, 1000}, {100, 33, 45, 7},
               {RandomSize(1, 80), RandomSize(1, 80), RandomSize(1, 90),
                static_cast<int32_t>(RandomSize(1, 3000))}};
  for (const auto &c : cases) {
    SCOPED_TRACE("rounds " + std::to_string(c.rounds) + " seed " + std::to_string(seed_));
    auto pass = RandomBytes(c.passLen);
    auto salt = RandomBytes(c.saltLen);
    std::vector<uint8_t> ours(c.keyLen);
    ASSERT_EQ(PBKDF2(&kCryptoKeyedHashHmacSha1, c.rounds, pass.data(), pass.size(), salt.data(),
                     salt.size(), ours.data(), ours.size()),
              0u);
    // The password and salt go in as hex, so any byte value reaches the key derivation unchanged.
    std::string theirs = Openssl({"kdf", "-keylen", std::to_string(c.keyLen), "-kdfopt",
                                  "digest:SHA1", "-kdfopt", "hexpass:" + Hex(pass), "-kdfopt",
                                  "hexsalt:" + Hex(salt), "-kdfopt",
                                  "iter:" + std::to_string(c.rounds), "PBKDF2"});
    EXPECT_EQ(Hex(ours), rvxtest::HexDigits(theirs));
  }
}

}  // namespace
