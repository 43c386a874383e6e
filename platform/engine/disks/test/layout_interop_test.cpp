// Host disks as the engine shows them, against sfdisk: layouts that sfdisk
// wrote read as the engine numbers them, and layouts the engine writes read
// back by sfdisk; boot records, signatures, and disks in use refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/engine/disks/disks.h"
#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace engine {
namespace {

// An image of sectors zeros, partitioned by sfdisk with script.
std::string MakeImage(const rvxtest::TempDir &dir, const std::string &name, uint64_t sectors, const std::string &script) {
  // The file is cut to sectors*512 bytes of zeros; an empty script leaves it that way, with no
  // table and no 55AA, which several tests use as a blank target disk.
  std::string path = dir.File(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
  close(fd);
  if (!script.empty()) {
    // The script goes to sfdisk alongside the image path; --no-reread and --no-tell-kernel keep it
    // from asking the kernel about a plain file that is not a block device.
    auto r = rvxtest::RunCommand({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, &script);
    EXPECT_EQ(r.exitCode, 0) << script;
  }
  return path;
}

std::string ReadBytes(const std::string &path, off_t at, size_t n) {
  std::string s(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  // Any short read fails the test and leaves the rest of the string as zeros.
  EXPECT_EQ(pread(fd, s.data(), n, at), static_cast<ssize_t>(n));
  close(fd);
  return s;
}

// sfdisk's view: "start size type" per partition, in its order.
std::string SfdiskView(const std::string &path) {
  auto r = rvxtest::RunCommand({"sfdisk", "-d", path});
  std::string out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Only partition lines carry "start="; the header lines (label, label-id, device, unit) are
    // skipped.
    if (line.find("start=") == std::string::npos) continue;
    // Takes the value after "key=", past any spaces, up to the next comma. On the last field of a
    // line, find returns npos, so substr runs to the line's end.
    auto field = [&](const std::string &key) {
      size_t p = line.find(key + "=");
      size_t b = line.find_first_not_of(' ', p + key.size() + 1);
      return line.substr(b, line.find(',', b) - b);
    };
    // Example: "start=63, size=32067, type=7, bootable" becomes "63 32067 7 *".
    out += field("start") + " " + field("size") + " " + field("type") + (line.find("bootable") != std::string::npos ? " *" : "") + "\n";
  }
  return out;
}

// One cylinder here is 255 heads x 63 sectors = 16065. The type-5 entry spans cylinders 7 to 9
// (112455 + 32130 = 144585), and each logical starts one track (63) into its own slot: 112455 + 63
// = 112518, and 112518 + 16002 + 63 = 128583.
constexpr char kThreeParts[] =
    "label: dos\nlabel-id: 0x1234abcd\n"
    "start=63, size=32067, type=7, bootable\n"   // ends on cylinder 2 (16065 x 2)
    "start=80325, size=32130, type=b\n"          // a gap of 3 cylinders before it
    "start=112455, size=32130, type=5\n"
    "start=112518, size=16002, type=6\n"
    "start=128583, size=16002, type=42\n";

class HostDisk : public ::testing::Test {
 protected:
  rvxtest::TempDir dir_;
};

TEST_F(HostDisk, LayoutNumbersPrimariesThenLogicalsAndShowsGaps) {
  // 12 cylinders are 192780 sectors, so 48195 sectors, three cylinders, are left unused after the
  // type-5 container.
  std::string image = MakeImage(dir_, "a.img", 16065 * 12, kThreeParts);
  rvxtest::ScopedEnv drive("RVX_PHYSICAL_DRIVE_0", image.c_str());
  auto disk = Disks_GetDisk(0);
  EXPECT_EQ(disk->DevNum(), 0);
  EXPECT_EQ(disk->RecPartitions(), 4);
  EXPECT_EQ(disk->WinPartitions(), 4);
  EXPECT_EQ(disk->LdmPartitions(), 1);
  EXPECT_EQ(disk->ActPartition(), 1);
  EXPECT_EQ(disk->Signature(), 0x1234abcdu);
  EXPECT_EQ(disk->Heads(), 255);
  EXPECT_EQ(disk->SectorsPerTrack(), 63);
  EXPECT_EQ(disk->Cylinders(), 12);
  KseLayout l = disk->Layout();
  struct Row {
    bool empty, logical;
    int id, number, position;
    uint64_t start, len;
  };
  // The type-5 container gets no row; its logicals follow the two primaries and are numbered 3 and
  // 4. Gaps are rows with number 0: 32130 + 48195 = 80325, and 144585 + 48195 = 192780, the disk's
  // end.
  const Row want[] = {
      {false, false, 7, 1, 1, 63, 32067},
      {true, false, 0, 0, 0, 32130, 48195},
      {false, false, 0xb, 2, 2, 80325, 32130},
      {false, true, 6, 3, 3, 112518, 16002},
      {false, true, 0x42, 4, 4, 128583, 16002},
      {true, false, 0, 0, 0, 144585, 48195},
  };
  ASSERT_EQ(l.Count(), 6);
  // Item is indexed from 1 to Count(), so Item(7) on six rows throws.
  for (long i = 1; i <= l.Count(); ++i) {
    const Row &w = want[i - 1];
    const KsePartition &e = l.Item(i);
    EXPECT_EQ(e.IsEmpty(), w.empty) << i;
    EXPECT_EQ(e.IsLogical(), w.logical) << i;
    EXPECT_EQ(e.Id(), w.id) << i;
    EXPECT_EQ(e.PartitionNumber(), w.number) << i;
    EXPECT_EQ(e.Position(), w.position) << i;
    EXPECT_EQ(e.SectStart(), w.start) << i;
    EXPECT_EQ(e.SectLen(), w.len) << i;
    EXPECT_EQ(e.OrigStart(), w.start) << i;
  }
  EXPECT_TRUE(l.HasExtended());
  EXPECT_EQ(l.ExtSectStart(), 112455u);
  EXPECT_THROW(l.Item(7), EngineError);
  // A copy: editing it leaves the disk's layout as it was.
  l.Item(1).SetSectLen(5);
  EXPECT_EQ(disk->Layout().Item(1).SectLen(), 32067u);
}

TEST_F(HostDisk, AppliedLayoutReadsTheSameInSfdiskAndInTheEngine) {
  std::string source = MakeImage(dir_, "src.img", 16065 * 12, kThreeParts);
  std::string target = MakeImage(dir_, "tgt.img", 16065 * 20, "");
  rvxtest::ScopedEnv d0("RVX_PHYSICAL_DRIVE_0", source.c_str());
  rvxtest::ScopedEnv d1("RVX_PHYSICAL_DRIVE_1", target.c_str());
  auto src = Disks_GetDisk(0);
  auto tgt = Disks_GetDisk(1);
  KseLayout l = src->Layout();
  // Reset before the new size and geometry, the order this test and the next use for retargeting a
  // layout.
  l.Reset();
  l.SetTotalSectors(static_cast<uint64_t>(tgt->Cylinders()) * tgt->Heads() * tgt->SectorsPerTrack());
  l.SetGeometry(tgt->Cylinders(), tgt->Heads(), tgt->SectorsPerTrack());
  // Same tracks: nothing moves; the trailing gap takes the new space.
  for (long i = 1; i < l.Count(); ++i) EXPECT_EQ(l.Item(i).SectStart(), l.Item(i).OrigStart()) << i;
  // The target has 20 cylinders, so the gap now ends at 321300 instead of 192780.
  EXPECT_EQ(l.Item(l.Count()).SectStart() + l.Item(l.Count()).SectLen(), 16065u * 20);
  tgt->InitializeMbr(-1);
  tgt->ResetLayout();
  tgt->ApplyLayout(l, 1);
  // The type-5 container comes back at 112455 with two cylinders, although the layout lists only
  // its logicals.
  EXPECT_EQ(SfdiskView(target),
            "63 32067 7 *\n80325 32130 b\n112455 32130 5\n112518 16002 6\n128583 16002 42\n");
  KseLayout back = tgt->Layout();
  ASSERT_EQ(back.Count(), l.Count());
  for (long i = 1; i <= l.Count(); ++i) {
    EXPECT_EQ(back.Item(i).SectStart(), l.Item(i).SectStart()) << i;
    EXPECT_EQ(back.Item(i).Id(), l.Item(i).Id()) << i;
    EXPECT_EQ(back.Item(i).PartitionNumber(), l.Item(i).PartitionNumber()) << i;
  }
  auto check = rvxtest::RunCommand({"sfdisk", "--verify", target});
  EXPECT_EQ(check.exitCode, 0) << check.out;
}

// Eight cylinders are too few for the source's used nine, so entries must shrink while each still
// ends on a cylinder boundary and starts on a track boundary.
TEST_F(HostDisk, SmallerTargetShrinksFromTheBottomAndFitsCylinders) {
  std::string source = MakeImage(dir_, "src.img", 16065 * 12, kThreeParts);
  rvxtest::ScopedEnv d0("RVX_PHYSICAL_DRIVE_0", source.c_str());
  KseLayout l = Disks_GetDisk(0)->Layout();
  l.Reset();
  l.SetTotalSectors(16065 * 8);
  l.SetGeometry(8, 255, 63);
  uint64_t prevEnd = 0;
  for (long i = 1; i <= l.Count(); ++i) {
    const KsePartition &e = l.Item(i);
    EXPECT_GE(e.SectStart(), prevEnd) << i;
    // A whole cylinder is 16065 sectors; every row, gaps included, must end on one.
    EXPECT_EQ((e.SectStart() + e.SectLen()) % 16065, 0u) << i;
    EXPECT_EQ(e.SectStart() % 63, 0u) << i;
    prevEnd = e.SectStart() + e.SectLen();
  }
  EXPECT_EQ(prevEnd, 16065u * 8);
  // Too small for all entries on whole cylinders.
  KseLayout tiny = Disks_GetDisk(0)->Layout();
  tiny.Reset();
  tiny.SetTotalSectors(16065 * 3);
  // Three cylinders cannot hold every entry on whole cylinders, so SetGeometry throws rather than
  // overlapping them.
  EXPECT_THROW(tiny.SetGeometry(3, 255, 63), EngineError);
}

TEST_F(HostDisk, LayoutsBeyondTheMasterBootRecordsReachAreRefused) {
  KseLayout l;
  l.SetTotalSectors(1ull << 40);
  // Totals are capped at 0xFFFFFFFF sectors, the most a 32-bit sector count can hold.
  EXPECT_EQ(l.TotalSectors(), 0xFFFFFFFFull);
  std::string image = MakeImage(dir_, "t.img", 16065 * 4, "");
  rvxtest::ScopedEnv d0("RVX_PHYSICAL_DRIVE_0", image.c_str());
  auto disk = Disks_GetDisk(0);
  KseLayout bad;
  KsePartition p;
  p.SetIsEmpty(false);
  p.SetId(7);
  p.SetSectStart(63);
  // The disk has four cylinders, so five cylinders overrun it and the layout is refused.
  p.SetSectLen(16065 * 5);  // beyond the disk
  bad.Entries().push_back(p);
  EXPECT_THROW(disk->ApplyLayout(bad, 1), EngineError);
  bad.Entries()[0].SetSectLen(100);
  bad.Entries()[0].SetId(0x05);  // a container is no partition of its own
  EXPECT_THROW(disk->ApplyLayout(bad, 1), EngineError);
  // Neither refused layout left a table behind on the image.
  EXPECT_EQ(SfdiskView(image), "");
}

TEST_F(HostDisk, InitializeMbrWritesTheStandardLoaderAndKeepsTheTable) {
  std::string image = MakeImage(dir_, "a.img", 16065 * 12, kThreeParts);
  std::string blank = MakeImage(dir_, "b.img", 16065 * 2, "");
  rvxtest::ScopedEnv d0("RVX_PHYSICAL_DRIVE_0", image.c_str());
  rvxtest::ScopedEnv d1("RVX_PHYSICAL_DRIVE_1", blank.c_str());
  auto disk = Disks_GetDisk(0);
  disk->InitializeMbr(-1);
  // The expected loader is read from the syslinux install; a missing file ends the test at the
  // next assertion.
  std::ifstream in("/usr/lib/syslinux/mbr/mbr.bin", std::ios::binary);
  std::string code((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(ReadBytes(image, 0, code.size()), code);
  EXPECT_EQ(disk->Signature(), 0x1234abcdu);
  // The signature and the four table entries from kThreeParts survive the new loader.
  EXPECT_EQ(disk->RecPartitions(), 4);
  // A disk without a signature gets one; the source's code copies over.
  auto other = Disks_GetDisk(1);
  other->InitializeMbr(0);
  // The first 440 bytes, the loader before the signature field, match the first disk's.
  EXPECT_EQ(ReadBytes(blank, 0, 440), ReadBytes(image, 0, 440));
  EXPECT_NE(other->Signature(), 0u);
  other->SetSignature(0x01020304);
  // The signature is stored little-endian at byte 440.
  EXPECT_EQ(ReadBytes(blank, 440, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(ReadBytes(blank, 510, 2), "\x55\xAA");
  EXPECT_THROW(other->InitializeMbr(57), EngineError);  // no such open disk
}

// A disk opened read-only (a source computer's) keeps what it read of its
// table, signature and volumes' boot sectors: asked again, it does not read
// the disk (which may wait on a source that no longer answers). One opened
// for writing reads them anew each time.
TEST_F(HostDisk, AReadOnlyDiskReadsItsTableAndBootSectorsOnce) {
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    const std::string image = MakeImage(dir_, "ro.img", 16065 * 12, kThreeParts);
    // The same image is opened read-only, then writable, so the expected results flip with
    // readOnly.
    const int fd = open(image.c_str(), readOnly ? O_RDONLY : O_RDWR);
    ASSERT_GE(fd, 0);
    DisksDisk disk(std::make_unique<DisksSectorFile>(fd, 16065 * 12, readOnly), 7, image,
                   [](const DisksPartition &) { return nullptr; });
    DisksPartition first;
    first.number = 1;
    first.start = 63;
    first.len = 32067;
    // The volume's source is given in bytes: 63 sectors in, 32067 sectors long.
    DisksVolume volume(7, first, DisksVolumeSource{image, 63 * 512, 32067 * 512, readOnly});
    // An NTFS boot sector in the first partition: its name, 512 bytes a
    // sector, 8 a cluster, and the signature.
    {
      std::string boot(512, '\0');
      boot.replace(3, 8, "NTFS    ");
      // Bytes 11-12 are the sector size little-endian (0x0200 = 512), byte 13 the sectors per
      // cluster.
      boot[11] = 0x00;
      boot[12] = 0x02;
      boot[13] = 8;
      boot[510] = 0x55;
      boot[511] = static_cast<char>(0xAA);
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(63 * 512);
      f.write(boot.data(), 512);
    }
    EXPECT_EQ(disk.RecPartitions(), 4);
    EXPECT_EQ(disk.Signature(), 0x1234abcdu);
    EXPECT_EQ(volume.FileSystem(), "NTFS");
    // The disk changes under it.
    const std::string changed = "label: dos\nlabel-id: 0x0badf00d\nstart=63, size=32067, type=7\n";
    ASSERT_EQ(rvxtest::RunCommand({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, &changed).exitCode, 0);
    {
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(63 * 512 + 3);
      // Blanking the eight name bytes at offset 3 removes the "NTFS    " mark from the boot
      // sector.
      f.write("\0\0\0\0\0\0\0\0", 8);
    }
    // The new table has one partition and a different label-id; only the writable disk sees it.
    EXPECT_EQ(disk.RecPartitions(), readOnly ? 4 : 1);
    EXPECT_EQ(disk.Signature(), readOnly ? 0x1234abcdu : 0x0badf00du);
    EXPECT_EQ(volume.FileSystem() == "NTFS", readOnly);
  }
}

TEST_F(HostDisk, MissingDrivesAreNotFound) {
  // Unsetting the variable means drive 5 has no backing path.
  rvxtest::ScopedEnv d5("RVX_PHYSICAL_DRIVE_5", nullptr);
  try {
    Disks_GetDisk(5);
    FAIL();
  } catch (const EngineError &e) {
    EXPECT_EQ(e.Number(), kEngineErrNotFound);
  }
  EXPECT_THROW(Disks_GetDisk(100), EngineError);
}

TEST_F(HostDisk, ADeviceHeldByAnotherIsRefused) {
  std::string image = MakeImage(dir_, "a.img", 16065 * 4, "");
  rvxtest::LoopDevice loop(image);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  // On Linux an O_EXCL open of a block device holds it; the engine's own open of it must then
  // fail.
  int held = open(loop.device().c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(held, 0);
  rvxtest::ScopedEnv d0("RVX_PHYSICAL_DRIVE_0", loop.device().c_str());
  try {
    Disks_GetDisk(0);
    ADD_FAILURE() << "a held device was opened";
  } catch (const EngineError &e) {
    // The refusal is reported as access denied, not as a missing drive.
    EXPECT_EQ(e.Number(), kEngineErrAccessDenied) << e.Description();
  }
  close(held);
  auto disk = Disks_GetDisk(0);  // free now, and held by us
  // While the engine has the device open, our exclusive open fails, so the engine holds it
  // exclusively too.
  EXPECT_LT(open(loop.device().c_str(), O_RDONLY | O_EXCL), 0);
}

}  // namespace
}  // namespace engine
