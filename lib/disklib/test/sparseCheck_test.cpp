// The hosted sparse checker and repair: test images damaged byte by byte in
// each structure the checker looks at; the check finds the damage, the
// repair mends it without losing good data, and a second check is clean.

#include "lib/disklib/sparseCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/disklib/sparseMaint.h"
#include "lib/disklib/test/sparse_harness.h"
#include "lib/public/endian.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"
#include "test/support/testiomgr.h"

namespace {

using sparsetest::Pattern;

// kRW opens for normal reads and writes. kMeta adds metadata-only, so that opening an extent does
// not run the check itself.
constexpr DiskLibOpenFlags kRW = DISKLIB_OPEN_BUFFERED;
constexpr DiskLibOpenFlags kMeta = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_METADATA_ONLY;
// A grain is 16 sectors and a table holds 16 entries, so one table covers 256 sectors. The
// 1000-sector capacity therefore needs 63 grains spread over 4 tables.
constexpr uint64_t kGrain = 16;
constexpr uint32_t kGTEs = 16;
constexpr uint64_t kCapacity = 1000;

// Returns 0 when stat fails, so a missing file reads as empty.
uint64_t FileSize(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// An open extent for the checker (metadata only: no check at open).
class Opened {
 public:
  // The extent name is passed in double quotes, and writable decides whether
  // DISKLIB_OPEN_READ_ONLY is added.
  Opened(const std::string &folder, const std::string &name, bool writable) {
    std::string text = "\"" + name + "\"";
    DiskLibOpenFlags flags = kMeta;
    if (!writable) flags |= DISKLIB_OPEN_READ_ONLY;
    // On failure err_ keeps the error and extent_ stays null, so the destructor skips the close.
    err_ = kSparseExtentOps.open(flags, EXTENT_ACCESS_RW, text.c_str(), folder.c_str(), 0,
                                 kCapacity, nullptr, &extent_);
  }
  ~Opened() {
    // Closing writes the in-memory header back to the file. Tests that damage a writable extent's
    // header must restore it first.
    if (extent_ != nullptr) kSparseExtentOps.close(extent_);
  }
  bool ok() const { return DiskLib_IsSuccess(err_); }
  SparseExtent *get() const { return SparseExtentFrom(extent_); }

 private:
  DiskLibError err_;
  Extent *extent_ = nullptr;
};

class SparseCheckTest : public ::testing::Test {
 protected:
  // gDiskLibOptions is saved here and restored in TearDown, because Make and the disabled-checker
  // test change it.
  void SetUp() override {
    AIOMgr_Init();
    saved_ = gDiskLibOptions;
    path_ = dir_.File("d.vmdk");
  }
  void TearDown() override {
    gDiskLibOptions = saved_;
    AIOMgr_Exit();
  }

  // A disk with the grains written (pattern data), redundant tables kept or
  // not, closed cleanly.
  void Make(const std::vector<uint64_t> &grains, bool redundant = true) {
    // The option and the CreateFile argument are both set from redundant, so the writes below keep
    // the redundant tables in step, or leave them out.
    gDiskLibOptions.redundantGTs = redundant ? 1 : 0;
    ASSERT_TRUE(DiskLib_IsSuccess(
        SparseFormat_CreateFile(path_.c_str(), kCapacity, kGrain, kGTEs, 0, redundant)));
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "d.vmdk", kCapacity, kRW)));
    for (uint64_t g : grains) {
      // Grain g is written at sector g*16 with a pattern keyed by that sector. Expected rebuilds
      // the same bytes with the same call.
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(g * kGrain, Pattern(g * kGrain, kGrain, 3))));
    }
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
    // The header is read from the closed file. Its offsets are what Table and EntryByte use to
    // find entries.
    header_ = sparsetest::HeaderOf(path_);
  }

  // Where the stored things are.
  uint64_t GdSectors() const { return 1; }
  // The directory is taken as one sector, followed by one sector per table. For example, grain 20
  // lies in table 1, so its table is at the directory offset + 2.
  uint64_t Table(bool redundant, uint64_t g) const {
    uint64_t i = g / kGTEs;
    return (redundant ? header_.rgdOffset : header_.gdOffset) + GdSectors() + i;
  }
  uint64_t EntryByte(bool redundant, uint64_t g) const {
    // Each entry is 4 bytes. For grain 20 the entry sits at (gdOffset + 2) * 512 + 16.
    return Table(redundant, g) * 512 + 4 * (g % kGTEs);
  }

  // Peek and Poke reread the whole file on every call and read or store a little-endian 32-bit
  // value at the given byte.
  uint32_t Peek(uint64_t byte) const {
    std::string data = sparsetest::ReadFile(path_);
    return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(data.data()) + byte);
  }
  void Poke(uint64_t byte, uint32_t value) const {
    std::string data = sparsetest::ReadFile(path_);
    Endian_StoreLE32(reinterpret_cast<uint8_t *>(data.data()) + byte, value);
    sparsetest::WriteFile(path_, std::vector<uint8_t>(data.begin(), data.end()));
  }
  uint32_t Gte(uint64_t g) const { return Peek(EntryByte(false, g)); }
  uint32_t Rgte(uint64_t g) const { return Peek(EntryByte(true, g)); }
  // Setting both the entry and its redundant copy keeps them in agreement, so the checker sees a
  // wrong value and not a mismatch.
  void SetBoth(uint64_t g, uint32_t value) const {
    Poke(EntryByte(false, g), value);
    Poke(EntryByte(true, g), value);
  }
  void SetUnclean(uint8_t value) const {
    std::string data = sparsetest::ReadFile(path_);
    data[72] = static_cast<char>(value);
    sparsetest::WriteFile(path_, std::vector<uint8_t>(data.begin(), data.end()));
  }

  // Checks the file; *result is the checker's (owned by the caller).
  DiskLibCheckReport Check(SparseCheckResult **result,
                           void (*damage)(SparseExtentHeader *) = nullptr) {
    // The report starts zeroed, so a failed open returns a blank report with *result unset.
    DiskLibCheckReport report{};
    Opened e(dir_.path(), "d.vmdk", false);
    EXPECT_TRUE(e.ok());
    if (!e.ok()) return report;
    // The damage is applied only to the read-only extent's in-memory header, and that extent is
    // never written back.
    if (damage != nullptr) damage(e.get()->header.get());
    ExtentCheckResult *out = nullptr;
    EXPECT_TRUE(DiskLib_IsSuccess(SparseChecker_Check(e.get(), &report, &out)));
    *result = static_cast<SparseCheckResult *>(out);
    return report;
  }

  // Check, repair, check again: the second check is clean.
  void CheckRepairRecheck(DiskLibCheckReport *first = nullptr) {
    SparseCheckResult *result = nullptr;
    DiskLibCheckReport report = Check(&result);
    if (first != nullptr) *first = report;
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(report.needsRepair);
    EXPECT_FALSE(report.unrepairable);
    {
      // The writable extent sits in its own scope, so it is closed (header written back) before
      // the result is freed and the file is checked again.
      Opened e(dir_.path(), "d.vmdk", true);
      ASSERT_TRUE(e.ok());
      EXPECT_TRUE(DiskLib_IsSuccess(SparseChecker_Repair(e.get(), result)));
    }
    SparseChecker_FreeResult(result);
    SparseCheckResult *again = nullptr;
    DiskLibCheckReport clean = Check(&again);
    EXPECT_EQ(again, nullptr);
    EXPECT_FALSE(clean.needsRepair);
    if (again != nullptr) SparseChecker_FreeResult(again);
  }

  // Reads all 1000 sectors through a read-only chain, so reading cannot change the file.
  std::vector<uint8_t> ReadDisk() {
    sparsetest::Chain chain;
    EXPECT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "d.vmdk", kCapacity,
                                             kRW | DISKLIB_OPEN_READ_ONLY)));
    return chain.ReadAll(0, kCapacity);
  }

  // Unwritten sectors are zero, and grain g's pattern sits at byte g*16*512.
  std::vector<uint8_t> Expected(const std::vector<uint64_t> &grains) {
    std::vector<uint8_t> disk(kCapacity * 512, 0);
    for (uint64_t g : grains) {
      std::vector<uint8_t> d = Pattern(g * kGrain, kGrain, 3);
      std::copy(d.begin(), d.end(), disk.begin() + g * kGrain * 512);
    }
    return disk;
  }

  rvxtest::TempDir dir_;
  std::string path_;
  SparseExtentHeader header_{};
  DiskLibOptions saved_;
};

