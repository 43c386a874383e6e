// Reading partition tables from in-memory disks: numbering, order, kept
// tracks, hiding, damaged and hostile tables, BSD labels, short disks, type
// names and the geometry guess.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/partition/partition.h"
#include "lib/partition/partitionInt.h"
#include "test/support/fatal.h"
#include "test/support/logcapture.h"
#include "test/support/mbrdisk.h"

namespace {

using rvxtest::MbrDisk;

// MBR type bytes used throughout. kFreeBsd marks a slice whose BSD label is read from the sector
// after the slice's start.
constexpr uint8_t kNtfs = 0x07;
constexpr uint8_t kLinux = 0x83;
constexpr uint8_t kExtended = 0x05;
constexpr uint8_t kExtendedLba = 0x0F;
constexpr uint8_t kFreeBsd = 0xA5;

// Frees the list through Partition_Free when the test's ListPtr goes out of scope, including on an
// early ASSERT return.
struct ListDeleter {
  void operator()(PartitionList *l) const { Partition_Free(l); }
};
using ListPtr = std::unique_ptr<PartitionList, ListDeleter>;

// The capacity is the in-memory disk's sector count, so its bounds checks match the disk's size.
ListPtr Read(MbrDisk &disk) {
  return ListPtr(Partition_Read(&MbrDisk::Read, &disk, disk.sectors()));
}

// Collects the entries in list order, which is start ascending with equal starts ordered by count
// descending.
std::vector<const PartitionEntry *> Entries(const PartitionList *list) {
  std::vector<const PartitionEntry *> v;
  for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) v.push_back(e);
  return v;
}

// Returns the first entry with that number, or nullptr.
const PartitionEntry *ByNumber(const PartitionList *list, uint32_t number) {
  for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) {
    if (e->number == number) return e;
  }
  return nullptr;
}

// No bounds check; callers keep index below tableCount.
const uint8_t *Track(const PartitionList *list, uint32_t index) {
  return static_cast<const uint8_t *>(DynBuf_Get(&list->tracks)) +
         size_t{index} * kPartitionTrackSize;
}

// Two primaries, then an extended container (slot 3) holding two logical
// partitions; the first extended table links to the second.
//   MBR: 1 NTFS 2048+4096, 2 Linux 6144+4096, 3 Extended 10240+20480
//   EBR at 10240: logical 10240+2048 (+4096), link to 10240+8192 (+6144)
//   EBR at 18432: logical 18432+2048 (+4096)
MbrDisk TwoPrimariesTwoLogicals() {
  // The entries written inside the extended tables are relative. A logical's start is relative to
  // its own table: 10240 + 2048 = 12288, and 18432 + 2048 = 20480. A link's start is relative to
  // the outer container: 10240 + 8192 = 18432.
  MbrDisk disk(40960);
  disk.Sign(0);
  disk.SetEntry(0, 0, kNtfs, 2048, 4096, 0x80);
  disk.SetEntry(0, 1, kLinux, 6144, 4096);
  disk.SetEntry(0, 2, kExtended, 10240, 20480);
  disk.Sign(10240);
  disk.SetEntry(10240, 0, kLinux, 2048, 4096);
  disk.SetEntry(10240, 1, kExtended, 8192, 6144);
  disk.Sign(18432);
  disk.SetEntry(18432, 0, kNtfs, 2048, 4096);
  return disk;
}

TEST(PartitionRead, NumbersPrimariesContainersAndLogicalsInReadingOrder) {
  MbrDisk disk = TwoPrimariesTwoLogicals();
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);

  struct Want {
    uint32_t number, extended, type, start, count, tableIndex, slot, boot;
  };
  // Sorted by start; the container sorts before the logical that shares
  // nothing with it but lies inside it.
  const Want want[] = {
      {1, 0, kNtfs, 2048, 4096, 0, 0, 0x80},
      {2, 0, kLinux, 6144, 4096, 0, 1, 0},
      {3, 1, kExtended, 10240, 20480, 0, 0, 0},
      {5, 0, kLinux, 12288, 4096, 1, 0, 0},
      {6, 1, kExtended, 18432, 6144, 0, 0, 0},
      {7, 0, kNtfs, 20480, 4096, 2, 0, 0},
  };
  auto got = Entries(list.get());
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]->number, want[i].number);
    EXPECT_EQ(got[i]->extended, want[i].extended);
    EXPECT_EQ(got[i]->type, want[i].type);
    EXPECT_EQ(got[i]->start, want[i].start);
    EXPECT_EQ(got[i]->count, want[i].count);
    EXPECT_EQ(got[i]->bootIndicator, want[i].boot);
    EXPECT_EQ(got[i]->slice, 0u);
    // tableIndex and slot are checked only for data partitions, since containers carry no table
    // position to hide.
    if (!want[i].extended) {
      EXPECT_EQ(got[i]->tableIndex, want[i].tableIndex);
      EXPECT_EQ(got[i]->slot, want[i].slot);
    }
  }

  // One kept track per table, in reading order, each from its table's sector.
  ASSERT_EQ(list->tableCount, 3u);
  // Exactly one full 63-sector track per table, even though only the first sector of each holds
  // the table.
  ASSERT_EQ(DynBuf_GetSize(&list->tracks), 3 * kPartitionTrackSize);
  const uint64_t tables[] = {0, 10240, 18432};
  for (uint32_t t = 0; t < 3; t++) {
    // Only the first sector of each kept track is compared, because the table lives there.
    auto sector = disk.Contents(tables[t]);
    EXPECT_EQ(std::memcmp(Track(list.get(), t), sector.data(), 512), 0) << t;
  }
}

