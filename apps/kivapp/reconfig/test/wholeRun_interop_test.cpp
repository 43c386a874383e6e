// The whole reconfiguration as the wizard runs it on a reconfigure-only
// task: the guest analysed, then the run through the window's own
// Reconfiguration object, its registry half and its system-file half
// joined. The guest is a small NTFS volume (ntfs-3g) holding a real SYSTEM
// hive and system files; independent tools confirm the result: the new
// hive's export against the copy taken before, every backup against the
// original bytes, every installed file against the cabinet tool's reading
// of its member, and setup.log's diff.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <functional>
#include <map>

#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/reconfig/hotfixPages.h"
#include "apps/kivapp/reconfig/keyLists.h"
#include "apps/kivapp/reconfig/reconfiguration.h"
#include "apps/kivapp/reconfig/ruleFile.h"
#include "apps/kivapp/reconfig/test/fileHives.h"
#include "apps/kivapp/reconfig/test/sysFilesFixture.h"
#include "platform/forms/test/support/formsTest.h"
#include "test/support/guestHives.h"

namespace {

using reconfigtest::UpHal;
using reconfigtest::UpKernel;

using reconfigtest::FileHives;

// Lowercases byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
// Key paths are lowered this way to match the section names HiveSections gives, which are
// lowercase, as the "\\mounteddevices" lookup further down relies on.
std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// cmp -s exits 0 only when both files exist and are byte-identical; a difference, a missing file
// or a cmp error all count as not the same.
bool Same(const std::string &a, const std::string &b) { return rvxtest::RunCommand({"cmp", "-s", a, b}).exitCode == 0; }

// Shares one mounted NTFS image and one installation folder across every case of a test; each case
// wipes the guest and builds a fresh wizard. Making locator public lets the table's lambdas, which
// only get a WholeRun&, fake version fields.
class WholeRun : public reconfigtest::SysFilesTest {
 public:
  using KivTest::locator;

 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    // Checked first so that a host without the tool fails here with the package named, not partway
    // through a case.
    ASSERT_TRUE(rvxtest::HaveProgram("hivexregedit")) << "hivexregedit (libwin-hivex-perl) is needed";
    std::string why;
    ASSERT_EQ(rvxtest::RunCommand({"mkdir", "-p", Dir() + "/mnt/100.1"}).exitCode, 0);
    // 48ull << 20 is 50,331,648 bytes. The mount point is the folder created just above, below the
    // mountRoot the wizard state is given later.
    ASSERT_TRUE(ntfs_.Mount(Dir() + "/guest.img", Dir() + "/mnt/100.1", 48ull << 20, &why))
        << "this check needs an NTFS volume and did not run: " << why;
    volume = ntfs_.folder();
    // The installation folder: the built key files and rule file beside the
    // drivers' cabinet and the programs the fixture laid there.
    std::string data = std::string(getenv("RVX_TEST_BINDIR")) + "/apps/kivapp/data/.";
    // The trailing "/." copies the data folder's contents into install rather than a nested data
    // folder.
    ASSERT_EQ(rvxtest::RunCommand({"cp", "-r", data, install}).exitCode, 0);
    kiv::SetKelvoyFactory([this] {
      // Aliasing constructor with an empty owner: each locator handed out points at hives_ but
      // owns nothing, so releasing it never deletes the fixture's member; hives_ must outlive
      // every wizard that asks for one.
      return std::shared_ptr<mount::IKelvoy2Locator>(std::shared_ptr<mount::IKelvoy2Locator>{}, &hives_);
    });
  }
  void TearDown() override {
    // Only set when a case stopped early on a fatal assertion; a case that ends normally unloads
    // and resets the wizard itself.
    if (wizard_) wizard_->Unload();
  }

