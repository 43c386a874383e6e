// The legacy sparse checker and repair through DiskLib_Check and
// DiskLib_Repair, on legacy files built byte by byte: each kind of damage
// is found, repair mends what is unambiguous without losing a good grain,
// and leaves everything ambiguous as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/disklib/cowdCheck.h"
#include "lib/disklib/diskLibCheck.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "test/support/cowdimage.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"

namespace {

using rvxtest::CowdImage;
using rvxtest::LogCapture;

constexpr uint32_t kGrain = 16;
// 16384 sectors at 16 per grain are 1024 grains, so table 0 maps grains 0..511 and table 1 maps
// grains 512..1023.
constexpr uint32_t kCapacity = 16384;  // two tables of 512 grains
constexpr uint32_t kTable0 = 5;        // header 4, directory 1 sector
// Each table holds 512 entries of 4 bytes, which is 2048 bytes or 4 sectors. Table 0 therefore
// covers sectors 5..8 and table 1 starts at 9.
constexpr uint32_t kTable1 = 9;
// Table 1 covers sectors 9..12, so the first appended grain lands at 13.
constexpr uint32_t kFirstGrain = 13;

// Lets a unique_ptr release a check report through the library's own free call, so every early
// ASSERT return still frees it.
struct ReportDeleter {
  void operator()(DiskLibCheckReport *r) const { DiskLib_FreeCheckReport(r); }
};
using Report = std::unique_ptr<DiskLibCheckReport, ReportDeleter>;

// A root file of two tables with grains appended in the order added; grain
// (table, entry) is filled with one byte value.
class LegacyFile {
 public:
  LegacyFile() : image_(CowdImage::Root(kCapacity, kGrain)) {}

  // Grains are laid out in call order, not by table or entry. For example, AddGrain(1,9) then
  // AddGrain(0,0) put grain 1/9 at sector 13 and grain 0/0 at 29. Each call also records the grain
  // in good_ so ExpectGoodGrains can verify it later.
  uint32_t AddGrain(uint32_t table, uint32_t entry, uint8_t fill) {
    uint32_t at = end_;
    image_.SetTableEntry(table == 0 ? kTable0 : kTable1, entry, at);
    for (uint32_t s = 0; s < kGrain; s++) image_.SetSector(at + s, fill);
    end_ += kGrain;
    good_.push_back({table, entry, fill});
    return at;
  }
  // An entry whose grain is lost (not checked after repair).
  void SetEntry(uint32_t table, uint32_t entry, uint32_t value) {
    // Unlike calls made straight on image_, this removes the entry from good_. A grain whose
    // reference repair will clear is then not expected to read back its old fill.
    image_.SetTableEntry(table == 0 ? kTable0 : kTable1, entry, value);
    std::erase_if(good_, [&](const Good &g) { return g.table == table && g.entry == entry; });
  }
  // The grains of a table whose directory entry is damaged.
  void DropTable(uint32_t table) {
    // Only the expectations change; the table's entries stay in the image.
    std::erase_if(good_, [&](const Good &g) { return g.table == table; });
  }
  void Write(const std::string &path, uint32_t extraSectors = 0) {
    // The header's next-free-sector field and the written file length always agree here.
    // extraSectors adds an unreferenced tail that both of them cover.
    image_.Set32(CowdImage::kFreeSector, end_ + extraSectors);
    ASSERT_TRUE(image_.WriteTo(path, end_ + extraSectors));
  }

  struct Good {
    uint32_t table;
    uint32_t entry;
    uint8_t fill;
  };
  // Tests edit the image directly for damage that must stay invisible to good_, such as ambiguous
  // cases where repair is refused and the grains are never read back.
  CowdImage image_;
  uint32_t end_ = kFirstGrain;
  std::vector<Good> good_;
};

class LegacyCheckTest : public chaintest::StartedLibrary {
 protected:
  // Returns the report even when the error differs from the expected one, so callers can still
  // inspect or null-check it.
  Report Check(const std::string &path, DiskLibError expect = DISKLIB_SUCCESS) {
    DiskLibCheckReport *report = nullptr;
    DiskLibError err = DiskLib_Check(path.c_str(), nullptr, &report);
    EXPECT_EQ(err, expect) << DiskLib_Err2Text(err);
    return Report(report);
  }