TEST_F(SparseCheckTest, NewAndWrittenFilesCheckClean) {
  // Runs with and without redundant tables, on an empty disk and on grains 0, 5, 17 and 61, which
  // fall in tables 0, 0, 1 and 3.
  for (bool redundant : {true, false}) {
    for (const std::vector<uint64_t> &grains :
         {std::vector<uint64_t>{}, std::vector<uint64_t>{0, 5, 17, 61}}) {
      SCOPED_TRACE(testing::Message() << redundant << " " << grains.size());
      // The file is removed so that each Make creates it fresh.
      std::remove(path_.c_str());
      Make(grains, redundant);
      SparseCheckResult *result = nullptr;
      DiskLibCheckReport report = Check(&result);
      EXPECT_EQ(result, nullptr);
      EXPECT_FALSE(report.needsRepair || report.unrepairable || report.scary || report.stop);
      if (result != nullptr) SparseChecker_FreeResult(result);
    }
  }
}

TEST_F(SparseCheckTest, ExcessBytesAreTruncatedExactly) {
  Make({1, 2});
  uint64_t size = FileSize(path_);
  {
    // Three bytes past the last sector must be reported as excess 3 and then cut off, bringing the
    // file back to its made size.
    std::string data = sparsetest::ReadFile(path_) + "abc";
    sparsetest::WriteFile(path_, std::vector<uint8_t>(data.begin(), data.end()));
  }
  SparseCheckResult *result = nullptr;
  Check(&result);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->excess, 3u);
  SparseChecker_FreeResult(result);
  CheckRepairRecheck();
  EXPECT_EQ(FileSize(path_), size);
  EXPECT_EQ(ReadDisk(), Expected({1, 2}));
}

