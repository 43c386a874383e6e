// Legacy sparse ("COWD") files: the header codec against byte-level
// fixtures built from the field table, capacity, validation of hostile
// headers, legacy information, consistency fields, new files and the dump.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/test/create_testutil.h"
#include "test/support/cowdimage.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::CowdImage;

// Decodes the fixture's header bytes (kCowdHeaderSize of them) into a CowdHeader through the codec
// under test.
CowdHeader Decode(const CowdImage &image) {
  std::vector<uint8_t> bytes = image.Header();
  CowdHeader h;
  CowdHeader_Decode(std::span<const uint8_t, kCowdHeaderSize>(bytes.data(), kCowdHeaderSize), &h);
  return h;
}

std::vector<uint8_t> Encode(const CowdHeader &h) {
  // The buffer starts filled with 0xEE, so any byte the encoder leaves unwritten differs from the
  // fixture and fails the comparison.
  std::vector<uint8_t> bytes(kCowdHeaderSize, 0xEE);
  CowdHeader_Encode(h, std::span<uint8_t, kCowdHeaderSize>(bytes.data(), kCowdHeaderSize));
  return bytes;
}

// Reads the whole file as raw bytes, for byte-by-byte comparison with fixture images.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A BIG child member as a redo log of a legacy disk is written.
CowdImage BigChild(uint32_t parentCapacity, const std::string &parent) {
  return CowdImage::Child(parentCapacity, parent);
}

// ---------------------------------------------------------------------------
// Codec

TEST(CowdCodec, DecodesEveryFieldAtItsStoredOffset) {
  CowdImage image = CowdImage::Root(100000);
  image.SetText(CowdImage::kName, CowdImage::kNameWidth, "disk name");
  image.SetText(CowdImage::kDescription, CowdImage::kDescriptionWidth, "some words");
  image.Set32(CowdImage::kDiskNum, 3);
  image.Set32(CowdImage::kSequenceNumber, 9);
  image.Set32(CowdImage::kToolsVersion, 0x10203);
  // The expected values are the Root(100000) fixture defaults plus the fields set above.
  CowdHeader h = Decode(image);
  EXPECT_EQ(h.magicNumber, kCowdMagic);
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.flags, 0x1Bu);
  EXPECT_EQ(h.numSectors, 100000u);
  EXPECT_EQ(h.grainSize, 128u);
  EXPECT_EQ(h.rootOffset, 4u);
  EXPECT_EQ(h.numRootEntries, 2u);
  // The header takes sectors 0..3, then one directory sector and two 4-sector tables, because
  // 100000 sectors need two 65536-sector tables.
  EXPECT_EQ(h.freeSector, 4u + 1u + 8u);
  // A root's own geometry is its size, stored as cylinders × 1 head × 1 sector.
  EXPECT_EQ(h.cylinders, 100000u);
  EXPECT_EQ(h.heads, 1u);
  EXPECT_EQ(h.sectors, 1u);
  EXPECT_EQ(h.generation, 0x1234u);
  EXPECT_STREQ(h.name, "disk name");
  EXPECT_STREQ(h.description, "some words");
  EXPECT_EQ(h.savedGeneration, 0x1234u);
  EXPECT_STREQ(h.driveType, "ide");
  EXPECT_EQ(h.diskNum, 3u);
  EXPECT_EQ(h.numDisks, 1u);
  EXPECT_EQ(h.totalCapacity, 100000u);
  EXPECT_EQ(h.sequenceNumber, 9u);
  EXPECT_EQ(h.singleCOWDiskSize, 0x3FF800u);
  EXPECT_EQ(h.virtualHWVersion, 2u);
  EXPECT_EQ(h.toolsVersion, 0x10203u);
}

TEST(CowdCodec, ChildParentFieldsShareTheRootGeometryBytes) {
  // The child fixture names the parent and stores parent generation 77.
  CowdImage image = BigChild(5000, "parent-of-this.dsk");
  CowdHeader h = Decode(image);
  EXPECT_STREQ(h.parentFileName, "parent-of-this.dsk");
  EXPECT_EQ(h.parentGeneration, 77u);
  // Clearing ROOT and rewriting keeps the name; setting ROOT writes the
  // geometry over its first twelve bytes.
  EXPECT_EQ(Encode(h), image.Header());
  h.flags |= COWDFLAG_ROOT;
  h.cylinders = 0x01020304;
  // With ROOT set, bytes 32..43 hold cylinders, heads and sectors. Bytes 12..17 of the
  // 18-character name ("is.dsk", at bytes 44..49) are left as they were.
  std::vector<uint8_t> bytes = Encode(h);
  EXPECT_EQ(rvxtest::LoadLE32(bytes, 32), 0x01020304u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data()) + 44, 6), "is.dsk");
}

TEST(CowdCodec, RewriteKeepsBytesItDoesNotUnderstand) {
  CowdImage image = CowdImage::Root(4096);
  // The 360 bytes at 1688 fill the header up to its end at 2048, with bytes that no field owns.
  std::vector<uint8_t> junk(360);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 1);
  image.SetBytes(1688, junk);
  // Bytes behind a terminator, and the rest of the shared area of a root.
  image.SetBytes(CowdImage::kName, {'a', 0, 'z', 'z'});
  // Byte 200 lies in the area a child uses for its parent name, which a root does not read.
  image.SetBytes(200, {0xAB, 0xCD});
  // Decoding and re-encoding must give back the exact bytes, junk included.
  EXPECT_EQ(Encode(Decode(image)), image.Header());
}

