// Masking must never crash or read out of bounds,
// and leave masked text as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/cred/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string once = Cred_MaskInText(text);
  if (Cred_MaskInText(once) != once) {
    abort();
  }
  return 0;
}
