/*
 * Implements manual-reset events. A process-wide table maps integer handles, and optionally names,
 * to shared event objects, and each object has its own mutex, condition variable and signalled
 * flag. Create, Open and Duplicate add handles under the table lock. Signal, Reset and Wait look
 * the object up, release the table lock, and then work under the object's own lock. Every public
 * operation first asks the optional test fault hook, which can make it fail with an error of its
 * choosing. A name is dropped when the last handle to its object closes.
 */
#include "os/event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "os/error.h"
#include "os/hookslot.h"

namespace plat {

namespace {

// The flag stays true through any number of waits until EventReset clears it.
struct EventObject {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  std::string name;       // empty: anonymous
  // Counts table handles, not shared_ptr owners; when it reaches 0, a named object leaves the name
  // map.
  uint32_t handles = 0;   // guarded by the table lock
};

// Handles and names of every event in the process. Waits hold their own
// reference, so closing the last handle during a wait is safe.
struct EventTable {
  std::mutex mu;
  std::unordered_map<EventHandle, std::shared_ptr<EventObject>> handles;
  std::unordered_map<std::string, std::shared_ptr<EventObject>> names;
  // Handles start at 1 and next only ever increases, so the number of a closed handle is not
  // reused.
  EventHandle next = 1;
};

EventTable &Table() {
  static EventTable *table = new EventTable;  // outlives threads still closing at exit
  return *table;
}

// Counts objects created, not handles: opening an existing name leaves it unchanged.
std::atomic<uint64_t> gCreated{0};
// Hook and context travel together: a thread never sees a new hook with
// the old context.
HookSlot<EventFaultHook> gHook;

// True when the test hook fails op (the last error is then set).
bool EventFaulted(EventOp op, EventHandle handle) {
  EventFaultHook hook;
  void *context;
  if (!gHook.Get(&hook, &context)) {
    return false;
  }
  // A hook result of 0 lets the operation go ahead; any other value is the error the operation
  // fails with.
  uint32_t err = hook(op, handle, context);
  if (err == 0) {
    return false;
  }
  SetLastError(err);
  return true;
}

// Registers a new handle for obj; the table lock is held.
EventHandle EventAddHandle(EventTable &t, const std::shared_ptr<EventObject> &obj) {
  EventHandle h = t.next++;
  t.handles.emplace(h, obj);
  obj->handles++;
  return h;
}

std::shared_ptr<EventObject> EventFind(EventHandle handle) {
  EventTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.handles.find(handle);
  if (it == t.handles.end()) {
    SetLastError(kErrInvalidHandle);
    return nullptr;
  }
  // Returns a copy of the shared_ptr, so the object survives after the table lock is released,
  // even if another thread closes the handle.
  return it->second;
}

bool EventSetState(EventHandle handle, EventOp op, bool signalled) {
  if (EventFaulted(op, handle)) {
    return false;
  }
  std::shared_ptr<EventObject> obj = EventFind(handle);
  if (!obj) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(obj->mu);
    // The flag is set under the object lock so that a waiter testing its predicate can't miss it;
    // the notify comes after unlocking.
    obj->signalled = signalled;
  }
  if (signalled) {
    // notify_all wakes every waiter. Reset doesn't notify, since no wait is waiting for a false
    // flag.
    obj->cv.notify_all();
  }
  return true;
}

bool EventNameOk(const char *name) {
  if (strlen(name) > kEventNameMax) {
    SetLastError(kErrFilenameExcedRange);
    return false;
  }
  return true;
}

}  // namespace

