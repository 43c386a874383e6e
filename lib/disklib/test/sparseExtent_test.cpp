// The sparse extent: open and its refusals, the grain walk, grain
// allocation with and without a parent, ordering of grains and their
// tables, failures of every write on the way, and close.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "lib/disklib/test/sparse_harness.h"
#include "lib/disklib/cowdFormat.h"
#include "lib/file/file.h"
#include "lib/public/endian.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"
#include "test/support/testiomgr.h"

namespace {

using sparsetest::Pattern;
using sparsetest::HeaderOf;
using sparsetest::ReadFile;

constexpr DiskLibOpenFlags kRW = DISKLIB_OPEN_BUFFERED;
constexpr DiskLibOpenFlags kRO = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY;
// Create passes 512 entries per table, so one table covers 512 * 128 = 65536 sectors and takes
// 2048 bytes on disk. That is why table transfers are checked as 2048 bytes and why tables are
// counted per 65536 sectors.
constexpr uint64_t kGrain = 128;
constexpr uint64_t kGrainBytes = kGrain * 512;


// Overwrites bytes at a byte offset of an existing file. Opening with both in and out keeps the
// file from being truncated. Nothing is checked, so the file must already exist.
void WriteAt(const std::string &path, uint64_t offset, const void *data, size_t size) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// Adds raw bytes after the current end of the file; the torn-append test uses it to leave the file
// ending inside a grain.
void AppendTo(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << data;
}


template <typename Edit>
void PatchHeader(const std::string &path, Edit edit) {
  // Decodes the file's header, lets the caller change fields, then encodes it again into
  // kSparseHeaderSize bytes over the start of the file. Only the header's own bytes change.
  SparseExtentHeader h = HeaderOf(path);
  edit(&h);
  uint8_t bytes[kSparseHeaderSize];
  SparseHeader_Encode(h, std::span<uint8_t, kSparseHeaderSize>(bytes));
  WriteAt(path, 0, bytes, sizeof bytes);
}

uint32_t U32At(const std::string &data, uint64_t offset) {
  // Reads the little-endian 32-bit word at a byte offset of the whole file's contents. The offset
  // must lie at least four bytes before the end of data.
  return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(data.data()) + offset);
}

// Entry j of table i as the file holds it (through the primary directory,
// or the redundant one).
uint32_t FileGTE(const std::string &path, uint32_t i, uint32_t j, bool redundant = false) {
  SparseExtentHeader h = HeaderOf(path);
  std::string data = ReadFile(path);
  // Directory and table positions are in sectors, and each entry is 4 bytes. For example, i = 0
  // and j = 1 read the word at gd * 512, then the word at table * 512 + 4.
  uint64_t gd = redundant ? h.rgdOffset : h.gdOffset;
  uint32_t table = U32At(data, gd * 512 + 4 * i);
  // A directory entry of 0 means the table is absent; it reports 0, the same value as an
  // unallocated grain.
  if (table == 0) return 0;
  return U32At(data, uint64_t{table} * 512 + 4 * j);
}

class SparseExtentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests change gDiskLibOptions (redundantGTs, sparsePieceCap), so the options are saved here
    // and put back in TearDown.
    saved_ = gDiskLibOptions;
    AIOMgr_Init();
  }
  void TearDown() override {
    // The chain is closed before AIOMgr_Exit, because its handles still go through the manager.
    chain_.CloseAll();
    AIOMgr_Exit();
    gDiskLibOptions = saved_;
  }

  // A new hosted sparse file of capacity sectors in the test folder.
  std::string Create(const std::string &name, uint64_t capacity, bool redundant = true,
                     uint64_t grain = kGrain) {
    std::string path = dir_.File(name);
    // Every file has 512 entries per table. redundant decides whether the file keeps the second
    // directory and its tables. This is an EXPECT, so a failed create surfaces again when the open
    // fails.
    EXPECT_TRUE(DiskLib_IsSuccess(
        SparseFormat_CreateFile(path.c_str(), capacity, grain, 512, 0, redundant)));
    return path;
  }
  DiskLibError Open(const std::string &name, uint64_t capacity, DiskLibOpenFlags flags = kRW) {
    // The first push becomes the top of the chain and later pushes go beneath it as parents. The
    // capacity given must match the file, or open refuses it with "larger than capacity".
    return chain_.Push(dir_.path(), name, capacity, flags);
  }

  // The options as they were before the test.
  DiskLibOptions saved_;
  rvxtest::TempDir dir_;
  sparsetest::Chain chain_;
};

// ---------------------------------------------------------------------------
// Open

struct RefusalCase {
  const char *name;
  // Makes the file (or not); returns the extent text to open.
  std::string (*make)(SparseExtentTest *t, const rvxtest::TempDir &dir);
  // The extent size in sectors passed to open; it is checked against the file's capacity.
  uint64_t sectors;
  // The DiskLib error code that open must return.
  uint32_t code;
  // Text that must appear in the log captured during the open.
  const char *logged;
};

class SparseOpenRefusalTest : public SparseExtentTest,
                              public ::testing::WithParamInterface<RefusalCase> {
 public:
  // Public, so that the plain function pointers in the cases can create files through a cast of
  // the fixture pointer.
  std::string MakeSparse(const std::string &name, uint64_t capacity = 2048) {
    return Create(name, capacity);
  }
};

// Open expects the file name between double quotes; the quote cases below omit one or both quotes.
std::string Quoted(const std::string &name) { return "\"" + name + "\""; }

