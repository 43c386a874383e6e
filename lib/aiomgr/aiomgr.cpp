// The registry of I/O managers and the calls that reach a manager's table.

#include "lib/aiomgr/aiomgr.h"

#include <strings.h>

#include <cstdlib>

#include "lib/misc/err.h"
#include "lib/log/log.h"
#include "os/error.h"

namespace {

// Identifies this file to the panic and assertion macros.
constexpr char kFile[] = "lib/aiomgr/aiomgr";

// Registered managers, newest first. Built by AIOMgr_Init and torn down by
// AIOMgr_Exit, which run before and after all I/O.
AIOMgrInstance *gAIOMgrHead = nullptr;

// Each type is pushed at the head in this order, so the search meets UnbufSAN first, then Unbuf,
// then Simple.
constexpr const AIOMgrType *kAIOMgrBuiltins[] = {
    &kAIOMgrTypeSimple,
    &kAIOMgrTypeUnbuf,
    &kAIOMgrTypeUnbufSAN,
};

// Allocates the instance and its state in one zeroed block, with the state starting right after
// the header (mgr + 1). The state's counters therefore begin at 0, and one free releases both. A
// type whose init returns false is freed and never linked, so a later open by its name fails with
// AIOMGR_KIND_INVALID_TYPE.
void AIOMgrRegister(const AIOMgrType *type) {
  uint32_t stateSize = 0, handleSize = 0;
  type->getSizes(&stateSize, &handleSize);
  size_t size = sizeof(AIOMgrInstance) + stateSize;
  auto *mgr = static_cast<AIOMgrInstance *>(calloc(1, size));
  if (mgr == nullptr) RVX_PANIC_MEM(kFile);
  mgr->allocSize = static_cast<uint32_t>(size);
  mgr->refs = 0;
  mgr->type = type;
  mgr->state = mgr + 1;
  mgr->handlePrivSize = handleSize;
  mgr->enabled = true;
  if (!type->init(mgr)) {
    free(mgr);
    return;
  }
  mgr->next = gAIOMgrHead;
  gAIOMgrHead = mgr;
}

// Returns the first enabled instance whose type name matches without regard to case, or null.
// Because the list is newest first, a later registration of the same name hides an earlier one.
AIOMgrInstance *AIOMgrFind(const char *name) {
  for (AIOMgrInstance *m = gAIOMgrHead; m != nullptr; m = m->next) {
    if (m->enabled && strcasecmp(m->type->name, name) == 0) return m;
  }
  return nullptr;
}

}  // namespace

bool AIOMgr_Init() {
  gAIOMgrHead = nullptr;
  for (const AIOMgrType *type : kAIOMgrBuiltins) AIOMgrRegister(type);
  return true;
}

// Each exit runs while its instance and state are still allocated, and next is read before the
// block is freed.
void AIOMgr_Exit() {
  while (gAIOMgrHead != nullptr) {
    AIOMgrInstance *m = gAIOMgrHead;
    m->type->exit(m);
    gAIOMgrHead = m->next;
    free(m);
  }
}

// The handle and the manager's private data share one zeroed block, with the private part at h + 1
// and sized by the manager's getSizes. A failing open frees the block without calling the type's
// close, so a type's open must release what it took before it reports failure.
AIOMgrResult AIOMgr_Open(AIOMgrHandle **handle, const char *path, FileIOOpenFlags flags,
                         FileIOOpenAction action, const char *name) {
  RVX_ASSERT_BUG(kFile, path != nullptr, 0);
  if (name == nullptr) name = "Simple";
  AIOMgrInstance *mgr = AIOMgrFind(name);
  if (mgr == nullptr) {
    Log_Warning("AIOMGR: AIOMgr (%s) not found\n", name);
    return AIOMGR_KIND_INVALID_TYPE;
  }
  size_t size = sizeof(AIOMgrHandle) + mgr->handlePrivSize;
  auto *h = static_cast<AIOMgrHandle *>(calloc(1, size));
  if (h == nullptr) RVX_PANIC_MEM(kFile);
  h->allocSize = static_cast<uint32_t>(size);
  h->refCount = 1;
  h->type = mgr->type;
  h->priv = h + 1;
  AIOMgrResult r = mgr->type->open(mgr, h, path, flags, action);
  if (AIOMgr_Kind(r) != AIOMGR_KIND_SUCCESS) {
    free(h);
    return r;
  }
  *handle = h;
  return r;
}

// The type's close runs first because the private data it reads lives in the block that free
// releases; h is unusable afterwards.
void AIOMgr_Close(AIOMgrHandle *h) {
  h->type->close(h);
  free(h);
}

