// The reconfiguration run on a guest tree with a real SYSTEM hive: the new
// hive differs from the old one exactly in the restored keys (read back
// by hivexregedit), the .kiv backup is the first original, every failure
// ends with its text and the original hive in place, drive letters are
// kept where asked, guest links never lead outside the volume, and a run
// killed at any step leaves the old hive or the complete new one.
#include <gtest/gtest.h>
#include <hivex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/reconfig/keyLists.h"
#include "apps/kivapp/reconfig/updateSystemFiles.h"
#include "platform/engine/disks/disks.h"
#include "test/support/command.h"
#include "test/support/guestHives.h"

namespace kiv {
namespace {

// The mount service's hive calls on real hive files, failing where asked.
struct HiveService : mount::IKelvoy2Service {
  // Names the call that Check turns into a FakeError; left empty, no name matches and every call
  // goes on to the engine.
  std::string failOn;  // "LoadHive", "RestoreKey", "UnloadHive"
  std::vector<std::string> calls;
  // Records each call before the possible throw, so calls also lists the refused one, in call
  // order.
  void Check(const std::string &call) {
    calls.push_back(call);
    if (call == failOn) throw rvxtest::FakeError(call + " refused by the test");
  }
  void SaveHive(const std::string &, const std::string &) override { Check("SaveHive"); }
  // Check runs before the engine call, so a refused restore leaves the loaded hive unchanged by
  // this key.
  void RestoreKey(const std::string &key, const std::string &file) override {
    Check("RestoreKey");
    engine::Disks_HiveRestoreKey(key, file);
  }
  void LoadHive(const std::string &key, const std::string &file) override {
    Check("LoadHive");
    engine::Disks_HiveLoad(key, file);
  }
  void UnloadHive(const std::string &key) override {
    // A refused commit still ends the load, as a lost service would.
    if (failOn == "UnloadHive") engine::Disks_HiveUnload(key);
    // With failOn set to UnloadHive the key is already unloaded above and Check throws here, so
    // the engine unloads the key once on either path and "temp" is not left loaded.
    Check("UnloadHive");
    engine::Disks_HiveUnload(key);
  }
  // Hands out no disk; the runs here use only the hive calls.
  std::shared_ptr<mount::IKelvoyMountedDisk> MountDisk(const std::string &, long, long, bool) override {
    return nullptr;
  }
};

// Connect returns the same service object each time, so a test reaches it through
// kelvoyHives->service to set failOn before the run; refuse makes Connect throw instead, which the
// "no mount service" case expects as the connect failure box.
struct HiveLocator : mount::IKelvoy2Locator {
  std::shared_ptr<HiveService> service = std::make_shared<HiveService>();
  bool refuse = false;
  std::shared_ptr<mount::IKelvoy2Service> Connect(const std::string &, const std::string &, long) override {
    if (refuse) throw rvxtest::FakeError("access denied");
    return service;
  }
};

// Drive letters written into the loaded hive as the engine does.
struct LetterLocator : rvxtest::FakeLocator {
  std::vector<std::string> letterCalls;
  // Counts PreserveDriveLetter calls from 1: the call whose number equals this throws. At -1 no
  // count matches, since the size is at least 1 after the push.
  long failAtPartition = -1;
  void PreserveDriveLetter(long major, const std::string &key, uint32_t sig, uint64_t oldStart, uint64_t oldLen,
                           uint64_t newStart, uint64_t newLen) override {
    letterCalls.push_back("PreserveDriveLetter " + std::to_string(oldStart) + "->" + std::to_string(newStart));
    // The call is recorded before the throw, so after a failure at call 1 letterCalls holds
    // exactly one entry, as DriveLetters checks.
    if (static_cast<long>(letterCalls.size()) == failAtPartition) throw rvxtest::FakeError("no such partition");
    engine::Disks_PreserveDriveLetter(major, key, sig, oldStart, oldLen, newStart, newLen);
  }
  void PreserveSystemDriveLetter(long major, const std::string &key, const std::string &letter, uint32_t sig,
                                 uint64_t start, uint64_t len) override {
    letterCalls.push_back("PreserveSystemDriveLetter " + letter);
    engine::Disks_PreserveSystemDriveLetter(major, key, letter, sig, start, len);
  }
};

std::string Data() { return std::string(getenv("RVX_TEST_BINDIR")) + "/apps/kivapp/data/"; }

// ASCII lower case, with the unsigned char cast keeping tolower defined for bytes above 127; hive
// key paths read back are compared in lower case, as the literal path in the first test shows.
std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets a fresh guest tree with a SYSTEM hive under Dir()/mnt/7.1 and a WizardState
// pointing at it. HiveLocator is installed as the mount-service factory, and a lambda that records
// its arguments takes the place of the system-file step.
class UpdateSystemFilesTest : public kivtest::KivTest {
 protected:
  void SetUp() override {
    kelvoyHives = std::make_shared<HiveLocator>();
    SetKelvoyFactory([this] { return kelvoyHives; });
    // Run passes 7 and 1, and the run mounts the volume at mountRoot/7.1/, so the guest tree is
    // built where that mount point lands.
    mount = Dir() + "/mnt/7.1";
    session = Dir() + "/session";
    ASSERT_EQ(system(("mkdir -p '" + mount + "' '" + session + "'").c_str()), 0);
    std::string error;
    ASSERT_TRUE(rvxtest::BuildGuestTree(mount, "WINNT", hiveOptions, &error)) << error;
    hive = mount + "/WINNT/system32/config/system";
    // The byte image before any run, compared against the hive after failed runs.
    original = rvxtest::TempDir::Read(hive);
    // The fake volume sits at index 1 of tgtVolumes with position 1; index 0 is left null.
    volume->position = 1;
    s.tgtVolumes = {nullptr, volume};
    s.mountRoot = Dir() + "/mnt";
    s.sessionDir = session;
    s.installPath = Data();
    s.regDataPath = Data() + "RegReconfigurationData.xml";
    s.osName = "Windows XP";
    s.osVersion = 5.1;
    s.halKind = 2;  // ACPI
    s.productName = "Title";
    // Records root, peeler and extract path, plus "|svga" when asked, as one string; it reports
    // filesFailure as its failure text and succeeds only while that is empty.
    files = [this](bool svga, const std::string &root, const std::string &peeler, const std::string &extract,
                   RunLog *log, std::string &failure, WaitWindow *) {
      filesCalls.push_back(root + "|" + peeler + "|" + extract + (svga ? "|svga" : ""));
      EXPECT_NE(log, nullptr);
      failure = filesFailure;
      return filesFailure.empty();
    };
  }
  // Clears the fault hook so a hook set in one test does not reach the next.
  void TearDown() override { SetHiveSwapFaultHookForTest(nullptr); }

