#include "lib/misc/codeset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "os/codepage.h"
#include "os/error.h"

namespace {

// Converts into the buffer's free room, growing it by the growth rule while
// the conversion reports that the room is too small.
template <typename ConvertFn>
bool CodeSetAppendGrowing(DynBuf *buf, size_t unitSize, ConvertFn convert) {
  for (;;) {
    uint32_t size = DynBuf_GetSize(buf);
    size_t room = (DynBuf_GetAllocatedSize(buf) - size) / unitSize;
    // A room of 0 would ask the converter for the needed size instead of
    // converting, so there is always room for one unit at least.
    if (room > 0) {
      auto *at = static_cast<uint8_t *>(DynBuf_Get(buf)) + size;
      size_t n = convert(at, room);
      if (n > 0) {
        DynBuf_SetSize(buf, static_cast<uint32_t>(size + n * unitSize));
        return true;
      }
      if (plat::GetLastError() != plat::kErrInsufficientBuffer) {
        return false;
      }
    }
    if (!DynBuf_Enlarge(buf, size_t{size} + unitSize)) {
      plat::SetLastError(plat::kErrNotEnoughMemory);
      return false;
    }
  }
}

// Appends a terminator of termSize zero bytes, trims, and hands the text out.
bool CodeSetFinish(DynBuf *buf, size_t termSize, void **out, size_t *outLength) {
  static const uint8_t kZeros[4] = {};
  uint32_t length = DynBuf_GetSize(buf);
  if (!DynBuf_Append(buf, kZeros, termSize)) {
    DynBuf_Destroy(buf);
    plat::SetLastError(plat::kErrNotEnoughMemory);
    return false;
  }
  (void)DynBuf_Trim(buf);  // a failed trim only keeps spare room
  *out = DynBuf_Get(buf);
  if (outLength != nullptr) {
    *outLength = length;
  }
  return true;
}

}  // namespace

bool CodeSet_AppendMultiByte(size_t byteLength, DynBuf *buf, uint32_t codePage, const char *text) {
  if (byteLength == 0) {
    return true;
  }
  return CodeSetAppendGrowing(buf, sizeof(char16_t), [&](uint8_t *at, size_t room) {
    return plat::MultiByteToUtf16(codePage, text, byteLength, reinterpret_cast<char16_t *>(at),
                                  room);
  });
}

bool CodeSet_AppendWide(size_t byteLength, DynBuf *buf, const char16_t *text, uint32_t codePage) {
  if (byteLength == 0) {
    return true;
  }
  if (byteLength % sizeof(char16_t) != 0) {
    plat::SetLastError(plat::kErrInvalidParameter);
    return false;
  }
  return CodeSetAppendGrowing(buf, 1, [&](uint8_t *at, size_t room) {
    return plat::Utf16ToMultiByte(codePage, text, byteLength / sizeof(char16_t),
                                  reinterpret_cast<char *>(at), room);
  });
}

bool CodeSet_Utf8ToWide(const char *text, size_t byteLength, char16_t **out,
                        size_t *outByteLength) {
  *out = nullptr;
  DynBuf buf;
  DynBuf_Init(&buf);
  if (!CodeSet_AppendMultiByte(byteLength, &buf, plat::kCodePageUtf8, text)) {
    DynBuf_Destroy(&buf);
    return false;
  }
  void *result = nullptr;
  if (!CodeSetFinish(&buf, sizeof(char16_t), &result, outByteLength)) {
    return false;
  }
  *out = static_cast<char16_t *>(result);
  return true;
}

bool CodeSet_WideToCurrent(size_t *outLength, const char16_t *text, size_t byteLength,
                           char **out) {
  *out = nullptr;
  DynBuf buf;
  DynBuf_Init(&buf);
  if (!CodeSet_AppendWide(byteLength, &buf, text, plat::kCodePageAnsi)) {
    DynBuf_Destroy(&buf);
    return false;
  }
  void *result = nullptr;
  // Two zero bytes, so the text ends whatever the code page's unit size.
  if (!CodeSetFinish(&buf, 2, &result, outLength)) {
    return false;
  }
  *out = static_cast<char *>(result);
  return true;
}

bool CodeSet_IsWindows95() { return false; }

bool CodeSet_Utf8ToCurrent(const char *text, size_t byteLength, char **out, size_t *outLength) {
  *out = nullptr;
  if (CodeSet_IsWindows95()) {
    auto *copy = static_cast<char *>(malloc(byteLength + 1));
    if (copy == nullptr) {
      plat::SetLastError(plat::kErrNotEnoughMemory);
      return false;
    }
    memcpy(copy, text, byteLength);
    copy[byteLength] = '\0';
    *out = copy;
    if (outLength != nullptr) *outLength = byteLength;
    return true;
  }
  char16_t *wide = nullptr;
  size_t wideLength = 0;
  if (!CodeSet_Utf8ToWide(text, byteLength, &wide, &wideLength)) {
    return false;
  }
  bool ok = CodeSet_WideToCurrent(outLength, wide, wideLength, out);
  free(wide);
  return ok;
}
