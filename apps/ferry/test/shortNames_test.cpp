#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/ferry/ferry.h"
#include "test/support/tempdir.h"

namespace {

using namespace ferry;

DirEntry E(const std::string &name, const std::string &shortName) {
  DirEntry e;
  e.name = name;
  e.facts.shortName = shortName;
  return e;
}

std::vector<std::string> Names(const std::vector<DirEntry> &v) {
  std::vector<std::string> out;
  for (const DirEntry &e : v) out.push_back((e.isDummy ? "*" : "") + e.name);
  return out;
}

TEST(ShortNames, Predicates) {
  EXPECT_EQ("PROGRA.TXT~2", MakeSfnSortKey("PROGRA~2.TXT"));
  EXPECT_EQ("PROGRA~1", MakeSfnSortKey("PROGRA~1"));
  EXPECT_EQ("A.B", MakeSfnSortKey("A.B"));
  EXPECT_EQ("", MakeSfnSortKey(""));

  struct HashCase {
    std::string longName, shortName;
    bool hashed;
  } hashCases[] = {
      {"abcdefgh.txt", "ABCDEF~1.TXT", false},  // the name's own letters
      {"Some long name here.txt", "SO1A2B~1.TXT", true},
      {"Some long name here.txt", "SO1a2B~1.TXT", false},  // lower-case hex is no hash
      {"ab cd ef gh", "ABCDEF~1", false},                   // blanks don't count
      {"x.y.z.tar", "XYZ~1.TAR", false},
      {"short", "", false},
      {"ab", "AB12~1", false},
  };
  for (const HashCase &c : hashCases) {
    SCOPED_TRACE(c.shortName);
    EXPECT_EQ(c.hashed, IsHashedShortName(E(c.longName, c.shortName)));
  }

  EXPECT_TRUE(SameShortNameBase(E("a", "PROGRA~1"), E("b", "PROGRA~3")));
  EXPECT_FALSE(SameShortNameBase(E("a", "PROGRA~3"), E("b", "PROGRA~1")));
  EXPECT_FALSE(SameShortNameBase(E("a", "PROGRA~1"), E("b", "PROGRA~1.TXT")));
  EXPECT_FALSE(SameShortNameBase(E("a", ""), E("b", "PROGRA~1")));

  EXPECT_EQ(0, CountMissingTildeNumbers(E("a", ""), E("b", "")));
  EXPECT_EQ(0, CountMissingTildeNumbers(E("a", "ABC"), E("b", "ABC.TXT")));
  EXPECT_EQ(1, CountMissingTildeNumbers(E("a", "PROGRA~1"), E("b", "PROGRA~3")));
  EXPECT_EQ(2, CountMissingTildeNumbers(E("long name", "LONGNA~3"), E("long name", "LONGNA~3")));
  EXPECT_EQ(4, CountMissingTildeNumbers(E("x", "X"), E("Some long name here.txt", "SO1A2B~1.TXT")));
}

TEST(ShortNames, OrderFromTheExample) {
  std::vector<DirEntry> v = {E("Program Files", "PROGRA~1"), E("Program Data Old", "PROGRA~3"),
                             E("Programs.txt", "PROGRA~1.TXT")};
  DetermineSfnOrder(-1, v);
  EXPECT_EQ((std::vector<std::string>{"Programs.txt", "Program Files", "*Program 001",
                                      "Program Data Old"}),
            Names(v));
}

TEST(ShortNames, ValidNamesGetNoDummies) {
  std::vector<DirEntry> v = {E("B.TXT", ""), E("A.TXT", ""), E("C", "")};
  DetermineSfnOrder(-1, v);
  EXPECT_EQ((std::vector<std::string>{"B.TXT", "A.TXT", "C"}), Names(v));
}

TEST(ShortNames, GapsAndHashes) {
  std::vector<DirEntry> v = {E("longname", "LONGNA~3")};
  DetermineSfnOrder(-1, v);
  EXPECT_EQ((std::vector<std::string>{"*longname001", "*longname002", "longname"}), Names(v));

  // four dummies before a hashed name, and the numbering starts again after it
  std::vector<DirEntry> h = {E("Some long name here.txt", "SO1A2B~1.TXT"),
                             E("Zz long name.txt", "ZZ12AB~1.TXT")};
  DetermineSfnOrder(-1, h);
  EXPECT_EQ((std::vector<std::string>{"*Some lon001.txt", "*Some lon002.txt", "*Some lon003.txt",
                                      "*Some lon004.txt", "Some long name here.txt",
                                      "*Zz long 001.txt", "*Zz long 002.txt", "*Zz long 003.txt",
                                      "*Zz long 004.txt", "Zz long name.txt"}),
            Names(h));
}

// A placeholder keeps the first characters of its entry's name, counted as
// Windows counts them (UTF-16 units), and never splits a character.
TEST(ShortNames, DummyNamesCutWholeCharacters) {
  const std::string e7 = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // seven e-acute
  struct Case {
    std::string longName, shortName, dummy;
  } cases[] = {
      // the eighth character takes two bytes
      {"abcdefg\xc3\xa9 long.txt", "ABCDEF~2.TXT", "abcdefg\xc3\xa9" "001.txt"},
      // the dot is the eighth character, though its byte offset is 14
      {e7 + ".txt", "XXXXXX~2.TXT", e7 + ".txt001"},
      // a character outside the basic plane is two units: not cut in half
      {"abcdefg\xf0\x9f\x98\x80 x.txt", "ABCDEF~2.TXT", "abcdefg001.txt"},
      // bytes that are not UTF-8 count one each
      {"abcdef\xff\xfe long", "ABCDEF~2", "abcdef\xff\xfe" "001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dummy);
    std::vector<DirEntry> v = {E(c.longName, c.shortName)};
    DetermineSfnOrder(-1, v);
    EXPECT_EQ((std::vector<std::string>{"*" + c.dummy, c.longName}), Names(v));
  }
}

// A placeholder may not take the name of an entry of the same folder that
// is not created yet, whatever its case; that entry is never dropped.
TEST(ShortNames, RealEntriesAreNeverDroppedForADummy) {
  std::vector<DirEntry> v = {E("longname", "LONGNA~2"), E("LONGNAME001", ""),
                             E("longname002", "")};
  DetermineSfnOrder(-1, v);
  std::vector<std::string> names = Names(v);
  for (const char *real : {"longname", "LONGNAME001", "longname002"}) {
    EXPECT_EQ(1, std::count(names.begin(), names.end(), real)) << real;
  }
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "*longname003"));
  EXPECT_EQ(4u, names.size());
}

