// Disk modes and redo logs behind the front door: what reaches the base
// disk, what is kept, merged or deleted, and what is refused.
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/config/config.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "test/support/diskfixture.h"
#include "lib/rvxscsilib/scsiAdapter.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/msgrecord.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::ScsiLibDevice;
using Bytes = std::vector<uint8_t>;

class DiskRedoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = RvxScsiLib_GetInterface();
    ASSERT_EQ(api_->Init(1), 0);
    base_ = rvxtest::MakeFlatDisk(dir_, "b", {256});
    redo_ = base_.descriptor + ".REDO";
  }
  void TearDown() override { api_->Exit(); }


  int Open(uint8_t flags, RvxScsiLibHandle **h) {
    return api_->OpenDevice(base_.descriptor.c_str(), 0, flags, h);
  }
  // One session: open, write pattern at lba, close.
  void Session(uint8_t flags, uint32_t lba, uint8_t pattern) {
    RvxScsiLibHandle *h = nullptr;
    ASSERT_EQ(Open(flags, &h), 0) << api_->GetLastErrorText();
    Bytes b(512, pattern);
    ASSERT_EQ(ScsiLibDevice(api_, h).Write10(lba, 1, b.data(), 512).status, 0);
    ASSERT_EQ(api_->CloseDevice(&h), 0) << api_->GetLastErrorText();
  }
  uint8_t ReadFirstByte(uint8_t flags, uint32_t lba) {
    RvxScsiLibHandle *h = nullptr;
    EXPECT_EQ(Open(flags, &h), 0) << api_->GetLastErrorText();
    if (h == nullptr) return 0;
    Bytes b(512);
    ScsiLibDevice(api_, h).Read10(lba, 1, b.data(), 512);
    api_->CloseDevice(&h);
    return b[0];
  }
  std::string Extent() { return rvxtest::TempDir::Read(base_.extents[0]); }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::TempDir dir_;
  rvxtest::FlatDisk base_;
  std::string redo_;
  const RvxScsiLibInterface *api_ = nullptr;
};

TEST_F(DiskRedoTest, NonpersistentWritesNeverReachTheBase) {
  const std::string before = Extent();
  RvxScsiLibHandle *h = nullptr;
  ASSERT_EQ(Open(RVXSCSILIB_OPEN_NONPERSISTENT, &h), 0) << api_->GetLastErrorText();
  ScsiLibDevice d(api_, h);
  Bytes b(512, 0x42), back(512);
  ASSERT_EQ(d.Write10(5, 1, b.data(), 512).status, 0);
  ASSERT_EQ(d.Read10(5, 1, back.data(), 512).status, 0);
  EXPECT_EQ(back, b);
  ASSERT_EQ(api_->CloseDevice(&h), 0);
  EXPECT_TRUE(Extent() == before);
  EXPECT_FALSE(File_Exists(redo_.c_str()));
}

TEST_F(DiskRedoTest, ReadOnlyRemoteFlagKeepsWritesInTheRedoLog) {
  // The flag protects the base; an undoable disk still takes writes.
  const std::string before = Extent();
  Session(RVXSCSILIB_OPEN_UNDOABLE | RVXSCSILIB_OPEN_READONLY_NBD, 7, 0x33);
  EXPECT_TRUE(Extent() == before);
  EXPECT_EQ(ReadFirstByte(RVXSCSILIB_OPEN_UNDOABLE, 7), 0x33);
}

