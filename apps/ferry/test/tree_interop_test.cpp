// ferry against independent tools: trees copied onto tmpfs and onto an
// NTFS volume (ntfs-3g on a loop image) compare clean with rsync, getfattr
// and getfacl, and the summary reads back as the wizard reads it.
//
// These checks need root (mounts) and the ntfs-3g, attr, acl and rsync
// packages; where something is missing they fail with the reason.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "apps/ferry/test/ferry_test_util.h"
#include "test/support/tempdir.h"

namespace {

using namespace ferrytest;

struct ShResult {
  int status;
  std::string out;
};

ShResult Sh(const std::string &cmd) {
  ShResult r{-1, ""};
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  r.status = pclose(p);
  return r;
}

std::string Q(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::string FerryBinary() {
  const char *bin = getenv("RVX_TEST_BINDIR");
  return std::string(bin ? bin : ".") + "/apps/ferry/ferry";
}

void RequireTools() {
  for (const char *tool : {"rsync", "getfattr", "setfattr", "getfacl", "setfacl", "mkntfs", "ntfs-3g"}) {
    ASSERT_EQ(0, Sh(std::string("command -v ") + tool).status)
        << tool << " is not installed (packages rsync, attr, acl, ntfs-3g)";
  }
  ASSERT_EQ(0u, geteuid()) << "these checks mount volumes and need root";
  struct stat st {};
  ASSERT_EQ(0, stat(FerryBinary().c_str(), &st)) << "ferry binary missing: " << FerryBinary();
}

// rsync's differences, without the two roots themselves (their times are
// the destination's own).
std::string RsyncDifferences(const std::string &src, const std::string &dst, const char *opts) {
  ShResult r = Sh(std::string("rsync -n") + opts + " --checksum --itemize-changes " + Q(src + "/") +
                  " " + Q(dst + "/"));
  EXPECT_EQ(0, r.status) << r.out;
  std::string diff;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.size() > 12 && line.substr(12) == "./") continue;
    if (!line.empty()) diff += line + "\n";
  }
  return diff;
}

// A command's report, run inside dir, with its per-file blocks sorted (a
// directory lists its entries in the volume's own order).
std::string InDir(const std::string &dir, const std::string &cmd) {
  ShResult r = Sh("cd " + Q(dir) + " && " + cmd);
  EXPECT_EQ(0, r.status) << cmd << ": " << r.out;
  std::vector<std::string> blocks;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find("\n\n", pos);
    if (end == std::string::npos) end = r.out.size();
    blocks.push_back(r.out.substr(pos, end - pos));
    pos = end + 2;
  }
  std::sort(blocks.begin(), blocks.end());
  std::string out;
  for (const std::string &b : blocks) out += b + "\n\n";
  return out;
}

class Mounted {
 public:
  ~Mounted() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
      Sh("umount " + Q(*it));
    }
  }
  void Add(const std::string &p) { points_.push_back(p); }

 private:
  std::vector<std::string> points_;
};

// A new FAT32 volume of megabytes in image, served by fusefat at mnt: it
// folds case and keeps no extended attributes.
void MountNewFusefatVolume(const std::string &image, const std::string &mnt, int megabytes, Mounted &mounts) {
  for (const char *tool : {"mkfs.fat", "fusefat"}) {
    ASSERT_EQ(0, Sh(std::string("command -v ") + tool).status) << tool << " is not installed (dosfstools, fusefat)";
  }
  ASSERT_EQ(0, Sh("truncate -s " + std::to_string(megabytes) + "M " + Q(image) + " && mkfs.fat -F 32 -n FERRY " +
                  Q(image)).status);
  ShResult mounted = Sh("fusefat -o rw+ " + Q(image) + " " + Q(mnt));
  ASSERT_EQ(0, mounted.status) << mounted.out;
  mounts.Add(mnt);
}

