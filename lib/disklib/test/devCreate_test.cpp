// Raw device disks: drive names, drive facts, the partition list of a
// drive, fullDevice and partitionedDevice disks, and the check at open that
// finds a drive whose partitions changed.

#include "lib/disklib/devCreate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/devCreateTestUtil.h"
#include "lib/file/file.h"
#include "os/file.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/mbrdisk.h"

namespace {

using devtest::FakeDrive;

// 131072 = 64 x 64 x 32, the cylinders, heads and sectors that DeviceFacts expects to be derived
// from the image size alone.
constexpr uint64_t kDriveSectors = 131072;  // 64 MiB: 64 x 64 x 32 as a SCSI disk

// Only the exact-case prefix followed by digits is a drive name; a wrong case, no number, a
// trailing non-digit, a path tail, an 11-digit number, a bare name without the prefix and a null
// pointer are all rejected.
TEST(DevCreateName, PhysicalDriveNames) {
  struct Case {
    const char *name;
    bool drive;
  } cases[] = {
      {"\\\\.\\PhysicalDrive0", true},
      {"\\\\.\\PhysicalDrive12", true},
      {"\\\\.\\PHYSICALDRIVE1", false},  // case matters
      {"\\\\.\\physicaldrive1", false},
      {"\\\\.\\PhysicalDrive", false},
      {"\\\\.\\PhysicalDrive1x", false},
      {"\\\\.\\PhysicalDrive1/../etc", false},
      {"\\\\.\\PhysicalDrive99999999999", false},
      {"/dev/sda", false},
      {"PhysicalDrive0", false},
      {nullptr, false},
  };
  for (const Case &c : cases) {
    // The null case is printed as "(null)" so the failure message never streams a null pointer.
    EXPECT_EQ(DevCreate_IsPhysicalDrive(c.name), c.drive) << (c.name ? c.name : "(null)");
  }
}

TEST(DevCreateName, SettingNamesTheHostDevice) {
  std::string host;
  {
    // The setting lasts to the end of this block; drive 4 is refused even though 42 begins with 4,
    // so the whole number must match.
    rvxtest::ScopedEnv env("RVX_PHYSICAL_DRIVE_42", "/dev/loop7");
    EXPECT_TRUE(plat::PhysicalDriveHostPath("\\\\.\\PhysicalDrive42", &host));
    EXPECT_EQ(host, "/dev/loop7");
    EXPECT_FALSE(plat::PhysicalDriveHostPath("\\\\.\\PhysicalDrive4", &host));
  }
  // Only absolute paths: a relative one would depend on the current folder.
  rvxtest::ScopedEnv rel("RVX_PHYSICAL_DRIVE_42", "loop7");
  EXPECT_FALSE(plat::PhysicalDriveHostPath("\\\\.\\PhysicalDrive42", &host));
}

// Adds table builders and disk helpers to StartedLibrary, whose dir_, Open, Read and Write the
// tests use.
class DevCreateTest : public chaintest::StartedLibrary {
 protected:
  // The standard layout: NTFS 2048+4096 (active), Linux 8192+8192, an
  // extended container at 20480 whose table holds FAT32 at 22528+4096.
  static void StandardTables(const FakeDrive &d) {
    // Arguments are table sector, slot, type, start, count and boot flag; the logical entry's
    // start 2048 is relative to its table at 20480, giving the absolute 22528 that the list
    // reports.
    d.Entry(0, 0, 0x07, 2048, 4096, 0x80);
    d.Entry(0, 1, 0x83, 8192, 8192);
    d.Entry(0, 2, 0x05, 20480, 20480);
    d.Entry(20480, 0, 0x0b, 2048, 4096);
  }

  // Reports a result other than expect through EXPECT, then hands back whatever list came out,
  // nullptr when none.
  DevCreatePartitionList *List(const std::string &name, DiskLibError expect = DISKLIB_SUCCESS) {
    DevCreatePartitionList *list = nullptr;
    EXPECT_EQ(DevCreate_GetPartitionList(name.c_str(), &list), expect);
    return list;
  }

  // A partitionedDevice disk at path over d, exposing the partitions whose
  // flag is set.
  DiskLibError MakePartitioned(const FakeDrive &d, const std::string &path,
                               const std::vector<uint8_t> &exposed,
                               uint32_t adapter = DISK_ADAPTER_LSILOGIC) {
    DevCreatePartitionList *list = List(d.name());
    if (list == nullptr) return DISKLIB_INVAL;
    // Partitions past the end of exposed keep the list's own flag, 0 as PartitionListOfADrive
    // shows, and flags past numPartitions are ignored.
    for (uint32_t i = 0; i < list->numPartitions && i < exposed.size(); i++) {
      list->partitions[i].exposed = exposed[i];
    }
    DevCreatePartitionSelection selection{list};
    DiskLibCreateParams params{};
    params.adapterType = adapter;
    params.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
    params.fileName = path.c_str();
    params.partitions = &selection;
    DiskLibError err = DiskLib_Create(&params, nullptr, nullptr);
    // The list is freed whether or not Create succeeded.
    DevCreate_FreePartitionList(list);
    return err;
  }