// The second container is logged and ignored, so its table at 20000 is never read. That leaves
// tableCount at 2: the master boot record and the table at 1000.
TEST(PartitionRead, SkipsEmptySlotsAndIgnoresSecondExtendedContainer) {
  rvxtest::LogCapture log;
  MbrDisk disk(100000);
  disk.Sign(0);
  disk.SetEntry(0, 0, kExtended, 1000, 10000);
  disk.SetEntry(0, 1, kExtendedLba, 20000, 10000);  // ignored
  disk.SetEntry(0, 3, kLinux, 40000, 1000);         // slot 3 after an empty slot 2
  disk.Sign(1000);
  // Relative start 63 in the table at 1000 gives the absolute start 1063. The entry is still
  // numbered 5, as the first logical, although it sits in slot 1.
  disk.SetEntry(1000, 1, kLinux, 63, 500);  // slot 0 of the extended table is empty
  disk.Sign(20000);
  disk.SetEntry(20000, 0, kNtfs, 63, 500);  // never read

  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(log.Contains(
      "Partition:Partition table has a bad format.  Ignoring additional extended partition."));
  auto got = Entries(list.get());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->number, 1u);
  EXPECT_EQ(got[1]->number, 5u);
  EXPECT_EQ(got[1]->start, 1063u);
  EXPECT_EQ(got[1]->slot, 1u);
  // The primary in slot 3 takes number 4, one more than its slot. It sorts last because its start
  // of 40000 is the largest.
  EXPECT_EQ(got[2]->number, 4u);
  EXPECT_EQ(list->tableCount, 2u);
}

// Expected order traced: start 0 (5), then 50 (2). The four entries at 100 follow by count
// descending: 3 (20 sectors). Then 1 and 4 (10 sectors each) in the order they were added, then 6
// (5 sectors).
TEST(PartitionRead, EqualStartsSortLargerFirstThenInReadingOrder) {
  ListPtr list(new PartitionList{});
  DynBuf_Init(&list->tracks);
  const struct {
    uint32_t number, start, count;
  } adds[] = {{1, 100, 10}, {2, 50, 10}, {3, 100, 20}, {4, 100, 10}, {5, 0, 1}, {6, 100, 5}};
  for (const auto &a : adds) {
    PartitionEntry e{};
    e.number = a.number;
    e.start = a.start;
    e.count = a.count;
    // A self-link on the caller's entry shows that AddEntry replaces the copy's links instead of
    // keeping the caller's.
    e.next = &e;  // the list sets its own links
    PartitionEntry *copy = Partition_AddEntry(list.get(), &e);
    // The returned entry is the list's own copy, never the caller's stack object.
    EXPECT_NE(copy, &e);
    EXPECT_EQ(copy->number, a.number);
  }
  std::vector<uint32_t> order;
  for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) order.push_back(e->number);
  EXPECT_EQ(order, (std::vector<uint32_t>{5, 2, 3, 1, 4, 6}));
}

TEST(PartitionHide, ChangesOnlyTheEntryInItsOwnTrack) {
  MbrDisk disk = TwoPrimariesTwoLogicals();
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  // All three tracks are contiguous in the buffer, so one snapshot covers them all.
  std::vector<uint8_t> before(Track(list.get(), 0), Track(list.get(), 0) + 3 * kPartitionTrackSize);

  // The primary in slot 2: bytes 446 + 16 (boot) and 446 + 16 + 4 (type).
  ASSERT_TRUE(Partition_Hide(list.get(), ByNumber(list.get(), 2)));
  // The second logical: slot 1 of the third track.
  ASSERT_TRUE(Partition_Hide(list.get(), ByNumber(list.get(), 7)));

  // Each 16-byte entry starts at 446 + 16 * slot, with the boot byte at offset 0 and the type at
  // offset 4. Partition 2 (slot 1) loses its boot flag and type. Partition 7 is slot 0 of the
  // third track, whose boot byte is already zero.
  std::vector<uint8_t> want = before;
  want[446 + 16] = 0;
  want[446 + 16 + 4] = 0x2D;
  want[2 * kPartitionTrackSize + 446 + 4] = 0x2D;
  std::vector<uint8_t> after(Track(list.get(), 0), Track(list.get(), 0) + 3 * kPartitionTrackSize);
  EXPECT_EQ(after, want);
  // Looking up the new type byte's name confirms that 0x2D was written.
  EXPECT_STREQ(Partition_MbrTypeName(after[446 + 16 + 4]), "Ravlen Hidden");
}