  // The window as the pages leave it for a reconfigure-only run.
  kiv::frmWizard &Wizard(double version, int sp, bool mp, bool svga) {
    // Replaces any earlier wizard, so each case starts from a window with fresh pages and state.
    wizard_ = std::make_unique<kiv::frmWizard>();
    kiv::frmWizard &w = *wizard_;
    w.introPage.optTaskSysup.SetValue(true);
    w.sysupOptionsPage.chkInstallSvga.SetValue(svga ? forms::vbChecked : forms::vbUnchecked);
    w.sysupOptionsPage.chkPreserveDriveLetters.SetValue(forms::vbChecked);
    w.State().tgtDisk = std::make_shared<rvxtest::FakeDisk>();
    auto target = std::make_shared<rvxtest::FakeVolume>();
    target->position = 1;
    // Slot 0 is left empty so that the target sits at index 1, matching sysVolPos and the volume's
    // position.
    w.State().tgtVolumes = {nullptr, target};
    w.State().sysVolPos = 1;
    w.State().sysDir = "WINNT";
    w.State().mountRoot = Dir() + "/mnt";
    w.State().sessionDir = Dir() + "/session";
    // The result is ignored on purpose: the case loop removes the session folder, and an existing
    // one is harmless.
    mkdir(w.State().sessionDir.c_str(), 0700);
    w.State().installPath = install;
    // install must end with a separator, since file names are appended to it directly.
    w.State().regDataPath = install + "RegReconfigurationData.xml";
    w.State().peelerPath = install + "peeler.exe";
    w.State().osName = "Guest";
    w.State().osVersion = version;
    w.State().spLevel = sp;
    w.State().halKind = 0;
    w.State().productName = "Title";
    w.State().guestIsMP = mp;
    w.State().fullVersion = "Kiv 1.0";
    w.State().kivTempDir = Dir() + "/work";
    return w;
  }

  // The guest's hive beside the system files the case lays.
  void GuestHive() {
    std::string error;
    ASSERT_TRUE(rvxtest::BuildGuestTree(volume, "WINNT", rvxtest::GuestHiveOptions{}, &error)) << error;
    hiveOriginal = Dir() + "/system.original";
    // Taken before the run so every later comparison is against bytes the run never touched.
    ASSERT_EQ(rvxtest::RunCommand({"cp", Guest("system32/config/system"), hiveOriginal}).exitCode, 0);
  }

  // The new hive differs from the copy taken before in the listed keys of
  // the current control set only, each equal to its key file.
  void ExpectOnlyListedKeysChanged(kiv::frmWizard &w) {
    kiv::KeyList keys;
    const bool acpi = kiv::IsAcpiHal(w.State().halKind);
    // Builds the same key list the run compiles, so the check knows exactly which keys may change.
    kiv::ScsiKeyList(w.State().osVersion, acpi, keys);
    if (w.sysupOptionsPage.chkInstallSvga.Value() == forms::vbChecked) kiv::SvgaKeyList(w.State().osVersion, acpi, keys);
    ASSERT_TRUE(kiv::ReconfigureRegistry(w.State().osVersion, w.State().spLevel, "", "System Reconfiguration", w.State().productName,
                                         Root(), w.State().regDataPath, keys));
    ASSERT_FALSE(keys.empty());
    auto before = rvxtest::HiveSections(w.State().sessionDir + "/system.before");
    auto after = rvxtest::HiveSections(Guest("system32/config/system"));
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // The run's own "before" copy must match the hive as it was before the run.
    EXPECT_EQ(before, rvxtest::HiveSections(hiveOriginal));
    std::map<std::string, std::string> expected;
    std::vector<std::string> prefixes;
    for (const kiv::KeyItem &k : keys) {
      std::string file = k.name;
      // Key file names use backslashes; on the host they become folders, e.g. "a\\b" becomes
      // "a/b".
      for (char &c : file) c = c == '\\' ? '/' : c;
      // Hardcodes control set 1, so the guest hive is expected to boot ControlSet001. For a subkey
      // "Services\\Foo" the prefix is "\\controlset001\\services\\foo".
      std::string prefix = Lower("\\ControlSet001\\" + k.subkey);
      prefixes.push_back(prefix);
      auto sections = rvxtest::HiveSections(install + file);
      EXPECT_FALSE(sections.empty()) << file;
      // A key file's root section maps to the prefix itself; any other section is appended, so
      // "\\parameters" under the prefix above becomes
      // "\\controlset001\\services\\foo\\parameters".
      for (auto &[path, values] : sections) expected[path == "\\" ? prefix : prefix + path] = values;
    }
    const auto restored = [&](const std::string &path) {
      for (const std::string &p : prefixes)
        if (path == p || path.rfind(p + "\\", 0) == 0) return true;
      return false;
    };
    // Each section of the new hive is either a restored key, equal to its key file; an untouched
    // one, equal to before; or new.
    for (auto &[path, values] : after) {
      if (restored(path)) {
        EXPECT_EQ(values, expected[path]) << path;
      } else if (before.count(path)) {
        EXPECT_EQ(values, before[path]) << path;
      } else {
        bool above = false;
        for (const std::string &p : prefixes) above = above || p.rfind(path + "\\", 0) == 0;
        // A new section is allowed only as an empty parent created on the way to a listed key.
        EXPECT_TRUE(above && values.empty()) << "new outside the listed keys: " << path;
      }
    }
    for (auto &[path, values] : before) {
      if (!restored(path)) {
        // Nothing outside the listed keys may disappear.
        EXPECT_TRUE(after.count(path)) << "lost: " << path;
      }
    }
    // Every section of every key file must have arrived.
    for (auto &[path, values] : expected) EXPECT_TRUE(after.count(path)) << "missing: " << path;
    // at() throws if either hive lacks the key, which gtest reports as a failure.
    EXPECT_EQ(after.at("\\mounteddevices"), before.at("\\mounteddevices"));
  }

