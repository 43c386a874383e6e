// Block-list disks opened through the disk library against a stand-in
// block-list helper and stand-in SCSI adapters whose LUNs are files.

#include "lib/disklib/blklstExtent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "os/alertTimer.h"
#include "os/clock.h"
#include "os/error.h"
#include "test/support/diskfixture.h"
#include "test/support/fakeFetchling.h"
#include "test/support/fakeScsiHost.h"
#include "test/support/logcapture.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using rvxtest::FakeMapRange;
using rvxtest::FakeMapText;

// Map ranges are given in bytes, so an offset of 2 * kMiB into LUN A is sector 4096 of the lun0
// file.
constexpr uint64_t kMiB = 1048576;

// LUNs are read unbuffered, into sector-aligned memory as hosts give it.
struct AlignedBuffer {
  // aligned_alloc needs a size that is a multiple of the alignment, so the request is rounded up
  // to whole 4096-byte pages (512 bytes allocates 4096). Only the first size bytes are filled, and
  // length keeps the size that was asked for.
  explicit AlignedBuffer(size_t size, char fill = 0)
      : bytes(static_cast<char *>(aligned_alloc(4096, (size + 4095) / 4096 * 4096))), length(size) {
    memset(bytes, fill, size);
  }
  // The buffer owns its memory and hands it back to free when it goes out of scope.
  ~AlignedBuffer() { free(bytes); }
  char *data() { return bytes; }
  char *bytes;
  size_t length;
};
// The map is served under this path, which is also the path part of kName.
constexpr char kDiskPath[] = "vm/disk.vmdk";
// The name follows the path@server?user/password form that the Split test parses. Two tests check
// that the password text never shows up in the log.
const std::string kName = "blklst://vm/disk.vmdk@array1?admin/s3cret";

// A clock that moves only when the test says.
uint64_t gNowMs = 0;
// At 1000 ticks per second, one unit of gNowMs is one millisecond, so the lease test can advance
// time in milliseconds.
bool FakeFrequency(uint64_t *f) {
  *f = 1000;
  return true;
}
// The counter reads gNowMs directly, so time moves only when a test adds to it.
bool FakeCounter(uint64_t *t) {
  *t = gNowMs;
  return true;
}

