// The adapter and the device base driven through their own entry points
// (QueueCommand, PostCommand) with an initiator of the test's: the start
// rules of the ready list, ordered tags and the outstanding maximum, the
// device without target, the LUN check, and scatter-gather lists of any
// shape reaching the hard disk and the CD-ROM.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/config.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/rvxscsilib/scsiAdapter.h"
#include "lib/rvxscsilib/scsiCdrom.h"
#include "lib/rvxscsilib/scsiDevice.h"
#include "lib/rvxscsilib/scsiDisk.h"
#include "lib/user/hostinfo.h"
#include "test/support/diskfixture.h"
#include "test/support/logcapture.h"
#include "test/support/productsandbox.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the initiator was told, in order.
struct Done {
  const ScsiCcb *ccb;
  uint8_t host, scsi;
};

struct TestInitiator {
  ScsiInitiator ops;  // first: the adapter hands it back
  std::vector<Done> done;
};

void Record(ScsiInitiator *ini, ScsiCcb *ccb, uint8_t host, uint8_t scsi) {
  reinterpret_cast<TestInitiator *>(ini)->done.push_back({ccb, host, scsi});
}

constexpr int kAdapter = 41;

// One command block with its CDB, buffer and scatter-gather list.
struct Command {
  Bytes cdb;
  std::vector<ScsiSgEntry> sg;
  ScsiCcb ccb{};
  Command(Bytes c, uint8_t tag = SCSI_TAG_SIMPLE, uint8_t lun = 0) : cdb(std::move(c)) {
    ccb.cdb = cdb.data();
    ccb.cdbLen = static_cast<uint32_t>(cdb.size());
    ccb.tag = tag;
    ccb.lun = lun;
    ccb.xferDir = SCSI_XFER_NONE;
  }
  // The memory as one buffer, described by one entry.
  void Buffer(uint8_t dir, void *data, uint32_t len) {
    ccb.xferDir = dir;
    ccb.data = data;
    ccb.dataLen = len;
    List({{len, reinterpret_cast<uintptr_t>(data)}}, false);
  }
  void List(std::vector<ScsiSgEntry> entries, bool physical) {
    sg = std::move(entries);
    ccb.segListBegin = reinterpret_cast<uintptr_t>(sg.data());
    ccb.segListEnd = reinterpret_cast<uintptr_t>(sg.data() + sg.size());
    ccb.segListIsPhysical = physical ? 1 : 0;
  }
};

Bytes Rw10(uint8_t op, uint32_t lba, uint16_t count) {
  return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
          uint8_t(count >> 8), uint8_t(count), 0};
}

class ScsiAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RvxScsiLib_GetInterface()->Init(1), 0);
    ini_.ops.doneGood = Record;
    ini_.ops.doneStatus = Record;
    disk_ = rvxtest::MakeFlatDisk(dir_, "d", {256});
  }
  void TearDown() override {
    if (dev_ != nullptr) Disk_Close(&ScsiDisk_From(dev_)->frontEnd);
    if (adapter_ != nullptr) ScsiAdapter_Destroy(adapter_);
    RvxScsiLib_GetInterface()->Exit();
  }
  // The adapter with a hard disk (or a CD-ROM over an image) at target 0.
  void Make(bool cdrom = false, const std::string &file = "") {
    const std::string dev = "scsi" + std::to_string(kAdapter) + ":0.";
    Config_AddLine((dev + "present=TRUE").c_str(), true);
    Config_AddLine((dev + "deviceType=" + (cdrom ? "cdrom-image" : "scsi-hardDisk")).c_str(),
                   true);
    Config_AddLine((dev + "mode=persistent").c_str(), true);
    Config_AddLine((dev + "fileName=" + (file.empty() ? disk_.descriptor : file)).c_str(), true);
    adapter_ = ScsiAdapter_Create(ScsiDeviceList_Global(), &ini_.ops, kAdapter);
    dev_ = cdrom ? ScsiCdrom_Create(adapter_, 0) : ScsiDisk_Create(adapter_, 0);
    ASSERT_NE(dev_, nullptr);
    if (cdrom) {
      DiskFrontEnd *fe = &ScsiDisk_From(dev_)->frontEnd;
      ASSERT_TRUE(fe->connect(fe, true));
    }
    ScsiAdapter_AttachTarget(adapter_, 0, dev_);
  }
  void Queue(Command &c, int target = 0) { QueueCommand(adapter_, &c.ccb, target); }
  Bytes Sense() {
    Bytes s(18);
    Command c({0x03, 0, 0, 0, 18, 0});
    c.Buffer(SCSI_XFER_IN, s.data(), 18);
    Queue(c);
    return s;
  }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::TempDir dir_;
  rvxtest::FlatDisk disk_;
  TestInitiator ini_;
  ScsiAdapter *adapter_ = nullptr;
  ScsiDevice *dev_ = nullptr;
};

