#include "os/fatal.h"

#include <csignal>
#include <cstdlib>

#include "os/hookslot.h"

namespace plat {

namespace {
HookSlot<FatalHook> gHook;

[[noreturn]] void DefaultStop(const char *) {
  std::raise(SIGTRAP);
  std::abort();
}
}  // namespace

FatalHook SetFatalHookForTest(FatalHook hook) { return gHook.Set(hook, nullptr); }

void FatalStop(const char *text) {
  FatalHook hook;
  void *ctx;
  if (gHook.Get(&hook, &ctx)) {
    hook(text);
  }
  // A hook that returns, or none at all: control never goes back to the caller.
  DefaultStop(text);
}

}  // namespace plat
