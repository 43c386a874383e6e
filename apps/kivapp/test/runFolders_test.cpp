// The run's folders: the reset deletes only below the temporary root,
// never through a link or into a mounted file system; each run has its
// own run folder; the temporary root is private.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/wizard/runFolders.h"
#include "platform/forms/test/support/formsTest.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder holding a private root (mode 0700) and a sibling outside
// folder with keep.txt, whose survival shows that no reset reached past the root. The forms UI is
// installed so that ResetFolder's boxes meet the scripted answers.
class RunFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    SetUi(&ui_);
    root_ = dir_.path() + "/root";
    outside_ = dir_.path() + "/outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    chmod(root_.c_str(), 0700);
    std::ofstream(outside_ + "/keep.txt") << "keep";
  }
  // Cleared so that no later code reaches ui_ once this fixture is destroyed.
  void TearDown() override { SetUi(nullptr); }
  static void Touch(const std::string &p) { std::ofstream(p) << "x"; }

  FormsUi ui_;
  rvxtest::TempDir dir_;
  std::string root_, outside_;
};

TEST_F(RunFoldersTest, ResetRefusesWhatIsNotBelowTheRoot) {
  // Each path is the root itself or lies outside it: bare and relative names, the root with a
  // trailing slash, and ".." forms such as root_/a/../../outside, which lexically names outside_.
  const std::string cases[] = {"/", "kiv", "./kiv", root_, root_ + "/", root_ + "/../outside",
                               root_ + "/a/../../outside", outside_, "/tmp"};
  for (const std::string &path : cases) {
    SCOPED_TRACE(path);
    // The refusal box must name the path on its own line, followed by a parenthesised reason.
    formstest::ScriptedAnswers answers({{"Could not delete folder:\n" + path + "\n(", forms::vbOK}});
    bool ok = true;
    ResetFolder(path, root_, ok);
    EXPECT_FALSE(ok);
    // Seen().at(0) is the first box shown while these answers are in scope; a refusal is shown as
    // critical.
    EXPECT_EQ(answers.Seen().at(0).style, forms::vbCritical);
  }
  EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
  EXPECT_TRUE(fs::exists(root_));
  // An empty path is fine and touches nothing.
  bool ok = false;
  ResetFolder("", root_, ok);
  EXPECT_TRUE(ok);
  // A root of "/" lets nothing be deleted.
  formstest::ScriptedAnswers answers({{"Could not delete folder:", forms::vbOK}});
  // ok is still true from the empty-path call above, so this checks that the call clears it.
  ResetFolder("/kiv", "/", ok);
  EXPECT_FALSE(ok);
}