TEST_P(SparseOpenRefusalTest, FailsBothReadOnlyAndWritable) {
  const RefusalCase &c = GetParam();
  std::string text = c.make(this, dir_);
  for (DiskLibOpenFlags flags : {kRO, kRW}) {
    rvxtest::LogCapture log;
    Extent *extent = nullptr;
    // Calls the extent's open slot directly, at offset 0 in the test folder, so every refusal
    // comes from the sparse extent itself. Both flag sets must give the same code, leave the
    // extent null and log the text.
    DiskLibError err = kSparseExtentOps.open(flags, EXTENT_ACCESS_RW, text.c_str(),
                                             dir_.path().c_str(), 0, c.sectors, nullptr, &extent);
    EXPECT_EQ(DiskLib_ErrCode(err), c.code) << flags;
    EXPECT_EQ(extent, nullptr);
    EXPECT_TRUE(log.Contains(c.logged)) << flags;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseOpenRefusalTest,
    ::testing::Values(
        RefusalCase{"NotSparse",
                    [](SparseExtentTest *, const rvxtest::TempDir &d) {
                      // 4096 bytes can be read, but they hold no valid header.
                      d.Write("text.vmdk", std::string(4096, '#'));
                      return Quoted("text.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "text.vmdk\" : failed to open (15): Failed to load header."},
        RefusalCase{"Empty",
                    [](SparseExtentTest *, const rvxtest::TempDir &d) {
                      d.Write("empty.vmdk", "");
                      return Quoted("empty.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "Failed to load header."},
        RefusalCase{"Missing",
                    [](SparseExtentTest *, const rvxtest::TempDir &) {
                      // No file is made, so the open fails inside the I/O manager rather than
                      // while reading the header.
                      return Quoted("nothing.vmdk");
                    },
                    8, DISKLIB_FILENOTFOUND, "AIOMgr_Open failed"},
        RefusalCase{"NoQuotes",
                    [](SparseExtentTest *, const rvxtest::TempDir &) {
                      return std::string("disk.vmdk");
                    },
                    8, DISKLIB_INVAL, "failed to parse (1): Failed to parse backing file name."},
        RefusalCase{"OneQuote",
                    [](SparseExtentTest *, const rvxtest::TempDir &) {
                      return std::string("\"disk.vmdk");
                    },
                    8, DISKLIB_INVAL, "Failed to parse backing file name."},
        RefusalCase{"NameTooLong",
                    [](SparseExtentTest *, const rvxtest::TempDir &) {
                      // "abcd/" plus 255 characters gives 260 characters, one more than the 259
                      // that NameOfTheLargestSizeOpens shows fitting.
                      return Quoted("abcd/" + std::string(255, 'x'));
                    },
                    8, DISKLIB_INVAL, "Failed to parse backing file name."},
        RefusalCase{"OutsideFolder",
                    [](SparseExtentTest *t, const rvxtest::TempDir &) {
                      // The file exists in the folder, but the name leads out of it through "..",
                      // which is refused as a permissions error.
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("x.vmdk");
                      return Quoted("../x.vmdk");
                    },
                    8, DISKLIB_PERMISSIONS, "failed to parse"},
        RefusalCase{"VersionThree",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("v3.vmdk");
                      // Versions 0 and 2 open (OlderVersionsOpen); version 3 is refused.
                      PatchHeader(d.File("v3.vmdk"), [](SparseExtentHeader *h) { h->version = 3; });
                      return Quoted("v3.vmdk");
                    },
                    8, DISKLIB_UNSUPPORTEDDISKVERSION, "Unsupported file header version."},
        RefusalCase{"GrainZero",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("g0.vmdk");
                      PatchHeader(d.File("g0.vmdk"), [](SparseExtentHeader *h) { h->grainSize = 0; });
                      return Quoted("g0.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "Invalid grain size."},
        RefusalCase{"NoTableEntries",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("t0.vmdk");
                      PatchHeader(d.File("t0.vmdk"),
                                  [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; });
                      return Quoted("t0.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "Invalid grain table size."},
        RefusalCase{"HugeCapacity",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("cap.vmdk");
                      PatchHeader(d.File("cap.vmdk"),
                                  [](SparseExtentHeader *h) { h->capacity = uint64_t{1} << 40; });
                      return Quoted("cap.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "Capacity out of range."},
        RefusalCase{"DirectoryPastEnd",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("gd.vmdk");
                      PatchHeader(d.File("gd.vmdk"),
                                  [](SparseExtentHeader *h) { h->gdOffset = 1u << 30; });
                      return Quoted("gd.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "Grain directory lies outside the file."},
        RefusalCase{"TablePastEnd",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("gt.vmdk");
                      // Directory entry 0 now names table sector 2^30, past the end of the file.
                      uint32_t far = 1u << 30;
                      uint8_t bytes[4];
                      Endian_StoreLE32(bytes, far);
                      WriteAt(d.File("gt.vmdk"), HeaderOf(d.File("gt.vmdk")).gdOffset * 512, bytes,
                              4);
                      return Quoted("gt.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "lies outside the file"},
        RefusalCase{"TableOnHeader",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("gh.vmdk");
                      uint8_t bytes[4] = {0, 0, 0, 0};
                      // An all-ones directory entry is refused with the same "lies outside the
                      // file" text as an entry past the end.
                      Endian_StoreLE32(bytes, 0xFFFFFFFF);
                      WriteAt(d.File("gh.vmdk"), HeaderOf(d.File("gh.vmdk")).gdOffset * 512, bytes,
                              4);
                      return Quoted("gh.vmdk");
                    },
                    8, DISKLIB_INVALIDDISK, "lies outside the file"},
        RefusalCase{"TablesShareSectors",
                    [](SparseExtentTest *t, const rvxtest::TempDir &d) {
                      // Two tables (one per 65536 sectors); the second entry
                      // names the first one's sectors, one sector later.
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("gs.vmdk", 131072);
                      // A capacity of 131072 gives two tables. Each table of 512 entries spans 4
                      // sectors, so setting entry 1 to entry 0 + 1 makes the two tables overlap by
                      // 3 sectors.
                      uint64_t at = HeaderOf(d.File("gs.vmdk")).gdOffset * 512;
                      uint8_t bytes[4];
                      Endian_StoreLE32(bytes, U32At(ReadFile(d.File("gs.vmdk")), at) + 1);
                      WriteAt(d.File("gs.vmdk"), at + 4, bytes, 4);
                      return Quoted("gs.vmdk");
                    },
                    131072, DISKLIB_INVALIDDISK, "overlaps grain table #"},
        RefusalCase{"ExtentLargerThanCapacity",
                    [](SparseExtentTest *t, const rvxtest::TempDir &) {
                      // The file is made for 2048 sectors, but the open declares 2049.
                      static_cast<SparseOpenRefusalTest *>(t)->MakeSparse("big.vmdk");
                      return Quoted("big.vmdk");
                    },
                    2049, DISKLIB_INVALIDDISK, "larger than capacity"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SparseExtentTest, NameOfTheLargestSizeOpens) {
  // 259 bytes between the quotes: the longest name that fits.
  std::string name = "abc/" + std::string(255, 'x');
  // 4 + 255 = 259 characters.
  ASSERT_EQ(name.size(), 259u);
  // The name is relative to the test folder, so its subfolder "abc" must exist before Create.
  ASSERT_EQ(mkdir(dir_.File("abc").c_str(), 0700), 0);
  Create(name, 2048);
  EXPECT_TRUE(DiskLib_IsSuccess(Open(name, 2048)));
}

TEST_F(SparseExtentTest, OlderVersionsOpen) {
  // Each version gets its own chain, which closes at the end of its loop pass before the next file
  // is opened.
  for (uint32_t version : {0u, 2u}) {
    std::string name = "v" + std::to_string(version) + ".vmdk";
    std::string path = Create(name, 2048);
    PatchHeader(path, [version](SparseExtentHeader *h) { h->version = version; });
    sparsetest::Chain chain;
    EXPECT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), name, 2048, kRW))) << version;
  }
}

TEST_F(SparseExtentTest, WritableOpenMarksUncleanUntilClose) {
  std::string path = Create("d.vmdk", 2048);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("d.vmdk", 2048)));
  // A writable open writes uncleanShutdown = 1 into the header right away; a close that succeeds
  // writes it back to 0.
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 1);
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 0);

  std::string before = ReadFile(path);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("d.vmdk", 2048, kRO)));
  chain_.ReadAll(0, 16);
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  // The read-only open and its read leave every byte of the file as it was.
  EXPECT_EQ(ReadFile(path), before);  // a read-only open changes nothing
}

TEST_F(SparseExtentTest, UnbufferedOpenFallsBackOrWorks) {
  Create("u.vmdk", 2048);
  // Flags 0 asks for an unbuffered open. The test only requires that writes and reads through it
  // succeed, whichever way the open goes.
  ASSERT_TRUE(DiskLib_IsSuccess(Open("u.vmdk", 2048, 0)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(3, Pattern(3, 5, 1))));
  EXPECT_EQ(chain_.ReadAll(3, 5), Pattern(3, 5, 1));
}

// ---------------------------------------------------------------------------
// Reads and writes

TEST_F(SparseExtentTest, NeverWrittenAreaReadsZerosWithoutTouchingData) {
  Create("r.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("r.vmdk", 4096)));
  // Adopted after the open, so only the read's transfers are counted; it is released before the
  // fixture closes the chain.
  rvxtest::CountingIOMgr io;
  io.Adopt(chain_.TopHandle());
  std::vector<uint8_t> data;
  // Sectors 100 to 399 all lie in table 0 (sectors 0 to 65535) and in never-written grains.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Read(100, 300, &data)));
  EXPECT_EQ(data, std::vector<uint8_t>(300 * 512, 0));
  // The grain table is read, nothing else.
  ASSERT_EQ(io.Counts().reads, 1u);
  // 2048 bytes is one table of 512 four-byte entries.
  EXPECT_EQ(io.Transfers()[0].length, 2048u);
  ASSERT_FALSE(chain_.pieces.empty());
  for (const auto &p : chain_.pieces) EXPECT_EQ(p.state, EXTENT_GRAIN_UNALLOCATED);
  io.Release(chain_.TopHandle());
}

TEST_F(SparseExtentTest, WholeGrainsAreAppendedWithoutReading) {
  std::string path = Create("w.vmdk", 4096);
  uint64_t overHead = HeaderOf(path).overHead;
  ASSERT_TRUE(DiskLib_IsSuccess(Open("w.vmdk", 4096)));
  // Grains 1 and 2 are covered whole, so no old data is needed: the chain is never read, and the
  // file grows by exactly two grains.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(kGrain, Pattern(kGrain, 2 * kGrain, 5))));
  EXPECT_EQ(chain_.chainReads, 0u);
  EXPECT_EQ(ReadFile(path).size(), (overHead + 2 * kGrain) * 512);
  // The first appended grain lands at overHead, the first sector after the metadata; the next one
  // follows directly at overHead + kGrain.
  EXPECT_EQ(FileGTE(path, 0, 1), overHead);
  EXPECT_EQ(FileGTE(path, 0, 2), overHead + kGrain);
  EXPECT_EQ(FileGTE(path, 0, 1, true), overHead);  // the redundant table too
  EXPECT_EQ(chain_.ReadAll(kGrain, 2 * kGrain), Pattern(kGrain, 2 * kGrain, 5));
  EXPECT_EQ(chain_.ReadAll(0, kGrain), std::vector<uint8_t>(kGrainBytes, 0));
}

// One request of data and zero grains over a disk without parent: the zero
// grains read as zeros already and take no room in the file; the data
// grains are appended in the request's order.
TEST_F(SparseExtentTest, ZeroGrainsOfAMixedWriteAreNotAllocated) {
  std::string path = Create("m.vmdk", 4096);
  // o is the first free sector after the metadata, where the first appended grain goes.
  auto o = static_cast<uint32_t>(HeaderOf(path).overHead);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("m.vmdk", 4096)));
  // Grains 1..6: zeros, data, data, zeros, zeros, data; then half a grain of
  // zeros, which lies in a grain of its own.
  std::vector<uint8_t> data(6 * kGrainBytes + kGrainBytes / 2, 0);
  // Index g of data holds disk grain 1 + g, so data indices 1, 2 and 5 are grains 2, 3 and 6.
  // Pattern is keyed on the disk sector, so the bytes match what a read of that sector expects.
  for (uint64_t g : {1u, 2u, 5u}) {
    std::vector<uint8_t> p = Pattern((1 + g) * kGrain, kGrain, 6);
    std::copy(p.begin(), p.end(), data.begin() + static_cast<std::ptrdiff_t>(g * kGrainBytes));
  }
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(kGrain, data)));
  EXPECT_EQ(ReadFile(path).size(), (o + 3 * kGrain) * 512);
  const uint32_t g = kGrain;
  // Entries 0 to 7 stand for grains 0 to 7: only grains 2, 3 and 6 get sectors, in request order
  // (o, o + 128, o + 256). The trailing half grain of zeros, grain 7, stays 0 as well.
  const uint32_t want[] = {0, 0, o, o + g, 0, 0, o + 2 * g, 0};
  for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(FileGTE(path, 0, j), want[j]) << j;
  EXPECT_EQ(chain_.ReadAll(kGrain, data.size() / 512), data);
}

// The data grains of a mixed request go to the file in one transfer, one
// after the other, and each table they touch is written once after it.
struct MixedCase {
  const char *name;
  uint64_t capacity;
  uint64_t firstGrain;     // of the request
  std::string kinds;       // per grain: 'd' data, '0' zeros
  // For example, 2 for one table touched (primary and redundant), 4 for two tables.
  uint64_t tableWrites;    // primary and redundant, per table touched
};

class SparseMixedWriteTest : public SparseExtentTest,
                             public ::testing::WithParamInterface<MixedCase> {};

TEST_P(SparseMixedWriteTest, DataGrainsAreAppendedTogether) {
  const MixedCase &c = GetParam();
  std::string path = Create("x.vmdk", c.capacity);
  auto o = static_cast<uint32_t>(HeaderOf(path).overHead);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("x.vmdk", c.capacity)));
  std::vector<uint8_t> data(c.kinds.size() * kGrainBytes, 0);
  uint64_t dataGrains = 0;
  for (size_t k = 0; k < c.kinds.size(); ++k) {
    if (c.kinds[k] != 'd') continue;
    // Each data grain is keyed on its disk sector, so the final read compares against bytes tied
    // to its position.
    std::vector<uint8_t> p = Pattern((c.firstGrain + k) * kGrain, kGrain, 4);
    std::copy(p.begin(), p.end(), data.begin() + static_cast<std::ptrdiff_t>(k * kGrainBytes));
    ++dataGrains;
  }
  rvxtest::CountingIOMgr io;
  io.Adopt(chain_.TopHandle());
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(c.firstGrain * kGrain, data)));
  std::vector<rvxtest::TestIOMgrTransfer> t;
  for (const rvxtest::TestIOMgrTransfer &x : io.Transfers()) {
    if (x.write) {
      t.push_back(x);
    } else {
      // Each read must be a whole 2048-byte table load; no old data is read, because every grain
      // is covered whole.
      EXPECT_EQ(x.length, 2048u);  // a table being loaded, nothing else is read
    }
  }
  io.Release(chain_.TopHandle());
  // The data first, in one write, then only table writes.
  ASSERT_EQ(t.size(), 1 + c.tableWrites);
  // The single append starts at the first free sector and carries all the data grains back to
  // back.
  EXPECT_EQ(t[0].offset, uint64_t{o} * 512);
  EXPECT_EQ(t[0].length, dataGrains * kGrainBytes);
  for (size_t k = 1; k < t.size(); ++k) EXPECT_EQ(t[k].length, 2048u);
  EXPECT_EQ(ReadFile(path).size(), (o + dataGrains * kGrain) * 512);
  // In the file the data grains follow each other in the request's order;
  // the zero grains stay unallocated.
  uint32_t next = o;
  for (size_t k = 0; k < c.kinds.size(); ++k) {
    uint64_t grain = c.firstGrain + k;
    // With 512 entries per table, grain 513 is entry 1 of table 1.
    auto table = static_cast<uint32_t>(grain / 512);
    auto entry = static_cast<uint32_t>(grain % 512);
    uint32_t want = c.kinds[k] == 'd' ? next : 0;
    EXPECT_EQ(FileGTE(path, table, entry), want) << k;
    EXPECT_EQ(FileGTE(path, table, entry, true), want) << k;
    if (c.kinds[k] == 'd') next += static_cast<uint32_t>(kGrain);
  }
  EXPECT_EQ(chain_.ReadAll(c.firstGrain * kGrain, data.size() / 512), data);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SparseMixedWriteTest,
    ::testing::Values(MixedCase{"AlternatingGrains", 4096, 1, "d0d0d0d0", 2},
                      MixedCase{"RunsOfDataAndZeros", 4096, 0, "00dd000d0ddd0", 2},
                      MixedCase{"AcrossTwoTables", 2 * 512 * kGrain, 508, "d0d00dd0d", 4}),
    [](const auto &info) { return std::string(info.param.name); });

