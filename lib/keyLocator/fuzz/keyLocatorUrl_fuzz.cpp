// Key-locator strings from outside (descriptors, dictionary files, password
// callbacks): parse, and what parses must write back to a text that parses
// to the same text again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/keyLocator/keyLocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  KeyLocator *node = nullptr;
  if (KeyLocatorUrl_ParseLength(reinterpret_cast<const char *>(data), size, &node) != 0) {
    if (node != nullptr) abort();
    return 0;
  }
  KeyLocator *copy = nullptr;
  if (KeyLocator_Clone(node, &copy) != 0) abort();
  char *text = nullptr;
  // A NULL id or text C reads back only as a marker that the reader refuses,
  // so a written text need not parse; when it does, it must be stable.
  if (KeyLocatorUrl_Serialize(copy, &text) == 0) {
    KeyLocator *again = nullptr;
    if (KeyLocatorUrl_Parse(text, &again) == 0) {
      char *text2 = nullptr;
      if (KeyLocatorUrl_Serialize(again, &text2) != 0) abort();
      // Raw keys are wrapped afresh (new salt and IV) at every write.
      bool hasRawKey = strstr(text, "/rawkey/") != nullptr || strstr(text, "(rawkey/") != nullptr ||
                       strstr(text, ",rawkey/") != nullptr;
      if (!hasRawKey && strcmp(text, text2) != 0) abort();
      free(text2);
      KeyLocator_Free(again);
    }
    free(text);
  }
  KeyLocator_Free(copy);
  KeyLocator_Free(node);
  return 0;
}