  // Every good grain still reads as written (the disk opens: nothing is
  // left that needs repair).
  void ExpectGoodGrains(const std::string &path, const LegacyFile &file) {
    // Opening read-only only succeeds when no repair is pending. The ASSERT therefore also proves
    // the disk is fully mended.
    DiskLibHandle *h = Open(path, DISKLIB_OPEN_READ_ONLY);
    ASSERT_NE(h, nullptr);
    for (const LegacyFile::Good &g : file.good_) {
      std::string data;
      // Maps a grain back to its disk sector. For example, grain 1/9 starts at (512 + 9) * 16 =
      // 8336.
      uint64_t sector = (uint64_t{g.table} * 512 + g.entry) * kGrain;
      ASSERT_EQ(Read(h, sector, kGrain, &data), DISKLIB_SUCCESS);
      // kGrain sectors of 512 bytes, all holding the grain's fill byte.
      EXPECT_EQ(data, std::string(kGrain * 512, static_cast<char>(g.fill)))
          << "grain " << g.table << "/" << g.entry;
    }
    EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  }

  static bool Clean(const DiskLibCheckReport *r) {
    // A report is clean only if it exists and every flag, the lost-sector count and the result
    // list are all zero or null.
    return r != nullptr && !r->needsRepair && !r->unrepairable && !r->scary && !r->stop &&
           r->lostSectors == 0 && r->results == nullptr;
  }

