#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/ferry/ferry.h"
#include "apps/ferry/test/ferry_test_util.h"
#include "os/iofault.h"
#include "test/support/nooverride.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using namespace ferrytest;
using ferry::ExitCode;

class CopyTest : public ::testing::Test {
 protected:
  std::string Src(const std::string &rel = "") { return dir_.path() + "/src" + (rel.empty() ? "" : "/" + rel); }
  std::string Dst(const std::string &rel = "") { return dir_.path() + "/dst" + (rel.empty() ? "" : "/" + rel); }
  std::string Log() { return rvxtest::TempDir::Read(dir_.File("run.log")); }
  void SetUp() override {
    MakeDirs(Src());
    MakeDirs(Dst());
  }
  // An empty destination for the next run.
  void FreshDst() {
    std::filesystem::remove_all(Dst());
    MakeDirs(Dst());
  }
  std::vector<std::string> Args(std::vector<std::string> opts) {
    opts.push_back("-l");
    opts.push_back(dir_.File("run.log"));
    opts.push_back(Src());
    opts.push_back(Dst());
    return opts;
  }
  int Copy(std::vector<std::string> opts, std::string *out = nullptr) {
    return RunFerry(Args(std::move(opts)), out);
  }
  // The same run as an ordinary user makes it, in a child process.
  int CopyWithoutOverride(std::vector<std::string> opts) {
    std::vector<std::string> args = Args(std::move(opts));
    args.insert(args.begin(), "ferry");
    return rvxtest::RunWithoutOverride([&] {
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      return ferry::FerryMain(int(args.size()), argv.data());
    });
  }
  rvxtest::TempDir dir_;
};

TEST_F(CopyTest, CopiesContentsSecurityStreamsAndTimes) {
  MakeDirs(Src("a/b"));
  WriteFile(Src("a/b/deep.txt"), "deep");
  WriteFile(Src("top.bin"), std::string(200000, 'x'));
  WriteFile(Src("empty"), "");
  ASSERT_EQ(0, setxattr(Src("top.bin").c_str(), "user.stream", "v", 1, 0));
  ASSERT_EQ(0, chmod(Src("top.bin").c_str(), 0640));
  ASSERT_EQ(0, chmod(Src("a").c_str(), 0750));
  timespec ts[2] = {{1000000000, 5}, {1200000000, 123456789}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Src("a/b/deep.txt").c_str(), ts, 0));
  ASSERT_EQ(0, utimensat(AT_FDCWD, Src("a").c_str(), ts, 0));

  ASSERT_EQ(ferry::kExitOk, Copy({"-c", "1"}));
  EXPECT_EQ("deep", rvxtest::TempDir::Read(Dst("a/b/deep.txt")));
  EXPECT_EQ(std::string(200000, 'x'), rvxtest::TempDir::Read(Dst("top.bin")));
  EXPECT_TRUE(Exists(Dst("empty")));
  char v[8];
  EXPECT_EQ(1, getxattr(Dst("top.bin").c_str(), "user.stream", v, sizeof v));
  struct stat st {};
  ASSERT_EQ(0, stat(Dst("top.bin").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(Dst("a").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
  ASSERT_EQ(0, stat(Dst("a/b/deep.txt").c_str(), &st));
  EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
  EXPECT_EQ(123456789, st.st_mtim.tv_nsec);

  std::string log = Log();
  EXPECT_EQ(2, SummaryCount(log, "Directories successfully copied"));
  EXPECT_EQ(3, SummaryCount(log, "Files successfully copied"));
  EXPECT_EQ(0, SummaryCount(log, "Files skipped due to errors"));
  WizardCounts w = ParseCopyLogLikeTheWizard(log);
  EXPECT_TRUE(w.foundSummary);
  EXPECT_FALSE(w.problem);
}

TEST_F(CopyTest, ReadOnlyFileArrivesReadOnlyWithItsTimes) {
  WriteFile(Src("ro.txt"), "ro");
  timespec ts[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Src("ro.txt").c_str(), ts, 0));
  ASSERT_EQ(0, chmod(Src("ro.txt").c_str(), 0444));
  ASSERT_EQ(ferry::kExitOk, Copy({}));
  struct stat st {};
  ASSERT_EQ(0, stat(Dst("ro.txt").c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);
  EXPECT_EQ(1100000000, st.st_mtim.tv_sec);
  EXPECT_EQ("ro", rvxtest::TempDir::Read(Dst("ro.txt")));
}

// A folder its owner may not write is filled first and gets its own mode
// when it is done.
TEST_F(CopyTest, ReadOnlyFolderIsFilledThenClosed) {
  MakeDirs(Src("locked/inner"));
  WriteFile(Src("locked/inner/f"), "inside");
  ASSERT_EQ(0, chmod(Src("locked/inner").c_str(), 0500));
  ASSERT_EQ(0, chmod(Src("locked").c_str(), 0555));
  int rc = Copy({});
  chmod(Src("locked").c_str(), 0755);
  chmod(Src("locked/inner").c_str(), 0755);
  ASSERT_EQ(ferry::kExitOk, rc);
  struct stat st {};
  ASSERT_EQ(0, stat(Dst("locked").c_str(), &st));
  EXPECT_EQ(0555u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(Dst("locked/inner").c_str(), &st));
  EXPECT_EQ(0500u, st.st_mode & 07777);
  EXPECT_EQ("inside", rvxtest::TempDir::Read(Dst("locked/inner/f")));
  chmod(Dst("locked").c_str(), 0755);
  chmod(Dst("locked/inner").c_str(), 0755);
}

// What each option leaves in the destination and counts.
TEST_F(CopyTest, OptionsDecideWhatIsCreatedAndFilled) {
  struct Case {
    std::vector<std::string> opts;
    bool created;
    bool filled;
  } cases[] = {
      {{}, true, true},
      {{"-r"}, false, false},  // read only: nothing created, still read and counted
      {{"-e"}, true, false},   // create only: empty destinations
      {{"-o"}, true, false},   // open only: created, nothing read
  };
  MakeDirs(Src("d"));
  WriteFile(Src("d/f"), "content");
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.opts));
    FreshDst();
    ASSERT_EQ(ferry::kExitOk, Copy(c.opts));
    EXPECT_EQ(c.created, Exists(Dst("d/f")));
    if (c.created) {
      EXPECT_EQ(c.filled ? "content" : "", rvxtest::TempDir::Read(Dst("d/f")));
    }
    EXPECT_EQ(1, SummaryCount(Log(), "Files successfully copied"));
    EXPECT_EQ(1, SummaryCount(Log(), "Directories successfully copied"));
  }
}

