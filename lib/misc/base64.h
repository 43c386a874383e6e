// Base-64 text (RFC 4648 standard alphabet, '=' padding, no line breaks) for
// keys, salts, MACs and sealed data inside crypto dictionaries, key-locator
// strings and encrypted dictionary files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base64detail {

// Decoder character classes: 0..63 the value of an alphabet character.
constexpr uint8_t kSkip = 0xFD;     // white space: ignored wherever it stands
constexpr uint8_t kStop = 0xFE;     // terminator or '=': decoding ends here
constexpr uint8_t kInvalid = 0xFF;  // anything else fails the decoding

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built by the compiler, so no thread ever sees it half set up.
constexpr std::array<uint8_t, 256> MakeClassTable() {
  std::array<uint8_t, 256> t{};
  for (auto &c : t) c = kInvalid;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  // The C library's white space in the "C" locale.
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<uint8_t>(c)] = kSkip;
  t[0] = kStop;
  t[static_cast<uint8_t>('=')] = kStop;
  return t;
}

inline constexpr std::array<uint8_t, 256> kClass = MakeClassTable();

}  // namespace base64detail

// Encodes size bytes into out: true with the terminated text and its length
// (without the terminator). False with *outLength 0 when the text and its
// terminator do not fit in outCapacity. 0 bytes encode to "".
bool Base64_Encode(const uint8_t *data, size_t size, char *out, size_t outCapacity,
                   size_t *outLength);

// Decodes text (ending at its end or at a NUL, whichever comes first) into
// out. White space is skipped; the first '=' ends the text (padding is
// optional and anything after it is ignored). False on a character outside
// the alphabet or when the output would not fit in outCapacity. "" decodes
// to 0 bytes.
bool Base64_Decode(std::string_view text, uint8_t *out, size_t outCapacity, size_t *outLength);

// Bytes needed for the encoding of size bytes: the text plus its terminator.
// SIZE_MAX when that can't be represented.
size_t Base64_EncodedLength(const uint8_t *data, size_t size);

// Bytes that a padded text of length characters decodes to.
size_t Base64_DecodedLength(const char *text, size_t length);

// Bytes enough for any decoding of a text of length characters, padded or
// not (the decoder takes both): size buffers for Base64_Decode with this.
size_t Base64_DecodeBound(const char *text, size_t length);

// Encodes into a new terminated text (malloc; the caller frees).
// False and nullptr on failure.
bool Base64_EasyEncode(const uint8_t *data, size_t size, char **out);

// Decodes a terminated text into a new buffer (malloc; the caller frees,
// non-null even for 0 bytes) and its byte count. False, nullptr and 0 on
// failure.
bool Base64_EasyDecode(const char *text, uint8_t **out, size_t *outSize);
