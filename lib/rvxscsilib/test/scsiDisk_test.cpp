// The emulated hard disk behind the front door, driven command by command
// as a host drives it: the common commands, reads and writes, the hostile
// command blocks, and the front door's own operations.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/disklib/diskLib.h"
#include "lib/config/config.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/rvxscsilib/scsiAdapter.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/user/msg.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::ScsiLibDevice;
using rvxtest::ScsiResult;
using Bytes = std::vector<uint8_t>;

// 2048 sectors of 512 bytes is 1 MiB, so READ CAPACITY must report last block 2047 (0x07FF) with a
// block length of 0x200.
constexpr uint64_t kSectors = 2048;  // 1 MiB

// Every test starts from a fresh library Init and one flat disk of kSectors sectors in its own
// temporary folder. Handles from Open are kept in open_ so that TearDown can close them before
// Exit.
class ScsiDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = RvxScsiLib_GetInterface();
    ASSERT_EQ(api_->Init(1), 0);
    // MakeFlatDisk writes a descriptor and its flat extent into dir_. The sector reads below
    // compare against rvxtest::SectorPattern, so the extent's sectors are expected to hold that
    // pattern.
    disk_ = rvxtest::MakeFlatDisk(dir_, "d", {kSectors});
  }
  void TearDown() override {
    // Only handles that are still non-null are closed, because a failed open pushes a null handle
    // into open_.
    for (RvxScsiLibHandle *&h : open_) {
      if (h) api_->CloseDevice(&h);
    }
    api_->Exit();
  }
  // Opens with kind 0 (the CD-ROM tests pass RVXSCSILIB_KIND_CDROM here). With no status pointer,
  // any nonzero status fails the test and prints the library's last error text. With a status
  // pointer, the caller judges the result.
  ScsiLibDevice Open(const std::string &path, uint8_t flags = 0, int *status = nullptr) {
    RvxScsiLibHandle *h = nullptr;
    int s = api_->OpenDevice(path.c_str(), 0, flags, &h);
    if (status) *status = s;
    else EXPECT_EQ(s, 0) << api_->GetLastErrorText();
    open_.push_back(h);
    return ScsiLibDevice(api_, h);
  }
  // Finds the slot in open_ that holds d's handle, so that CloseDevice acts on the stored pointer.
  // Returns -1 for a handle that was never opened through Open.
  int Close(ScsiLibDevice &d) {
    for (RvxScsiLibHandle *&h : open_) {
      if (h == d.handle()) return api_->CloseDevice(&h);
    }
    return -1;
  }
  std::string ReadFile(const std::string &p) { return rvxtest::TempDir::Read(p); }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::TempDir dir_;
  rvxtest::FlatDisk disk_;
  const RvxScsiLibInterface *api_ = nullptr;
  std::vector<RvxScsiLibHandle *> open_;
};

using rvxtest::GuardedBuffer;

TEST_F(ScsiDiskTest, InquiryReadCapacityAndTestUnitReady) {
  ScsiLibDevice d = Open(disk_.descriptor);
  // The buffer is filled with 0xEE, so any byte the answer does not write keeps that value.
  Bytes buf(96, 0xEE);
  ScsiResult r = d.Exec({0x12, 0, 0, 0, 96, 0}, buf);
  ASSERT_EQ(r.status, 0);
  // The answer is 36 bytes even though the allocation allows 96.
  ASSERT_EQ(r.ioLen, 36u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[4], 31);  // bytes after byte 4
  EXPECT_EQ(buf[7], 0x73);
  // Bytes 8 to 35 are 28 bytes of fixed identification text, compared exactly, trailing space
  // included.
  EXPECT_EQ(std::string(buf.begin() + 8, buf.begin() + 36),
            "Ravlen, Ravlen Virtual S1.0 ");

  // Allocation 4: four bytes, GOOD.
  r = d.Exec({0x12, 0, 0, 0, 4, 0}, buf);
  // A short allocation cuts the answer instead of failing it.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.ioLen, 4u);

  Bytes cap(8);
  r = d.Exec({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, cap);
  ASSERT_EQ(r.status, 0);
  // Both fields are big-endian: last LBA 2047 is 00 00 07 FF, and 512 is 00 00 02 00.
  EXPECT_EQ(cap, (Bytes{0, 0, 0x07, 0xFF, 0, 0, 2, 0}));

  Bytes none(512);
  // TEST UNIT READY moves no data even when it is handed a 512-byte buffer.
  r = d.Exec({0, 0, 0, 0, 0, 0}, none);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.ioLen, 0u);

  uint32_t geo[4] = {};
  EXPECT_EQ(api_->GetGeometry(d.handle(), geo), 0);
  EXPECT_EQ(geo[3], 512u);
  // geo[3] is the block size, and the first three entries must all be nonzero for their product to
  // be.
  EXPECT_GT(geo[0] * geo[1] * geo[2], 0u);
}

