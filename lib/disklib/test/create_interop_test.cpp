// Disks we create, checked with qemu-img: it sees the create type, the
// capacity, the CIDs and every extent; its check is clean; after our writes
// it reads what we wrote.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/diskLibInt.h"
#include "test/support/command.h"
#include "test/support/diskfixture.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::RunCommand;

// One expectation per create type: the create-type string qemu-img prints, which also names the
// test; our create type; the grain size we ask for (0 for the flat types); the extent files in the
// order qemu-img lists them; and the extent format.
struct InteropCase {
  const char *type;
  uint32_t createType;
  uint64_t grainSize;
  std::vector<std::string> extents;  // as qemu-img names them
  std::string extentFormat;          // as qemu-img reports it ("" for a monolithic file)
};

class CreateInterop : public testing::TestWithParam<InteropCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-img"));
    ASSERT_TRUE(DiskLib_Init());
    // Saved after DiskLib_Init and restored in TearDown before DiskLib_Exit, so the split sizes
    // set here don't leak into other tests.
    saved_ = gDiskLibOptions;
    // Small members, so split disks have several in a few megabytes.
    gDiskLibOptions.splitSparseSize = 4096;
    // These sizes are in sectors, so a 10000-sector disk splits into members of 4096, 4096 and
    // 1808 sectors. That is why each split case expects three extent files.
    gDiskLibOptions.splitFlatSize = 4096;
  }
  void TearDown() override {
    gDiskLibOptions = saved_;
    DiskLib_Exit();
  }
  rvxtest::TempDir dir_;
  DiskLibOptions saved_{};
};

// Count of needle in text.
size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // Each search restarts one past the last match, so overlapping occurrences are counted too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST_P(CreateInterop, QemuSeesTheDiskWeMadeAndReadsWhatWeWrote) {
  const InteropCase &c = GetParam();
  // 10000 sectors of 512 bytes, so virtual-size must read 5120000.
  const uint64_t capacity = 10000;
  std::string path = dir_.File("disk.vmdk");
  DiskLibCreateParams p{};
  p.adapterType = DISK_ADAPTER_LSILOGIC;
  p.createType = c.createType;
  p.fileName = path.c_str();
  p.capacity = capacity;
  p.grainSize = c.grainSize;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);

  // Writes at the start, across member boundaries, inside a grain and at
  // the last sector.
  std::string expected(capacity * 512, '\0');
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIB_SUCCESS);
  struct Piece {
    uint64_t start;
    uint64_t sectors;
  };
  // With 4096-sector members, {4090, 12} covers 4090–4101 and crosses the boundary at 4096, and
  // {8190, 300} covers 8190–8489 and crosses 8192. {5000, 3} stays inside one 16-sector grain
  // (4992–5007), and capacity - 1 is sector 9999.
  const Piece pieces[] = {{0, 8}, {4090, 12}, {5000, 3}, {8190, 300}, {capacity - 1, 1}};
  uint32_t seed = 1;
  for (const Piece &piece : pieces) {
    std::string data;
    // Each sector's pattern depends on its number and the piece's seed, so data landing at the
    // wrong offset shows up in the compare.
    for (uint64_t s = 0; s < piece.sectors; s++) data += rvxtest::SectorPattern(piece.start + s, seed);
    ASSERT_EQ(DiskLib_Write(h, piece.start, piece.sectors, data.data(), nullptr, nullptr),
              DISKLIB_SUCCESS);
    // Mirrors the write into the raw image at byte offset start × 512. Everything else stays zero,
    // as unwritten sectors of a new disk must read.
    expected.replace(piece.start * 512, data.size(), data);
    seed++;
  }
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  // Read after the writes because a first write can renew the CID, so this is the value the closed
  // disk keeps.
  uint32_t cid = info->CID;
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  auto out = RunCommand({"qemu-img", "info", "--output=json", "-f", "vmdk", path});
  ASSERT_EQ(out.exitCode, 0);
  const std::string &json = out.out;
  // Matching is textual and depends on qemu-img's JSON layout (colon, space, a trailing comma
  // after numbers); it is not a JSON parse.
  EXPECT_NE(json.find(std::string("\"create-type\": \"") + c.type + "\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"virtual-size\": " + std::to_string(capacity * 512) + ","),
            std::string::npos);
  EXPECT_NE(json.find("\"cid\": " + std::to_string(cid) + ","), std::string::npos);
  // 4294967295 is 0xffffffff, the parent CID a new disk without a parent gets.
  EXPECT_NE(json.find("\"parent-cid\": 4294967295"), std::string::npos);
  // Each extent reports its own format, so the count must equal the extent count. The top-level
  // "vmdk" format never matches these strings.
  EXPECT_EQ(Count(json, "\"format\": \"" + c.extentFormat + "\""), c.extents.size());
  size_t at = 0;
  for (const std::string &extent : c.extents) {
    // Searching on from the last hit requires the extents to appear in the listed order.
    at = json.find("\"filename\": \"" + dir_.File(extent) + "\"", at);
    ASSERT_NE(at, std::string::npos) << extent << "\n" << json;
  }

  auto check = RunCommand({"qemu-img", "check", "-f", "vmdk", path});
  EXPECT_EQ(check.exitCode, 0) << check.out;

  std::string raw = dir_.Write("expected.raw", expected);
  // Exit code 0 means qemu-img found both images identical in content.
  auto compare = RunCommand({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", path, raw});
  EXPECT_EQ(compare.exitCode, 0) << compare.out;
}

// Each instance is named after its create-type string.
INSTANTIATE_TEST_SUITE_P(
    Types, CreateInterop,
    testing::Values(
        InteropCase{"monolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 128,
                    {"disk.vmdk"}, ""},
        InteropCase{"monolithicFlat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 0,
                    {"disk-flat.vmdk"}, "FLAT"},
        InteropCase{"twoGbMaxExtentSparse", DISKLIB_CREATETYPE_TWOGB_SPARSE, 16,
                    {"disk-s001.vmdk", "disk-s002.vmdk", "disk-s003.vmdk"}, "SPARSE"},
        InteropCase{"twoGbMaxExtentFlat", DISKLIB_CREATETYPE_TWOGB_FLAT, 0,
                    {"disk-f001.vmdk", "disk-f002.vmdk", "disk-f003.vmdk"}, "FLAT"}),
    [](const testing::TestParamInfo<InteropCase> &info) { return std::string(info.param.type); });

}  // namespace