TEST_F(DiskRedoTest, UndoableKeepsAppendsDiscardsAndCommits) {
  const std::string before = Extent();
  Session(RVXSCSILIB_OPEN_UNDOABLE, 3, 0x55);
  EXPECT_TRUE(File_Exists(redo_.c_str()));
  EXPECT_TRUE(Extent() == before);
  // Kept, and appended to at the next open.
  EXPECT_EQ(ReadFirstByte(RVXSCSILIB_OPEN_UNDOABLE, 3), 0x55);
  EXPECT_TRUE(Extent() == before);

  Config_AddLine("disk.undoAction=discard", true);
  EXPECT_NE(ReadFirstByte(RVXSCSILIB_OPEN_UNDOABLE, 3), 0x55);
  EXPECT_TRUE(Extent() == before);

  Config_AddLine("disk.undoAction=keep", true);
  Session(RVXSCSILIB_OPEN_UNDOABLE, 4, 0x66);
  Config_AddLine("disk.undoAction=commit", true);
  RvxScsiLibHandle *h = nullptr;
  ASSERT_EQ(Open(RVXSCSILIB_OPEN_UNDOABLE, &h), 0) << api_->GetLastErrorText();
  ASSERT_EQ(api_->CloseDevice(&h), 0) << api_->GetLastErrorText();
  EXPECT_EQ(static_cast<uint8_t>(Extent()[4 * 512]), 0x66);
  EXPECT_FALSE(File_Exists(redo_.c_str()));
}

TEST_F(DiskRedoTest, PersistentOpenWithItsOwnRedoLogFailsAndTouchesNothing) {
  Session(RVXSCSILIB_OPEN_UNDOABLE, 9, 0x77);
  const std::string redoBefore = rvxtest::TempDir::Read(redo_);
  const std::string before = Extent();
  RvxScsiLibHandle *h = nullptr;
  EXPECT_EQ(Open(0, &h), 5);
  EXPECT_NE(std::string(api_->GetLastErrorText()).find("b.vmdk.REDO"), std::string::npos)
      << api_->GetLastErrorText();
  EXPECT_TRUE(Extent() == before);
  EXPECT_TRUE(rvxtest::TempDir::Read(redo_) == redoBefore);
  // Nonpersistent leaves it alone too.
  EXPECT_EQ(ReadFirstByte(RVXSCSILIB_OPEN_NONPERSISTENT, 9), rvxtest::SectorPattern(9)[0]);
  EXPECT_TRUE(rvxtest::TempDir::Read(redo_) == redoBefore);
  EXPECT_TRUE(Extent() == before);
}

TEST_F(DiskRedoTest, ForeignRedoLogIsNeverTakenOrMerged) {
  // "b.vmdk.REDO" that is a child of another disk.
  rvxtest::FlatDisk other = rvxtest::MakeFlatDisk(dir_, "o", {256}, 7);
  {
    DiskLibHandle *parent = nullptr;
    ASSERT_EQ(DiskLib_ErrCode(DiskLib_Open(other.descriptor.c_str(), 0, nullptr, &parent)), 0u);
    DiskLibCreateParams p{};
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.grainSize = 128;
    p.fileName = redo_.c_str();
    ASSERT_EQ(DiskLib_ErrCode(DiskLib_CreateChild(parent, &p)), 0u);
    DiskLib_Close(parent);
  }
  const std::string redoBefore = rvxtest::TempDir::Read(redo_);
  const std::string before = Extent();
  Config_AddLine("disk.undoAction=commit", true);
  // Persistent: the stray file is not this disk's, so the disk opens.
  Session(0, 1, 0x12);
  EXPECT_TRUE(rvxtest::TempDir::Read(redo_) == redoBefore);
  // Undoable: it would have to be this disk's log; the open fails naming it.
  RvxScsiLibHandle *h = nullptr;
  EXPECT_EQ(Open(RVXSCSILIB_OPEN_UNDOABLE, &h), 5);
  EXPECT_NE(std::string(api_->GetLastErrorText()).find("REDO"), std::string::npos);
  EXPECT_TRUE(rvxtest::TempDir::Read(redo_) == redoBefore);
  EXPECT_TRUE(Extent().substr(1024) == before.substr(1024));  // sector 1 was the session's
}

