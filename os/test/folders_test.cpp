/*
 * Checks how plat::GetAppFolder picks the common and per-user data folders, how CreateFolderChain
 * and MakePrivateFolder make folders, how IsFolderPrivate judges one, and that GetUserName returns
 * a name. Tests that touch the environment hold each variable in a ScopedEnv and build paths
 * inside a TempDir. After a false return, the reason is in plat::GetLastError.
 */
#include "os/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "os/error.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace {

TEST(FoldersTest, SettingsThenXdgThenHomeDecideTheFolders) {
  // All four settings are passed as nullptr, so the first lookups fall back to built-in defaults;
  // each later setenv adds one setting to show which one wins.
  rvxtest::ScopedEnv user("RVX_USER_APPDATA", nullptr), common("RVX_COMMON_APPDATA", nullptr),
      xdg("XDG_DATA_HOME", nullptr), home("HOME", nullptr);
  rvxtest::TempDir dir;
  std::string out;
  ASSERT_TRUE(plat::GetAppFolder(plat::AppFolder::CommonAppData, false, &out));
  EXPECT_EQ(out, "/var/lib");
  // The trailing slash is dropped from the result, and the true flag creates the folder, which the
  // stat below confirms.
  setenv("RVX_COMMON_APPDATA", (dir.path() + "/common/").c_str(), 1);
  ASSERT_TRUE(plat::GetAppFolder(plat::AppFolder::CommonAppData, true, &out));
  EXPECT_EQ(out, dir.path() + "/common");
  struct stat st;
  EXPECT_EQ(stat(out.c_str(), &st), 0);

  setenv("HOME", "/home/someone", 1);
  // A relative XDG_DATA_HOME is ignored, so the user folder falls back to HOME plus /.local/share.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ASSERT_TRUE(plat::GetAppFolder(plat::AppFolder::UserAppData, false, &out));
  EXPECT_EQ(out, "/home/someone/.local/share");
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ASSERT_TRUE(plat::GetAppFolder(plat::AppFolder::UserAppData, false, &out));
  EXPECT_EQ(out, "/xdg/data");
  // RVX_USER_APPDATA outranks XDG_DATA_HOME; with the create flag false the folder need not exist.
  setenv("RVX_USER_APPDATA", dir.File("user").c_str(), 1);
  ASSERT_TRUE(plat::GetAppFolder(plat::AppFolder::UserAppData, false, &out));
  EXPECT_EQ(out, dir.File("user"));
}

TEST(FoldersTest, AFileInTheWayIsNotAFolder) {
  rvxtest::ScopedEnv common("RVX_COMMON_APPDATA", nullptr);
  rvxtest::TempDir dir;
  dir.Write("file", "x");
  // The setting names a path below a regular file, so no folder can be created there.
  setenv("RVX_COMMON_APPDATA", dir.File("file/below").c_str(), 1);
  std::string out;
  EXPECT_FALSE(plat::GetAppFolder(plat::AppFolder::CommonAppData, true, &out));
  EXPECT_NE(plat::GetLastError(), plat::kErrSuccess);
  // An existing regular file at the end of the chain counts as a path not found, not as success.
  EXPECT_FALSE(plat::CreateFolderChain(dir.File("file"), 0755));
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
}

TEST(FoldersTest, PrivateFoldersAreExactlyThat) {
  rvxtest::TempDir dir;
  std::string p = dir.File("private");
  ASSERT_TRUE(plat::MakePrivateFolder(p));
  std::string why;
  EXPECT_TRUE(plat::IsFolderPrivate(p, &why)) << why;
  EXPECT_FALSE(plat::MakePrivateFolder(p));
  EXPECT_EQ(plat::GetLastError(), plat::kErrAlreadyExists);
  chmod(p.c_str(), 0777);
  EXPECT_FALSE(plat::IsFolderPrivate(p, &why));
  EXPECT_EQ(why, "writable by others");
  std::string link = dir.File("link");
  chmod(p.c_str(), 0700);
  // A link to a private folder is refused as not a folder, so the check does not follow links.
  ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
  EXPECT_FALSE(plat::IsFolderPrivate(link, &why));
  EXPECT_EQ(why, "not a folder");
  EXPECT_FALSE(plat::IsFolderPrivate(dir.File("missing"), &why));
}

TEST(FoldersTest, UserName) {
  std::string user;
  ASSERT_TRUE(plat::GetUserName(&user));
  EXPECT_FALSE(user.empty());
}

}  // namespace