void BuildPosixTree(const std::string &s) {
  MakeDirs(s + "/docs/nested/deeper");
  MakeDirs(s + "/acl dir");
  WriteFile(s + "/docs/a.txt", "alpha");
  WriteFile(s + "/docs/nested/deeper/b.bin", std::string(300000, 'b'));
  WriteFile(s + "/empty", "");
  WriteFile(s + "/ro", "read only");
  WriteFile(s + "/caf\xc3\xa9 \xff.txt", "odd name");
  WriteFile(s + "/acl dir/f", "acl");
  ASSERT_EQ(0, Sh("setfattr -n user.stream -v 'stream data' " + Q(s + "/docs/a.txt")).status);
  ASSERT_EQ(0, Sh("setfattr -n trusted.note -v x " + Q(s + "/docs/a.txt")).status);
  ASSERT_EQ(0, Sh("setfacl -m u:nobody:rw,g:daemon:r " + Q(s + "/acl dir/f")).status);
  ASSERT_EQ(0, Sh("setfacl -d -m u:nobody:rx " + Q(s + "/acl dir")).status);
  ASSERT_EQ(0, Sh("truncate -s 50M " + Q(s + "/sparse") + " && printf tail >> " + Q(s + "/sparse")).status);
  ASSERT_EQ(0, Sh("chown 1234:4321 " + Q(s + "/docs/a.txt")).status);
  ASSERT_EQ(0, Sh("chmod 0444 " + Q(s + "/ro") + " && chmod 2750 " + Q(s + "/docs/nested")).status);
  ASSERT_EQ(0, symlink("docs/nested", (s + "/link").c_str()));
  ASSERT_EQ(0, Sh("find " + Q(s) + " -mindepth 1 -exec touch -h -d '2011-11-11 11:11:11.123456789' {} +")
                   .status);
}

TEST(FerryInterop, TreeOntoTmpfsComparesClean) {
  RequireTools();
  rvxtest::TempDir dir;
  std::string src = dir.File("src"), dst = dir.File("dst");
  MakeDirs(src);
  MakeDirs(dst);
  Mounted mounts;
  for (const std::string &p : {src, dst}) {
    ASSERT_EQ(0, mount("tmpfs", p.c_str(), "tmpfs", 0, "size=256m")) << "mount tmpfs: " << strerror(errno);
    mounts.Add(p);
  }
  BuildPosixTree(src);
  std::string log = dir.File("copy.log");
  ShResult run = Sh(FerryBinary() + " -n 4 -l " + Q(log) + " " + Q(src) + " " + Q(dst));
  ASSERT_EQ(0, run.status) << run.out;

  EXPECT_EQ("", RsyncDifferences(src, dst, "aAXS"));
  EXPECT_EQ(InDir(src, "getfattr -R -d -m - ."), InDir(dst, "getfattr -R -d -m - ."));
  EXPECT_EQ(InDir(src, "getfacl -R ."), InDir(dst, "getfacl -R ."));
  EXPECT_EQ(InDir(src, "du -s --block-size=1 sparse"), InDir(dst, "du -s --block-size=1 sparse"));

  std::string text = rvxtest::TempDir::Read(log);
  WizardCounts w = ParseCopyLogLikeTheWizard(text);
  EXPECT_TRUE(w.foundSummary);
  EXPECT_FALSE(w.problem) << text;
  EXPECT_EQ(7, SummaryCount(text, "Files successfully copied"));
  EXPECT_EQ(5, SummaryCount(text, "Directories successfully copied"));
}

