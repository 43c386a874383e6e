/*
 * Tests the file layer against real files in temporary folders. It covers how each open
 * disposition treats a present or missing file, the errors for refused opens, positional and
 * vectored transfers, injected I/O faults and the direct-I/O fallback. It also covers creation
 * modes and link handling, regular-only opens, sparse allocation, delete-on-close, whole-file
 * locks, device controls, folder calls and the sleep hook. FaultyIO and the other scoped hooks
 * intercept calls only while they live. They record each attempt, so a test can count calls and
 * check the options passed. Errors are read back through plat::GetLastError right after the
 * failing call.
 */
#include "os/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/error.h"
#include "os/iofault.h"
#include "os/sleep.h"
#include "os/volume.h"
#include "test/support/faultyio.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

using plat::FileDisposition;
using plat::FileOpenSpec;
using rvxtest::TempDir;

namespace {

// Builds an open spec from access, disposition and options.
FileOpenSpec Spec(uint32_t access, FileDisposition d, uint32_t options = 0) {
  FileOpenSpec s;
  s.access = access;
  s.disposition = d;
  s.options = options;
  return s;
}

constexpr uint32_t kRW = plat::kFileAccessRead | plat::kFileAccessWrite;

struct DispositionCase {
  const char *name;
  FileDisposition disposition;
  // Whether "old" is written to the file before the open.
  bool exists;
  uint32_t error;             // 0: the open succeeds
  const char *contentsAfter;  // what the file holds afterwards ("" for empty)
};

class PlatFileDisposition : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(PlatFileDisposition, OpensCreatesAndEmptiesAsAsked) {
  const DispositionCase &c = GetParam();
  TempDir dir;
  std::string path = dir.File("f");
  if (c.exists) dir.Write("f", "old");
  // Every case opens for read and write, so only the disposition and the file's presence decide
  // the outcome.
  plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, c.disposition));
  if (c.error != 0) {
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(plat::GetLastError(), c.error);
  } else {
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(plat::FileClose(f));
  }
  // nullptr means the file must not exist afterwards; e.g. kOpenExisting on a missing file creates
  // nothing.
  if (c.contentsAfter == nullptr) {
    EXPECT_EQ(plat::FsKindOf(path.c_str()), plat::FsKind::kMissing);
  } else {
    EXPECT_EQ(TempDir::Read(path), c.contentsAfter);
  }
}

