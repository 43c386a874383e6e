// Hex text <-> bytes, for test vectors and for talking to command-line peers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rvxtest {

// Lower-case hex of the bytes.
std::string Hex(const void *data, size_t size);
inline std::string Hex(const std::vector<uint8_t> &v) { return Hex(v.data(), v.size()); }

// Bytes of a hex text (upper or lower case; white space ignored). Throws
// std::invalid_argument on anything else or an odd digit count.
std::vector<uint8_t> FromHex(std::string_view hex);

// Just the hex digits of a tool's output ("AB:CD\n" -> "abcd"), lower case.
std::string HexDigits(std::string_view text);

// The bytes of a text, without its terminator.
inline std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace rvxtest
