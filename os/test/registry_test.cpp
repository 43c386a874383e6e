/*
 * Checks an emulated registry that keeps each root in its own text file, in regedit export format,
 * in the folder named by RVX_REGISTRY_DIR. Getters parse the root's file and look up keys and
 * value names without regard to case. Changes take the store's lock, re-read the file, edit the
 * tree and write it back through a temporary file. RegParseText and RegFormatText turn text into a
 * RegTree and back, and a store that does not parse is refused with kErrInvalidData and never
 * rewritten.
 */
#include "os/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/atomicfile.h"
#include "os/error.h"
#include "test/support/filesizelimit.h"
#include "test/support/tempdir.h"

namespace {

using plat::RegRoot;

// The key holds a comma and spaces, which the store keeps verbatim inside its bracketed key
// header.
constexpr char kProductKey[] = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";

// Each case gets a store of its own.
class RegistryTest : public ::testing::Test {
 protected:
  // Each test gets an empty store folder, so no store file exists until the first change.
  void SetUp() override { setenv("RVX_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("RVX_REGISTRY_DIR"); }
  // Reads one root's raw store file, to check the text format and to show that refused writes
  // leave it untouched.
  std::string StoreText(RegRoot root) { return rvxtest::TempDir::Read(plat::RegStorePath(root)); }
  rvxtest::TempDir dir_;
};

TEST_F(RegistryTest, ValuesOfEveryKindSurviveTheStoreFile) {
  // Backslash, quotes and a line break all need escaping inside a quoted value and must come back
  // unchanged.
  const std::string awkward = "C:\\dir \"quoted\"\nsecond line";
  ASSERT_TRUE(plat::RegSetString(RegRoot::LocalMachine, kProductKey, "InstallPath", "/opt/ravlen"));
  ASSERT_TRUE(plat::RegSetString(RegRoot::LocalMachine, kProductKey, "Awkward", awkward));
  // kRegExpandSz keeps the text as it is; the read below shows $HOME is not expanded.
  ASSERT_TRUE(plat::RegSetString(RegRoot::LocalMachine, kProductKey, "Expand", "$HOME/x", plat::kRegExpandSz));
  // Six bytes: two NUL-ended strings, the second holding é in UTF-8, stored as raw data.
  ASSERT_TRUE(plat::RegSetString(RegRoot::LocalMachine, kProductKey, "Multi", std::string("a\0b\xc3\xa9\0", 6),
                                 plat::kRegMultiSz));
  ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, kProductKey, "DebugFlag", 0xDEADBEEF));
  plat::RegValue bin{"Blob", plat::kRegBinary, std::string("\x00\xff\x10", 3)};
  bin.data.append(100, 'z');  // long enough to wrap over several lines
  ASSERT_TRUE(plat::RegSetValue(RegRoot::LocalMachine, kProductKey, bin));

  std::string s;
  // installpath finds InstallPath because value names match without regard to case.
  ASSERT_TRUE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "installpath", &s));
  EXPECT_EQ(s, "/opt/ravlen");
  ASSERT_TRUE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "Awkward", &s));
  EXPECT_EQ(s, awkward);
  ASSERT_TRUE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "Expand", &s));
  EXPECT_EQ(s, "$HOME/x");
  plat::RegValue v;
  ASSERT_TRUE(plat::RegGetValue(RegRoot::LocalMachine, kProductKey, "Multi", &v));
  EXPECT_EQ(v.type, plat::kRegMultiSz);
  EXPECT_EQ(v.data, std::string("a\0b\xc3\xa9\0", 6));
  uint32_t n = 0;
  ASSERT_TRUE(plat::RegGetDword(RegRoot::LocalMachine, kProductKey, "debugflag", &n));
  EXPECT_EQ(n, 0xDEADBEEFu);
  ASSERT_TRUE(plat::RegGetValue(RegRoot::LocalMachine, kProductKey, "Blob", &v));
  EXPECT_EQ(v.data, bin.data);

  std::string text = StoreText(RegRoot::LocalMachine);
  // rfind at position 0 returns 0 only when the text begins with the header.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  // The header prints the root's full name and the key path unchanged, and the value follows on
  // the next line.
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod]\n"
                      "\"InstallPath\"=\"/opt/ravlen\"\n"),
            std::string::npos);
  // A DWORD is written as eight lowercase hex digits.
  EXPECT_NE(text.find("\"DebugFlag\"=dword:deadbeef\n"), std::string::npos);
  // The two roots are separate files.
  EXPECT_FALSE(plat::RegGetString(RegRoot::CurrentUser, kProductKey, "InstallPath", &s));
  // CurrentUser has no file yet, so the lookup fails with kErrFileNotFound.
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
}

