// Hosted sparse extent format: header codec, layout of new files, limits,
// validation of headers read from outside, and the header reader.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/sparseFormat.h"
#include "lib/public/endian.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

namespace {

using Bytes = std::array<uint8_t, kSparseHeaderSize>;

// Decodes a full header-sized buffer through the fixed-extent span overload and returns the header
// by value, so tests can compare fields directly.
SparseExtentHeader Decode(const Bytes &b) {
  SparseExtentHeader h;
  SparseHeader_Decode(std::span<const uint8_t, kSparseHeaderSize>(b), &h);
  return h;
}

// The buffer starts zeroed, so any byte the encoder leaves unwritten shows up as zero in the
// result.
Bytes Encode(const SparseExtentHeader &h) {
  Bytes b{};
  SparseHeader_Encode(h, std::span<uint8_t, kSparseHeaderSize>(b));
  return b;
}

// Reads the whole file as binary; if the file can't be opened the stream yields nothing and the
// result is an empty string.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every field lands at its stored offset, little-endian, and comes back.
TEST(SparseHeaderCodec, FieldsAtStoredOffsetsAndRoundTrip) {
  // Value-initialised, so every field, padding included, starts at zero before the distinct test
  // values are set.
  SparseExtentHeader h{};
  h.magicNumber = kSparseMagic;
  // Each multi-byte field gets its own run of distinct byte values, so a field stored at the wrong
  // offset, with the wrong width or in the wrong byte order fails its check below.
  h.version = 0x01020304;
  h.flags = 0x05060708;
  h.capacity = 0x1112131415161718;
  h.grainSize = 0x2122232425262728;
  h.descriptorOffset = 0x3132333435363738;
  h.descriptorSize = 0x4142434445464748;
  h.numGTEsPerGT = 0x51525354;
  h.rgdOffset = 0x6162636465666768;
  h.gdOffset = 0x7172737475767778;
  h.overHead = 0x8182838485868788;
  h.uncleanShutdown = 0x91;
  h.singleEndLineChar = 0x0A;
  h.nonEndLineChar = 0x20;
  h.doubleEndLineChar1 = 0x0D;
  h.doubleEndLineChar2 = 0x0A;
  // Fills the padding with a pattern so it can be told apart from the zeroed buffer: padding[0] is
  // 1 and padding[434] is 434*7+1 = 3039, truncated to 223.
  for (size_t i = 0; i < sizeof h.padding; ++i) h.padding[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes b = Encode(h);

  namespace o = sparse_header_offsets;
  // The magic must appear as these four bytes at the start of the buffer, whatever the integer
  // value of kSparseMagic.
  EXPECT_EQ(std::memcmp(b.data(), "KDMV", 4), 0);
  EXPECT_EQ(Endian_LoadLE32(&b[o::kVersion]), 0x01020304u);
  EXPECT_EQ(b[o::kVersion], 0x04);  // low byte first
  EXPECT_EQ(Endian_LoadLE32(&b[o::kFlags]), 0x05060708u);
  EXPECT_EQ(Endian_LoadLE64(&b[o::kCapacity]), 0x1112131415161718u);
  EXPECT_EQ(Endian_LoadLE64(&b[o::kGrainSize]), 0x2122232425262728u);
  EXPECT_EQ(Endian_LoadLE64(&b[o::kDescriptorOffset]), 0x3132333435363738u);
  EXPECT_EQ(Endian_LoadLE64(&b[o::kDescriptorSize]), 0x4142434445464748u);
  EXPECT_EQ(Endian_LoadLE32(&b[o::kNumGTEsPerGT]), 0x51525354u);
  EXPECT_EQ(Endian_LoadLE64(&b[o::kRgdOffset]), 0x6162636465666768u);
  EXPECT_EQ(Endian_LoadLE64(&b[o::kGdOffset]), 0x7172737475767778u);
  EXPECT_EQ(Endian_LoadLE64(&b[o::kOverHead]), 0x8182838485868788u);
  // The five one-byte fields sit at bytes 72 to 76, right after the 8-byte overhead field.
  EXPECT_EQ(b[72], 0x91);
  EXPECT_EQ(b[73], 0x0A);
  EXPECT_EQ(b[74], 0x20);
  EXPECT_EQ(b[75], 0x0D);
  EXPECT_EQ(b[76], 0x0A);
  // Padding begins at byte 77 and runs to byte 511, 435 bytes in all, so its first and last bytes
  // pin both ends.
  EXPECT_EQ(b[77], 1);
  EXPECT_EQ(b[511], static_cast<uint8_t>(434 * 7 + 1));

  // Decoding and re-encoding must reproduce every byte, including the non-zero padding.
  Bytes again = Encode(Decode(b));
  EXPECT_EQ(again, b);  // padding written by others is kept as read
}

// One layout case: the inputs are capacity, grain and table entries (sectors and counts) plus
// descriptor size in sectors; the rest are the sector numbers the layout is expected to produce.
struct LayoutCase {
  const char *name;
  uint64_t capacity;
  uint64_t grain;
  uint32_t gtes;
  uint64_t descriptor;
  // n is the number of directory entries (tables); gdSectors and gtSectors are the sizes of one
  // directory and one table; metadataEnd is the first sector after the main tables, and overHead
  // is that rounded up to a whole grain.
  uint64_t n, gdSectors, gtSectors, descriptorOffset, rgd, gd, metadataEnd, overHead;
};

class SparseLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SparseLayoutTest, PlacesEveryPart) {
  const LayoutCase &c = GetParam();
  SparseNewLayout l;
  ASSERT_TRUE(SparseLayout_ForCreate(c.capacity, c.grain, c.gtes, c.descriptor, &l));
  EXPECT_EQ(l.geometry.numGDEntries, c.n);
  EXPECT_EQ(l.geometry.gdSectors, c.gdSectors);
  EXPECT_EQ(l.geometry.gtSectors, c.gtSectors);
  EXPECT_EQ(l.descriptorOffset, c.descriptorOffset);
  EXPECT_EQ(l.descriptorSize, c.descriptor);
  EXPECT_EQ(l.rgdOffset, c.rgd);
  EXPECT_EQ(l.gdOffset, c.gd);
  EXPECT_EQ(l.metadataEnd, c.metadataEnd);
  EXPECT_EQ(l.overHead, c.overHead);
  // Whatever the inputs, the overhead must end on a grain boundary.
  EXPECT_EQ(l.overHead % c.grain, 0u);
}

// Worked case FourGiB: one table covers 128*512 = 65536 sectors, so 8388608 sectors need 128
// tables; 128 four-byte entries fill one directory sector, and a 512-entry table takes 4 sectors.
// The descriptor takes sectors 1 to 20, the redundant directory is at 21, and 21+1+128*4 gives the
// main directory at 534. Then 534+1+512 = 1047, which rounds up to 1152, nine grains. With no
// descriptor its offset is 0 and the redundant directory starts at sector 1. In SmallTables, 16
// entries of 4 bytes still take a whole sector. In LongDirectory, 200 entries need 800 bytes,
// which is 2 sectors.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseLayoutTest,
    ::testing::Values(
        // 4 GiB, the usual grain and table, 20 descriptor sectors.
        LayoutCase{"FourGiB", 8388608, 128, 512, 20, 128, 1, 4, 1, 21, 534, 1047, 1152},
        // One sector: one directory sector and one table of each kind.
        LayoutCase{"OneSector", 1, 128, 512, 0, 1, 1, 4, 0, 1, 6, 11, 128},
        // Not a multiple of a table's coverage: a whole last table.
        LayoutCase{"PartialTable", 65536 + 1, 128, 512, 0, 2, 1, 4, 0, 1, 10, 19, 128},
        // Small tables still take a whole sector.
        LayoutCase{"SmallTables", 1024, 8, 16, 1, 8, 1, 1, 1, 2, 11, 20, 24},
        // A directory of more than one sector (200 tables).
        LayoutCase{"LongDirectory", 200 * 65536, 128, 512, 0, 200, 2, 4, 0, 1, 803, 1605, 1664}),
    [](const auto &info) { return std::string(info.param.name); });