TEST_F(CopyTest, JunkFilesAndTemporaryInternetFiles) {
  WriteFile(Src("pagefile.sys"), "p");
  WriteFile(Src("HIBERFIL.SYS"), "h");
  MakeDirs(Src("sub"));
  WriteFile(Src("sub/pagefile.sys"), "kept");
  std::string tif = "Documents and Settings/user/Local Settings/Temporary Internet Files";
  MakeDirs(Src(tif + "/Content.IE5"));
  WriteFile(Src(tif + "/cache.dat"), "c");
  MakeDirs(Src("other/Temporary Internet Files"));
  WriteFile(Src("other/Temporary Internet Files/x"), "x");

  ASSERT_EQ(ferry::kExitOk, Copy({"-j", "-t"}));
  EXPECT_FALSE(Exists(Dst("pagefile.sys")));
  EXPECT_FALSE(Exists(Dst("HIBERFIL.SYS")));
  EXPECT_EQ("kept", rvxtest::TempDir::Read(Dst("sub/pagefile.sys")));
  EXPECT_TRUE(Exists(Dst(tif)));
  EXPECT_FALSE(Exists(Dst(tif + "/cache.dat")));
  EXPECT_FALSE(Exists(Dst(tif + "/Content.IE5")));
  EXPECT_EQ("x", rvxtest::TempDir::Read(Dst("other/Temporary Internet Files/x")));
  EXPECT_NE(std::string::npos, Log().find("Skipping junk file "));

  FreshDst();
  ASSERT_EQ(ferry::kExitOk, Copy({}));
  EXPECT_TRUE(Exists(Dst("pagefile.sys")));
  EXPECT_TRUE(Exists(Dst(tif + "/cache.dat")));
}

TEST_F(CopyTest, LinksAreCopiedAsLinksAndNotEntered) {
  MakeDirs(Src("real"));
  WriteFile(Src("real/f"), "f");
  ASSERT_EQ(0, symlink("real", Src("dirlink").c_str()));
  ASSERT_EQ(0, symlink("real/f", Src("filelink").c_str()));
  ASSERT_EQ(0, symlink("/nonexistent/target", Src("dangling").c_str()));
  ASSERT_EQ(ferry::kExitOk, Copy({}));
  char buf[64];
  ssize_t n = readlink(Dst("dirlink").c_str(), buf, sizeof buf);
  ASSERT_EQ(4, n);
  EXPECT_EQ("real", std::string(buf, 4));
  n = readlink(Dst("filelink").c_str(), buf, sizeof buf);
  EXPECT_EQ("real/f", std::string(buf, size_t(std::max<ssize_t>(n, 0))));
  EXPECT_TRUE(Exists(Dst("dangling")));
  EXPECT_EQ(2, SummaryCount(Log(), "Directories successfully copied"));  // real, dirlink
}

