/*
 * Converts byte strings to and from forms where some bytes are written as an escape character and
 * two hex digits, drops CR before LF, and percent-encodes text for URLs. The first three functions
 * size a malloc'd result with EscapeAllocate and end it with EscapeFinish, so each result is
 * NUL-terminated, is freed by the caller, and reports its length without the terminator when
 * outLength is given. Escape_Url instead writes into a buffer the caller supplies.
 */
#include "lib/misc/escape.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kEscapeUpperHex[] = "0123456789ABCDEF";
constexpr char kEscapeLowerHex[] = "0123456789abcdef";

int EscapeHexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters and digits of ASCII, whatever the locale.
bool EscapeIsAlnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Room for length bytes and a terminator; NULL when that can't be had.
char *EscapeAllocate(size_t length) {
  // Without this check, length + 1 would wrap to 0.
  if (length == SIZE_MAX) {
    return nullptr;
  }
  return static_cast<char *>(malloc(length + 1));
}

char *EscapeFinish(char *out, size_t length, size_t *outLength) {
  out[length] = '\0';
  if (outLength != nullptr) {
    *outLength = length;
  }
  return out;
}

}  // namespace

char *Escape_Do(char escChar, const int *bytesToEscape, const void *bytes, size_t length,
                size_t *outLength) {
  const auto *in = static_cast<const uint8_t *>(bytes);
  size_t escaped = 0;
  for (size_t i = 0; i < length; i++) {
    // bytesToEscape is indexed by byte value, so it needs 256 entries; any nonzero entry marks a
    // byte to escape.
    if (bytesToEscape[in[i]] != 0) escaped++;
  }
  // length + 2 * escaped, checked so that it can't wrap.
  if (escaped > (SIZE_MAX - 1 - length) / 2) {
    return nullptr;
  }
  char *out = EscapeAllocate(length + 2 * escaped);
  if (out == nullptr) {
    return nullptr;
  }
  size_t o = 0;
  for (size_t i = 0; i < length; i++) {
    uint8_t c = in[i];
    if (bytesToEscape[c] != 0) {
      out[o++] = escChar;
      out[o++] = kEscapeUpperHex[c >> 4];
      out[o++] = kEscapeUpperHex[c & 0xF];
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  return EscapeFinish(out, o, outLength);
}

char *Escape_Undo(char escChar, const void *bytes, size_t length, size_t *outLength) {
  const auto *in = static_cast<const uint8_t *>(bytes);
  // Decoding never makes the text longer, so length bytes always suffice.
  char *out = EscapeAllocate(length);
  if (out == nullptr) {
    return nullptr;
  }
  const auto esc = static_cast<uint8_t>(escChar);
  size_t o = 0;
  size_t i = 0;
  while (i < length) {
    if (in[i] != esc) {
      out[o++] = static_cast<char>(in[i++]);
      continue;
    }
    if (length - i >= 3) {
      int hi = EscapeHexValue(in[i + 1]);
      int lo = EscapeHexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // With '%' as escChar, "%4a" gives 0x4A; the hex digits may be either case.
        out[o++] = static_cast<char>(hi << 4 | lo);
        i += 3;
        continue;
      }
    }
    // Not an escape: keep it with the character after it, which therefore
    // can't start another escape.
    out[o++] = static_cast<char>(in[i++]);
    if (i < length) {
      out[o++] = static_cast<char>(in[i++]);
    }
  }
  return EscapeFinish(out, o, outLength);
}

char *Escape_StripCR(const void *bytes, size_t length, size_t *outLength) {
  const auto *in = static_cast<const uint8_t *>(bytes);
  char *out = EscapeAllocate(length);
  if (out == nullptr) {
    return nullptr;
  }
  size_t o = 0;
  for (size_t i = 0; i < length; i++) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (in[i] == '\r' && i + 1 < length && in[i + 1] == '\n') {
      continue;
    }
    out[o++] = static_cast<char>(in[i]);
  }
  return EscapeFinish(out, o, outLength);
}

void Escape_Url(const char *src, char *dst, size_t dstSize) {
  if (dstSize == 0) {
    return;
  }
  size_t o = 0;
  for (const auto *p = reinterpret_cast<const uint8_t *>(src); *p != '\0'; p++) {
    // Four free bytes cover one byte's three-character form and the terminator, so the text is cut
    // short rather than overflowing dst.
    if (dstSize - o < 4) {
      break;
    }
    if (EscapeIsAlnum(*p)) {
      dst[o++] = static_cast<char>(*p);
    } else {
      dst[o++] = '%';
      dst[o++] = kEscapeLowerHex[*p >> 4];
      dst[o++] = kEscapeLowerHex[*p & 0xF];
    }
  }
  dst[o] = '\0';
}
