// Disks, volumes and mount folders over engine doubles.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"

namespace {

using kivtest::KivTest;
using rvxtest::FakeDisk;
using rvxtest::FakeVolume;

// Builds a volume double with only the partition number and file system set, so every other field
// keeps the double's default.
std::shared_ptr<FakeVolume> Volume(long pnum, const std::string &fs = "NTFS") {
  auto v = std::make_shared<FakeVolume>();
  v->partitionNumber = pnum;
  v->fileSystem = fs;
  return v;
}

// Builds a layout entry. LinkVolumeToPartition finds a volume's entry by partition number and
// takes the position from that entry.
engine::KsePartition Entry(int pnum, int position, bool empty = false) {
  engine::KsePartition p;
  p.SetIsEmpty(empty);
  p.SetPartitionNumber(pnum);
  p.SetPosition(position);
  return p;
}

// Each expected size is cylinders times heads times sectors divided by 2048, with a half rounded
// to the even neighbour. For example, 1024*255*63 = 16450560 sectors is 8032.5, which gives 8032.
// Likewise 3072/2048 = 1.5 gives 2, 5120/2048 = 2.5 also gives 2, and 1024/2048 = 0.5 gives 0.
TEST(KivDisks, GeometryToMBRoundsHalvesToEvenIn64Bits) {
  struct Case {
    long c, h, s, extra;
    int64_t mb;
  } cases[] = {
      {1024, 255, 63, 0, 8032},     // 8032.5 -> 8032
      {1025, 255, 63, 0, 8040},     // 8040.3
      {1, 1, 3072, 0, 2},           // 1.5 -> 2
      {1, 1, 5120, 0, 2},           // 2.5 -> 2
      {1, 1, 1024, 0, 0},           // 0.5 -> 0
      {1024, 255, 63, 1, 8040},     // one more cylinder
      {200000, 255, 63, 0, 1568848},  // ~1.5 TiB: past 2^31 sectors
  };
  for (const auto &c : cases) {
    FakeDisk disk;
    disk.cylinders = c.c;
    disk.heads = c.h;
    disk.sectors = c.s;
    // The extra argument counts as added cylinders, so 1024 cylinders plus one extra equals the
    // 1025 case at 8040.3. The last case is 200000*255*63 = 3213000000 sectors, which needs 64-bit
    // arithmetic to come out as 1568847.66 and round to 1568848.
    EXPECT_EQ(kiv::GeometryToMB(disk, c.extra), c.mb) << c.c << "/" << c.h << "/" << c.s;
  }
}

TEST(KivDisks, VolumeHelpers) {
  struct Case {
    const char *fs;
    bool fatOrNtfs;
  } cases[] = {{"NTFS", true}, {"FAT", true}, {"FAT16", true}, {"FAT32", true}, {"xFATy", true},
               {"ntfs", false}, {"fat32", false}, {"RAW", false}, {"(Unknown)", false}, {"", false}};
  // The file system match is a case-sensitive substring test. "xFATy" counts, while "ntfs",
  // "fat32" and an empty name do not.
  for (const auto &c : cases) EXPECT_EQ(kiv::IsFatOrNtfsVolume(*Volume(1, c.fs)), c.fatOrNtfs) << c.fs;

  // A mount path joins the root, the two numbers with a dot between them, and the suffix as given.
  // A negative first number yields an empty path instead of a folder name.
  EXPECT_EQ(kiv::VolumeMountPath("/kiv/mnt", 1, 2, "/"), "/kiv/mnt/1.2/");
  EXPECT_EQ(kiv::VolumeMountPath("/kiv/mnt", 0, 1, ""), "/kiv/mnt/0.1");
  EXPECT_EQ(kiv::VolumeMountPath("/kiv/mnt", -1, 2, "/"), "");

  engine::KseLayout layout;
  // The entries sit in slots 0 to 3, and partition 5 is in slot 2 with position 2.
  layout.Entries() = {Entry(0, 0, true), Entry(1, 1), Entry(5, 2), Entry(2, 3)};
  auto v = Volume(5);
  // The index comes out as 3, one past the entry's slot, and the position is copied from the
  // entry.
  EXPECT_TRUE(kiv::LinkVolumeToPartition(*v, layout));
  EXPECT_EQ(v->index, 3);
  EXPECT_EQ(v->position, 2);
  auto missing = Volume(9);
  missing->index = 7;
  // A partition number that is absent from the layout returns false and leaves the volume's
  // earlier index untouched.
  EXPECT_FALSE(kiv::LinkVolumeToPartition(*missing, layout));
  EXPECT_EQ(missing->index, 7);

  // Slot 0 is null and must be skipped. v carries partition 5 and, from the link above, position
  // 2.
  kiv::VolumeArray volumes = {nullptr, v, Volume(2)};
  // The result is the matching volume's position, not its slot (v sits in slot 1). A partition
  // number that no volume has gives 0.
  EXPECT_EQ(kiv::VolumePositionOfPartition(volumes, 5), 2);
  EXPECT_EQ(kiv::VolumePositionOfPartition(volumes, 3), 0);
}

TEST_F(KivTest, MakeMountRootTakesTheFirstUsableDrive) {
  // Only D: is NTFS; C: is FAT32 on a folder where no mnt can be made.
  std::string c = Dir() + "/c", d = Dir() + "/d";
  mkdir(c.c_str(), 0700);
  mkdir(d.c_str(), 0700);
  auto cv = Volume(1, "FAT32");
  cv->mountPoint = "/proc/";
  auto dv = Volume(1, "NTFS");
  dv->mountPoint = d + "/";
  locator->volumes["C:"] = cv;
  locator->volumes["D:"] = dv;
  std::string root;
  // FAT32 passes the file system check, so C: is passed over only because its folder cannot be
  // created, and D: is taken.
  ASSERT_TRUE(kiv::MakeMountRoot(root));
  EXPECT_EQ(root, d + "/mnt");
  struct stat st;
  // lstat is used instead of stat, so a symlink standing in place of the folder would not report
  // as a directory.
  ASSERT_EQ(lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared: the new folder must be private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Again: the existing folder of ours is taken.
  EXPECT_TRUE(kiv::MakeMountRoot(root));
}

TEST_F(KivTest, MakeMountRootSkipsALinkOrSomeoneElsesFolder) {
  std::string c = Dir() + "/c", d = Dir() + "/d", e = Dir() + "/e", elsewhere = Dir() + "/elsewhere";
  for (const auto &f : {c, d, e, elsewhere}) mkdir(f.c_str(), 0700);
  ASSERT_EQ(symlink(elsewhere.c_str(), (c + "/mnt").c_str()), 0);  // a link: refused
  mkdir((d + "/mnt").c_str(), 0777);                                // open to all: refused
  // mkdir's mode is reduced by the process umask, so chmod is needed to make the folder really
  // open to all.
  chmod((d + "/mnt").c_str(), 0777);
  for (auto [letter, folder] : {std::pair{"C:", c}, {"D:", d}, {"E:", e}}) {
    auto v = Volume(1, "NTFS");
    // These mount points have no trailing slash, unlike those in the previous test, and the root
    // must still come out as e + "/mnt".
    v->mountPoint = folder;
    locator->volumes[letter] = v;
  }
  std::string root;
  ASSERT_TRUE(kiv::MakeMountRoot(root));
  // C: is refused for its link and D: for its open mode, which leaves E:, where a fresh folder is
  // made.
  EXPECT_EQ(root, e + "/mnt");

  locator->volumes.clear();
  // With no volumes there is no candidate at all, so the call fails.
  EXPECT_FALSE(kiv::MakeMountRoot(root));
}

TEST_F(KivTest, KelvoyMountDiskFlagsAndFailures) {
  struct Case {
    bool readOnly, option;
    double host;
    long flags;
  } cases[] = {{false, false, 5.1, 0}, {true, false, 5.1, 0x50}, {true, false, 5.0, 0x40},
               {true, true, 5.2, 0xD0}, {false, true, 4.0, 0x80}};
  for (const auto &c : cases) {
    // The host version feeds the flags. Per the cases, read-only gives 0x40 on 5.0 and 0x50 from
    // 5.1, the option adds 0x80, and neither gives 0.
    kiv::SetHostOSVersion(c.host);
    std::shared_ptr<engine::IKseDisk2> disk;
    // With no mount answer the call yields no disk. Only the flags passed to the service are
    // checked here.
    kelvoy->service->mountAnswer = nullptr;
    kiv::KelvoyMountDisk("/d/a.vmdk", nullptr, true, c.readOnly, c.option, disk);
    EXPECT_EQ(kelvoy->service->lastMountFlags, c.flags);
  }
  // These are the credentials that the connection double recorded; the next test shows where they
  // are read from.
  EXPECT_EQ(kelvoy->lastUser, "qxe");
  EXPECT_EQ(kelvoy->lastPassword, "jov");

  kivtest::FakeWait wait;
  std::shared_ptr<engine::IKseDisk2> disk;
  // A connection failure shows the service's message after the fixed prefix and unloads the wait
  // exactly once.
  kelvoy->connectError = "access denied";
  ui.Expect("Cannot connect to Kelvoy2Service: \r\naccess denied");
  EXPECT_FALSE(kiv::KelvoyMountDisk("/d/a.vmdk", &wait, true, true, false, disk));
  EXPECT_EQ(wait.unloads, 1);
  kelvoy->connectError.clear();
  // A mount failure shows the service's message alone, with no prefix.
  kelvoy->service->mountError = "The disk cannot be opened";
  ui.Expect("The disk cannot be opened");
  EXPECT_FALSE(kiv::KelvoyMountDisk("/d/a.vmdk", &wait, true, true, false, disk));
  // Without a factory no locator can be made, and the prefix is followed by an empty detail.
  kiv::SetKelvoyFactory(nullptr);
  ui.Expect("Cannot create Kelvoy2Locator: \r\n");
  EXPECT_FALSE(kiv::KelvoyMountDisk("/d/a.vmdk", &wait, true, true, false, disk));
}

// The credentials have one home, the mount service's private settings file:
// values left in the wizard's registry settings are not used, and a file
// that others may read is refused without showing what it holds.
TEST_F(KivTest, KelvoyMountDiskCredentialsComeFromTheMountServiceSettings) {
  // These registry values are set so that their being ignored shows: the recorded user must be the
  // file's, not "abc".
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kiv::kSettingsKey, "MountServiceUser", "abc"));
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kiv::kSettingsKey, "MountServicePassword", "xyz"));
  std::string conf = Dir() + "/mount.conf";
  {
    std::ofstream out(conf);
    out << "user=srv1admin\npassword=s3cret-pass\n";
  }
  // ofstream creates the file with a mode that depends on the umask, so chmod makes it owner-only
  // before the first mount.
  chmod(conf.c_str(), 0600);
  std::shared_ptr<engine::IKseDisk2> disk;
  kiv::KelvoyMountDisk("/d/a.vmdk", nullptr, true, true, false, disk);
  EXPECT_EQ(kelvoy->lastUser, "srv1admin");
  EXPECT_EQ(kelvoy->lastPassword, "s3cret-pass");

  // Mode 0644 lets group and others read the file, which must make the connection fail.
  chmod(conf.c_str(), 0644);
  // Clearing the recorded password first means an empty value afterwards proves that no connect
  // was tried with the file's contents.
  kelvoy->lastPassword.clear();
  ui.Expect("Cannot connect to Kelvoy2Service: \r\n"
            "The mount service's settings file must be root's own (or the running user's) and private");
  EXPECT_FALSE(kiv::KelvoyMountDisk("/d/a.vmdk", nullptr, true, true, false, disk));
  EXPECT_TRUE(kelvoy->lastPassword.empty());  // never tried with what it holds
}

