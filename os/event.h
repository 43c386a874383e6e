// Manual-reset events and waits, as the mutex's wait queue needs them.
//
// An event is signalled or not; a wait returns as soon as it is signalled and
// it stays signalled until reset. A handle is a small integer that names one
// reference to an event object; a duplicate is a second reference, so the
// object lives until its last handle is closed. Handle values are never
// reused, so a stale handle fails cleanly instead of reaching another event.
//
// Named events live in one process-wide table: creating an event under a name
// that exists opens the existing one. Named events are shared between the
// threads of this process only, which is all the library uses them for.
//
// Failures return kInvalidEvent / false / kFailed and set the thread's last
// error (os/error.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

using EventHandle = intptr_t;
inline constexpr EventHandle kInvalidEvent = -1;

// Longest event name, without the terminator.
inline constexpr size_t kEventNameMax = 295;

inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

enum class EventWaitResult { kSignalled, kTimeout, kFailed };

// A new manual-reset event (name NULL or "" for an anonymous one). With a name
// that is in use, opens that event instead (its state is kept) and sets the
// last error to kErrAlreadyExists.
EventHandle EventCreate(bool signalled, const char *name);

// Opens the named event; kErrFileNotFound when no such event exists.
EventHandle EventOpen(const char *name);

// A second handle to the same event.
EventHandle EventDuplicate(EventHandle handle);

bool EventSignal(EventHandle handle);
bool EventReset(EventHandle handle);

// Waits until the event is signalled, at most timeoutMs (kWaitForever: no
// limit). kTimeout sets the last error to kErrWaitTimeout.
EventWaitResult EventWait(EventHandle handle, uint32_t timeoutMs);

// Closes one handle; the event goes away with its last handle (a named one
// then leaves the name table).
bool EventClose(EventHandle handle);

// Events created so far in this process (anonymous or named, not opened).
uint64_t EventCreatedCount();
// Handles currently open.
uint64_t EventOpenHandleCount();

// Test seam: the hook is asked before each operation and fails it with the
// Windows error it returns (0 lets the operation go ahead). Returns the
// previous hook, and its context through previousContext.
enum class EventOp { kCreate, kOpen, kDuplicate, kSignal, kReset, kWait, kClose };
using EventFaultHook = uint32_t (*)(EventOp op, EventHandle handle, void *context);
EventFaultHook EventSetFaultHookForTest(EventFaultHook hook, void *context, void **previousContext = nullptr);

}  // namespace plat