  // sysDir names the system folder under the mount point; the peeler path only flows through to
  // the system-file step, where filesCalls shows it.
  bool Run(const std::string &sysDir = "WINNT") {
    return UpdateSystemFiles(s, options, &wait, letters, 7, 1, sysDir, "/opt/kiv/peeler", files);
  }
  // The log file name is derived from the session folder and OS name, so it can be read after the
  // run ends.
  std::string Log() { return kivtest::ReadRunLog(ReconfigLogName(session, s.osName)); }
  // The texts passed here start with " failed: ", which this joins to the "System Reconfiguration"
  // heading.
  void ExpectFailure(const std::string &text) {
    ui.Expect("System Reconfiguration" + text);
  }
  // EXPECT_TRUE on the comparison keeps gtest from printing two whole binary hives on a mismatch;
  // the "temp" key must also be unloaded after a failure.
  void ExpectOriginalHive() {
    EXPECT_TRUE(rvxtest::TempDir::Read(hive) == original);
    EXPECT_FALSE(engine::Disks_HiveIsLoaded("temp"));
  }

  // Read by BuildGuestTree and BuildGuestSystemHive; tests change fields here and rebuild the hive
  // to vary its contents.
  rvxtest::GuestHiveOptions hiveOptions;
  std::shared_ptr<HiveLocator> kelvoyHives;
  std::shared_ptr<rvxtest::FakeVolume> volume = std::make_shared<rvxtest::FakeVolume>();
  LetterLocator letters;
  kivtest::FakeWait wait;
  WizardState s;
  SysupOptions options;
  ReconfigureSystemFilesFn files;
  std::vector<std::string> filesCalls;
  std::string filesFailure;
  std::string mount, session, hive, original;
};

TEST_F(UpdateSystemFilesTest, NewHiveDiffersExactlyInTheListedKeys) {
  ASSERT_TRUE(rvxtest::HaveProgram("hivexregedit")) << "hivexregedit (libwin-hivex-perl) is needed";
  ASSERT_TRUE(Run());
  KeyList keys;
  // Both lists are gathered for version 5.1; the count pins them, so a changed list shows up here
  // before the per-key comparisons run.
  ScsiKeyList(5.1, true, keys);
  SvgaKeyList(5.1, true, keys);
  ASSERT_EQ(keys.size(), 14u);

  // system.before in the session folder is the hive copy taken at the start of the run; on this
  // first run it equals original, as checked below.
  auto before = rvxtest::HiveSections(session + "/system.before");
  auto after = rvxtest::HiveSections(hive);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  // What each restored key must hold: its key file's export below it.
  std::map<std::string, std::string> expected;
  for (const KeyItem &k : keys) {
    std::string file = k.name;
    // Key names use backslashes, while the key files sit in a folder tree below Data().
    for (char &c : file) c = c == '\\' ? '/' : c;
    std::string prefix = Lower("\\ControlSet001\\" + k.subkey);
    for (auto &[path, values] : rvxtest::HiveSections(Data() + file)) expected[path == "\\" ? prefix : prefix + path] = values;
  }
  // True for a restored key itself or anything below it; appending the backslash before the
  // starts-with test keeps a sibling such as "rvscsi2" from matching "rvscsi".
  const auto restored = [&](const std::string &path) {
    for (const KeyItem &k : keys) {
      std::string prefix = Lower("\\ControlSet001\\" + k.subkey);
      if (path == prefix || path.rfind(prefix + "\\", 0) == 0) return true;
    }
    return false;
  };
  // Each key after the run falls in one case: inside a restored key it must match the key file,
  // otherwise it must match the old hive, and a key in neither may only be an empty parent created
  // on the way to a restored key.
  for (auto &[path, values] : after) {
    if (restored(path)) {
      EXPECT_TRUE(expected.count(path)) << "not in a key file: " << path;
      EXPECT_EQ(values, expected[path]) << path;
    } else if (before.count(path)) {
      EXPECT_EQ(values, before[path]) << path;
    } else {
      // Only the empty keys above a restored key may be new.
      bool above = false;
      // path is above a restored key when that key's full path starts with path plus a backslash,
      // e.g. "\controlset001\services" above "\controlset001\services\rvscsi".
      for (const KeyItem &k : keys) above = above || Lower("\\ControlSet001\\" + k.subkey).rfind(path + "\\", 0) == 0;
      EXPECT_TRUE(above && values.empty()) << "new outside the listed keys: " << path;
    }
  }
  // Outside the restored keys nothing may disappear.
  for (auto &[path, values] : before) {
    if (!restored(path)) {
      EXPECT_TRUE(after.count(path)) << "lost: " << path;
    }
  }
  // Every section of every key file must land in the new hive.
  for (auto &[path, values] : expected) EXPECT_TRUE(after.count(path)) << "missing: " << path;
  EXPECT_EQ(after.count("\\controlset001\\services\\rvscsi\\old"), 0u);  // the old subtree is replaced, not merged

  // The backup and the pre-run copy both hold the hive as built.
  EXPECT_TRUE(rvxtest::TempDir::Read(hive + ".kiv") == original);
  EXPECT_TRUE(rvxtest::TempDir::Read(session + "/system.before") == original);
  ASSERT_EQ(filesCalls.size(), 1u);
  // One call, with the system folder under the mount, the peeler argument, extract.exe from the
  // install path and the svga flag set.
  EXPECT_EQ(filesCalls[0], mount + "/WINNT|/opt/kiv/peeler|" + Data() + "extract.exe|svga");
  EXPECT_EQ(wait.unloads, 1);
  EXPECT_EQ(wait.descriptions, std::vector<std::string>{"Updating registry ..."});
  EXPECT_EQ(wait.captions, std::vector<std::string>{"Kiv System Reconfiguration in progress"});
  EXPECT_FALSE(wait.cancelEnabled) << "the registry update cannot be cancelled";
  EXPECT_TRUE(s.logsWritten);
  // The volume is mounted before anything else touches it and unmounted last, with true as the
  // second argument.
  EXPECT_EQ(volume->calls.front(), "AddMountPoint(" + s.mountRoot + "/7.1/)");
  EXPECT_EQ(volume->calls.back(), "RemoveMountPoint(" + s.mountRoot + "/7.1/,true)");
  std::string log = Log();
  // The log holds the product version header, then the registry section starting with the first
  // key item's line.
  EXPECT_NE(log.find("Product version info : 1.0\r\n\r\n------------ Registry reconfiguration ----------\r\n"
                     "C_RVSCSI:Control\\CriticalDeviceDatabase\\pci#ven_104b&dev_1040 E_RVSCSI:"),
            std::string::npos)
      << log;

  // A second run changes the hive again but keeps the first original.
  std::string firstNew = rvxtest::TempDir::Read(hive);
  // On the second run the backup is not rewritten, while system.before is taken again and now
  // holds the first run's output.
  ASSERT_TRUE(Run());
  EXPECT_TRUE(rvxtest::TempDir::Read(hive + ".kiv") == original);
  EXPECT_TRUE(rvxtest::TempDir::Read(session + "/system.before") == firstNew);
}

TEST_F(UpdateSystemFilesTest, CurrentControlSet) {
  struct Case {
    const char *current;
    const char *changed;  // the control set restored into; "" for a failure
  };
  // An empty value and the string "2" both end in ControlSet001, dword 2 picks ControlSet002, and
  // 0, 1000 and 3 fail at restoring the first key with the original hive kept.
  const Case cases[] = {{"", "ControlSet001"},
                        {"dword:00000002", "ControlSet002"},
                        {"\"2\"", "ControlSet001"},  // not a number: unreadable
                        {"dword:00000000", ""},
                        {"dword:000003e8", ""},
                        {"dword:00000003", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.current);
    hiveOptions.current = c.current;
    std::string error;
    ASSERT_TRUE(rvxtest::BuildGuestSystemHive(hive, hiveOptions, &error)) << error;
    // Removing the backup lets each case start as a first run on its own hive.
    unlink((hive + ".kiv").c_str());
    original = rvxtest::TempDir::Read(hive);
    if (*c.changed == '\0') {
      ExpectFailure(" failed: cannot restore key:\r\ntemp\\ControlSet");
      EXPECT_FALSE(Run());
      ExpectOriginalHive();
      continue;
    }
    ASSERT_TRUE(Run());
    // Opened with flags 0, that is read-only, to find rvscsi under the chosen set and check that
    // it holds an ImagePath value.
    hive_h *h = hivex_open(hive.c_str(), 0);
    ASSERT_NE(h, nullptr);
    hive_node_h set = hivex_node_get_child(h, hivex_root(h), c.changed);
    hive_node_h svc = hivex_node_get_child(h, hivex_node_get_child(h, set, "Services"), "rvscsi");
    EXPECT_NE(hivex_node_get_value(h, svc, "ImagePath"), 0u);
    hivex_close(h);
  }
}

TEST_F(UpdateSystemFilesTest, FailuresLeaveTheOriginalHive) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    std::vector<std::string> boxes;
    std::string sysDir = "WINNT";
  };
  // Only the first 4096 bytes, for the truncated-hive case.
  const std::string truncated = original.substr(0, 4096);
  std::string badSum = original;
  // XOR with 0x55 always changes the byte, so the file differs from the valid hive in this one
  // place.
  badSum[0x1FC] ^= 0x55;
  // Each case arranges one failure; boxes lists the expected message boxes in order, and sysDir
  // the folder passed to Run.
  const Case cases[] = {
      {"no run folder", [&] { s.sessionDir = Dir() + "/none"; }, {"System Reconfiguration failed: unable to initiate logging."}},
      {"missing system folder", [] {},
       {"System Reconfiguration failed: this system directory does not exist: \r\n" + s.mountRoot + "/7.1/WIN2"}, "WIN2"},
      {"system folder ..", [] {},
       {"System Reconfiguration failed: this system directory does not exist: \r\n" + s.mountRoot + "/7.1/.."}, ".."},
      {"rule file missing", [&] { s.regDataPath = Dir() + "/none.xml"; },
       {"could not be found.", "System Reconfiguration failed: error compiling list of registry updates."}},
      {"no hive", [&] { unlink(hive.c_str()); }, {"System Reconfiguration failed: unable to locate system hive."}},
      {"no mount service", [&] { kelvoyHives->refuse = true; },
       {"System Reconfiguration failed: cannot connect to kelvoy service."}},
      {"truncated hive", [&] { FILE *f = fopen(hive.c_str(), "wb"); fwrite(truncated.data(), 1, truncated.size(), f); fclose(f); },
       {"System Reconfiguration failed: cannot load system hive.\r\n("}},
      {"bad checksum", [&] { FILE *f = fopen(hive.c_str(), "wb"); fwrite(badSum.data(), 1, badSum.size(), f); fclose(f); },
       {"System Reconfiguration failed: cannot load system hive.\r\n("}},
      {"missing key file", [&] {
         // A copy of the data folder without E_RVSCSI, so only that key file is missing when the
         // run looks it up.
         std::string install = Dir() + "/install/";
         ASSERT_EQ(system(("rm -rf '" + install + "' && cp -r '" + Data() + "' '" + install + "' && rm '" + install + "E_RVSCSI'").c_str()), 0);
         s.installPath = install;
       },
       {"System Reconfiguration failed: cannot find file:\r\n" + Dir() + "/install/E_RVSCSI"}},
      {"restore refused", [&] { kelvoyHives->service->failOn = "RestoreKey"; },
       {"System Reconfiguration failed: cannot restore key:\r\ntemp\\ControlSet001\\Control\\CriticalDeviceDatabase\\pci#ven_104b&dev_1040\r\n(RestoreKey refused by the test)"}},
      {"commit refused", [&] { kelvoyHives->service->failOn = "UnloadHive"; },
       {"System Reconfiguration failed: cannot save system hive.\r\n(UnloadHive refused"}},
  };
  // The state that earlier arrange calls change is reset first, so each case starts from a whole
  // hive and working paths.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(rvxtest::BuildGuestSystemHive(hive, hiveOptions, &error)) << error;
    original = rvxtest::TempDir::Read(hive);
    s.sessionDir = session;
    s.regDataPath = Data() + "RegReconfigurationData.xml";
    s.installPath = Data();
    kelvoyHives->refuse = false;
    kelvoyHives->service->failOn.clear();
    volume->calls.clear();
    c.arrange();
    // Read again after arrange, since some cases rewrite or delete the hive and the run must leave
    // it as arranged.
    original = rvxtest::TempDir::Read(hive);
    for (const std::string &b : c.boxes) ui.Expect(b);
    EXPECT_FALSE(Run(c.sysDir));
    EXPECT_TRUE(ui.Done());
    // The last box of each failure is shown with the critical style.
    EXPECT_EQ(ui.boxes.back().style, kMbCritical);
    ui.boxes.clear();
    EXPECT_TRUE(rvxtest::TempDir::Read(hive) == original);
    EXPECT_FALSE(engine::Disks_HiveIsLoaded("temp"));
    // No case here reaches the backup step, so no .kiv may appear.
    EXPECT_EQ(access((hive + ".kiv").c_str(), F_OK), -1);
    // filesCalls is never cleared in this loop, so this holds for every case up to the current
    // one.
    EXPECT_TRUE(filesCalls.empty());
    EXPECT_TRUE(s.logsWritten);
    // With no run folder there is no log file to read.
    if (std::string(c.what) != "no run folder") {
      std::string log = Log();
      EXPECT_NE(log.find("System Reconfiguration failed: "), std::string::npos) << log;
    }
    // Every case but "no run folder" mounts the volume and ends by unmounting it with true; that
    // one makes no volume call.
    EXPECT_EQ(volume->calls.empty() ? "" : volume->calls.back(),
              std::string(c.what) == "no run folder" ? "" : "RemoveMountPoint(" + s.mountRoot + "/7.1/,true)");
  }
}

