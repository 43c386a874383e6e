// A replaceable function and its context: tests install one while other
// threads may be calling through it. Without one installed a call costs a
// single atomic load.
#pragma once

#include <atomic>
#include <mutex>

namespace plat {

template <typename Fn>
class HookSlot {
 public:
  // Installs hook (nullptr removes it); returns the previous one, and its
  // context through previousCtx, so that a caller can put both back.
  Fn Set(Fn hook, void *ctx, void **previousCtx = nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    Fn old = hook_;
    if (previousCtx != nullptr) *previousCtx = ctx_;
    hook_ = hook;
    ctx_ = ctx;
    set_.store(hook != nullptr, std::memory_order_release);
    return old;
  }
  // The installed hook with its context; false when there is none.
  bool Get(Fn *hook, void **ctx) {
    if (!set_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(mu_);
    *hook = hook_;
    *ctx = ctx_;
    return hook_ != nullptr;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> set_{false};
  Fn hook_ = nullptr;
  void *ctx_ = nullptr;
};

}  // namespace plat
