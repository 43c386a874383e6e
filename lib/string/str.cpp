#include "lib/string/str.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc/escape.h"
#include "lib/misc/fmtconv.h"
#include "os/error.h"
#include "os/msgformat.h"
#include "os/printfWindows.h"

namespace {

constexpr char kStrFile[] = "lib/string/str";

[[noreturn]] __attribute__((noinline)) void StrBufferTooSmall(int line, void *caller) {
  // The fatal text carries the caller's code address in 32 bits.
  Log_Panic("%s:%d Buffer too small 0x%x\n", kStrFile, line,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(caller)));
}

#define STR_BUFFER_TOO_SMALL() StrBufferTooSmall(__LINE__, __builtin_return_address(0))

}  // namespace

int Str_Vsnprintf(char *buf, size_t size, const char *format, va_list args) {
  int n = plat::VsnprintfWindows(buf, size, format, args);
  if (n == plat::kPrintfOutOfMemory) {
    RVX_PANIC_MEM(kStrFile);
  }
  if (n < 0) {
    if (size > 0) {
      buf[0] = '\0';
    }
    return -1;
  }
  if (static_cast<size_t>(n) >= size) {
    return -1;  // vsnprintf has cut and terminated it
  }
  return n;
}

int Str_Snprintf(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = Str_Vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}

int Str_Sprintf(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = Str_Vsnprintf(buf, size, format, args);
  va_end(args);
  if (n < 0) {
    STR_BUFFER_TOO_SMALL();
  }
  return n;
}

char *Str_Strcpy(char *dst, const char *src, size_t size) {
  size_t len = strlen(src);
  if (len >= size) {
    STR_BUFFER_TOO_SMALL();
  }
  memcpy(dst, src, len + 1);
  return dst;
}

char *Str_Strcat(char *dst, const char *src, size_t size) {
  // strnlen: a destination without a terminator inside size can't take more.
  size_t dlen = strnlen(dst, size);
  size_t slen = strlen(src);
  if (dlen >= size || slen >= size - dlen) {
    STR_BUFFER_TOO_SMALL();
  }
  memcpy(dst + dlen, src, slen + 1);
  return dst;
}

char *Str_Strncat(char *dst, size_t size, const char *src, size_t n) {
  size_t dlen = strnlen(dst, size);
  // Only what is really appended must fit: min(n, strlen(src)) characters.
  size_t copy = strnlen(src, n);
  if (dlen >= size || copy >= size - dlen) {
    STR_BUFFER_TOO_SMALL();
  }
  memcpy(dst + dlen, src, copy);
  dst[dlen + copy] = '\0';
  return dst;
}

char *Str_Vasprintf(size_t *length, const char *format, va_list args) {
  char *converted = nullptr;
  if (FmtConv_Convert(format, &converted) < 0) {
    return nullptr;
  }
  char *formatted = nullptr;
  size_t n = plat::FormatMessageFromString(converted, args, &formatted);
  free(converted);
  if (n == 0) {
    if (plat::GetLastError() != 0) {
      return nullptr;
    }
    // An empty text; when even one byte can't be had, report failure.
    auto *empty = static_cast<char *>(malloc(1));
    if (empty == nullptr) {
      return nullptr;
    }
    empty[0] = '\0';
    if (length != nullptr) {
      *length = 0;
    }
    return empty;
  }
  // The formatter writes line breaks as CR LF; callers expect LF.
  char *result = Escape_StripCR(formatted, n, length);
  free(formatted);
  return result;
}

char *Str_Asprintf(size_t *length, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *s = Str_Vasprintf(length, format, args);
  va_end(args);
  return s;
}
