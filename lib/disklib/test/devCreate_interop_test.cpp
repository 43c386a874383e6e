// Raw device disks on a real block device: a loop device partitioned by
// sfdisk is read as sfdisk reads it, a partitioned-device disk over it
// shows the exposed partition's bytes and zeros for the hidden one, and a
// partition that sfdisk adds afterwards makes the disk refuse to open.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/disklib/devCreate.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/devCreateTestUtil.h"
#include "test/support/command.h"
#include "test/support/diskfixture.h"
#include "test/support/loopdevice.h"

namespace {

// 131072 sectors of 512 bytes make a 64 MiB image, and the test expects the disk's reported
// capacity to equal this count.
constexpr uint64_t kSectors = 131072;

// One partition as a dump line gives it: start and size in sectors, and the type as the hex text
// sfdisk printed, without a 0x prefix.
struct SfdiskPartition {
  uint64_t start;
  uint64_t size;
  std::string type;
};

// sfdisk's own reading of the device ("--dump"), containers left out.
std::vector<SfdiskPartition> SfdiskDump(const std::string &device) {
  // A failing sfdisk only marks the test failed through EXPECT, so whatever output came back is
  // still parsed.
  rvxtest::CommandResult r = rvxtest::RunCommand({"sfdisk", "--dump", device});
  EXPECT_EQ(r.exitCode, 0);
  std::vector<SfdiskPartition> parts;
  // Picks the start, size and type fields out of a dump line; lines without all three, such as the
  // label header, are skipped.
  std::regex line(R"(start=\s*(\d+),\s*size=\s*(\d+),\s*type=([0-9a-fA-F]+))");
  std::istringstream in(r.out);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    std::string type = m[3];
    // Types 5, f and 85 are dropped so the result lines up with the library's list, which lists a
    // container's logical partitions but not the container itself.
    if (type == "5" || type == "f" || type == "85") continue;
    parts.push_back({std::stoull(m[1]), std::stoull(m[2]), type});
  }
  return parts;
}

// Feeds the script to sfdisk on stdin; --no-reread and --no-tell-kernel keep it from asking the
// kernel to reread the loop device, and append adds the script's partitions to the existing table
// instead of replacing it; true only on exit code 0.
bool Sfdisk(const std::string &device, const std::string &script, bool append = false) {
  std::vector<std::string> argv = {"sfdisk", "--no-reread", "--no-tell-kernel", "-q"};
  if (append) argv.push_back("--append");
  argv.push_back(device);
  return rvxtest::RunCommand(argv, &script).exitCode == 0;
}

// Writes straight to the device at sector * 512; a failed ASSERT here ends only this helper, and
// fsync makes the bytes reach the device before the disk reads them.
void WriteDevice(const std::string &device, uint64_t sector, const std::string &data) {
  int fd = open(device.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(sector * 512)),
            static_cast<ssize_t>(data.size()));
  fsync(fd);
  close(fd);
}

class DevCreateInterop : public chaintest::StartedLibrary {};

