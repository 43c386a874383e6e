// Source disk analysis over engine and mount-service doubles: every outcome
// of the failure table with its box, what it leaves in the wizard's
// variables and in cpd.log, the system partition's layout entry when empty
// slots come first, and no mount point left behind on any path.
#include <sys/stat.h>

#include <functional>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/wizard/srcAnalysis.h"
#include "test/support/command.h"

namespace {

using kiv::kReplyNo;
using kiv::kReplyOk;
using kiv::kReplyYes;
using rvxtest::FakeVolume;

// The box texts the analysis is expected to show. The failure table also looks for each one in
// cpd.log, but only up to its first carriage return, so for a text with "\r\n" only its first line
// has to appear there.
constexpr const char *kUninitialized = "This disk appears to be uninitialized and cannot\r\nbe cloned";
constexpr const char *kPureDynamic = "The disk is a pure dynamic disk and cannot be opened.";
constexpr const char *kDynamicQuestion = "The disk appears to be a bootable Windows dynamic";
constexpr const char *kDynamicRefused = "You cannot reconfigure a dynamic disk.";
constexpr const char *kNoActive = "The disk has no active partition, therefore,";
constexpr const char *kNoBootIni = "Could not find the system volume on the disk: \r\nno boot.ini here";
constexpr const char *kNoPosition = "Could not determine the system volume's position.";
constexpr const char *kNonExistent = "to a non-existent system volume.";
constexpr const char *kUnformatted = "an unformatted or inaccessible system volume.";
constexpr const char *kOutOfBounds = "A volume's position is out of bounds (3>2)";
constexpr const char *kNoHiveVersion = "Unable to read OS version from registry";
// The exception box gives the function and engine names, then a line break, then the thrown
// message; "boot.ini unreadable" is the message FakeBootIni throws when fail is set.
constexpr const char *kException = "Exception in ConnectPopulatedDisk from FakeEngine:\r\nboot.ini unreadable";

// boot.ini as the test sets it; checks that the active volume is mounted
// where it is asked to read.
struct FakeBootIni : kiv::NoReconfiguration {
  // pnum is the partition number handed back with sysDir; 0 makes the call fail instead, returning
  // 0 with error as the message and leaving dir untouched.
  int pnum = 1;
  std::string sysDir = "WINDOWS";
  std::string error = "no boot.ini here";
  bool fail = false;
  // Runs with the path the volume is mounted at, before any result is chosen, so a case can change
  // state mid-analysis; the "error while the guest is read" case uses it to break v1.
  std::function<void(const std::string &)> whileMounted;
  // Each activePath is recorded in order; the success test expects exactly one read, at the mount
  // root's "100.1/" folder.
  std::vector<std::string> asked;
  int FindGuestSystemVolume(const std::string &activePath, const std::string &, std::string &dir,
                            std::string &, std::string &errorMsg) override {
    asked.push_back(activePath);
    if (whileMounted) whileMounted(activePath);
    // The throw comes after the path is recorded and the callback has run, so a failing read still
    // shows in asked and must still leave no mount point.
    if (fail) throw rvxtest::FakeError("boot.ini unreadable");
    if (pnum == 0) {
      errorMsg = error;
      return 0;
    }
    dir = sysDir;
    return pnum;
  }
};

// A volume whose layout entry cannot be asked for: an error half-way
// through reading the system volume.
struct BrokenIndexVolume : FakeVolume {
  // Set only through whileMounted, so Index throws on a call made after boot.ini has been read,
  // not before the volume is mounted.
  bool broken = false;
  long Index() override {
    if (broken) throw rvxtest::FakeError("the volume went away");
    return FakeVolume::Index();
  }
};

// Builds one layout row: pnum 0 marks an empty slot with id 0, and any other number a used slot
// with id 7. start and len are in sectors. For example, Entry(1, 63, 20000, 1, true) is the active
// partition starting at sector 63.
engine::KsePartition Entry(int pnum, uint64_t start, uint64_t len, int position, bool active = false) {
  engine::KsePartition p;
  p.SetIsEmpty(pnum == 0);
  p.SetPartitionNumber(pnum);
  p.SetSectStart(start);
  p.SetSectLen(len);
  p.SetPosition(position);
  p.SetIsActive(active);
  p.SetId(pnum == 0 ? 0 : 7);
  return p;
}

// A source disk of two volumes whose layout starts with an empty slot, so
// that boot.ini's partition 1 is layout entry 2; and the guest's files in
// the folder the system volume is mounted at.
class AnalysisTest : public kivtest::KivTest {
 protected:
  AnalysisTest() {
    mountRoot = Dir() + "/mnt";
    mkdir(mountRoot.c_str(), 0700);
    s.sessionDir = Dir() + "/session";
    mkdir(s.sessionDir.c_str(), 0700);
    s.kivTempDir = Dir() + "/kiv";
    mkdir(s.kivTempDir.c_str(), 0700);
    s.mountRoot = mountRoot;

    // Two partitions in both counts and partition 1 active. Failure cases reach their boxes by
    // setting recPartitions to 0, ldmPartitions to 1 or actPartition to 0.
    disk->recPartitions = 2;
    disk->winPartitions = 2;
    disk->actPartition = 1;
    disk->signature = 0x5EC0DE01;
    auto &e = disk->layout.Entries();
    // Rows are an empty slot of 63 sectors, then partition 1 from sector 63 for 20000 sectors,
    // then partition 2 from 20063 (63 + 20000) for 4000. So partition 1 is the second entry, and
    // the success test expects partIndex 2, startSector 63 and sectorCount 20000.
    e = {Entry(0, 0, 63, 0), Entry(1, 63, 20000, 1, true), Entry(2, 20063, 4000, 2)};
    v1->partitionNumber = 1;
    v1->label = "SRCVOL";
    v2->partitionNumber = 2;
    v2->fileSystem = "FAT32";
    v2->label = "DATA";
    disk->volumeSteps = {{v1, v2}};
    // Every MountDisk call on the service double answers this same mounted disk; the success test
    // compares s.srcDisk to it by pointer.
    kelvoy->service->mountAnswer = std::make_shared<rvxtest::FakeMountedDisk>(disk);

    // The folder the system volume is expected to be mounted at. Both boot.ini's read and v1's
    // mount calls must use this exact path, trailing slash included.
    const std::string guest = mountRoot + "/100.1/";
    for (const char *d : {"", "WINDOWS", "WINDOWS/System32", "WINDOWS/System32/config"}) {
      mkdir((guest + d).c_str(), 0700);
    }
    // Files the guest detection reads. Each is written as a small file in dirForFile_ and moved
    // into the guest tree with rename.
    for (const char *f : {"WINDOWS/System32/hal.dll", "WINDOWS/System32/kernel32.dll",
                          "WINDOWS/System32/config/SOFTWARE"}) {
      dirForFile_.Write("x", "x");
      rename(dirForFile_.File("x").c_str(), (guest + f).c_str());
    }
    locator->versionFields[guest + "WINDOWS/System32/hal.dll"]["OriginalFileName"] = "halmacpi.dll";
    // Each hive load writes the current hiveValues beneath key's CurrentVersion path. The map is
    // read at load time, so a case that clears it loads no version, and the table then expects
    // osVersion 0.
    kelvoy->service->onLoad = [this](const std::string &key, const std::string &) {
      for (const auto &[name, value] : hiveValues) {
        plat::RegSetString(plat::RegRoot::LocalMachine, key + "\\Microsoft\\Windows NT\\CurrentVersion", name,
                           value);
      }
    };
    // Unloading deletes the whole key, so values loaded for one analysis never remain for the
    // next.
    kelvoy->service->onUnload = [](const std::string &key) {
      plat::RegDeleteKey(plat::RegRoot::LocalMachine, key);
    };
  }