  // Every test in the fixture reuses this one file name, which FaultyIO's OnlyPaths filters on
  // below.
  std::string path_ = dir_.File("old.dsk");
};

// ------------------------------------------------------------ clean files

TEST_F(LegacyCheckTest, FilesWithoutGapsCheckClean) {
  {
    SCOPED_TRACE("no grains");
    LegacyFile f;
    // Only the header, directory and two tables are written: 13 sectors, with no grain at all.
    f.Write(path_);
    EXPECT_TRUE(Clean(Check(path_).get()));
  }
  {
    SCOPED_TRACE("grains in both tables, file ends behind the last");
    LegacyFile f;
    f.AddGrain(0, 0, 'a');
    f.AddGrain(1, 7, 'b');
    f.AddGrain(0, 511, 'c');
    f.Write(path_);
    EXPECT_TRUE(Clean(Check(path_).get()));
    ExpectGoodGrains(path_, f);
  }
  {
    SCOPED_TRACE("header notes only: flags, freeSector, name");
    LegacyFile f;
    f.AddGrain(0, 1, 'a');
    // Bit 0x40 is one the checker logs as an invalid flag, yet it still treats the disk as clean.
    f.image_.Set32(CowdImage::kFlags, f.image_.Get32(CowdImage::kFlags) | 0x40);
    f.image_.SetText(CowdImage::kName, CowdImage::kNameWidth, "somebody");
    f.Write(path_);
    // Rewriting with the next-free sector at 0 leaves the file length at end_. The checker then
    // reports that the field should be 29, which is 13 + 16 for the single grain, and accepts it.
    f.image_.Set32(CowdImage::kFreeSector, 0);
    ASSERT_TRUE(f.image_.WriteTo(path_, f.end_));
    LogCapture log;
    EXPECT_TRUE(Clean(Check(path_).get()));
    EXPECT_TRUE(log.Contains("Invalid flags"));
    EXPECT_TRUE(log.Contains("Invalid offset of next sector to allocate: 0 (should be 29) -ok"));
    EXPECT_TRUE(log.Contains("non-default node file name"));
  }
}

TEST_F(LegacyCheckTest, ADiskTheLibraryMadeAndWroteChecksClean) {
  // The disk is checked both before and after writes, with tables created up front and with tables
  // allocated when first needed.
  for (bool noTables : {false, true}) {
    SCOPED_TRACE(noTables ? "tables on demand" : "tables in advance");
    std::string path = dir_.File(noTables ? "b.dsk" : "a.dsk");
    DiskLibCreateParams p{};
    p.adapterType = DISK_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
    p.fileName = path.c_str();
    p.capacity = 1 << 20;
    p.noTablesInAdvance = noTables ? 1 : 0;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
    EXPECT_TRUE(Clean(Check(path).get()));
    DiskLibHandle *h = Open(path);
    ASSERT_NE(h, nullptr);
    // Writes land out of order and far apart. Sector 1000000 sits near the end of the 1 << 20
    // sector capacity, so grains and tables get appended in a non-sequential order.
    for (uint64_t s : {uint64_t{0}, uint64_t{70000}, uint64_t{300}, uint64_t{1000000}}) {
      ASSERT_EQ(Write(h, s, std::string(512 * 3, 'q')), DISKLIB_SUCCESS);
    }
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    EXPECT_TRUE(Clean(Check(path).get()));
  }
}

// ------------------------------------------------------------ damage

struct Damage {
  const char *name;
  std::function<void(LegacyFile &)> make;
  // Sectors written past the last grain. The header's next-free-sector field covers them too.
  uint32_t extraSectors;  // behind the last grain
  bool unrepairable;
  // The expected lost-sector count as the check reports it, which may include a good grain beside
  // the damage.
  uint64_t lostSectors;
  // A fragment the checker must log for this case.
  const char *logged;
};

class LegacyDamageTest : public LegacyCheckTest,
                         public ::testing::WithParamInterface<Damage> {};

// Three grains are placed first: 1/9 at 13, 0/0 at 29 and 0/3 at 45, so end_ is 61 before the
// damage is applied.
TEST_P(LegacyDamageTest, CheckFindsItAndRepairMendsOrRefuses) {
  const Damage &d = GetParam();
  LegacyFile f;
  f.AddGrain(1, 9, 'c');
  f.AddGrain(0, 0, 'a');
  f.AddGrain(0, 3, 'b');
  d.make(f);
  f.Write(path_, d.extraSectors);

  // The disk refuses to open until it is repaired.
  DiskLibHandle *h = nullptr;
  // Flags 0 asks for read-write. A damaged disk refuses to open with NEEDSREPAIR rather than with
  // a generic error.
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Open(path_.c_str(), 0, nullptr, &h)), DISKLIB_NEEDSREPAIR);

  LogCapture log;
  Report report = Check(path_);
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->needsRepair);
  EXPECT_EQ(report->unrepairable != 0, d.unrepairable);
  EXPECT_EQ(report->lostSectors, d.lostSectors);
  EXPECT_NE(report->results, nullptr);
  EXPECT_TRUE(log.Contains(d.logged)) << d.logged;

  // Taken before repair so a refused repair can be shown to leave every byte unchanged.
  std::string before = rvxtest::TempDir::Read(path_);
  DiskLibError err = DiskLib_Repair(path_.c_str(), nullptr, report.get());
  if (d.unrepairable) {
    EXPECT_EQ(err, DISKLIB_INVAL);
    EXPECT_EQ(rvxtest::TempDir::Read(path_), before);
    return;
  }
  ASSERT_EQ(err, DISKLIB_SUCCESS) << DiskLib_Err2Text(err);
  // After a successful repair the disk must check clean, the header's next-free sector must equal
  // the file length, and every grain still in good_ must read back its fill.
  EXPECT_TRUE(Clean(Check(path_).get()));
  uint64_t size = std::filesystem::file_size(path_);
  std::string after = rvxtest::TempDir::Read(path_);
  std::vector<uint8_t> bytes(after.begin(), after.end());
  EXPECT_EQ(uint64_t{rvxtest::LoadLE32(bytes, CowdImage::kFreeSector)} * 512, size);
  ExpectGoodGrains(path_, f);
}

