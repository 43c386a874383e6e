/*
 * Checks the disklib descriptor code end to end. It parses descriptor text into a DiskDescriptor,
 * composes it back, recognises remote and block-list disk names, and sorts files by their content.
 * It also opens, locks, updates and rewrites descriptor files on disk. Parse tests go through the
 * Parsed helper, which owns the descriptor and keeps the parse result. File tests use the
 * DescriptorFileTest fixture, whose temporary folder and I/O managers live for one test.
 * LogCapture pins the messages that failures leave, and FaultyIO records or fails writes, syncs,
 * renames and access checks to show what reaches the disk.
 */
#include "lib/disklib/descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/public/endian.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using rvxtest::DescriptorText;
using rvxtest::SectorPattern;
using rvxtest::TempDir;

// qemu-img's monolithicFlat descriptor, as it writes it.
const char kQemuFlat[] =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "CID=1ce008e4\n"
    "parentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n"
    "\n"
    "# Extent description\n"
    "RW 20480 FLAT \"a-flat.vmdk\" 0\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "\n"
    "ddb.virtualHWVersion = \"4\"\n"
    "ddb.geometry.cylinders = \"20\"\n"
    "ddb.geometry.heads = \"16\"\n"
    "ddb.geometry.sectors = \"63\"\n"
    "ddb.adapterType = \"ide\"\n"
    "ddb.toolsVersion = \"2147483647\"\n";

// A key safe's text as a disk stores it (sealed for nobody: only its form
// matters here).
std::string KeySafeText() {
  // Builds a safe over three arbitrary bytes with no locator, so only the exported text form
  // matters to the tests that embed it.
  const uint8_t data[] = {1, 2, 3};
  KeySafe *safe = nullptr;
  // EXPECT rather than ASSERT because gtest's fatal assertions may only be used in functions
  // returning void, and this one returns the text.
  EXPECT_EQ(KeySafe_Create(nullptr, data, sizeof data, &safe), kKeySafeSuccess);
  char *text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(KeySafe_Export(safe, &text, &length), kKeySafeSuccess);
  // Export hands back a malloc'ed buffer of the given length, so it is copied into the string
  // before being freed, and the safe is released afterwards.
  std::string result(text, length);
  free(text);
  KeySafe_Free(safe);
  return result;
}

std::string DdbGet(const DiskDescriptor *d, const char *key) {
  char *v = DDB_Get(d->ddb, key);
  std::string s = v != nullptr ? v : "<none>";
  free(v);
  return s;
}

// A descriptor parsed from text; frees itself.
struct Parsed {
  // The default path matters: parsing an embedded descriptor rewrites its extent text from this
  // path's base name.
  explicit Parsed(std::string_view text, const char *path = "/vms/disk.vmdk",
                  uint64_t embeddedOffset = 0)
      : d(DescriptorNew(path)) {
    // Set before parsing because the parser reads it: a nonzero offset marks the text as embedded
    // in a sparse file, which changes how the create type is settled.
    d->embeddedOffset = embeddedOffset;
    error = DescriptorParseText(d, text);
  }
  // Frees the descriptor even when parsing failed, so every test path releases it.
  ~Parsed() { DescriptorFree(d); }
  DiskDescriptor *d;
  DiskLibError error;
};

