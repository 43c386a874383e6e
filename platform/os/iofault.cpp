#include "platform/os/iofault.h"

#include <atomic>
#include <mutex>

namespace plat {

namespace {
// The flags let the usual path skip the mutex; the mutex keeps hook and
// context together while a test swaps them.
std::atomic<bool> gIoHookSet{false};
std::atomic<bool> gSpaceHookSet{false};
std::mutex gMu;
IoFaultHook gIoHook = nullptr;
void *gIoCtx = nullptr;
FreeSpaceHook gSpaceHook = nullptr;
void *gSpaceCtx = nullptr;
}  // namespace

IoFaultHook SetIoFaultHook(IoFaultHook hook, void *ctx) {
  std::lock_guard<std::mutex> g(gMu);
  IoFaultHook old = gIoHook;
  gIoHook = hook;
  gIoCtx = ctx;
  gIoHookSet.store(hook != nullptr);
  return old;
}

IoVerdict IoFaultCheck(const IoEvent &event) {
  if (!gIoHookSet.load(std::memory_order_acquire)) return {};
  IoFaultHook hook;
  void *ctx;
  {
    std::lock_guard<std::mutex> g(gMu);
    hook = gIoHook;
    ctx = gIoCtx;
  }
  return hook != nullptr ? hook(ctx, event) : IoVerdict{};
}

FreeSpaceHook SetFreeSpaceHook(FreeSpaceHook hook, void *ctx) {
  std::lock_guard<std::mutex> g(gMu);
  FreeSpaceHook old = gSpaceHook;
  gSpaceHook = hook;
  gSpaceCtx = ctx;
  gSpaceHookSet.store(hook != nullptr);
  return old;
}

bool FreeSpaceOverride(const char *path, uint64_t *bytes) {
  if (!gSpaceHookSet.load(std::memory_order_acquire)) return false;
  FreeSpaceHook hook;
  void *ctx;
  {
    std::lock_guard<std::mutex> g(gMu);
    hook = gSpaceHook;
    ctx = gSpaceCtx;
  }
  return hook != nullptr && hook(ctx, path, bytes);
}

}  // namespace plat