const Damage kDamage[] = {
    {"TableReferenceIntoTheHeader", [](LegacyFile &f) {
       // Sector 3 lies inside the header, so table 1's grain 1/9 at 13 can't be reached and counts
       // as 16 lost sectors.
       f.image_.SetDirEntry(1, 3);
       f.DropTable(1);
     }, 0, false,
     kGrain, "The GDE [1] is invalid (3)"},
    {"TableReferenceBeyondTheEnd",
     [](LegacyFile &f) {
       f.image_.SetDirEntry(1, 100000);
       f.DropTable(1);
     }, 0, false, kGrain,
     "points to a block of sectors beyond EOF"},
    {"TwoGrainsBeyondTheEndInOneTable",
     [](LegacyFile &f) {
       f.SetEntry(0, 100, 5000);
       // With end_ at 61, this grain spans 46..61, and only its last sector lies past the file's
       // end at 60. The other entry, 5000, lies wholly past the end.
       f.SetEntry(0, 200, f.end_ - kGrain + 1);  // its last sectors lie past the end
     },
     0, false, 2 * kGrain, "Found 2 unambiguous errors in GT [0]"},
    {"GrainInsideItsOwnTable", [](LegacyFile &f) { f.SetEntry(1, 4, kTable1 + 2); }, 0, false,
     kGrain, "The GTE [4] in GT [1] is invalid (11)"},
    {"TailBehindTheLastGrain", [](LegacyFile &) {}, 7, false, 7 + kGrain,
     "Repairable hole of 7 sectors after the last block."},
    {"TwoTablesTwoSectorsApart", [](LegacyFile &f) { f.image_.SetDirEntry(1, kTable0 + 2); }, 0,
     true, 0, "The GDEs [0] and [1] overlap with the same GT (5 and 7)"},
    {"TwoEntriesNameOneGrain",
     [](LegacyFile &f) { f.image_.SetTableEntry(kTable1, 20, kFirstGrain); }, 0, true, 0,
     "point to same offset (13)"},
    {"GrainOverATable", [](LegacyFile &f) { f.image_.SetTableEntry(kTable0, 30, kTable1); }, 0,
     true, 0, "overlap (9 and 9)"},
};

// Each instance is named after its Damage entry, so failures show the case name.
INSTANTIATE_TEST_SUITE_P(All, LegacyDamageTest, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

// The tail gap counts as one unambiguous error, so the lost sectors hold a
// grain beside the gap (see the table); the gap itself is cut exactly.
TEST_F(LegacyCheckTest, RepairCutsTheFileToTheEndOfTheLastGrain) {
  LegacyFile f;
  // The grain ends at 29, and the 9 extra sectors end at 38. Repair must cut the file back to 29
  // sectors.
  f.AddGrain(0, 0, 'a');
  f.Write(path_, 9);
  Report report = Check(path_);
  ASSERT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(path_), uint64_t{kFirstGrain + kGrain} * 512);
  ExpectGoodGrains(path_, f);
}

TEST_F(LegacyCheckTest, TheTableOfSeveralBadEntriesIsWrittenOnce) {
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  // Three out-of-range entries in one table must be cleared with a single write of that table, not
  // one write per entry.
  f.SetEntry(0, 10, 90000);
  f.SetEntry(0, 11, 90001);
  f.SetEntry(0, 12, 90002);
  f.Write(path_);
  Report report = Check(path_);
  ASSERT_TRUE(report->needsRepair);
  rvxtest::FaultyIO io;
  io.OnlyPaths("old.dsk");
  ASSERT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_SUCCESS);
  int tableWrites = 0;
  for (const rvxtest::IoRecord &r : io.Records(plat::IoOp::kWrite)) {
    // A table write is recognised by its byte offset, sector 5 times 512.
    if (r.offset == uint64_t{kTable0} * 512) tableWrites++;
  }
  EXPECT_EQ(tableWrites, 1);
  std::string after = rvxtest::TempDir::Read(path_);
  std::vector<uint8_t> bytes(after.begin(), after.end());
  for (uint32_t j : {10u, 11u, 12u}) EXPECT_EQ(rvxtest::LoadLE32(bytes, kTable0 * 512 + 4 * j), 0u);
  // The untouched entry 0 still points at its grain.
  EXPECT_EQ(rvxtest::LoadLE32(bytes, kTable0 * 512), kFirstGrain);
}

TEST_F(LegacyCheckTest, HolesCountOnlyWhenTheyAreNotIgnored) {
  auto make = [&](bool invalid) {
    LegacyFile f;
    f.AddGrain(0, 0, 'a');
    // Leaves sectors 29..44 unreferenced, so grain 0/1 lands at 45.
    f.end_ += kGrain;  // a grain's room that nothing names
    f.AddGrain(0, 1, 'b');
    if (invalid) f.SetEntry(0, 2, 70000);
    f.Write(path_);
  };
  make(true);
  Report ignored = Check(path_);
  // With holes ignored, only the bad entry counts, and it alone is repairable.
  EXPECT_TRUE(ignored->needsRepair);
  EXPECT_FALSE(ignored->unrepairable);

  // Once holes are counted, a hole next to an unambiguous error makes the disk unrepairable.
  gDiskLibOptions.legacyCheckerIgnoreHoles = 0;
  LogCapture log;
  Report counted = Check(path_);
  EXPECT_TRUE(counted->unrepairable);
  EXPECT_TRUE(log.Contains("There is a hole of 16 sectors after grain [0][0]"));
  EXPECT_TRUE(log.Contains("Unrepairable disk due to unambiguous errors with holes"));

  // A hole alone needs no repair that would change anything.
  make(false);
  // This check still runs with holes counted.
  Report holeOnly = Check(path_);
  EXPECT_TRUE(holeOnly->needsRepair);
  EXPECT_FALSE(holeOnly->unrepairable);
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, holeOnly.get()), DISKLIB_SUCCESS);
}