// The fixture sets up a fake clock, two LUN files written as flat extents, a fake SCSI host that
// names them as NAA disks, and a three-range block-list map that the fake helper serves.
class BlklstDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter hooks go in before DiskLib_Init and come out only after DiskLib_Exit in
    // TearDown, so the library's lease timer counts on gNowMs for the whole test.
    clock_.emplace(plat::CounterHooks{&FakeFrequency, &FakeCounter});
    gNowMs = 1000000;
    ASSERT_TRUE(DiskLib_Init());
    // The options are saved after Init, so TearDown restores what Init set and also undoes the
    // cache change below.
    savedOptions_ = gDiskLibOptions;
    // Every read reaches the extent, as the library's interface sets it.
    gDiskLibOptions.dataCacheMaxSize = 0;
    // lun0 holds 8192 sectors written with pattern seed 1. The map reads only its upper half, from
    // sector 4096 on.
    lun0_ = rvxtest::WriteFlatExtentFile(dir_, "lun0", 8192, 0, 1);  // 4 MiB
    lun1_ = rvxtest::WriteFlatExtentFile(dir_, "lun1", 4096, 0, 2);  // 2 MiB
    // AddNaaDisk returns the id that the map ranges name. The drive numbers 71 and 72 match the
    // environment variables that BLKLST_DRIVES sets.
    idA_ = scsi_.AddNaaDisk("\\\\.\\PhysicalDrive71", 0, {0x60, 0x0a, 0, 1});
    idB_ = scsi_.AddNaaDisk("\\\\.\\PhysicalDrive72", 1, {0x60, 0x0a, 0, 2});
    // sectors 0-2047 on LUN A from 2 MiB on, 2048-4095 no storage,
    // 4096-6143 on LUN B from 0.
    ranges_ = {{0, kMiB, idA_, 0, 2 * kMiB},
               {kMiB, kMiB, "<ZERO>", 0, 0},
               {2 * kMiB, kMiB, idB_, 1, 0}};
    SetMap(ranges_);
  }
  void TearDown() override {
    // Tests that close the disk themselves reset h_ to null, so it is closed here only when a test
    // left it open.
    if (h_ != nullptr) DiskLib_Close(h_);
    gDiskLibOptions = savedOptions_;
    DiskLib_Exit();
    clock_.reset();
  }
  DiskLibOptions savedOptions_{};
  // The default size of 3 MiB is 6144 sectors, which the three 1 MiB ranges cover exactly. The CID
  // and adapter type properties are the ones the read test checks through GetInfo and DBGet.
  void SetMap(const std::vector<FakeMapRange> &ranges, uint64_t size = 3 * kMiB) {
    fetchling_.SetMap(kDiskPath, FakeMapText(kDiskPath, size, ranges,
                                             {{"CID", "1a2b3c4d"},
                                              {"ddb.adapterType", "lsilogic"},
                                              {"ddb.virtualHWVersion", "4"}}));
  }
  // What disk sector s must read as.
  std::string Expected(uint64_t s) {
    // For example, sector 100 reads lun0 sector 4196 with seed 1, sector 3000 reads zeros, and
    // sector 5000 reads lun1 sector 904 with seed 2.
    if (s < 2048) return rvxtest::SectorPattern(4096 + s, 1);
    if (s < 4096) return std::string(512, '\0');
    return rvxtest::SectorPattern(s - 4096, 2);
  }
  // Read-only is the default because an open without that flag fails, as the first OpenFailures
  // case shows.
  DiskLibError Open(DiskLibOpenFlags flags = DISKLIB_OPEN_READ_ONLY) {
    return DiskLib_Open(kName.c_str(), flags, nullptr, &h_);
  }

  rvxtest::TempDir dir_;
  rvxtest::FakeFetchling fetchling_;
  rvxtest::FakeScsiHost scsi_;
  std::string lun0_, lun1_, idA_, idB_;
  std::vector<FakeMapRange> ranges_;
  DiskLibHandle *h_ = nullptr;
  std::optional<rvxtest::ScopedClock> clock_;
};

// The environment must name the LUN files; they exist only after SetUp
// made them, so each test sets the drives itself.
#define BLKLST_DRIVES()                                              \
  rvxtest::ScopedEnv drive71("RVX_PHYSICAL_DRIVE_71", lun0_.c_str()); \
  rvxtest::ScopedEnv drive72("RVX_PHYSICAL_DRIVE_72", lun1_.c_str())

TEST_F(BlklstDisk, ReadsEachRangeFromItsLun) {
  BLKLST_DRIVES();
  rvxtest::LogCapture log;
  ASSERT_EQ(Open(), DISKLIB_SUCCESS);
  EXPECT_FALSE(log.Contains("s3cret"));
  // The buffer covers all 6144 sectors of the disk, so every range is read in one request.
  AlignedBuffer buffer(6144 * 512);
  ASSERT_EQ(DiskLib_Read(h_, 0, 6144, buffer.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  for (uint64_t s = 0; s < 6144; s += 1) {
    ASSERT_EQ(std::string(buffer.data() + s * 512, 512), Expected(s)) << "sector " << s;
  }
  // A request across two ranges is cut at the boundary.
  AlignedBuffer cross(16 * 512, 'x');
  // Sectors 4090..4105 cross from the no-storage range, which ends at 4095, into LUN B, which
  // starts at 4096.
  ASSERT_EQ(DiskLib_Read(h_, 4090, 16, cross.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  for (uint64_t i = 0; i < 16; i++) {
    EXPECT_EQ(std::string(cross.data() + i * 512, 512), Expected(4090 + i)) << i;
  }
  // The disk is read-only: nothing reaches a LUN.
  AlignedBuffer data(512, 'w');
  // The write is refused, and the first map sector on LUN A (byte 2 MiB of lun0) still holds its
  // original pattern.
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Write(h_, 0, 1, data.data(), nullptr, nullptr)), DISKLIB_RDONLY);
  EXPECT_EQ(rvxtest::TempDir::Read(lun0_).substr(2 * kMiB, 512), rvxtest::SectorPattern(4096, 1));
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h_, &info), DISKLIB_SUCCESS);
  // The capacity is 6144 sectors, the 3 MiB map size divided by 512.
  EXPECT_EQ(info->capacity, 6144u);
  EXPECT_EQ(info->CID, 0x1a2b3c4du);
  DiskLib_FreeInfo(info);
  char *value = nullptr;
  ASSERT_EQ(DiskLib_DBGet(h_, "adapterType", &value), DISKLIB_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "lsilogic");
  free(value);
  EXPECT_EQ(DiskLib_Close(h_), DISKLIB_SUCCESS);
  h_ = nullptr;
  // Each open (the facts probe and the disk) gave its lease back.
  EXPECT_EQ(fetchling_.CountCalls("GetBlockList"), 2);
  EXPECT_EQ(fetchling_.CountCalls("Release"), 2);
}