// The call security set on an object's two faces: the system's defaults,
// acting as the caller, dynamic cloaking.
void ExpectWizardBlanket(const engine::ProxyObject &object) {
  // Each face must have been set exactly once, so a repeated or skipped call fails the check for
  // that face.
  for (auto face : {engine::ProxyFace::kDispatch, engine::ProxyFace::kOwn}) {
    SCOPED_TRACE(static_cast<int>(face));
    EXPECT_EQ(object.BlanketCalls(face), 1);
    ASSERT_TRUE(object.Blanket(face).has_value());
    const engine::ProxyBlanket &b = *object.Blanket(face);
    // Both services must be -1 with no principal or identity set, and the levels and capability
    // bits must equal these numbers exactly.
    EXPECT_EQ(b.authenticationService, -1);
    EXPECT_EQ(b.authorisationService, -1);
    EXPECT_FALSE(b.principal.has_value());
    EXPECT_EQ(b.authenticationLevel, 0);
    EXPECT_EQ(b.impersonationLevel, 3);
    EXPECT_FALSE(b.identity.has_value());
    EXPECT_EQ(b.capabilities, 0x800);
  }
}

// The service's blanket is set on both faces before the mount; a failure on
// either shows its own box with the code, and the disk is mounted anyway.
TEST_F(KivTest, KelvoyMountDiskSetsTheServiceBlanket) {
  struct Case {
    int32_t dispatchResult, ownResult;
    std::vector<std::string> boxes;
  } cases[] = {
      {0, 0, {}},
      {static_cast<int32_t>(0x80070005), 0, {"CoSetProxyBlanket on IUnknown failed with error code: -2147024891"}},
      {0, static_cast<int32_t>(0x80004002), {"CoSetProxyBlanket failed with error code: -2147467262"}},
      {5, 87,
       {"CoSetProxyBlanket on IUnknown failed with error code: 5", "CoSetProxyBlanket failed with error code: 87"}},
  };
  auto mounted = std::make_shared<rvxtest::FakeMountedDisk>(std::make_shared<FakeDisk>());
  for (const auto &c : cases) {
    // Codes are shown as signed 32-bit decimals. For example, 0x80070005 is 2147942405, and
    // subtracting 2^32 gives -2147024891.
    SCOPED_TRACE(c.boxes.size());
    // A fresh service per case makes the blanket counts and call log start empty, while the
    // mounted disk double is shared by all cases.
    auto service = std::make_shared<rvxtest::FakeMountService>();
    service->mountAnswer = mounted;
    service->SetBlanketResult(engine::ProxyFace::kDispatch, c.dispatchResult);
    service->SetBlanketResult(engine::ProxyFace::kOwn, c.ownResult);
    kelvoy->service = service;
    for (const auto &text : c.boxes) ui.Expect(text);
    // Boxes are cleared after the expectations are set, so only the boxes that this case's mount
    // shows are counted.
    ui.boxes.clear();
    kivtest::FakeWait wait;
    std::shared_ptr<engine::IKseDisk2> disk;
    // Blanket failures do not stop the mount. The call succeeds, returns the shared disk, leaves
    // the wait loaded and makes exactly one service call.
    EXPECT_TRUE(kiv::KelvoyMountDisk("/d/a.vmdk", &wait, true, true, false, disk));
    EXPECT_EQ(disk, mounted);
    EXPECT_EQ(wait.unloads, 0);
    EXPECT_EQ(service->calls, std::vector<std::string>{"MountDisk(/d/a.vmdk)"});
    // There is one box per failing face, the dispatch face's first, each an information box with
    // the same title.
    ASSERT_EQ(ui.boxes.size(), c.boxes.size());
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_EQ(ui.boxes[i].text, c.boxes[i]);
      EXPECT_EQ(ui.boxes[i].style, kiv::kMbInformation);
      EXPECT_EQ(ui.boxes[i].title, "CoSetProxyBlanket Failure");
    }
    for (auto face : {engine::ProxyFace::kDispatch, engine::ProxyFace::kOwn}) {
      EXPECT_EQ(service->BlanketCalls(face), 1);
    }
    // Only when both faces succeeded are all the blanket fields checked.
    if (c.boxes.empty()) ExpectWizardBlanket(*service);
    // A face whose call failed keeps no blanket.
    EXPECT_EQ(service->Blanket(engine::ProxyFace::kDispatch).has_value(), c.dispatchResult == 0);
    EXPECT_EQ(service->Blanket(engine::ProxyFace::kOwn).has_value(), c.ownResult == 0);
  }
}