  // Mirrors the wizard's round trip: take the source record out of s, run ConnectPopulatedDisk
  // with the fake boot.ini and wait window, then store the record back. The store runs whether or
  // not the connect succeeds, so failed cases can check what they leave.
  bool Analyse(const std::string &name = "/dev/hda@srv1:7000", bool readOnly = true) {
    kiv::PopulatedDisk found = kiv::PopulatedDiskOf(s, kiv::AnalysedDisk::Source);
    const bool ok = kiv::ConnectPopulatedDisk(s, bootIni, name, true, readOnly, mountRoot, found,
                                              [this] { return &wait; });
    kiv::StorePopulatedDisk(s, kiv::AnalysedDisk::Source, found);
    return ok;
  }
  // cpd.log is UTF-16 and is converted with iconv before comparing. A failed conversion, such as
  // for a log that was never written, fails the test.
  std::string CpdLog() {
    auto r = rvxtest::RunCommand({"iconv", "-f", "UTF-16", "-t", "UTF-8", s.sessionDir + "/cpd.log"});
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
  }
  // The three objects whose call-security counts are checked: the mount service and both volumes.
  std::vector<engine::ProxyObject *> Proxies() { return {kelvoy->service.get(), v1.get(), v2.get()}; }
  void ExpectNothingMounted() {
    // An empty mountPoint means no mount was left; the volume's label names it on failure.
    for (FakeVolume *v : {static_cast<FakeVolume *>(v1.get()), v2.get()}) EXPECT_EQ(v->mountPoint, "") << v->label;
  }