TEST_F(RegistryTest, MissingKeysValuesAndWrongTypesSayWhy) {
  std::string s;
  // Before any change there is no store file, which also reads as kErrFileNotFound.
  EXPECT_FALSE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "InstallPath", &s));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, kProductKey, "DebugFlag", 1));
  EXPECT_FALSE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "DebugFlag", &s));
  // A DWORD read as a string is refused with kErrUnsupportedType rather than converted.
  EXPECT_EQ(plat::GetLastError(), plat::kErrUnsupportedType);
  EXPECT_FALSE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "Nothing", &s));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_FALSE(plat::RegDeleteValue(RegRoot::LocalMachine, kProductKey, "Nothing"));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  // The doubled backslash makes an empty path element, which is refused with kErrInvalidParameter.
  EXPECT_FALSE(plat::RegSetDword(RegRoot::LocalMachine, "SOFTWARE\\\\x", "v", 1));
  EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
}

// A line end inside a name would leave a store file that no longer reads:
// such names are refused and what was stored stays readable.
TEST_F(RegistryTest, NamesThatTheStoreFileCannotHoldAreRefused) {
  // A good value stored first shows that the refused writes below leave the store readable.
  ASSERT_TRUE(plat::RegSetString(RegRoot::LocalMachine, kProductKey, "InstallPath", "/opt/ravlen"));
  const struct {
    std::string key, name;
  } cases[] = {
      {kProductKey, "bad\nname"},
      {kProductKey, "bad\rname"},
      {kProductKey, "trailing\n"},
      {std::string(kProductKey) + "\nSub", "v"},
      {"SOFTWARE\r\nX", "v"},
      {kProductKey, std::string("bad\0name", 8)},
      {std::string("SOFTWARE\0X", 10), "v"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(plat::RegSetString(RegRoot::LocalMachine, c.key, c.name, "x"));
    EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
    // The same text used as a key path is refused by RegCreateKey too.
    EXPECT_FALSE(plat::RegCreateKey(RegRoot::LocalMachine, c.key + "\\" + c.name));
  }
  std::string s;
  ASSERT_TRUE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "InstallPath", &s));
  EXPECT_EQ(s, "/opt/ravlen");
  // The store still accepts changes after the refusals.
  EXPECT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, kProductKey, "Later", 1));
}

