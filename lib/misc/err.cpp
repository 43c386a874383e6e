#include "lib/misc/err.h"

#include <cstdio>
#include <cstring>

#include "os/error.h"

namespace {
constexpr size_t kErrTextSize = 2048;
}  // namespace

const char *Err_Errno2String(uint32_t code) {
  // Per thread: a text handed to one thread must not change under it when
  // another thread asks for a different code.
  thread_local char text[kErrTextSize];
  const char *message = plat::ErrorMessage(code);
  if (message != nullptr) {
    snprintf(text, sizeof text, "%s", message);
  } else {
    snprintf(text, sizeof text, "Unknown error %d (0x%x)\n", static_cast<int>(code), code);
  }
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) {
    text[--len] = '\0';
  }
  if (len > 0 && text[len - 1] == '.') {
    text[--len] = '\0';
  }
  return text;
}

const char *Err_ErrString() { return Err_Errno2String(plat::GetLastError()); }
