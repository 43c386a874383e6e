/*
 * Tests VolumeFactsOf, VolumeFreeBytes and IsDevicePath. One test reads the real mount table. The
 * rest point plat at a mountinfo-format file through SetMountTableForTest, held by FakeMounts for
 * one scope. They check which mount is picked for a path, what its type says about remote and
 * large-file support, and that broken or hostile tables are skipped or refused with the last error
 * set. Free space can be replaced through FaultyIO.
 */
#include "os/volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "os/error.h"
#include "test/support/faultyio.h"
#include "test/support/tempdir.h"

using rvxtest::TempDir;

namespace {

// A mount table in which the folder of the test lives on a volume of the
// given type, mounted at mountPoint (which must hold the folder).
class FakeMounts {
 public:
  // The override lasts until the destructor resets it, so every query must run while the object is
  // alive.
  FakeMounts(const TempDir &dir, const std::string &lines) {
    path_ = dir.Write("mountinfo", lines);
    plat::SetMountTableForTest(path_.c_str());
  }
  ~FakeMounts() { plat::SetMountTableForTest(nullptr); }

 private:
  std::string path_;
};

// Formats st_dev as major:minor, the way mountinfo's third field names a device, so a fake entry
// can name the temp folder's real device.
std::string DevOf(const std::string &path) {
  struct stat st;
  stat(path.c_str(), &st);
  return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

TEST(PlatVolume, TheRealVolumeHoldsThePath) {
  TempDir dir;
  plat::VolumeFacts facts;
  // A file about to be created is answered for its folder's volume.
  ASSERT_TRUE(plat::VolumeFactsOf(dir.File("not/yet/there").c_str(), &facts));
  // Passes when mountPoint is a leading part of the folder's path, that is, when the mount holds
  // it.
  EXPECT_EQ(dir.path().compare(0, facts.mountPoint.size(), facts.mountPoint), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(facts.device, st.st_dev);
  // The disk's logical sector size, not the file system's block size.
  EXPECT_TRUE(facts.sectorSize == 512 || facts.sectorSize == 4096) << facts.sectorSize;
  EXPECT_GE(facts.clusterSize, 512u);
  uint64_t free = 0;
  EXPECT_TRUE(plat::VolumeFreeBytes(dir.path().c_str(), &free));
  EXPECT_GT(free, 0u);
}

struct MountCase {
  const char *name;
  const char *fsType;
  bool remote;
  bool largeFiles;
};

class PlatVolumeKinds : public ::testing::TestWithParam<MountCase> {};

TEST_P(PlatVolumeKinds, TypeDecidesRemoteAndLargeFiles) {
  const MountCase &c = GetParam();
  TempDir dir;
  // Fields follow mountinfo order: ID, parent ID, device, root, mount point, options and optional
  // fields, then "-", type, source and super options. The first entry mounts "/" from another
  // device; the second mounts the temp folder itself, so the folder lands on a volume of type
  // c.fsType.
  std::string lines = "1 0 8:99 / / rw - ext4 /dev/other rw\n"
                      "2 1 " + DevOf(dir.path()) + " / " + dir.path() + " rw shared:1 - " + c.fsType +
                      " server:/export rw\n";
  FakeMounts mounts(dir, lines);
  plat::VolumeFacts facts;
  ASSERT_TRUE(plat::VolumeFactsOf(dir.File("disk.vmdk").c_str(), &facts));
  EXPECT_EQ(facts.mountPoint, dir.path());
  EXPECT_EQ(facts.fsType, c.fsType);
  EXPECT_EQ(facts.source, "server:/export");
  EXPECT_EQ(facts.remote, c.remote);
  EXPECT_EQ(facts.largeFiles, c.largeFiles);
}

INSTANTIATE_TEST_SUITE_P(Types, PlatVolumeKinds,
                         ::testing::Values(MountCase{"ext4", "ext4", false, true},
                                           MountCase{"nfs4", "nfs4", true, true},
                                           MountCase{"cifs", "cifs", true, true},
                                           MountCase{"sshfs", "fuse.sshfs", true, true},
                                           MountCase{"vfat", "vfat", false, false},
                                           MountCase{"ntfs3g", "fuseblk", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PlatVolume, MountTableOddities) {
  TempDir dir;
  std::string sub = dir.path() + "/with space";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string escaped = dir.path() + "/with\\040space";
  // Broken lines are skipped; the deepest mount holding the path wins; a
  // mount point's escapes are undone.
  std::string lines = "garbage\n"
                      "1 0 x:y / / rw - ext4 /dev/a rw\n"
                      "2 0 8:1 / / rw\n"
                      "3 0 8:1 / / rw - ext4 /dev/root rw\n"
                      "4 3 0:77 / " + escaped + " rw - nfs srv:/x rw\n"
                      "5 3 0:78 / " + dir.path() + "/with rw - nfs srv:/y rw\n";
  FakeMounts mounts(dir, lines);
  plat::VolumeFacts facts;
  // The expected answer is sub with \040 turned back into a space; the entry mounted at dir/with,
  // which matches this path only as text, is not chosen.
  ASSERT_TRUE(plat::VolumeFactsOf((sub + "/f").c_str(), &facts));
  EXPECT_EQ(facts.mountPoint, sub);
  EXPECT_EQ(facts.source, "srv:/x");
  // Neither nfs mount holds the folder itself, so the answer falls to "/". The first "/" entry has
  // the broken device x:y and the next lacks the "-" separator, so /dev/root is the source.
  ASSERT_TRUE(plat::VolumeFactsOf(dir.path().c_str(), &facts));
  EXPECT_EQ(facts.mountPoint, "/");
  EXPECT_EQ(facts.source, "/dev/root");
}

TEST(PlatVolume, HostileMountTables) {
  TempDir dir;
  const std::string tables[] = {
      "",
      "\n\n\n",
      "1 0 8:1 / / rw -\n",                       // no type or source
      "1 0 8:1 / / rw - ext4\n",                  // no source
      "1 0 99999999999:1 / / rw - ext4 x rw\n",   // a number too large
      "1 0 8:1 / relative rw - ext4 x rw\n",      // not a mount point
      "1 0 8:1 / /\\04 rw - ext4 x rw\n",          // escape cut short
      "1 0 8:1 / /\\777 rw - ext4 x rw\n",         // escape out of range
      std::string(100000, 'x') + "\n",
      "1 0 8:1 / / " + std::string(5000, 'o') + " - ext4 x rw\n",
  };
  // Each table must either still yield "/" or fail with a last error set, and never give another
  // mount point.
  for (const std::string &t : tables) {
    FakeMounts mounts(dir, t);
    plat::VolumeFacts facts;
    if (plat::VolumeFactsOf(dir.path().c_str(), &facts)) {
      EXPECT_EQ(facts.mountPoint, "/") << t.substr(0, 60);
    } else {
      EXPECT_NE(plat::GetLastError(), 0u);
    }
  }
}

TEST(PlatVolume, FailuresAreReported) {
  TempDir dir;
  // Points at a file that was never written, so reading the table fails.
  plat::SetMountTableForTest(dir.File("none").c_str());
  plat::VolumeFacts facts;
  EXPECT_FALSE(plat::VolumeFactsOf(dir.path().c_str(), &facts));
  EXPECT_NE(plat::GetLastError(), 0u);
  // Reset before the null-path check, so that call uses the real table and only the null path can
  // make it fail.
  plat::SetMountTableForTest(nullptr);
  EXPECT_FALSE(plat::VolumeFactsOf(nullptr, &facts));
}

TEST(PlatVolume, FreeSpaceCanBeReplaced) {
  TempDir dir;
  // Free space stays replaced while io lives; the odd value 12345 shows the answer came from it
  // and not from the volume.
  rvxtest::FaultyIO io;
  io.SetFreeSpace(12345);
  uint64_t free = 0;
  ASSERT_TRUE(plat::VolumeFreeBytes(dir.path().c_str(), &free));
  EXPECT_EQ(free, 12345u);
}

TEST(PlatVolume, DevicePathsByTheirText) {
  struct {
    const char *path;
    bool device;
  } cases[] = {
      {"/dev/sdb", true},       {"/dev/disk/by-id/x", true}, {"/dev/", false},
      {"/dev/shm/disk", false}, {"/devices/x", false},       {"dev/sdb", false},
      {"", false},              {"/DEV/sdb", false},
  };
  // Decided by the text alone: a path needs the exact "/dev/" prefix and something after it,
  // /dev/shm is excluded, and letter case matters.
  for (const auto &c : cases) EXPECT_EQ(plat::IsDevicePath(c.path), c.device) << c.path;
}

}  // namespace
