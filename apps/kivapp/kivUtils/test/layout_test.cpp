// Layout checks, dynamic-disk partitions and the disk checker.
#include <dirent.h>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"

namespace {

using kivtest::KivTest;
using rvxtest::FakeVolume;

// One row feeds both a FakeVolume (file system and KB/MB sizes) and its layout entry (sector
// start, original start, length, copy flag).
struct Vol {
  const char *fs;
  int64_t totalKB, usedKB, sizeMB;
  uint64_t sectStart, origStart, sectLen;
  bool copy;
};

// One layout entry per volume, volume i at index i + 1.
void Build(const std::vector<Vol> &rows, kiv::VolumeArray &volumes, engine::KseLayout &layout) {
  // Build resets volumes, but it appends to layout without clearing it, so a second call on the
  // same layout adds entries after the old ones.
  volumes.assign(1, nullptr);  // position 0 holds nothing
  for (size_t i = 0; i < rows.size(); ++i) {
    auto v = std::make_shared<FakeVolume>();
    v->fileSystem = rows[i].fs;
    v->totalKB = rows[i].totalKB;
    v->usedKB = rows[i].usedKB;
    v->sizeMB = rows[i].sizeMB;
    // index and partitionNumber are both i + 1, matching the volume's position in volumes.
    v->index = static_cast<long>(i + 1);
    v->partitionNumber = static_cast<long>(i + 1);
    volumes.push_back(v);
    engine::KsePartition p;
    p.SetIsEmpty(false);
    p.SetSectStart(rows[i].sectStart);
    p.SetOrigStart(rows[i].origStart);
    p.SetSectLen(rows[i].sectLen);
    p.SetCopy(rows[i].copy);
    layout.Entries().push_back(p);
  }
}

// With the other two arguments at 1000000 and 5, the pass boundary on the first argument lies
// between 20484 and 20485; equal first and second arguments (100, 100) also pass.
TEST(KivLayout, SizeIsSufficient) {
  EXPECT_TRUE(kiv::SizeIsSufficient(100, 100, 1000000));
  EXPECT_TRUE(kiv::SizeIsSufficient(20480 + 5, 1000000, 5));
  EXPECT_FALSE(kiv::SizeIsSufficient(20480 + 4, 1000000, 5));
}

TEST_F(KivTest, ValidateLayoutCodes) {
  // 300000 * 2 + 20480 = 620480 is the smallest sectLen that still passes for 300000 used KB:
  // "used plus slack" gives 1, and one less gives 2.
  const uint64_t used = 300000 * 2 + 20480;
  struct Case {
    const char *name;
    std::vector<Vol> vols;
    int code;
  } cases[] = {
      {"holds the whole volume", {{"NTFS", 1000000, 300000, 977, 63, 63, 2000000, true}}, 1},
      {"used plus slack", {{"NTFS", 1000000, 300000, 977, 63, 63, used, true}}, 1},
      {"a sector short", {{"NTFS", 1000000, 300000, 977, 63, 63, used - 1, true}}, 2},
      {"not copied", {{"NTFS", 1000000, 300000, 977, 63, 63, 10, false}}, 1},
      {"not FAT or NTFS", {{"RAW", 1000000, 300000, 977, 63, 63, 10, true}}, 1},
      {"FAT32 at the limit", {{"FAT32", 1000, 10, 32768, 63, 63, 4000, true}}, 4},
      {"FAT32 below the limit", {{"FAT32", 1000, 10, 32767, 63, 63, 4000, true}}, 1},
      {"NTFS large is fine", {{"NTFS", 1000, 10, 40000, 63, 63, 4000, true}}, 1},
      {"all moved", {{"NTFS", 1000, 10, 1, 64, 63, 4000, true}, {"FAT", 1000, 10, 1, 9000, 8000, 4000, true}}, 3},
      {"moved then too small", {{"NTFS", 1000, 10, 1, 64, 63, 4000, true}, {"FAT", 1000000, 300000, 1, 9000, 9000, 10, true}}, 2},
      // 1.5 TiB volume: its sizes in sectors pass 2^31.
      {"1.5 TiB fits", {{"NTFS", 1610612736, 800000000, 1572864, 63, 63, 3221225472ULL, true}}, 1},
      {"1.5 TiB too small", {{"NTFS", 1610612736, 1600000000, 1572864, 63, 63, 3000000000ULL, true}}, 2},
  };
  // From the cases: 1 is a pass, 2 a partition too small, 3 when every partition's sectStart
  // differs from its origStart, and 4 a FAT32 volume at 32768 MB, while 32767 MB or NTFS passes.
  // In "moved then too small" the second volume is not moved, so the result is 2 rather than 3. In
  // the 1.5 TiB cases, 800000000 KB needs 1600020480 sectors, which fits in 3221225472. 1600000000
  // KB needs 3200020480 sectors, which is more than 3000000000. Both sizes pass 2^31, so 32-bit
  // arithmetic would give wrong results.
  for (const auto &c : cases) {
    kiv::VolumeArray volumes;
    engine::KseLayout layout;
    Build(c.vols, volumes, layout);
    EXPECT_EQ(kiv::ValidateLayout(volumes, layout), c.code) << c.name;
  }
}

// Volume 1 is moved (64 against 63) and volume 2 is not. Volume 2 throws when its file system is
// read, and that must show an error box and return 0 rather than a layout code.
TEST_F(KivTest, ValidateLayoutErrorIsNoPass) {
  kiv::VolumeArray volumes;
  engine::KseLayout layout;
  Build({{"NTFS", 1000, 10, 1, 64, 63, 4000, true}, {"NTFS", 1000, 10, 1, 63, 63, 4000, true}}, volumes, layout);
  static_cast<FakeVolume &>(*volumes[2]).throwOnFileSystem = true;
  ui.Expect("Error in ValidateLayout: volume is gone");
  EXPECT_EQ(kiv::ValidateLayout(volumes, layout), 0);
  // An index past the layout is an error too, not a pass.
  Build({{"NTFS", 1000, 10, 1, 63, 63, 4000, true}}, volumes, layout);
  layout.Entries().clear();
  ui.Expect("Error in ValidateLayout: ");
  EXPECT_EQ(kiv::ValidateLayout(volumes, layout), 0);
}

// Entry 1 has id 0x42. FAT16 becomes 0x06, FAT32 0x0B and NTFS 0x07, all with copy set. Any other
// file system gets 0x06 with copy cleared. Entry 2's 0x07 is left alone.
TEST(KivLayout, ConvertDynamicPartitions) {
  struct Case {
    const char *fs;
    int id;
    bool copy;
  } cases[] = {{"FAT16", 0x06, true}, {"FAT32", 0x0B, true}, {"NTFS", 0x07, true},
               {"FAT", 0x06, false}, {"(Unknown)", 0x06, false}, {"RAW", 0x06, false}};
  for (const auto &c : cases) {
    kiv::VolumeArray volumes;
    engine::KseLayout layout;
    Build({{c.fs, 1, 1, 1, 63, 63, 10, false}, {c.fs, 1, 1, 1, 73, 73, 10, false}}, volumes, layout);
    layout.Item(1).SetId(0x42);
    layout.Item(2).SetId(0x07);  // not dynamic: untouched
    // A trailing null volume with no layout entry is added; entries 1 and 2 must still come out as
    // stated.
    volumes.push_back(nullptr);
    kiv::ConvertDynamicPartitions(volumes, layout);
    EXPECT_EQ(layout.Item(1).Id(), c.id) << c.fs;
    EXPECT_EQ(layout.Item(1).Copy(), c.copy) << c.fs;
    EXPECT_EQ(layout.Item(2).Id(), 0x07);
    EXPECT_FALSE(layout.Item(2).Copy());
  }
}

class ChkdskTest : public KivTest {
 protected:
  ChkdskTest() {
    volume->fileSystem = "NTFS";
    volume->addedMountPoint = "E:";
  }
  // Files left in the scratch folder.
  int ScratchFiles() {
    int n = 0;
    DIR *d = opendir(Dir().c_str());
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("chkdsk", 0) == 0) ++n;
    }
    closedir(d);
    return n;
  }
  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
};

