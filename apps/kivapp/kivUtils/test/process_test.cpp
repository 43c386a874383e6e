// Waiting and starting programs through the engine double.
#include "apps/kivapp/kivUtils/test/kivTestUi.h"

namespace {

using kivtest::KivTest;
using rvxtest::FakeProcess;

TEST_F(KivTest, WaitWithEventsSleepsTheRest) {
  // Zero and negative durations return at once, with no sleep and no event pump.
  kiv::WaitWithEvents(*locator, 0);
  kiv::WaitWithEvents(*locator, -5);
  EXPECT_EQ(locator->sleepCalls, 0);
  EXPECT_EQ(ui.pumps, 0);
  // Slices of at most kEventSliceMs, the events processed before each; an
  // engine that returns early is asked again for the rest.
  std::vector<long> asked;
  // The double's clock advances by the value this returns. For 1000 ms, six asks of 200 are each
  // granted 150 (900 in all), then the last 100 is asked for and granted: seven slices, seven
  // pumps.
  locator->sleepAnswer = [&](long ms) {
    asked.push_back(ms);
    return std::min(ms, 150L);
  };
  kiv::WaitWithEvents(*locator, 1000);
  EXPECT_EQ(locator->clockMs.load(), 1000);
  EXPECT_EQ(asked, (std::vector<long>{200, 200, 200, 200, 200, 200, 100}));
  EXPECT_EQ(ui.pumps, 7);
}

class RunProcessTest : public KivTest {
 protected:
  // program must be an existing file, because a missing one is refused before any start. exitCode
  // starts at -99 so that a failure can be seen to leave it untouched.
  std::string program = "/bin/sh";  // any file that exists
  long exitCode = -99;
};

// Zero polls mean one HasExited call and no simulated time. Three polls mean four calls and 6000
// ms, so each unfinished poll waits 2000 ms. The clock is reset for every case.
TEST_F(RunProcessTest, ExitCodesAfterPolling) {
  struct Case {
    int polls;
    long code;
    int hasExitedCalls;
  } cases[] = {{0, 0, 1}, {0, 2, 1}, {3, 3, 4}};
  for (const auto &c : cases) {
    auto p = std::make_shared<FakeProcess>();
    p->pollsUntilExit = c.polls;
    p->exitCode = c.code;
    locator->processes.push_back(p);
    locator->clockMs = 0;
    ASSERT_TRUE(kiv::RunProcessAndWait(program, "tool -x", "/work", exitCode));
    EXPECT_EQ(exitCode, c.code);
    EXPECT_EQ(p->hasExitedCalls, c.hasExitedCalls);
    EXPECT_EQ(locator->clockMs.load(), 2000 * c.polls);
  }
  EXPECT_EQ(locator->starts.back().commandLine, "tool -x");
  EXPECT_EQ(locator->starts.back().folder, "/work");
}

TEST_F(RunProcessTest, MissingProgramOrStartError) {
  // A missing program brings a box naming it and returns false without starting anything. A start
  // error's text is shown in brackets under the command line.
  ui.Expect("Cannot launch process. This file does not exist:\r\n/no/such/tool");
  EXPECT_FALSE(kiv::RunProcessAndWait("/no/such/tool", "tool", "", exitCode));
  EXPECT_EQ(exitCode, -99);
  EXPECT_TRUE(locator->starts.empty());
  locator->startError = "Access is denied.";
  ui.Expect("Error creating process 'tool a'\r\n(Access is denied.)");
  EXPECT_FALSE(kiv::RunProcessAndWait(program, "tool a", "", exitCode));
  EXPECT_EQ(exitCode, -99);
}

TEST_F(RunProcessTest, CancelAndTimeLimitEndTheProgram) {
  auto p = std::make_shared<FakeProcess>();
  p->pollsUntilExit = -1;
  locator->processes.push_back(p);
  kivtest::FakeWait wait;
  // The cancel flag is raised from a pump once simulated time reaches 10000 ms, so the loop sees
  // it on its next check.
  ui.onPump = [&] {
    if (locator->clockMs >= 10000) wait.cancelled = true;
  };
  ui.Expect("Operation was cancelled by user");
  EXPECT_FALSE(kiv::RunProcessAndWait(program, "tool", "", exitCode, &wait));
  EXPECT_TRUE(p->killed);
  EXPECT_EQ(exitCode, -99);
  // Cleared so that the second run ends by the time limit and not by cancel.
  ui.onPump = nullptr;

  // The limit is written to the fixture's private registry; the run must then stop at exactly
  // 60000 ms with a box and kill the program.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kiv::kSettingsKey, "ProcessTimeLimitSeconds", 60));
  auto q = std::make_shared<FakeProcess>();
  q->pollsUntilExit = -1;
  locator->processes.push_back(q);
  locator->clockMs = 0;
  ui.Expect("did not end within 60 seconds");
  EXPECT_FALSE(kiv::RunProcessAndWait(program, "tool", "", exitCode));
  EXPECT_TRUE(q->killed);
  EXPECT_EQ(locator->clockMs.load(), 60000);
  EXPECT_EQ(exitCode, -99);
}

// A program that ends by itself with any code, here 137, is a success, and the code is passed
// back.
TEST_F(RunProcessTest, ProgramKilledFromOutsideReportsItsCode) {
  auto p = std::make_shared<FakeProcess>();
  p->pollsUntilExit = 1;
  p->exitCode = 137;
  locator->processes.push_back(p);
  ASSERT_TRUE(kiv::RunProcessAndWait(program, "tool", "", exitCode));
  EXPECT_EQ(exitCode, 137);
}

}  // namespace
