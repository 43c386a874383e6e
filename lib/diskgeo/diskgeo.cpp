/*
 * Builds a cylinder, head and sector geometry from a sector count. IDE disks take 16 heads of 63
 * sectors, with cylinders capped at 16383; the SCSI kinds try 64 x 32, then 128 x 32, then 255 x
 * 63, moving on while the cylinder count is 1024 or more. DiskGeo_ComputeCovered and
 * DiskGeo_GetBiosGeometry both start from or mirror DiskGeo_Compute, the first adding the sector
 * count the geometry spans, the second replacing the IDE result with a translated one. Every
 * cylinder count comes from DiskGeoCylinders, which rounds down and holds at UINT32_MAX.
 */
#include "lib/diskgeo/diskgeo.h"

#include "lib/log/log.h"

// The tag passed to RVX_NOT_REACHED; the tests look for it in the fatal message.
static constexpr char kDiskGeoFile[] = "lib/diskgeo/diskgeo";

static constexpr uint32_t kIdeMaxCylinders = 16383;
static constexpr uint32_t kIdeHeads = 16;
static constexpr uint32_t kIdeSectors = 63;
// 16383 x 16 x 63 is 16514064 sectors, the most an IDE geometry here can span.
static constexpr uint64_t kIdeMaxCapacity = uint64_t{kIdeMaxCylinders} * kIdeHeads * kIdeSectors;

// A cylinder count for a capacity so large that it does not fit 32 bits is
// held at the largest count, not wrapped to a small one.
static uint32_t DiskGeoCylinders(uint64_t capacity, uint64_t heads, uint64_t sectors) {
  // Rounds down: 1007 sectors under 16 x 63 (1008 per cylinder) gives 0 cylinders.
  const uint64_t cylinders = capacity / (heads * sectors);
  return cylinders > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cylinders);
}

static void DiskGeoSet(DiskGeometry *g, uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  g->cylinders = cylinders;
  g->heads = heads;
  g->sectors = sectors;
}

static uint64_t DiskGeoSize(const DiskGeometry *g) {
  return uint64_t{g->cylinders} * g->heads * g->sectors;
}

bool DiskGeo_Compute(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry) {
  switch (adapter) {
    case DISK_ADAPTER_IDE: {
      uint32_t cylinders = DiskGeoCylinders(capacity, kIdeHeads, kIdeSectors);
      // For example, 20000000 / 1008 is 19841, which is held at 16383.
      if (cylinders > kIdeMaxCylinders) {
        cylinders = kIdeMaxCylinders;
      }
      DiskGeoSet(geometry, cylinders, kIdeHeads, kIdeSectors);
      break;
    }
    case DISK_ADAPTER_BUSLOGIC:
    case DISK_ADAPTER_LSILOGIC:
    case DISK_ADAPTER_LEGACY_YOL:
      // The fewest heads that keep the disk within 1024 cylinders, as SCSI
      // BIOSes translate.
      DiskGeoSet(geometry, DiskGeoCylinders(capacity, 64, 32), 64, 32);
      // For example, 2097152 sectors under 64 x 32 gives exactly 1024 cylinders, so 128 heads are
      // tried and give 512.
      if (geometry->cylinders >= 1024) {
        DiskGeoSet(geometry, DiskGeoCylinders(capacity, 128, 32), 128, 32);
      }
      if (geometry->cylinders >= 1024) {
        // The 255 x 63 result is kept whatever its cylinder count.
        DiskGeoSet(geometry, DiskGeoCylinders(capacity, 255, 63), 255, 63);
      }
      break;
    default:
      RVX_NOT_REACHED(kDiskGeoFile);
  }
  // Rounding down and capping keep the size within the capacity, so the result is false exactly
  // when not one whole cylinder fits.
  return geometry->cylinders != 0 && DiskGeoSize(geometry) <= capacity;
}

bool DiskGeo_ComputeCovered(uint32_t adapter, uint64_t capacity, uint32_t *covered,
                            DiskGeometry *geometry) {
  if (adapter != DISK_ADAPTER_IDE && adapter != DISK_ADAPTER_BUSLOGIC) {
    RVX_NOT_REACHED(kDiskGeoFile);
  }
  const bool ok = DiskGeo_Compute(adapter, capacity, geometry);
  // At or beyond the IDE limit, the capped geometry spans less than the disk, so the whole
  // capacity is reported instead; 16514064 + 777 reports all of it.
  if (adapter == DISK_ADAPTER_IDE && capacity >= kIdeMaxCapacity) {
    *covered = static_cast<uint32_t>(capacity);
  } else {
    *covered = static_cast<uint32_t>(DiskGeoSize(geometry));
  }
  return ok;
}

uint32_t DiskGeo_GetBiosGeometry(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry) {
  // The result of DiskGeo_Compute is not checked here, so a zero cylinder count is returned as it
  // is.
  if (adapter != DISK_ADAPTER_IDE) {
    DiskGeo_Compute(adapter, capacity, geometry);
    return geometry->cylinders;
  }
  // The fewest heads for which the disk fits in 1024 cylinders of 63 sectors.
  static constexpr struct {
    uint64_t maxCapacity;
    uint32_t heads;
  } kIdeTranslation[] = {
      {0xFC000, 16},
      {0x1F8000, 32},
      {0x3F0000, 64},
      {0x7E0000, 128},
  };
  // Beyond 0x7E0000 (1024 x 128 x 63) the count falls through to 255 heads, and the cylinder count
  // may then exceed 1024; 8257537 gives 514.
  uint32_t heads = 255;
  for (const auto &row : kIdeTranslation) {
    if (capacity <= row.maxCapacity) {
      heads = row.heads;
      break;
    }
  }
  // Unlike the IDE case in DiskGeo_Compute, the cylinder count is not capped at 16383 and zero is
  // not refused.
  DiskGeoSet(geometry, DiskGeoCylinders(capacity, heads, kIdeSectors), heads, kIdeSectors);
  return geometry->cylinders;
}