// A full tmpfs: the copy ends with 112, the partial file is gone, and the
// wizard sees the skipped file.
TEST(FerryInterop, FullTmpfsEndsWithDiskFull) {
  RequireTools();
  rvxtest::TempDir dir;
  std::string src = dir.File("src"), dst = dir.File("dst");
  MakeDirs(src + "/a");
  MakeDirs(src + "/b");
  MakeDirs(dst);
  WriteFile(src + "/a/big", std::string(3 << 20, 'x'));
  for (int i = 0; i < 20; i++) WriteFile(src + "/b/f" + std::to_string(i), "small");
  Mounted mounts;
  ASSERT_EQ(0, mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
  mounts.Add(dst);
  std::string log = dir.File("copy.log");
  ShResult run = Sh(FerryBinary() + " -l " + Q(log) + " " + Q(src) + " " + Q(dst));
  EXPECT_EQ(112, WEXITSTATUS(run.status)) << run.out;
  struct stat st {};
  EXPECT_NE(0, stat((dst + "/a/big").c_str(), &st));
  WizardCounts w = ParseCopyLogLikeTheWizard(rvxtest::TempDir::Read(log));
  EXPECT_EQ(1, w.filesSkipped);
}

// A FAT32 volume served by fusefat keeps no owners or modes (chown and
// chmod answer ENOSYS): the tree still arrives whole, the copy counts no
// error, and the volume checks clean. (fusefat creates no names outside
// ASCII: such a name is a counted error of the copy.)
TEST(FerryInterop, TreeOntoAFusefatVolumeArrivesWithoutOwnersOrModes) {
  RequireTools();
  ASSERT_EQ(0, Sh("command -v fsck.fat").status) << "fsck.fat is not installed (dosfstools)";
  rvxtest::TempDir dir;
  std::string src = dir.File("src"), dst = dir.File("dst"), image = dir.File("fat.img");
  MakeDirs(src + "/Projects/Year 2026/Drafts");
  MakeDirs(dst);
  WriteFile(src + "/Read me first.txt", "data\r\n");
  WriteFile(src + "/Projects/Year 2026/plan for the year.txt", std::string(70000, 'p'));
  WriteFile(src + "/Projects/Year 2026/Drafts/Empty file.txt", "");
  WriteFile(src + "/A rather long file name, mixed Case.txt", "long name");
  ASSERT_EQ(0, Sh("chown -R 1234:4321 " + Q(src + "/Projects") + " && chmod 0640 " + Q(src + "/Read me first.txt"))
                   .status);
  {
    Mounted mounts;
    ASSERT_NO_FATAL_FAILURE(MountNewFusefatVolume(image, dst, 40, mounts));
    std::string log = dir.File("copy.log");
    ShResult run = Sh(FerryBinary() + " -n 4 -l " + Q(log) + " " + Q(src) + " " + Q(dst));
    std::string text = rvxtest::TempDir::Read(log);
    EXPECT_EQ(0, run.status) << run.out << text;
    WizardCounts w = ParseCopyLogLikeTheWizard(text);
    EXPECT_TRUE(w.foundSummary);
    EXPECT_FALSE(w.problem) << text;
    EXPECT_EQ(4, SummaryCount(text, "Files successfully copied")) << text;
    // Names and contents; owners and modes are not the volume's to keep.
    EXPECT_EQ("", RsyncDifferences(src, dst, "r"));
  }
  ShResult fsck = Sh("fsck.fat -n " + Q(image));
  EXPECT_EQ(0, fsck.status) << fsck.out;
}

// On a volume that folds case, the source folders "A" and "a" are one
// destination folder: the walk fills it from the first it meets, and finds
// it there at the second, which it does not enter but sweeps for a killed
// run's temporaries. What the first one's copy put there is no temporary,
// though the second source folder lacks it and it bears a temporary's
// name: it stays, whole, and only the folder not entered is counted.
TEST(FerryInterop, SweepOfAFolderFoldedOntoAnotherKeepsWhatTheRunCopied) {
  ASSERT_NO_FATAL_FAILURE(RequireTools());
  rvxtest::TempDir dir;
  std::string src = dir.File("src"), fat = dir.File("fat");
  MakeDirs(src + "/A");
  MakeDirs(src + "/a");
  MakeDirs(fat);
  // The walk takes a folder's entries in the order the volume lists them.
  std::vector<std::string> order;
  int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(fd >= 0 && ferry::ListNamesAt(fd, &order)) << strerror(errno);
  close(fd);
  ASSERT_EQ(2u, order.size());
  const std::string lookAlike = "/" + order[0] + "/~ferry-1-5.tmp";
  std::string data;
  for (int i = 0; i < 100000; i++) data += char('a' + i % 23);
  WriteFile(src + lookAlike, data);

  Mounted mounts;
  ASSERT_NO_FATAL_FAILURE(MountNewFusefatVolume(dir.File("fat.img"), fat, 40, mounts));
  for (const char *workers : {"0", "4"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    std::string dst = fat + "/copy" + workers, log = dir.File(std::string("copy") + workers + ".log");
    MakeDirs(dst);
    ShResult run = Sh(FerryBinary() + " -n " + workers + " -l " + Q(log) + " " + Q(src) + " " + Q(dst));
    std::string text = rvxtest::TempDir::Read(log);
    EXPECT_EQ(0, run.status) << run.out << text;
    std::string copied = rvxtest::TempDir::Read(dst + lookAlike);
    EXPECT_TRUE(copied == data) << dst + lookAlike << " holds " << copied.size() << " bytes";
    EXPECT_EQ(std::string::npos, text.find("Removed temporary file")) << text;
    EXPECT_EQ(1, SummaryCount(text, "Files successfully copied")) << text;
    WizardCounts w = ParseCopyLogLikeTheWizard(text);
    EXPECT_EQ(1, w.dirsSkipped) << text;
    EXPECT_EQ(0, w.filesSkipped) << text;
  }
}

class NtfsVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireTools();
    if (HasFatalFailure()) return;
    for (const char *name : {"srcvol", "dstvol"}) {
      std::string img = dir_.File(std::string(name) + ".img");
      std::string mnt = dir_.File(name);
      MakeDirs(mnt);
      ShResult mk = Sh("truncate -s 96M " + Q(img) + " && mkntfs -F -Q -q " + Q(img));
      ASSERT_EQ(0, mk.status) << "mkntfs failed: " << mk.out;
      ShResult mo = Sh("ntfs-3g -o streams_interface=xattr " + Q(img) + " " + Q(mnt));
      ASSERT_EQ(0, mo.status) << "mounting an ntfs-3g image failed (FUSE and loop devices needed): "
                              << mo.out;
      mounts_.Add(mnt);
    }
    src_ = dir_.File("srcvol") + "/tree";
    dstVol_ = dir_.File("dstvol");
    MakeDirs(src_ + "/Program Files/Common Files");
    MakeDirs(src_ + "/Documents and Settings");
    WriteFile(src_ + "/Program Files/Long File Name.txt", "long");
    WriteFile(src_ + "/Program Files/Common Files/shared component.dll", std::string(100000, 'd'));
    WriteFile(src_ + "/Program Files/Another Long Name.txt", "another");
    WriteFile(src_ + "/Program Files/README.TXT", "valid 8.3");
    WriteFile(src_ + "/hidden system file.sys", "hs");
    Set("Program Files", "system.ntfs_dos_name", "PROGRA~1");
    Set("Program Files/Long File Name.txt", "system.ntfs_dos_name", "LONGFI~1.TXT");
    Set("Program Files/Another Long Name.txt", "system.ntfs_dos_name", "ANOTHE~3.TXT");
    Set("Program Files/Common Files", "system.ntfs_dos_name", "COMMON~1");
    Set("Documents and Settings", "system.ntfs_dos_name", "DOCUME~1");
    Set("hidden system file.sys", "system.ntfs_dos_name", "HIDDEN~1.SYS");
    Set("hidden system file.sys", "system.ntfs_attrib", "0x27000000");  // R, H, S, archive
    Set("Program Files/Long File Name.txt", "user.Zone.Identifier", "[ZoneTransfer]");
    ASSERT_EQ(0, Sh("truncate -s 20M " + Q(src_ + "/sparse.dat") + " && printf x >> " +
                    Q(src_ + "/sparse.dat")).status);
    Set("Program Files/Long File Name.txt", "system.ntfs_times",
        "0x00803f40748dc00100803f40748dc00100803f40748dc001");
  }
  void Set(const std::string &rel, const std::string &attr, const std::string &value) {
    ShResult r = Sh("setfattr -n " + attr + " -v " + Q(value) + " " + Q(src_ + "/" + rel));
    ASSERT_EQ(0, r.status) << rel << " " << attr << ": " << r.out;
  }
  std::string Get(const std::string &path, const std::string &attr) {
    ShResult r = Sh("getfattr --only-values -n " + attr + " " + Q(path));
    return r.status == 0 ? r.out : "(none)";
  }

  // Copies the source tree into a new folder of the destination volume;
  // returns the log text.
  std::string CopyTo(const std::string &folder, const std::string &opts) {
    std::string dst = dstVol_ + "/" + folder;
    MakeDirs(dst);
    std::string log = dir_.File(folder + ".log");
    ShResult run = Sh(FerryBinary() + " " + opts + " -l " + Q(log) + " " + Q(src_) + " " + Q(dst));
    EXPECT_EQ(0, run.status) << run.out;
    return rvxtest::TempDir::Read(log);
  }

  rvxtest::TempDir dir_;
  Mounted mounts_;
  std::string src_, dstVol_;
};

