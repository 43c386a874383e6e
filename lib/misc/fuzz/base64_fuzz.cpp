// Feeds arbitrary text to the base-64 decoders; a decoded text must encode
// and decode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);

  // Bounded decode into a buffer with a guard zone past its capacity.
  size_t capacity = size % 64;
  std::vector<uint8_t> out(capacity + 16, 0x5A);
  size_t count = 0;
  if (Base64_Decode(text, out.data(), capacity, &count)) {
    if (count > capacity) abort();
  }
  for (size_t i = capacity; i < out.size(); i++) {
    if (out[i] != 0x5A) abort();
  }

  // Easy form over the terminated text.
  uint8_t *bytes = nullptr;
  size_t n = 0;
  if (Base64_EasyDecode(text.c_str(), &bytes, &n)) {
    char *again = nullptr;
    if (!Base64_EasyEncode(bytes, n, &again)) abort();
    uint8_t *back = nullptr;
    size_t m = 0;
    if (!Base64_EasyDecode(again, &back, &m)) abort();
    if (m != n || (n != 0 && memcmp(back, bytes, n) != 0)) abort();
    free(back);
    free(again);
    free(bytes);
  }
  Base64_DecodedLength(text.c_str(), text.size());
  return 0;
}