TEST(CowdCodec, FieldsFilledToTheirWidthReadAsThatWidthOnly) {
  CowdImage image = CowdImage::Root(4096);
  // Fills each field to its full width with no terminator: 60, 512 and 8 bytes.
  image.SetText(CowdImage::kName, CowdImage::kNameWidth, std::string(60, 'n'));
  image.SetText(CowdImage::kDescription, CowdImage::kDescriptionWidth, std::string(512, 'd'));
  image.SetText(CowdImage::kDriveType, CowdImage::kDriveTypeWidth, "scsiscsi");
  CowdHeader h = Decode(image);
  // Decoded strings stop at the field width instead of running into the next field, and encoding
  // them reproduces the header unchanged.
  EXPECT_EQ(std::string(h.name), std::string(60, 'n'));
  EXPECT_EQ(std::string(h.description), std::string(512, 'd'));
  EXPECT_EQ(std::string(h.driveType), "scsiscsi");
  EXPECT_EQ(Encode(h), image.Header());
}

// ---------------------------------------------------------------------------
// Capacity and validation

struct CapacityCase {
  // One row per capacity rule: header fields, the member's start sector in the disk, whether
  // CowdHeader_Capacity succeeds, and the capacity it should give.
  const char *name;
  uint32_t flags;
  uint32_t numSectors;
  uint32_t cylinders, heads, sectors;
  uint32_t totalCapacity;
  uint32_t singleCOWDiskSize;
  uint64_t start;
  bool ok;
  uint64_t capacity;
};

class CowdCapacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(CowdCapacity, FollowsTheFlags) {
  const CapacityCase &c = GetParam();
  // A default image; only the fields set below take part.
  CowdImage image;
  image.Set32(CowdImage::kFlags, c.flags);
  image.Set32(CowdImage::kNumSectors, c.numSectors);
  // Geometry is set only for a root, because a child keeps its parent name in those same bytes.
  if (c.flags & CowdImage::kFlagRoot) {
    image.Set32(CowdImage::kCylinders, c.cylinders);
    image.Set32(CowdImage::kHeads, c.heads);
    image.Set32(CowdImage::kSectors, c.sectors);
  }
  image.Set32(CowdImage::kTotalCapacity, c.totalCapacity);
  image.Set32(CowdImage::kSingleCOWDiskSize, c.singleCOWDiskSize);
  // 12345 is a sentinel: when the call fails, the output must be left untouched.
  uint64_t capacity = 12345;
  EXPECT_EQ(CowdHeader_Capacity(Decode(image), c.start, &capacity), c.ok);
  EXPECT_EQ(capacity, c.ok ? c.capacity : 12345u);
}

// Flag bits as the fixture uses them for ROOT and BIG.
constexpr uint32_t kRoot = 0x1, kBig = 0x8;

// Worked rows: a single root is 100 * 16 * 63 = 100800, and its numSectors of 7 is ignored. A
// second big member starting at 0x3FF800 of 0x500000 holds 0x100800. A big child with numSectors
// 0x450000, above its total of 0x400000, starting at 0x3FF800, holds 0x50800. And 0x10000 *
// 0x10000 * 2 = 2^33 does not fit 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, CowdCapacity,
    testing::Values(
        CapacityCase{"single_root_is_its_geometry", kRoot, 7, 100, 16, 63, 0, 0, 0, true, 100800},
        CapacityCase{"single_child_is_numSectors", 0, 5000, 0, 0, 0, 0, 0, 0, true, 5000},
        CapacityCase{"big_root_first_member_is_member_size", kRoot | kBig, 0, 1, 1, 1, 0x500000,
                     0x3FF800, 0, true, 0x3FF800},
        // The second member of a set of 0x500000 sectors holds the rest.
        CapacityCase{"big_root_second_member_holds_the_rest", kRoot | kBig, 0, 1, 1, 1, 0x500000,
                     0x3FF800, 0x3FF800, true, 0x100800},
        CapacityCase{"member_size_0_reads_as_0x3ff800", kRoot | kBig, 0, 1, 1, 1, 0x800000, 0, 0,
                     true, 0x3FF800},
        CapacityCase{"big_child_uses_larger_of_numSectors_and_total", kBig, 0x450000, 0, 0, 0,
                     0x400000, 0, 0x3FF800, true, 0x50800},
        CapacityCase{"member_starting_past_the_disk_has_none", kRoot | kBig, 0, 1, 1, 1, 1000, 0,
                     1000, false, 0},
        CapacityCase{"member_starting_far_past_the_disk_does_not_wrap", kBig, 10, 0, 0, 0, 0, 0,
                     0xFFFFFFFFFFull, false, 0},
        CapacityCase{"geometry_product_beyond_32_bits_is_refused", kRoot, 0, 0x10000, 0x10000, 2,
                     0, 0, 0, false, 0},
        CapacityCase{"empty_disk_is_refused", 0, 0, 0, 0, 0, 0, 0, 0, false, 0}),
    [](const testing::TestParamInfo<CapacityCase> &info) { return std::string(info.param.name); });