// Little-endian 32-bit write: 0x11223344 written at offset at becomes the bytes 44 33 22 11.
void Put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Reads those four bytes back, highest first, so Get32 after Put32 returns the same value.
uint32_t Get32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
// The first key cell ("nk") named name: the offset of its signature.
size_t KeyCell(const std::string &hive, const std::string &name) {
  // Tries each place name occurs; where the bytes 0x4C before it read "nk", that is taken as the
  // key cell, and places nearer the start than 0x4C are passed over so the subtraction cannot
  // wrap.
  for (size_t at = hive.find(name); at != std::string::npos; at = hive.find(name, at + 1)) {
    if (at >= 0x4C && hive.compare(at - 0x4C, 2, "nk") == 0) return at - 0x4C;
  }
  return std::string::npos;
}

// Hives a guest could hold on purpose: the run ends (either way) without
// hanging or crashing, and the guest's hive is the old one or a whole new one.
TEST_F(UpdateSystemFilesTest, HostileHives) {
  // damage edits the hive bytes before they are written; box holds the expected failure text.
  struct Case {
    const char *what;
    std::function<void(std::string &)> damage;
    const char *box;  // "" when the run succeeds
  };
  const Case cases[] = {
      {"subkeys looping to an ancestor",
       [](std::string &h) {
         // rvscsi\Old lists rvscsi's own subkey list: Old holds Old, and so on.
         size_t rvscsi = KeyCell(h, "rvscsi"), old = KeyCell(h, "Old");
         ASSERT_NE(rvscsi, std::string::npos);
         ASSERT_NE(old, std::string::npos);
         // Old's field at 0x14 is set to 1 and its field at 0x1C gets rvscsi's value; the run must
         // then fail at restoring rvscsi rather than follow the loop.
         Put32(h, old + 0x14, 1);
         Put32(h, old + 0x1C, Get32(h, rvscsi + 0x1C));
       },
       " failed: cannot restore key:\r\ntemp\\ControlSet001\\Services\\rvscsi\r\n("},
      {"100 MB value",
       [](std::string &h) {
         // The first place the value name occurs; the length field is found relative to it.
         size_t at = h.find("LastKnownGood");
         ASSERT_NE(at, std::string::npos);
         Put32(h, at - 0x14 + 4, 100u << 20);  // the value's length field
       },
       ""},
  };
  // Each case rebuilds the hive, writes the damaged bytes over it and records them as original, so
  // a failed run must leave exactly the damaged file.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_TRUE(rvxtest::BuildGuestSystemHive(hive, hiveOptions, &error)) << error;
    unlink((hive + ".kiv").c_str());
    std::string bytes = rvxtest::TempDir::Read(hive);
    c.damage(bytes);
    FILE *f = fopen(hive.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    original = bytes;
    if (*c.box != '\0') ui.Expect(std::string("System Reconfiguration") + c.box);
    // The run succeeds exactly when the case expects no box.
    EXPECT_EQ(Run(), *c.box == '\0');
    EXPECT_FALSE(engine::Disks_HiveIsLoaded("temp"));
    if (*c.box != '\0') {
      EXPECT_TRUE(rvxtest::TempDir::Read(hive) == original);
    }
    // Either way the hive left behind must still open in hivex.
    hive_h *h = hivex_open(hive.c_str(), 0);
    EXPECT_NE(h, nullptr);
    if (h != nullptr) hivex_close(h);
  }

  // 10,000 levels below a key that is replaced.
  std::string deep = "[ControlSet001\\Services\\rvscsi\\Old";
  // Appends 10,000 "\d" parts, giving a key path of that depth below rvscsi\Old.
  for (int i = 0; i < 10000; ++i) deep += "\\d";
  // extraText adds this key, with one dword value, to the hive as built.
  hiveOptions.extraText = deep + "]\n\"leaf\"=dword:00000001\n";
  std::string error;
  ASSERT_TRUE(rvxtest::BuildGuestSystemHive(hive, hiveOptions, &error)) << error;
  EXPECT_TRUE(Run());
  hive_h *h = hivex_open(hive.c_str(), 0);
  ASSERT_NE(h, nullptr);
  hive_node_h set = hivex_node_get_child(h, hivex_root(h), "ControlSet001");
  hive_node_h svc = hivex_node_get_child(h, hivex_node_get_child(h, set, "Services"), "rvscsi");
  // The whole Old subtree is gone after rvscsi is replaced, however deep it went.
  EXPECT_EQ(hivex_node_get_child(h, svc, "Old"), 0u);
  hivex_close(h);
}

