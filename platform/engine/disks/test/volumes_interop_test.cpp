// Volumes of a host disk against the independent tools: file systems made by
// mkntfs and mkfs.fat read as blkid reads them, mounts through ntfs-3g that
// refuse occupied folders and busy dismounts, root information copied
// between NTFS volumes as getfattr sees it, and new virtual disks that
// qemu-img accepts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/engine/disks/disks.h"
#include "os/driveTable.h"
#include "test/support/command.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace engine {
namespace {

// 255 heads × 63 sectors = 16065 sectors, one cylinder of the geometry passed to mkntfs below;
// partitions start and end on whole cylinders except the first, which starts at sector 63.
constexpr uint64_t kCyl = 16065;

// A disk image with the given partitions (start, length in sectors, type),
// each formatted by command (the partition image's path appended).
struct Part {
  // Both counted in 512-byte sectors.
  uint64_t start, len;
  // The partition type as sfdisk takes it, e.g. "7" or "c".
  std::string type;
  // The formatting command without its target; MakeDisk appends the partition image's path.
  std::vector<std::string> mkfs;
};

// Builds the disk in three steps: a sparse file of the full size, a DOS table written by sfdisk,
// then each partition formatted in a file of its own and copied in at its start sector. Failures
// are EXPECTs, so a broken tool fails the test without stopping it.
std::string MakeDisk(const rvxtest::TempDir &dir, const std::string &name, uint64_t sectors, const std::vector<Part> &parts) {
  std::string path = dir.File(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // For example, kCyl * 12 = 192780 sectors makes a file of 98703360 bytes.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
  close(fd);
  // A fixed disk identifier keeps the table the same on every run.
  std::string script = "label: dos\nlabel-id: 0x5eed0001\n";
  // The first partition of the first test gives "start=63, size=64197, type=7".
  for (const auto &p : parts) script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.len) + ", type=" + p.type + "\n";
  // The target is a plain file, so the kernel is neither asked to reread it nor told of it.
  EXPECT_EQ(rvxtest::RunCommand({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", path}, &script).exitCode, 0);
  int n = 0;
  for (const auto &p : parts) {
    // The images are named d.img.p1, d.img.p2 and so on, one per partition.
    std::string img = dir.File(name + ".p" + std::to_string(++n));
    fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(p.len * 512)), 0);
    close(fd);
    // A copy, so the Part stays const.
    auto argv = p.mkfs;
    argv.push_back(img);
    EXPECT_EQ(rvxtest::RunCommand(argv).exitCode, 0) << argv[0];
    // seek counts 512-byte blocks, so the file system lands at p.start. conv=notrunc keeps the
    // table and the other partitions around it.
    EXPECT_EQ(rvxtest::RunCommand({"dd", "if=" + img, "of=" + path, "bs=512", "seek=" + std::to_string(p.start), "conv=notrunc", "status=none"}).exitCode, 0);
    unlink(img.c_str());
  }
  return path;
}

// -p probes the superblock itself at byte offset -O. "-o value -s tag" prints just that value, and
// an absent tag gives "" once the newlines are stripped.
std::string Blkid(const std::string &path, uint64_t offset, const std::string &tag) {
  auto r = rvxtest::RunCommand({"blkid", "-p", "-O", std::to_string(offset), "-o", "value", "-s", tag, path});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

bool RequireRootForMounts() {
  if (geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0) return true;
  // A failure rather than a pass, so a run without root does not look as if the mount checks held.
  ADD_FAILURE() << "NOTICE: mounting volumes needs root and /dev/fuse; this check did not run";
  return false;
}

class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own scratch parent under dir_.
    scratch_ = std::make_unique<rvxtest::ScopedEnv>("RVX_SCRATCH_DIR", dir_.File("scratch").c_str());
  }
  rvxtest::TempDir dir_;
  std::unique_ptr<rvxtest::ScopedEnv> scratch_;
};

TEST_F(Volumes, BootSectorsReadAsBlkidReadsThem) {
  // One partition of each kind: NTFS of type 7, FAT16 at cylinder 4, a 8192-sector FAT12 at
  // cylinder 8 and FAT32 at cylinder 9. "-i" fixes each FAT serial, and "-s 1" gives the FAT32 one
  // sector per cluster.
  std::string image = MakeDisk(dir_, "d.img", kCyl * 12,
                               {{63, kCyl * 4 - 63, "7", {"mkntfs", "-q", "-F", "-Q", "-L", "NTVOL", "-p", "63", "-H", "255", "-S", "63"}},
                                {kCyl * 4, kCyl * 4, "6", {"mkfs.fat", "-F", "16", "-n", "FATVOL", "-i", "1234ABCD"}},
                                {kCyl * 8, 8192, "1", {"mkfs.fat", "-F", "12", "-n", "SMALL", "-i", "00C0FFEE"}},
                                {kCyl * 9, kCyl * 3, "c", {"mkfs.fat", "-F", "32", "-n", "BIGFAT", "-i", "0BADF00D", "-s", "1"}}});
  // Physical drive 0 reads from the image.
  rvxtest::ScopedEnv d0("RVX_PHYSICAL_DRIVE_0", image.c_str());
  auto disk = Disks_GetDisk(0);
  auto list = disk->Volumes();
  // ASSERT, so Item(1) to Item(4) below exist.
  ASSERT_EQ(list->Count(), 4);
  struct Want {
    const char *fs, *label;
    uint32_t serial;
  } const want[] = {{"NTFS", "NTVOL", 0}, {"FAT16", "FATVOL", 0x1234ABCD}, {"FAT", "SMALL", 0x00C0FFEE}, {"FAT32", "BIGFAT", 0x0BADF00D}};
  // Items are numbered from 1, as partitions are.
  for (long i = 1; i <= 4; ++i) {
    auto v = list->Item(i);
    EXPECT_EQ(v->PartitionNumber(), i);
    EXPECT_EQ(v->DiskNumber(), 0);
    // The parser names a FAT layout with fewer than 4085 clusters "FAT", which is the case for the
    // small FAT12 partition.
    EXPECT_EQ(v->FileSystem(), want[i - 1].fs) << i;
    EXPECT_EQ(v->Label(), want[i - 1].label) << i;
    if (want[i - 1].serial != 0) {
      EXPECT_EQ(v->SerialNumber(), want[i - 1].serial) << i;
    }
    EXPECT_GT(v->ClusterSize(), 0) << i;
    // Nothing is mounted yet.
    EXPECT_EQ(v->MountPoint(), "");
  }
  // blkid's view of the NTFS serial (16 hex digits, the low 8 are ours).
  std::string uuid = Blkid(image, 63 * 512, "UUID");
  ASSERT_EQ(uuid.size(), 16u);
  char buf[9];
  // The parser reads 32 bits of the 64-bit NTFS serial at 0x48. In upper-case hex they must equal
  // blkid's last 8 of 16 digits, and buf holds those 8 plus the NUL.
  snprintf(buf, sizeof buf, "%08X", list->Item(1)->SerialNumber());
  EXPECT_EQ(uuid.substr(8), buf);
  // SizeMB divides the partition's sector count by 2048: 64197 / 2048 = 31.
  EXPECT_EQ(list->Item(1)->SizeMB(), static_cast<long>((kCyl * 4 - 63) / 2048));
  // The same partitions give the same objects on the next read.
  EXPECT_EQ(disk->Volumes()->Item(2), list->Item(2));
  // A file system overwritten by zeros reads as RAW.
  std::string zeros(512, '\0');
  int fd = open(image.c_str(), O_WRONLY);
  // Zeroes the first sector of partition 2 at byte 64260 × 512 = 32901120, taking its 0x55AA
  // signature with it. Boot() keeps its parse only for read-only sources, so the next FileSystem()
  // reads the sector again.
  ASSERT_EQ(pwrite(fd, zeros.data(), 512, static_cast<off_t>(kCyl * 4 * 512)), 512);
  close(fd);
  EXPECT_EQ(list->Item(2)->FileSystem(), "RAW");
  // An override that FileSystem() returns in place of the boot sector's answer.
  list->Item(2)->SetFileSystem("(Unknown)");
  EXPECT_EQ(list->Item(2)->FileSystem(), "(Unknown)");
}

TEST_F(Volumes, MountPointsRefuseOccupiedFoldersAndBusyDismounts) {
  if (!RequireRootForMounts()) return;
  // The second mkntfs gets "-p 48195", its own start sector (kCyl * 3).
  std::string image = MakeDisk(dir_, "d.img", kCyl * 6,
                               {{63, kCyl * 3 - 63, "7", {"mkntfs", "-q", "-F", "-Q", "-L", "SRCVOL", "-p", "63", "-H", "255", "-S", "63"}},
                                {kCyl * 3, kCyl * 3, "7", {"mkntfs", "-q", "-F", "-Q", "-L", "TGTVOL", "-p", "48195", "-H", "255", "-S", "63"}}});
  rvxtest::ScopedEnv d0("RVX_PHYSICAL_DRIVE_0", image.c_str());
  auto disk = Disks_GetDisk(0);
  auto src = disk->Volumes()->Item(1);
  auto tgt = disk->Volumes()->Item(2);
  std::string busy = dir_.File("busy");
  mkdir(busy.c_str(), 0700);
  std::ofstream(busy + "/x") << "x";
  // The folder is not empty, so AddMountPoint throws.
  EXPECT_THROW(src->AddMountPoint(busy), EngineError);
  std::string m1 = dir_.File("m1");
  // The trailing backslash is trimmed, the missing folder is created, and the mount point comes
  // back with "/".
  EXPECT_EQ(src->AddMountPoint(m1 + "\\"), m1 + "/");
  EXPECT_EQ(src->MountPoint(), m1 + "/");
  EXPECT_TRUE(Disks_IsMountPoint(m1));
  // The same object, not an equal copy.
  EXPECT_EQ(Disks_GetVolume(m1), src);
  // m1 is already a mount point, so this throws before the emptiness test.
  EXPECT_THROW(tgt->AddMountPoint(m1), EngineError);  // already a mount point
  {
    // The scope closes the stream, flushing the 100000 bytes before statvfs is asked.
    std::ofstream(m1 + "/hello.txt") << std::string(100000, 'h');
  }
  EXPECT_GT(src->UsedKB(), 0);
  EXPECT_GT(src->TotalKB(), src->UsedKB());
  // A drive letter for the target volume.
  std::string letter = tgt->AddMountPoint("");
  ASSERT_EQ(letter.size(), 3u);
  // Without the backslash, the letter resolves to the scratch folder the volume is bound on.
  std::string tgtFolder = plat::DriveTable_Resolve(letter.substr(0, 2));
  EXPECT_TRUE(Disks_IsMountPoint(tgtFolder));
  // Root information: the attributes getfattr shows on the source root
  // arrive on the target's.
  ASSERT_EQ(rvxtest::RunCommand({"setfattr", "-n", "system.ntfs_attrib", "-v", "0x12000000", m1}).exitCode, 0);
  std::string info = Disks_ReadRootInfo(m1);
  Disks_ApplyRootInfo(letter.substr(0, 2), info);
  // The output is cut from the attribute's name on, dropping the "# file:" line that names the
  // folder, so two folders can compare equal.
  auto attr = [](const std::string &folder) {
    std::string out = rvxtest::RunCommand({"getfattr", "-h", "-e", "hex", "-n", "system.ntfs_attrib", folder}).out;
    return out.substr(out.find("system.ntfs_attrib"));
  };
  EXPECT_EQ(attr(tgtFolder), attr(m1));
  EXPECT_NE(attr(m1).find("0x12000000"), std::string::npos) << attr(m1);
  // Root information naming a user attribute is refused.
  EXPECT_THROW(Disks_ApplyRootInfo(tgtFolder, "user.evil=00\n"), EngineError);
  // Busy: a file open inside keeps a plain dismount from going through.
  int open_fd = open((m1 + "/hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(open_fd, 0);
  // The open file keeps the unmount from going through. Dismount throws, and the volume stays
  // mounted.
  EXPECT_THROW(src->Dismount(false), EngineError);
  EXPECT_TRUE(Disks_IsMountPoint(m1));
  // A forced dismount goes through even with the file still open.
  src->Dismount(true);
  close(open_fd);
  EXPECT_FALSE(Disks_IsMountPoint(m1));
  EXPECT_EQ(src->MountPoint(), "");
  // Removal by letter also clears the letter from the drive table.
  tgt->RemoveMountPoint(letter.substr(0, 2), true);
  EXPECT_FALSE(Disks_IsMountPoint(tgtFolder));
  tgt->Dismount(false);
  // The source label reads unchanged after the mounts, the write and the dismounts.
  EXPECT_EQ(Blkid(image, 63 * 512, "LABEL"), "SRCVOL");
}

TEST_F(Volumes, ScratchFoldersOfEndedRunsAreClearedWithoutEnteringMounts) {
  if (!RequireRootForMounts()) return;
  std::string parent = dir_.File("scratch");
  mkdir(parent.c_str(), 0700);
  std::string old = parent + "/run-999999";
  mkdir(old.c_str(), 0700);
  // The lock file exists but no one holds it, so the run counts as ended.
  std::ofstream(old + ".lock") << "";
  std::string keep = dir_.File("keep");
  mkdir(keep.c_str(), 0700);
  std::ofstream(keep + "/precious") << "data";
  std::string inner = old + "/vol";
  mkdir(inner.c_str(), 0700);
  // A bind of keep inside the old folder: a removal that walked into it would delete precious.
  ASSERT_EQ(rvxtest::RunCommand({"mount", "--bind", keep, inner}).exitCode, 0);
  Disks_ClearEndedRuns(parent);
  EXPECT_FALSE(Disks_IsMountPoint(inner));
  struct stat st{};
  EXPECT_NE(stat(old.c_str(), &st), 0);
  std::ifstream in(keep + "/precious");
  std::string data;
  in >> data;
  EXPECT_EQ(data, "data");
}

// A run's own scratch folder and its lock go when it ends, but not while
// something is still mounted below it; another live run's folder stays.
TEST_F(Volumes, ARunRemovesItsOwnScratchFolderOnceNothingIsMountedThere) {
  if (!RequireRootForMounts()) return;
  const std::string parent = dir_.File("scratch");
  rvxtest::ScopedEnv scratch("RVX_SCRATCH_DIR", parent.c_str());
  // Another run, alive: it holds the lock of its folder.
  mkdir(parent.c_str(), 0700);
  const std::string other = parent + "/run-999998";
  mkdir(other.c_str(), 0700);
  // An exclusive flock held on the other run's lock marks that run as alive.
  const int otherLock = open((other + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(otherLock, LOCK_EX | LOCK_NB), 0);
  const std::string mine = Disks_ScratchFolder();
  // A folder inside this run's scratch folder, mounted over next.
  const std::string inner = Disks_NewScratchFolder("disk");
  const std::string keep = dir_.File("keep");
  mkdir(keep.c_str(), 0700);
  ASSERT_EQ(rvxtest::RunCommand({"mount", "--bind", keep, inner}).exitCode, 0);
  // The bind below keeps the folder in place.
  EXPECT_FALSE(Disks_ReleaseScratchFolder()) << "a mount below it keeps it";
  struct stat st{};
  EXPECT_EQ(stat(mine.c_str(), &st), 0);
  ASSERT_EQ(umount(inner.c_str()), 0);
  EXPECT_TRUE(Disks_ReleaseScratchFolder());
  EXPECT_NE(stat(mine.c_str(), &st), 0);
  EXPECT_NE(stat((mine + ".lock").c_str(), &st), 0);
  EXPECT_EQ(stat(other.c_str(), &st), 0) << "another live run's folder";
  EXPECT_EQ(stat((other + ".lock").c_str(), &st), 0);
  // Releasing again, with nothing left, still reports success.
  EXPECT_TRUE(Disks_ReleaseScratchFolder()) << "nothing left to release";
  // A later mount of the run makes a folder afresh.
  EXPECT_EQ(Disks_ScratchFolder(), mine);
  EXPECT_TRUE(Disks_ReleaseScratchFolder());
  close(otherLock);
}

TEST_F(Volumes, HostFoldersAnswerForTheirFileSystem) {
  std::string c = dir_.File("c");
  mkdir(c.c_str(), 0700);
  // A host folder standing for drive C:.
  rvxtest::ScopedEnv drive("RVX_DRIVE_C", c.c_str());
  auto v = Disks_GetVolume("C:");
  EXPECT_EQ(v->MountPoint(), c + "/");
  EXPECT_GT(v->TotalKB(), 0);
  // -1: the volume lies on no physical disk.
  EXPECT_EQ(v->DiskNumber(), -1);
  EXPECT_THROW(v->AddMountPoint(""), EngineError);
  EXPECT_THROW(Disks_GetVolume(dir_.File("missing")), EngineError);
  // With RVX_DRIVE_Q unset, "Q:" names no volume.
  rvxtest::ScopedEnv noQ("RVX_DRIVE_Q", nullptr);
  EXPECT_THROW(Disks_GetVolume("Q:"), EngineError);
}

TEST_F(Volumes, VirtualDisksOfEachTypeAreWhatQemuImgExpects) {
  struct Case {
    long type;
    const char *subformat;
  } const cases[] = {{1, "monolithicSparse"}, {2, "monolithicFlat"}, {3, "twoGbMaxExtentSparse"}, {4, "twoGbMaxExtentFlat"}};
  for (const auto &c : cases) {
    std::string path = dir_.File("t" + std::to_string(c.type) + ".vmdk");
    Disks_CreateVirtualDisk(path, c.type, "scsi", 20);
    auto info = rvxtest::RunCommand({"qemu-img", "info", "--output=json", path});
    EXPECT_EQ(info.exitCode, 0) << c.type;
    // 20 MB is 20 × 1048576 = 20971520 bytes.
    EXPECT_NE(info.out.find("\"virtual-size\": 20971520"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(c.subformat), std::string::npos) << info.out;
    // Type 1 keeps its descriptor inside the binary file, so "" is opened and the text stays
    // empty. The other types have a text descriptor at path, where the "scsi" adapter is written
    // as buslogic.
    std::ifstream desc(c.type == 1 ? "" : path);
    std::string text((std::istreambuf_iterator<char>(desc)), {});
    if (c.type != 1) {
      EXPECT_NE(text.find("buslogic"), std::string::npos) << text;
    }
    if (c.type == 1 || c.type == 3) {
      // Only the sparse types, 1 and 3, are checked.
      EXPECT_EQ(rvxtest::RunCommand({"qemu-img", "check", path}).exitCode, 0) << c.type;
    }
    try {
      Disks_CreateVirtualDisk(path, c.type, "scsi", 20);
      ADD_FAILURE() << "an existing disk was written over";
    } catch (const EngineError &e) {
      // A second creation on an existing path must fail with kEngineErrAlreadyExists rather than
      // write over it.
      EXPECT_EQ(e.Number(), kEngineErrAlreadyExists);
    }
  }
  // An unknown type, an unknown adapter and a zero size are each refused.
  EXPECT_THROW(Disks_CreateVirtualDisk(dir_.File("x.vmdk"), 5, "scsi", 20), EngineError);
  EXPECT_THROW(Disks_CreateVirtualDisk(dir_.File("x.vmdk"), 1, "fooType", 20), EngineError);
  EXPECT_THROW(Disks_CreateVirtualDisk(dir_.File("x.vmdk"), 1, "scsi", 0), EngineError);
}

}  // namespace
}  // namespace engine
