// VHD files made by qemu-img and qemu-io read through the library with the
// bytes qemu-img converts them to; what the library reads of a file is
// identical to it for qemu-img compare; and files built here with other
// block sizes and table places read the same in both.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/vhdTestUtil.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::RunCommand;
using rvxtest::TempDir;

bool Qemu(const std::vector<std::string> &args, std::string *out = nullptr) {
  rvxtest::CommandResult r = RunCommand(args);
  if (out != nullptr) *out = r.out;
  return r.exitCode == 0;
}

// "virtual-size" of qemu-img info, in bytes (0 when missing).
uint64_t QemuVirtualSize(const std::string &path) {
  std::string json;
  EXPECT_TRUE(Qemu({"qemu-img", "info", "-f", "vpc", "--output=json", path}, &json));
  size_t at = json.find("\"virtual-size\": ");
  if (at == std::string::npos) return 0;
  return std::stoull(json.substr(at + 16));
}

class VhdInteropTest : public chaintest::StartedLibrary,
                       public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    chaintest::StartedLibrary::SetUp();
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-img") && rvxtest::HaveProgram("qemu-io"));
  }

  // The whole disk as the library reads it, in reads of up to 5 MiB that
  // start and end off block boundaries.
  std::string ReadAll(DiskLibHandle *h) {
    std::string all;
    const uint64_t capacity = h->chain->capacity;
    for (uint64_t at = 0; at < capacity;) {
      uint64_t n = std::min<uint64_t>(10239, capacity - at);
      std::string part;
      EXPECT_EQ(Read(h, at, n, &part), DISKLIB_SUCCESS) << at;
      all += part;
      at += n;
    }
    return all;
  }
};

TEST_P(VhdInteropTest, QemuFilesReadAsQemuConvertsThem) {
  const std::string subformat = GetParam();
  std::string vhd = dir_.File("q.vhd"), raw = dir_.File("q.raw"), ours = dir_.File("ours.raw");
  ASSERT_TRUE(Qemu({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=" + subformat, vhd,
                    "24M"}));
  // The first MiB, a stretch across two block boundaries, and the last
  // sectors of the disk.
  const uint64_t size = QemuVirtualSize(vhd);
  ASSERT_GT(size, 20u << 20);  // CHS-rounded, a little below 24 MiB
  ASSERT_TRUE(Qemu({"qemu-io", "-f", "vpc", "-c", "write -P 0x5a 0 1M", vhd}));
  ASSERT_TRUE(Qemu({"qemu-io", "-f", "vpc", "-c", "write -P 0x33 3583k 3M", vhd}));
  ASSERT_TRUE(Qemu({"qemu-io", "-f", "vpc", "-c",
                    "write -P 0xc4 " + std::to_string(size - 4096) + " 4096", vhd}));
  ASSERT_TRUE(Qemu({"qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, raw}));

  DiskLibHandle *h = Open(vhd);
  ASSERT_NE(h, nullptr);
  // The capacity is the footer's size, which qemu's geometry rounding
  // also gave.
  EXPECT_EQ(h->chain->capacity * 512, size);
  std::string all = ReadAll(h);
  EXPECT_TRUE(all == TempDir::Read(raw));
  EXPECT_EQ(all.substr(0, 1 << 20), std::string(1 << 20, '\x5a'));
  EXPECT_EQ(all.substr(3583 << 10, 3 << 20), std::string(3 << 20, '\x33'));
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  // What the library read, compared by qemu with the file itself.
  dir_.Write("ours.raw", all);
  std::string out;
  EXPECT_TRUE(Qemu({"qemu-img", "compare", "-f", "vpc", "-F", "raw", vhd, ours}, &out)) << out;
}

INSTANTIATE_TEST_SUITE_P(Subformats, VhdInteropTest, ::testing::Values("dynamic", "fixed"));

// Files built here, with the block size and table place that the header
// gives, read by qemu the same way.
class VhdBuiltInteropTest : public chaintest::StartedLibrary {};

TEST_F(VhdBuiltInteropTest, HeaderBlockSizeAndTablePlace) {
  ASSERT_TRUE(rvxtest::HaveProgram("qemu-img"));
  struct Case {
    uint32_t blockSize;
    uint64_t tableOffset;
  };
  for (const Case &c : {Case{512u << 10, 1536}, Case{2u << 20, 65536}, Case{4u << 20, 3072}}) {
    vhdtest::Dynamic d;
    d.blockSize = c.blockSize;
    d.tableOffset = c.tableOffset;
    d.size = 4 * uint64_t{c.blockSize} - 512 * 7;  // the last block partly used
    const uint64_t perBlock = c.blockSize / 512;
    std::string bitmap(d.BitmapBytes(), '\xff');
    // Sectors 0 and 1 never written. qemu does not look at bitmaps, so
    // their data is zeros, as writers leave it.
    bitmap[0] = '\x3f';
    std::string first = vhdtest::Pattern(0, perBlock, 7);
    std::fill_n(first.begin(), 1024, '\0');
    d.blocks = {{3, "", vhdtest::Pattern(3 * perBlock, perBlock, 3)}, {0, bitmap, first}};
    std::string vhd = dir_.Write("b.vhd", d.Build());
    std::string raw = dir_.File("b.raw");
    ASSERT_TRUE(Qemu({"qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, raw}));

    DiskLibHandle *h = Open(vhd);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->chain->capacity * 512, d.size);
    std::string all;
    ASSERT_EQ(Read(h, 0, h->chain->capacity, &all), DISKLIB_SUCCESS);
    std::string theirs = TempDir::Read(raw);
    size_t diff = 0;
    while (diff < all.size() && diff < theirs.size() && all[diff] == theirs[diff]) diff++;
    EXPECT_TRUE(all == theirs) << c.blockSize << " " << c.tableOffset << " sizes " << all.size()
                               << " " << theirs.size() << " first difference at " << diff;
    EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  }
}

}  // namespace
