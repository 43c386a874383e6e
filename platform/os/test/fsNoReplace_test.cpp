// Renames that never replace.

#include "platform/os/fsNoReplace.h"

#include <gtest/gtest.h>

#include "platform/os/error.h"
#include "test/support/tempdir.h"

namespace {

// Checks that FsRenameNoReplace refuses an existing target with kErrFileExists and leaves both
// files as they were. It then checks that the source moves to a free name, after which reading the
// old path gives an empty string, and that an absent source reports kErrFileNotFound.
TEST(FsRenameNoReplace, MovesToAFreeNameOnly) {
  rvxtest::TempDir dir;
  std::string from = dir.Write("new", "fresh");
  std::string taken = dir.Write("taken", "precious");
  EXPECT_FALSE(plat::FsRenameNoReplace(from.c_str(), taken.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileExists);
  EXPECT_EQ(rvxtest::TempDir::Read(taken), "precious");
  EXPECT_EQ(rvxtest::TempDir::Read(from), "fresh");

  std::string to = dir.File("final");
  ASSERT_TRUE(plat::FsRenameNoReplace(from.c_str(), to.c_str()));
  EXPECT_EQ(rvxtest::TempDir::Read(to), "fresh");
  EXPECT_EQ(rvxtest::TempDir::Read(from), "");

  EXPECT_FALSE(plat::FsRenameNoReplace(dir.File("missing").c_str(), dir.File("x").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
}

}  // namespace
