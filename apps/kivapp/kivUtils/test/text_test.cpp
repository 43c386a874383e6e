// Text and path functions, run logs and ReportAndLog.
#include <unistd.h>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "platform/engine/core/commandLine.h"

namespace {

using kivtest::KivTest;

// From the cases: FileNameOf gives the text after the last '/', or empty when the path ends in
// '/'. StripTrailingBackslash removes a single trailing '/', so "/" becomes empty and "/mnt//"
// keeps one.
TEST(KivText, PathsAndQuotes) {
  struct Case {
    const char *path, *fileName, *stripped;
  } cases[] = {
      {"/dir/file.txt", "file.txt", "/dir/file.txt"},
      {"file.txt", "file.txt", "file.txt"},
      {"/dir/", "", "/dir"},
      {"/mnt/", "", "/mnt"},
      {"/", "", ""},
      {"", "", ""},
      {"/mnt//", "", "/mnt/"},  // one separator only
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kiv::FileNameOf(c.path), c.fileName) << c.path;
    EXPECT_EQ(kiv::StripTrailingBackslash(c.path), c.stripped) << c.path;
  }
  EXPECT_EQ(kiv::Quote("a b"), "\"a b\"");
  EXPECT_EQ(kiv::ReconfigLogName("/run/1", "srv1"), "/run/1/Reconfiguration of srv1.log");
  std::string buffer = "ab";
  // AppendText returns the same buffer it was given, so calls can be chained.
  EXPECT_EQ(&kiv::AppendText(buffer, "cd"), &buffer);
  EXPECT_EQ(buffer, "abcd");
  EXPECT_EQ(kiv::MinLong(3, 3), 3);
  EXPECT_EQ(kiv::MinLong(4, 2), 2);
  EXPECT_EQ(kiv::MaxLong(4, 2), 4);
  EXPECT_EQ(kiv::MaxLong(2, 4), 4);
}

TEST(KivText, Durations) {
  struct Case {
    long seconds;
    const char *text;
  } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {360000, "100:00:00"}};
  for (const auto &c : cases) EXPECT_EQ(kiv::FormatDuration(c.seconds), c.text);
  long h = -1, m = -1;
  // 3725 s = 1 h 2 min 5 s. The hours and minutes come back through the references and the
  // leftover seconds as the result.
  EXPECT_EQ(kiv::SplitSeconds(3725, h, m), 5);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(m, 2);
}

TEST(KivText, AppPathIsTheRunningProgram) {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(kiv::AppPath(), std::string(buffer, static_cast<size_t>(n)));
}

TEST_F(KivTest, RunLogIsUtf16WithBomAndWholeLines) {
  std::string path = Dir() + "/cpd.log";
  {
    // Opening with false starts the file anew with a byte-order mark, and each WriteLine adds
    // CRLF. The blocks close each log at scope end.
    auto log = kiv::RunLog::Open(path, false);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->WriteLine("first"));
    EXPECT_TRUE(log->WriteLine(""));
  }
  {
    // Appending adds no second byte-order mark.
    auto log = kiv::RunLog::Open(path, true);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->WriteLine("second"));
    log->Close();
    // Once the log is closed, WriteLine returns false and writes nothing.
    EXPECT_FALSE(log->WriteLine("after close"));
  }
  EXPECT_EQ(kivtest::ReadRunLog(path), "first\r\n\r\nsecond\r\n");
  {
    // Writing anew empties it.
    auto log = kiv::RunLog::Open(path, false);
    ASSERT_TRUE(log);
    log->WriteLine("third");
  }
  EXPECT_EQ(kivtest::ReadRunLog(path), "third\r\n");
  // A null log is accepted and ignored.
  kiv::LogLine(nullptr, "nothing happens");
}

TEST_F(KivTest, RunLogRefusesALinkInItsPlace) {
  std::string target = Dir() + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), (Dir() + "/link.log").c_str()), 0);
  // A symlink at the log's path makes Open fail, and the link's target is not created through it.
  EXPECT_FALSE(kiv::RunLog::Open(Dir() + "/link.log", true));
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(KivTest, ReportAndLogShowsLogsAndCloses) {
  std::string path = Dir() + "/cloning.log";
  auto log = kiv::RunLog::Open(path, false);
  ASSERT_TRUE(log);
  kivtest::FakeWait wait;
  ui.Expect("Done", kiv::kReplyOk);
  // The box is shown with the app's title and the given style, and the wait window is unloaded
  // once. The text is logged with " (Reply=N)" appended, and the reply is returned. With false the
  // log stays open; with true, below, it is closed after writing.
  EXPECT_EQ(kiv::ReportAndLog(&wait, log.get(), "Done", kiv::kMbInformation, false), 1);
  EXPECT_EQ(wait.unloads, 1);
  EXPECT_EQ(ui.boxes.back().title, kiv::kAppTitle);
  EXPECT_EQ(ui.boxes.back().style, kiv::kMbInformation);
  ui.Expect("Two", kiv::kReplyNo);
  EXPECT_EQ(kiv::ReportAndLog(nullptr, log.get(), "Two\r\nlines", kiv::kMbYesNo, true), 7);
  EXPECT_FALSE(log->IsOpen());
  EXPECT_EQ(kivtest::ReadRunLog(path), "Done (Reply=1)\r\nTwo\r\nlines (Reply=7)\r\n");
  // No log: nothing written, the reply still returned.
  ui.Expect("Alone", kiv::kReplyCancel);
  // With no wait window and no log, only the box is shown.
  EXPECT_EQ(kiv::ReportAndLog(nullptr, nullptr, "Alone", kiv::kMbOkCancel, true), 2);
}

}  // namespace

// A quoted text comes back from the command-line splitting as the one
// argument it was, whatever quotes, blanks and backslashes it holds.
TEST(KivText, QuoteRoundTrips) {
  // Each text must come back from the splitter as one argument between "prog" and "next", however
  // many quotes, blanks, tabs, line breaks or backslashes it holds.
  const char *texts[] = {"",           "a b",        "/mnt/0.1/",   "C:\\mnt\\0.1\\",  "x\" -r \"y",
                         "a\\\"b",     "a\\\\\"b",   "tail\\",      "tail\\\\",        "\"",
                         "\\",         "two  blanks", "tab\there",  "line\r\nbreak"};
  for (const char *t : texts) {
    const auto args = engine::Core_SplitCommandLine("prog " + kiv::Quote(t) + " next");
    ASSERT_EQ(args.size(), 3u) << t;
    EXPECT_EQ(args[1], t);
    EXPECT_EQ(args[2], "next") << t;
  }
  EXPECT_EQ(kiv::Quote("a\"b\\"), "\"a\\\"b\\\\\"");
}