TEST_F(RegistryTest, KeysAreCreatedWithParentsAndDeletedWithChildren) {
  // Setting a value under A\B\C creates A and A\B as well.
  ASSERT_TRUE(plat::RegSetDword(RegRoot::CurrentUser, "A\\B\\C", "v", 1));
  ASSERT_TRUE(plat::RegCreateKey(RegRoot::CurrentUser, "A\\D"));
  // Key paths also match without regard to case.
  EXPECT_TRUE(plat::RegKeyExists(RegRoot::CurrentUser, "a\\b"));
  std::vector<std::string> subs;
  ASSERT_TRUE(plat::RegEnumSubKeys(RegRoot::CurrentUser, "A", &subs));
  // Subkeys come back with their stored spelling, B before D.
  EXPECT_EQ(subs, (std::vector<std::string>{"B", "D"}));
  // Deleting a\B also removes its child C and leaves the sibling D.
  ASSERT_TRUE(plat::RegDeleteKey(RegRoot::CurrentUser, "a\\B"));
  EXPECT_FALSE(plat::RegKeyExists(RegRoot::CurrentUser, "A\\B\\C"));
  EXPECT_TRUE(plat::RegKeyExists(RegRoot::CurrentUser, "A\\D"));
  // The user's file is private to the user.
  struct stat st;
  ASSERT_EQ(stat(plat::RegStorePath(RegRoot::CurrentUser).c_str(), &st), 0);
  // The CurrentUser file is readable and writable by its owner only: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ReadsExportsOfRegeditInEitherEncoding) {
  // The export uses CRLF line ends, a comment, an escaped backslash, the default value written as
  // @, a hex(2) value continued onto a second line, a value set and then deleted with =-, and a
  // key deletion.
  std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod]\r\n"
      "\"AppDataPath\"=\"D:\\\\Data\"\r\n"
      "@=\"default\"\r\n"
      "\"Path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,\\\r\n"
      "  00,00\r\n"
      "\"Gone\"=dword:1\r\n"
      "\"Gone\"=-\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n";
  // The same text in UTF-16LE with its byte-order mark, as regedit writes it.
  std::string wide = "\xff\xfe";
  // Following each byte with a NUL gives valid UTF-16LE only because the text is all ASCII.
  for (char c : text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  for (const std::string &t : {text, wide}) {
    plat::RegTree tree(RegRoot::LocalMachine);
    std::string err;
    ASSERT_TRUE(plat::RegParseText(t, &tree, &err)) << err;
    const plat::RegKey *k = tree.FindKey(kProductKey);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(plat::RegTree::FindValue(*k, "AppDataPath"), nullptr);
    // The doubled backslash in the file stands for a single one in the data.
    EXPECT_EQ(plat::RegTree::FindValue(*k, "AppDataPath")->data, "D:\\Data");
    EXPECT_EQ(plat::RegTree::FindValue(*k, "")->data, "default");
    // The hex(2) bytes are UTF-16LE for %TEMP% plus a 00,00 terminator, which the data drops.
    EXPECT_EQ(plat::RegTree::FindValue(*k, "Path")->data, "%TEMP%");
    // The =- line removes the value set on the line before it.
    EXPECT_EQ(plat::RegTree::FindValue(*k, "Gone"), nullptr);
    // Formatting and reading again gives the same tree.
    plat::RegTree again(RegRoot::LocalMachine);
    ASSERT_TRUE(plat::RegParseText(plat::RegFormatText(tree), &again, &err)) << err;
    // Formatting the re-read tree must give the same text again, so formatting and parsing agree.
    EXPECT_EQ(plat::RegFormatText(again), plat::RegFormatText(tree));
  }
}

