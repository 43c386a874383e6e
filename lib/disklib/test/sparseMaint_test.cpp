// Shrink, defragment and the statistics of an open hosted sparse extent:
// what the file looks like afterwards, that the disk reads the same, and
// that a crash at any write of an in-place shrink leaves a disk that opens
// and reads the same data.

#include "lib/disklib/sparseMaint.h"

#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/diskLibCheckInt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/disklib/test/encryptionTestUtil.h"
#include "lib/disklib/test/sparse_harness.h"
#include "lib/file/file.h"
#include "lib/misc/bitVector.h"
#include "lib/public/endian.h"
#include "os/iofault.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"
#include "test/support/testiomgr.h"

namespace {

using sparsetest::Pattern;

// Buffered open flags for the writable chains, and for the read-only reopens that check what a
// closed file holds.
constexpr DiskLibOpenFlags kRW = DISKLIB_OPEN_BUFFERED;
constexpr DiskLibOpenFlags kRO = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY;
// Grain size in sectors: one grain is 16 * 512 = 8192 bytes, the unit that every size check below
// multiplies by.
constexpr uint64_t kGrain = 16;
// Entries per grain table; it is also the first out-of-range table index in the SetGTE cases.
constexpr uint32_t kGTEs = 16;
constexpr uint64_t kCapacity = 1000;  // 63 grains in 4 tables; the last grain ends past the disk

// Size of the file on the host, or 0 when stat fails, so a missing file compares as empty.
uint64_t FileSize(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The stored entry of grain g (hosted layout, tables in advance).
uint32_t StoredGTE(const std::string &path, uint64_t g) {
  // Reads the whole file and its header. The directory entry of g's table gives that table's
  // sector, and g's entry sits at 4 bytes per slot inside it. For g = 50 with 16 entries per
  // table, that is directory entry 3 (byte 12 of the directory), then entry 2 (byte 8) of that
  // table.
  std::string data = sparsetest::ReadFile(path);
  SparseExtentHeader h = sparsetest::HeaderOf(path);
  auto word = [&](uint64_t byte) {
    return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(data.data()) + byte);
  };
  uint32_t table = word(h.gdOffset * 512 + 4 * (g / h.numGTEsPerGT));
  return word(uint64_t{table} * 512 + 4 * (g % h.numGTEsPerGT));
}

// Fixture that starts the AIO manager around each test and saves the global disk options. Several
// tests change redundantGTs, tempDir or disableSparseChecker, and the next test must see the saved
// values again.
class SparseMaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AIOMgr_Init();
    saved_ = gDiskLibOptions;
  }
  // Restores the options before AIOMgr_Exit, in the reverse order of SetUp.
  void TearDown() override {
    gDiskLibOptions = saved_;
    AIOMgr_Exit();
  }

  // Creates a fresh sparse file of kCapacity sectors in the temp folder, with the shared grain and
  // table sizes; redundant chooses whether the redundant directory and tables are laid out. A
  // failed create is only an expectation, so the test goes on and fails at its open.
  std::string Make(const std::string &name, bool redundant = true) {
    std::string path = dir_.File(name);
    EXPECT_TRUE(DiskLib_IsSuccess(
        SparseFormat_CreateFile(path.c_str(), kCapacity, kGrain, kGTEs, 0, redundant)));
    return path;
  }

  // Writes every grain of grains with its pattern (in the order given).
  static void WriteGrains(sparsetest::Chain *chain, const std::vector<uint64_t> &grains) {
    for (uint64_t g : grains) {
      ASSERT_TRUE(DiskLib_IsSuccess(chain->Write(g * kGrain, Pattern(g * kGrain, kGrain, 5))));
    }
  }
  // Overwrites grain g with zeros. On a grain the extent already holds, the zeros are really
  // written, so the grain stays allocated and only shrink sees it as a hole. On an unallocated
  // grain of a root, the chain completes the write with no IO.
  static void ZeroGrain(sparsetest::Chain *chain, uint64_t g) {
    ASSERT_TRUE(DiskLib_IsSuccess(
        chain->Write(g * kGrain, std::vector<uint8_t>(kGrain * 512, 0))));
  }

  // Runs the top extent's shrink over a token sized to the whole disk. The result is the token's;
  // returned receives the call's own return value.
  static DiskLibError Shrink(sparsetest::Chain *chain, uintptr_t mode, bool hasParent,
                             DiskLibError *returned = nullptr) {
    return sparsetest::ShrinkExtent(chain->Top(), kCapacity, mode, hasParent, returned);
  }
  // Defragments the top extent and expects the token to be finished when the call returns; the
  // token's error is the result.
  static DiskLibError Defragment(sparsetest::Chain *chain) {
    sparsetest::TokenDone d(kCapacity * 512);
    kSparseExtentOps.defragment(chain->Top(), &d.token, nullptr);
    EXPECT_TRUE(d.done);
    return d.err;
  }
  // Fragments and allocated grains of the top extent. Both start at 99, which no expectation uses,
  // so an output that the call leaves unset shows up as a mismatch.
  static std::pair<uint32_t, uint32_t> Fragmentation(sparsetest::Chain *chain) {
    uint32_t f = 99, a = 99;
    EXPECT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.fragmentation(chain->Top(), &f, &a)));
    return {f, a};
  }

  // Checks and repairs the file as DiskLib_Repair would; the disk must be
  // repairable.
  void RepairFile(const std::string &name) {
    // Opens the file alone, metadata only, using the quoted-name form that the extent's open
    // takes, then runs check and then repair. Repair is called only when check returned a result,
    // and that result is freed afterwards.
    Extent *extent = nullptr;
    std::string text = "\"" + name + "\"";
    ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.open(kRW | DISKLIB_OPEN_METADATA_ONLY,
                                                        EXTENT_ACCESS_RW, text.c_str(),
                                                        dir_.path().c_str(), 0, kCapacity,
                                                        nullptr, &extent)));
    DiskLibCheckReport report{};
    ExtentCheckResult *result = nullptr;
    EXPECT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.check(extent, &report, &result)));
    EXPECT_FALSE(report.unrepairable);
    if (result != nullptr) {
      EXPECT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.repair(extent, result)));
      kSparseExtentOps.freeCheckResult(result);
    }
    kSparseExtentOps.close(extent);
  }

  rvxtest::TempDir dir_;
  DiskLibOptions saved_;
};

