#include "lib/misc/credentials.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<std::string_view, 4> kCredSchemes = {"authd://", "tazo-nfc://",
                                                         "ha-nfc://", "blklst://"};

char CredLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the scheme that text starts with at pos, 0 when none does.
size_t CredSchemeAt(std::string_view text, size_t pos) {
  for (std::string_view scheme : kCredSchemes) {
    if (text.size() - pos < scheme.size()) {
      continue;
    }
    size_t i = 0;
    while (i < scheme.size() && CredLower(text[pos + i]) == scheme[i]) {
      i++;
    }
    if (i == scheme.size()) {
      return scheme.size();
    }
  }
  return 0;
}

bool CredEndsLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool CredIsQuote(char c) { return c == '"' || c == '\''; }

// Where the name whose scheme starts at pos ends at the latest: its line's
// end, or for a quoted name the last matching quote on that line.
size_t CredNameBound(std::string_view text, size_t pos, size_t schemeLen) {
  size_t lineEnd = pos + schemeLen;
  while (lineEnd < text.size() && !CredEndsLine(text[lineEnd])) {
    lineEnd++;
  }
  if (pos > 0 && CredIsQuote(text[pos - 1])) {
    const char quote = text[pos - 1];
    for (size_t i = lineEnd; i > pos + schemeLen; i--) {
      if (text[i - 1] == quote) {
        return i - 1;
      }
    }
  }
  return lineEnd;
}

struct CredSpan {
  size_t begin;  // the '?'
  size_t end;    // one past the credential part
};

// The next credential part at or after pos; begin == npos when none.
CredSpan CredFindNext(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t schemeLen = CredSchemeAt(text, pos);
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

}  // namespace

std::string Cred_MaskInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    CredSpan span = CredFindNext(text, pos);
    if (span.begin == std::string_view::npos) {
      break;
    }
    out.append(text.substr(pos, span.begin - pos));
    out.append(kCredMask);
    pos = span.end;
  }
  out.append(text.substr(pos));
  return out;
}
