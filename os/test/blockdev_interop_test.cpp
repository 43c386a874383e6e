// Block devices, checked against a loop device that util-linux losetup sets
// up over an image file.
#include <gtest/gtest.h>

#include <string>

#include "os/file.h"
#include "os/volume.h"
#include "test/support/loopdevice.h"
#include "test/support/tempdir.h"

namespace {

TEST(PlatBlockDevice, SizeAndSectorSizeComeFromTheDevice) {
  rvxtest::TempDir dir;
  std::string image = dir.Write("disk.img", std::string(8 << 20, '\0'));
  rvxtest::LoopDevice loop(image, 4096);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();

  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessRead;
  plat::File *f = plat::FileOpen(loop.device().c_str(), spec);
  ASSERT_NE(f, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(plat::FileGetSize(f, &size));
  EXPECT_EQ(size, 8u << 20);  // fstat alone says 0 for a device
  EXPECT_EQ(plat::FileDeviceSectorSize(f), 4096u);
  plat::FileClose(f);

  plat::VolumeFacts facts;
  ASSERT_TRUE(plat::VolumeFactsOf(loop.device().c_str(), &facts));
  EXPECT_EQ(facts.sectorSize, 4096u);
  EXPECT_TRUE(plat::IsDevicePath(loop.device()));
}

}  // namespace
