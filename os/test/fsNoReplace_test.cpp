// Renames that never replace.

#include "os/fsNoReplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "os/error.h"
#include "test/support/tempdir.h"

namespace {

TEST(FsRenameNoReplace, MovesToAFreeNameOnly) {
  rvxtest::TempDir dir;
  std::string from = dir.Write("new", "fresh");
  std::string taken = dir.Write("taken", "precious");
  // A taken destination makes the rename fail with kErrFileExists, and both files keep their
  // contents.
  EXPECT_FALSE(plat::FsRenameNoReplace(from.c_str(), taken.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileExists);
  EXPECT_EQ(rvxtest::TempDir::Read(taken), "precious");
  EXPECT_EQ(rvxtest::TempDir::Read(from), "fresh");

  std::string to = dir.File("final");
  ASSERT_TRUE(plat::FsRenameNoReplace(from.c_str(), to.c_str()));
  EXPECT_EQ(rvxtest::TempDir::Read(to), "fresh");
  // After the move the old name holds nothing; the contents live only under the new name.
  EXPECT_EQ(rvxtest::TempDir::Read(from), "");

  EXPECT_FALSE(plat::FsRenameNoReplace(dir.File("missing").c_str(), dir.File("x").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
}

// A file made without a name takes a free name only, and has no name
// before (a process that dies first leaves nothing).
TEST(FsRenameNoReplace, NamesAnUnnamedFileOnlyWhereTheNameIsFree) {
  rvxtest::TempDir dir;
  dir.Write("taken", "precious");
  int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // O_TMPFILE makes a file in the folder that has no name yet; a volume without support fails
  // here, and the assertion prints why.
  int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << "the test folder's volume makes no unnamed files: " << strerror(errno);
  ASSERT_EQ(5, write(fd, "fresh", 5));
  // FsNameUnnamedAt gives the unnamed file behind fd a name inside dirFd, and only where that name
  // is free.
  EXPECT_FALSE(plat::FsNameUnnamedAt(fd, dirFd, "taken"));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileExists);
  EXPECT_EQ(rvxtest::TempDir::Read(dir.File("taken")), "precious");
  ASSERT_TRUE(plat::FsNameUnnamedAt(fd, dirFd, "final"));
  // Closing fd does not discard the file, because it now has a name.
  close(fd);
  EXPECT_EQ(rvxtest::TempDir::Read(dir.File("final")), "fresh");
  // the same folder by descriptor, for two names in it
  dir.Write("tmp", "moved");
  // Both names are taken relative to the one folder descriptor; the rename is refused while final
  // exists.
  EXPECT_FALSE(plat::FsRenameNoReplaceAt(dirFd, "tmp", "final", true));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileExists);
  ASSERT_TRUE(plat::FsRenameNoReplaceAt(dirFd, "tmp", "other", true));
  EXPECT_EQ(rvxtest::TempDir::Read(dir.File("other")), "moved");
  close(dirFd);
}

}  // namespace
