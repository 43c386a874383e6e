// The sector: the unit of every disk address and length in the system.
#pragma once

#include <cstdint>

inline constexpr uint64_t kDiskSectorSize = 512;
