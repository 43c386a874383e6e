// The CPU's AES and SHA instructions against the portable code on random
// inputs: every mode, key size, length and alignment gives the same bytes
// on both paths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoCpu.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/test/cryptoPath.h"
#include "lib/misc/sha1.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CryptoPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rvx::CryptoCpu_HasAesInstructions() || !rvx::CryptoCpu_HasShaInstructions()) {
      // Nothing to compare on this CPU; the portable path runs everywhere.
      RecordProperty("cpu", "no AES or SHA instructions");
    }
    rng_.seed(20261214);
  }
  // The program's other tests run on the path this run chose.
  void TearDown() override { rvx::CryptoCpu_SetPortableForTest(cryptotest::kPortableRun); }

  Bytes Random(size_t n) {
    Bytes v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng_());
    return v;
  }
  // op's output on the CPU path and on the portable path.
  template <typename Op>
  void Both(Op op, Bytes *cpu, Bytes *portable) {
    rvx::CryptoCpu_SetPortableForTest(false);
    *cpu = op();
    rvx::CryptoCpu_SetPortableForTest(true);
    *portable = op();
    rvx::CryptoCpu_SetPortableForTest(cryptotest::kPortableRun);
  }
  std::mt19937 rng_;
};

TEST_F(CryptoPaths, AesModesGiveTheSameBytes) {
  for (uint32_t keySize : {16u, 24u, 32u}) {
    const Bytes key = Random(keySize);
    rvx::AesKeyState st;
    rvx::AES_EncryptKeySetup(key.data(), keySize, &st.encrypt);
    rvx::AES_DecryptKeySetup(key.data(), keySize, &st.decrypt);
    // lengths around the 8-block runs, odd offsets into the buffer
    for (size_t blocks : {0, 1, 2, 7, 8, 9, 15, 16, 17, 32, 100}) {
      for (size_t shift : {0, 3}) {
        SCOPED_TRACE(testing::Message() << keySize << " byte key, " << blocks << " blocks, shift " << shift);
        const Bytes plain = Random(blocks * 16 + shift);
        const Bytes iv = Random(16);
        const uint64_t number = (uint64_t{rng_()} << 32) | 0xfffffffcu;  // crosses a 32-bit carry
        auto run = [&](int mode, bool inPlace) {
          return [&, mode, inPlace] {
            Bytes out(plain.size() + 16);
            Bytes buf = plain;
            const uint8_t *in = buf.data() + shift;
            uint8_t *dst = inPlace ? buf.data() + shift : out.data() + shift;
            Bytes chain = iv;
            switch (mode) {
              case 0: for (size_t b = 0; b < blocks; b++) rvx::AES_EncryptBlock(&st.encrypt, in + 16 * b, dst + 16 * b); break;
              case 1: for (size_t b = 0; b < blocks; b++) rvx::AES_DecryptBlock(&st.decrypt, in + 16 * b, dst + 16 * b); break;
              case 2: rvx::AES_CBCEncrypt(&st.encrypt, in, dst, blocks, chain.data()); break;
              case 3: rvx::AES_CBCDecrypt(&st.decrypt, in, dst, blocks, chain.data()); break;
              case 4: rvx::AES_CTRRun(&st.encrypt, in, dst, blocks, static_cast<uint32_t>(number), static_cast<uint32_t>(number >> 32)); break;
            }
            Bytes result(dst, dst + blocks * 16);
            result.insert(result.end(), chain.begin(), chain.end());
            return result;
          };
        };
        for (int mode = 0; mode < 5; mode++) {
          for (bool inPlace : {false, true}) {
            Bytes cpu, portable;
            Both(run(mode, inPlace), &cpu, &portable);
            EXPECT_EQ(cpu, portable) << "mode " << mode << (inPlace ? " in place" : "");
          }
        }
      }
    }
  }
}

TEST_F(CryptoPaths, Sha1GivesTheSameDigestsInAnySplit) {
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 511, 512, 1000, 8192}) {
    SCOPED_TRACE(size);
    const Bytes data = Random(size);
    const size_t split = size == 0 ? 0 : rng_() % size;
    auto digest = [&] {
      Bytes out(20);
      CryptoHashContext *ctx = CryptoHash_Start(&kCryptoHashSha1);
      CryptoHash_Process(ctx, data.data(), split);
      CryptoHash_Process(ctx, data.data() + split, size - split);
      EXPECT_EQ(CryptoHash_Finish(ctx, out.data(), out.size()), kCryptoSuccess);
      return out;
    };
    Bytes cpu, portable;
    Both(digest, &cpu, &portable);
    EXPECT_EQ(cpu, portable);
    // and the library's own portable SHA-1 agrees
    Bytes plain(20);
    rvx::SHA1_CTX c;
    rvx::SHA1Init(&c);
    rvx::SHA1Update(&c, data.data(), data.size());
    rvx::SHA1Final(plain.data(), &c);
    EXPECT_EQ(cpu, plain);
  }
}

TEST_F(CryptoPaths, HmacAndPbkdf2GiveTheSameBytes) {
  for (size_t keySize : {0, 20, 64, 65, 200}) {
    const Bytes key = Random(keySize);
    const Bytes salt = Random(keySize % 17);
    const Bytes msg = Random(keySize * 3 + 1);
    auto mac = [&] {
      Bytes out(20);
      EXPECT_EQ(CryptoKeyedHash_ComputeBuffer(&kCryptoKeyedHashHmacSha1, key.data(), key.size(),
                                              msg.data(), msg.size(), out.data(), out.size()),
                kCryptoSuccess);
      return out;
    };
    auto kdf = [&] {
      Bytes out(45);
      EXPECT_EQ(PBKDF2(&kCryptoKeyedHashHmacSha1, 50, key.data(), key.size(), salt.data(), salt.size(),
                       out.data(), out.size()),
                kCryptoSuccess);
      return out;
    };
    Bytes cpu, portable;
    Both(mac, &cpu, &portable);
    EXPECT_EQ(cpu, portable) << keySize;
    Both(kdf, &cpu, &portable);
    EXPECT_EQ(cpu, portable) << keySize;
  }
}

}  // namespace
