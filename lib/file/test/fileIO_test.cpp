/*
 * Tests of the FileIO descriptor layer, checked against the system calls it makes: how open
 * failures map to results and last errors, how short, interrupted and failing transfers are
 * finished or reported, when vector transfers gather through the descriptor's buffer, and how
 * sizes, access checks, closing and message texts behave. FaultyIO injects errno values or short
 * counts into chosen calls and records each call's length and offset, so a test can check which
 * path was taken. TempDir gives each test a fresh folder, and Fd closes whatever a test leaves
 * open.
 */
#include "lib/file/fileIO.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/file.h"
#include "test/support/fatal.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

using plat::IoOp;
using rvxtest::FaultyIO;
using rvxtest::TempDir;

namespace {

// A descriptor that is closed at the end of the test whatever happens.
struct Fd {
  FileIODescriptor fd;
  // Invalidating first lets the destructor tell a descriptor that was never opened, or failed to
  // open, from one that must be closed.
  Fd() { FileIO_Invalidate(&fd); }
  ~Fd() {
    if (FileIO_IsValid(&fd)) FileIO_Close(&fd);
  }
  // Overloading unary & lets tests pass an Fd wherever a FileIODescriptor pointer is wanted; the
  // inner fields are reached as fd.fd.
  FileIODescriptor *operator&() { return &fd; }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Letters whose cycle shifts every 251 bytes, so a chunk read back at the wrong offset differs
  // from the expected one: i=0 gives 'a', i=1 gives 'h', i=251 gives (1757+1)%26=16, that is 'q'.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

bool IsZero(const FileIODescriptor &fd) {
  // A failed open must leave the descriptor byte for byte equal to this value-initialized one, so
  // stale fields can't be mistaken for an open file.
  static const FileIODescriptor zero{};
  return memcmp(&fd, &zero, sizeof fd) == 0;
}

struct OpenCase {
  const char *name;
  bool exists;
  uint32_t flags;
  FileIOOpenAction action;
  int injectedErrno;  // 0: none
  // The result FileIO_Open must return for this case.
  FileIOResult result;
  uint32_t lastError;  // checked with FILEIO_ERROR
};

class FileIOOpenResults : public ::testing::TestWithParam<OpenCase> {};

TEST_P(FileIOOpenResults, MapTheSystemsAnswer) {
  const OpenCase &c = GetParam();
  TempDir dir;
  if (c.exists) dir.Write("f", "data");
  FaultyIO io;
  // Every open call fails with this errno, so the mapping is tested without needing a read-only
  // medium or a full disk.
  if (c.injectedErrno != 0) io.FailAll(IoOp::kOpen, c.injectedErrno);
  Fd fd;
  EXPECT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), c.flags, c.action), c.result);
  if (c.result == FILEIO_SUCCESS) {
    EXPECT_TRUE(FileIO_IsValid(&fd));
    EXPECT_NE(fd.fd.buffer, nullptr);
    // A successful open allocates the descriptor's transfer buffer aligned to 4096 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fd.fd.buffer) % 4096, 0u);
  } else {
    EXPECT_TRUE(IsZero(fd.fd));
  }
  if (c.result == FILEIO_ERROR) {
    EXPECT_EQ(plat::GetLastError(), c.lastError);
  }
}

constexpr uint32_t kRW = FILEIO_FLAG_READ | FILEIO_FLAG_WRITE;