struct LimitCase {
  const char *name;
  uint64_t capacity;
  uint64_t grain;
  uint32_t gtes;
};

class SparseLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The same input must be refused both by the geometry computation and by the layout of a new file
// built on it.
TEST_P(SparseLimitTest, RefusesOutsideTheFormat) {
  const LimitCase &c = GetParam();
  SparseGeometry g{};
  EXPECT_FALSE(SparseGeometry_Compute(c.capacity, c.grain, c.gtes, &g));
  SparseNewLayout l;
  EXPECT_FALSE(SparseLayout_ForCreate(c.capacity, c.grain, c.gtes, 0, &l));
}

// Capacity 2^32 is refused, while 2^32-1 is accepted in the next test.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseLimitTest,
    ::testing::Values(LimitCase{"GrainFour", 1000, 4, 512},
                      LimitCase{"GrainTwentyFour", 1000, 24, 512},
                      LimitCase{"GrainTwoPow33", 1000, uint64_t{1} << 33, 512},
                      LimitCase{"GrainZero", 1000, 0, 512},
                      LimitCase{"CapacityTwoPow32", uint64_t{1} << 32, 128, 512},
                      LimitCase{"NoEntries", 1000, 128, 0},
                      LimitCase{"EntriesNotPowerOfTwo", 1000, 128, 500},
                      LimitCase{"EntriesTooMany", 1000, 128, uint32_t{1} << 25}),
    [](const auto &info) { return std::string(info.param.name); });

