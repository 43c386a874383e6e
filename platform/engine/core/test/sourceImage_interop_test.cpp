// The source-computer fixture, read back by independent tools (sfdisk,
// ntfs-3g's tools, mtools, hivexget) and by the engine: its version
// resources, its chkdsk check and rvxsource's disk list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "apps/rvxsource/rvxsource.h"
#include "platform/engine/core/process.h"
#include "platform/engine/engine.h"
#include "test/support/command.h"
#include "test/support/sourceimage.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::SourceGuest;
using rvxtest::SourceImageOptions;

// The volume's bytes as a file of its own.
std::string CutPartition(const rvxtest::TempDir &dir, const std::string &image, const rvxtest::SourceImageFacts &f) {
  // Copies partitionSectors*512 bytes starting at byte partitionStart*512, in chunks of up to 1
  // MiB, so tools that expect a bare volume can read it. A start of 63 puts the first byte at
  // offset 32256.
  std::string part = dir.File("part");
  int in = open(image.c_str(), O_RDONLY);
  int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; done < f.partitionSectors * 512;) {
    // The chunk is the smaller of the buffer and what remains, so the last read stops exactly at
    // the partition's end.
    ssize_t n = pread(in, buf.data(), std::min<uint64_t>(buf.size(), f.partitionSectors * 512 - done),
                      static_cast<off_t>(f.partitionStart * 512 + done));
    // A read returning zero or an error ends the loop, leaving the copy shorter than the
    // partition.
    if (n <= 0) break;
    EXPECT_EQ(pwrite(out, buf.data(), static_cast<size_t>(n), static_cast<off_t>(done)), n);
    done += static_cast<uint64_t>(n);
  }
  close(in);
  close(out);
  return part;
}

// A guest file's bytes, read by the volume's own tools.
std::string ReadGuestFile(const rvxtest::TempDir &dir, const std::string &part, bool fat32, const std::string &path) {
  std::string out = dir.File("extracted");
  // Every call reuses the same output path, so the previous extraction is removed before the tool
  // writes.
  unlink(out.c_str());
  // FAT32 volumes are read with mcopy from the image named by -i, with paths rooted at ::/. NTFS
  // volumes are read with ntfscat, whose standard output is written into the same file.
  if (fat32) {
    EXPECT_EQ(rvxtest::RunCommand({"mcopy", "-n", "-i", part, "::/" + path, out}).exitCode, 0) << path;
  } else {
    auto r = rvxtest::RunCommand({"ntfscat", "-f", part, path});
    EXPECT_EQ(r.exitCode, 0) << path;
    dir.Write("extracted", r.out);
  }
  // The path is returned, not the bytes. The next call overwrites it, which is why the SOFTWARE
  // hive is renamed before SYSTEM is extracted.
  return out;
}

// One parameter of the suite: the name becomes the test's suffix, and the options go to
// BuildSourceImage.
struct Variant {
  const char *name;
  SourceImageOptions options;
};

class SourceImageInterop : public ::testing::TestWithParam<Variant> {};