// On an NT 4.0 host nothing is set, so nothing can fail.
TEST_F(KivTest, KelvoyMountDiskOnNt4SetsNoBlanket) {
  kiv::SetHostOSVersion(4.0);
  kelvoy->service->mountAnswer = std::make_shared<rvxtest::FakeMountedDisk>(std::make_shared<FakeDisk>());
  // Both faces are primed to fail with 5, so any blanket call would show a box.
  kelvoy->service->SetBlanketResult(engine::ProxyFace::kDispatch, 5);
  kelvoy->service->SetBlanketResult(engine::ProxyFace::kOwn, 5);
  std::shared_ptr<engine::IKseDisk2> disk;
  EXPECT_TRUE(kiv::KelvoyMountDisk("/d/a.vmdk", nullptr, false, true, false, disk));
  // Read-only alone gives 0x40 here, the same as on a 5.0 host in the flags test.
  EXPECT_EQ(kelvoy->service->lastMountFlags, 0x40);
  for (auto face : {engine::ProxyFace::kDispatch, engine::ProxyFace::kOwn}) {
    EXPECT_EQ(kelvoy->service->BlanketCalls(face), 0);
    EXPECT_FALSE(kelvoy->service->Blanket(face).has_value());
  }
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(KivTest, SetProxyBlanketOnAVolume) {
  FakeVolume set;
  // A true first argument sets both faces with the same blanket that the mount service gets.
  kiv::SetProxyBlanket(true, &set);
  ExpectWizardBlanket(set);

  FakeVolume nt4;
  // With false, neither face is asked at all.
  kiv::SetProxyBlanket(false, &nt4);
  EXPECT_EQ(nt4.BlanketCalls(engine::ProxyFace::kDispatch), 0);
  EXPECT_EQ(nt4.BlanketCalls(engine::ProxyFace::kOwn), 0);

  // Failures are ignored: both faces are still asked, no box is shown.
  FakeVolume failing;
  // Only the dispatch face fails, yet the own face is still asked and keeps its blanket.
  failing.SetBlanketResult(engine::ProxyFace::kDispatch, 5);
  kiv::SetProxyBlanket(true, &failing);
  EXPECT_EQ(failing.BlanketCalls(engine::ProxyFace::kDispatch), 1);
  EXPECT_FALSE(failing.Blanket(engine::ProxyFace::kDispatch).has_value());
  EXPECT_TRUE(failing.Blanket(engine::ProxyFace::kOwn).has_value());

  // A null object is tolerated: there is no crash and no box.
  kiv::SetProxyBlanket(true, nullptr);
  EXPECT_TRUE(ui.boxes.empty());
}

class DetectVolumesTest : public KivTest {
 protected:
  DetectVolumesTest() {
    // The layout holds partitions 1 and 2, and both partition counts are 2, so two volumes are
    // awaited whatever the host version.
    disk.layout.Entries() = {Entry(1, 1), Entry(2, 2)};
    disk.recPartitions = 2;
    disk.winPartitions = 2;
  }
  // On success, found receives the volume list. Each test sets disk.volumeSteps, the volume lists
  // that the disk answers on successive polls.
  bool Detect() { return kiv::DetectVolumes(&wait, *locator, disk, found); }
  FakeDisk disk;
  kivtest::FakeWait wait;
  std::shared_ptr<engine::IKseVolumeList> found;
};

TEST_F(DetectVolumesTest, VolumesThatAppearAreLinked) {
  auto v1 = Volume(1), v2 = Volume(2);
  // There are three polls, answering none, then one, then both volumes, with a sleep between each
  // pair of polls.
  disk.volumeSteps = {{}, {v1}, {v1, v2}};
  ASSERT_TRUE(Detect());
  EXPECT_EQ(found->Count(), 2);
  // Volume 2 is linked through the layout: its entry sits in slot 1, so its index is 2 and its
  // position is 2.
  EXPECT_EQ(v2->index, 2);
  EXPECT_EQ(v2->position, 2);
  EXPECT_EQ(locator->sleepCalls, 2);
  ASSERT_EQ(wait.descriptions.size(), 3u);
  // The 100 is the double's device number (DevNum = 100 in the disk dump). It is followed by the
  // volumes seen out of those expected and the time left.
  EXPECT_EQ(wait.descriptions[0], "Connecting to volumes on disk (100-0/2) (120 secs left)");
  // The time left drops from 120 to 114 seconds over two sleeps, 3 s per sleep of this double, and
  // one description is written per poll.
  EXPECT_EQ(wait.descriptions[2], "Connecting to volumes on disk (100-2/2) (114 secs left)");
  EXPECT_EQ(wait.unloads, 0);
}

TEST_F(DetectVolumesTest, NoneExpectedNoneThereNeedsNoSleep) {
  disk.recPartitions = disk.winPartitions = 0;
  disk.layout.Entries().clear();
  ASSERT_TRUE(Detect());
  // With nothing expected and nothing present, the first poll already matches, so no sleep
  // happens.
  EXPECT_EQ(locator->sleepCalls, 0);
  EXPECT_EQ(found->Count(), 0);
}

TEST_F(DetectVolumesTest, ExpectedCountByHostVersion) {
  // Before 5.1 the recognised partitions count; later the Windows ones.
  disk.recPartitions = 1;
  disk.winPartitions = 2;
  auto v1 = Volume(1), v2 = Volume(2);
  disk.volumeSteps = {{v1, v2}};
  kiv::SetHostOSVersion(5.0);
  ui.Expect("Timed out waiting for all volumes to appear");
  // At 5.0 one volume is awaited but two appear. A count above the expected one does not match
  // either, so the wait runs out.
  EXPECT_FALSE(Detect());
  kiv::SetHostOSVersion(5.1);
  EXPECT_TRUE(Detect());
}

TEST_F(DetectVolumesTest, TimeOutsAndCancel) {
  struct Case {
    std::vector<std::vector<std::shared_ptr<engine::IKseVolume2>>> steps;
    bool cancel;
    const char *text;
    long sleeps;
  } cases[] = {
      {{{Volume(1)}}, false, "Timed out waiting for all volumes to appear", 40},
      {{{Volume(1), Volume(2), Volume(3)}}, false, "Timed out waiting for all volumes to appear", 40},
      {{{Volume(1)}}, true, "Operation was cancelled by user", 0},
  };
  // The counters and step index are reset in each case, because the fixture's disk, wait and
  // locator live across all cases.
  for (const auto &c : cases) {
    locator->sleepCalls = 0;
    disk.volumeSteps = c.steps;
    disk.volumeCalls = 0;
    wait.cancelled = c.cancel;
    wait.unloads = 0;
    ui.Expect(c.text);
    EXPECT_FALSE(Detect());
    // 40 sleeps at 3 s each fill the 120 s limit, while a cancelled wait ends before any sleep.
    EXPECT_EQ(locator->sleepCalls, c.sleeps) << c.text;
    EXPECT_EQ(wait.unloads, 1);
    // Every failure, whether a timeout or a cancel, unloads the wait once and shows a critical
    // box.
    EXPECT_EQ(ui.boxes.back().style, kiv::kMbCritical);
  }
}

TEST_F(DetectVolumesTest, AShortSleepingEngineStillEnds) {
  disk.volumeSteps = {{Volume(1)}};
  // A sleep that reports 0 ms still counts. 120000 of them reach the 120 s limit, as if each took
  // 1 ms.
  locator->sleepAnswer = [](long) { return 0L; };
  ui.Expect("Timed out waiting for all volumes to appear");
  EXPECT_FALSE(Detect());
  EXPECT_EQ(locator->sleepCalls, 120000);
}

TEST_F(DetectVolumesTest, ErrorsAndUnlinkableVolumes) {
  disk.volumesError = "the service went away";
  // A volume list error is shown in its own words.
  ui.Expect("the service went away");
  EXPECT_FALSE(Detect());
  disk.volumesError.clear();
  disk.volumeSteps = {{Volume(1), Volume(7)}};
  // Volume 7 has no entry in the layout, so linking it fails and the whole detection fails with
  // it.
  ui.Expect("Error in DetectVolumes:\r\nCannot set position or index for volume 7");
  EXPECT_FALSE(Detect());
  // No device to wait for: the volumes at once, no sleeping.
  disk.devNum = -1;
  disk.volumeSteps = {{Volume(2)}};
  EXPECT_TRUE(Detect());
  // Only one of the two expected volumes is present, yet detection succeeds.
  EXPECT_EQ(found->Count(), 1);
}

TEST_F(KivTest, DismountVolumesTriesFiveTimes) {
  auto v = Volume(3, "FAT32");
  v->label = "DATA";
  v->position = 2;
  v->mountPoint = "/kiv/mnt/0.2";
  // The double fails this many dismount attempts before one succeeds, so 5 uses up every try.
  v->dismountFailures = 5;
  ui.Expect("Warning: could not cleanly dismount volume 3\r\nDescription: The volume is in use\r\n "
            "Source: FakeEngine Number: ");
  EXPECT_FALSE(kiv::DismountVolumes(*locator, *v, true));
  EXPECT_EQ(ui.boxes.back().style, kiv::kMbInformation);
  // The warning also carries the volume's file system, label and position.
  EXPECT_NE(ui.boxes.back().text.find("Volume fs: FAT32 Label: DATA Position: 2"), std::string::npos);
  EXPECT_EQ(v->mountPoint, "/kiv/mnt/0.2");  // kept
  // The fake clock shows 5000 ms spent across the five tries.
  EXPECT_EQ(locator->clockMs.load(), 5000);

  v->dismountFailures = 2;
  // Two failures leave a later try to succeed, and success clears the mount point.
  EXPECT_TRUE(kiv::DismountVolumes(*locator, *v, true));
  EXPECT_EQ(v->mountPoint, "");

  v->mountPoint = "/kiv/mnt/0.2";
  // With the last argument false the call returns false, and the final request to the volume is
  // the removal shown below, passing true.
  EXPECT_FALSE(kiv::DismountVolumes(*locator, *v, false));
  EXPECT_EQ(v->calls.back(), "RemoveMountPoint(/kiv/mnt/0.2,true)");
}

}  // namespace
