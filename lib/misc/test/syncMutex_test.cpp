/*
 * Tests the 64-bit atomic add and the SyncMutex lock built on a SyncWaitQueue. Judging by the
 * checks, `unlocked` is 1 while the mutex is free and 0 while it is held, and a lock that meets no
 * contention touches no event. A contended lock registers as a waiter and gets an event handle for
 * the queue's current round: a duplicate of the anonymous queue's event, or an event created by
 * name for a named queue. `SyncWaitQ_WakeUp` signals that round, clears the waiter count and
 * advances `sequence`. A `ScopedEventFault` hook sees each event operation before it runs: an
 * error code it returns fails that operation, 0 lets it proceed, and the hook can also change
 * shared state at that exact moment.
 */
#include "lib/misc/syncMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "os/error.h"
#include "os/event.h"
#include "test/support/logcapture.h"
#include "test/support/testHooks.h"

using plat::EventHandle;
using plat::EventOp;
using plat::EventWaitResult;
using plat::kInvalidEvent;

namespace {

}  // namespace

// The two words form one 64-bit addend, high:low. In the fourth case both words are all ones,
// which is 2^64-1 and therefore -1 modulo 2^64, so 0x1234 becomes 0x1233; the returned value is
// always the value before the add.
TEST(AtomicReadAdd64, AddsBothWordsAndReturnsThePreviousValue) {
  struct Case {
    uint64_t start;
    uint32_t low, high;
    uint64_t after;
  };
  const Case cases[] = {
      {0, 1, 0, 1},
      {0xFFFFFFFFull, 1, 0, 0x100000000ull},  // carry into the high word
      {5, 0, 1, 0x100000005ull},
      {0x1234, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1233},  // adding -1
      {UINT64_MAX, 1, 0, 0},                       // wraps like the hardware add
  };
  for (const Case &c : cases) {
    std::atomic<uint64_t> v{c.start};
    EXPECT_EQ(Atomic_ReadAdd64(&v, c.low, c.high), c.start);
    EXPECT_EQ(v.load(), c.after);
  }
}

TEST(SyncMutex, UncontendedLockingMakesNoEvent) {
  // Each case runs for an anonymous queue (nullptr) and a named one, because the two kinds handle
  // events differently.
  for (const char *name : {static_cast<const char *>(nullptr), "synctest.uncontended"}) {
    SyncMutex m;
    ASSERT_TRUE(SyncMutex_Init(&m, name));
    // The counts are taken after Init so that any event Init opens is not counted; lock and unlock
    // must leave both counts unchanged.
    uint64_t created = plat::EventCreatedCount();
    uint64_t open = plat::EventOpenHandleCount();
    ASSERT_TRUE(SyncMutex_Lock(&m));
    SyncMutex_Unlock(&m);
    ASSERT_TRUE(SyncMutex_Lock(&m));
    EXPECT_EQ(m.unlocked.load(), 0u);
    SyncMutex_Unlock(&m);
    EXPECT_EQ(m.unlocked.load(), 1u);
    EXPECT_EQ(plat::EventCreatedCount(), created);
    EXPECT_EQ(plat::EventOpenHandleCount(), open);
    SyncMutex_Destroy(&m);
  }
}

TEST(SyncMutex, InitAndDestroyLeaveNoHandle) {
  uint64_t open = plat::EventOpenHandleCount();
  SyncMutex m;
  ASSERT_TRUE(SyncMutex_Init(&m, nullptr));
  // An anonymous queue opens its event during Init, which accounts for the one extra handle;
  // Destroy closes it and clears `initialised` again.
  EXPECT_EQ(m.queue.initialised.load(), 1u);
  EXPECT_EQ(plat::EventOpenHandleCount(), open + 1);
  SyncMutex_Destroy(&m);
  EXPECT_EQ(m.queue.initialised.load(), 0u);
  EXPECT_EQ(plat::EventOpenHandleCount(), open);
}

TEST(SyncMutex, InitFailsWhenTheEventCannotBeMade) {
  // The fault stays active for the named Init below, which proves that Init on a named queue
  // performs no create at all.
  std::optional<rvxtest::ScopedEventFault> fault;
  fault.emplace(
      [](EventOp op, EventHandle, void *) -> uint32_t {
        // Failing only kCreate is enough to make an anonymous Init return false and leave the
        // queue uninitialised.
        return op == EventOp::kCreate ? uint32_t{plat::kErrNotEnoughMemory} : 0u;
      },
      nullptr);
  SyncMutex m;
  EXPECT_FALSE(SyncMutex_Init(&m, nullptr));
  EXPECT_EQ(m.queue.initialised.load(), 0u);
  // A named queue makes no event until someone waits.
  EXPECT_TRUE(SyncMutex_Init(&m, "synctest.initnamed"));
  SyncMutex_Destroy(&m);
}