// Builds one image per variant and checks its size and partition table with sfdisk. It then cuts
// out the volume and reads the label, hives, boot.ini and version resources with independent tools
// and the engine. Finally it runs chkdsk through the engine and lists the disk through a local
// rvxsource server.
TEST_P(SourceImageInterop, ToolsAndTheEngineReadWhatWasWritten) {
  const SourceImageOptions &o = GetParam().options;
  std::string why;
  // Only NTFS variants need NTFS support on this machine.
  if (!o.fat32 && !rvxtest::CanMountNtfs(&why)) FAIL() << why;
  rvxtest::TempDir dir;
  std::string image = dir.File("source.img");
  std::string error;
  ASSERT_TRUE(rvxtest::BuildSourceImage(image, o, &error)) << error;
  rvxtest::SourceImageFacts f = rvxtest::SourceImageFactsOf(o);
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // The file must be exactly diskBytes long, the 1.5 TiB variant included.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), o.diskBytes);

  // The partition table, as sfdisk reads it.
  auto table = rvxtest::RunCommand({"sfdisk", "--json", image});
  ASSERT_EQ(table.exitCode, 0);
  // Spaces and newlines are stripped so sfdisk's JSON can be matched by substrings whatever its
  // layout.
  std::erase_if(table.out, [](char ch) { return ch == ' ' || ch == '\n'; });
  char id[16];
  // The signature is formatted as sfdisk shows the label id: 0x and eight lowercase hex digits, so
  // 0xabcd becomes 0x0000abcd.
  snprintf(id, sizeof id, "0x%08x", o.signature);
  EXPECT_NE(table.out.find(std::string("\"id\":\"") + id + "\""), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\"start\":63,\"size\":" + std::to_string(f.partitionSectors)), std::string::npos)
      << table.out;
  // sfdisk prints partition types without 0x. The dynamic variant takes precedence over FAT32.
  std::string type = o.dynamic ? "42" : o.fat32 ? "c" : "7";
  EXPECT_NE(table.out.find("\"type\":\"" + type + "\""), std::string::npos) << table.out;
  // The bootable flag must appear exactly when noActive is off.
  EXPECT_EQ(table.out.find("\"bootable\":true") != std::string::npos, !o.noActive) << table.out;

  // The volume: label, hives, boot.ini and the version resources.
  std::string part = CutPartition(dir, image, f);
  auto label = rvxtest::RunCommand({"blkid", "-o", "value", "-s", "LABEL", part});
  EXPECT_EQ(label.out, o.label + "\n");
  std::string sys = f.systemFolder;
  std::string software = ReadGuestFile(dir, part, o.fat32, sys + "/system32/config/SOFTWARE");
  // Moved aside so the SYSTEM extraction cannot overwrite it.
  rename(software.c_str(), dir.File("software").c_str());
  const std::string key = "\\Microsoft\\Windows NT\\CurrentVersion";
  // Each answer must match the facts that SourceImageFactsOf derives from the same options.
  EXPECT_EQ(rvxtest::RunCommand({"hivexget", dir.File("software"), key, "CurrentVersion"}).out, f.currentVersion + "\n");
  EXPECT_EQ(rvxtest::RunCommand({"hivexget", dir.File("software"), key, "CSDVersion"}).out, f.csdVersion + "\n");
  EXPECT_EQ(rvxtest::RunCommand({"hivexget", dir.File("software"), key, "CurrentType"}).out, f.currentType + "\n");
  std::string system = ReadGuestFile(dir, part, o.fat32, sys + "/system32/config/SYSTEM");
  EXPECT_EQ(rvxtest::RunCommand({"hivexget", system, "\\Select", "Current"}).out, "1\n");
  std::string bootIni = rvxtest::TempDir::Read(ReadGuestFile(dir, part, o.fat32, "boot.ini"));
  // boot.ini must point at partition(1) followed by the system folder.
  EXPECT_NE(bootIni.find("partition(1)\\" + sys), std::string::npos);
  std::string hal = ReadGuestFile(dir, part, o.fat32, sys + "/system32/hal.dll");
  // Core_GetFileVersionString reads a named string from a file's version resource.
  EXPECT_EQ(engine::Core_GetFileVersionString(hal, "OriginalFileName"), f.halName);
  std::string kernel32 = ReadGuestFile(dir, part, o.fat32, sys + "/system32/kernel32.dll");
  EXPECT_EQ(engine::Core_GetFileVersionString(kernel32, "FileVersion"), f.kernelVersion);
  // These two files are only extracted; the checks inside ReadGuestFile prove the tools can read
  // them.
  ReadGuestFile(dir, part, o.fat32, sys + "/system32/drivers/scsiport.sys");
  ReadGuestFile(dir, part, o.fat32, sys + "/system32/ntoskrnl.exe");

  // chkdsk through the engine finds the volume clean.
  auto check = engine::Core_StartProcess("chkdsk.exe", "chkdsk " + part, "", "", dir.File("chk.out"), "", 0);
  // Polls up to 3000 times at 10 ms, about 30 s. The checker's output goes to chk.out, which is
  // shown on failure.
  for (int i = 0; i < 3000 && !check->HasExited(); i++) usleep(10000);
  EXPECT_EQ(check->ExitCode(), 0) << rvxtest::TempDir::Read(dir.File("chk.out"));

  // rvxsource lists the disk with its size.
  SourceOptions so;
  so.listen = "127.0.0.1";
  // Port 0 lets the server pick a free port. It is reported through the atomic, which is polled
  // for about a second (500 × 2 ms).
  so.port = 0;
  // Only loopback is allowed. inet_pton writes straight into the newly added element.
  inet_pton(AF_INET, "127.0.0.1", &so.allow.emplace_back());
  std::vector<SourceDisk> disks;
  ASSERT_TRUE(Source_PrepareDisks({image}, &disks, &error)) << error;
  std::atomic<bool> stop{false};
  std::atomic<int> port{0};
  // Source_Run serves until stop is set. error is shared with this thread until the join.
  std::thread server([&] { Source_Run(so, disks, stop, &error, &port); });
  for (int i = 0; i < 500 && port == 0; i++) usleep(2000);
  // The list is fetched before stop is set and stays usable after the server thread ends.
  auto list = engine::Core_ConnectComputer("127.0.0.1", port)->Disks();
  stop = true;
  server.join();
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Item(1)->DeviceName(), image);
  // Items count from 1. SizeMB is whole MiB, diskBytes >> 20, so a 96 MiB disk gives 96.
  EXPECT_EQ(list->Item(1)->SizeMB(), static_cast<long>(o.diskBytes >> 20));
}