TEST_F(ScsiDiskTest, ReadsAndWritesReachTheDisk) {
  ScsiLibDevice d = Open(disk_.descriptor);
  Bytes buf(4096);
  // Eight blocks from LBA 8 fill 8 × 512 = 4096 bytes. Only the first sector is checked against
  // the pattern.
  ScsiResult r = d.Read10(8, 8, buf.data(), 4096);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.ioLen, 4096u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 512), rvxtest::SectorPattern(8));

  Bytes out(8192, 0x5A);
  // Sixteen blocks at LBA 100 are 8192 bytes.
  r = d.Write10(100, 16, out.data(), 8192);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.ioLen, 8192u);
  // SYNCHRONIZE CACHE makes it durable; the extent file holds it.
  r = d.Exec({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0);
  EXPECT_EQ(r.status, 0);
  std::string ext = ReadFile(disk_.extents[0]);
  // The flat extent maps sector n to byte n × 512, so LBA 100 lands at offset 51200.
  EXPECT_EQ(ext.substr(100 * 512, 8192), std::string(8192, 0x5A));

  // READ(6) with count 0 moves 256 blocks.
  Bytes big(256 * 512);
  r = d.Exec({0x08, 0, 0, 0, 0, 0}, big);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.ioLen, big.size());
  // A larger buffer than the transfer: only the transfer moves.
  Bytes larger(8192);
  r = d.Read10(0, 8, larger.data(), 8192);
  // Eight blocks are 4096 bytes, so half of the 8192-byte buffer stays untouched.
  EXPECT_EQ(r.ioLen, 4096u);
}

// Expected outcome of one command block. status is 0 for GOOD or 2 for CHECK CONDITION. key and
// asc are only checked when status is 2, and ioLen is the byte count that must be reported.
struct HostileCase {
  const char *name;
  Bytes cdb;
  uint32_t bufLen;
  uint8_t status, key, asc;
  uint32_t ioLen;
};