// Commands that cannot start wait on the ready list, in order, and start
// when a running command completes: before that completion is reported.
TEST_F(ScsiAdapterTest, ReadyListOrderedTagsAndTheOutstandingMaximum) {
  Config_AddLine("scsi.maxAsyncOps=2", true);
  Make();
  Config_AddLine("scsi.maxAsyncOps=12", true);
  EXPECT_EQ(dev_->maxOutstanding, 2);
  // Two commands of the initiator's are running (they complete below).
  Command running1({0, 0, 0, 0, 0, 0}), running2({0, 0, 0, 0, 0, 0});
  dev_->outstanding = 2;
  dev_->dispatched = 2;
  Command simple({0, 0, 0, 0, 0, 0});
  Command ordered({0, 0, 0, 0, 0, 0}, SCSI_TAG_ORDERED);
  Command after({0x12, 0, 0, 0, 36, 0});
  Bytes inq(36);
  after.Buffer(SCSI_XFER_IN, inq.data(), 36);
  Queue(simple);   // the maximum is reached
  Queue(ordered);  // behind it
  Queue(after);    // behind both, though it could start
  EXPECT_TRUE(ini_.done.empty());
  ASSERT_EQ(dev_->readyHead, &simple.ccb);
  ASSERT_EQ(dev_->readyTail, &after.ccb);

  // One completes: the simple command starts (and completes) first; the
  // ordered one still waits for the other running command.
  running1.ccb.startTime = Hostinfo_SystemTimerUS();
  PostCommand(dev_, &running1.ccb, 0);
  ASSERT_EQ(ini_.done.size(), 2u);
  EXPECT_EQ(ini_.done[0].ccb, &simple.ccb);
  EXPECT_EQ(ini_.done[1].ccb, &running1.ccb);
  EXPECT_EQ(dev_->readyHead, &ordered.ccb);

  // The last one completes: the ordered command runs alone, and its own
  // completion starts the rest before it is reported.
  ini_.done.clear();
  running2.ccb.startTime = Hostinfo_SystemTimerUS();
  PostCommand(dev_, &running2.ccb, 0);
  ASSERT_EQ(ini_.done.size(), 3u);
  EXPECT_EQ(ini_.done[0].ccb, &after.ccb);
  EXPECT_EQ(ini_.done[1].ccb, &ordered.ccb);
  EXPECT_EQ(ini_.done[2].ccb, &running2.ccb);
  EXPECT_EQ(after.ccb.dataLen, 0u);  // INQUIRY answered 36 bytes
  EXPECT_EQ(dev_->readyHead, nullptr);
  EXPECT_EQ(dev_->outstanding, 0);
  EXPECT_EQ(dev_->dispatched, 0);
  EXPECT_FALSE(dev_->orderedRunning);
}