struct PartialCase {
  const char *name;
  // Grain 1 spans sectors 128 to 255, so the write starts at sector kGrain + start.
  uint64_t start;  // sector of the write within grain 1
  uint64_t sectors;
  uint64_t chainReads;
  // The sectors fetched from below the child. For example, 40 sectors at offset 10 fetch a
  // 10-sector head and a 78-sector tail, 88 in all.
  uint64_t chainReadSectors;
};

class SparsePartialGrainTest : public SparseExtentTest,
                               public ::testing::WithParamInterface<PartialCase> {};

// A child over a parent: the rest of the grain comes from the parent.
TEST_P(SparsePartialGrainTest, ChildTakesTheRestOfTheGrainFromItsParent) {
  const PartialCase &c = GetParam();
  Create("parent.vmdk", 4096);
  {
    sparsetest::Chain parent;
    // The parent is filled over grains 0 to 3 and closed at the end of this scope, before the
    // child opens it read-only.
    ASSERT_TRUE(DiskLib_IsSuccess(parent.Push(dir_.path(), "parent.vmdk", 4096, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(parent.Write(0, Pattern(0, 4 * kGrain, 9))));
  }
  std::string child = Create("child.vmdk", 4096);
  uint64_t overHead = HeaderOf(child).overHead;
  ASSERT_TRUE(DiskLib_IsSuccess(Open("child.vmdk", 4096)));
  // Pushed after the child, so the parent lies beneath it and supplies the parts of the grain the
  // write does not cover.
  ASSERT_TRUE(DiskLib_IsSuccess(Open("parent.vmdk", 4096, kRO)));
  uint64_t at = kGrain + c.start;
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(at, Pattern(at, c.sectors, 77))));
  EXPECT_EQ(chain_.chainReads, c.chainReads);
  EXPECT_EQ(chain_.chainReadSectors, c.chainReadSectors);
  // However many reads the fill took, the child gains exactly one grain.
  EXPECT_EQ(ReadFile(child).size(), (overHead + kGrain) * 512);  // exactly one grain

  std::vector<uint8_t> expect = Pattern(0, 4 * kGrain, 9);
  std::vector<uint8_t> wrote = Pattern(at, c.sectors, 77);
  std::copy(wrote.begin(), wrote.end(), expect.begin() + at * 512);
  EXPECT_EQ(chain_.ReadAll(0, 4 * kGrain), expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparsePartialGrainTest,
    ::testing::Values(
        // Small pieces in the middle: one read of the whole grain.
        PartialCase{"OneSectorInTheMiddle", 50, 1, 1, kGrain},
        // Large pieces: head and tail apart.
        PartialCase{"LargePieceInTheMiddle", 10, 40, 2, kGrain - 40},
        // Starting at the grain: only the tail.
        PartialCase{"AtGrainStart", 0, 3, 1, kGrain - 3},
        // Ending at the grain's end: only the head.
        PartialCase{"AtGrainEnd", kGrain - 3, 3, 1, kGrain - 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SparseExtentTest, LastPartialGrainReadsOnlyUpToTheCapacity) {
  // 1000 sectors: the last grain (896 to 1023) ends 24 sectors past the disk.
  std::string path = Create("p.vmdk", 1000);
  uint64_t overHead = HeaderOf(path).overHead;
  ASSERT_TRUE(DiskLib_IsSuccess(Open("p.vmdk", 1000)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(950, Pattern(950, 1, 3))));
  // Only 104 sectors (896 to 999) are read to fill the grain; nothing past the capacity is asked
  // for.
  EXPECT_EQ(chain_.chainReads, 1u);
  EXPECT_EQ(chain_.chainReadSectors, 1000u - 896u);
  std::string data = ReadFile(path);
  ASSERT_EQ(data.size(), (overHead + kGrain) * 512);
  // Grain 7 is entry 7 of table 0 and, as the only grain, sits at overHead.
  uint32_t gte = FileGTE(path, 0, 7);
  EXPECT_EQ(gte, overHead);
  // The grain's sectors beyond the capacity are zero.
  std::string beyond = data.substr((gte + (1000 - 896)) * 512, 24 * 512);
  EXPECT_EQ(beyond, std::string(24 * 512, '\0'));
  std::vector<uint8_t> expect(104 * 512, 0);
  std::vector<uint8_t> one = Pattern(950, 1, 3);
  // Sector 950 is sector 54 of the 104 sectors read from 896.
  std::copy(one.begin(), one.end(), expect.begin() + (950 - 896) * 512);
  EXPECT_EQ(chain_.ReadAll(896, 104), expect);
}

TEST_F(SparseExtentTest, ZerosOverAChildsGrainsMarkThemZeroedWhenTheFileAllowsIt) {
  // One pass with a child whose header allows zeroed entries and one without; the tag keeps the
  // two passes' files apart.
  for (bool zeroedGTEs : {true, false}) {
    SCOPED_TRACE(zeroedGTEs);
    std::string tag = zeroedGTEs ? "z" : "n";
    Create(tag + "parent.vmdk", 4096);
    {
      sparsetest::Chain parent;
      ASSERT_TRUE(DiskLib_IsSuccess(parent.Push(dir_.path(), tag + "parent.vmdk", 4096, kRW)));
      ASSERT_TRUE(DiskLib_IsSuccess(parent.Write(0, Pattern(0, 3 * kGrain, 2))));
    }
    std::string child = Create(tag + "child.vmdk", 4096);
    if (zeroedGTEs) {
      PatchHeader(child, [](SparseExtentHeader *h) {
        // The patch sets both the flag and version 2 on the child.
        h->flags |= SPARSEFLAG_ZEROED_GTES;
        h->version = 2;
      });
    }
    size_t before = ReadFile(child).size();
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), tag + "child.vmdk", 4096, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), tag + "parent.vmdk", 4096, kRO)));
    // Writing zeros over grains 1 and 2 must hide the parent's data there, since the parent holds
    // a pattern in those grains.
    ASSERT_TRUE(DiskLib_IsSuccess(
        chain.Write(kGrain, std::vector<uint8_t>(2 * kGrainBytes, 0))));
    EXPECT_EQ(chain.ReadAll(kGrain, 2 * kGrain), std::vector<uint8_t>(2 * kGrainBytes, 0));
    // Grain 0 was not written in the child, so it still reads the parent's pattern.
    EXPECT_EQ(chain.ReadAll(0, kGrain), Pattern(0, kGrain, 2));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
    if (zeroedGTEs) {
      EXPECT_EQ(ReadFile(child).size(), before);  // nothing appended
      // The entry holds the marker kSparseGTEZeroed instead of a sector, so the zeros take no room
      // in the file.
      EXPECT_EQ(FileGTE(child, 0, 1), kSparseGTEZeroed);
      EXPECT_EQ(FileGTE(child, 0, 2), kSparseGTEZeroed);
    } else {
      // Without the flag, the two zero grains are written out as data, the file grows by two
      // grains, and the entry is a real sector above the marker.
      EXPECT_EQ(ReadFile(child).size(), before + 2 * kGrainBytes);
      EXPECT_GT(FileGTE(child, 0, 1), kSparseGTEZeroed);
    }
  }
}