// The logical FAT32 volume: the extended partition on the first cylinder
// boundary behind the system volume, its logical entry a track later, both
// ending on the disk's last whole cylinder (as the wizard lays out a target
// of 255 heads and 63 sectors); mtools reads the label, the tree and the
// hidden bit, and fsck.fat finds the volume clean. A disk without room for
// it is refused.
TEST(SourceImageLogicalFat, TheExtendedPartitionHoldsTheDataVolume) {
  std::string why;
  if (!rvxtest::CanMountNtfs(&why)) FAIL() << why;
  rvxtest::TempDir dir;
  SourceImageOptions o;
  o.logicalFat32 = true;
  o.diskBytes = 128ull << 20;
  const std::string image = dir.File("source.img");
  std::string error;
  ASSERT_TRUE(rvxtest::BuildSourceImage(image, o, &error)) << error;
  const rvxtest::SourceImageFacts f = rvxtest::SourceImageFactsOf(o);
  constexpr uint64_t kCylinder = 255 * 63;
  // A cylinder is 255×63 = 16065 sectors, and the end of the system partition is rounded up to the
  // next boundary. An end at sector 100000 gives 7×16065 = 112455.
  EXPECT_EQ(f.extendedStart, (f.partitionStart + f.partitionSectors + kCylinder - 1) / kCylinder * kCylinder);
  // The logical entry sits one track, 63 sectors, after the extended partition's start.
  EXPECT_EQ(f.logicalStart, f.extendedStart + 63);
  // 128 MiB is 262144 sectors, and 262144/16065 = 16 whole cylinders, so the extended partition
  // ends at sector 257040.
  EXPECT_EQ(f.extendedStart + f.extendedSectors, o.diskBytes / 512 / kCylinder * kCylinder);
  EXPECT_EQ(f.logicalStart + f.logicalSectors, f.extendedStart + f.extendedSectors);

  auto table = rvxtest::RunCommand({"sfdisk", "--json", image});
  ASSERT_EQ(table.exitCode, 0);
  std::erase_if(table.out, [](char ch) { return ch == ' ' || ch == '\n'; });
  // Partition 2 is the extended one (type 5), and 5 is its first logical one. sfdisk names each
  // node as the image path plus its number, and the match starts there.
  for (const auto &[number, start, size, type] :
       {std::tuple{2, f.extendedStart, f.extendedSectors, "5"}, std::tuple{5, f.logicalStart, f.logicalSectors, "c"}}) {
    EXPECT_NE(table.out.find(image + std::to_string(number) + "\",\"start\":" + std::to_string(start) +
                             ",\"size\":" + std::to_string(size) + ",\"type\":\"" + type + "\""),
              std::string::npos)
        << number << " in " << table.out;
  }

  const std::string part = dir.File("logical");
  // dd copies only the logical volume's sectors into a file of its own.
  ASSERT_EQ(rvxtest::RunCommand({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(f.logicalStart),
                                 "count=" + std::to_string(f.logicalSectors), "status=none"})
                .exitCode,
            0);
  // Prefixes env with a UTF-8 C locale and MTOOLS_SKIP_CHECK=1, then inserts -i and the volume
  // after the tool's name. The three env words plus the name put that at index 4. Only standard
  // output is returned.
  const auto mtools = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"});
    argv.insert(argv.begin() + 4, {"-i", part});
    return rvxtest::RunCommand(argv).out;
  };
  EXPECT_NE(mtools({"mlabel", "-s", "::"}).find(rvxtest::kLogicalFatLabel), std::string::npos);
  // The file was written with CRLF line ends.
  EXPECT_EQ(mtools({"mtype", "::/readme.txt"}), "data volume\r\n");
  EXPECT_NE(mtools({"mdir", "-b", "::/Photos"}).find("A rather long name, Mixed Case.txt"), std::string::npos);
  const std::string attributes = mtools({"mattrib", "-/", "::/"});
  const size_t hidden = attributes.find("::/hidden.txt");
  ASSERT_NE(hidden, std::string::npos) << attributes;
  // The attribute columns are everything between the previous newline and hidden.txt's path, and
  // must show only archive and hidden.
  EXPECT_EQ(attributes.substr(attributes.rfind('\n', hidden) + 1, hidden - attributes.rfind('\n', hidden) - 1),
            "  A   H      ");
  EXPECT_NE(attributes.find("::/Projects/2026/Drafts\n"), std::string::npos) << attributes;
  // -n checks without writing; exit 0 means no errors were found.
  const auto fsck = rvxtest::RunCommand({"fsck.fat", "-n", part});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out;

  // At 96 MiB there is no room for the logical volume, and the build must refuse with that
  // message.
  o.diskBytes = 96ull << 20;
  EXPECT_FALSE(rvxtest::BuildSourceImage(dir.File("small.img"), o, &error));
  EXPECT_NE(error.find("too small for the logical FAT32 volume"), std::string::npos) << error;
}