// ------------------------------------------------------------ headers

struct HeaderCase {
  const char *name;
  uint32_t offset;
  uint32_t value;
  const char *logged;
};

class LegacyHeaderTest : public LegacyCheckTest,
                         public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(LegacyHeaderTest, ACorruptHeaderMakesTheDiskUnrepairable) {
  const HeaderCase &c = GetParam();
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  // Each case overwrites one header field of an otherwise valid one-grain file.
  f.image_.Set32(c.offset, c.value);
  f.Write(path_);
  LogCapture log;
  Report report = Check(path_);
  ASSERT_NE(report, nullptr);
  // A corrupt header sets needsRepair, unrepairable and scary together, and repair then refuses
  // with INVAL without writing.
  EXPECT_TRUE(report->needsRepair && report->unrepairable && report->scary);
  EXPECT_TRUE(log.Contains("DISKLIB-LEGCHK: Corrupt legacy header"));
  EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  std::string before = rvxtest::TempDir::Read(path_);
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_INVAL);
  EXPECT_EQ(rvxtest::TempDir::Read(path_), before);
}

const HeaderCase kHeaders[] = {
    {"Version", CowdImage::kVersion, 9, "Invalid header version 9"},
    {"Geometry", CowdImage::kCylinders, 100, "Capacity/Geometry mismatch 16384 vs. 100"},
    {"RootEntries", CowdImage::kNumRootEntries, 3, "Invalid number of root entries: 3"},
    {"GrainSize", CowdImage::kGrainSize, 256, "Cannot handle grainSize: 256"},
};

INSTANTIATE_TEST_SUITE_P(All, LegacyHeaderTest, ::testing::ValuesIn(kHeaders),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ hostile files

// Values at the top of the 32-bit range neither wrap around nor make the
// checker read or allocate by them.
TEST_F(LegacyCheckTest, EntriesAtTheTopOfTheRangeAreInvalidReferences) {
  struct Case {
    const char *name;
    std::function<void(LegacyFile &)> make;
  } cases[] = {
      {"directory entry", [](LegacyFile &f) {
         // One below the largest 32-bit value, far past the end of the file.
         f.image_.SetDirEntry(1, 0xFFFFFFFE);
         f.DropTable(1);
       }},
      {"table entry", [](LegacyFile &f) { f.SetEntry(0, 9, 0xFFFFFFFF); }},
      {"table entry one grain below", [](LegacyFile &f) { f.SetEntry(0, 9, 0xFFFFFFFF - kGrain); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LegacyFile f;
    // Grain 1/2 goes in first so that table 1 has a good grain to keep, or to lose when its
    // directory entry is dropped.
    f.AddGrain(1, 2, 'c');
    f.AddGrain(0, 0, 'a');
    c.make(f);
    f.Write(path_);
    Report report = Check(path_);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->needsRepair);
    EXPECT_FALSE(report->unrepairable);
    ASSERT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_SUCCESS);
    EXPECT_TRUE(Clean(Check(path_).get()));
    ExpectGoodGrains(path_, f);
  }
}

// A child's directory may be larger than its capacity needs, so Open reads
// only what it needs; the checker reads it whole, and refuses one whose
// size the file can't hold instead of allocating by it.
TEST_F(LegacyCheckTest, AChildDirectoryLargerThanTheFileIsACorruptHeader) {
  CowdImage image = CowdImage::Child(16384, "parent.dsk");
  image.Set32(CowdImage::kNumDisks, 1);
  image.Set32(CowdImage::kFlags, CowdImage::kFlagCheckCapable | CowdImage::kFlagVersioned);
  // A directory of 0xFFFFFFFF entries would need far more than the 64 sectors written. The checker
  // must log that it lies outside the file rather than try to read that much.
  image.Set32(CowdImage::kNumRootEntries, 0xFFFFFFFF);
  ASSERT_TRUE(image.WriteTo(path_, 64));
  LogCapture log;
  Report report = Check(path_);
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->unrepairable);
  EXPECT_TRUE(log.Contains("lies outside the file"));
}