// ---------------------------------------------------------------------------
// In-place shrink

struct InPlaceCase {
  // Suffix of the instantiated test's name.
  const char *name;
  std::vector<uint64_t> written;  // grains written, in this order
  std::vector<uint64_t> zeroed;   // then overwritten with zeros
  int64_t grainsCut;              // how many grains the file loses
};

// Runs the in-place shrink case by case on a root disk, one with no parent.
class SparseInPlaceShrinkTest : public SparseMaintTest,
                                public ::testing::WithParamInterface<InPlaceCase> {};

// Writes and then zeroes the case's grains, and shrinks in place. It checks the reads before
// closing, then the file size and the zeroed entries after closing, then the reads again through a
// read-only reopen. In SeveralHoles, grains 1, 30 and 7 are zeroed among seven written, so the
// file ends 3 * 8192 bytes shorter.
TEST_P(SparseInPlaceShrinkTest, FillsHolesCutsTheFileAndKeepsTheData) {
  const InPlaceCase &c = GetParam();
  std::string path = Make("d.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "d.vmdk", kCapacity, kRW)));
  WriteGrains(&chain, c.written);
  for (uint64_t g : c.zeroed) ZeroGrain(&chain, g);
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  uint64_t sizeBefore = FileSize(path);

  // No parent: an in-place shrink of a child is refused, as ShrinkRefusals shows.
  ASSERT_TRUE(DiskLib_IsSuccess(Shrink(&chain, SHRINK_IN_PLACE, false)));
  EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));

  EXPECT_EQ(FileSize(path), sizeBefore - c.grainsCut * kGrain * 512);
  // A zeroed grain's entry ends up 0, so the grain reads as unallocated; with no parent that reads
  // as zeros, which matches before.
  for (uint64_t g : c.zeroed) EXPECT_EQ(StoredGTE(path, g), 0u) << "grain " << g;
  sparsetest::Chain reopened;
  ASSERT_TRUE(DiskLib_IsSuccess(reopened.Push(dir_.path(), "d.vmdk", kCapacity, kRO)));
  EXPECT_EQ(reopened.ReadAll(0, kCapacity), before);
}

