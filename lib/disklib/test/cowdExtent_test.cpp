// Legacy sparse files through the sparse extent: new members, hostile
// headers refused at open, grains appended without alignment, tables made
// on demand, consistency fields, legacy information through slots 19 and
// 20, big members and whole legacy disks made by DiskLib_Create. Files are
// checked byte by byte against the field table (test/support/cowdimage.h).

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/disklib/cowdExtent.h"
#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/create_testutil.h"
#include "lib/disklib/test/sparse_harness.h"
#include "test/support/cowdimage.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::CowdImage;
using rvxtest::LoadLE32;

// Reads the whole file as raw bytes, so the tests can compare it with fixture images or pick
// single fields out of it with LoadLE32.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Fills the given number of 512-byte sectors with a pattern that differs per sector and per byte,
// so a shifted or misplaced sector shows up in a comparison. For seed 1, byte 0 of sector 2 is 1 +
// 2 + 1024 % 7 = 5.
std::vector<uint8_t> Pattern(uint64_t sectors, uint8_t seed) {
  std::vector<uint8_t> data(sectors * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i / 512 + i % 7);
  return data;
}

// Each test gets a fresh temporary directory and a running AIO manager, with buffered and
// unbuffered I/O both forced to the "Simple" manager. The global options are saved first and put
// back in TearDown, so no test leaks its settings into the next.
class CowdExtentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AIOMgr_Init());
    saved_ = gDiskLibOptions;
    gDiskLibOptions.bufferedIOManager = "Simple";
    gDiskLibOptions.unbufferedIOManager = "Simple";
  }
  void TearDown() override {
    gDiskLibOptions = saved_;
    AIOMgr_Exit();
  }

  // A new root member through the sparse kind's creation slot.
  std::string CreateRoot(const std::string &name, uint32_t capacity, bool noTables = false) {
    // Root(capacity) makes the request describe a root member of that many sectors.
    // noTablesInAdvance decides whether grain tables are written at creation or left for the first
    // write that needs them.
    createtest::LegacyRequest r(dir_.File(name), capacity);
    r.Root(capacity);
    r.params.sparse.noTablesInAdvance = noTables ? 1 : 0;
    // EXPECT is used rather than ASSERT because this helper returns a value, so it can still hand
    // back the file name after a failure.
    EXPECT_EQ(kSparseExtentOps.validateCreateParams(&r.params), DISKLIB_SUCCESS);
    EXPECT_EQ(kSparseExtentOps.create(&r.params, nullptr, 0, nullptr), DISKLIB_SUCCESS);
    return r.params.fileName;
  }

  DiskLibError OpenExtent(const std::string &name, uint64_t start, uint64_t sectors,
                          DiskLibOpenFlags flags, Extent **out) {
    // The open slot takes the file name as descriptor text in double quotes and resolves it
    // against the temporary directory. start and sectors are the member's place in the disk, as a
    // descriptor would give them.
    std::string text = "\"" + name + "\"";
    return kSparseExtentOps.open(flags, EXTENT_ACCESS_RW, text.c_str(), dir_.path().c_str(), start,
                                 sectors, nullptr, out);
  }

  rvxtest::TempDir dir_;
  DiskLibOptions saved_{};
};

TEST_F(CowdExtentTest, NewRootFileIsTheFixtureAndHoldsData) {
  std::string path = CreateRoot("disk.dsk", 100000);
  // The new file must equal the fixture for a root of 100000 sectors, byte for byte.
  EXPECT_EQ(ReadFile(path), CowdImage::Root(100000).File());

  sparsetest::Chain chain;
  ASSERT_EQ(chain.Push(dir_.path(), "disk.dsk", 100000, 0), DISKLIB_SUCCESS);
  // A never written area reads as zeros, handed back unallocated.
  EXPECT_EQ(chain.ReadAll(500, 3), std::vector<uint8_t>(3 * 512, 0));
  // Part of a grain: the grain goes right behind the metadata (sector 13),
  // not rounded to a grain boundary.
  std::vector<uint8_t> data = Pattern(3, 1);
  // Sector 130 lies in grain 1 (sectors 128..255) at offset 2. One 128-sector grain is allocated,
  // and the three sectors land at its sectors 2..4.
  ASSERT_EQ(chain.Write(130, data), DISKLIB_SUCCESS);
  EXPECT_EQ(chain.ReadAll(130, 3), data);
  ASSERT_EQ(chain.CloseAll(), DISKLIB_SUCCESS);

  std::vector<uint8_t> file = ReadFile(path);
  // The file is 13 metadata sectors (4 header, 1 directory, 8 for two tables) plus the one grain.
  // It ends exactly where the grain ends.
  ASSERT_EQ(file.size(), (13u + 128u) * 512u);
  // Table 0 (sector 5), entry 1 (sectors 128..255) points at sector 13.
  EXPECT_EQ(LoadLE32(file, 5 * 512 + 4), 13u);
  // The data sits at the grain's start, sector 13, plus the in-grain offset 130 - 128 = 2.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + (13 + 2) * 512, file.begin() + (13 + 5) * 512),
            data);
  // The header was written back at Close with freeSector = end of file.
  CowdImage expected = CowdImage::Root(100000);
  // Only freeSector differs from the fresh fixture: 13 + 128 = 141.
  expected.Set32(CowdImage::kFreeSector, 13 + 128);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 2048), expected.Header());
}

