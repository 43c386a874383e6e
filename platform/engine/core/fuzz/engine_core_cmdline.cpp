// Command-line splitting on any text: no argument holds a separator that
// was outside quotes, and nothing grows beyond the input.
#include <cstdlib>

#include "platform/engine/core/commandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view line(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> args = engine::Core_SplitCommandLine(line);
  size_t total = 0;
  for (const std::string &a : args) total += a.size();
  if (total > size) abort();
  if (line.find('"') == std::string_view::npos) {
    for (const std::string &a : args) {
      if (a.find(' ') != std::string::npos || a.find('\t') != std::string::npos || a.empty()) abort();
    }
  }
  return 0;
}