// NothingAllocated and NoHoles expect no change in size; AllZero cuts both of its grains.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparseInPlaceShrinkTest,
    ::testing::Values(InPlaceCase{"LastGrainZero", {1, 2, 3}, {3}, 1},
                      InPlaceCase{"MiddleGrainZero", {1, 2, 3, 40}, {2}, 1},
                      InPlaceCase{"NothingAllocated", {}, {}, 0},
                      InPlaceCase{"AllZero", {4, 5}, {4, 5}, 2},
                      InPlaceCase{"SeveralHoles", {9, 1, 30, 2, 50, 7, 3}, {1, 30, 7}, 3},
                      InPlaceCase{"NoHoles", {3, 1, 2}, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A table that the extent appended among the grains (its directory entry
// was 0) stays in the file: the cut goes behind it.
TEST_F(SparseMaintTest, InPlaceShrinkKeepsATableAppendedAmongTheGrains) {
  // With no redundant tables, only the primary directory has to be edited to leave table 3
  // missing.
  gDiskLibOptions.redundantGTs = 0;
  std::string path = Make("t.vmdk", false);
  {
    SparseExtentHeader h = sparsetest::HeaderOf(path);
    std::string data = sparsetest::ReadFile(path);
    // Sets directory entry 3 (4 bytes each, so byte 12) to 0. Grains 48 and up then have no table,
    // so the extent must append one when grain 50 is written.
    Endian_StoreLE32(reinterpret_cast<uint8_t *>(data.data()) + h.gdOffset * 512 + 12, 0);
    sparsetest::WriteFile(path, std::vector<uint8_t>(data.begin(), data.end()));
  }
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "t.vmdk", kCapacity, kRW)));
  // Grains 1 and 2, then table 3 appended, then grain 50 behind it.
  WriteGrains(&chain, {1, 2, 50});
  // Zeroing grains 2 and 50 leaves one hole on each side of the appended table.
  ZeroGrain(&chain, 2);
  ZeroGrain(&chain, 50);
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  uint64_t size = FileSize(path);
  ASSERT_TRUE(DiskLib_IsSuccess(Shrink(&chain, SHRINK_IN_PLACE, false)));
  ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  // Grain 50's place goes; grain 2's place stays, in front of the table.
  EXPECT_EQ(FileSize(path), size - kGrain * 512);
  sparsetest::Chain reopened;
  // Reopened writable: a write to grain 55, which is also under table 3, shows that the table the
  // cut went behind still works.
  ASSERT_TRUE(DiskLib_IsSuccess(reopened.Push(dir_.path(), "t.vmdk", kCapacity, kRW)));
  EXPECT_EQ(reopened.ReadAll(0, kCapacity), before);
  ASSERT_TRUE(DiskLib_IsSuccess(reopened.Write(55 * kGrain, Pattern(55 * kGrain, kGrain, 6))));
  EXPECT_EQ(reopened.ReadAll(55 * kGrain, kGrain), Pattern(55 * kGrain, kGrain, 6));
}

// Each refused case must finish the token with INVAL, return INVAL itself and leave the file's
// size alone. The cases are an in-place shrink of a disk with a parent, and mode 7, which is none
// of the modes this file uses.
TEST_F(SparseMaintTest, ShrinkRefusalsCompleteTheTokenAndLeaveTheFile) {
  struct Case {
    const char *name;
    uintptr_t mode;
    bool hasParent;
  };
  for (const Case &c : {Case{"InPlaceChild", SHRINK_IN_PLACE, true}, Case{"BadMode", 7, false}}) {
    SCOPED_TRACE(c.name);
    std::string path = Make("r.vmdk");
    {
      sparsetest::Chain chain;
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "r.vmdk", kCapacity, kRW)));
      WriteGrains(&chain, {1, 2});
      ZeroGrain(&chain, 1);
      uint64_t size = FileSize(path);
      DiskLibError returned = DISKLIB_SUCCESS;
      EXPECT_EQ(DiskLib_ErrCode(Shrink(&chain, c.mode, c.hasParent, &returned)), DISKLIB_INVAL);
      EXPECT_EQ(DiskLib_ErrCode(returned), DISKLIB_INVAL);
      EXPECT_EQ(FileSize(path), size);
    }
    // Every case uses the name r.vmdk, so the file is removed before the next case; the inner
    // scope has already closed the chain.
    std::remove(path.c_str());
  }
}

// Hand-edits table 0 so that grain 3's entry repeats grain 2's. It then opens with the checker off
// and expects the shrink to fail with INVALIDDISK without moving either grain.
TEST_F(SparseMaintTest, InPlaceShrinkRefusesGrainsThatShareSectors) {
  std::string path = Make("dup.vmdk", false);
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "dup.vmdk", kCapacity, kRW)));
    WriteGrains(&chain, {1, 2});
    // The inner scope closes the chain, so the file on disk holds the tables before they are
    // edited.
    ZeroGrain(&chain, 1);
  }
  // Grain 3 names grain 2's sectors as well.
  uint32_t shared = StoredGTE(path, 2);
  SparseExtentHeader h = sparsetest::HeaderOf(path);
  std::string data = sparsetest::ReadFile(path);
  // Directory entry 0 is the sector of the table that holds grains 0 to 15; byte 12 of that table
  // is grain 3's entry.
  uint32_t table = Endian_LoadLE32(reinterpret_cast<const uint8_t *>(data.data()) + h.gdOffset * 512);
  Endian_StoreLE32(reinterpret_cast<uint8_t *>(data.data()) + table * 512 + 12, shared);
  sparsetest::WriteFile(path, std::vector<uint8_t>(data.begin(), data.end()));

  // The checker would refuse the open; the shrink must not trust the
  // tables either.
  gDiskLibOptions.disableSparseChecker = 1;
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "dup.vmdk", kCapacity, kRW)));
  EXPECT_EQ(DiskLib_ErrCode(Shrink(&chain, SHRINK_IN_PLACE, false)), DISKLIB_INVALIDDISK);
  EXPECT_EQ(chain.ReadAll(2 * kGrain, kGrain), Pattern(2 * kGrain, kGrain, 5));
  // Grain 3 reads grain 2's data, since both entries name the same sectors.
  EXPECT_EQ(chain.ReadAll(3 * kGrain, kGrain), Pattern(2 * kGrain, kGrain, 5));
}