// Each case's name becomes the test's suffix. kTruncateExisting and kCreateAlways empty a present
// file, while kCreateNew fails on it and leaves "old" in place.
INSTANTIATE_TEST_SUITE_P(
    AllDispositions, PlatFileDisposition,
    ::testing::Values(
        DispositionCase{"OpenExistingMissing", FileDisposition::kOpenExisting, false, plat::kErrFileNotFound, nullptr},
        DispositionCase{"OpenExistingPresent", FileDisposition::kOpenExisting, true, 0, "old"},
        DispositionCase{"TruncateMissing", FileDisposition::kTruncateExisting, false, plat::kErrFileNotFound, nullptr},
        DispositionCase{"TruncatePresent", FileDisposition::kTruncateExisting, true, 0, ""},
        DispositionCase{"OpenAlwaysMissing", FileDisposition::kOpenAlways, false, 0, ""},
        DispositionCase{"OpenAlwaysPresent", FileDisposition::kOpenAlways, true, 0, "old"},
        DispositionCase{"CreateNewMissing", FileDisposition::kCreateNew, false, 0, ""},
        DispositionCase{"CreateNewPresent", FileDisposition::kCreateNew, true, plat::kErrFileExists, "old"},
        DispositionCase{"CreateAlwaysMissing", FileDisposition::kCreateAlways, false, 0, ""},
        DispositionCase{"CreateAlwaysPresent", FileDisposition::kCreateAlways, true, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PlatFile, RefusedOpensSayWhy) {
  TempDir dir;
  dir.Write("f", "keep");
  // A folder is not a file.
  EXPECT_EQ(plat::FileOpen(dir.path().c_str(), Spec(plat::kFileAccessRead, FileDisposition::kOpenExisting)),
            nullptr);
  // Opening a folder is AccessDenied, not a missing-file error.
  EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);
  // A missing folder on the way is not a missing file.
  std::string deep = dir.File("nofolder/f");
  EXPECT_EQ(plat::FileOpen(deep.c_str(), Spec(kRW, FileDisposition::kOpenAlways)), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
  // Emptying a file needs write access; open(2) alone would empty it anyway.
  std::string f = dir.File("f");
  EXPECT_EQ(plat::FileOpen(f.c_str(), Spec(plat::kFileAccessRead, FileDisposition::kTruncateExisting)),
            nullptr);
  // The request is refused up front, so "keep" survives.
  EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
  EXPECT_EQ(TempDir::Read(f), "keep");
}

TEST(PlatFile, PositionalTransfersLeaveThePositionAlone) {
  TempDir dir;
  std::string path = dir.File("f");
  plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kCreateNew));
  ASSERT_NE(f, nullptr);
  size_t n = 0;
  ASSERT_TRUE(plat::FileWrite(f, "abcdef", 6, &n));
  EXPECT_EQ(n, 6u);
  char x[2] = {'X', 'Y'};
  struct iovec iov[2] = {{&x[0], 1}, {&x[1], 1}};
  // Writes X and Y from two buffers starting at offset 1, giving "aXYdef", and leaves the position
  // at 6 where the plain write put it.
  ASSERT_TRUE(plat::FileWriteAt(f, iov, 2, 1, &n));
  // Seeking 0 from the current position (whence 1) reports the position.
  EXPECT_EQ(plat::FileSeek(f, 0, 1), 6);
  char back[4] = {};
  struct iovec riov = {back, 4};
  // Asks for 4 bytes at offset 4 of a 6-byte file; the short read returns 2 without error.
  ASSERT_TRUE(plat::FileReadAt(f, &riov, 1, 4, &n));
  EXPECT_EQ(n, 2u);  // only "ef" lie there
  EXPECT_EQ(std::string(back, 2), "ef");
  EXPECT_EQ(plat::FileSeek(f, 0, 1), 6);
  // Seeking to -1 from the start fails and returns -1.
  EXPECT_EQ(plat::FileSeek(f, -1, 0), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNegativeSeek);
  uint64_t size = 0;
  // Leaves "aXY", which is checked after close.
  ASSERT_TRUE(plat::FileTruncate(f, 3));
  ASSERT_TRUE(plat::FileGetSize(f, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(plat::FileSync(f));
  EXPECT_TRUE(plat::FileClose(f));
  EXPECT_EQ(TempDir::Read(path), "aXY");
}

TEST(PlatFile, InjectedFaultsNeverReadAsSuccess) {
  TempDir dir;
  std::string path = dir.File("f");
  plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kCreateNew));
  ASSERT_NE(f, nullptr);
  rvxtest::FaultyIO io;
  // Each FailAt makes the nth write fail with the given errno.
  io.FailAt(plat::IoOp::kWrite, 1, 0);  // a failure without errno
  io.FailAt(plat::IoOp::kWrite, 2, ENOSPC);
  io.FailAt(plat::IoOp::kWrite, 3, EINTR);  // interrupted: tried again
  size_t n = 99;
  plat::SetLastError(0);
  EXPECT_FALSE(plat::FileWrite(f, "a", 1, &n));
  // A failed write sets the count to 0 rather than leaving 99.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrGenFailure);
  EXPECT_FALSE(plat::FileWrite(f, "a", 1, &n));
  EXPECT_EQ(plat::GetLastError(), plat::kErrDiskFull);
  // This call's first attempt hits EINTR and the retry, the fourth recorded write, succeeds.
  EXPECT_TRUE(plat::FileWrite(f, "a", 1, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(io.Records(plat::IoOp::kWrite).size(), 4u);
  plat::FileClose(f);
}

TEST(PlatFile, DirectIoFallsBackWhenTheFileSystemRefusesIt) {
  TempDir dir;
  std::string path = dir.File("f");
  {
    rvxtest::FaultyIO io;
    // The first attempt asks for direct I/O; this file system "refuses" it.
    io.FailAt(plat::IoOp::kOpen, 1, EINVAL);
    plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kCreateNew, plat::kFileOptNoBuffering));
    ASSERT_NE(f, nullptr);
    // After the fallback the handle reports buffered I/O.
    EXPECT_FALSE(plat::FileIsDirect(f));
    auto opens = io.Records(plat::IoOp::kOpen);
    ASSERT_EQ(opens.size(), 2u);
    // The first open asked for no buffering and the retry did not.
    EXPECT_NE(opens[0].options & plat::kFileOptNoBuffering, 0u);
    EXPECT_EQ(opens[1].options & plat::kFileOptNoBuffering, 0u);
    plat::FileClose(f);
  }
  // Other failures of a direct open are not hidden by a second attempt.
  rvxtest::FaultyIO io;
  io.FailAt(plat::IoOp::kOpen, 1, EACCES);
  EXPECT_EQ(plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kOpenExisting, plat::kFileOptNoBuffering)),
            nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);
  // EACCES is not retried, so only one open is recorded.
  EXPECT_EQ(io.Records(plat::IoOp::kOpen).size(), 1u);
}

