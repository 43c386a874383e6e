// The disk front end's answers to what can go wrong under a disk: damaged
// disks and damaged parents, partitions the user may not touch, disks and
// redo logs on another machine's file system; and its trace of the data.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/disklib/diskLib.h"
#include "lib/config/config.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/user/msg.h"
#include "os/volume.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/msgrecord.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::ScsiLibDevice;
using Bytes = std::vector<uint8_t>;

// Where a legacy sparse file's header keeps its first free sector.
constexpr long kFreeSectorByte = 28;

class DiskFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = RvxScsiLib_GetInterface();
    ASSERT_EQ(api_->Init(1), 0);
  }
  void TearDown() override {
    for (RvxScsiLibHandle *&h : open_) {
      if (h != nullptr) api_->CloseDevice(&h);
    }
    api_->Exit();
  }
  int Open(const std::string &path, uint8_t flags, RvxScsiLibHandle **h) {
    int s = api_->OpenDevice(path.c_str(), 0, flags, h);
    open_.push_back(*h);
    return s;
  }
  // A legacy sparse disk of 2048 sectors with sector 5 written (a kind the
  // library checks at every open), or a child of parent.
  std::string MakeSparse(const std::string &name, const std::string &parent = "") {
    std::string path = dir_.File(name);
    DiskLibCreateParams p{};
    p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
    p.adapterType = 2;
    p.grainSize = 128;
    p.capacity = 2048;
    p.fileName = path.c_str();
    DiskLibHandle *h = nullptr;
    if (parent.empty()) {
      EXPECT_EQ(DiskLib_ErrCode(DiskLib_Create(&p, nullptr, nullptr)), 0u);
      EXPECT_EQ(DiskLib_ErrCode(DiskLib_Open(path.c_str(), 0, nullptr, &h)), 0u);
      Bytes b(512, 0x5A);
      IOVector v;
      IOVEntry e;
      IOV_InitSingle(&v, &e, 5, 1, 512, b.data(), false);
      EXPECT_EQ(DiskLib_ErrCode(DiskLib_ReadWriteV(h, &v, nullptr, nullptr)), 0u);
    } else {
      EXPECT_EQ(DiskLib_ErrCode(DiskLib_Open(parent.c_str(), 0, nullptr, &h)), 0u);
      EXPECT_EQ(DiskLib_ErrCode(DiskLib_CreateChild(h, &p)), 0u);
    }
    DiskLib_Close(h);
    return path;
  }
  // Seven sectors behind the last grain that the header counts as used: a
  // repairable hole.
  void Damage(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint8_t le[4] = {};
    ASSERT_EQ(fseek(f, kFreeSectorByte, SEEK_SET), 0);
    ASSERT_EQ(fread(le, 1, 4, f), 4u);
    const uint32_t free = le[0] | (le[1] << 8) | (le[2] << 16) | (uint32_t{le[3]} << 24);
    const uint32_t moved = free + kHole;
    for (int i = 0; i < 4; ++i) le[i] = static_cast<uint8_t>(moved >> (8 * i));
    ASSERT_EQ(fseek(f, kFreeSectorByte, SEEK_SET), 0);
    ASSERT_EQ(fwrite(le, 1, 4, f), 4u);
    fclose(f);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(moved) * 512), 0);
  }
  static constexpr uint32_t kHole = 7;
  static off_t Size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::TempDir dir_;
  const RvxScsiLibInterface *api_ = nullptr;
  std::vector<RvxScsiLibHandle *> open_;
};