TEST_F(ScsiDiskTest, HostileCommandBlocks) {
  ScsiLibDevice d = Open(disk_.descriptor);
  // last is 2047. Reading two blocks from it overruns by one block, and writing at last + 1 starts
  // past the end.
  const uint32_t last = kSectors - 1;
  const HostileCase cases[] = {
      {"READ(16)", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, 2, 5, 0x20, 0},
      {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, 2, 5, 0x20, 0},
      {"SERVICE ACTION IN(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 2, 5,
       0x20, 0},
      {"group 3", {0x7E, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512, 2, 5, 0x20, 0},
      {"7-byte CDB", {0x00, 0, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0},
      {"READ(10) as 6 bytes", {0x28, 0, 0, 0, 0, 1}, 512, 2, 5, 0x20, 0},
      {"past the end", ScsiLibDevice::Rw10(0x28, last, 2), 1024, 2, 5, 0x21, 0},
      {"write past the end", ScsiLibDevice::Rw10(0x2A, last + 1, 1), 512, 2, 5, 0x21, 0},
      {"16 blocks into 4 KiB", ScsiLibDevice::Rw10(0x28, 0, 16), 4096, 2, 5, 0x24, 0},
      {"READ(12) count 0xFFFFFFFF", {0xA8, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 4096, 2, 5,
       0x24, 0},
      {"RelAdr", {0x28, 1, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 2, 5, 0x24, 0},
      {"EVPD", {0x12, 1, 0x80, 0, 96, 0}, 96, 2, 5, 0x24, 0},
      {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0},
      {"VERIFY with BytChk", {0x2F, 2, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 2, 5, 0x24, 0},
      {"MODE SENSE saved", {0x1A, 0, 0xFF, 0, 255, 0}, 255, 2, 5, 0x39, 0},
      {"MODE SENSE page 7", {0x1A, 0, 0x07, 0, 255, 0}, 255, 2, 5, 0x24, 0},
      {"unknown opcode", {0x5B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0},
      {"REQUEST SENSE alloc 4", {0x03, 0, 0, 0, 4, 0}, 18, 0, 0, 0, 4},
      {"MODE SENSE alloc 4", {0x1A, 0, 0x3F, 0, 4, 0}, 255, 0, 0, 0, 4},
      {"INQUIRY alloc > buffer", {0x12, 0, 0, 0, 255, 0}, 20, 0, 0, 0, 20},
  };
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.name);
    // GuardedBuffer gets at least one byte. A zero-length case passes nullptr instead, so the
    // buffer only has to exist.
    GuardedBuffer buf(c.bufLen > 0 ? c.bufLen : 1);
    ScsiResult r = d.Exec(c.cdb, c.bufLen ? buf.data() : nullptr, c.bufLen);
    // Every refusal comes back as SCSI status and sense. The library call itself still succeeds.
    EXPECT_EQ(r.libStatus, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.ioLen, c.ioLen);
    if (c.status == 2) {
      rvxtest::ScsiSense s = d.Sense();
      EXPECT_EQ(s.key, c.key);
      EXPECT_EQ(s.asc, c.asc);
    }
  }
  // Nothing was written by the refused writes.
  Bytes tail(512);
  ASSERT_EQ(d.Read10(last, 1, tail.data(), 512).status, 0);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), rvxtest::SectorPattern(last));

  // A zero-length CDB and a NULL one are refused, not read.
  uint8_t st = 0xFF;
  // io starts at 7 so the test can see the library overwrite it with 0.
  uint32_t io = 7;
  // A null CDB of length 0 is accepted as a call (return 0) but answered with CHECK CONDITION.
  EXPECT_EQ(api_->ExecuteCdb(d.handle(), nullptr, 0, nullptr, 0, &st, &io), 0);
  EXPECT_EQ(st, 2);
  EXPECT_EQ(io, 0u);
}

TEST_F(ScsiDiskTest, SenseIsKeptUntilAnotherCommand) {
  ScsiLibDevice d = Open(disk_.descriptor);
  // Unknown opcode 0x5B leaves sense behind.
  d.Exec({0x5B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0);
  rvxtest::ScsiSense first = d.Sense();
  // Fetching the sense twice returns the same bytes, so reading it does not clear it.
  rvxtest::ScsiSense second = d.Sense();
  ASSERT_EQ(first.bytes.size(), 18u);
  EXPECT_EQ(first.bytes, second.bytes);
  // 0xF0 is fixed-format current sense with the valid bit set. Byte 7, the additional length of
  // 10, gives 8 + 10 = 18 bytes in all.
  EXPECT_EQ(first.bytes[0], 0xF0);
  EXPECT_EQ(first.bytes[7], 10);
  // A short read does not shorten what is stored.
  Bytes eight(8);
  d.Exec({0x5B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0);
  // REQUEST SENSE with allocation 8 moves 8 bytes, yet the stored sense keeps its full additional
  // length.
  EXPECT_EQ(d.Exec({0x03, 0, 0, 0, 8, 0}, eight).ioLen, 8u);
  EXPECT_EQ(d.Sense().bytes[7], 10);
  // After TEST UNIT READY: no sense, in fixed format.
  d.Exec({0, 0, 0, 0, 0, 0}, nullptr, 0);
  rvxtest::ScsiSense none = d.Sense();
  ASSERT_EQ(none.bytes.size(), 18u);
  // After a good command the sense is the plain 0x70 form with key 0.
  EXPECT_EQ(none.bytes[0], 0x70);
  EXPECT_EQ(none.key, 0);
}

TEST_F(ScsiDiskTest, ModeSenseHeadersAndPages) {
  ScsiLibDevice d = Open(disk_.descriptor);
  Bytes buf(255);
  ScsiResult r = d.Exec({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0}, buf);
  ASSERT_EQ(r.status, 0);
  // 8-byte header, then pages 1 (8), 2 (14), 3 (24), 4 (24), 9 (10), 10 (10).
  ASSERT_EQ(r.ioLen, 98u);
  // The MODE SENSE(10) data length leaves out its own two bytes: 98 − 2 = 96.
  EXPECT_EQ((buf[0] << 8) | buf[1], 96);
  std::vector<int> codes;
  // Each page is skipped by its length byte plus 2. The mask drops the two top bits of the page
  // code byte.
  for (uint32_t off = 8; off < r.ioLen; off += buf[off + 1] + 2) codes.push_back(buf[off] & 0x3F);
  EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 4, 9, 10}));

  r = d.Exec({0x1A, 0, 0x3F, 0, 255, 0}, buf);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.ioLen, 94u);
  // With the 4-byte MODE SENSE(6) header the same pages total 4 + 90 = 94, and the length byte is
  // 94 − 1 = 93.
  EXPECT_EQ(buf[0], 93);
  EXPECT_EQ(buf[3], 0);  // no block descriptors
  r = d.Exec({0x1A, 0, 0x04, 0, 255, 0}, buf);
  // Page 4 alone is 4 + 24 = 28 bytes, with page length 0x16 = 22 = 24 − 2.
  EXPECT_EQ(r.ioLen, 28u);
  EXPECT_EQ(buf[4], 0x04);
  EXPECT_EQ(buf[5], 0x16);
  // buf[24..25] are bytes 20 and 21 of page 4, the rotation rate field.
  EXPECT_EQ((buf[24] << 8) | buf[25], 7200);
}