// EROFS and EACCES both map to FILEIO_NO_PERMISSION, while ENOSPC becomes a generic FILEIO_ERROR
// that carries kErrDiskFull. An action value of 9 is outside the enum and is rejected with
// kErrInvalidParameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileIOOpenResults,
    ::testing::Values(
        OpenCase{"MissingOpen", false, FILEIO_FLAG_READ, FILEIO_ACTION_OPEN, 0, FILEIO_FILE_NOT_FOUND, 0},
        OpenCase{"ExistingCreateNew", true, kRW, FILEIO_ACTION_CREATE, 0, FILEIO_FILE_EXISTS, 0},
        OpenCase{"ReadOnlyMedium", true, kRW, FILEIO_ACTION_OPEN, EROFS, FILEIO_NO_PERMISSION, 0},
        OpenCase{"AccessDenied", true, kRW, FILEIO_ACTION_OPEN, EACCES, FILEIO_NO_PERMISSION, 0},
        OpenCase{"DiskFull", false, kRW, FILEIO_ACTION_CREATE, ENOSPC, FILEIO_ERROR, plat::kErrDiskFull},
        OpenCase{"BadAction", true, kRW, static_cast<FileIOOpenAction>(9), 0, FILEIO_ERROR,
                 plat::kErrInvalidParameter},
        OpenCase{"Unbuffered", true, kRW | FILEIO_FLAG_UNBUFFERED, FILEIO_ACTION_OPEN, 0, FILEIO_SUCCESS, 0},
        OpenCase{"CreateReplace", true, kRW | FILEIO_FLAG_WRITE_THROUGH, FILEIO_ACTION_CREATE_REPLACE, 0,
                 FILEIO_SUCCESS, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A missing parent folder is not reported as FILEIO_FILE_NOT_FOUND, even with a creating action:
// the result is a generic error, and only the last error tells the cause.
TEST(FileIO, MissingFolderIsAGenericErrorWithPathNotFound) {
  TempDir dir;
  Fd fd;
  EXPECT_EQ(FileIO_Open(&fd, dir.File("no/f").c_str(), kRW, FILEIO_ACTION_OPEN_CREATE), FILEIO_ERROR);
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
}

TEST(FileIO, ReadStopsAtTheEndWithWhatItGot) {
  TempDir dir;
  dir.Write("f", Pattern(1200));
  Fd fd;
  ASSERT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
  // 1200 bytes with the position at 1000 leave 200 to read, so a request for 1000 returns those
  // 200 along with FILEIO_READ_EOF.
  ASSERT_EQ(FileIO_Seek(&fd, 1000, 0), 1000);
  char buf[1000];
  uint32_t done = 0;
  EXPECT_EQ(FileIO_Read(&fd, buf, 1000, &done), FILEIO_READ_EOF);
  EXPECT_EQ(done, 200u);
  EXPECT_EQ(std::string(buf, 200), Pattern(1200).substr(1000));
  // At the end a read still reports EOF, and a null done pointer is allowed.
  EXPECT_EQ(FileIO_Read(&fd, buf, 10, nullptr), FILEIO_READ_EOF);
}

TEST(FileIO, ShortAndInterruptedTransfersAreFinished) {
  TempDir dir;
  Fd fd;
  ASSERT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), kRW, FILEIO_ACTION_CREATE), FILEIO_SUCCESS);
  std::string data = Pattern(10000);
  FaultyIO io;
  // Write call 1 takes 3000 bytes, call 2 fails with EINTR and call 3 takes 1 byte; the loop must
  // go on to a fourth call for the remaining 6999 bytes.
  io.ShortAt(IoOp::kWrite, 1, 3000);
  io.FailAt(IoOp::kWrite, 2, EINTR);
  io.ShortAt(IoOp::kWrite, 3, 1);
  uint32_t done = 0;
  ASSERT_EQ(FileIO_Write(&fd, data.data(), 10000, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 10000u);
  io.ShortAt(IoOp::kRead, 1, 17);
  io.FailAt(IoOp::kRead, 2, EINTR);
  std::string back(10000, '\0');
  ASSERT_EQ(FileIO_Seek(&fd, 0, 0), 0);
  ASSERT_EQ(FileIO_Read(&fd, back.data(), 10000, &done), FILEIO_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_GE(io.Records(IoOp::kWrite).size(), 4u);
}

TEST(FileIO, FailuresReportWhatMovedBeforeThem) {
  TempDir dir;
  Fd fd;
  ASSERT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), kRW, FILEIO_ACTION_CREATE), FILEIO_SUCCESS);
  FaultyIO io;
  io.ShortAt(IoOp::kWrite, 1, 100);
  // The 100 bytes written before the ENOSPC failure are still counted in done, and the errno
  // becomes kErrDiskFull.
  io.FailAt(IoOp::kWrite, 2, ENOSPC);
  std::string data = Pattern(500);
  uint32_t done = 0;
  EXPECT_EQ(FileIO_Write(&fd, data.data(), 500, &done), FILEIO_ERROR);
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrDiskFull);
  // A device that takes nothing and reports no error ends the loop.
  io.ShortAt(IoOp::kWrite, 1, 0);
  EXPECT_EQ(FileIO_Write(&fd, data.data(), 500, &done), FILEIO_ERROR);
  EXPECT_EQ(done, 0u);
  // A zero-byte write that reports no error is turned into kErrWriteFault rather than retried
  // forever.
  EXPECT_EQ(plat::GetLastError(), plat::kErrWriteFault);
}

