#include "lib/cred/credentials.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "lib/cred/diskName.h"

namespace {

bool CredIsQuote(char c) { return c == '"' || c == '\''; }

// Where the name whose scheme starts at pos ends at the latest. A password
// may hold anything, line ends included, so an unquoted name runs to the end
// of the text (a line end that closes the text stays); a quoted one to the
// last matching quote in the text.
size_t CredNameBound(std::string_view text, size_t pos, size_t schemeLen) {
  const size_t first = pos + schemeLen;
  if (pos > 0 && CredIsQuote(text[pos - 1])) {
    const char quote = text[pos - 1];
    for (size_t i = text.size(); i > first; i--) {
      if (text[i - 1] == quote) {
        return i - 1;
      }
    }
  }
  size_t end = text.size();
  if (end > first && text[end - 1] == '\n') {
    end--;
    if (end > first && text[end - 1] == '\r') {
      end--;
    }
  }
  return end;
}

struct CredSpan {
  size_t begin;  // the '?'
  size_t end;    // one past the credential part
};

// The next credential part at or after pos; begin == npos when none.
CredSpan CredFindNext(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t schemeLen = DiskName_SchemeAt(text, pos, true);
    if (schemeLen == 0) {
      pos++;
      continue;
    }
    size_t bound = CredNameBound(text, pos, schemeLen);
    size_t question = text.substr(0, bound).find('?', pos + schemeLen);
    if (question != std::string_view::npos) {
      return {question, bound};
    }
    pos += schemeLen;  // no credentials in this name
  }
  return {std::string_view::npos, std::string_view::npos};
}

// The masked text, piece by piece, to put (a callable taking a string_view).
template <typename Put>
void CredMask(std::string_view text, Put &&put) {
  size_t pos = 0;
  for (;;) {
    CredSpan span = CredFindNext(text, pos);
    if (span.begin == std::string_view::npos) {
      break;
    }
    put(text.substr(pos, span.begin - pos));
    put(kCredMask);
    pos = span.end;
  }
  put(text.substr(pos));
}

}  // namespace

std::string Cred_MaskInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CredMask(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

size_t Cred_MaskInto(std::string_view text, char *out, size_t size) {
  if (size == 0) {
    return 0;
  }
  size_t len = 0;
  CredMask(text, [&](std::string_view piece) {
    size_t n = std::min(piece.size(), size - 1 - len);
    memcpy(out + len, piece.data(), n);
    len += n;
  });
  out[len] = '\0';
  return len;
}
