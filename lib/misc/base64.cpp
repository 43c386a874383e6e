#include "lib/misc/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/public/memwipe.h"

using base64detail::kAlphabet;
using base64detail::kClass;

size_t Base64_EncodedLength(const uint8_t *, size_t size) {
  // (size + 2) / 3 * 4 + 1 without overflowing for absurd sizes.
  size_t groups = size / 3 + (size % 3 != 0 ? 1 : 0);
  if (groups > (SIZE_MAX - 1) / 4) {
    return SIZE_MAX;
  }
  return groups * 4 + 1;
}

bool Base64_Encode(const uint8_t *data, size_t size, char *out, size_t outCapacity,
                   size_t *outLength) {
  *outLength = 0;
  size_t needed = Base64_EncodedLength(data, size);
  if (needed == SIZE_MAX || outCapacity < needed || out == nullptr) {
    return false;
  }
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  size_t rest = size - i;
  if (rest != 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) {
      v |= uint32_t{data[i + 1]} << 8;
    }
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  *outLength = o;
  return true;
}

bool Base64_Decode(std::string_view text, uint8_t *out, size_t outCapacity, size_t *outLength) {
  *outLength = 0;
  size_t count = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    uint8_t cls = kClass[static_cast<uint8_t>(ch)];
    if (cls == base64detail::kSkip) {
      continue;
    }
    if (cls == base64detail::kStop) {
      break;
    }
    if (cls == base64detail::kInvalid) {
      return false;
    }
    if (count >= outCapacity) {
      return false;
    }
    acc = (acc << 6) | cls;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[count++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits at the end (fewer than 8) carry no byte; they are dropped.
  *outLength = count;
  return true;
}

size_t Base64_DecodedLength(const char *text, size_t length) {
  size_t n = length / 4 * 3;
  size_t pad = 0;
  if (length >= 1 && text[length - 1] == '=') {
    pad++;
    if (length >= 2 && text[length - 2] == '=') {
      pad++;
    }
  }
  // Padding on a text shorter than a group must not take the count below 0.
  return n > pad ? n - pad : 0;
}

size_t Base64_DecodeBound(const char *text, size_t length) {
  // The padded count is enough for padded text; unpadded text needs up to 3
  // bytes for a trailing partial group.
  size_t padded = Base64_DecodedLength(text, length);
  size_t unpadded = length / 4 * 3 + (length % 4 != 0 ? 3 : 0);
  return unpadded > padded ? unpadded : padded;
}

bool Base64_EasyEncode(const uint8_t *data, size_t size, char **out) {
  *out = nullptr;
  size_t needed = Base64_EncodedLength(data, size);
  if (needed == SIZE_MAX) {
    return false;
  }
  char *text = static_cast<char *>(malloc(needed));
  size_t length = 0;
  if (text == nullptr || !Base64_Encode(data, size, text, needed, &length)) {
    free(text);
    return false;
  }
  *out = text;
  return true;
}

bool Base64_EasyDecode(const char *text, uint8_t **out, size_t *outSize) {
  *out = nullptr;
  *outSize = 0;
  if (text == nullptr) {
    return false;
  }
  size_t length = strlen(text);
  size_t capacity = Base64_DecodeBound(text, length);
  // At least one byte, so even "" hands back a buffer the caller can free.
  auto *buf = static_cast<uint8_t *>(malloc(capacity != 0 ? capacity : 1));
  if (buf == nullptr) {
    return false;
  }
  size_t count = 0;
  if (!Base64_Decode(std::string_view(text, length), buf, capacity, &count)) {
    // What was decoded so far may be key bytes.
    Mem_WipeFree(buf, capacity);
    return false;
  }
  *out = buf;
  *outSize = count;
  return true;
}