// A damaged disk is repaired (the question's default) and opens; a repair
// that fails leaves the open failing; a damaged parent is never repaired
// through its child.
TEST_F(DiskFrontEndTest, DamagedDisksAndDamagedParents) {
  struct Case {
    const char *what;
    bool damageParent;
    bool failRepair;
    int status;
    const char *text;  // posted when the open fails
  } cases[] = {
      {"damaged disk", false, false, 0, nullptr},
      {"repair that fails", false, true, 5, "Disk library failed"},
      {"damaged parent", true, false, 5, "A parent disk of "},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = MakeSparse("b" + std::to_string(n) + ".dsk");
    const std::string child =
        MakeSparse("c" + std::to_string(n++) + ".dsk", c.damageParent ? base : "");
    const std::string damaged = c.damageParent ? base : child;
    const off_t clean = Size(damaged);
    Damage(damaged);
    rvxtest::FaultyIO io;
    if (c.failRepair) io.FailAll(plat::IoOp::kTruncate, EIO);
    rvxtest::LogCapture log;  // every posted message is logged
    RvxScsiLibHandle *h = nullptr;
    EXPECT_EQ(Open(c.damageParent ? child : damaged, 0, &h), c.status);
    if (c.status == 0) {
      EXPECT_EQ(Size(damaged), clean);  // mended
      Bytes b(512);
      ASSERT_EQ(ScsiLibDevice(api_, h).Read10(5, 1, b.data(), 512).status, 0);
      EXPECT_EQ(b, Bytes(512, 0x5A));
      continue;
    }
    EXPECT_TRUE(log.Contains(c.text)) << api_->GetLastErrorText();
    EXPECT_EQ(Size(damaged), clean + kHole * 512);  // not mended
  }
}

// Scripted answers to the questions of the calling thread, and the
// identifiers and texts of the questions asked.
struct Asked {
  std::string id, text;
};
std::vector<int> gScript;
std::vector<Asked> gAsked;
int ScriptedQuestion(int defaultButton, const char *const *, const char *text, const char *id) {
  gAsked.push_back({id != nullptr ? id : "", text != nullptr ? text : ""});
  if (gScript.empty()) return defaultButton;
  int answer = gScript.front();
  gScript.erase(gScript.begin());
  return answer;
}

