/*
 * Tests a dictionary of named, typed settings: loading a text file of name = value lines, reading
 * entries under a type, setting them, writing the file back and sealing it with a data key. Each
 * test gets a fresh dictionary, a temporary directory and a message recorder from the fixture.
 * Failures are checked by the message identifiers the dictionary leaves pending or posts, as the
 * recorder reports them. Load writes the text to d.ini and loads it with origin 2, and
 * WriteAndRead writes that same d.ini and returns its text, so load and write steps in one test
 * share a single file.
 */
#include "lib/user/dictionary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/base64.h"
#include "test/support/fatal.h"
#include "test/support/filesizelimit.h"
#include "test/support/msgrecord.h"
#include "test/support/tempdir.h"

namespace {

class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override { dict_ = Dictionary_Create(); }
  void TearDown() override { Dictionary_Free(dict_); }

  // Returns FALSE on any load error; the 2 is the origin that loaded entries carry, which the
  // first test checks.
  bool Load(const std::string &text) { return Dictionary_ClearAndLoad(dict_, dir_.Write("d.ini", text).c_str(), 2); }
  // On a failed write the assertion prints the recorder's pending texts, so the reason shows in
  // the test output.
  std::string WriteAndRead() {
    std::string p = dir_.File("d.ini");
    EXPECT_TRUE(Dictionary_Write(dict_, p.c_str())) << rvxtest::MsgRecorder::Pending();
    return rvxtest::TempDir::Read(p);
  }
  // Dictionary_Get takes the default by address and returns a pointer to the value's slot, here a
  // char* slot; a NULL string becomes "(null)" so it can still be compared.
  std::string GetString(const char *name, const char *def = nullptr) {
    char *v = *static_cast<char **>(Dictionary_Get(dict_, &def, DICT_STRING, name));
    return v != nullptr ? v : "(null)";
  }
  // The default is passed by address, so its type must match the width that DICT_LONG reads.
  int32_t GetLong(const char *name, int32_t def = 0) {
    return *static_cast<int32_t *>(Dictionary_Get(dict_, &def, DICT_LONG, name));
  }
  bool GetBool(const char *name, bool def = false) {
    return *static_cast<bool *>(Dictionary_Get(dict_, &def, DICT_BOOL, name));
  }

  rvxtest::TempDir dir_;
  rvxtest::MsgRecorder msgs_;
  Dictionary *dict_ = nullptr;
};

// '#' starts a comment outside quotes but not inside them, CR LF endings are stripped, "B" finds
// "b" because names ignore case, and "c =" gives an empty string; loading does not count as a
// modification.
TEST_F(DictionaryTest, LoadsEntryLinesCommentsAndCrLf) {
  ASSERT_TRUE(Load("# head\r\na = 1 # one\r\nb = \"x # y\"\r\n\r\nc =\r\n"));
  EXPECT_EQ(GetString("a"), "1");
  EXPECT_EQ(GetString("B"), "x # y");
  EXPECT_EQ(GetString("c"), "");
  const DictionaryEntry *e = dict_->firstEntry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->origin, 2);
  EXPECT_FALSE(Dictionary_IsModified(dict_));
}

TEST_F(DictionaryTest, SyntaxErrorsStopTheLoadButKeepWhatCameBefore) {
  for (const char *bad : {"a", "a = x y", "a = \"open"}) {
    rvxtest::MsgRecorder::Clear();
    EXPECT_FALSE(Load(std::string("first = 1\n") + bad + "\nlast = 2\n")) << bad;
    EXPECT_TRUE(rvxtest::MsgRecorder::PendingHas("msg.dictionary.read.syntaxError")) << bad;
    EXPECT_NE(rvxtest::MsgRecorder::Pending().find("line 2: Syntax error"), std::string::npos);
    EXPECT_TRUE(Dictionary_IsDefined(dict_, "first"));
    EXPECT_FALSE(Dictionary_IsDefined(dict_, "last"));
  }
}

// Unlike a syntax error, a redefinition fails the load but reading goes on; "Mode" redefines
// "mode" because names ignore case.
TEST_F(DictionaryTest, ARedefinedNameFailsTheLoadAndTheFirstValueStays) {
  EXPECT_FALSE(Load("mode = y\nMode = x\nother = 1\n"));
  EXPECT_NE(rvxtest::MsgRecorder::Pending().find(
                "[msg.dictionary.alreadyDefined] File \"" + dir_.File("d.ini") +
                "\" line 2: Variable `Mode' is already defined."),
            std::string::npos);
  EXPECT_EQ(GetString("MODE"), "y");
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "other"));  // reading went on
}