TEST_F(CowdExtentTest, TablesAreMadeWhenFirstNeeded) {
  // 200000 sectors need four directory entries, but no tables are written, so the file is just the
  // 4-sector header and one directory sector.
  std::string path = CreateRoot("lazy.dsk", 200000, true);
  ASSERT_EQ(ReadFile(path).size(), 5u * 512u);
  sparsetest::Chain chain;
  ASSERT_EQ(chain.Push(dir_.path(), "lazy.dsk", 200000, 0), DISKLIB_SUCCESS);
  std::vector<uint8_t> data = Pattern(128, 9);
  // Table 2 covers sectors 131072..196607.
  ASSERT_EQ(chain.Write(131072 + 256, data), DISKLIB_SUCCESS);
  EXPECT_EQ(chain.ReadAll(131072 + 256, 128), data);
  ASSERT_EQ(chain.CloseAll(), DISKLIB_SUCCESS);
  std::vector<uint8_t> file = ReadFile(path);
  // The table (4 sectors) at the old end, then the grain.
  EXPECT_EQ(LoadLE32(file, 4 * 512 + 0), 0u);
  EXPECT_EQ(LoadLE32(file, 4 * 512 + 8), 5u);
  // Entry 2 of the new table points at sector 9, right after the table's own sectors 5..8.
  EXPECT_EQ(LoadLE32(file, 5 * 512 + 2 * 4), 9u);
  EXPECT_EQ(file.size(), (9u + 128u) * 512u);
  // Byte 28 is freeSector: 9 + 128 = 137, the end of the file.
  EXPECT_EQ(LoadLE32(file, 28), 9u + 128u);
}

// Every malformed header must fail to open with DISKLIB_INVALIDDISK, in both read-only and
// writable mode. It must also return no extent, log the refusal and leave the file exactly as it
// was.
TEST_F(CowdExtentTest, HostileHeadersAreRefusedReadOnlyAndWritable) {
  rvxtest::LogCapture log;
  struct Case {
    const char *name;
    void (*change)(CowdImage *);
    uint64_t sectors;  // the size the descriptor gives
    uint64_t fileSectors;
  };
  const Case cases[] = {
      {"grain_size_0", [](CowdImage *i) { i->Set32(CowdImage::kGrainSize, 0); }, 4096, 13},
      {"grain_size_huge", [](CowdImage *i) { i->Set32(CowdImage::kGrainSize, 0x80000000); }, 4096,
       13},
      {"directory_outside_file",
       [](CowdImage *i) { i->Set32(CowdImage::kRootOffset, 0x10000); }, 4096, 13},
      {"directory_over_header", [](CowdImage *i) { i->Set32(CowdImage::kRootOffset, 1); }, 4096,
       13},
      {"directory_too_small", [](CowdImage *i) { i->Set32(CowdImage::kNumRootEntries, 0); }, 4096,
       13},
      {"descriptor_larger_than_capacity", [](CowdImage *) {}, 4097, 13},
      {"member_past_disk_end",
       [](CowdImage *i) { i->Set32(CowdImage::kTotalCapacity, 0); }, 4096, 13},
      {"file_cut_inside_header", [](CowdImage *) {}, 4096, 3},
  };
  for (const Case &c : cases) {
    for (DiskLibOpenFlags flags : {DiskLibOpenFlags{DISKLIB_OPEN_READ_ONLY}, DiskLibOpenFlags{0}}) {
      // DISKLIB_OPEN_READ_ONLY is the only non-zero flag value used here, so flags != 0 marks the
      // read-only pass.
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? " read-only" : " writable"));
      CowdImage image = CowdImage::Root(4096);
      c.change(&image);
      std::vector<uint8_t> bytes = image.File();
      // Truncates or zero-pads the image to fileSectors sectors. Three sectors cut the 4-sector
      // (2048-byte) header short.
      bytes.resize(c.fileSectors * 512);
      std::string name = std::string(c.name) + ".dsk";
      std::string path = dir_.Write(name, std::string(bytes.begin(), bytes.end()));
      Extent *extent = nullptr;
      // Cleared before each open, so the log check below sees only the message from this attempt.
      log.Clear();
      DiskLibError err = OpenExtent(name, 0, c.sectors, flags, &extent);
      EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_INVALIDDISK);
      EXPECT_EQ(extent, nullptr);
      EXPECT_TRUE(log.Contains("failed to open")) << c.name;
      // Nothing was written to a file that was refused.
      EXPECT_EQ(ReadFile(path), bytes);
    }
  }
}

