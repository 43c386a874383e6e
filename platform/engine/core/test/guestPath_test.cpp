// Guest paths below a mount folder: Windows spellings find the volume's
// names, and nothing leads outside the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/engine/core/guestPath.h"
#include "test/support/tempdir.h"

namespace {

// Builds a temporary tree: a mount folder mnt with Windows-style names and a sibling outside
// holding a secret. It also adds two folders whose names differ only in case and three symbolic
// links: an absolute one to outside, a relative one, and one to system32 within the tree.
class GuestPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("mnt");
    for (const char *d : {"mnt", "mnt/WINDOWS", "mnt/WINDOWS/system32", "mnt/WINDOWS/system32/config", "outside",
                          "mnt/Twin", "mnt/twin"})
      mkdir(dir_.File(d).c_str(), 0755);
    dir_.Write("mnt/WINDOWS/system32/config/SOFTWARE", "hive");
    dir_.Write("mnt/boot.ini", "[boot loader]");
    dir_.Write("outside/secret", "secret");
    dir_.Write("mnt/Twin/a", "upper");
    dir_.Write("mnt/twin/a", "lower");
    symlink(dir_.File("outside").c_str(), dir_.File("mnt/WINDOWS/escape").c_str());
    symlink("../../outside/secret", dir_.File("mnt/WINDOWS/system32/link.dll").c_str());
    symlink("system32", dir_.File("mnt/WINDOWS/sys").c_str());
  }
  // Returns up to 64 bytes read through Core_OpenGuestPath, or "errno N" when the open fails, so
  // each check compares one string.
  std::string Read(std::string_view guest) {
    int fd = engine::Core_OpenGuestPath(root_, guest, O_RDONLY);
    if (fd < 0) return "errno " + std::to_string(errno);
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  rvxtest::TempDir dir_;
  std::string root_;
};

TEST_F(GuestPath, WindowsSpellingsFindTheVolumesNames) {
  // Backslashes, leading or doubled separators and "." parts are accepted, and each name matches
  // the volume's name regardless of case.
  EXPECT_EQ(Read("\\windows\\SYSTEM32\\Config\\software"), "hive");
  EXPECT_EQ(Read("WINDOWS/system32/config/SOFTWARE"), "hive");
  EXPECT_EQ(Read("\\\\Boot.INI"), "[boot loader]");
  EXPECT_EQ(Read("Windows\\.\\system32\\config\\SOFTWARE"), "hive");
  // An exact spelling wins over a case-blind one.
  EXPECT_EQ(Read("twin\\a"), "lower");
  EXPECT_EQ(Read("Twin\\a"), "upper");
  std::string host;
  // A trailing "/" on the root is accepted, and the host path uses the volume's own spellings.
  ASSERT_TRUE(engine::Core_ResolveGuestPath(root_ + "/", "\\windows\\system32\\CONFIG\\Software", &host));
  EXPECT_EQ(host, root_ + "/WINDOWS/system32/config/SOFTWARE");
  // A missing last part resolves only when the fourth argument is true; it is then kept as the
  // caller spelled it.
  EXPECT_FALSE(engine::Core_ResolveGuestPath(root_, "windows\\system32\\new.log", &host));
  ASSERT_TRUE(engine::Core_ResolveGuestPath(root_, "windows\\system32\\new.log", &host, true));
  EXPECT_EQ(host, root_ + "/WINDOWS/system32/new.log");
}

// O_DIRECTORY is honoured: a folder opens, and a file fails with ENOTDIR.
TEST_F(GuestPath, OpensFolders) {
  int fd = engine::Core_OpenGuestPath(root_, "windows\\SYSTEM32\\config", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  close(fd);
  errno = 0;
  EXPECT_LT(engine::Core_OpenGuestPath(root_, "boot.ini", O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(errno, ENOTDIR);
}

// Any symbolic link on the way gives ELOOP, ".." that climbs above the root gives EXDEV, and a
// missing part gives ENOENT. Core_ResolveGuestPath refuses every one of these paths too.
TEST_F(GuestPath, NothingLeadsOutside) {
  struct Case {
    const char *path;
    int err;
  } cases[] = {
      {"WINDOWS\\escape\\secret", ELOOP},  // a link to a folder outside
      {"windows\\system32\\link.dll", ELOOP},  // a link to a file outside
      {"WINDOWS\\sys\\config\\SOFTWARE", ELOOP},  // even a link that stays inside
      {"..\\outside\\secret", EXDEV},
      {"WINDOWS\\..\\..\\outside\\secret", EXDEV},
      {"WINDOWS\\missing\\x", ENOENT},
      {"WINDOWS\\system32\\nothing.dll", ENOENT},
  };
  for (const Case &c : cases) {
    // errno is cleared first, so the check sees only what this call set.
    errno = 0;
    int fd = engine::Core_OpenGuestPath(root_, c.path, O_RDONLY);
    EXPECT_LT(fd, 0) << c.path;
    if (fd >= 0) close(fd);
    EXPECT_EQ(errno, c.err) << c.path;
    std::string host;
    EXPECT_FALSE(engine::Core_ResolveGuestPath(root_, c.path, &host)) << c.path;
  }
  // Creating below a link is refused as well.
  EXPECT_LT(engine::Core_OpenGuestPath(root_, "WINDOWS\\escape\\new", O_WRONLY | O_CREAT), 0);
  // Nothing was created in outside through the link.
  EXPECT_NE(access(dir_.File("outside/new").c_str(), F_OK), 0);
  // Truncating through a link is refused too, so outside/secret keeps its content.
  EXPECT_LT(engine::Core_OpenGuestPath(root_, "WINDOWS\\system32\\link.dll", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("outside/secret")), "secret");
}

// A new last part is created with the caller's case and mode, in folders matched regardless of
// case. An existing file in another case is opened instead of a second one being made.
TEST_F(GuestPath, CreatesTheLastComponentAsSpelled) {
  int fd = engine::Core_OpenGuestPath(root_, "\\Windows\\System32\\Kiv-Run.sup", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(dir_.File("mnt/WINDOWS/system32/Kiv-Run.sup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file of another case is the one written.
  fd = engine::Core_OpenGuestPath(root_, "BOOT.INI", O_WRONLY | O_TRUNC | O_CREAT);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("mnt/boot.ini")), "");
  // No second file spelled BOOT.INI appears beside boot.ini.
  EXPECT_NE(access(dir_.File("mnt/BOOT.INI").c_str(), F_OK), 0);
}

}  // namespace
