// Allocations that cannot fail: where the library has no way to report a
// shortage of memory, it stops with a fatal message naming the caller's
// source file and line. Everything allocated here is released with free().
#pragma once

#include <cstdlib>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/rvxscsilib/log.h"

// The caller's source path from the project's top folder on ("lib/...").
inline const char *Util_SourceName(const std::source_location &where) {
  std::string_view path = where.file_name();
  for (std::string_view top : {"/lib/", "/apps/", "/platform/", "/install/"}) {
    size_t at = path.rfind(top);
    if (at != std::string_view::npos) return where.file_name() + at + 1;
  }
  return where.file_name();
}

[[noreturn]] inline void Util_PanicNoMemory(const std::source_location &where) {
  Log_Panic("Unrecoverable memory allocation failure at %s:%d\n", Util_SourceName(where),
            static_cast<int>(where.line()));
}

// A copy of text; nullptr stays nullptr.
inline char *Util_SafeStrdup(const char *text,
                             std::source_location where = std::source_location::current()) {
  if (text == nullptr) return nullptr;
  char *copy = strdup(text);
  if (copy == nullptr) Util_PanicNoMemory(where);
  return copy;
}

inline char *Util_SafeStrdup(const std::string &text,
                             std::source_location where = std::source_location::current()) {
  return Util_SafeStrdup(text.c_str(), where);
}

// count zeroed objects of a trivial type.
template <typename T>
T *Util_SafeCalloc(size_t count = 1,
                   std::source_location where = std::source_location::current()) {
  auto *p = static_cast<T *>(calloc(count == 0 ? 1 : count, sizeof(T)));
  if (p == nullptr) Util_PanicNoMemory(where);
  return p;
}