// Every hostile text must be refused with a non-empty message, and each case parses into a fresh
// RegTree.
TEST(RegistryParseTest, HostileTextIsRefusedWithoutHarm) {
  const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"no header", "[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"b\"\n"},
      {"binary junk", std::string("\x00\x01\x02\xff", 4)},
      {"unterminated key", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K\n"},
      {"other root", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n"},
      {"root prefix only", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINEX]\n"},
      {"empty element", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\a\\\\b]\n"},
      {"trailing backslash", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\a\\]\n"},
      {"value outside key", "Windows Registry Editor Version 5.00\n\"a\"=\"b\"\n"},
      {"unterminated name", head + "\"a=\"b\n"},
      {"unterminated string", head + "\"a\"=\"b\n"},
      {"escaped closing quote", head + "\"a\"=\"b\\\"\n"},
      {"text after string", head + "\"a\"=\"b\" x\n"},
      {"no equals", head + "\"a\" \"b\"\n"},
      {"long dword", head + "\"a\"=dword:123456789\n"},
      {"empty dword", head + "\"a\"=dword:\n"},
      {"bad dword", head + "\"a\"=dword:12g4\n"},
      {"bad hex byte", head + "\"a\"=hex:0g\n"},
      {"three-digit byte", head + "\"a\"=hex:123\n"},
      {"double comma", head + "\"a\"=hex:01,,02\n"},
      {"leading comma", head + "\"a\"=hex:,01\n"},
      {"continuation at end", head + "\"a\"=hex:01,\\\n"},
      {"bad type", head + "\"a\"=hex(zz):01\n"},
      {"huge type", head + "\"a\"=hex(123456789):01\n"},
      {"unclosed type", head + "\"a\"=hex(2:01\n"},
      {"unknown form", head + "\"a\"=qword:1\n"},
      {"stray text", head + "junk\n"},
      // a file cut inside a value: a lone digit, a comma last, or a last
      // line without its line end
      {"hex cut inside a byte", head + "\"a\"=hex:5a,5"},
      {"lone digit", head + "\"a\"=hex:5a,5\n\"b\"=dword:1\n"},
      {"lone digit before the next byte", head + "\"a\"=hex:5,5a\n"},
      {"hex cut after a comma", head + "\"a\"=hex:5a,"},
      {"comma last", head + "\"a\"=hex:5a,\n"},
      {"hex cut at a byte", head + "\"a\"=hex(2):41,00,42"},
      {"hex cut after a continuation", head + "\"a\"=hex:5a,\\\n  5b"},
      {"dword cut", head + "\"a\"=dword:0000"},
      {"NUL in a key name", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\a" +
                                std::string(1, '\0') + "b]\n"},
      {"NUL in a value name", head + "\"a" + std::string(1, '\0') + "b\"=dword:1\n"},
  };
  for (const auto &c : cases) {
    plat::RegTree tree(RegRoot::LocalMachine);
    std::string err;
    EXPECT_FALSE(plat::RegParseText(c.text, &tree, &err)) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
  // Odd UTF-16 and broken surrogates decode to something, never past the end.
  plat::RegTree tree(RegRoot::LocalMachine);
  // A byte-order mark followed by a lone high surrogate and an odd final byte is refused, and a
  // null message pointer is allowed.
  EXPECT_FALSE(plat::RegParseText(std::string("\xff\xfe\x00\xd8\x41", 5), &tree, nullptr));
  // The hex(1) bytes 00,d8,41,00 are the UTF-16 units D800 and 0041; the lone surrogate becomes
  // U+FFFD, bytes EF BF BD in UTF-8, before the A.
  ASSERT_TRUE(plat::RegParseText(head + "\"a\"=hex(1):00,d8,41,00\n", &tree, nullptr));
  EXPECT_EQ(plat::RegTree::FindValue(*tree.FindKey("K"), "a")->data, "\xef\xbf\xbd" "A");
}

TEST_F(RegistryTest, AStoreThatDoesNotParseIsNeverOverwritten) {
  const std::string junk = "this is not a registry file\n";
  // The junk goes under the file name the store uses for LocalMachine.
  dir_.Write("HKEY_LOCAL_MACHINE.reg", junk);
  std::string s;
  EXPECT_FALSE(plat::RegGetString(RegRoot::LocalMachine, kProductKey, "InstallPath", &s));
  // A store that does not parse fails the read with kErrInvalidData, not as a missing value.
  EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidData);
  EXPECT_FALSE(plat::RegSetString(RegRoot::LocalMachine, kProductKey, "InstallPath", "/x"));
  // The refused change left the junk exactly as it was, byte for byte.
  EXPECT_EQ(StoreText(RegRoot::LocalMachine), junk);
}

// A store cut inside a value (a writer of another program stopped, a disk
// filled) is damage like any other: refused with 13, and never written back.
TEST_F(RegistryTest, AStoreCutInsideAValueIsRefusedAndLeftAsItIs) {
  // The binary value 01 5a 5a is stored as hex bytes ending in 5a,5a, and a later value follows
  // it.
  ASSERT_TRUE(plat::RegSetValue(RegRoot::LocalMachine, "K", {"bin", plat::kRegBinary, "\x01\x5a\x5a"}));
  ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, "K", "later", 7));
  const std::string whole = StoreText(RegRoot::LocalMachine);
  size_t at = whole.find("5a,5a");
  ASSERT_NE(at, std::string::npos);
  // The three cuts end the file inside the last byte (5a,5), right after a comma (5a,), and after
  // the whole byte with no line end and no later value.
  for (size_t cut : {at + 4, at + 3, at + 5}) {
    SCOPED_TRACE(cut);
    const std::string damaged = whole.substr(0, cut);
    dir_.Write("HKEY_LOCAL_MACHINE.reg", damaged);
    plat::RegValue v;
    EXPECT_FALSE(plat::RegGetValue(RegRoot::LocalMachine, "K", "bin", &v));
    EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidData);
    EXPECT_FALSE(plat::RegSetDword(RegRoot::LocalMachine, "K", "new", 1));
    EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidData);
    // Neither the read nor the refused change touched the damaged file.
    EXPECT_EQ(StoreText(RegRoot::LocalMachine), damaged);
  }
}