// Files that hold a user's data are created for the owner alone, and a
// link planted under the name is neither followed nor emptied.
TEST(PlatFile, OwnerOnlyAndNoFollowOpens) {
  struct Case {
    const char *name;
    uint32_t options;
    FileDisposition disposition;
    bool viaLink;
    bool opens;
    uint32_t mode;  // of a created file (umask 022 in force)
  } cases[] = {
      {"owner only", plat::kFileOptOwnerOnly, FileDisposition::kCreateNew, false, true, 0600},
      {"default mode", 0, FileDisposition::kCreateNew, false, true, 0644},
      {"link followed without the option", 0, FileDisposition::kCreateAlways, true, true, 0},
      {"link refused", plat::kFileOptNoFollow, FileDisposition::kCreateAlways, true, false, 0},
      {"link refused when opening", plat::kFileOptNoFollow, FileDisposition::kOpenExisting, true,
       false, 0},
  };
  // Fixes the umask so the default-mode case expects exactly 0644; the old mask is restored after
  // the loop.
  mode_t oldMask = umask(022);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string target = dir.Write("target", "keep");
    std::string path = dir.File("f");
    if (c.viaLink) {
      // The name is a link to target, whose "keep" must survive any refused open.
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, c.disposition, c.options));
    EXPECT_EQ(f != nullptr, c.opens);
    // On refusal an error is set and the link's target is untouched.
    if (f == nullptr) {
      EXPECT_NE(plat::GetLastError(), plat::kErrSuccess);
      EXPECT_EQ(TempDir::Read(target), "keep");
      continue;
    }
    // Modes are checked only for files created at the name itself.
    if (!c.viaLink) {
      uint32_t mode = 0;
      ASSERT_TRUE(plat::FsModeOf(path.c_str(), &mode));
      EXPECT_EQ(mode, c.mode);
    }
    EXPECT_TRUE(plat::FileClose(f));
  }
  umask(oldMask);
}

// An open for regular files only: a FIFO without a writer must not hold it
// (it would wait for ever) and a device is refused; a file opens.
TEST(PlatFile, RegularOnlyOpenNeverWaits) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const FileOpenSpec spec =
      Spec(plat::kFileAccessRead, FileDisposition::kOpenExisting, plat::kFileOptRegularOnly);
  // A FIFO with no writer, and a character device.
  for (const std::string &path : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(plat::FileOpen(path.c_str(), spec), nullptr);
    // Both are refused with InvalidParameter rather than blocking on the FIFO.
    EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
  }
  plat::File *f = plat::FileOpen(dir.Write("file", "x").c_str(), spec);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(plat::FileClose(f));
}

