// Dictionary lines: any bytes split without harm, and every entry that a
// line yields is written back as a line that reads as the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/dict/dictLL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  while (size > 0) {
    char *line, *name, *value;
    size_t used = DictLL_UnmarshalLine(bytes, size, &line, &name, &value);
    if (used == 0 || used > size || line == nullptr) abort();
    if (name != nullptr && DictLL_NameIsValid(name)) {
      DynBuf b;
      DynBuf_Init(&b);
      if (!DictLL_MarshalLine(&b, name, value)) abort();
      char *line2, *name2, *value2;
      const char *out = static_cast<const char *>(DynBuf_Get(&b));
      size_t n = DynBuf_GetSize(&b);
      if (DictLL_UnmarshalLine(out, n, &line2, &name2, &value2) != n) abort();
      // A value holding "|00" reads as a shorter C string; compare as such.
      if (name2 == nullptr || strcmp(name, name2) != 0 || strcmp(value, value2) != 0) abort();
      free(line2);
      free(name2);
      free(value2);
      DynBuf_Destroy(&b);
    }
    free(line);
    free(name);
    free(value);
    bytes += used;
    size -= used;
  }
  return 0;
}