// Every crash point of an in-place shrink leaves a disk that opens and reads
// what it held before: the moved grain's data is at its old or its new place,
// and every entry points at one of them.
TEST_F(SparseMaintTest, InPlaceShrinkSurvivesACrashAtEveryWrite) {
  // The grains of SeveralHoles plus grain 20, three of them zeroed, so the shrink moves several
  // grains and makes enough writes to crash at.
  const std::vector<uint64_t> written = {9, 1, 30, 2, 50, 7, 3, 20};
  const std::vector<uint64_t> zeroed = {1, 30, 7};
  // Rebuilds the disk from scratch for each run and records its content. The chain closes at the
  // end of the lambda, so everything is on disk before the shrink's own open.
  auto prepare = [&](std::vector<uint8_t> *content) {
    std::remove(dir_.File("c.vmdk").c_str());
    Make("c.vmdk");
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "c.vmdk", kCapacity, kRW)));
    WriteGrains(&chain, written);
    for (uint64_t g : zeroed) ZeroGrain(&chain, g);
    *content = chain.ReadAll(0, kCapacity);
  };
  std::vector<uint8_t> content;
  uint64_t total = 0;
  {
    // A first, uninterrupted shrink, with a counting IO manager on the top handle, gives the
    // number of writes an in-place shrink makes; the loop below crashes at each of them in turn.
    prepare(&content);
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "c.vmdk", kCapacity, kRW)));
    rvxtest::CountingIOMgr io;
    io.Adopt(chain.TopHandle());
    ASSERT_TRUE(DiskLib_IsSuccess(Shrink(&chain, SHRINK_IN_PLACE, false)));
    total = io.Counts().writes;
  }
  // Guards against a count so small that the crash loop would prove little.
  ASSERT_GT(total, 5u);
  for (uint64_t n = 1; n <= total; ++n) {
    // Each crash point is tried with three torn amounts, passed as given to CrashAtWrite.
    for (uint64_t torn : {uint64_t{0}, uint64_t{40}, uint64_t{2100}}) {
      SCOPED_TRACE("crash at write " + std::to_string(n) + ", torn " + std::to_string(torn));
      prepare(&content);
      {
        sparsetest::Chain chain;
        ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "c.vmdk", kCapacity, kRW)));
        rvxtest::FailingIOMgr io;
        io.Adopt(chain.TopHandle());
        io.CrashAtWrite(n, torn);
        // Once the crash takes effect, the shrink must report failure.
        EXPECT_TRUE(DiskLib_IsFailure(Shrink(&chain, SHRINK_IN_PLACE, false)));
        chain.CloseAll();
      }
      {
        sparsetest::Chain reopened;
        // Reopened read-only through a fresh chain, the disk must open and read exactly as it did
        // before the shrink.
        ASSERT_TRUE(DiskLib_IsSuccess(reopened.Push(dir_.path(), "c.vmdk", kCapacity, kRO)));
        ASSERT_EQ(reopened.ReadAll(0, kCapacity), content);
      }
      // The checker may find an entry pair half updated or a grain that no
      // entry names yet: the disk must be repairable, and read the same
      // after the repair.
      RepairFile("c.vmdk");
      sparsetest::Chain repaired;
      ASSERT_TRUE(DiskLib_IsSuccess(repaired.Push(dir_.path(), "c.vmdk", kCapacity, kRO)));
      ASSERT_EQ(repaired.ReadAll(0, kCapacity), content);
    }
  }
}

// ---------------------------------------------------------------------------
// Copies

