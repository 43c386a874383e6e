// The one UTF-16 codec: UTF-16LE bytes to UTF-8 and back, with a named
// answer to bad input (a lone surrogate, an odd byte count, a byte that
// starts no valid UTF-8 sequence: stray continuation bytes, overlong forms,
// encoded surrogates, values past U+10FFFF, a sequence cut short).
#pragma once

#include <string>
#include <string_view>

namespace plat {

enum class Utf16BadInput {
  // Each bad unit, byte or odd last byte becomes U+FFFD; the call succeeds.
  kReplace,
  // The call fails and *out is left empty.
  kFail,
  // Lossless for byte names that are not UTF-8: a bad UTF-8 byte b becomes
  // the lone surrogate 0xDC00 | b, and that unit decodes back to b. Other
  // lone surrogates become U+FFFD; an odd byte count fails.
  kEscape,
};

// UTF-16LE bytes to UTF-8. False (and *out empty) only when the policy
// refuses the input.
bool Utf16_LeToUtf8(std::string_view bytes, Utf16BadInput policy, std::string *out);
// UTF-8 to UTF-16LE bytes, as above.
bool Utf16_Utf8ToLe(std::string_view text, Utf16BadInput policy, std::string *out);

}  // namespace plat