TEST_F(ScsiDiskTest, SynchronizeCacheSyncsTheExtentsAndReportsFailure) {
  rvxtest::FaultyIO io;
  ScsiLibDevice d = Open(disk_.descriptor);
  Bytes out(4096, 0x11);
  ASSERT_EQ(d.Write10(0, 8, out.data(), 4096).status, 0);
  // Records from the write are cleared so that only syncs caused by SYNCHRONIZE CACHE are counted.
  io.ClearRecords();
  const Bytes sync = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(d.Exec(sync, nullptr, 0).status, 0);
  bool synced = false;
  // It is enough for one sync record to name the extent file.
  for (const rvxtest::IoRecord &r : io.Records(plat::IoOp::kSync)) {
    synced = synced || r.path == disk_.extents[0];
  }
  EXPECT_TRUE(synced) << "the flat extent was not synced";
  // Once sync fails with EIO, SYNCHRONIZE CACHE must report medium error key 3 with ASC 0x0C
  // instead of GOOD.
  io.FailAll(plat::IoOp::kSync, EIO);
  ASSERT_EQ(d.Exec(sync, nullptr, 0).status, 2);
  rvxtest::ScsiSense s = d.Sense();
  EXPECT_EQ(s.key, 3);
  EXPECT_EQ(s.asc, 0x0C);
}

TEST_F(ScsiDiskTest, ReadOnlyDiskRefusesWritesAsProtected) {
  ScsiLibDevice d = Open(disk_.descriptor, RVXSCSILIB_OPEN_READONLY_NBD);
  Bytes buf(512, 1);
  ScsiResult r = d.Write10(0, 1, buf.data(), 512);
  EXPECT_EQ(r.status, 2);
  rvxtest::ScsiSense s = d.Sense();
  EXPECT_EQ(s.key, 7);
  // Key 7 with ASC 0x27 is data protect, write protected.
  EXPECT_EQ(s.asc, 0x27);
  Bytes ms(255);
  d.Exec({0x1A, 0, 0x3F, 0, 255, 0}, ms);
  EXPECT_EQ(ms[2] & 0x80, 0x80);  // WP
}

