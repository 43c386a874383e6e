// CustomActionData splitting: the fields read in order from position 0
// rebuild the text, the position only moves forward and ends at the end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/InstUtil/instutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string rebuilt;
  size_t pos = 0;
  for (size_t fields = 0; pos < text.size(); ++fields) {
    size_t before = pos;
    std::string field = Util_NextToken(text, ';', &pos);
    if (pos <= before || pos > text.size() || field.find(';') != std::string::npos) abort();
    rebuilt += field;
    if (pos < text.size() || text.back() == ';') rebuilt += ';';
    if (fields > size) abort();
  }
  if (rebuilt != text) abort();
  if (!Util_NextToken(text, ';', &pos).empty() || pos != text.size()) abort();
  return 0;
}