// The defaults give a 96 MiB NTFS disk with a basic, active partition.
SourceImageOptions With(SourceGuest guest, bool fat32 = false, bool dynamic = false, bool noActive = false,
                        uint64_t bytes = 96ull << 20) {
  SourceImageOptions o;
  o.guest = guest;
  o.fat32 = fat32;
  o.dynamic = dynamic;
  o.noActive = noActive;
  o.diskBytes = bytes;
  return o;
}

// Seven variants: three guests, a dynamic disk, no active partition, FAT32, and 3<<40>>1 bytes,
// which is 1.5 TiB. The lambda names each case by Variant::name.
INSTANTIATE_TEST_SUITE_P(
    Variants, SourceImageInterop,
    ::testing::Values(Variant{"XpSp2Mp", With(SourceGuest::kXpSp2Mp)},
                      Variant{"W2000Sp4", With(SourceGuest::k2000Sp4)},
                      Variant{"Nt4Sp6", With(SourceGuest::kNt4Sp6)},
                      Variant{"Dynamic", With(SourceGuest::kXpSp2Mp, false, true)},
                      Variant{"NoActive", With(SourceGuest::kXpSp2Mp, false, false, true)},
                      Variant{"Fat32", With(SourceGuest::kXpSp2Mp, true)},
                      Variant{"Sparse1point5TiB", With(SourceGuest::kXpSp2Mp, false, false, false, 3ull << 40 >> 1)}),
    [](const ::testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

}  // namespace
