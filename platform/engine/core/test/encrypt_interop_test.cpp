// Standard tools open the support file: openssl derives the key,
// python3-cryptography opens the file with it and on its own.
#include <cstdio>

#include <gtest/gtest.h>

#include "platform/engine/core/encrypt.h"
#include "platform/engine/engine.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

// The sealed layout, as both scripts read it: "KIVSUP", a 16-bit version, a 32-bit iteration
// count, a 16-byte salt at 12, a 12-byte nonce at 28, then the AES-GCM ciphertext and tag from
// byte 40. The whole 40-byte header is the associated data.
TEST(EncryptInterop, OpensslAndPythonCryptographyOpenIt) {
  rvxtest::TempDir dir;
  std::string plain = "support file payload\n" + std::string(70000, 'k');
  std::string in = dir.Write("run.tgz", plain);
  std::string sup = dir.File("run.sup");
  engine::Core_EncryptFile("Quill at dawn 7", in, sup);
  std::string sealed = rvxtest::TempDir::Read(sup);
  std::string saltHex;
  // Bytes 12 to 27 are the salt, turned into lower-case hex for openssl's hexsalt option.
  for (size_t i = 12; i < 28; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(sealed[i]));
    saltHex += b;
  }
  // openssl recomputes the 32-byte PBKDF2-HMAC-SHA256 key from the phrase, that salt and
  // kCoreSupportIterations. The loop below keeps only the hex digits of its output, dropping
  // separators and the line end.
  auto kdf = rvxtest::Openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                               "pass:Quill at dawn 7", "-kdfopt", "hexsalt:" + saltHex, "-kdfopt",
                               "iter:" + std::to_string(engine::kCoreSupportIterations), "PBKDF2"});
  ASSERT_EQ(kdf.exitCode, 0);
  std::string keyHex;
  for (char ch : kdf.out) {
    if (isxdigit(static_cast<unsigned char>(ch))) keyHex += ch;
  }
  // 32 key bytes give 64 hex digits. Any other count means the output was not parsed as expected.
  ASSERT_EQ(keyHex.size(), 64u);
  // Opens the file with the raw key only. The nonce is d[28:40], the ciphertext with its tag is
  // d[40:], and the header d[:40] is the associated data, so a changed header fails the
  // decryption.
  const char *withKey =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "sys.stdout.buffer.write(AESGCM(bytes.fromhex(sys.argv[2])).decrypt(d[28:40], d[40:], d[:40]))\n";
  auto opened = rvxtest::RunCommand({"/usr/bin/python3", "-c", withKey, sup, keyHex});
  ASSERT_EQ(opened.exitCode, 0) << "python3-cryptography is needed";
  EXPECT_EQ(opened.out, plain);
  // Reads the header itself: the magic, version 1 as little-endian 16 bits and the iteration count
  // as little-endian 32 bits. It then derives the key from the phrase, so the layout is checked
  // without the engine's constants.
  const char *withPhrase =
      "import sys, struct\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "assert d[:6] == b'KIVSUP' and struct.unpack('<H', d[6:8])[0] == 1\n"
      "it = struct.unpack('<I', d[8:12])[0]\n"
      "k = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=d[12:28], iterations=it)"
      ".derive(sys.argv[2].encode())\n"
      "sys.stdout.buffer.write(AESGCM(k).decrypt(d[28:40], d[40:], d[:40]))\n";
  auto second = rvxtest::RunCommand({"/usr/bin/python3", "-c", withPhrase, sup, "Quill at dawn 7"});
  ASSERT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, plain);
  // Python's own file opens with our reader.
  const char *seal =
      "import sys, os, struct\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "salt, nonce = os.urandom(16), os.urandom(12)\n"
      "h = b'KIVSUP' + struct.pack('<HI', 1, 5000) + salt + nonce\n"
      "k = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=5000).derive(b'fooPhrase')\n"
      "open(sys.argv[1], 'wb').write(h + AESGCM(k).encrypt(nonce, b'from python', h))\n";
  // Python seals with 5000 iterations, not the engine's count, so Core_DecryptFile must take the
  // count from the header.
  ASSERT_EQ(rvxtest::RunCommand({"/usr/bin/python3", "-c", seal, dir.File("py.sup")}).exitCode, 0);
  std::string error;
  // When the engine refuses the file, its error text is printed with the failure.
  ASSERT_TRUE(engine::Core_DecryptFile("fooPhrase", dir.File("py.sup"), dir.File("py.out"), &error)) << error;
  EXPECT_EQ(rvxtest::TempDir::Read(dir.File("py.out")), "from python");
}

}  // namespace
