// The repair log's rewrite on any bytes: the text outside the two replaced
// line parts must come out unchanged, and the result never grows by more
// than the two new lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/kivapp/reconfig/setupLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string out = kiv::RewriteSetupLog(text, 0x1a2b3, 0xfffffff);
  if (out.size() > size + 200) abort();
  if (text.find('\n') == std::string_view::npos && out != text) abort();
  return 0;
}