// A completion in CHECK CONDITION starts nothing: the initiator reads the
// sense first. The next good completion releases the waiting command.
TEST_F(ScsiAdapterTest, ACheckConditionLeavesTheReadyListWaiting) {
  Make();
  Command running({0, 0, 0, 0, 0, 0});
  dev_->outstanding = dev_->maxOutstanding;
  dev_->dispatched = 1;
  Command waiting({0, 0, 0, 0, 0, 0});
  Queue(waiting);
  ASSERT_EQ(dev_->readyHead, &waiting.ccb);
  ScsiDevice_CheckCondition(dev_, SCSI_SENSE_MEDIUM_ERROR, SCSI_ASC_READ_ERROR, 0);
  running.ccb.startTime = Hostinfo_SystemTimerUS();
  PostCommand(dev_, &running.ccb, 0);
  ASSERT_EQ(ini_.done.size(), 1u);
  EXPECT_EQ(ini_.done[0].scsi, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(dev_->readyHead, &waiting.ccb);
  // The sense was read (as REQUEST SENSE leaves it); another running
  // command completes well and the waiting one starts.
  dev_->checkCondition = false;
  dev_->outstanding = dev_->maxOutstanding;
  dev_->dispatched = 1;
  ini_.done.clear();
  Command second({0, 0, 0, 0, 0, 0});
  second.ccb.startTime = Hostinfo_SystemTimerUS();
  PostCommand(dev_, &second.ccb, 0);
  ASSERT_EQ(ini_.done.size(), 2u);
  EXPECT_EQ(ini_.done[0].ccb, &waiting.ccb);
  EXPECT_EQ(ini_.done[1].ccb, &second.ccb);
  EXPECT_EQ(dev_->readyHead, nullptr);
}

// The LUN check covers every LUN number: only LUN 0 exists; INQUIRY and
// REQUEST SENSE answer for any LUN, other commands get (2, 0x05, 0).
TEST_F(ScsiAdapterTest, EveryLunNumberIsChecked) {
  Make();
  struct Case {
    uint8_t lun;
    bool exists;
  } cases[] = {{0, true}, {1, false}, {3, false}, {15, false}, {16, false}, {32, false},
               {255, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(int{c.lun});
    ini_.done.clear();
    Command tur({0, 0, 0, 0, 0, 0}, SCSI_TAG_SIMPLE, c.lun);
    Queue(tur);
    ASSERT_EQ(ini_.done.size(), 1u);
    EXPECT_EQ(ini_.done[0].scsi, c.exists ? SCSI_STATUS_GOOD : SCSI_STATUS_CHECK_CONDITION);
    if (!c.exists) {
      Bytes s = Sense();
      EXPECT_EQ(s[2] & 0x0F, SCSI_SENSE_NOT_READY);
      EXPECT_EQ(s[12], SCSI_ASC_LUN_NOT_SUPPORTED);
    }
    Bytes inq(36, 0xEE);
    Command q({0x12, 0, 0, 0, 36, 0}, SCSI_TAG_SIMPLE, c.lun);
    q.Buffer(SCSI_XFER_IN, inq.data(), 36);
    ini_.done.clear();
    Queue(q);
    ASSERT_EQ(ini_.done.size(), 1u);
    EXPECT_EQ(ini_.done[0].scsi, SCSI_STATUS_GOOD);
    EXPECT_EQ(inq[0], c.exists ? 0x00 : 0x7F);  // qualifier 3, no device, for a missing LUN
  }
}

// A target without a device: TEST UNIT READY times out once; INQUIRY says
// that nothing is there.
TEST_F(ScsiAdapterTest, ATargetWithoutDevice) {
  Make();
  Command tur({0, 0, 0, 0, 0, 0});
  Queue(tur, 5);
  ASSERT_EQ(ini_.done.size(), 1u);
  EXPECT_EQ(ini_.done[0].host, SCSI_HOST_SELECTION_TIMEOUT);
  EXPECT_EQ(ini_.done[0].scsi, SCSI_STATUS_GOOD);
  Bytes inq(36, 0xEE);
  Command q({0x12, 0, 0, 0, 36, 0});
  q.Buffer(SCSI_XFER_IN, inq.data(), 36);
  ini_.done.clear();
  Queue(q, 5);
  ASSERT_EQ(ini_.done.size(), 1u);
  EXPECT_EQ(inq[0], 0x7F);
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

TEST_F(ScsiAdapterTest, ASlowCommandIsLogged) {
  rvxtest::ScopedClock clock({FakeFrequency, FakeCounter});
  Hostinfo_ResetTimerForTest();
  Make();
  struct Case {
    uint64_t tookMs;
    bool logged;
  } cases[] = {{2500, true}, {1000, false}};
  for (const Case &c : cases) {
    rvxtest::LogCapture log;
    Command cmd({0, 0, 0, 0, 0, 0});
    gNowNs = 10'000'000'000ull;
    cmd.ccb.startTime = Hostinfo_SystemTimerUS();
    gNowNs += c.tookMs * 1'000'000;
    dev_->outstanding = 1;
    dev_->dispatched = 1;
    PostCommand(dev_, &cmd.ccb, 0);
    EXPECT_EQ(log.Contains("SCSI41:0: Command TEST UNIT READY took 2.500 seconds (ok)"),
              c.logged);
  }
  Hostinfo_ResetTimerForTest();
}

// ---------------------------------------------------------- transfers

// Memory layouts as entry lengths: one buffer, even and odd pieces, empty
// entries among them, more memory than the transfer needs.
struct Layout {
  const char *what;
  std::vector<uint32_t> lengths;
};
const Layout kLayouts[] = {
    {"one buffer", {4096}},
    {"sectors", {512, 512, 1024, 2048}},
    {"odd pieces", {1, 511, 3, 1000, 2581}},
    {"empty entries", {0, 2048, 0, 2048, 0}},
    {"more than needed", {3000, 3000}},
};

// Memory for a layout, with a guard byte after each piece.
struct Pieces {
  std::vector<Bytes> mem;
  std::vector<ScsiSgEntry> entries;
  explicit Pieces(const std::vector<uint32_t> &lengths, uint8_t fill) {
    for (uint32_t n : lengths) mem.emplace_back(n + 1, fill);
    for (size_t i = 0; i < lengths.size(); ++i) {
      entries.push_back({lengths[i], reinterpret_cast<uintptr_t>(mem[i].data())});
    }
  }
  Bytes Joined(size_t limit) const {
    Bytes out;
    for (const Bytes &m : mem) out.insert(out.end(), m.begin(), m.end() - 1);
    out.resize(std::min(limit, out.size()));
    return out;
  }
  bool GuardsIntact(uint8_t fill) const {
    for (const Bytes &m : mem) {
      if (m.back() != fill) return false;
    }
    return true;
  }
};

// READ and WRITE of 8 blocks through a list that describes the memory: the
// data lands in the pieces in order, and a write of the pieces reads back
// whole. A list shorter than the transfer is refused before any I/O.
TEST_F(ScsiAdapterTest, ScatterGatherListsOfAnyShapeReachTheDisk) {
  Make();
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.what);
    ini_.done.clear();
    Pieces in(l.lengths, 0xEE);
    Command rd(Rw10(0x28, 16, 8));
    rd.ccb.xferDir = SCSI_XFER_IN;
    rd.List(in.entries, true);
    Queue(rd);
    ASSERT_EQ(ini_.done.size(), 1u);
    ASSERT_EQ(ini_.done[0].scsi, SCSI_STATUS_GOOD);
    std::string expect;
    for (uint64_t s = 16; s < 24; ++s) expect += rvxtest::SectorPattern(s);
    Bytes got = in.Joined(4096);
    EXPECT_EQ(std::string(got.begin(), got.end()), expect);
    EXPECT_TRUE(in.GuardsIntact(0xEE));
    uint32_t total = 0;
    for (uint32_t n : l.lengths) total += n;
    EXPECT_EQ(rd.ccb.dataLen, total - 4096);  // the residual

    Pieces out(l.lengths, 0);
    uint8_t v = 1;
    for (size_t i = 0; i < out.mem.size(); ++i) {
      for (size_t j = 0; j + 1 < out.mem[i].size(); ++j) out.mem[i][j] = v++;
    }
    Command wr(Rw10(0x2A, 100, 8));
    wr.ccb.xferDir = SCSI_XFER_OUT;
    wr.List(out.entries, true);
    ini_.done.clear();
    Queue(wr);
    ASSERT_EQ(ini_.done.size(), 1u);
    ASSERT_EQ(ini_.done[0].scsi, SCSI_STATUS_GOOD);
    Bytes back(4096);
    Command check(Rw10(0x28, 100, 8));
    check.Buffer(SCSI_XFER_IN, back.data(), 4096);
    Queue(check);
    EXPECT_EQ(back, out.Joined(4096));
  }
  // Less memory than the transfer: nothing is read or written.
  Pieces shorter({512, 1000, 511}, 0xEE);
  Command rd(Rw10(0x2A, 0, 4));
  rd.ccb.xferDir = SCSI_XFER_OUT;
  rd.List(shorter.entries, true);
  ini_.done.clear();
  Queue(rd);
  ASSERT_EQ(ini_.done.size(), 1u);
  EXPECT_EQ(ini_.done[0].scsi, SCSI_STATUS_CHECK_CONDITION);
  Bytes s = Sense();
  EXPECT_EQ(s[12], SCSI_ASC_INVALID_FIELD_IN_CDB);
  Bytes first(512);
  Command check(Rw10(0x28, 0, 1));
  check.Buffer(SCSI_XFER_IN, first.data(), 512);
  Queue(check);
  EXPECT_EQ(std::string(first.begin(), first.end()), rvxtest::SectorPattern(0));
}

// Commands the device answers itself get one buffer: the list's single
// entry, or a bounce buffer whose answer goes back into the pieces in
// order, no further than the answer; a command without data never touches
// the caller's memory.
TEST_F(ScsiAdapterTest, OtherCommandsAreBouncedAcrossThePieces) {
  Make();
  Bytes whole(36);
  Command ref({0x12, 0, 0, 0, 36, 0});
  ref.Buffer(SCSI_XFER_IN, whole.data(), 36);
  Queue(ref);
  struct Case {
    const char *what;
    std::vector<uint32_t> lengths;
    uint32_t residual;
  } cases[] = {
      {"one entry", {36}, 0},
      {"odd pieces", {1, 7, 3, 25}, 0},
      {"longer than the answer", {5, 30, 40}, 39},
      {"shorter than the answer", {5, 10}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Pieces p(c.lengths, 0xEE);
    Command inq({0x12, 0, 0, 0, 255, 0});
    inq.ccb.xferDir = SCSI_XFER_IN;
    inq.ccb.data = nullptr;  // the list is the memory
    inq.List(p.entries, false);
    ini_.done.clear();
    Queue(inq);
    ASSERT_EQ(ini_.done.size(), 1u);
    EXPECT_EQ(ini_.done[0].scsi, SCSI_STATUS_GOOD);
    EXPECT_EQ(inq.ccb.dataLen, c.residual);
    uint32_t total = 0;
    for (uint32_t n : c.lengths) total += n;
    const uint32_t moved = total - c.residual;
    Bytes got = p.Joined(total);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + moved), Bytes(whole.begin(), whole.begin() + moved));
    EXPECT_EQ(Bytes(got.begin() + moved, got.end()), Bytes(total - moved, 0xEE));
    EXPECT_TRUE(p.GuardsIntact(0xEE));
    // The list is the caller's again.
    EXPECT_EQ(inq.ccb.segListBegin, reinterpret_cast<uintptr_t>(inq.sg.data()));
  }
  // TEST UNIT READY with memory: untouched, nothing counted as moved.
  Bytes mem(512, 0xEE);
  Command tur({0, 0, 0, 0, 0, 0});
  tur.Buffer(SCSI_XFER_NONE, mem.data(), 512);
  Queue(tur);
  EXPECT_EQ(tur.ccb.dataLen, 512u);
  EXPECT_EQ(mem, Bytes(512, 0xEE));
}

