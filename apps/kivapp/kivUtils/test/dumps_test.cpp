// Diagnostic dumps written into a run log.
#include "apps/kivapp/kivUtils/test/kivTestUi.h"

namespace {

using kivtest::KivTest;
using rvxtest::FakeVolume;

class DumpsTest : public KivTest {
 protected:
  // Each test writes through log into a fresh file under the test folder and reads it back with
  // Text.
  DumpsTest() : path(Dir() + "/cloning.log"), log(kiv::RunLog::Open(path, false)) {}
  // Text closes the log first so that everything written is in the file when it is read, which
  // means nothing should be logged after it.
  std::string Text() {
    log->Close();
    return kivtest::ReadRunLog(path);
  }
  std::string path;
  std::unique_ptr<kiv::RunLog> log;
};

TEST(KivDumps, HexText) {
  struct Case {
    int64_t v;
    const char *text;
  } cases[] = {{255, "FF"}, {0, "0"}, {-1, "FFFFFFFF"}, {0xFFFFFFFFLL, "FFFFFFFF"}, {7, "7"}, {-256, "FFFFFF00"}};
  // Hex is upper-case with no prefix or padding. Negative values print as 32-bit two's complement,
  // so -1 and 0xFFFFFFFF both give FFFFFFFF, and -256 gives FFFFFF00.
  for (const auto &c : cases) EXPECT_EQ(kiv::HexText(c.v), c.text);
}

TEST(KivDumps, DumpVolume) {
  EXPECT_EQ(kiv::DumpVolume(nullptr), "(null volume)");
  FakeVolume fat;
  fat.partitionNumber = 2;
  fat.position = 2;
  fat.index = 3;
  fat.sizeMB = 500;
  fat.fileSystem = "FAT";
  fat.totalKB = 511999;
  fat.usedKB = 1023;
  fat.label = "DATA";
  fat.serial = 0x0A0B0C0D;
  fat.clusterSize = 8192;
  // KB totals become MB by whole division: 511999/1024 = 499.99 gives 499, and 1023 KB gives 0.
  // The serial is printed in hex without leading zeros.
  EXPECT_EQ(kiv::DumpVolume(&fat),
            "pnum=2 pos=2 idx=3 mbSz=500 fs=FAT mbTot=499 mbUsed=0 label=DATA serial=0xA0B0C0D clusterSz=8192");
  fat.fileSystem = "(Unknown)";
  // An "(Unknown)" file system ends the line after fs, with no total, used, label or cluster
  // fields.
  EXPECT_EQ(kiv::DumpVolume(&fat), "pnum=2 pos=2 idx=3 mbSz=500 fs=(Unknown)");
}

TEST_F(DumpsTest, DiskInfoAndSignatures) {
  rvxtest::FakeDisk disk;
  disk.signature = 0xFFFFFFFF;
  // The default disk double supplies the geometry, counts and device number, and a signature of
  // 0xFFFFFFFF still prints in full.
  kiv::LogDiskInfo("source disk", log.get(), disk);
  disk.signature = 255;
  disk.geometryError = "device gone";
  // A geometry error replaces the whole body with one exception line, and no blank line follows
  // it.
  kiv::LogDiskInfo("target disk", log.get(), disk);
  EXPECT_EQ(Text(),
            "--Disk information for source disk--\r\n"
            "Geometry = 1024/255/63\r\nRecPartitions = 1\r\nWinPartitions = 1\r\nLdmPartitions = 0\r\n"
            "ActPartition = 1\r\nDevNum = 100\r\nSignature = 0xFFFFFFFF\r\n\r\n"
            "--Disk information for target disk--\r\n"
            "LogDiskInfo exception: device gone\r\n");
  // A null log writes nothing and must not crash.
  kiv::LogDiskInfo("no log", nullptr, disk);
}

TEST_F(DumpsTest, LayoutAndVolumes) {
  engine::KseLayout layout;
  layout.SetGeometryFields(1024, 255, 63);
  // The extended partition's id 0x0F prints as 0xF, unpadded.
  layout.SetExtended(true, 4000000, 1000, 0x0F);
  engine::KsePartition a;
  a.SetIsEmpty(false);
  a.SetIsActive(true);
  a.SetPartitionNumber(1);
  a.SetId(7);
  a.SetCopy(true);
  a.SetSectStart(63);
  a.SetSectLen(2000000);
  a.SetOrigStart(63);
  a.SetOrigLen(2000000);
  // A default-made entry dumps as empty, with its start and length and zero originals.
  engine::KsePartition gap;
  gap.SetSectStart(2000063);
  gap.SetSectLen(10);
  engine::KsePartition l;
  l.SetIsEmpty(false);
  l.SetIsLogical(true);
  l.SetPartitionNumber(5);
  l.SetId(0x0B);
  l.SetSectStart(4000063);
  l.SetSectLen(937);
  layout.Entries() = {a, gap, l};
  kiv::LogLayout("target layout", log.get(), layout);

  auto v = std::make_shared<FakeVolume>();
  v->fileSystem = "RAW";
  // Positions 1 to 3, none at 2 (slot 0 is no position).
  kiv::VolumeArray ordered = {nullptr, v, nullptr, v};
  // Rows are numbered by array slot from 1, and a null slot prints as empty.
  kiv::LogOrderedPartitions("source partitions", log.get(), ordered);
  rvxtest::FakeVolumeList list;
  list.items = {v};
  // The unordered dump prints the element count, then each volume without a row number.
  kiv::LogUnorderedVolumes("target volumes", log.get(), list);
  kiv::LogUnorderedVolumes("no log", nullptr, list);  // writes nothing, no crash
  EXPECT_EQ(Text(),
            "--Partition layout information for target layout--\r\n"
            "geometry : 1024/255/63\r\n"
            "extended partition info : sectStart=4000000 sectLen=1000 id=0xF\r\n"
            "1 : primary (active) pnum=1 id=0x7 copy=True sectStart=63 sectLen=2000000 origStart=63 origLen=2000000\r\n"
            "2 : empty sectStart=2000063 sectLen=10 origStart=0 origLen=0\r\n"
            "3 : logical pnum=5 id=0xB copy=False sectStart=4000063 sectLen=937 origStart=0 origLen=0\r\n"
            "\r\n"
            "--Ordered volume information for source partitions--\r\n"
            "Bounds = 1 to 3\r\n"
            "1 : pnum=1 pos=0 idx=0 mbSz=1000 fs=RAW\r\n"
            "2 : empty\r\n"
            "3 : pnum=1 pos=0 idx=0 mbSz=1000 fs=RAW\r\n"
            "\r\n"
            "--Unordered volume information for target volumes--\r\n"
            "Number of elements = 1\r\n"
            "pnum=1 pos=0 idx=0 mbSz=1000 fs=RAW\r\n"
            "\r\n");
}

// The volume arrays as the analysis and the cloning run make them: from
// position 1 to the highest, never a row for the unused slot 0.
TEST_F(DumpsTest, OrderedBoundsStartAtPositionOne) {
  auto v = std::make_shared<FakeVolume>();
  v->fileSystem = "RAW";
  struct Case {
    kiv::VolumeArray volumes;
    const char *lines;
  };
  const Case cases[] = {
      {{}, "Bounds = 1 to 0\r\n"},
      {{nullptr}, "Bounds = 1 to 0\r\n"},
      {{nullptr, v}, "Bounds = 1 to 1\r\n1 : pnum=1 pos=0 idx=0 mbSz=1000 fs=RAW\r\n"},
      {{nullptr, nullptr, v}, "Bounds = 1 to 2\r\n1 : empty\r\n2 : pnum=1 pos=0 idx=0 mbSz=1000 fs=RAW\r\n"},
  };
  std::string expected;
  for (const Case &c : cases) {
    kiv::LogOrderedPartitions("source partitions", log.get(), c.volumes);
    // Each call appends its own section to the same log, so the expected text is the sections
    // joined in order.
    expected += std::string("--Ordered volume information for source partitions--\r\n") + c.lines + "\r\n";
  }
  EXPECT_EQ(Text(), expected);
}

}  // namespace