// Each step of putting the hive in place failing as an I/O error: the
// original hive stays, no partial backup or temporary file is left.
TEST_F(UpdateSystemFilesTest, HiveSwapFailures) {
  // The hook is asked at each named step, and returning true makes that step fail as an I/O error.
  for (const char *step : {"kiv-write", "kiv-check", "hive-write", "hive-rename"}) {
    SCOPED_TRACE(step);
    SetHiveSwapFaultHookForTest([step](const char *at) { return std::string(at) == step; });
    ui.Expect("System Reconfiguration failed: cannot put the new system hive in place.\r\n(");
    EXPECT_FALSE(Run());
    ExpectOriginalHive();
    // Steps named "hive..." come after the backup was written and checked, so the backup stays and
    // holds the original; after a "kiv..." failure no backup exists.
    bool kivKept = std::string(step).rfind("hive", 0) == 0;
    EXPECT_EQ(access((hive + ".kiv").c_str(), F_OK) == 0, kivKept);
    if (kivKept) {
      EXPECT_TRUE(rvxtest::TempDir::Read(hive + ".kiv") == original);
    }
    EXPECT_EQ(access((hive + ".kiv-new").c_str(), F_OK), -1);
    // Removing the backup lets the next step start as a first run; the hive itself is still the
    // original.
    unlink((hive + ".kiv").c_str());
  }
  // The system files' own failure: its text, after the hive was replaced.
  SetHiveSwapFaultHookForTest(nullptr);
  // With the hook gone the swap succeeds, and the system-file step then fails with this text.
  filesFailure = " failed: the HAL could not be replaced.";
  ExpectFailure(" failed: the HAL could not be replaced.");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(rvxtest::TempDir::Read(hive) != original);
  EXPECT_TRUE(rvxtest::TempDir::Read(hive + ".kiv") == original);
}