// At the largest capacity, the largest grain and table give a single table. With grain 8 and one
// entry per table, each table covers 8 sectors, so ceil((2^32-1)/8) = 2^29 tables, and one 4-byte
// table still rounds up to a sector.
TEST(SparseLimits, LargestValuesAreAccepted) {
  SparseGeometry g;
  ASSERT_TRUE(SparseGeometry_Compute((uint64_t{1} << 32) - 1, kSparseMaxGrainSize,
                                     kSparseMaxGTEsPerGT, &g));
  EXPECT_EQ(g.numGDEntries, 1u);
  ASSERT_TRUE(SparseGeometry_Compute((uint64_t{1} << 32) - 1, 8, 1, &g));
  EXPECT_EQ(g.numGDEntries, uint64_t{1} << 29);
  EXPECT_EQ(g.gtSectors, 1u);
}

// A header as a new file of 2048 sectors (1 MiB, 64 KiB grains) has it.
SparseExtentHeader GoodHeader() {
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void. This layout has one table, the redundant directory at 21, the main directory
  // at 26 and a metadata end of 31, which rounds up to 128.
  SparseNewLayout l;
  EXPECT_TRUE(SparseLayout_ForCreate(2048, 128, 512, 20, &l));
  return SparseHeader_ForCreate(2048, 128, 512, true, l);
}
// The file size, in sectors, that the validation tests pass in; it equals the overhead of the
// layout from GoodHeader.
constexpr uint64_t kGoodFileSectors = 128;

// edit mutates a copy of the good header; checkRedundant is passed through to validation, and code
// and reason are the exact error code and message expected.
struct HostileCase {
  const char *name;
  void (*edit)(SparseExtentHeader *h);
  bool checkRedundant;
  uint32_t code;
  const char *reason;
};

class SparseHostileHeaderTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(SparseHostileHeaderTest, IsRefusedWithItsReason) {
  const HostileCase &c = GetParam();
  SparseExtentHeader h = GoodHeader();
  c.edit(&h);
  const char *reason = nullptr;
  DiskLibError err = SparseHeader_Validate(h, kGoodFileSectors, c.checkRedundant, &reason);
  EXPECT_EQ(DiskLib_ErrCode(err), c.code);
  // A refusal must always come with a reason string; the test stops here rather than dereference a
  // null.
  ASSERT_NE(reason, nullptr);
  EXPECT_STREQ(reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseHostileHeaderTest,
    ::testing::Values(
        HostileCase{"VersionThree", [](SparseExtentHeader *h) { h->version = 3; }, false,
                    DISKLIB_UNSUPPORTEDDISKVERSION, "Unsupported file header version."},
        HostileCase{"VersionHuge", [](SparseExtentHeader *h) { h->version = 0xFFFFFFFF; }, false,
                    DISKLIB_UNSUPPORTEDDISKVERSION, "Unsupported file header version."},
        HostileCase{"GrainZero", [](SparseExtentHeader *h) { h->grainSize = 0; }, false,
                    DISKLIB_INVALIDDISK, "Invalid grain size."},
        HostileCase{"GrainOne", [](SparseExtentHeader *h) { h->grainSize = 1; }, false,
                    DISKLIB_INVALIDDISK, "Invalid grain size."},
        HostileCase{"GrainOdd", [](SparseExtentHeader *h) { h->grainSize = 100; }, false,
                    DISKLIB_INVALIDDISK, "Invalid grain size."},
        HostileCase{"GrainHuge", [](SparseExtentHeader *h) { h->grainSize = uint64_t{1} << 40; },
                    false, DISKLIB_INVALIDDISK, "Invalid grain size."},
        HostileCase{"GrainTopBit", [](SparseExtentHeader *h) { h->grainSize = uint64_t{1} << 63; },
                    false, DISKLIB_INVALIDDISK, "Invalid grain size."},
        HostileCase{"NoGTEs", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; }, false,
                    DISKLIB_INVALIDDISK, "Invalid grain table size."},
        HostileCase{"GTEsOdd", [](SparseExtentHeader *h) { h->numGTEsPerGT = 513; }, false,
                    DISKLIB_INVALIDDISK, "Invalid grain table size."},
        HostileCase{"GTEsHuge", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0x80000000; },
                    false, DISKLIB_INVALIDDISK, "Invalid grain table size."},
        HostileCase{"CapacityTwoPow32",
                    [](SparseExtentHeader *h) { h->capacity = uint64_t{1} << 32; }, false,
                    DISKLIB_INVALIDDISK, "Capacity out of range."},
        HostileCase{"CapacityMax", [](SparseExtentHeader *h) { h->capacity = UINT64_MAX; }, false,
                    DISKLIB_INVALIDDISK, "Capacity out of range."},
        // A capacity the file's directory can't describe: the directory
        // would run past the end of the file.
        HostileCase{"DirectoryPastEnd",
                    [](SparseExtentHeader *h) { h->capacity = 0xFFFFFFFF; }, false,
                    DISKLIB_INVALIDDISK, "Grain directory lies outside the file."},
        HostileCase{"DirectoryOnHeader", [](SparseExtentHeader *h) { h->gdOffset = 0; }, false,
                    DISKLIB_INVALIDDISK, "Grain directory lies outside the file."},
        HostileCase{"DirectoryFarAway",
                    [](SparseExtentHeader *h) { h->gdOffset = UINT64_MAX; }, false,
                    DISKLIB_INVALIDDISK, "Grain directory lies outside the file."},
        HostileCase{"DirectoryLastSectorPlusOne",
                    [](SparseExtentHeader *h) { h->gdOffset = kGoodFileSectors; }, false,
                    DISKLIB_INVALIDDISK, "Grain directory lies outside the file."},
        HostileCase{"RedundantFarAway",
                    [](SparseExtentHeader *h) { h->rgdOffset = UINT64_MAX - 1; }, true,
                    DISKLIB_INVALIDDISK, "Redundant grain directory lies outside the file."},
        HostileCase{"RedundantOnHeader", [](SparseExtentHeader *h) { h->rgdOffset = 0; }, true,
                    DISKLIB_INVALIDDISK, "Redundant grain directory lies outside the file."},
        HostileCase{"DescriptorPastEnd",
                    [](SparseExtentHeader *h) { h->descriptorSize = kGoodFileSectors; }, false,
                    DISKLIB_INVALIDDISK, "Embedded descriptor lies outside the file."},
        HostileCase{"DescriptorWraps",
                    [](SparseExtentHeader *h) {
                      // The offset plus the size wraps past 2^64 to 1, which lies inside the file,
                      // yet the area must still be refused.
                      h->descriptorOffset = 2;
                      h->descriptorSize = UINT64_MAX;
                    },
                    false, DISKLIB_INVALIDDISK, "Embedded descriptor lies outside the file."},
        HostileCase{"DescriptorOnHeader",
                    [](SparseExtentHeader *h) { h->descriptorOffset = 0; }, false,
                    DISKLIB_INVALIDDISK, "Embedded descriptor lies outside the file."}),
    [](const auto &info) { return std::string(info.param.name); });

