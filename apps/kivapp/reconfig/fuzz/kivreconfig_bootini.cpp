// boot.ini text of any shape: the parser ends, and what it gives is a
// partition from 1 to 999 with one plain folder name, or nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/kivapp/reconfig/bootIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  size_t steps = 0;
  kiv::BootIniDefault d = kiv::ParseBootIni(text, &steps);
  if (steps > 4 * size + 64) abort();
  if (d.partition != 0 && (d.partition > 999 || !kiv::IsSingleFolderName(d.sysDir))) abort();
  if (d.partition == 0 && (!d.sysDir.empty() || d.haveName)) abort();
  return 0;
}