TEST(SyncMutex, SecondThreadGetsTheLockOnlyAfterTheUnlock) {
  for (const char *name : {static_cast<const char *>(nullptr), "synctest.handover"}) {
    SyncMutex m;
    ASSERT_TRUE(SyncMutex_Init(&m, name));
    ASSERT_TRUE(SyncMutex_Lock(&m));
    std::atomic<bool> released{false};
    std::atomic<bool> started{false};
    // `locked` and `sawReleased` are plain bools; `join` orders their writes before the checks in
    // the main thread.
    bool locked = false;
    bool sawReleased = false;
    std::thread other([&] {
      started = true;
      locked = SyncMutex_Lock(&m);
      sawReleased = released.load();
      if (locked) SyncMutex_Unlock(&m);
    });
    // Unlock only once the other thread has registered as a waiter, so the
    // unlock has someone to wake.
    while (!started || m.queue.waiters.load() == 0) std::this_thread::yield();
    // `released` is set before the unlock, so a true `sawReleased` means the other thread acquired
    // the lock only after this unlock.
    released = true;
    SyncMutex_Unlock(&m);
    other.join();
    EXPECT_TRUE(locked);
    EXPECT_TRUE(sawReleased);
    EXPECT_EQ(m.unlocked.load(), 1u);
    // The unlock woke the waiter's round rather than leaving it to its
    // bounded wait (the waiter's own unlock may start one more round).
    EXPECT_GE(m.queue.sequence.load(), 1u);
    SyncMutex_Destroy(&m);
  }
}

// The holder lets go exactly while the loser registers, so the loser's
// second compare-exchange wins; then closing its event fails.
TEST(SyncMutex, LockWonAfterRegisteringIsReportedEvenWhenTheCloseFails) {
  // LogCapture collects the message the lock logs when closing its event fails.
  rvxtest::LogCapture cap;
  SyncMutex m;
  ASSERT_TRUE(SyncMutex_Init(&m, nullptr));
  ASSERT_TRUE(SyncMutex_Lock(&m));
  std::optional<rvxtest::ScopedEventFault> fault;
  fault.emplace(
      [](EventOp op, EventHandle, void *ctx) -> uint32_t {
        auto *mx = static_cast<SyncMutex *>(ctx);
        if (op == EventOp::kDuplicate) mx->unlocked.store(1);
        return op == EventOp::kClose ? uint32_t{plat::kErrInvalidHandle} : 0u;
      },
      &m);
  // The lock must still report success, because the second attempt won the mutex, even though
  // cleaning up its event failed.
  EXPECT_TRUE(SyncMutex_Lock(&m));
  fault.reset();
  EXPECT_EQ(m.unlocked.load(), 0u);  // held by us
  EXPECT_TRUE(cap.Contains("SyncMutex_Lock: failed to close the wait event"));
  SyncMutex_Unlock(&m);
  SyncMutex_Destroy(&m);
}

TEST(SyncMutex, LockFailsWithoutTakingTheMutexWhenNoEventCanBeMade) {
  SyncMutex m;
  ASSERT_TRUE(SyncMutex_Init(&m, nullptr));
  ASSERT_TRUE(SyncMutex_Lock(&m));
  std::optional<rvxtest::ScopedEventFault> fault;
  fault.emplace(
      [](EventOp op, EventHandle, void *) -> uint32_t {
        // If the duplicate fails, the waiter gets no event; Lock returns false and `unlocked`
        // stays 0, so the first lock is still held and the Unlock below is what frees it.
        return op == EventOp::kDuplicate ? uint32_t{plat::kErrNotEnoughMemory} : 0u;
      },
      nullptr);
  EXPECT_FALSE(SyncMutex_Lock(&m));
  fault.reset();
  SyncMutex_Unlock(&m);
  EXPECT_EQ(m.unlocked.load(), 1u);
  SyncMutex_Destroy(&m);
}

TEST(SyncWaitQ, NamedEventsFollowTheWakeUpSequence) {
  SyncWaitQueue q;
  // A named queue gets event names of the form "q." followed by the round's sequence number.
  ASSERT_TRUE(SyncWaitQ_Init(&q, "q"));
  EventHandle h = SyncWaitQ_Add(&q);
  ASSERT_NE(h, kInvalidEvent);
  // The first round's event is "q." (no digits for 0).
  EventHandle byName = plat::EventOpen("q.");
  ASSERT_NE(byName, kInvalidEvent);
  plat::EventClose(byName);
  // A zero-timeout wait reports whether the event is signalled without blocking.
  EXPECT_EQ(plat::EventWait(h, 0), EventWaitResult::kTimeout);
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
  EXPECT_EQ(plat::EventWait(h, 0), EventWaitResult::kSignalled);
  EXPECT_TRUE(SyncWaitQ_Remove(&q, h));

  // After the wake-up the sequence is 1, so this registration creates "q.1", a new event that is
  // not yet signalled.
  EventHandle h2 = SyncWaitQ_Add(&q);
  byName = plat::EventOpen("q.1");
  ASSERT_NE(byName, kInvalidEvent);
  plat::EventClose(byName);
  EXPECT_EQ(plat::EventWait(h2, 0), EventWaitResult::kTimeout);
  EXPECT_TRUE(SyncWaitQ_Remove(&q, h2));
  SyncWaitQ_Destroy(&q);
}

