/*
 * Tests Volume_GetInfo and its helpers against a fake host built from files. FakeHost writes a
 * mount table whose second entry carries the device number of a real folder it creates, so a query
 * on that folder resolves to the chosen source and file-system type. It also lays out sysfs-style
 * block-device entries and udev name links, and points the library at these trees for as long as
 * it lives. Query passes every field of Info, and the fields start at sentinel values so unwritten
 * outputs stand out. Separate tests cover the error-text builder and the parser for DOS device
 * targets.
 */
#include "lib/misc/volumeInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "os/error.h"
#include "os/volume.h"
#include "os/volumeDevice.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using rvxtest::TempDir;

namespace {

// A host made of files: the test folder's volume is mounted (in a fake
// mount table) from source with type fsType, and a fake sysfs and /dev
// describe the block devices.
class FakeHost {
 public:
  // The folder's real st_dev becomes the major:minor field of the mount entry, so the lookup can
  // match it. The first entry, on another device (8:99), shows that the query picks the matching
  // entry rather than the first one.
  FakeHost(const std::string &source, const std::string &fsType) {
    volume_ = dir_.File("vol");
    mkdir(volume_.c_str(), 0755);
    struct stat st;
    stat(volume_.c_str(), &st);
    dev_ = st.st_dev;
    std::string devno = std::to_string(major(dev_)) + ":" + std::to_string(minor(dev_));
    mounts_ = dir_.Write("mountinfo", "1 0 8:99 / / rw - ext4 /dev/other rw\n"
                                      "2 1 " + devno + " / " + volume_ + " rw - " + fsType + " " +
                                          source + " rw\n");
    Mkdirs("sys/dev/block");
    Mkdirs("sys/class/block");
    Mkdirs("dev/disk/by-label");
    Mkdirs("dev/disk/by-uuid");
    // Both overrides are global and the destructor resets them to nullptr, so only one FakeHost
    // should be alive at a time.
    plat::SetMountTableForTest(mounts_.c_str());
    plat::SetVolumeDeviceRootsForTest(dir_.File("sys").c_str(), dir_.File("dev").c_str());
  }
  ~FakeHost() {
    plat::SetMountTableForTest(nullptr);
    plat::SetVolumeDeviceRootsForTest(nullptr, nullptr);
  }

  // A disk with sectors (512-byte units) and, when partition > 0, its
  // partition; the volume's device number leads to the last one added.
  void AddDisk(const std::string &disk, uint64_t sectors, int partition = 0, uint64_t partSectors = 0,
               bool removable = false) {
    // The size file counts 512-byte sectors. A partition's directory sits inside its disk's
    // directory, and its `start` is 2048.
    std::string base = "sys/devices/" + disk;
    Mkdirs(base);
    dir_.Write(base + "/size", std::to_string(sectors) + "\n");
    dir_.Write(base + "/removable", removable ? "1\n" : "0\n");
    Link("../../devices/" + disk, "sys/class/block/" + disk);
    std::string volumeEntry = "devices/" + disk;
    if (partition > 0) {
      std::string part = disk + std::to_string(partition);
      Mkdirs(base + "/" + part);
      dir_.Write(base + "/" + part + "/partition", std::to_string(partition) + "\n");
      dir_.Write(base + "/" + part + "/start", "2048\n");
      dir_.Write(base + "/" + part + "/size", std::to_string(partSectors) + "\n");
      Link("../../devices/" + disk + "/" + part, "sys/class/block/" + part);
      volumeEntry += "/" + part;
    }
    // Any earlier sys/dev/block link for the volume's device number is removed first, so the last
    // AddDisk decides which disk or partition the volume resolves to. When the device's major
    // number is 0, no such link is made.
    if (major(dev_) != 0) {
      std::string devno = std::to_string(major(dev_)) + ":" + std::to_string(minor(dev_));
      unlink(dir_.File("sys/dev/block/" + devno).c_str());
      Link("../../" + volumeEntry, "sys/dev/block/" + devno);
    }
  }

  // udev's names for device.
  void AddUdevNames(const std::string &device, const std::string &label, const std::string &uuid) {
    // The links are relative: from dev/disk/by-label, "../../sda1" reaches dev/sda1.
    dir_.Write("dev/" + device, "");
    if (!label.empty()) Link("../../" + device, "dev/disk/by-label/" + label);
    if (!uuid.empty()) Link("../../" + device, "dev/disk/by-uuid/" + uuid);
  }

