// Disks mounted through the mount service: a new virtual disk partitioned,
// formatted by mkntfs on its partition file, mounted, written and checked
// by qemu-img; read-only mounts; a source computer's disk over the network
// block device protocol always read-only; hostile disk names; and a helper
// that dies taking every mount with it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
#include <fstream>
#include <thread>

#include "platform/engine/disks/disks.h"
#include "platform/mount/mount.h"
#include "test/support/command.h"
#include "test/support/mountsettings.h"
#include "test/support/mounttable.h"
#include "test/support/nbdserver.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace mount {
namespace {

using rvxtest::MountsBelow;
using rvxtest::RequireFuse;

// A one-partition layout over the whole of disk.
engine::KseLayout OnePartition(engine::IKseDisk2 &disk, int id) {
  engine::KseLayout l = disk.Layout();
  l.Entries().clear();
  engine::KsePartition p;
  p.SetIsEmpty(false);
  p.SetId(id);
  p.SetIsActive(true);
  p.SetSectStart(63);
  p.SetSectLen(1);
  p.SetCopy(true);
  l.Entries().push_back(p);
  l.SetTotalSectors(static_cast<uint64_t>(disk.Cylinders()) * disk.Heads() * disk.SectorsPerTrack());
  l.SetGeometry(disk.Cylinders(), disk.Heads(), disk.SectorsPerTrack());
  return l;
}

pid_t HelperPid() {
  DIR *d = opendir("/proc");
  pid_t found = -1;
  while (dirent *e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.find("(rvxdiskfs)") == std::string::npos) continue;
    size_t close = text.rfind(')');
    int ppid = 0;
    char state = 0;
    if (sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid()) found = pid;
  }
  closedir(d);
  return found;
}

class MountService : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<rvxtest::ScopedEnv>("RVX_SCRATCH_DIR", dir_.File("scratch").c_str());
    diskfs_ = std::make_unique<rvxtest::ScopedEnv>("RVX_DISKFS", RVXDISKFS_EXE);
    settings_ = std::make_unique<rvxtest::ScopedEnv>("RVX_MOUNT_SETTINGS",
                                                     rvxtest::WriteDefaultMountSettings(dir_).c_str());
    service_ = CreateKelvoy2Locator()->Connect("qxe", "jov", 0);
  }
  // A new virtual disk with one NTFS volume holding hello.txt.
  std::string NtfsVmdk(const std::string &name) {
    std::string path = dir_.File(name);
    engine::Disks_CreateVirtualDisk(path, 1, "scsi", 40);
    auto disk = service_->MountDisk(path, 0, kMountNoWriteThrough | kMountCallerOption, true);
    EXPECT_GE(disk->DevNum(), 100);
    EXPECT_EQ(disk->RecPartitions(), 0);
    disk->InitializeMbr(-1);
    disk->ResetLayout();
    disk->ApplyLayout(OnePartition(*disk, 7), 1);
    auto list = disk->Volumes();
    EXPECT_EQ(list->Count(), 1);
    auto vol = std::dynamic_pointer_cast<engine::DisksVolume>(list->Item(1));
    EXPECT_EQ(vol->FileSystem(), "RAW");
    // What the format step does: mkntfs on the partition's file.
    EXPECT_EQ(rvxtest::RunCommand({"mkntfs", "-q", "-F", "-Q", "-L", "TGTVOL", "-p", "63", "-H", "255", "-S", "63", vol->Source().path}).exitCode, 0);
    EXPECT_EQ(vol->FileSystem(), "NTFS");
    std::string m = dir_.File(name + ".m");
    vol->AddMountPoint(m);
    std::ofstream(m + "/hello.txt") << "hello from the target";
    vol->Dismount(false);
    disk->Close();
    return path;
  }
  rvxtest::TempDir dir_;
  std::unique_ptr<rvxtest::ScopedEnv> scratch_, diskfs_, settings_;
  std::shared_ptr<IKelvoy2Service> service_;
};