// Header damage, made in the open extent's header: each is found, makes the
// disk unrepairable, and the repair refuses it.
TEST_F(SparseCheckTest, DamagedHeadersAreUnrepairable) {
  struct Case {
    const char *name;
    void (*damage)(SparseExtentHeader *);
    const char *log;
    bool stop;
  };
  // stop says whether the check ends at the header. Only the descriptor-offset case goes on to see
  // the damaged directory.
  const Case cases[] = {
      {"TextMode",
       [](SparseExtentHeader *h) {
         h->flags |= SPARSEFLAG_VALID_NEWLINE_DETECTOR;
         h->doubleEndLineChar1 = '\n';
       },
       "copied in text mode", true},
      {"Capacity", [](SparseExtentHeader *h) { h->capacity = uint64_t{1} << 32; },
       "Invalid capacity", true},
      {"GrainSize", [](SparseExtentHeader *h) { h->grainSize = 24; }, "Invalid grainsize", true},
      {"GrainZero", [](SparseExtentHeader *h) { h->grainSize = 0; }, "Invalid grainsize", true},
      {"Descriptor", [](SparseExtentHeader *h) { h->descriptorOffset = 3; },
       "Invalid descriptor offset", false},
      {"NumGTEs", [](SparseExtentHeader *h) { h->numGTEsPerGT = 24; }, "Invalid numGTEsPerGT", true},
      {"NumGTEsZero", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; }, "Invalid numGTEsPerGT",
       true},
      {"RgdOffset", [](SparseExtentHeader *h) { h->rgdOffset = 100000; }, "Invalid rgdOffset", true},
      {"GdOffset", [](SparseExtentHeader *h) { h->gdOffset = 0; }, "Invalid gdOffset", true},
      {"OverHead", [](SparseExtentHeader *h) { h->overHead = 0; }, "Invalid overHead", true},
  };
  Make({1, 2});
  // The directory is damaged too: a check that stops at the header never
  // sees it.
  Poke(header_.gdOffset * 512 + 4, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rvxtest::LogCapture log;
    SparseCheckResult *result = nullptr;
    DiskLibCheckReport report = Check(&result, c.damage);
    // Each damage case must log its own message and mark the disk as needing repair, unrepairable
    // and scary.
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(report.needsRepair && report.unrepairable && report.scary);
    EXPECT_EQ(report.stop != 0, c.stop);
    // "Invalid GD or RGD" appears only when the check goes on past the header, which comes from
    // the directory entry poked above.
    EXPECT_EQ(log.Contains("Invalid GD or RGD"), !c.stop);
    // A capacity out of range has no repair of its own to record.
    if (std::string(c.name) == "Capacity") {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_NE(result, nullptr);
    {
      Opened e(dir_.path(), "d.vmdk", true);
      // The good header is kept so it can be restored before the close writes the header back.
      SparseExtentHeader good = *e.get()->header;
      c.damage(e.get()->header.get());
      // The repair is given the same damaged header and must refuse it with DISKLIB_INVAL.
      EXPECT_EQ(DiskLib_ErrCode(SparseChecker_Repair(e.get(), result)), DISKLIB_INVAL);
      *e.get()->header = good;  // the close writes the header back
    }
    SparseChecker_FreeResult(result);
  }
  // After every case the directory entry still holds 3, which shows no refused repair wrote to it.
  EXPECT_EQ(Peek(header_.gdOffset * 512 + 4), 3u);
}