TEST(ShortNames, NamesInTheDestinationAreTakenWithoutRegardToCase) {
  rvxtest::TempDir dir;
  dir.Write("LONGNAME001", "");
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<DirEntry> v = {E("longname", "LONGNA~2")};
  DetermineSfnOrder(fd, v);
  close(fd);
  EXPECT_EQ((std::vector<std::string>{"*longname002", "longname"}), Names(v));
}

TEST(ShortNames, CaseSensitiveSourcesKeepEveryName) {
  std::vector<DirEntry> v = {E("readme", ""), E("README", ""), E("ReadMe", "")};
  DetermineSfnOrder(-1, v);
  EXPECT_EQ(3u, v.size());
}

TEST(ShortNames, FoldsAsNtfs) {
  EXPECT_EQ(FoldName("abc.TXT"), FoldName("ABC.txt"));
  EXPECT_EQ(FoldName("caf\xc3\xa9"), FoldName("CAF\xc3\x89"));
  EXPECT_EQ(FoldName("\xd0\xb4"), FoldName("\xd0\x94"));  // Cyrillic de
  EXPECT_EQ("\xff\xfe", FoldName("\xff\xfe"));           // not UTF-8: as it is
}

}  // namespace

namespace {

// Past 999 the search for a free number gives up, as before, however the
// numbers below were taken.
TEST(ShortNames, DummyNumbersRunOutAfter999) {
  for (bool thousandTaken : {false, true}) {
    SCOPED_TRACE(thousandTaken);
    std::vector<ferry::DirEntry> v;
    for (int i = 1; i <= (thousandTaken ? 1000 : 999); i++) {
      char n[32];
      snprintf(n, sizeof n, "LONGNAME%03d", i);
      v.push_back(E(n, ""));
    }
    v.push_back(E("longname", "LONGNA~3"));
    ferry::DetermineSfnOrder(-1, v);
    std::vector<std::string> names = Names(v);
    size_t dummies = std::count_if(names.begin(), names.end(),
                                   [](const std::string &s) { return s[0] == '*'; });
    if (thousandTaken) {
      // the first slot gives up at 1000; the second goes on from there
      EXPECT_EQ(1u, dummies);
      EXPECT_EQ(1, std::count(names.begin(), names.end(), "*longname1001"));
    } else {
      EXPECT_EQ(2u, dummies);  // 1000, then 1001
      EXPECT_EQ(1, std::count(names.begin(), names.end(), "*longname1000"));
      EXPECT_EQ(1, std::count(names.begin(), names.end(), "*longname1001"));
    }
  }
}

}  // namespace