// A missing file fails at its stat and a directory is refused, each with its own identifier.
TEST_F(DictionaryTest, FilesThatCannotBeReadSayWhy) {
  EXPECT_FALSE(Dictionary_ClearAndLoad(dict_, dir_.File("missing").c_str(), 2));
  EXPECT_TRUE(rvxtest::MsgRecorder::PendingHas("msg.dictionary.load.statFailed"));
  rvxtest::MsgRecorder::Clear();
  EXPECT_FALSE(Dictionary_ClearAndLoad(dict_, dir_.path().c_str(), 2));
  EXPECT_TRUE(rvxtest::MsgRecorder::PendingHas("msg.dictionary.load.isDirectory"));
  // A NULL path is only a clear, never a look at the file system.
  Dictionary_AddString(dict_, "x=1");
  // With the clear flag FALSE a NULL path keeps the existing entries; with TRUE it empties the
  // dictionary.
  EXPECT_TRUE(Dictionary_Load(dict_, nullptr, 2, false));
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "x"));
  EXPECT_TRUE(Dictionary_Load(dict_, nullptr, 2, true));
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "x"));
  EXPECT_FALSE(Dictionary_Write(dict_, nullptr));
}

// Numbers take C prefixes, so 0x is hex and a leading 0 is octal. Up to 4294967295 is accepted and
// stored as its 32-bit pattern (0xFFFFFFFF reads as -1); one more is too big. "12abc" still yields
// 12 but posts notInteger.
TEST_F(DictionaryTest, IntegersFollowTheValueWords) {
  const struct {
    const char *text;
    int32_t value;
    const char *error;  // identifier posted, or nullptr
  } cases[] = {
      {"0x10", 16, nullptr},
      {"010", 8, nullptr},
      {"-1", -1, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"-2147483648", INT32_MIN, nullptr},
      {"4294967295", -1, nullptr},  // the bit pattern
      {"0xFFFFFFFF", -1, nullptr},
      {"4294967296", 0, "msg.dictionary.integerTooBig"},
      {"99999999999999999999999", 0, "msg.dictionary.integerTooBig"},
      // The unsigned reading takes no sign.
      {"-4294967295", 0, "msg.dictionary.integerTooBig"},
      {"+4294967295", 0, "msg.dictionary.integerTooBig"},
      {"-2147483649", 0, "msg.dictionary.integerTooBig"},
      {"12abc", 12, "msg.dictionary.notInteger"},
      {"", 0, "msg.dictionary.notInteger"},
      {"abc", 0, "msg.dictionary.notInteger"},
  };
  for (const auto &c : cases) {
    rvxtest::MsgRecorder::Clear();
    Dictionary_Clear(dict_);
    // The value is stored as text; it is converted only when GetLong reads it as DICT_LONG.
    ASSERT_NE(Dictionary_SetString(dict_, (std::string("n=") + c.text).c_str()), nullptr);
    EXPECT_EQ(GetLong("n"), c.value) << c.text;
    if (c.error != nullptr) {
      EXPECT_TRUE(rvxtest::MsgRecorder::Posted(c.error)) << c.text;
    } else {
      // For a valid number nothing at all may be posted.
      EXPECT_TRUE(rvxtest::MsgRecorder::Posts().empty()) << c.text;
    }
  }
}

// An empty value is a valid bool, while "01" is not; "auto" and "n" are valid tristates.
TEST_F(DictionaryTest, BoolsTristatesAndDoubles) {
  const struct {
    const char *text;
    uint32_t type;
    const char *error;
  } cases[] = {
      {"", DICT_BOOL, nullptr},        {"On", DICT_BOOL, nullptr},
      {"maybe", DICT_BOOL, "msg.dictionary.notBoolean"},
      {"01", DICT_BOOL, "msg.dictionary.notBoolean"},  // "1" and "0" only exactly
      {"auto", DICT_TRISTATE, nullptr}, {"n", DICT_TRISTATE, nullptr},
      {"perhaps", DICT_TRISTATE, "msg.dictionary.notTristate"},
      {"1e3", DICT_DOUBLE, nullptr},   {"1.5x", DICT_DOUBLE, "msg.dictionary.notFloat"},
  };
  for (const auto &c : cases) {
    rvxtest::MsgRecorder::Clear();
    Dictionary_Clear(dict_);
    Dictionary_SetString(dict_, (std::string("v=") + c.text).c_str());
    // An int64_t default is wide enough for any of the bool, tristate and double slots the loop
    // reads.
    int64_t zero = 0;
    Dictionary_Get(dict_, &zero, c.type, "v");
    EXPECT_EQ(rvxtest::MsgRecorder::Posted(c.error ? c.error : "none"), c.error != nullptr) << c.text;
  }
  Dictionary_Clear(dict_);
  Dictionary_SetString(dict_, "e=");
  Dictionary_SetString(dict_, "m=maybe");
  Dictionary_SetString(dict_, "t=dontcare");
  // An empty value reads TRUE; an invalid bool reads FALSE even with TRUE as default, and an
  // invalid tristate reads DICT_TRISTATE_UNSET rather than the default.
  EXPECT_TRUE(GetBool("e"));
  EXPECT_FALSE(GetBool("m", true));
  int32_t def = DICT_TRISTATE_TRUE;
  EXPECT_EQ(*static_cast<int32_t *>(Dictionary_Get(dict_, &def, DICT_TRISTATE, "t")), DICT_TRISTATE_UNSET);
}

