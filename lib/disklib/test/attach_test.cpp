// Attaching an open parent disk below an open child, and combining links
// of an open disk, through the frame: which handle survives with which data
// cache, what a refused attach leaves usable, the space a combine asks for
// and the data it leaves in the end link.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/disklib/dataCache.h"
#include "lib/disklib/diskLibCheck.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"

namespace {

using rvxtest::LogCapture;

constexpr uint64_t kCapacity = 8192;

class AttachTest : public chaintest::StartedLibrary {
 protected:
  // A monolithic sparse base with 'b' over sectors 0..255, and a child made
  // over it with 'c' over sectors 128..383 (when writeChild).
  void MakePair(bool writeChild) {
    base_ = dir_.File("base.vmdk");
    child_ = dir_.File("child.vmdk");
    std::filesystem::remove(base_);
    std::filesystem::remove(child_);
    DiskLibCreateParams p{};
    p.adapterType = DISK_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.fileName = base_.c_str();
    p.capacity = kCapacity;
    p.grainSize = 128;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
    DiskLibHandle *b = Open(base_);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Write(b, 0, std::string(256 * 512, 'b')), DISKLIB_SUCCESS);
    DiskLibCreateParams c{};
    c.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    c.fileName = child_.c_str();
    ASSERT_EQ(DiskLib_CreateChild(b, &c), DISKLIB_SUCCESS);
    ASSERT_EQ(DiskLib_Close(b), DISKLIB_SUCCESS);
    if (writeChild) {
      DiskLibHandle *h = Open(child_);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(Write(h, 128, std::string(256 * 512, 'c')), DISKLIB_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    }
  }

  // Opens child alone and base as a disk of its own, each with a data
  // cache of the given size (0: none), both writable.
  void OpenPair(uint64_t childCache, uint64_t baseCache) {
    gDiskLibOptions.dataCacheMaxReadAhead = 512;
    gDiskLibOptions.dataCacheMaxSize = childCache;
    child = Open(child_);
    gDiskLibOptions.dataCacheMaxSize = baseCache;
    parent = Open(base_);
    gDiskLibOptions.dataCacheMaxSize = 0;
    ASSERT_NE(child, nullptr);
    ASSERT_NE(parent, nullptr);
  }

  // A new pair, the base attached below the child: child serves both.
  void AttachedPair(bool writeChild) {
    MakePair(writeChild);
    OpenPair(0, 0);
    ASSERT_EQ(DiskLib_Attach(parent, child), DISKLIB_SUCCESS);
  }

  std::string Sectors(DiskLibHandle *h, uint64_t start, uint64_t n) {
    std::string data;
    EXPECT_EQ(Read(h, start, n, &data), DISKLIB_SUCCESS);
    return data;
  }

  // 'c' over 128..383, 'b' below it, zeros above.
  void ExpectMerged(DiskLibHandle *h) {
    EXPECT_EQ(Sectors(h, 0, 128), std::string(128 * 512, 'b'));
    EXPECT_EQ(Sectors(h, 128, 256), std::string(256 * 512, 'c'));
    EXPECT_EQ(Sectors(h, 384, 128), std::string(128 * 512, '\0'));
  }

  std::string base_;
  std::string child_;
  DiskLibHandle *child = nullptr;
  DiskLibHandle *parent = nullptr;
};

// ------------------------------------------------------------------ attach

TEST_F(AttachTest, TheChildServesBothAndKeepsTheCacheItHadOrTakesTheParents) {
  struct Case {
    uint64_t childCache, baseCache, expected;
  } cases[] = {{0, 0, 0}, {2048, 0, 2048}, {0, 4096, 4096}, {2048, 4096, 2048}};
  MakePair(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.childCache << "/" << c.baseCache);
    OpenPair(c.childCache, c.baseCache);
    // Alone, the child can't read where only its parent could answer.
    std::string alone;
    EXPECT_EQ(Read(child, 0, 1, &alone), DISKLIB_PARTIALCHAIN);
    ASSERT_EQ(DiskLib_Attach(parent, child), DISKLIB_SUCCESS);
    EXPECT_FALSE(DiskLib_IsOpenHandle(parent));
    EXPECT_EQ(DiskLib_Close(parent), DISKLIB_INVAL);
    if (c.expected == 0) {
      EXPECT_EQ(child->dataCache, nullptr);
    } else {
      ASSERT_NE(child->dataCache, nullptr);
      EXPECT_EQ(child->dataCache->params.maxCacheSize, c.expected);
    }
    ExpectMerged(child);
    ASSERT_EQ(Write(child, 0, std::string(512, 'w')), DISKLIB_SUCCESS);
    EXPECT_EQ(Sectors(child, 0, 1), std::string(512, 'w'));
    EXPECT_EQ(DiskLib_Close(child), DISKLIB_SUCCESS);
    // The write went to the child; undo it for the next case.
    DiskLibHandle *h = Open(child_, DISKLIB_OPEN_PARENTS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Sectors(h, 0, 1), std::string(512, 'w'));
    EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    MakePair(true);
  }
}