// Versions 0, 1 and 2 pass with the redundant directory checked as well.
TEST(SparseHeaderValidate, AcceptsKnownVersionsAndUnusedRedundantDirectory) {
  for (uint32_t version : {0u, 1u, 2u}) {
    SparseExtentHeader h = GoodHeader();
    h.version = version;
    const char *reason = nullptr;
    EXPECT_TRUE(DiskLib_IsSuccess(SparseHeader_Validate(h, kGoodFileSectors, true, &reason)))
        << version;
  }
  // A redundant directory that is never touched isn't held against the file.
  SparseExtentHeader h = GoodHeader();
  // The same far-away offset that RedundantFarAway refuses passes here, because checkRedundant is
  // false.
  h.rgdOffset = UINT64_MAX;
  const char *reason = nullptr;
  EXPECT_TRUE(DiskLib_IsSuccess(SparseHeader_Validate(h, kGoodFileSectors, false, &reason)));
  // No descriptor area: its offset is not looked at.
  h.descriptorSize = 0;
  // The reason pointer is reused from the previous call; only the result is checked.
  h.descriptorOffset = UINT64_MAX;
  EXPECT_TRUE(DiskLib_IsSuccess(SparseHeader_Validate(h, kGoodFileSectors, false, &reason)));
}

TEST(SparseRedundantLocation, SameDistanceAndNeverBeforeSectorOne) {
  uint64_t at = 0;
  // A sector's counterpart keeps its distance from its own directory: 540 is 6 past 534, so its
  // counterpart is 21+6 = 27, and the mapping also works in reverse.
  ASSERT_TRUE(SparseFormat_RedundantLocation(540, 534, 21, &at));
  EXPECT_EQ(at, 27u);
  ASSERT_TRUE(SparseFormat_RedundantLocation(27, 21, 534, &at));
  EXPECT_EQ(at, 540u);
  // Sectors 10 and 513 lie before the directory at 534, so they have no counterpart.
  EXPECT_FALSE(SparseFormat_RedundantLocation(10, 534, 21, &at));
  EXPECT_FALSE(SparseFormat_RedundantLocation(513, 534, 21, &at));
  // The distance UINT64_MAX, added to 1, would wrap to 0, so it is refused rather than returned.
  EXPECT_FALSE(SparseFormat_RedundantLocation(UINT64_MAX, 0, 1, &at));
}

// ---------------------------------------------------------------------------
// Files

class SparseFileTest : public ::testing::Test {
 protected:
  // The async I/O manager is started before each test and stopped after it, so every handle from
  // Open must be closed inside the test.
  void SetUp() override { AIOMgr_Init(); }
  void TearDown() override { AIOMgr_Exit(); }

  // Opens an existing file read-only. If opening fails, a non-fatal failure is recorded and null
  // is returned, so callers assert on the handle.
  AIOMgrHandle *Open(const std::string &path) {
    AIOMgrHandle *h = nullptr;
    EXPECT_EQ(AIOMgr_Open(&h, path.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN, "Simple"),
              AIOMGR_KIND_SUCCESS);
    return h;
  }

  rvxtest::TempDir dir_;
};