EventHandle EventCreate(bool signalled, const char *name) {
  if (EventFaulted(EventOp::kCreate, kInvalidEvent)) {
    return kInvalidEvent;
  }
  bool named = name != nullptr && name[0] != '\0';
  if (named && !EventNameOk(name)) {
    return kInvalidEvent;
  }
  EventTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (named) {
    auto it = t.names.find(name);
    if (it != t.names.end()) {
      EventHandle h = EventAddHandle(t, it->second);
      // For an existing name the caller gets a new handle to the same object and the signalled
      // argument is ignored. The last error is the only sign that no new event was made, and the
      // handle returned is valid.
      SetLastError(kErrAlreadyExists);
      return h;
    }
  }
  auto obj = std::make_shared<EventObject>();
  obj->signalled = signalled;
  if (named) {
    obj->name = name;
    t.names.emplace(obj->name, obj);
  }
  gCreated.fetch_add(1);
  EventHandle h = EventAddHandle(t, obj);
  // A fresh create clears any earlier last error, so callers can tell it from the already-exists
  // case.
  SetLastError(kErrSuccess);
  return h;
}

EventHandle EventOpen(const char *name) {
  if (EventFaulted(EventOp::kOpen, kInvalidEvent)) {
    return kInvalidEvent;
  }
  if (name == nullptr || name[0] == '\0') {
    SetLastError(kErrInvalidParameter);
    return kInvalidEvent;
  }
  if (!EventNameOk(name)) {
    return kInvalidEvent;
  }
  EventTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.names.find(name);
  if (it == t.names.end()) {
    SetLastError(kErrFileNotFound);
    return kInvalidEvent;
  }
  return EventAddHandle(t, it->second);
}

EventHandle EventDuplicate(EventHandle handle) {
  if (EventFaulted(EventOp::kDuplicate, handle)) {
    return kInvalidEvent;
  }
  EventTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.handles.find(handle);
  if (it == t.handles.end()) {
    SetLastError(kErrInvalidHandle);
    return kInvalidEvent;
  }
  std::shared_ptr<EventObject> obj = it->second;  // the insert may rehash
  return EventAddHandle(t, obj);
}

bool EventSignal(EventHandle handle) { return EventSetState(handle, EventOp::kSignal, true); }

bool EventReset(EventHandle handle) { return EventSetState(handle, EventOp::kReset, false); }

EventWaitResult EventWait(EventHandle handle, uint32_t timeoutMs) {
  if (EventFaulted(EventOp::kWait, handle)) {
    return EventWaitResult::kFailed;
  }
  std::shared_ptr<EventObject> obj = EventFind(handle);
  if (!obj) {
    return EventWaitResult::kFailed;
  }
  std::unique_lock<std::mutex> lock(obj->mu);
  bool signalled;
  if (timeoutMs == kWaitForever) {
    // The predicate guards against spurious wakeups. Waiting doesn't clear the flag, so every
    // waiter returns, and later waits succeed at once until the event is reset.
    obj->cv.wait(lock, [&] { return obj->signalled; });
    signalled = true;
  } else {
    // A timeout of 0 tests the flag once and returns immediately.
    signalled = obj->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return obj->signalled; });
  }
  if (!signalled) {
    SetLastError(kErrWaitTimeout);
    return EventWaitResult::kTimeout;
  }
  return EventWaitResult::kSignalled;
}

bool EventClose(EventHandle handle) {
  if (EventFaulted(EventOp::kClose, handle)) {
    return false;
  }
  // Declared before the lock_guard, so it is destroyed after the lock is released; dropping the
  // last reference never runs under the table lock.
  std::shared_ptr<EventObject> obj;  // released after the table lock
  EventTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.handles.find(handle);
  if (it == t.handles.end()) {
    SetLastError(kErrInvalidHandle);
    return false;
  }
  obj = std::move(it->second);
  t.handles.erase(it);
  // When the last handle to a named event closes, the name goes. A later EventOpen then fails with
  // kErrFileNotFound, and EventCreate with that name makes a new object, even while a waiter still
  // holds the old one.
  if (--obj->handles == 0 && !obj->name.empty()) {
    t.names.erase(obj->name);
  }
  return true;
}

uint64_t EventCreatedCount() { return gCreated.load(); }

uint64_t EventOpenHandleCount() {
  EventTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Counts handles, not objects: one event with two handles counts as 2.
  return t.handles.size();
}

EventFaultHook EventSetFaultHookForTest(EventFaultHook hook, void *context, void **previousContext) {
  return gHook.Set(hook, context, previousContext);
}

}  // namespace plat