TEST_F(NtfsVolumes, ShortNamesTimesAttributesAndStreamsArriveWithTheInterface) {
  ASSERT_FALSE(HasFatalFailure());
  std::string text = CopyTo("copy", "-x -n 4");
  std::string dst = dstVol_ + "/copy";
  EXPECT_NE(std::string::npos, text.find("Using API function to set file short names."));

  EXPECT_EQ("", RsyncDifferences(src_, dst, "aXS"));
  EXPECT_EQ(InDir(src_, "getfattr -R -d -m - ."), InDir(dst, "getfattr -R -d -m - ."));
  for (const char *rel : {"Program Files", "Program Files/Long File Name.txt",
                          "Program Files/Another Long Name.txt", "Program Files/Common Files",
                          "Program Files/Common Files/shared component.dll", "Documents and Settings",
                          "hidden system file.sys", "sparse.dat", "Program Files/README.TXT"}) {
    for (const char *attr : {"system.ntfs_dos_name", "system.ntfs_attrib", "system.ntfs_acl"}) {
      EXPECT_EQ(Get(src_ + "/" + rel, attr), Get(dst + "/" + rel, attr)) << rel << " " << attr;
    }
    // creation and last-write times (the access time moves when the copy reads)
    std::string st = Get(src_ + "/" + rel, "system.ntfs_times");
    std::string dt = Get(dst + "/" + rel, "system.ntfs_times");
    EXPECT_EQ(st.substr(0, 34), dt.substr(0, 34)) << rel;
  }
  // nothing but the tree: no temporaries, no names a closed file left behind
  EXPECT_EQ(InDir(src_, "find . | sort"), InDir(dst, "find . | sort"));
  struct stat st {};
  ASSERT_EQ(0, stat((dst + "/sparse.dat").c_str(), &st));
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy of a sparse file is sparse";
  WizardCounts w = ParseCopyLogLikeTheWizard(text);
  EXPECT_TRUE(w.foundSummary);
  EXPECT_FALSE(w.problem) << text;
}

