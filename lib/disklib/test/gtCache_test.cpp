// The grain-table cache on its own, over a small made-up format whose
// entries are 16-bit big-endian and whose redundant copies lie 20 sectors
// after the primary tables: what the cache stores, where it writes, and
// which directories it refuses, with no sparse extent around it.

#include "lib/disklib/gtCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test/support/tempdir.h"
#include "test/support/testiomgr.h"

namespace {

// 256 two-byte entries: one table fills one sector exactly.
constexpr uint32_t kEntries = 256;
constexpr uint64_t kGrain = 8;
constexpr uint32_t kZeroedMark = 0xffff;
constexpr uint64_t kRedundantGap = 20;

struct FakeOwner {
  bool keepsRedundant = false;
};

GTFormat FakeFormat(uint32_t tables, FakeOwner *owner) {
  GTFormat f;
  f.tables = tables;
  f.entriesPerTable = kEntries;
  f.entryBytes = 2;
  f.grainSize = kGrain;
  f.loadEntry = [](const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; };
  f.storeEntry = [](uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  };
  f.classify = [](uint32_t e) {
    return e == 0 ? EXTENT_GRAIN_UNALLOCATED
                  : e == kZeroedMark ? EXTENT_GRAIN_ZEROED : EXTENT_GRAIN_ALLOCATED;
  };
  f.redundantSector = [](const void *, uint64_t table, uint64_t *sector) {
    *sector = table + kRedundantGap;
    return true;
  };
  f.keepsRedundant = [](const void *o) {
    return static_cast<const FakeOwner *>(o)->keepsRedundant;
  };
  f.owner = owner;
  return f;
}

TEST(GTCacheSlots, LoadCompactAndGiveWritersTheirOwnBuffer) {
  GCache cache(3, 2048);
  EXPECT_FALSE(cache.IsPresent(0));
  EXPECT_EQ(cache.Get(0), nullptr);
  uint8_t *b = cache.Load(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
  cache.Compact(0);
  EXPECT_TRUE(cache.IsCompacted(0));
  const uint8_t *zero = cache.Get(0);
  ASSERT_NE(zero, nullptr);
  cache.Load(1);
  cache.Compact(1);
  EXPECT_EQ(cache.Get(1), zero);  // one shared zero buffer
  uint8_t *own = cache.GetForWrite(0);
  EXPECT_NE(own, zero);
  own[7] = 1;
  EXPECT_EQ(cache.Get(1)[7], 0);
  cache.Compact(0);
  EXPECT_FALSE(cache.IsCompacted(0));  // not all zero
  cache.Drop(0);
  EXPECT_FALSE(cache.IsPresent(0));
}

// Entries are stored the format's way and mean what the format says.
TEST(GTCacheSlots, LookupThroughTheFormatAndWaitersInArrivalOrder) {
  FakeOwner owner;
  GTCache cache(FakeFormat(4, &owner));
  const uint64_t sector = 70000 % (kEntries * kGrain) + kEntries * kGrain;  // table 1
  const uint32_t j = (sector / kGrain) % kEntries;
  ExtentGrainState state;
  EXPECT_EQ(cache.Lookup(sector, &state), GTCACHE_ABSENT);
  EXPECT_EQ(cache.Lookup(uint64_t{4} * kEntries * kGrain, &state), GTCACHE_ABSENT);  // past the end
  cache.Slots().Load(1);
  EXPECT_EQ(cache.Lookup(sector, &state), GTCACHE_LOADING);
  std::vector<int> order;
  struct W {
    std::vector<int> *order;
    int id;
  } a{&order, 1}, b{&order, 2}, c{&order, 3};
  auto fn = [](void *arg) {
    auto *w = static_cast<W *>(arg);
    w->order->push_back(w->id);
  };
  cache.AddWaiter(1, fn, &a);
  cache.AddWaiter(2, fn, &b);
  cache.AddWaiter(1, fn, &c);
  cache.RunWaiters(1);  // still loading: nobody runs
  EXPECT_TRUE(order.empty());
  cache.SetValid(1);
  cache.SetGTE(1, j, kZeroedMark);
  EXPECT_EQ(cache.Lookup(sector, &state), GTCACHE_PRESENT);
  EXPECT_EQ(state, EXTENT_GRAIN_ZEROED);
  cache.SetGTE(1, j, 0x1234);
  EXPECT_EQ(cache.Slots().Get(1)[2 * j], 0x12);
  EXPECT_EQ(cache.Slots().Get(1)[2 * j + 1], 0x34);
  EXPECT_EQ(cache.GetGTE(1, j), 0x1234u);
  cache.Lookup(sector, &state);
  EXPECT_EQ(state, EXTENT_GRAIN_ALLOCATED);
  cache.RunWaiters(1);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(cache.HasWaiters(2));
  EXPECT_FALSE(cache.HasWaiters(1));
  // After a failed load the slot is empty again: its waiters run (and
  // start the read anew themselves).
  cache.RunWaiters(2);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

TEST(GTCacheSlots, DirtyCountsAndLowestIndex) {
  GTWriteBack wb(8);
  EXPECT_EQ(wb.lowestDirty, 7u);
  wb.MarkDirty(5);
  wb.MarkDirty(2);
  wb.MarkDirty(5);
  EXPECT_EQ(wb.dirtyCount, 2u);
  EXPECT_EQ(wb.lowestDirty, 2u);
  wb.ClearDirty(2);
  wb.ClearDirty(5);
  EXPECT_EQ(wb.dirtyCount, 0u);
  EXPECT_EQ(wb.lowestDirty, 7u);
}

// ---------------------------------------------------------------------------
// Over a file

class GTCacheFile : public testing::Test {
 protected:
  static constexpr uint64_t kFileSectors = 64;

  void SetUp() override {
    ASSERT_TRUE(AIOMgr_Init());
    path_ = dir_.Write("tables.bin", std::string(kFileSectors * 512, '\0'));
    ASSERT_EQ(AIOMgr_Open(&handle_, path_.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                          FILEIO_ACTION_OPEN, "Simple"),
              0u);
    io_.Adopt(handle_);
  }
  void TearDown() override {
    tables_.reset();
    if (handle_ != nullptr) AIOMgr_Close(handle_);
    AIOMgr_Exit();
  }
  // Four tables: 0 and 1 side by side at sectors 2 and 3, none for 2, 3 at 10.
  void MakeTables() {
    tables_ = std::make_unique<GrainTables>(FakeFormat(4, &owner_), handle_, path_);
    tables_->gd = {2, 3, 0, 10};
    for (uint32_t i : {0u, 1u, 3u}) {
      tables_->gtCache.Slots().Load(i);
      tables_->gtCache.SetValid(i);
    }
  }
  // Entry j of the table stored at sector.
  uint32_t Stored(uint64_t sector, uint32_t j) const {
    std::string bytes = rvxtest::TempDir::Read(path_);
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + sector * 512 + 2 * j;
    return uint32_t{p[0]} << 8 | p[1];
  }

  rvxtest::TempDir dir_;
  rvxtest::FailingIOMgr io_;
  std::string path_;
  AIOMgrHandle *handle_ = nullptr;
  FakeOwner owner_;
  std::unique_ptr<GrainTables> tables_;
};

// Deferred tables reach the file at the flush, each where the format puts
// it, the redundant copies first, side-by-side tables in one write; a write
// that fails leaves its tables dirty, and the next flush writes them.
TEST_F(GTCacheFile, FlushWritesBackDirtyTablesWhereTheFormatPlacesThem) {
  owner_.keepsRedundant = true;
  MakeTables();
  tables_->primary.policy = GT_POLICY_DEFERRED;
  tables_->redundant.policy = GT_POLICY_DEFERRED;
  struct Done {
    int calls = 0;
    DiskLibError error = DISKLIB_SUCCESS;
  } done;
  auto onDone = [](void *arg, DiskLibError e) {
    auto *d = static_cast<Done *>(arg);
    ++d->calls;
    d->error = e;
  };
  for (uint32_t i : {0u, 1u, 3u}) {
    tables_->gtCache.SetGTE(i, 5, 100 + i);
    GTCache_Update(tables_.get(), i, onDone, &done);
  }
  EXPECT_EQ(done.calls, 3);
  EXPECT_TRUE(DiskLib_IsSuccess(done.error));
  EXPECT_EQ(io_.Counts().writes, 0u);  // deferred: nothing written yet
  EXPECT_TRUE(GTCache_IsDirty(tables_.get(), 0));
  EXPECT_FALSE(GTCache_IsDirty(tables_.get(), 2));

  io_.FailWriteAt(1);  // the first write of the flush: the redundant run 0-1
  EXPECT_FALSE(DiskLib_IsSuccess(GTCache_Flush(tables_.get(), true)));
  EXPECT_TRUE(GTCache_IsDirty(tables_.get(), 0));
  EXPECT_TRUE(GTCache_IsDirty(tables_.get(), 1));
  EXPECT_FALSE(GTCache_IsDirty(tables_.get(), 3));
  EXPECT_EQ(Stored(2, 5), 100u);
  EXPECT_EQ(Stored(10 + kRedundantGap, 5), 103u);
  EXPECT_EQ(Stored(2 + kRedundantGap, 5), 0u);

  io_.ClearRecords();
  ASSERT_TRUE(DiskLib_IsSuccess(GTCache_Flush(tables_.get(), true)));
  std::vector<rvxtest::TestIOMgrTransfer> writes = io_.Transfers();
  ASSERT_EQ(writes.size(), 1u);  // only the run that failed, in one write
  EXPECT_EQ(writes[0].offset, (2 + kRedundantGap) * 512);
  EXPECT_EQ(writes[0].length, 2u * 512);
  EXPECT_EQ(Stored(2 + kRedundantGap, 5), 100u);
  EXPECT_EQ(Stored(3 + kRedundantGap, 5), 101u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(GTCache_IsDirty(tables_.get(), i)) << i;
  EXPECT_EQ(tables_->writesInFlight, 0u);
}

// Under write-through a change is written at once, to both copies only
// while the owner keeps redundant ones.
TEST_F(GTCacheFile, WriteThroughFollowsTheOwnersRedundancy) {
  MakeTables();
  tables_->gtCache.SetGTE(3, 0, 7);
  GTCache_Update(tables_.get(), 3, nullptr, nullptr);
  GTCache_WaitWrites(tables_.get());
  EXPECT_EQ(Stored(10, 0), 7u);
  EXPECT_EQ(Stored(10 + kRedundantGap, 0), 0u);
  owner_.keepsRedundant = true;
  tables_->gtCache.SetGTE(3, 0, 8);
  GTCache_Update(tables_.get(), 3, nullptr, nullptr);
  GTCache_WaitWrites(tables_.get());
  EXPECT_EQ(Stored(10, 0), 8u);
  EXPECT_EQ(Stored(10 + kRedundantGap, 0), 8u);
  EXPECT_EQ(io_.Counts().writes, 3u);
}

// The memory the slots can take is bounded by the file: a directory is
// refused when a table lies outside the file, or
// when two tables share sectors (one small file could otherwise make the
// cache hold a table per entry).
TEST_F(GTCacheFile, DirectoryRefusedUnlessEveryTableHasSectorsOfItsOwnInTheFile) {
  struct Case {
    const char *name;
    std::vector<uint32_t> gd;
    bool checkRedundant;
    bool ok;
  };
  const Case cases[] = {
      {"fits", {2, 3, 0, 10}, true, true},
      {"empty_directory", {0, 0, 0, 0}, true, true},
      {"last_sector", {0, 0, 0, kFileSectors - 1}, false, true},
      {"past_the_end", {2, 0, 0, kFileSectors}, false, false},
      {"far_past_the_end", {2, 0, 0, 0xfffffff0u}, false, false},
      {"shared_sector", {2, 5, 5, 0}, false, false},
      {"redundant_past_the_end", {kFileSectors - 10, 0, 0, 0}, true, false},
      {"redundant_over_a_primary", {2, 22, 0, 0}, true, false},
      {"redundant_not_checked", {kFileSectors - 10, 0, 0, 0}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GrainTables t(FakeFormat(4, &owner_), handle_, path_);
    t.gd = c.gd;
    EXPECT_EQ(DiskLib_IsSuccess(GTCache_CheckDirectory(&t, kFileSectors, c.checkRedundant)), c.ok);
  }
}

// The bulk reader visits entries up to the last grain asked for, treats a
// table the directory leaves out as all zero, reads the others from where
// the directory says, and keeps them when asked to.
TEST_F(GTCacheFile, ReadTablesVisitsTheEntriesInUseOnly) {
  MakeTables();
  GrainTables &t = *tables_;
  t.gtCache.SetGTE(0, 1, 11);
  t.gtCache.SetGTE(3, 4, 44);
  GTCache_Update(&t, 0, nullptr, nullptr);
  GTCache_Update(&t, 3, nullptr, nullptr);
  GTCache_WaitWrites(&t);
  for (uint32_t i : {0u, 1u, 3u}) {
    t.gtCache.Slots().Drop(i);
    t.gtCache.ClearValid(i);
  }
  struct Visit {
    const GrainTables *t;
    uint64_t calls = 0;
    std::vector<uint32_t> nonZero;  // table * kEntries + entry
  };
  auto fn = [](void *arg, uint32_t table, uint32_t entry, const uint8_t *gt) {
    auto *v = static_cast<Visit *>(arg);
    ++v->calls;
    if (v->t->Format().loadEntry(gt + 2 * entry) != 0) {
      v->nonZero.push_back(table * kEntries + entry);
    }
  };
  Visit all{&t};
  ASSERT_TRUE(DiskLib_IsSuccess(GTCache_ReadTables(&t, UINT64_MAX, false, fn, &all)));
  EXPECT_EQ(all.calls, 4u * kEntries);
  EXPECT_EQ(all.nonZero, (std::vector<uint32_t>{1, 3 * kEntries + 4}));
  EXPECT_FALSE(t.gtCache.Slots().IsPresent(0));

  Visit some{&t};
  ASSERT_TRUE(DiskLib_IsSuccess(GTCache_ReadTables(&t, kEntries + 3, true, fn, &some)));
  EXPECT_EQ(some.calls, kEntries + 3u);
  EXPECT_EQ(some.nonZero, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(t.gtCache.IsValid(0));
  EXPECT_EQ(t.gtCache.GetGTE(0, 1), 11u);
}

}  // namespace
