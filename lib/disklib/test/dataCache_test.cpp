// The data cache: parameters, reads and writes through the cache against
// the disk itself (inline, deferred and failing I/O), eviction, the short
// last page, and the read-ahead window.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib/disklib/dataCache.h"
#include "lib/disklib/dataCacheInt.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "test/support/logcapture.h"
#include "test/support/testiomgr.h"

namespace {

using chaintest::Completions;
using chaintest::Pattern;
using rvxtest::LogCapture;

constexpr uint64_t kSector = 512;

class DataCacheTest : public chaintest::StartedLibrary {
 protected:
  void SetUp() override {
    chaintest::StartedLibrary::SetUp();
    gDiskLibOptions.dataCacheMaxSize = 2048;
    gDiskLibOptions.dataCacheMaxReadAhead = 512;
  }

  // A flat pattern disk with a cache of the options in force.
  DiskLibHandle *OpenFlat(const std::vector<uint64_t> &sizes) {
    disk_ = rvxtest::MakeFlatDisk(dir_, "d", sizes);
    expect_ = Pattern(0, disk_.capacity);
    return Open(disk_.descriptor);
  }

  // A new monolithicSparse disk (all zeros), opened with a cache.
  DiskLibHandle *OpenSparse(uint64_t capacity, uint64_t grain) {
    std::string name = dir_.File("s.vmdk");
    DiskLibCreateParams p{};
    p.adapterType = 1;
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.fileName = name.c_str();
    p.capacity = capacity;
    p.grainSize = grain;
    EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
    expect_.assign(capacity * kSector, '\0');
    return Open(name);
  }

  // Reads [start, start + n) as a vector of uneven entries (the first of
  // odd length), so copies cross entry edges.
  DiskLibError ReadV(DiskLibHandle *h, uint64_t start, uint64_t n, std::string *out,
                     uint32_t cut) {
    out->assign(n * kSector, '\x55');
    IOVEntry e[2];
    uint32_t first = std::min<uint64_t>(cut, n * kSector);
    e[0] = IOVEntry{out->data(), first};
    e[1] = IOVEntry{out->data() + first, static_cast<uint32_t>(n * kSector - first)};
    IOVector v{true, start, n, n * kSector, 2, e, nullptr};
    return DiskLib_ReadWriteV(h, &v, nullptr, nullptr);
  }

  rvxtest::FlatDisk disk_;
  std::string expect_;
};

// ------------------------------------------------------------ parameters

TEST_F(DataCacheTest, InvalidParametersLeaveTheDiskWithoutACache) {
  gDiskLibOptions.dataCacheMaxSize = 0;
  DiskLibHandle *h = OpenFlat({256});
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->dataCache, nullptr);
  struct Case {
    uint64_t maxSize;
    uint32_t pageSize;
    uint32_t maxReadAhead;
    const char *line;
  } cases[] = {
      {2048, 0, 512, "DISKLIB-CACHE :Init: invalid page size 0"},
      {2048, 3, 512, "DISKLIB-CACHE :Init: invalid page size 3"},
      {2048, 256, 512, "DISKLIB-CACHE :Init: invalid page size 256"},
      {4, 8, 0, "DISKLIB-CACHE :Init: max cache size 4 must be at least page size 8 or 0"},
      {2048, 8, 4,
       "DISKLIB-CACHE :Init: max read ahead size 4 must be at least page size 8, at most cache "
       "size 2048 - or 0"},
      {256, 8, 512,
       "DISKLIB-CACHE :Init: max read ahead size 512 must be at least page size 8, at most cache "
       "size 256 - or 0"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    DataCacheParams p = DataCache_ParamsFromOptions(kDiskLibDefaultOptions);
    p.maxCacheSize = c.maxSize;
    p.pageSize = c.pageSize;
    p.maxReadAhead = c.maxReadAhead;
    EXPECT_EQ(DataCache_Init(h, p), DISKLIB_INVAL) << c.line;
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_EQ(h->dataCache, nullptr);
  }
  // The same through the options: the disk opens and works uncached.
  gDiskLibOptions.dataCacheMaxSize = 2048;
  gDiskLibOptions.dataCachePageSize = 3;
  DiskLibHandle *h2 = Open(disk_.descriptor);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(h2->dataCache, nullptr);
  std::string got;
  ASSERT_EQ(Read(h2, 5, 9, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(5, 9));
}

TEST_F(DataCacheTest, GeometryFromTheParametersAndTheDisk) {
  DiskLibHandle *h = OpenFlat({1000, 333});
  ASSERT_NE(h, nullptr);
  DataCache *c = h->dataCache;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->params.pageSize, 8u);
  EXPECT_EQ(c->shift, 3u);
  EXPECT_EQ(c->maxPages, 256u);
  EXPECT_EQ(c->capacity, 1333u);
  EXPECT_EQ(c->capacityPages, 167u);
  EXPECT_EQ(c->grainPages, 0u);  // flat: no grains
  EXPECT_NE(c->name, nullptr);
  // Read-ahead values from the defaults.
  EXPECT_EQ(c->ra.maxWindow, 64u);
  EXPECT_EQ(c->ra.ioPages, 16u);
  EXPECT_EQ(c->ra.smallRequest, 32u);
  EXPECT_EQ(c->ra.raInitial, 64u);
  EXPECT_EQ(c->ra.raCap, 256u);
  // Read-ahead off: every read-ahead value stays 0.
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  gDiskLibOptions.dataCacheMaxReadAhead = 0;
  h = Open(disk_.descriptor);
  ASSERT_NE(h->dataCache, nullptr);
  EXPECT_EQ(h->dataCache->ra.maxWindow, 0u);
  EXPECT_EQ(h->dataCache->ra.windowCap, 0u);
}

TEST_F(DataCacheTest, AGrainSmallerThanAPageMakesPagesOfOneGrain) {
  gDiskLibOptions.dataCachePageSize = 128;
  DiskLibHandle *h = OpenSparse(4096, 32);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->dataCache, nullptr);
  EXPECT_EQ(h->dataCache->params.pageSize, 32u);
  EXPECT_EQ(h->dataCache->grainPages, 1u);
}