// Each row gives header values, the file length in sectors, whether validation accepts the header,
// and how many directory entries it reports on success.
struct ValidateCase {
  const char *name;
  uint32_t grainSize;
  uint32_t rootOffset;
  uint32_t numRootEntries;
  uint64_t fileSectors;
  bool ok;
  uint64_t dirEntries;  // used entries when ok
};

class CowdValidate : public testing::TestWithParam<ValidateCase> {};

// A root of 1,000,000 sectors: with 128-sector grains it needs 16 tables.
TEST_P(CowdValidate, RefusesWhatTheExtentCodeCouldNotUse) {
  const ValidateCase &c = GetParam();
  CowdImage image = CowdImage::Root(1000000);
  image.Set32(CowdImage::kGrainSize, c.grainSize);
  image.Set32(CowdImage::kRootOffset, c.rootOffset);
  image.Set32(CowdImage::kNumRootEntries, c.numRootEntries);
  uint64_t capacity = 0, entries = 0;
  const char *reason = nullptr;
  // Validated as the first member (start 0); on success it reports the capacity and the directory
  // entries that are used.
  DiskLibError err = CowdHeader_Validate(Decode(image), c.fileSectors, 0, &capacity, &entries,
                                         &reason);
  if (c.ok) {
    EXPECT_EQ(err, DISKLIB_SUCCESS);
    EXPECT_EQ(capacity, 1000000u);
    EXPECT_EQ(entries, c.dirEntries);
  } else {
    EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_INVALIDDISK);
    ASSERT_NE(reason, nullptr);
  }
}

