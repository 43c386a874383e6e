// Periodic timers whose routine runs on the thread that made them, and only
// while that thread waits alertably (AlertableWait): the routine never runs
// beside the thread's own work. Time is the host's monotonic counter (see
// clock.h), which tests replace to make time pass without sleeping.
#pragma once

#include <cstdint>

namespace plat {

using AlertTimerRoutine = void (*)(void *context, uint64_t nowMs);
struct AlertTimer;

// Due after dueMs, then every periodMs (0: once). nullptr with the last
// error set when the timer can't be made.
AlertTimer *AlertTimerStart(uint32_t dueMs, uint32_t periodMs, AlertTimerRoutine routine,
                            void *context);
// Cancels and frees the timer; its routine does not run again.
void AlertTimerStop(AlertTimer *timer);

// Runs the routine of each of this thread's timers that is due (once, even
// when several periods have passed); when none was due waits up to ms for
// the next one. Returns how many routines ran.
uint32_t AlertableWait(uint32_t ms);

// Test seam: the next AlertTimerStart fails with error (0: no failure).
void SetAlertTimerFailureForTest(uint32_t error);

}  // namespace plat