TEST_F(SparseExtentTest, TenContiguousGrainsReadAsOnePiece) {
  Create("c.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("c.vmdk", 4096)));
  // Eleven whole grains are appended back to back, so they are adjacent in the file too.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, 11 * kGrain, 4))));
  chain_.pieces.clear();
  EXPECT_EQ(chain_.ReadAll(0, 11 * kGrain), Pattern(0, 11 * kGrain, 4));
  // The run is cut after 10 grains (1280 sectors); the eleventh grain becomes a second piece
  // starting at sector 1280.
  ASSERT_EQ(chain_.pieces.size(), 2u);
  EXPECT_EQ(chain_.pieces[0].sectors, 10 * kGrain);
  EXPECT_EQ(chain_.pieces[0].state, EXTENT_GRAIN_ALLOCATED);
  EXPECT_EQ(chain_.pieces[1].start, 10 * kGrain);
  EXPECT_EQ(chain_.pieces[1].sectors, kGrain);
}

TEST_F(SparseExtentTest, PiecesFollowTheGrainStateAndThePieceCap) {
  Create("s.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("s.vmdk", 4096)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(kGrain, Pattern(kGrain, kGrain, 4))));
  chain_.pieces.clear();
  // Sectors 64 to 447: 64 unallocated sectors of grain 0, the allocated grain 1, then 192
  // unallocated sectors of grains 2 and 3 joined in one piece.
  chain_.ReadAll(64, 3 * kGrain);
  ASSERT_EQ(chain_.pieces.size(), 3u);
  EXPECT_EQ(chain_.pieces[0].state, EXTENT_GRAIN_UNALLOCATED);
  EXPECT_EQ(chain_.pieces[0].sectors, 64u);
  EXPECT_EQ(chain_.pieces[1].state, EXTENT_GRAIN_ALLOCATED);
  EXPECT_EQ(chain_.pieces[1].sectors, kGrain);
  EXPECT_EQ(chain_.pieces[2].state, EXTENT_GRAIN_UNALLOCATED);
  EXPECT_EQ(chain_.pieces[2].sectors, 2 * kGrain - 64);

  // With a cap of 50 sectors, the 128 sectors of grain 1 come as pieces of 50, 50 and 28. TearDown
  // restores the option.
  gDiskLibOptions.sparsePieceCap = 50;
  chain_.pieces.clear();
  chain_.ReadAll(kGrain, kGrain);
  ASSERT_EQ(chain_.pieces.size(), 3u);
  EXPECT_EQ(chain_.pieces[0].sectors, 50u);
  EXPECT_EQ(chain_.pieces[2].sectors, 28u);
}

// Completions that come later: the second write to a grain waits for the
// grain's allocation and is then written in place.
TEST_F(SparseExtentTest, WriteToAGrainBeingAllocatedWaitsThenWritesInPlace) {
  std::string path = Create("a.vmdk", 4096);
  uint64_t overHead = HeaderOf(path).overHead;
  ASSERT_TRUE(DiskLib_IsSuccess(Open("a.vmdk", 4096)));
  // Completions are held back until CompleteAll and then delivered in an order shuffled with seed
  // 7.
  rvxtest::DeferredIOMgr io(rvxtest::DeferredIOMgr::Order::kShuffled, 7);
  io.Adopt(chain_.TopHandle());
  std::vector<uint8_t> a = Pattern(10, 5, 1);
  std::vector<uint8_t> b = Pattern(12, 1, 2);
  auto ra = chain_.Start(false, 10, a.data(), 5);
  // Sector 12 lies inside a's range in grain 0, which is still unallocated while a is pending.
  auto rb = chain_.Start(false, 12, b.data(), 1);
  EXPECT_FALSE(ra->done);
  EXPECT_FALSE(rb->done);
  EXPECT_GT(io.CompleteAll(), 0u);
  ASSERT_TRUE(ra->done);
  ASSERT_TRUE(rb->done);
  EXPECT_TRUE(DiskLib_IsSuccess(ra->status));
  EXPECT_TRUE(DiskLib_IsSuccess(rb->status));
  // One table read for both, one grain appended.
  uint64_t tableReads = 0;
  // Counts reads of a whole 2048-byte table; both writes must share one.
  for (const auto &t : io.Transfers()) tableReads += !t.write && t.length == 2048;
  EXPECT_EQ(tableReads, 1u);
  io.Release(chain_.TopHandle());
  EXPECT_EQ(ReadFile(path).size(), (overHead + kGrain) * 512);
  std::vector<uint8_t> expect = Pattern(10, 5, 1);
  // b started after a, so its sector 12, the third sector of a's range, holds b's data.
  std::copy(b.begin(), b.end(), expect.begin() + 2 * 512);
  EXPECT_EQ(chain_.ReadAll(10, 5), expect);
}

TEST_F(SparseExtentTest, RequestsWaitingForOneTableShareOneRead) {
  Create("t.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("t.vmdk", 4096)));
  // Writing grain 0 and closing puts table 0 on disk; the read-only reopen starts with an empty
  // cache, so the table must be loaded again.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, kGrain, 8))));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  ASSERT_TRUE(DiskLib_IsSuccess(Open("t.vmdk", 4096, kRO)));
  rvxtest::DeferredIOMgr io;
  io.Adopt(chain_.TopHandle());
  std::vector<uint8_t> x(4 * 512), y(4 * 512);
  auto rx = chain_.Start(true, 0, x.data(), 4);
  // Sectors 0 and 100 both lie in grain 0, so both reads need table 0 while its load is still
  // pending.
  auto ry = chain_.Start(true, 100, y.data(), 4);
  io.CompleteAll();
  ASSERT_TRUE(rx->done && ry->done);
  EXPECT_EQ(x, Pattern(0, 4, 8));
  EXPECT_EQ(y, Pattern(100, 4, 8));
  auto transfers = io.Transfers();
  ASSERT_EQ(transfers.size(), 3u);  // the table once, then the two data reads
  EXPECT_EQ(transfers[0].length, 2048u);
  io.Release(chain_.TopHandle());
}

// ---------------------------------------------------------------------------
// Failures on the way

TEST_F(SparseExtentTest, FailedAppendLeavesNoEntryAndGivesTheSpaceBack) {
  std::string path = Create("f.vmdk", 4096);
  uint64_t overHead = HeaderOf(path).overHead;
  ASSERT_TRUE(DiskLib_IsSuccess(Open("f.vmdk", 4096)));
  {
    rvxtest::FailingIOMgr io;
    io.Adopt(chain_.TopHandle());
    // The first write through the manager is the grain's append; it fails with a full disk.
    io.FailWriteAt(1, rvxtest::kTestIOMgrDiskFull);
    DiskLibError err = chain_.Write(0, Pattern(0, kGrain, 1));
    EXPECT_TRUE(DiskLib_IsFailure(err));
    // Only the failed append was tried: no table points at it.
    EXPECT_EQ(io.Counts().writes, 1u);
    io.Release(chain_.TopHandle());
  }
  EXPECT_EQ(FileGTE(path, 0, 0), 0u);
  EXPECT_EQ(chain_.ReadAll(0, kGrain), std::vector<uint8_t>(kGrainBytes, 0));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(kGrain, Pattern(kGrain, kGrain, 2))));
  // The failed append gave its sectors back, so the next grain gets the same place at overHead.
  EXPECT_EQ(FileGTE(path, 0, 1), overHead);  // the same place again
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  // After close, the file holds only the one grain that succeeded.
  EXPECT_EQ(ReadFile(path).size(), (overHead + kGrain) * 512);
}

// The same for the one append of a mixed request: none of its grains gets
// an entry, and the space goes back.
TEST_F(SparseExtentTest, FailedAppendOfAMixedRequestLeavesNoEntry) {
  std::string path = Create("fm.vmdk", 4096);
  auto o = static_cast<uint32_t>(HeaderOf(path).overHead);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("fm.vmdk", 4096)));
  std::vector<uint8_t> data = Pattern(0, 4 * kGrain, 3);
  // Grain 1 of the request is zeros, so grains 0, 2 and 3 are data.
  std::fill(data.begin() + kGrainBytes, data.begin() + 2 * kGrainBytes, 0);
  {
    rvxtest::FailingIOMgr io;
    io.Adopt(chain_.TopHandle());
    io.FailWriteAt(1, rvxtest::kTestIOMgrDiskFull);
    EXPECT_TRUE(DiskLib_IsFailure(chain_.Write(0, data)));
    EXPECT_EQ(io.Counts().writes, 1u);
    io.Release(chain_.TopHandle());
  }
  for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(FileGTE(path, 0, j), 0u) << j;
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, data)));
  const auto g = static_cast<uint32_t>(kGrain);
  // On the retry, grain 1 (zeros, no parent) stays unallocated while the data grains follow each
  // other from o.
  const uint32_t want[] = {o, 0, o + g, o + 2 * g};
  for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(FileGTE(path, 0, j), want[j]) << j;
  EXPECT_EQ(chain_.ReadAll(0, 4 * kGrain), data);
}