TEST(PlatFile, AllocatedSizeCountsOnlyWhatHoldsData) {
  TempDir dir;
  std::string path = dir.File("sparse");
  plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kCreateNew));
  ASSERT_NE(f, nullptr);
  // Extending the file to 64 MiB by truncation writes no data, leaving a hole.
  ASSERT_TRUE(plat::FileTruncate(f, 64u << 20));
  uint64_t before = 0, after = 0, size = 0;
  ASSERT_TRUE(plat::FileGetAllocatedSize(f, &before));
  char data[4096];
  memset(data, 0x5a, sizeof data);
  struct iovec part = {data, sizeof data};
  size_t done = 0;
  // Writes 4 KiB at the 32 MiB mark, in the middle of the hole.
  ASSERT_TRUE(plat::FileWriteAt(f, &part, 1, 32u << 20, &done));
  // Synced so the newly written block is counted.
  ASSERT_TRUE(plat::FileSync(f));
  ASSERT_TRUE(plat::FileGetAllocatedSize(f, &after));
  ASSERT_TRUE(plat::FileGetSize(f, &size));
  EXPECT_EQ(size, 64u << 20);
  // The allocation must grow by at least the 4096 written bytes.
  EXPECT_GE(after, before + sizeof data);
  EXPECT_LT(after, size) << "a file system without holes";
  EXPECT_TRUE(plat::FileClose(f));
}

TEST(PlatFile, DeleteOnCloseRemovesOnlyItsOwnFile) {
  TempDir dir;
  std::string path = dir.File("scratch");
  plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kCreateNew, plat::kFileOptDeleteOnClose));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(plat::FileClose(f));
  // Closing removed the scratch file.
  EXPECT_EQ(plat::FsKindOf(path.c_str()), plat::FsKind::kMissing);

  f = plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kCreateNew, plat::kFileOptDeleteOnClose));
  ASSERT_NE(f, nullptr);
  // Someone replaces the file under the same name meanwhile.
  ASSERT_EQ(unlink(path.c_str()), 0);
  dir.Write("scratch", "theirs");
  // Close still succeeds but leaves the replacement in place; only the file this handle opened may
  // be removed.
  EXPECT_TRUE(plat::FileClose(f));
  EXPECT_EQ(TempDir::Read(path), "theirs");
}

TEST(PlatFile, WholeFileLocksConflictLikeFlock) {
  TempDir dir;
  std::string path = dir.File("x.lck");
  // Both handles open the same file read-only, which is enough to lock it.
  auto spec = Spec(plat::kFileAccessRead, FileDisposition::kOpenAlways);
  plat::File *a = plat::FileOpen(path.c_str(), spec);
  plat::File *b = plat::FileOpen(path.c_str(), spec);
  ASSERT_TRUE(a && b);
  // false asks for a shared lock and true for an exclusive one; 1 means granted, 0 refused.
  EXPECT_EQ(plat::FileTryLock(a, false), 1);
  EXPECT_EQ(plat::FileTryLock(b, false), 1);
  // b cannot take an exclusive lock while a holds a shared one, even though b holds a shared lock
  // itself.
  EXPECT_EQ(plat::FileTryLock(b, true), 0);
  EXPECT_EQ(plat::GetLastError(), plat::kErrLockViolation);
  EXPECT_TRUE(plat::FileUnlock(a));
  EXPECT_EQ(plat::FileTryLock(b, true), 1);
  // With b exclusive, a's shared request is refused.
  EXPECT_EQ(plat::FileTryLock(a, false), 0);
  EXPECT_TRUE(plat::FileIsAtPath(a, path.c_str()));
  ASSERT_EQ(unlink(path.c_str()), 0);
  // After the unlink, the path no longer leads to a's file.
  EXPECT_FALSE(plat::FileIsAtPath(a, path.c_str()));
  dir.Write("x.lck", "");
  // A new file under the same name is a different file, so a still does not match.
  EXPECT_FALSE(plat::FileIsAtPath(a, path.c_str()));
  plat::FileClose(a);
  plat::FileClose(b);
}

bool gControlCalled = false;
// Device control handler for the test. It echoes the input into the output, or fails with
// InsufficientBuffer when the output is shorter than the input; gControlCalled records that it
// ran.
bool FakeControl(plat::File *, const void *in, uint32_t inLength, void *out, uint32_t outLength,
                 uint32_t *returned) {
  gControlCalled = true;
  if (outLength < inLength) {
    plat::SetLastError(plat::kErrInsufficientBuffer);
    *returned = 0;
    return false;
  }
  memcpy(out, in, inLength);
  *returned = inLength;
  return true;
}

