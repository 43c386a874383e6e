// The watch over steps that read the source computer, with a probe and a
// step of the test's own: the window's thread keeps its events and shows
// the step's boxes; silence is said; Cancel and the limit let go of the
// source before the step is waited for, and what the step then asks is
// answered unseen.
#include "apps/kivapp/wizard/sourceWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "os/registry.h"

namespace kiv {
namespace {

constexpr const char *kDisk = "/dev/sda@10.0.0.7:7000";

// A step that reads until its reads fail: it blocks until let go (as a
// read of a silent source blocks until its helper ends) or released.
class BlockedReads {
 public:
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // True when released, false when the source was let go.
  bool Wait(const std::function<bool()> &cancelled = nullptr) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (released_) return true;
      if (cancelled && cancelled()) return true;
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class SourceWatchTest : public kivtest::KivTest {
 protected:
  SourceWatchTest() {
    EXPECT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", 5));
  }
  ~SourceWatchTest() override {
    SetSourceProbe(nullptr);
    SetWatchClock(nullptr);
  }
  kivtest::FakeWait wait;
};

// The step runs on a thread of its own; its boxes are shown by the
// window's thread in the order asked, its words reach the wait window, and
// the window's events are processed while it works. An exception of the
// step reaches the caller.
TEST_F(SourceWatchTest, AStepBesideTheWindowHandsItsBoxesAndWordsToIt) {
  SetSourceProbe([](const std::string &, long) { return true; });
  const std::thread::id window = std::this_thread::get_id();
  std::thread::id step;
  // The boxes, with the thread that showed each.
  struct NotingUi : kivtest::ScriptedUi {
    std::vector<std::thread::id> shownOn;
    int MsgBox(const std::string &text, int style, const std::string &title) override {
      shownOn.push_back(std::this_thread::get_id());
      return ScriptedUi::MsgBox(text, style, title);
    }
  } noting;
  SetUi(&noting);
  noting.Expect("first", kReplyNo);
  noting.Expect("second", kReplyYes);
  std::vector<int> replies;
  SourceWatch watch(kDisk, &wait);
  const int pumpsBefore = noting.pumps;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.Beside("Reading ...",
                         [&](WaitWindow &w) {
                           step = std::this_thread::get_id();
                           w.SetDescription("Reading the guest ...");
                           replies.push_back(MsgBox("first", kMbYesNo));
                           std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                           replies.push_back(MsgBox("second", kMbYesNo));
                         }),
            WatchEnd::kDone);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(step, window);
  EXPECT_EQ(noting.shownOn, (std::vector<std::thread::id>{window, window}));
  EXPECT_EQ(replies, (std::vector<int>{kReplyNo, kReplyYes}));
  EXPECT_NE(std::find(wait.descriptions.begin(), wait.descriptions.end(), "Reading the guest ..."),
            wait.descriptions.end());
  // At least every fifth of a second while the step slept its second.
  EXPECT_GE(noting.pumps - pumpsBefore, static_cast<int>(took * 1000 / kWatchSliceMs) - 1);
  EXPECT_FALSE(watch.SourceLetGo());