// A primary that follows the extended container in slot order still lives
// in the master boot record, though the extended tables were read (and
// their tracks appended) before it.
TEST(PartitionHide, PrimaryAfterTheExtendedContainerStaysInTheFirstTrack) {
  // The container in slot 0 is followed, and its table appended as track 1, before slot 1 is read.
  // The primary still records track 0.
  MbrDisk disk(100000);
  disk.Sign(0);
  disk.SetEntry(0, 0, kExtended, 1000, 10000);
  disk.SetEntry(0, 1, kNtfs, 20000, 1000, 0x80);
  disk.Sign(1000);
  disk.SetEntry(1000, 0, kLinux, 63, 500);
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  const PartitionEntry *primary = ByNumber(list.get(), 2);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->tableIndex, 0u);
  EXPECT_EQ(primary->slot, 1u);
  ASSERT_TRUE(Partition_Hide(list.get(), primary));
  EXPECT_EQ(Track(list.get(), 0)[446 + 16 + 4], 0x2D);
  EXPECT_EQ(Track(list.get(), 0)[446 + 16], 0);
  // Slot 1 of the extended table is empty and stays zero, so the hide touched no other track.
  EXPECT_EQ(Track(list.get(), 1)[446 + 16 + 4], 0);  // the extended table is untouched
  EXPECT_EQ(Track(list.get(), 1)[446 + 4], kLinux);
}

TEST(PartitionHide, RefusesSlicesAndContainers) {
  MbrDisk disk = TwoPrimariesTwoLogicals();
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  std::vector<uint8_t> before(Track(list.get(), 0), Track(list.get(), 0) + 3 * kPartitionTrackSize);
  // Both the outer container and a link between tables are refused, because neither is a data
  // partition.
  EXPECT_FALSE(Partition_Hide(list.get(), ByNumber(list.get(), 3)));  // extended container
  EXPECT_FALSE(Partition_Hide(list.get(), ByNumber(list.get(), 6)));  // link container
  // The slice flag alone is enough for a refusal.
  PartitionEntry slice{};
  slice.slice = 1;
  EXPECT_FALSE(Partition_Hide(list.get(), &slice));
  // Index 3 equals tableCount here, so it lies outside the kept tracks. No byte of any track
  // changes.
  PartitionEntry foreign{};
  foreign.tableIndex = 3;  // a track the list does not hold
  EXPECT_FALSE(Partition_Hide(list.get(), &foreign));
  std::vector<uint8_t> after(Track(list.get(), 0), Track(list.get(), 0) + 3 * kPartitionTrackSize);
  EXPECT_EQ(after, before);
}

// Writes a BSD label into the sector after the slice's first sector.
void WriteBsdLabel(MbrDisk &disk, uint64_t sliceStart, uint16_t count,
                   const std::vector<std::array<uint32_t, 3>> &records /* size, offset, type */,
                   uint32_t magic2 = 0x82564557) {
  // Layout written: a magic value at byte 0 and at byte 132 (magic2 can replace the second), a
  // 16-bit little-endian count at 138, and 16-byte records from 148. Each record has its size at
  // +0, offset at +4 and type byte at +12. The loop stops at the record that would pass byte 512,
  // so at most 22 fit.
  uint8_t *s = disk.Sector(sliceStart + 1);
  const auto put32 = &MbrDisk::PutLe32;
  put32(s, 0x82564557);
  put32(s + 132, magic2);
  s[138] = static_cast<uint8_t>(count);
  s[139] = static_cast<uint8_t>(count >> 8);
  for (size_t i = 0; i < records.size() && 148 + i * 16 + 16 <= 512; i++) {
    put32(s + 148 + i * 16, records[i][0]);
    put32(s + 148 + i * 16 + 4, records[i][1]);
    s[148 + i * 16 + 12] = static_cast<uint8_t>(records[i][2]);
  }
}

// The label's offsets are absolute disk sectors: offset 1000 gives start 1000. The type-0 record
// is skipped and takes no number, so the third record becomes 6. The label adds no kept track, so
// tableCount stays 1.
TEST(PartitionRead, BsdLabelGivesSlicesAfterTheMasterBootRecord) {
  MbrDisk disk(200000);
  disk.Sign(0);
  disk.SetEntry(0, 0, kFreeBsd, 1000, 50000);
  disk.SetEntry(0, 1, kNtfs, 60000, 1000);
  WriteBsdLabel(disk, 1000, 3, {{20000, 1000, 7}, {50000, 1000, 0}, {30000, 21000, 1}});
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  auto got = Entries(list.get());
  ASSERT_EQ(got.size(), 4u);
  // The slice container and partition 'a' share the start; the larger first.
  EXPECT_EQ(got[0]->number, 1u);
  EXPECT_EQ(got[0]->extended, 1u);
  EXPECT_EQ(got[1]->number, 5u);
  EXPECT_EQ(got[1]->slice, 1u);
  EXPECT_EQ(got[1]->type, 7u);
  EXPECT_EQ(got[1]->start, 1000u);
  EXPECT_EQ(got[1]->count, 20000u);
  EXPECT_EQ(got[2]->number, 6u);
  EXPECT_STREQ(Partition_GetTypeName(PARTITION_SCHEME_BSD, got[2]->type), "Swap");
  EXPECT_EQ(got[3]->number, 2u);
  EXPECT_EQ(list->tableCount, 1u);
  EXPECT_FALSE(Partition_Hide(list.get(), got[1]));
}