TEST(DescriptorParseTest, ReadsWhatQemuWrites) {
  Parsed p(kQemuFlat);
  ASSERT_EQ(p.error, DISKLIB_SUCCESS);
  const DiskDescriptor *d = p.d;
  EXPECT_EQ(d->version, 1u);
  // The CID is read as hex, and the all-ones parent CID maps to the no-parent constant.
  EXPECT_EQ(d->cid, 0x1ce008e4u);
  EXPECT_EQ(d->parentCID, kDescriptorNoParent);
  EXPECT_EQ(d->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
  EXPECT_FALSE(d->parentFileNameHint.has_value());
  // A clean parse of a complete descriptor leaves the changed mark clear, so nothing would be
  // written back.
  EXPECT_FALSE(d->changed);
  ASSERT_EQ(d->extents.size(), 1u);
  EXPECT_EQ(d->extents[0].type, EXTENT_TYPE_FLAT);
  EXPECT_EQ(d->extents[0].access, EXTENT_ACCESS_RW);
  EXPECT_EQ(d->extents[0].size, 20480u);
  // Only the access, size and type words are split off; the rest of the extent line, quotes
  // included, is kept verbatim as the extent text.
  EXPECT_EQ(d->extents[0].text, "\"a-flat.vmdk\" 0");
  // The "ddb." prefix is stripped from keys before they are stored in the database.
  EXPECT_EQ(DdbGet(d, "geometry.cylinders"), "20");
  EXPECT_EQ(DdbGet(d, "toolsVersion"), "2147483647");
  EXPECT_EQ(DdbGet(d, "adapterType"), "ide");
}

// A hostile descriptor of many distinct keys must not stall the reader:
// each key costs a bounded number of comparisons, not one per key before it.
TEST(DescriptorParseTest, ManyDistinctKeysReadInLinearTime) {
  // With 100000 keys the limit below is 400000 comparisons, while comparing each key with all
  // earlier ones would need about 5e9.
  constexpr int kKeys = 100000;
  std::string text = kQemuFlat;
  for (int i = 0; i < kKeys; i++) {
    text += "ddb.k" + std::to_string(i) + " = \"" + std::to_string(i) + "\"\n";
  }
  text += "ddb.k7 = \"again\"\n";  // a repeated key still replaces the first
  // The parser adds to this counter through the pointer registered next; being atomic, it stays
  // correct if the database counts from more than one thread.
  std::atomic<uint64_t> comparisons{0};
  {
    // Removed also when an assertion ends the test: the counter lives on
    // this test's stack.
    DDB_SetKeyCompareCounterForTest(&comparisons);
    // AtScopeEnd clears the hook however the block is left, so a failed ASSERT cannot leave the
    // parser holding a pointer into a dead stack frame.
    rvxtest::AtScopeEnd uncount([] { DDB_SetKeyCompareCounterForTest(nullptr); });
    Parsed p(text);
    ASSERT_EQ(p.error, DISKLIB_SUCCESS);
    EXPECT_EQ(DdbGet(p.d, "k99999"), "99999");
    EXPECT_EQ(DdbGet(p.d, "k7"), "again");
    EXPECT_EQ(DdbGet(p.d, "adapterType"), "ide");
  }
  // The old list compared each new key with every one before it: about
  // kKeys^2 / 2 = 5e9.
  EXPECT_LT(comparisons.load(), uint64_t{4} * kKeys);
}

// Each line of the text below exercises one reading rule, and the expectations after it check the
// rules one by one.
TEST(DescriptorParseTest, LinesKeysAndValues) {
  // CR LF ends, comments, blank lines, quoting rules, any-case words.
  std::string text =
      "# Disk DescriptorFile\r\n"
      "version=1\r\n"
      "  \t \r\n"
      "cid = 8c12008\r\n"
      "PARENTCID=FFFFFFFF\r\n"
      "createType='twoGbMaxExtentFlat'\r\n"
      "parentFileNameHint=\"  parent \"quoted\".vmdk \t\"  trailing\r\n"
      "rw 100 flat \"a.vmdk\" 0\r\n"
      "RdOnly\t50\tZero\r\n"
      "NOACCESS 10 ZERO   \r\n"
      "DDB.CamelKey = \"kept\"\r\n"
      "ddb.key = \"first\"\r\n"
      "ddb.key = \"second\"\r\n"
      "somethingElse = \"x\"\r\n";
  // LogCapture collects log output only while it is alive, so the final check sees messages from
  // this parse alone.
  rvxtest::LogCapture log;
  Parsed p(text);
  ASSERT_EQ(p.error, DISKLIB_SUCCESS);
  const DiskDescriptor *d = p.d;
  // A CID shorter than eight hex digits is still read; the value is zero-extended.
  EXPECT_EQ(d->cid, 0x08c12008u);
  EXPECT_EQ(d->createType, DISKLIB_CREATETYPE_TWOGB_FLAT);
  // The value runs to the last quote on the line. Blanks just inside that quote are dropped,
  // leading blanks are kept, inner quotes survive, and text after the closing quote is ignored.
  EXPECT_EQ(d->parentFileNameHint, "  parent \"quoted\".vmdk");
  // ZERO extents on the RdOnly and NOACCESS lines take no file part, so their text stays empty
  // even with tabs or trailing blanks.
  ASSERT_EQ(d->extents.size(), 3u);
  EXPECT_EQ(d->extents[0].text, "\"a.vmdk\" 0");
  EXPECT_EQ(d->extents[1].access, EXTENT_ACCESS_RDONLY);
  EXPECT_EQ(d->extents[1].type, EXTENT_TYPE_ZERO);
  EXPECT_FALSE(d->extents[1].text.has_value());
  EXPECT_EQ(d->extents[2].access, EXTENT_ACCESS_NOACCESS);
  EXPECT_FALSE(d->extents[2].text.has_value());
  // The "DDB." prefix matches in any case, but the key's own case is kept.
  EXPECT_EQ(DdbGet(d, "CamelKey"), "kept");
  // For a duplicated key the last value wins.
  EXPECT_EQ(DdbGet(d, "key"), "second");
  // A key-value line that is neither a known header key nor "ddb." is logged and skipped, not
  // treated as an error.
  EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: Unrecognized ddb entry. ID='somethingElse' Val='x'"));
}

TEST(DescriptorParseTest, SettlesTheCreateType) {
  // Empty create type with one SPARSE extent: the parser has to infer the type from the extents.
  std::string noType = DescriptorText().CreateType("").Extent("RW", 8, "SPARSE", "\"x.vmdk\"").Text();
  {
    Parsed p(noType);
    ASSERT_EQ(p.error, DISKLIB_SUCCESS);
    // A standalone sparse extent settles to the split sparse type, and the changed mark is set so
    // that the inferred type is written back.
    EXPECT_EQ(p.d->createType, DISKLIB_CREATETYPE_TWOGB_SPARSE);
    EXPECT_TRUE(p.d->changed);
  }
  {
    // Embedded: monolithicSparse, and the extent is the file itself under
    // whatever name it has now.
    Parsed p(noType, "/vms/renamed.vmdk", 512);
    ASSERT_EQ(p.error, DISKLIB_SUCCESS);
    EXPECT_EQ(p.d->createType, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
    // With an embedded offset the type becomes monolithicSparse, and the extent text is replaced
    // by the current file's quoted base name, dropping the old "x.vmdk".
    EXPECT_EQ(p.d->extents[0].text, "\"renamed.vmdk\"");
  }
  {
    // The older ddb forms are taken and rewritten in the current form.
    std::string old = DescriptorText()
                          .CreateType("")
                          .Extent("RW", 8, "FLAT", "\"x.vmdk\" 0")
                          .Ddb("createType", "monolithicFlat")
                          .Ddb("parentFileName", "base.vmdk")
                          .Text();
    Parsed p(old);
    ASSERT_EQ(p.error, DISKLIB_SUCCESS);
    // createType and parentFileName given as ddb entries fill the header fields and mark the
    // descriptor changed, so an update writes them in the current form.
    EXPECT_EQ(p.d->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
    EXPECT_EQ(p.d->parentFileNameHint, "base.vmdk");
    EXPECT_TRUE(p.d->changed);
  }
}

// One row of the hostile-text table: the error the parse must return, plus the reason text that
// must appear after the fixed log prefix.
struct HostileCase {
  const char *name;
  std::string text;
  DiskLibError want;
  const char *reason;
};

// A valid one-extent descriptor with one extra raw line, so each case differs from a good text
// only by that line.
std::string WithLine(const std::string &line) {
  return DescriptorText().Extent("RW", 8, "FLAT", "\"x.vmdk\" 0").Raw(line).Text();
}

// Zero extents take no file part, so n extents make a text of known count that needs no files on
// disk.
std::string ManyExtents(size_t n) {
  std::string t = "version=1\ncreateType=\"custom\"\n";
  for (size_t i = 0; i < n; i++) t += "RW 1 ZERO\n";
  return t;
}

// Overflow cases by the numbers: two sizes of 2^63 - 1 sectors sum past the signed 64-bit range;
// 36028797018963968 is 2^55 sectors, and 2^55 * 512 = 2^64 bytes overflows; 99999999999999999999
// exceeds 2^64 and fails as a number, hence a format error.
TEST(DescriptorParseTest, HostileTexts) {
  const HostileCase cases[] = {
      {"version too new", DescriptorText().Version("3").Extent("RW", 8, "ZERO", "").Text(),
       DISKLIB_UNSUPPORTEDDISKVERSION, "Descriptor version too new."},
      {"version not a number", DescriptorText().Version("one").Extent("RW", 8, "ZERO", "").Text(),
       DISKLIB_INVALIDDISK, "Invalid version string."},
      {"negative version", DescriptorText().Version("-1").Extent("RW", 8, "ZERO", "").Text(),
       DISKLIB_INVALIDDISK, "Invalid version string."},
      {"two versions", WithLine("version=2"), DISKLIB_INVALIDDISK,
       "Multiple descriptor versions specified."},
      {"bad CID", DescriptorText().CID("xyz").Extent("RW", 8, "ZERO", "").Text(),
       DISKLIB_INVALIDDISK, "CID invalid"},
      {"two CIDs", WithLine("CID=12345678"), DISKLIB_INVALIDDISK, "Multiple CIDs specified."},
      {"bad parent CID", DescriptorText().ParentCID("").Extent("RW", 8, "ZERO", "").Text(),
       DISKLIB_INVALIDDISK, "parent CID invalid"},
      {"two parent CIDs", WithLine("parentCID=1"), DISKLIB_INVALIDDISK,
       "Multiple parentCIDs specified."},
      {"two create types", WithLine("createType=\"custom\""), DISKLIB_INVALIDDISK,
       "Multiple create types specified."},
      {"unknown create type", DescriptorText().CreateType("fooType").Extent("RW", 8, "ZERO", "").Text(),
       DISKLIB_INVALIDDISK, "Unknown create type."},
      {"two hints", DescriptorText().Hint("a").Raw("parentFileNameHint=\"b\"").Extent("RW", 8, "ZERO", "").Text(),
       DISKLIB_INVALIDDISK, "Multiple parents specified."},
      {"two key IDs", WithLine("keyID=1\nkeyID=2"), DISKLIB_INVALIDDISK,
       "Multiple key IDs specified."},
      {"two key safes",
       WithLine("encryptionKeys=\"" + KeySafeText() + "\"\nencryptionKeys=\"" + KeySafeText() +
                "\""),
       DISKLIB_INVALIDDISK, "Multiple encryption keys specified."},
      {"unreadable key safe", WithLine("encryptionKeys=\"locator=x:data=y\""),
       DiskLib_MakeError(DISKLIB_KEYSAFE, kKeySafeLocator), "Error parsing encryption keys."},
      {"VPCFLAT is never stored", WithLine("RW 100 VPCFLAT \"x\" 0"), DISKLIB_INVALIDDISK,
       "Wrong line format."},
      {"NBD is never stored", WithLine("RW 100 NBD"), DISKLIB_INVALIDDISK, "Wrong line format."},
      {"access word alone", WithLine("RW"), DISKLIB_INVALIDDISK, "Wrong line format."},
      {"size not a number", WithLine("RW many FLAT \"x\" 0"), DISKLIB_INVALIDDISK,
       "Wrong line format."},
      {"indented comment", WithLine("  # comment"), DISKLIB_INVALIDDISK, "Wrong line format."},
      {"unclosed quote", WithLine("ddb.x = \"open"), DISKLIB_INVALIDDISK, "Wrong line format."},
      {"lone quote", WithLine("ddb.x = '"), DISKLIB_INVALIDDISK, "Wrong line format."},
      {"negative size", WithLine("RW -8 FLAT \"x.vmdk\" 0"), DISKLIB_INVALIDDISK,
       "Negative extent size."},
      {"sizes overflow",
       WithLine("RW 9223372036854775807 ZERO\nRW 9223372036854775807 ZERO"),
       DISKLIB_INVALIDDISK, "Extent sizes too large."},
      {"bytes overflow", WithLine("RW 36028797018963968 ZERO"), DISKLIB_INVALIDDISK,
       "Extent sizes too large."},
      {"size beyond 64 bits", WithLine("RW 99999999999999999999 ZERO"), DISKLIB_INVALIDDISK,
       "Wrong line format."},
      {"no extents", DescriptorText().Text(), DISKLIB_INVALIDDISK,
       "Descriptor file contains no extents."},
      {"empty text", "", DISKLIB_INVALIDDISK, "Descriptor file contains no extents."},
      {"too many extents", ManyExtents(kDescriptorMaxExtents + 1), DISKLIB_INVALIDDISK,
       "Too many extents."},
      {"line too long", WithLine("ddb.x = \"" + std::string(kDescriptorMaxLine, 'a') + "\""),
       DISKLIB_INVALIDDISK, "Descriptor line too long."},
  };
  // A fresh LogCapture per case ensures each reason is found in that case's output, not a leftover
  // from an earlier one.
  for (const HostileCase &c : cases) {
    rvxtest::LogCapture log;
    Parsed p(c.text);
    EXPECT_EQ(p.error, c.want) << c.name;
    // Every failure is logged with the same prefix followed by the reason the parser reports.
    EXPECT_TRUE(log.Contains(std::string("DISKLIB-DSCPTR: Failed to parse descriptor file in "
                                         "normal mode: ") +
                             c.reason))
        << c.name;
  }
  // Exactly the limit is fine.
  Parsed many(ManyExtents(kDescriptorMaxExtents));
  // The extent limit is inclusive: kDescriptorMaxExtents extents parse, and one more fails.
  EXPECT_EQ(many.error, DISKLIB_SUCCESS);
}

// Unlike the hostile texts, lines that read correctly but whose key or value the database rejects
// are only logged, and the parse goes on.
TEST(DescriptorParseTest, ValuesTheDatabaseRefusesAreSkipped) {
  rvxtest::LogCapture log;
  // "bad key" contains a blank and the "quote" value contains a quote, so neither is stored;
  // "good" proves later lines are still read.
  Parsed p(WithLine("ddb.bad key = \"v\"\nddb.quote = \"a\"b\"\nddb.good = \"v\""));
  ASSERT_EQ(p.error, DISKLIB_SUCCESS);
  EXPECT_EQ(DdbGet(p.d, "good"), "v");
  EXPECT_EQ(DdbGet(p.d, "quote"), "<none>");
  EXPECT_TRUE(log.Contains("Ignored ddb entry"));
}

TEST(DescriptorParseTest, TextEndsAtANulByte) {
  std::string text = WithLine("");
  // The count of 20 keeps the leading NUL inside the string, since a literal passed without a
  // length would stop at it.
  text += std::string("\0RW 8 FLAT \"evil\" 0\n", 20);
  Parsed p(text);
  ASSERT_EQ(p.error, DISKLIB_SUCCESS);
  // Only the extent before the NUL counts; the "evil" extent after it is never seen.
  EXPECT_EQ(p.d->extents.size(), 1u);
}

TEST(DescriptorComposeTest, WritesTheStoredForm) {
  Parsed p(kQemuFlat);
  ASSERT_EQ(p.error, DISKLIB_SUCCESS);
  std::string out;
  // Compose rebuilds the text from the parsed fields. The database's lines come out in reverse
  // order, and the data base heading gains a trailing blank, so the expected text below differs
  // from the input.
  ASSERT_EQ(DescriptorCompose(p.d, &out), DISKLIB_SUCCESS);
  // The ddb lines come back in reverse order.
  EXPECT_EQ(out,
            "# Disk DescriptorFile\n"
            "version=1\n"
            "CID=1ce008e4\n"
            "parentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\n"
            "\n"
            "# Extent description\n"
            "RW 20480 FLAT \"a-flat.vmdk\" 0\n"
            "\n"
            "# The Disk Data Base \n"
            "#DDB\n"
            "\n"
            "ddb.toolsVersion = \"2147483647\"\n"
            "ddb.adapterType = \"ide\"\n"
            "ddb.geometry.sectors = \"63\"\n"
            "ddb.geometry.heads = \"16\"\n"
            "ddb.geometry.cylinders = \"20\"\n"
            "ddb.virtualHWVersion = \"4\"\n");
  // And written back again, the first order returns.
  Parsed again(out);
  ASSERT_EQ(again.error, DISKLIB_SUCCESS);
  std::string twice;
  ASSERT_EQ(DescriptorCompose(again.d, &twice), DISKLIB_SUCCESS);
  // Each parse-and-compose cycle reverses the ddb order, so two cycles restore the original order
  // of virtualHWVersion before the geometry keys.
  EXPECT_NE(twice.find("ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders"), std::string::npos);
}

// Builds a descriptor by hand to reach lines a parse of kQemuFlat never sets: key ID, key safe
// text, an empty hint and odd extent access values.
TEST(DescriptorComposeTest, OptionalLines) {
  DiskDescriptor *d = DescriptorNew("/vms/c.vmdk");
  d->version = 2;
  d->cid = 0xabc;
  d->parentCID = 0x1234;
  d->keyID = 0x2a;
  d->keySafeText = "sealed";
  d->parentFileNameHint = "";
  d->createType = DISKLIB_CREATETYPE_CUSTOM;
  // No text: the line is written with its trailing blank and nothing after it.
  d->extents.push_back({EXTENT_TYPE_ZERO, EXTENT_ACCESS_NOACCESS, 8, std::nullopt});
  // Access value 0 is written as the word "XXX", as the expected output below shows.
  d->extents.push_back({EXTENT_TYPE_FLAT, static_cast<ExtentAccess>(0), 4, "\"f\" 0"});
  std::string out;
  // IDs are written as eight lowercase hex digits, zero-padded, e.g. 0xabc as 00000abc. An empty
  // hint still gets its quoted line.
  ASSERT_EQ(DescriptorCompose(d, &out), DISKLIB_SUCCESS);
  EXPECT_EQ(out,
            "# Disk DescriptorFile\nversion=2\nCID=00000abc\nparentCID=00001234\n"
            "createType=\"custom\"\nkeyID=0000002a\nencryptionKeys=\"sealed\"\n"
            "parentFileNameHint=\"\"\n# Extent description\nNOACCESS 8 ZERO \nXXX 4 FLAT \"f\" 0\n"
            "\n# The Disk Data Base \n#DDB\n\n");
  DescriptorFree(d);
}

// Nothing a caller or a peer sets may turn into lines of its own.
TEST(DescriptorComposeTest, RefusesTextsThatWouldNotReadBack) {
  // Each case spoils one field of a good descriptor; compose must refuse it rather than write text
  // that reads back differently.
  struct Case {
    const char *name;
    void (*spoil)(DiskDescriptor *d);
  };
  // A line break in the hint would read back as an extra extent line naming a file outside the
  // disk, which is why line ends and quotes are refused.
  const Case cases[] = {
      {"hint with LF",
       [](DiskDescriptor *d) { d->parentFileNameHint = "p\nRW 9 FLAT \"/etc/shadow\" 0"; }},
      {"hint with CR", [](DiskDescriptor *d) { d->parentFileNameHint = "p\r"; }},
      {"hint with quote", [](DiskDescriptor *d) { d->parentFileNameHint = "p\"x"; }},
      {"keys with quote", [](DiskDescriptor *d) { d->keySafeText = "a\"b"; }},
      {"extent text with LF", [](DiskDescriptor *d) { d->extents[0].text = "\"a\" 0\nRW 1 ZERO"; }},
      {"unknown create type", [](DiskDescriptor *d) { d->createType = DISKLIB_CREATETYPE_UNKNOWN; }},
      {"block list extent", [](DiskDescriptor *d) { d->extents[0].type = EXTENT_TYPE_BLKLST; }},
  };
  for (const Case &c : cases) {
    Parsed p(kQemuFlat);
    ASSERT_EQ(p.error, DISKLIB_SUCCESS);
    // A fresh parse per case keeps one spoiled field from hiding another case's failure.
    c.spoil(p.d);
    // Pre-filled so the check below proves compose leaves its output untouched when it fails.
    std::string out = "untouched";
    EXPECT_EQ(DescriptorCompose(p.d, &out), DISKLIB_INVAL) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
  }
}

TEST(DescriptorNameTest, RemoteDiskNames) {
  struct Case {
    const char *name;
    bool remote;
  };
  const Case cases[] = {
      {"disk@host:902", true},
      {"/vol/disk@host:0x386", true},
      {"disk@host:0755", true},
      {"authd://disk@host:902?user/secret", true},
      {"AUTHD://disk@host:902?user/pa:ss@w/ord", true},
      {"tazo-nfc://[ds] vm/disk.vmdk@srv1:902?root/pw", true},
      {"ha-nfc://d@h:1?u/", true},
      {"disk@host", false},
      {"disk@:902", false},
      {"@host:902", false},
      {"disk@host:", false},
      {"disk@host:902x", false},
      {"disk@host:0", false},
      {"disk@host:70000", false},
      {"disk@host:-1", false},
      {"disk@host:902?user/pw", false},
      {"authd://disk@host:902", false},
      {"authd://disk@host:902?user", false},
      {"authd://disk@host:902?/pw", false},
      {"/home/me/photo@2x:1.vmdk", false},
      {"plain.vmdk", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(Descriptor_IsRemoteDiskName(c.name), c.remote) << c.name;
  // Null is refused instead of dereferenced.
  EXPECT_FALSE(Descriptor_IsRemoteDiskName(nullptr));
  // A name of 1027 characters is refused even though it begins like a valid remote name.
  std::string tooLong = "d@h:902" + std::string(1020, '0');
  EXPECT_FALSE(Descriptor_IsRemoteDiskName(tooLong.c_str()));

  // Block-list names need the scheme, in any case, and an @server part; the query is optional.
  EXPECT_TRUE(Descriptor_IsBlockListName("blklst://lun@server"));
  EXPECT_TRUE(Descriptor_IsBlockListName("BLKLST://lun@server?u/p"));
  EXPECT_FALSE(Descriptor_IsBlockListName("blklst://lun"));

  // Everything after the '?' is masked, so credentials never reach the log; plain paths pass
  // through unchanged.
  EXPECT_EQ(Descriptor_LogName("authd://d@h:902?user/secret"), "authd://d@h:902?***");
  EXPECT_EQ(Descriptor_LogName("blklst://lun@server?user/secret"), "blklst://lun@server?***");
  EXPECT_EQ(Descriptor_LogName("/vms/a.vmdk"), "/vms/a.vmdk");
  // Quotes and blanks in the name do not end it early.
  EXPECT_EQ(Descriptor_LogName("authd://vm/d'sk@srv1:902?t/s e\"cret"), "authd://vm/d'sk@srv1:902?***");
  EXPECT_EQ(Descriptor_LogName("HA-NFC://[ds] vm@h:1?u/p w"), "HA-NFC://[ds] vm@h:1?***");
}

// Each test gets its own temporary folder and I/O managers; the helpers write disk files there and
// open them through the public descriptor calls.
class DescriptorFileTest : public ::testing::Test {
 protected:
  disklibtest::IOManagers managers_;

  // Offset and size start at 77 so the caller can tell what DescriptorDetermineType wrote;
  // out-pointers the caller does not want are dropped.
  DiskLibError Classify(const std::string &path, DescriptorKind *kind, uint64_t *off = nullptr,
                        uint64_t *size = nullptr, DiskLibOpenFlags flags = 0) {
    uint64_t o = 77, s = 77;
    DiskLibError e = DescriptorDetermineType(flags, path.c_str(), kind, &o, &s);
    if (off != nullptr) *off = o;
    if (size != nullptr) *size = s;
    return e;
  }

  // A hosted sparse header with an embedded area at areaSector, then the
  // area holding text, the file filling fileSectors.
  std::string WriteSparseFile(const std::string &name, uint64_t areaSector, uint64_t areaSectors,
                              const std::string &text, uint64_t fileSectors) {
    // The file starts as all zero sectors; only the fields set below and the copied text are
    // nonzero.
    std::string bytes(fileSectors * 512, '\0');
    auto *b = reinterpret_cast<uint8_t *>(bytes.data());
    Endian_StoreLE32(b, 0x564D444B);
    Endian_StoreLE32(b + 4, 1);
    Endian_StoreLE64(b + 12, 2048);
    Endian_StoreLE64(b + 20, 128);
    // The area's first sector and its sector count go at byte offsets 28 and 36, little-endian;
    // the values before them are fixed for every file.
    Endian_StoreLE64(b + 28, areaSector);
    Endian_StoreLE64(b + 36, areaSectors);
    // With areaSector 0 the header announces no area and the text is not copied, giving a sparse
    // file without a descriptor.
    if (areaSector != 0) memcpy(b + areaSector * 512, text.data(), text.size());
    return dir_.Write(name, bytes);
  }

  // Holds what DescriptorOpen hands back; on failure both stay null, which the destructor
  // tolerates.
  struct Opened {
    DiskDescriptor *d = nullptr;
    DiskLinkExtent *first = nullptr;
    // Extents are closed before the descriptor is freed, reversing the order in which they were
    // opened.
    ~Opened() {
      DescriptorCloseExtents(first);
      DescriptorFree(d);
    }
  };

  DiskLibError Open(const std::string &path, Opened *o, DiskLibOpenFlags flags = DISKLIB_OPEN_BUFFERED) {
    // The key handed back is not used: none of these tests open with a key.
    EncryptionKey *key = nullptr;
    return DescriptorOpen(path.c_str(), &o->d, flags, nullptr, nullptr, &o->first, &key);
  }

  TempDir dir_;
};

TEST_F(DescriptorFileTest, ClassifiesTexts) {
  struct Case {
    const char *name;
    std::string text;
    DescriptorKind kind;
  };
  // A valid descriptor whose first line is "version=1".
  const std::string plain = DescriptorText().Extent("RW", 8, "ZERO", "").Text();
  // Sorting looks at the first line that is not a comment or blank. It must be exactly "version="
  // with a number, or start one of the legacy forms; DEVICE and DRIVETYPE together are refused
  // unless a version line came first.
  const Case cases[] = {
      {"plain", plain, DESCRIPTOR_KIND_TEXT},
      {"comments first", "# a\n\n   \t\n#b\nversion=1\n", DESCRIPTOR_KIND_TEXT},
      {"blank before version", " version=1\n", DESCRIPTOR_KIND_INVALID},
      {"capital V", "Version=1\n", DESCRIPTOR_KIND_INVALID},
      {"no number", "version=x\n", DESCRIPTOR_KIND_INVALID},
      {"other first line", "createType=\"custom\"\nversion=1\n", DESCRIPTOR_KIND_INVALID},
      {"drive type form", "DRIVETYPE ide\nCYLINDERS 10\nACCESS \"a\" 0 100\n",
       DESCRIPTOR_KIND_LEGACY_TEXT},
      {"device form", "DEVICE PhysicalDrive1\nACCESS 0 100\n", DESCRIPTOR_KIND_LEGACY_TEXT},
      {"both forms", "DEVICE x\nDRIVETYPE ide\nversion=1\n", DESCRIPTOR_KIND_INVALID},
      {"both forms, then version", "version=1\nDEVICE x\nDRIVETYPE ide\n", DESCRIPTOR_KIND_TEXT},
      {"empty", "", DESCRIPTOR_KIND_INVALID},
  };
  for (const Case &c : cases) {
    // Pre-set to a kind no case expects, so a result left unwritten would fail the comparison.
    DescriptorKind kind = DESCRIPTOR_KIND_RVFS;
    uint64_t off = 1, size = 1;
    ASSERT_EQ(Classify(dir_.Write("t.vmdk", c.text), &kind, &off, &size), DISKLIB_SUCCESS) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    // A standalone text file has no embedded area, so the offset is always 0.
    EXPECT_EQ(off, 0u) << c.name;
  }
}

TEST_F(DescriptorFileTest, ClassifiesBinaryFormats) {
  DescriptorKind kind;
  uint64_t off = 0, size = 0;

  // The "COWD" tag is enough to be sorted as the legacy sparse format.
  std::string cowd(2048, '\0');
  memcpy(cowd.data(), "COWD", 4);
  ASSERT_EQ(Classify(dir_.Write("c.vmdk", cowd), &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_LEGACY_SPARSE);

  ASSERT_EQ(Classify(WriteSparseFile("s.vmdk", 1, 20, "# Disk DescriptorFile\n", 64), &kind, &off,
                     &size),
            DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_TEXT);
  // Area at sector 1 of 20 sectors: offset 1 * 512 = 512 and size 20 * 512 = 10240 bytes.
  EXPECT_EQ(off, 512u);
  EXPECT_EQ(size, 20u * 512);

  // A sparse header with no area has no descriptor to read, so the file is invalid.
  ASSERT_EQ(Classify(WriteSparseFile("n.vmdk", 0, 0, "", 8), &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_INVALID);

  // A package: 24 bytes, then a key safe text, then cipher text.
  std::string package;
  // Each chunk is a four-byte little-endian length followed by the bytes, so the package below is
  // 4+24 + 4+4 + 4+6 = 46 bytes.
  auto chunk = [&](const std::string &bytes) {
    uint8_t len[4];
    Endian_StoreLE32(len, static_cast<uint32_t>(bytes.size()));
    package.append(reinterpret_cast<char *>(len), 4);
    package += bytes;
  };
  chunk(std::string(24, 'i'));
  chunk("safe");
  chunk("cipher");
  // Inside a sparse file's area the package is found at the area's offset, 512.
  ASSERT_EQ(Classify(WriteSparseFile("e.vmdk", 1, 4, package, 16), &kind, &off, &size),
            DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_ENCRYPTED);
  EXPECT_EQ(off, 512u);
  ASSERT_EQ(Classify(dir_.Write("p.vmdk", package), &kind, &off, &size), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_ENCRYPTED);
  EXPECT_EQ(off, 0u);
  // As a file of its own, the package starts at 0 and its size is the whole file, 46 bytes.
  EXPECT_EQ(size, package.size());

  // The footer mark at offset 0 and the second mark at sector 1 make it a dynamic image.
  std::string dynamic(2048, '\0');
  memcpy(dynamic.data(), "conectix", 8);
  memcpy(dynamic.data() + 512, "cxsparse", 8);
  ASSERT_EQ(Classify(dir_.Write("d.vhd", dynamic), &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_VPC_SPARSE);

  // For a fixed image the footer sits in the last sector, 4096 - 512 = 3584, with a big-endian
  // type at footer offset 60; type 2 is sorted as flat.
  std::string fixed(4096, '\0');
  memcpy(fixed.data() + 3584, "conectix", 8);
  Endian_StoreBE32(reinterpret_cast<uint8_t *>(fixed.data()) + 3584 + 60, 2);
  ASSERT_EQ(Classify(dir_.Write("f.vhd", fixed), &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_VPC_FLAT);
  // Type 3 calls for a dynamic header that is absent, and the first bytes no longer form a
  // package, so nothing matches.
  Endian_StoreBE32(reinterpret_cast<uint8_t *>(fixed.data()) + 3584 + 60, 3);  // dynamic type
  memcpy(fixed.data(), "hello\n", 6);  // and no package either
  ASSERT_EQ(Classify(dir_.Write("g.vhd", fixed), &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_INVALID);
}

TEST_F(DescriptorFileTest, ClassifiesNamesAndMissingFiles) {
  DescriptorKind kind;
  // A missing folder in the path reports the same error as a missing file.
  EXPECT_EQ(Classify(dir_.File("missing.vmdk"), &kind), DISKLIB_FILENOTFOUND);
  EXPECT_EQ(Classify(dir_.File("no/folder.vmdk"), &kind), DISKLIB_FILENOTFOUND);
  // Names that fit the remote grammar are sorted by name alone, without looking for a file.
  ASSERT_EQ(Classify("vm/disk@srv1:902", &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_NBD);
  ASSERT_EQ(Classify("blklst://lun@server", &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_BLKLST);
  // Not the remote grammar: an ordinary missing file.
  EXPECT_EQ(Classify(dir_.File("photo@2x:1.vmdk"), &kind), DISKLIB_FILENOTFOUND);
  // A local file that looks like a remote name is a local file.
  std::string local = dir_.Write("disk@host:902", DescriptorText().Extent("RW", 8, "ZERO", "").Text());
  // An existing file is read as a local file even though its base name fits the remote grammar.
  ASSERT_EQ(Classify(local, &kind), DISKLIB_SUCCESS);
  EXPECT_EQ(kind, DESCRIPTOR_KIND_TEXT);
}

TEST_F(DescriptorFileTest, OpensAFlatDisksExtents) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "two", {16, 8});
  Opened o;
  ASSERT_EQ(Open(disk.descriptor, &o), DISKLIB_SUCCESS);
  EXPECT_EQ(o.d->kind, DESCRIPTOR_KIND_TEXT);
  EXPECT_EQ(o.d->createType, DISKLIB_CREATETYPE_TWOGB_FLAT);
  ASSERT_NE(o.first, nullptr);
  // Each link carries the first disk sector of its extent, a running sum of the sizes before it:
  // 0, then 16.
  EXPECT_EQ(o.first->firstSector, 0u);
  EXPECT_EQ(o.first->size, 16u);
  EXPECT_EQ(o.first->access, EXTENT_ACCESS_RW);
  ASSERT_NE(o.first->next, nullptr);
  EXPECT_EQ(o.first->next->firstSector, 16u);
  EXPECT_EQ(o.first->next->size, 8u);
  EXPECT_EQ(o.first->next->next, nullptr);

  // The second extent holds sectors 16 to 23 of the disk.
  Extent *e = o.first->next->extent;
  // Reads one sector at extent-relative sector 2; its content must be disk sector 18 (16 + 2),
  // which checks that the extent maps to the right part of its file.
  std::string data(512, '\0');
  IOVector piece;
  IOVEntry entry;
  IOV_InitSingle(&piece, &entry, 2, 1, 512, data.data(), true);
  CompletionToken token;
  DiskLib_ProgressInit(&token, nullptr, nullptr, 512);
  EXPECT_EQ(e->ops->io(e, nullptr, &piece, &token), DISKLIB_ASYNC);
  // The call reports asynchronous completion, yet the token's status is already set when it
  // returns.
  EXPECT_EQ(token.status, DISKLIB_SUCCESS);
  EXPECT_EQ(data, SectorPattern(18));
}

// An extent by absolute path outside the descriptor's folder is refused unless the caller allows
// any path or the disk is of the fullDevice type.
TEST_F(DescriptorFileTest, ExtentsOutsideTheFolderNeedADeviceDiskOrTheCaller) {
  std::string outside = rvxtest::WriteFlatExtentFile(dir_, "elsewhere-flat.vmdk", 8);
  TempDir sub;
  std::string text =
      DescriptorText().CreateType("custom").Extent("RW", 8, "FLAT", "\"" + outside + "\" 0").Text();
  std::string path = sub.Write("d.vmdk", text);
  {
    rvxtest::LogCapture log;
    Opened o;
    // The refusal happens while opening extents, and the descriptor is freed, leaving the output
    // pointer null.
    EXPECT_EQ(Open(path, &o), DISKLIB_PERMISSIONS);
    EXPECT_EQ(o.d, nullptr);
    EXPECT_TRUE(log.Contains("Failed to open extents for descriptor file in normal mode"));
  }
  {
    Opened o;
    EXPECT_EQ(Open(path, &o, DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_ANY_EXTENT_PATH),
              DISKLIB_SUCCESS);
  }
  {
    std::string device =
        DescriptorText().CreateType("fullDevice").Extent("RW", 8, "FLAT", "\"" + outside + "\" 0").Text();
    Opened o;
    EXPECT_EQ(Open(sub.Write("dev.vmdk", device), &o), DISKLIB_SUCCESS);
  }
  {
    std::string up = DescriptorText().Extent("RW", 8, "FLAT", "\"../x-flat.vmdk\" 0").Text();
    Opened o;
    // A relative path climbing out of the folder with ".." is refused like an absolute one.
    EXPECT_EQ(Open(sub.Write("up.vmdk", up), &o), DISKLIB_PERMISSIONS);
  }
}

// The first extent opens and the second is missing; the open must undo the first extent and the
// lock it took.
TEST_F(DescriptorFileTest, AFailingExtentClosesTheOthersAndTheLock) {
  rvxtest::WriteFlatExtentFile(dir_, "ok-flat.vmdk", 8);
  std::string text = DescriptorText()
                         .CreateType("twoGbMaxExtentFlat")
                         .Extent("RW", 8, "FLAT", "\"ok-flat.vmdk\" 0")
                         .Extent("RW", 8, "FLAT", "\"missing-flat.vmdk\" 0")
                         .Text();
  std::string path = dir_.Write("half.vmdk", text);
  DiskLibOpenFlags flags = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_LOCK;
  {
    Opened o;
    EXPECT_EQ(Open(path, &o, flags), DISKLIB_FILENOTFOUND);
  }
  // The lock went with it: the disk opens for writing once the file is there.
  rvxtest::WriteFlatExtentFile(dir_, "missing-flat.vmdk", 8);
  Opened o;
  // Opening again with the lock succeeds, which would fail if the earlier failed open had left its
  // lock held.
  EXPECT_EQ(Open(path, &o, flags), DISKLIB_SUCCESS);
}

TEST_F(DescriptorFileTest, TheDescriptorLockKeepsOtherWritersOut) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "locked", {8});
  DiskLibOpenFlags flags = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_LOCK;
  Opened first;
  ASSERT_EQ(Open(disk.descriptor, &first, flags), DISKLIB_SUCCESS);
  Opened second;
  // Another open of the same disk while a locking opener holds it must fail without producing a
  // descriptor.
  DiskLibError error = Open(disk.descriptor, &second, flags);
  EXPECT_TRUE(DiskLib_IsFailure(error));
  EXPECT_EQ(second.d, nullptr);
}

TEST_F(DescriptorFileTest, KindsThatAreNotReadYetAreRefusedClearly) {
  struct Case {
    std::string path;
    DiskLibError want;
    const char *log;
  };
  // The NBD error carries a sub-code in the bits above the low byte; the full combined value is
  // compared.
  const Case cases[] = {
      {dir_.Write("l.vmdk", "DRIVETYPE ide\n"), DISKLIB_INVALIDDISK,
       "Failed to parse in legacy mode : No extent."},
      // No authorization service answers there.
      {"authd://vm/disk@srv1:902?root/secret", DISKLIB_NBD | (9u << 8),
       "\"authd://vm/disk@srv1:902?***\" : Failed to open NBD extent."},
      {dir_.Write("junk.vmdk", "hello\n"), DISKLIB_INVALIDDISK, "not a virtual disk"},
  };
  for (const Case &c : cases) {
    rvxtest::LogCapture log;
    Opened o;
    EXPECT_EQ(Open(c.path, &o), c.want) << c.path;
    EXPECT_TRUE(log.Contains(c.log)) << c.path;
    // No log line may contain the password, whichever case failed.
    EXPECT_FALSE(log.Contains("secret"));
  }
}

TEST_F(DescriptorFileTest, KeyedDisksOpenForMetadataOnly) {
  rvxtest::WriteFlatExtentFile(dir_, "k-flat.vmdk", 8);
  const std::string safe = KeySafeText();
  std::string text = DescriptorText()
                         .Raw("keyID=0000002a")
                         .Raw("encryptionKeys=\"" + safe + "\"")
                         .Extent("RW", 8, "FLAT", "\"k-flat.vmdk\" 0")
                         .Text();
  std::string path = dir_.Write("k.vmdk", text);
  {
    rvxtest::LogCapture log;
    Opened o;
    // Keyed disks cannot open for data without a key, and the log says why.
    EXPECT_EQ(Open(path, &o), DISKLIB_NEEDKEY);
    EXPECT_TRUE(log.Contains(" Encryption key not available."));
  }
  Opened o;
  // Metadata-only opening skips the key but still reads the key ID and parses the key safe.
  ASSERT_EQ(Open(path, &o, DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_BUFFERED), DISKLIB_SUCCESS);
  EXPECT_EQ(o.d->keyID, 0x2au);
  EXPECT_NE(o.d->keySafe, nullptr);
  // Written back, the sealed keys stay as they were.
  o.d->changed = true;
  // With the changed mark forced on, the rewritten file must carry the key ID and key safe text
  // exactly as read, since the safe cannot be resealed without a key.
  ASSERT_EQ(DescriptorUpdate(o.d, o.first), DISKLIB_SUCCESS);
  EXPECT_NE(TempDir::Read(path).find("keyID=0000002a\nencryptionKeys=\"" + safe + "\"\n"),
            std::string::npos);
}

TEST_F(DescriptorFileTest, UpdateReplacesTheFileWhole) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "u", {8});
  // A mode differing from the default lets the last check show that replacing the file keeps its
  // permissions.
  ASSERT_EQ(chmod(disk.descriptor.c_str(), 0640), 0);
  std::string before = TempDir::Read(disk.descriptor);
  Opened o;
  ASSERT_EQ(Open(disk.descriptor, &o), DISKLIB_SUCCESS);

  // Not changed: nothing is written.
  {
    rvxtest::FaultyIO io;
    io.OnlyPaths(dir_.path());
    // An unchanged descriptor writes nothing, so no write is recorded.
    ASSERT_EQ(DescriptorUpdate(o.d, o.first), DISKLIB_SUCCESS);
    EXPECT_TRUE(io.Records(plat::IoOp::kWrite).empty());
  }

  o.d->cid = 0x11223344;
  o.d->changed = true;
  {
    // A write that fails leaves the old text whole and the mark set.
    rvxtest::FaultyIO io;
    io.OnlyPaths(dir_.path());
    // A write during the update fails with ENOSPC; the file is replaced only after the new text is
    // complete, so the old one survives.
    io.FailAt(plat::IoOp::kWrite, 1, ENOSPC);
    EXPECT_TRUE(DiskLib_IsFailure(DescriptorUpdate(o.d, o.first)));
  }
  EXPECT_EQ(TempDir::Read(disk.descriptor), before);
  // The mark stays set so a later update retries the write.
  EXPECT_TRUE(o.d->changed);

  {
    rvxtest::FaultyIO io;
    io.OnlyPaths(dir_.path());
    ASSERT_EQ(DescriptorUpdate(o.d, o.first), DISKLIB_SUCCESS);
    // A successful update syncs the new text and renames it over the old file instead of writing
    // in place.
    EXPECT_FALSE(io.Records(plat::IoOp::kSync).empty());
    EXPECT_FALSE(io.Records(plat::IoOp::kRename).empty());
  }
  EXPECT_FALSE(o.d->changed);
  std::string after = TempDir::Read(disk.descriptor);
  EXPECT_NE(after.find("CID=11223344\n"), std::string::npos);
  std::string composed;
  ASSERT_EQ(DescriptorCompose(o.d, &composed), DISKLIB_SUCCESS);
  // The file now holds exactly what Compose produces from the descriptor.
  EXPECT_EQ(after, composed);
  struct stat st;
  ASSERT_EQ(stat(disk.descriptor.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DescriptorFileTest, UpdateByKind) {
  DiskDescriptor *d = DescriptorNew(dir_.File("none.vmdk").c_str());
  d->changed = true;
  // Descriptors of these kinds are not written as text; the update just clears the mark and
  // succeeds.
  const DescriptorKind quiet[] = {DESCRIPTOR_KIND_VPC_SPARSE, DESCRIPTOR_KIND_VPC_FLAT,
                                  DESCRIPTOR_KIND_NBD, DESCRIPTOR_KIND_BLKLST};
  for (DescriptorKind k : quiet) {
    d->kind = k;
    d->changed = true;
    EXPECT_EQ(DescriptorUpdate(d, nullptr), DISKLIB_SUCCESS);
    EXPECT_FALSE(d->changed);
  }
  d->kind = DESCRIPTOR_KIND_INVALID;
  d->changed = true;
  // An invalid kind fails, keeps the mark, and creates no file at the descriptor's path.
  EXPECT_EQ(DescriptorUpdate(d, nullptr), DISKLIB_INVALIDDISK);
  EXPECT_TRUE(d->changed);
  EXPECT_FALSE(File_Exists(d->path.c_str()));
  DescriptorFree(d);
}

TEST_F(DescriptorFileTest, EmbeddedDescriptorsAreReadUpToTheirArea) {
  rvxtest::WriteFlatExtentFile(dir_, "e-flat.vmdk", 8);
  std::string text = DescriptorText()
                         .CreateType("custom")
                         .Extent("RW", 8, "FLAT", "\"e-flat.vmdk\" 0")
                         .Ddb("adapterType", "lsilogic")
                         .Text();
  // The text must fit the two-sector, 1024-byte area it is placed in.
  ASSERT_LT(text.size(), 1024u);
  std::string path = WriteSparseFile("emb.vmdk", 1, 2, text, 8);
  Opened o;
  ASSERT_EQ(Open(path, &o), DISKLIB_SUCCESS);
  // Area at sector 1 of two sectors: offset 512, size 1024.
  EXPECT_EQ(o.d->embeddedOffset, 512u);
  EXPECT_EQ(o.d->embeddedSize, 1024u);
  EXPECT_EQ(DdbGet(o.d, "adapterType"), "lsilogic");

  // A last line that runs past the area is not read.
  std::string cut = DescriptorText().CreateType("custom").Text();
  // The extent line runs on past the area's end, and the blanks below fill the area exactly to
  // 1024 bytes.
  cut += "RW 8 FLAT \"e-flat.vmdk\" 0";  // no line end
  cut += std::string(1024 - cut.size(), ' ');
  std::string tail = WriteSparseFile("cut.vmdk", 1, 2, cut + "\nddb.x = \"y\"\n", 8);
  rvxtest::LogCapture log;
  Opened c;
  // Reading stops at the area's end, so the unfinished extent line and the ddb line after it are
  // never parsed, leaving no extents.
  EXPECT_EQ(Open(tail, &c), DISKLIB_INVALIDDISK);
  EXPECT_TRUE(log.Contains("Failed to parse embedded descriptor file in normal mode: Descriptor "
                           "file contains no extents."));
}

TEST_F(DescriptorFileTest, EmbeddedAreaIsRewrittenInPlaceAndChecked) {
  std::string text = "version=1\ncreateType=\"custom\"\nRW 8 ZERO\n";
  std::string path = WriteSparseFile("w.vmdk", 1, 4, "old text that is longer than the new one",
                                     16);
  std::string before = TempDir::Read(path);

  rvxtest::FaultyIO io;
  // Only this file's operations are recorded, so the counts below are not polluted by other files.
  io.OnlyPaths("w.vmdk");
  // Offset 512 and size 2048 describe the four-sector area at sector 1.
  ASSERT_EQ(DescriptorWriteFile(path.c_str(), 512, 2048, text), DISKLIB_SUCCESS);
  auto writes = io.Records(plat::IoOp::kWrite);
  // The text goes out in a single write padded with zeros to the full area, followed by one sync.
  ASSERT_EQ(writes.size(), 1u);  // one padded write
  EXPECT_EQ(writes[0].offset, 512u);
  EXPECT_EQ(writes[0].length, 2048u);
  EXPECT_EQ(io.Records(plat::IoOp::kSync).size(), 1u);
  std::string after = TempDir::Read(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));
  EXPECT_EQ(after.substr(512, text.size()), text);
  EXPECT_EQ(after.substr(512 + text.size(), 2048 - text.size()),
            std::string(2048 - text.size(), '\0'));
  // The header sector and everything past the area, from 512 + 2048 = 2560 on, are left untouched.
  EXPECT_EQ(after.substr(2560), before.substr(2560));

  struct Case {
    const char *name;
    uint64_t offset;
    uint64_t size;
    std::string bytes;
    DiskLibError want;
  };
  // Only an oversized text is an argument error; the other cases describe areas the file cannot
  // hold. With 16 sectors the file ends at 8192, so 512 + 8192 runs past it, 8704 starts past it,
  // 256 overlaps the header, a size of 0 is empty, and 512 + (UINT64_MAX - 100) overflows.
  const Case cases[] = {
      {"text larger than the area", 512, 512, std::string(513, 'x'), DISKLIB_INVAL},
      {"area past the end", 512, 16 * 512, text, DISKLIB_INVALIDDISK},
      {"area starts past the end", 17 * 512, 512, text, DISKLIB_INVALIDDISK},
      {"area over the header", 256, 512, text, DISKLIB_INVALIDDISK},
      {"empty area", 512, 0, "", DISKLIB_INVALIDDISK},
      {"offset and size overflow", 512, UINT64_MAX - 100, text, DISKLIB_INVALIDDISK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DescriptorWriteFile(path.c_str(), c.offset, c.size, c.bytes), c.want) << c.name;
  }
  // No refused call changed the file.
  EXPECT_EQ(TempDir::Read(path), after);
  // Offset 512 calls for an area in an existing file, so a missing file is reported, not created.
  EXPECT_EQ(DescriptorWriteFile(dir_.File("gone.vmdk").c_str(), 512, 512, text),
            DISKLIB_FILENOTFOUND);
}

TEST_F(DescriptorFileTest, DescriptorFilesWeMayNotWriteAreNotReplaced) {
  // Renaming over a file needs only the folder's permission; the file's own
  // is asked first.
  std::string path = dir_.Write("ro.vmdk", kQemuFlat);
  rvxtest::FaultyIO io;
  io.OnlyPaths("ro.vmdk");
  // Every access check on the file fails, as for a file the process may not write.
  io.FailAll(plat::IoOp::kAccess, EACCES);
  // Only the base code is compared, since the full error value may carry more than the code.
  EXPECT_EQ(DiskLib_ErrCode(DescriptorWriteFile(path.c_str(), 0, 0, "version=1\n")),
            DISKLIB_SYSTEM);
  // No rename was tried, so the read-only file was not replaced by way of the folder.
  EXPECT_TRUE(io.Records(plat::IoOp::kRename).empty());
  EXPECT_EQ(TempDir::Read(path), kQemuFlat);
}

TEST_F(DescriptorFileTest, ALinkedDescriptorStaysALink) {
  std::string real = dir_.Write("real.vmdk", kQemuFlat);
  std::string link = dir_.File("link.vmdk");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Offset and size 0 rewrite the whole file, as for a standalone descriptor.
  ASSERT_EQ(DescriptorWriteFile(link.c_str(), 0, 0, "version=1\n"), DISKLIB_SUCCESS);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  // The link still exists as a link, and the new text went to the file it points to.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(TempDir::Read(real), "version=1\n");
}

}  // namespace
