// Lines read from files that others wrote: every line comes back whole and
// in order (NULs and 0xFF bytes included), none longer than the maximum, and
// together with their line feeds they are exactly the input.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/stdioLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the maximum: 0 (none) or a small one, so that the
  // limit falls inside and across the reader's passes.
  const size_t maxLen = data[0] < 64 ? 0 : size_t{data[0]} * 13;
  std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
  FILE *f = body.empty() ? fopen("/dev/null", "r") : fmemopen(body.data(), body.size(), "r");
  if (f == nullptr) return 0;

  size_t pos = 0;
  for (;;) {
    char *line = nullptr;
    size_t len = 0;
    errno = 0;
    StdIOReadResult r = StdIO_ReadNextLine(f, &line, maxLen, &len);
    if (r == StdIO_EOF) {
      if (pos != body.size()) abort();
      break;
    }
    if (r == StdIO_Error) {
      if (errno != E2BIG || maxLen == 0) abort();
      break;
    }
    if (maxLen != 0 && len > maxLen) abort();
    if (line[len] != '\0') abort();
    if (body.compare(pos, len, line, len) != 0) abort();
    free(line);
    pos += len;
    if (pos < body.size()) {
      if (body[pos] != '\n') abort();
      pos++;
    }
  }
  fclose(f);
  return 0;
}
