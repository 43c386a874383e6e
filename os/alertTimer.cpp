/*
 * Each thread keeps its own list of timers, so a timer is seen only by the thread that started it.
 * AlertTimerStart appends a timer whose due time is counted in milliseconds from the host counter.
 * AlertableWait runs the due routines through RunDue; when none ran it sleeps until the next due
 * time or the limit, then runs those due afterwards. AlertTimerStop searches only the calling
 * thread's list before freeing the timer.
 */
#include "os/alertTimer.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "os/clock.h"
#include "os/error.h"
#include "os/sleep.h"

namespace plat {

struct AlertTimer {
  uint64_t dueMs;
  uint32_t periodMs;
  AlertTimerRoutine routine;
  void *context;
  bool active;
};

namespace {

thread_local std::vector<AlertTimer *> tTimers;
std::atomic<uint32_t> gFailNext{0};

bool NowMs(uint64_t *ms) {
  uint64_t frequency = 0, ticks = 0;
  if (!QueryCounterFrequency(&frequency) || frequency == 0 || !QueryCounter(&ticks)) return false;
  *ms = static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000 / frequency);
  return true;
}

uint32_t RunDue(uint64_t now) {
  uint32_t ran = 0;
  // A routine may stop timers: walk a copy and skip those gone meanwhile.
  std::vector<AlertTimer *> timers = tTimers;
  for (AlertTimer *t : timers) {
    if (std::find(tTimers.begin(), tTimers.end(), t) == tTimers.end()) continue;
    if (!t->active || t->dueMs > now) continue;
    // A one-shot timer is marked inactive before its routine runs. A periodic one is rescheduled
    // from now, not from its old due time, so missed periods are not made up.
    if (t->periodMs == 0) {
      t->active = false;
    } else {
      t->dueMs = now + t->periodMs;
    }
    ran++;
    t->routine(t->context, now);
  }
  return ran;
}

}  // namespace

AlertTimer *AlertTimerStart(uint32_t dueMs, uint32_t periodMs, AlertTimerRoutine routine,
                            void *context) {
  // Each failure set for tests is taken by exactly one start.
  uint32_t fail = gFailNext.exchange(0);
  if (fail != 0) {
    SetLastError(fail);
    return nullptr;
  }
  uint64_t now = 0;
  if (!NowMs(&now)) return nullptr;
  auto *t = new (std::nothrow) AlertTimer{now + dueMs, periodMs, routine, context, true};
  if (t == nullptr) {
    SetLastError(kErrNotEnoughMemory);
    return nullptr;
  }
  tTimers.push_back(t);
  return t;
}

void AlertTimerStop(AlertTimer *timer) {
  if (timer == nullptr) return;
  auto it = std::find(tTimers.begin(), tTimers.end(), timer);
  if (it != tTimers.end()) tTimers.erase(it);
  delete timer;
}

uint32_t AlertableWait(uint32_t ms) {
  uint64_t now = 0;
  if (!NowMs(&now)) return 0;
  uint32_t ran = RunDue(now);
  if (ran > 0 || ms == 0) return ran;
  uint64_t next = UINT64_MAX;
  for (const AlertTimer *t : tTimers) {
    if (t->active) next = std::min(next, t->dueMs);
  }
  // An overdue timer gives a wait of zero, and no active timer (next stays UINT64_MAX) gives the
  // full ms.
  uint64_t wait = next > now ? std::min<uint64_t>(ms, next - now) : 0;
  SleepMs(static_cast<uint32_t>(wait));
  if (!NowMs(&now)) return 0;
  return RunDue(now);
}

void SetAlertTimerFailureForTest(uint32_t error) { gFailNext.store(error); }

}  // namespace plat
