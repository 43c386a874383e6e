// The support file: round trip, tampering, wrong pass phrase, the file's
// mode, and the decrypt command.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/engine/core/encrypt.h"
#include "platform/engine/engine.h"
#include "test/support/command.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace {

// A deterministic pattern of any length: byte i is i*31 + i/977, truncated to 8 bits. A slice of
// it can therefore be searched for in the sealed file.
std::string Payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(i * 31 + i / 977);
  return s;
}

// Seals 200000 bytes and checks the file mode 0600, the size, the magic and that no plain text
// shows through. It then opens the file again and checks the result, also 0600.
TEST(Encrypt, RoundTripsAndDetectsEveryChange) {
  rvxtest::TempDir dir;
  const std::string plain = Payload(200000);
  std::string in = dir.Write("run.tgz", plain);
  std::string sup = dir.File("run.sup");
  engine::Core_EncryptFile("Quill at dawn 7", in, sup);
  struct stat st;
  ASSERT_EQ(stat(sup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string sealed = rvxtest::TempDir::Read(sup);
  // The body is exactly as long as the plain text; the header and tag are the only overhead.
  ASSERT_EQ(sealed.size(), plain.size() + engine::kCoreSupportHeader + engine::kCoreSupportTag);
  EXPECT_EQ(sealed.substr(0, 6), "KIVSUP");
  // Any 64-byte slice of the plain text found in the sealed bytes would mean the body was not
  // encrypted.
  EXPECT_EQ(sealed.find(plain.substr(1000, 64)), std::string::npos);

  std::string error;
  std::string out = dir.File("out.tgz");
  ASSERT_TRUE(engine::Core_DecryptFile("Quill at dawn 7", sup, out, &error)) << error;
  EXPECT_EQ(rvxtest::TempDir::Read(out), plain);
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Fresh salt and nonce each time.
  engine::Core_EncryptFile("Quill at dawn 7", in, dir.File("again.sup"));
  // substr(12, 28) covers bytes 12 to 39, the salt and the nonce together, so reusing either would
  // show.
  EXPECT_NE(rvxtest::TempDir::Read(dir.File("again.sup")).substr(12, 28), sealed.substr(12, 28));

  // A changed byte in the header, the body or the tag, a cut file, or the
  // wrong pass phrase: refused, and nothing is written.
  struct Case {
    const char *what;
    size_t at;  // byte flipped; npos: cut the last byte
  } cases[] = {{"version", 6}, {"iterations", 9}, {"salt", 15}, {"nonce", 30}, {"body", 5000},
               {"tag", sealed.size() - 3}, {"cut", std::string::npos}};
  // Each case flips bit 0x20 of one byte or drops the last byte. The offsets fall in the version
  // (6-7), iterations (8-11), salt (12-27), nonce (28-39), body and tag. Decryption must fail and
  // leave no target file.
  for (const Case &c : cases) {
    std::string bad = sealed;
    if (c.at == std::string::npos)
      bad.pop_back();
    else
      bad[c.at] ^= 0x20;
    std::string badFile = dir.Write("bad.sup", bad);
    // Each case gets its own target name, so a file left by one case cannot satisfy another's
    // check.
    std::string target = dir.File(std::string("bad-") + c.what);
    EXPECT_FALSE(engine::Core_DecryptFile("Quill at dawn 7", badFile, target, &error)) << c.what;
    EXPECT_NE(access(target.c_str(), F_OK), 0) << c.what;
  }
  // A phrase that differs in one character is refused the same way.
  EXPECT_FALSE(engine::Core_DecryptFile("Quill at dawn 8", sup, dir.File("wrong"), &error));
  EXPECT_NE(access(dir.File("wrong").c_str(), F_OK), 0);
  EXPECT_FALSE(engine::Core_DecryptFile("x", in, dir.File("plain"), &error));  // not a support file

  // A missing archive fails the call (the wizard then ends its work).
  EXPECT_THROW(engine::Core_EncryptFile("Quill at dawn 7", dir.File("missing"), dir.File("m.sup")),
               engine::EngineError);
  // An empty pass phrase throws too.
  EXPECT_THROW(engine::Core_EncryptFile("", in, dir.File("e.sup")), engine::EngineError);
  // No temporary files are left beside the outputs.
  auto ls = rvxtest::RunCommand({"ls", "-A", dir.path()});
  // ls -A lists dot-files, so a hidden temporary whose name contains ".run.sup" would appear in
  // the output.
  EXPECT_EQ(ls.out.find(".run.sup"), std::string::npos) << ls.out;
}

TEST(Encrypt, ThePassPhraseIsASettingWithTheDefault) {
  rvxtest::TempDir dir;
  rvxtest::ScopedEnv store("RVX_REGISTRY_DIR", dir.path().c_str());
  EXPECT_EQ(engine::Core_SupportPassPhrase(), "Quill at dawn 7");
  dir.Write("HKEY_LOCAL_MACHINE.reg",
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod]\n"
            "\"SupportPassPhrase\"=\"fooPhrase 42\"\n");
  EXPECT_EQ(engine::Core_SupportPassPhrase(), "fooPhrase 42");
}

// Runs kivdecrypt from RVX_TEST_BINDIR, or from "." when that is unset. "--pass-file -" feeds the
// phrase on standard input.
TEST(Encrypt, TheDecryptCommandOpensASupportFile) {
  rvxtest::TempDir dir;
  std::string in = dir.Write("run.tgz", Payload(3000));
  engine::Core_EncryptFile("fooPhrase 42", in, dir.File("run.sup"));
  std::string bin = getenv("RVX_TEST_BINDIR") ? getenv("RVX_TEST_BINDIR") : ".";
  std::string exe = bin + "/apps/kivdecrypt/kivdecrypt";
  std::string pass = "fooPhrase 42\n";
  auto ok = rvxtest::RunCommand({exe, "--pass-file", "-", dir.File("run.sup"), dir.File("out.tgz")}, &pass);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(rvxtest::TempDir::Read(dir.File("out.tgz")), Payload(3000));
  std::string wrong = "nope\n";
  auto bad = rvxtest::RunCommand({exe, "--pass-file", "-", dir.File("run.sup"), dir.File("bad.tgz")}, &wrong);
  // A wrong phrase ends with exit code 1 and leaves no output file.
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(access(dir.File("bad.tgz").c_str(), F_OK), 0);
}

}  // namespace