TEST(FileIO, SingleTransfersOf2GiBAreFatal) {
  TempDir dir;
  Fd fd;
  ASSERT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), kRW, FILEIO_ACTION_CREATE), FILEIO_SUCCESS);
  char b = 0;
  // A single transfer of 0x80000000 bytes (2 GiB) stops the process, and the fatal text names the
  // source from "lib/" on.
  EXPECT_FATAL(FileIO_Read(&fd, &b, 0x80000000u, nullptr), "NOT_IMPLEMENTED lib/file/fileIO:");
  EXPECT_FATAL(FileIO_Write(&fd, &b, 0x80000000u, nullptr), "NOT_IMPLEMENTED lib/file/fileIO:");
}

// Vectors: which path they take shows in the system calls they make.
struct VectorCase {
  const char *name;
  std::vector<uint32_t> lengths;
  std::vector<uint64_t> calls;  // lengths of the read calls expected
};

class FileIOVectors : public ::testing::TestWithParam<VectorCase> {};

// Only the lengths of the read calls are recorded and compared, because they show whether the
// entries were gathered through the buffer or transferred one by one.
TEST_P(FileIOVectors, GatherOnlyWhenItSavesCalls) {
  const VectorCase &c = GetParam();
  uint64_t total = std::accumulate(c.lengths.begin(), c.lengths.end(), uint64_t{0});
  TempDir dir;
  std::string data = Pattern(total);
  dir.Write("f", data);
  Fd fd;
  ASSERT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), kRW, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
  std::vector<std::string> bufs;
  std::vector<IOVEntry> entries;
  for (uint32_t len : c.lengths) bufs.emplace_back(len, '\0');
  for (auto &b : bufs) entries.push_back({b.data(), static_cast<uint32_t>(b.size())});
  FaultyIO io;
  uint64_t done = 0;
  ASSERT_EQ(FileIO_Readv(&fd, entries.data(), static_cast<int32_t>(entries.size()), total, &done),
            FILEIO_SUCCESS);
  EXPECT_EQ(done, total);
  std::string joined;
  for (auto &b : bufs) joined += b;
  EXPECT_EQ(joined, data);
  std::vector<uint64_t> calls;
  for (const auto &r : io.Records(IoOp::kRead)) calls.push_back(r.length);
  EXPECT_EQ(calls, c.calls);

  // Writing the same vector back takes the same path.
  ASSERT_EQ(FileIO_Seek(&fd, 0, 0), 0);
  io.ClearRecords();
  ASSERT_EQ(FileIO_Writev(&fd, entries.data(), static_cast<int32_t>(entries.size()), total, &done),
            FILEIO_SUCCESS);
  calls.clear();
  for (const auto &r : io.Records(IoOp::kWrite)) calls.push_back(r.length);
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(TempDir::Read(dir.File("f")), data);
}

