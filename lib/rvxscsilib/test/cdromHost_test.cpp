// The CD-ROM over a host drive, opened through the front door by a drive
// name and driven against a scripted drive: what the guest sees of the
// drive's disc, TOC and Q channel, medium changes, audio, the tray and its
// lock, the volume lock on reads, and pass-through of raw commands with
// the drive's status and sense.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/config.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/user/hostinfo.h"
#include "test/support/fakeOpticalDrive.h"
#include "test/support/logcapture.h"
#include "test/support/testHooks.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"

namespace {

using rvxtest::ScsiLibDevice;
using Bytes = std::vector<uint8_t>;

class CdromHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = RvxScsiLib_GetInterface();
    ASSERT_EQ(api_->Init(1), 0);
    drive_.InsertDataDisc(100);
  }
  void TearDown() override {
    for (RvxScsiLibHandle *&h : open_) {
      if (h) api_->CloseDevice(&h);
    }
    api_->Exit();
  }
  ScsiLibDevice Open(const std::string &name, int *status = nullptr) {
    RvxScsiLibHandle *h = nullptr;
    int s = api_->OpenDevice(name.c_str(), RVXSCSILIB_KIND_CDROM, 0, &h);
    if (status) *status = s;
    else EXPECT_EQ(s, 0) << api_->GetLastErrorText();
    open_.push_back(h);
    return ScsiLibDevice(api_, h);
  }

  rvxtest::ScsiSense Fail(const ScsiLibDevice &d, const Bytes &cdb, uint32_t bufLen = 4096) {
    Bytes buf(bufLen);
    EXPECT_EQ(d.Exec(cdb, buf).status, 2);
    return d.Sense();
  }
  std::string Disc(size_t offset, size_t length) {
    return drive_.state().data.substr(offset, length);
  }
  bool Logged(const std::string &what) {
    for (const std::string &l : drive_.Log()) {
      if (l == what) return true;
    }
    return false;
  }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::FakeOpticalDrive drive_{{{"E:", "/dev/sr5"}, {"F:", "/dev/sg5"}}};
  const RvxScsiLibInterface *api_ = nullptr;
  std::vector<RvxScsiLibHandle *> open_;
};

Bytes Read10(uint32_t lba, uint16_t n) { return ScsiLibDevice::Rw10(0x28, lba, n); }

TEST_F(CdromHostTest, DriveNamesReachTheDrive) {
  for (const char *name : {"auto detect", "E:", "e:\\", "/dev/sr5"}) {
    SCOPED_TRACE(name);
    ScsiLibDevice d = Open(name);
    uint8_t st = 0xFF;
    // The drive's own capacity, not a made-up one.
    EXPECT_EQ(d.Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &st), (Bytes{0, 0, 0, 99, 0, 0, 8, 0}));
    Bytes back = d.Run(Read10(7, 3), 3 * 2048, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), Disc(7 * 2048, 3 * 2048));
    rvxtest::ScsiSense s = Fail(d, Read10(99, 2));
    EXPECT_EQ(s.key, 5);
    EXPECT_EQ(s.asc, 0x21);
  }
  int status = -1;
  Open("Q:", &status);
  EXPECT_EQ(status, 5);
  EXPECT_NE(std::string(api_->GetLastErrorText()).find("is not a CD-ROM device"),
            std::string::npos) << api_->GetLastErrorText();
}