  // The disk shows the drive's bytes over these sectors.
  void ExpectDriveBytes(DiskLibHandle *h, const FakeDrive &d, uint64_t first, uint64_t count) {
    std::string got;
    ASSERT_EQ(Read(h, first, count, &got), DISKLIB_SUCCESS);
    // The expected bytes are read from the image file directly, not through the disk.
    EXPECT_EQ(got, d.Get(first, count));
  }
  // A write of the disk's sector lands in the drive's sector; the data.
  std::string ExpectWriteReachesDrive(DiskLibHandle *h, const FakeDrive &d, uint64_t sector) {
    // Seed 7 differs from the seeds 0, 1 and 2 used for Pattern, so the check cannot pass on data
    // that was already on the drive.
    std::string data = rvxtest::SectorPattern(sector, 7);
    EXPECT_EQ(Write(h, sector, data), DISKLIB_SUCCESS);
    EXPECT_EQ(d.Get(sector, 1), data);
    return data;
  }

  // Opens with flags 0 and closes any handle at once, so only the open's result is left to
  // compare.
  DiskLibError OpenResult(const std::string &path) {
    DiskLibHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(path.c_str(), 0, nullptr, &h);
    if (h != nullptr) DiskLib_Close(h);
    return err;
  }
};

// ------------------------------------------------------------ device facts

TEST_F(DevCreateTest, DeviceFacts) {
  // The platform gives neither identity nor geometry, so capacity and geometry come from the file
  // size, as for a plain image.
  plat::PhysicalDriveTestFacts none;
  none.hasIdentity = false;
  none.hasGeometry = false;

  // Geometry only: the expected capacity is its product, 1000 x 255 x 63 = 16065000 sectors.
  plat::PhysicalDriveTestFacts scsi;
  scsi.hasGeometry = true;
  scsi.cylinders = 1000;
  scsi.heads = 255;
  scsi.sectors = 63;

  // Identity words 1, 3 and 6 give 16383 x 16 x 63 = 16515072 sectors, but with word 49's bit 9
  // set the capacity is the 20000000 of words 60-61, and the BIOS geometry keeps only 1024
  // cylinders.
  plat::PhysicalDriveTestFacts ideLba;  // LBA count above the geometry's
  ideLba.hasIdentity = true;
  ideLba.identity[1] = 16383;
  ideLba.identity[3] = 16;
  ideLba.identity[6] = 63;
  ideLba.identity[49] = 1u << 9;
  ideLba.identity[60] = 0x2D00;  // 20000000 = 0x01312D00
  ideLba.identity[61] = 0x0131;
  ideLba.hasGeometry = true;
  ideLba.cylinders = 16383;
  ideLba.heads = 16;
  ideLba.sectors = 63;

  plat::PhysicalDriveTestFacts ideChs = ideLba;  // no LBA: words 1 x 3 x 6
  // Without the LBA bit the capacity is 1100 x 16 x 63 = 1108800 from the geometry, the larger of
  // that and 1000 x 16 x 63 = 1008000 from the words, while the physical geometry still follows
  // the words.
  ideChs.identity[49] = 0;
  ideChs.identity[1] = 1000;
  ideChs.cylinders = 1100;  // the geometry's count is the larger

  struct Case {
    const char *what;
    const plat::PhysicalDriveTestFacts *facts;  // nullptr: what the file says
    uint64_t capacity;
    DiskGeometry phys;
    DiskGeometry bios;
    uint8_t ide;
  } cases[] = {
      {"image file: geometry from its size", nullptr, kDriveSectors, {64, 64, 32}, {64, 64, 32}, 0},
      {"no answers: geometry from the size", &none, kDriveSectors, {64, 64, 32}, {64, 64, 32}, 0},
      {"SCSI drive", &scsi, 1000ull * 255 * 63, {1000, 255, 63}, {1000, 255, 63}, 0},
      {"IDE drive with LBA", &ideLba, 20000000, {16383, 16, 63}, {1024, 16, 63}, 1},
      {"IDE drive without LBA", &ideChs, 1100ull * 16 * 63, {1000, 16, 63}, {1024, 16, 63}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case recreates drive 71's image; facts are installed only when the case has some.
    FakeDrive d(71, dir_.File("drive71"), kDriveSectors);
    if (c.facts != nullptr) d.SetFacts(*c.facts);
    rvxtest::LogCapture log;
    uint64_t capacity = 0;
    DiskGeometry phys{};
    DiskGeometry bios{};
    // Starting at 9 means a call that never writes ide fails against both 0 and 1.
    uint8_t ide = 9;
    ASSERT_EQ(DevCreate_GetDeviceFacts(d.name().c_str(), &capacity, &phys, &bios, &ide),
              DISKLIB_SUCCESS);
    EXPECT_EQ(capacity, c.capacity);
    EXPECT_EQ(phys.cylinders, c.phys.cylinders);
    EXPECT_EQ(phys.heads, c.phys.heads);
    EXPECT_EQ(phys.sectors, c.phys.sectors);
    EXPECT_EQ(bios.cylinders, c.bios.cylinders);
    EXPECT_EQ(bios.heads, c.bios.heads);
    EXPECT_EQ(bios.sectors, c.bios.sectors);
    EXPECT_EQ(ide, c.ide);
    // The facts log line names the drive and its capacity, and its adapter tag must agree with the
    // ide flag.
    EXPECT_TRUE(log.Contains("DISKLIB-DEVCRW: Facts for \\\\.\\PhysicalDrive71: Cap=" +
                             std::to_string(c.capacity)));
    EXPECT_TRUE(log.Contains(c.ide ? "Adap=IDE" : "Adap=SCSI"));
  }
}

TEST_F(DevCreateTest, DeviceFactsFailures) {
  rvxtest::LogCapture log;
  uint64_t capacity = 0;
  DiskGeometry phys{};
  DiskGeometry bios{};
  uint8_t ide = 0;
  EXPECT_EQ(DevCreate_GetDeviceFacts("/dev/sda", &capacity, &phys, &bios, &ide),
            DISKLIB_INVALIDDEVICE);
  EXPECT_TRUE(log.Contains("DISKLIB-DEVCRW: '/dev/sda' does not appear to be a valid device."));
  // A drive whose device is missing.
  rvxtest::ScopedEnv env("RVX_PHYSICAL_DRIVE_73", dir_.File("missing").c_str());
  // The setting names a path that was never created, so the drive name resolves but no device
  // opens; only the code part of the result is compared.
  EXPECT_EQ(DiskLib_ErrCode(DevCreate_GetDeviceFacts("\\\\.\\PhysicalDrive73", &capacity, &phys,
                                                     &bios, &ide)),
            DISKLIB_FILENOTFOUND);
  // An empty device has no geometry at all.
  FakeDrive empty(74, dir_.File("drive74"), 0);
  EXPECT_NE(DevCreate_GetDeviceFacts(empty.name().c_str(), &capacity, &phys, &bios, &ide),
            DISKLIB_SUCCESS);
  EXPECT_TRUE(log.Contains("DISKLIB-DEVCRW: Unabled to get geometry of disk."));
}

// ----------------------------------------------------------- partition list

TEST_F(DevCreateTest, PartitionListOfADrive) {
  FakeDrive d(71, dir_.File("drive71"), kDriveSectors);
  StandardTables(d);
  rvxtest::LogCapture log;
  DevCreatePartitionList *list = List(d.name());
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->deviceName, d.name().c_str());
  // The drive's name is copied into both the list and its info.
  EXPECT_STREQ(list->info.deviceName, d.name().c_str());
  EXPECT_EQ(list->info.capacity, kDriveSectors);
  // The extended container is a table, not a partition; its logical
  // partition is listed.
  ASSERT_EQ(list->info.numTables, 2u);
  EXPECT_EQ(list->info.tables[0], 0u);
  EXPECT_EQ(list->info.tables[1], 20480u);
  ASSERT_EQ(list->numPartitions, 3u);
  struct Want {
    uint64_t start, count;
    const char *type;
  } want[] = {{2048, 4096, "HPFS/NTFS"}, {8192, 8192, "Linux"}, {22528, 4096, "Win95 FAT32"}};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(list->partitions[i].start, want[i].start);
    EXPECT_EQ(list->partitions[i].count, want[i].count);
    EXPECT_STREQ(list->partitions[i].typeName, want[i].type);
    // A fresh list exposes nothing, and every partition points back at its table entry.
    EXPECT_EQ(list->partitions[i].exposed, 0);
    EXPECT_NE(list->partitions[i].entry, nullptr);
  }
  EXPECT_TRUE(log.Contains("DEVCREAT: PartitionTables : 2"));
  EXPECT_TRUE(log.Contains("DEVCREAT: At 20480"));
  DevCreate_FreePartitionList(list);
  // Freeing nullptr is accepted.
  DevCreate_FreePartitionList(nullptr);