// Without the interface short names are reproduced by order; ntfs-3g makes
// none of its own, so what differs is counted, and the placeholders leave
// nothing behind and are not counted as copied files.
TEST_F(NtfsVolumes, OrderingLeavesNoDummiesAndCountsWhatDiffers) {
  ASSERT_FALSE(HasFatalFailure());
  std::string text = CopyTo("copy2", "");
  std::string dst = dstVol_ + "/copy2";
  EXPECT_EQ(2, SummaryCount(text, "Number of dummy files created"));  // ANOTHE~2, ANOTHE~3's gap
  EXPECT_EQ(6, SummaryCount(text, "Files successfully copied"));
  EXPECT_EQ("", RsyncDifferences(src_, dst, "aXS"));
  WizardCounts w = ParseCopyLogLikeTheWizard(text);
  EXPECT_EQ(6, w.sfnUnresolved);
}

// A copy onto NTFS killed in the middle of a file leaves that file under no
// name of the tree, and every file that has its name is whole (cmp); the
// run after it counts the folder it did not enter.
TEST_F(NtfsVolumes, KilledCopyLeavesNoCutFile) {
  ASSERT_FALSE(HasFatalFailure());
  std::string dst = dstVol_ + "/killed";
  MakeDirs(dst);
  std::string log = dir_.File("killed.log");
  int status = RunFerryKilledAtWrite({"-x", "-n", "4", "-c", "8", "-l", log, src_, dst},
                                     "shared component.dll", 32768);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  auto checkWholeOrAbsent = [&](const char *when) {
    ShResult files = Sh("cd " + Q(dst) + " && find . -type f");
    ASSERT_EQ(0, files.status) << files.out;
    size_t pos = 0;
    while (pos < files.out.size()) {
      size_t nl = files.out.find('\n', pos);
      std::string rel = files.out.substr(pos, nl - pos);
      pos = nl + 1;
      struct stat st {};
      if (stat((src_ + "/" + rel).c_str(), &st) != 0) {
        EXPECT_NE(std::string::npos, rel.find("/~ferry-")) << when << ": " << rel;
        continue;
      }
      ShResult cmp = Sh("cmp " + Q(src_ + "/" + rel) + " " + Q(dst + "/" + rel));
      EXPECT_EQ(0, cmp.status) << when << ": " << cmp.out;
    }
  };
  checkWholeOrAbsent("after the kill");
  struct stat st {};
  EXPECT_NE(0, stat((dst + "/Program Files/Common Files/shared component.dll").c_str(), &st));

  ShResult rerun = Sh(FerryBinary() + " -x -n 4 -l " + Q(log) + " " + Q(src_) + " " + Q(dst));
  EXPECT_EQ(0, rerun.status) << rerun.out;
  checkWholeOrAbsent("after the next run");
  std::string text = rvxtest::TempDir::Read(log);
  WizardCounts w = ParseCopyLogLikeTheWizard(text);
  EXPECT_GE(w.dirsSkipped, 1) << text;  // "Program Files" at least was there
  EXPECT_TRUE(w.problem);
}