// A label claiming more partitions than its sector holds is read up to what
// the sector holds, never past it.
TEST(PartitionRead, BsdPartitionCountIsBoundedByTheSector) {
  rvxtest::LogCapture log;
  MbrDisk disk(200000);
  disk.Sign(0);
  disk.SetEntry(0, 0, kFreeBsd, 1000, 100000);
  std::vector<std::array<uint32_t, 3>> records;
  for (uint32_t i = 0; i < 22; i++) records.push_back({100, 2000 + i * 100, 7});
  WriteBsdLabel(disk, 1000, 0xFFFF, records);
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Entries(list.get()).size(), 1u + 22u);
  EXPECT_TRUE(log.Contains("BSD label claims 65535 partitions"));
}

// The tables sit at 0, 31 and 37. The last logical starts at 37 + 1 = 38. The third track begins
// at sector 37, so disk sector 39 is its byte 2 * 512. Everything from byte 3 * 512 on lies past
// the 40-sector disk and must be zero.
TEST(PartitionRead, ShortDiskKeepsAWholeTrackWithZerosPastTheEnd) {
  // The disk ends inside the master boot record's track; the second
  // extended table lies 3 sectors before the end.
  MbrDisk disk(40);
  disk.Sign(0);
  disk.SetEntry(0, 0, kLinux, 1, 30);
  disk.SetEntry(0, 1, kExtended, 31, 9);
  disk.Sign(31);
  disk.SetEntry(31, 0, kLinux, 1, 2);
  disk.SetEntry(31, 1, kExtended, 6, 3);
  disk.Sign(37);
  disk.SetEntry(37, 0, kLinux, 1, 2);
  disk.Sector(39)[0] = 0xEE;
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Entries(list.get()).size(), 5u);
  EXPECT_EQ(ByNumber(list.get(), 7)->start, 38u);
  for (const auto &[first, count] : disk.reads()) {
    EXPECT_LE(first + count, 40u) << "read past the end of the disk";
  }
  ASSERT_EQ(DynBuf_GetSize(&list->tracks), 3 * kPartitionTrackSize);
  const uint8_t *t2 = Track(list.get(), 2);
  EXPECT_EQ(t2[2 * 512], 0xEE);
  for (uint32_t i = 3 * 512; i < kPartitionTrackSize; i++) {
    ASSERT_EQ(t2[i], 0) << i;
  }
}

// A signed, empty one-sector MBR gives a list with one kept track and no entries. A disk of zero
// sectors fails without issuing any read.
TEST(PartitionRead, DiskOfOneSectorOrNone) {
  MbrDisk one(1);
  one.Sign(0);
  ListPtr list = Read(one);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->tableCount, 1u);

  MbrDisk none(0);
  EXPECT_EQ(Read(none), nullptr);
  EXPECT_TRUE(none.reads().empty());
}

// The chain may hold as many tables as the cap allows: every track index is
// distinct (none wraps to an earlier track), and one more table fails.
TEST(PartitionRead, ChainOfExtendedTablesIsCapped) {
  // The container starts at 64 and table k sits at 64 + 64k. Its link, relative to the container,
  // is (k + 1) * 64, leading to the next table. Only the last table has no link. chain(n) thus
  // yields the MBR plus n - 1 extended tables.
  auto chain = [](uint32_t tables) {
    MbrDisk disk(1000000);
    disk.Sign(0);
    disk.SetEntry(0, 0, kExtended, 64, 900000);
    for (uint32_t k = 0; k + 1 < tables; k++) {
      const uint64_t ebr = 64 + uint64_t{k} * 64;
      disk.Sign(ebr);
      disk.SetEntry(ebr, 0, kLinux, 1, 1);
      if (k + 2 < tables) disk.SetEntry(ebr, 1, kExtended, (k + 1) * 64, 2);
    }
    return disk;
  };
  MbrDisk full = chain(kPartitionMaxTables);
  ListPtr list = Read(full);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->tableCount, kPartitionMaxTables);
  const PartitionEntry *last = nullptr;
  for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) last = e;
  ASSERT_NE(last, nullptr);
  // The last logical lies in table 127, the largest index kPartitionMaxTables allows. Hiding it
  // changes track 127 and leaves slot 0 of track 0 as the extended container.
  EXPECT_EQ(last->tableIndex, kPartitionMaxTables - 1);
  ASSERT_TRUE(Partition_Hide(list.get(), last));
  EXPECT_EQ(Track(list.get(), kPartitionMaxTables - 1)[446 + 4], 0x2D);
  EXPECT_EQ(Track(list.get(), 0)[446 + 4], kExtended);

  rvxtest::LogCapture log;
  MbrDisk tooLong = chain(kPartitionMaxTables + 1);
  EXPECT_EQ(Read(tooLong), nullptr);
  EXPECT_TRUE(log.Contains("More than 128 partition tables"));
}