// A read of a partition without access asks whether to override; a
// refusal is confirmed before the guest sees the error, and No asks again.
TEST_F(DiskFrontEndTest, AccessQuestionsAndTheirConfirmation) {
  rvxtest::WriteFlatExtentFile(dir_, "p-a.vmdk", 64);
  rvxtest::WriteFlatExtentFile(dir_, "p-b.vmdk", 64, 64);
  rvxtest::DescriptorText t;
  t.CreateType("custom").Extent("RW", 64, "FLAT", "\"p-a.vmdk\" 0").Extent("NOACCESS", 64, "FLAT",
                                                                          "\"p-b.vmdk\" 0");
  const std::string path = dir_.Write("p.vmdk", t.Text());
  MsgCallbacks saved;
  Msg_GetCallbacks(&saved);
  MsgCallbacks cb = saved;
  cb.question = ScriptedQuestion;
  Msg_SetCallbacks(&cb);

  constexpr int kAllow = 0, kDeny = 2, kDenyAll = 3, kNo = 1;
  struct Case {
    const char *what;
    std::vector<int> script;
    uint8_t status;  // of the read
    std::vector<std::string> asked;
    uint8_t secondStatus;  // of the same read again, with the defaults
    size_t secondAsked;
  } cases[] = {
      {"defaults: refused and confirmed", {}, 2,
       {"msg.disk.permission.read", "msg.disk.deny.access"}, 2, 2},
      {"No to the confirmation asks again", {kDeny, kNo, kAllow}, 0,
       {"msg.disk.permission.read", "msg.disk.deny.access", "msg.disk.permission.read"}, 2, 2},
      {"Deny all is remembered", {kDenyAll}, 2,
       {"msg.disk.permission.read", "msg.disk.deny.access"}, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RvxScsiLibHandle *h = nullptr;
    ASSERT_EQ(Open(path, 0, &h), 0) << api_->GetLastErrorText();
    ScsiLibDevice d(api_, h);
    gScript = c.script;
    gAsked.clear();
    Bytes b(512);
    ASSERT_EQ(d.Read10(70, 1, b.data(), 512).status, c.status);
    std::vector<std::string> ids;
    for (const Asked &a : gAsked) ids.push_back(a.id);
    EXPECT_EQ(ids, c.asked);
    if (c.status == 0) {
      EXPECT_EQ(std::string(b.begin(), b.end()), rvxtest::SectorPattern(70));
    } else {
      EXPECT_EQ(d.Sense().key, 3);
    }
    // Allowing once leaves no override behind.
    EXPECT_FALSE(DiskLib_AllowNoAccessExtents());
    gAsked.clear();
    EXPECT_EQ(d.Read10(70, 1, b.data(), 512).status, c.secondStatus);
    EXPECT_EQ(gAsked.size(), c.secondAsked);
    api_->CloseDevice(&open_.back());
  }
  // The texts are whole, with the buttons named.
  gAsked.clear();
  RvxScsiLibHandle *h = nullptr;
  ASSERT_EQ(Open(path, 0, &h), 0);
  Bytes b(512, 1);
  ScsiLibDevice(api_, h).Read10(70, 1, b.data(), 512);
  ScsiLibDevice(api_, h).Write10(70, 1, b.data(), 512);
  ASSERT_EQ(gAsked.size(), 4u);
  EXPECT_NE(gAsked[0].text.find("Select Allow to override access rights for this read.\nSelect "
                                "Allow all to override"),
            std::string::npos) << gAsked[0].text;
  EXPECT_NE(gAsked[0].text.find("Select Deny all to refuse this and subsequent reads to all disk "
                                "partitions which do not have read access"),
            std::string::npos) << gAsked[0].text;
  EXPECT_EQ(gAsked[1].text.rfind("Selecting Deny or Deny all will return a fatal disk error", 0),
            0u) << gAsked[1].text;
  EXPECT_NE(gAsked[2].text.find("subsequent writes to all safe raw disk partitions which do not "
                                "have write access during this run of the virtual machine.\n"),
            std::string::npos) << gAsked[2].text;
  Msg_SetCallbacks(&saved);
}

// The test's folder on a volume of the given type, by a mount table of its
// own.
void MountAs(const rvxtest::TempDir &dir, const std::string &fsType) {
  struct stat st{};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  static std::string table;
  table = dir.Write("mountinfo", "1 0 8:1 / / rw - ext4 /dev/root rw\n2 1 " + dev + " / " +
                                     dir.path() + " rw - " + fsType + " srv1:/share rw\n");
  plat::SetMountTableForTest(table.c_str());
}

// A disk (persistent) or its redo log (other modes) on another machine's
// file system gets its hint; the library hides hints, so the open goes on.
TEST_F(DiskFrontEndTest, RemoteStorageHints) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "r", {256});
  struct Case {
    const char *fsType;
    uint8_t flags;
    const char *hint;  // nullptr: none
  } cases[] = {
      {"nfs4", 0, "msg.nfsmounted.persistent"},
      {"cifs", RVXSCSILIB_OPEN_UNDOABLE, "msg.nfsmounted.undoable"},
      {"ext4", 0, nullptr},
      {"ext4", RVXSCSILIB_OPEN_UNDOABLE, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fsType) + " flags " + std::to_string(c.flags));
    MountAs(dir_, c.fsType);
    rvxtest::LogCapture log;
    RvxScsiLibHandle *h = nullptr;
    EXPECT_EQ(Open(disk.descriptor, c.flags, &h), 0) << api_->GetLastErrorText();
    api_->CloseDevice(&open_.back());
    plat::SetMountTableForTest(nullptr);
    if (c.hint != nullptr) {
      EXPECT_TRUE(log.Contains(std::string("Msg_Hint: ") + c.hint + " (not shown)"));
    } else {
      EXPECT_FALSE(log.Contains("msg.nfsmounted"));
    }
    Config_AddLine("disk.undoAction=discard", true);  // the next open starts clean
    ASSERT_EQ(Open(disk.descriptor, c.flags, &h), 0);
    api_->CloseDevice(&open_.back());
    Config_AddLine("disk.undoAction=keep", true);
  }
}