TEST_F(CowdExtentTest, ConsistencyFieldsFollowTheCheck) {
  CowdImage image = CowdImage::Root(4096);
  // Sets both signs of an unchecked disk: the INCONSISTENT flag, and a saved generation of
  // generation + 1 (the fixture's generation is 0x1234).
  image.Set32(CowdImage::kFlags, image.Get32(CowdImage::kFlags) | CowdImage::kFlagInconsistent);
  image.Set32(CowdImage::kSavedGeneration, 0x1235);
  std::string path = dir_.File("c.dsk");
  ASSERT_TRUE(image.WriteTo(path));

  // Read-only: the check runs, nothing is written.
  Extent *extent = nullptr;
  ASSERT_EQ(OpenExtent("c.dsk", 0, 4096, DISKLIB_OPEN_READ_ONLY, &extent), DISKLIB_SUCCESS);
  ASSERT_EQ(kSparseExtentOps.close(extent), DISKLIB_SUCCESS);
  // After a read-only open and close, the file is still byte-identical to the image.
  EXPECT_EQ(ReadFile(path), image.File());

  // Writable after a clean check: the mark is cleared at Open.
  ASSERT_EQ(OpenExtent("c.dsk", 0, 4096, 0, &extent), DISKLIB_SUCCESS);
  // Read while the extent is still open, which shows the change is written at open rather than at
  // close.
  std::vector<uint8_t> during = ReadFile(path);
  // Byte 8 is flags and byte 1636 is savedGeneration, which is back to the generation 0x1234.
  EXPECT_EQ(LoadLE32(during, 8) & CowdImage::kFlagInconsistent, 0u);
  EXPECT_EQ(LoadLE32(during, 1636), 0x1234u);
  ASSERT_EQ(kSparseExtentOps.close(extent), DISKLIB_SUCCESS);
}

TEST_F(CowdExtentTest, LegacyInformationThroughTheExtent) {
  rvxtest::LogCapture log;
  // Creates a single root member of 0x3FF800 sectors, the fixture's member size.
  CreateRoot("info.dsk", 0x3FF800);
  Extent *extent = nullptr;
  ASSERT_EQ(OpenExtent("info.dsk", 0, 0x3FF800, 0, &extent), DISKLIB_SUCCESS);
  ExtentLegacyInfo *info = nullptr;
  ASSERT_EQ(kSparseExtentOps.getLegacyInfo(extent, &info), DISKLIB_SUCCESS);
  // These are the fixture defaults of a fresh root: generation 0x1234, and adapter 1 from the
  // "ide" drive type.
  EXPECT_EQ(info->generation, 0x1234u);
  EXPECT_EQ(info->adapterType, 1u);
  // Adapter 3 is not stored as itself: setLegacyInfo logs the lsilogic line below and keeps it as
  // SCSI.
  info->adapterType = 3;
  info->generation = 0x4321;
  ASSERT_EQ(kSparseExtentOps.setLegacyInfo(extent, info), DISKLIB_SUCCESS);
  EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk."));
  // Written at once.
  std::vector<uint8_t> file = ReadFile(dir_.File("info.dsk"));
  // Byte 1640 is the drive type. Bytes 1060 and 1636 are generation and saved generation, which
  // move together because the header was consistent.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.data()) + 1640), "scsi");
  EXPECT_EQ(LoadLE32(file, 1060), 0x4321u);
  EXPECT_EQ(LoadLE32(file, 1636), 0x4321u);
  info->adapterType = 9;
  // Adapter 9 is refused with DISKLIB_INVAL.
  EXPECT_EQ(kSparseExtentOps.setLegacyInfo(extent, info), DISKLIB_INVAL);
  ExtentInt_FreeLegacyInfo(info);
  ASSERT_EQ(kSparseExtentOps.getLegacyInfo(extent, &info), DISKLIB_SUCCESS);
  // Reads back 2: the lsilogic request was stored as SCSI, and the refused adapter 9 changed
  // nothing.
  EXPECT_EQ(info->adapterType, 2u);
  ExtentInt_FreeLegacyInfo(info);
  ASSERT_EQ(kSparseExtentOps.close(extent), DISKLIB_SUCCESS);

  ASSERT_EQ(OpenExtent("info.dsk", 0, 0x3FF800, DISKLIB_OPEN_READ_ONLY, &extent),
            DISKLIB_SUCCESS);
  ASSERT_EQ(kSparseExtentOps.getLegacyInfo(extent, &info), DISKLIB_SUCCESS);
  // With the extent opened read-only, setting legacy information is refused with DISKLIB_RDONLY,
  // even though the values are the ones just read.
  EXPECT_EQ(kSparseExtentOps.setLegacyInfo(extent, info), DISKLIB_RDONLY);
  ExtentInt_FreeLegacyInfo(info);
  ASSERT_EQ(kSparseExtentOps.close(extent), DISKLIB_SUCCESS);
}