// The refused attach leaves both disks as they were: open, usable, with
// their caches, and closable (the parent is back on the open-handle list).
TEST_F(AttachTest, TwoRootDisksAreRefusedAndBothStayUsable) {
  rvxtest::FlatDisk a = rvxtest::MakeFlatDisk(dir_, "a", {64}, 1);
  rvxtest::FlatDisk b = rvxtest::MakeFlatDisk(dir_, "b", {64}, 2);
  gDiskLibOptions.dataCacheMaxSize = 2048;
  gDiskLibOptions.dataCacheMaxReadAhead = 512;
  DiskLibHandle *pa = Open(a.descriptor);
  gDiskLibOptions.dataCacheMaxSize = 0;
  DiskLibHandle *pb = Open(b.descriptor);
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  LogCapture log;
  EXPECT_EQ(DiskLib_Attach(pa, pb), DISKLIB_CID_MISMATCH);
  EXPECT_TRUE(log.Contains("can't attach 2 root links"));
  EXPECT_TRUE(log.Contains("Failed to attach"));
  EXPECT_TRUE(log.Contains("Chain->attach failed"));
  EXPECT_TRUE(DiskLib_IsOpenHandle(pa));
  ASSERT_NE(pa->dataCache, nullptr);
  EXPECT_EQ(pa->dataCache->params.maxCacheSize, 2048u);
  EXPECT_EQ(pb->dataCache, nullptr);
  EXPECT_EQ(Sectors(pa, 3, 2), chaintest::Pattern(3, 2, 1));
  EXPECT_EQ(Sectors(pb, 3, 2), chaintest::Pattern(3, 2, 2));
  EXPECT_EQ(DiskLib_Close(pa), DISKLIB_SUCCESS);
  EXPECT_EQ(DiskLib_Close(pb), DISKLIB_SUCCESS);
}

TEST_F(AttachTest, HandlesThatAreNotOpenAreRefused) {
  rvxtest::FlatDisk a = rvxtest::MakeFlatDisk(dir_, "a", {64});
  DiskLibHandle *h = Open(a.descriptor);
  ASSERT_NE(h, nullptr);
  LogCapture log;
  DiskLibHandle *stranger = reinterpret_cast<DiskLibHandle *>(&log);
  EXPECT_EQ(DiskLib_Attach(stranger, h), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_Attach(h, nullptr), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_Attach(h, h), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("One of the handles passed in is invalid"));
  EXPECT_EQ(Sectors(h, 0, 1), chaintest::Pattern(0, 1));
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

TEST_F(AttachTest, AttachAndCombineNeedTheLibrary) {
  DiskLib_Exit();
  EXPECT_EQ(DiskLib_Attach(nullptr, nullptr), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_Combine(nullptr, 0, 2, nullptr, nullptr, nullptr, nullptr), DISKLIB_NOINIT);
  ASSERT_TRUE(DiskLib_Init());
}

// ------------------------------------------------------------------ combine

// Without a completion the call waits; with one, the result reaches it
// exactly once. Either way the base alone holds the merged data after.
TEST_F(AttachTest, CombineFoldsTheChildIntoItsParent) {
  struct Seen {
    int calls = 0;
    DiskLibError error = DISKLIB_ASYNC;
  };
  auto done = [](void *data, DiskLibError error) {
    auto *s = static_cast<Seen *>(data);
    s->calls++;
    s->error = error;
  };
  for (bool withCompletion : {false, true}) {
    SCOPED_TRACE(withCompletion ? "completion" : "waiting");
    AttachedPair(true);
    LogCapture log;
    Seen seen;
    DiskLibError err = DiskLib_Combine(child, 0, 2, nullptr, nullptr,
                                       withCompletion ? +done : nullptr, &seen);
    if (withCompletion) {
      EXPECT_TRUE(err == DISKLIB_ASYNC || err == DISKLIB_SUCCESS) << err;
      ASSERT_EQ(DiskLib_WaitIo(child), DISKLIB_SUCCESS);
      EXPECT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.error, DISKLIB_SUCCESS);
    } else {
      EXPECT_EQ(err, DISKLIB_SUCCESS);
      EXPECT_EQ(seen.calls, 0);
    }
    EXPECT_TRUE(log.Contains("Combine 2 links at offset 0 in chain"));
    ExpectMerged(child);
    EXPECT_EQ(DiskLib_Close(child), DISKLIB_SUCCESS);
    DiskLibHandle *b = Open(base_);
    ASSERT_NE(b, nullptr);
    ExpectMerged(b);
    EXPECT_EQ(DiskLib_Close(b), DISKLIB_SUCCESS);
  }
}