  const std::string &volume() const { return volume_; }

 private:
  // Creates every prefix of `rel` in turn. For "sys/dev/block" the slashes are found at 3 and 7,
  // then npos, which gives "sys", "sys/dev" and finally the whole path; mkdir failures on folders
  // that already exist are ignored.
  void Mkdirs(const std::string &rel) {
    std::string p = dir_.path();
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = rel.find('/', pos + 1);
      p = dir_.path() + "/" + rel.substr(0, pos);
      mkdir(p.c_str(), 0755);
    }
  }
  void Link(const std::string &target, const std::string &rel) {
    // The ASSERT returns only from Link, so a failure is recorded but the calling test keeps
    // running.
    ASSERT_EQ(symlink(target.c_str(), dir_.File(rel).c_str()), 0) << rel;
  }

  TempDir dir_;
  std::string volume_, mounts_;
  dev_t dev_ = 0;
};

// The label buffer holds 16 bytes, and UnreadableFileSystemIsNoFailure relies on that size.
struct Info {
  uint32_t rc = 0;
  int32_t disk = -7, partition = -7, sizeMB = -7;
  bool onDisk = false;
  uint32_t serial = 7, flags = 7;
  char fsName[32] = "x";
  char label[16] = "x";
  char *error = nullptr;
  ~Info() { free(error); }
};

void Query(const std::string &name, Info *info) {
  info->rc = Volume_GetInfo(name.c_str(), &info->disk, &info->partition, &info->onDisk, &info->serial,
                            &info->flags, info->fsName, sizeof info->fsName, info->label, sizeof info->label,
                            &info->sizeMB, &info->error);
}

struct DeviceCase {
  const char *name;
  const char *source;
  // -1 means any size is accepted as long as it is positive.
  int layout;  // 0 partition of sda, 1 whole disk sdb, 2 no block device
  bool driveSetting;
  int32_t disk, partition;
  bool onDisk;
  int32_t sizeMB;  // -1: the file system's total, whatever it is
};

class VolumeInfoDevices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(VolumeInfoDevices, NumbersSizeAndDiskDevice) {
  const DeviceCase &c = GetParam();
  FakeHost host(c.source, "ext4");
  // sda has 8388608 sectors (4 GiB) and its partition 1 has 2048000 sectors; sdb is 4194304
  // sectors, which is 2048 MiB.
  if (c.layout == 0) host.AddDisk("sda", 8388608, 1, 2048000);
  if (c.layout == 1) host.AddDisk("sdb", 4194304);
  // Without drive settings, the disk number comes out as -1 while the partition is still found
  // (PartitionOfAnUnnamedDisk).
  rvxtest::ScopedEnv drive2("RVX_PHYSICAL_DRIVE_2", c.driveSetting ? "/dev/sda" : nullptr);
  rvxtest::ScopedEnv drive3("RVX_PHYSICAL_DRIVE_3", c.driveSetting ? "/dev/sdb" : nullptr);
  Info info;
  Query(host.volume() + "/", &info);
  ASSERT_EQ(info.rc, 0u) << info.error;
  EXPECT_EQ(info.error, nullptr);
  EXPECT_EQ(info.disk, c.disk);
  EXPECT_EQ(info.partition, c.partition);
  EXPECT_EQ(info.onDisk, c.onDisk);
  if (c.sizeMB >= 0) {
    EXPECT_EQ(info.sizeMB, c.sizeMB);
  } else {
    EXPECT_GT(info.sizeMB, 0);
  }
  EXPECT_STREQ(info.fsName, "ext4");
  // ext4 always reports exactly these two flags.
  EXPECT_EQ(info.flags, kVolumeCaseSensitiveSearch | kVolumeCasePreservedNames);
}

