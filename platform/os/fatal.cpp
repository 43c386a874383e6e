#include "platform/os/fatal.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace plat {

namespace {
std::atomic<FatalHook> gHook{nullptr};

[[noreturn]] void DefaultStop(const char *) {
  std::raise(SIGTRAP);
  std::abort();
}
}  // namespace

FatalHook SetFatalHook(FatalHook hook) { return gHook.exchange(hook); }

void FatalStop(const char *text) {
  FatalHook hook = gHook.load();
  if (hook != nullptr) {
    hook(text);
  }
  // A hook that returns, or none at all: control never goes back to the caller.
  DefaultStop(text);
}

}  // namespace plat