// With 128-sector grains a table covers 512 * 128 = 65536 sectors, so 1,000,000 sectors need 16
// entries. With grain 100 a table covers 51200 sectors, and 1,000,000 / 51200 = 19.5 rounds up to
// 20. The header takes sectors 0..3, so rootOffset 3 overlaps it, and a 4-sector file ends before
// the directory at sector 4.
INSTANTIATE_TEST_SUITE_P(
    Hostile, CowdValidate,
    testing::Values(ValidateCase{"as_written", 128, 4, 16, 200, true, 16},
                    ValidateCase{"grain_size_0", 0, 4, 16, 200, false, 0},
                    ValidateCase{"grain_size_beyond_limit", 0x400000, 4, 16, 200, false, 0},
                    ValidateCase{"grain_size_not_a_power_of_two_is_read", 100, 4, 20, 200, true,
                                 20},
                    ValidateCase{"directory_too_small", 128, 4, 15, 200, false, 0},
                    // A child member's directory covers the whole parent:
                    // more entries than needed are fine, only the needed
                    // ones are used.
                    ValidateCase{"directory_larger_than_needed", 128, 4, 64, 200, true, 16},
                    ValidateCase{"directory_of_4g_entries", 128, 4, 0xFFFFFFFF, 200, true, 16},
                    ValidateCase{"directory_over_header", 128, 3, 16, 200, false, 0},
                    ValidateCase{"directory_past_end_of_file", 128, 200, 16, 200, false, 0},
                    ValidateCase{"directory_offset_near_4g", 128, 0xFFFFFFFF, 16, 200, false, 0},
                    ValidateCase{"file_ends_inside_directory", 128, 4, 16, 4, false, 0}),
    [](const testing::TestParamInfo<ValidateCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Legacy information

struct LegacyInfoDeleter {
  // Releases the info through the library's own free function.
  void operator()(ExtentLegacyInfo *info) const { ExtentInt_FreeLegacyInfo(info); }
};
using LegacyInfoPtr = std::unique_ptr<ExtentLegacyInfo, LegacyInfoDeleter>;

// Runs SparseLegacy_GetInfo on a decoded header and wraps the result for automatic release. The
// returned pointer is null when the call produced no info.
LegacyInfoPtr GetInfo(const CowdHeader &h, DiskLibError *err) {
  ExtentLegacyInfo *info = nullptr;
  *err = SparseLegacy_GetInfo(h, &info);
  return LegacyInfoPtr(info);
}

TEST(CowdLegacyInfo, BigRootReportsTheWholeDisk) {
  CowdImage image = CowdImage::Root(0x3FF800);
  // The whole disk's geometry lives in the total fields, 4161 * 16 * 63 = 4,194,288 sectors spread
  // over two members.
  image.Set32(CowdImage::kTotalCylinders, 4161);
  image.Set32(CowdImage::kTotalHeads, 16);
  image.Set32(CowdImage::kTotalSectors, 63);
  image.Set32(CowdImage::kTotalCapacity, 4161 * 16 * 63);
  image.Set32(CowdImage::kNumDisks, 2);
  image.Set32(CowdImage::kSingleCOWDiskSize, 0);
  image.Set32(CowdImage::kToolsVersion, 5);
  DiskLibError err;
  LegacyInfoPtr info = GetInfo(Decode(image), &err);
  ASSERT_EQ(err, DISKLIB_SUCCESS);
  EXPECT_EQ(info->numDisks, 2u);
  EXPECT_EQ(info->diskNum, 0u);
  // Capacity comes from totalCapacity. memberSize is 0x3FF800 because a singleCOWDiskSize of 0
  // reads as 0x3FF800. The reported geometry comes from the total fields, not from the member's
  // own.
  EXPECT_EQ(info->capacity, 4161u * 16 * 63);
  EXPECT_EQ(info->memberSize, 0x3FF800u);
  EXPECT_EQ(info->generation, 0x1234u);
  EXPECT_EQ(info->toolsVersion, 5u);
  EXPECT_EQ(info->virtualHWVersion, 2u);
  EXPECT_EQ(info->adapterType, 1u);
  EXPECT_EQ(info->child, 0);
  EXPECT_EQ(info->cylinders, 4161u);
  EXPECT_EQ(info->heads, 16u);
  EXPECT_EQ(info->sectors, 63u);
  EXPECT_EQ(info->parentFileName, nullptr);
}

TEST(CowdLegacyInfo, ChildReportsItsParent) {
  // The child's capacity is the larger of numSectors 0x500000 and totalCapacity 0x400000.
  CowdImage image = BigChild(0x500000, "base.dsk");
  image.Set32(CowdImage::kTotalCapacity, 0x400000);
  DiskLibError err;
  LegacyInfoPtr info = GetInfo(Decode(image), &err);
  ASSERT_EQ(err, DISKLIB_SUCCESS);
  EXPECT_EQ(info->child, 1);
  // Adapter 2 is the value the drive type "scsi" gives.
  EXPECT_EQ(info->adapterType, 2u);
  EXPECT_EQ(info->capacity, 0x500000u);
  EXPECT_EQ(info->parentGeneration, 77u);
  EXPECT_STREQ(info->parentFileName, "base.dsk");
}

TEST(CowdLegacyInfo, SingleFileDisks) {
  // A single-file root needs only flags and geometry. Its capacity and member size are both 100 *
  // 16 * 63 = 100800.
  CowdImage root;
  root.Set32(CowdImage::kFlags, CowdImage::kFlagRoot);
  root.Set32(CowdImage::kCylinders, 100);
  root.Set32(CowdImage::kHeads, 16);
  root.Set32(CowdImage::kSectors, 63);
  DiskLibError err;
  LegacyInfoPtr info = GetInfo(Decode(root), &err);
  ASSERT_EQ(err, DISKLIB_SUCCESS);
  EXPECT_EQ(info->numDisks, 1u);
  EXPECT_EQ(info->capacity, 100800u);
  EXPECT_EQ(info->memberSize, 100800u);
  EXPECT_EQ(info->cylinders, 100u);

  CowdImage child;
  // For a single-file child, capacity and member size both come from numSectors, and the parent
  // name may use backslashes.
  child.Set32(CowdImage::kNumSectors, 9000);
  child.SetText(CowdImage::kParentFileName, CowdImage::kParentNameWidth, "C:\\vm\\base.dsk");
  info = GetInfo(Decode(child), &err);
  ASSERT_EQ(err, DISKLIB_SUCCESS);
  EXPECT_EQ(info->capacity, 9000u);
  EXPECT_EQ(info->memberSize, 9000u);
  EXPECT_STREQ(info->parentFileName, "C:\\vm\\base.dsk");
}

struct DriveTypeCase {
  const char *stored;
  bool ok;
  uint32_t adapter;
};

TEST(CowdLegacyInfo, DriveTypeGivesTheAdapter) {
  // Only exact lowercase "scsi" and "ide", or an empty field, are accepted; an empty field reads
  // as IDE (1). Anything else, including a different case or trailing bytes, is an invalid disk
  // with no info.
  const DriveTypeCase cases[] = {
      {"scsi", true, 2}, {"ide", true, 1},      {"", true, 1},         {"SCSI", false, 0},
      {"lsilogic", false, 0}, {"scsi\x01", false, 0}, {"ide ", false, 0},
  };
  for (const DriveTypeCase &c : cases) {
    SCOPED_TRACE(c.stored);
    CowdImage image = CowdImage::Root(4096);
    image.SetText(CowdImage::kDriveType, CowdImage::kDriveTypeWidth, c.stored);
    DiskLibError err;
    LegacyInfoPtr info = GetInfo(Decode(image), &err);
    if (c.ok) {
      ASSERT_EQ(err, DISKLIB_SUCCESS);
      EXPECT_EQ(info->adapterType, c.adapter);
    } else {
      EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_INVALIDDISK);
      EXPECT_EQ(info, nullptr);
    }
  }
}

TEST(CowdLegacyInfo, RootSmallerThanItsGeometryIsNotADisk) {
  CowdImage image = CowdImage::Root(4096);
  image.Set32(CowdImage::kTotalCylinders, 100);
  image.Set32(CowdImage::kTotalHeads, 16);
  image.Set32(CowdImage::kTotalSectors, 63);
  // A totalCapacity one short of the total geometry product 100800 makes getInfo refuse the
  // header.
  image.Set32(CowdImage::kTotalCapacity, 100 * 16 * 63 - 1);
  DiskLibError err;
  EXPECT_EQ(GetInfo(Decode(image), &err), nullptr);
  EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_INVALIDDISK);
}