AIOMgrResult AIOMgr_Queue(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count, bool write,
                          uint64_t offset, uint64_t length, uintptr_t extra,
                          AIOMgrCallback callback, void *clientData) {
  return h->type->queue(h, entries, count, write, offset, length, extra, callback, clientData);
}

AIOMgrResult AIOMgr_Ioctl(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                          void *out, uint32_t outLength, uint32_t *returned, uintptr_t extra,
                          AIOMgrCallback callback, void *clientData) {
  RVX_ASSERT_BUG(kFile, h != nullptr, 0);
  return h->type->ioctl(h, code, in, inLength, out, outLength, returned, extra, callback,
                        clientData);
}

// Passes extra 0 and no callback, so the manager returns the ioctl's own result rather than
// AIOMGR_KIND_ASYNC.
AIOMgrResult AIOMgr_IoctlSync(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                              void *out, uint32_t outLength, uint32_t *returned) {
  RVX_ASSERT_BUG(kFile, h != nullptr, 0);
  return h->type->ioctl(h, code, in, inLength, out, outLength, returned, 0, nullptr, nullptr);
}

bool AIOMgr_Poll(AIOMgrHandle *h, uintptr_t a, uintptr_t b) { return h->type->poll(h, a, b); }

AIOMgrResult AIOMgr_GetSize(AIOMgrHandle *h, uint64_t *size) { return h->type->getSize(h, size); }

AIOMgrResult AIOMgr_SetSize(AIOMgrHandle *h, uint64_t size) { return h->type->setSize(h, size); }

AIOMgrResult AIOMgr_Sync(AIOMgrHandle *h) {
  RVX_ASSERT_BUG(kFile, h != nullptr, 0);
  return h->type->sync(h);
}

void AIOMgr_Hint(AIOMgrHandle *h, bool flag) { h->type->hint(h, flag); }

const char *AIOMgr_MsgError(AIOMgrResult r) {
  switch (AIOMgr_Kind(r)) {
    case AIOMGR_KIND_SUCCESS: return "@&!*@*@(msg.aiomgr.success)The command completed successfully";
    case AIOMGR_KIND_ASYNC: return "@&!*@*@(msg.aiomgr.async)Command completes asynchronously";
    // A system result keeps its code in bits 8-23 and a file-layer result keeps its code in bits
    // 4-7, the layouts AIOMgr_MakeError builds.
    case AIOMGR_KIND_SYSTEM: return Err_Errno2String((r >> 8) & 0xFFFF);
    case AIOMGR_KIND_FILEIO: return FileIO_MsgError(static_cast<FileIOResult>((r >> 4) & 0xF));
    case AIOMGR_KIND_INVALID_TYPE: return "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type";
    case AIOMGR_KIND_SECTOR_CHECK: return "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed";
    case AIOMGR_KIND_EOF: return "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file";
    default: return "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error";
  }
}

const char *AIOMgr_ErrorString(AIOMgrResult r) { return FileIO_StripMsgId(AIOMgr_MsgError(r)); }

// For example, kind AIOMGR_KIND_SYSTEM with code 5 gives 5 * 256 + 2 = 1282, and (1282 >> 8) &
// 0xFFFF reads 5 back. A file-layer code 4 gives 4 * 16 + 3 = 67, read back as (67 >> 4) & 0xF =
// 4.
AIOMgrResult AIOMgr_MakeError(uint32_t kind, uint32_t code) {
  if (kind == AIOMGR_KIND_FILEIO) {
    if (code == FILEIO_SUCCESS) return AIOMGR_KIND_SUCCESS;
    if (code == FILEIO_READ_EOF) return AIOMGR_KIND_EOF;
    if (code != FILEIO_ERROR) return code * 16 + AIOMGR_KIND_FILEIO;
    // The failing call stored its reason; a failure never reads as success.
    code = plat::GetLastError();
    if (code == 0) code = plat::kErrGenFailure;
    kind = AIOMGR_KIND_SYSTEM;
  }
  // System code 0 means success, and the platform's end-of-file code becomes AIOMGR_KIND_EOF,
  // matching the file-layer FILEIO_READ_EOF case.
  if (kind == AIOMGR_KIND_SYSTEM) {
    if (code == 0) return AIOMGR_KIND_SUCCESS;
    if (code == plat::kErrHandleEof) return AIOMGR_KIND_EOF;
    return code * 256 + AIOMGR_KIND_SYSTEM;
  }
  // Any other kind puts the code above its four kind bits; kind 6 with code 3 gives 54.
  return kind + code * 16;
}

// Because it goes through AIOMgr_MakeError, FILEIO_SUCCESS yields 0 and FILEIO_READ_EOF yields
// AIOMGR_KIND_EOF.
AIOMgrResult AIOMgr_FromFileIOResult(FileIOResult r) {
  return AIOMgr_MakeError(AIOMGR_KIND_FILEIO, r);
}
