// boot.ini's default entry: the hand parser's table of good and hostile
// files, its single pass over long lines, and the file found below the
// active partition's folder without following links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "apps/kivapp/reconfig/bootIni.h"
#include "test/support/tempdir.h"

namespace kiv {
namespace {

// The default points at partition 2's WINNT, while the first entry line is for another path. The
// parser therefore has to match an entry to the default's full path rather than take the first
// entry.
constexpr const char *kXpIni =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(2)\\WINNT\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Other\" /fastdetect\r\n"
    "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows 2000 Server\" /fastdetect\r\n";

// Each row gives the partition, the folder, and the entry's text after "=", when an entry line for
// the same path follows the default line. Refused folders, partitions 0 and 99999, non-numeric
// partitions, unknown path kinds and empty text all give partition 0 with an empty folder.
TEST(ParseBootIni, Table) {
  struct Case {
    const char *what;
    std::string text;
    int partition;
    const char *sysDir;
    bool haveName;
    const char *sysName;
  };
  // A 64 KiB line is dropped whole, and a default line after it is still read.
  const std::string longLine(64 * 1024, 'a');
  const Case cases[] = {
      {"entry for the default path", kXpIni, 2, "WINNT", true, "\"Windows 2000 Server\" /fastdetect"},
      {"upper case, leading blanks, LF only",
       "  DEFAULT=MULTI(0)DISK(0)RDISK(0)PARTITION(1)\\WINDOWS\nmulti(0)disk(0)rdisk(0)partition(1)\\windows=\"XP\"\n",
       1, "WINDOWS", true, "\"XP\""},
      {"no entry line follows", "default=multi(0)disk(0)rdisk(0)partition(3)\\WINNT\n", 3, "WINNT", false, ""},
      {"entry before the default line is not taken",
       "scsi(0)disk(1)rdisk(0)partition(1)\\WINNT=\"early\"\ndefault=scsi(0)disk(1)rdisk(0)partition(1)\\WINNT\n", 1,
       "WINNT", false, ""},
      {"signature path", "default=signature(8b467c12)disk(1)rdisk(0)partition(1)\\WINNT\n", 1, "WINNT", false, ""},
      {"blanks around = and trailing text",
       "default = multi(0)disk(0)rdisk(0)partition(1)\\WINNT   ; comment\r\n", 1, "WINNT", false, ""},
      {"folder .. refused", "default=multi(0)disk(0)rdisk(0)partition(1)\\..\n", 0, "", false, ""},
      {"folder with a separator refused", "default=multi(0)disk(0)rdisk(0)partition(1)\\..\\..\n", 0, "", false, ""},
      {"absolute host folder refused", "default=multi(0)disk(0)rdisk(0)partition(1)\\/etc\n", 0, "", false, ""},
      {"folder . refused", "default=multi(0)disk(0)rdisk(0)partition(1)\\.\n", 0, "", false, ""},
      {"partition 0", "default=multi(0)disk(0)rdisk(0)partition(0)\\WINNT\n", 0, "", false, ""},
      {"partition 99999", "default=multi(0)disk(0)rdisk(0)partition(99999)\\WINNT\n", 0, "", false, ""},
      {"non-numeric partition", "default=multi(0)disk(0)rdisk(0)partition(x)\\WINNT\n", 0, "", false, ""},
      {"unknown path kind", "default=net(0)disk(0)rdisk(0)partition(1)\\WINNT\n", 0, "", false, ""},
      {"missing folder", "default=multi(0)disk(0)rdisk(0)partition(1)\\\n", 0, "", false, ""},
      {"64 KiB line then a good one",
       "default=multi(0)disk(0)rdisk(0)partition(1)\\" + longLine + "\ndefault=multi(0)disk(0)rdisk(0)partition(4)\\W\n",
       4, "W", false, ""},
      {"entry with another folder is not the default's",
       "default=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT2=\"x\"\n", 1,
       "WINNT", false, ""},
      {"empty file", "", 0, "", false, ""},
  };
  for (const Case &c : cases) {
    BootIniDefault d = ParseBootIni(c.text);
    EXPECT_EQ(d.partition, c.partition) << c.what;
    EXPECT_EQ(d.sysDir, c.sysDir) << c.what;
    EXPECT_EQ(d.haveName, c.haveName) << c.what;
    EXPECT_EQ(d.sysName, c.sysName) << c.what;
  }
}

// Lines crafted against a backtracking pattern (many "(" and ")disk(" that
// almost match) cost one look per character here.
TEST(ParseBootIni, StepsGrowLinearly) {
  // Each appended piece nearly completes a default path but never gets a folder, so no line is
  // accepted.
  std::string piece = "default=multi(0)disk(0)rdisk(0)partition(";
  for (size_t size : {1000u, 4000u, 64000u}) {
    std::string line = "default=multi(";
    while (line.size() < size) line += ")disk(" + piece;
    std::string text = line + "\n" + line + "\r\n";
    size_t steps = 0;
    BootIniDefault d = ParseBootIni(text, &steps);
    EXPECT_EQ(d.partition, 0);
    // The parser counts each character it looks at. For size 1000 the text is a little over 2000
    // bytes, so about 8000 steps are allowed.
    EXPECT_LE(steps, 4 * text.size()) << "size " << size;
  }
}

// Only a single, non-empty folder name passes. It may contain no separator of either kind and no
// tab, and may not be "." or "..". A dot inside a name is allowed.
TEST(IsSingleFolderName, Table) {
  const std::pair<const char *, bool> cases[] = {{"WINNT", true}, {"Windows.old", true}, {"", false},
                                                 {".", false},    {"..", false},       {"a\\b", false},
                                                 {"/etc", false}, {"a\tb", false}};
  for (auto [name, ok] : cases) EXPECT_EQ(IsSingleFolderName(name), ok) << name;
}

// Fixture with an active partition folder, whose path ends in a slash, and a session folder that
// receives the copy of boot.ini.
class FindGuestSystemVolumeTest : public ::testing::Test {
 protected:
  std::string Active() const { return dir_.path() + "/active/"; }
  std::string Session() const { return dir_.path() + "/session"; }
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_.path() + "/active").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Session().c_str(), 0755), 0);
  }
  rvxtest::TempDir dir_;
};

