// What fusefat writes on a FAT32 volume, mended and read back by mtools and
// fsck.fat: proper 8.3 names in place of its "~<n>", the long names still
// attached, December dates back from month 0; a second run changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/disks/disks.h"
#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/tempdir.h"

namespace engine {
namespace {

using rvxtest::RunCommand;

// A fresh 40 MB FAT32 image in dir, mounted read-write by fusefat at
// dir/mnt; fails the test with a notice when that cannot be done.
void MountFreshFat32(const rvxtest::TempDir &dir, const char *label, const char *mtool, std::string *image,
                     std::string *mnt) {
  ASSERT_EQ(geteuid(), 0u) << "NOTICE: mounting with fusefat needs root";
  ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "NOTICE: mounting with fusefat needs /dev/fuse";
  for (const char *tool : {"mkfs.fat", "fsck.fat", "fusefat", mtool}) {
    ASSERT_FALSE(rvxtest::FindSystemProgram(tool).empty()) << tool << " is not installed (dosfstools, fusefat, mtools)";
  }
  *image = dir.File("fat.img");
  *mnt = dir.File("mnt");
  mkdir(mnt->c_str(), 0700);
  ASSERT_EQ(RunCommand({"truncate", "-s", "40M", *image}).exitCode, 0);
  ASSERT_EQ(RunCommand({"mkfs.fat", "-F", "32", "-n", label, *image}).exitCode, 0);
  ASSERT_EQ(RunCommand({"fusefat", "-o", "rw+", *image, *mnt}).exitCode, 0);
}

TEST(FatMendInterop, FusefatsShortNamesAndMonthZeroAreMended) {
  rvxtest::TempDir dir;
  std::string image, mnt;
  MountFreshFat32(dir, "MEND", "mdir", &image, &mnt);
  if (HasFatalFailure()) return;
  const auto put = [&](const std::string &name) {
    return RunCommand({"sh", "-c", "printf data > \"$0\"", mnt + "/" + name}).exitCode == 0;
  };
  const bool wrote = RunCommand({"mkdir", "-p", mnt + "/Projects/2026"}).exitCode == 0 && put("README.TXT") &&
                     put("Projects/plan for the year.txt") && put("Projects/plan for the years.txt") &&
                     put("Projects/2026/notes.text") &&
                     // A source's December reads through fusefat as the next
                     // January, which it stores as month 0.
                     RunCommand({"touch", "-d", "2026-01-24 10:00", mnt + "/README.TXT"}).exitCode == 0 &&
                     // Any other month is left as fusefat stored it (one
                     // less than it was given).
                     RunCommand({"touch", "-d", "2025-07-01 10:00", mnt + "/Projects/2026/notes.text"}).exitCode == 0;
  RunCommand({"umount", mnt});
  ASSERT_TRUE(wrote);
  const auto list = [&] {
    return RunCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-/", "-a", "-i", image, "::/"}).out;
  };
  const std::string before = list();
  ASSERT_NE(before.find("~1 "), std::string::npos) << "fusefat names entries of its own:\n" << before;
  ASSERT_NE(before.find("2026-00-24"), std::string::npos) << before;

  std::string error;
  ASSERT_TRUE(Disks_MendFusefatWrites(image, 0, 0, &error)) << error;
  const std::string after = list();
  for (const char *line : {"README   TXT         4 2025-12-24  10:00 ", "PROJECTS     <DIR>", "2026         <DIR>",
                           "PLANFO~1 TXT         4", "PLANFO~2 TXT         4", "NOTES~1  TEX         4 2025-06-01"}) {
    EXPECT_NE(after.find(line), std::string::npos) << line << " in\n" << after;
  }
  // The long names stay attached (their checksums follow the new names).
  for (const char *name : {"plan for the year.txt", "plan for the years.txt", "notes.text"}) {
    EXPECT_NE(after.find(name), std::string::npos) << name << " in\n" << after;
  }
  const auto fsck = RunCommand({"fsck.fat", "-n", image});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
  const std::string once = rvxtest::TempDir::Read(image);
  ASSERT_TRUE(Disks_MendFusefatWrites(image, 0, 0, &error)) << error;
  EXPECT_TRUE(rvxtest::TempDir::Read(image) == once) << "a second run changed the volume";

  // Hostile volumes end with an error, not a hang or a read past the FAT:
  // a root folder whose chain loops, a FAT too small for its clusters.
  {
    std::string bytes = once;
    const uint32_t reserved = static_cast<uint8_t>(bytes[14]) | static_cast<uint8_t>(bytes[15]) << 8;
    bytes.replace(reserved * 512 + 2 * 4, 4, std::string("\x02\x00\x00\x00", 4));  // cluster 2 -> 2
    const std::string looped = dir.Write("looped.img", bytes);
    EXPECT_FALSE(Disks_MendFusefatWrites(looped, 0, 0, &error));
    EXPECT_EQ(error, "a folder's cluster chain is broken");
    bytes = once;
    bytes.replace(36, 4, std::string("\x01\x00\x00\x00", 4));  // one sector of FAT
    const std::string small = dir.Write("small.img", bytes);
    EXPECT_FALSE(Disks_MendFusefatWrites(small, 0, 0, &error));
    EXPECT_EQ(error, "the FAT does not fit its volume");
  }
  EXPECT_FALSE(Disks_MendFusefatWrites(dir.File("missing.img"), 0, 0, &error));
  const std::string zeros = dir.Write("zeros.img", std::string(1 << 20, '\0'));
  EXPECT_FALSE(Disks_MendFusefatWrites(zeros, 0, 0, &error));
  EXPECT_EQ(error, "no boot sector");
}

// The files a mend is asked to hide get the hidden attribute (fusefat sets
// none): named from the root by long or 8.3 name in any letter case; a
// folder, a name that is not there, and every other file are left alone.
TEST(FatMendInterop, NamedFilesAreHidden) {
  rvxtest::TempDir dir;
  std::string image, mnt;
  MountFreshFat32(dir, "HIDE", "mattrib", &image, &mnt);
  if (HasFatalFailure()) return;
  const bool wrote =
      RunCommand({"mkdir", "-p", mnt + "/WINDOWS/system32"}).exitCode == 0 &&
      RunCommand({"sh", "-c", "cd \"$0\" && for f in Kiv-Session-1.sup other.sup WINDOWS/system32/Kiv-Session-2.sup "
                              "WINDOWS/system32/keep.sup WINDOWS/short.txt; do printf x > \"$f\"; done",
                  mnt})
              .exitCode == 0;
  RunCommand({"umount", mnt});
  ASSERT_TRUE(wrote);
  std::string error;
  ASSERT_TRUE(Disks_MendFusefatWrites(image, 0, 0, &error,
                                      {"kiv-session-1.sup", "windows/SYSTEM32/Kiv-Session-2.sup", "WINDOWS/SHORT.TXT",
                                       "WINDOWS/system32", "WINDOWS/absent.sup"}))
      << error;
  const struct {
    const char *path;
    bool hidden;
  } cases[] = {
      {"::/Kiv-Session-1.sup", true},          {"::/other.sup", false},
      {"::/WINDOWS/system32/Kiv-Session-2.sup", true}, {"::/WINDOWS/system32/keep.sup", false},
      {"::/WINDOWS/short.txt", true},
  };
  for (const auto &c : cases) {
    const std::string out = RunCommand({"env", "MTOOLS_SKIP_CHECK=1", "mattrib", "-i", image, c.path}).out;
    const std::string flags = out.substr(0, out.find(':'));
    EXPECT_EQ(flags.find('H') != std::string::npos, c.hidden) << c.path << ": " << out;
  }
  const std::string folder =
      RunCommand({"env", "MTOOLS_SKIP_CHECK=1", "mattrib", "-i", image, "::/WINDOWS/system32"}).out;
  EXPECT_EQ(folder.substr(0, folder.find(':')).find('H'), std::string::npos) << folder;
  const auto fsck = RunCommand({"fsck.fat", "-n", image});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
}

// The used size read from the FAT itself (fusefat reports none) agrees
// with fsck.fat's count of used clusters, for each FAT width, also when the
// volume lies at an offset inside a larger file.
TEST(FatUsedBytes, AgreesWithFsckForEachFatWidth) {
  for (const char *tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd"}) {
    ASSERT_FALSE(rvxtest::FindSystemProgram(tool).empty()) << tool << " is not installed (dosfstools, mtools)";
  }
  rvxtest::TempDir dir;
  const std::string payload = dir.Write("payload.bin", std::string(300 * 1024, 'p'));
  const std::string small = dir.Write("small.txt", "s");
  struct Case {
    const char *bits, *size;
  } cases[] = {{"12", "4M"}, {"16", "32M"}, {"32", "64M"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("FAT") + c.bits);
    const std::string image = dir.File(std::string("fat") + c.bits + ".img");
    ASSERT_EQ(RunCommand({"truncate", "-s", c.size, image}).exitCode, 0);
    ASSERT_EQ(RunCommand({"mkfs.fat", "-F", c.bits, "-n", "USED", image}).exitCode, 0);
    uint64_t empty = 0, used = 0;
    std::string error;
    ASSERT_TRUE(Disks_FatUsedBytes(image, 0, 0, &empty, &error)) << error;
    for (const auto &argv : std::vector<std::vector<std::string>>{
             {"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", image, "::/Data"},
             {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image, payload, "::/Data/payload.bin"},
             {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image, small, "::/small.txt"}}) {
      ASSERT_EQ(RunCommand(argv).exitCode, 0) << argv[2];
    }
    ASSERT_TRUE(Disks_FatUsedBytes(image, 0, 0, &used, &error)) << error;
    // fsck.fat -v: "<image>: <n> files, <used>/<total> clusters".
    const auto fsck = RunCommand({"fsck.fat", "-n", "-v", image});
    ASSERT_EQ(fsck.exitCode, 0) << fsck.out;
    const size_t at = fsck.out.rfind(" files, ");
    ASSERT_NE(at, std::string::npos) << fsck.out;
    const uint64_t fsckClusters = std::stoull(fsck.out.substr(at + 8));
    const std::string boot = rvxtest::TempDir::Read(image).substr(0, 512);
    const uint64_t clusterBytes = (static_cast<uint8_t>(boot[11]) | static_cast<uint8_t>(boot[12]) << 8) *
                                  static_cast<uint64_t>(static_cast<uint8_t>(boot[13]));
    EXPECT_EQ(used, fsckClusters * clusterBytes);
    EXPECT_GE(used - empty, 300u * 1024 + 1) << "the files' clusters are counted";
    // The same volume one MiB into a larger file.
    const std::string whole = dir.Write("whole.img", std::string(1 << 20, '\0') + rvxtest::TempDir::Read(image));
    uint64_t inside = 0;
    ASSERT_TRUE(Disks_FatUsedBytes(whole, 1 << 20, 0, &inside, &error)) << error;
    EXPECT_EQ(inside, used);
  }
  uint64_t used = 0;
  std::string error;
  EXPECT_FALSE(Disks_FatUsedBytes(dir.File("missing.img"), 0, 0, &used, &error));
  EXPECT_FALSE(Disks_FatUsedBytes(dir.Write("zeros.img", std::string(1 << 20, '\0')), 0, 0, &used, &error));
  EXPECT_EQ(error, "no boot sector");
}

}  // namespace
}  // namespace engine
