// The default operations of the extent interface.

#include "lib/disklib/doNothing.h"

#include <cstdlib>
#include <cstring>

namespace {
// Names this file in the out-of-memory and not-reached stops below.
constexpr char kFile[] = "lib/disklib/doNothing";
}  // namespace

void DoNothingSetTrue(const ExtentCreateParams *, DiskLibFsTally *, bool *fits) { *fits = true; }

char *DoNothingEmptyString(Extent *) {
  // The caller gets its own heap copy to free, even for an empty text. When that allocation fails,
  // the code panics instead of returning null.
  char *text = strdup("");
  if (text == nullptr) RVX_PANIC_MEM(kFile);
  return text;
}

DiskLibError DoNothingZeroPair(Extent *, uint32_t *fragmented, uint32_t *allocated) {
  *fragmented = 0;
  *allocated = 0;
  return DISKLIB_SUCCESS;
}

DiskLibError DoNothingProgressDone(Extent *extent, CompletionToken *token, void *) {
  ExtentInfo *info = nullptr;
  // The info is only read when GetInfo succeeds. Its capacity counts 512-byte sectors, so 2048
  // sectors are reported as 1048576 bytes. The info is freed before the token hears of it.
  DiskLibError error = extent->ops->getInfo(extent, &info);
  if (DiskLib_IsSuccess(error)) {
    uint64_t bytes = info->capacity * 512;
    ExtentInt_FreeInfo(info);
    DiskLib_Progress(token, bytes, DISKLIB_SUCCESS);
  } else {
    DiskLib_Progress(token, 0, error);
  }
  // The result is ASYNC even though the token has already been told. The caller learns the outcome
  // only through the token.
  return DISKLIB_ASYNC;
}

DiskLibError DoNothingShrinkDone(Extent *extent, CompletionToken *token, DiskLibProgress *,
                                 uint8_t, void *arg) {
  // The progress record and the parent flag are not used.
  return DoNothingProgressDone(extent, token, arg);
}

bool DoNothingAllocated(uint32_t, Extent *, uint64_t *out) {
  *out = 0;
  return true;
}

void DoNothingNotReachedDescribe(const ExtentCreateParams *, const char *, char **) {
  RVX_NOT_REACHED(kFile);
}

uint64_t DoNothingNotReachedMetadata(const ExtentCreateParams *) { RVX_NOT_REACHED(kFile); }

DiskLibError DoNothingNotReachedGetLegacy(Extent *, ExtentLegacyInfo **) {
  RVX_NOT_REACHED(kFile);
}

DiskLibError DoNothingNotReachedSetLegacy(Extent *, const ExtentLegacyInfo *) {
  RVX_NOT_REACHED(kFile);
}