// A run killed at each step: the guest has its old hive or the complete
// new one, never a mix, and the backup is whole or absent.
TEST_F(UpdateSystemFilesTest, KilledAtEachStep) {
  for (const char *step : {"kiv-write", "kiv-check", "hive-write", "hive-rename", "files"}) {
    SCOPED_TRACE(step);
    std::string error;
    ASSERT_TRUE(rvxtest::BuildGuestSystemHive(hive, hiveOptions, &error)) << error;
    unlink((hive + ".kiv").c_str());
    original = rvxtest::TempDir::Read(hive);
    // Each step runs in a child that kills itself there, so the parent sees the files as a crash
    // at that point leaves them.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // This hook never fails a step; it kills the process when the named step is reached.
      SetHiveSwapFaultHookForTest([step](const char *at) {
        if (std::string(at) == step) raise(SIGKILL);
        return false;
      });
      // For the "files" step the child dies as soon as the system-file step starts.
      files = [](bool, const std::string &, const std::string &, const std::string &, RunLog *, std::string &,
                 WaitWindow *) -> bool { raise(SIGKILL); return false; };
      Run();
      // _exit skips the child's destructors and gtest's exit handling; reaching it means the step
      // was never met, which the WIFSIGNALED check rejects.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string now = rvxtest::TempDir::Read(hive);
    // A changed hive must be a whole one: it opens and still holds rvscsi.
    if (now != original) {
      hive_h *h = hivex_open(hive.c_str(), 0);
      ASSERT_NE(h, nullptr) << "the guest's hive is damaged";
      hive_node_h set = hivex_node_get_child(h, hivex_root(h), "ControlSet001");
      EXPECT_NE(hivex_node_get_child(h, hivex_node_get_child(h, set, "Services"), "rvscsi"), 0u);
      hivex_close(h);
    }
    std::string kiv = rvxtest::TempDir::Read(hive + ".kiv");
    // After any step but kiv-write the backup must be the whole original.
    if (std::string(step) != "kiv-write") {
      EXPECT_TRUE(kiv == original);
    }
    // Killed at the backup steps or at hive-rename the guest keeps the old hive; after hive-write
    // either hive may be there, so it is not checked.
    if (std::string(step) == "hive-rename" || std::string(step) == "kiv-write" || std::string(step) == "kiv-check") {
      EXPECT_TRUE(now == original);
    }
    if (std::string(step) == "files") {
      EXPECT_TRUE(now != original);
    }
  }
}

