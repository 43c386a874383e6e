/*
 * Tests logging through a host callback, mostly a LogCapture: level filtering, mask ANDing, the
 * single-newline trim in Log_Info and Log_Warning, the cut of long text, the hex-dump layout and
 * the panic path. The logger, maximum level and mask are process-wide, so each test installs its
 * own capture or callback first. A capture going out of scope switches logging off.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log/miscStubs.h"
#include "test/support/fatal.h"
#include "test/support/logcapture.h"

using rvxtest::LogCapture;

TEST(Log, NothingIsWrittenWithoutALogger) {
  // With a null logger every writer returns early, but Log_IsLevelEnabled still reads the stored
  // maximum of 5.
  Log_SetCallback(nullptr, 5, 7);
  // No crash, no output, and Log_Write's result is 0.
  EXPECT_EQ(Log_Write(1, 7, 1, "f", "x %d", 1), 0);
  Log_Info("x");
  Log_Warning("x");
  Log_HexDump(1, 7, "p", "abc", 3);
  EXPECT_TRUE(Log_IsLevelEnabled(5));
}

// Counts calls so the test can show that a filtered write never reaches the callback.
int32_t gAnswerCalls = 0;
int32_t AnswerLogger(int32_t, uint32_t, int32_t, const char *, const char *) {
  gAnswerCalls++;
  return 42;
}

TEST(Log, WriteReturnsTheLoggersResultAndANewLoggerReplacesTheOld) {
  gAnswerCalls = 0;
  Log_SetCallback(AnswerLogger, 3, 7);
  EXPECT_EQ(Log_Write(3, 7, 1, "lib/x", "x"), 42);
  EXPECT_EQ(Log_Write(4, 7, 1, "lib/x", "x"), 0);  // above maxLevel: not called
  EXPECT_EQ(gAnswerCalls, 1);
  {
    // The capture replaces AnswerLogger, so this write reaches the capture, which answers 0.
    LogCapture cap(5);
    EXPECT_EQ(Log_Write(3, 7, 1, "lib/x", "y"), 0);
    EXPECT_EQ(cap.Count(), 1u);
  }
  EXPECT_EQ(gAnswerCalls, 1);  // the capture took over, then switched logging off
  Log_Info("z");
  EXPECT_EQ(gAnswerCalls, 1);
}

TEST(Log, LevelFilterAndMask) {
  // Maximum level 1 drops the level-2 write, Info (level 3) and Warning (level 2).
  LogCapture cap(1, 5);
  Log_Write(2, 7, 10, "lib/x", "dropped");
  Log_Info("dropped");
  Log_Warning("dropped");
  Log_Write(1, 7, 10, "lib/x", "kept %s", "line");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "kept line");
  EXPECT_EQ(lines[0].mask, 5u);  // 7 AND the stored 5
  EXPECT_EQ(lines[0].line, 10);
  EXPECT_EQ(lines[0].file, "lib/x");
  EXPECT_FALSE(Log_IsLevelEnabled(2));
}

TEST(Log, InfoPassesStoredMaskAndDropsOneNewline) {
  LogCapture cap(5, 5);
  Log_Info("a\n");
  Log_Info("a\n\n");
  Log_Warning("w\n");
  Log_Write(3, 7, 0, nullptr, "a\n");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].mask, 5u);
  EXPECT_TRUE(lines[0].fileNull);
  EXPECT_EQ(lines[0].line, 0);
  EXPECT_EQ(lines[1].text, "a\n");
  EXPECT_EQ(lines[2].text, "w");
  EXPECT_EQ(lines[2].level, 2);
  EXPECT_EQ(lines[3].text, "a\n");
}

TEST(Log, LongTextIsCutTo1023) {
  LogCapture cap(5);
  // 2000 characters exceed kLogBufferSize (1024), so both paths keep 1023 characters plus the
  // terminator.
  std::string big(2000, 'q');
  Log_Write(1, 7, 0, nullptr, "%s", big.c_str());
  Log_Info("%s", big.c_str());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, big.substr(0, 1023));
  EXPECT_EQ(lines[1].text, big.substr(0, 1023));
}

TEST(Log, HexDumpWritesWholeAndPartialLines) {
  LogCapture cap(5);
  unsigned char data[17];
  // 0x7F falls inside the dump's printable range 0x20..0x7F, while 0x1F and 0x80 print as '.'.
  for (int i = 0; i < 16; i++) data[i] = static_cast<unsigned char>(0x41 + i);
  data[3] = 0x7F;
  data[4] = 0x1F;
  data[5] = 0x80;
  data[16] = 0xAB;
  Log_HexDump(3, 7, "pre: ", data, 17);
  auto lines = cap.Texts();
  ASSERT_EQ(lines.size(), 2u);
  // A full line carries all sixteen pairs, each with its separator.
  EXPECT_EQ(lines[0],
            "pre: 41 42 43 7F 1F 80 47 48 49 4A 4B 4C 4D 4E 4F 50 ABC\x7F..GHIJKLMNOP\n");
  // The slots of missing bytes stay empty: the character column follows
  // the last pair.
  EXPECT_EQ(lines[1], "pre: AB .\n");

  cap.Clear();
  unsigned char block[32] = {};
  // Length 0 writes nothing, and 32 bytes fill exactly two lines, giving a count of 2.
  Log_HexDump(3, 7, "p", block, 0);
  Log_HexDump(3, 7, "p", block, 32);
  EXPECT_EQ(cap.Count(), 2u);
  // A zero data byte is a pair and a '.', never an end of the line.
  cap.Clear();
  const unsigned char three[] = {'x', 0x00, 'y'};
  Log_HexDump(3, 7, "", three, 3);
  EXPECT_EQ(cap.Texts(), std::vector<std::string>{"78 00 79 x.y\n"});
}

TEST(Log, HexDumpAboveMaxLevelWritesNothing) {
  LogCapture cap(2);
  unsigned char block[16] = {};
  // Level 3 exceeds the capture's maximum of 2, so the dump returns before building any line.
  Log_HexDump(3, 7, "p", block, 16);
  EXPECT_EQ(cap.Count(), 0u);
}

TEST(Log, PanicLogsTextUnformattedAndStops) {
  LogCapture cap(5);
  EXPECT_FATAL(Log_Panic("%s", "100% sure"), "100% sure");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "100% sure");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].line, 674);
  EXPECT_EQ(lines[0].file, "lib/rvxscsilib/miscStubs");
}

TEST(LogDeathTest, PanicEndsTheProcessByDefault) {
  // EXPECT_DEATH expects the fatal stop to end the process.
  EXPECT_DEATH(Log_Panic("NOT_REACHED %s:%d\n", "lib/x", 1), "");
}

TEST(MiscStubs, ReturnValuesAndNotImplementedStops) {
  EXPECT_FALSE((MiscStubs_ReturnFalse<int>(1)));
  EXPECT_TRUE((Stub_ReturnTrue<>()));
  LogCapture cap(5);
  // The stub ignores its arguments and always panics with the NOT_IMPLEMENTED text.
  EXPECT_FATAL(MiscStubs_NotImplementedC("x", 0, 0, 0, 0), "NOT_IMPLEMENTED lib/rvxscsilib/miscStubs:642");
}