TEST_F(SparseMaintTest, ShrinkByCopyOfAChildRecordsZeroGrainsAsZeroed) {
  // The base is filled over the whole capacity with seed 1, so every grain the child does not hold
  // reads the parent's pattern.
  Make("base.vmdk");
  std::string top = Make("top.vmdk");
  {
    sparsetest::Chain base;
    ASSERT_TRUE(DiskLib_IsSuccess(base.Push(dir_.path(), "base.vmdk", kCapacity, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(base.Write(0, Pattern(0, kCapacity, 1))));
  }
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "top.vmdk", kCapacity, kRW)));
  // Top first, then the base as its read-only parent.
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "base.vmdk", kCapacity, kRO)));
  WriteGrains(&chain, {2, 5, 9});
  ZeroGrain(&chain, 5);  // hides the parent's grain with zeros
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  uint64_t size = FileSize(top);

  // Shrink by copy of a child, with hasParent true, which the in-place mode would refuse.
  ASSERT_TRUE(DiskLib_IsSuccess(Shrink(&chain, SPARSE_SHRINK_BY_COPY, true)));
  EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  // The extent goes on working on the new file.
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(30 * kGrain, Pattern(30 * kGrain, 4, 8))));
  // Puts the same 4 sectors into the expected image at grain 30's byte offset, 30 * 16 * 512.
  std::copy_n(Pattern(30 * kGrain, 4, 8).begin(), 4 * 512, before.begin() + 30 * kGrain * 512);
  ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));

  SparseExtentHeader h = sparsetest::HeaderOf(top);
  // The copy is written as version 2 with zeroed entries enabled, so grain 5 can keep hiding the
  // parent without a grain of its own.
  EXPECT_EQ(h.version, 2u);
  EXPECT_NE(h.flags & SPARSEFLAG_ZEROED_GTES, 0u);
  EXPECT_EQ(StoredGTE(top, 5), kSparseGTEZeroed);
  // Grain 3 was never written in the child, so it stays unallocated and reads through to the base.
  EXPECT_EQ(StoredGTE(top, 3), kSparseGTEUnallocated);
  EXPECT_LT(FileSize(top), size + kGrain * 512);  // no grain for the zeros
  // The temporary copy, named as the file plus tempSuffix, is gone after success.
  EXPECT_FALSE(File_Exists((top + gDiskLibOptions.tempSuffix).c_str()));

  sparsetest::Chain reopened;
  ASSERT_TRUE(DiskLib_IsSuccess(reopened.Push(dir_.path(), "top.vmdk", kCapacity, kRO)));
  ASSERT_TRUE(DiskLib_IsSuccess(reopened.Push(dir_.path(), "base.vmdk", kCapacity, kRO)));
  EXPECT_EQ(reopened.ReadAll(0, kCapacity), before);
}