// Damaged and hostile tables: each ends the read with NULL and says why.
struct HostileCase {
  const char *name;
  // Runs on a 100000-sector disk whose MBR is already signed, so each case adds only its flaw.
  std::function<void(MbrDisk &)> build;  // on a 100000-sector disk with a signed MBR
  const char *logged;                    // nullptr: nothing particular
};

// The common start: an extended container 1000+10000 whose first table is
// signed.
void WithContainer(MbrDisk &d) {
  d.SetEntry(0, 0, kExtended, 1000, 10000);
  d.Sign(1000);
}

// Failing a read of sector 5 breaks the MBR read, because the whole 63-sector track from sector 0
// is read at once. Sector 1001 likewise holds the BSD label. Links: relative 0 points back to the
// table at 1000; 1000 + 200 = 1200 lies before 1500; 1000 + 10000 is the container's end. Sizes:
// 99999 + 2 and 1000 + 99001 both reach 100001. A count of 0xFFFFFFFF added to 2 wraps to 1 in 32
// bits.
const HostileCase kHostile[] = {
    {"MbrWithoutSignature", [](MbrDisk &d) { d.Sector(0)[511] = 0; },
     "Partition:Invalid sector magic number."},
    {"ExtendedTableWithoutSignature",
     [](MbrDisk &d) { d.SetEntry(0, 0, kExtended, 1000, 10000); },
     "Partition:Invalid sector magic number."},
    {"UnreadableMbr", [](MbrDisk &d) { d.FailReadsOf(5); }, nullptr},
    {"UnreadableExtendedTable",
     [](MbrDisk &d) {
       WithContainer(d);
       d.FailReadsOf(1000);
     },
     nullptr},
    {"ContainerAtSectorZeroLoopsToTheMbr",
     [](MbrDisk &d) { d.SetEntry(0, 0, kExtended, 0, 10000); }, "does not lead forward"},
    {"EmptyContainer",
     [](MbrDisk &d) {
       d.SetEntry(0, 0, kExtended, 1000, 0);
       d.Sign(1000);
     },
     "does not lead forward"},
    {"LinkToItself",
     [](MbrDisk &d) {
       WithContainer(d);
       d.SetEntry(1000, 1, kExtended, 0, 100);
     },
     "does not lead forward"},
    {"LinkBackwards",
     [](MbrDisk &d) {
       WithContainer(d);
       d.SetEntry(1000, 1, kExtended, 500, 100);
       d.Sign(1500);
       d.SetEntry(1500, 1, kExtended, 200, 100);  // back to 1200, before 1500
       d.Sign(1200);
     },
     "does not lead forward"},
    {"LinkOutsideTheContainer",
     [](MbrDisk &d) {
       WithContainer(d);
       d.SetEntry(1000, 1, kExtended, 10000, 100);  // 11000: the container's end
       d.Sign(11000);
     },
     "does not lead forward"},
    {"ContainerPastTheDisk",
     [](MbrDisk &d) {
       d.SetEntry(0, 0, kExtended, 1000, 99001);
       d.Sign(1000);
     },
     "lies outside the disk"},
    {"PrimaryStartingPastTheDisk", [](MbrDisk &d) { d.SetEntry(0, 1, kLinux, 100000, 1); },
     "lies outside the disk"},
    {"PrimaryEndingPastTheDisk", [](MbrDisk &d) { d.SetEntry(0, 1, kLinux, 99999, 2); },
     "lies outside the disk"},
    {"PrimaryCountWrapping32Bits",
     [](MbrDisk &d) { d.SetEntry(0, 1, kLinux, 2, 0xFFFFFFFF); }, "lies outside the disk"},
    {"LogicalPastTheDisk",
     [](MbrDisk &d) {
       WithContainer(d);
       d.SetEntry(1000, 0, kLinux, 98999, 2);
     },
     "lies outside the disk"},
    {"TwoDataEntriesInAnExtendedTable",
     [](MbrDisk &d) {
       WithContainer(d);
       d.SetEntry(1000, 0, kLinux, 63, 100);
       d.SetEntry(1000, 2, kLinux, 200, 100);
     },
     "Partition: Bad table format(multiple entries in non-MBR desc. sector)"},
    {"BsdSliceInAnExtendedTable",
     [](MbrDisk &d) {
       WithContainer(d);
       d.SetEntry(1000, 0, kFreeBsd, 63, 100);
     },
     "Partition: Invalid entry (BSD slice in non-MBR desc. sector"},
    {"BsdLabelWithoutMagic", [](MbrDisk &d) { d.SetEntry(0, 0, kFreeBsd, 1000, 5000); },
     "Partition:Invalid slice magic number."},
    {"BsdLabelWithoutSecondMagic",
     [](MbrDisk &d) {
       d.SetEntry(0, 0, kFreeBsd, 1000, 5000);
       WriteBsdLabel(d, 1000, 1, {{100, 1000, 7}}, 0);
     },
     "Partition:Invalid slice magic number."},
    {"BsdSliceOnTheLastSector", [](MbrDisk &d) { d.SetEntry(0, 0, kFreeBsd, 99999, 1); },
     "Partition:Invalid slice magic number."},
    {"BsdPartitionPastTheDisk",
     [](MbrDisk &d) {
       d.SetEntry(0, 0, kFreeBsd, 1000, 5000);
       WriteBsdLabel(d, 1000, 1, {{2, 99999, 7}});
     },
     "lies outside the disk"},
    {"UnreadableBsdLabel",
     [](MbrDisk &d) {
       d.SetEntry(0, 0, kFreeBsd, 1000, 5000);
       WriteBsdLabel(d, 1000, 1, {{100, 1000, 7}});
       d.FailReadsOf(1001);
     },
     nullptr},
};