TEST(PlatFile, DeviceControlsByCode) {
  TempDir dir;
  std::string path = dir.File("f");
  plat::File *f = plat::FileOpen(path.c_str(), Spec(kRW, FileDisposition::kCreateNew));
  ASSERT_NE(f, nullptr);
  uint32_t ret = 7;
  // A known code needs no registered function and returns no output bytes.
  EXPECT_TRUE(plat::FileDeviceControl(f, plat::kControlSetSparse, nullptr, 0, nullptr, 0, &ret));
  EXPECT_EQ(ret, 0u);
  // An unregistered code fails with InvalidFunction.
  EXPECT_FALSE(plat::FileDeviceControl(f, 0x12345, nullptr, 0, nullptr, 0, &ret));
  EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidFunction);
  plat::RegisterDeviceControl(0x12345, &FakeControl);
  char out[4] = {};
  // out's fourth byte stays zero from initialisation and terminates "abc".
  EXPECT_TRUE(plat::FileDeviceControl(f, 0x12345, "abc", 3, out, 4, &ret));
  EXPECT_TRUE(gControlCalled);
  EXPECT_EQ(ret, 3u);
  EXPECT_STREQ(out, "abc");
  // The 2-byte output is shorter than the 3 input bytes.
  EXPECT_FALSE(plat::FileDeviceControl(f, 0x12345, "abc", 3, out, 2, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrInsufficientBuffer);
  plat::FileClose(f);
}

TEST(PlatFile, FolderCalls) {
  TempDir dir;
  dir.Write("a", "1");
  dir.Write("b", "2");
  std::vector<std::string> names;
  ASSERT_TRUE(plat::FsListDir(dir.path().c_str(), &names));
  // Listing order is not fixed, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(plat::FsListDir(dir.File("none").c_str(), &names));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_TRUE(plat::FsRename(dir.File("a").c_str(), dir.File("c").c_str()));
  EXPECT_EQ(plat::FsKindOf(dir.File("c").c_str()), plat::FsKind::kFile);
  EXPECT_EQ(plat::FsKindOf(dir.path().c_str()), plat::FsKind::kDirectory);
  EXPECT_TRUE(plat::FsUnlink(dir.File("c").c_str()));
  // Removing the same name again fails.
  EXPECT_FALSE(plat::FsUnlink(dir.File("c").c_str()));
  EXPECT_TRUE(plat::FsSyncDir(dir.path().c_str()));
  EXPECT_TRUE(plat::FsAccess(dir.path().c_str(), W_OK));
  rvxtest::FaultyIO io;
  // Every access check now fails with EROFS, which is reported as AccessDenied.
  io.FailAll(plat::IoOp::kAccess, EROFS);
  EXPECT_FALSE(plat::FsAccess(dir.path().c_str(), W_OK));
  EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);
}

// Sleep hook for the tests: adds each requested pause to the counter in ctx instead of sleeping.
void CountSleep(void *ctx, uint32_t ms) { *static_cast<uint32_t *>(ctx) += ms; }

// A scope's hook replaces the pause; when the scope ends the hook it
// replaced comes back with its own context, so nested scopes unwind in order.
TEST(PlatSleep, TestsReplaceThePauseAndScopesPutBackWhatTheyReplaced) {
  uint32_t outer = 0, inner = 0;
  {
    rvxtest::ScopedSleepHook a(&CountSleep, &outer);
    plat::SleepMs(50);
    {
      rvxtest::ScopedSleepHook b(&CountSleep, &inner);
      plat::SleepMs(7);
    }
    // b has ended, so this pause goes to outer again: 50 + 25 = 75.
    plat::SleepMs(25);
  }
  EXPECT_EQ(outer, 75u);
  EXPECT_EQ(inner, 7u);
  // Setting a hook returns the one it replaced, so nullptr shows no hook remained once both scopes
  // ended; this call also leaves none set.
  EXPECT_EQ(plat::SetSleepHookForTest(nullptr, nullptr), nullptr) << "the last scope left a hook behind";
}

}  // namespace