TEST_F(SparseCheckTest, DirectoryMismatchIsRewrittenFromTheLayout) {
  Make({1, 20});
  // Entry 1 of the directory (the table holding grain 20) is cleared, and entry 2 of the redundant
  // directory is set to a wrong value.
  Poke(header_.gdOffset * 512 + 4, 0);
  Poke(header_.rgdOffset * 512 + 8, 77);
  CheckRepairRecheck();
  EXPECT_EQ(ReadDisk(), Expected({1, 20}));
}

// Runs once with the byte SetUnclean writes set to 0 and once set to 1. A report is expected to be
// scary only when it is 0.
TEST_F(SparseCheckTest, ZeroedRedundantTableGivesGZResolvedToTheTable) {
  for (uint8_t unclean : {0, 1}) {
    SCOPED_TRACE(int{unclean});
    std::remove(path_.c_str());
    Make({1, 2, 3});
    // All 16 redundant entries of table 0 are zeroed, so grains 1, 2 and 3 each have a main entry
    // against a zero copy (GZ). The repair must copy the main entry across.
    for (uint64_t g = 0; g < kGTEs; ++g) Poke(EntryByte(true, g), 0);
    SetUnclean(unclean);
    rvxtest::LogCapture log;
    DiskLibCheckReport report{};
    CheckRepairRecheck(&report);
    EXPECT_TRUE(log.Contains("GT Error (GZ): [0][1]"));
    EXPECT_TRUE(log.Contains("Resolving [0][1] = "));
    EXPECT_EQ(report.scary != 0, unclean == 0);
    EXPECT_EQ(Rgte(1), Gte(1));
    EXPECT_EQ(ReadDisk(), Expected({1, 2, 3}));
  }
}

TEST_F(SparseCheckTest, NonZeroRedundantEntriesWithoutRedundancyAreCleared) {
  // Even with no redundant tables, the header's rgdOffset locates entries the checker expects to
  // be zero. A stray 4242 there must be logged and cleared.
  Make({1, 2}, false);
  Poke(EntryByte(true, 5), 4242);
  rvxtest::LogCapture log;
  CheckRepairRecheck();
  EXPECT_TRUE(log.Contains("Non-zero RGTE[0][5]=4242"));
  EXPECT_EQ(Rgte(5), 0u);
  EXPECT_EQ(ReadDisk(), Expected({1, 2}));
}