  // A name that is not a drive yields no list, plus two log lines, one from the device check and
  // one from the list call.
  EXPECT_EQ(List("/dev/sda", DISKLIB_INVALIDDEVICE), nullptr);
  EXPECT_TRUE(log.Contains("DEVCREAT: '/dev/sda' does not appear to be a device"));
  EXPECT_TRUE(log.Contains("DEVCREAT: Failed to get partition list of '/dev/sda'"));
}

// Tables read through a reader, hostile ones included.
TEST(DevCreateTables, HostileAndOddTables) {
  using rvxtest::MbrDisk;
  // Each case builds an MbrDisk in memory and gives the expected result, the partition count on
  // success and one log line that must appear.
  struct Case {
    const char *what;
    uint64_t sectors;
    std::function<void(MbrDisk &)> build;
    DiskLibError result;
    uint32_t partitions;
    const char *logLine;
  } cases[] = {
      {"no signature", 4096, [](MbrDisk &d) { d.Sector(0)[510] = 0; }, DISKLIB_INVALIDDEVICE, 0,
       "DEVCREAT: Unable to read partitions from device"},
      {"active flag 0x81", 4096,
       [](MbrDisk &d) {
         d.SetEntry(0, 0, 0x07, 63, 100, 0x80);
         // A boot flag of 0x81 fails the whole read with no partitions, even though slot 0's 0x80
         // is valid.
         d.SetEntry(0, 1, 0x07, 200, 100, 0x81);
       },
       DISKLIB_INVALIDPARTITIONTABLE, 0, "Invalid active flag"},
      {"entry beyond the disk", 4096, [](MbrDisk &d) { d.SetEntry(0, 0, 0x07, 4000, 200); },
       DISKLIB_INVALIDDEVICE, 0, "DEVCREAT: Unable to read partitions from device"},
      {"zero size and start 0 are skipped", 4096,
       [](MbrDisk &d) {
         // A zero count and a zero start are each skipped with a log line; only slot 2 is listed.
         d.SetEntry(0, 0, 0x07, 100, 0);
         d.SetEntry(0, 1, 0x07, 0, 50);
         d.SetEntry(0, 2, 0x83, 200, 100);
       },
       DISKLIB_SUCCESS, 1, "DEVCREAT: Zero size partition encountered. Skipping."},
      {"start 0 logged", 4096,
       [](MbrDisk &d) {
         // With its only entry skipped the read still succeeds, with zero partitions.
         d.SetEntry(0, 1, 0x07, 0, 50);
       },
       DISKLIB_SUCCESS, 0, "DEVCREAT: Start sector 0 partition encountered. Skipping."},
      // 2^32 sectors and more: the entries' 32-bit fields are not checked
      // against the capacity (this one ends beyond 2^32).
      {"huge drive", 0x200000000ull,
       [](MbrDisk &d) { d.SetEntry(0, 0, 0x07, 0xFFFFF000u, 0x100000u); }, DISKLIB_SUCCESS, 1,
       "DEVCREAT: PartitionTables : 1"},
      {"BSD slices are skipped, the container is listed", 65536,
       [](MbrDisk &d) {
         // The 0xA5 entry spans 4096..12287; its two slice entries, at label offsets 148 and 164,
         // each with count, start and fs type, lie inside that span, and both are skipped while
         // the 0xA5 entry itself is listed.
         d.SetEntry(0, 0, 0xA5, 4096, 8192);
         uint8_t *label = d.Sector(4097);
         MbrDisk::PutLe32(label, 0x82564557);
         MbrDisk::PutLe32(label + 132, 0x82564557);
         label[138] = 2;
         MbrDisk::PutLe32(label + 148, 1000);      // count
         MbrDisk::PutLe32(label + 148 + 4, 4200);  // start
         label[148 + 12] = 7;                      // fs type
         MbrDisk::PutLe32(label + 164, 2000);
         MbrDisk::PutLe32(label + 164 + 4, 6000);
         label[164 + 12] = 7;
       },
       DISKLIB_SUCCESS, 1, "DEVCREAT: Non-BIOS partition type encountered. Skipping."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MbrDisk disk(c.sectors);
    // Sign(0) signs sector 0 before build runs, so the "no signature" case has to clear byte 510
    // itself.
    disk.Sign(0);
    c.build(disk);
    rvxtest::LogCapture log;
    // Nothing probes a drive here, so capacity is set by hand and MbrDisk::Read is passed as the
    // reader with the disk as its context.
    DevCreatePartitionList list{};
    list.info.capacity = c.sectors;
    DiskLibError err = DevCreateReadPartitionTables(&list, &list.info, &MbrDisk::Read, &disk);
    EXPECT_EQ(err, c.result);
    EXPECT_TRUE(log.Contains(c.logLine));
    // After a success partitionList is set even when no partition was kept; after a failure both
    // list pointers stay null.
    if (DiskLib_IsSuccess(err)) {
      EXPECT_EQ(list.numPartitions, c.partitions);
      EXPECT_NE(list.info.partitionList, nullptr);
    } else {
      EXPECT_EQ(list.info.partitionList, nullptr);
      EXPECT_EQ(list.partitions, nullptr);
    }
    // What a successful read handed over is freed the same way as a list.
    free(list.info.tables);
    Partition_Free(list.info.partitionList);
    for (uint32_t i = 0; i < list.numPartitions; i++) free(list.partitions[i].typeName);
    free(list.partitions);
  }
}

// ---------------------------------------------------------- fullDevice disks

TEST_F(DevCreateTest, FullDeviceDiskReadsAndWritesTheDrive) {
  FakeDrive d(71, dir_.File("drive71"), kDriveSectors);
  // Patterns at both ends of the drive check that the disk maps the first and the last sectors
  // alike.
  d.Pattern(0, 64);
  d.Pattern(kDriveSectors - 8, 8);
  std::string path = dir_.File("full.vmdk");
  DiskLibCreateParams params{};
  params.adapterType = DISK_ADAPTER_LSILOGIC;
  params.createType = DISKLIB_CREATETYPE_FULL_DEVICE;
  params.fileName = path.c_str();
  std::string name = d.name();
  // The name is kept in a local so its c_str stays valid through Create.
  params.devicePath = name.c_str();
  ASSERT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_SUCCESS);

  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  ExpectDriveBytes(h, d, 0, 64);
  ExpectDriveBytes(h, d, kDriveSectors - 8, 8);
  std::string data = ExpectWriteReachesDrive(h, d, 100);

  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->capacity, kDriveSectors);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_FULL_DEVICE);
  EXPECT_STREQ(info->deviceName, name.c_str());
  // A fullDevice disk carries no partition list in its info.
  EXPECT_EQ(info->partitions, nullptr);
  DiskLib_FreeInfo(info);
  char *value = nullptr;
  ASSERT_EQ(DiskLib_DBGet(h, "geometry.biosCylinders", &value), DISKLIB_SUCCESS);
  // 64 matches the 64 x 64 x 32 geometry derived from the image size.
  EXPECT_STREQ(value, "64");
  free(value);
  DiskLib_Close(h);

  // Deleting the disk leaves the drive alone.
  ASSERT_EQ(DiskLib_Unlink(path.c_str(), nullptr), DISKLIB_SUCCESS);
  EXPECT_FALSE(File_Exists(path.c_str()));
  EXPECT_EQ(d.Get(100, 1), data);
}