TEST_F(FindGuestSystemVolumeTest, FindsDefaultEntryAndKeepsACopy) {
  // The volume's spelling differs from the name asked for.
  dir_.Write("active/BOOT.INI", kXpIni);
  std::string sysDir, sysName = "before", error;
  // The return value is the default's partition, and 0 means failure.
  EXPECT_EQ(FindGuestSystemVolume(Active(), Session(), sysDir, sysName, error), 2);
  EXPECT_EQ(sysDir, "WINNT");
  EXPECT_EQ(sysName, "\"Windows 2000 Server\" /fastdetect");
  EXPECT_EQ(error, "could not parse boot.ini from the active partition.");  // left set, as designed
  // The copy in the session folder is byte for byte the guest's file.
  EXPECT_EQ(rvxtest::TempDir::Read(Session() + "/boot.ini"), kXpIni);
}

// On each failure the partition is 0, the message names the step that failed, and the outputs
// passed in keep their values.
TEST_F(FindGuestSystemVolumeTest, Failures) {
  std::string sysDir = "keep", sysName = "keep", error;
  EXPECT_EQ(FindGuestSystemVolume(Active(), Session(), sysDir, sysName, error), 0);
  EXPECT_EQ(error, "boot.ini was not found in the active partition.");

  // A link on the guest volume to a host file is never followed.
  std::string canary = dir_.Write("canary.ini", kXpIni);
  // The link points at a host file holding a valid boot.ini, so a nonzero result here would mean
  // the link had been followed.
  ASSERT_EQ(symlink(canary.c_str(), (Active() + "boot.ini").c_str()), 0);
  EXPECT_EQ(FindGuestSystemVolume(Active(), Session(), sysDir, sysName, error), 0);
  EXPECT_EQ(error, "could not open the boot.ini file from the active partition.");
  EXPECT_EQ(sysDir, "keep");
  ASSERT_EQ(unlink((Active() + "boot.ini").c_str()), 0);

  dir_.Write("active/boot.ini", "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\..\r\n");
  EXPECT_EQ(FindGuestSystemVolume(Active(), Session(), sysDir, sysName, error), 0);
  EXPECT_EQ(error, "could not parse boot.ini from the active partition.");

  // Over 64 KiB: not a boot.ini, even with a good default line first.
  dir_.Write("active/boot.ini", std::string(kXpIni) + std::string(kBootIniMaxBytes, ' '));
  EXPECT_EQ(FindGuestSystemVolume(Active(), Session(), sysDir, sysName, error), 0);
  EXPECT_EQ(error, "could not parse boot.ini from the active partition.");
  EXPECT_EQ(sysDir, "keep");
}

}  // namespace
}  // namespace kiv