// Uses the same inputs as the FourGiB layout case, so the file must be exactly its 1152-sector
// overhead.
TEST_F(SparseFileTest, CreateLaysOutANewFile) {
  std::string path = dir_.File("new.vmdk");
  ASSERT_TRUE(DiskLib_IsSuccess(SparseFormat_CreateFile(path.c_str(), 8388608, 128, 512, 20,
                                                        true)));
  std::string data = ReadFile(path);
  ASSERT_EQ(data.size(), 1152u * 512);
  Bytes b;
  std::memcpy(b.data(), data.data(), b.size());
  SparseExtentHeader h = Decode(b);
  EXPECT_EQ(h.magicNumber, kSparseMagic);
  EXPECT_EQ(h.version, 1u);
  // Passing true for the last argument yields flags 3 here; with false the next test gets 1.
  EXPECT_EQ(h.flags, 3u);
  EXPECT_EQ(h.capacity, 8388608u);
  EXPECT_EQ(h.grainSize, 128u);
  EXPECT_EQ(h.descriptorOffset, 1u);
  EXPECT_EQ(h.descriptorSize, 20u);
  EXPECT_EQ(h.numGTEsPerGT, 512u);
  EXPECT_EQ(h.rgdOffset, 21u);
  EXPECT_EQ(h.gdOffset, 534u);
  EXPECT_EQ(h.overHead, 1152u);
  EXPECT_EQ(h.uncleanShutdown, 0);
  EXPECT_EQ(h.singleEndLineChar, '\n');
  EXPECT_EQ(h.nonEndLineChar, ' ');
  EXPECT_EQ(h.doubleEndLineChar1, '\r');
  EXPECT_EQ(h.doubleEndLineChar2, '\n');
  for (uint8_t p : h.padding) ASSERT_EQ(p, 0);
  auto u8 = [&](uint64_t off) { return reinterpret_cast<const uint8_t *>(data.data()) + off; };
  // Each directory entry i points at its table, and tables of 4 sectors follow the directory
  // directly. In the redundant copy, entry 1 is 22+4 = 26; in the main copy, entry 1 is 535+4 =
  // 539. Only the first 128 entries are real.
  for (uint32_t i = 0; i < 128; ++i) {
    EXPECT_EQ(Endian_LoadLE32(u8(21 * 512 + 4 * i)), 22 + 4 * i) << i;
    EXPECT_EQ(Endian_LoadLE32(u8(534 * 512 + 4 * i)), 535 + 4 * i) << i;
  }
  // Everything but the header and the two directories is zero.
  for (uint64_t off = 512; off < data.size(); ++off) {
    bool rgd = off >= 21 * 512 && off < 22 * 512;
    bool gd = off >= 534 * 512 && off < 535 * 512;
    if (!rgd && !gd && data[off] != 0) {
      FAIL() << "non-zero byte at " << off;
    }
  }
}

TEST_F(SparseFileTest, CreateWithoutDescriptorOrRedundancyFlag) {
  std::string path = dir_.File("plain.vmdk");
  // One sector with grain 8: redundant directory at 1, main at 1+1+4 = 6, end at 6+1+4 = 11, which
  // rounds up to 16 sectors.
  ASSERT_TRUE(DiskLib_IsSuccess(SparseFormat_CreateFile(path.c_str(), 1, 8, 512, 0, false)));
  std::string data = ReadFile(path);
  Bytes b;
  std::memcpy(b.data(), data.data(), b.size());
  SparseExtentHeader h = Decode(b);
  EXPECT_EQ(h.flags, 1u);
  EXPECT_EQ(h.descriptorOffset, 0u);
  EXPECT_EQ(h.descriptorSize, 0u);
  EXPECT_EQ(h.rgdOffset, 1u);
  EXPECT_EQ(h.gdOffset, 6u);
  EXPECT_EQ(h.overHead, 16u);
  EXPECT_EQ(data.size(), 16u * 512);
}

TEST_F(SparseFileTest, CreateNeverReplacesAnExistingFile) {
  // The existing contents and the log line are both checked, so the refusal must happen before
  // anything is written.
  std::string path = dir_.Write("taken.vmdk", "keep me");
  rvxtest::LogCapture log;
  DiskLibError err = SparseFormat_CreateFile(path.c_str(), 2048, 128, 512, 0, true);
  EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_FILEEXISTS);
  EXPECT_EQ(ReadFile(path), "keep me");
  EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: failed to create backing file \"" + path + "\""));
}

