/*
 * Exercises the event API with manual-reset events whose first create argument sets the initial
 * state. It also covers duplicated and named handles that share one underlying event, error codes
 * reported through GetLastError, waits across threads, a fault hook and global counters. Each test
 * wraps its handles in Handle so they are closed even when an ASSERT returns early. The counter
 * test reads deltas from values taken at its start rather than absolute counts.
 */
#include "os/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/error.h"
#include "test/support/testHooks.h"

using namespace plat;

namespace {

// Closes what a test opened even when an expectation fails.
struct Handle {
  // kInvalidEvent means nothing to close; a test sets h to it after closing the handle by hand.
  EventHandle h;
  explicit Handle(EventHandle v) : h(v) {}
  ~Handle() {
    if (h != kInvalidEvent) EventClose(h);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
};

}  // namespace

TEST(Event, ManualResetStaysSignalledUntilReset) {
  // false creates it unsignalled, so the zero-timeout wait below times out.
  Handle e(EventCreate(false, nullptr));
  ASSERT_NE(e.h, kInvalidEvent);
  EXPECT_EQ(EventWait(e.h, 0), EventWaitResult::kTimeout);
  // A timed-out wait also sets the last error.
  EXPECT_EQ(GetLastError(), kErrWaitTimeout);
  ASSERT_TRUE(EventSignal(e.h));
  // Manual reset: every wait sees it until it is reset.
  EXPECT_EQ(EventWait(e.h, 0), EventWaitResult::kSignalled);
  EXPECT_EQ(EventWait(e.h, kWaitForever), EventWaitResult::kSignalled);
  ASSERT_TRUE(EventReset(e.h));
  EXPECT_EQ(EventWait(e.h, 0), EventWaitResult::kTimeout);

  // true creates it already signalled.
  Handle s(EventCreate(true, ""));
  EXPECT_EQ(EventWait(s.h, 0), EventWaitResult::kSignalled);
}

TEST(Event, DuplicateOutlivesTheOriginalHandle) {
  EventHandle orig = EventCreate(false, nullptr);
  Handle dup(EventDuplicate(orig));
  ASSERT_NE(dup.h, kInvalidEvent);
  // A duplicate is a distinct handle value for the same event.
  EXPECT_NE(dup.h, orig);
  ASSERT_TRUE(EventClose(orig));
  // The closed value is dead and never handed out again...
  EXPECT_FALSE(EventSignal(orig));
  EXPECT_EQ(GetLastError(), kErrInvalidHandle);
  // ...but the event lives on through the duplicate.
  ASSERT_TRUE(EventSignal(dup.h));
  EXPECT_EQ(EventWait(dup.h, 0), EventWaitResult::kSignalled);
  Handle fresh(EventCreate(false, nullptr));
  // The new handle does not reuse the closed value.
  EXPECT_NE(fresh.h, orig);
}

TEST(Event, NamesOpenTheSameEventUntilTheLastHandleCloses) {
  Handle a(EventCreate(false, "evtest.shared"));
  ASSERT_NE(a.h, kInvalidEvent);
  // Creating under an unused name reports success explicitly.
  EXPECT_EQ(GetLastError(), kErrSuccess);
  {
    Handle b(EventCreate(true, "evtest.shared"));  // opens; keeps the state
    EXPECT_EQ(GetLastError(), kErrAlreadyExists);
    // b's initial-state argument is ignored for an existing name, so the event stays unsignalled.
    EXPECT_EQ(EventWait(b.h, 0), EventWaitResult::kTimeout);
    Handle c(EventOpen("evtest.shared"));
    ASSERT_NE(c.h, kInvalidEvent);
    ASSERT_TRUE(EventSignal(c.h));
    // Signalling through c is seen through a, so all three handles reach one event.
    EXPECT_EQ(EventWait(a.h, 0), EventWaitResult::kSignalled);
  }
  EventClose(a.h);
  // Marks a as closed so its destructor skips it.
  a.h = kInvalidEvent;
  // With every handle closed, the name no longer resolves.
  EXPECT_EQ(EventOpen("evtest.shared"), kInvalidEvent);
  EXPECT_EQ(GetLastError(), kErrFileNotFound);
  // A new event under the old name starts afresh.
  Handle d(EventCreate(false, "evtest.shared"));
  EXPECT_EQ(EventWait(d.h, 0), EventWaitResult::kTimeout);
}

TEST(Event, BadHandlesAndNamesFail) {
  // One character over the limit.
  static const std::string longName(kEventNameMax + 1, 'n');
  struct Case {
    const char *what;
    bool (*call)();  // true when the call succeeded
    uint32_t err;
  };
  const Case cases[] = {
      {"signal -1", [] { return EventSignal(kInvalidEvent); }, kErrInvalidHandle},
      {"reset 0", [] { return EventReset(0); }, kErrInvalidHandle},
      {"close unknown", [] { return EventClose(12345678); }, kErrInvalidHandle},
      {"duplicate -1", [] { return EventDuplicate(kInvalidEvent) != kInvalidEvent; },
       kErrInvalidHandle},
      {"wait -1", [] { return EventWait(kInvalidEvent, 0) != EventWaitResult::kFailed; },
       kErrInvalidHandle},
      {"open NULL", [] { return EventOpen(nullptr) != kInvalidEvent; }, kErrInvalidParameter},
      {"open empty", [] { return EventOpen("") != kInvalidEvent; }, kErrInvalidParameter},
      {"open missing", [] { return EventOpen("evtest.nowhere") != kInvalidEvent; },
       kErrFileNotFound},
      {"create long name",
       [] { return EventCreate(false, longName.c_str()) != kInvalidEvent; },
       kErrFilenameExcedRange},
  };
  for (const Case &c : cases) {
    // Clearing first means a stale code from an earlier case cannot satisfy the error check.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.err) << c.what;
  }
}

TEST(Event, SignalWakesEveryWaiterOnOtherThreads) {
  Handle e(EventCreate(false, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    // Each thread waits through its own duplicate. The signal may land before some threads begin
    // waiting, but the event is manual-reset and never reset here. Late waiters therefore return
    // at once, and the count is 4 whatever the timing.
    threads.emplace_back([&] {
      Handle mine(EventDuplicate(e.h));
      if (EventWait(mine.h, kWaitForever) == EventWaitResult::kSignalled) woken++;
    });
  }
  EventSignal(e.h);
  for (auto &t : threads) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(Event, ClosingTheLastHandleDuringAWaitIsSafe) {
  EventHandle e = EventCreate(false, nullptr);
  EventHandle dup = EventDuplicate(e);
  std::atomic<bool> started{false};
  EventWaitResult r = EventWaitResult::kFailed;
  std::thread waiter([&] {
    started = true;
    r = EventWait(dup, kWaitForever);
  });
  while (!started) std::this_thread::yield();
  // The waiter keeps the object; signalling through the other handle wakes it
  // whether or not the waiter's own handle is still open.
  EventSignal(e);
  EventClose(e);
  waiter.join();
  EXPECT_EQ(r, EventWaitResult::kSignalled);
  // dup outlived e's close and can still be closed normally.
  EXPECT_TRUE(EventClose(dup));
}

TEST(Event, FaultHookFailsTheChosenOperation) {
  // Declared before the fault scope, so it is destroyed after it and its final close is not
  // refused by the hook.
  Handle e(EventCreate(false, nullptr));
  // The hook returns an error code to fail the operation, or 0 to let it run; here only closes
  // fail.
  rvxtest::ScopedEventFault fault([](EventOp op, EventHandle, void *) -> uint32_t {
    return op == EventOp::kClose ? uint32_t{kErrAccessDenied} : 0u;
  });
  EXPECT_FALSE(EventClose(e.h));
  EXPECT_EQ(GetLastError(), kErrAccessDenied);
  // Operations other than close go through untouched.
  EXPECT_TRUE(EventSignal(e.h));
}

TEST(Event, CountsCreatedEventsAndOpenHandles) {
  uint64_t created = EventCreatedCount();
  uint64_t open = EventOpenHandleCount();
  Handle a(EventCreate(false, "evtest.count"));
  Handle b(EventOpen("evtest.count"));
  Handle c(EventDuplicate(a.h));
  // Opening and duplicating add handles but not events, hence +1 events and +3 handles.
  EXPECT_EQ(EventCreatedCount(), created + 1);
  EXPECT_EQ(EventOpenHandleCount(), open + 3);
}