TEST_F(SparseCheckTest, OrphanIsFilledWithTheLastGrain) {
  Make({1, 2, 3, 4});
  uint64_t size = FileSize(path_);
  uint32_t orphan = Gte(2);
  // Grain 4's data is expected to move into grain 2's old place. The file then shrinks by one
  // grain (8192 bytes), and both of grain 4's entries take the old offset.
  SetBoth(2, 0);  // grain 2's data is now named by nothing
  rvxtest::LogCapture log;
  CheckRepairRecheck();
  EXPECT_TRUE(log.Contains("is orphaned."));
  EXPECT_EQ(FileSize(path_), size - kGrain * 512);
  EXPECT_EQ(Gte(4), orphan);
  EXPECT_EQ(Rgte(4), orphan);
  EXPECT_EQ(ReadDisk(), Expected({1, 3, 4}));
}

// A crash at any write of the orphan repair leaves a disk that a second
// check and repair mend, reading the same.
TEST_F(SparseCheckTest, OrphanRepairSurvivesACrashAtEveryWrite) {
  auto prepare = [&] {
    std::remove(path_.c_str());
    Make({1, 2, 3, 4});
    SetBoth(2, 0);
  };
  // io, when given, takes over the extent's file handle, so its writes can be counted or made to
  // fail.
  auto repair = [&](rvxtest::TestIOMgr *io) {
    SparseCheckResult *result = nullptr;
    DiskLibCheckReport report = Check(&result);
    EXPECT_FALSE(report.unrepairable);
    if (result == nullptr) return;
    {
      Opened e(dir_.path(), "d.vmdk", true);
      if (io != nullptr) io->Adopt(e.get()->handle);
      SparseChecker_Repair(e.get(), result);
    }
    SparseChecker_FreeResult(result);
  };
  // A clean repair is run first to count its writes. The crash loop then stops the repair at each
  // of those writes in turn.
  uint64_t total = 0;
  {
    prepare();
    rvxtest::CountingIOMgr io;
    repair(&io);
    total = io.Counts().writes;
  }
  ASSERT_GT(total, 3u);
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("crash at write " + std::to_string(n));
    prepare();
    rvxtest::FailingIOMgr io;
    io.CrashAtWrite(n, 40);
    repair(&io);
    // Even after a crash part way through, the disk must read the same, and a second repair
    // followed by a check must come out clean.
    EXPECT_EQ(ReadDisk(), Expected({1, 3, 4}));
    repair(nullptr);
    SparseCheckResult *again = nullptr;
    Check(&again);
    EXPECT_EQ(again, nullptr);
    if (again != nullptr) SparseChecker_FreeResult(again);
    EXPECT_EQ(ReadDisk(), Expected({1, 3, 4}));
  }
}