// The files below dir, as "./relative/path", sorted.
std::vector<std::string> FilesBelow(const std::string &dir) {
  ShResult r = Sh("cd " + Q(dir) + " && find . -type f | LC_ALL=C sort");
  EXPECT_EQ(0, r.status) << r.out;
  std::vector<std::string> files;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > pos) files.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return files;
}

// On a volume that can't create a file without a name (ntfs-3g, fusefat) a
// file is filled under a temporary name; a run killed in the middle leaves
// those behind. The next run removes each and logs it, and leaves alone
// what only looks like one: a file of that name that came from the source,
// and on NTFS one that ferry did not make (it bears no mark; FAT keeps no
// marks, so there only the source tells). What has its name is whole and
// equal to its source, streams included: the mark never stays on a copy.
TEST_F(NtfsVolumes, NextRunRemovesTheTemporariesOfAKilledRun) {
  ASSERT_FALSE(HasFatalFailure());
  std::string src = dir_.File("srcvol") + "/trial";
  MakeDirs(src + "/~zz");
  MakeDirs(src + "/docs");
  WriteFile(src + "/~ferry-1-1.tmp", "a file of the source");
  WriteFile(src + "/docs/a.txt", "a");
  // listed before the file the kill cuts, in a folder the next run does not enter
  WriteFile(src + "/~zz/~ferry-2-2.tmp", "another file of the source");
  WriteFile(src + "/~zz/~zz.bin", std::string(1 << 20, 'z'));

  std::string fatImage = dir_.File("fat.img"), fat = dir_.File("fatvol");
  MakeDirs(fat);
  ASSERT_NO_FATAL_FAILURE(MountNewFusefatVolume(fatImage, fat, 64, mounts_));

  const std::regex temporary("\\./(.*/)?~ferry-[0-9]+-[0-9]+\\.tmp");
  const std::string foreign = "./~ferry-9-9.tmp";
  struct Case {
    const char *volume;
    std::string root;
    bool marks;  // the volume keeps extended attributes, and so streams
    const char *workers;
  } cases[] = {
      {"ntfs-3g", dstVol_, true, "0"},
      {"ntfs-3g", dstVol_, true, "4"},
      {"fusefat", fat, false, "0"},
      {"fusefat", fat, false, "4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " with " + c.workers + " workers");
    std::string dst = c.root + "/killed" + c.workers;
    MakeDirs(dst);
    // A stream where the volume can take one, beside the mark while its
    // copy is filled.
    std::string lookAlike = Q(src + "/~zz/~ferry-2-2.tmp");
    Sh(c.marks ? "setfattr -n user.note -v 'its stream' " + lookAlike : "setfattr -x user.note " + lookAlike);
    if (c.marks) WriteFile(dst + "/" + foreign.substr(2), "not ferry's");
    std::string log = dir_.File(std::string(c.volume) + c.workers + ".log");
    int status = RunFerryKilledAtWrite({"-x", "-n", c.workers, "-c", "8", "-l", log, src, dst}, "~zz.bin", 32768);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    std::vector<std::string> leftovers;
    for (const std::string &rel : FilesBelow(dst)) {
      if (rel == foreign || Exists(src + "/" + rel)) continue;
      EXPECT_TRUE(std::regex_match(rel, temporary)) << rel;
      leftovers.push_back(rel);
    }
    ASSERT_FALSE(leftovers.empty()) << "the kill left no temporary behind";
    if (std::string(c.workers) == "0") {
      ASSERT_TRUE(Exists(dst + "/~zz/~ferry-2-2.tmp")) << "copied before the kill";
    }

    ShResult rerun = Sh(FerryBinary() + " -x -n " + c.workers + " -l " + Q(log) + " " + Q(src) + " " + Q(dst));
    EXPECT_EQ(0, rerun.status) << rerun.out;
    std::string text = rvxtest::TempDir::Read(log);
    for (const std::string &rel : leftovers) {
      EXPECT_FALSE(Exists(dst + "/" + rel)) << rel;
      EXPECT_NE(std::string::npos, text.find("Removed temporary file of an earlier run: " + dst + "/" + rel.substr(2)))
          << rel << "\n" << text;
    }
    for (const std::string &rel : FilesBelow(dst)) {
      if (rel == foreign) continue;
      ASSERT_TRUE(Exists(src + "/" + rel)) << rel << " is left";
      ShResult cmp = Sh("cmp " + Q(src + "/" + rel) + " " + Q(dst + "/" + rel));
      EXPECT_EQ(0, cmp.status) << cmp.out;
      if (c.marks) {
        EXPECT_EQ(InDir(src, "getfattr -d -m - " + Q(rel)), InDir(dst, "getfattr -d -m - " + Q(rel))) << rel;
      }
    }
    EXPECT_TRUE(Exists(dst + "/~ferry-1-1.tmp"));
    if (std::string(c.workers) == "0") {
      EXPECT_TRUE(Exists(dst + "/~zz/~ferry-2-2.tmp"));
    }
    if (c.marks) {
      EXPECT_EQ("not ferry's", rvxtest::TempDir::Read(dst + "/" + foreign.substr(2)));
    }
  }
}

}  // namespace