TEST_F(ScsiDiskTest, FrontDoorStatuses) {
  // SetUp has already initialised the library, so a second Init returns 1.
  EXPECT_EQ(api_->Init(1), 1);
  RvxScsiLibHandle *h = nullptr;
  // Kind 2 is refused with status 3 and a generic text.
  EXPECT_EQ(api_->OpenDevice(disk_.descriptor.c_str(), 2, 0, &h), 3);
  EXPECT_STREQ(api_->GetLastErrorText(), "scsiLib status=3");
  EXPECT_EQ(api_->OpenDevice(dir_.File("missing.vmdk").c_str(), 0, 0, &h), 5);
  // A missing disk gives status 5, and its text must begin with "Error : ".
  EXPECT_EQ(std::string(api_->GetLastErrorText()).rfind("Error : ", 0), 0u);
  // A name longer than a 280-byte configuration line reaches the disk
  // library (which has its own limit) instead of stopping the process.
  std::string deep = dir_.path();
  // Twelve components of "/" plus 30 letters add 372 characters, which pushes the descriptor path
  // past 300.
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(30, static_cast<char>('a' + i));
  ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
  // MakeFlatDisk takes a name relative to dir_, so the leading folder and its slash are cut off.
  rvxtest::FlatDisk far = rvxtest::MakeFlatDisk(dir_, deep.substr(dir_.path().size() + 1) + "/l", {16});
  ASSERT_GT(far.descriptor.size(), 300u);
  EXPECT_EQ(api_->OpenDevice(far.descriptor.c_str(), 0, 0, &h), 5);
  EXPECT_NE(std::string(api_->GetLastErrorText()).find("Disk library failed"), std::string::npos);
  ScsiLibDevice a = Open(disk_.descriptor);
  // Slots are handed out from 0 upward. After a is closed, slot 0 is free again and the next open
  // takes it before any higher slot.
  EXPECT_EQ(RvxScsiLib_HandleSlot(a.handle()), 0);
  rvxtest::FlatDisk other = rvxtest::MakeFlatDisk(dir_, "e", {64});
  ScsiLibDevice b = Open(other.descriptor);
  EXPECT_EQ(RvxScsiLib_HandleSlot(b.handle()), 1);
  EXPECT_EQ(Close(a), 0);
  ScsiLibDevice c = Open(disk_.descriptor);
  EXPECT_EQ(RvxScsiLib_HandleSlot(c.handle()), 0);
}

TEST_F(ScsiDiskTest, SixtySlots) {
  std::vector<rvxtest::FlatDisk> disks;
  // 61 disks are made; the first 60 fill the slots.
  for (int i = 0; i < 61; ++i) disks.push_back(rvxtest::MakeFlatDisk(dir_, "s" + std::to_string(i), {16}));
  for (int i = 0; i < 60; ++i) Open(disks[i].descriptor);
  int status = 0;
  Open(disks[60].descriptor, 0, &status);
  // The 61st open is refused with status 6.
  EXPECT_EQ(status, 6);
}

TEST_F(ScsiDiskTest, RunTimeLinesWinOverSettingsFile) {
  // A settings file that names another mode cannot turn the host's
  // persistent disk into a nonpersistent one.
  std::string folder = sandbox_.ProductFolder();
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  std::ofstream(folder + "/settings.ini") << "scsi0:0.mode = \"nonpersistent\"\n";
  // The configuration is dropped before Init runs again, so the settings file written above is
  // read, as the check at 687 confirms.
  Config_Exit();
  ASSERT_EQ(api_->Init(0), 0);
  ScsiLibDevice d = Open(disk_.descriptor);
  char *fromStore = Config_GetStringF("persistent", "scsi0:0.mode");
  EXPECT_STREQ(fromStore, "nonpersistent");  // the file is read, and would win
  free(fromStore);
  Bytes out(512, 0x77);
  ASSERT_EQ(d.Write10(3, 1, out.data(), 512).status, 0);
  ASSERT_EQ(Close(d), 0);
  // The write is found in the extent after close, so the disk stayed persistent.
  EXPECT_EQ(ReadFile(disk_.extents[0]).substr(3 * 512, 512), std::string(512, 0x77));
}

TEST_F(ScsiDiskTest, DeniedPartitionAccessIsRefusedNotOverridden) {
  // The three extents cover sectors 0–63, 64–127 and 128–191, so sector 70 lies in the read-only
  // one and sector 130 in the no-access one.
  rvxtest::WriteFlatExtentFile(dir_, "p-a.vmdk", 64);
  rvxtest::WriteFlatExtentFile(dir_, "p-b.vmdk", 64, 64);
  rvxtest::WriteFlatExtentFile(dir_, "p-c.vmdk", 64, 128);
  rvxtest::DescriptorText t;
  t.CreateType("custom")
      .Extent("RW", 64, "FLAT", "\"p-a.vmdk\" 0")
      .Extent("RDONLY", 64, "FLAT", "\"p-b.vmdk\" 0")
      .Extent("NOACCESS", 64, "FLAT", "\"p-c.vmdk\" 0");
  std::string path = dir_.Write("p.vmdk", t.Text());
  ScsiLibDevice d = Open(path);
  Bytes b(512, 0x99);
  // Writing into the RDONLY extent is data protect, the same as a read-only disk.
  EXPECT_EQ(d.Write10(70, 1, b.data(), 512).status, 2);
  rvxtest::ScsiSense s = d.Sense();
  EXPECT_EQ(s.key, 7);
  EXPECT_EQ(s.asc, 0x27);
  // Reading the NOACCESS extent is refused as a medium error (key 3) instead of being allowed.
  EXPECT_EQ(d.Read10(130, 1, b.data(), 512).status, 2);
  EXPECT_EQ(d.Sense().key, 3);
  // The library-wide override was never switched on.
  EXPECT_FALSE(DiskLib_AllowNoAccessExtents());
  // Sector 70 is sector 6 of p-b, so it sits at offset 6 × 512 there and must still hold its
  // pattern after the refused write.
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("p-b.vmdk")).substr(6 * 512, 512),
            rvxtest::SectorPattern(70));
}

