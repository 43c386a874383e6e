// I/O managers: the one door through which the disk library and the device
// emulation read and write files and devices.
//
// A caller opens a path through a manager chosen by name, then queues
// vectored reads and writes at byte offsets (with a completion callback or
// without), issues device controls, asks for and sets the size, and
// flushes. Every manager is a named table of operations (AIOMgrType). The
// built-in ones complete every request inline, before the call returns:
//   "Simple"   ordinary buffered files (the default);
//   "Unbuf"    unbuffered files and devices, every transfer padded to whole
//              512-byte sectors;
//   "UnbufSAN" unbuffered LUNs of a storage network, retrying while the
//              device reports busy.
// Transfers go to their byte offset directly (they never depend on a file
// position), so a repeated request lands where the first one did.
#pragma once

#include <cstdint>

#include "lib/file/fileIO.h"
#include "lib/misc/iovector.h"

// Bits 0-3: the kind; the rest depends on the kind.
using AIOMgrResult = uint32_t;
enum : uint32_t {
  AIOMGR_KIND_SUCCESS = 0,
  AIOMGR_KIND_ASYNC = 1,         // the completion comes through the callback
  AIOMGR_KIND_SYSTEM = 2,        // system (Windows-numbered) error in bits 8-23
  AIOMGR_KIND_FILEIO = 3,        // FileIOResult in bits 4-7
  AIOMGR_KIND_INVALID_TYPE = 4,  // no manager of that name
  AIOMGR_KIND_SECTOR_CHECK = 5,  // the disk's sector size check failed
  AIOMGR_KIND_REMOTE = 6,        // not produced here (a network block device error)
  AIOMGR_KIND_EOF = 7,           // read beyond the end of the file
};

inline uint32_t AIOMgr_Kind(AIOMgrResult r) { return r & 0xF; }
inline bool AIOMgr_IsFailure(AIOMgrResult r) { return AIOMgr_Kind(r) > AIOMGR_KIND_ASYNC; }

// Completion: (client data, extra value, bytes transferred, result).
using AIOMgrCallback = void (*)(void *clientData, uintptr_t extra, uint64_t bytes,
                                AIOMgrResult result);

struct AIOMgrInstance;
struct AIOMgrHandle;

// One read-only record per manager kind: the name, then 15 operations in
// this slot order.
struct AIOMgrType {
  const char *name;
  void (*getSizes)(uint32_t *stateSize, uint32_t *handleSize);                        // 0
  bool (*init)(AIOMgrInstance *mgr);                                                 // 1
  void (*exit)(AIOMgrInstance *mgr);                                                 // 2
  AIOMgrResult (*open)(AIOMgrInstance *mgr, AIOMgrHandle *h, const char *path,
                       FileIOOpenFlags flags, FileIOOpenAction action);               // 3
  void (*close)(AIOMgrHandle *h);                                                    // 4
  AIOMgrResult (*queue)(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count, bool write,
                        uint64_t offset, uint64_t length, uintptr_t extra,
                        AIOMgrCallback callback, void *clientData);                  // 5
  AIOMgrResult (*ioctl)(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                        void *out, uint32_t outLength, uint32_t *returned, uintptr_t extra,
                        AIOMgrCallback callback, void *clientData);                  // 6
  void (*reserved7)(AIOMgrHandle *h);                                                // 7
  bool (*poll)(AIOMgrHandle *h, uintptr_t a, uintptr_t b);                           // 8
  AIOMgrResult (*getSize)(AIOMgrHandle *h, uint64_t *size);                          // 9
  AIOMgrResult (*setSize)(AIOMgrHandle *h, uint64_t size);                           // 10
  AIOMgrResult (*sync)(AIOMgrHandle *h);                                             // 11
  bool (*reserved12)(AIOMgrHandle *h);                                               // 12
  void (*hint)(AIOMgrHandle *h, bool flag);                                          // 13
  void (*reserved14)(AIOMgrHandle *h);                                               // 14
};

// A registered manager, with its state behind it.
struct AIOMgrInstance {
  uint32_t allocSize;
  uint32_t refs;
  const AIOMgrType *type;
  void *state;
  uint32_t handlePrivSize;
  bool enabled;  // Open skips managers that are not
  AIOMgrInstance *next;
};

// An open file, with the manager's private data behind it. Opaque to callers.
struct AIOMgrHandle {
  uint32_t allocSize;
  uint32_t refCount;
  const AIOMgrType *type;
  void *priv;
};

// The built-in managers.
extern const AIOMgrType kAIOMgrTypeSimple;
extern const AIOMgrType kAIOMgrTypeUnbuf;
extern const AIOMgrType kAIOMgrTypeUnbufSAN;

// Registers the built-in managers ("UnbufSAN" ends up first in the search
// order). Always TRUE.
bool AIOMgr_Init();
// Calls each manager's Exit and frees the registry.
void AIOMgr_Exit();

// name NULL means "Simple"; names compare without regard to case. On
// success *handle receives the new handle; on failure it is untouched.
AIOMgrResult AIOMgr_Open(AIOMgrHandle **handle, const char *path, FileIOOpenFlags flags,
                         FileIOOpenAction action, const char *name);
void AIOMgr_Close(AIOMgrHandle *h);

// length is the sum of the entries' lengths and must stay below 4 GiB - 1.
// With a callback the result is AIOMGR_KIND_ASYNC and the callback has run
// (with the transfer's result) before the call returns.
AIOMgrResult AIOMgr_Queue(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count, bool write,
                          uint64_t offset, uint64_t length, uintptr_t extra,
                          AIOMgrCallback callback, void *clientData);
AIOMgrResult AIOMgr_Ioctl(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                          void *out, uint32_t outLength, uint32_t *returned, uintptr_t extra,
                          AIOMgrCallback callback, void *clientData);
AIOMgrResult AIOMgr_IoctlSync(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                              void *out, uint32_t outLength, uint32_t *returned);
bool AIOMgr_Poll(AIOMgrHandle *h, uintptr_t a, uintptr_t b);
AIOMgrResult AIOMgr_GetSize(AIOMgrHandle *h, uint64_t *size);
AIOMgrResult AIOMgr_SetSize(AIOMgrHandle *h, uint64_t size);
AIOMgrResult AIOMgr_Sync(AIOMgrHandle *h);
void AIOMgr_Hint(AIOMgrHandle *h, bool flag);

// The result's text with its message identifier, and without it.
const char *AIOMgr_MsgError(AIOMgrResult r);
const char *AIOMgr_ErrorString(AIOMgrResult r);

// Kind 2 (system error code), kind 3 (FileIOResult), or any other kind with
// a code in bits 4 and up. A file-layer FILEIO_ERROR takes the thread's last
// error, which the failing call set; should that read 0, the result is
// still a failure (a general failure), never success.
AIOMgrResult AIOMgr_MakeError(uint32_t kind, uint32_t code);
AIOMgrResult AIOMgr_FromFileIOResult(FileIOResult r);