TEST_F(DevCreateInterop, LoopDevicePartitionedBySfdisk) {
  // Drive 81 first names the image file itself; Map below points it at the loop device once one
  // exists.
  devtest::FakeDrive drive(81, dir_.File("image"), kSectors);
  rvxtest::LoopDevice loop(drive.image());
  // Where no loop device can be set up the test is skipped, not failed.
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  // Map drops the old scoped setting before making the new one, so drive 81's name now opens the
  // loop device.
  drive.Map(loop.device());
  // NTFS at 2048, Linux at 8192, an extended container covering 20480..61439 and, inside it, a
  // FAT32 logical partition at 22528.
  ASSERT_TRUE(Sfdisk(loop.device(),
                     "label: dos\n"
                     "start=2048, size=4096, type=7\n"
                     "start=8192, size=8192, type=83\n"
                     "start=20480, size=40960, type=5\n"
                     "start=22528, size=4096, type=b\n"));

  // Our list is sfdisk's.
  DevCreatePartitionList *list = nullptr;
  ASSERT_EQ(DevCreate_GetPartitionList(drive.name().c_str(), &list), DISKLIB_SUCCESS);
  std::vector<SfdiskPartition> want = SfdiskDump(loop.device());
  // Three entries: the two primaries and the logical partition, with the container filtered out by
  // SfdiskDump.
  ASSERT_EQ(want.size(), 3u);
  ASSERT_EQ(list->numPartitions, want.size());
  for (uint32_t i = 0; i < list->numPartitions; i++) {
    EXPECT_EQ(list->partitions[i].start, want[i].start);
    EXPECT_EQ(list->partitions[i].count, want[i].size);
    // sfdisk's type text is parsed as hex, so "b" becomes 0x0b and "83" becomes 0x83, to compare
    // with the entry's type byte.
    EXPECT_EQ(list->partitions[i].entry->type, std::stoul(want[i].type, nullptr, 16));
  }
  EXPECT_EQ(list->info.capacity, kSectors);
  // Two tables: the MBR at sector 0 and the extended table at the container's first sector.
  ASSERT_EQ(list->info.numTables, 2u);
  EXPECT_EQ(list->info.tables[1], 20480u);

  std::string exposed;
  // The NTFS partition's first 16 sectors get their unseeded patterns and the Linux partition's
  // first sector a seed-3 pattern, so each read below can be told apart from zeros.
  for (uint64_t s = 2048; s < 2048 + 16; s++) exposed += rvxtest::SectorPattern(s);
  WriteDevice(loop.device(), 2048, exposed);
  WriteDevice(loop.device(), 8192, rvxtest::SectorPattern(8192, 3));

  list->partitions[0].exposed = 1;  // NTFS shown, Linux and FAT32 hidden
  DevCreatePartitionSelection selection{list};
  std::string path = dir_.File("loop.vmdk");
  DiskLibCreateParams params{};
  params.adapterType = DISK_ADAPTER_LSILOGIC;
  params.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
  params.fileName = path.c_str();
  params.partitions = &selection;
  ASSERT_EQ(DiskLib_Create(&params, nullptr, nullptr), DISKLIB_SUCCESS);
  // The list is freed as soon as Create returns; the reads below go through the new disk only.
  DevCreate_FreePartitionList(list);

  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  std::string got;
  ASSERT_EQ(Read(h, 2048, 16, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, exposed);
  ASSERT_EQ(Read(h, 8192, 1, &got), DISKLIB_SUCCESS);
  // The Linux partition is hidden, so the disk reads zeros where the device holds the seed-3
  // pattern.
  EXPECT_EQ(got, std::string(512, '\0'));
  DiskLib_Close(h);

  // sfdisk reads the disk's own table copy with the hidden partitions hidden.
  std::string copy = dir_.File("copy.img");
  {
    // A sparse file of the drive's size receives only sectors 0 and 20480, the two table sectors,
    // as the disk shows them, so sfdisk parses the disk's view of the tables.
    int fd = open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSectors * 512), 0);
    h = Open(path, DISKLIB_OPEN_READ_ONLY);
    ASSERT_NE(h, nullptr);
    for (uint64_t s : {0ull, 20480ull}) {
      ASSERT_EQ(Read(h, s, 1, &got), DISKLIB_SUCCESS);
      ASSERT_EQ(pwrite(fd, got.data(), 512, static_cast<off_t>(s * 512)), 512);
    }
    DiskLib_Close(h);
    close(fd);
  }
  std::vector<SfdiskPartition> seen = SfdiskDump(copy);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, "7");
  // The hidden Linux entry in the MBR and the hidden FAT32 entry in the extended table both show
  // type 2d, while the exposed NTFS entry keeps 7.
  EXPECT_EQ(seen[1].type, "2d");
  EXPECT_EQ(seen[2].type, "2d");

  // One more partition on the drive: the disk no longer fits it.
  ASSERT_TRUE(Sfdisk(loop.device(), "start=65536, size=2048, type=c\n", true));
  DiskLibHandle *stale = nullptr;
  // The appended fourth partition makes the open fail with a partition mismatch and leave no
  // handle.
  EXPECT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &stale), DISKLIB_PARTMISMATCH);
  EXPECT_EQ(stale, nullptr);
  // Deleting the mismatched disk still succeeds.
  EXPECT_EQ(DiskLib_Unlink(path.c_str(), nullptr), DISKLIB_SUCCESS);
}

}  // namespace
