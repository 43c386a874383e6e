// The seams for tests (the Set<Thing>ForTest calls), installed for one
// scope: the constructor installs, the destructor puts back what was there
// before, also when an assertion ends the test early, so that no hook leaks
// into the next test and nested scopes unwind in order.
//
//   rvxtest::ScopedIoFault fault(&FailSecondWrite, &state);
//   rvxtest::ScopedClock clock({&FakeFrequency, &FakeCounter});
//
// FaultyIO and RecordedSleeps (faultyio.h), ThrowOnFatal (fatal.h) and
// ScopedRandomSource (random.h) are built on these.
#pragma once

#include <functional>
#include <utility>

#include "os/clock.h"
#include "os/event.h"
#include "os/fatal.h"
#include "os/helperProcess.h"
#include "os/identity.h"
#include "os/iofault.h"
#include "os/random.h"
#include "os/sleep.h"

namespace rvxtest {

// A hook with a context, whose setter hands back the previous hook and
// its context: Fn Set(Fn hook, void *ctx, void **previousCtx).
template <typename Fn, Fn (*Set)(Fn, void *, void **)>
class ScopedHook {
 public:
  explicit ScopedHook(Fn hook, void *ctx = nullptr) : previous_(Set(hook, ctx, &previousCtx_)) {}
  ~ScopedHook() { Set(previous_, previousCtx_, nullptr); }
  ScopedHook(const ScopedHook &) = delete;
  ScopedHook &operator=(const ScopedHook &) = delete;

 private:
  void *previousCtx_ = nullptr;  // declared first: Set fills it in previous_'s initialiser
  Fn previous_;
};

// A setting whose setter hands back the one it replaced: T Set(T value).
// Movable, so that a factory can return one; the moved-from one restores
// nothing.
template <typename T, T (*Set)(T)>
class ScopedSetting {
 public:
  explicit ScopedSetting(T value) : previous_(Set(std::move(value))) {}
  ~ScopedSetting() {
    if (armed_) Set(std::move(previous_));
  }
  ScopedSetting(ScopedSetting &&other) noexcept : previous_(std::move(other.previous_)) {
    other.armed_ = false;
  }
  ScopedSetting(const ScopedSetting &) = delete;
  ScopedSetting &operator=(const ScopedSetting &) = delete;
  ScopedSetting &operator=(ScopedSetting &&) = delete;

 private:
  T previous_;
  bool armed_ = true;
};

// For a seam whose setter hands nothing back (a root folder, a table, a
// counter): undo runs when the scope ends, usually the setter with its
// default.
class AtScopeEnd {
 public:
  explicit AtScopeEnd(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~AtScopeEnd() {
    if (undo_) undo_();
  }
  AtScopeEnd(const AtScopeEnd &) = delete;
  AtScopeEnd &operator=(const AtScopeEnd &) = delete;

 private:
  std::function<void()> undo_;
};

// os/
using ScopedIoFault = ScopedHook<plat::IoFaultHook, &plat::SetIoFaultHookForTest>;
using ScopedFreeSpace = ScopedHook<plat::FreeSpaceHook, &plat::SetFreeSpaceHookForTest>;
using ScopedSleepHook = ScopedHook<plat::SleepHook, &plat::SetSleepHookForTest>;
using ScopedEventFault = ScopedHook<plat::EventFaultHook, &plat::EventSetFaultHookForTest>;
using ScopedIdentitySource = ScopedHook<plat::IdentitySource, &plat::SetIdentitySourceForTest>;
using ScopedClock = ScopedSetting<plat::CounterHooks, &plat::SetCounterHooksForTest>;
using ScopedFatalHook = ScopedSetting<plat::FatalHook, &plat::SetFatalHookForTest>;
using ScopedRandomHook = ScopedSetting<plat::RandomSource, &plat::SetRandomSourceForTest>;
using ScopedHelperRunner = ScopedSetting<plat::HelperRunner, &plat::SetHelperRunnerForTest>;

}  // namespace rvxtest