// A writer killed during its write leaves its temporary file; the next
// change (under the store's lock) removes it, and nothing of another name.
TEST_F(RegistryTest, StaleTemporaryFilesOfTheStoreGoAtTheNextChange) {
  ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, "K", "v", 1));
  // Only names made of the LocalMachine store name, .tmp, digits, a dot and digits count as stale;
  // each kept name breaks that form or belongs to another file.
  const std::string stale[] = {"HKEY_LOCAL_MACHINE.reg.tmp12345.0", "HKEY_LOCAL_MACHINE.reg.tmp1.77"};
  const std::string kept[] = {"HKEY_LOCAL_MACHINE.reg.tmpx.1", "HKEY_LOCAL_MACHINE.reg.tmp1.",
                              "HKEY_CURRENT_USER.reg.tmp1.1", "HKEY_LOCAL_MACHINE.reg.lock.tmp1.1",
                              "notes.tmp1.1"};
  for (const auto &n : stale) dir_.Write(n, "half a store");
  for (const auto &n : kept) dir_.Write(n, "someone else's");
  uint32_t v = 0;
  ASSERT_TRUE(plat::RegGetDword(RegRoot::LocalMachine, "K", "v", &v));  // readers leave them
  for (const auto &n : stale) EXPECT_TRUE(std::filesystem::exists(dir_.File(n))) << n;
  ASSERT_TRUE(plat::RegSetDword(RegRoot::LocalMachine, "K", "v", 2));
  for (const auto &n : stale) EXPECT_FALSE(std::filesystem::exists(dir_.File(n))) << n;
  for (const auto &n : kept) EXPECT_TRUE(std::filesystem::exists(dir_.File(n))) << n;
  ASSERT_TRUE(plat::RegGetDword(RegRoot::LocalMachine, "K", "v", &v));
  EXPECT_EQ(v, 2u);
}

// Writers in several processes each add their own values; with the lock
// and the re-read under it none of them is lost.
TEST_F(RegistryTest, ConcurrentWritersInOtherProcessesLoseNothing) {
  // Four processes with 15 values each must leave 60 values.
  constexpr int kProcs = 4, kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    // Each child writes its own values with no coordination other than the store's lock.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        // Names combine process and index, so every write adds a distinct value and any lost write
        // shows in the count.
        ok = plat::RegSetDword(RegRoot::LocalMachine, "Shared", ("p" + std::to_string(p) + "v" + std::to_string(i)).c_str(),
                               static_cast<uint32_t>(i)) && ok;
      }
      // _exit ends the child at once without running exit handlers or destructors; its status
      // tells whether every write succeeded.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed or saw a failed write fails the test here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<plat::RegValue> values;
  ASSERT_TRUE(plat::RegEnumValues(RegRoot::LocalMachine, "Shared", &values));
  EXPECT_EQ(values.size(), static_cast<size_t>(kProcs * kEach));
}

TEST(AtomicFileTest, AFailedWriteLeavesTheOldFileWholeAndNoLeftovers) {
  rvxtest::TempDir dir;
  std::string path = dir.Write("f", "old contents");
  // Mode 0640 differs from the 0600 passed below, so the check shows which mode the written file
  // ends up with.
  chmod(path.c_str(), 0640);
  ASSERT_TRUE(plat::WriteFileAtomically(path.c_str(), "new", 0600));
  EXPECT_EQ(rvxtest::TempDir::Read(path), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file's own mode is kept

  // A file-size limit makes the write fail part-way, as a full disk would.
  bool ok;
  {
    // A 10-byte file-size limit makes the 100-byte write fail part-way.
    rvxtest::FileSizeLimit limit(10);
    ok = plat::WriteFileAtomically(path.c_str(), std::string(100, 'x'), 0600);
  }
  EXPECT_FALSE(ok);
  // The failure is reported as a full disk.
  EXPECT_EQ(plat::GetLastError(), plat::kErrHandleDiskFull);
  EXPECT_EQ(rvxtest::TempDir::Read(path), "new");
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  // Only f is left in the folder, so the partial temporary file was removed.
  EXPECT_EQ(files, 1u);

  // A link is followed: the file it names is replaced, the link stays.
  std::string link = dir.File("link");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(plat::WriteFileAtomically(link.c_str(), "via link", 0600));
  EXPECT_EQ(rvxtest::TempDir::Read(path), "via link");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
