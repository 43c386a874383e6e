// Maintenance and checking of disks that qemu made and wrote: our checker
// finds them clean, and after our in-place shrink, defragment and shrink by
// copy qemu-img still finds them whole (check), with the same contents
// (compare against qemu's raw image from before) and the expected holes
// (map). A disk that our repair mended passes qemu-img check too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/disklib/sparseCheck.h"
#include "lib/disklib/sparseMaint.h"
#include "lib/disklib/test/sparse_harness.h"
#include "lib/public/endian.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

constexpr DiskLibOpenFlags kRW = DISKLIB_OPEN_BUFFERED;
constexpr uint64_t kCapacity = 8192;  // 4 MiB: 64 of qemu's 64 KiB grains

rvxtest::CommandResult Qemu(const std::vector<std::string> &argv) {
  return rvxtest::RunCommand(argv);
}

uint64_t FileSize(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class SparseMaintInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AIOMgr_Init();
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-img"));
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-io"));
    path_ = dir_.File("q.vmdk");
    raw_ = dir_.File("before.raw");
  }
  void TearDown() override { AIOMgr_Exit(); }

  // A qemu disk with data grains (written out of disk order), an all-zero
  // grain of data, and a raw image of its contents.
  void MakeQemuDisk() {
    ASSERT_EQ(Qemu({"qemu-img", "create", "-q", "-f", "vmdk", path_, "4M"}).exitCode, 0);
    ASSERT_EQ(Qemu({"qemu-io", "-f", "vmdk", "-c", "write -P 0x44 3M 64k", "-c",
                   "write -P 0x11 0 64k", "-c", "write -P 0 128k 64k", "-c",
                   "write -P 0x33 1088k 32k", "-c", "write -P 0x33 1M 64k", "-c", "write -P 0x55 2M 1k", path_})
                  .exitCode,
              0);
    ASSERT_EQ(Qemu({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", path_, raw_}).exitCode, 0);
  }

  void ExpectQemuAgrees() {
    EXPECT_EQ(Qemu({"qemu-img", "check", "-f", "vmdk", path_}).exitCode, 0);
    EXPECT_EQ(Qemu({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", path_, raw_}).exitCode, 0);
  }

  // Our checker on the file: clean.
  void ExpectCheckClean() {
    Extent *extent = nullptr;
    ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.open(
        kRW | DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_READ_ONLY, EXTENT_ACCESS_RW,
        "\"q.vmdk\"", dir_.path().c_str(), 0, kCapacity, nullptr, &extent)));
    DiskLibCheckReport report{};
    ExtentCheckResult *result = nullptr;
    EXPECT_TRUE(DiskLib_IsSuccess(SparseChecker_Check(SparseExtentFrom(extent), &report, &result)));
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(report.needsRepair);
    if (result != nullptr) SparseChecker_FreeResult(result);
    kSparseExtentOps.close(extent);
  }

  rvxtest::TempDir dir_;
  std::string path_;
  std::string raw_;
};

TEST_F(SparseMaintInteropTest, InPlaceShrinkOfAQemuDisk) {
  MakeQemuDisk();
  ExpectCheckClean();
  uint64_t size = FileSize(path_);
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "q.vmdk", kCapacity, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(
        sparsetest::ShrinkExtent(chain.Top(), kCapacity, SHRINK_IN_PLACE, false)));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  }
  EXPECT_EQ(FileSize(path_), size - 64 * 1024);
  ExpectQemuAgrees();
  ExpectCheckClean();
  // The zero grain is a hole now.
  rvxtest::CommandResult map = Qemu({"qemu-img", "map", "--output=json", "-f", "vmdk", path_});
  ASSERT_EQ(map.exitCode, 0);
  EXPECT_NE(map.out.find("\"start\": 65536, \"length\": 983040, \"depth\": 0, \"present\": false"),
            std::string::npos)
      << map.out;
}

TEST_F(SparseMaintInteropTest, DefragmentAndShrinkByCopyOfAQemuDisk) {
  MakeQemuDisk();
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "q.vmdk", kCapacity, kRW)));
    uint32_t fragments = 0, allocated = 0;
    ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.fragmentation(chain.Top(), &fragments,
                                                                 &allocated)));
    EXPECT_EQ(allocated, 6u);
    EXPECT_GT(fragments, 0u);
    sparsetest::TokenDone d(kCapacity * 512);
    kSparseExtentOps.defragment(chain.Top(), &d.token, nullptr);
    ASSERT_TRUE(d.done && DiskLib_IsSuccess(d.err));
    ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.fragmentation(chain.Top(), &fragments,
                                                                 &allocated)));
    EXPECT_EQ(fragments, 0u);
    EXPECT_EQ(allocated, 6u);
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  }
  // The embedded descriptor came along: qemu opens the copy.
  ExpectQemuAgrees();
  ExpectCheckClean();
  uint64_t size = FileSize(path_);
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "q.vmdk", kCapacity, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(
        sparsetest::ShrinkExtent(chain.Top(), kCapacity, SPARSE_SHRINK_BY_COPY, false)));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  }
  EXPECT_EQ(FileSize(path_), size - 64 * 1024);
  ExpectQemuAgrees();
  ExpectCheckClean();
}

TEST_F(SparseMaintInteropTest, RepairedOrphanPassesQemuCheck) {
  MakeQemuDisk();
  SparseExtentHeader h = sparsetest::HeaderOf(path_);
  // Grain 2 (the zero grain) is named by nothing any more, in either table.
  std::string data = sparsetest::ReadFile(path_);
  auto *bytes = reinterpret_cast<uint8_t *>(data.data());
  for (uint64_t dir : {h.gdOffset, h.rgdOffset}) {
    uint32_t table = Endian_LoadLE32(bytes + dir * 512);
    Endian_StoreLE32(bytes + uint64_t{table} * 512 + 8, 0);
  }
  sparsetest::WriteFile(path_, std::vector<uint8_t>(data.begin(), data.end()));
  uint64_t size = FileSize(path_);

  Extent *extent = nullptr;
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.open(kRW | DISKLIB_OPEN_METADATA_ONLY,
                                                      EXTENT_ACCESS_RW, "\"q.vmdk\"",
                                                      dir_.path().c_str(), 0, kCapacity,
                                                      nullptr, &extent)));
  DiskLibCheckReport report{};
  ExtentCheckResult *result = nullptr;
  ASSERT_TRUE(DiskLib_IsSuccess(SparseChecker_Check(SparseExtentFrom(extent), &report, &result)));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(static_cast<SparseCheckResult *>(result)->orphanCount, 1u);
  EXPECT_TRUE(DiskLib_IsSuccess(SparseChecker_Repair(SparseExtentFrom(extent), result)));
  SparseChecker_FreeResult(result);
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.close(extent)));
  EXPECT_EQ(FileSize(path_), size - 64 * 1024);
  // qemu finds no leaked cluster, and the contents are the same (the
  // orphan held zeros).
  ExpectQemuAgrees();
  ExpectCheckClean();
}

}  // namespace
