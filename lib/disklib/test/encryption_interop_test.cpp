// The encrypted sector layout checked against openssl: sector n under data
// key K with IV V is AES-CBC of its 512 bytes under K, with the IV
// AES-ECB_K(V with n XORed into its first 8 bytes, most significant first).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/crypto/aes.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/test/encryptionTestUtil.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "test/support/command.h"
#include "test/support/hex.h"
#include "test/support/tempdir.h"

namespace {

using disklibtest::DataKeyHolder;
using disklibtest::MakeDataKey;
using rvxtest::FromHex;
using rvxtest::Hex;

// Runs openssl with these arguments, feeding input on standard input, and returns its standard
// output; a non-zero exit is recorded as a failure naming the subcommand in args[0], but the
// output is still returned.
std::string Openssl(const std::vector<std::string> &args, const std::string &input) {
  rvxtest::CommandResult r = rvxtest::Openssl(args, input);
  EXPECT_EQ(r.exitCode, 0) << "openssl " << args[0];
  return r.out;
}

// openssl's cipher text of one sector.
std::string TheirSector(const char *ecb, const char *cbc, const std::string &keyHex,
                        const std::string &ivHex, uint64_t sector, const std::string &plain) {
  // Builds the reference sector IV: byte i of the first eight gets the sector number shifted right
  // by 8*(7-i) XORed in, so sector 0x1234 changes only iv[6] (by 0x12) and iv[7] (by 0x34), and
  // the last eight bytes never change.
  std::vector<uint8_t> iv = FromHex(ivHex);
  for (int i = 0; i < 8; i++) iv[i] ^= static_cast<uint8_t>(sector >> (8 * (7 - i)));
  // One 16-byte input under ECB with -nopad is exactly one AES block encryption of the adjusted
  // IV, which then serves as the CBC IV.
  std::string sectorIV =
      Openssl({"enc", ecb, "-nopad", "-K", keyHex}, std::string(iv.begin(), iv.end()));
  EXPECT_EQ(sectorIV.size(), 16u);
  // CBC over the 512-byte sector needs no padding because 512 is a multiple of the 16-byte block,
  // so -nopad gives exactly 512 bytes to compare.
  return Openssl({"enc", cbc, "-nopad", "-K", keyHex, "-iv", Hex(sectorIV.data(), sectorIV.size())},
                 plain);
}

TEST(EncryptionInterop, SectorLayoutMatchesOpensslForEveryKeySize) {
  ASSERT_TRUE(rvxtest::HaveProgram("openssl"));
  // Each row pairs the library's cipher with openssl's ECB and CBC names for the same key size.
  const struct {
    const CryptoCipher *cipher;
    const char *ecb;
    const char *cbc;
    const char *key;
  } ciphers[] = {
      {&kCryptoCipherAes128, "-aes-128-ecb", "-aes-128-cbc", "2b7e151628aed2a6abf7158809cf4f3c"},
      {&kCryptoCipherAes256, "-aes-256-ecb", "-aes-256-cbc",
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"},
  };
  const std::string ivHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
  std::string plain(512, '\0');
  // Byte i is i*13+1 modulo 256; 13 is odd, so the pattern repeats only every 256 bytes, the
  // sector's two halves are equal, and only CBC chaining tells their cipher text apart.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 13 + 1);
  for (const auto &c : ciphers) {
    DataKeyHolder key(MakeDataKey(c.key, ivHex, c.cipher));
    // Sector 0 leaves the IV as is, 1 touches the last of the eight bytes, 0x1234 two bytes and
    // 0x0102030405060708 all eight, so a wrong byte order shows.
    for (uint64_t sector : {0ull, 1ull, 0x1234ull, 0x0102030405060708ull}) {
      std::string ours(512, '\0');
      EncryptionCryptSector(true, key.get(), sector,
                            reinterpret_cast<const uint8_t *>(plain.data()),
                            reinterpret_cast<uint8_t *>(ours.data()));
      EXPECT_EQ(Hex(ours.data(), 512),
                Hex(TheirSector(c.ecb, c.cbc, c.key, ivHex, sector, plain).data(), 512))
          << c.ecb << " sector " << sector;
    }
  }
}

// What the I/O wrapper writes to the file is openssl's cipher text of each
// sector at its disk sector number.
TEST(EncryptionInterop, WrittenFileDecryptsWithOpenssl) {
  ASSERT_TRUE(rvxtest::HaveProgram("openssl"));
  disklibtest::IOManagers managers;
  rvxtest::TempDir dir;
  // The file is created with two zeroed sectors before it is opened.
  std::string path = dir.Write("f.bin", std::string(1024, '\0'));
  const char *keyHex = "000102030405060708090a0b0c0d0e0f";
  const char *ivHex = "101112131415161718191a1b1c1d1e1f";
  DataKeyHolder key(MakeDataKey(keyHex, ivHex));
  AIOMgrHandle *h = nullptr;
  ASSERT_FALSE(AIOMgr_IsFailure(AIOMgr_Open(&h, path.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                                            FILEIO_ACTION_OPEN, "Simple")));
  std::string data(1024, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i);
  IOVEntry entry = {data.data(), 1024};
  // Synchronous write, with no callback, of 1024 bytes at file offset 0 whose first sector is
  // encrypted as sector 2048.
  EXPECT_EQ(Encryption_QueueIO(key.get(), h, &entry, 1, true, 0, 1024, nullptr, nullptr, 2048),
            AIOMGR_KIND_SUCCESS);
  AIOMgr_Close(h);
  std::string raw = rvxtest::TempDir::Read(path);
  for (uint64_t s = 0; s < 2; s++) {
    std::vector<uint8_t> iv = FromHex(ivHex);
    // Sectors 2048 and 2049 sit at file offsets 0 and 512, so the last QueueIO argument, not the
    // file position, sets the IV; 2048 is 0x800, changing only iv[6] by 0x08, and 2049 also
    // changes iv[7] by 0x01.
    uint64_t sector = 2048 + s;
    for (int i = 0; i < 8; i++) iv[i] ^= static_cast<uint8_t>(sector >> (8 * (7 - i)));
    std::string sectorIV =
        Openssl({"enc", "-aes-128-ecb", "-nopad", "-K", keyHex}, std::string(iv.begin(), iv.end()));
    std::string plain = Openssl({"enc", "-d", "-aes-128-cbc", "-nopad", "-K", keyHex, "-iv",
                                 Hex(sectorIV.data(), sectorIV.size())},
                                raw.substr(s * 512, 512));
    EXPECT_EQ(plain, data.substr(s * 512, 512)) << "sector " << sector;
  }
}

}  // namespace