TEST_F(SparseExtentTest, FailedTableWriteFailsTheWriteAndIsWrittenLater) {
  for (uint64_t which : {2u, 3u}) {  // the redundant table, the table
    SCOPED_TRACE(which);
    std::string name = "gt" + std::to_string(which) + ".vmdk";
    std::string path = Create(name, 4096);
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), name, 4096, kRW)));
    {
      rvxtest::FailingIOMgr io;
      io.Adopt(chain.TopHandle());
      // Write 1 is the grain append. Write 2 is the redundant table and write 3 the primary table,
      // as the loop's values say.
      io.FailWriteAt(which);
      EXPECT_TRUE(DiskLib_IsFailure(chain.Write(0, Pattern(0, kGrain, 1))));
      // The table is marked dirty while its in-memory entry is not yet on disk.
      EXPECT_TRUE(SparseGT_IsDirty(chain.TopSparse(), 0));
      // A write into the same grain is acknowledged only with its table.
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(5, Pattern(5, 1, 6))));
      EXPECT_FALSE(SparseGT_IsDirty(chain.TopSparse(), 0));
      io.Release(chain.TopHandle());
    }
    EXPECT_NE(FileGTE(path, 0, 0), 0u);
    // Once the later write succeeds, both copies on disk carry the same entry.
    EXPECT_EQ(FileGTE(path, 0, 0), FileGTE(path, 0, 0, true));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
    sparsetest::Chain again;
    ASSERT_TRUE(DiskLib_IsSuccess(again.Push(dir_.path(), name, 4096, kRO)));
    std::vector<uint8_t> expect = Pattern(0, kGrain, 1);
    std::vector<uint8_t> six = Pattern(5, 1, 6);
    std::copy(six.begin(), six.end(), expect.begin() + 5 * 512);
    // The grain of the failed write reached the file, so its data reads back with sector 5 of the
    // later write laid over it.
    EXPECT_EQ(again.ReadAll(0, kGrain), expect);
  }
}

TEST_F(SparseExtentTest, FailedTableWriteIsFlushedAtClose) {
  std::string path = Create("fc.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("fc.vmdk", 4096)));
  rvxtest::FailingIOMgr io;
  io.Adopt(chain_.TopHandle());
  io.FailWriteAt(3);  // the primary table after the grain and the redundant table
  EXPECT_TRUE(DiskLib_IsFailure(chain_.Write(0, Pattern(0, kGrain, 1))));
  // The primary table on disk still lacks the entry after the failure.
  EXPECT_EQ(FileGTE(path, 0, 0), 0u);
  EXPECT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  // Closing writes the dirty table and then marks the header clean.
  EXPECT_NE(FileGTE(path, 0, 0), 0u);
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 0);
}

TEST_F(SparseExtentTest, CloseReportsAFailedFlushAndLeavesTheFileUnclean) {
  std::string path = Create("cl.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("cl.vmdk", 4096)));
  // In mode 1, table writes are held back until a flush; the entry below is still 0 in the file.
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.setIoMode(chain_.Top(), 1)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, kGrain, 1))));
  EXPECT_EQ(FileGTE(path, 0, 0), 0u);  // deferred
  rvxtest::LogCapture log;
  rvxtest::FailingIOMgr io;
  io.Adopt(chain_.TopHandle());
  // The first write of the close is the held-back redundant table 0; when it fails, close stops
  // and the header is never rewritten.
  io.FailWriteAt(1);
  EXPECT_TRUE(DiskLib_IsFailure(chain_.CloseAll()));
  EXPECT_TRUE(log.Contains("Failed to write RGT 0"));
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 1);
}

// Held-back tables go out only once the grains they name are synced: a
// crash between the two never leaves a table pointing at lost data.
TEST_F(SparseExtentTest, CloseOrderIsGrainsSyncTablesSyncHeaderSync) {
  std::string path = Create("o.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("o.vmdk", 4096)));
  // Mode 1 holds the table back so that the close has to write it.
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.setIoMode(chain_.Top(), 1)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, kGrain, 1))));
  rvxtest::CountingIOMgr io;
  io.Adopt(chain_.TopHandle());
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseTop()));
  std::vector<rvxtest::TestIOMgrTransfer> t = io.Transfers();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NE(t[0].offset, 0u);  // redundant table
  // syncsBefore counts the syncs issued before a transfer: the grain is synced before either table
  // goes out.
  EXPECT_EQ(t[0].syncsBefore, 1u);  // after the grain's sync
  EXPECT_NE(t[1].offset, 0u);  // table
  EXPECT_EQ(t[2].offset, 0u);  // header
  // The header goes out last, after a second sync covering both tables; a third sync follows it.
  EXPECT_EQ(t[2].syncsBefore, 2u);
  EXPECT_EQ(io.Counts().syncs, 3u);
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 0);
}

// A grain append cut short by a crash leaves the file ending inside a grain:
// the disk still takes new grains, behind the torn one, which stays as it is.
TEST_F(SparseExtentTest, TornAppendAtTheEndIsSkippedByTheNextGrain) {
  std::string path = Create("torn.vmdk", 4096);
  uint64_t overHead = HeaderOf(path).overHead;
  // One sector of 'j' after the metadata makes the file end one sector into the first grain's
  // room.
  AppendTo(path, std::string(512, 'j'));
  ASSERT_TRUE(DiskLib_IsSuccess(Open("torn.vmdk", 4096)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, kGrain, 1))));
  // The new grain is placed at overHead + kGrain, a whole grain further on, and not at the sector
  // right after the torn one.
  EXPECT_EQ(FileGTE(path, 0, 0), overHead + kGrain);
  EXPECT_EQ(ReadFile(path).substr(overHead * 512, 512), std::string(512, 'j'));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  ASSERT_TRUE(DiskLib_IsSuccess(Open("torn.vmdk", 4096, kRO)));
  EXPECT_EQ(chain_.ReadAll(0, kGrain), Pattern(0, kGrain, 1));
}