TEST_F(BlklstDisk, OpenFailures) {
  BLKLST_DRIVES();
  struct Case {
    const char *what;
    std::vector<FakeMapRange> ranges;
    DiskLibOpenFlags flags;
    uint32_t code;
    const char *logged;
  };
  const Case cases[] = {
      {"not read-only", ranges_, 0, BLOCKLIST_LUN_OPEN, "failed with error 3330"},
      {"LUN not on this host",
       {{0, 3 * kMiB, "NAA:ffff", 0, 0}}, DISKLIB_OPEN_READ_ONLY, BLOCKLIST_LUN_OPEN,
       "failed with error 5634"},
      {"range past the LUN's end",
       {{0, 3 * kMiB, idB_, 1, 0}}, DISKLIB_OPEN_READ_ONLY, BLOCKLIST_LUN_OPEN,
       "its block list reaches"},
      {"range not whole sectors",
       {{0, 1000, idA_, 0, 0}, {1000, 3 * kMiB - 1000, "<ZERO>", 0, 0}}, DISKLIB_OPEN_READ_ONLY,
       BLOCKLIST_BADREPLY, "not in whole sectors"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetMap(c.ranges);
    rvxtest::LogCapture log;
    int gets = fetchling_.CountCalls("GetBlockList");
    int releases = fetchling_.CountCalls("Release");
    DiskLibError err = Open(c.flags);
    EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_BLKLST);
    // The error's high bits carry the block-list code above the disk library's code byte.
    EXPECT_EQ(err >> 8, c.code);
    EXPECT_EQ(h_, nullptr);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_FALSE(log.Contains("s3cret"));
    // No lease is left held: each map fetched was given back.
    EXPECT_GE(fetchling_.CountCalls("GetBlockList") - gets, 1);
    EXPECT_EQ(fetchling_.CountCalls("Release") - releases,
              fetchling_.CountCalls("GetBlockList") - gets);
  }
}

