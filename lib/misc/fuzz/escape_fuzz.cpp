// Escaped text read back from files: undoing never reads past the input,
// and undoing an escape of anything gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/misc/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t len = 0;
  char *undone = Escape_Undo('%', data, size, &len);
  if (undone == nullptr || len > size) abort();
  free(undone);

  int flags[256];
  for (int i = 0; i < 256; i++) flags[i] = (i == '%' || (i & 1)) ? 1 : 0;
  char *done = Escape_Do('%', flags, data, size, &len);
  if (done == nullptr) abort();
  size_t backLen = 0;
  char *back = Escape_Undo('%', done, len, &backLen);
  if (back == nullptr || backLen != size || memcmp(back, data, size) != 0) abort();
  free(back);
  free(done);

  char *stripped = Escape_StripCR(data, size, &len);
  if (stripped == nullptr || len > size) abort();
  free(stripped);
  return 0;
}
