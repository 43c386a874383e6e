// Lock files across processes: against util-linux flock(1), which follows
// the same flock(2) rule, and against this library in another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/file/fileIO.h"
#include "lib/file/fileLock.h"
#include "os/file.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

using rvxtest::TempDir;

namespace {

bool Exists(const std::string &path) { return plat::FsKindOf(path.c_str()) != plat::FsKind::kMissing; }

// Exit code of `flock -n <mode> <lockfile> true`: 0 granted, 1 refused.
int OutsideTry(const std::string &lck, const char *mode) {
  return rvxtest::RunCommand({"flock", "-n", mode, lck, "true"}).exitCode;
}

// A process that holds a lock until the holder is released: util-linux
// flock running `cat`, which ends when its input closes.
class OutsideHolder {
 public:
  OutsideHolder(const std::string &lck, const char *mode) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("flock", "flock", mode, lck.c_str(), "sh", "-c", "echo held; exec cat >/dev/null",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char c = 0;
    std::string line;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    held_ = line == "held";
  }
  ~OutsideHolder() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool held_ = false;
};

// Another process of this library that takes a writer's lock on path and
// holds it until End; it then exits (releasing first with unlockAtEnd).
class LockingChild {
 public:
  LockingChild(const std::string &path, bool unlockAtEnd) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      char r = FileLock_Lock(path.c_str(), false) == 1 ? '1' : '0';
      if (write(ready[1], &r, 1) != 1) _exit(2);
      char c;
      if (read(go[0], &c, 1) < 0) _exit(3);
      _exit(!unlockAtEnd || FileLock_Unlock(path.c_str(), false) ? 0 : 4);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char r = 0;
    locked_ = read(ready[0], &r, 1) == 1 && r == '1';
    close(ready[0]);
  }
  ~LockingChild() { End(); }
  bool locked() const { return locked_; }
  // Lets the child end; its exit code, or -1.
  int End() {
    if (go_ >= 0) close(go_);
    go_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool locked_ = false;
};

class FileLockAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // util-linux is part of every Debian system: its absence is a fault of
    // the machine, not a reason to pass without checking.
    ASSERT_TRUE(rvxtest::HaveProgram("flock")) << "util-linux flock is not installed";
    file_ = dir_.Write("a.vmdk", "data");
    lck_ = file_ + ".lck";
  }
  TempDir dir_;
  std::string file_, lck_;
};

TEST_F(FileLockAcrossProcesses, OutsideToolSeesOurLocks) {
  ASSERT_EQ(FileLock_Lock(file_.c_str(), false), 1);
  EXPECT_EQ(OutsideTry(lck_, "-s"), 1);
  EXPECT_EQ(OutsideTry(lck_, "-x"), 1);
  ASSERT_TRUE(FileLock_Unlock(file_.c_str(), false));
  EXPECT_FALSE(Exists(lck_));

  ASSERT_EQ(FileLock_Lock(file_.c_str(), true), 1);
  EXPECT_EQ(OutsideTry(lck_, "-s"), 0);
  EXPECT_EQ(OutsideTry(lck_, "-x"), 1);
  ASSERT_TRUE(FileLock_Unlock(file_.c_str(), true));
  EXPECT_EQ(OutsideTry(lck_, "-x"), 0);
}

TEST_F(FileLockAcrossProcesses, OutsideReaderKeepsOurWriterOutAndItsLockFile) {
  OutsideHolder reader(lck_, "-s");
  ASSERT_TRUE(reader.held());
  EXPECT_EQ(FileLock_Lock(file_.c_str(), false), 0);
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  EXPECT_EQ(FileIO_Open(&fd, file_.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE | FILEIO_FLAG_LOCK,
                        FILEIO_ACTION_OPEN),
            FILEIO_LOCK_FAILED);
  // Readers share; leaving must not take the file from the other reader.
  ASSERT_EQ(FileLock_Lock(file_.c_str(), true), 1);
  ASSERT_TRUE(FileLock_Unlock(file_.c_str(), true));
  EXPECT_TRUE(Exists(lck_));
  EXPECT_EQ(OutsideTry(lck_, "-x"), 1);
  // A lock somebody holds is not stale.
  FileLock_DeleteStaleLocks(dir_.path().c_str());
  EXPECT_TRUE(Exists(lck_));
  EXPECT_TRUE(Exists(file_));
  reader.Release();
  FileLock_DeleteStaleLocks(dir_.path().c_str());
  EXPECT_FALSE(Exists(lck_));
  EXPECT_FALSE(Exists(file_));
}

TEST_F(FileLockAcrossProcesses, OutsideWriterKeepsEveryoneOut) {
  OutsideHolder writer(lck_, "-x");
  ASSERT_TRUE(writer.held());
  EXPECT_EQ(FileLock_Lock(file_.c_str(), true), 0);
  EXPECT_EQ(FileLock_Lock(file_.c_str(), false), 0);
  FileLock_DeleteStaleLocks(dir_.path().c_str());
  EXPECT_TRUE(Exists(file_));
}

TEST_F(FileLockAcrossProcesses, AnotherProcessOfOursHoldsThenDies) {
  LockingChild child(file_, /*unlockAtEnd=*/false);  // ends holding the lock, as a crash would
  ASSERT_TRUE(child.locked());
  EXPECT_EQ(FileLock_Lock(file_.c_str(), true), 0);
  EXPECT_EQ(OutsideTry(lck_, "-s"), 1);
  FileLock_DeleteStaleLocks(dir_.path().c_str());
  EXPECT_TRUE(Exists(file_));
  EXPECT_EQ(child.End(), 0);
  // Its lock file stayed behind; nobody holds it now.
  EXPECT_TRUE(Exists(lck_));
  FileLock_DeleteStaleLocks(dir_.path().c_str());
  EXPECT_FALSE(Exists(lck_));
  EXPECT_FALSE(Exists(file_));
}

// A writer in another process that came by another name of the file: a
// hard link, or the same folder mounted a second time (bind mount).
TEST_F(FileLockAcrossProcesses, AWriterByAnotherNameKeepsUsOut) {
  std::string hard = dir_.File("hard.vmdk");
  ASSERT_EQ(link(file_.c_str(), hard.c_str()), 0);
  std::string mountPoint = dir_.File("again");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  ASSERT_EQ(mount(dir_.path().c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr), 0)
      << "bind mount refused (errno " << errno << "): this test needs root and mounts";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  std::string bound = mountPoint + "/a.vmdk";
  for (const std::string &other : {hard, bound}) {
    SCOPED_TRACE(other);
    LockingChild child(other, /*unlockAtEnd=*/true);
    ASSERT_TRUE(child.locked());
    EXPECT_EQ(FileLock_Lock(file_.c_str(), false), 0);
    EXPECT_EQ(FileLock_Lock(file_.c_str(), true), 0);
    EXPECT_EQ(child.End(), 0);
    ASSERT_EQ(FileLock_Lock(file_.c_str(), false), 1);
    EXPECT_TRUE(FileLock_Unlock(file_.c_str(), false));
  }
}

}  // namespace