TEST_F(DevCreateTest, FullDeviceLimits) {
  // 262144 x 256 x 64 = 2^32; the log shows this equal to the maximum, and it is still refused.
  plat::PhysicalDriveTestFacts twoTb;  // exactly 2^32 sectors
  twoTb.hasGeometry = true;
  twoTb.cylinders = 262144;
  twoTb.heads = 256;
  twoTb.sectors = 64;
  plat::PhysicalDriveTestFacts justBelow = twoTb;  // 2^32 - 1 = 65537 x 255 x 257
  justBelow.cylinders = 65537;
  justBelow.heads = 255;
  justBelow.sectors = 257;
  // An IDE drive of 130 x 16 x 63 whose identity words and geometry agree.
  plat::PhysicalDriveTestFacts ide;
  ide.hasIdentity = true;
  ide.identity[1] = 130;
  ide.identity[3] = 16;
  ide.identity[6] = 63;
  ide.hasGeometry = true;
  ide.cylinders = 130;
  ide.heads = 16;
  ide.sectors = 63;
  struct Case {
    const char *what;
    const plat::PhysicalDriveTestFacts *facts;
    uint32_t adapter;
    DiskLibError result;
    const char *logLine;
  } cases[] = {
      {"2 TB", &twoTb, DISK_ADAPTER_LSILOGIC, DISKLIB_RAWTOOBIG,
       "DISKLIB-LIB   : Full device disk too big (4294967296, max: 4294967296)"},
      {"one sector less", &justBelow, DISK_ADAPTER_LSILOGIC, DISKLIB_SUCCESS, "Adap=SCSI"},
      {"ide adapter on a SCSI drive", nullptr, DISK_ADAPTER_IDE, DISKLIB_INVALIDDEVICE,
       "DISKLIB-LIB   : Mismatched adapter type (1 vs 0)"},
      {"SCSI adapter on an IDE drive", &ide, DISK_ADAPTER_BUSLOGIC, DISKLIB_INVALIDDEVICE,
       "DISKLIB-LIB   : Mismatched adapter type (2 vs 1)"},
      {"ide adapter on an IDE drive", &ide, DISK_ADAPTER_IDE, DISKLIB_SUCCESS, "Adap=IDE"},
  };
  // n gives every case its own image and descriptor names.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // As large as the drive says it is (sparse).
    uint64_t sectors = c.facts != nullptr && c.facts->hasGeometry
                           ? c.facts->cylinders * c.facts->heads * c.facts->sectors
                           : kDriveSectors;
    // For the 2 TB case this is a sparse 2 TiB image.
    FakeDrive d(71, dir_.File("drive" + std::to_string(n)), sectors);
    if (c.facts != nullptr) d.SetFacts(*c.facts);
    std::string path = dir_.File("full" + std::to_string(n++) + ".vmdk");
    std::string name = d.name();
    DiskLibCreateParams params{};
    params.adapterType = c.adapter;
    params.createType = DISKLIB_CREATETYPE_FULL_DEVICE;
    params.fileName = path.c_str();
    params.devicePath = name.c_str();
    rvxtest::LogCapture log;
    EXPECT_EQ(DiskLib_Create(&params, nullptr, nullptr), c.result);
    EXPECT_TRUE(log.Contains(c.logLine));
    // The descriptor exists exactly when Create succeeded.
    EXPECT_EQ(File_Exists(path.c_str()), DiskLib_IsSuccess(c.result));
  }
  DiskLibCreateParams none{};
  none.adapterType = DISK_ADAPTER_LSILOGIC;
  none.createType = DISKLIB_CREATETYPE_FULL_DEVICE;
  std::string path = dir_.File("none.vmdk");
  none.fileName = path.c_str();
  // Without devicePath Create fails as invalid; with a name that is not a drive, as an invalid
  // device.
  EXPECT_EQ(DiskLib_Create(&none, nullptr, nullptr), DISKLIB_INVAL);
  none.devicePath = "/dev/sda";
  EXPECT_EQ(DiskLib_Create(&none, nullptr, nullptr), DISKLIB_INVALIDDEVICE);
}