TEST(SyncWaitQ, LongNamesAreCutToTheField) {
  std::string name(400, 'n');
  SyncWaitQueue q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, name.c_str()));
  // The name is cut to leave room for the terminating NUL, and Add still works with the cut name.
  EXPECT_EQ(std::string(q.name), name.substr(0, kSyncWaitQNameSize - 1));
  EventHandle h = SyncWaitQ_Add(&q);
  ASSERT_NE(h, kInvalidEvent);
  EXPECT_TRUE(SyncWaitQ_Remove(&q, h));
  SyncWaitQ_Destroy(&q);
}

TEST(SyncWaitQ, AnonymousWakeUpSignalsTheRoundAndStartsANewOne) {
  SyncWaitQueue q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, nullptr));
  uint64_t created = plat::EventCreatedCount();
  // With no waiters, WakeUp neither creates an event nor advances the sequence.
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));  // nobody registered: nothing happens
  EXPECT_EQ(plat::EventCreatedCount(), created);
  EXPECT_EQ(q.sequence.load(), 0u);

  EventHandle a = SyncWaitQ_Add(&q);
  EventHandle b = SyncWaitQ_Add(&q);
  ASSERT_NE(a, kInvalidEvent);
  ASSERT_NE(b, kInvalidEvent);
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
  EXPECT_EQ(q.sequence.load(), 1u);
  EXPECT_EQ(q.waiters.load(), 0u);
  EXPECT_EQ(plat::EventWait(a, 0), EventWaitResult::kSignalled);
  EXPECT_EQ(plat::EventWait(b, 0), EventWaitResult::kSignalled);
  // `c` joins the new round, whose event was created by the WakeUp, so it is not yet signalled.
  EventHandle c = SyncWaitQ_Add(&q);
  EXPECT_EQ(plat::EventWait(c, 0), EventWaitResult::kTimeout);
  for (EventHandle h : {a, b, c}) EXPECT_TRUE(SyncWaitQ_Remove(&q, h));
  SyncWaitQ_Destroy(&q);
  // Remove checks `initialised`, so it fails once the queue is destroyed.
  EXPECT_FALSE(SyncWaitQ_Remove(&q, kInvalidEvent));  // no longer initialised
}

// A wake-up lands between a waiter's first look at the sequence and its
// second: the waiter must get an event that is already signalled, also when
// the wake-up closed the anonymous event the waiter was about to duplicate.
TEST(SyncWaitQ, WakeUpDuringRegistrationGivesASignalledEvent) {
  // `when` selects the event operation that falls between the waiter's two reads of the sequence:
  // kCreate for a named queue, kDuplicate for an anonymous one. `fired` limits the hook to a
  // single WakeUp, including when WakeUp's own event operations reach the hook.
  struct Ctx {
    SyncWaitQueue *q;
    EventOp when;
    bool fired;
  };
  for (const char *name : {static_cast<const char *>(nullptr), "synctest.race"}) {
    SyncWaitQueue q;
    ASSERT_TRUE(SyncWaitQ_Init(&q, name));
    Ctx ctx{&q, name ? EventOp::kCreate : EventOp::kDuplicate, false};
    std::optional<rvxtest::ScopedEventFault> fault;
    fault.emplace(
        [](EventOp op, EventHandle, void *p) -> uint32_t {
          auto *c = static_cast<Ctx *>(p);
          if (op == c->when && !c->fired) {
            c->fired = true;
            SyncWaitQ_WakeUp(c->q);
          }
          return 0;
        },
        &ctx);
    EventHandle h = SyncWaitQ_Add(&q);
    fault.reset();
    ASSERT_TRUE(ctx.fired);
    ASSERT_NE(h, kInvalidEvent) << (name ? name : "anonymous");
    EXPECT_EQ(plat::EventWait(h, 0), EventWaitResult::kSignalled);
    // The handle came back directly from Add, so the test closes it itself instead of calling
    // Remove.
    plat::EventClose(h);
    SyncWaitQ_Destroy(&q);
  }
}

TEST(SyncWaitQ, FailedWakeUpKeepsTheWaitersForTheNextOne) {
  SyncWaitQueue q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, nullptr));
  EventHandle h = SyncWaitQ_Add(&q);
  std::optional<rvxtest::ScopedEventFault> fault;
  fault.emplace(
      [](EventOp op, EventHandle, void *) -> uint32_t {
        // An anonymous WakeUp must create the next round's event; when that fails, WakeUp returns
        // false and the current event is left unsignalled.
        return op == EventOp::kCreate ? uint32_t{plat::kErrNotEnoughMemory} : 0u;
      },
      nullptr);
  EXPECT_FALSE(SyncWaitQ_WakeUp(&q));
  fault.reset();
  EXPECT_EQ(plat::EventWait(h, 0), EventWaitResult::kTimeout);
  // The waiter count was kept, so this WakeUp signals `h` even though `h` was registered before
  // the failure.
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));  // the waiter is still known
  EXPECT_EQ(plat::EventWait(h, 0), EventWaitResult::kSignalled);
  EXPECT_TRUE(SyncWaitQ_Remove(&q, h));
  SyncWaitQ_Destroy(&q);
}