TEST_F(SparseExtentTest, EndOfFileOffAGrainIsAnErrorNotAStop) {
  std::string path = Create("odd.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("odd.vmdk", 4096)));
  // Only a fault of this process can leave it so once the file is open.
  chain_.TopSparse()->endOfFile += 1;
  rvxtest::LogCapture log;
  EXPECT_EQ(DiskLib_ErrCode(chain_.Write(0, Pattern(0, kGrain, 1))), DISKLIB_INVALIDDISK);
  EXPECT_TRUE(log.Contains("Last sector has become invalid"));
  // The failed append left table 0 untouched.
  EXPECT_EQ(FileGTE(path, 0, 0), 0u);
}

TEST_F(SparseExtentTest, EntriesPointingOutsideTheGrainAreaAreRefused) {
  struct Case {
    const char *name;
    uint32_t gte;
  };
  std::string path = Create("bad.vmdk", 4096);
  SparseExtentHeader h = HeaderOf(path);
  std::string data = ReadFile(path);
  // The sector of table 0; each case overwrites its entry 0, so only one bad entry exists at a
  // time.
  uint32_t table = U32At(data, h.gdOffset * 512);
  for (Case c : {Case{"IntoTheHeader", 2}, Case{"IntoTheDirectory", static_cast<uint32_t>(h.gdOffset)},
                 Case{"PastTheEnd", static_cast<uint32_t>(h.overHead)}}) {
    SCOPED_TRACE(c.name);
    uint8_t bytes[4];
    Endian_StoreLE32(bytes, c.gte);
    WriteAt(path, uint64_t{table} * 512, bytes, 4);
    // Taken after the patch, so the comparison below sees only changes made by the open, the read,
    // the write and the close.
    std::string before = ReadFile(path);
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "bad.vmdk", 4096, kRW)));
    std::vector<uint8_t> out;
    // Reads and writes of grain 0 both refuse the bad entry.
    EXPECT_EQ(DiskLib_ErrCode(chain.Read(0, 8, &out)), DISKLIB_INVALIDDISK);
    EXPECT_EQ(DiskLib_ErrCode(chain.Write(0, Pattern(0, 8, 1))), DISKLIB_INVALIDDISK);
    chain.CloseAll();
    // Only the header's clean flag went back and forth.
    EXPECT_EQ(ReadFile(path), before);
  }
}

TEST_F(SparseExtentTest, FailedTableLoadFailsOnlyItsPieceAndIsRetried) {
  Create("l.vmdk", 4096);
  // Read-only, so the table is loaded only when first needed, and the first read through the
  // manager is that load.
  ASSERT_TRUE(DiskLib_IsSuccess(Open("l.vmdk", 4096, kRO)));
  rvxtest::LogCapture log;
  rvxtest::FailingIOMgr io;
  io.Adopt(chain_.TopHandle());
  io.FailReadAt(1);
  std::vector<uint8_t> out;
  EXPECT_TRUE(DiskLib_IsFailure(chain_.Read(0, 8, &out)));
  EXPECT_TRUE(log.Contains("failed to load GT cache entry 0."));
  // The failed load was not kept, so the next read loads the table again and succeeds; two reads
  // in all.
  EXPECT_TRUE(DiskLib_IsSuccess(chain_.Read(0, 8, &out)));
  EXPECT_EQ(io.Counts().reads, 2u);
  io.Release(chain_.TopHandle());
}

// ---------------------------------------------------------------------------
// Missing grain tables

class SparseMissingTableTest : public SparseExtentTest {
 protected:
  // Two tables' worth of capacity; table 1 removed from both directories.
  std::string MakeFile(bool redundant) {
    // The option is set together with the file's own redundancy, so the open does not switch
    // redundancy on or off.
    gDiskLibOptions.redundantGTs = redundant;
    // 131072 sectors give two tables; table 1 covers sectors 65536 to 131071.
    std::string path = Create("m.vmdk", 2 * 65536, redundant);
    SparseExtentHeader h = HeaderOf(path);
    uint8_t zero[4] = {0, 0, 0, 0};
    // Directory entry 1, four bytes in, in both the primary and the redundant directory.
    WriteAt(path, h.gdOffset * 512 + 4, zero, 4);
    WriteAt(path, h.rgdOffset * 512 + 4, zero, 4);
    return path;
  }
};

TEST_F(SparseMissingTableTest, IsAppendedAsAWholeGrainWithoutRedundantTables) {
  std::string path = MakeFile(false);
  uint64_t overHead = HeaderOf(path).overHead;
  ASSERT_TRUE(DiskLib_IsSuccess(Open("m.vmdk", 2 * 65536)));
  // Sectors in a missing table read as zeros.
  EXPECT_EQ(chain_.ReadAll(65536, 8), std::vector<uint8_t>(8 * 512, 0));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(65536 + 3, Pattern(65536 + 3, 2, 5))));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  // The write creates table 1 as a whole grain at the end of the file and records it in directory
  // entry 1.
  EXPECT_EQ(U32At(ReadFile(path), HeaderOf(path).gdOffset * 512 + 4), overHead);
  EXPECT_EQ(ReadFile(path).size(), (overHead + 2 * kGrain) * 512);
  // The data grain follows the new table, at overHead + kGrain.
  EXPECT_EQ(FileGTE(path, 1, 0), overHead + kGrain);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("m.vmdk", 2 * 65536, kRO)));
  EXPECT_EQ(chain_.ReadAll(65536 + 3, 2), Pattern(65536 + 3, 2, 5));
}

TEST_F(SparseMissingTableTest, IsRefusedWhileRedundantTablesAreKept) {
  std::string path = MakeFile(true);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("m.vmdk", 2 * 65536)));
  std::string before = ReadFile(path);
  // With redundant tables kept, a missing table is refused and the file stays byte-identical.
  EXPECT_EQ(DiskLib_ErrCode(chain_.Write(65536, Pattern(65536, 8, 5))), DISKLIB_INVALIDDISK);
  EXPECT_EQ(ReadFile(path), before);
  // The rest of the disk still works.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, 8, 5))));
  EXPECT_EQ(chain_.ReadAll(0, 8), Pattern(0, 8, 5));
}

// ---------------------------------------------------------------------------
// Write-back of grain tables

TEST_F(SparseExtentTest, DeferredTablesOfTenAdjacentTablesGoOutInTwoWrites) {
  // Ten tables of 65536 sectors each.
  uint64_t capacity = 10 * 65536;
  std::string path = Create("ten.vmdk", capacity);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("ten.vmdk", capacity)));
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.setIoMode(chain_.Top(), 1)));
  rvxtest::CountingIOMgr io;
  io.Adopt(chain_.TopHandle());
  for (uint64_t t = 0; t < 10; ++t) {
    // One grain at the start of each table's range, so all ten tables become dirty.
    ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(t * 65536, Pattern(t * 65536, kGrain, 3))));
  }
  // Mode 1 holds all the tables back, so only the ten grain appends reach the file.
  EXPECT_EQ(io.Counts().writes, 10u);  // the grains only
  io.ClearRecords();
  // Switching back to mode 0 flushes the held-back tables.
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.setIoMode(chain_.Top(), 0)));
  std::vector<rvxtest::TestIOMgrTransfer> t = io.Transfers();
  ASSERT_EQ(t.size(), 2u);
  SparseExtentHeader h = HeaderOf(path);
  // The ten redundant tables lie right after the redundant directory and go out as one 20480-byte
  // write of ten entries. The primary tables follow in a second write.
  EXPECT_EQ(t[0].offset, (h.rgdOffset + 1) * 512);
  EXPECT_EQ(t[0].length, 10u * 2048);
  EXPECT_EQ(t[0].entries, 10u);
  EXPECT_EQ(t[1].offset, (h.gdOffset + 1) * 512);
  EXPECT_EQ(t[1].length, 10u * 2048);
  // Back in mode 0, a change is written at once.
  io.ClearRecords();
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(kGrain, Pattern(kGrain, kGrain, 3))));
  // The grain, the redundant table and the table.
  EXPECT_EQ(io.Counts().writes, 3u);
  io.Release(chain_.TopHandle());
}

TEST_F(SparseExtentTest, RedundantTablesAreNotWrittenWhenTheFileKeepsNone) {
  for (bool createdWith : {false, true}) {
    SCOPED_TRACE(createdWith);
    gDiskLibOptions.redundantGTs = createdWith;
    std::string name = std::string("nr") + (createdWith ? "1" : "0") + ".vmdk";
    // Made once without and once with redundant tables; the writable open below runs with the
    // option off in both passes.
    std::string path = Create(name, 4096, createdWith);
    // A writable open with the option off switches them off (zeroed).
    gDiskLibOptions.redundantGTs = 0;
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), name, 4096, kRW)));
    EXPECT_EQ(HeaderOf(path).flags & SPARSEFLAG_USE_REDUNDANT, 0u);
    rvxtest::CountingIOMgr io;
    io.Adopt(chain.TopHandle());
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(0, Pattern(0, kGrain, 3))));
    // Only the grain and the primary table are written; the redundant table stays as it was
    // created.
    EXPECT_EQ(io.Counts().writes, 2u);  // grain and table
    io.Release(chain.TopHandle());
    EXPECT_EQ(FileGTE(path, 0, 0, true), 0u);
  }
}