TEST_F(CopyTest, SparseFileStaysSparse) {
  int fd = open(Src("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(0, ftruncate(fd, 256 << 20));
  ASSERT_EQ(3, pwrite(fd, "end", 3, (256 << 20) - 3));
  close(fd);
  ASSERT_EQ(ferry::kExitOk, Copy({}));
  struct stat st {};
  ASSERT_EQ(0, stat(Dst("sparse").c_str(), &st));
  EXPECT_EQ(256 << 20, st.st_size);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// Deeper than PATH_MAX: every level is reached through its parent's
// descriptor.
TEST_F(CopyTest, DeepTreeBeyondPathMax) {
  const std::string name(100, 'd');
  const int depth = 60;  // about 6,000 bytes of path
  int fd = open(Src().c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; i++) {
    ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  int wfd = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(4, write(wfd, "leaf", 4));
  close(wfd);
  close(fd);

  ASSERT_EQ(ferry::kExitOk, Copy({}));
  fd = open(Dst().c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; i++) {
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0) << "level " << i;
    fd = next;
  }
  char buf[8];
  int rfd = openat(fd, "leaf", O_RDONLY);
  EXPECT_EQ(4, read(rfd, buf, sizeof buf));
  close(rfd);
  close(fd);
  EXPECT_EQ(depth, SummaryCount(Log(), "Directories successfully copied"));
}

TEST_F(CopyTest, NamesThatAreNotUtf8Survive) {
  const std::string odd = "bad\xff\xfe name";
  MakeDirs(Src(odd));
  WriteFile(Src(odd + "/\xc3\x28"), "x");
  ASSERT_EQ(ferry::kExitOk, Copy({}));
  EXPECT_EQ("x", rvxtest::TempDir::Read(Dst(odd + "/\xc3\x28")));
}

// What is already in the destination is neither entered nor copied over,
// and the summary counts it: the copy is not whole.
TEST_F(CopyTest, ExistingDestinationEntriesAreLeftAloneAndCounted) {
  MakeDirs(Src("d"));
  WriteFile(Src("d/f"), "new");
  WriteFile(Src("top"), "new top");
  MakeDirs(Dst("d"));
  WriteFile(Dst("top"), "old");
  for (const char *workers : {"0", "4"}) {
    SCOPED_TRACE(workers);
    ASSERT_EQ(ferry::kExitOk, Copy({"-n", workers}));
    EXPECT_FALSE(Exists(Dst("d/f")));
    EXPECT_EQ("old", rvxtest::TempDir::Read(Dst("top")));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Warning: destination directory '"));
    EXPECT_NE(std::string::npos, log.find("Error creating file '" + Dst("top") + "'; Error code: 80"));
    EXPECT_EQ(0, SummaryCount(log, "Directories successfully copied"));
    EXPECT_EQ(1, SummaryCount(log, "Directories skipped due to errors"));
    EXPECT_EQ(1, SummaryCount(log, "Files skipped due to errors"));
    WizardCounts w = ParseCopyLogLikeTheWizard(log);
    EXPECT_EQ(1, w.dirsSkipped);
    EXPECT_EQ(1, w.filesSkipped);
  }
}

// The files of a tree, by path below it, with their contents.
std::map<std::string, std::string> ReadTree(const std::string &root) {
  std::map<std::string, std::string> files;
  for (const auto &f : std::filesystem::recursive_directory_iterator(root)) {
    if (f.is_regular_file()) {
      files[std::filesystem::relative(f.path(), root).string()] = rvxtest::TempDir::Read(f.path());
    }
  }
  return files;
}

// A run killed in the middle of a file leaves no file cut short under its
// own name, and the run after it neither copies over what is there nor
// reports the copy whole: it counts every folder it did not enter and every
// file it did not copy, and what it copies arrives whole.
TEST_F(CopyTest, RunAfterAKillLeavesNoCutFileAndCountsWhatItSkipped) {
  const std::string big(2 << 20, 'B'), top(2 << 20, 'T');
  WriteFile(Src("top.bin"), top);
  WriteFile(Src("a.txt"), "a");
  WriteFile(Src("b.txt"), "b");
  MakeDirs(Src("one"));
  WriteFile(Src("one/big.bin"), big);
  WriteFile(Src("one/small.txt"), "s");
  MakeDirs(Src("two/deep"));
  WriteFile(Src("two/deep/y.txt"), "y");
  MakeDirs(Src("three"));
  WriteFile(Src("three/z.bin"), big);
  const std::map<std::string, std::string> source = ReadTree(Src());
  struct Case {
    const char *killIn;
    const char *workers;
  } cases[] = {{"big.bin", "0"}, {"big.bin", "4"}, {"top.bin", "0"}, {"top.bin", "4"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.killIn) + " with " + c.workers + " workers");
    FreshDst();
    int status = RunFerryKilledAtWrite(Args({"-n", c.workers, "-c", "64"}), c.killIn, 1 << 20);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Under its own name a file is whole or absent; what else is there is
    // the killed run's temporaries.
    auto checkWholeOrAbsent = [&](const char *when) {
      for (const auto &[path, data] : ReadTree(Dst())) {
        SCOPED_TRACE(std::string(when) + ": " + path);
        auto it = source.find(path);
        if (it == source.end()) {
          EXPECT_EQ(0u, path.substr(path.rfind('/') + 1).find("~ferry-"));
          continue;
        }
        EXPECT_EQ(it->second.size(), data.size());
        EXPECT_TRUE(it->second == data);
      }
    };
    checkWholeOrAbsent("after the kill");
    std::string killed = std::string(c.killIn) == "top.bin" ? "top.bin" : "one/big.bin";
    EXPECT_FALSE(Exists(Dst(killed)));

    // What the next run meets, and so must count.
    int dirsThere = 0, filesThere = 0, filesToCopy = 0;
    for (const auto &e : std::filesystem::directory_iterator(Src())) {
      std::string name = e.path().filename().string();
      bool there = Exists(Dst(name));
      if (e.is_directory()) {
        dirsThere += there;
        if (!there) {
          for (const auto &[path, data] : source) filesToCopy += path.rfind(name + "/", 0) == 0;
        }
      } else {
        filesThere += there;
        filesToCopy += !there;
      }
    }
    ASSERT_GE(dirsThere, std::string(c.killIn) == "big.bin" ? 1 : 0);

    ASSERT_EQ(ferry::kExitOk, Copy({"-n", c.workers}));
    checkWholeOrAbsent("after the next run");
    std::string log = Log();
    EXPECT_EQ(dirsThere, SummaryCount(log, "Directories skipped due to errors")) << log;
    EXPECT_EQ(filesThere, SummaryCount(log, "Files skipped due to errors")) << log;
    EXPECT_EQ(filesToCopy, SummaryCount(log, "Files successfully copied")) << log;
    WizardCounts w = ParseCopyLogLikeTheWizard(log);
    EXPECT_EQ(dirsThere + filesThere > 0, w.problem);
    if (killed == "top.bin") {
      EXPECT_EQ(top, rvxtest::TempDir::Read(Dst("top.bin")));  // its temporary was never its name
    }
  }
}

// Where a volume can't fill a file without a name, a killed run leaves
// temporaries that bear a mark (the interop tests kill runs on ntfs-3g and
// fusefat). The next run removes what bears the mark, has a temporary's
// name and is no entry of the source, also in folders it does not enter,
// and logs each; it leaves everything else, and with -r creates nothing,
// so removes nothing.
TEST_F(CopyTest, NextRunRemovesOnlyMarkedTemporariesThatAreNoEntryOfTheSource) {
  MakeDirs(Src("d/e"));
  WriteFile(Src("~ferry-7-3.tmp"), "the source's");
  WriteFile(Src("d/f"), "f");
  MakeDirs(Dst("d/e"));
  MakeDirs(Dst("x"));
  struct Entry {
    std::string path;
    bool marked;
    bool folder;
    bool removed;
  } entries[] = {
      {"~ferry-7-1.tmp", true, false, true},
      {"~ferry-7-2.tmp", false, false, false},      // no mark: not ferry's
      {"~ferry-7-3.tmp", true, false, false},       // the source has that name
      {"~ferry-7-4.tmp.txt", true, false, false},   // no temporary's name
      {"~ferry-x-5.tmp", true, false, false},
      {"~ferry-7-6.tmp", true, true, false},        // a folder
      {"~ferry-" + std::to_string(getpid()) + "-1.tmp", true, false, false},  // the run's own
      {"d/~ferry-7-7.tmp", true, false, true},      // in folders the run does not enter
      {"d/e/~ferry-7-8.tmp", true, false, true},
      {"x/~ferry-7-9.tmp", true, false, false},     // in a folder that copies none of the source
  };
  for (const Entry &e : entries) {
    if (e.folder) {
      MakeDirs(Dst(e.path));
    } else {
      WriteFile(Dst(e.path), "partial");
    }
    if (e.marked) {
      ASSERT_EQ(0, setxattr(Dst(e.path).c_str(), "user.ferry:partial", "ferry 0123", 10, 0)) << strerror(errno);
    }
  }
  ASSERT_EQ(ferry::kExitOk, Copy({"-r"}));
  for (const Entry &e : entries) EXPECT_TRUE(Exists(Dst(e.path))) << e.path;

  ASSERT_EQ(ferry::kExitOk, Copy({}));
  std::string log = Log();
  for (const Entry &e : entries) {
    EXPECT_EQ(!e.removed, Exists(Dst(e.path))) << e.path;
    EXPECT_EQ(e.removed, log.find("Removed temporary file of an earlier run: " + Dst(e.path) + "\r") !=
                             std::string::npos)
        << e.path << "\n" << log;
  }
  EXPECT_EQ("the source's", rvxtest::TempDir::Read(Src("~ferry-7-3.tmp")));
}

TEST_F(CopyTest, SourceRootThatCannotBeListedFails) {
  std::string out;
  int rc = RunFerry({"-l", dir_.File("run.log"), dir_.File("nowhere"), Dst()}, &out);
  EXPECT_EQ(ferry::kExitNotFound, rc);
  EXPECT_NE(std::string::npos, Log().find("error finding first file: "));
}

// A destination inside the source would nest copies until descriptors run
// out; it is refused before anything is created, whatever name leads there.
TEST_F(CopyTest, DestinationInsideTheSourceIsRefused) {
  MakeDirs(Src("inner"));
  WriteFile(Src("f"), "f");
  ASSERT_EQ(0, symlink(Src().c_str(), dir_.File("link").c_str()));
  ASSERT_EQ(0, symlink(Src("inner").c_str(), dir_.File("innerLink").c_str()));
  struct Case {
    const char *name;
    std::string src, dst;
  } cases[] = {
      {"below", Src(), Src("inner")},
      {"the source itself", Src(), Src()},
      {"through a link to the source", dir_.File("link"), Src("inner")},
      {"through a link to the destination", Src(), dir_.File("innerLink")},
      {"not there yet, below the source", Src(), Src("inner/new/deeper")},
      {"dot-dot names", Src("inner/.."), Src("inner/../inner")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::string out;
    int rc = RunFerry({"-l", dir_.File("run.log"), c.src, c.dst}, &out);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ferry::kExitInvalid, rc);
    EXPECT_NE(std::string::npos, err.find("is inside the source")) << err;
    EXPECT_NE(std::string::npos, Log().find("error: destination '")) << Log();
    EXPECT_FALSE(Exists(Src("inner/f")));
    EXPECT_FALSE(Exists(Src("inner/inner")));
  }
  // beside the source, and a source inside the destination, are fine
  EXPECT_EQ(ferry::kExitOk, Copy({}));
  EXPECT_EQ("f", rvxtest::TempDir::Read(Dst("f")));
  EXPECT_EQ(ferry::kExitOk, RunFerry({Src("inner"), Src()}));
}

// Run without the overrides root has, so that modes bind.
TEST_F(CopyTest, UnreadableSubtreeIsCountedAndTheRunGoesOn) {
  MakeDirs(Src("closed"));
  WriteFile(Src("open"), "o");
  ASSERT_EQ(0, chmod(Src("closed").c_str(), 0));
  EXPECT_EQ(ferry::kExitOk, CopyWithoutOverride({}));
  chmod(Src("closed").c_str(), 0755);
  std::string log = Log();
  EXPECT_EQ(1, SummaryCount(log, "Directories skipped due to errors"));
  EXPECT_EQ(1, SummaryCount(log, "Files successfully copied"));
  EXPECT_NE(std::string::npos, log.find("error opening source directory '" + Src("closed") + "': "));
  EXPECT_EQ("o", rvxtest::TempDir::Read(Dst("open")));
}

// POSIX access ACL of a file: owner r, user 1 r, group r, mask r, other r.
std::string ReadOnlyAcl() {
  std::string acl("\x02\x00\x00\x00", 4);
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    for (int i = 0; i < 2; i++) acl.push_back(char(tag >> (8 * i)));
    for (int i = 0; i < 2; i++) acl.push_back(char(perm >> (8 * i)));
    for (int i = 0; i < 4; i++) acl.push_back(char(id >> (8 * i)));
  };
  entry(0x01, 4, UINT32_MAX);  // owner
  entry(0x02, 4, 1);           // user 1
  entry(0x04, 4, UINT32_MAX);  // owning group
  entry(0x10, 4, UINT32_MAX);  // mask
  entry(0x20, 4, UINT32_MAX);  // other
  return acl;
}

// A read-only file is filled (data and streams) before its own mode and ACL
// apply, as Windows creates it without READONLY and sets that last: without
// the overrides root has, a file created read-only could not take its
// streams and would be lost.
TEST_F(CopyTest, ReadOnlyFileIsFilledBeforeItsModeApplies) {
  WriteFile(Src("ro"), "read only");
  ASSERT_EQ(0, setxattr(Src("ro").c_str(), "user.stream", "stream", 6, 0));
  WriteFile(Src("ro-acl"), "with acl");
  const std::string acl = ReadOnlyAcl();
  ASSERT_EQ(0, setxattr(Src("ro-acl").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0));
  ASSERT_EQ(0, chmod(Src("ro").c_str(), 0444));
  ASSERT_EQ(0, chmod(Src("ro-acl").c_str(), 0444));
  for (const char *workers : {"0", "4"}) {
    SCOPED_TRACE(workers);
    FreshDst();
    ASSERT_EQ(ferry::kExitOk, CopyWithoutOverride({"-n", workers}));
    std::string log = Log();
    EXPECT_EQ(2, SummaryCount(log, "Files successfully copied")) << log;
    EXPECT_EQ(0, SummaryCount(log, "Files skipped due to errors"));
    EXPECT_EQ("read only", rvxtest::TempDir::Read(Dst("ro")));
    char v[16];
    EXPECT_EQ(6, getxattr(Dst("ro").c_str(), "user.stream", v, sizeof v));
    struct stat st {};
    ASSERT_EQ(0, stat(Dst("ro").c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(Dst("ro-acl").c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777);
    std::string got(64, '\0');
    ssize_t n = getxattr(Dst("ro-acl").c_str(), "system.posix_acl_access", got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(size_t(n));
    EXPECT_EQ(acl, got);
  }
}

// Writes to files whose name holds "bad" fail ("slowbad" after a while);
// "full" finds the volume full; "huge" is too large for the volume;
// "roomless" has no room for its streams (attribute writes, at no offset);
// "unnamed" is filled but cannot take its name.
plat::IoVerdict FailNamedWrites(void *, const plat::IoEvent &e) {
  plat::IoVerdict v;
  if (e.op == plat::IoOp::kRename && std::string(e.target).find("unnamed") != std::string::npos) {
    v.fail = true;
    v.err = EIO;
    return v;
  }
  if (e.op != plat::IoOp::kWrite) return v;
  std::string p = e.path;
  std::string base = p.substr(p.rfind('/') + 1);
  if (base.find("roomless") != std::string::npos && e.offset == UINT64_MAX) {
    v.fail = true;
    v.err = ENOSPC;
    return v;
  }
  if (base.find("slowbad") != std::string::npos) usleep(300000);
  if (base.find("bad") != std::string::npos) {
    v.fail = true;
    v.err = EIO;
  } else if (base.find("full") != std::string::npos) {
    v.fail = true;
    v.err = ENOSPC;
  } else if (base.find("huge") != std::string::npos) {
    v.fail = true;
    v.err = EFBIG;
  }
  return v;
}

struct FaultHook : rvxtest::ScopedIoFault {
  FaultHook() : rvxtest::ScopedIoFault(FailNamedWrites) {}
};

// Inline or by workers, a failed copy counts as failed, exactly, and
// nothing of it is left: neither its name nor its temporary.
TEST_F(CopyTest, FailedCopiesAreCountedExactlyAndRemoved) {
  for (int i = 0; i < 30; i++) WriteFile(Src("good" + std::to_string(i)), std::string(5000, 'g'));
  for (int i = 0; i < 7; i++) WriteFile(Src("bad" + std::to_string(i)), std::string(5000, 'b'));
  for (int i = 0; i < 3; i++) WriteFile(Src("unnamed" + std::to_string(i)), "u");
  for (const char *workers : {"0", "1", "4", "8"}) {
    SCOPED_TRACE(workers);
    FreshDst();
    FaultHook hook;
    ASSERT_EQ(ferry::kExitOk, Copy({"-n", workers, "-c", "8"}));
    std::string log = Log();
    EXPECT_EQ(30, SummaryCount(log, "Files successfully copied"));
    EXPECT_EQ(10, SummaryCount(log, "Files skipped due to errors"));
    for (int i = 0; i < 30; i++) {
      EXPECT_EQ(std::string(5000, 'g'), rvxtest::TempDir::Read(Dst("good" + std::to_string(i))));
    }
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(Dst())) {
      entries++;
      EXPECT_EQ(0u, e.path().filename().string().find("good")) << e.path();
    }
    EXPECT_EQ(30u, entries);
    EXPECT_NE(std::string::npos, log.find("Error creating file '" + Dst("unnamed1") + "'; Error code: "));
    WizardCounts w = ParseCopyLogLikeTheWizard(log);
    EXPECT_EQ(10, w.filesSkipped);
    EXPECT_TRUE(w.problem);
  }
}

// A full destination anywhere in the walk ends the run with 112: nothing
// after the first failure is started.
TEST_F(CopyTest, FullDestinationStopsTheWalk) {
  for (const char *d : {"a/b", "a/c", "z"}) {
    MakeDirs(Src(d));
    for (int i = 0; i < 10; i++) WriteFile(Src(std::string(d) + "/full" + std::to_string(i)), "f");
  }
  for (int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    FreshDst();
    FaultHook hook;
    EXPECT_EQ(ferry::kExitDiskFull, Copy({"-n", std::to_string(workers)}));
    std::string log = Log();
    EXPECT_EQ(0, SummaryCount(log, "Files successfully copied"));
    long skipped = SummaryCount(log, "Files skipped due to errors");
    if (workers == 0) {
      EXPECT_EQ(1, skipped);
    } else {
      // only the jobs already handed over when the first one failed
      EXPECT_GE(skipped, 1);
      EXPECT_LE(skipped, 1 + workers);
    }
  }
}

// File capabilities (an executable's security.capability) go when a file
// changes owner: they arrive and stay, read-only file or not.
TEST_F(CopyTest, FileCapabilitiesSurvive) {
  // cap_net_raw, permitted and effective
  const std::string caps("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                         "\x00\x00\x00\x00",
                         20);
  for (const char *name : {"tool", "ro-tool"}) {
    WriteFile(Src(name), "#!/bin/sh\n");
    if (setxattr(Src(name).c_str(), "security.capability", caps.data(), caps.size(), 0) != 0) {
      GTEST_SKIP() << "setting file capabilities needs root: " << strerror(errno);
    }
  }
  ASSERT_EQ(0, chmod(Src("tool").c_str(), 0755));
  ASSERT_EQ(0, chmod(Src("ro-tool").c_str(), 0555));
  for (const char *workers : {"0", "2"}) {
    SCOPED_TRACE(workers);
    FreshDst();
    ASSERT_EQ(ferry::kExitOk, Copy({"-n", workers}));
    for (const char *name : {"tool", "ro-tool"}) {
      SCOPED_TRACE(name);
      char src[64], dst[64];
      ssize_t ns = getxattr(Src(name).c_str(), "security.capability", src, sizeof src);
      ssize_t nd = getxattr(Dst(name).c_str(), "security.capability", dst, sizeof dst);
      ASSERT_GT(ns, 0);
      ASSERT_EQ(ns, nd) << strerror(errno);
      EXPECT_EQ(0, memcmp(src, dst, size_t(ns)));
    }
  }
}

// With workers the walk may be done with a folder while a worker still
// finishes a file in it: the folder gets its own mode and times only after
// that file, so the removal of a failed copy is neither refused by the
// folder's mode nor changes its times.
TEST_F(CopyTest, FolderIsClosedAfterItsLastFileIsFinished) {
  MakeDirs(Src("d"));
  WriteFile(Src("d/slowbad"), std::string(5000, 'b'));
  WriteFile(Src("d/good"), "g");
  timespec ts[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Src("d").c_str(), ts, 0));
  ASSERT_EQ(0, chmod(Src("d").c_str(), 0555));
  for (bool overrides : {true, false}) {
    SCOPED_TRACE(overrides ? "with the overrides" : "as an ordinary user");
    FreshDst();
    int rc;
    {
      FaultHook hook;
      rc = overrides ? Copy({"-n", "2"}) : CopyWithoutOverride({"-n", "2"});
    }
    EXPECT_EQ(ferry::kExitOk, rc);
    std::string log = Log();
    EXPECT_EQ(1, SummaryCount(log, "Files successfully copied"));
    EXPECT_EQ(1, SummaryCount(log, "Files skipped due to errors"));
    EXPECT_FALSE(Exists(Dst("d/slowbad")));
    EXPECT_EQ("g", rvxtest::TempDir::Read(Dst("d/good")));
    struct stat st {};
    ASSERT_EQ(0, stat(Dst("d").c_str(), &st));
    EXPECT_EQ(0555u, st.st_mode & 07777);
    EXPECT_EQ(1100000000, st.st_mtim.tv_sec);
    chmod(Dst("d").c_str(), 0755);
  }
  chmod(Src("d").c_str(), 0755);
}

// A stream with no room as an attribute (ext4 keeps about a block of them)
// is that file's failure: the volume is not full and the walk goes on.
TEST_F(CopyTest, StreamWithoutRoomIsNotAFullVolume) {
  WriteFile(Src("roomless"), "data");
  ASSERT_EQ(0, setxattr(Src("roomless").c_str(), "user.thumbnail", "t", 1, 0));
  for (int i = 0; i < 5; i++) WriteFile(Src("f" + std::to_string(i)), "f");
  for (const char *workers : {"0", "4"}) {
    SCOPED_TRACE(workers);
    FreshDst();
    FaultHook hook;
    EXPECT_EQ(ferry::kExitOk, Copy({"-n", workers}));
    std::string log = Log();
    EXPECT_EQ(5, SummaryCount(log, "Files successfully copied"));
    EXPECT_EQ(1, SummaryCount(log, "Files skipped due to errors"));
    EXPECT_NE(std::string::npos,
              log.find("error writing backup data: The extended attributes did not fit in the "
                       "buffer (275)\r\r\n"))
        << log;
    EXPECT_FALSE(Exists(Dst("roomless")));
  }
}

// A file too large for the volume's format is that file's failure, not a
// full volume: the walk goes on and the run ends with 0.
TEST_F(CopyTest, FileTooLargeForTheVolumeIsSkippedAndTheWalkGoesOn) {
  for (const char *d : {"a", "b"}) {
    MakeDirs(Src(d));
    WriteFile(Src(std::string(d) + "/huge"), "h");
    for (int i = 0; i < 5; i++) WriteFile(Src(std::string(d) + "/f" + std::to_string(i)), "f");
  }
  for (int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    FreshDst();
    FaultHook hook;
    EXPECT_EQ(ferry::kExitOk, Copy({"-n", std::to_string(workers)}));
    std::string log = Log();
    EXPECT_EQ(10, SummaryCount(log, "Files successfully copied"));
    EXPECT_EQ(2, SummaryCount(log, "Files skipped due to errors"));
    EXPECT_EQ(2, SummaryCount(log, "Directories successfully copied"));
    EXPECT_FALSE(Exists(Dst("a/huge")));
    EXPECT_EQ("f", rvxtest::TempDir::Read(Dst("b/f4")));
  }
}

uint64_t gFree = 0;
bool FreeBytes(void *, const char *, uint64_t *bytes) {
  *bytes = gFree;
  return true;
}

TEST_F(CopyTest, MonitorStopsAtTheFirstCheckBelowTheMinimum) {
  for (int i = 0; i < 30; i++) WriteFile(Src("f" + std::to_string(i)), "x");
  int rc, rcEnough;
  {
    rvxtest::ScopedFreeSpace space(FreeBytes);
    gFree = 49999999;
    rc = Copy({"-m", Dst()});
    gFree = 50000000;
    FreshDst();
    rcEnough = Copy({"-m", Dst()});
  }
  EXPECT_EQ(ferry::kExitDiskFull, rc);
  EXPECT_EQ(ferry::kExitOk, rcEnough);
  EXPECT_EQ(30, SummaryCount(Log(), "Files successfully copied"));
}

TEST(Monitor, RoomForTheFileWithATenthToSpare) {
  ferry::ResetRun();
  ferry::Opts().monitorPath = "/";
  rvxtest::ScopedFreeSpace space(FreeBytes);
  gFree = 105000000;
  EXPECT_EQ(112u, ferry::CheckDiskSpace(100000000));
  gFree = 110000001;
  EXPECT_EQ(0u, ferry::CheckDiskSpace(100000000));
}

// Sizes past 32 bits are printed whole.
TEST(Monitor, LargeSizesArePrintedWhole) {
  rvxtest::TempDir dir;
  ferry::ResetRun();
  ASSERT_TRUE(ferry::OpenLog(dir.File("m.log")));
  ferry::Opts().monitorPath = "/vol";
  {
    rvxtest::ScopedFreeSpace space(FreeBytes);
    gFree = uint64_t(40) << 40;
    EXPECT_EQ(112u, ferry::CheckDiskSpace(uint64_t(100) << 40));
  }
  ferry::CloseLog();
  EXPECT_NE(std::string::npos,
            rvxtest::TempDir::Read(dir.File("m.log"))
                .find("Volume: /vol   Disk free space: 41943040 MB   File size: 107374182400 KB\r\n"));
}

TEST_F(CopyTest, EchoAndSummaryForms) {
  WriteFile(Src("f"), "f");
  std::string out;
  ASSERT_EQ(ferry::kExitOk, Copy({"-p", "-u", "-g", "-v"}, &out));
  std::string log = Log();
  EXPECT_NE(std::string::npos, out.find("Copying file "));
  EXPECT_NE(std::string::npos, log.find("Copying file "));
  EXPECT_EQ(std::string::npos, out.find("ferry run on"));  // the header only in the file
  EXPECT_NE(std::string::npos, out.find("---- Summary ----\r\n"));
  EXPECT_NE(std::string::npos, log.find("---- Summary ----\r\r\n"));
  EXPECT_EQ(std::string::npos, log.find("Files having changed attributes"));
  EXPECT_NE(std::string::npos,
            log.find("Files with unresolved SFN processing: not measured (-g flag specified)\r\r\n"));
  WizardCounts w = ParseCopyLogLikeTheWizard(log);
  EXPECT_TRUE(w.foundSummary);
  EXPECT_EQ(0, w.sfnUnresolved);
}

TEST_F(CopyTest, WithoutALogNothingIsWritten) {
  WriteFile(Src("f"), "f");
  std::string out;
  ASSERT_EQ(ferry::kExitOk, RunFerry({"-v", Src(), Dst()}, &out));
  EXPECT_EQ("", out);
  EXPECT_EQ("f", rvxtest::TempDir::Read(Dst("f")));
}

TEST_F(CopyTest, StreamToolsAddAndDump) {
  std::string f = Src("withstream");
  WriteFile(f, "data");
  std::string out;
  ASSERT_EQ(ferry::kExitOk, RunFerry({"-a", "notes", f}, &out));
  // created new: a second time fails
  EXPECT_EQ(ferry::kExitExists, RunFerry({"-a", "notes", f}, &out));
  ASSERT_EQ(ferry::kExitOk, RunFerry({"-s", f}, &out));
  std::string want16 = f + ":notes";
  EXPECT_NE(std::string::npos, out.find("id=DATA attr=0 szLo=4 szHi=0 nameSz=0 name=(None)\n"));
  EXPECT_NE(std::string::npos,
            out.find("id=ALTERNATE_DATA attr=0 szLo=" + std::to_string(2 * want16.size() + 2) +
                     " szHi=0 nameSz=" + std::to_string(2 * std::string(":notes:$DATA").size()) +
                     " name=:notes:$DATA\n"));
  EXPECT_EQ(ferry::kExitNotFound, RunFerry({"-s", Src("missing")}, &out));
}

}  // namespace