// Untouched lines, comments and blank lines are written back as read. A changed entry is rewritten
// quoted and loses its trailing comment, and a new entry is appended. "A" updates "a" and keeps
// the file's spelling.
TEST_F(DictionaryTest, WritingKeepsTheFilesLinesAndRewritesOnlyChanges) {
  ASSERT_TRUE(Load("# comment\na = 1 # note\nkeep = \"same\" # stays\n\n"));
  int32_t two = 2;
  ASSERT_TRUE(Dictionary_Set(dict_, &two, DICT_LONG, "A"));
  const char *x = "x";
  ASSERT_TRUE(Dictionary_Set(dict_, &x, DICT_STRING, "new"));
  bool t = true;
  GetBool("defaulted", t);  // a default created by a read is never written
  EXPECT_EQ(WriteAndRead(), "# comment\na = \"2\"\nkeep = \"same\" # stays\n\nnew = \"x\"\n");
  // Without a blank last line, one is put before the new entries.
  ASSERT_TRUE(Load("a = 1"));
  ASSERT_TRUE(Dictionary_Set(dict_, &x, DICT_STRING, "b"));
  EXPECT_EQ(WriteAndRead(), "a = 1\n\nb = \"x\"\n");
  Dictionary_Clear(dict_);
  // An empty dictionary writes a single newline.
  EXPECT_EQ(WriteAndRead(), "\n");
}

// Rewriting one entry leaves the others as they read, even in a file whose
// lines end in CR CR LF (a bare value then ends in CR).
TEST_F(DictionaryTest, LinesEndingInCrSurviveARewrite) {
  // Stripping the LF and one CR from "2\r\r\n" leaves "2\r" as the bare value.
  ASSERT_TRUE(Load("a = 1\nb = 2\r\r\n# c\r\r\n"));
  EXPECT_EQ(GetString("b"), "2\r");
  int32_t three = 3;
  ASSERT_TRUE(Dictionary_Set(dict_, &three, DICT_LONG, "a"));
  // Only "a" is rewritten; "b" and the comment keep their CR CR LF endings, and a reload gives the
  // same value.
  EXPECT_EQ(WriteAndRead(), "a = \"3\"\nb = 2\r\r\n# c\r\r\n");
  ASSERT_TRUE(Dictionary_ClearAndLoad(dict_, dir_.File("d.ini").c_str(), 2));
  EXPECT_EQ(GetString("b"), "2\r");
}

// Troublesome characters in strings are written as '|' plus two hex digits (newline as |0A, '|' as
// |7C, DEL as |7F), while a TAB stays literal. Doubles, down to the smallest denormal 5e-324, must
// read back bit for bit.
TEST_F(DictionaryTest, ValuesReadBackExactly) {
  const char *nasty = "line\nfeed \"quote\" #hash |bar\ttab\x7f";
  double third = 1.0 / 3.0, tenth = 0.1, tiny = 5e-324;
  Dictionary_Set(dict_, &nasty, DICT_STRING, "s");
  Dictionary_Set(dict_, &third, DICT_DOUBLE, "third");
  Dictionary_Set(dict_, &tenth, DICT_DOUBLE, "tenth");
  Dictionary_Set(dict_, &tiny, DICT_DOUBLE, "tiny");
  std::string text = WriteAndRead();
  EXPECT_NE(text.find("|0A"), std::string::npos);
  EXPECT_NE(text.find("|7Cbar\ttab|7F"), std::string::npos);  // a TAB as it is
  ASSERT_TRUE(Dictionary_ClearAndLoad(dict_, dir_.File("d.ini").c_str(), 2));
  EXPECT_EQ(GetString("s"), nasty);
  double zero = 0;
  EXPECT_EQ(*static_cast<double *>(Dictionary_Get(dict_, &zero, DICT_DOUBLE, "third")), third);
  EXPECT_EQ(*static_cast<double *>(Dictionary_Get(dict_, &zero, DICT_DOUBLE, "tenth")), tenth);
  EXPECT_EQ(*static_cast<double *>(Dictionary_Get(dict_, &zero, DICT_DOUBLE, "tiny")), tiny);
}