TEST_F(BlklstDisk, LeaseIsRenewedEveryPeriodUntilItFails) {
  BLKLST_DRIVES();
  ASSERT_EQ(Open(), DISKLIB_SUCCESS);
  // Due at once, then every 150 s, and only while the thread waits alertably.
  EXPECT_EQ(fetchling_.CountCalls("Renew"), 0);
  // A wait returns 1 and the Renew count rises when the renewal timer was due, and returns 0 when
  // it was not.
  EXPECT_EQ(plat::AlertableWait(0), 1u);
  EXPECT_EQ(fetchling_.CountCalls("Renew"), 1);
  // At 149999 ms the wait is one millisecond short of the 150000 ms period, so nothing fires until
  // one more millisecond is added.
  gNowMs += 149999;
  EXPECT_EQ(plat::AlertableWait(0), 0u);
  gNowMs += 1;
  EXPECT_EQ(plat::AlertableWait(0), 1u);
  EXPECT_EQ(fetchling_.CountCalls("Renew"), 2);
  AlignedBuffer buffer(512);
  EXPECT_EQ(DiskLib_Read(h_, 0, 1, buffer.data(), nullptr, nullptr), DISKLIB_SUCCESS);

  // The server says the lease is gone: every later request fails with it.
  fetchling_.SetRenewResult(BLOCKLIST_LEASE_EXPIRED);
  // Once the renewal has returned the expired result, the next read fails with DISKLIB_BLKLST and
  // carries that code in its high bits.
  gNowMs += 150000;
  EXPECT_EQ(plat::AlertableWait(0), 1u);
  DiskLibError err = DiskLib_Read(h_, 0, 1, buffer.data(), nullptr, nullptr);
  EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_BLKLST);
  EXPECT_EQ(err >> 8, static_cast<uint32_t>(BLOCKLIST_LEASE_EXPIRED));
  EXPECT_STREQ(BlklstExtent_ErrorString(err >> 8), "Block list lease expired already");

  EXPECT_EQ(DiskLib_Close(h_), DISKLIB_SUCCESS);
  h_ = nullptr;
  // Closed: the timer is gone with the disk.
  gNowMs += 150000;
  EXPECT_EQ(plat::AlertableWait(0), 0u);
}

TEST_F(BlklstDisk, TimerThatCannotStartFailsTheOpenAndReleasesTheLease) {
  BLKLST_DRIVES();
  int releases = fetchling_.CountCalls("Release");
  Extent *extent = nullptr;
  // Timer creation is forced to fail, so the direct open must return a failure, leave extent null
  // and release its lease exactly once.
  plat::SetAlertTimerFailureForTest(plat::kErrNotEnoughMemory);
  DiskLibError err = kBlklstExtentOps.open(DISKLIB_OPEN_READ_ONLY, EXTENT_ACCESS_RW, kName.c_str(),
                                           "", 0, 0, nullptr, &extent);
  EXPECT_TRUE(DiskLib_IsFailure(err));
  EXPECT_EQ(extent, nullptr);
  EXPECT_EQ(fetchling_.CountCalls("Release") - releases, 1);
}

