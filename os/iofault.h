// Seams through which tests make the file and volume calls of this layer
// fail the way real disks do: an error at the N-th write, a short transfer,
// a write that never reaches the disk, a full volume. Without a hook
// installed every call goes straight to the system, at the cost of one
// atomic load.
#pragma once

#include <cstdint>

namespace plat {

// The calls a hook can intercept.
enum class IoOp : uint8_t {
  kOpen,      // path, options = the open's option bits
  kRead,      // path, offset (UINT64_MAX at the file position), length
  kWrite,     // as kRead
  kSync,      // path
  kTruncate,  // path, offset = the new length
  kAccess,    // path, options = the access mode bits (R_OK, W_OK, X_OK)
  kRename,    // path = the old name, target = the new name
  kUnlink,    // path
  kLock,      // path of the lock file, options = 1 for exclusive
  kControl,   // path, options = the control code
  kMakeFolder,    // path, options = the mode
  kRemoveFolder,  // path
};

struct IoEvent {
  IoOp op;
  const char *path;    // never null ("" when the call has no path)
  const char *target;  // kRename only, else ""
  uint64_t offset;
  uint64_t length;
  uint32_t options;
};

// What the hook wants done with the call.
struct IoVerdict {
  // Fail the call with this errno (0 still fails: the layer then reports a
  // general failure, never success).
  bool fail = false;
  int err = 0;
  // Reads and writes: move at most this many bytes (a short transfer).
  uint64_t limit = UINT64_MAX;
};

using IoFaultHook = IoVerdict (*)(void *ctx, const IoEvent &event);

// Installs hook (nullptr removes it) for the whole process; returns the
// previous hook, and its context through previousCtx. Tests install one
// before the I/O they watch and remove it afterwards; the hook may be
// called from any thread.
IoFaultHook SetIoFaultHookForTest(IoFaultHook hook, void *ctx, void **previousCtx = nullptr);

// Asks the installed hook about an event; a default verdict without one.
IoVerdict IoFaultCheck(const IoEvent &event);

// Replaces the free space that volumes report to the caller: the hook
// answers true and the byte count to override, false to leave the real one.
using FreeSpaceHook = bool (*)(void *ctx, const char *path, uint64_t *bytes);
FreeSpaceHook SetFreeSpaceHookForTest(FreeSpaceHook hook, void *ctx, void **previousCtx = nullptr);
bool FreeSpaceOverride(const char *path, uint64_t *bytes);

}  // namespace plat