TEST_F(DiskRedoTest, StaleTemporaryLogsGoAndNothingElse) {
  std::string logs = dir_.File("logs");
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  rvxtest::FlatDisk guarded = rvxtest::MakeFlatDisk(dir_, "logs/keep", {16});
  dir_.Write("logs/keep.vmdk.lck", "");  // a lock nobody holds
  std::string stale = dir_.Write("logs/old.vmdk.TMPREDO_abcdef", "stale");
  struct utimbuf old{time(nullptr) - 3600, time(nullptr) - 3600};
  utime(stale.c_str(), &old);
  Config_AddLine(("redoLogDir=" + logs).c_str(), true);
  RvxScsiLibHandle *h = nullptr;
  ASSERT_EQ(Open(RVXSCSILIB_OPEN_NONPERSISTENT, &h), 0) << api_->GetLastErrorText();
  api_->CloseDevice(&h);
  EXPECT_FALSE(File_Exists(stale.c_str()));
  EXPECT_TRUE(File_Exists(guarded.descriptor.c_str()));
  EXPECT_TRUE(File_Exists(guarded.extents[0].c_str()));
  Config_AddLine("redoLogDir=", true);
}

TEST_F(DiskRedoTest, RemoteRedoLogNameCarriesNoCredentials) {
  char *name = strdup("authd://disk1@srv1:902?operator/s3cr3tPassw0rd");
  char redo[kDiskRedoPathSize];
  DiskMode mode = DISK_MODE_UNDOABLE;
  ASSERT_TRUE(Disk_HandleUndoAction(&name, redo, sizeof redo, &mode, false, false));
  std::string r(redo);
  EXPECT_EQ(r.find("s3cr3t"), std::string::npos) << r;
  EXPECT_EQ(r.find("operator"), std::string::npos) << r;
  EXPECT_LT(strlen(strrchr(redo, '/') + 1), 255u);
  // Another password names another... no: the same disk, the same log.
  char *again = strdup("authd://disk1@srv1:902?operator/other");
  char redo2[kDiskRedoPathSize];
  ASSERT_TRUE(Disk_HandleUndoAction(&again, redo2, sizeof redo2, &mode, false, false));
  EXPECT_STREQ(redo, redo2);
  free(name);
  free(again);
}

TEST_F(DiskRedoTest, CloseReportsAFailedFlush) {
  RvxScsiLibHandle *h = nullptr;
  ASSERT_EQ(Open(0, &h), 0);
  Bytes b(512, 1);
  ASSERT_EQ(ScsiLibDevice(api_, h).Write10(0, 1, b.data(), 512).status, 0);
  rvxtest::FaultyIO io;
  io.FailAll(plat::IoOp::kSync, EIO);
  EXPECT_EQ(api_->CloseDevice(&h), SCSILIB_CLOSE_FAILED);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(std::string(api_->GetLastErrorText()).find("Error : "), std::string::npos);
}

// Before a checkpoint each disk says whether it can be in one: only a disk
// whose writes are thrown away (or kept by an undo point) can; persistent
// and undoable ones say why not. Suspending only needs to find the disk.
TEST_F(DiskRedoTest, CheckpointCheckByDiskMode) {
  struct Case {
    uint8_t flags;
    int state;
    bool suspend;
    bool ok;
    const char *id;  // the message appended when not
  } cases[] = {
      {0, 1, false, false, "msg.disk.persistent.notcheckpointable"},
      {RVXSCSILIB_OPEN_UNDOABLE, 1, false, false, "msg.disk.undoable.notcheckpointable"},
      {RVXSCSILIB_OPEN_NONPERSISTENT, 1, false, true, nullptr},
      {0, 0, false, true, nullptr},  // no checkpoint under way
      {0, 1, true, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " state " << c.state);
    RvxScsiLibHandle *h = nullptr;
    ASSERT_EQ(Open(c.flags, &h), 0) << api_->GetLastErrorText();
    DiskFrontEnd *record = ScsiDeviceList_Head();
    ASSERT_NE(record, nullptr);
    rvxtest::MsgRecorder msgs;
    DiskCheckpointContext ctx{c.state, c.suspend};
    EXPECT_EQ(record->snapshotCheck(&ctx, record), c.ok);
    if (c.id != nullptr) {
      EXPECT_TRUE(msgs.PendingHas(c.id)) << msgs.Pending();
    }
    // The check never changes what the close will do with the redo log.
    ASSERT_EQ(api_->CloseDevice(&h), 0) << api_->GetLastErrorText();
  }
  DiskFrontEnd unopened{};
  snprintf(unopened.displayName, sizeof unopened.displayName, "scsi9:0");
  rvxtest::MsgRecorder msgs;
  DiskCheckpointContext ctx{1, false};
  EXPECT_FALSE(Disk_CheckpointMessages(&ctx, &unopened));
  EXPECT_TRUE(msgs.PendingHas("msg.disk.sync.Failed")) << msgs.Pending();
}

}  // namespace

