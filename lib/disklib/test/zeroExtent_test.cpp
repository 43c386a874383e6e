/*
 * Tests the zero extent through the table the registry returns for EXTENT_TYPE_ZERO. Reads must
 * fill every buffer entry with zeros. Writes of real data must fail with DISKLIB_PERMISSIONS and a
 * log line, while writes of zeros or zero-marked entries succeed and change nothing. The
 * descriptive calls must report an extent with no file. Each fixture test opens a fresh extent in
 * SetUp and closes it in TearDown. A separate test checks that kinds still served by the pending
 * table refuse both create validation and open.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/doNothing.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentPending.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "test/support/logcapture.h"

namespace {

const ExtentOps &Zero() { return *ExtentRegistry_Ops(EXTENT_TYPE_ZERO); }

using disklibtest::Completions;

// Runs one piece through the extent's IO slot and returns the token's result.
DiskLibError ZeroIO(Extent *e, IOVector *piece) {
  Completions c;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, piece->numBytes);
  EXPECT_EQ(Zero().io(e, nullptr, piece, &token), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls.size(), 1u);
  // The io slot must answer DISKLIB_ASYNC and report to the token exactly once; with no recorded
  // call DISKLIB_ASYNC is returned, so the caller's result check fails too.
  return c.calls.empty() ? DISKLIB_ASYNC : c.calls[0];
}

class ZeroExtentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Zero().open(0, EXTENT_ACCESS_RW, nullptr, ".", 0, 64, nullptr, &e_), DISKLIB_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(Zero().close(e_), DISKLIB_SUCCESS); }
  Extent *e_ = nullptr;
};

TEST_F(ZeroExtentTest, ReadsZerosIntoEveryEntry) {
  // 700 + 324 = 1024 bytes, two sectors, so the entry boundary falls inside sector 1; non-zero
  // fill shows that every byte, on both sides of it, is overwritten.
  std::vector<char> a(700, 'x'), b(324, 'y');
  IOVector *piece = IOV_Allocate(2);
  piece->read = true;
  piece->startSector = 3;
  piece->numSectors = 2;
  piece->numBytes = 1024;
  piece->entries[0] = {a.data(), 700};
  piece->entries[1] = {b.data(), 324};
  EXPECT_EQ(ZeroIO(e_, piece), DISKLIB_SUCCESS);
  EXPECT_EQ(std::string(a.begin(), a.end()), std::string(700, '\0'));
  EXPECT_EQ(std::string(b.begin(), b.end()), std::string(324, '\0'));
  IOV_Free(piece);
}

TEST_F(ZeroExtentTest, WritesOfDataFailInsteadOfVanishing) {
  std::string data(512, 'd');
  IOVector piece;
  IOVEntry entry;
  IOV_InitSingle(&piece, &entry, 0, 1, 512, data.data(), false);
  rvxtest::LogCapture log;
  EXPECT_EQ(ZeroIO(e_, &piece), DISKLIB_PERMISSIONS);
  EXPECT_TRUE(log.Contains("Writing to Zero extent!"));
}

TEST_F(ZeroExtentTest, WritesOfZerosChangeNothingAndSucceed) {
  std::string zeros(1024, '\0');
  IOVector piece;
  IOVEntry entry;
  IOV_InitSingle(&piece, &entry, 0, 2, 512, zeros.data(), false);
  EXPECT_EQ(ZeroIO(e_, &piece), DISKLIB_SUCCESS);

  // A write whose only entry is the zero mark stands for 4 sectors (2048 bytes) of zeros without a
  // buffer, and must also succeed.
  IOVector *marked = IOV_Allocate(1);
  marked->read = false;
  marked->numSectors = 4;
  marked->numBytes = 2048;
  marked->entries[0] = {kIOVZeroMarkBase, 0};
  EXPECT_EQ(ZeroIO(e_, marked), DISKLIB_SUCCESS);
  IOV_Free(marked);
}

TEST_F(ZeroExtentTest, DescribesAndReportsItself) {
  char *line = nullptr;
  // The described line comes back malloc'd and is released with free, as is the describeFile text.
  Zero().describeWithType(nullptr, ".", &line);
  EXPECT_STREQ(line, "ZERO\n");
  free(line);
  char *text = Zero().describeFile(e_);
  EXPECT_STREQ(text, "");
  free(text);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(Zero().getInfo(e_, &info), DISKLIB_SUCCESS);
  // With no file behind it, the extent reports no name and zero capacity and backing size.
  EXPECT_EQ(info->fileName, nullptr);
  EXPECT_EQ(info->capacity, 0u);
  EXPECT_EQ(info->backingSize, 0u);
  EXPECT_EQ(info->type, EXTENT_TYPE_ZERO);
  ExtentInt_FreeInfo(info);
  EXPECT_EQ(Zero().validateCreateParams(nullptr), DISKLIB_SUCCESS);
  EXPECT_FALSE(Zero().poll(e_));
}

TEST(PendingExtentTest, KindsNotBuiltYetRefuseClearly) {
  // Six kinds are checked; a kind whose validator is not the pending one has its own table and is
  // skipped.
  const uint32_t types[] = {EXTENT_TYPE_SPARSE, EXTENT_TYPE_VPCSPARSE, EXTENT_TYPE_NBD,
                            EXTENT_TYPE_VPCFLAT, EXTENT_TYPE_BLKLST, EXTENT_TYPE_V2I};
  for (uint32_t type : types) {
    const ExtentOps *ops = ExtentRegistry_Ops(type);
    // A kind that brings its own table no longer refuses.
    if (ops->validateCreateParams != &PendingExtentValidateCreate) continue;
    EXPECT_EQ(ops->validateCreateParams(nullptr), DISKLIB_NOTSUPPORTED);
    rvxtest::LogCapture log;
    Extent *e = nullptr;
    // Even a well-formed quoted name is refused, and the output must stay null.
    EXPECT_EQ(ops->open(0, EXTENT_ACCESS_RW, "\"x\"", ".", 0, 8, nullptr, &e),
              DISKLIB_NOTSUPPORTED)
        << ops->name;
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(log.Contains(std::string("Extents of kind \"") + ops->name + "\"")) << ops->name;
  }
}

}  // namespace