// Parent names read from a legacy header become parent hints: they obey
// the rules of parent hints (a local file, relative or absolute, either
// separator; never a device or a remote disk).
TEST_F(CowdExtentTest, ParentNamesFollowTheRulesOfParentHints) {
  struct Case {
    std::string parent;
    bool ok;
  };
  const Case cases[] = {
      {"base.dsk", true},
      {"/vm/base.dsk", true},
      {"..\\other\\base.dsk", true},
      {"/dev/sda", false},
      {"\\\\.\\PhysicalDrive0", false},
      {"disk.vmdk@host:902", false},
      {"authd://disk.vmdk@host:902?user/pass", false},
      {"blklst://lun@array", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.parent);
    // The open succeeds whatever the parent name is. The name is judged only when getLegacyInfo
    // turns it into a hint, and a refused name leaves info null.
    CowdImage image = CowdImage::Child(4096, c.parent);
    image.SetDirEntry(0, 5);
    ASSERT_TRUE(image.WriteTo(dir_.File("child.dsk"), 9));
    Extent *extent = nullptr;
    ASSERT_EQ(OpenExtent("child.dsk", 0, 4096, DISKLIB_OPEN_READ_ONLY, &extent),
              DISKLIB_SUCCESS);
    ExtentLegacyInfo *info = nullptr;
    DiskLibError err = kSparseExtentOps.getLegacyInfo(extent, &info);
    if (c.ok) {
      ASSERT_EQ(err, DISKLIB_SUCCESS);
      EXPECT_EQ(std::string(info->parentFileName), c.parent);
      ExtentInt_FreeLegacyInfo(info);
    } else {
      EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_INVALIDDISK);
      EXPECT_EQ(info, nullptr);
    }
    ASSERT_EQ(kSparseExtentOps.close(extent), DISKLIB_SUCCESS);
  }
}