// Exit codes 0 to 2 pass and 3 fails. After every run the added mount point is removed and no
// chkdsk files are left in the scratch folder. The last start shows the program path built from
// the Windows folder, the command line using the mount point, and the output and error files
// placed in the scratch folder. The total simulated wait is a multiple of 500 ms.
TEST_F(ChkdskTest, ExitCodesBelowThreePass) {
  struct Case {
    long code;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}};
  for (const auto &c : cases) {
    auto p = std::make_shared<rvxtest::FakeProcess>();
    p->pollsUntilExit = 2;
    p->exitCode = c.code;
    locator->processes.push_back(p);
    EXPECT_EQ(kiv::RunChkdsk(*locator, "/win", *volume), c.ok) << c.code;
    EXPECT_EQ(volume->mountPoint, "");
    EXPECT_EQ(ScratchFiles(), 0);
  }
  const auto &start = locator->starts.back();
  EXPECT_EQ(start.program, "/win/system32/chkdsk.exe");
  EXPECT_EQ(start.commandLine, "chkdsk E:");
  EXPECT_EQ(start.output.rfind(Dir() + "/chkdsk-out-", 0), 0u);
  EXPECT_EQ(start.error.rfind(Dir() + "/chkdsk-err-", 0), 0u);
  EXPECT_EQ(locator->clockMs.load() % 500, 0);
}

