/*
 * Table tests of the three geometry functions, each case sitting at or near a boundary and
 * checking cylinders, heads and sectors, or the sector count a geometry covers. Each case starts
 * from a zeroed DiskGeometry. Adapter kinds that a function does not take must end in a fatal
 * stop, matched through EXPECT_FATAL against the NOT_REACHED message and file tag.
 */
#include "lib/diskgeo/diskgeo.h"

#include <gtest/gtest.h>

#include "test/support/fatal.h"

namespace {

// One expected geometry; the ok column is checked only against DiskGeo_Compute.
struct GeoCase {
  uint32_t adapter;
  uint64_t capacity;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  bool ok;
};

TEST(DiskGeoCompute, Table) {
  // 8388608 / 1008 rounds down to 8322; 1008 is exactly one 16 x 63 cylinder, so 1007 yields none;
  // 4194304 sectors give 2048 and then 1024 cylinders, so 255 x 63 is taken and gives 4194304 /
  // 16065, or 261.
  const GeoCase cases[] = {
      {DISK_ADAPTER_IDE, 8388608, 8322, 16, 63, true},
      {DISK_ADAPTER_IDE, 20000000, 16383, 16, 63, true},  // capped
      {DISK_ADAPTER_IDE, 1008, 1, 16, 63, true},
      {DISK_ADAPTER_IDE, 1007, 0, 16, 63, false},
      {DISK_ADAPTER_LSILOGIC, 2097152, 512, 128, 32, true},  // 1024 cylinders of 64 heads: too many
      {DISK_ADAPTER_LSILOGIC, 2097151, 1023, 64, 32, true},
      {DISK_ADAPTER_BUSLOGIC, 1000, 0, 64, 32, false},
      {DISK_ADAPTER_BUSLOGIC, 2048, 1, 64, 32, true},
      {DISK_ADAPTER_LEGACY_YOL, 4194304, 261, 255, 63, true},  // 4194304 / 4096 is 1024
      {DISK_ADAPTER_LSILOGIC, uint64_t{1} << 32, 267349, 255, 63, true},
      // Beyond 16065 x 2^32 sectors the count is held at the largest, not
      // wrapped to a handful of cylinders.
      {DISK_ADAPTER_LSILOGIC, uint64_t{16065} * ((uint64_t{1} << 32) + 5), 0xFFFFFFFFu, 255, 63,
       true},
  };
  // The last case holds 2^32 + 5 whole cylinders of 16065, more than 32 bits hold, so the count
  // stops at UINT32_MAX.
  for (const auto &c : cases) {
    DiskGeometry g{};
    EXPECT_EQ(DiskGeo_Compute(c.adapter, c.capacity, &g), c.ok) << c.adapter << " " << c.capacity;
    EXPECT_EQ(g.cylinders, c.cylinders) << c.adapter << " " << c.capacity;
    EXPECT_EQ(g.heads, c.heads) << c.adapter << " " << c.capacity;
    EXPECT_EQ(g.sectors, c.sectors) << c.adapter << " " << c.capacity;
  }
}

TEST(DiskGeoCompute, UnknownAdapterStops) {
  DiskGeometry g{};
  for (uint32_t kind : {0u, 5u, 0xFFFFFFFFu}) {
    // The message must carry the tag of diskgeo.cpp, not only NOT_REACHED.
    EXPECT_FATAL(DiskGeo_Compute(kind, 1000000, &g), "NOT_REACHED lib/diskgeo/diskgeo:");
    // A kind other than IDE reaches the stop through DiskGeo_Compute.
    EXPECT_FATAL(DiskGeo_GetBiosGeometry(kind, 1000000, &g), "NOT_REACHED");
  }
}

TEST(DiskGeoComputeCovered, CoveredSectors) {
  struct Case {
    uint32_t adapter;
    uint64_t capacity;
    uint32_t covered;
    uint32_t cylinders;
    bool ok;
  } cases[] = {
      {DISK_ADAPTER_IDE, 16514064, 16514064, 16383, true},
      {DISK_ADAPTER_IDE, 16514064 + 777, 16514064 + 777, 16383, true},  // whole capacity
      {DISK_ADAPTER_IDE, 1000000, 992 * 1008, 992, true},
      {DISK_ADAPTER_IDE, 100, 0, 0, false},
      {DISK_ADAPTER_BUSLOGIC, 0x20000000, 0x20000000 / 16065 * 16065, 0x20000000 / 16065, true},
      {DISK_ADAPTER_BUSLOGIC, 5000, 4096, 2, true},
  };
  for (const auto &c : cases) {
    DiskGeometry g{};
    // Starting at 1 shows that a case expecting 0 was really written.
    uint32_t covered = 1;
    EXPECT_EQ(DiskGeo_ComputeCovered(c.adapter, c.capacity, &covered, &g), c.ok) << c.capacity;
    EXPECT_EQ(covered, c.covered) << c.capacity;
    EXPECT_EQ(g.cylinders, c.cylinders) << c.capacity;
  }
  DiskGeometry g{};
  uint32_t covered = 0;
  // Kinds 3 and 4, which DiskGeo_Compute takes, are refused here.
  EXPECT_FATAL(DiskGeo_ComputeCovered(DISK_ADAPTER_LSILOGIC, 1000000, &covered, &g), "NOT_REACHED");
  EXPECT_FATAL(DiskGeo_ComputeCovered(DISK_ADAPTER_LEGACY_YOL, 1000000, &covered, &g),
               "NOT_REACHED");
}

TEST(DiskGeoGetBiosGeometry, IdeTranslation) {
  // 1032193 is one sector over 1024 x 16 x 63, so 32 heads are used and give 1032193 / 2016, or
  // 512; 100 sectors give 0 cylinders, returned without failure.
  const GeoCase cases[] = {
      {DISK_ADAPTER_IDE, 1032192, 1024, 16, 63, true},
      {DISK_ADAPTER_IDE, 1032193, 512, 32, 63, true},
      {DISK_ADAPTER_IDE, 2064384, 1024, 32, 63, true},
      {DISK_ADAPTER_IDE, 4128768, 1024, 64, 63, true},
      {DISK_ADAPTER_IDE, 4128769, 512, 128, 63, true},
      {DISK_ADAPTER_IDE, 8257536, 1024, 128, 63, true},
      {DISK_ADAPTER_IDE, 8257537, 514, 255, 63, true},
      {DISK_ADAPTER_IDE, 100, 0, 16, 63, true},
      {DISK_ADAPTER_IDE, uint64_t{1} << 32, 267349, 255, 63, true},  // not capped at 16383
      // Other kinds take the plain geometry.
      {DISK_ADAPTER_LSILOGIC, 2097152, 512, 128, 32, true},
      {DISK_ADAPTER_BUSLOGIC, 1000, 0, 64, 32, true},
  };
  for (const auto &c : cases) {
    DiskGeometry g{};
    EXPECT_EQ(DiskGeo_GetBiosGeometry(c.adapter, c.capacity, &g), c.cylinders) << c.capacity;
    EXPECT_EQ(g.cylinders, c.cylinders) << c.capacity;
    EXPECT_EQ(g.heads, c.heads) << c.capacity;
    EXPECT_EQ(g.sectors, c.sectors) << c.capacity;
  }
}

}  // namespace