  EXPECT_THROW(watch.Beside("Failing ...", [](WaitWindow &) { throw std::runtime_error("no such file"); }),
               std::runtime_error);
  EXPECT_TRUE(noting.Done());
  SetUi(&ui);
}

// Silence, Cancel and the limit, with a step whose reads block until the
// source is let go. The order is always: silence said, source let go, step
// ended; a box the step asks once its source is gone is answered unseen
// (the caller says what happened). Cancel while the source answers is
// heard by the step, which ends on its own and is shown.
TEST_F(SourceWatchTest, SilenceCancelAndTheLimitLetGoOfTheSourceBeforeTheStepEnds) {
  struct Case {
    const char *name;
    bool answers;
    bool cancel;
    WatchEnd end;
    bool letGo;
    const char *box;  // shown after the step heard Cancel; "" none
  };
  const Case cases[] = {
      {"silent for the limit", false, false, WatchEnd::kSourceLost, true, ""},
      {"cancelled while silent", false, true, WatchEnd::kCancelled, true, ""},
      {"cancelled while it answers", true, true, WatchEnd::kCancelled, false, "The step was cancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wait = kivtest::FakeWait{};
    SetSourceProbe([&](const std::string &host, long port) {
      EXPECT_EQ(host, "10.0.0.7");
      EXPECT_EQ(port, 7000);
      return c.answers;
    });
    BlockedReads reads;
    std::vector<std::string> order;
    std::mutex orderMutex;
    const auto note = [&](const std::string &what) {
      std::lock_guard lock(orderMutex);
      order.push_back(what);
    };
    SourceWatch watch(kDisk, &wait);
    watch.SetLetGo([&] {
      note("source let go");
      reads.Release();
    });
    ui.onPump = [&] {
      if (c.cancel) wait.cancelled = true;
    };
    if (*c.box != '\0') ui.Expect(c.box);
    int unseenReply = -1;
    const WatchEnd end = watch.Beside("Reading ...", [&](WaitWindow &w) {
      // A read waiting on a silent source hears nothing of Cancel.
      if (c.answers) {
        reads.Wait([&] { return w.Cancelled(); });
      } else {
        reads.Wait();
      }
      note("step ended");
      unseenReply = MsgBox(c.letGo ? "A required archive could not be found" : "The step was cancelled",
                           kMbOkCancel);
    });
    ui.onPump = nullptr;
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(watch.SourceLetGo(), c.letGo);
    const std::vector<std::string> expected =
        c.letGo ? std::vector<std::string>{"source let go", "step ended"} : std::vector<std::string>{"step ended"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(unseenReply, c.letGo ? kReplyCancel : kReplyOk);
    const bool saidSilent = std::any_of(wait.descriptions.begin(), wait.descriptions.end(), [](const std::string &d) {
      return d.find("Reading ...\r\nThe source computer 10.0.0.7:7000 has not answered for 00:00:05.\r\n"
                    "The wizard goes on when it answers again; Cancel stops waiting.\r\n"
                    "Without an answer the wizard stops waiting in 00:00:00.") != std::string::npos;
    });
    EXPECT_EQ(saidSilent, !c.answers && !c.cancel);
    if (c.letGo) {
      EXPECT_EQ(wait.descriptions.back(), kReleasingDisksText);
    }
  }
}

// The silence is the clock's, from the last moment the source answered or
// the step was seen to move, and the questions' own time counts: a source
// that hangs (each question waits out its bound) is let go at the limit
// plus at most one interval and one question, as one that refuses is,
// and its figure on the screen is the clock's. A step on a fake clock:
// its waits and the questions move the clock, nothing else does.
TEST_F(SourceWatchTest, SilenceIsCountedByTheClockWithTheQuestionsOwnTime) {
  constexpr int64_t kLimitMs = 30000;
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", kLimitMs / 1000));
  struct Question {
    bool answers;
    long ms;  // how long it waits
  };
  struct Case {
    const char *name;
    std::vector<Question> questions;  // the last one repeats
    int movingIntervals;              // the step moves in its first ones
    int64_t endsAtMs;                 // the step's own end; -1 never
    WatchEnd end;
    std::vector<long> saidSeconds;  // the silence figures, in order
    int64_t letGoAtMs;              // -1: never let go
  };
  const Case cases[] = {
      // Asked at 5, 10, ... 30 s, each refused at once.
      {"refuses", {{false, 0}}, 0, -1, WatchEnd::kSourceLost, {5, 10, 15, 20, 25, 30}, 30000},
      // Asked at 5, 13, 21 and 29 s, each waiting its 3 s: let go at 32 s,
      // where counting the intervals alone let go at 48 s.
      {"hangs", {{false, 3000}}, 0, -1, WatchEnd::kSourceLost, {8, 16, 24, 32}, 32000},
      // Silent for 16 s, then it answers (at 21 s) and hangs once more:
      // counted again from its answer; the step ends on its own at 40 s.
      {"answers again", {{false, 3000}, {false, 3000}, {true, 10}, {false, 3000}}, 0, 40000, WatchEnd::kDone,
       {8, 16, 8, 16}, -1},
      // The step moved until 10 s, then its source refused: counted from
      // the moment it was last seen to move.
      {"moved, then refuses", {{false, 0}}, 2, -1, WatchEnd::kSourceLost, {5, 10, 15, 20, 25, 30}, 40000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wait = kivtest::FakeWait{};
    std::atomic<int64_t> clock{0};
    SetWatchClock([&] { return clock.load(); });
    size_t asked = 0;
    SetSourceProbe([&](const std::string &, long) {
      const Question &q = c.questions[std::min(asked++, c.questions.size() - 1)];
      clock += q.ms;
      return q.answers;
    });
    int64_t letGoAt = -1;
    bool stopped = false;
    int intervals = 0;
    SourceWatch watch(kDisk, &wait);
    watch.SetLetGo([&] { letGoAt = clock.load(); });
    SourceWatch::Step step;
    step.ended = [&] { return c.endsAtMs >= 0 && clock.load() >= c.endsAtMs; };
    step.wait = [&](long ms) {
      clock += ms;
      return ms;
    };
    step.interval = [&](long, std::string &text) {
      text = "Copying ...";
      return ++intervals <= c.movingIntervals;
    };
    step.message = [] { return std::string("Copying ..."); };
    step.stop = [&] { stopped = true; };
    EXPECT_EQ(watch.Watch(step), c.end);
    EXPECT_EQ(letGoAt, c.letGoAtMs);
    EXPECT_EQ(stopped, c.letGoAtMs >= 0);
    if (c.letGoAtMs >= 0) {
      EXPECT_GE(letGoAt, kLimitMs + c.movingIntervals * kWatchIntervalMs);
      EXPECT_LE(letGoAt, kLimitMs + (c.movingIntervals + 1) * kWatchIntervalMs + 3000);
    }
    std::vector<long> said;
    std::optional<long> endsIn;
    for (const std::string &d : wait.descriptions) {
      const size_t at = d.find(" has not answered for ");
      if (at == std::string::npos) continue;
      const long h = std::stol(d.substr(at + 22, 2)), m = std::stol(d.substr(at + 25, 2)),
                 sec = std::stol(d.substr(at + 28, 2));
      said.push_back(h * 3600 + m * 60 + sec);
      const size_t in = d.find(SourceWatch::kStepEndsIn);
      ASSERT_NE(in, std::string::npos) << d;
      const std::string left = d.substr(in + std::string(SourceWatch::kStepEndsIn).size(), 8);
      EXPECT_EQ(left, FormatDuration(std::max(0L, kLimitMs / 1000 - said.back()))) << d;
    }
    EXPECT_EQ(said, c.saidSeconds);
  }
}

// The failure a page or the run shows for a source that stopped answering:
// the disk and computer, what failed, and how to go on.
TEST(SourceLostText, NamesTheDiskTheComputerAndTheWayOn) {
  EXPECT_EQ(SourceLostText(kDisk, "The disk could not be analysed.\r\n"),
            "The source computer stopped answering: disk /dev/sda of the source computer at 10.0.0.7:7000 can no "
            "longer be read.\r\nThe disk could not be analysed.\r\nMake sure the source computer is running and "
            "reachable, then go back\r\nto the Source Disks page to choose its disk again.");
  EXPECT_NE(SourceLostText("/vm/a.vmdk", "").find("disk /vm/a.vmdk can no longer be read."), std::string::npos);
  EXPECT_NE(SourceLostText("", "").find("the source disk can no longer be read."), std::string::npos);
}

}  // namespace
}  // namespace kiv
