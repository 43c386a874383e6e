// Boot sectors as mkntfs and mkfs.fat wrote them (the fuzz seeds), and
// damaged ones: the file system, cluster size and label the engine reports,
// and RAW with no sizes for anything it cannot take.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/engine/disks/disks.h"
#include "test/support/tempdir.h"

namespace {

std::string Seed(const std::string &name) {
  const char *src = getenv("RVX_TEST_SRCDIR");
  return rvxtest::TempDir::Read(std::string(src != nullptr ? src : "..") +
                                "/platform/engine/disks/fuzz/seeds/engine_disks_bootsector/" + name);
}

TEST(BootSector, FileSystemClusterAndLabel) {
  struct Case {
    const char *name;
    std::string sector;
    const char *fs;
    long cluster;
    const char *label;
  };
  std::string noSignature = Seed("ntfs.bin");
  noSignature[511] = 0;
  std::string noSectorSize = Seed("fat32.bin");
  noSectorSize[11] = noSectorSize[12] = 0;
  std::string zeroClusters = Seed("fat16.bin");
  zeroClusters[13] = 0;
  std::string shortRead = Seed("fat12.bin").substr(0, 200);
  // NTFS keeps large clusters as a negative power of two (0xF4: 2^12).
  auto ntfsCluster = [](uint8_t code) {
    std::string s = Seed("ntfs.bin");
    s[13] = static_cast<char>(code);
    return s;
  };
  Case cases[] = {
      {"ntfs", Seed("ntfs.bin"), "NTFS", 4096, ""},
      {"fat12", Seed("fat12.bin"), "FAT", 16384, "SRCVOL"},
      {"fat16", Seed("fat16.bin"), "FAT16", 2048, "SRCVOL"},
      {"fat32", Seed("fat32.bin"), "FAT32", 512, "SRCVOL"},
      // A FAT16 layout with more clusters than FAT16 can count.
      {"fat16 too many clusters", Seed("fat16-too-many-clusters.bin"), "RAW", 0, ""},
      {"no 55AA", noSignature, "RAW", 0, ""},
      {"no sector size", noSectorSize, "RAW", 0, ""},
      {"no sectors per cluster", zeroClusters, "RAW", 0, ""},
      {"short", shortRead, "RAW", 0, ""},
      {"ntfs 2^9 as a power", ntfsCluster(0xF7), "NTFS", 512, ""},
      {"ntfs 2 MiB, the largest", ntfsCluster(0xEB), "NTFS", 2 << 20, ""},
      {"ntfs 128 sectors", ntfsCluster(0x80), "NTFS", 128 * 512, ""},
      {"ntfs 2^22", ntfsCluster(0xEA), "RAW", 0, ""},
      // Powers of 64 and more: no cluster, not the shift's wrapped value.
      {"ntfs 2^85 (the seed)", Seed("ntfs-cluster-shift-85.bin"), "RAW", 0, ""},
      {"ntfs 2^64", ntfsCluster(0xC0), "RAW", 0, ""},
      {"ntfs 2^127", ntfsCluster(0x81), "RAW", 0, ""},
  };
  for (const Case &c : cases) {
    engine::DisksBootInfo info =
        engine::Disks_ParseBootSector(reinterpret_cast<const uint8_t *>(c.sector.data()), c.sector.size());
    EXPECT_EQ(info.fileSystem, c.fs) << c.name;
    EXPECT_EQ(info.clusterSize, c.cluster) << c.name;
    EXPECT_EQ(info.label, c.label) << c.name;
    if (info.fileSystem == "RAW") {
      EXPECT_EQ(info.totalSectors, 0u) << c.name;
    }
  }
  engine::DisksBootInfo ntfs = engine::Disks_ParseBootSector(
      reinterpret_cast<const uint8_t *>(Seed("ntfs.bin").data()), 512);
  EXPECT_EQ(ntfs.totalSectors, (40u << 20) / 512 - 1);  // mkntfs keeps the last sector for its copy
}

}  // namespace
