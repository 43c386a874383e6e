// Registry store text: whatever parses must format to text that parses to
// the same thing again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  plat::RegTree tree(plat::RegRoot::LocalMachine);
  if (!plat::RegParseText(text, &tree, nullptr)) return 0;
  std::string once = plat::RegFormatText(tree);
  plat::RegTree again(plat::RegRoot::LocalMachine);
  if (!plat::RegParseText(once, &again, nullptr)) abort();
  if (plat::RegFormatText(again) != once) abort();
  return 0;
}
