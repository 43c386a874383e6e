/*
 * Converts between bytes and hex text. Hex always emits two lower-case digits per byte. FromHex
 * accepts either case, skips white space, and throws on any other character or an odd digit count.
 * HexDigits keeps only the hex digits of a tool's output and lower-cases them.
 */
#include "test/support/hex.h"

#include <stdexcept>

namespace rvxtest {

std::string Hex(const void *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto *p = static_cast<const uint8_t *>(data);
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string HexDigits(std::string_view text) {
  std::string h;
  for (char c : text) {
    // Other characters are dropped, and the digit count is not checked to be even.
    if (Nibble(c) >= 0) h.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  return h;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    int n = Nibble(c);
    if (n < 0) throw std::invalid_argument("not a hex digit");
    if (high < 0) {
      high = n;
    } else {
      // Digits pair from the start, the first being the high half: "0a1" throws, "0a 1b" gives
      // 0x0a, 0x1b.
      out.push_back(static_cast<uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace rvxtest