  std::string Attrib(const std::string &path) {
    // The NTFS attribute word as hex text; it is compared only as text, before against after.
    return rvxtest::RunCommand({"getfattr", "--absolute-names", "-n", "system.ntfs_attrib", "-e", "hex", path}).out;
  }

  FileHives hives_;
  rvxtest::NtfsVolume ntfs_;
  std::unique_ptr<kiv::frmWizard> wizard_;
  std::string hiveOriginal;
};

// One guest of the table: what it holds, how it is analysed, and where
// each installed file must come from.
struct GuestCase {
  const char *name;
  double version;
  int sp;
  bool mp, svga;
  // Lays the guest's files.
  std::function<void(WholeRun &)> lay;
  // Checks the analysis and names the installers it asks for.
  std::function<void(WholeRun &, kiv::frmWizard &, kiv::Reconfiguration &)> afterAnalysis;
  // Installed file (below the system folder) → (cabinet, member). Cabinet
  // "" is one the run cut from an installer, named before the member's
  // colon ("SP6.cab:hal.dll", "hotfix:ntoskrnl.exe"); "guest" is the
  // guest's own driver.cab.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> installed;
  // Files (below the system folder) → the bytes they must hold: backups
  // hold the originals, files from the guest's own copies those copies.
  std::map<std::string, std::string> holds;
  // Tested by its first byte: an empty string scripts no message box.
  const char *warning;  // a message the run shows, or ""
};

