// Per-thread state of the library: each thread that uses it creates its
// block at initialisation and frees it at exit. The block holds the thread's
// message state (lib/user/msg.h).
#pragma once

struct MsgState;

struct CommonState {
  MsgState *msgState;  // NULL until the thread's first message operation
};

// Creates the calling thread's block (zero-filled); a thread that already has
// one keeps it. Out of memory is a fatal stop.
void CommonState_Init();

// Frees the calling thread's block, with its message state when Msg_Exit
// has not freed that already. A block still there when its thread ends is
// freed then.
void CommonState_Exit();

// The calling thread's block, or NULL before CommonState_Init.
CommonState *CommonState_Get();