TEST_F(SparseExtentTest, SwitchingRedundancyOnCopiesEveryTable) {
  gDiskLibOptions.redundantGTs = 0;
  // Three tables of 65536 sectors, with no redundant copies kept.
  std::string path = Create("on.vmdk", 3 * 65536, false);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("on.vmdk", 3 * 65536)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, kGrain, 3))));
  // The second grain is table 2's entry 0. Its data uses pattern offset 0, which matters only for
  // the content and not for the entries.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(2 * 65536, Pattern(0, kGrain, 3))));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  EXPECT_EQ(FileGTE(path, 0, 0, true), 0u);  // stale

  gDiskLibOptions.redundantGTs = 1;
  // With the option on, the writable open switches redundancy on and copies each primary table
  // into its redundant table.
  ASSERT_TRUE(DiskLib_IsSuccess(Open("on.vmdk", 3 * 65536)));
  EXPECT_NE(HeaderOf(path).flags & SPARSEFLAG_USE_REDUNDANT, 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    // Samples entries 0, 97, ... 485 of each of the three tables.
    for (uint32_t j = 0; j < 512; j += 97) {
      EXPECT_EQ(FileGTE(path, i, j, true), FileGTE(path, i, j)) << i << " " << j;
    }
  }
  EXPECT_NE(FileGTE(path, 2, 0, true), 0u);
}

TEST_F(SparseExtentTest, AllZeroTableReadForAReadCostsNoBufferUntilWritten) {
  std::string path = Create("z.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("z.vmdk", 4096)));
  // A read loads table 0, which is all zeros.
  chain_.ReadAll(0, 8);
  GCache &slots = chain_.TopSparse()->md->gtCache.Slots();
  // An all-zero table is held as compacted in its cache slot, without a buffer of its own.
  EXPECT_TRUE(slots.IsCompacted(0));
  rvxtest::CountingIOMgr io;
  io.Adopt(chain_.TopHandle());
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(kGrain, Pattern(kGrain, kGrain, 3))));
  // Writing an entry gives the slot a full buffer.
  EXPECT_FALSE(slots.IsCompacted(0));
  std::vector<rvxtest::TestIOMgrTransfer> t = io.Transfers();
  // The grain, the redundant table and the table; the last one is written as the whole 2048-byte
  // table.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].length, 2048u);  // the whole table
  io.Release(chain_.TopHandle());
  EXPECT_EQ(FileGTE(path, 0, 1), HeaderOf(path).overHead);
}

struct GTVisit {
  // The number of entries visited.
  uint32_t calls = 0;
  std::vector<uint32_t> nonZero;  // table * 512 + entry of every non-zero entry
};

void CountGTE(SparseExtent *, uint32_t table, uint32_t entry, const uint8_t *gt, void *arg) {
  // gt points at the table's bytes; each entry is the little-endian word at 4 * entry.
  auto *v = static_cast<GTVisit *>(arg);
  v->calls++;
  if (Endian_LoadLE32(gt + 4 * entry) != 0) v->nonZero.push_back(table * 512 + entry);
}

TEST_F(SparseExtentTest, BulkReadingOfGrainTables) {
  std::string path = Create("bulk.vmdk", 3 * 65536);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("bulk.vmdk", 3 * 65536)));
  // Grain 1 is entry 1 of table 0, and sector 131072 is entry 0 of table 2, recorded as 2 * 512.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(kGrain, Pattern(kGrain, kGrain, 3))));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(2 * 65536, Pattern(0, kGrain, 3))));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  ASSERT_TRUE(DiskLib_IsSuccess(Open("bulk.vmdk", 3 * 65536, kRO)));
  SparseExtent *extent = chain_.TopSparse();
  rvxtest::CountingIOMgr io;
  io.Adopt(chain_.TopHandle());
  // Three adjacent tables: one read, into a work buffer.
  GTVisit v;
  // false reads into a work buffer instead of the cache, so slot 0 is not present afterwards. The
  // three tables lie adjacent in the file and come in one read.
  ASSERT_TRUE(DiskLib_IsSuccess(SparseUtil_ReadGTs(extent, false, &CountGTE, &v)));
  EXPECT_EQ(v.calls, 3u * 512);
  EXPECT_EQ(v.nonZero, (std::vector<uint32_t>{1, 2 * 512}));
  EXPECT_EQ(io.Counts().reads, 1u);
  EXPECT_FALSE(extent->md->gtCache.Slots().IsPresent(0));
  // Into the cache; a second pass reads nothing.
  GTVisit w;
  // true fills the cache with the tables, so a later pass finds them there.
  ASSERT_TRUE(DiskLib_IsSuccess(SparseUtil_ReadGTs(extent, true, &CountGTE, &w)));
  EXPECT_TRUE(extent->md->gtCache.IsValid(1));
  GTVisit x;
  ASSERT_TRUE(DiskLib_IsSuccess(SparseUtil_ReadGTs(extent, true, &CountGTE, &x)));
  EXPECT_EQ(x.nonZero, v.nonZero);
  // The third pass added no read: one bulk read and one cache fill in all.
  EXPECT_EQ(io.Counts().reads, 2u);
  io.Release(chain_.TopHandle());
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));

  // A table missing from the directory counts as zeros; its neighbours are
  // read apart. A failed read is the result, logged.
  SparseExtentHeader h = HeaderOf(path);
  uint8_t zero[4] = {0, 0, 0, 0};
  // Zeroing directory entry 1 removes table 1 and splits the run into tables 0 and 2.
  WriteAt(path, h.gdOffset * 512 + 4, zero, 4);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("bulk.vmdk", 3 * 65536, kRO)));
  rvxtest::FailingIOMgr fail;
  fail.Adopt(chain_.TopHandle());
  GTVisit y;
  ASSERT_TRUE(DiskLib_IsSuccess(SparseUtil_ReadGTs(chain_.TopSparse(), false, &CountGTE, &y)));
  EXPECT_EQ(y.calls, 3u * 512);
  EXPECT_EQ(y.nonZero, (std::vector<uint32_t>{1, 2 * 512}));
  // Tables 0 and 2 are no longer adjacent in the directory, so each is read on its own, while the
  // missing table still yields 512 zero visits.
  EXPECT_EQ(fail.Counts().reads, 2u);
  rvxtest::LogCapture log;
  // The first read of the next pass fails; the pass reports the failure and fills no cache slot.
  fail.FailReadAt(1);
  GTVisit z;
  EXPECT_TRUE(DiskLib_IsFailure(SparseUtil_ReadGTs(chain_.TopSparse(), true, &CountGTE, &z)));
  EXPECT_TRUE(log.Contains("DISKLIB-SPUTIL:  failed to read 1 GTs, starting from #0"));
  EXPECT_FALSE(chain_.TopSparse()->md->gtCache.Slots().IsPresent(0));
  fail.Release(chain_.TopHandle());
}

// A header may declare tables of 2^24 entries for a disk of 32 grains (a
// fuzzer found this 2.5 KB file): the bulk reader visits the entries the
// capacity reaches and holds no buffer of the declared table's size (once
// 32 of them, 2 GiB, and 2^24 visits). Run in a child process whose address
// space leaves no room for such a buffer.
TEST_F(SparseExtentTest, BulkReadingIsBoundedByTheCapacityNotTheDeclaredTables) {
  // 256 sectors at 8 sectors a grain make 32 grains, without redundant tables.
  std::string path = Create("huge.vmdk", 256, false, 8);
  PatchHeader(path, [](SparseExtentHeader *h) { h->numGTEsPerGT = uint32_t{1} << 24; });
  uint8_t zero[4] = {0, 0, 0, 0};
  WriteAt(path, HeaderOf(path).gdOffset * 512, zero, 4);  // the one table is not there
  ASSERT_TRUE(DiskLib_IsSuccess(Open("huge.vmdk", 256, kRO)));
  SparseExtent *extent = chain_.TopSparse();
  std::ifstream status("/proc/self/status");
  uint64_t vmKiB = 0;
  // VmSize is the process's current address space in KiB.
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoull(line.substr(7));
  }
  ASSERT_GT(vmKiB, 0u);
  // The limit is set in a forked child, so it never constrains the test process. The child shares
  // a copy of the opened extent and leaves with _exit, skipping destructors.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    // The child may grow 256 MiB past its current size.
    limit.rlim_cur = limit.rlim_max = (vmKiB << 10) + (uint64_t{256} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    GTVisit v;
    if (DiskLib_IsFailure(SparseUtil_ReadGTs(extent, false, &CountGTE, &v))) _exit(3);
    // Exit codes: 2 if the limit could not be set, 3 if the reader failed, 4 if the visit count or
    // entries are wrong, 0 if exactly 32 zero entries were visited.
    _exit(v.calls == 32 && v.nonZero.empty() ? 0 : 4);
  }
  int exitStatus = 0;
  ASSERT_EQ(waitpid(child, &exitStatus, 0), child);
  // An exit by signal means the child died, for example when an allocation failed under the limit.
  EXPECT_TRUE(WIFEXITED(exitStatus)) << "the bulk reader died, signal " << WTERMSIG(exitStatus);
  EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
}

// ---------------------------------------------------------------------------
// The other slots