// kiv holds a read-only file, a nested folder, a directory link and a file link that both point at
// outside_. The reset must empty kiv, keep kiv itself with mode 0700, and leave keep.txt behind
// both links untouched.
TEST_F(RunFoldersTest, ResetDeletesWithoutFollowingLinks) {
  const std::string kiv = root_ + "/kiv";
  fs::create_directories(kiv + "/sub/deeper");
  Touch(kiv + "/a.txt");
  Touch(kiv + "/sub/readonly.txt");
  // Removing a directory entry depends on the directory's permissions, not the file's, so this
  // 0400 file must still go.
  chmod((kiv + "/sub/readonly.txt").c_str(), 0400);
  fs::create_directory_symlink(outside_, kiv + "/sub/linkOut");
  symlink((outside_ + "/keep.txt").c_str(), (kiv + "/fileLink").c_str());
  bool ok = false;
  ResetFolder(kiv, root_, ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fs::is_empty(kiv));
  struct stat st;
  ASSERT_EQ(lstat(kiv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));

  // The folder itself a link out: the link goes, not what it names.
  const std::string run = root_ + "/run";
  // The run folder is itself a link to outside_; after the reset it is a real empty directory and
  // outside_ is untouched.
  fs::create_directory_symlink(outside_, run);
  ResetFolder(run, root_, ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(fs::is_symlink(run));
  EXPECT_TRUE(fs::is_directory(run));
  EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
}

TEST_F(RunFoldersTest, ResetStopsAtAMountedFileSystem) {
  // This is a failure, not a skip, when the test is run without root.
  ASSERT_EQ(geteuid(), 0u) << "this test mounts a file system and needs root";
  const std::string kiv = root_ + "/kiv";
  const std::string mnt = kiv + "/mnt";
  fs::create_directories(mnt);
  // (the mount tool: the system call's name clashes with the mount service's namespace)
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m none '" + mnt + "'").c_str()), 0)
      << "mounting tmpfs failed";
  Touch(mnt + "/guest.txt");
  // kiv is refused because a file system is mounted below it, and the guest file on that mount
  // stays.
  formstest::ScriptedAnswers answers({{"Could not delete folder:\n" + kiv, forms::vbOK}});
  bool ok = true;
  ResetFolder(kiv, root_, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(fs::exists(mnt + "/guest.txt"));
  // The mount point itself is refused as well.
  formstest::ScriptedAnswers again({{"Could not delete folder:\n" + mnt, forms::vbOK}});
  ResetFolder(mnt, root_, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(fs::exists(mnt + "/guest.txt"));
  // The checks above are EXPECTs, so this unmount is reached whenever the mount succeeded.
  ASSERT_EQ(std::system(("umount '" + mnt + "'").c_str()), 0);
}

TEST_F(RunFoldersTest, SessionNames) {
  std::tm t{};
  // tm_mon counts from zero, so 2 is March. The name is month.day.year-hour.minute without zero
  // padding: 3.7.2005-9.5.
  t.tm_year = 2005 - 1900, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5;
  EXPECT_EQ(SessionNameAt(t), "Kiv-Session-3.7.2005-9.5");
  t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59;
  EXPECT_EQ(SessionNameAt(t), "Kiv-Session-12.31.2005-23.59");
}

// A second run in the same minute gets its own folder and keeps the
// first's logs; leaving page 0 again reuses this run's folder.
TEST_F(RunFoldersTest, EachRunHasItsOwnRunFolder) {
  std::tm t{};
  // tm_year counts from 1900, so 105 is 2005.
  t.tm_year = 105, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5;
  std::string name1, dir1, name2, dir2;
  ASSERT_TRUE(MakeSessionDir(root_, t, name1, dir1));
  EXPECT_EQ(name1, "Kiv-Session-3.7.2005-9.5");
  EXPECT_EQ(dir1, root_ + "/" + name1);
  Touch(dir1 + "/cpd.log");
  // A second folder in the same minute gets the suffix -2 and leaves the first folder's cpd.log in
  // place.
  ASSERT_TRUE(MakeSessionDir(root_, t, name2, dir2));
  EXPECT_EQ(name2, "Kiv-Session-3.7.2005-9.5-2");
  EXPECT_TRUE(fs::exists(dir1 + "/cpd.log"));
  t.tm_min = 6;
  const std::string before = dir2;
  // Called with name2 and dir2 already filled and a later minute, it keeps this run's folder
  // instead of making a 9.6 one.
  ASSERT_TRUE(MakeSessionDir(root_, t, name2, dir2));
  EXPECT_EQ(dir2, before) << "the run keeps its folder";
  struct stat st;
  ASSERT_EQ(lstat(dir2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunFoldersTest, TempRootIsPrivate) {
  std::string tempRoot, error;
  {
    rvxtest::ScopedEnv env("TMPDIR", root_.c_str());
    // A TMPDIR that is already private is used as the root itself, with no subfolder.
    ASSERT_TRUE(MakeTempRoot(tempRoot, error)) << error;
    EXPECT_EQ(tempRoot, root_) << "a private TMPDIR is used as it is";
  }
  const std::string shared = dir_.path() + "/shared";
  fs::create_directories(shared);
  // A sticky, world-writable folder is shared, and a link even to the private root is not taken as
  // private; both get a fresh kiv- folder of mode 0700, which lstat checks is a real directory.
  chmod(shared.c_str(), 01777);
  const std::string link = dir_.path() + "/linkToRoot";
  fs::create_directory_symlink(root_, link);
  for (const std::string &tmp : {shared, link}) {
    SCOPED_TRACE(tmp);
    rvxtest::ScopedEnv env("TMPDIR", tmp.c_str());
    ASSERT_TRUE(MakeTempRoot(tempRoot, error)) << error;
    EXPECT_EQ(tempRoot.rfind(tmp + "/kiv-", 0), 0u) << tempRoot;
    struct stat st;
    ASSERT_EQ(lstat(tempRoot.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A TMPDIR that does not exist fails, with a message naming the missing path.
  rvxtest::ScopedEnv env("TMPDIR", (dir_.path() + "/missing").c_str());
  EXPECT_FALSE(MakeTempRoot(tempRoot, error));
  EXPECT_EQ(error, "The application is misconfigured. This temporary folder does not exist:\n" +
                       dir_.path() + "/missing");
}

}  // namespace
