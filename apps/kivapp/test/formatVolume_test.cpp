// Formatting a target volume: format's questions answered once each, the
// label answer kept to one clean line, Cancel and a time limit heard while
// output keeps coming, and file-system names refused before they reach a
// command line.
#include <gtest/gtest.h>

#include <deque>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/wizard/formatVolume.h"
#include "platform/engine/core/commandLine.h"

using namespace kiv;

namespace {

// format as a script: output arriving in pieces, the answers it was given.
struct ScriptedFormat : engine::IKseProcess2 {
  // Successive ReadOutput calls hand these out front to back. A chunk longer than max takes
  // several reads.
  std::deque<std::string> chunks;  // one per read
  bool endlessOutput = false;      // output never ends ("." per read)
  // Keeps HasExited false after the output is drained, so only Kill ends the process.
  bool runsForever = false;
  long exitCode = 0;
  bool killed = false;
  long killCode = 0;
  std::vector<std::string> inputs;

  // Without runsForever, the process counts as exited once every chunk is read; Kill ends it
  // either way.
  bool HasExited() override { return killed || (!runsForever && chunks.empty()); }
  // After Kill, the reported code is the kill code rather than exitCode.
  long ExitCode() override { return killed ? killCode : exitCode; }
  void Kill(long code) override {
    killed = true;
    killCode = code;
  }
  bool AtEndOfOutput(long) override { return killed || (chunks.empty() && !endlessOutput); }
  // Returns at most max characters of the front chunk and removes them; the chunk is popped only
  // once it is empty. A question split over chunks, such as "Proceed with Format (Y" then "/N)? ",
  // therefore arrives over several reads. With nothing left, it returns "." for endless output and
  // "" otherwise.
  std::string ReadOutput(long, long max) override {
    if (chunks.empty()) return endlessOutput ? "." : "";
    std::string s = chunks.front().substr(0, static_cast<size_t>(max));
    chunks.front().erase(0, s.size());
    if (chunks.front().empty()) chunks.pop_front();
    return s;
  }
  // Each answer format receives is kept in order, for comparison with the expected dialogue.
  void WriteInput(const std::string &text) override { inputs.push_back(text); }
};

// Logs root-info reads and applies as text, so a test can check their order and their folders.
// Each read returns "info-of-" plus the folder, so an applied value shows which folder it was read
// from.
struct RootInfoLocator : rvxtest::FakeLocator {
  std::vector<std::string> rootCalls;
  std::string ReadRootInfo(const std::string &folder) override {
    rootCalls.push_back("Read(" + folder + ")");
    return "info-of-" + folder;
  }
  void ApplyRootInfo(const std::string &folder, const std::string &value) override {
    rootCalls.push_back("Apply(" + folder + "," + value + ")");
  }
};

TEST(FormatAnswers, QuestionsLabelsAndFileSystems) {
  struct Question {
    const char *text;
    const char *answer;  // nullptr: no question yet
  } questions[] = {
      {"Proceed with Format (Y/N)? ", "Y"},
      {"Proceed with Format (Y", nullptr},
      {"Proceed with Format (y/n)? ", "y"},
      {"Volume label (11 characters, ENTER for none)? ", nullptr},
      {"drive C:/mnt is busy", nullptr},
      // Two questions buffered: the first one's first choice, not "Y/N) ... (x".
      {"Proceed (Y/N)? and then (x/z)", "Y"},
      {"(Y\n/N)", nullptr},
      {"((Y/N))", "Y"},
  };
  for (const auto &q : questions) {
    std::string answer;
    // The call must report a question exactly when the table gives an answer; the answer text is
    // compared only in that case.
    EXPECT_EQ(FormatFindQuestion(q.text, answer), q.answer != nullptr) << q.text;
    if (q.answer) {
      EXPECT_EQ(answer, q.answer) << q.text;
    }
  }
  struct Label {
    const char *label, *fs, *answer;
  } labels[] = {
      {"SYSTEM", "NTFS", "SYSTEM"},
      {"", "FAT32", ""},
      {"DATA\r\nN", "FAT32", "DATAN"},  // a line break would answer the next question
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "NTFS", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {"ABCDEFGHIJKLMNOP", "FAT", "ABCDEFGHIJK"},
      {"\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", "FAT16", "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"},
  };
  // Line breaks are dropped from the label. NTFS keeps 32 characters and FAT kinds keep 11. The
  // last case expects 10 of its 12 bytes under FAT16, not 11.
  for (const auto &l : labels) EXPECT_EQ(FormatLabelAnswer(l.label, l.fs), l.answer) << l.label;
  // The check is an exact, case-sensitive match. Lower case, extra switches, quotes, exFAT and the
  // empty name are all refused.
  for (const char *fs : {"NTFS", "FAT", "FAT16", "FAT32"}) EXPECT_TRUE(FormatFileSystemAllowed(fs)) << fs;
  for (const char *fs : {"RAW", "ntfs", "FAT32 /x", "FAT\" /v:x", "exFAT", ""}) {
    EXPECT_FALSE(FormatFileSystemAllowed(fs)) << fs;
  }
}

// The locator double hands out FakeProcess objects; this one hands out the
// script instead.
struct ScriptLocator : RootInfoLocator {
  // One queued process is handed out per StartProcessEx call, in order; Script adds them before a
  // run.
  std::deque<std::shared_ptr<engine::IKseProcess2>> script;
  std::shared_ptr<engine::IKseProcess2> StartProcessEx(const std::string &program, const std::string &commandLine,
                                                       const std::string &folder, const std::string &in,
                                                       const std::string &out, const std::string &err,
                                                       long show) override {
    // The base call is still made so that the start is recorded in starts, which the tests read;
    // the process it returns is discarded.
    RootInfoLocator::StartProcessEx(program, commandLine, folder, in, out, err, show);
    auto p = script.front();
    script.pop_front();
    return p;
  }
};

// Wires a FormatStep to the scripted locator, a source volume labelled SYSTEM with NTFS, a wait
// double and a run log in the test folder. The target mount path holds a space, so the tests can
// check that it is quoted.
class FormatRunTest : public kivtest::KivTest {
 protected:
  FormatRunTest() {
    // The fixture's locator and step.locator are the same object, so starts and root-info calls
    // made through either are seen together.
    locator = scripted;
    src.label = "SYSTEM";
    src.fileSystem = "NTFS";
    step.wait = &wait;
    step.locator = scripted.get();
    step.srcVol = &src;
    step.srcMnt = "/mnt/0.1";
    step.tgtMnt = "/mnt/my disk/2.1";
    step.pos = 1;
    step.systemRoot = "/win";
    log = RunLog::Open(Dir() + "/cloning.log", false);
    step.log = log.get();
  }
  // Queues a new scripted format for the next start and returns it, so the test can fill in its
  // output and exit code before running the step.
  std::shared_ptr<ScriptedFormat> Script() {
    auto p = std::make_shared<ScriptedFormat>();
    scripted->script.push_back(p);
    return p;
  }
  // The log is closed before it is read so that all of its text is on disk.
  std::string Log() {
    if (log) log->Close();
    return kivtest::ReadRunLog(Dir() + "/cloning.log");
  }
  std::shared_ptr<ScriptLocator> scripted = std::make_shared<ScriptLocator>();
  rvxtest::FakeVolume src;
  kivtest::FakeWait wait;
  FormatStep step;
  std::unique_ptr<RunLog> log;
};

TEST_F(FormatRunTest, DialogueAnsweredOnceAndRootInfoCopied) {
  auto format = Script();
  // The Proceed question is split across the first two chunks, so format must be answered only
  // once the question has arrived in full.
  format->chunks = {"The type of the file system is RAW.\nThe new file system is NTFS.\n\n"
                    "WARNING, ALL DATA ON NON-REMOVABLE DISK\nDRIVE /mnt/2.1 WILL BE LOST!\nProceed with Format (Y",
                    "/N)? ", "Volume label (32 characters, ENTER for none)? ", "Creating file system structures.\n",
                    "Format complete.\n"};
  ASSERT_TRUE(FormatTargetVolume(step));
  EXPECT_EQ(format->inputs, (std::vector<std::string>{"Y", "SYSTEM"}));
  ASSERT_EQ(scripted->starts.size(), 1u);
  EXPECT_EQ(scripted->starts[0].program, "/win/system32/format.com");
  // The target path is quoted and the file system comes from the source volume; splitting the line
  // below proves the path comes back as one argument.
  EXPECT_EQ(scripted->starts[0].commandLine, "format \"/mnt/my disk/2.1\" /q /fs:NTFS");
  EXPECT_EQ(engine::Core_SplitCommandLine(scripted->starts[0].commandLine),
            (std::vector<std::string>{"format", "/mnt/my disk/2.1", "/q", "/fs:NTFS"}));
  // For NTFS, the root info is read from the source mount and applied to the target mount, in that
  // order.
  EXPECT_EQ(scripted->rootCalls,
            (std::vector<std::string>{"Read(/mnt/0.1)", "Apply(/mnt/my disk/2.1,info-of-/mnt/0.1)"}));
  EXPECT_EQ(wait.descriptions.front(), "Formatting volume 1");
  const std::string text = Log();
  EXPECT_NE(text.find("Starting format: argstr=format \"/mnt/my disk/2.1\" /q /fs:NTFS\r\n"), std::string::npos);
  EXPECT_NE(text.find("Answered: Y\r\nAnswered: SYSTEM\r\n"), std::string::npos);
  EXPECT_NE(text.find("Format completed successfully.\r\n------------------------------\r\n"), std::string::npos);
  EXPECT_NE(text.find("---Output from FORMAT:\r\n<<<"), std::string::npos);
}

TEST_F(FormatRunTest, FatLabelCleanedAndNoRootInfo) {
  src.fileSystem = "FAT32";
  src.label = "BOOT\r\nY";
  auto format = Script();
  format->chunks = {"Proceed with Format (Y/N)? "};
  ASSERT_TRUE(FormatTargetVolume(step));
  // The cleaned label is written even though format asked only the Proceed question.
  EXPECT_EQ(format->inputs, (std::vector<std::string>{"Y", "BOOTY"}));
  EXPECT_EQ(scripted->starts[0].commandLine, "format \"/mnt/my disk/2.1\" /q /fs:FAT32");
  EXPECT_TRUE(scripted->rootCalls.empty());
}

TEST_F(FormatRunTest, FailuresCancelAndTimeLimit) {
  // Exit code 4 names the source label and file system.
  auto failing = Script();
  // A nonzero exit code makes the step fail with a message naming the source label and file
  // system; the wait is unloaded once and no root info is copied.
  failing->exitCode = 4;
  ui.Expect("Format operation failed on volume SYSTEM (File System: NTFS)");
  EXPECT_FALSE(FormatTargetVolume(step));
  EXPECT_EQ(wait.unloads, 1);
  EXPECT_TRUE(scripted->rootCalls.empty());
  EXPECT_NE(Log().find("Format operation failed on volume SYSTEM (File System: NTFS) (Reply=1)"), std::string::npos);

  // Cancel is heard while output keeps coming and format never ends.
  auto chatty = Script();
  chatty->endlessOutput = true;
  chatty->runsForever = true;
  int pumps = 0;
  // Cancel is set on the 20th UI pump. Fewer than 40 pumps in all shows that cancel is checked
  // while reads keep returning output, and the process is killed with code 1.
  ui.onPump = [&] {
    if (++pumps == 20) wait.cancelled = true;
  };
  ui.Expect("Format operation was cancelled by user");
  EXPECT_FALSE(FormatTargetVolume(step));
  EXPECT_TRUE(chatty->killed);
  EXPECT_EQ(chatty->killCode, 1);
  EXPECT_LT(pumps, 40);
  ui.onPump = nullptr;
  wait.cancelled = false;

  // A question never recognised: the default limit of ten minutes ends it.
  auto stuck = Script();
  stuck->chunks = {"Insert a disk and press any key"};
  stuck->runsForever = true;
  // The fake clock must advance by at least 600000 ms but less than 603000 ms: ten minutes, with
  // under three seconds of overrun.
  const int64_t before = scripted->clockMs;
  ui.Expect("Format operation failed on volume SYSTEM (File System: NTFS)");
  EXPECT_FALSE(FormatTargetVolume(step));
  EXPECT_TRUE(stuck->killed);
  EXPECT_GE(scripted->clockMs - before, 600000);
  EXPECT_LT(scripted->clockMs - before, 603000);

  // The setting shortens it.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "FormatTimeLimitSeconds", 5));
  auto stuck2 = Script();
  stuck2->endlessOutput = true;
  stuck2->runsForever = true;
  const int64_t before2 = scripted->clockMs;
  ui.Expect("Format operation failed on volume SYSTEM");
  EXPECT_FALSE(FormatTargetVolume(step));
  EXPECT_LT(scripted->clockMs - before2, 8000);
}

TEST_F(FormatRunTest, UnknownFileSystemNeverStartsFormat) {
  // Each name is rejected with an EngineError before any process is started, so starts stays empty
  // after all three.
  for (const char *fs : {"FAT32 /v:x", "FAT\" /fs:NTFS", "HPFS"}) {
    src.fileSystem = fs;
    EXPECT_THROW(FormatTargetVolume(step), engine::EngineError) << fs;
  }
  EXPECT_TRUE(scripted->starts.empty());
}

}  // namespace