// For a root, zeros and unallocated read the same. So grain 5's entry becomes unallocated, the
// file loses one grain and no zeroed-entries flag is set.
TEST_F(SparseMaintTest, ShrinkByCopyOfARootDropsZeroGrains) {
  std::string path = Make("root.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "root.vmdk", kCapacity, kRW)));
  WriteGrains(&chain, {2, 5, 9});
  ZeroGrain(&chain, 5);
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  uint64_t size = FileSize(path);
  ASSERT_TRUE(DiskLib_IsSuccess(Shrink(&chain, SPARSE_SHRINK_BY_COPY_2, false)));
  EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  EXPECT_EQ(StoredGTE(path, 5), kSparseGTEUnallocated);
  EXPECT_EQ(FileSize(path), size - kGrain * 512);
  EXPECT_EQ(sparsetest::HeaderOf(path).flags & SPARSEFLAG_ZEROED_GTES, 0u);
}

// Grains are written from 7 down to 0, so each one lies in the file before its lower neighbour.
TEST_F(SparseMaintTest, DefragmentPutsGrainsInDiskOrderAndKeepsZeroGrains) {
  std::string path = Make("f.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "f.vmdk", kCapacity, kRW)));
  WriteGrains(&chain, {7, 6, 5, 4, 3, 2, 1, 0});
  ZeroGrain(&chain, 3);
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  auto [fragments, allocated] = Fragmentation(&chain);
  EXPECT_EQ(allocated, 8u);
  // Eight allocated grains in reverse order give seven breaks. Grain 3 counts as allocated,
  // because its zeros were written into the grain it already had.
  EXPECT_EQ(fragments, 7u);
  uint64_t size = FileSize(path);

  ASSERT_TRUE(DiskLib_IsSuccess(Defragment(&chain)));
  EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  // Defragment keeps every grain, zero ones included, so only the order changes and the file size
  // stays the same.
  EXPECT_EQ(Fragmentation(&chain), std::make_pair(0u, 8u));
  ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  EXPECT_EQ(FileSize(path), size);
  EXPECT_GT(StoredGTE(path, 3), kSparseGTEZeroed);  // the zero grain stays allocated
  // In disk order, grain g's sector is grain 0's plus g * 16.
  for (uint64_t g = 1; g < 8; ++g) EXPECT_EQ(StoredGTE(path, g), StoredGTE(path, 0) + g * kGrain);
}

// A legacy file is copied into a legacy file with the same facts.
TEST_F(SparseMaintTest, DefragmentOfALegacyChildKeepsItsFacts) {
  // Legacy create parameters; the extent is created through kSparseExtentOps.create with format 2
  // and these facts.
  SparseLegacyCreateParams lp{};
  std::memcpy(lp.driveType, "ide", 3);
  lp.generation = 0x1234;
  lp.parentGeneration = 0x4321;
  lp.parentFileName = "/d/parent.dsk";
  lp.numDisks = 1;
  lp.capacity = kCapacity;
  std::string path = dir_.File("l.dsk");
  ExtentCreateParams params{};
  params.fileName = path.c_str();
  params.access = EXTENT_ACCESS_RW;
  params.length = kCapacity;
  params.type = EXTENT_TYPE_SPARSE;
  params.sparse.grainSize = kGrain;
  params.sparse.format = 2;
  params.sparse.legacy = &lp;
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.create(&params, nullptr, 0, nullptr)));
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "l.dsk", kCapacity, kRW)));
  WriteGrains(&chain, {5, 4, 3, 30});
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  // In-place shrink is refused with INVAL on this legacy file, so defragment is the copy that gets
  // tested.
  EXPECT_EQ(DiskLib_ErrCode(Shrink(&chain, SHRINK_IN_PLACE, false)), DISKLIB_INVAL);

  ASSERT_TRUE(DiskLib_IsSuccess(Defragment(&chain)));
  EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  EXPECT_EQ(Fragmentation(&chain).first, 0u);
  ExtentLegacyInfo *info = nullptr;
  ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.getLegacyInfo(chain.Top(), &info)));
  // The legacy facts survive the copy: the file is still a child, with the same generations and
  // parent file name.
  EXPECT_FALSE(info->child == 0);
  EXPECT_EQ(info->generation, 0x1234u);
  EXPECT_EQ(info->parentGeneration, 0x4321u);
  EXPECT_STREQ(info->parentFileName, "/d/parent.dsk");
  ExtentInt_FreeLegacyInfo(info);
  ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  sparsetest::Chain reopened;
  ASSERT_TRUE(DiskLib_IsSuccess(reopened.Push(dir_.path(), "l.dsk", kCapacity, kRO)));
  EXPECT_EQ(reopened.ReadAll(0, kCapacity), before);
}

// A temporary copy that does not fit beside the extent goes to tempDir.
struct FreeSpace {
  std::string full;  // paths under this folder have no room
  // Free-space hook: for a path under full it reports 0 bytes and returns true; for any other path
  // it returns false. An rfind from position 0 is a prefix test.
  static bool Hook(void *ctx, const char *path, uint64_t *bytes) {
    auto *self = static_cast<FreeSpace *>(ctx);
    if (std::string(path).rfind(self->full, 0) != 0) return false;
    *bytes = 0;
    return true;
  }
};

