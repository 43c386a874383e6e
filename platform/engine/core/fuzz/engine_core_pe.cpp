// Any file as a PE or ELF image: the readers stay within it, and what they
// return is bounded by it.
#include <cstdlib>

#include "platform/engine/core/fileVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> image(data, size);
  engine::CoreVersionRecord r;
  if (engine::Core_ReadPeVersion(image, &r)) {
    size_t total = 0;
    for (const auto &[k, v] : r.strings) total += k.size() + v.size();
    if (total > size * 2) abort();
    (void)engine::Core_VersionField(r, "OriginalFileName");
  }
  (void)engine::Core_ReadElfVersion(image, &r);
  return 0;
}