// Directory indexes past 65,535 are kept whole: repair clears the entry the
// check named, not one 65,536 places earlier.
TEST_F(LegacyCheckTest, ADirectoryOfMoreThan65536EntriesIsRepairedAtTheRightIndex) {
  CowdImage image = CowdImage::Child(16384, "parent.dsk");
  image.Set32(CowdImage::kNumDisks, 1);
  image.Set32(CowdImage::kFlags, CowdImage::kFlagCheckCapable | CowdImage::kFlagVersioned);
  constexpr uint32_t kEntries = 70000;
  constexpr uint32_t kBad = 66000;
  image.Set32(CowdImage::kNumRootEntries, kEntries);
  // Sector 3 is inside the header, so the check must flag this entry as invalid.
  image.SetDirEntry(kBad, 3);
  // Header plus directory, rounded up to whole sectors: 4 + (280000 + 511) / 512 = 4 + 547 = 551.
  uint32_t fileSectors = 4 + (kEntries * 4 + 511) / 512;
  image.Set32(CowdImage::kFreeSector, fileSectors);
  ASSERT_TRUE(image.WriteTo(path_, fileSectors));
  LogCapture log;
  Report report = Check(path_);
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(log.Contains("The GDE [66000] is invalid (3)"));
  ASSERT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_SUCCESS);
  std::string after = rvxtest::TempDir::Read(path_);
  std::vector<uint8_t> bytes(after.begin(), after.end());
  // The directory starts at sector 4, so entry 66000 sits at byte 2048 + 264000.
  EXPECT_EQ(rvxtest::LoadLE32(bytes, 4 * 512 + 4 * kBad), 0u);
  EXPECT_TRUE(Clean(Check(path_).get()));
}

// The header reaches the file when the disk is closed; a repair whose
// close fails has not finished and says so.
TEST_F(LegacyCheckTest, ARepairWhoseCloseFailsFails) {
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  f.Write(path_, 6);
  Report report = Check(path_);
  ASSERT_TRUE(report->needsRepair);
  rvxtest::FaultyIO io;
  io.OnlyPaths("old.dsk");
  // Every sync fails, so the data writes may succeed while the close that flushes the header
  // reports EIO.
  io.FailAll(plat::IoOp::kSync, EIO);
  LogCapture log;
  EXPECT_TRUE(DiskLib_IsFailure(DiskLib_Repair(path_.c_str(), nullptr, report.get())));
  EXPECT_TRUE(log.Contains("after repair : "));
}

// A directory or table that can't be read ends the check with the error;
// nothing is reported as found.
TEST_F(LegacyCheckTest, AReadFailureEndsTheCheckWithItsError) {
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  f.Write(path_);
  for (uint64_t offset : {uint64_t{4} * 512, uint64_t{kTable0} * 512}) {
    SCOPED_TRACE(offset);
    // 1-based position among this file's reads. Zero means no read at the wanted offset was seen.
    uint64_t nth = 0;
    {
      rvxtest::FaultyIO io;
      io.OnlyPaths("old.dsk");
      // A first, undisturbed check records the reads, to find which one touches the directory or
      // table 0.
      Report clean = Check(path_);
      std::vector<rvxtest::IoRecord> reads = io.Records(plat::IoOp::kRead);
      for (size_t i = 0; i < reads.size() && nth == 0; i++) {
        if (reads[i].offset == offset) nth = i + 1;
      }
    }
    ASSERT_NE(nth, 0u);
    rvxtest::FaultyIO io;
    io.OnlyPaths("old.dsk");
    // The second check fails exactly that read and must return the error with an empty, unflagged
    // report.
    io.FailAt(plat::IoOp::kRead, nth, EIO);
    LogCapture log;
    DiskLibCheckReport *report = nullptr;
    EXPECT_TRUE(DiskLib_IsFailure(DiskLib_Check(path_.c_str(), nullptr, &report)));
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->results, nullptr);
    EXPECT_FALSE(report->needsRepair);
    EXPECT_TRUE(log.Contains(offset == 4 * 512 ? "Unable to read the grain directory."
                                                : "Unable to read a GT."));
    DiskLib_FreeCheckReport(report);
  }
}