TEST_F(BlklstDisk, GeometryWithoutPropertiesComesFromTheCapacity) {
  BLKLST_DRIVES();
  // 1048576 blocks of no storage at all.
  fetchling_.SetMap(kDiskPath, FakeMapText(kDiskPath, 512 * kMiB, {{0, 512 * kMiB, "<ZERO>", 0, 0}}));
  Extent *extent = nullptr;
  ASSERT_EQ(kBlklstExtentOps.open(DISKLIB_OPEN_READ_ONLY, EXTENT_ACCESS_RW, kName.c_str(), "", 0, 0,
                                  nullptr, &extent),
            DISKLIB_SUCCESS);
  ExtentLegacyInfo *facts = nullptr;
  ASSERT_EQ(kBlklstExtentOps.getLegacyInfo(extent, &facts), DISKLIB_SUCCESS);
  EXPECT_EQ(facts->capacity, 1048576u);
  EXPECT_EQ(facts->cylinders, 2048u);
  EXPECT_EQ(facts->heads, 8u);
  EXPECT_EQ(facts->sectors, 64u);
  EXPECT_EQ(facts->generation, 1u);
  EXPECT_EQ(facts->adapterType, 2u);
  ExtentInt_FreeLegacyInfo(facts);
  kBlklstExtentOps.close(extent);

  ASSERT_EQ(Open(), DISKLIB_SUCCESS);
  AlignedBuffer buffer(8 * 512, 'x');
  // Sectors 1048570..1048575 end exactly at the capacity. The buffer is prefilled with 'x', so
  // reading zeros shows that the read wrote them.
  ASSERT_EQ(DiskLib_Read(h_, 1048570, 6, buffer.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  EXPECT_EQ(std::string(buffer.data(), 6 * 512), std::string(6 * 512, '\0'));
}

// Pieces handed straight to the extent, as the link hands them.
TEST_F(BlklstDisk, PiecesAtTheExtent) {
  BLKLST_DRIVES();
  Extent *extent = nullptr;
  ASSERT_EQ(kBlklstExtentOps.open(DISKLIB_OPEN_READ_ONLY, EXTENT_ACCESS_RW, kName.c_str(), "", 0, 0,
                                  nullptr, &extent),
            DISKLIB_SUCCESS);
  // run builds a single-entry vector with a token that completes into done. It expects io to
  // answer DISKLIB_ASYNC with exactly one completion already recorded, and returns that
  // completion's result.
  auto run = [&](uint64_t sector, uint64_t count, char *buffer, bool read) {
    IOVEntry entry;
    IOVector piece;
    IOV_InitSingle(&piece, &entry, sector, count, 512, buffer, read);
    disklibtest::Completions done;
    CompletionToken token;
    DiskLib_ProgressInit(&token, &disklibtest::Completions::Fn, &done, count * 512);
    EXPECT_EQ(kBlklstExtentOps.io(extent, nullptr, &piece, &token), DISKLIB_ASYNC);
    EXPECT_EQ(done.calls.size(), 1u);
    return done.calls.empty() ? DISKLIB_SUCCESS : done.calls[0];
  };
  // A write over a range without storage is accepted and goes nowhere.
  AlignedBuffer data(4 * 512, 'w');
  EXPECT_EQ(run(2048, 4, data.data(), false), DISKLIB_SUCCESS);
  // Reading back sectors 2048..2051 gives zeros, not the 'w' just written.
  EXPECT_EQ(run(2048, 4, data.data(), true), DISKLIB_SUCCESS);
  EXPECT_EQ(std::string(data.data(), 4 * 512), std::string(4 * 512, '\0'));
  // A write to a LUN fails: the LUNs are open for reading only.
  memset(data.data(), 'w', 4 * 512);
  EXPECT_TRUE(DiskLib_IsFailure(run(0, 4, data.data(), false)));
  EXPECT_EQ(rvxtest::TempDir::Read(lun0_).substr(2 * kMiB, 512), rvxtest::SectorPattern(4096, 1));
  // Sectors the map does not hold.
  EXPECT_EQ(DiskLib_ErrCode(run(6144, 1, data.data(), true)), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_ErrCode(run(6143, 2, data.data(), true)), DISKLIB_INVAL);
  kBlklstExtentOps.close(extent);
}

// The scheme is matched without regard to case. A name without '@' is not a block-list name. The
// server runs from the first '@' to '?' (so "a@b" survives intact), and the password runs from the
// first '/' after the user, keeping any '@' and '/'. A name with an empty path counts as a
// block-list name but fails to split.
TEST(BlklstNames, Split) {
  struct Case {
    const char *name;
    bool isName, ok;
    const char *path, *server, *user, *password;
  } cases[] = {
      {"blklst://vm/d.vmdk@array", true, true, "vm/d.vmdk", "array", "", ""},
      {"BLKLST://d@array?u/p@ss/w", true, true, "d", "array", "u", "p@ss/w"},
      {"blklst://d@array?u", true, true, "d", "array", "u", ""},
      {"blklst://d@a@b", true, true, "d", "a@b", "", ""},
      {"blklst://d", false, false, "", "", "", ""},
      {"blklst://@array", true, false, "", "", "", ""},
      {"nbd://d@array", false, false, "", "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BlklstName name;
    EXPECT_EQ(BlklstExtent_IsBlklstPath(c.name), c.isName);
    ASSERT_EQ(BlklstExtentSplitName(c.name, &name), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(name.path, c.path);
    EXPECT_EQ(name.server, c.server);
    EXPECT_EQ(name.user, c.user);
    EXPECT_EQ(name.password, c.password);
  }
  // Code 18 has its own message, while code 0 falls back to the unknown-error text.
  EXPECT_STREQ(BlklstExtent_ErrorString(18), "One LUN could not be opened");
  EXPECT_STREQ(BlklstExtent_ErrorString(0), "Unknown error code");
}

}  // namespace