// --------------------------------------------------- partitionedDevice disks

TEST_F(DevCreateTest, PartitionedDiskShowsExposedPartitionsOnly) {
  FakeDrive d(71, dir_.File("drive71"), kDriveSectors);
  StandardTables(d);
  // Each partition gets a different seed, so data read from one cannot pass for another's.
  d.Pattern(2048, 4096);
  d.Pattern(8192, 8192, 1);
  d.Pattern(22528, 4096, 2);
  std::string mbr = d.Get(0, 1);
  std::string path = dir_.File("part.vmdk");
  ASSERT_EQ(MakePartitioned(d, path, {1, 0, 1}), DISKLIB_SUCCESS);
  std::string ptFile = dir_.File("part-pt.vmdk");
  ASSERT_TRUE(File_IsFile(ptFile.c_str()));
  // The table file is named after the disk with -pt added and holds 2 x 63 sectors, 64512 bytes.
  EXPECT_EQ(File_GetSize(ptFile.c_str()), 2 * 63 * 512);

  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  ExpectDriveBytes(h, d, 2048, 4096);
  ExpectDriveBytes(h, d, 22528, 4096);
  std::string got;
  // The hidden partition and the gaps read as zeros.
  ASSERT_EQ(Read(h, 8192, 8192, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, std::string(8192 * 512, '\0'));
  // Sector 6144 lies just past the NTFS partition's last sector, 6143, in a gap.
  ASSERT_EQ(Read(h, 6144, 1, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, std::string(512, '\0'));
  // The disk's table marks the hidden partition hidden; the drive's keeps it.
  ASSERT_EQ(Read(h, 0, 1, &got), DISKLIB_SUCCESS);
  std::string hidden = mbr;
  // Byte 446 + 16 + 4 is slot 1's type byte; only the hidden Linux entry is changed to 0x2D.
  hidden[446 + 16 + 4] = 0x2D;
  EXPECT_EQ(got, hidden);
  EXPECT_EQ(d.Get(0, 1), mbr);
  // The extended table at 20480 is shown unchanged, since its logical partition is exposed.
  ExpectDriveBytes(h, d, 20480, 1);  // an extended table, unchanged
  // Sector 3000 lies inside the exposed NTFS partition.
  std::string data = ExpectWriteReachesDrive(h, d, 3000);

  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_PARTITIONED_DEVICE);
  EXPECT_STREQ(info->deviceName, d.name().c_str());
  ASSERT_NE(info->partitions, nullptr);
  ASSERT_EQ(info->partitions->numPartitions, 3u);
  EXPECT_EQ(info->partitions->partitions[0].exposed, 1);
  EXPECT_EQ(info->partitions->partitions[1].exposed, 0);
  EXPECT_EQ(info->partitions->partitions[2].exposed, 1);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);

  // Deleting the disk takes its table file, not the drive's data.
  ASSERT_EQ(DiskLib_Unlink(path.c_str(), nullptr), DISKLIB_SUCCESS);
  EXPECT_FALSE(File_Exists(path.c_str()));
  EXPECT_FALSE(File_Exists(ptFile.c_str()));
  EXPECT_EQ(d.Get(3000, 1), data);
}

