// A hive value's type as the number the hive holds. hivex hands it over in
// its enum, but a hive may hold any 32-bit number there, most of them
// outside the enum's range: the number is moved in and out of the enum
// object byte for byte, never read or made as an enum value.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <cstring>

namespace engine {

static_assert(sizeof(hive_type) == sizeof(uint32_t), "hivex keeps value types in 32 bits");

inline uint32_t Hive_TypeNumber(const hive_type &type) {
  uint32_t number;
  std::memcpy(&number, &type, sizeof number);
  return number;
}

inline void Hive_SetTypeNumber(hive_type *type, uint32_t number) { std::memcpy(type, &number, sizeof number); }

}  // namespace engine