// gtest prints a failing case by its name rather than by the bytes of its std::function.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class PartitionHostile : public ::testing::TestWithParam<HostileCase> {};

// Besides the NULL result, each read must stay within the disk, including reads made before the
// flaw was found.
TEST_P(PartitionHostile, ReadFailsCleanly) {
  rvxtest::LogCapture log;
  MbrDisk disk(100000);
  disk.Sign(0);
  GetParam().build(disk);
  EXPECT_EQ(Read(disk), nullptr);
  if (GetParam().logged != nullptr) {
    EXPECT_TRUE(log.Contains(GetParam().logged)) << "log lines: " << log.Count();
  }
  for (const auto &[first, count] : disk.reads()) {
    EXPECT_LE(first + count, disk.sectors());
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, PartitionHostile, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

// Starts beyond 32 bits cannot be held in an entry; a disk past 2 TiB whose
// logical partition lies there is refused rather than wrapped.
TEST(PartitionRead, LogicalStartBeyond32BitsIsRefused) {
  // The logical's start, 0xFFFF0000 + 0x20000, is 0x100010000, which needs 33 bits, so the read
  // fails. A relative start of 0xFF00 gives 0xFFFFFF00, which fits in 32 bits and is read.
  rvxtest::LogCapture log;
  MbrDisk disk(uint64_t{1} << 34);
  disk.Sign(0);
  disk.SetEntry(0, 0, kExtended, 0xFFFF0000u, 0x00100000u);
  disk.Sign(0xFFFF0000u);
  disk.SetEntry(0xFFFF0000u, 0, kLinux, 0x00020000u, 100);
  EXPECT_EQ(Read(disk), nullptr);
  EXPECT_TRUE(log.Contains("lies outside the disk"));

  // The same partition just below the line is read.
  disk.SetEntry(0xFFFF0000u, 0, kLinux, 0x0000FF00u, 100);
  ListPtr list = Read(disk);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ByNumber(list.get(), 5)->start, 0xFFFFFF00u);
}

// Scheme 0 is MBR and scheme 1 is BSD. Type 256 does not fit in a type byte and names as unknown.
// Any other scheme gives the "Bug!" name, including 2 and 0xFFFFFFFF.
TEST(PartitionNames, TypeNamesByScheme) {
  const struct {
    uint32_t scheme, type;
    const char *name;
  } cases[] = {
      {0, 0, "Empty"},       {0, 7, "HPFS/NTFS"},         {0, 15, "Win95 Ext'd (LBA)"},
      {0, 45, "Ravlen Hidden"}, {0, 219, "CP/M / CTOS / ..."}, {0, 242, "DOS secondary"},
      {0, 255, "BBT"},       {0, 13, "Unknown"},          {0, 256, "Unknown"},
      {1, 0, "Empty"},       {1, 14, "Vinum"},            {1, 17, "Linux"},
      {1, 15, "Unknown"},    {1, 7, "4.2BSD"},            {2, 7, "Bug!"},
      {0xFFFFFFFF, 0, "Bug!"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(Partition_GetTypeName(c.scheme, c.type), c.name) << c.scheme << "/" << c.type;
  }
}

// Under MBR only types 5, 15 and 133 (0x85) are extended; under BSD none is. Any other scheme
// stops fatally.
TEST(PartitionNames, ExtendedTypes) {
  for (uint32_t type = 0; type < 256; type++) {
    EXPECT_EQ(Partition_IsExtended(PARTITION_SCHEME_MBR, type),
              type == 5 || type == 15 || type == 133)
        << type;
    EXPECT_FALSE(Partition_IsExtended(PARTITION_SCHEME_BSD, type));
  }
  EXPECT_FATAL(Partition_IsExtended(2, 5), "NOT_REACHED lib/partition/partition");
}

// ---- geometry guess

TEST(PartitionChs, DecodesPackedCylinderBitsAndWideEnds) {
  // Byte 2 keeps the sector in bits 0-5 and cylinder bits 8-9 in bits 6-7. The begin cylinder is
  // (3 << 8) | 0xFF = 1023. The end cylinder is (1 << 8) | 2 = 258. The end LBA, 0xFFFFFF00 +
  // 0x200 - 1, is computed in 64 bits.
  uint8_t e[16] = {};
  e[1] = 254;
  e[2] = 0xC0 | 63;  // cylinder bits 8-9 = 3
  e[3] = 0xFF;       // cylinder 1023
  e[5] = 7;
  e[6] = 0x40 | 1;
  e[7] = 2;  // cylinder 258
  MbrDisk::PutLe32(e + 8, 0xFFFFFF00);
  MbrDisk::PutLe32(e + 12, 0x200);
  PartitionCHS chs;
  PartitionDecodeCHS(e, &chs);
  EXPECT_EQ(chs.beginHead, 254u);
  EXPECT_EQ(chs.beginSector, 63u);
  EXPECT_EQ(chs.beginCylinder, 1023u);
  EXPECT_EQ(chs.endHead, 7u);
  EXPECT_EQ(chs.endSector, 1u);
  EXPECT_EQ(chs.endCylinder, 258u);
  EXPECT_EQ(chs.startSector, 0xFFFFFF00u);
  EXPECT_EQ(chs.endSectorLba, 0x1000000FFull);  // not wrapped to 0xFF
}

TEST(PartitionChs, WhichStoredAddressesFit) {
  // Geometry 255 x 63; LBA 16065 * c + 63 * h + (s - 1).
  auto lba = [](uint64_t c, uint64_t h, uint64_t s) { return c * 16065 + h * 63 + s - 1; };
  const struct {
    const char *what;
    uint64_t lba;
    uint32_t head, sector, cylinder;
    bool isBegin, fits;
  } cases[] = {
      {"exact", lba(5, 3, 7), 3, 7, 5, false, true},
      {"wrong head", lba(5, 3, 7), 4, 7, 5, false, false},
      {"wrong sector", lba(5, 3, 7), 3, 8, 5, false, false},
      {"cylinder modulo 1024", lba(1030, 3, 7), 3, 7, 6, false, true},
      {"cylinder one below", lba(5, 3, 7), 3, 7, 4, false, true},
      {"cylinder two below", lba(5, 3, 7), 3, 7, 3, false, true},
      {"cylinder three below", lba(5, 3, 7), 3, 7, 2, false, false},
      {"cylinder above", lba(5, 3, 7), 3, 7, 6, false, false},
      {"saturated 1023 past 1023", lba(1024, 0, 1), 254, 63, 1023, false, true},
      {"saturated 1023 at 1023", lba(1023, 0, 1), 254, 63, 1023, false, false},
      {"saturated 1022 at 1023", lba(1023, 0, 1), 254, 63, 1022, false, true},
      {"saturated with wrong head", lba(2000, 0, 1), 253, 63, 1023, false, false},
      {"begin 1023/0/1 past 1023", lba(2000, 9, 9), 0, 1, 1023, true, true},
      {"end 1023/0/1 past 1023", lba(2000, 9, 9), 0, 1, 1023, false, false},
      {"begin 1023/0/1 below 1023", lba(1000, 9, 9), 0, 1, 1023, true, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(PartitionCheckCHS(c.lba, c.head, c.sector, c.cylinder, 255, 63, c.isBegin), c.fits)
        << c.what;
  }
}

// Copies sector 0 into a plain 512-byte buffer, so the fixed-extent span that
// Partition_GuessGeometry takes can be built from it.
struct GeometryDisk {
  uint8_t sector[512] = {};
  MbrDisk disk{1};
  GeometryDisk() { disk.Sign(0); }
  std::span<const uint8_t, 512> Sector0() {
    std::memcpy(sector, disk.Sector(0), 512);
    return std::span<const uint8_t, 512>(sector, 512);
  }
};

TEST(PartitionGeometry, TablesWrittenFor255HeadsAnd63Sectors) {
  GeometryDisk g;
  // The first partition ends on the last head of cylinder 0.
  const uint64_t capacity = 2 * 16065 + 500;
  g.disk.SetEntry(0, 0, kNtfs, 63, 16065 - 63);
  g.disk.SetChsFor(0, 0, 63, 16065 - 63, 255, 63);
  g.disk.SetEntry(0, 1, kLinux, 16065, 1000);
  g.disk.SetChsFor(0, 1, 16065, 1000, 255, 63);
  DiskGeometry geo{};
  ASSERT_EQ(Partition_GuessGeometry(g.Sector0(), capacity, &geo), 0);
  EXPECT_EQ(geo.heads, 255u);
  EXPECT_EQ(geo.sectors, 63u);
  EXPECT_EQ(geo.cylinders, 2u);

  // A large disk whose entries all end saturated at 1023/254/63.
  const uint64_t big = uint64_t{3000} * 16065;
  g.disk.SetEntry(0, 0, kNtfs, 63, 1500 * 16065 - 63);
  g.disk.SetChsFor(0, 0, 63, 1500 * 16065 - 63, 255, 63);
  g.disk.SetEntry(0, 1, kLinux, 1500 * 16065, 1500 * 16065);
  g.disk.SetChsFor(0, 1, 1500 * 16065, 1500 * 16065, 255, 63);
  ASSERT_EQ(Partition_GuessGeometry(g.Sector0(), big, &geo), 0);
  EXPECT_EQ(geo.heads, 255u);
  EXPECT_EQ(geo.sectors, 63u);
  EXPECT_EQ(geo.cylinders, 3000u);
}

TEST(PartitionGeometry, SearchFindsTheGeometryBelowTheLargestHead) {
  GeometryDisk g;
  // 64 heads x 32 sectors; the entry ends on head 10 of cylinder 5, so the
  // first guess (11 heads) does not fit, and 16, 20, 32 and 40 heads divide
  // the track but put the cylinders elsewhere.
  const uint64_t end = (5 * 64 + 10) * 32 + 31;
  g.disk.SetEntry(0, 0, kLinux, 32, static_cast<uint32_t>(end - 32 + 1));
  g.disk.SetChs(0, 0, 0, 1, 1, 5, 10, 32);
  DiskGeometry geo{};
  ASSERT_EQ(Partition_GuessGeometry(g.Sector0(), 64 * 32 * 100, &geo), 0);
  EXPECT_EQ(geo.heads, 64u);
  EXPECT_EQ(geo.sectors, 32u);
  EXPECT_EQ(geo.cylinders, 100u);
}

TEST(PartitionGeometry, NoGeometry) {
  // Fields are set to nonzero values so the final check can show that failures leave them alone.
  DiskGeometry geo{1, 2, 3};
  {
    GeometryDisk g;  // signed, but no entry
    EXPECT_EQ(Partition_GuessGeometry(g.Sector0(), 1000, &geo), -1);
  }
  {
    GeometryDisk g;  // entries without a start sector are not looked at
    g.disk.SetEntry(0, 0, kLinux, 0, 1000);
    g.disk.SetChs(0, 0, 0, 0, 1, 0, 15, 63);
    EXPECT_EQ(Partition_GuessGeometry(g.Sector0(), 1000, &geo), -1);
  }
  {
    // Clearing byte 510 removes the signature. With it gone, even a correct entry yields no guess.
    GeometryDisk g;  // right entry, no signature
    g.disk.SetEntry(0, 0, kLinux, 63, 16065 - 63);
    g.disk.SetChsFor(0, 0, 63, 16065 - 63, 255, 63);
    g.disk.Sector(0)[510] = 0;
    EXPECT_EQ(Partition_GuessGeometry(g.Sector0(), 16065, &geo), -1);
  }
  {
    GeometryDisk g;  // CHS fields that no geometry explains
    g.disk.SetEntry(0, 0, kLinux, 63, 1000);
    g.disk.SetChs(0, 0, 7, 3, 9, 2, 1, 5);
    EXPECT_EQ(Partition_GuessGeometry(g.Sector0(), 100000, &geo), -1);
  }
  {
    GeometryDisk g;  // head 255 makes the first guess 256 heads, beyond the search
    g.disk.SetEntry(0, 0, kLinux, 63, 1000);
    g.disk.SetChs(0, 0, 0, 255, 1, 0, 255, 63);
    EXPECT_EQ(Partition_GuessGeometry(g.Sector0(), 100000, &geo), -1);
  }
  EXPECT_EQ(geo.cylinders, 1u);  // untouched by failures
}

TEST(PartitionGeometry, CylindersOfHugeDisksAreHeldAtTheLargestCount) {
  GeometryDisk g;
  g.disk.SetEntry(0, 0, kNtfs, 63, 16065 * 2000);
  g.disk.SetChsFor(0, 0, 63, 16065 * 2000, 255, 63);
  DiskGeometry geo{};
  // capacity / 16065 is 2^32 + 5, which does not fit in 32 bits. The count is held at UINT32_MAX
  // instead of keeping its low 32 bits, which would be 5.
  const uint64_t capacity = (uint64_t{1} << 32) * 16065 + 5 * 16065;
  ASSERT_EQ(Partition_GuessGeometry(g.Sector0(), capacity, &geo), 0);
  EXPECT_EQ(geo.heads, 255u);
  EXPECT_EQ(geo.sectors, 63u);
  EXPECT_EQ(geo.cylinders, UINT32_MAX);  // not 5
}

}  // namespace