// ------------------------------------------------------------ the frame

TEST_F(LegacyCheckTest, RepairDoesNothingWithoutAProblemAndRefusesAnUnrepairableOne) {
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  f.Write(path_, 3);
  std::string before = rvxtest::TempDir::Read(path_);
  // A zeroed report needs no repair, just as a null report does. Both return success without
  // touching the file.
  DiskLibCheckReport none{};
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, nullptr), DISKLIB_SUCCESS);
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, &none), DISKLIB_SUCCESS);

  Report report = Check(path_);
  ASSERT_TRUE(report->needsRepair);
  // Repair trusts a cleared needsRepair and does nothing, even though the file has a real 3-sector
  // tail.
  report->needsRepair = 0;
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_SUCCESS);
  EXPECT_EQ(rvxtest::TempDir::Read(path_), before);
  report->needsRepair = 1;
  // A report marked unrepairable is refused with INVAL before anything is written.
  report->unrepairable = 1;
  LogCapture log;
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Can't repair unrepairable disk"));
  EXPECT_EQ(rvxtest::TempDir::Read(path_), before);
}

// A report whose flags were cleared by its holder still can't make repair
// touch what the check found ambiguous.
TEST_F(LegacyCheckTest, TheLegacyRepairRefusesAmbiguousResultsWhateverTheReportSays) {
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  // Table 1 at sector 7 overlaps table 0, which the check classes as ambiguous.
  f.image_.SetDirEntry(1, kTable0 + 2);
  f.Write(path_, 5);
  Report report = Check(path_);
  ASSERT_TRUE(report->unrepairable);
  // Clearing the flag does not help. The legacy repair still sees the ambiguous result in the
  // report and refuses.
  report->unrepairable = 0;
  std::string before = rvxtest::TempDir::Read(path_);
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_INVAL);
  EXPECT_EQ(rvxtest::TempDir::Read(path_), before);
}

// The file changed between check and repair: the result is refused.
TEST_F(LegacyCheckTest, ARepairOfAFileThatChangedSinceItsCheckIsRefused) {
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  f.SetEntry(0, 5, 80000);
  f.Write(path_);
  Report report = Check(path_);
  ASSERT_TRUE(report->needsRepair);
  // Rewriting with 16 extra sectors changes the file's length and header after the check, so the
  // report no longer matches the file.
  f.Write(path_, 16);
  std::string before = rvxtest::TempDir::Read(path_);
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, report.get()), DISKLIB_INVAL);
  EXPECT_EQ(rvxtest::TempDir::Read(path_), before);
}

TEST_F(LegacyCheckTest, CheckAndRepairNeedTheLibraryAndAnOutput) {
  // A null output pointer is rejected with INVAL.
  EXPECT_EQ(DiskLib_Check(path_.c_str(), nullptr, nullptr), DISKLIB_INVAL);
  // A missing file returns FILENOTFOUND and leaves no report.
  Report missing = Check(dir_.File("none.dsk"), DISKLIB_FILENOTFOUND);
  EXPECT_EQ(missing, nullptr);
  // After the library is shut down, both calls return NOINIT.
  DiskLib_Exit();
  DiskLibCheckReport *report = nullptr;
  EXPECT_EQ(DiskLib_Check(path_.c_str(), nullptr, &report), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_Repair(path_.c_str(), nullptr, nullptr), DISKLIB_NOINIT);
  // Re-initialises so later calls find the library started again.
  ASSERT_TRUE(DiskLib_Init());
}

// Check leaves nothing open: the file can be checked, repaired and opened
// for writing right after, and a second check finds the same.
TEST_F(LegacyCheckTest, CheckAndRepairCloseTheDisk) {
  LegacyFile f;
  f.AddGrain(0, 0, 'a');
  f.Write(path_, 4);
  Report first = Check(path_);
  // A second check of an unchanged file must report the same lost sectors, which shows the first
  // check left nothing open or changed.
  Report second = Check(path_);
  EXPECT_EQ(first->lostSectors, second->lostSectors);
  ASSERT_EQ(DiskLib_Repair(path_.c_str(), nullptr, second.get()), DISKLIB_SUCCESS);
  // Opening read-write succeeds only if repair both mended the file and released it.
  DiskLibHandle *h = Open(path_);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

}  // namespace