TEST_F(ScsiDiskTest, ClosedDevicesLeaveTheRecordList) {
  ScsiLibDevice a = Open(disk_.descriptor);
  EXPECT_NE(ScsiDeviceList_Head(), nullptr);
  EXPECT_EQ(Close(a), 0);
  EXPECT_EQ(ScsiDeviceList_Head(), nullptr);
  int status = 0;
  Open(dir_.File("missing.vmdk"), 0, &status);
  EXPECT_EQ(status, 5);
  // A failed open leaves no record behind.
  EXPECT_EQ(ScsiDeviceList_Head(), nullptr);
  // A failed open takes off its own record only, the newest; an open
  // device keeps its record.
  ScsiLibDevice b = Open(disk_.descriptor);
  DiskFrontEnd *kept = ScsiDeviceList_Head();
  ASSERT_NE(kept, nullptr);
  Open(dir_.File("missing.vmdk"), 0, &status);
  EXPECT_EQ(status, 5);
  // The failed open took off only its own record. b's record is still the head and has nothing
  // after it.
  EXPECT_EQ(ScsiDeviceList_Head(), kept);
  EXPECT_EQ(kept->next, nullptr);
  EXPECT_EQ(Close(b), 0);
  EXPECT_EQ(ScsiDeviceList_Head(), nullptr);
}

TEST_F(ScsiDiskTest, CapacityBeyondTwoTerabytes) {
  // A flat disk of 3 TiB whose extent is a sparse file.
  const uint64_t sectors = (3ull << 40) / 512;
  std::string extent = dir_.File("huge-flat.vmdk");
  ASSERT_EQ(truncate(dir_.Write("huge-flat.vmdk", "").c_str(), static_cast<off_t>(sectors * 512)), 0)
      << extent;
  rvxtest::DescriptorText t;
  t.CreateType("monolithicFlat").Extent("RW", sectors, "FLAT", "\"huge-flat.vmdk\" 0");
  std::string path = dir_.Write("huge.vmdk", t.Text());
  ScsiLibDevice d = Open(path);
  Bytes cap(8);
  ASSERT_EQ(d.Exec({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, cap).status, 0);
  // READ CAPACITY(10) cannot hold the last LBA, so it reports 0xFFFFFFFF.
  EXPECT_EQ(cap, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}));
  // The last block READ(10) can name is inside the disk.
  Bytes b(512, 0x31);
  // LBA 4294967295 is well inside 6442450944 sectors, so the write and read-back must succeed.
  EXPECT_EQ(d.Write10(0xFFFFFFFF, 1, b.data(), 512).status, 0);
  Bytes back(512);
  EXPECT_EQ(d.Read10(0xFFFFFFFF, 1, back.data(), 512).status, 0);
  EXPECT_EQ(back, b);
}