// Gathering goes through the buffer in 64 KiB pieces and is used only when it takes fewer calls
// than the entries would. For ThreeSmall, 102400 bytes make 2 pieces (65536+36864) against 3
// entries, so the data is gathered. For TwoLarge, 204800 bytes make 4 pieces against 2 entries, so
// each entry gets its own call. ManyTiny's 7 entries fit in one 3073-byte call.
INSTANTIATE_TEST_SUITE_P(
    Paths, FileIOVectors,
    ::testing::Values(
        // 3 entries, 100 KB: 2 pieces < 3 entries.
        VectorCase{"ThreeSmall", {30000, 40000, 32400}, {65536, 36864}},
        // 2 entries, 200 KB: 4 pieces >= 2 entries.
        VectorCase{"TwoLarge", {100000, 104800}, {100000, 104800}},
        VectorCase{"Single", {150000}, {150000}},
        VectorCase{"ManyTiny", {512, 512, 512, 512, 512, 512, 1}, {3073}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FileIO, GatheringReadMeetingTheEndCountsWholePiecesOnly) {
  TempDir dir;
  dir.Write("f", Pattern(70000));
  Fd fd;
  ASSERT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN), FILEIO_SUCCESS);
  std::vector<std::string> bufs(3, std::string(40000, '\0'));
  IOVEntry e[3];
  for (int i = 0; i < 3; i++) e[i] = {bufs[i].data(), 40000};
  // done starts at 7 to prove the call overwrites it rather than adds to it.
  uint64_t done = 7;
  // The file holds 70000 bytes. The first 64 KiB piece fills completely, and the second stops at
  // the end after 4464 bytes, so done counts only the whole first piece: 65536.
  EXPECT_EQ(FileIO_Readv(&fd, e, 3, 120000, &done), FILEIO_READ_EOF);
  EXPECT_EQ(done, 65536u);
  EXPECT_EQ(FileIO_Readv(&fd, e, 3, 0, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 0u);
  // Entries shorter than the total must not be read past.
  EXPECT_EQ(FileIO_Readv(&fd, e, 3, 120001, &done), FILEIO_ERROR);
  EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
  EXPECT_EQ(FileIO_Preadv(&fd, e, 3, 0, 120001, &done), FILEIO_ERROR);
}

TEST(FileIO, PositionalVectorsNeverMoveThePosition) {
  TempDir dir;
  Fd fd;
  ASSERT_EQ(FileIO_Open(&fd, dir.File("f").c_str(), kRW, FILEIO_ACTION_CREATE), FILEIO_SUCCESS);
  // More entries than one system call takes, of odd sizes.
  std::string data = Pattern(3000 * 7);
  std::vector<IOVEntry> entries;
  for (size_t i = 0; i < 3000; i++) entries.push_back({data.data() + i * 7, 7});
  FaultyIO io;
  io.ShortAt(IoOp::kWrite, 1, 1001);  // resumes inside an entry
  uint64_t done = 0;
  ASSERT_EQ(FileIO_Pwritev(&fd, entries.data(), 3000, 4096, data.size(), &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, data.size());
  // Seeking 0 from the current position returns 0: the positional write left the descriptor's
  // position where it was.
  EXPECT_EQ(FileIO_Seek(&fd, 0, 1), 0);
  for (const auto &r : io.Records(IoOp::kWrite)) EXPECT_GE(r.offset, 4096u);
  std::string back(data.size(), '\0');
  IOVEntry one{back.data(), static_cast<uint32_t>(back.size())};
  ASSERT_EQ(FileIO_Preadv(&fd, &one, 1, 4096, back.size(), &done), FILEIO_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(FileIO_GetSize(&fd), static_cast<int64_t>(4096 + data.size()));
  // Past the end: what is there, then the end.
  EXPECT_EQ(FileIO_Preadv(&fd, &one, 1, 4096 + 100, back.size(), &done), FILEIO_READ_EOF);
  EXPECT_EQ(done, data.size() - 100);
  io.FailAt(IoOp::kRead, 1, EIO);
  EXPECT_EQ(FileIO_Preadv(&fd, &one, 1, 0, 10, &done), FILEIO_ERROR);
  // EIO on a read maps to kErrIoDevice.
  EXPECT_EQ(plat::GetLastError(), plat::kErrIoDevice);
}

TEST(FileIO, SizeTruncateSyncAndAccess) {
  TempDir dir;
  Fd fd;
  std::string path = dir.File("f");
  ASSERT_EQ(FileIO_Open(&fd, path.c_str(), kRW, FILEIO_ACTION_CREATE), FILEIO_SUCCESS);
  // Extending past 4 GiB checks that the size is carried in 64 bits both when truncating and by
  // FileIO_GetSize.
  EXPECT_TRUE(FileIO_Truncate(&fd, 5000000000ull));  // beyond 32 bits
  EXPECT_EQ(FileIO_GetSize(&fd), 5000000000ll);
  EXPECT_EQ(FileIO_Sync(&fd), 0);
  FaultyIO io;
  io.FailAll(IoOp::kSync, EIO);
  io.FailAll(IoOp::kTruncate, EFBIG);
  // FileIO_Sync returns 0 on success and 1 on failure, so failures here are checked by value and
  // by last error.
  EXPECT_EQ(FileIO_Sync(&fd), 1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrIoDevice);
  EXPECT_FALSE(FileIO_Truncate(&fd, 1));
  // EFBIG from a truncate maps to kErrHandleDiskFull.
  EXPECT_EQ(plat::GetLastError(), plat::kErrHandleDiskFull);
  EXPECT_EQ(FileIO_Access(path.c_str(), FILEIO_ACCESS_EXISTS), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Access(path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Access(dir.File("none").c_str(), FILEIO_ACCESS_EXISTS), FILEIO_ERROR);
  io.FailAll(IoOp::kAccess, EROFS);
  // Write access on a read-only medium is reported as an error even though the file exists.
  EXPECT_EQ(FileIO_Access(path.c_str(), FILEIO_ACCESS_WRITE), FILEIO_ERROR);
}

TEST(FileIO, CloseZeroesAndDeleteOnCloseRemoves) {
  TempDir dir;
  std::string path = dir.File("scratch");
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  EXPECT_FALSE(FileIO_IsValid(&fd));
  ASSERT_EQ(FileIO_Open(&fd, path.c_str(), kRW | FILEIO_FLAG_DELETE_ON_CLOSE, FILEIO_ACTION_CREATE),
            FILEIO_SUCCESS);
  EXPECT_EQ(plat::FsKindOf(path.c_str()), plat::FsKind::kFile);
  EXPECT_EQ(FileIO_Close(&fd), 0);
  // Closing zeroes the whole descriptor, and the delete-on-close flag removes the file, which
  // existed while it was open.
  EXPECT_TRUE(IsZero(fd));
  EXPECT_EQ(plat::FsKindOf(path.c_str()), plat::FsKind::kMissing);
}

// Each case wraps a fresh platform handle and expects the FILEIO flags rebuilt from the given
// access and option bits; the hidden option has no flag, so it adds nothing.
TEST(FileIO, CreateFDWin32RebuildsTheFlags) {
  struct {
    uint32_t access, options, flags;
  } cases[] = {
      {plat::kFileAccessRead, 0, FILEIO_FLAG_READ},
      {plat::kFileAccessRead | plat::kFileAccessWrite, plat::kFileOptWriteThrough,
       FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_WRITE_THROUGH},
      {plat::kFileAccessWrite, plat::kFileOptDeleteOnClose, FILEIO_FLAG_WRITE},  // not hidden too
      {0, plat::kFileOptDeleteOnClose | plat::kFileOptHidden | plat::kFileOptNoBuffering,
       FILEIO_FLAG_DELETE_ON_CLOSE | FILEIO_FLAG_UNBUFFERED},
  };
  TempDir dir;
  dir.Write("f", "abc");
  for (const auto &c : cases) {
    plat::FileOpenSpec spec;
    spec.access = plat::kFileAccessRead;
    plat::File *f = plat::FileOpen(dir.File("f").c_str(), spec);
    ASSERT_NE(f, nullptr);
    FileIODescriptor fd;
    EXPECT_EQ(FileIO_CreateFDWin32(&fd, f, c.access, c.options), &fd);
    EXPECT_EQ(fd.flags, c.flags);
    // A wrapped handle gets neither a transfer buffer nor a lock path.
    EXPECT_EQ(fd.buffer, nullptr);
    EXPECT_EQ(fd.lockPath, nullptr);
    // Without a buffer, vectors go entry by entry.
    char a[1], b[1], cc[1];
    IOVEntry e[3] = {{a, 1}, {b, 1}, {cc, 1}};
    uint64_t done = 0;
    // Three one-byte entries read from the wrapped handle must come back as the file's "abc", one
    // entry per call since there is no buffer to gather into.
    EXPECT_EQ(FileIO_Readv(&fd, e, 3, 3, &done), FILEIO_SUCCESS);
    EXPECT_EQ(std::string() + a[0] + b[0] + cc[0], "abc");
    EXPECT_EQ(FileIO_Close(&fd), 0);
  }
}

TEST(FileIO, ResultTexts) {
  struct {
    FileIOResult r;
    const char *text;
  } cases[] = {
      {FILEIO_SUCCESS, "@&!*@*@(msg.fileio.success)Success"},
      {FILEIO_CANCELLED, "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user"},
      {FILEIO_LOCK_FAILED, "@&!*@*@(msg.fileio.lock)Failed to lock the file"},
      {FILEIO_READ_EOF, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
      {FILEIO_QUOTA_EXCEEDED, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device"},
      {static_cast<FileIOResult>(12), "@&!*@*@(msg.fileio.unknown)XXX Error message not implemented"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(FileIO_MsgError(c.r), c.text);
    // FileIO_ErrorString returns the same message as FileIO_MsgError minus its identifier, which
    // is everything up to and including the ')'.
    EXPECT_STREQ(FileIO_ErrorString(c.r), strchr(c.text, ')') + 1);
  }
  EXPECT_STREQ(FileIO_StripMsgId("no identifier"), "no identifier");
  // An identifier prefix with no closing ')' is left as it is.
  EXPECT_STREQ(FileIO_StripMsgId("@&!*@*@(unclosed"), "@&!*@*@(unclosed");
  // A result that has no text at all stops the process instead of returning the unknown-result
  // message.
  EXPECT_FATAL(FileIO_MsgError(FILEIO_RESULT_UNTEXTED), "NOT_IMPLEMENTED");
}

TEST(FileIO, VolumeSectorSizeOfTheDiskBeneath) {
  TempDir dir;
  uint32_t cluster = 0, sector = 0;
  // The sector size is taken from the volume under the path's folder, so a file that doesn't exist
  // yet still gets an answer.
  ASSERT_TRUE(FileIO_GetVolumeSectorSize(dir.File("new.vmdk").c_str(), &cluster, &sector));
  EXPECT_TRUE(sector == 512 || sector == 4096);
  EXPECT_GE(cluster, sector);
  // The cluster pointer may be null when only the sector size is wanted.
  EXPECT_TRUE(FileIO_GetVolumeSectorSize(dir.path().c_str(), nullptr, &sector));
}

}  // namespace