TEST_F(SparseMaintTest, CopyGoesToTempDirWhenTheVolumeIsFull) {
  rvxtest::TempDir other;
  std::string path = Make("t.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "t.vmdk", kCapacity, kRW)));
  WriteGrains(&chain, {3, 1});
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  // Every path under the extent's own folder reports no room.
  FreeSpace full{dir_.path()};
  DiskLibError err, refused;
  {
    rvxtest::ScopedFreeSpace space(&FreeSpace::Hook, &full);
    std::string dir = other.path();
    // tempDir points into dir, which outlives both Defragment calls, and tempDir is cleared before
    // the scope ends.
    gDiskLibOptions.tempDir = dir.c_str();
    err = Defragment(&chain);
    gDiskLibOptions.tempDir = "";
    // With no tempDir and no room beside the extent, the second defragment must refuse with
    // NOSPACE.
    refused = Defragment(&chain);
  }
  ASSERT_TRUE(DiskLib_IsSuccess(err));
  EXPECT_EQ(DiskLib_ErrCode(refused), DISKLIB_NOSPACE);
  EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  EXPECT_FALSE(File_Exists((other.File("t.vmdk") + gDiskLibOptions.tempSuffix).c_str()));
  // Grain 3 was written before grain 1; after the defragment, grain 1 comes first and grain 3 sits
  // right behind it.
  EXPECT_EQ(StoredGTE(path, 1) + kGrain, StoredGTE(path, 3));
}

TEST_F(SparseMaintTest, AFailedCopyLeavesTheOldFileAndNoTemporaryFile) {
  std::string path = Make("w.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "w.vmdk", kCapacity, kRW)));
  WriteGrains(&chain, {4, 2, 0});
  std::vector<uint8_t> before = chain.ReadAll(0, kCapacity);
  std::string original = sparsetest::ReadFile(path);
  // The temporary file's second grain write fails.
  struct Ctx {
    // The hook fails the second grain-sized write to this temporary path and passes every other
    // IO.
    std::string temp;
    int writes = 0;
  } ctx{path + gDiskLibOptions.tempSuffix};
  DiskLibError err;
  {
    rvxtest::ScopedIoFault fault(
        [](void *c, const plat::IoEvent &e) {
          auto *x = static_cast<Ctx *>(c);
          plat::IoVerdict v;
          if (e.op == plat::IoOp::kWrite && x->temp == e.path && e.length == kGrain * 512 &&
              ++x->writes == 2) {
            v.fail = true;
            v.err = 5;
          }
          return v;
        },
        &ctx);
    err = Defragment(&chain);
  }
  // The defragment fails, its temporary file is removed, and both the reads and every byte of the
  // old file are unchanged.
  EXPECT_TRUE(DiskLib_IsFailure(err));
  EXPECT_FALSE(File_Exists(ctx.temp.c_str()));
  EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  EXPECT_EQ(sparsetest::ReadFile(path), original);
}

// Encrypted disks: moved and copied grains stay encrypted under their disk
// sector, so they read back through the key.
TEST_F(SparseMaintTest, EncryptedDisksReadTheSameAfterShrinkAndDefragment) {
  // Data key built from two fixed hex strings; the same holder is passed to the reopen.
  disklibtest::DataKeyHolder key(disklibtest::MakeDataKey("000102030405060708090a0b0c0d0e0f",
                                                          "f094df3ececc6422e0769bf7d1c7002e"));
  std::string path = Make("e.vmdk");
  std::vector<uint8_t> before;
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "e.vmdk", kCapacity, kRW, key.get())));
    WriteGrains(&chain, {9, 1, 30, 2, 50, 7});
    // With grain 1 zeroed, the in-place shrink fills its place with a moved grain and cuts one
    // grain from the file.
    ZeroGrain(&chain, 1);
    before = chain.ReadAll(0, kCapacity);
    uint64_t size = FileSize(path);
    ASSERT_TRUE(DiskLib_IsSuccess(Shrink(&chain, SHRINK_IN_PLACE, false)));
    EXPECT_EQ(FileSize(path), size - kGrain * 512);
    EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
    ASSERT_TRUE(DiskLib_IsSuccess(Defragment(&chain)));
    EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
    // Shrink by copy of this root, run on the same open extent after the in-place shrink and the
    // defragment.
    ASSERT_TRUE(DiskLib_IsSuccess(Shrink(&chain, SPARSE_SHRINK_BY_COPY, false)));
    EXPECT_EQ(chain.ReadAll(0, kCapacity), before);
  }
  std::string file = sparsetest::ReadFile(path);
  std::vector<uint8_t> plain = Pattern(50 * kGrain, kGrain, 5);
  // The first plaintext sector of grain 50 must not appear anywhere in the file.
  EXPECT_EQ(file.find(std::string(plain.begin(), plain.begin() + 512)), std::string::npos);
  sparsetest::Chain reopened;
  ASSERT_TRUE(DiskLib_IsSuccess(reopened.Push(dir_.path(), "e.vmdk", kCapacity, kRO, key.get())));
  EXPECT_EQ(reopened.ReadAll(0, kCapacity), before);
}

// ---------------------------------------------------------------------------
// Statistics

TEST_F(SparseMaintTest, ContiguousGrainsAreNotFragmented) {
  // An empty disk has no fragments and no allocated grains.
  Make("s.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "s.vmdk", kCapacity, kRW)));
  EXPECT_EQ(Fragmentation(&chain), std::make_pair(0u, 0u));
  // One write of 5 grains from sector 0 allocates them in order, so none is out of place.
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(0, Pattern(0, 5 * kGrain, 2))));
  rvxtest::LogCapture log;
  EXPECT_EQ(Fragmentation(&chain), std::make_pair(0u, 5u));
  // The statistics are also logged; ngt=4 matches the four tables of this disk.
  EXPECT_TRUE(log.Contains("DISKLIB-SPARSE: FRAGMENTATION=0% ngt=4 ngf=0 nga=5"));
}

