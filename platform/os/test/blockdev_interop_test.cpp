// Block devices, checked against a loop device that util-linux losetup sets
// up over an image file.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/file.h"
#include "platform/os/volume.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

// Attaches an image to a free loop device with the given sector size and detaches it on
// destruction; device() stays empty when losetup fails.
class LoopDevice {
 public:
  LoopDevice(const std::string &image, int sectorSize) {
    auto r = rvxtest::RunCommand({"losetup", "-f", "--show", "--sector-size",
                                  std::to_string(sectorSize), image});
    if (r.exitCode == 0) {
      // With --show losetup prints the device's path; only its first line is kept.
      device_ = r.out.substr(0, r.out.find('\n'));
    }
  }
  ~LoopDevice() {
    if (!device_.empty()) rvxtest::RunCommand({"losetup", "-d", device_});
  }
  const std::string &device() const { return device_; }

 private:
  std::string device_;
};

TEST(PlatBlockDevice, SizeAndSectorSizeComeFromTheDevice) {
  if (!rvxtest::HaveProgram("losetup")) GTEST_SKIP() << "losetup is not installed";
  rvxtest::TempDir dir;
  // 8 << 20 is 8 MiB, 2048 sectors of 4096 bytes.
  std::string image = dir.Write("disk.img", std::string(8 << 20, '\0'));
  LoopDevice loop(image, 4096);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device can be set up here";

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
  // The same device read through VolumeFactsOf must report the sector size losetup set.
  ASSERT_TRUE(plat::VolumeFactsOf(loop.device().c_str(), &facts));
  EXPECT_EQ(facts.sectorSize, 4096u);
  EXPECT_TRUE(plat::IsDevicePath(loop.device()));
}

}  // namespace
