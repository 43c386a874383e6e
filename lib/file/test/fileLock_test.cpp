#include "lib/file/fileLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/file/fileIO.h"
#include "os/error.h"
#include "os/file.h"
#include "os/iofault.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

using rvxtest::FaultyIO;
using rvxtest::LogCapture;
using rvxtest::ScopedEnv;
using rvxtest::TempDir;

namespace {

bool Exists(const std::string &path) { return plat::FsKindOf(path.c_str()) != plat::FsKind::kMissing; }

// Would an outside exclusive lock on path be granted right now?
bool FreeForWriter(const std::string &path) {
  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessRead;
  plat::File *f = plat::FileOpen(path.c_str(), spec);
  if (f == nullptr) return true;  // no file: nothing guards anything
  bool free = plat::FileTryLock(f, true) == 1;
  plat::FileClose(f);
  return free;
}

std::string LockNameOf(const std::string &path) {
  char *n = FileLock_LockFileName(path.c_str());
  std::string s = n != nullptr ? n : "";
  free(n);
  return s;
}

TEST(FileLock, LockFileNames) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", (dir.path() + "/").c_str());
  EXPECT_EQ(LockNameOf("/disks/a.vmdk"), "/disks/a.vmdk.lck");
  EXPECT_EQ(LockNameOf("/disks/../x/./a.vmdk"), "/x/a.vmdk.lck");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(LockNameOf("a.vmdk"), std::string(cwd) + "/a.vmdk.lck");
  // Devices lock in the temporary folder.
  EXPECT_EQ(LockNameOf("/dev/sdb"), dir.path() + "/pdsdb.lck");
  EXPECT_EQ(LockNameOf("/dev/disk/by-id/wwn-1"), dir.path() + "/pddisk_by-id_wwn-1.lck");
  EXPECT_EQ(LockNameOf("\\\\.\\PhysicalDrive2"), dir.path() + "/pd2.lck");
  EXPECT_EQ(LockNameOf("\\\\.\\physicaldrive1"), dir.path() + "/pd1.lck");
  // Locking the disk makes that file, and the last unlock removes it.
  ASSERT_EQ(FileLock_Lock("\\\\.\\PhysicalDrive1", false), 1);
  EXPECT_TRUE(Exists(dir.path() + "/pd1.lck"));
  EXPECT_TRUE(FileLock_Unlock("\\\\.\\PhysicalDrive1", false));
  EXPECT_FALSE(Exists(dir.path() + "/pd1.lck"));
}

TEST(FileLock, DeviceWithoutTemporaryFolderIsAnError) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.File("missing").c_str());
  LogCapture cap;
  EXPECT_EQ(FileLock_Lock("/dev/sdz", false), -1);
  EXPECT_TRUE(cap.Contains("FileLock_Lock: out of memory"));
}

TEST(FileLock, ReadersShareWritersExclude) {
  TempDir dir;
  std::string file = dir.Write("a.vmdk", "data");
  std::string lck = file + ".lck";
  LogCapture cap;
  EXPECT_EQ(FileLock_Lock(file.c_str(), true), 1);
  EXPECT_EQ(FileLock_Lock(file.c_str(), true), 1);
  EXPECT_TRUE(Exists(lck));
  EXPECT_EQ(FileLock_Lock(file.c_str(), false), 0);
  EXPECT_TRUE(cap.Contains("FileLock_Lock: LockFileEx(" + lck + ") fail. error: 33"));

  // The writer's open fails with the lock result and leaves nothing behind.
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  EXPECT_EQ(FileIO_Open(&fd, file.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_LOCK,
                        FILEIO_ACTION_OPEN),
            FILEIO_LOCK_FAILED);
  EXPECT_FALSE(FileIO_IsValid(&fd));
  EXPECT_EQ(fd.lockPath, nullptr);
  EXPECT_TRUE(cap.Contains("FILEIO: Failed to get a lock for file '" + file + "'."));

  // A path spelled otherwise is another lock.
  std::string upper = dir.File("A.VMDK");
  EXPECT_FALSE(FileLock_Unlock(upper.c_str(), true));

  // The first reader to leave keeps the file: the second still relies on it.
  EXPECT_TRUE(FileLock_Unlock(file.c_str(), true));
  EXPECT_TRUE(Exists(lck));
  EXPECT_FALSE(FreeForWriter(lck));
  EXPECT_TRUE(FileLock_Unlock(file.c_str(), true));
  EXPECT_FALSE(Exists(lck));
  EXPECT_FALSE(FileLock_Unlock(file.c_str(), true));
}