TEST_F(CdromHostTest, MediumChangeIsReportedOnceThenReady) {
  ScsiLibDevice d = Open("E:");
  uint8_t st = 0xFF;
  drive_.state().generation = 3;
  rvxtest::ScsiSense s = Fail(d, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(s.key, 6);
  EXPECT_EQ(s.asc, 0x28);
  d.Run({0, 0, 0, 0, 0, 0}, 0, &st);
  EXPECT_EQ(st, 0);
  drive_.state().generation = 4;
  EXPECT_EQ(Fail(d, Read10(0, 1)).key, 6);
  d.Run(Read10(0, 1), 2048, &st);
  EXPECT_EQ(st, 0);
  drive_.state().medium = false;
  s = Fail(d, Read10(0, 1));
  EXPECT_EQ(s.key, 2);
  EXPECT_EQ(s.asc, 0x3A);
}

TEST_F(CdromHostTest, TocAndQChannelFromTheDrive) {
  // Two tracks, and an entry with a track number no disc has.
  auto &t = drive_.state().toc;
  t.lastTrack = 2;
  t.entries = {{0x14, 1, 0, 2, 0}, {0x10, 2, 0, 3, 0}, {0x14, 200, 9, 9, 9}, {0x14, 0xAA, 0, 4, 0}};
  drive_.state().q = {0x15, 0x14, 1, 1, {0, 2, 0}, {0, 0, 0}};
  ScsiLibDevice d = Open("E:");
  uint8_t st = 0xFF;
  EXPECT_EQ(d.Run({0x43, 0, 0, 0, 0, 0, 0, 3, 0x24, 0}, 804, &st),
            (Bytes{0, 26, 1, 2, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x10, 2, 0, 0, 0, 0, 75, 0, 0x14,
                   0xAA, 0, 0, 0, 0, 150}));
  EXPECT_EQ(d.Run({0x43, 2, 0, 0, 0, 0, 2, 3, 0x24, 0}, 804, &st),
            (Bytes{0, 18, 1, 2, 0, 0x10, 2, 0, 0, 0, 3, 0, 0, 0x14, 0xAA, 0, 0, 0, 4, 0}));
  EXPECT_EQ(d.Run({0x43, 0, 0, 0, 0, 0, 0xAA, 3, 0x24, 0}, 804, &st),
            (Bytes{0, 10, 1, 2, 0, 0x14, 0xAA, 0, 0, 0, 0, 150}));
  EXPECT_EQ(d.Run({0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}, 804, &st), (Bytes{0, 26, 1, 2}));
  // Current position at 00:02:00 is block 0.
  Bytes sub = d.Run({0x42, 0, 0x40, 1, 0, 0, 0, 0, 16, 0}, 16, &st);
  EXPECT_EQ(sub, (Bytes{0, 0x15, 0, 12, 1, 0x14, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CdromHostTest, AudioTrayAndDoorReachTheDrive) {
  ScsiLibDevice d = Open("E:");
  uint8_t st = 0xFF;
  d.Run({0x45, 0, 0, 0, 0, 0, 0, 0, 75, 0}, 0, &st);  // PLAY AUDIO(10) block 0, 75 blocks
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Logged("play 0:2:0-0:3:0"));
  d.Run({0x1E, 0, 0, 0, 1, 0}, 0, &st);
  EXPECT_TRUE(drive_.state().doorLocked);
  rvxtest::ScsiSense s = Fail(d, {0x1B, 0, 0, 0, 2, 0});
  EXPECT_EQ(s.key, 2);
  EXPECT_EQ(s.asc, 0x53);
  EXPECT_FALSE(Logged("eject"));
  d.Run({0x1E, 0, 0, 0, 0, 0}, 0, &st);
  EXPECT_FALSE(drive_.state().doorLocked);
  d.Run({0x1B, 0, 0, 0, 2, 0}, 0, &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Logged("eject"));
}

// A volume that stays locked by someone else: a bounded number of tries,
// then the question's default (Ignore All), and the read goes on.
TEST_F(CdromHostTest, VolumeLockFailuresAreBounded) {
  Config_AddLine("cdrom.lockCDOnReads=TRUE", true);
  drive_.state().lockVolumeFailures = 1000;
  ScsiLibDevice d = Open("E:");
  uint8_t st = 0xFF;
  Bytes back = d.Run(Read10(1, 1), 2048, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(std::string(back.begin(), back.end()), Disc(2048, 2048));
  EXPECT_EQ(drive_.state().lockVolumeFailures, 1000 - 5);
  // Ignored from now on.
  d.Run(Read10(2, 1), 2048, &st);
  EXPECT_EQ(drive_.state().lockVolumeFailures, 1000 - 5);
}

TEST_F(CdromHostTest, PassThroughChunksAndSense) {
  ScsiLibDevice d = Open("/dev/sg5");
  uint8_t st = 0xFF;
  // 64 blocks at a 64 KiB limit: two commands of 32 blocks.
  Bytes back = d.Run(Read10(4, 64), 64 * 2048, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(back.size(), 64u * 2048);
  ASSERT_EQ(drive_.state().commands.size(), 2u);
  const auto &c0 = drive_.state().commands[0], &c1 = drive_.state().commands[1];
  EXPECT_EQ(c0.cdb[5], 4);
  EXPECT_EQ(c0.cdb[8], 32);
  EXPECT_EQ(c1.cdb[5], 36);
  EXPECT_EQ(c1.cdb[8], 32);
  EXPECT_EQ(c0.length, 32u * 2048);
  EXPECT_EQ(std::string(back.begin(), back.end()), Disc(4 * 2048, 64 * 2048));

  struct Case {
    const char *what;
    std::function<void(plat::OpticalSgRequest *)> answer;
    uint8_t key, asc;
    size_t commands;  // sent to the drive
  } cases[] = {
      {"sense on the first chunk stops the packet",
       [](plat::OpticalSgRequest *r) {
         r->status = 2;
         r->senseLen = 32;  // more than the 18 bytes kept
         memset(r->sense, 0x77, sizeof r->sense);
         r->sense[0] = 0x70;
         r->sense[2] = 5;
         r->sense[12] = 0x24;
         r->sense[13] = 0;
       },
       5, 0x24, 1},
      {"busy without sense", [](plat::OpticalSgRequest *r) { r->status = 0x08; }, 2, 0x04, 1},
      {"residual above the length",
       [](plat::OpticalSgRequest *r) { r->residual = 0xFFFFFFFF; }, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    drive_.state().commands.clear();
    drive_.state().answer = c.answer;
    Bytes buf(64 * 2048);
    rvxtest::ScsiResult r = d.Exec(Read10(0, 64), buf);
    EXPECT_EQ(drive_.state().commands.size(), c.commands);
    if (c.key == 0) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.ioLen, 0u);  // nothing moved
      continue;
    }
    EXPECT_EQ(r.status, 2);
    rvxtest::ScsiSense s = d.Sense();
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(s.asc, c.asc);
    EXPECT_EQ(s.bytes.size(), 18u);
  }
  drive_.state().answer = nullptr;

  // Firmware download and vendor commands never reach the drive.
  drive_.state().commands.clear();
  for (const Bytes &cdb : {Bytes{0x3B, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                           Bytes{0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                           Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                           ScsiLibDevice::Rw10(0x2A, 0, 1)}) {
    rvxtest::ScsiSense s = Fail(d, cdb);
    EXPECT_EQ(s.key, 5);
    EXPECT_EQ(s.asc, 0x20);
  }
  EXPECT_TRUE(drive_.state().commands.empty());
  // A command without data goes out as one.
  d.Run({0x00, 0, 0, 0, 0, 0}, 4096, &st);
  ASSERT_EQ(drive_.state().commands.size(), 1u);
  EXPECT_EQ(drive_.state().commands[0].direction, plat::OPTICAL_NO_DATA);
  EXPECT_EQ(drive_.state().commands[0].length, 0u);
  EXPECT_EQ(drive_.state().commands[0].cdbLen, 6);
}

TEST_F(CdromHostTest, UnusableTransferLimitFailsThePacket) {
  drive_.state().maxTransfer = 512;
  ScsiLibDevice d = Open("/dev/sg5");
  Bytes buf(2048);
  EXPECT_EQ(d.Exec(Read10(0, 1), buf).status, 2);
  EXPECT_NE(std::string(api_->GetLastErrorText()).find("valid CD-ROM device"), std::string::npos)
      << api_->GetLastErrorText();
  EXPECT_EQ(d.Sense().key, 2);
  EXPECT_TRUE(drive_.state().commands.empty());
}

// The two library-wide pass-through switches: a command the drive refuses
// in the direct form goes once more in the buffered form, unless only the
// direct form is allowed; the buffered form brings the data back whole.
TEST_F(CdromHostTest, PassThroughFormsFollowTheSwitches) {
  struct Case {
    const char *what;
    bool buffered, direct;
    int refusals;
    uint8_t status;
    int failed;
    size_t sent;
  } cases[] = {
      {"direct", false, false, 0, 0, 0, 1},
      {"direct, refused once: sent again buffered", false, false, 1, 0, 1, 1},
      {"direct, refused twice", false, false, 2, 2, 2, 0},
      {"direct only: a refusal is the answer", false, true, 1, 2, 1, 0},
      {"buffered", true, false, 0, 0, 0, 1},
      {"buffered, refused: no other form to try", true, false, 1, 2, 1, 0},
      {"both set: direct only", true, true, 1, 2, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Config_AddLine(c.buffered ? "cdrom.bufferedPassThrough=TRUE" : "cdrom.bufferedPassThrough=FALSE", true);
    Config_AddLine(c.direct ? "cdrom.directPassThrough=TRUE" : "cdrom.directPassThrough=FALSE", true);
    ScsiLibDevice d = Open("/dev/sg5");  // the switches are read at connect
    drive_.state().commands.clear();
    drive_.state().failedSends = 0;
    drive_.state().sendErrors = c.refusals;
    Bytes buf(2 * 2048, 0xEE);
    rvxtest::ScsiResult r = d.Exec(Read10(3, 2), buf);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(drive_.state().failedSends, c.failed);
    EXPECT_EQ(drive_.state().commands.size(), c.sent);
    if (c.status == 0) {
      EXPECT_EQ(std::string(buf.begin(), buf.end()), Disc(3 * 2048, 2 * 2048));
    } else {
      rvxtest::ScsiSense s = d.Sense();
      EXPECT_EQ(s.key, 2);
      EXPECT_EQ(s.asc, 0x04);
    }
  }
  drive_.state().sendErrors = 0;
  Config_AddLine("cdrom.bufferedPassThrough=FALSE", true);
  Config_AddLine("cdrom.directPassThrough=FALSE", true);
}

// A packet other than READ or WRITE that one command cannot carry is
// refused whole, never sent with its data cut; one that fits, or one
// without data whatever its buffer, goes out once.
TEST_F(CdromHostTest, PassThroughRefusesWhatItCannotCarryWhole) {
  ScsiLibDevice d = Open("/dev/sg5");
  struct Case {
    const char *what;
    Bytes cdb;
    uint32_t bufLen;
    uint8_t status;
    size_t sent;
    uint32_t sentLength;
  } cases[] = {
      {"GET CONFIGURATION over the limit", {0x46, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 65536 + 2048,
       2, 0, 0},
      {"GET CONFIGURATION at the limit", {0x46, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 65536, 0, 1,
       65536},
      {"TEST UNIT READY with a large buffer", {0, 0, 0, 0, 0, 0}, 4 * 65536, 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    drive_.state().commands.clear();
    rvxtest::LogCapture log;
    Bytes buf(c.bufLen);
    EXPECT_EQ(d.Exec(c.cdb, buf).status, c.status);
    ASSERT_EQ(drive_.state().commands.size(), c.sent);
    if (c.sent > 0) {
      EXPECT_EQ(drive_.state().commands[0].length, c.sentLength);
    }
    if (c.status == 2) {
      EXPECT_TRUE(log.Contains("Unable to split 0x46"));
      rvxtest::ScsiSense s = d.Sense();
      EXPECT_EQ(s.key, 5);
      EXPECT_EQ(s.asc, 0x24);
    }
  }
}

// The drive's answers to the read-side commands a raw device passes reach
// the caller's buffer, READ FORMAT CAPACITIES and GET PERFORMANCE too.
TEST_F(CdromHostTest, PassThroughAnswersReachTheCaller) {
  ScsiLibDevice d = Open("/dev/sg5");
  drive_.state().answer = [](plat::OpticalSgRequest *r) {
    memset(r->data, 0xAB, r->length);
    r->status = 0;
    r->residual = 0;
  };
  for (const Bytes &cdb : {Bytes{0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0},
                           Bytes{0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
                           Bytes{0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}}) {
    SCOPED_TRACE(int{cdb[0]});
    drive_.state().commands.clear();
    Bytes buf(12, 0);
    rvxtest::ScsiResult r = d.Exec(cdb, buf);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.ioLen, 12u);
    EXPECT_EQ(buf, Bytes(12, 0xAB));
    ASSERT_EQ(drive_.state().commands.size(), 1u);
    EXPECT_EQ(drive_.state().commands[0].direction, plat::OPTICAL_DATA_IN);
  }
  drive_.state().answer = nullptr;
}

uint64_t gNowNs = 0;
bool FakeFrequency(uint64_t *f) {
  *f = 1000000000;
  return true;
}
bool FakeCounter(uint64_t *t) {
  *t = gNowNs;
  return true;
}

// A tray that will not open is told to the user, at most once in five
// seconds however often the guest tries.
TEST_F(CdromHostTest, EjectFailureIsToldAtMostOnceInFiveSeconds) {
  rvxtest::ScopedClock clock({FakeFrequency, FakeCounter});
  Hostinfo_ResetTimerForTest();
  gNowNs = 1000000000;
  drive_.state().ejectError = EBUSY;
  ScsiLibDevice d = Open("E:");
  struct Step {
    uint64_t atMs;
    bool told;
  } steps[] = {{1000, true}, {1500, false}, {5999, false}, {6000, true}, {6001, false}};
  for (const Step &st : steps) {
    SCOPED_TRACE(st.atMs);
    gNowNs = st.atMs * 1000000;
    rvxtest::LogCapture log;
    rvxtest::ScsiSense s = Fail(d, {0x1B, 0, 0, 0, 2, 0});
    EXPECT_EQ(s.key, 4);
    EXPECT_EQ(s.asc, 0xB6);
    EXPECT_TRUE(log.Contains("Winnt_CDROM: IOCTL_CDROM_EJECT_MEDIA failed: "));
    EXPECT_EQ(log.Contains("The CD-ROM drive failed to eject the disc with the error: "), st.told);
  }
  Hostinfo_ResetTimerForTest();
}

void NoteDone(int status, void *data) { *static_cast<int *>(data) = status; }

// TEST UNIT READY carries the drive's audio status in its ASCQ, "no
// current audio status" (0x15) as well.
TEST_F(CdromHostTest, StatusCarriesTheAudioStatus) {
  for (uint8_t audio : {0x11, 0x12, 0x13, 0x15}) {
    SCOPED_TRACE(int{audio});
    drive_.state().q.audioStatus = audio;
    CdromBackendState s;
    ASSERT_TRUE(Host_IoctlInit(&s, "E:", false));
    CdromPacketResult r{};
    int status = 0;
    const uint8_t tur[12] = {};
    s.ops->status(&s, tur, &r, NoteDone, &status);
    EXPECT_EQ(status, 1975);
    EXPECT_EQ(r.key, 0);
    EXPECT_EQ(r.ascq, audio);
    s.ops->close(&s);
  }
}

}  // namespace
