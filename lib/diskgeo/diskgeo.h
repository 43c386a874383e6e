// BIOS-style geometry (cylinders, heads, sectors per track) made up from a
// virtual disk's capacity, by the kind of adapter the disk sits on.
#pragma once

#include <cstdint>

struct DiskGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;  // per track
};

// The names are those that disk descriptors use.
enum DiskAdapterType : uint32_t {
  DISK_ADAPTER_IDE = 1,         // "ide"
  DISK_ADAPTER_BUSLOGIC = 2,    // "buslogic"
  DISK_ADAPTER_LSILOGIC = 3,    // "lsilogic"
  DISK_ADAPTER_LEGACY_YOL = 4,  // "legacyYol"
};

// Capacities are counts of 512-byte sectors.

// FALSE when the capacity is below one cylinder. A kind outside 1 to 4 is a
// fatal stop.
bool DiskGeo_Compute(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry);
// Kinds 1 and 2 only: the geometry and the sectors it covers. An IDE disk at
// or beyond the 16383 x 16 x 63 limit counts as wholly covered.
bool DiskGeo_ComputeCovered(uint32_t adapter, uint64_t capacity, uint32_t *covered,
                            DiskGeometry *geometry);
// The translated BIOS geometry for IDE, else the plain one; returns the
// cylinder count.
uint32_t DiskGeo_GetBiosGeometry(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry);
