// Explicit byte order for formats on disk and on the wire: every field is
// assembled byte by byte, so nothing depends on the host's layout. This is
// the one place for such loads and stores; it sits at the bottom of the
// module graph so that every module can include it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t Endian_LoadLE16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline constexpr uint32_t Endian_LoadLE32(const uint8_t *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline constexpr uint64_t Endian_LoadLE64(const uint8_t *p) {
  return uint64_t{Endian_LoadLE32(p)} | (uint64_t{Endian_LoadLE32(p + 4)} << 32);
}
inline constexpr void Endian_StoreLE16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline constexpr void Endian_StoreLE32(uint8_t *p, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline constexpr void Endian_StoreLE64(uint8_t *p, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline constexpr uint16_t Endian_LoadBE16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline constexpr uint32_t Endian_LoadBE32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline constexpr uint64_t Endian_LoadBE64(const uint8_t *p) {
  return (uint64_t{Endian_LoadBE32(p)} << 32) | uint64_t{Endian_LoadBE32(p + 4)};
}
inline constexpr void Endian_StoreBE16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline constexpr void Endian_StoreBE32(uint8_t *p, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline constexpr void Endian_StoreBE64(uint8_t *p, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}
