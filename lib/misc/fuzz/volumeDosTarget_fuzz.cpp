// The device target of a volume comes from the mount table (what was
// mounted, as its owner named it): any text gives numbers or a clean 87.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/misc/volumeInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int32_t disk = 5, partition = 5;
  uint32_t rc = VolumeInfoParseDosTarget(text.c_str(), &disk, &partition);
  if (rc == 0) {
    if (disk < 0 || disk > 99 || partition < 0) abort();
  } else if (rc != 87 || disk != -1 || partition != -1) {
    abort();
  }
  return 0;
}
