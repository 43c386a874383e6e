/*
 * Tests the file library's path splitting and resolving, volume queries, temporary folder lookup,
 * copying, renaming and create-with-prompt against real files in a per-test TempDir. FaultyIO and
 * ScopedIoFault hooks record the I/O underneath or make chosen operations fail, so tests can check
 * counts, order and error handling. LogCapture and MsgRecorder hold the log lines and pending user
 * messages that cases expect. FileVolumes points the library at a mount table of its own and
 * resets it in TearDown, so volume answers don't depend on the machine. FileCopies clears recorded
 * messages around each test and shuts the configuration down afterwards.
 */
#include "lib/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/file/fileLock.h"
#include "lib/config/config.h"
#include "lib/user/msg.h"
#include "os/error.h"
#include "os/file.h"
#include "os/iofault.h"
#include "os/volume.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/msgrecord.h"
#include "test/support/productsandbox.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

using plat::IoOp;
using rvxtest::FaultyIO;
using rvxtest::LogCapture;
using rvxtest::MsgRecorder;
using rvxtest::ScopedEnv;
using rvxtest::TempDir;

namespace {

// Takes ownership of a malloc'd result.
std::string Take(char *s) {
  // A null result becomes the text "<null>", so a test can compare a missing answer like any other
  // string; free runs in both cases, and free(nullptr) does nothing.
  std::string r = s != nullptr ? s : "<null>";
  free(s);
  return r;
}

bool Exists(const std::string &path) { return plat::FsKindOf(path.c_str()) != plat::FsKind::kMissing; }

std::string Cwd() {
  char buf[4096];
  // Returns an empty string when getcwd fails, for instance when the current path is longer than
  // the 4096-byte buffer.
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Full and relative are not opposites: "\\x" counts as both, "1:\\x" as neither (a digit is no
// drive letter), and "C:x" is relative but not full.
TEST(FilePaths, FullAndRelative) {
  struct {
    const char *path;
    bool full, relative;
  } cases[] = {
      {"/x", true, false},         {"\\x", true, true},     {"C:\\x", true, false},
      {"x:\\y", true, false},      {"1:\\x", false, false}, {"C:x", false, true},
      {"\\\\srv\\x", true, false}, {"x", false, true},      {"", false, true},
      {"./x", false, true},        {"//srv/x", true, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(File_IsFullPath(c.path), c.full) << c.path;
    EXPECT_EQ(File_IsRelativePath(c.path), c.relative) << c.path;
  }
  // A null path counts as relative and never as full.
  EXPECT_TRUE(File_IsRelativePath(nullptr));
  EXPECT_FALSE(File_IsFullPath(nullptr));
}

struct SplitCase {
  // pathFolder is the folder File_GetPathName gives: the volume joined to the folder without its
  // last separator, except that "/" stays; for example "/a/b.txt" splits into folder "/a/" but
  // path folder "/a", and "C:\\b.txt" gives path folder "C:".
  const char *path, *volume, *folder, *name, *pathFolder;
};

class FileSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(FileSplit, VolumeFolderAndName) {
  const SplitCase &c = GetParam();
  char *v, *f, *n;
  File_SplitName(c.path, &v, &f, &n);
  EXPECT_EQ(Take(v), c.volume);
  EXPECT_EQ(Take(f), c.folder);
  EXPECT_EQ(Take(n), c.name);
  char *pf, *pn;
  File_GetPathName(c.path, &pf, &pn);
  EXPECT_EQ(Take(pf), c.pathFolder);
  EXPECT_EQ(Take(pn), c.name);
  // Any output may be left out.
  File_SplitName(c.path, nullptr, nullptr, nullptr);
  File_GetPathName(c.path, nullptr, &pn);
  EXPECT_EQ(Take(pn), c.name);
}

// The cases are named by index because their paths hold backslashes and colons, which a gtest test
// name cannot contain.
INSTANTIATE_TEST_SUITE_P(
    Paths, FileSplit,
    ::testing::Values(SplitCase{"/a/b.txt", "", "/a/", "b.txt", "/a"},
                      SplitCase{"/b.txt", "", "/", "b.txt", "/"},
                      SplitCase{"b.txt", "", "", "b.txt", ""},
                      SplitCase{"a/b/", "", "a/b/", "", "a/b"},
                      SplitCase{"C:\\a\\b.txt", "C:", "\\a\\", "b.txt", "C:\\a"},
                      SplitCase{"C:\\b.txt", "C:", "\\", "b.txt", "C:"},
                      SplitCase{"\\\\srv\\share\\x\\y", "\\\\srv\\share", "\\x\\", "y", "\\\\srv\\share\\x"},
                      SplitCase{"\\\\srv", "", "", "srv", ""},
                      SplitCase{"\\\\srv\\share", "\\\\srv\\share", "", "", "\\\\srv\\share"},
                      SplitCase{"//srv/share/x", "//srv/share", "/", "x", "//srv/share"},
                      SplitCase{"dir\\sub/name", "", "dir\\sub/", "name", "dir\\sub"},
                      SplitCase{"", "", "", "", ""}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// Names that other systems wrote, at their worst.
TEST(FilePaths, HostileNames) {
  const std::string cases[] = {
      "\\\\",         "\\\\\\",     "//",            "///",       "\\\\srv\\",
      "\\\\\\share", "C:",              ":",             "::\\",     "C:\\",
      "..",               "../../../..",    "/..//../.",     "a\\..\\..", std::string(5000, '/'),
      std::string(5000, 'a'), "x/" + std::string(300, '.') + "/y", "\x01\x7f\xff/\xc3\xa9.vmdk",
  };
  // Each name is checked against rules that hold for any input, not against exact answers.
  for (const std::string &p : cases) {
    char *v, *f, *n;
    File_SplitName(p.c_str(), &v, &f, &n);
    std::string volume = Take(v), folder = Take(f), name = Take(n);
    // Splitting only removes separators, so the three pieces together can never be longer than the
    // input.
    EXPECT_LE(volume.size() + folder.size() + name.size(), p.size()) << p;
    EXPECT_NE(p.find(folder), std::string::npos) << p;
    std::string full = Take(File_FullPath(p.c_str()));
    // Even 5000 slashes or 300 dots must resolve to an absolute path with no ".." segment and no
    // doubled slash.
    ASSERT_FALSE(full.empty()) << p;
    EXPECT_EQ(full[0], '/') << p;
    EXPECT_EQ(full.find("/../"), std::string::npos) << p;
    EXPECT_EQ(full.find("//"), std::string::npos) << p;
    // A lock file name must be produced for every name, however strange.
    char *lock = FileLock_LockFileName(p.c_str());
    EXPECT_NE(lock, nullptr) << p;
    free(lock);
  }
}

// Resolution is by text only: "/a/./b/../c" becomes "/a/c" without looking at the disk, "/.."
// stops at "/", and a trailing slash stays.
TEST(FilePaths, FullPathIsLexical) {
  std::string cwd = Cwd();
  struct {
    std::string in, out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"//a///b", "/a/b"},        {"/..", "/"},
      {"/a/b/", "/a/b/"},      {"x", cwd + "/x"},          {"", cwd},
      {"../x", cwd.substr(0, cwd.find_last_of('/')).empty() ? "/x" : cwd.substr(0, cwd.find_last_of('/')) + "/x"},
  };
  for (const auto &c : cases) EXPECT_EQ(Take(File_FullPath(c.in.c_str())), c.out) << c.in;
  LogCapture cap;
  // Drive letters mean nothing here: a null drive gives the current folder quietly, while "c"
  // (logged as drive 3) and "D:" (drive 4) are logged and also answered with the current folder.
  EXPECT_EQ(Take(File_FullPathForDrive(nullptr)), cwd);
  EXPECT_EQ(Take(File_FullPathForDrive("c")), cwd);
  EXPECT_TRUE(cap.Contains("Could not get current directory for drive 3"));
  EXPECT_EQ(Take(File_FullPathForDrive("D:")), cwd);
  EXPECT_TRUE(cap.Contains("Could not get current directory for drive 4"));
}

TEST(FileKinds, ExistsFileDirectorySizeUnlink) {
  TempDir dir;
  std::string f = dir.Write("f", "12345");
  EXPECT_TRUE(File_Exists(f.c_str()));
  EXPECT_TRUE(File_IsFile(f.c_str()));
  EXPECT_FALSE(File_IsDirectory(f.c_str()));
  EXPECT_TRUE(File_IsDirectory(dir.path().c_str()));
  EXPECT_FALSE(File_IsFile(dir.path().c_str()));
  EXPECT_EQ(File_GetSize(f.c_str()), 5);
  // A missing path or a null one reports size -1 instead of failing.
  EXPECT_EQ(File_GetSize(dir.File("none").c_str()), -1);
  EXPECT_EQ(File_GetSize(nullptr), -1);
  EXPECT_TRUE(File_IsWritableDir(dir.path().c_str()));
  EXPECT_FALSE(File_IsWritableDir(f.c_str()));
  EXPECT_EQ(File_Unlink(f.c_str()), 0);
  // The second unlink fails with -1 because the first already removed the file.
  EXPECT_EQ(File_Unlink(f.c_str()), -1);
  EXPECT_FALSE(File_Exists(f.c_str()));
  EXPECT_FALSE(File_Exists(nullptr));
}

// The test's folder on a volume of the given type, by a mount table of its own.
class FileVolumes : public ::testing::Test {
 protected:
  // Writes a two-line table in the layout of /proc/self/mountinfo: an ext4 root, then the test
  // folder as its own mount, identified by its real device number as major:minor (say "8:17"),
  // with the requested filesystem type.
  void Mount(const std::string &fsType) {
    struct stat st;
    ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
    std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    table_ = dir_.Write("mountinfo", "1 0 8:1 / / rw - ext4 /dev/root rw\n2 1 " + dev + " / " +
                                         dir_.path() + " rw - " + fsType + " srv:/share rw\n");
    plat::SetMountTableForTest(table_.c_str());
  }
  void TearDown() override { plat::SetMountTableForTest(nullptr); }
  TempDir dir_;
  std::string table_;
};

TEST_F(FileVolumes, LocalVolume) {
  Mount("ext4");
  std::string disk = dir_.File("disk.vmdk");
  EXPECT_FALSE(File_IsRemote(disk.c_str()));
  // A local ext4 volume is expected to count as NTFS here, unlike the vfat and nfs4 volumes below.
  EXPECT_TRUE(File_IsNTFS(disk.c_str()));
  EXPECT_EQ(Take(File_GetVolumePath(disk.c_str())), dir_.path());
  struct stat st;
  ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
  // The local volume id is the device number cut to 32 bits and printed signed, so a device number
  // of 0x80000001 gives "-2147483647".
  EXPECT_EQ(Take(File_GetUniqueVolumeId(disk.c_str())),
            std::to_string(static_cast<int32_t>(static_cast<uint32_t>(st.st_dev))));
}

TEST_F(FileVolumes, RemoteVolume) {
  Mount("nfs4");
  std::string disk = dir_.File("sub/disk.vmdk");
  EXPECT_TRUE(File_IsRemote(disk.c_str()));
  EXPECT_FALSE(File_IsNTFS(disk.c_str()));  // disks there are split at 2 GiB
  // On a remote volume the id is the mount point path, not a device number.
  EXPECT_EQ(Take(File_GetUniqueVolumeId(disk.c_str())), dir_.path());
}

TEST_F(FileVolumes, SmallFileVolume) {
  Mount("vfat");
  EXPECT_FALSE(File_IsNTFS(dir_.File("disk.vmdk").c_str()));
  EXPECT_FALSE(File_IsRemote(dir_.File("disk.vmdk").c_str()));
}

TEST_F(FileVolumes, DevicesAreNeverRemoteAndAreNotTouched) {
  Mount("nfs4");
  // With no fault set, FaultyIO only records; the empty record below shows that device paths are
  // answered from their text alone.
  FaultyIO io;
  EXPECT_FALSE(File_IsRemote("/dev/sdb"));
  EXPECT_FALSE(File_IsRemote("\\\\.\\PhysicalDrive0"));
  EXPECT_TRUE(io.Records().empty());
  EXPECT_TRUE(File_IsDevicePath("/dev/sdb"));
  EXPECT_TRUE(File_IsDevicePath("\\\\.\\physicalDrive3"));
  // Only a device directly under /dev counts, and "PhysicalDrive" counts only after the "\\\\.\\"
  // prefix.
  EXPECT_FALSE(File_IsDevicePath("/dev/shm/x"));
  EXPECT_FALSE(File_IsDevicePath("PhysicalDrive0"));
}

// Shares named the way other systems wrote them (parent hints, extent
// names): remote, with the share as their volume, answered from the text.
TEST_F(FileVolumes, SharesOfOtherSystemsAreRemote) {
  Mount("ext4");  // the current folder's volume must not answer for them
  FaultyIO io;
  const struct {
    const char *path, *root;
  } cases[] = {
      {"\\\\srv\\share\\dir\\disk.vmdk", "\\\\srv\\share"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv", nullptr},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    EXPECT_TRUE(File_IsRemote(c.path)) << c.path;
    EXPECT_FALSE(File_IsNTFS(c.path)) << c.path;
    EXPECT_EQ(Take(File_GetVolumePath(c.path)), c.root != nullptr ? c.root : "<null>") << c.path;
    EXPECT_EQ(Take(File_GetUniqueVolumeId(c.path)), c.root != nullptr ? c.root : "<null>") << c.path;
    // "\\\\srv" names no share, so its volume and id are null and a log line explains why; for the
    // other two the line must be absent.
    EXPECT_EQ(cap.Contains(std::string("No third backslash in file ") + c.path), c.root == nullptr);
    // Free space on these shares is unknown and is reported as UINT64_MAX.
    EXPECT_EQ(FileGetDiskFreeSpaceEx(c.path), UINT64_MAX) << c.path;
  }
  EXPECT_TRUE(io.Records().empty());
}

TEST_F(FileVolumes, FreeSpaceForTheCaller) {
  Mount("ext4");
  FaultyIO io;
  // Fakes the free-space answer so the result doesn't depend on the real disk.
  io.SetFreeSpace(4096);
  EXPECT_EQ(FileGetDiskFreeSpaceEx(dir_.File("x").c_str()), 4096u);
  // Without a volume there is no answer.
  plat::SetMountTableForTest(dir_.File("none").c_str());
  LogCapture cap;
  EXPECT_EQ(FileGetDiskFreeSpaceEx(dir_.File("x").c_str()), UINT64_MAX);
  EXPECT_TRUE(cap.Contains("FileGetDiskFreeSpaceEx: Couldn't GetDiskFreeSpaceEx"));
  EXPECT_EQ(File_GetVolumePath(dir_.path().c_str()), nullptr);
  EXPECT_EQ(File_GetUniqueVolumeId(dir_.path().c_str()), nullptr);
  EXPECT_FALSE(File_IsNTFS(dir_.path().c_str()));
}

TEST(FileTmpDir, FromTheEnvironmentChecked) {
  TempDir dir;
  {
    ScopedEnv tmp("TMPDIR", (dir.path() + "/").c_str());
    // The trailing slash from TMPDIR is removed, whichever argument is passed.
    EXPECT_EQ(Take(File_GetTmpDir(true)), dir.path());
    EXPECT_EQ(Take(File_GetTmpDir(false)), dir.path());
  }
  {
    ScopedEnv tmp("TMPDIR", dir.File("missing").c_str());
    LogCapture cap;
    EXPECT_EQ(File_GetTmpDir(false), nullptr);
    EXPECT_TRUE(cap.Contains("File_GetTmpDir: Couldn't get a temporary directory"));
  }
  {
    FaultyIO io;
    // A folder that exists but reports EROFS on the access check is rejected too.
    io.FailAll(IoOp::kAccess, EROFS);  // not writable: not a temporary folder
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    EXPECT_EQ(File_GetTmpDir(false), nullptr);
  }
}

class FileCopies : public ::testing::Test {
 protected:
  void SetUp() override { MsgRecorder::Clear(); }
  void TearDown() override {
    MsgRecorder::Clear();
    Config_Exit();
  }
  // Sorted so that the comparisons below don't depend on the order the directory lists in.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    plat::FsListDir(dir_.path().c_str(), &names);
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
  MsgRecorder msgs_;
};

std::string Big(size_t n) {
  std::string s(n, '\0');
  // Multiplying by the odd 131 sweeps every byte value every 256 bytes, and i / 4093 shifts the
  // pattern on a period that doesn't line up with 1 MiB, so a chunk written twice or at the wrong
  // offset changes the content.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + i / 4093);
  return s;
}

TEST_F(FileCopies, CopiesMoveAMebibytePerCall) {
  // 3 MiB plus 10 bytes needs four writes: three of 1048576 bytes, then one of 10.
  std::string data = Big(3 * 1048576 + 10);
  std::string src = dir_.Write("src", data);
  std::string dst = dir_.File("dst");
  FaultyIO io;
  io.OnlyPaths(dir_.path());
  ASSERT_TRUE(File_CopyFromNameToName(src.c_str(), dst.c_str(), FILE_ANSWER_OVERWRITE));
  EXPECT_EQ(TempDir::Read(dst), data);
  auto writes = io.Records(IoOp::kWrite);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].length, 1048576u);
  EXPECT_EQ(writes[3].length, 10u);
}

TEST_F(FileCopies, FailedCopiesSayWhy) {
  std::string src = dir_.Write("src", "abc");
  // A source that is missing.
  EXPECT_FALSE(File_CopyFromNameToName(dir_.File("none").c_str(), dir_.File("d").c_str(), 1));
  EXPECT_TRUE(MsgRecorder::PendingHas("msg.File.CopyFromNameToName.open.failure"));
  EXPECT_TRUE(MsgRecorder::PendingHas("msg.fileio.notfound"));
  MsgRecorder::Clear();
  // A target that may not be created.
  EXPECT_FALSE(File_CopyFromNameToName(src.c_str(), dir_.File("no/d").c_str(), 1));
  EXPECT_TRUE(MsgRecorder::PendingHas("msg.File.CopyFromFdToName.create.failure"));
  MsgRecorder::Clear();
  // A write that fails: the partly written target stays, as the user was told.
  FaultyIO io;
  io.OnlyPaths(dir_.File("d"));
  io.FailAll(IoOp::kWrite, ENOSPC);
  EXPECT_FALSE(File_CopyFromNameToName(src.c_str(), dir_.File("d").c_str(), 1));
  EXPECT_NE(MsgRecorder::Pending().find("[msg.File.CopyFromFdToFd.write.failure] Write error: "),
            std::string::npos);
  EXPECT_TRUE(MsgRecorder::PendingHas("msg.fileio.generic"));
  EXPECT_TRUE(MsgRecorder::PendingHas("msg.File.doubleEnter"));
}

TEST_F(FileCopies, RenameInPlace) {
  std::string a = dir_.Write("a", "A");
  std::string b = dir_.Write("b", "B");
  ASSERT_TRUE(File_Rename(a.c_str(), b.c_str()));
  EXPECT_EQ(TempDir::Read(b), "A");
  EXPECT_FALSE(Exists(a));
}

TEST_F(FileCopies, RenameAcrossVolumesReplacesTheTargetAndRemovesTheSource) {
  std::string data = Big(2 * 1048576 + 3);
  std::string a = dir_.Write("a", data);
  ASSERT_EQ(chmod(a.c_str(), 0600), 0);
  std::string b = dir_.Write("b", "old target");
  FaultyIO io;
  // The first rename fails with EXDEV, which pushes File_Rename onto its copy-then-replace path.
  io.FailAt(IoOp::kRename, 1, EXDEV);  // rename(2) can't cross volumes
  ASSERT_TRUE(File_Rename(a.c_str(), b.c_str()));
  EXPECT_EQ(TempDir::Read(b), data);
  EXPECT_FALSE(Exists(a));
  struct stat st;
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a private file stays private
  // Only the target may remain: the source and any intermediate copy are gone.
  EXPECT_EQ(Names(), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(io.Records(IoOp::kSync).empty());
  // The copy reached the disk before it replaced the target.
  auto records = io.Records();
  // sync starts at records.size() to mean "not seen yet" and keeps the first sync's index; rename
  // ends up holding the last rename's index.
  size_t sync = records.size(), rename = 0;
  for (size_t i = 0; i < records.size(); i++) {
    if (records[i].op == IoOp::kSync && sync == records.size()) sync = i;
    if (records[i].op == IoOp::kRename) rename = i;
  }
  EXPECT_LT(sync, rename);
  // The last rename lands on b, so the copy was written under another name and then moved over the
  // target.
  EXPECT_EQ(records[rename].target, b);
}

TEST_F(FileCopies, AFailedCopyLeavesTheTargetWhole) {
  std::string data = Big(3 * 1048576);
  std::string a = dir_.Write("a", data);
  std::string b = dir_.Write("b", "old target");
  struct {
    IoOp op;
    uint64_t nth;
  } faults[] = {{IoOp::kWrite, 2}, {IoOp::kSync, 1}, {IoOp::kRename, 2}};
  for (const auto &f : faults) {
    FaultyIO io;
    io.FailAt(IoOp::kRename, 1, EXDEV);
    io.FailAt(f.op, f.nth, ENOSPC);
    EXPECT_FALSE(File_Rename(a.c_str(), b.c_str()));
    EXPECT_EQ(TempDir::Read(b), "old target");
    EXPECT_EQ(TempDir::Read(a), data);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));  // no copy left behind
    MsgRecorder::Clear();
  }
  FaultyIO io;
  io.FailAt(IoOp::kRename, 1, EXDEV);
  // A crash during the second write of the copy must also leave the old target untouched.
  io.CrashAtWrite(2, 1000);
  EXPECT_FALSE(File_Rename(a.c_str(), b.c_str()));
  EXPECT_EQ(TempDir::Read(b), "old target");
}

TEST_F(FileCopies, CreatePromptAnswers) {
  std::string p = dir_.Write("f", "existing");
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  // Cancel.
  EXPECT_EQ(File_CreatePrompt(&fd, p.c_str(), FILEIO_FLAG_READ, FILE_ANSWER_CANCEL), FILEIO_CANCELLED);
  EXPECT_EQ(TempDir::Read(p), "existing");
  // Overwrite.
  ASSERT_EQ(File_CreatePrompt(&fd, p.c_str(), FILEIO_FLAG_READ, FILE_ANSWER_OVERWRITE), FILEIO_SUCCESS);
  // Overwrite truncates the file and opens it for writing even though only reading was asked for.
  EXPECT_EQ(fd.flags & FILEIO_FLAG_WRITE, FILEIO_FLAG_WRITE);
  FileIO_Close(&fd);
  EXPECT_EQ(TempDir::Read(p), "");
  // Other results come back as they are.
  EXPECT_EQ(File_CreatePrompt(&fd, dir_.File("no/f").c_str(), 0, FILE_ANSWER_OVERWRITE), FILEIO_ERROR);
}

// Removes the file at the nth open of it: someone moved it away meanwhile.
struct RemoveAtOpen {
  std::string path;
  int opens = 0, removeAt;
  static plat::IoVerdict Hook(void *ctx, const plat::IoEvent &e) {
    auto *self = static_cast<RemoveAtOpen *>(ctx);
    // Counts only opens of this path and removes the file on exactly the removeAt-th one.
    if (e.op == plat::IoOp::kOpen && self->path == e.path && ++self->opens == self->removeAt) {
      unlink(e.path);
    }
    return {};
  }
};

TEST_F(FileCopies, CreatePromptRetriesUntilTheFileIsGone) {
  std::string p = dir_.Write("f", "existing");
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  // The file disappears at the fourth open, so Retry has to open it four times before creating it;
  // exactly four opens are expected.
  RemoveAtOpen remover{p, 0, 4};
  FileIOResult r;
  {
    rvxtest::ScopedIoFault fault(&RemoveAtOpen::Hook, &remover);
    r = File_CreatePrompt(&fd, p.c_str(), 0, FILE_ANSWER_RETRY);
  }
  ASSERT_EQ(r, FILEIO_SUCCESS);
  EXPECT_EQ(remover.opens, 4);
  FileIO_Close(&fd);
  // A file that never goes away does not hold the caller for ever.
  dir_.Write("g", "stays");
  // Retrying stops after a bounded number of tries with FILEIO_FILE_EXISTS, and the file keeps its
  // content.
  EXPECT_EQ(File_CreatePrompt(&fd, dir_.File("g").c_str(), 0, FILE_ANSWER_RETRY), FILEIO_FILE_EXISTS);
  EXPECT_EQ(TempDir::Read(dir_.File("g")), "stays");
}

// Answers the scripted question hands back in order; gAsked counts the calls and indexes the next
// answer.
int gAnswers[4];
int gAsked = 0;
std::string gQuestion;
int ScriptedQuestion(int def, const char *const *buttons, const char *text, const char *) {
  // Checks the default answer and that the buttons appear in the order Retry, Overwrite, Cancel.
  EXPECT_EQ(def, FILE_ANSWER_CANCEL);
  EXPECT_STREQ(buttons[0], "Retry");
  EXPECT_STREQ(buttons[1], "Overwrite");
  EXPECT_STREQ(buttons[2], "Cancel");
  gQuestion = text;
  return gAnswers[gAsked++];
}

TEST_F(FileCopies, CreatePromptAsksTheUser) {
  // Asking reads the configuration store (for a preset answer), which makes
  // its folders: the test's own, not the machine's.
  rvxtest::ProductSandbox sandbox;
  std::string p = dir_.Write("f", "existing");
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  // The original callbacks are kept so they can be restored once the test ends.
  MsgCallbacks saved = cb;
  cb.question = &ScriptedQuestion;
  Msg_SetCallbacks(&cb);
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  gAsked = 0;
  gAnswers[0] = FILE_ANSWER_RETRY;
  gAnswers[1] = FILE_ANSWER_OVERWRITE;
  // The first answer, Retry, finds the file still there and asks again; Overwrite then succeeds,
  // so two questions are expected.
  EXPECT_EQ(File_CreatePrompt(&fd, p.c_str(), 0, FILE_ANSWER_ASK), FILEIO_SUCCESS);
  EXPECT_EQ(gAsked, 2);
  EXPECT_NE(gQuestion.find("The '" + p + "' file that Ravlen Kiv Divevuvod was about to create already exists.\n"),
            std::string::npos);
  FileIO_Close(&fd);
  gAsked = 0;
  gAnswers[0] = FILE_ANSWER_CANCEL;
  // Cancel on the first question ends the call with FILEIO_CANCELLED.
  EXPECT_EQ(File_CreatePrompt(&fd, p.c_str(), 0, FILE_ANSWER_ASK), FILEIO_CANCELLED);
  Msg_SetCallbacks(&saved);
}

}  // namespace