// Each refused name contains something a reader would split or stop on: nothing at all, a space,
// '=', '#' or a control character.
TEST_F(DictionaryTest, NamesThatCouldNotBeReadBackAreRefused) {
  const char *v = "v";
  for (const char *bad : {"", "a b", " a", "a=b", "a#b", "a\nb", "a\tb", "a\rb", "a\x01"}) {
    rvxtest::MsgRecorder::Clear();
    EXPECT_FALSE(Dictionary_Set(dict_, &v, DICT_STRING, bad)) << bad;
    EXPECT_TRUE(rvxtest::MsgRecorder::Posted("msg.dictionary.badName")) << bad;
  }
  // The string forms refuse such names too, so no entry is created and the write holds only the
  // newline.
  EXPECT_EQ(Dictionary_AddString(dict_, " spaced = 1"), nullptr);
  EXPECT_EQ(Dictionary_SetString(dict_, "=1"), nullptr);
  EXPECT_EQ(dict_->firstEntry, nullptr);
  EXPECT_EQ(WriteAndRead(), "\n");
}

TEST_F(DictionaryTest, AddStringReplacesAndSetStringRefuses) {
  // A bare name defines the entry without marking the dictionary modified.
  ASSERT_NE(Dictionary_SetString(dict_, "config.readOnly"), nullptr);
  EXPECT_FALSE(Dictionary_IsModified(dict_));
  EXPECT_TRUE(GetBool("config.readonly"));  // a bare name reads TRUE
  // SetString refuses an existing name, whatever its case, and leaves the old value.
  EXPECT_EQ(Dictionary_SetString(dict_, "CONFIG.READONLY=FALSE"), nullptr);
  EXPECT_TRUE(rvxtest::MsgRecorder::Posted("msg.dictionary.alreadyDefined.string"));
  EXPECT_TRUE(GetBool("config.readOnly"));
  // AddString replaces the value and converts "no" to the entry's current type, DICT_BOOL, which
  // the earlier GetBool read set. It marks the dictionary modified and sets the origin to
  // DICT_ORIGIN_PROGRAM.
  DictionaryEntry *e = Dictionary_AddString(dict_, "config.readOnly=no");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, static_cast<uint32_t>(DICT_BOOL));  // converted to its type
  EXPECT_FALSE(GetBool("config.readOnly", true));
  EXPECT_TRUE(Dictionary_IsModified(dict_));
  EXPECT_EQ(e->origin, DICT_ORIGIN_PROGRAM);
}

TEST_F(DictionaryTest, SetMarksModifiedAndAReadUnderAnotherTypeConverts) {
  int32_t five = 5;
  Dictionary_Set(dict_, &five, DICT_LONG, "n");
  EXPECT_TRUE(Dictionary_IsModified(dict_));
  // Read as a string, the number is its text, not a pointer made of its bits.
  EXPECT_EQ(GetString("n"), "5");
  EXPECT_EQ(GetLong("n"), 5);
  Dictionary_Clear(dict_);
  ASSERT_TRUE(Load("s = same\n"));
  const char *same = "same";
  Dictionary_Set(dict_, &same, DICT_STRING, "s");
  // Set marks the entry even when the value did not change, so its line
  // is written again in the marshalled form.
  EXPECT_TRUE(Dictionary_IsModified(dict_));
  EXPECT_EQ(WriteAndRead(), "s = \"same\"\n");
  // An unknown type code such as 6 is a fatal stop, and so is a NULL dictionary.
  EXPECT_FATAL(Dictionary_Get(dict_, &same, 6, "s"), "NOT_REACHED");
  EXPECT_FATAL(Dictionary_Get(nullptr, &same, DICT_STRING, "s"), "ASSERT");
}