// The CD-ROM reads data sectors through the same lists.
TEST_F(ScsiAdapterTest, ScatterGatherListsReachTheCdrom) {
  std::string iso;
  for (uint32_t s = 0; s < 16; ++s) {
    for (uint32_t i = 0; i < 2048; ++i) iso.push_back(static_cast<char>((s * 7 + i) & 0xFF));
  }
  const std::string path = dir_.Write("disc.iso", iso);
  Make(true, path);
  for (const std::vector<uint32_t> &lengths :
       {std::vector<uint32_t>{4096}, std::vector<uint32_t>{1, 2047, 3, 2045},
        std::vector<uint32_t>{0, 1000, 3096, 100}}) {
    Pieces p(lengths, 0xEE);
    Command rd(Rw10(0x28, 3, 2));
    rd.ccb.xferDir = SCSI_XFER_IN;
    rd.List(p.entries, true);
    ini_.done.clear();
    Queue(rd);
    ASSERT_EQ(ini_.done.size(), 1u);
    ASSERT_EQ(ini_.done[0].scsi, SCSI_STATUS_GOOD);
    Bytes got = p.Joined(4096);
    EXPECT_EQ(std::string(got.begin(), got.end()), iso.substr(3 * 2048, 4096));
    EXPECT_TRUE(p.GuardsIntact(0xEE));
  }
  // A packet the interpreter answers (READ CAPACITY), bounced.
  Pieces cap({3, 5}, 0xEE);
  Command rc({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  rc.ccb.xferDir = SCSI_XFER_IN;
  rc.List(cap.entries, false);
  ini_.done.clear();
  Queue(rc);
  ASSERT_EQ(ini_.done.size(), 1u);
  EXPECT_EQ(cap.Joined(8), (Bytes{0, 0, 0, 15, 0, 0, 8, 0}));
}

}  // namespace