// A parent name that is empty, or fills its field to the last byte (cut
// off), names no parent. What a name may point at is checked where the
// extent knows its own path (cowdExtent_test).
TEST(CowdLegacyInfo, ParentNamesMustBeWhole) {
  struct Case {
    std::string parent;
    bool ok;
  };
  // The field is 1024 bytes wide. 1023 characters leave room for the terminator, while 1024 fill
  // the field and count as cut off.
  const Case cases[] = {
      {"base.dsk", true},
      {"..\\other\\base.dsk", true},
      {"", false},
      {std::string(1023, 'p'), true},
      {std::string(1024, 'p'), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.parent.substr(0, 40));
    CowdImage image = BigChild(0x10000, "");
    image.SetText(CowdImage::kParentFileName, CowdImage::kParentNameWidth, c.parent);
    DiskLibError err;
    LegacyInfoPtr info = GetInfo(Decode(image), &err);
    if (c.ok) {
      ASSERT_EQ(err, DISKLIB_SUCCESS);
      EXPECT_EQ(info->parentFileName, c.parent);
    } else {
      EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_INVALIDDISK);
    }
  }
}

// Returns a plain copy of the reported info for tests that change it and store it back.
// parentFileName is cleared in the copy because the original info is released when info leaves
// scope; tests that need a parent name set their own.
ExtentLegacyInfo InfoFor(const CowdHeader &h) {
  DiskLibError err;
  LegacyInfoPtr info = GetInfo(h, &err);
  EXPECT_EQ(err, DISKLIB_SUCCESS);
  ExtentLegacyInfo copy = *info;
  copy.parentFileName = nullptr;
  return copy;
}

TEST(CowdSetLegacyInfo, LsilogicIsStoredAsScsiAndReadBackAsBuslogic) {
  rvxtest::LogCapture log;
  CowdHeader h = Decode(CowdImage::Root(4096));
  ExtentLegacyInfo info = InfoFor(h);
  info.adapterType = 3;
  ASSERT_EQ(SparseLegacy_SetInfo(&h, &info), DISKLIB_SUCCESS);
  // Adapter 3 (lsilogic) is stored as "scsi" with a log line, so it reads back as adapter 2.
  EXPECT_STREQ(h.driveType, "scsi");
  EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk."));
  EXPECT_EQ(InfoFor(h).adapterType, 2u);
}

// Each request below is refused with DISKLIB_INVAL, and the header must then encode exactly as
// before, so no part of a refused request is ever applied.
TEST(CowdSetLegacyInfo, RefusesBeforeChangingAnything) {
  CowdHeader root = Decode(CowdImage::Root(4096));
  CowdHeader child = Decode(BigChild(0x10000, "base.dsk"));
  struct Case {
    const char *name;
    CowdHeader header;
    ExtentLegacyInfo info;
  };
  ExtentLegacyInfo badAdapter = InfoFor(root);
  badAdapter.adapterType = 4;
  // The generation is changed as well, so a partial update would show up in the comparison.
  badAdapter.generation = 999;
  ExtentLegacyInfo noAdapter = InfoFor(root);
  noAdapter.adapterType = 0;
  std::string longName(1024, 'x');
  ExtentLegacyInfo longParent = InfoFor(child);
  longParent.parentFileName = longName.data();
  ExtentLegacyInfo noParent = InfoFor(child);
  // A child must keep a parent name.
  noParent.parentFileName = nullptr;
  // A single-file root's geometry is its size.
  CowdImage singleImage;
  singleImage.Set32(CowdImage::kFlags, CowdImage::kFlagRoot);
  singleImage.Set32(CowdImage::kCylinders, 100);
  singleImage.Set32(CowdImage::kHeads, 16);
  singleImage.Set32(CowdImage::kSectors, 63);
  CowdHeader single = Decode(singleImage);
  ExtentLegacyInfo resized = InfoFor(single);
  // A single-file root's geometry defines its size, so changing cylinders would resize the disk,
  // and the request is refused.
  resized.cylinders = 200;
  const Case cases[] = {
      {"adapter_4", root, badAdapter},
      {"adapter_0", root, noAdapter},
      {"parent_name_1024_bytes", child, longParent},
      {"child_without_parent_name", child, noParent},
      {"single_root_resized_by_geometry", single, resized},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CowdHeader h = c.header;
    EXPECT_EQ(DiskLib_ErrCode(SparseLegacy_SetInfo(&h, &c.info)), DISKLIB_INVAL);
    // Compared as encoded bytes, so any field the refused call touched shows up.
    EXPECT_EQ(Encode(h), Encode(c.header));
  }
}