  kiv::WizardState s;
  std::string mountRoot;
  FakeBootIni bootIni;
  kivtest::FakeWait wait;
  std::shared_ptr<rvxtest::FakeDisk> disk = std::make_shared<rvxtest::FakeDisk>();
  std::shared_ptr<BrokenIndexVolume> v1 = std::make_shared<BrokenIndexVolume>();
  std::shared_ptr<FakeVolume> v2 = std::make_shared<FakeVolume>();
  // Version 5.1, service pack 2 and a multiprocessor type; the success test expects osVersion 5.1,
  // spLevel 2 and the "SMP-Capable" name from these.
  std::map<std::string, std::string> hiveValues{{"CurrentVersion", "5.1"},
                                                {"CSDVersion", "Service Pack 2"},
                                                {"CurrentType", "Multiprocessor Free"}};

 private:
  rvxtest::TempDir dirForFile_;
};

TEST_F(AnalysisTest, GuestFoundAndItsPartitionEntryIsTheVolumes) {
  // A stale value, which the analysis must overwrite with the system entry's 63.
  s.sysPart.startSector = 99;
  ASSERT_TRUE(Analyse());
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(s.srcDisk, kelvoy->service->mountAnswer);
  ASSERT_EQ(s.srcVolumes.size(), 3u);
  EXPECT_EQ(s.srcVolumes[1], v1);
  EXPECT_EQ(s.srcVolumes[2], v2);
  EXPECT_EQ(s.sysVolPos, 1);
  EXPECT_EQ(s.sysDir, "WINDOWS");
  EXPECT_DOUBLE_EQ(s.osVersion, 5.1);
  EXPECT_EQ(s.spLevel, 2);
  EXPECT_EQ(s.osName, "Windows XP SP2 (SMP-Capable)");
  EXPECT_EQ(s.halKind, 4);
  EXPECT_TRUE(s.guestIsMP);
  EXPECT_FALSE(s.sysPart.isDynamic);
  EXPECT_EQ(s.sysPart.diskSignature, 0x5EC0DE01u);
  // boot.ini's partition 1 is the layout's second entry: the first is an
  // empty slot.
  EXPECT_EQ(s.sysPart.partIndex, 2);
  EXPECT_EQ(s.sysPart.startSector, 63u);
  EXPECT_EQ(s.sysPart.sectorCount, 20000u);
  EXPECT_EQ(bootIni.asked, (std::vector<std::string>{mountRoot + "/100.1/"}));
  // v1 is mounted and unmounted twice at the same folder, each removal passing true. An extra
  // mount or a missing removal changes this list.
  EXPECT_EQ(v1->calls, (std::vector<std::string>{"AddMountPoint(" + mountRoot + "/100.1/)",
                                                 "RemoveMountPoint(" + mountRoot + "/100.1/,true)",
                                                 "AddMountPoint(" + mountRoot + "/100.1/)",
                                                 "RemoveMountPoint(" + mountRoot + "/100.1/,true)"}));
  ExpectNothingMounted();
  // Analyse asks for read-only by default, so the mount flags must carry kMountReadOnly.
  EXPECT_EQ(kelvoy->service->lastMountFlags & mount::kMountReadOnly, mount::kMountReadOnly);
  EXPECT_EQ(wait.descriptions.front(), "Mounting disk ...");
  EXPECT_EQ(wait.descriptions.back(), "Detecting primary operating system ...");
  // The wait window goes away once, after both its descriptions.
  EXPECT_EQ(wait.unloads, 1);
  EXPECT_TRUE(s.logsWritten);
  // No box was shown, so the log holds only its section header.
  EXPECT_EQ(CpdLog(), "\r\nCpd:\r\n");
  // A host other than NT 4.0: the mount service and each volume get the
  // call security on both faces.
  for (engine::ProxyObject *o : Proxies()) {
    EXPECT_EQ(o->BlanketCalls(engine::ProxyFace::kDispatch), 1);
    EXPECT_EQ(o->BlanketCalls(engine::ProxyFace::kOwn), 1);
  }
}

// An NT 4.0 host sets no call security on the service or the volumes.
TEST_F(AnalysisTest, Nt4HostSetsNoBlanket) {
  s.hostNotNt4 = false;
  ASSERT_TRUE(Analyse());
  for (engine::ProxyObject *o : Proxies()) {
    EXPECT_EQ(o->BlanketCalls(engine::ProxyFace::kDispatch), 0);
    EXPECT_EQ(o->BlanketCalls(engine::ProxyFace::kOwn), 0);
  }
}

// Every box of the failure table: what the operator sees and answers, the
// outcome, what the variables say, cpd.log, and no mount point left.
TEST_F(AnalysisTest, FailureTable) {
  // set changes the shared start state. boxes lists each expected text with the reply scripted for
  // it, and ok is Analyse's expected result. osVersion, like sysVolPos, is checked only when not
  // negative.
  struct Case {
    const char *name;
    std::function<void()> set;
    std::vector<std::pair<const char *, int>> boxes;
    bool ok;
    long sysVolPos;  // -1: not looked at
    double osVersion;
  };
  const Case cases[] = {
      {"uninitialised", [this] { disk->recPartitions = 0; }, {{kUninitialized, kReplyOk}},
       false, -1, -1},
      {"pure dynamic",
       [this] {
         // Dynamic with no active partition is refused outright; with partition 1 still active,
         // the next two cases get the bootable question instead.
         disk->ldmPartitions = 1;
         disk->actPartition = 0;
       },
       {{kPureDynamic, kReplyOk}}, false, -1, -1},
      {"bootable dynamic, declined", [this] { disk->ldmPartitions = 1; },
       {{kDynamicQuestion, kReplyNo}}, false, -1, -1},
      {"bootable dynamic, accepted", [this] { disk->ldmPartitions = 1; },
       {{kDynamicQuestion, kReplyYes}}, true, 1, 5.1},
      {"no active partition", [this] { disk->actPartition = 0; }, {{kNoActive, kReplyOk}}, true,
       0, 0},
      {"no boot.ini", [this] { bootIni.pnum = 0; }, {{kNoBootIni, kReplyOk}}, true, 0, 0},
      {"unknown partition", [this] { bootIni.pnum = 4; }, {{kNoPosition, kReplyOk}}, true, 0, 0},
      {"partition number beyond the disk's",
       [this] {
         // Partition 5 is set in the volume, the layout's third entry and boot.ini, past the
         // disk's two partitions. This yields the non-existent-volume box, with sysVolPos left at
         // 0.
         v2->partitionNumber = 5;
         disk->layout.Entries()[2].SetPartitionNumber(5);
         bootIni.pnum = 5;
       },
       {{kNonExistent, kReplyOk}}, true, 0, 0},
      {"unformatted system volume",
       [this] {
         // boot.ini names partition 2, whose file system is RAW.
         bootIni.pnum = 2;
         v2->fileSystem = "RAW";
       },
       {{kUnformatted, kReplyOk}}, true, 0, 0},
      {"guest hive unreadable", [this] { hiveValues.clear(); }, {{kNoHiveVersion, kReplyOk}},
       true, 1, 0},
      {"position out of bounds", [this] { disk->layout.Entries()[2].SetPosition(3); },
       {{kOutOfBounds, kReplyOk}}, false, -1, -1},
      {"mount service refuses",
       [this] { kelvoy->service->mountError = "MountDisk: invalid disk name"; },
       {{"MountDisk: invalid disk name", kReplyOk}}, false, -1, -1},
      {"error while boot.ini is read", [this] { bootIni.fail = true; },
       {{kException, kReplyOk}}, false, -1, -1},
      {"error while the guest is read",
       [this] {
         // Breaks v1 while it is mounted for boot.ini, so its next Index call throws and the
         // analysis ends with the exception box.
         bootIni.whileMounted = [this](const std::string &) { v1->broken = true; };
       },
       {{"Exception in ConnectPopulatedDisk from FakeEngine:\r\nthe volume went away", kReplyOk}}, false, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from the same start.
    disk->recPartitions = 2;
    disk->ldmPartitions = 0;
    disk->actPartition = 1;
    disk->layout.Entries() = {Entry(0, 0, 63, 0), Entry(1, 63, 20000, 1, true), Entry(2, 20063, 4000, 2)};
    v1->broken = false;
    v2->partitionNumber = 2;
    v2->fileSystem = "FAT32";
    // A fresh FakeBootIni resets pnum, fail, whileMounted and asked together.
    bootIni = FakeBootIni();
    hiveValues = {{"CurrentVersion", "5.1"}, {"CSDVersion", "Service Pack 2"}, {"CurrentType", "Multiprocessor Free"}};
    kelvoy->service->mountError.clear();
    wait = kivtest::FakeWait();
    s.srcDisk.reset();
    // Sentinels: a checked sysVolPos or osVersion must have been written by this run to match.
    s.sysVolPos = -7;
    s.osVersion = -7;
    // Removing cpd.log makes each case's log its own, and the later read also shows the analysis
    // wrote it on every path.
    unlink((s.sessionDir + "/cpd.log").c_str());
    c.set();
    // ui.boxes keeps earlier cases' boxes, so seen lets only this case's new ones be counted.
    for (const auto &[text, reply] : c.boxes) ui.Expect(text, reply);
    const size_t seen = ui.boxes.size();

    EXPECT_EQ(Analyse(), c.ok);
    EXPECT_TRUE(ui.Done());
    EXPECT_EQ(ui.boxes.size() - seen, c.boxes.size());
    EXPECT_EQ(s.srcDisk != nullptr, c.ok) << "the disk is handed out only on success";
    if (c.sysVolPos >= 0) {
      EXPECT_EQ(s.sysVolPos, c.sysVolPos);
    }
    if (c.osVersion >= 0) {
      EXPECT_DOUBLE_EQ(s.osVersion, c.osVersion);
    }
    ExpectNothingMounted();
    EXPECT_GE(wait.unloads, 1) << "the wait window is gone";
    // The boxes the analysis showed itself are in cpd.log with the reply;
    // the mount service's own is not.
    const std::string log = CpdLog();
    // rfind at position 0 checks that the log begins with the header.
    EXPECT_EQ(log.rfind("\r\nCpd:\r\n", 0), 0u) << log;
    // The mount service's own box is shown but not logged by the analysis, so its text is not
    // searched for.
    if (c.name != std::string("mount service refuses")) {
      for (const auto &[text, reply] : c.boxes) {
        std::string first(text);
        // For example, only "This disk appears to be uninitialized and cannot" is searched for
        // kUninitialized.
        first = first.substr(0, first.find('\r'));
        EXPECT_NE(log.find(first), std::string::npos) << log;
        // Each logged box is followed by its reply as " (Reply=n)" and CRLF.
        EXPECT_NE(log.find(" (Reply=" + std::to_string(reply) + ")\r\n"), std::string::npos) << log;
      }
    }
  }
}

TEST_F(AnalysisTest, PageTwoLeaveNamesTheDiskAndLogsEveryAnalysis) {
  // Two disks, picked by rows 1 and 2. Rows 0, 3 and -1 are refused below without mounting
  // anything.
  s.srcDisks = {{0, 4096, "/dev/hda", "fooDisk"}, {1, 8192, "/dev/sdb", ""}};
  // Back checks nothing; no row chosen stays.
  EXPECT_TRUE(kiv::FromSrcDisks(s, bootIni, kiv::DIR_BACK, 0, "", "", true, {}));
  for (long row : {0L, 3L, -1L}) {
    ui.Expect("Please select a disk");
    EXPECT_FALSE(kiv::FromSrcDisks(s, bootIni, kiv::DIR_NEXT, row, "srv1", "7000", true, {}));
  }
  EXPECT_TRUE(kelvoy->service->calls.empty());

  // The port as the connection used it; read-only on this host.
  ASSERT_TRUE(kiv::FromSrcDisks(s, bootIni, kiv::DIR_NEXT, 2, "10.0.0.7", "07000", true, {}));
  EXPECT_EQ(kelvoy->service->calls.front(), "MountDisk(/dev/sdb@10.0.0.7:7000)");
  EXPECT_EQ(kelvoy->service->lastMountFlags & mount::kMountReadOnly, mount::kMountReadOnly);
  EXPECT_EQ(s.partIndex, 2);

  // Going back and choosing again adds a second section; a host or port
  // that could change the name opens nothing.
  ASSERT_TRUE(kiv::FromSrcDisks(s, bootIni, kiv::DIR_NEXT, 1, "srv1", "7000", true, {}));
  // A second analysis appends a new section header rather than replacing the log.
  EXPECT_EQ(CpdLog(), "\r\nCpd:\r\n\r\nCpd:\r\n");
  kelvoy->service->calls.clear();
  // Each pair would change the opened name or is not a plain host and port: '@' adds a host, "1e3"
  // is not digits, a space splits the host, and 70000 is over 65535.
  for (const auto &[host, port] : std::vector<std::pair<const char *, const char *>>{
           {"srv1@srv2", "7000"}, {"srv1", "1e3"}, {"srv 1", "7000"}, {"srv1", "70000"}}) {
    ui.Expect("Unable to connect. Make sure the network parameters are correct.");
    EXPECT_FALSE(kiv::FromSrcDisks(s, bootIni, kiv::DIR_NEXT, 1, host, port, true, {})) << host << port;
  }
  // A stored device name that already carries a host and port is refused in the same way, before
  // anything is mounted.
  s.srcDisks[0].deviceName = "/dev/hda@srv2:7000";
  ui.Expect("Unable to connect.");
  EXPECT_FALSE(kiv::FromSrcDisks(s, bootIni, kiv::DIR_NEXT, 1, "srv1", "7000", true, {}));
  EXPECT_TRUE(kelvoy->service->calls.empty());
}

// A dynamic disk: the question only when it is mounted read-only, which an
// NT 4.0 host or the unchecked test option does not do.
TEST_F(AnalysisTest, DynamicDiskReadOnlyOrRefused) {
  s.srcDisks = {{0, 4096, "/dev/hda", "fooDisk"}};
  disk->ldmPartitions = 1;
  // Read-only happens only when the host is not NT 4.0 and the option is checked. Then the
  // question is asked and Yes accepts; otherwise the refusal box appears and the page stays.
  struct Case {
    bool hostNotNt4, checked;
    const char *box;
    bool ok;
  } cases[] = {{true, true, kDynamicQuestion, true}, {false, true, kDynamicRefused, false},
               {true, false, kDynamicRefused, false}};
  for (const Case &c : cases) {
    s.hostNotNt4 = c.hostNotNt4;
    ui.Expect(c.box, kReplyYes);
    EXPECT_EQ(kiv::FromSrcDisks(s, bootIni, kiv::DIR_NEXT, 1, "srv1", "7000", c.checked, {}), c.ok)
        << c.hostNotNt4 << c.checked;
    // The flags hold kMountReadOnly only in the first case; isDynamic is set in every case.
    EXPECT_EQ(kelvoy->service->lastMountFlags & mount::kMountReadOnly,
              c.hostNotNt4 && c.checked ? static_cast<long>(mount::kMountReadOnly) : 0L);
    EXPECT_TRUE(s.sysPart.isDynamic);
  }
}

}  // namespace