TEST_F(WholeRun, ReconfigureOnlyRunsEndTrueAndThePeersConfirmThem) {
  const std::string drivers = install + "ravlen_drivers.cab";
  const std::string hal = rvxtest::GuestPeBytes("4.0.1381.164", "halmps.dll", "multiprocessor hal");
  const std::string kernel = rvxtest::GuestPeBytes("4.0.1381.336", "ntkrnlmp.exe", "multiprocessor kernel");
  const std::string rollup = rvxtest::GuestPeBytes("5.0.2195.7017", "scsiport.sys", "rollup");
  const std::string earlier = rvxtest::GuestPeBytes("5.0.2195.6717", "scsiport.sys", "sp4");
  const std::string symmpi = rvxtest::GuestPeBytes("5.2.3790.0", "symmpi.sys", "guest driver cache");
  // An ASSERT inside this or any table lambda only returns from the lambda; HasFatalFailure after
  // the analysis is what stops the case.
  const auto driverCab = [](WholeRun &t, std::vector<rvxtest::CabMember> members) {
    std::string error;
    ASSERT_TRUE(rvxtest::MakeCabinet(t.Guest("driver cache/i386/driver.cab"), members, &error)) << error;
  };
  const GuestCase cases[] = {
      {"NT 4.0 MP SP6, kernel of a hotfix", 4.0, 6, true, false,
       [&](WholeRun &t) {
         t.Put("system32/hal.dll", hal);
         t.Put("system32/ntoskrnl.exe", kernel);
         t.SystemFolders();
         // setup.log is laid only in this case; the hidden/read-only attribute and the diff checks
         // below depend on it.
         t.Put("repair/setup.log", rvxtest::GuestSetupLog("WINNT"));
       },
       // The installers as the operator names them on the service-pack
       // and hotfix pages.
       [&](WholeRun &t, kiv::frmWizard &w, kiv::Reconfiguration &reconfig) {
         ASSERT_TRUE(reconfig.NeedsServicePack());
         ASSERT_TRUE(reconfig.NeedsHotfixes());
         std::string error;
         const std::string sp = t.Dir() + "/media/" + w.State().reconfigFiles.spFileName;
         // The service pack's kernel is .335 while the hotfix carries .336; the table expects the
         // installed kernel from the hotfix and the HAL from the service pack.
         ASSERT_TRUE(rvxtest::MakeInstaller(sp,
                                            {{"hal.dll", UpHal("4.0.1381.164")},
                                             {"ntoskrnl.exe", UpKernel("4.0.1381.335")}},
                                            &error));
         reconfig.EnterPage(w.State(), kiv::kPageServicePack, kiv::DIR_NEXT);
         w.servicePackPage.txtSpLocation.SetText(sp);
         ASSERT_TRUE(reconfig.LeavePage(w.State(), kiv::kPageServicePack, kiv::DIR_NEXT));
         EXPECT_EQ(w.State().reconfigFiles.spInstallerPath, sp);
         const std::string fix = t.Dir() + "/media/Q244599i.exe";
         ASSERT_TRUE(rvxtest::MakeInstaller(fix, {{"ntoskrnl.exe", UpKernel("4.0.1381.336")}}, &error, true));
         reconfig.EnterPage(w.State(), kiv::kPageHotfix, kiv::DIR_NEXT);
         // The first hotfix row must name 244599, the number in the installer's file name given
         // next.
         EXPECT_NE(w.hotfixPage.lblHotfixKB(0).Caption().find("244599"), std::string::npos) << w.hotfixPage.lblHotfixKB(0).Caption();
         w.hotfixPage.txtHotfixLocation(0).SetText(fix);
         ASSERT_TRUE(reconfig.LeavePage(w.State(), kiv::kPageHotfix, kiv::DIR_NEXT));
       },
       {{"system32/hal.dll", {"", "SP6.cab:hal.dll"}},
        {"system32/ntoskrnl.exe", {"", "hotfix:ntoskrnl.exe"}},
        {"system32/drivers/buslogic.sys", {drivers, "buslogic_for_nt.sys"}}},
       {{"system32/hal.dll.kiv", hal},
        {"system32/ntoskrnl.exe.kiv", kernel},
        {"repair/setup.log.kiv", rvxtest::GuestSetupLog("WINNT")}},
       ""},
      {"5.0 with the rollup's scsiport.sys", 5.0, 4, false, true,
       [&](WholeRun &t) {
         t.SystemFolders();
         driverCab(t, {{"readme.txt", "cabinet"}});
         t.Put("system32/drivers/scsiport.sys", rollup);
         t.Put("$NtUpdateRollupPackUninstall$/scsiport.sys", earlier);
         // The faked FileVersion makes the analysis read the rollup's 7017 and raise the expected
         // warning; after the run, the backup holds the rollup copy and scsiport.sys holds the
         // earlier one.
         t.locator->versionFields[t.Guest("system32/drivers/scsiport.sys")]["FileVersion"] = "5.0.2195.7017";
       },
       [](WholeRun &, kiv::frmWizard &w, kiv::Reconfiguration &) {
         ASSERT_EQ(w.State().reconfigFiles.sysFiles.size(), 1u);
       },
       {{"system32/drivers/rvscsi.sys", {drivers, "rvscsi.sys"}},
        {"INF/rvx_svga.inf", {drivers, "rvx_svga.inf"}},
        {"system32/rvx_fb.dll", {drivers, "rvx_fb.dll"}},
        {"system32/rvx_mode.dll", {drivers, "rvx_mode.dll"}},
        {"system32/drivers/rvx_svga.sys", {drivers, "rvx_svga.sys"}}},
       {{"system32/drivers/scsiport.sys.kiv", rollup}, {"system32/drivers/scsiport.sys", earlier}},
       "Warning: The version of scsiport.sys on disk (5.0.2195.7017)"},
      {"5.1", 5.1, 2, true, false,
       [&](WholeRun &t) {
         t.SystemFolders();
         driverCab(t, {{"readme.txt", "cabinet"}});
         t.Put("system32/hal.dll", rvxtest::GuestPeBytes("5.1.2600.0", "halmacpi.dll"));
       },
       [](WholeRun &, kiv::frmWizard &w, kiv::Reconfiguration &) {
         ASSERT_TRUE(w.State().reconfigFiles.sysFiles.empty());
       },
       {{"system32/drivers/rvscsi.sys", {drivers, "rvscsi.sys"}}},
       {},
       ""},
      {"5.2 without symmpi.sys", 5.2, 0, false, false,
       [&](WholeRun &t) {
         t.SystemFolders();
         // The guest's own cabinet holds symmpi.sys, and the table expects the installed copy to
         // come from it.
         driverCab(t, {{"symmpi.sys", symmpi}, {"readme.txt", "cabinet"}});
       },
       [](WholeRun &, kiv::frmWizard &w, kiv::Reconfiguration &) {
         ASSERT_EQ(w.State().reconfigFiles.sysFiles.size(), 1u);
       },
       {{"system32/drivers/rvscsi.sys", {drivers, "rvscsi.sys"}},
        {"system32/drivers/symmpi.sys", {"guest", "symmpi.sys"}}},
       {},
       ""},
  };
  for (const GuestCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Globs sit outside the single quotes so they expand, and each quoted path must not itself
    // contain a quote. Session and media are removed whole and recreated by the case.
    ASSERT_EQ(rvxtest::RunCommand({"sh", "-c", "rm -rf '" + volume + "'/* '" + Dir() + "/work'/* '" + Dir() +
                                                   "/session' '" + Dir() + "/media'"})
                  .exitCode,
              0);
    GuestHive();
    // After GuestHive, so the case's files land beside the freshly built hive.
    c.lay(*this);
    // setup.log is hidden and read-only, as Windows leaves it.
    std::string attribBefore;
    // True only for the NT 4.0 MP case, the one that lays setup.log.
    if (c.mp && c.version < 5) {
      // 0x23 is read-only (0x01), hidden (0x02) and archive (0x20), as a little-endian 4-byte
      // word.
      uint8_t hiddenReadOnly[4] = {0x23, 0, 0, 0};
      ASSERT_EQ(setxattr(Guest("repair/setup.log").c_str(), "system.ntfs_attrib", hiddenReadOnly, 4, 0), 0);
      // A non-empty value also marks the case for the setup.log checks below.
      attribBefore = Attrib(Guest("repair/setup.log"));
    }
    kiv::frmWizard &w = Wizard(c.version, c.sp, c.mp, c.svga);
    // The analysis as the target volumes page starts it.
    kiv::Reconfiguration reconfig(w);
    ASSERT_TRUE(reconfig.FromTgtVolumes(w.State(), kiv::DIR_NEXT));
    c.afterAnalysis(*this, w, reconfig);
    if (HasFatalFailure()) return;
    // Scripted before the run; ui.Done at the end fails if the box never appeared.
    if (*c.warning) ui.Expect(c.warning);
    const std::string log = kiv::ReconfigLogName(w.State().sessionDir, w.State().osName);
    ASSERT_TRUE(reconfig.UpdateSystemFiles(w.State(), nullptr)) << kivtest::ReadRunLog(log);
    std::string why;
    // Later reads and external tools see the volume through a fresh mount after the run.
    ASSERT_TRUE(ntfs_.Remount(&why)) << why;
    const std::string logText = kivtest::ReadRunLog(log);
    EXPECT_NE(logText.find("OS Version: "), std::string::npos) << "the analysis's lines are kept";
    // The same header text the run writes when the registry update starts.
    EXPECT_NE(logText.find("------------ Registry reconfiguration ----------"), std::string::npos);
    EXPECT_NE(logText.find("------------ Reconfiguring system files ------------"), std::string::npos);

    ExpectOnlyListedKeysChanged(w);
    EXPECT_TRUE(Same(Guest("system32/config/system.kiv"), hiveOriginal));
    const std::string quit = "exit\n";
    // hivexsh reading the new hive and exiting 0 on "exit" shows the hive parses.
    EXPECT_EQ(rvxtest::RunCommand({"hivexsh", Guest("system32/config/system")}, &quit).exitCode, 0);

    std::string runFolder = RunFolder();
    for (const auto &[rel, from] : c.installed) {
      std::string cab = from.first, member = from.second;
      // Cabinets cut from installers live in the run folder: "SP6.cab:hal.dll" gives runFolder +
      // "/SP6.cab" and member "hal.dll".
      if (cab.empty()) {
        size_t colon = member.find(':');
        std::string which = member.substr(0, colon);
        member = member.substr(colon + 1);
        if (which == "hotfix") {
          // The hotfix cabinet is any .cab other than SP6.cab; with more than one, the last listed
          // wins.
          for (const auto &e : std::filesystem::directory_iterator(runFolder))
            if (e.path().extension() == ".cab" && e.path().filename() != "SP6.cab") cab = e.path().string();
        } else {
          cab = runFolder + "/" + which;
        }
      } else if (cab == "guest") {
        cab = Guest("driver cache/i386/driver.cab");
      }
      std::string expect = Member(cab, member);
      // An empty member would mean it was not found; without this, two empty reads could pass as
      // equal.
      EXPECT_FALSE(expect.empty()) << cab << " " << member;
      EXPECT_EQ(Read(Guest(rel)), expect) << rel;
    }
    for (const auto &[rel, bytes] : c.holds) EXPECT_EQ(Read(Guest(rel)), bytes) << rel;

    if (!attribBefore.empty()) {
      EXPECT_NE(rvxtest::RunCommand({Cabextract(), "-l", runFolder + "/SP6.cab"}).out.find("hal.dll"),
                std::string::npos);
      std::string diff = rvxtest::RunCommand({"diff", Guest("repair/setup.log.kiv"), Guest("repair/setup.log")}).out;
      size_t removed = 0, added = 0;
      // At the last line, find gives npos and npos + 1 wraps to 0, which would restart the walk;
      // the break below stops it first.
      for (size_t at = 0; at < diff.size(); at = diff.find('\n', at) + 1) {
        removed += diff.compare(at, 2, "< ") == 0;
        added += diff.compare(at, 2, "> ") == 0;
        if (diff.find('\n', at) == std::string::npos) break;
      }
      // Exactly two lines out and two in: the kernel and HAL entries, and nothing else of
      // setup.log.
      EXPECT_EQ(removed, 2u) << diff;
      EXPECT_EQ(added, 2u) << diff;
      for (const char *line : {"> \\WINNT\\system32\\ntoskrnl.exe = \"ntoskrnl.exe\",\"",
                               "> \\WINNT\\system32\\hal.dll = \"hal.dll\",\""})
        EXPECT_NE(diff.find(line), std::string::npos) << diff;
      // The run must leave setup.log hidden and read-only as it found it.
      EXPECT_EQ(Attrib(Guest("repair/setup.log")), attribBefore);
    }

    // A second run finds everything done: the backups still hold the
    // originals, the hive and the files stay as the first run left them.
    const auto firstHive = rvxtest::HiveSections(Guest("system32/config/system"));
    std::map<std::string, std::string> firstFiles;
    for (const auto &[rel, from] : c.installed) firstFiles[rel] = Read(Guest(rel));
    if (!attribBefore.empty()) firstFiles["repair/setup.log"] = Read(Guest("repair/setup.log"));
    // The run keeps an existing .kiv backup, so the backups still equal the first originals.
    ASSERT_TRUE(reconfig.UpdateSystemFiles(w.State(), nullptr)) << kivtest::ReadRunLog(log);
    EXPECT_TRUE(Same(Guest("system32/config/system.kiv"), hiveOriginal));
    EXPECT_EQ(rvxtest::HiveSections(Guest("system32/config/system")), firstHive);
    for (const auto &[rel, bytes] : c.holds) EXPECT_EQ(Read(Guest(rel)), bytes) << rel << " after a second run";
    for (const auto &[rel, bytes] : firstFiles) EXPECT_EQ(Read(Guest(rel)), bytes) << rel << " after a second run";

    EXPECT_TRUE(ui.Done()) << "a scripted message box did not appear";
    // Reset here so TearDown does not unload the same window twice and the next case builds its
    // own.
    wizard_->Unload();
    wizard_.reset();
  }
}