namespace {

// "disk.undoAction" picks a button by place (commit, discard, keep), and
// only when that button does what the value says ("keep" also where Append
// stands); any other list falls back, logged, to its first button.
TEST(DiskUndoAction, ValuePicksTheButtonThatDoesIt) {
  static const char *const kUndoableOpen[] = {
      "@&!*@*@(button.disk.commit)Commit", "@&!*@*@(button.disk.discard)Discard",
      "@&!*@*@(button.disk.append)Append", "@&!*@*@(button.disk.cancel)Cancel", nullptr};
  static constexpr RedoAction kUndoableOpenActions[] = {REDO_COMMIT, REDO_DISCARD, REDO_APPEND,
                                                        REDO_CANCEL};
  static const char *const kTwo[] = {"@&!*@*@(button.disk.commit)Commit",
                                     "@&!*@*@(button.disk.discard)Discard", nullptr};
  static constexpr RedoAction kTwoActions[] = {REDO_COMMIT, REDO_DISCARD};
  static const char *const kCancelThird[] = {
      "@&!*@*@(button.disk.commit)Commit", "@&!*@*@(button.disk.discard)Discard",
      "@&!*@*@(button.disk.cancel)Cancel", nullptr};
  static constexpr RedoAction kCancelThirdActions[] = {REDO_COMMIT, REDO_DISCARD, REDO_CANCEL};
  const RedoButtons undoableOpen{kUndoableOpen, kUndoableOpenActions, 4, 2};
  const RedoButtons two{kTwo, kTwoActions, 2, 0};
  const RedoButtons cancelThird{kCancelThird, kCancelThirdActions, 3, 0};
  struct Case {
    const RedoButtons *buttons;
    const char *action;
    int button;
    bool matched;
  } cases[] = {
      {&undoableOpen, "commit", 0, true}, {&undoableOpen, "DISCARD", 1, true},
      {&undoableOpen, "keep", 2, true},   {&two, "keep", 0, false},
      {&cancelThird, "keep", 0, false},   {&two, "discard", 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    rvxtest::LogCapture log;
    EXPECT_EQ(Disk_UndoActionButton(*c.buttons, c.action, "/d/disk.vmdk"), c.button);
    EXPECT_EQ(log.Contains(std::string("DISK: No matching option for '") + c.action +
                           "' with disk '/d/disk.vmdk!'"),
              !c.matched);
    EXPECT_EQ(log.Contains(std::string("DISK: Using '") + c.action +
                           "' for undoable disk '/d/disk.vmdk'."),
              c.matched);
  }
}

}  // namespace

// A value that is none of the three is logged and the question decides,
// by its answer's number: the default of an undoable open is Append.
TEST_F(DiskRedoTest, BadUndoActionAsksAndTheAnswerNumberActs) {
  Session(RVXSCSILIB_OPEN_UNDOABLE, 3, 0x55);
  Config_AddLine("disk.undoAction=later", true);
  rvxtest::LogCapture log;
  EXPECT_EQ(ReadFirstByte(RVXSCSILIB_OPEN_UNDOABLE, 3), 0x55);
  EXPECT_TRUE(log.Contains("DISK: Bad undo-action 'later'"));
  EXPECT_TRUE(File_Exists(redo_.c_str()));
  Config_AddLine("disk.undoAction=keep", true);
}
