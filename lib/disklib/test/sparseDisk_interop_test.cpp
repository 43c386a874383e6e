// Sparse disks end to end through the disk library (DiskLib_Open and
// DiskLib_Read/Write over the descriptor, link and chain), against disks
// that qemu-img makes: a monolithic sparse disk, and a child disk over it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/test/sparse_harness.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

using sparsetest::Pattern;
using sparsetest::ReadFile;
using sparsetest::WriteFile;



// Runs a command line and gives back only its exit code, so callers check for 0; the command's
// output plays no part. The tests drive both qemu-img and qemu-io through it.
int Qemu(const std::vector<std::string> &argv) { return rvxtest::RunCommand(argv).exitCode; }

class SparseDiskInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body, so without qemu-img installed nothing is
    // compared.
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-img"));
    ASSERT_TRUE(DiskLib_Init());
  }
  void TearDown() override { DiskLib_Exit(); }

  std::vector<uint8_t> ConvertToRaw(const std::string &path) {
    // qemu-img converts the VMDK into a raw image next to it, and that raw image's bytes become
    // the reference contents. The same file name is reused on every call for this path.
    std::string raw = path + ".raw";
    EXPECT_EQ(Qemu({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", path, raw}), 0);
    std::string data = ReadFile(raw);
    return std::vector<uint8_t>(data.begin(), data.end());
  }

  void ExpectSameAsQemu(const std::string &path, const std::vector<uint8_t> &expect) {
    // The expected bytes go to a separate raw file. Then `qemu-img check` must find the VMDK's
    // metadata consistent, and `qemu-img compare` must find the VMDK's contents equal to the raw
    // bytes.
    std::string raw = path + ".expect.raw";
    WriteFile(raw, expect);
    EXPECT_EQ(Qemu({"qemu-img", "check", "-q", "-f", "vmdk", path}), 0);
    EXPECT_EQ(Qemu({"qemu-img", "compare", "-q", "-f", "vmdk", "-F", "raw", path, raw}), 0);
  }

  // A fresh folder for each test; every disk and raw file of the test is made in it.
  rvxtest::TempDir dir_;
};

TEST_F(SparseDiskInteropTest, MonolithicSparseDiskAndItsChild) {
  std::string parent = dir_.File("parent.vmdk");
  std::string child = dir_.File("child.vmdk");
  // 24 MiB holds 24 * 2048 sectors of 512 bytes. qemu-io fills 2 MiB with 0x3c starting at 64 KiB
  // and 5 KiB with 0x71 starting at 9 MiB; everything else stays unallocated.
  ASSERT_EQ(Qemu({"qemu-img", "create", "-q", "-f", "vmdk", parent, "24M"}), 0);
  ASSERT_EQ(Qemu({"qemu-io", "-f", "vmdk", "-c", "write -P 0x3c 64k 2M", "-c",
                  "write -P 0x71 9M 5k", parent}),
            0);
  std::vector<uint8_t> expect = ConvertToRaw(parent);
  uint64_t sectors = expect.size() / 512;
  ASSERT_EQ(sectors, 24u * 2048);

  // The parent, read and written through the library.
  DiskLibHandle *h = nullptr;
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Open(parent.c_str(), 0, nullptr, &h)));
  std::vector<uint8_t> got(expect.size());
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Read(h, 0, sectors, got.data(), nullptr, nullptr)));
  EXPECT_TRUE(got == expect);
  // Three writes: two sectors near the start, 384 sectors at sector 4096 (near the end of the 0x3c
  // region), and the last 7 sectors. Each one is copied into expect as well, so expect keeps
  // tracking the disk.
  for (auto [at, n] : {std::pair<uint64_t, uint64_t>{1, 2}, {4096, 384}, {sectors - 7, 7}}) {
    std::vector<uint8_t> d = Pattern(at, n, 40);
    ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Write(h, at, n, d.data(), nullptr, nullptr)));
    std::copy(d.begin(), d.end(), expect.begin() + at * 512);
  }
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Close(h)));
  ExpectSameAsQemu(parent, expect);

  // A child that qemu makes over it; we write partial and whole grains.
  ASSERT_EQ(Qemu({"qemu-img", "create", "-q", "-f", "vmdk", "-b", "parent.vmdk", "-F", "vmdk",
                  child}),
            0);
  // DISKLIB_OPEN_PARENTS also opens the backing file named in the child, so the unwritten child
  // reads back exactly as the parent.
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Open(child.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h)));
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Read(h, 0, sectors, got.data(), nullptr, nullptr)));
  EXPECT_TRUE(got == expect);
  // Sector 18432 is 9 MiB, where the 0x71 data lies. The writes range from a single sector up to
  // 256 sectors, and the last one touches the disk's final sector.
  for (auto [at, n] : {std::pair<uint64_t, uint64_t>{130, 1}, {200, 70}, {18432, 256},
                       {sectors - 1, 1}}) {
    std::vector<uint8_t> d = Pattern(at, n, 41);
    ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Write(h, at, n, d.data(), nullptr, nullptr)));
    std::copy(d.begin(), d.end(), expect.begin() + at * 512);
  }
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Read(h, 0, sectors, got.data(), nullptr, nullptr)));
  EXPECT_TRUE(got == expect);
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Close(h)));
  ExpectSameAsQemu(child, expect);
}

}  // namespace
