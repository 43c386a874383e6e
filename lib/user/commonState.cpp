/*
 * Keeps one zero-filled CommonState block per thread in a thread-local holder. CommonState_Init
 * allocates it once and CommonState_Get returns it. CommonState_Exit calls Msg_Exit when a message
 * state is set, then frees the block. The holder's destructor calls CommonState_Exit for a thread
 * that ends still holding a block.
 */
#include "lib/user/commonState.h"

#include <cstdlib>

#include "lib/log/log.h"
#include "lib/user/msg.h"

namespace {

constexpr char kCommonStateFile[] = "lib/user/commonState";

// Frees what a thread left behind when it ends without CommonState_Exit.
struct CommonStateHolder {
  CommonState *state = nullptr;
  ~CommonStateHolder() {
    if (state != nullptr) {
      CommonState_Exit();
    }
  }
};

thread_local CommonStateHolder tCommonState;

}  // namespace

void CommonState_Init() {
  if (tCommonState.state != nullptr) {
    return;
  }
  auto *state = static_cast<CommonState *>(calloc(1, sizeof(CommonState)));
  if (state == nullptr) {
    RVX_PANIC_MEM_SHORT(kCommonStateFile);
  }
  tCommonState.state = state;
}

void CommonState_Exit() {
  CommonState *state = tCommonState.state;
  if (state == nullptr) {
    return;
  }
  if (state->msgState != nullptr) {
    Msg_Exit();
  }
  // The holder is cleared before the free, so CommonState_Get never returns a freed block.
  tCommonState.state = nullptr;
  free(state);
}

CommonState *CommonState_Get() { return tCommonState.state; }