TEST_F(SparseExtentTest, InformationAndDescriptions) {
  std::string path = Create("i.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("i.vmdk", 4096)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(0, Pattern(0, kGrain, 3))));
  ExtentInfo *info = nullptr;
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.getInfo(chain_.Top(), &info)));
  EXPECT_EQ(std::string(info->fileName), path);
  EXPECT_EQ(info->capacity, 4096u);
  // backingSize is the file's length in bytes.
  EXPECT_EQ(info->backingSize, ReadFile(path).size());
  EXPECT_EQ(info->type, static_cast<uint32_t>(EXTENT_TYPE_SPARSE));
  EXPECT_EQ(info->grainSize, kGrain);
  ExtentInt_FreeInfo(info);

  uint64_t allocated = 0;
  // Only the one grain written counts as allocated.
  EXPECT_TRUE(kSparseExtentOps.allocatedSectors(0, chain_.Top(), &allocated));
  EXPECT_EQ(allocated, kGrain);

  // The name is given relative to the folder, in quotes, in a buffer the caller releases with
  // free.
  char *text = kSparseExtentOps.describeFile(chain_.Top());
  EXPECT_STREQ(text, "\"i.vmdk\"");
  free(text);
  ExtentCreateParams params{};
  params.fileName = path.c_str();
  params.sparse.format = 1;
  // In the extent's own folder the description uses the bare name; from another folder it uses the
  // full path.
  kSparseExtentOps.describeWithType(&params, dir_.path().c_str(), &text);
  EXPECT_STREQ(text, "SPARSE \"i.vmdk\"\n");
  free(text);
  kSparseExtentOps.describeWithType(&params, "/elsewhere", &text);
  EXPECT_EQ(std::string(text), "SPARSE \"" + path + "\"\n");
  free(text);
  // format 1 needs 1 metadata sector and format 2 needs 5, with no descriptorSize set.
  EXPECT_EQ(kSparseExtentOps.metadataSectors(&params), 1u);
  params.sparse.format = 2;
  EXPECT_EQ(kSparseExtentOps.metadataSectors(&params), 5u);

  ExtentInfo rename{};
  std::string other = dir_.File("renamed.vmdk");
  // fileName is declared char *, so the const string is cast for the call.
  rename.fileName = const_cast<char *>(other.c_str());
  // Changes the name the extent describes; the next describeFile returns the new name.
  EXPECT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.setFileName(chain_.Top(), &rename)));
  text = kSparseExtentOps.describeFile(chain_.Top());
  EXPECT_STREQ(text, "\"renamed.vmdk\"");
  free(text);
}

TEST_F(SparseExtentTest, ReadOnlyOpenRefusesWrites) {
  std::string path = Create("ro.vmdk", 4096);
  std::string before = ReadFile(path);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("ro.vmdk", 4096, kRO)));
  // The open reports the write as read-only and leaves the file unchanged.
  EXPECT_EQ(DiskLib_ErrCode(chain_.Write(0, Pattern(0, 8, 1))), DISKLIB_RDONLY);
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.CloseAll()));
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(SparseExtentTest, MetadataOnlyOpenDoesNoIO) {
  std::string path = Create("md.vmdk", 4096);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("md.vmdk", 4096, kRW | DISKLIB_OPEN_METADATA_ONLY)));
  // A metadata-only open does not mark the header unclean, as a writable open otherwise does.
  EXPECT_EQ(HeaderOf(path).uncleanShutdown, 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(DiskLib_ErrCode(chain_.Read(0, 8, &out)), DISKLIB_NOIO);
  ExtentInfo *info = nullptr;
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.getInfo(chain_.Top(), &info)));
  // Without I/O, the info carries no grain size.
  EXPECT_EQ(info->grainSize, 0u);
  ExtentInt_FreeInfo(info);
}

struct CreateCase {
  const char *name;
  uint64_t capacity;
  uint64_t grain;
  uint32_t format;
  bool legacy;
  // Sets noTablesInAdvance; a hosted file with it set is refused.
  uint8_t noTables;
  // Descriptor size in sectors; accepted in the good hosted case and refused with legacy params.
  uint64_t descriptor;
  uint32_t code;
};

class SparseCreateParamsTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(SparseCreateParamsTest, Validates) {
  const CreateCase &c = GetParam();
  ExtentCreateParams p{};
  p.fileName = "disk.vmdk";
  p.length = c.capacity;
  p.type = EXTENT_TYPE_SPARSE;
  p.sparse.grainSize = c.grain;
  p.sparse.format = c.format;
  // Static, so the pointer stays valid after this call; its contents are default.
  static const SparseLegacyCreateParams kLegacy{};
  p.sparse.legacy = c.legacy ? &kLegacy : nullptr;
  p.sparse.noTablesInAdvance = c.noTables;
  p.sparse.descriptorSize = c.descriptor;
  EXPECT_EQ(DiskLib_ErrCode(kSparseExtentOps.validateCreateParams(&p)), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseCreateParamsTest,
    ::testing::Values(CreateCase{"Good", 4096, 128, 1, false, 0, 20, DISKLIB_SUCCESS},
                      CreateCase{"GrainFour", 4096, 4, 1, false, 0, 0, DISKLIB_INVAL},
                      CreateCase{"GrainTwentyFour", 4096, 24, 1, false, 0, 0, DISKLIB_INVAL},
                      CreateCase{"GrainTwoPow33", 4096, uint64_t{1} << 33, 1, false, 0, 0,
                                 DISKLIB_INVAL},
                      CreateCase{"CapacityTwoPow32", uint64_t{1} << 32, 128, 1, false, 0, 0,
                                 DISKLIB_INVAL},
                      CreateCase{"FormatThree", 4096, 128, 3, false, 0, 0, DISKLIB_INVAL},
                      CreateCase{"LegacyWithoutParams", 4096, 128, 2, false, 0, 0, DISKLIB_INVAL},
                      CreateCase{"HostedWithLegacyParams", 4096, 128, 1, true, 0, 0,
                                 DISKLIB_INVAL},
                      CreateCase{"HostedWithoutTables", 4096, 128, 1, false, 1, 0, DISKLIB_INVAL},
                      CreateCase{"LegacyWithDescriptor", 4096, 128, 2, true, 0, 20,
                                 DISKLIB_INVAL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SparseExtentTest, CheckSizeCountsTheMetadataAndTheTwoGiBLimit) {
  struct Tally : DiskLibFsTally {
    uint64_t sectors = 0;
  } tally;
  // Captureless, so it converts to the plain function pointer; it casts back to Tally, which
  // derives from DiskLibFsTally.
  tally.add = [](DiskLibFsTally *t, const char *, uint64_t sectors) {
    static_cast<Tally *>(t)->sectors += sectors;
  };
  ExtentCreateParams p{};
  std::string path = dir_.File("size.vmdk");
  p.fileName = path.c_str();
  p.sparse.grainSize = 128;
  p.sparse.format = 1;
  p.sparse.descriptorSize = 20;
  p.length = 8388608;
  bool fits = false;
  kSparseExtentOps.checkSize(&p, &tally, &fits);
  // For 8388608 sectors with 128-sector grains, the tally records 1152 sectors, nine grains'
  // worth.
  EXPECT_EQ(tally.sectors, 1152u);
  // capacity + metadata below 2 GiB fits anywhere; one more sector needs NTFS.
  SparseNewLayout l;
  ASSERT_TRUE(SparseLayout_ForCreate(1000, 128, 512, 20, &l));
  // 0x400000 sectors is 2 GiB; the length starts one sector below that minus the layout's
  // overHead.
  p.length = 0x400000 - l.overHead - 1;
  kSparseExtentOps.checkSize(&p, nullptr, &fits);
  EXPECT_TRUE(fits);
  p.length += 1;
  kSparseExtentOps.checkSize(&p, nullptr, &fits);
  // One sector more fits only where File_IsNTFS says the file's volume is NTFS.
  EXPECT_EQ(fits, File_IsNTFS(path.c_str()));
}

TEST_F(SparseExtentTest, CreateSlotMakesAFileThatOpens) {
  ExtentCreateParams p{};
  std::string path = dir_.File("slot.vmdk");
  p.fileName = path.c_str();
  p.length = 3000;
  p.type = EXTENT_TYPE_SPARSE;
  p.sparse.grainSize = 64;
  p.sparse.format = 1;
  p.sparse.descriptorSize = 20;
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.create(&p, nullptr, 0, nullptr)));
  SparseExtentHeader h = HeaderOf(path);
  EXPECT_EQ(h.grainSize, 64u);
  EXPECT_EQ(h.flags, 3u);
  // A new file ends right after its metadata: no grain is allocated yet.
  EXPECT_EQ(ReadFile(path).size(), h.overHead * 512);
  ASSERT_TRUE(DiskLib_IsSuccess(Open("slot.vmdk", 3000)));
  // Sectors 2990 to 2999 are the last ten sectors of the 3000-sector disk.
  ASSERT_TRUE(DiskLib_IsSuccess(chain_.Write(2990, Pattern(2990, 10, 1))));
  EXPECT_EQ(chain_.ReadAll(2990, 10), Pattern(2990, 10, 1));
  // Creating again does not replace it.
  EXPECT_EQ(DiskLib_ErrCode(kSparseExtentOps.create(&p, nullptr, 0, nullptr)),
            DISKLIB_FILEEXISTS);
}

}  // namespace
