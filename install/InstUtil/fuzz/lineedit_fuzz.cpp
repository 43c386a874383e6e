// The line editor: any text and token; replacing keeps every byte that is
// not part of a token, removing only drops whole lines, and both end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/InstUtil/instutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t tokenLen = data[0] % 8 + 1;
  size_t replLen = data[1] % 16;
  if (size < 2 + tokenLen + replLen) return 0;
  std::string token(reinterpret_cast<const char *>(data + 2), tokenLen);
  std::string repl(reinterpret_cast<const char *>(data + 2 + tokenLen), replLen);
  std::string text(reinterpret_cast<const char *>(data + 2 + tokenLen + replLen), size - 2 - tokenLen - replLen);
  std::string out;
  bool replaced = InstEdit_Text(text, InstEditMode::Replace, token, repl, &out);
  if (!replaced && !out.empty() && out != text) abort();
  if (replaced && token == repl && out != text) abort();
  bool removed = InstEdit_Text(text, InstEditMode::Remove, token, "", &out);
  if (removed && out.size() >= text.size()) abort();
  if (removed && out.find(token) != std::string::npos && token.find_first_of("\r\n") == std::string::npos) abort();
  bool found = InstEdit_Text(text, InstEditMode::Search, token, "", &out);
  if (found != removed) abort();
  return 0;
}