TEST_F(UpdateSystemFilesTest, DriveLetters) {
  ASSERT_TRUE(rvxtest::HaveProgram("hivexget"));
  // Reads one MountedDevices value with hivexget; its output is compared as text.
  const auto value = [&](const char *name) {
    return rvxtest::RunCommand({"hivexget", hive, "\\MountedDevices", name}).out;
  };
  const std::string c0 = value("\\DosDevices\\C:");
  // Cloning without moved partitions: nothing touched, option or not.
  options.cloningTask = true;
  // Two partitions on a disk with the hive's signature, both moved: from sector 63 to 2048 and
  // from 2000063 to 4096000.
  auto layout = std::make_shared<engine::KseLayout>();
  layout->SetSignature(hiveOptions.diskSignature);
  for (int i = 0; i < 2; ++i) {
    engine::KsePartition p;
    p.SetIsEmpty(false);
    p.SetPosition(i + 1);
    p.SetOrigStart(i == 0 ? 63 : 63 + 2000000);
    p.SetSectStart(i == 0 ? 2048 : 4096000);
    layout->Entries().push_back(p);
  }
  s.tgtLayout = layout;
  // Without moved offsets the letter calls are skipped even in a cloning task.
  s.offsetsChanged = false;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(letters.letterCalls.empty());
  EXPECT_EQ(value("\\DosDevices\\C:"), c0);

  // Moved: each partition keeps its letter at its new place.
  s.offsetsChanged = true;
  // With moved offsets there is one call per partition, and the C: value changes.
  ASSERT_TRUE(Run());
  EXPECT_EQ(letters.letterCalls.size(), 2u);
  EXPECT_NE(value("\\DosDevices\\C:"), c0);
  EXPECT_NE(Log().find("Attempting to preserve drive letter for partPos=2"), std::string::npos);

  // The first failing partition ends the loop with one line.
  letters.letterCalls.clear();
  // The first call throws; the run still succeeds and only logs the failure.
  letters.failAtPartition = 1;
  ASSERT_TRUE(Run());
  EXPECT_EQ(letters.letterCalls.size(), 1u);
  EXPECT_NE(Log().find("Couldn't preserve drive letter: no such partition"), std::string::npos);

  // Reconfiguration task: the system letter, or no line without one.
  options.cloningTask = false;
  letters.letterCalls.clear();
  // An empty letter means no call at all.
  s.sysPart.driveLetter = "";
  ASSERT_TRUE(Run());
  EXPECT_TRUE(letters.letterCalls.empty());
  s.sysPart.driveLetter = "E:";
  s.sysPart.diskSignature = 0x11223344;
  s.sysPart.startSector = 2048;
  ASSERT_TRUE(Run());
  EXPECT_EQ(letters.letterCalls, std::vector<std::string>{"PreserveSystemDriveLetter E:"});
  EXPECT_NE(Log().find("Preserving the system partition's drive letter (E:) -- Success!"), std::string::npos);
  // The engine wrote an E: entry into MountedDevices.
  EXPECT_FALSE(value("\\DosDevices\\E:").empty());
}