// Grains 0, 17 and 61 are allocated; countAllocated sets one bit per unit of the given number of
// sectors that holds allocated data.
TEST_F(SparseMaintTest, CountAllocatedMarksUnitsOfAllocatedGrains) {
  Make("a.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "a.vmdk", kCapacity, kRW)));
  WriteGrains(&chain, {0, 17, 61});
  struct Case {
    uint32_t unit;
    std::vector<uint32_t> bits;
  };
  // Unit 16 is a grain, so the bits are the grain numbers. Unit 8 gives two bits per grain, so
  // grain 17 is units 34 and 35. Units 0 and 64 are expected to give the grain numbers as well.
  for (const Case &c : {Case{kGrain, {0, 17, 61}}, Case{8, {0, 1, 34, 35, 122, 123}},
                        Case{0, {0, 17, 61}}, Case{64, {0, 17, 61}}}) {
    SCOPED_TRACE(c.unit);
    // 200 bits cover the 126 half-grain units of the unit-8 case.
    BitVector *v = BitVector_Alloc(200);
    uint64_t metadata = 0;
    ASSERT_TRUE(DiskLib_IsSuccess(kSparseExtentOps.countAllocated(chain.Top(), c.unit, v,
                                                                  &metadata)));
    std::vector<uint32_t> set;
    for (uint32_t b = 0; b < v->numBits; ++b) {
      if (BitVector_Test(v, b)) set.push_back(b);
    }
    EXPECT_EQ(set, c.bits);
    // The metadata count is the header's overHead, whatever the unit.
    EXPECT_EQ(metadata, chain.TopSparse()->header->overHead);
    BitVector_Free(v);
  }
}

// The checkers' entry setter: both tables with redundancy, the primary
// alone without, nothing for an entry outside the directory.
TEST_F(SparseMaintTest, SetGTEWritesWhereTheLayoutPutsTheTables) {
  // Runs once with and once without redundant tables; the global option and the create argument
  // agree.
  for (bool redundant : {true, false}) {
    SCOPED_TRACE(redundant);
    gDiskLibOptions.redundantGTs = redundant ? 1 : 0;
    std::string path = Make(redundant ? "g1.vmdk" : "g0.vmdk", redundant);
    SparseExtentHeader h = sparsetest::HeaderOf(path);
    {
      sparsetest::Chain chain;
      // Metadata-only open, as the checkers use.
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), redundant ? "g1.vmdk" : "g0.vmdk",
                                               kCapacity, DISKLIB_OPEN_BUFFERED |
                                                              DISKLIB_OPEN_METADATA_ONLY)));
      SparseExtent *e = chain.TopSparse();
      struct Case {
        uint32_t i, j;
        uint32_t code;
      };
      // Only (1, 3) is inside the layout: directory index 4 is past the 4 tables, kGTEs is past a
      // table's last entry, and UINT32_MAX is out of range.
      for (const Case &c : {Case{1, 3, DISKLIB_SUCCESS}, Case{4, 0, DISKLIB_INVAL},
                            Case{0, kGTEs, DISKLIB_INVAL}, Case{UINT32_MAX, 1, DISKLIB_INVAL}}) {
        EXPECT_EQ(DiskLib_ErrCode(SparseUtil_SetGTE(e, c.i, c.j, 4242)), c.code);
      }
    }
    std::string data = sparsetest::ReadFile(path);
    auto word = [&](uint64_t byte) {
      return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(data.data()) + byte);
    };
    // Table 1 lies one sector past the directory and one past table 0, and entry 3 is at byte 12.
    // The redundant copy gets the value only when redundancy is on.
    EXPECT_EQ(word((h.gdOffset + 1 + 1) * 512 + 12), 4242u);
    EXPECT_EQ(word((h.rgdOffset + 1 + 1) * 512 + 12), redundant ? 4242u : 0u);
  }
}

// Dumps the top extent with grain 1 written, and checks that the log holds the dump's start and
// end, the redundant section and a grain table line.
TEST_F(SparseMaintTest, DumpLogsBothDirectoriesAndTheirTables) {
  Make("p.vmdk");
  sparsetest::Chain chain;
  ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "p.vmdk", kCapacity, kRW)));
  WriteGrains(&chain, {1});
  rvxtest::LogCapture log;
  SparseUtil_DumpExtent(chain.TopSparse());
  EXPECT_TRUE(log.Contains("DISKLIB-SPUTIL: ===== Extent dump ("));
  EXPECT_TRUE(log.Contains("DISKLIB-SPUTIL: = Redundant ="));
  EXPECT_TRUE(log.Contains("DISKLIB-SPUTIL: ****** Dumping Grain Table (3 @ "));
  EXPECT_TRUE(log.Contains("DISKLIB-SPUTIL: ===== End of extent dump ====="));
}

}  // namespace
