// Allocations that cannot fail: where the library has no way to report a
// shortage of memory, it stops with a fatal message naming the caller's
// source file and line. Everything allocated here is released with free().
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/log/log.h"

// The caller's source path from the project's top folder on ("lib/...").
// (The compilers' __builtin_FILE/__builtin_LINE give the caller's place;
// std::source_location is not in every standard library this builds with.)
inline const char *Util_SourceName(const char *file) {
  std::string_view path = file;
  for (std::string_view top : {"/lib/", "/apps/", "/platform/", "/install/"}) {
    size_t at = path.rfind(top);
    if (at != std::string_view::npos) return file + at + 1;
  }
  return file;
}

[[noreturn]] inline void Util_PanicNoMemory(const char *file, int line) {
  Log_Panic("Unrecoverable memory allocation failure at %s:%d\n", Util_SourceName(file), line);
}

// A copy of text; nullptr stays nullptr.
inline char *Util_SafeStrdup(const char *text, const char *file = __builtin_FILE(),
                             int line = __builtin_LINE()) {
  if (text == nullptr) return nullptr;
  char *copy = strdup(text);
  if (copy == nullptr) Util_PanicNoMemory(file, line);
  return copy;
}

inline char *Util_SafeStrdup(const std::string &text, const char *file = __builtin_FILE(),
                             int line = __builtin_LINE()) {
  return Util_SafeStrdup(text.c_str(), file, line);
}

// count zeroed objects of a trivial type.
template <typename T>
T *Util_SafeCalloc(size_t count = 1, const char *file = __builtin_FILE(),
                   int line = __builtin_LINE()) {
  auto *p = static_cast<T *>(calloc(count == 0 ? 1 : count, sizeof(T)));
  if (p == nullptr) Util_PanicNoMemory(file, line);
  return p;
}