TEST_F(DiskFrontEndTest, InformationOfADiskByItsName) {
  const std::string sparse = MakeSparse("i.dsk");
  DiskLibInfo *info = nullptr;
  ASSERT_TRUE(DiskGetInfoFileName(sparse.c_str(), &info));
  EXPECT_EQ(info->capacity, 2048u);
  DiskLib_FreeInfo(info);
  rvxtest::LogCapture log;
  info = reinterpret_cast<DiskLibInfo *>(1);
  EXPECT_FALSE(DiskGetInfoFileName(dir_.File("none.vmdk").c_str(), &info));
  EXPECT_EQ(info, nullptr);
  EXPECT_TRUE(log.Contains("DISK: DiskGetInfoFileName: failed to open disk '" +
                           dir_.File("none.vmdk") + "'"));
}

// At level 4 one checksum line; at level 5 a checksum per sector, a count
// line, and every byte, 16 a line, as hex and as text.
TEST(DiskTrace, ChecksumsAndHexDumpByLevel) {
  Bytes data(2048, 0);  // two disk sectors, or one CD-ROM sector
  const char head[] = "ABCDEFGHIJKLMNO";
  memcpy(data.data(), head, 15);
  data[15] = 0x01;
  data[512] = 0x7F;
  struct Case {
    int level;
    bool cdrom;
    size_t lines;
  } cases[] = {{4, false, 1}, {5, false, 1 + 2 + 1 + 64}, {5, true, 1 + 1 + 1 + 128}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " cdrom " << c.cdrom);
    rvxtest::LogCapture log(c.level);
    const uint64_t sectors = c.cdrom ? 1 : 2;
    Disk_TraceIo(sectors, 7, data.data(), c.cdrom, "SCSI Read", "SCSI:");
    std::vector<std::string> texts = log.Texts();
    ASSERT_EQ(texts.size(), c.lines);
    EXPECT_EQ(texts[0].rfind("SCSI: SCSI Read Checksum ", 0), 0u) << texts[0];
    if (c.level < 5) continue;
    const size_t count = 1 + sectors;
    EXPECT_EQ(texts[1].rfind("SCSI: SCSI Read Checksum ", 0), 0u) << texts[1];
    EXPECT_NE(texts[1].find(" Sector 7"), std::string::npos) << texts[1];
    EXPECT_EQ(texts[count], std::string("SCSI: SCSI Read ") + (c.cdrom ? "packet " : "") +
                                std::to_string(sectors) + " Sector(s) from 7");
    EXPECT_EQ(texts[count + 1],
              "SCSI: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 01 ABCDEFGHIJKLMNO.");
    EXPECT_EQ(texts[count + 1 + 32],
              "SCSI: 7f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ................");
  }
}

TEST(DiskCdrom, AnUnknownDeviceTypeNamesTheFourThatWork) {
  const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
  ASSERT_EQ(api->Init(0), 0);
  Config_AddLine("scsi9:0.deviceType=fooType", true);
  DiskFrontEnd record{};
  record.name = strdup("scsi9:0");
  rvxtest::MsgRecorder msgs;
  EXPECT_FALSE(Disk_ConnectCdrom(&record, true));
  EXPECT_NE(msgs.Pending().find("[msg.disk.CDROMDeviceType] The deviceType for CD-ROM device "
                                "scsi9:0 must be 'atapi-cdrom', 'scsi-cdrom', 'cdrom-image', or "
                                "'cdrom-raw'.\n"),
            std::string::npos) << msgs.Pending();
  free(record.name);
  free(record.cdFileName);
  api->Exit();
}

}  // namespace