// Links on the guest volume to a host folder: the run fails at the step
// that meets the link and nothing in the host folder is read or changed.
TEST_F(UpdateSystemFilesTest, GuestLinksNeverLeaveTheVolume) {
  // A second tree outside the mount point that each link targets; its unchanged hive bytes and the
  // absence of backup files there show the run did not write through a link.
  std::string canary = Dir() + "/canary";
  std::string error;
  ASSERT_TRUE(rvxtest::BuildGuestTree(canary, "WINNT", hiveOptions, &error)) << error;
  const std::string canaryHive = canary + "/WINNT/system32/config/system";
  const std::string canaryBytes = rvxtest::TempDir::Read(canaryHive);
  struct Case {
    const char *what;
    std::string link, target, box;
  };
  const Case cases[] = {
      {"system folder", mount + "/LINKED", canary + "/WINNT",
       " failed: this system directory does not exist: \r\n" + s.mountRoot + "/7.1/LINKED"},
      {"config folder", mount + "/WINNT/system32/config", canary + "/WINNT/system32/config",
       " failed: unable to locate system hive."},
      {"hive file", mount + "/WINNT/system32/config/system", canaryHive, " failed: unable to locate system hive."},
      {"backup file", mount + "/WINNT/system32/config/system.kiv", canary + "/WINNT/system32/config/system.kiv",
       " failed: cannot put the new system hive in place."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The mount tree is rebuilt for each case, since the previous case's link replaced part of it.
    ASSERT_EQ(system(("rm -rf '" + mount + "' && mkdir -p '" + mount + "'").c_str()), 0);
    ASSERT_TRUE(rvxtest::BuildGuestTree(mount, "WINNT", hiveOptions, &error)) << error;
    // The path is removed first so that symlink can create the link in its place.
    ASSERT_EQ(system(("rm -rf '" + c.link + "'").c_str()), 0);
    ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
    ui.Expect("System Reconfiguration" + c.box);
    // Only the system-folder case passes the linked folder name; the rest use WINNT with a link
    // deeper inside.
    EXPECT_FALSE(Run(std::string(c.what) == "system folder" ? "LINKED" : "WINNT"));
    EXPECT_TRUE(rvxtest::TempDir::Read(canaryHive) == canaryBytes);
    EXPECT_EQ(access((canary + "/WINNT/system32/config/system.kiv").c_str(), F_OK), -1);
    EXPECT_EQ(access((canary + "/WINNT/system32/config/system.kiv-new").c_str(), F_OK), -1);
  }
}

}  // namespace
}  // namespace kiv
