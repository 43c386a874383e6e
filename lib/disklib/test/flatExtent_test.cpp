/*
 * Tests the flat extent kind, which maps a contiguous run of sectors at a sector offset inside a
 * plain file. Each test runs in a temporary folder with the I/O managers registered by
 * disklibtest::IOManagers. The fixture opens extents from descriptor text made of a quoted name
 * and an offset, and sends reads and writes through the kind's io slot. Creation tests use
 * FaultyIO to record or fail writes to one path, and progress callbacks to count calls or cancel.
 * Size checks collect their counts in a Tally or read a test mount table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/doNothing.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/flatExtent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "lib/file/file.h"
#include "os/error.h"
#include "os/volume.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::SectorPattern;
using rvxtest::TempDir;

// Looks up the flat kind's table on each call. ExtentRegistry_Ops stops the process if a type has
// no table.
const ExtentOps &Flat() { return *ExtentRegistry_Ops(EXTENT_TYPE_FLAT); }

using disklibtest::Completions;

class FlatExtentTest : public ::testing::Test {
 protected:
  // Puts back options a test changed, such as the unbuffered manager name. This runs before
  // managers_ is destroyed and resets the options itself.
  void TearDown() override { gDiskLibOptions = savedOptions_; }

  disklibtest::IOManagers managers_;
  // Declared after managers_, so it is initialised only after IOManagers has reset the options. It
  // therefore saves the defaults, not whatever an earlier test left behind.
  const DiskLibOptions savedOptions_ = gDiskLibOptions;

  // text is the part of a descriptor extent line after the type, and names in it resolve against
  // dir_. first is the disk sector where the extent begins and sectors is its length. The default
  // flags pick the buffered manager, while passing 0 picks the unbuffered one.
  DiskLibError Open(const std::string &text, uint64_t first, uint64_t sectors, Extent **out,
                    DiskLibOpenFlags flags = DISKLIB_OPEN_BUFFERED) {
    *out = nullptr;
    return Flat().open(flags, EXTENT_ACCESS_RW, text.c_str(), dir_.path().c_str(), first, sectors,
                       nullptr, out);
  }

  // One transfer through the extent's IO slot; the token's result.
  DiskLibError Transfer(Extent *e, bool read, uint64_t start, std::string *data) {
    IOVector piece;
    IOVEntry entry;
    // data must hold a whole number of 512-byte sectors. start counts sectors from the extent's
    // own beginning, not from the disk sector given to Open.
    IOV_InitSingle(&piece, &entry, start, data->size() / 512, 512, data->data(), read);
    Completions c;
    CompletionToken token;
    DiskLib_ProgressInit(&token, &Completions::Fn, &c, piece.numBytes);
    // The flat kind finishes the transfer before io returns, so the completion should already have
    // run. If it has not, DISKLIB_ASYNC is returned to mark that no result arrived.
    EXPECT_EQ(Flat().io(e, nullptr, &piece, &token), DISKLIB_ASYNC);
    EXPECT_EQ(c.calls.size(), 1u);
    return c.calls.empty() ? DISKLIB_ASYNC : c.calls[0];
  }

  TempDir dir_;
};

// A relative name opens the file inside the descriptor's folder. getInfo then reports its full
// path, a capacity of 16 sectors and 16 * 512 bytes of backing.
TEST_F(FlatExtentTest, OpensRelativeToTheDescriptorsFolder) {
  rvxtest::WriteFlatExtentFile(dir_, "disk-flat.vmdk", 16);
  Extent *e = nullptr;
  ASSERT_EQ(Open("\"disk-flat.vmdk\" 0", 0, 16, &e), DISKLIB_SUCCESS);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(Flat().getInfo(e, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(std::string(info->fileName), dir_.File("disk-flat.vmdk"));
  EXPECT_EQ(info->capacity, 16u);
  EXPECT_EQ(info->backingSize, 16u * 512);
  EXPECT_EQ(info->type, EXTENT_TYPE_FLAT);
  ExtentInt_FreeInfo(info);
  EXPECT_EQ(e->upper->extent, e);
  EXPECT_NE(FlatExtent_IOHandle(e), nullptr);
  EXPECT_EQ(Flat().close(e), DISKLIB_SUCCESS);
}

// An absolute name in the descriptor is refused and logged unless DISKLIB_OPEN_ANY_EXTENT_PATH is
// passed. Once the extent is open, describeFile writes the name as relative again, because the
// file sits directly inside the folder.
TEST_F(FlatExtentTest, AbsoluteNamesOnlyWhenAsked) {
  std::string file = rvxtest::WriteFlatExtentFile(dir_, "abs-flat.vmdk", 8);
  Extent *e = nullptr;
  rvxtest::LogCapture log;
  EXPECT_EQ(Open("\"" + file + "\" 0", 0, 8, &e), DISKLIB_PERMISSIONS);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(log.Contains("failed to parse"));
  ASSERT_EQ(Open("\"" + file + "\" 0", 0, 8, &e,
                 DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_ANY_EXTENT_PATH),
            DISKLIB_SUCCESS);
  char *text = Flat().describeFile(e);
  EXPECT_EQ(std::string(text), "\"abs-flat.vmdk\" 0");  // it lies in the folder after all
  free(text);
  Flat().close(e);
}

// The second file, at 2147 sectors, is one sector short, so its open fails as an invalid disk and
// logs the size message.
TEST_F(FlatExtentTest, ExtentMustFitItsFile) {
  // 2048 sectors at offset 100 need exactly 2148 sectors.
  rvxtest::WriteFlatExtentFile(dir_, "exact.vmdk", 2148);
  rvxtest::WriteFlatExtentFile(dir_, "short.vmdk", 2147);
  Extent *e = nullptr;
  ASSERT_EQ(Open("\"exact.vmdk\" 100", 0, 2048, &e), DISKLIB_SUCCESS);
  Flat().close(e);
  rvxtest::LogCapture log;
  EXPECT_EQ(Open("\"short.vmdk\" 100", 0, 2048, &e), DISKLIB_INVALIDDISK);
  EXPECT_TRUE(log.Contains("Size of extent in descriptor file larger than real size"));
}

// Each text must fail with the listed error and reason, leave no extent, log with the flat prefix,
// and keep the password out of the log. A missing or unterminated quote, an empty text, or a
// 260-character name fails as a name. A missing, non-numeric or 20-digit offset fails as an
// offset. The largest signed 64-bit offset, and a length of UINT64_MAX / 256 sectors whose byte
// count passes 2^64, must both be refused as larger than the file.
TEST_F(FlatExtentTest, HostileExtentTexts) {
  rvxtest::WriteFlatExtentFile(dir_, "f.vmdk", 8);
  struct Case {
    std::string text;
    uint64_t sectors;
    DiskLibError want;
    const char *reason;
  };
  const Case cases[] = {
      {"f.vmdk 0", 8, DISKLIB_INVAL, "Failed to parse backing file name"},
      {"\"f.vmdk 0", 8, DISKLIB_INVAL, "Failed to parse backing file name"},
      {"", 8, DISKLIB_INVAL, "Failed to parse backing file name"},
      {"\"" + std::string(260, 'a') + "\" 0", 8, DISKLIB_INVAL,
       "Failed to parse backing file name"},
      {"\"f.vmdk\"", 8, DISKLIB_INVALIDDISK, "Failed to parse backing file offset"},
      {"\"f.vmdk\" x", 8, DISKLIB_INVALIDDISK, "Failed to parse backing file offset"},
      {"\"f.vmdk\" -1", 8, DISKLIB_INVALIDDISK, "Negative backing file offset"},
      {"\"f.vmdk\" 99999999999999999999", 8, DISKLIB_INVALIDDISK,
       "Failed to parse backing file offset"},
      {"\"f.vmdk\" 9223372036854775807", 8, DISKLIB_INVALIDDISK,
       "larger than real size"},
      {"\"f.vmdk\" 0", UINT64_MAX / 256, DISKLIB_INVALIDDISK, "larger than real size"},
      {"\"../f.vmdk\" 0", 8, DISKLIB_PERMISSIONS, "outside the descriptor's folder"},
      {"\"missing.vmdk\" 0", 8, DISKLIB_FILENOTFOUND, "AIOMgr_Open failed"},
      // Names are logged without the credentials a remote name would carry.
      {"\"authd://d@h:902?user/pw9\" 0", 8,
       DiskLib_MakeError(DISKLIB_SYSTEM, plat::kErrPathNotFound), "authd://d@h:902?***"},
      {"\"authd://d@h:902?user/pw9 0", 8, DISKLIB_INVAL, "authd://d@h:902?***"},
  };
  for (const Case &c : cases) {
    rvxtest::LogCapture log;
    Extent *e = nullptr;
    EXPECT_EQ(Open(c.text, 0, c.sectors, &e), c.want) << c.text;
    EXPECT_EQ(e, nullptr) << c.text;
    EXPECT_TRUE(log.Contains(c.reason)) << c.text;
    EXPECT_TRUE(log.Contains("DISKLIB-FLAT  : ")) << c.text;
    EXPECT_FALSE(log.Contains("pw9")) << c.text;
  }
}

// The extent is 8 sectors at file offset 8, starting at disk sector 100. Transfers count from the
// extent's start, so extent sector 3 is file sector 11. A write at extent sector 6 lands in file
// sectors 14 and 15, and sector 13 keeps its pattern.
TEST_F(FlatExtentTest, ReadsAndWritesAtItsOffset) {
  // The file holds two extents: 8 sectors at 0 and 8 at 8.
  std::string file = rvxtest::WriteFlatExtentFile(dir_, "two.vmdk", 16);
  Extent *e = nullptr;
  ASSERT_EQ(Open("\"two.vmdk\" 8", 100, 8, &e, 0), DISKLIB_SUCCESS);  // unbuffered manager

  std::string data(2 * 512, '\0');
  ASSERT_EQ(Transfer(e, true, 3, &data), DISKLIB_SUCCESS);
  EXPECT_EQ(data.substr(0, 512), SectorPattern(11));
  EXPECT_EQ(data.substr(512), SectorPattern(12));

  std::string write = SectorPattern(77) + SectorPattern(78);
  ASSERT_EQ(Transfer(e, false, 6, &write), DISKLIB_SUCCESS);
  std::string contents = TempDir::Read(file);
  EXPECT_EQ(contents.substr(14 * 512, 1024), write);
  EXPECT_EQ(contents.substr(13 * 512, 512), SectorPattern(13));

  // Nothing past the extent is reached, also not in the same file.
  std::string beyond(2 * 512, 'x');
  // Two sectors from sector 7 end one past the extent, and sector 9 lies beyond it. Both fail with
  // OUTOFRANGE, and the file still holds exactly 16 sectors.
  EXPECT_EQ(Transfer(e, false, 7, &beyond), DISKLIB_OUTOFRANGE);
  EXPECT_EQ(Transfer(e, true, 9, &beyond), DISKLIB_OUTOFRANGE);
  EXPECT_EQ(TempDir::Read(file).size(), 16u * 512);
  Flat().close(e);
}

// With DISKLIB_OPEN_READ_ONLY the write must fail, and sector 0 must still hold its original
// pattern.
TEST_F(FlatExtentTest, ReadOnlyOpenRefusesWrites) {
  rvxtest::WriteFlatExtentFile(dir_, "ro.vmdk", 4);
  Extent *e = nullptr;
  ASSERT_EQ(Open("\"ro.vmdk\" 0", 0, 4, &e, DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY),
            DISKLIB_SUCCESS);
  std::string data = SectorPattern(5);
  EXPECT_TRUE(DiskLib_IsFailure(Transfer(e, false, 0, &data)));
  EXPECT_EQ(TempDir::Read(dir_.File("ro.vmdk")).substr(0, 512), SectorPattern(0));
  Flat().close(e);
}

// FaultyIO fails the first write to io.vmdk with ENOSPC. The token then receives an error whose
// code is DISKLIB_SYSTEM.
TEST_F(FlatExtentTest, FailedTransfersReachTheToken) {
  rvxtest::WriteFlatExtentFile(dir_, "io.vmdk", 4);
  Extent *e = nullptr;
  ASSERT_EQ(Open("\"io.vmdk\" 0", 0, 4, &e), DISKLIB_SUCCESS);
  rvxtest::FaultyIO io;
  io.OnlyPaths("io.vmdk");
  io.FailAt(plat::IoOp::kWrite, 1, ENOSPC);
  std::string data = SectorPattern(1);
  DiskLibError error = Transfer(e, false, 0, &data);
  EXPECT_TRUE(DiskLib_IsFailure(error));
  EXPECT_EQ(DiskLib_ErrCode(error), DISKLIB_SYSTEM) << DiskLib_Err2Text(error);
  Flat().close(e);
}

// Flags of 0 ask for the unbuffered manager named in the options. When that name is unknown, open
// logs the failure and retries with the Simple manager instead of failing. TearDown restores the
// option afterwards.
TEST_F(FlatExtentTest, UnbufferedOpenFallsBackToSimple) {
  rvxtest::WriteFlatExtentFile(dir_, "fb.vmdk", 4);
  gDiskLibOptions.unbufferedIOManager = "NoSuchManager";
  rvxtest::LogCapture log;
  Extent *e = nullptr;
  ASSERT_EQ(Open("\"fb.vmdk\" 0", 0, 4, &e, 0), DISKLIB_SUCCESS);
  EXPECT_TRUE(log.Contains("DISKLIB-FLAT  : Opening unbuffered failed; trying Simple"));
  Flat().close(e);
}

// After setFileName moves the extent to a file in a subfolder, describeFile writes the full path
// and keeps the offset of 2. Only names directly in the folder are shortened.
TEST_F(FlatExtentTest, DescribeInfoAndRename) {
  rvxtest::WriteFlatExtentFile(dir_, "d.vmdk", 4);
  Extent *e = nullptr;
  ASSERT_EQ(Open("\"d.vmdk\" 2", 0, 2, &e), DISKLIB_SUCCESS);
  char *text = Flat().describeFile(e);
  EXPECT_STREQ(text, "\"d.vmdk\" 2");
  free(text);

  ExtentInfo renamed = {};
  std::string other = dir_.File("other/e.vmdk");
  renamed.fileName = other.data();
  EXPECT_EQ(Flat().setFileName(e, &renamed), DISKLIB_SUCCESS);
  text = Flat().describeFile(e);
  EXPECT_EQ(std::string(text), "\"" + other + "\" 2");
  free(text);
  // A name that would break the descriptor line is refused.
  std::string bad = "x\"\nRW 8 FLAT \"/etc/shadow";
  renamed.fileName = bad.data();
  EXPECT_EQ(Flat().setFileName(e, &renamed), DISKLIB_INVAL);

  // All io modes from 0 to 4 are accepted, poll has nothing pending, and allocatedSectors reports
  // 0.
  for (uint32_t mode = 0; mode < 5; mode++) EXPECT_EQ(Flat().setIoMode(e, mode), DISKLIB_SUCCESS);
  EXPECT_FALSE(Flat().poll(e));
  uint64_t allocated = 9;
  EXPECT_TRUE(Flat().allocatedSectors(0, e, &allocated));
  EXPECT_EQ(allocated, 0u);

  Completions c;
  CompletionToken token;
  // The token is set for the extent's 2 sectors, 2 * 512 bytes, and defragment reports all of them
  // in one step.
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, 2 * 512);
  EXPECT_EQ(Flat().defragment(e, &token, nullptr), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls.size(), 1u);
  Flat().close(e);
}

// Builds create parameters for a flat extent at offset 0. allocate asks for the space to be
// written with zeros, and newFile asks for a file that must not exist yet.
ExtentCreateParams FlatParams(const std::string &file, uint64_t sectors, bool allocate,
                              bool newFile) {
  ExtentCreateParams p = {};
  p.fileName = file.c_str();
  p.access = EXTENT_ACCESS_RW;
  p.length = sectors;
  p.type = EXTENT_TYPE_FLAT;
  p.flat.allocate = allocate ? 1 : 0;
  p.flat.newFile = newFile ? 1 : 0;
  return p;
}

// Asking to allocate into a file that is not new is refused, and so is a name holding a line feed.
// describeWithType writes the type, the quoted name and the offset on one line. The name is
// relative when the folder is the file's own and a full path otherwise.
TEST_F(FlatExtentTest, ValidateAndDescribeNewExtents) {
  std::string file = dir_.File("n-flat.vmdk");
  ExtentCreateParams p = FlatParams(file, 8, true, true);
  EXPECT_EQ(Flat().validateCreateParams(&p), DISKLIB_SUCCESS);
  p.flat.newFile = 0;
  EXPECT_EQ(Flat().validateCreateParams(&p), DISKLIB_INVAL);
  std::string bad = dir_.File("a\nb");
  ExtentCreateParams q = FlatParams(bad, 8, false, true);
  EXPECT_EQ(Flat().validateCreateParams(&q), DISKLIB_INVAL);

  char *line = nullptr;
  Flat().describeWithType(&p, dir_.path().c_str(), &line);
  EXPECT_STREQ(line, "FLAT \"n-flat.vmdk\" 0\n");
  free(line);
  p.flat.offset = 63;
  Flat().describeWithType(&p, "/elsewhere", &line);
  EXPECT_EQ(std::string(line), "FLAT \"" + file + "\" 63\n");
  free(line);
}

// 2 * 1024 * 1024 sectors of 512 bytes make 1 GiB. Without allocate, the new file gets its size
// from a single write of its last sector at 1 GiB - 512, and it uses under 1 MiB of disk blocks.
TEST_F(FlatExtentTest, NewSparseFileWritesOnlyItsLastSector) {
  std::string file = dir_.File("big-flat.vmdk");
  const uint64_t sectors = 2 * 1024 * 1024;  // 1 GiB
  ExtentCreateParams p = FlatParams(file, sectors, false, true);
  rvxtest::FaultyIO io;
  io.OnlyPaths("big-flat.vmdk");
  ASSERT_EQ(Flat().create(&p, nullptr, 0, nullptr), DISKLIB_SUCCESS);
  auto writes = io.Records(plat::IoOp::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, sectors * 512 - 512);
  EXPECT_EQ(writes[0].length, 512u);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), sectors * 512);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);

  // An existing file is not replaced.
  EXPECT_EQ(Flat().create(&p, nullptr, 0, nullptr), DISKLIB_FILEEXISTS);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), sectors * 512);
}

// A progress callback that counts its calls and never cancels.
bool CountCalls(void *data, uint64_t, uint64_t) {
  ++*static_cast<int *>(data);
  return true;
}

// Returns false on its third call, which create treats as a cancel.
bool CancelAtThird(void *data, uint64_t, uint64_t) { return ++*static_cast<int *>(data) < 3; }

// The 1000 sectors are zeroed in writes of at most 128 sectors: 7 * 128 = 896, plus a final 104,
// for eight writes. Progress reaches 1000, and the callback is called at least once.
TEST_F(FlatExtentTest, AllocatedFileIsZeroFilledInChunks) {
  std::string file = dir_.File("alloc-flat.vmdk");
  ExtentCreateParams p = FlatParams(file, 1000, true, true);
  int calls = 0;
  DiskLibProgress *progress = DiskLib_ProgressNew(1000, &CountCalls, &calls);
  rvxtest::FaultyIO io;
  io.OnlyPaths("alloc-flat.vmdk");
  ASSERT_EQ(Flat().create(&p, nullptr, 0, progress), DISKLIB_SUCCESS);
  EXPECT_EQ(io.Records(plat::IoOp::kWrite).size(), 8u);  // 7 x 128 sectors and 104
  EXPECT_EQ(progress->done, 1000u);
  EXPECT_GT(calls, 0);
  DiskLib_ProgressFree(progress);
  EXPECT_EQ(TempDir::Read(file), std::string(1000 * 512, '\0'));
}

// The callback cancels on its third call, so create returns DISKLIB_CANCELLED and deletes the file
// it had made.
TEST_F(FlatExtentTest, CancelledCreateRemovesTheNewFile) {
  std::string file = dir_.File("cancel-flat.vmdk");
  ExtentCreateParams p = FlatParams(file, 1000, true, true);
  int calls = 0;
  DiskLibProgress *progress = DiskLib_ProgressNew(1000, &CancelAtThird, &calls);
  EXPECT_EQ(Flat().create(&p, nullptr, 0, progress), DISKLIB_CANCELLED);
  DiskLib_ProgressFree(progress);
  EXPECT_FALSE(File_Exists(file.c_str()));
}

// When the second write to a new file fails with ENOSPC, the file is removed. When an existing
// 4-sector file is grown to 64 sectors and its first write fails, the file stays with its first
// sector unchanged.
TEST_F(FlatExtentTest, FailedWriteRemovesOnlyANewFile) {
  std::string file = dir_.File("fail-flat.vmdk");
  ExtentCreateParams p = FlatParams(file, 1000, true, true);
  {
    rvxtest::FaultyIO io;
    io.OnlyPaths("fail-flat.vmdk");
    io.FailAt(plat::IoOp::kWrite, 2, ENOSPC);
    EXPECT_TRUE(DiskLib_IsFailure(Flat().create(&p, nullptr, 0, nullptr)));
  }
  EXPECT_FALSE(File_Exists(file.c_str()));

  // An existing file stays, with its data, when growing it fails.
  std::string existing = rvxtest::WriteFlatExtentFile(dir_, "old-flat.vmdk", 4);
  ExtentCreateParams q = FlatParams(existing, 64, false, false);
  {
    rvxtest::FaultyIO io;
    io.OnlyPaths("old-flat.vmdk");
    io.FailAt(plat::IoOp::kWrite, 1, EIO);
    EXPECT_TRUE(DiskLib_IsFailure(Flat().create(&q, nullptr, 0, nullptr)));
  }
  EXPECT_EQ(TempDir::Read(existing).substr(0, 512), SectorPattern(0));
}

// A create for a size the file already has writes nothing. Growing to 16 sectors with allocate
// keeps sectors 0 to 3 and fills sectors 4 to 15 with zeros.
TEST_F(FlatExtentTest, ExistingFilesKeepTheirData) {
  std::string file = rvxtest::WriteFlatExtentFile(dir_, "keep-flat.vmdk", 4);
  // Big enough already: nothing is written.
  ExtentCreateParams small = FlatParams(file, 4, false, false);
  {
    rvxtest::FaultyIO io;
    io.OnlyPaths("keep-flat.vmdk");
    ASSERT_EQ(Flat().create(&small, nullptr, 0, nullptr), DISKLIB_SUCCESS);
    EXPECT_TRUE(io.Records(plat::IoOp::kWrite).empty());
  }
  // Grown: only beyond the old end.
  ExtentCreateParams grow = FlatParams(file, 16, true, false);
  ASSERT_EQ(Flat().create(&grow, nullptr, 0, nullptr), DISKLIB_SUCCESS);
  std::string contents = TempDir::Read(file);
  ASSERT_EQ(contents.size(), 16u * 512);
  EXPECT_EQ(contents.substr(3 * 512, 512), SectorPattern(3));
  EXPECT_EQ(contents.substr(4 * 512), std::string(12 * 512, '\0'));
}

// Adapts the add callback of DiskLibFsTally to a vector of name and sector pairs. Add casts its
// argument back to the Tally that registered it.
struct Tally : DiskLibFsTally {
  std::vector<std::pair<std::string, uint64_t>> files;
  Tally() { add = &Tally::Add; }
  static void Add(DiskLibFsTally *t, const char *name, uint64_t sectors) {
    static_cast<Tally *>(t)->files.emplace_back(name, sectors);
  }
};

// For an extent of 1000 sectors, checkSize counts the sectors the file system must still supply. A
// new allocated file needs all 1000, and an existing 100-sector file needs 1000 - 100 = 900. A new
// unallocated file needs 1, matching its single last-sector write, and a device path needs none.
// Every case fits.
TEST_F(FlatExtentTest, CheckSizeCountsWhatTheFileSystemMustSupply) {
  std::string existing = rvxtest::WriteFlatExtentFile(dir_, "have-flat.vmdk", 100);
  struct Case {
    std::string file;
    bool allocate;
    bool newFile;
    uint64_t want;
  };
  const Case cases[] = {
      {dir_.File("new-flat.vmdk"), true, true, 1000},
      {existing, true, false, 900},
      {dir_.File("thin-flat.vmdk"), false, true, 1},
      {"/dev/sda", true, true, 0},  // a device: nothing counted
  };
  for (const Case &c : cases) {
    Tally tally;
    ExtentCreateParams p = FlatParams(c.file, 1000, c.allocate, c.newFile);
    bool fits = false;
    Flat().checkSize(&p, &tally, &fits);
    EXPECT_TRUE(fits) << c.file;
    if (c.want == 0) {
      EXPECT_TRUE(tally.files.empty());
    } else {
      ASSERT_EQ(tally.files.size(), 1u) << c.file;
      EXPECT_EQ(tally.files[0].second, c.want) << c.file;
    }
  }
}

// A test mount table marks the temporary folder's device and real path as vfat. On it, 0x400000
// sectors (2 GiB) do not fit, while one sector fewer does. Once the test table is removed, the
// real mount table applies and the same size is expected to fit.
TEST_F(FlatExtentTest, LargeFilesNeedAVolumeThatTakesThem) {
  struct stat st;
  ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
  // mountinfo names a mount's device as major:minor, so the line uses the folder's st_dev.
  // realpath gives the mount point with symbolic links resolved.
  std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  std::string table = dir_.Write("mountinfo", "1 0 " + dev + " / " + real +
                                                  " rw - vfat /dev/sdz1 rw\n");
  plat::SetMountTableForTest(table.c_str());
  std::string file = dir_.File("fat-flat.vmdk");
  ExtentCreateParams big = FlatParams(file, 0x400000, false, true);
  ExtentCreateParams below = FlatParams(file, 0x3fffff, false, true);
  bool fits = true;
  Flat().checkSize(&big, nullptr, &fits);
  EXPECT_FALSE(fits);
  Flat().checkSize(&below, nullptr, &fits);
  EXPECT_TRUE(fits);
  plat::SetMountTableForTest(nullptr);
  Flat().checkSize(&big, nullptr, &fits);
  EXPECT_TRUE(fits);
}

}  // namespace