TEST_F(DataCacheTest, MetadataOnlyOpensAndAZeroMaximumAttachNoCache) {
  disk_ = rvxtest::MakeFlatDisk(dir_, "d", {64});
  DiskLibHandle *h = Open(disk_.descriptor, DISKLIB_OPEN_METADATA_ONLY);
  EXPECT_EQ(h->dataCache, nullptr);
  gDiskLibOptions.dataCacheMaxSize = 0;
  h = Open(disk_.descriptor);
  EXPECT_EQ(h->dataCache, nullptr);
}

// ---------------------------------------------------------- correctness

TEST_F(DataCacheTest, ARequestBeyondTheCapacityCompletesOutOfRange) {
  DiskLibHandle *h = OpenFlat({100});
  ASSERT_NE(h->dataCache, nullptr);
  std::string buf(8 * kSector, '\0');
  for (uint64_t start : {uint64_t{96}, uint64_t{100}, uint64_t{1} << 40}) {
    EXPECT_EQ(DiskLib_Read(h, start, 8, buf.data(), nullptr, nullptr), DISKLIB_OUTOFRANGE);
    Completions c;
    EXPECT_EQ(DiskLib_Write(h, start, 8, buf.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
    EXPECT_EQ(c.calls, std::vector<DiskLibError>{DISKLIB_OUTOFRANGE});
  }
  std::string got;
  ASSERT_EQ(Read(h, 92, 8, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(92, 8));
}

// Mixed reads and writes of every size and alignment through the cache must
// read exactly what a model of the disk holds, and the files must end up
// holding it. Small caches evict all the time.
TEST_F(DataCacheTest, RandomTrafficReadsWhatTheDiskHolds) {
  struct Case {
    bool sparse;
    uint64_t maxSize;
    uint32_t pageSize;
    uint32_t maxReadAhead;
    uint32_t seed;
  } cases[] = {
      {false, 2048, 8, 512, 1},  // defaults
      {false, 16, 8, 0, 2},      // two pages, no read-ahead
      {false, 64, 4, 32, 3},     // read-ahead in a small cache
      {false, 512, 1, 64, 4},    // one-sector pages
      {true, 256, 16, 128, 5},   // sparse, pages of one grain
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.seed);
    gDiskLibOptions.dataCacheMaxSize = k.maxSize;
    gDiskLibOptions.dataCachePageSize = k.pageSize;
    gDiskLibOptions.dataCacheMaxReadAhead = k.maxReadAhead;
    DiskLibHandle *h = k.sparse ? OpenSparse(1500, 16) : OpenFlat({1000, 333});
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->dataCache, nullptr);
    const uint64_t cap = expect_.size() / kSector;
    std::mt19937 rng(k.seed);
    for (int i = 0; i < 600; i++) {
      uint64_t start;
      if (rng() % 4 == 0) {
        start = cap - 1 - rng() % 16;  // the disk's end and its short page
      } else {
        start = rng() % cap;
      }
      uint64_t n = 1 + rng() % std::min<uint64_t>(rng() % 2 ? 20 : 200, cap - start);
      if (rng() % 3 == 0) {
        std::string data = Pattern(start, n, k.seed * 1000 + i);
        ASSERT_EQ(Write(h, start, data), DISKLIB_SUCCESS) << i;
        expect_.replace(start * kSector, n * kSector, data);
      } else {
        std::string got;
        ASSERT_EQ(ReadV(h, start, n, &got, 1 + rng() % (n * kSector)), DISKLIB_SUCCESS) << i;
        ASSERT_EQ(got, expect_.substr(start * kSector, n * kSector))
            << i << ": " << start << "+" << n;
      }
    }
    EXPECT_GT(h->dataCache->stats.pageHits, 0u);
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    if (!k.sparse) {
      std::string files;
      for (const std::string &e : disk_.extents) files += rvxtest::TempDir::Read(e);
      EXPECT_EQ(files, expect_);
    }
  }
}

// Batches of requests in flight together, completed in a shuffled order by
// the I/O manager: writes never share sectors with another request of their
// batch, but they share pages, so they meet pages that are being read and
// reads meet pages that writes changed.
TEST_F(DataCacheTest, RandomOverlappingBatchesWithDeferredIo) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    gDiskLibOptions.dataCacheMaxSize = seed == 13 ? 32 : 2048;
    DiskLibHandle *h = OpenFlat({600, 77});
    ASSERT_NE(h, nullptr);
    const uint64_t cap = disk_.capacity;
    rvxtest::DeferredIOMgr io(rvxtest::DeferredIOMgr::Order::kShuffled, seed);
    chaintest::AdoptAll(h->chain, io);
    std::mt19937 rng(seed);
    for (int batch = 0; batch < 120; batch++) {
      struct Op {
        bool write;
        uint64_t start, n;
        std::string buf;
        Completions done;
      };
      std::vector<Op> ops(1 + rng() % 6);
      std::vector<char> written(cap, 0), read(cap, 0);
      for (size_t i = 0; i < ops.size(); i++) {
        Op &op = ops[i];
        op.start = rng() % cap;
        op.n = 1 + rng() % std::min<uint64_t>(24, cap - op.start);
        op.write = rng() % 2 == 0;
        bool clash = false;
        for (uint64_t s = op.start; s < op.start + op.n; s++) {
          clash = clash || written[s] || (op.write && read[s]);
        }
        if (clash) {
          op.n = 0;
          continue;
        }
        for (uint64_t s = op.start; s < op.start + op.n; s++) (op.write ? written : read)[s] = 1;
        if (op.write) {
          op.buf = Pattern(op.start, op.n, seed * 100000 + batch * 10 + i);
        } else {
          op.buf.assign(op.n * kSector, '\x55');
        }
      }
      for (Op &op : ops) {
        if (op.n == 0) continue;
        DiskLibError r = op.write ? DiskLib_Write(h, op.start, op.n, op.buf.data(),
                                                  &Completions::Fn, &op.done)
                                  : DiskLib_Read(h, op.start, op.n, op.buf.data(),
                                                 &Completions::Fn, &op.done);
        ASSERT_EQ(r, DISKLIB_ASYNC);
      }
      io.CompleteAll();
      for (Op &op : ops) {
        if (op.n == 0) continue;
        ASSERT_EQ(op.done.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS}) << batch;
        if (!op.write) {
          ASSERT_EQ(op.buf, expect_.substr(op.start * kSector, op.n * kSector))
              << batch << ": " << op.start << "+" << op.n;
        }
      }
      for (Op &op : ops) {
        if (op.n != 0 && op.write) expect_.replace(op.start * kSector, op.n * kSector, op.buf);
      }
    }
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    std::string files;
    for (const std::string &e : disk_.extents) files += rvxtest::TempDir::Read(e);
    EXPECT_EQ(files, expect_);
  }
}