// The write goes to a temporary file first: when it fails, the old file is
// whole and nothing is left beside it.
TEST_F(DictionaryTest, AFailedWriteLeavesTheOldFileWhole) {
  // The file is given 0600 so that the later check can show the mode surviving a rewrite.
  std::string path = dir_.Write("d.ini", "old = 1\n");
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(Dictionary_ClearAndLoad(dict_, path.c_str(), 2));
  std::string big(4096, 'x');
  const char *bigp = big.c_str();
  Dictionary_Set(dict_, &bigp, DICT_STRING, "big");

  bool ok;
  {
    // The limit holds only inside this block, so the 4096-byte value makes this write fail and the
    // later write succeed.
    rvxtest::FileSizeLimit limit(100);
    ok = Dictionary_Write(dict_, path.c_str());
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(rvxtest::MsgRecorder::PendingHas("msg.dictionary.write"));
  EXPECT_EQ(rvxtest::TempDir::Read(path), "old = 1\n");
  // Only d.ini may remain in the directory, so no temporary file is left behind.
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++files;
  EXPECT_EQ(files, 1u);
  // A good write keeps the file's permissions.
  ASSERT_TRUE(Dictionary_Write(dict_, path.c_str()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An encrypted dictionary keeps its leading comments readable and seals the
// rest with the data key, next to the key safe that holds that key.
TEST_F(DictionaryTest, AnEncryptedDictionarySealsAllButTheLeadingComments) {
  // The header comment comes before any entry and stays readable; the inner comment follows an
  // entry and is sealed.
  ASSERT_TRUE(Load("# readable header\nsecret = hunter2\n# inner comment\n"));
  CryptoKey *owner = nullptr;
  ASSERT_EQ(CryptoKey_Generate(&kCryptoCipherAes128, &owner), kCryptoSuccess);
  KeyLocator *role = nullptr;
  ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_ROLE, &role), 0u);
  role->indirect->id = strdup("owner");
  role->indirect->role = KEYLOCATOR_ROLE_ADMIN_IDENT;
  KeyList *keys = nullptr;
  ASSERT_EQ(KeyList_Create(&keys), 0u);
  ASSERT_EQ(KeyList_Add(keys, role, owner, nullptr), 0u);
  CryptoKey *dataKey = nullptr;
  KeySafe *safe = nullptr;
  // Sealing creates a data key and a key safe that an admin-role owner key can open.
  ASSERT_EQ(KeySafe_Seal(keys, &dataKey, &safe, nullptr, nullptr), kKeySafeSuccess);
  // The test takes its own reference to the data key so it can decrypt after handing the key to
  // the dictionary; it is freed at the end.
  CryptoKey *mine = CryptoKey_Ref(dataKey);
  Dictionary_SetEncryption(dict_, safe, dataKey);
  const char *v = "changed";
  Dictionary_Set(dict_, &v, DICT_STRING, "secret");

  std::string text = WriteAndRead();
  // rfind(..., 0) == 0 means the text starts with the header followed directly by the key safe
  // entry.
  EXPECT_EQ(text.rfind("# readable header\nencryption.keySafe = \"ravlen:key/list/", 0), 0u) << text;
  EXPECT_EQ(text.find("changed"), std::string::npos);
  EXPECT_EQ(text.find("inner comment"), std::string::npos);

  // The sealed part opens with the data key and is the clear body.
  ASSERT_TRUE(Dictionary_ClearAndLoad(dict_, dir_.File("d.ini").c_str(), 2));
  // The dictionary is reloaded without a key, so the sealed part reads as a plain base64 string.
  std::string sealed64 = GetString("encryption.data");
  uint8_t *sealedBytes = nullptr;
  size_t sealedSize = 0;
  ASSERT_TRUE(Base64_EasyDecode(sealed64.c_str(), &sealedBytes, &sealedSize));
  uint8_t *plain = nullptr;
  uint32_t plainSize = 0;
  // The bytes are decrypted and checked with the HMAC-SHA1 keyed hash; the result must be the
  // clear body: entries and inner comment, without the header.
  ASSERT_EQ(CryptoKey_DecryptWithMAC(mine, &kCryptoKeyedHashHmacSha1, sealedBytes,
                                     static_cast<uint32_t>(sealedSize), &plain, &plainSize),
            kCryptoSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainSize),
            "secret = \"changed\"\n# inner comment\n");
  free(plain);
  free(sealedBytes);
  CryptoKey_Free(mine);
  CryptoKey_Free(owner);
  KeyLocator_Free(role);
  KeyList_Free(keys);
}

}  // namespace