// Every other name of one file: each must meet the lock taken by the first.
struct AliasCase {
  const char *what;
  std::string (*make)(const TempDir &dir, const std::string &file);
};

const AliasCase kAliases[] = {
    {"symbolic link",
     [](const TempDir &dir, const std::string &file) {
       std::string p = dir.File("link.vmdk");
       return symlink(file.c_str(), p.c_str()) == 0 ? p : std::string();
     }},
    {"hard link",
     [](const TempDir &dir, const std::string &file) {
       std::string p = dir.File("hard.vmdk");
       return link(file.c_str(), p.c_str()) == 0 ? p : std::string();
     }},
    {"linked folder",
     [](const TempDir &dir, const std::string &) {
       std::string p = dir.File("alias");
       return symlink(dir.File("real").c_str(), p.c_str()) == 0 ? p + "/a.vmdk" : std::string();
     }},
};

TEST(FileLock, OneFileOneLockWhateverItsName) {
  for (const AliasCase &c : kAliases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0700), 0);
    std::string file = dir.Write("real/a.vmdk", "data");
    std::string alias = c.make(dir, file);
    ASSERT_FALSE(alias.empty());
    LogCapture cap;
    // A writer by one name keeps writers and readers by the other out...
    ASSERT_EQ(FileLock_Lock(file.c_str(), false), 1);
    EXPECT_EQ(FileLock_Lock(alias.c_str(), false), 0);
    EXPECT_EQ(FileLock_Lock(alias.c_str(), true), 0);
    FileIODescriptor fd;
    FileIO_Invalidate(&fd);
    EXPECT_EQ(FileIO_Open(&fd, alias.c_str(),
                          FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_LOCK,
                          FILEIO_ACTION_OPEN),
              FILEIO_LOCK_FAILED);
    EXPECT_EQ(plat::GetLastError(), plat::kErrLockViolation);
    ASSERT_TRUE(FileLock_Unlock(file.c_str(), false));
    // ...and the other way round; readers share by any name.
    ASSERT_EQ(FileLock_Lock(alias.c_str(), false), 1);
    EXPECT_EQ(FileLock_Lock(file.c_str(), false), 0);
    ASSERT_TRUE(FileLock_Unlock(alias.c_str(), false));
    ASSERT_EQ(FileLock_Lock(alias.c_str(), true), 1);
    EXPECT_EQ(FileLock_Lock(file.c_str(), true), 1);
    EXPECT_EQ(FileLock_Lock(file.c_str(), false), 0);
    EXPECT_TRUE(FileLock_Unlock(file.c_str(), true));
    EXPECT_TRUE(FileLock_Unlock(alias.c_str(), true));
    // Refusals leave no lock file behind, and a symbolic link locks at the
    // name of the file it leads to.
    std::vector<std::string> names;
    ASSERT_TRUE(plat::FsListDir(dir.File("real").c_str(), &names));
    EXPECT_EQ(names, std::vector<std::string>{"a.vmdk"});
    if (std::string(c.what) != "hard link") {
      EXPECT_EQ(LockNameOf(alias), LockNameOf(file));
    }
  }
}

TEST(FileLock, DescriptorHoldsItsLockUntilClose) {
  TempDir dir;
  std::string file = dir.Write("a.vmdk", "data");
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  ASSERT_EQ(FileIO_Open(&fd, file.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_LOCK,
                        FILEIO_ACTION_OPEN),
            FILEIO_SUCCESS);
  ASSERT_NE(fd.lockPath, nullptr);
  EXPECT_STREQ(fd.lockPath, file.c_str());
  EXPECT_EQ(FileLock_Lock(file.c_str(), true), 0);
  EXPECT_EQ(FileIO_Close(&fd), 0);
  EXPECT_FALSE(Exists(file + ".lck"));
  EXPECT_EQ(FileLock_Lock(file.c_str(), true), 1);
  EXPECT_TRUE(FileLock_Unlock(file.c_str(), true));
}

TEST(FileLock, FailedOpenReleasesTheLockAndKeepsItsError) {
  TempDir dir;
  std::string file = dir.File("missing.vmdk");
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  EXPECT_EQ(FileIO_Open(&fd, file.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_LOCK,
                        FILEIO_ACTION_OPEN),
            FILEIO_FILE_NOT_FOUND);
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_FALSE(Exists(file + ".lck"));
  EXPECT_EQ(FileLock_Lock(file.c_str(), false), 1);
  EXPECT_TRUE(FileLock_Unlock(file.c_str(), false));
}