// A RAW volume is rejected before any start, and the last call on the volume still removes its
// mount point E:.
TEST_F(ChkdskTest, NotFatOrNtfsNeverStartsTheChecker) {
  volume->fileSystem = "RAW";
  EXPECT_FALSE(kiv::RunChkdsk(*locator, "/win", *volume));
  EXPECT_TRUE(locator->starts.empty());
  EXPECT_EQ(volume->calls.back(), "RemoveMountPoint(E:,true)");
}

// A start error comes out as EngineError, yet the cleanup still happens. A process that never
// exits, with the wait window cancelled, brings the cancel box, is killed and is cleaned up the
// same way.
TEST_F(ChkdskTest, EngineErrorOrCancelLeavesNothingBehind) {
  locator->startError = "cannot start";
  EXPECT_THROW(kiv::RunChkdsk(*locator, "/win", *volume), engine::EngineError);
  EXPECT_EQ(volume->mountPoint, "");
  EXPECT_EQ(ScratchFiles(), 0);
  locator->startError.clear();

  auto p = std::make_shared<rvxtest::FakeProcess>();
  p->pollsUntilExit = -1;
  locator->processes.push_back(p);
  kivtest::FakeWait wait;
  wait.cancelled = true;
  ui.Expect("Operation was cancelled by user");
  EXPECT_FALSE(kiv::RunChkdsk(*locator, "/win", *volume, &wait));
  EXPECT_TRUE(p->killed);
  EXPECT_EQ(volume->mountPoint, "");
  EXPECT_EQ(ScratchFiles(), 0);
}

// Each case adds a volume and a layout entry at the same index. Processes are queued only for the
// cases expected to be checked (id 0x42 and not RAW), in order, so each checker run takes the next
// one. 500 KB fits a 1000-sector partition and 600 KB does not. Any failure, a too-large volume, a
// checker exit code of 3 or a volume that was never checked, turns a dynamic volume's file system
// into "(Unknown)". A non-dynamic entry keeps its file system whatever its size or code.
TEST_F(KivTest, CheckDynamicVolumesMarksFailures) {
  rvxtest::FakeDisk disk;
  rvxtest::FakeVolumeList list;
  struct Case {
    int id;
    const char *fs;
    uint64_t sectLen;
    int64_t totalKB;
    long code;
    const char *after;
  } cases[] = {
      {0x42, "NTFS", 1000, 500, 0, "NTFS"},        // checked, fits
      {0x42, "NTFS", 1000, 600, 0, "(Unknown)"},   // spans more than its partition
      {0x42, "NTFS", 1000, 500, 3, "(Unknown)"},   // checker found errors
      {0x42, "RAW", 1000, 500, 0, "(Unknown)"},    // never checked
      {0x07, "NTFS", 1000, 600, 3, "NTFS"},        // not dynamic
  };
  for (const auto &c : cases) {
    auto v = std::make_shared<FakeVolume>();
    v->fileSystem = c.fs;
    v->totalKB = c.totalKB;
    v->index = static_cast<long>(list.items.size() + 1);
    list.items.push_back(v);
    engine::KsePartition p;
    p.SetIsEmpty(false);
    p.SetId(c.id);
    p.SetSectLen(c.sectLen);
    disk.layout.Entries().push_back(p);
    if (c.id == 0x42 && std::string(c.fs) != "RAW") {
      auto proc = std::make_shared<rvxtest::FakeProcess>();
      proc->exitCode = c.code;
      locator->processes.push_back(proc);
    }
  }
  kiv::CheckDynamicVolumes(*locator, "/win", disk, list);
  for (size_t i = 0; i < list.items.size(); ++i) {
    EXPECT_EQ(list.items[i]->FileSystem(), cases[i].after) << i;
  }
}

}  // namespace
