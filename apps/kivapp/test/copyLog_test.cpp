// Copy-log names (labels never steer the path) and the summary block of a
// finished log: only the last block counts, counts saturate, and the
// closing warning sums several logs.
#include <gtest/gtest.h>

#include <climits>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/wizard/copyLog.h"

using namespace kiv;

namespace {

std::tm At(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(CopyLogName, NamesFromVolumeAndTime) {
  struct Case {
    const char *label, *fs;
    long pos, mb;
    std::tm when;
    const char *name;
  } cases[] = {
      {"SYSTEM", "NTFS", 1, 10001, At(2026, 3, 12, 9, 5), "volume1-SYSTEM-NTFS-10001MB-3.12.2026-9.5.log"},
      {"", "FAT32", 2, 500, At(2026, 12, 31, 23, 59), "volume2-NoLabel-FAT32-500MB-12.31.2026-23.59.log"},
      {"None", "NTFS", 3, 1, At(2026, 1, 1, 0, 0), "volume3-NoLabel-NTFS-1MB-1.1.2026-0.0.log"},
      {"none", "NTFS", 3, 1, At(2026, 1, 1, 0, 0), "volume3-none-NTFS-1MB-1.1.2026-0.0.log"},
      // A label is a name part only: no folder, no parent, no quote.
      {"../../etc/cron.d/x", "NTFS", 1, 9, At(2026, 1, 1, 0, 0), "volume1-______etc_cron_d_x-NTFS-9MB-1.1.2026-0.0.log"},
      {"a\"b c\r\n", "FAT", 1, 9, At(2026, 1, 1, 0, 0), "volume1-a_b_c__-FAT-9MB-1.1.2026-0.0.log"},
      {"DATA", "FAT/..", 1, 9, At(2026, 1, 1, 0, 0), "volume1-DATA-FAT___-9MB-1.1.2026-0.0.log"},
  };
  for (const auto &c : cases) {
    rvxtest::FakeVolume v;
    v.label = c.label;
    v.fileSystem = c.fs;
    v.position = c.pos;
    v.sizeMB = c.mb;
    EXPECT_EQ(CopyLogNameAt(v, "/tmp/run", c.when), std::string("/tmp/run/") + c.name) << c.label;
  }
}

class ParseCopyLogTest : public kivtest::KivTest {};

// What ferry writes: CR CR LF endings once its text passed a text-mode
// stream, as the logs of older runs have them.
std::string FerrySummary(const std::string &files, const std::string &dirs, const std::string &sfn,
                         const std::string &attrs) {
  return "---- Summary ----\r\r\n"
         "Directories successfully copied: 12\r\r\n"
         "Directories skipped due to errors: " + dirs + "\r\r\n"
         "Files successfully copied: 340\r\r\n"
         "Total short filename processing time (seconds): 0.0100\r\r\n"
         "Number of dummy files created: 0\r\r\n"
         "Files with unresolved SFN processing: " + sfn + "\r\r\n"
         "Files skipped due to errors: " + files + "\r\r\n"
         "Files having changed attributes: " + attrs + "\r\r\n";
}

TEST_F(ParseCopyLogTest, SummaryBlocks) {
  struct Case {
    const char *what;
    std::string log;
    bool result;
    CopyLogCounters added;
  } cases[] = {
      {"counts", "copying\r\n" + FerrySummary("3", "2", "1", "4"), true, {3, 2, 4, 1}},
      {"all zero", FerrySummary("0", "0", "0", "0"), false, {0, 0, 0, 0}},
      {"not measured", FerrySummary("0", "0", "not measured (-g flag specified)", "0"), false, {}},
      {"LF only", "---- Summary ----\nFiles skipped due to errors: 6\n", true, {6, 0, 0, 0}},
      {"count before the summary is ignored", "Files skipped due to errors: 9\r\n" + FerrySummary("1", "0", "0", "0"),
       true, {1, 0, 0, 0}},
      {"second line of a kind adds nothing",
       FerrySummary("3", "0", "0", "0") + "Files skipped due to errors: 8\r\n", true, {3, 0, 0, 0}},
      // An error line naming a file called Summary does not start the block.
      {"file named Summary", "error opening /mnt/0.1/Summary/Files skipped due to errors: 77 (5)\r\n" +
                                 FerrySummary("1", "0", "0", "0"),
       true, {1, 0, 0, 0}},
      {"the last block counts", FerrySummary("4", "0", "0", "0") + FerrySummary("2", "0", "0", "0"), true,
       {2, 0, 0, 0}},
      {"halves to even", "---- Summary ----\r\nFiles skipped due to errors: 2.5\r\n"
                         "Directories skipped due to errors: 3.5\r\nFiles having changed attributes: 0.4\r\n",
       true, {2, 4, 0, 0}},
      {"past 32 bits", FerrySummary("5000000000", "0", "0", "0"), true, {5000000000LL, 0, 0, 0}},
      {"saturates", FerrySummary("99999999999999999999999", "0", "0", "0"), true, {LLONG_MAX, 0, 0, 0}},
      {"negative", FerrySummary("-4", "0", "0", "0"), false, {}},
  };
  for (const auto &c : cases) {
    const std::string path = Dir() + "/copy.log";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(c.log.data(), 1, c.log.size(), f);
    fclose(f);
    CopyLogCounters counters{10, 20, 30, 40};
    EXPECT_EQ(ParseCopyLog(path, counters), c.result) << c.what;
    auto plus = [](int64_t base, int64_t add) { return add > LLONG_MAX - base ? LLONG_MAX : base + add; };
    EXPECT_EQ(counters.filesSkipped, plus(10, c.added.filesSkipped)) << c.what;
    EXPECT_EQ(counters.dirsSkipped, plus(20, c.added.dirsSkipped)) << c.what;
    EXPECT_EQ(counters.attributesChanged, plus(30, c.added.attributesChanged)) << c.what;
    EXPECT_EQ(counters.shortNamesUnresolved, plus(40, c.added.shortNamesUnresolved)) << c.what;
  }
}

TEST_F(ParseCopyLogTest, MissingLogOrSummaryIsShownAndAddsNothing) {
  CopyLogCounters counters{1, 1, 1, 1};
  ui.Expect("Cannot find ferry log file: \"" + Dir() + "/none.log\"");
  EXPECT_FALSE(ParseCopyLog(Dir() + "/none.log", counters));
  const std::string path = Dir() + "/cut.log";
  FILE *f = fopen(path.c_str(), "wb");
  fputs("copying\r\nFiles skipped due to errors: 3\r\n", f);
  fclose(f);
  ui.Expect("Ferry log file \"" + path + "\" has no 'Summary'!");
  EXPECT_FALSE(ParseCopyLog(path, counters));
  EXPECT_EQ(counters.filesSkipped, 1);
  ASSERT_EQ(ui.boxes.size(), 2u);
  for (const auto &b : ui.boxes) EXPECT_EQ(b.style, kMbExclamation);
}

TEST_F(ParseCopyLogTest, WarningOverSeveralLogs) {
  CopyLogCounters counters;
  const std::string a = Dir() + "/volume1.log", b = Dir() + "/volume2.log";
  for (auto [path, files] : {std::pair{a, "3"}, std::pair{b, "2"}}) {
    FILE *f = fopen(path.c_str(), "wb");
    std::string text = FerrySummary(files, path == a ? "2" : "1", "0", "0");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    EXPECT_TRUE(ParseCopyLog(path, counters));
  }
  EXPECT_EQ(counters.dirsSkipped, 3);
  const std::string text = CopyLogWarningText(counters, {"volume1.log", "volume2.log"}, "/tmp/kiv");
  EXPECT_EQ(text,
            "Kiv Divevuvod encountered errors while copying some files:\r\n"
            "   - 5 files could not be copied\r\n"
            "   - 3 directories could not be copied\r\n\r\n"
            "Some of those issues might not be serious. For more\r\n"
            "information, please inspect the following logs: \r\n"
            "   - volume1.log\r\n   - volume2.log\r\n\r\n"
            "Those logs are in the following directory:\r\n   /tmp/kiv/");
  CopyLogCounters minor;
  minor.shortNamesUnresolved = 2;
  EXPECT_EQ(CopyLogWarningText(minor, {"v.log"}, "/t").rfind(
                "Kiv Divevuvod encountered minor issues while copying some files:\r\n"
                "   - 2 files have changed short file names (8.3 DOS names)\r\n\r\n",
                0),
            0u);
  EXPECT_EQ(CopyLogWarningText(CopyLogCounters{}, {}, "/t"), "");
}

}  // namespace
