// The data cache over a chain that qemu made: a child sparse disk over a
// parent, both written by qemu-io. Reads and writes through the cache (small
// cache, read-ahead on, pages of a whole grain and of less) must agree with
// qemu-img's raw image of the chain, and qemu-img must find the child whole
// and holding what we wrote.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/disklib/dataCache.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "test/support/command.h"
#include "test/support/diskfixture.h"
#include "test/support/tempdir.h"

namespace {

int Qemu(const std::vector<std::string> &argv) { return rvxtest::RunCommand(argv).exitCode; }

TEST(DataCacheInteropTest, AChainThatQemuMadeReadsAndWritesThroughTheCache) {
  ASSERT_TRUE(rvxtest::HaveProgram("qemu-img"));
  ASSERT_TRUE(rvxtest::HaveProgram("qemu-io"));
  for (uint32_t pageSize : {128u, 8u}) {
    SCOPED_TRACE(pageSize);
    rvxtest::TempDir dir;
    std::string parent = dir.File("parent.vmdk");
    std::string child = dir.File("child.vmdk");
    ASSERT_EQ(Qemu({"qemu-img", "create", "-q", "-f", "vmdk", parent, "8M"}), 0);
    ASSERT_EQ(Qemu({"qemu-io", "-f", "vmdk", "-c", "write -P 0x3c 64k 1M", "-c",
                    "write -P 0x71 5M 5k", parent}),
              0);
    ASSERT_EQ(Qemu({"qemu-img", "create", "-q", "-f", "vmdk", "-b", "parent.vmdk", "-F", "vmdk",
                    child}),
              0);
    ASSERT_EQ(Qemu({"qemu-io", "-f", "vmdk", "-c", "write -P 0x5a 512k 70k", "-c",
                    "write -P 0x0f 7M 1k", child}),
              0);
    std::string raw = dir.File("chain.raw");
    ASSERT_EQ(Qemu({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", child, raw}), 0);
    std::string expect = rvxtest::TempDir::Read(raw);
    const uint64_t sectors = expect.size() / 512;

    ASSERT_TRUE(DiskLib_Init());
    DiskLibOptions saved = gDiskLibOptions;
    gDiskLibOptions.dataCacheMaxSize = 1024;
    gDiskLibOptions.dataCachePageSize = pageSize;
    gDiskLibOptions.dataCacheMaxReadAhead = 512;
    DiskLibHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h), DISKLIB_SUCCESS);
    ASSERT_NE(h->dataCache, nullptr);
    std::mt19937 rng(pageSize);
    for (int i = 0; i < 400; i++) {
      uint64_t start = i < 100 ? i * 97 % sectors : rng() % sectors;  // a stream, then jumps
      uint64_t n = 1 + rng() % std::min<uint64_t>(300, sectors - start);
      std::string buf(n * 512, '\0');
      if (rng() % 4 == 0) {
        buf = rvxtest::SectorPattern(start, i);
        buf.resize(n * 512, static_cast<char>(i));
        ASSERT_EQ(DiskLib_Write(h, start, n, buf.data(), nullptr, nullptr), DISKLIB_SUCCESS);
        expect.replace(start * 512, n * 512, buf);
      } else {
        ASSERT_EQ(DiskLib_Read(h, start, n, buf.data(), nullptr, nullptr), DISKLIB_SUCCESS);
        ASSERT_TRUE(buf == expect.substr(start * 512, n * 512)) << i << ": " << start << "+" << n;
      }
    }
    EXPECT_GT(h->dataCache->stats.pageHits, 0u);
    EXPECT_GT(h->dataCache->stats.readAheadIos, 0u);
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    gDiskLibOptions = saved;
    DiskLib_Exit();

    std::string want = dir.Write("want.raw", expect);
    EXPECT_EQ(Qemu({"qemu-img", "check", "-q", "-f", "vmdk", child}), 0);
    EXPECT_EQ(Qemu({"qemu-img", "compare", "-q", "-f", "vmdk", "-F", "raw", child, want}), 0);
  }
}

}  // namespace
