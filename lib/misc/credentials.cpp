#include "lib/misc/credentials.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<std::string_view, 3> kCredSchemes = {"authd://", "tazo-nfc://",
                                                         "ha-nfc://"};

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

// Where a name that runs through blanks still ends.
bool CredEndsLine(char c) { return c == '"' || c == '\'' || c == '\r' || c == '\n' || c == '\0'; }

// Where the credential part ends.
bool CredEndsName(char c) { return CredEndsLine(c) || c == ' ' || c == '\t'; }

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
    size_t i = pos + schemeLen;
    while (i < text.size() && text[i] != '?' && !CredEndsLine(text[i])) {
      i++;
    }
    if (i < text.size() && text[i] == '?') {
      size_t end = i + 1;
      while (end < text.size() && !CredEndsName(text[end])) {
        end++;
      }
      return {i, end};
    }
    pos = i;  // no credentials in this name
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