TEST(CowdSetLegacyInfo, GenerationCarriesTheSavedGenerationOnlyWhenConsistent) {
  CowdHeader h = Decode(CowdImage::Root(4096));
  ExtentLegacyInfo info = InfoFor(h);
  info.generation = 0x5555;
  // On a consistent header (saved == generation), the saved generation follows the new generation.
  ASSERT_EQ(SparseLegacy_SetInfo(&h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(h.generation, 0x5555u);
  EXPECT_EQ(h.savedGeneration, 0x5555u);

  // Known inconsistent (saved = generation + 1) stays so.
  h.savedGeneration = h.generation + 1;
  info.generation = 0x6666;
  ASSERT_EQ(SparseLegacy_SetInfo(&h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(h.generation, 0x6666u);
  // The saved generation stays at 0x5556; it does not follow the new generation.
  EXPECT_EQ(h.savedGeneration, 0x5556u);
}

TEST(CowdSetLegacyInfo, GeometryAndParentGoWhereTheFlagsSay) {
  // Root(0x3FF800) has BIG among its flags, so geometry from the info goes to the total fields.
  CowdHeader big = Decode(CowdImage::Root(0x3FF800));
  ExtentLegacyInfo info = InfoFor(big);
  info.cylinders = 4161;
  info.heads = 16;
  info.sectors = 63;
  info.virtualHWVersion = 4;
  info.toolsVersion = 7;
  ASSERT_EQ(SparseLegacy_SetInfo(&big, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(big.totalCylinders, 4161u);
  EXPECT_EQ(big.totalHeads, 16u);
  EXPECT_EQ(big.totalSectors, 63u);
  EXPECT_EQ(big.cylinders, 0x3FF800u);  // this member's size is untouched
  EXPECT_EQ(big.virtualHWVersion, 4u);
  EXPECT_EQ(big.toolsVersion, 7u);

  CowdHeader child = Decode(BigChild(0x10000, std::string(600, 'o')));
  ExtentLegacyInfo childInfo = InfoFor(child);
  std::string parent = "new-parent.dsk";
  childInfo.parentFileName = parent.data();
  childInfo.parentGeneration = 4242;
  ASSERT_EQ(SparseLegacy_SetInfo(&child, &childInfo), DISKLIB_SUCCESS);
  // The parent name occupies bytes 32..1055 of the encoded header, and parentGeneration follows it
  // at byte 1056.
  std::vector<uint8_t> bytes = Encode(child);
  // Copied and zero-padded over the whole field: nothing of the old name.
  std::vector<uint8_t> expected(1024, 0);
  std::memcpy(expected.data(), parent.data(), parent.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 32 + 1024), expected);
  EXPECT_EQ(rvxtest::LoadLE32(bytes, 1056), 4242u);
}

// ---------------------------------------------------------------------------
// Consistency fields

TEST(CowdConsistency, CheckOutcomeUpdatesTheFields) {
  struct Case {
    const char *name;
    bool inconsistent;
    uint32_t saved;
    bool problems;
    bool changed;
    bool inconsistentAfter;
    uint32_t savedAfter;
  };
  const Case cases[] = {
      {"clean_stays_clean", false, 10, false, false, false, 10},
      {"inconsistent_cleared_by_a_clean_check", true, 11, false, true, false, 10},
      {"saved_differing_is_repaired", false, 99, false, true, false, 10},
      {"problems_mark_it", false, 10, true, true, true, 11},
      {"problems_again_change_nothing", true, 11, true, false, true, 11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Generation is 10 in every case. Consistent means the flag is clear and saved equals
    // generation. A check with problems sets the flag and saved = 11 (generation + 1). The return
    // value says whether any field changed.
    CowdHeader h = Decode(CowdImage::Root(4096));
    h.generation = 10;
    h.savedGeneration = c.saved;
    if (c.inconsistent) h.flags |= COWDFLAG_INCONSISTENT;
    EXPECT_EQ(SparseLegacy_UpdateConsistency(&h, c.problems), c.changed);
    EXPECT_EQ((h.flags & COWDFLAG_INCONSISTENT) != 0, c.inconsistentAfter);
    EXPECT_EQ(h.savedGeneration, c.savedAfter);
  }
}

// ---------------------------------------------------------------------------
// New files

using createtest::LegacyRequest;

TEST(CowdCreate, NewRootFileMatchesTheLayoutByteForByte) {
  rvxtest::TempDir dir;
  LegacyRequest r(dir.File("disk.dsk"), 100000);
  r.Root(100000);
  // Validation and creation are called in the order the extent's create slot uses them.
  ASSERT_EQ(SparseLegacy_ValidateCreateParams(&r.params), DISKLIB_SUCCESS);
  ASSERT_EQ(SparseLegacy_CreateFile(&r.params), DISKLIB_SUCCESS);
  // Header, a one-sector directory right behind it, two zeroed tables; the
  // file is not extended to a grain.
  std::vector<uint8_t> file = ReadFile(r.params.fileName);
  EXPECT_EQ(file, CowdImage::Root(100000).File());
  EXPECT_EQ(file.size(), (4u + 1u + 8u) * 512u);
}

TEST(CowdCreate, NewChildFileNamesItsParentAndCoversIt) {
  rvxtest::TempDir dir;
  // The member itself is shorter than the parent.
  LegacyRequest r(dir.File("disk-02.dsk.REDO"), 0x100800);
  // The legacy part describes member 2 of 2, with a parent of 0x500000 sectors.
  std::strcpy(r.legacy.driveType, "scsi");
  r.legacy.generation = 88;
  r.legacy.parentGeneration = 77;
  r.legacy.parentFileName = "disk-02.dsk";
  r.legacy.diskNum = 1;
  r.legacy.numDisks = 2;
  r.legacy.capacity = 0x500000;  // the parent's capacity
  r.legacy.virtualHWVersion = 3;
  ASSERT_EQ(SparseLegacy_CreateFile(&r.params), DISKLIB_SUCCESS);
  std::vector<uint8_t> file = ReadFile(r.params.fileName);
  ASSERT_GE(file.size(), 2048u);
  CowdImage expected = BigChild(0x500000, "disk-02.dsk");
  expected.Set32(CowdImage::kDiskNum, 1);
  expected.Set32(CowdImage::kSingleCOWDiskSize, 0x3FF800);
  expected.Set32(CowdImage::kVirtualHWVersion, 3);
  // 80 tables for the parent's capacity: one directory sector, 320 table
  // sectors.
  expected.Set32(CowdImage::kFreeSector, 4 + 1 + 320);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 2048), expected.Header());
  // Byte 24 is numRootEntries: 0x500000 / 65536 = 80. The directory covers the whole parent, not
  // just the shorter member.
  EXPECT_EQ(rvxtest::LoadLE32(file, 24), 80u);
  EXPECT_EQ(file.size(), (4u + 1u + 320u) * 512u);
  // Directory entries point at consecutive 4-sector tables starting at sector 5, so entry 79 is 5
  // + 79 * 4 = 321.
  EXPECT_EQ(rvxtest::LoadLE32(file, 2048), 5u);
  EXPECT_EQ(rvxtest::LoadLE32(file, 2048 + 79 * 4), 5u + 79u * 4u);
}

TEST(CowdCreate, WithoutTablesInAdvanceTheDirectoryIsEmpty) {
  rvxtest::TempDir dir;
  LegacyRequest r(dir.File("disk.dsk"), 200000);
  // 200000 sectors need 4 tables (200000 / 65536 rounded up), but their directory entries stay
  // zero.
  r.Root(200000);
  r.legacy.generation = 0;
  r.params.sparse.noTablesInAdvance = 1;
  ASSERT_EQ(SparseLegacy_CreateFile(&r.params), DISKLIB_SUCCESS);
  std::vector<uint8_t> file = ReadFile(r.params.fileName);
  ASSERT_EQ(file.size(), 5u * 512u);
  EXPECT_EQ(rvxtest::LoadLE32(file, 24), 4u);   // numRootEntries
  EXPECT_EQ(rvxtest::LoadLE32(file, 28), 5u);   // freeSector
  // Byte 1676 is singleCOWDiskSize, filled with 0x3FF800.
  EXPECT_EQ(rvxtest::LoadLE32(file, 1676), 0x3FF800u);
  EXPECT_EQ(rvxtest::LoadLE32(file, 1680), 2u);  // virtualHWVersion 0 -> 2
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rvxtest::LoadLE32(file, 2048 + 4 * i), 0u);
}

TEST(CowdCreate, ExistingFileIsNeverTouched) {
  rvxtest::TempDir dir;
  LegacyRequest r(dir.Write("disk.dsk", "precious"), 1000);
  r.Root(1000);
  // An existing file gives DISKLIB_FILEEXISTS, and its content is left as it was.
  EXPECT_EQ(DiskLib_ErrCode(SparseLegacy_CreateFile(&r.params)), DISKLIB_FILEEXISTS);
  EXPECT_EQ(rvxtest::TempDir::Read(r.params.fileName), "precious");
}

TEST(CowdCreate, RequestsTheLayoutCannotHoldAreRefused) {
  // 1024 characters fill the parent name field with no room for a terminator.
  std::string longParent(1024, 'p');
  struct Case {
    const char *name;
    void (*change)(LegacyRequest *, const char *);
  };
  const Case cases[] = {
      {"capacity_2^32", [](LegacyRequest *r, const char *) { r->params.length = 1ull << 32; }},
      {"grain_0", [](LegacyRequest *r, const char *) { r->params.sparse.grainSize = 0; }},
      {"drive_type_unterminated",
       [](LegacyRequest *r, const char *) { std::memcpy(r->legacy.driveType, "12345678", 8); }},
      {"child_without_parent", [](LegacyRequest *r, const char *) { r->legacy.root = 0; }},
      {"child_parent_1024_bytes",
       [](LegacyRequest *r, const char *parent) {
         r->legacy.root = 0;
         r->legacy.parentFileName = parent;
       }},
      {"member_outside_set", [](LegacyRequest *r, const char *) { r->legacy.diskNum = 1; }},
      {"no_legacy_part", [](LegacyRequest *r, const char *) { r->params.sparse.legacy = nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The path's directory does not exist, so CreateFile returns DISKLIB_INVAL only if it refuses
    // the request before touching any file.
    LegacyRequest r("/nonexistent/x.dsk", 1000);
    r.Root(1000);
    c.change(&r, longParent.c_str());
    EXPECT_EQ(DiskLib_ErrCode(SparseLegacy_ValidateCreateParams(&r.params)), DISKLIB_INVAL);
    EXPECT_EQ(DiskLib_ErrCode(SparseLegacy_CreateFile(&r.params)), DISKLIB_INVAL);
  }
}

// ---------------------------------------------------------------------------
// Reading through an I/O manager

class CowdFile : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(AIOMgr_Init()); }
  void TearDown() override {
    // Closes a handle that a failing test left open.
    if (handle_ != nullptr) AIOMgr_Close(handle_);
    AIOMgr_Exit();
  }
  void Open(const std::string &path) {
    ASSERT_EQ(AIOMgr_Open(&handle_, path.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                          FILEIO_ACTION_OPEN, "Simple"),
              0u);
  }
  rvxtest::TempDir dir_;
  AIOMgrHandle *handle_ = nullptr;
};

TEST_F(CowdFile, ShortOrForeignFilesHaveNoLegacyHeader) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  // One byte short of the 2048-byte header.
  std::vector<uint8_t> shortFile = CowdImage::Root(1000).Header();
  shortFile.resize(2047);
  std::vector<uint8_t> foreign = CowdImage::Root(1000).File();
  // Changing the first byte breaks the magic number.
  foreign[0] = 'K';
  const Case cases[] = {{"empty", {}}, {"2047_bytes", shortFile}, {"other_magic", foreign}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write(c.name, std::string(c.bytes.begin(), c.bytes.end()));
    Open(path);
    CowdHeader h;
    bool found = true;
    // A missing header is reported as success with found false, not as an error.
    EXPECT_EQ(SparseReadLegacyHeader(handle_, &h, &found), DISKLIB_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_FALSE(Sparse_IsLegacySparse(handle_, nullptr, nullptr));
    AIOMgr_Close(handle_);
    handle_ = nullptr;
  }
}

TEST_F(CowdFile, MemberFieldsAndHeaderRewrite) {
  CowdImage image = CowdImage::Root(1000);
  image.Set32(CowdImage::kDiskNum, 2);
  image.Set32(CowdImage::kNumDisks, 3);
  std::string path = dir_.File("member.dsk");
  ASSERT_TRUE(image.WriteTo(path));
  Open(path);
  uint32_t diskNum = 0, numDisks = 0;
  // Sparse_IsLegacySparse also reports the member number and the member count from the header.
  ASSERT_TRUE(Sparse_IsLegacySparse(handle_, &diskNum, &numDisks));
  EXPECT_EQ(diskNum, 2u);
  EXPECT_EQ(numDisks, 3u);

  CowdHeader h;
  bool found = false;
  ASSERT_EQ(SparseReadLegacyHeader(handle_, &h, &found), DISKLIB_SUCCESS);
  ASSERT_TRUE(found);
  // freeSector takes the low 32 bits of the end of file.
  ASSERT_EQ(SparseLegacy_WriteHeader(handle_, &h, 0x100000123ull), DISKLIB_SUCCESS);
  AIOMgr_Close(handle_);
  handle_ = nullptr;
  // Only freeSector differs from the written image.
  image.Set32(CowdImage::kFreeSector, 0x123);
  EXPECT_EQ(ReadFile(path), image.File());
}

// ---------------------------------------------------------------------------
// Dump

TEST(CowdDump, OneWarningLinePerField) {
  // A root dumps 28 lines and a child 27: the child prints its parent name and parent generation
  // (two lines) where the root prints cylinders, heads and sectors (three). Every line is logged
  // at level 2, and each flag name is followed by a space.
  rvxtest::LogCapture log;
  CowdImage image = CowdImage::Root(4096);
  image.Set32(CowdImage::kFlags, 0x1F);
  image.SetText(CowdImage::kName, CowdImage::kNameWidth, std::string(60, 'n'));
  SparseUtil_DumpLegacyHeader("/vm/disk.dsk", Decode(image));
  std::vector<std::string> lines = log.Texts();
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[0], "****** Dumping legacy header of \"/vm/disk.dsk\" ******");
  EXPECT_EQ(lines[1], "\tmagicNumber: 0x44574f43 (COWD)");
  EXPECT_EQ(lines[3], "\tflags: 0x1f : ROOT BIG VERSIONED CHECKCAPABLE INCONSISTENT");
  // freeSector 9 is the Root(4096) fixture's end of metadata: 4 header sectors, 1 directory
  // sector, 1 table of 4 sectors.
  EXPECT_EQ(lines[8], "\tfreeSector (useless): 9");
  EXPECT_EQ(lines[9], "\t  cylinders: 4096");
  EXPECT_EQ(lines[13], "\tname: " + std::string(60, 'n'));
  EXPECT_EQ(lines[16], "\tdriveType: ide");
  EXPECT_EQ(lines[27], "****** end of legacy header dump ******");
  for (const rvxtest::LogLine &line : log.Lines()) EXPECT_EQ(line.level, 2);

  log.Clear();
  SparseUtil_DumpLegacyHeader("c", Decode(BigChild(100, "p.dsk")));
  lines = log.Texts();
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[3], "\tflags: 0x1a : BIG VERSIONED CHECKCAPABLE ");
  EXPECT_EQ(lines[9], "\t  parentFileName: p.dsk");
  EXPECT_EQ(lines[10], "\t  parentGeneration: 77");
}

}  // namespace