// The library has no one to ask: every question (repair a damaged disk,
// allow a denied partition) gets its default button, never the first one,
// so a disk is repaired only where the default is to repair.
TEST_F(ScsiDiskTest, QuestionsTakeTheirDefaultAnswer) {
  // The button texts carry message-id prefixes, and the default index is what must come back.
  static const char *const kYesNo[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", nullptr};
  static const char *const kFour[] = {"a", "b", "c", "d", nullptr};
  struct Case {
    const char *const *buttons;
    int defaultButton;
  } cases[] = {{kYesNo, 1}, {kYesNo, 0}, {kFour, 2}, {kFour, 3}};
  for (const Case &c : cases) {
    // Each call returns its default button, even index 0 and the last of four.
    EXPECT_EQ(Msg_Question(c.buttons, c.defaultButton, "@&!*@*@(msg.test.q)Repair disk %s?", "d"),
              c.defaultButton);
  }
}

// Case 1: a len of 5 leaves room for four characters and the terminator. The remote names are cut
// at '?', dropping the credentials, while a local path is copied whole.
TEST(ScsiLibSanitize, CopiesWithoutCredentials) {
  struct Case {
    const char *src;
    int len;
    const char *want;
  } cases[] = {
      {"abcdefgh", 5, "abcd"},
      {"BLKLST://srv1@host:1?user/pw", 64, "BLKLST://srv1@host:1"},
      {"tazo-nfc://disk@srv1:902?user/secret", 64, "tazo-nfc://disk@srv1:902"},
      {"/local/path.vmdk", 64, "/local/path.vmdk"},
  };
  for (const Case &c : cases) {
    char dst[64];
    EXPECT_STREQ(RvxScsiLib_CpySanitizePath(c.src, c.len, dst), c.want);
  }
  char guard[4] = {'a', 'b', 'c', 'd'};
  // A len of 0 writes nothing, not even a terminator, so the guard bytes around it stay unchanged.
  RvxScsiLib_CpySanitizePath("xyz", 0, guard + 1);
  EXPECT_EQ(std::string(guard, 4), "abcd");  // len 0 writes nothing
}

TEST(ScsiLibMessages, EveryRemoteSchemeIsMasked) {
  const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
  ASSERT_EQ(api->Init(0), 0);
  // Severity 3 gives text starting with "Error : ", and the credentials after '?' must not appear
  // in it.
  RvxScsiLib_MsgPost(3, "open tazo-nfc://disk@srv1:902?user/secret failed", "x");
  std::string text = api->GetLastErrorText();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("Error : ", 0), 0u);
  // An overlong message is cut, not fatal.
  RvxScsiLib_MsgPost(1, std::string(5000, 'm').c_str(), "x");
  // A 5000-character message is cut to 1023 characters.
  EXPECT_EQ(strlen(api->GetLastErrorText()), 1023u);
  api->Exit();
}

}  // namespace

namespace {

// The error text names the disk and the failure: the password of a disk
// name the host handed the library is masked as "********" whatever it
// holds, and the text after it stays; any other name's credentials are
// masked to where the name may end. No password reaches the log.
TEST(ScsiLibMessages, PasswordsAreMaskedAndTheRestIsKept) {
  const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
  ASSERT_EQ(api->Init(1), 0);
  RvxScsiLibHandle *h = nullptr;
  // Handed over (the kind is refused before anything is opened).
  for (const char *name : {"authd://disk1@srv1:902?operator/s3cr3t", "authd://disk2@srv1:902?op/p w'x"}) {
    // Kind 2 is refused with status 3, yet the names are still recorded as handed over. Their
    // passwords are later masked in full, up to where the name ends.
    EXPECT_EQ(api->OpenDevice(name, 2, 0, &h), 3);
  }
  struct Case {
    const char *posted;
    const char *want;
  } cases[] = {
      {"Cannot open authd://disk1@srv1:902?operator/s3cr3t (refused). Failed to configure disk "
       "scsi0:0.",
       "Error : Cannot open authd://disk1@srv1:902?operator/******** (refused). Failed to configure "
       "disk scsi0:0."},
      {"Disk 'authd://disk2@srv1:902?op/p w'x' and authd://disk1@srv1:902?operator/s3cr3t: both "
       "gone.",
       "Error : Disk 'authd://disk2@srv1:902?op/********' and "
       "authd://disk1@srv1:902?operator/********: both gone."},
      {"Cannot open AUTHD://disk1@srv1:902 (refused).",
       "Error : Cannot open AUTHD://disk1@srv1:902 (refused)."},
      {"Cannot open authd://other@srv1:902?user/secret more text",
       "Error : Cannot open authd://other@srv1:902?***"},
      {"Cannot open 'tazo-nfc://other@srv1:902?user/secret' (refused).",
       "Error : Cannot open 'tazo-nfc://other@srv1:902?***' (refused)."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.posted);
    // Log lines are captured while the message is posted, so each line can be checked for password
    // fragments, including the space inside "p w'x".
    rvxtest::LogCapture log(1);
    RvxScsiLib_MsgPost(3, c.posted, "msg.test");
    EXPECT_STREQ(api->GetLastErrorText(), c.want);
    for (const std::string &line : log.Texts()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("p w"), std::string::npos) << line;
    }
  }
  api->Exit();
}

}  // namespace