// Each case builds a fresh drive and a disk exposing NTFS and FAT32, then changes the drive's
// tables before opening.
TEST_F(DevCreateTest, OpenChecksTheDrivesPartitions) {
  struct Case {
    const char *what;
    std::function<void(const FakeDrive &)> change;
    DiskLibError result;
    const char *logLine;
  } cases[] = {
      {"unchanged", [](const FakeDrive &) {}, DISKLIB_SUCCESS, "DEVCREAT: Found a device"},
      {"hidden partition changed its type",
       [](const FakeDrive &d) { d.Entry(0, 1, 0x0c, 8192, 8192); }, DISKLIB_SUCCESS,
       "DEVCREAT: Found a device"},
      {"one more partition", [](const FakeDrive &d) { d.Entry(0, 3, 0x0c, 50000, 1000); },
       DISKLIB_PARTMISMATCH, "DEVCREAT: num Partition mismatch!"},
      {"exposed partition shrank", [](const FakeDrive &d) { d.Entry(0, 0, 0x07, 2048, 4000, 0x80); },
       DISKLIB_PARTMISMATCH, "DEVCREAT: Partition start or size mismatch"},
      {"exposed partition changed its type",
       [](const FakeDrive &d) { d.Entry(0, 0, 0x0c, 2048, 4096, 0x80); }, DISKLIB_PARTMISMATCH,
       "DEVCREAT: Partition type mismatch"},
      {"logical partition changed its type",
       [](const FakeDrive &d) { d.Entry(20480, 0, 0x83, 2048, 4096); }, DISKLIB_PARTMISMATCH,
       "DEVCREAT: Partition type mismatch"},
      {"tables gone", [](const FakeDrive &d) { d.Put(510, "\0\0", 2); }, DISKLIB_INVALIDDEVICE,
       "DEVCREAT: Unable to read partitions from device"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeDrive d(71, dir_.File("drive" + std::to_string(n)), kDriveSectors);
    StandardTables(d);
    std::string path = dir_.File("p" + std::to_string(n++) + ".vmdk");
    ASSERT_EQ(MakePartitioned(d, path, {1, 0, 1}), DISKLIB_SUCCESS);
    c.change(d);
    rvxtest::LogCapture log;
    EXPECT_EQ(OpenResult(path), c.result);
    EXPECT_TRUE(log.Contains(c.logLine));
    if (DiskLib_IsFailure(c.result)) {
      // Every failing open also logs the sanity check line.
      EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Sanity check failed!"));
    }
    // Only an open for I/O checks: deleting the disk still works.
    EXPECT_EQ(DiskLib_Unlink(path.c_str(), nullptr), DISKLIB_SUCCESS);
  }
}

TEST_F(DevCreateTest, PartitionedDiskWithoutADrive) {
  // A partitioned-device descriptor whose extents name no drive.
  rvxtest::DescriptorText text;
  // A single zero extent of 4096 sectors with no file gives the disk no drive to read tables from.
  text.CreateType("partitionedDevice").Extent("RW", 4096, "ZERO", "");
  std::string path = dir_.Write("nodrive.vmdk", text.Text());
  rvxtest::LogCapture log;
  EXPECT_EQ(OpenResult(path), DISKLIB_PARTMISMATCH);
  EXPECT_TRUE(log.Contains(
      "DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate."));
  // The information of such a disk fails the same way.
  DiskLibHandle *h = Open(path, DISKLIB_OPEN_METADATA_ONLY);
  ASSERT_NE(h, nullptr);
  DiskLibInfo *info = nullptr;
  EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_PARTMISMATCH);
  EXPECT_EQ(info, nullptr);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Failed to get partition list"));
  DiskLib_Close(h);

  // Extents that end before the drive's first partition.
  FakeDrive d(71, dir_.File("drive71"), kDriveSectors);
  StandardTables(d);
  rvxtest::DescriptorText shortText;
  // A flat extent over sectors 0..2047 of the drive ends just before NTFS starts at 2048, so it
  // matches no partition.
  shortText.CreateType("partitionedDevice").Extent("RW", 2048, "FLAT", "\"" + d.name() + "\" 0");
  path = dir_.Write("short.vmdk", shortText.Text());
  h = Open(path, DISKLIB_OPEN_METADATA_ONLY);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_PARTMISMATCH);
  EXPECT_TRUE(log.Contains("DEVCREAT: Partition mismatch!"));
  DiskLib_Close(h);
}