// A source that is neither a block device nor a DOS target, such as tmpfs or an NFS export, gives
// -1 for disk and partition, false for onDisk and 0 for the size.
INSTANTIATE_TEST_SUITE_P(
    Devices, VolumeInfoDevices,
    ::testing::Values(
        // 2048000 sectors: 1000 MiB
        DeviceCase{"PartitionOfANamedDrive", "/dev/sda1", 0, true, 2, 1, true, 1000},
        DeviceCase{"PartitionOfAnUnnamedDisk", "/dev/sda1", 0, false, -1, 1, true, 1000},
        DeviceCase{"WholeDisk", "/dev/sdb", 1, true, 3, 0, true, 2048},
        DeviceCase{"NoBlockDevice", "tmpfs", 2, true, -1, -1, false, 0},
        DeviceCase{"NetworkShare", "server:/export", 2, true, -1, -1, false, 0},
        // A device that answers only through its DOS device target.
        DeviceCase{"DosTargetOfAPartition", "\\Device\\Harddisk1\\Partition2", 2, false, 1, 2, true, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VolumeInfo, LabelSerialAndFlagsFromUdevNames) {
  // The label's "\x20" is decoded to a space. The serial comes from the UUID: vfat's "ABCD-1234"
  // gives 0xABCD1234, ntfs3's 16 hex digits give their last eight (0x89ABCDEF), and an ext4 UUID
  // gives its first eight (0x3f1c2a9b). vfat does not get the case-sensitive flag.
  struct LabelCase {
    const char *fsType, *label, *uuid;
    const char *wantLabel;
    uint32_t wantSerial, wantFlags;
  } cases[] = {
      {"vfat", "MY\\x20STICK", "ABCD-1234", "MY STICK", 0xABCD1234, kVolumeCasePreservedNames},
      {"ntfs3", "Data", "0123456789ABCDEF", "Data", 0x89ABCDEF,
       kVolumeCaseSensitiveSearch | kVolumeCasePreservedNames},
      {"ext4", "", "3f1c2a9b-0000-4000-8000-00000000beef", "", 0x3f1c2a9b,
       kVolumeCaseSensitiveSearch | kVolumeCasePreservedNames},
      // Broken escapes stay as they are.
      {"ext4", "a\\x2", "", "a\\x2", 0, kVolumeCaseSensitiveSearch | kVolumeCasePreservedNames},
      {"ext4", "b\\xZZ", "not-hex-at-all", "b\\xZZ", 0, kVolumeCaseSensitiveSearch | kVolumeCasePreservedNames},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    FakeHost host("/dev/sda1", c.fsType);
    host.AddDisk("sda", 8388608, 1, 2048000);
    host.AddUdevNames("sda1", c.label, c.uuid);
    Info info;
    Query(host.volume(), &info);
    ASSERT_EQ(info.rc, 0u);
    EXPECT_STREQ(info.fsName, c.fsType);
    EXPECT_STREQ(info.label, c.wantLabel);
    // A wanted serial of 0 marks a UUID that cannot be parsed; the serial is not checked then.
    if (c.wantSerial != 0) {
      EXPECT_EQ(info.serial, c.wantSerial);
    }
    EXPECT_EQ(info.flags, c.wantFlags);
  }
}

TEST(VolumeInfo, UnreadableFileSystemIsNoFailure) {
  // A label longer than the caller's buffer fails the file-system query,
  // as on Windows, instead of being cut or overrunning the buffer.
  FakeHost host("/dev/sda1", "ext4");
  host.AddDisk("sda", 8388608, 1, 2048000);
  // The 31-character label does not fit the 16-byte buffer.
  host.AddUdevNames("sda1", "A-label-much-longer-than-sixteen", "");
  Info info;
  Query(host.volume(), &info);
  ASSERT_EQ(info.rc, 0u);
  EXPECT_STREQ(info.fsName, "(Unknown)");
  EXPECT_STREQ(info.label, "(None)");
  // Only the file-system part falls back to the "(Unknown)" and "(None)" texts with flags 0; the
  // device numbers and size are still reported.
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.sizeMB, 1000);  // the device facts stand
  EXPECT_EQ(info.partition, 1);
}

TEST(VolumeInfo, VolumeThatCannotBeOpened) {
  TempDir dir;
  Info info;
  Query(dir.File("no/such/volume"), &info);
  // The message has the form "error <step>: <system text> (<code>)"; an empty name yields
  // path-not-found instead.
  EXPECT_EQ(info.rc, plat::kErrFileNotFound);
  ASSERT_NE(info.error, nullptr);
  EXPECT_STREQ(info.error, "error opening volume device: The system cannot find the file specified. (2)");
  Info empty;
  Query("", &empty);
  EXPECT_EQ(empty.rc, plat::kErrPathNotFound);
  ASSERT_NE(empty.error, nullptr);
  EXPECT_NE(std::string(empty.error).find("opening volume device"), std::string::npos);
}

TEST(VolumeInfo, RealVolumeOfTheTestFolder) {
  TempDir dir;
  Info info;
  // This runs on the real mount table, so only loose bounds and agreement with VolumeFactsOf are
  // checked.
  Query(dir.path(), &info);
  ASSERT_EQ(info.rc, 0u) << info.error;
  plat::VolumeFacts facts;
  ASSERT_TRUE(plat::VolumeFactsOf(dir.path().c_str(), &facts));
  EXPECT_EQ(std::string(info.fsName), facts.fsType);
  EXPECT_GE(info.sizeMB, 0);
  EXPECT_GE(info.partition, -1);
}

TEST(VolumeInfo, ErrorText) {
  char *text = nullptr;
  // VolumeInfoError returns the code it was given and allocates the text, which the caller frees;
  // a code with no known text gets "Unknown error".
  EXPECT_EQ(VolumeInfoError("reading volume's length", 5, &text), 5u);
  EXPECT_STREQ(text, "error reading volume's length: Access is denied. (5)");
  free(text);
  EXPECT_EQ(VolumeInfoError("step", 424242, &text), 424242u);
  EXPECT_STREQ(text, "error step: Unknown error (424242)");
  free(text);
}

struct DosCase {
  const char *target;
  uint32_t rc;
  int32_t disk, partition;
};

TEST(VolumeInfo, DosTargetParsing) {
  const std::string longTail(200, '1');
  const std::string longTarget = "\\Device\\Harddisk0\\Partition" + longTail;
  // Judging by these cases, the prefixes match regardless of case, the disk number has one or two
  // digits, and the partition must be unsigned decimal with nothing after it and no overflow.
  // Every rejected target returns 87 and sets both outputs to -1.
  const DosCase cases[] = {
      {"\\Device\\Harddisk0\\Partition1", 0, 0, 1},
      {"\\device\\HARDDISK12\\partition3", 0, 12, 3},
      {"\\Device\\Harddisk7\\Partition0", 0, 7, 0},
      {"\\Device\\Harddisk123\\Partition1", 87, -1, -1},  // three digits
      {"\\Device\\Harddisk", 87, -1, -1},
      {"\\Device\\Harddisk5", 87, -1, -1},
      {"\\Device\\HarddiskX\\Partition1", 87, -1, -1},
      {"\\Device\\HarddiskVolume3", 87, -1, -1},
      {"\\Device\\Harddisk0\\Partition", 87, -1, -1},
      {"\\Device\\Harddisk0\\Partition-1", 87, -1, -1},
      {"\\Device\\Harddisk0\\Partition+1", 87, -1, -1},
      {"\\Device\\Harddisk0\\Partition1junk", 87, -1, -1},
      {"\\Device\\Harddisk0\\Partition99999999999", 87, -1, -1},
      {"\\Device\\Harddisk0\\Part", 87, -1, -1},
      {"/dev/sda1", 87, -1, -1},
      {"", 87, -1, -1},
      {longTarget.c_str(), 87, -1, -1},  // past the 100-byte buffer
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    int32_t disk = 5, partition = 5;
    EXPECT_EQ(VolumeInfoParseDosTarget(c.target, &disk, &partition), c.rc);
    EXPECT_EQ(disk, c.disk);
    EXPECT_EQ(partition, c.partition);
  }
}

TEST(VolumeInfo, NumbersFromDosDeviceWhenTheQueryFails) {
  TempDir dir;
  // The mount table is pointed at a file that does not exist, so the lookup fails with
  // not-supported and both numbers are -1.
  plat::SetMountTableForTest(dir.File("no-mount-table").c_str());
  int32_t disk = 5, partition = 5;
  uint32_t rc = VolumeInfoNumbersFromDosDevice(dir.path().c_str(), &disk, &partition);
  plat::SetMountTableForTest(nullptr);
  EXPECT_EQ(rc, plat::kErrNotSupported);
  EXPECT_EQ(disk, -1);
  EXPECT_EQ(partition, -1);
}

}  // namespace