TEST_F(AttachTest, CombineRefusesRangesOfOneLinkAndHandlesNotOpen) {
  AttachedPair(false);
  LogCapture log;
  EXPECT_EQ(DiskLib_Combine(child, 0, 1, nullptr, nullptr, nullptr, nullptr), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_Combine(child, 0, 0, nullptr, nullptr, nullptr, nullptr), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_Combine(child, 1, 2, nullptr, nullptr, nullptr, nullptr), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_Combine(parent, 0, 2, nullptr, nullptr, nullptr, nullptr), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("Failed to combine : "));
  EXPECT_EQ(DiskLib_Close(child), DISKLIB_SUCCESS);
}

// The need rides above the code byte in 64 KB units, rounded up; nothing is
// written when the volume can't hold it.
TEST_F(AttachTest, ACombineThatNeedsMoreThanTheFreeSpaceAnswersNoSpace) {
  struct Case {
    uint64_t reserveSectors;
    uint32_t units;
  } cases[] = {{128, 1}, {129, 2}, {1, 1}, {1024, 8}};
  MakePair(false);
  std::string before = rvxtest::TempDir::Read(base_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reserveSectors);
    OpenPair(0, 0);
    ASSERT_EQ(DiskLib_Attach(parent, child), DISKLIB_SUCCESS);
    gDiskLibOptions.freeSpaceReserve = c.reserveSectors;
    uint64_t need = 0;
    ASSERT_EQ(DiskLib_SpaceForCombine(child, 0, 2, &need), DISKLIB_SUCCESS);
    EXPECT_EQ(need, c.reserveSectors * 512);  // the child holds no grain
    rvxtest::FaultyIO io;
    io.SetFreeSpace(need - 1);
    LogCapture log;
    DiskLibError err = DiskLib_Combine(child, 0, 2, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_NOSPACE);
    EXPECT_EQ(err >> 8, c.units);
    EXPECT_TRUE(log.Contains("Insufficient space for combine. Have " + std::to_string(need - 1) +
                             " bytes, need " + std::to_string(need) + " bytes."));
    EXPECT_EQ(DiskLib_Close(child), DISKLIB_SUCCESS);
  }
  EXPECT_EQ(rvxtest::TempDir::Read(base_), before);
}

// A combine that can't learn the free space writes nothing and says so
// instead of answering success.
TEST_F(AttachTest, ACombineThatCantReadTheFreeSpaceFailsAndWritesNothing) {
  MakePair(true);
  std::string before = rvxtest::TempDir::Read(base_);
  OpenPair(0, 0);
  ASSERT_EQ(DiskLib_Attach(parent, child), DISKLIB_SUCCESS);
  rvxtest::FaultyIO io;
  io.SetFreeSpace(UINT64_MAX);
  LogCapture log;
  DiskLibError err = DiskLib_Combine(child, 0, 2, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(DiskLib_IsFailure(err));
  EXPECT_TRUE(log.Contains("Combine: Could not get free space on disk."));
  EXPECT_EQ(DiskLib_Close(child), DISKLIB_SUCCESS);
  EXPECT_EQ(rvxtest::TempDir::Read(base_), before);
}

TEST_F(AttachTest, CombiningOntoAFlatLinkNeedsNoSpace) {
  rvxtest::FlatDisk base = rvxtest::MakeFlatDisk(dir_, "fbase", {kCapacity});
  DiskLibHandle *b = Open(base.descriptor);
  ASSERT_NE(b, nullptr);
  DiskLibCreateParams c{};
  c.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
  std::string childPath = dir_.File("fchild.vmdk");
  c.fileName = childPath.c_str();
  ASSERT_EQ(DiskLib_CreateChild(b, &c), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_Close(b), DISKLIB_SUCCESS);
  DiskLibHandle *h = Open(childPath, DISKLIB_OPEN_PARENTS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Write(h, 10, std::string(4 * 512, 'z')), DISKLIB_SUCCESS);
  gDiskLibOptions.freeSpaceReserve = 100;
  uint64_t need = 1;
  EXPECT_EQ(DiskLib_SpaceForCombine(h, 0, 2, &need), DISKLIB_SUCCESS);
  EXPECT_EQ(need, 0u);
  EXPECT_EQ(DiskLib_SpaceForCombine(h, 0, 2, nullptr), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_SpaceForCombine(h, 2, 1, &need), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

}  // namespace