TEST_F(SparseFileTest, CreateRemovesTheFileAfterAFailedWrite) {
  // Fails the first through fifth write in turn, so a failure at each early write step has to
  // clean up the new file.
  for (uint64_t nth = 1; nth <= 5; ++nth) {
    std::string path = dir_.File("fail" + std::to_string(nth) + ".vmdk");
    rvxtest::LogCapture log;
    {
      // The fault injector lives only inside this block and is limited to this path, so the later
      // existence check and other files are unaffected.
      rvxtest::FaultyIO io;
      io.OnlyPaths(path);
      io.FailAt(plat::IoOp::kWrite, nth, ENOSPC);
      DiskLibError err = SparseFormat_CreateFile(path.c_str(), 2048, 128, 512, 20, true);
      EXPECT_TRUE(DiskLib_IsFailure(err)) << nth;
    }
    // No file may be left behind, whichever write failed.
    EXPECT_FALSE(std::ifstream(path).good()) << nth;
    EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: Failed to ")) << nth;
  }
}

TEST_F(SparseFileTest, HeaderReaderAndIsSparse) {
  std::string path = dir_.File("disk.vmdk");
  // The descriptor is 20 sectors at sector 1, so Sparse_IsSparse reports it in bytes as offset 512
  // and size 10240, while the capacity stays in sectors.
  ASSERT_TRUE(DiskLib_IsSuccess(SparseFormat_CreateFile(path.c_str(), 4096, 128, 512, 20, true)));
  AIOMgrHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  SparseExtentHeader header;
  EXPECT_TRUE(DiskLib_IsSuccess(SparseReadHeader(h, 0, &header)));
  EXPECT_EQ(header.capacity, 4096u);
  uint64_t off = 0, size = 0, cap = 0;
  EXPECT_TRUE(Sparse_IsSparse(h, 0, &off, &size, &cap));
  EXPECT_EQ(off, 512u);
  EXPECT_EQ(size, 20u * 512);
  EXPECT_EQ(cap, 4096u);
  // All three outputs are optional.
  EXPECT_TRUE(Sparse_IsSparse(h, 0, nullptr, nullptr, nullptr));
  // Sector 1 is the (zeroed) descriptor area: no magic there.
  EXPECT_EQ(DiskLib_ErrCode(SparseReadHeader(h, 512, &header)), DISKLIB_INVAL);
  EXPECT_FALSE(Sparse_IsSparse(h, 1, &off, &size, &cap));
  // Past the end of the file: a read failure.
  EXPECT_EQ(DiskLib_ErrCode(SparseReadHeader(h, 1 << 30, &header)), DISKLIB_IOMGR);
  EXPECT_FALSE(Sparse_IsSparse(h, uint64_t{1} << 60, &off, &size, &cap));
  AIOMgr_Close(h);
}

TEST_F(SparseFileTest, ShortOrForeignFilesAreNotSparse) {
  struct Case {
    const char *name;
    std::string contents;
  };
  // Only four bytes: the right magic but shorter than a header.
  std::string kdmvShort("KDMV", 4);
  // A full sector with a different magic.
  std::string cowd(512, '\0');
  std::memcpy(cowd.data(), "COWD", 4);
  for (const Case &c : {Case{"empty", ""}, Case{"short", kdmvShort}, Case{"legacy", cowd},
                        Case{"text", std::string(600, '#')}}) {
    std::string path = dir_.Write(c.name, c.contents);
    AIOMgrHandle *h = Open(path);
    ASSERT_NE(h, nullptr);
    // A sentinel value; it must come back unchanged, so a refusal never writes the outputs.
    uint64_t cap = 77;
    EXPECT_FALSE(Sparse_IsSparse(h, 0, nullptr, nullptr, &cap)) << c.name;
    EXPECT_EQ(cap, 77u) << c.name;
    AIOMgr_Close(h);
  }
}

}  // namespace