TEST_F(DevCreateTest, PartitionTableFile) {
  FakeDrive d(71, dir_.File("drive71"), kDriveSectors);
  StandardTables(d);
  // A file of the table file's name is never overwritten.
  std::string ptFile = dir_.Write("taken-pt.vmdk", "precious");
  std::string path = dir_.File("taken.vmdk");
  rvxtest::LogCapture log;
  EXPECT_EQ(DiskLib_ErrCode(MakePartitioned(d, path, {1, 1, 1})), DISKLIB_FILEEXISTS);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Couldn't create partition table backing file."));
  EXPECT_EQ(rvxtest::TempDir::Read(ptFile), "precious");
  // The descriptor is not created either.
  EXPECT_FALSE(File_Exists(path.c_str()));

  // A failing table write, or a disk that can't be finished after the
  // table file was made, leaves neither file behind.
  struct Failure {
    const char *base;
    const char *failing;  // the path the fault applies to
    plat::IoOp op;
    const char *logLine;  // nullptr: any
  } failures[] = {
      {"short", "short-pt.vmdk", plat::IoOp::kWrite,
       "DISKLIB-LIB   : Failed to write partition table."},
      {"late", "late.vmdk", plat::IoOp::kRename, nullptr},
  };
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.base);
    path = dir_.File(std::string(f.base) + ".vmdk");
    {
      // Faults hit one path only: every write to short-pt.vmdk, or the rename that involves
      // late.vmdk; they stop when io leaves the block.
      rvxtest::FaultyIO io;
      io.OnlyPaths(f.failing);
      io.FailAll(f.op, ENOSPC);
      EXPECT_NE(MakePartitioned(d, path, {1, 1, 1}), DISKLIB_SUCCESS);
    }
    if (f.logLine != nullptr) {
      EXPECT_TRUE(log.Contains(f.logLine));
    }
    // After either fault neither the table file nor the descriptor is left.
    EXPECT_FALSE(File_Exists(dir_.File(std::string(f.base) + "-pt.vmdk").c_str()));
    EXPECT_FALSE(File_Exists(path.c_str()));
  }
  // Nothing but the drive and the file that took the table's name.
  std::vector<std::string> names;
  // Expected: drive71's image and taken-pt.vmdk; anything left by the failures would raise the
  // count.
  ASSERT_TRUE(plat::FsListDir(dir_.path().c_str(), &names));
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(DevCreateTest, PartitionedSelectionChecks) {
  DiskLibCreateParams params{};
  params.adapterType = DISK_ADAPTER_LSILOGIC;
  params.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
  std::string path = dir_.File("sel.vmdk");
  params.fileName = path.c_str();
  EXPECT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_INVAL);  // no selection
  DevCreatePartitionSelection empty{nullptr};
  params.partitions = &empty;
  // A selection without a list is rejected just like no selection at all.
  EXPECT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_INVAL);  // no device list

  FakeDrive d(71, dir_.File("drive71"), kDriveSectors);
  StandardTables(d);
  DevCreatePartitionList *list = List(d.name());
  ASSERT_NE(list, nullptr);
  DevCreatePartitionSelection selection{list};
  params.partitions = &selection;
  rvxtest::LogCapture log;
  // Create checks the list's own capacity: 2^32 sectors is refused like the fullDevice limit.
  list->info.capacity = 0x100000000ull;
  EXPECT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_RAWTOOBIG);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Partitioned device disk too big (4294967296, max: "
                           "4294967296)"));
  list->info.capacity = kDriveSectors;
  params.adapterType = DISK_ADAPTER_IDE;
  // An IDE adapter over this drive, which has no IDE facts, is refused.
  EXPECT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_INVALIDDEVICE);
  params.adapterType = DISK_ADAPTER_LSILOGIC;
  // Partitions that overlap would map sectors twice.
  list->partitions[1].start = 4096;
  EXPECT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_INVAL);
  list->partitions[1].start = 8192;
  // FAT32 from 22528 with 131072 sectors runs past the drive's end.
  list->partitions[2].count = kDriveSectors;  // beyond the drive
  EXPECT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_INVAL);
  // None of these refusals leaves a descriptor or a table file.
  EXPECT_FALSE(File_Exists(path.c_str()));
  EXPECT_FALSE(File_Exists(dir_.File("sel-pt.vmdk").c_str()));
  DevCreate_FreePartitionList(list);
}

}  // namespace
