// Volume information of a real volume: an ext4 file system made by mkfs on
// a loop device, mounted by mount(8).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/misc/volumeInfo.h"
#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace {

TEST(VolumeInfoInterop, LoopMountedExt4) {
  rvxtest::TempDir dir;
  std::string image = dir.File("volume.img");
  // 48 << 20 makes a 48 MiB image file, which is where the 48 in the size check comes from.
  ASSERT_EQ(truncate(dir.Write("volume.img", "").c_str(), 48 << 20), 0);
  std::string mkfs = rvxtest::FindSystemProgram("mkfs.ext4");
  std::string mount = rvxtest::FindSystemProgram("mount");
  std::string umount = rvxtest::FindSystemProgram("umount");
  ASSERT_FALSE(mkfs.empty() || mount.empty() || umount.empty());
  ASSERT_EQ(rvxtest::RunCommand({mkfs, "-q", "-F", "-L", "rvxvol", image}).exitCode, 0);
  rvxtest::LoopDevice loop(image);
  // The test is skipped, not failed, when no loop device can be set up.
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  std::string point = dir.File("mnt");
  mkdir(point.c_str(), 0755);
  ASSERT_EQ(rvxtest::RunCommand({mount, loop.device(), point}).exitCode, 0);
  // The destructor unmounts even when a later ASSERT returns early from the test.
  struct Unmount {
    std::string umount, point;
    ~Unmount() { rvxtest::RunCommand({umount, point}); }
  } unmount{umount, point};

  // Drive setting 6 names the loop device, so the reported disk number should be 6.
  rvxtest::ScopedEnv drive("RVX_PHYSICAL_DRIVE_6", loop.device().c_str());
  // The -7 starting values show whether Volume_GetInfo actually wrote each output.
  int32_t disk = -7, partition = -7, sizeMB = -7;
  bool onDisk = false;
  uint32_t serial = 0, flags = 0;
  char fsName[32], label[32];
  char *error = nullptr;
  uint32_t rc = Volume_GetInfo(point.c_str(), &disk, &partition, &onDisk, &serial, &flags, fsName,
                               sizeof fsName, label, sizeof label, &sizeMB, &error);
  ASSERT_EQ(rc, 0u) << error;
  free(error);
  EXPECT_EQ(disk, 6);       // the drive setting that names the loop device
  EXPECT_EQ(partition, 0);  // a file system on the whole device
  EXPECT_TRUE(onDisk);
  EXPECT_EQ(sizeMB, 48);
  EXPECT_STREQ(fsName, "ext4");
  EXPECT_EQ(flags & kVolumeCaseSensitiveSearch, kVolumeCaseSensitiveSearch);
  EXPECT_EQ(flags & kVolumeReadOnly, 0u);
}

}  // namespace