TEST_F(WholeRun, ASystemFileFailureAfterTheHiveLeavesTheGuestRestorable) {
  GuestHive();
  Nt4Guest("4.0.1381.164", "4.0.1381.335");
  const std::string setupLog = Read(Guest("repair/setup.log"));
  kiv::frmWizard &w = Wizard(4.0, 6, true, false);
  kiv::Reconfiguration reconfig(w);
  ASSERT_TRUE(reconfig.FromTgtVolumes(w.State(), kiv::DIR_NEXT));
  // The service pack holds the HAL only and the guest has no cabinet with
  // the kernel: the HAL is replaced, then the kernel fails.
  w.State().reconfigFiles.spInstallerPath = Dir() + "/media/sp6.exe";
  std::string error;
  ASSERT_TRUE(rvxtest::MakeInstaller(w.State().reconfigFiles.spInstallerPath, {{"hal.dll", UpHal("4.0.1381.164")}}, &error));
  ui.Expect("System Reconfiguration failed: could not extract ntoskrnl.exe");
  EXPECT_FALSE(reconfig.UpdateSystemFiles(w.State(), nullptr));
  std::string why;
  ASSERT_TRUE(ntfs_.Remount(&why)) << why;
  const std::string logText = kivtest::ReadRunLog(kiv::ReconfigLogName(w.State().sessionDir, w.State().osName));
  EXPECT_NE(logText.find("System Reconfiguration failed: could not extract ntoskrnl.exe"), std::string::npos);
  // Differs from the original bytes: the HAL was already replaced when the kernel step failed.
  EXPECT_NE(Read(Guest("system32/hal.dll")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe")), kernelBytes);
  // setup.log is left as it was.
  EXPECT_EQ(Read(Guest("repair/setup.log")), setupLog);

  // Putting every backup back gives the guest as it was.
  std::vector<std::string> backups;
  // Walks the whole guest, so any backup left anywhere is counted.
  for (const auto &e : std::filesystem::recursive_directory_iterator(Root())) {
    if (e.path().extension() == ".kiv") backups.push_back(e.path().string());
  }
  EXPECT_EQ(backups.size(), 2u);  // the hive's and the HAL's
  for (const std::string &path : backups)
    ASSERT_EQ(rename(path.c_str(), path.substr(0, path.size() - 4).c_str()), 0) << path;
  EXPECT_TRUE(Same(Guest("system32/config/system"), hiveOriginal));
  EXPECT_EQ(Read(Guest("system32/hal.dll")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe")), kernelBytes);
  EXPECT_EQ(Read(Guest("repair/setup.log")), setupLog);
}

}  // namespace