TEST_F(CowdExtentTest, SecondMemberOfABigDiskHoldsTheRest) {
  // The header describes member 2 of 2 (diskNum 1) of a disk of 0x500000 sectors whose members
  // hold 0x3FF800 each.
  CowdImage image = CowdImage::Root(0x3FF800);
  image.Set32(CowdImage::kTotalCapacity, 0x500000);
  image.Set32(CowdImage::kDiskNum, 1);
  image.Set32(CowdImage::kNumDisks, 2);
  ASSERT_TRUE(image.WriteTo(dir_.File("big-02.dsk")));
  Extent *extent = nullptr;
  // Opened at start 0x3FF800, the member holds 0x500000 - 0x3FF800 = 0x100800 sectors, which
  // getInfo reports as its capacity.
  ASSERT_EQ(OpenExtent("big-02.dsk", 0x3FF800, 0x100800, DISKLIB_OPEN_READ_ONLY, &extent),
            DISKLIB_SUCCESS);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(kSparseExtentOps.getInfo(extent, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->capacity, 0x100800u);
  ExtentInt_FreeInfo(info);
  ASSERT_EQ(kSparseExtentOps.close(extent), DISKLIB_SUCCESS);
  // The descriptor may not claim more than that.
  EXPECT_EQ(DiskLib_ErrCode(OpenExtent("big-02.dsk", 0x3FF800, 0x100801, DISKLIB_OPEN_READ_ONLY,
                                       &extent)),
            DISKLIB_INVALIDDISK);
}

// ---------------------------------------------------------------------------
// Whole legacy disks

class CowdCreateTest : public ::testing::Test {
 protected:
  // These tests go through the whole library, so DiskLib is started and stopped around each one.
  void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
  void TearDown() override { DiskLib_Exit(); }
  // Creates a legacy sparse disk; false when DiskLib_Create fails.
  bool Create(const std::string &path, uint32_t adapter, uint64_t capacity, bool noTables) {
    // Zero-initialized, so every field the helper does not set keeps the value zero.
    DiskLibCreateParams p{};
    p.adapterType = adapter;
    p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
    p.fileName = path.c_str();
    p.capacity = capacity;
    p.noTablesInAdvance = noTables ? 1 : 0;
    return DiskLib_Create(&p, nullptr, nullptr) == DISKLIB_SUCCESS;
  }
  rvxtest::TempDir dir_;
};

TEST_F(CowdCreateTest, RootDiskTakesTheSizeItsGeometryCovers) {
  std::string path = dir_.File("disk.dsk");
  ASSERT_TRUE(Create(path, DISK_ADAPTER_BUSLOGIC, 0x3FF800, false));
  std::vector<std::string> names;
  // Only one file must exist afterwards, because a capacity of 0x3FF800 fits in one member.
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"disk.dsk"});
  std::vector<uint8_t> file = ReadFile(path);
  DiskGeometry g;
  uint32_t covered = 0;
  // The disk gets the capacity that the adapter's geometry covers, which for this request is less
  // than the 0x3FF800 asked for.
  ASSERT_TRUE(DiskGeo_ComputeCovered(DISK_ADAPTER_BUSLOGIC, 0x3FF800, &covered, &g));
  ASSERT_LT(covered, 0x3FF800u);
  // Header fields are checked in order: version 3, flags 0x1B, numSectors, rootOffset 4, then the
  // member's own geometry at bytes 32..40 (covered sectors × 1 head × 1 sector).
  EXPECT_EQ(LoadLE32(file, 4), 3u);
  EXPECT_EQ(LoadLE32(file, 8), 0x1Bu);
  EXPECT_EQ(LoadLE32(file, 12), covered);
  EXPECT_EQ(LoadLE32(file, 20), 4u);
  EXPECT_EQ(LoadLE32(file, 32), covered);
  EXPECT_EQ(LoadLE32(file, 36), 1u);
  EXPECT_EQ(LoadLE32(file, 40), 1u);
  // BusLogic is stored as "scsi". Bytes 1648 and 1652 hold diskNum 0 and numDisks 1, followed by
  // the whole disk's geometry and capacity.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.data()) + 1640), "scsi");
  EXPECT_EQ(LoadLE32(file, 1648), 0u);
  EXPECT_EQ(LoadLE32(file, 1652), 1u);
  EXPECT_EQ(LoadLE32(file, 1656), g.cylinders);
  EXPECT_EQ(LoadLE32(file, 1660), g.heads);
  EXPECT_EQ(LoadLE32(file, 1664), g.sectors);
  EXPECT_EQ(LoadLE32(file, 1668), covered);
  // A new CID, from random bytes, is the generation of every member.
  uint32_t generation = LoadLE32(file, 1060);
  EXPECT_NE(generation, 0xffffffffu);
  EXPECT_NE(generation, 0u);
  EXPECT_EQ(LoadLE32(file, 1636), generation);
}

TEST_F(CowdCreateTest, MembersOfABigDisk) {
  std::string path = dir_.File("big.dsk.REDO");
  // 0x500000 sectors exceed one member, so a second file with "-02" before the extension is made
  // beside the first.
  ASSERT_TRUE(Create(path, DISK_ADAPTER_IDE, 0x500000, true));
  std::vector<uint8_t> first = ReadFile(path);
  std::vector<uint8_t> second = ReadFile(dir_.File("big-02.dsk.REDO"));
  ASSERT_GE(second.size(), 2048u);
  // Byte 1668 holds the covered total capacity. The first member's numSectors is the full member
  // size 0x3FF800, and the second member holds the rest.
  uint32_t covered = LoadLE32(first, 1668);
  EXPECT_LE(covered, 0x500000u);
  EXPECT_EQ(LoadLE32(first, 12), 0x3FF800u);
  EXPECT_EQ(LoadLE32(second, 12), covered - 0x3FF800u);
  EXPECT_EQ(LoadLE32(second, 1648), 1u);
  EXPECT_EQ(LoadLE32(second, 1652), 2u);
  // Both members carry the same generation.
  EXPECT_EQ(LoadLE32(second, 1060), LoadLE32(first, 1060));
  // Without tables in advance: one directory, all zero.
  EXPECT_EQ(LoadLE32(second, 2048), 0u);
  // The second member's length is a whole number of sectors.
  EXPECT_EQ(second.size() % 512, 0u);
}

}  // namespace