// A write to a page that is not cached is still in flight when a read of
// other sectors of that page goes out; the read may reach the disk first.
// The page must not be kept as valid, or the written sectors read stale.
TEST_F(DataCacheTest, APageReadWhileAnUnseenWriteIsInFlightIsNotKept) {
  gDiskLibOptions.dataCacheMaxReadAhead = 0;
  DiskLibHandle *h = OpenFlat({64});
  rvxtest::DeferredIOMgr io(rvxtest::DeferredIOMgr::Order::kNewestFirst);
  chaintest::AdoptAll(h->chain, io);
  std::string data = Pattern(8, 2, 7);
  Completions w, r;
  ASSERT_EQ(DiskLib_Write(h, 8, 2, data.data(), &Completions::Fn, &w), DISKLIB_ASYNC);
  std::string other(4 * kSector, '\0');
  ASSERT_EQ(DiskLib_Read(h, 12, 4, other.data(), &Completions::Fn, &r), DISKLIB_ASYNC);
  io.CompleteAll();  // the read reaches the file before the write
  ASSERT_EQ(w.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
  ASSERT_EQ(r.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
  EXPECT_EQ(other, Pattern(12, 4));
  std::string got;
  ASSERT_EQ(Read(h, 8, 8, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, data + Pattern(10, 6));
}

// A read of sectors that a write in flight covers completes only after the
// write, with the write's data.
TEST_F(DataCacheTest, AReadBehindAWriteInFlightCompletesAfterIt) {
  DiskLibHandle *h = OpenFlat({64});
  std::string got;
  ASSERT_EQ(Read(h, 0, 8, &got), DISKLIB_SUCCESS);  // page 0 valid
  rvxtest::DeferredIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  std::vector<std::string> order;
  struct Tagged {
    std::vector<std::string> *order;
    std::string tag;
    static void Fn(void *d, DiskLibError e) {
      auto *t = static_cast<Tagged *>(d);
      t->order->push_back(t->tag + (e == DISKLIB_SUCCESS ? "" : "!"));
    }
  } tw{&order, "write"}, tr{&order, "read"};
  std::string data = Pattern(2, 2, 9);
  LogCapture log;
  ASSERT_EQ(DiskLib_Write(h, 2, 2, data.data(), &Tagged::Fn, &tw), DISKLIB_ASYNC);
  std::string buf(8 * kSector, '\0');
  ASSERT_EQ(DiskLib_Read(h, 0, 8, buf.data(), &Tagged::Fn, &tr), DISKLIB_ASYNC);
  EXPECT_TRUE(order.empty());  // served from the page, held back
  EXPECT_TRUE(log.Contains("Write active"));
  EXPECT_TRUE(log.Contains(":CHV[ W:2:2 R*:0:8 ]"));
  io.CompleteAll();
  EXPECT_EQ(order, (std::vector<std::string>{"write", "read"}));
  EXPECT_EQ(buf, Pattern(0, 2) + data + Pattern(4, 4));
}

// A write into a page whose read is in flight keeps its data in a bounce;
// whichever reaches the file first, the page ends with the write's data.
TEST_F(DataCacheTest, AWriteIntoABusyPageWinsOverTheReadData) {
  for (auto order : {rvxtest::DeferredIOMgr::Order::kOldestFirst,
                     rvxtest::DeferredIOMgr::Order::kNewestFirst}) {
    gDiskLibOptions.dataCacheMaxReadAhead = 0;
    DiskLibHandle *h = OpenFlat({64});
    rvxtest::DeferredIOMgr io(order);
    chaintest::AdoptAll(h->chain, io);
    std::string buf(8 * kSector, '\0');
    Completions r, w;
    ASSERT_EQ(DiskLib_Read(h, 0, 8, buf.data(), &Completions::Fn, &r), DISKLIB_ASYNC);
    std::string data = Pattern(3, 2, 5);
    ASSERT_EQ(DiskLib_Write(h, 3, 2, data.data(), &Completions::Fn, &w), DISKLIB_ASYNC);
    io.CompleteAll();
    ASSERT_EQ(r.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
    ASSERT_EQ(w.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
    uint64_t reads = io.Counts().reads;
    uint64_t hits = h->dataCache->stats.pageHits;
    std::string got;
    ASSERT_EQ(Read(h, 0, 8, &got), DISKLIB_SUCCESS);
    EXPECT_EQ(got, Pattern(0, 3) + data + Pattern(5, 3));
    EXPECT_EQ(io.Counts().reads, reads);  // from the page
    EXPECT_EQ(h->dataCache->stats.pageHits, hits + 1);
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  }
}

// A failed transfer leaves no page holding what the disk doesn't: after a
// failed read nothing stale is valid; after a failed write the pages that
// took its data are dropped. A page read that fails is not yet the caller's
// failure: the caller's own range is read once more past the cache, and
// only when that fails too does the read fail (once, though it spans a
// failing run and a good one).
TEST_F(DataCacheTest, AFailedTransferLeavesNothingStale) {
  enum class Kind { kReadOnce, kReadAndRetry, kWrite };
  for (Kind kind : {Kind::kReadOnce, Kind::kReadAndRetry, Kind::kWrite}) {
    SCOPED_TRACE(static_cast<int>(kind));
    gDiskLibOptions.dataCacheMaxReadAhead = 0;
    DiskLibHandle *h = OpenFlat({64});
    std::string got;
    // Page 1 is cached: a read of pages 0 to 2 goes out in two runs, and a
    // write of sectors 4 to 11 changes page 1 in place.
    ASSERT_EQ(Read(h, 8, 8, &got), DISKLIB_SUCCESS);
    rvxtest::FailingIOMgr io;
    chaintest::AdoptAll(h->chain, io);
    Completions c;
    std::string buf(24 * kSector, '\0');
    if (kind != Kind::kWrite) {
      io.FailReadAt(1);
      if (kind == Kind::kReadAndRetry) io.FailReadAt(2);
      ASSERT_EQ(DiskLib_Read(h, 0, 24, buf.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
    } else {
      io.FailWriteAt(1);
      buf = Pattern(4, 8, 3);
      ASSERT_EQ(DiskLib_Write(h, 4, 8, buf.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
    }
    ASSERT_EQ(c.calls.size(), 1u);
    if (kind == Kind::kReadOnce) {
      EXPECT_EQ(c.calls[0], DISKLIB_SUCCESS);
      EXPECT_EQ(buf, Pattern(0, 24));
    } else {
      EXPECT_NE(c.calls[0], DISKLIB_SUCCESS);
    }
    ASSERT_EQ(Read(h, 0, 24, &got), DISKLIB_SUCCESS);
    EXPECT_EQ(got, Pattern(0, 24));
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  }
}

// A zero-marked write carries no bytes: the pages it covers are read from
// the disk again, so they show what the layers below made of it.
TEST_F(DataCacheTest, AZeroMarkedWriteLeavesThePagesToTheDisk) {
  DiskLibHandle *h = OpenFlat({64});
  std::string got;
  ASSERT_EQ(Read(h, 0, 16, &got), DISKLIB_SUCCESS);
  IOVEntry mark{kIOVZeroMarkBase, 0};
  IOVector zero{false, 2, 4, 4 * kSector, 1, &mark, nullptr};
  DiskLibError err = DiskLib_ReadWriteV(h, &zero, nullptr, nullptr);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  gDiskLibOptions.dataCacheMaxSize = 0;
  DiskLibHandle *plain = Open(disk_.descriptor);
  std::string disk;
  ASSERT_EQ(Read(plain, 0, 16, &disk), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_Close(plain), DISKLIB_SUCCESS);
  // Same again with the cache, comparing before the close.
  gDiskLibOptions.dataCacheMaxSize = 2048;
  h = Open(disk_.descriptor);
  ASSERT_EQ(Read(h, 0, 16, &got), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_ReadWriteV(h, &zero, nullptr, nullptr), err);
  ASSERT_EQ(Read(h, 0, 16, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, disk);
}

// Two reads wait on one page; the first one's completion closes the disk.
// The second still completes, and closing doesn't hang on it.
TEST_F(DataCacheTest, ACompletionThatClosesTheDiskLetsTheOthersFinish) {
  DiskLibHandle *h = OpenFlat({64});
  rvxtest::DeferredIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  struct Closer {
    DiskLibHandle *h;
    std::vector<DiskLibError> calls;
    DiskLibError closed = DISKLIB_ASYNC;
    static void Fn(void *d, DiskLibError e) {
      auto *c = static_cast<Closer *>(d);
      c->calls.push_back(e);
      c->closed = DiskLib_Close(c->h);
    }
  } closer{h, {}};
  Completions other;
  std::string a(4 * kSector, '\0'), b(4 * kSector, '\0');
  ASSERT_EQ(DiskLib_Read(h, 0, 4, a.data(), &Closer::Fn, &closer), DISKLIB_ASYNC);
  ASSERT_EQ(DiskLib_Read(h, 4, 4, b.data(), &Completions::Fn, &other), DISKLIB_ASYNC);
  io.CompleteAll();
  EXPECT_EQ(closer.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
  EXPECT_EQ(closer.closed, DISKLIB_SUCCESS);
  EXPECT_EQ(other.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
  EXPECT_EQ(a, Pattern(0, 4));
  EXPECT_EQ(b, Pattern(4, 4));
}

TEST_F(DataCacheTest, TheShortLastPageIsNeverKeptSpare) {
  gDiskLibOptions.dataCacheMaxSize = 16;  // two pages
  gDiskLibOptions.dataCacheMaxReadAhead = 0;
  DiskLibHandle *h = OpenFlat({101});     // last page: sectors 96..100
  DataCache *c = h->dataCache;
  std::string got;
  for (int round = 0; round < 3; round++) {
    for (uint64_t s = 0; s < 101; s += 8) {
      uint64_t n = std::min<uint64_t>(8, 101 - s);
      ASSERT_EQ(Read(h, s, n, &got), DISKLIB_SUCCESS);
      ASSERT_EQ(got, Pattern(s, n));
    }
  }
  EXPECT_LE(c->demand.count, 2u);
  EXPECT_FALSE(c->sparePages.empty());
  for (const DataCachePage *p : c->sparePages) {
    EXPECT_EQ(p->size, 8 * kSector);
    EXPECT_FALSE(p->flags & DATACACHE_PAGE_SHORT);
  }
}

// ------------------------------------------------------------ read-ahead

TEST_F(DataCacheTest, SequentialReadsAreReadAheadAndServedFromThePages) {
  DiskLibHandle *h = OpenFlat({8192});
  rvxtest::CountingIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  std::string got;
  for (uint64_t s = 0; s < 4096; s += 64) {
    ASSERT_EQ(Read(h, s, 64, &got), DISKLIB_SUCCESS);
    ASSERT_EQ(got, Pattern(s, 64));
  }
  const DataCacheStats &st = h->dataCache->stats;
  EXPECT_GT(st.readAheadIos, 0u);
  EXPECT_GT(st.pageHits, 400u);  // most of the stream was read ahead
  // Fewer, larger transfers than reads: 64 reads of 64 sectors.
  EXPECT_LT(st.demandIos, 8u);
  for (const rvxtest::TestIOMgrTransfer &t : io.Transfers()) {
    EXPECT_LE(t.length, 128u * kSector);  // at most shortRun pages
  }
  // No sector was read twice: what the disk gave is the stream and at most
  // one window beyond it.
  EXPECT_LE(io.Counts().bytesRead, (4096u + 512u) * kSector);
  // Read again: nothing reaches the disk.
  uint64_t reads = io.Counts().reads;
  ASSERT_EQ(Read(h, 4032, 64, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(io.Counts().reads, reads);

  // Without read-ahead every read goes to the disk.
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  gDiskLibOptions.dataCacheMaxReadAhead = 0;
  h = Open(disk_.descriptor);
  for (uint64_t s = 0; s < 1024; s += 64) ASSERT_EQ(Read(h, s, 64, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(h->dataCache->stats.demandIos, 16u);
  EXPECT_EQ(h->dataCache->stats.readAheadIos, 0u);
}

TEST_F(DataCacheTest, TheWindowGrowsWithAStreamOfReads) {
  DiskLibHandle *h = OpenFlat({8192});
  DataCache *c = h->dataCache;
  std::string got;
  std::vector<uint64_t> windows;
  for (uint64_t s = 0; s < 6 * 64; s += 64) {
    ASSERT_EQ(Read(h, s, 64, &got), DISKLIB_SUCCESS);
    windows.push_back(c->ra.window);
  }
  EXPECT_EQ(windows, (std::vector<uint64_t>{0, 1, 8, 16, 32, 64}));
  // A read inside the previous one queues nothing and changes nothing.
  uint64_t queued = c->stats.readAheadPages;
  ASSERT_EQ(Read(h, 5 * 64 + 8, 16, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(c->stats.readAheadPages, queued);
  EXPECT_EQ(c->ra.window, 64u);
}

TEST_F(DataCacheTest, AJumpResetsTheWindowAndDropsQueuedPagesOutsideIt) {
  gDiskLibOptions.dataCacheMaxReadAheadIos = 1;
  DiskLibHandle *h = OpenFlat({16384});
  DataCache *c = h->dataCache;
  rvxtest::DeferredIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  std::string buf(64 * kSector, '\0');
  for (uint64_t s = 0; s < 6 * 64; s += 64) {
    Completions done;
    ASSERT_EQ(DiskLib_Read(h, s, 64, buf.data(), &Completions::Fn, &done), DISKLIB_ASYNC);
    // Complete the demand reads; the one read-ahead I/O allowed stays out,
    // so the rest of the read-ahead stays queued.
    while (done.calls.empty()) ASSERT_TRUE(io.CompleteOne());
  }
  ASSERT_EQ(c->ra.window, 64u);
  ASSERT_FALSE(c->queue.empty());
  Completions done;
  const uint64_t far = 10000;  // page 1250
  ASSERT_EQ(DiskLib_Read(h, far, 64, buf.data(), &Completions::Fn, &done), DISKLIB_ASYNC);
  EXPECT_EQ(c->ra.window, c->ra.minWindow);
  EXPECT_EQ(c->ra.windowStart, far / 8 + 8);
  for (const auto &[number, page] : c->queue) {
    EXPECT_GE(number, far / 8);
    EXPECT_LT(number, far / 8 + 8 + c->ra.maxWindow);
  }
  io.CompleteAll();
  EXPECT_EQ(done.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
  EXPECT_EQ(buf, Pattern(far, 64));
}

TEST_F(DataCacheTest, SmallReadsLowerTheCapsAndALargeOneRestoresThem) {
  DiskLibHandle *h = OpenFlat({8192});
  DataCache *c = h->dataCache;
  std::string got;
  ASSERT_EQ(Read(h, 0, 64, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(c->ra.windowCap, 64u);
  for (uint64_t s = 64; s < 64 + 8 * 10; s += 8) ASSERT_EQ(Read(h, s, 8, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(c->ra.windowCap, 16u);  // 16 x 8 sectors
  EXPECT_EQ(c->ra.shortRun, 8u);
  EXPECT_LE(c->ra.window, 16u);
  ASSERT_EQ(Read(h, 144, 128, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(c->ra.windowCap, 64u);
  EXPECT_EQ(c->ra.shortRun, 16u);
  EXPECT_EQ(c->ra.raLimit >= c->ra.raInitial, true);
}

TEST_F(DataCacheTest, ReadAheadStopsAtTheEndOfTheDisk) {
  DiskLibHandle *h = OpenFlat({1024});  // 128 pages
  DataCache *c = h->dataCache;
  std::string got;
  for (uint64_t s = 0; s < 1024; s += 64) {
    ASSERT_EQ(Read(h, s, 64, &got), DISKLIB_SUCCESS);
    ASSERT_EQ(got, Pattern(s, 64));
    EXPECT_LE(c->ra.windowEnd, c->capacityPages);
    for (const auto &[number, page] : c->queue) EXPECT_LT(number, c->capacityPages);
  }
  // The last read queued nothing: there is nothing left.
  uint64_t queued = c->stats.readAheadPages;
  ASSERT_EQ(Read(h, 1024 - 8, 8, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(c->stats.readAheadPages, queued);
}

TEST_F(DataCacheTest, CloseWaitsForReadAheadInFlight) {
  DiskLibHandle *h = OpenFlat({4096});
  rvxtest::DeferredIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  std::string buf(64 * kSector, '\0');
  for (uint64_t s = 0; s < 256; s += 64) {
    Completions done;
    ASSERT_EQ(DiskLib_Read(h, s, 64, buf.data(), &Completions::Fn, &done), DISKLIB_ASYNC);
    while (done.calls.empty()) ASSERT_TRUE(io.CompleteOne());
  }
  ASSERT_GT(h->dataCache->ra.inFlight, 0u);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  EXPECT_EQ(io.Pending(), 0u);
}

// Queued read-ahead is cut into runs of at most shortRun pages that never
// cross a grain, at most maxReadAheadIos of them, and at most maxSplitRuns
// cuts at a size or grain limit.
TEST_F(DataCacheTest, QueuedPagesAreCutIntoRunsAtGrainsAndSizes) {
  struct Case {
    uint32_t maxIos;
    uint32_t maxSplits;
    uint64_t grainPages;
    std::vector<size_t> runs;  // lengths
  } cases[] = {
      {4, 0, 0, {16, 16, 8}},      // 40 pages from 100: shortRun 16
      {4, 0, 12, {8, 12, 12, 8}},  // grain edges at 108, 120, 132
      {2, 0, 0, {16, 16}},         // two I/Os at most
      {4, 1, 0, {16, 16}},         // one cut, then the walk ends
  };
  for (const Case &k : cases) {
    gDiskLibOptions.dataCacheMaxReadAheadIos = k.maxIos;
    gDiskLibOptions.dataCacheMaxSplitRuns = k.maxSplits;
    DiskLibHandle *h = OpenFlat({4096});
    DataCache *c = h->dataCache;
    c->grainPages = k.grainPages;
    DataCacheQueueReadAhead(c, 99, 40);
    ASSERT_EQ(c->queue.size(), 40u);
    auto runs = DataCacheBuildQueuedRuns(c);
    std::vector<size_t> lengths;
    uint64_t next = 100;
    for (const auto &run : runs) {
      lengths.push_back(run.size());
      for (DataCachePage *p : run) {
        EXPECT_EQ(p->number, next++);
        EXPECT_EQ(p->flags & (DATACACHE_PAGE_BUSY | DATACACHE_PAGE_QUEUED), DATACACHE_PAGE_BUSY);
      }
    }
    EXPECT_EQ(lengths, k.runs) << k.maxIos << " " << k.maxSplits << " " << k.grainPages;
    EXPECT_EQ(c->queue.size(), 40u - (next - 100));
    // Taken pages are the caller's to read; here they are simply dropped.
    for (const auto &run : runs) {
      for (DataCachePage *p : run) {
        p->flags &= ~DATACACHE_PAGE_BUSY;
        DataCachePageRelease(c, p);
      }
    }
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  }
}

// ------------------------------------------------------------------ dump

TEST(DataCacheDumpTest, OnePageWithItsRequestsAndLongListsWrap) {
  LogCapture log;
  DataCachePage page{};
  page.number = 5;
  page.flags = DATACACHE_PAGE_DEMAND | DATACACHE_PAGE_HASHED | DATACACHE_PAGE_VALID;
  DataCacheDump(12, "label", "/d/a.vmdk", &page, nullptr);
  EXPECT_TRUE(log.Contains("DISKLIB-CACHE :12: label: /d/a.vmdk: 5:CHV[ ]")) << log.Count();

  // 600 requests do not fit one line: the rest goes on lines that start
  // with four spaces, none longer than the logger carries.
  std::vector<DataCacheRequest> requests(600);
  for (size_t i = 0; i < requests.size(); i++) {
    requests[i].write = i % 2 == 1;
    requests[i].start = 1000000 + i;
    requests[i].sectors = 8;
    page.waiters.push_back(&requests[i]);
  }
  log.Clear();
  DataCacheDump(7, "many", nullptr, &page, &requests[599]);
  std::vector<rvxtest::LogLine> lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  std::string all;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &t = lines[i].text;
    EXPECT_LT(t.size(), static_cast<size_t>(kLogBufferSize));  // nothing cut off
    ASSERT_EQ(t.rfind("DISKLIB-CACHE :", 0), 0u);
    if (i > 0) {
      EXPECT_EQ(t.substr(15, 4), "    ");
    }
    all += t;
  }
  EXPECT_NE(all.find(" R:1000000:8"), std::string::npos);
  EXPECT_NE(all.find(" W*:1000599:8"), std::string::npos);
  EXPECT_NE(lines.back().text.find(" ]"), std::string::npos);
}

}  // namespace