TEST_F(MountService, NewVirtualDiskIsPartitionedFormattedAndWritten) {
  if (!RequireFuse()) return;
  std::string path = NtfsVmdk("new.vmdk");
  EXPECT_EQ(MountsBelow(dir_.path()), 0);
  EXPECT_EQ(rvxtest::RunCommand({"qemu-img", "check", path}).exitCode, 0);
  // Read-only now: the volume shows, its file reads, nothing can be written.
  auto disk = service_->MountDisk(path, 0, kMountReadOnly | kMountCallerOption, true);
  EXPECT_EQ(disk->RecPartitions(), 1);
  EXPECT_EQ(disk->ActPartition(), 1);
  auto vol = disk->Volumes()->Item(1);
  EXPECT_EQ(vol->Label(), "TGTVOL");
  std::string m = dir_.File("ro");
  EXPECT_EQ(vol->AddMountPoint(m), m + "/");
  std::ifstream in(m + "/hello.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "hello from the target");
  EXPECT_LT(open((m + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_THROW(disk->SetSignature(1), engine::EngineError);
  EXPECT_GT(vol->UsedKB(), 0);
  disk->Close();
  EXPECT_EQ(MountsBelow(dir_.path()), 0);
}


// A volume the service mounts is for root, who mounts it, alone: another
// local user cannot enter it, read-only or writable, whatever the folders
// above it allow.
TEST_F(MountService, MountedVolumesAreClosedToOtherUsers) {
  if (!RequireFuse()) return;
  std::string path = NtfsVmdk("private.vmdk");
  for (const long flags : {long{kMountReadOnly}, long{kMountNoWriteThrough}}) {
    SCOPED_TRACE(flags);
    auto disk = service_->MountDisk(path, 0, flags, true);
    const std::string m = dir_.File("private" + std::to_string(flags));
    disk->Volumes()->Item(1)->AddMountPoint(m);
    ASSERT_EQ(rvxtest::TempDir::Read(m + "/hello.txt"), "hello from the target");
    chmod(dir_.path().c_str(), 0755);  // the test's own folder is no wall
    pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      struct stat st{};
      _exit(stat((m + "/hello.txt").c_str(), &st) == 0 ? 1 : errno == EACCES ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user reached the volume: " << status;
    disk->Close();
  }
}

// The helper showing the disk dies (killed from outside, or mid-copy): the
// volumes on its files come off at once, calls on the disk fail clearly,
// and the next mount in the same process works.
TEST_F(MountService, HelperDeathTakesEveryMountAndTheNextMountWorks) {
  if (!RequireFuse()) return;
  std::string path = NtfsVmdk("dies.vmdk");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto disk = service_->MountDisk(path, 0, kMountReadOnly, true);
    auto vol = disk->Volumes()->Item(1);
    std::string m = dir_.File("dies" + std::to_string(round));
    vol->AddMountPoint(m);
    EXPECT_EQ(rvxtest::TempDir::Read(m + "/hello.txt"), "hello from the target");
    EXPECT_GE(MountsBelow(dir_.path()), 3);  // the helper, the volume, the wizard's folder
    pid_t helper = HelperPid();
    ASSERT_GT(helper, 0);
    // A copy in progress: a file held open in the volume.
    int held = open((m + "/hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(kill(helper, SIGKILL), 0);
    for (int i = 0; i < 200 && MountsBelow(dir_.path()) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(MountsBelow(dir_.path()), 0);
    close(held);
    try {
      disk->Volumes();
      ADD_FAILURE() << "a disk whose helper died still answered";
    } catch (const engine::EngineError &e) {
      EXPECT_NE(e.Description().find("helper"), std::string::npos) << e.Description();
    }
    disk->Close();
  }
}

// A disk mounted by a thread that ends at once (the wizard reads a source
// beside its window's thread) stays for as long as the process holds it:
// its helper ends with the process, not with that thread. Abandoned by its
// name from another thread, its helper ends at once and its volumes come
// off, while the disk object stays for its owner to close.
TEST_F(MountService, ADiskOutlivesTheThreadThatMountedItAndAbandoningItEndsItsHelper) {
  if (!RequireFuse()) return;
  const std::string path = NtfsVmdk("beside.vmdk");
  std::shared_ptr<IKelvoyMountedDisk> disk;
  const std::string m = dir_.File("beside");
  std::thread([&] {
    disk = service_->MountDisk(path, 0, kMountReadOnly, true);
    disk->Volumes()->Item(1)->AddMountPoint(m);
  }).join();
  ASSERT_TRUE(disk);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(rvxtest::TempDir::Read(m + "/hello.txt"), "hello from the target");
  EXPECT_EQ(disk->RecPartitions(), 1);
  Mount_AbandonDisk(dir_.File("other.vmdk"));  // another name: nothing happens
  EXPECT_EQ(rvxtest::TempDir::Read(m + "/hello.txt"), "hello from the target");
  Mount_AbandonDisk(path);
  for (int i = 0; i < 200 && MountsBelow(dir_.path()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(MountsBelow(dir_.path()), 0);
  EXPECT_THROW(disk->RecPartitions(), engine::EngineError);
  disk->Close();
}

// SIGTERM to the wizard unmounts what it mounted, newest first; the helper
// ends with it.
TEST_F(MountService, TerminatedRunLeavesNothingMounted) {
  if (!RequireFuse()) return;
  std::string path = NtfsVmdk("term.vmdk");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    std::shared_ptr<IKelvoyMountedDisk> disk;  // held until the end
    try {
      disk = service_->MountDisk(path, 0, kMountReadOnly, true);
      disk->Volumes()->Item(1)->AddMountPoint(dir_.File("term"));
      std::string n = std::to_string(MountsBelow(dir_.path()));
      (void)!write(ready[1], n.c_str(), 1);
    } catch (const std::exception &e) {
      fprintf(stderr, "child: %s\n", e.what());
      (void)!write(ready[1], "n", 1);
    }
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, '3');
  EXPECT_GE(MountsBelow(dir_.path()), 3);
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (int i = 0; i < 200 && MountsBelow(dir_.path()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(MountsBelow(dir_.path()), 0);
}

// A disk whose second volume says NTFS in its boot sector but whose file
// table is gone (a damaged source volume): the disk mounts, its sound
// volume reads, and only the damaged one refuses a mount point, with
// ntfs-3g's reason.
TEST_F(MountService, DamagedVolumeCostsOnlyItself) {
  if (!RequireFuse()) return;
  const std::string path = dir_.File("damaged.vmdk");
  engine::Disks_CreateVirtualDisk(path, 1, "scsi", 80);
  {
    auto disk = service_->MountDisk(path, 0, kMountNoWriteThrough | kMountCallerOption, true);
    disk->InitializeMbr(-1);
    disk->ResetLayout();
    engine::KseLayout l = OnePartition(*disk, 7);
    const uint64_t half = l.TotalSectors() / 2;
    l.Entries()[0].SetSectLen(half - 63);
    engine::KsePartition second = l.Entries()[0];
    second.SetIsActive(false);
    second.SetSectStart(half);
    second.SetSectLen(l.TotalSectors() - half);
    l.Entries().push_back(second);
    disk->ApplyLayout(l, 1);
    auto list = disk->Volumes();
    ASSERT_EQ(list->Count(), 2);
    const char *labels[] = {"GOODVOL", "BADVOL"};
    for (long i = 1; i <= 2; ++i) {
      auto vol = std::dynamic_pointer_cast<engine::DisksVolume>(list->Item(i));
      ASSERT_EQ(rvxtest::RunCommand({"mkntfs", "-q", "-F", "-Q", "-L", labels[i - 1], vol->Source().path}).exitCode, 0);
    }
    auto good = std::dynamic_pointer_cast<engine::DisksVolume>(list->Item(1));
    const std::string m = dir_.File("good.m");
    good->AddMountPoint(m);
    std::ofstream(m + "/hello.txt") << "still here";
    good->Dismount(false);
    // The file table and its mirror of the second volume overwritten.
    auto bad = std::dynamic_pointer_cast<engine::DisksVolume>(list->Item(2));
    int fd = open(bad->Source().path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char boot[512] = {};
    ASSERT_EQ(pread(fd, boot, sizeof boot, 0), 512);
    const uint64_t cluster = static_cast<uint64_t>(boot[11] | boot[12] << 8) * boot[13];
    uint64_t mft = 0, mirror = 0;
    memcpy(&mft, boot + 0x30, 8);
    memcpy(&mirror, boot + 0x38, 8);
    const std::vector<char> junk(4096, 'x');
    for (uint64_t lcn : {mft, mirror}) ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(lcn * cluster)), 4096);
    close(fd);
    EXPECT_EQ(bad->FileSystem(), "NTFS");
    disk->Close();
  }
  EXPECT_EQ(MountsBelow(dir_.path()), 0);

  std::shared_ptr<IKelvoyMountedDisk> disk;
  ASSERT_NO_THROW(disk = service_->MountDisk(path, 0, kMountReadOnly, true));
  EXPECT_EQ(disk->RecPartitions(), 2);
  auto list = disk->Volumes();
  ASSERT_EQ(list->Count(), 2);
  const std::string m = dir_.File("good.ro");
  list->Item(1)->AddMountPoint(m);
  EXPECT_EQ(rvxtest::TempDir::Read(m + "/hello.txt"), "still here");
  try {
    list->Item(2)->AddMountPoint(dir_.File("bad.ro"));
    ADD_FAILURE() << "the damaged volume was mounted";
  } catch (const engine::EngineError &e) {
    EXPECT_NE(e.Description().find("Cannot mount the NTFS volume"), std::string::npos) << e.Description();
  }
  disk->Close();
  EXPECT_EQ(MountsBelow(dir_.path()), 0);
}

TEST_F(MountService, HostileDiskNamesAreRefused) {
  for (const char *name : {"/d/a.img@srv1:1e9", "/d/a.img@srv1:-5", "/d/a.img@srv1:70000", "/d/a.img@srv1:0",
                           "/d/../etc/shadow@srv1:7000", "d/a.img@srv1:7000", "/d/a?.img@srv1:7000",
                           "/d/a.img@srv1@x:7000", "/d/a.img@srv1\n:7000", "/d/a.img@srv1:7000:1",
                           "nbd://srv1/d@srv1:7000", "/missing.vmdk", ""}) {
    try {
      service_->MountDisk(name, 0, 0, true);
      ADD_FAILURE() << name;
    } catch (const engine::EngineError &e) {
      EXPECT_NE(e.Number(), 0) << name;
    }
  }
}

// rvxdiskfs on its own, started as the mount service starts it for a new
// target (--no-write-through; with write-through when writeBack is false),
// on a new virtual disk; stopped and waited for at scope end. With from
// set, it starts in that folder (vmdk may then be relative to it).
class DiskFsHelper {
 public:
  DiskFsHelper(const std::string &vmdk, const std::string &folder, bool writeBack = true, const std::string &from = "")
      : folder_(folder) {
    mkdir(folder.c_str(), 0700);
    std::vector<const char *> argv{RVXDISKFS_EXE};
    if (writeBack) argv.push_back("--no-write-through");
    argv.insert(argv.end(), {vmdk.c_str(), folder.c_str(), nullptr});
    pid_ = fork();
    if (pid_ == 0) {
      if (!from.empty() && chdir(from.c_str()) != 0) _exit(126);
      execv(RVXDISKFS_EXE, const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    struct stat st{};
    for (int i = 0; i < 200 && stat((folder + "/disk").c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~DiskFsHelper() {
    if (pid_ <= 0) return;
    rvxtest::RunCommand({"umount", folder_});
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  bool Up() const { return MountsBelow(folder_) == 1; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

// ls -l on the helper's folder asks for the folder's attributes (ACLs,
// security labels): the folder has none, and says so (ENODATA), rather
// than claiming not to exist.
TEST_F(MountService, DiskFolderAnswersAttributeCallsAsAFolderWithoutAttributes) {
  if (!RequireFuse()) return;
  const std::string vmdk = dir_.File("attrs.vmdk");
  engine::Disks_CreateVirtualDisk(vmdk, 1, "scsi", 8);
  const std::string folder = dir_.File("attrs");
  DiskFsHelper helper(vmdk, folder);
  ASSERT_TRUE(helper.Up());
  struct Case {
    const char *name;
    const char *attribute;
    int error;
  } cases[] = {
      {"", "system.posix_acl_access", ENODATA},
      {"", "user.partition.start", ENODATA},
      {"/disk", "user.partition.start", ENODATA},
      {"/p9", "user.partition.start", ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.attribute);
    char value[64];
    errno = 0;
    EXPECT_EQ(getxattr((folder + c.name).c_str(), c.attribute, value, sizeof value), -1);
    EXPECT_EQ(errno, c.error) << strerror(errno);
  }
  char names[256];
  EXPECT_EQ(listxattr(folder.c_str(), names, sizeof names), 0) << strerror(errno);
  const auto ls = rvxtest::RunCommand({"sh", "-c", "ls -l \"$0\" 2>&1", folder});
  EXPECT_EQ(ls.exitCode, 0) << ls.out;
  EXPECT_EQ(ls.out.find("No such file"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("disk"), std::string::npos) << ls.out;
}

// What a writer closed or synced is in the virtual disk file at once, for
// an independent reader, and stays there when the helper is killed right
// after: the close and fsync are the steps' durability points, even though
// the helper holds the grain tables back between them and the kernel holds
// a partition file's writes.
TEST_F(MountService, WritesAreInTheFileOnceClosedOrSyncedAndSurviveAKilledHelper) {
  if (!RequireFuse()) return;
  struct Case {
    const char *file;  // written through
    bool byClose;      // else fsync, the file still open
  } cases[] = {{"disk", true}, {"disk", false}, {"p1", true}, {"p1", false}};
  constexpr off_t kPartitionStart = 2048 * 512;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.byClose ? " close" : " fsync"));
    const std::string name = "durable" + std::to_string(++n);
    const std::string vmdk = dir_.File(name + ".vmdk");
    engine::Disks_CreateVirtualDisk(vmdk, 1, "scsi", 8);
    const std::string folder = dir_.File(name);
    // Three grains' worth and a bit, starting inside a grain, then its
    // first sectors again (a grain written after its table changed).
    std::string data(3 * 65536 + 4096, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    const off_t at = 5 * 1048576 + 8192 - kPartitionStart;
    {
      DiskFsHelper helper(vmdk, folder);
      ASSERT_TRUE(helper.Up());
      const auto table = rvxtest::RunCommand(
          {"sh", "-c", "echo 'start=2048, type=7' | sfdisk -q --no-reread \"$0\" 2>&1", folder + "/disk"});
      ASSERT_EQ(table.exitCode, 0) << table.out;
      const bool whole = std::string(c.file) == "disk";
      int fd = open((folder + "/" + c.file).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << strerror(errno);
      const off_t where = whole ? at + kPartitionStart : at;
      ASSERT_EQ(pwrite(fd, data.data(), data.size(), where), static_cast<ssize_t>(data.size()));
      std::reverse(data.begin(), data.begin() + 4096);
      ASSERT_EQ(pwrite(fd, data.data(), 4096, where), 4096);
      if (c.byClose) {
        EXPECT_EQ(close(fd), 0);
      } else {
        EXPECT_EQ(fsync(fd), 0) << strerror(errno);
      }
      kill(helper.Pid(), SIGKILL);
      if (!c.byClose) close(fd);
    }
    const std::string raw = dir_.File(name + ".raw");
    const auto convert = rvxtest::RunCommand({"qemu-img", "convert", "-O", "raw", vmdk, raw});
    ASSERT_EQ(convert.exitCode, 0) << convert.out;
    std::ifstream in(raw, std::ios::binary);
    in.seekg(at + kPartitionStart);
    std::string back(data.size(), '\0');
    in.read(back.data(), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(back == data) << "the written bytes are not all in the file";
  }
}

// A partition file's size follows a new partition table written through
// the disk file at once, although the kernel keeps the files' attributes
// between asks: the table's write drops them. (With write-through; the
// kernel's cache of written files keeps its own sizes.)
TEST_F(MountService, PartitionFileSizeFollowsANewTableAtOnce) {
  if (!RequireFuse()) return;
  const std::string vmdk = dir_.File("resize.vmdk");
  engine::Disks_CreateVirtualDisk(vmdk, 1, "scsi", 8);
  const std::string folder = dir_.File("resize");
  DiskFsHelper helper(vmdk, folder, false);
  ASSERT_TRUE(helper.Up());
  const std::string p1 = folder + "/p1";
  int reader = -1;
  for (const int sectors : {4096, 8192, 2048}) {
    SCOPED_TRACE(sectors);
    const auto table = rvxtest::RunCommand({"sh", "-c", "echo \"start=2048, size=$1, type=7\" | sfdisk -q --no-reread \"$0\" 2>&1",
                                            folder + "/disk", std::to_string(sectors)});
    ASSERT_EQ(table.exitCode, 0) << table.out;
    struct stat st{};
    // Held open from the first size on: asked through the open file (first,
    // as a look-up of the name brings fresh attributes), the kernel answers
    // from what it keeps.
    if (reader >= 0) {
      ASSERT_EQ(fstat(reader, &st), 0) << strerror(errno);
      EXPECT_EQ(st.st_size, off_t{sectors} * 512);
    }
    ASSERT_EQ(stat(p1.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, off_t{sectors} * 512);
    if (reader < 0) reader = open(p1.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << strerror(errno);
  }
  close(reader);
}

// A disk named relative to the folder the helper starts in is written like
// any other, although the helper leaves that folder: the partition table
// written through the disk file is in the virtual disk file.
TEST_F(MountService, DiskNamedRelativeToTheStartingFolderTakesWrites) {
  if (!RequireFuse()) return;
  engine::Disks_CreateVirtualDisk(dir_.File("relative.vmdk"), 1, "scsi", 8);
  const std::string folder = dir_.File("relative");
  {
    DiskFsHelper helper("relative.vmdk", folder, true, dir_.path());
    ASSERT_TRUE(helper.Up());
    const auto table = rvxtest::RunCommand(
        {"sh", "-c", "echo 'start=2048, type=7' | sfdisk -q --no-reread \"$0\" 2>&1", folder + "/disk"});
    ASSERT_EQ(table.exitCode, 0) << table.out;
    struct stat st{};
    EXPECT_EQ(stat((folder + "/p1").c_str(), &st), 0) << strerror(errno);
  }
  const auto dump = rvxtest::RunCommand({"sh", "-c", "qemu-img convert -O raw \"$0\" \"$0.raw\" && sfdisk -d \"$0.raw\" 2>&1",
                                         dir_.File("relative.vmdk")});
  EXPECT_EQ(dump.exitCode, 0) << dump.out;
  EXPECT_NE(dump.out.find("start=        2048"), std::string::npos) << dump.out;
}

// A folder named relative to where the helper starts comes off when the
// helper is told to stop (as when the mount service ends), although the
// helper has left that folder: no dead mount stays behind.
TEST_F(MountService, HelperStoppedUnmountsAFolderNamedRelatively) {
  if (!RequireFuse()) return;
  engine::Disks_CreateVirtualDisk(dir_.File("stopped.vmdk"), 1, "scsi", 8);
  const std::string folder = dir_.File("stopped");
  mkdir(folder.c_str(), 0700);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    execl(RVXDISKFS_EXE, RVXDISKFS_EXE, "stopped.vmdk", "stopped", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  struct stat st{};
  for (int i = 0; i < 200 && stat((folder + "/disk").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(MountsBelow(folder), 1);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(MountsBelow(folder), 0);
  if (MountsBelow(folder) != 0) rvxtest::RunCommand({"umount", "-l", folder});
}

}  // namespace
}  // namespace mount