// Removes the lock file at the moment the lock is asked for: as if its last
// holder released and removed it just after this process opened it.
struct RemoveAtLock {
  std::string lck;
  int removals = 0;
  static plat::IoVerdict Hook(void *ctx, const plat::IoEvent &e) {
    auto *self = static_cast<RemoveAtLock *>(ctx);
    if (e.op == plat::IoOp::kLock && self->removals == 0 && self->lck == e.path) {
      self->removals++;
      unlink(e.path);
    }
    return {};
  }
};

TEST(FileLock, ALockFileRemovedUnderUsIsTakenAgain) {
  TempDir dir;
  std::string file = dir.Write("a.vmdk", "data");
  RemoveAtLock remover{file + ".lck"};
  int r;
  {
    rvxtest::ScopedIoFault fault(&RemoveAtLock::Hook, &remover);
    r = FileLock_Lock(file.c_str(), false);
  }
  ASSERT_EQ(r, 1);
  EXPECT_EQ(remover.removals, 1);
  // The lock we hold is the one at the path, not one on the removed file.
  EXPECT_TRUE(Exists(remover.lck));
  EXPECT_FALSE(FreeForWriter(remover.lck));
  EXPECT_TRUE(FileLock_Unlock(file.c_str(), false));
}

TEST(FileLock, ImplicitSharedLockOnAFolderWeCannotWrite) {
  TempDir dir;
  std::string file = dir.Write("a.vmdk", "data");
  FaultyIO io;
  io.OnlyPaths(dir.path());
  io.FailAll(plat::IoOp::kAccess, EROFS);
  LogCapture cap;
  EXPECT_EQ(FileLock_Lock(file.c_str(), true), 1);
  EXPECT_FALSE(Exists(file + ".lck"));
  EXPECT_TRUE(cap.Contains("Implicit lock succeeded for file " + file + " on readonly file system " +
                           dir.path() + "."));
  EXPECT_TRUE(FileLock_Unlock(file.c_str(), true));
  EXPECT_TRUE(cap.Contains("Implicit unlock succeeded for file " + file));
  EXPECT_FALSE(FileLock_Unlock(file.c_str(), false));
}

TEST(FileLock, DeviceLockIsReleasedWhateverItsFolderAllows) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  EXPECT_EQ(FileLock_Lock("/dev/rvxtest-nodisk", true), 1);
  std::string lck = dir.path() + "/pdrvxtest-nodisk.lck";
  ASSERT_TRUE(Exists(lck));
  // /dev may well be read-only; the lock lives in the temporary folder, and
  // unlocking must release it there instead of answering "implicitly".
  FaultyIO io;
  io.OnlyPaths("/dev");
  io.FailAll(plat::IoOp::kAccess, EROFS);
  EXPECT_TRUE(FileLock_Unlock("/dev/rvxtest-nodisk", true));
  EXPECT_FALSE(Exists(lck));
}

TEST(FileLock, StaleLocksGoWithTheirFilesLiveOnesStay) {
  TempDir dir;
  dir.Write("a.vmdk", "a");
  dir.Write("a.vmdk.lck", "");
  dir.Write("b.vmdk", "b");
  dir.Write("b.vmdk.LCK", "");  // not our extension
  dir.Write("c.vmdk", "c");
  std::string c = dir.File("c.vmdk");
  ASSERT_EQ(FileLock_Lock(c.c_str(), true), 1);  // a live lock of this process
  dir.Write("d.lck.txt", "");
  ASSERT_EQ(mkfifo(dir.File("e.lck").c_str(), 0600), 0);  // must not block us
  dir.Write("e", "e");

  FileLock_DeleteStaleLocks(dir.path().c_str());
  EXPECT_FALSE(Exists(dir.File("a.vmdk")));
  EXPECT_FALSE(Exists(dir.File("a.vmdk.lck")));
  EXPECT_TRUE(Exists(dir.File("b.vmdk")));
  EXPECT_TRUE(Exists(dir.File("b.vmdk.LCK")));
  EXPECT_TRUE(Exists(c));
  EXPECT_TRUE(Exists(c + ".lck"));
  EXPECT_TRUE(Exists(dir.File("d.lck.txt")));
  EXPECT_TRUE(Exists(dir.File("e")));
  EXPECT_TRUE(FileLock_Unlock(c.c_str(), true));
  FileLock_DeleteStaleLocks(dir.File("missing").c_str());  // nothing to do, no failure
}

}  // namespace