TEST_F(SparseCheckTest, EntriesOutsideTheGrainAreaAreClassX) {
  struct Case {
    const char *name;
    uint32_t (*value)(const SparseExtentHeader &h);
  };
  // One value points into the metadata (the directory offset). The other points 3 sectors past the
  // start of the grain area, which is off a grain boundary. Both must be class XX and make the
  // disk unrepairable.
  const Case cases[] = {
      {"InMetadata", [](const SparseExtentHeader &h) { return static_cast<uint32_t>(h.gdOffset); }},
      {"Unaligned",
       [](const SparseExtentHeader &h) { return static_cast<uint32_t>(h.overHead + 3); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    Make({1});
    SetBoth(7, c.value(header_));
    rvxtest::LogCapture log;
    SparseCheckResult *result = nullptr;
    DiskLibCheckReport report = Check(&result);
    EXPECT_TRUE(log.Contains("GT Error (XX): [0][7]"));
    EXPECT_TRUE(report.unrepairable);
    ASSERT_NE(result, nullptr);
    SparseChecker_FreeResult(result);
  }
}

TEST_F(SparseCheckTest, EntryPastTheEndResolvesToZero) {
  Make({1, 2});
  // Points grain 9 at 160 sectors past the end of the file. The repair must resolve it to 0,
  // leaving grain 9 reading as zeros.
  SetBoth(9, static_cast<uint32_t>(FileSize(path_) / 512 + 10 * kGrain));
  rvxtest::LogCapture log;
  CheckRepairRecheck();
  EXPECT_TRUE(log.Contains("GT Error (EE): [0][9]"));
  EXPECT_EQ(Gte(9), 0u);
  EXPECT_EQ(ReadDisk(), Expected({1, 2}));
}

TEST_F(SparseCheckTest, DuplicatesKeepTheFirstAndTheLoneDD) {
  Make({1, 2, 3, 4});
  uint32_t shared = Gte(1);
  // Grain 2 now names grain 1's data in both tables (DD), which orphans grain 2's own data.
  SetBoth(2, shared);         // DD: grain 2's own grain is orphaned
  // Grain 3's main entry also names grain 1's data, but its copy is zero (DZ). It loses to the DD
  // and is cleared, which orphans grain 3's data too.
  Poke(EntryByte(false, 3), shared);  // DZ against the DD: loses
  Poke(EntryByte(true, 3), 0);
  rvxtest::LogCapture log;
  SparseCheckResult *result = nullptr;
  DiskLibCheckReport report = Check(&result);
  EXPECT_TRUE(log.Contains("is pointed to by multiple GTEs"));
  EXPECT_TRUE(log.Contains("GT Error (DD): [0][2]"));
  EXPECT_TRUE(log.Contains("GT Error (DZ): [0][3]"));
  EXPECT_TRUE(log.Contains("GT Error (XZ): [0][3]"));
  EXPECT_FALSE(report.unrepairable);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->orphanCount, 2u);  // grains 2's and 3's old places
  {
    Opened e(dir_.path(), "d.vmdk", true);
    ASSERT_TRUE(DiskLib_IsSuccess(SparseChecker_Repair(e.get(), result)));
  }
  SparseChecker_FreeResult(result);
  EXPECT_EQ(Gte(1), Gte(2));
  EXPECT_EQ(Gte(3), 0u);
  std::vector<uint8_t> expect = Expected({1, 4});
  std::vector<uint8_t> one = Pattern(1 * kGrain, kGrain, 3);
  // After the repair, grain 2 reads grain 1's pattern, while grain 3 reads zeros.
  std::copy(one.begin(), one.end(), expect.begin() + 2 * kGrain * 512);
  EXPECT_EQ(ReadDisk(), expect);
}

TEST_F(SparseCheckTest, TwoValidGrainsInOnePairAreLeftAlone) {
  Make({1, 2});
  uint32_t other = Gte(2);
  uint32_t mine = Gte(1);
  // Grain 1's redundant entry names grain 2's valid data while its main entry keeps its own (GG2).
  // Grain 2's own entries are cleared.
  Poke(EntryByte(true, 1), other);  // GG2: GTE and RGTE name different grains
  SetBoth(2, 0);
  rvxtest::LogCapture log;
  SparseCheckResult *result = nullptr;
  DiskLibCheckReport report = Check(&result);
  EXPECT_TRUE(log.Contains("GT Error (GG2): [0][1]"));
  EXPECT_TRUE(report.unrepairable);
  ASSERT_NE(result, nullptr);
  {
    Opened e(dir_.path(), "d.vmdk", true);
    // The repair must refuse this case with DISKLIB_INVAL and leave both of grain 1's entries as
    // they were.
    EXPECT_EQ(DiskLib_ErrCode(SparseChecker_Repair(e.get(), result)), DISKLIB_INVAL);
  }
  SparseChecker_FreeResult(result);
  EXPECT_EQ(Gte(1), mine);
  EXPECT_EQ(Rgte(1), other);
}

TEST_F(SparseCheckTest, DisabledCheckerOnlyWarns) {
  Make({1});
  // With the checker disabled, even a damaged entry gives no result and no repair flag, only the
  // logged warning.
  SetBoth(3, 5);
  gDiskLibOptions.disableSparseChecker = 1;
  rvxtest::LogCapture log;
  SparseCheckResult *result = nullptr;
  DiskLibCheckReport report = Check(&result);
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(report.needsRepair);
  EXPECT_TRUE(log.Contains("Sparse checker has been disabled"));
}

}  // namespace
