// The system-file replacement on a guest in a folder: drivers and system
// files from the installation's, the service pack's and the guest's own
// cabinets, backups that keep the original, and every way a step can fail
// leaving the guest whole and restorable.
#include <gtest/gtest.h>

#include "apps/kivapp/reconfig/guestIo.h"
#include "apps/kivapp/reconfig/replace.h"
#include "apps/kivapp/reconfig/test/sysFilesFixture.h"

namespace {

using reconfigtest::SysFilesTest;
using reconfigtest::UpHal;
using reconfigtest::UpKernel;

class SysFiles : public SysFilesTest {
 public:
  // Clears any fault hook left by a FailureMatrix case, so that later tests run without faults.
  ~SysFiles() override { kiv::Reconfig_SetFaultHookForTest(nullptr); }
  // NT 4.0 SP6 multiprocessor guest, analysed, service pack chosen.
  void Nt4Sp6() {
    // The guest's kernel (.335) differs from the service pack's (.336), so replacing it warns the
    // operator; the HAL versions match.
    Nt4Guest("4.0.1381.164", "4.0.1381.335");
    // NT 4.0, service pack level 6, multiprocessor: the analysis selects the HAL and kernel for
    // replacement.
    ASSERT_TRUE(Analyse(4.0, 6, true));
    files.spInstallerPath = ServicePack("Sp6i386.exe", "4.0.1381.164", "4.0.1381.336");
  }
};

TEST_F(SysFiles, XpGuestGetsTheScsiDriverOnly) {
  SystemFolders();
  Put("driver cache/i386/driver.cab", "x");
  Put("system32/hal.dll", rvxtest::GuestPeBytes("5.1.2600.0", "halmacpi.dll"));
  // An XP guest (5.1) gets no HAL or kernel replacement, only the SCSI driver.
  ASSERT_TRUE(Analyse(5.1, 2, true));
  std::string error;
  ASSERT_TRUE(Run(false, error)) << error << logText;
  EXPECT_EQ(Read(Guest("system32/drivers/rvscsi.sys")), Member(install + "ravlen_drivers.cab", "rvscsi.sys"));
  // rvscsi.sys did not exist before the run, so no backup is made.
  EXPECT_NE(access(Guest("system32/drivers/rvscsi.sys.kiv").c_str(), F_OK), 0);
  // Progress arrives as (max, value) pairs: (1, 0) before the single file and (1, 1) after it.
  EXPECT_EQ(progress, (std::vector<std::pair<long, long>>{{1, 0}, {1, 1}}));
  EXPECT_EQ(descriptions, std::vector<std::string>{"Reconfiguring system  (1/1)"});
  EXPECT_NE(logText.find("\r\n------------ Reconfiguring system files ------------\r\n\r\n"), std::string::npos);
  EXPECT_NE(logText.find("File rvscsi.sys does not exist. Adding version: 1.1.0.0, size: "), std::string::npos);
  // The run's folder is its own.
  struct stat st;
  ASSERT_EQ(stat(RunFolder().c_str(), &st), 0);
  // The private work folder must be readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SysFiles, DisplayDriverFilesGoWhereTheTableSays) {
  Nt4Guest("4.0.1381.98", "4.0.1381.133");
  // A uniprocessor guest has no HAL or kernel to replace, so only the driver list is used.
  ASSERT_TRUE(Analyse(4.0, 4, false));  // uniprocessor: drivers only
  std::string error;
  ASSERT_TRUE(Run(true, error)) << error << logText;
  // Member name paired with its guest destination; buslogic_for_nt.sys is installed under the name
  // buslogic.sys.
  std::pair<const char *, const char *> placed[] = {
      {"rvx_svga.inf", "INF/rvx_svga.inf"},          {"rvx_fb.dll", "system32/rvx_fb.dll"},
      {"rvx_mode.dll", "system32/rvx_mode.dll"},      {"rvx_svga.sys", "system32/drivers/rvx_svga.sys"},
      {"buslogic_for_nt.sys", "system32/drivers/buslogic.sys"},
  };
  for (auto [member, dest] : placed)
    EXPECT_EQ(Read(Guest(dest)), Member(install + "ravlen_drivers.cab", member)) << dest;
  // With five display and SCSI files, the last report is (5, 5).
  EXPECT_EQ(progress.back(), (std::pair<long, long>{5, 5}));
  // setup.log is only for multiprocessor guests.
  EXPECT_EQ(Read(Guest("repair/setup.log")), rvxtest::GuestSetupLog("WINNT"));
}

// Called as the reconfiguration run calls it, with no progress function of
// its own: the wait window's bar is prepared for the files and follows them.
TEST_F(SysFiles, TheWaitWindowsBarFollowsTheFiles) {
  Nt4Guest("4.0.1381.98", "4.0.1381.133");
  ASSERT_TRUE(Analyse(4.0, 4, false));
  auto log = kiv::RunLog::Open(Dir() + "/run.log", false);
  ASSERT_TRUE(log);
  kivtest::FakeWait wait;
  std::string error;
  ASSERT_TRUE(kiv::ReconfigureSystemFiles(files, true, Root(), install + "peeler.exe", install + "extract.exe",
                                          log.get(), error, &wait))
      << error;
  // Without a progress callback, the run sets the bar's range to 0..5, shows it at 0, then steps
  // it once per file.
  EXPECT_EQ(wait.bar, (std::vector<std::string>{"min=0", "max=5", "value=0", "visible=1", "value=1", "value=2",
                                                "value=3", "value=4", "value=5"}));
  EXPECT_EQ(wait.descriptions.back(), "Reconfiguring system  (5/5)");
}

TEST_F(SysFiles, Nt4MultiprocessorGuestGetsTheServicePacksUniprocessorFiles) {
  Nt4Sp6();
  // The kernel's version differs from the guest's: the operator is warned
  // (never for the HAL).
  ui.Expect("Warning: The version of ntoskrnl.exe on disk (4.0.1381.335)\r\n"
            "is inconsistent with that of its replacement (4.0.1381.336).");
  std::string error;
  ASSERT_TRUE(Run(false, error)) << error << logText;
  // The run extracts the service pack's cabinet into its private folder as SP6.cab.
  std::string cab = RunFolder() + "/SP6.cab";
  std::string listing = rvxtest::RunCommand({Cabextract(), "-l", cab}).out;
  for (const char *m : {"hal.dll", "ntoskrnl.exe", "readme.txt"}) EXPECT_NE(listing.find(m), std::string::npos) << m;
  EXPECT_EQ(Read(Guest("system32/hal.dll")), Member(cab, "hal.dll"));
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe")), Member(cab, "ntoskrnl.exe"));
  // The backups hold the guest's multiprocessor originals, not the service pack files.
  EXPECT_EQ(Read(Guest("system32/hal.dll.kiv")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe.kiv")), kernelBytes);
  EXPECT_NE(Read(Guest("repair/setup.log")), rvxtest::GuestSetupLog("WINNT"));
  EXPECT_EQ(Read(Guest("repair/setup.log.kiv")), rvxtest::GuestSetupLog("WINNT"));
  EXPECT_NE(logText.find("Opening SP installer file: " + files.spInstallerPath), std::string::npos);
  EXPECT_NE(logText.find("--- DoSysFile for file hal.dll ---"), std::string::npos);
  EXPECT_EQ(descriptions.front(), "Opening Service Pack...");

  // A second run keeps the first backups: they still hold the originals.
  ASSERT_TRUE(Run(false, error)) << error;
  // Backups from the first run are kept; writing again would save the already replaced files.
  EXPECT_EQ(Read(Guest("system32/hal.dll.kiv")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe.kiv")), kernelBytes);
  EXPECT_EQ(Read(Guest("repair/setup.log.kiv")), rvxtest::GuestSetupLog("WINNT"));
  EXPECT_NE(logText.find("Keeping the earlier backup hal.dll.kiv."), std::string::npos);
}

TEST_F(SysFiles, HotfixWithoutInstallerFallsBackToServicePackThenDriverCache) {
  // Version .336 of the kernel makes the analysis require hotfix 244599.
  Nt4Guest("4.0.1381.164", "4.0.1381.336");  // kernel of hotfix 244599
  std::string error;
  // Only the driver cache's sp5.cab holds that kernel, so the last fallback source must be used.
  ASSERT_TRUE(rvxtest::MakeCabinet(Guest("driver cache/i386/sp5.cab"), {{"ntoskrnl.exe", UpKernel("4.0.1381.336")}},
                                   &error));
  ASSERT_TRUE(Analyse(4.0, 6, true));
  // One required hotfix, for which no installer is given.
  ASSERT_EQ(files.numRequired, 1);
  // The service pack holds the HAL only.
  files.spInstallerPath = Dir() + "/media/sp6.exe";
  ASSERT_TRUE(rvxtest::MakeInstaller(files.spInstallerPath, {{"hal.dll", UpHal("4.0.1381.164")}}, &error));
  ASSERT_TRUE(Run(false, error)) << error << logText;
  // The log shows the order of sources tried: the hotfix installer (absent), then the service
  // pack's cabinet (which lacks the kernel), then the driver cache's sp6.cab (missing).
  for (const char *line : {"NOTE: Installer not provided for required hotfix 244599",
                           "File could not be extracted from ",  // the service pack's cabinet
                           "Ignoring missing cab file: "})       // sp6.cab of the driver cache
    EXPECT_NE(logText.find(line), std::string::npos) << line;
  EXPECT_NE(logText.find("driver cache/i386/sp6.cab"), std::string::npos);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe")), Member(Guest("driver cache/i386/sp5.cab"), "ntoskrnl.exe"));
}

TEST_F(SysFiles, RollupScsiportIsRestoredFromTheGuestsOwnCopy) {
  SystemFolders();
  Put("driver cache/i386/driver.cab", "x");
  std::string rollup = rvxtest::GuestPeBytes("5.0.2195.7017", "scsiport.sys", "rollup");
  std::string earlier = rvxtest::GuestPeBytes("5.0.2195.6717", "scsiport.sys", "sp4");
  Put("system32/drivers/scsiport.sys", rollup);
  // The rollup's uninstall folder keeps the earlier scsiport.sys, which the run restores.
  Put("$NtUpdateRollupPackUninstall$/scsiport.sys", earlier);
  // The analysis reads the rollup's FileVersion through the locator, so it is set here to match
  // the file.
  locator->versionFields[Guest("system32/drivers/scsiport.sys")]["FileVersion"] = "5.0.2195.7017";
  ASSERT_TRUE(Analyse(5.0, 4, false));
  ASSERT_EQ(files.sysFiles.size(), 1u);
  ui.Expect("Warning: The version of scsiport.sys on disk (5.0.2195.7017)");
  std::string error;
  ASSERT_TRUE(Run(false, error)) << error << logText;
  // The earlier copy goes in place, and the rollup version becomes the backup.
  EXPECT_EQ(Read(Guest("system32/drivers/scsiport.sys")), earlier);
  EXPECT_EQ(Read(Guest("system32/drivers/scsiport.sys.kiv")), rollup);
}

// Every failure stops at its file with its text, and leaves each system file
// either the original or the complete new one, with the original in .kiv.
TEST_F(SysFiles, FailureMatrix) {
  struct Case {
    const char *name;
    // Runs after Nt4Sp6, so it can override the analysis or install a fault before Run.
    std::function<void(SysFiles &)> arrange;
    const char *text;
  } cases[] = {
      {"not analysed", [](SysFiles &t) { t.files.ready = false; },
       " failed: an internal error was encountered.\r\n(src= desc=)"},
      {"peeler exits 3",
       [](SysFiles &t) {
         unlink((t.install + "peeler.exe").c_str());
         // The name leads from Dir()/bin back to the installation folder, so the script takes the
         // place of the removed peeler link.
         t.FakeProgram("../install/peeler.exe", "exit 3");
       },
       " failed: error extracting CAB file.\r\n(src= desc=)"},
      {"peeler killed half way",
       [](SysFiles &t) {
         unlink((t.install + "peeler.exe").c_str());
         // Writes only the first 100 bytes of its first argument to its second, then kills itself,
         // leaving a partial output.
         t.FakeProgram("../install/peeler.exe", "head -c 100 \"$1\" > \"$2\"; kill -9 $$");
       },
       " failed: error extracting CAB file."},
      {"cabextract exits 1 leaving part of the file",
       [](SysFiles &t) { t.FakeProgram("cabextract", "printf partial > \"$3/$5\"; exit 1"); },
       " failed: could not source buslogic_for_nt.sys!"},
      {"cabextract killed after part of the file",
       [](SysFiles &t) { t.FakeProgram("cabextract", "printf partial > \"$3/$5\"; kill -9 $$"); },
       " failed: could not source buslogic_for_nt.sys!"},
      {"cabextract ends well but the file is short",
       [](SysFiles &t) { t.FakeProgram("cabextract", "printf partial > \"$3/$5\"; exit 0"); },
       " failed: could not source buslogic_for_nt.sys!"},
      {"no copy can be written",
       [](SysFiles &) { kiv::Reconfig_SetFaultHookForTest([](std::string_view s) { return s == "write" ? ENOSPC : 0; }); },
       " failed: error writing buslogic_for_nt.sys"},
      {"the HAL cannot be put in place",
       [](SysFiles &) {
         // n counts renames: the first one succeeds and every later one returns EIO; the expected
         // text names hal.dll.
         kiv::Reconfig_SetFaultHookForTest([n = 0](std::string_view s) mutable { return s == "rename" && ++n > 1 ? EIO : 0; });
       },
       " failed: error writing hal.dll"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's guest, its fake programs and the peeler entry, then restores the
    // real peeler link.
    ASSERT_EQ(system(("rm -rf '" + volume + "' '" + Dir() + "/bin'/* '" + install + "peeler.exe'").c_str()), 0);
    ASSERT_EQ(symlink((std::string(getenv("RVX_TEST_BINDIR")) + "/apps/peeler/peeler").c_str(),
                      (install + "peeler.exe").c_str()), 0);
    Nt4Sp6();
    c.arrange(*this);
    std::string error;
    EXPECT_FALSE(Run(false, error));
    // Only the start of the error is compared, because some texts are followed by a source and
    // description that vary.
    EXPECT_EQ(error.substr(0, strlen(c.text)), c.text);
    // The error text must also appear in the run log, directly after the "System Reconfiguration"
    // label.
    EXPECT_NE(logText.find("System Reconfiguration" + std::string(c.text)), std::string::npos);
    // Cleared before the checks and the next case's setup, so these run without injected faults.
    kiv::Reconfig_SetFaultHookForTest(nullptr);
    // No system file is missing or partial; restoring each .kiv gives the
    // original.
    EXPECT_EQ(access(Guest("system32/drivers/buslogic.sys").c_str(), F_OK) == 0,
              Read(Guest("system32/drivers/buslogic.sys")) == Member(install + "ravlen_drivers.cab", "buslogic_for_nt.sys"));
    std::string hal = Read(Guest("system32/hal.dll"));
    // The HAL is either the original or the service pack's complete file; when it was replaced,
    // its backup holds the original.
    EXPECT_TRUE(hal == halBytes || hal == spMembers[0].second);
    if (hal != halBytes) {
      EXPECT_EQ(Read(Guest("system32/hal.dll.kiv")), halBytes);
    }
    // Every case stops before the kernel is reached, so it must be untouched.
    EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe")), kernelBytes);
    for (const char *leftover : {"system32/hal.dll.kivnew", "system32/hal.dll.kivtmp"})
      EXPECT_NE(access(Guest(leftover).c_str(), F_OK), 0) << leftover;
    std::string work = RunFolder();
    if (!work.empty()) {
      // A "partial" buslogic file must not be left in the run folder.
      EXPECT_NE(access((work + "/buslogic_for_nt.sys").c_str(), F_OK) == 0 &&
                    Read(work + "/buslogic_for_nt.sys") == "partial",
                true);
      // Removed so that the next case's RunFolder finds only that case's folder.
      ASSERT_EQ(system(("rm -rf '" + work + "'").c_str()), 0);
    }
  }
}

// Cabinets the replacement must not take files from.
TEST_F(SysFiles, HostileCabinetsAreRefused) {
  std::string good = Read(install + "ravlen_drivers.cab");
  // Replaces the first occurrence of `from`; a missing pattern fails the test and leaves the bytes
  // unchanged.
  auto patched = [&](const std::string &from, const std::string &to) {
    std::string bytes = good;
    size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
  };
  std::string huge = good;
  {
    // The first file entry's size field: a member far larger than a system file.
    uint32_t first = static_cast<uint8_t>(good[16]) | static_cast<uint8_t>(good[17]) << 8;
    for (int i = 0; i < 4; i++) huge[first + i] = i == 3 ? '\x7f' : '\xff';
  }
  // Damage inside compressed data: the tool notices and stops.
  std::string error;
  ASSERT_TRUE(rvxtest::MakeCabinet(Dir() + "/z.cab", {{"rvx_svga.sys", std::string(200000, 'a') + drivers[5].second}},
                                   &error, true));
  std::string damaged = Read(Dir() + "/z.cab");
  // Inverts 16 bytes in the middle of the cabinet, inside the member's data.
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; i++) damaged[i] = static_cast<char>(~damaged[i]);
  struct Case {
    const char *name;
    std::string bytes;
    const char *member;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "rvx_svga.sys"},
      {"header only", good.substr(0, 40), "rvscsi.sys"},
      {"damaged data", damaged, "rvx_svga.sys"},
      {"member listed far larger than a system file", huge, nullptr},
      {"not a cabinet", "MZ" + std::string(4000, 'x'), "rvscsi.sys"},
      {"member not in the cabinet", patched("rvscsi.sys", "rvscsi.syx"), "rvscsi.sys"},
  };
  ASSERT_EQ(mkdir((Dir() + "/x").c_str(), 0700), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cab = Dir() + "/hostile.cab";
    std::ofstream(cab, std::ios::binary | std::ios::trunc) << c.bytes;
    // With no member given, the first driver, rvscsi.sys, is requested.
    std::string member = c.member ? c.member : drivers[0].first;
    bool retried = false;
    EXPECT_FALSE(kiv::ExtractFromCab(member, cab, "", install + "extract.exe", Dir() + "/x", retried));
    // A refused extraction must leave the output folder empty, with no partial member.
    EXPECT_TRUE(std::filesystem::is_empty(Dir() + "/x"));
    ASSERT_EQ(system(("rm -rf '" + Dir() + "/x'/*").c_str()), 0);
  }
}

TEST_F(SysFiles, CabinetMembersNamedOutsideTheFolderStayInside) {
  std::string error;
  std::string cab = Dir() + "/names.cab";
  ASSERT_TRUE(rvxtest::MakeCabinet(cab, {{"rvscsi.sys", drivers[0].second}, {"zzzzzcanary.sys", "escape"}}, &error));
  std::string bytes = Read(cab);
  size_t at = bytes.find("zzzzzcanary.sys");
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same 15 characters as the old name, so every offset in the cabinet
  // stays valid.
  bytes.replace(at, 15, "../../canary.sy");
  std::ofstream(cab, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(mkdir((Dir() + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((Dir() + "/a/b").c_str(), 0700), 0);
  bool retried = false;
  EXPECT_TRUE(kiv::ExtractFromCab("rvscsi.sys", cab, "", install + "extract.exe", Dir() + "/a/b", retried));
  // The listed name leads two folders up, and extraction is refused.
  EXPECT_FALSE(kiv::ExtractFromCab("../../canary.sy", cab, "", install + "extract.exe", Dir() + "/a/b", retried));
  // A name that leads out of the folder is refused before anything is
  // removed or written there.
  ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/a", "keep.sys", "kept"));
  // Refused before anything is removed: the existing a/keep.sys keeps its contents.
  EXPECT_FALSE(kiv::ExtractFromCab("../keep.sys", cab, "", install + "extract.exe", Dir() + "/a/b", retried));
  EXPECT_EQ(Read(Dir() + "/a/keep.sys"), "kept");
  EXPECT_NE(access((Dir() + "/canary.sy").c_str(), F_OK), 0);
  EXPECT_NE(access((Dir() + "/a/canary.sy").c_str(), F_OK), 0);
  // The valid member from the same cabinet was still extracted intact.
  EXPECT_EQ(Read(Dir() + "/a/b/rvscsi.sys"), drivers[0].second);
}

// Links in the guest lead nowhere on the host.
TEST_F(SysFiles, GuestLinksToTheHostAreNeverFollowed) {
  std::string canary = Dir() + "/canary";
  ASSERT_TRUE(rvxtest::WriteGuestFile(canary, "hal.dll", "host file"));
  ASSERT_TRUE(rvxtest::WriteGuestFile(canary, "setup.log", "host log\\system32\\hal.dll = x\n"));
  ASSERT_TRUE(rvxtest::WriteGuestFile(canary, "drivers/keep", "host"));
  struct Case {
    const char *name, *link, *target;
    std::vector<std::string> boxes;
  } cases[] = {
      {"system32", "system32", "canary", {}},
      {"drivers", "system32/drivers", "canary/drivers", {}},
      {"hal.dll", "system32/hal.dll", "canary/hal.dll", {}},
      {"setup.log", "repair/setup.log", "canary/setup.log",
       {"Warning: The version of ntoskrnl.exe", "setup.log does not exist!"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh guest and replaces one path with a link into the canary
    // folder.
    ASSERT_EQ(system(("rm -rf '" + volume + "'").c_str()), 0);
    Nt4Sp6();
    std::string link = Guest(c.link);
    ASSERT_EQ(system(("rm -rf '" + link + "'").c_str()), 0);
    ASSERT_EQ(symlink((Dir() + "/" + c.target).c_str(), link.c_str()), 0);
    std::string error;
    for (const std::string &b : c.boxes) ui.Expect(b);
    // Only a linked setup.log lets the run succeed, treated as missing; a linked folder or HAL
    // makes it fail.
    EXPECT_EQ(Run(false, error), !c.boxes.empty()) << error;
    EXPECT_EQ(Read(canary + "/hal.dll"), "host file");
    EXPECT_EQ(Read(canary + "/setup.log"), "host log\\system32\\hal.dll = x\n");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::recursive_directory_iterator(canary)) names.push_back(e.path().string());
    // hal.dll, setup.log, drivers and drivers/keep: nothing was added to the host folder.
    EXPECT_EQ(names.size(), 4u);
  }
}

TEST_F(SysFiles, DriverListFollowsTheGuestAndTheDisplayOption) {
  // The driver cabinet's path is built from this installation folder.
  files.installPath = "/opt/kiv/";
  struct Case {
    bool svga;
    double version;
    std::vector<std::string> names;
  } cases[] = {
      {false, 5.1, {"rvscsi.sys"}},
      {false, 4.0, {"buslogic_for_nt.sys"}},
      {true, 5.0, {"rvx_svga.inf", "rvx_fb.dll", "rvx_mode.dll", "rvx_svga.sys", "rvscsi.sys"}},
  };
  for (const Case &c : cases) {
    std::vector<kiv::DriverFileRecord> list;
    int count = 0;
    // With the display option, the display files come first and the SCSI driver for the version
    // comes last; NT 4.0 gets buslogic_for_nt.sys and later versions get rvscsi.sys.
    EXPECT_TRUE(kiv::BuildDriverList(files, c.svga, c.version, list, count));
    ASSERT_EQ(count, static_cast<int>(c.names.size()));
    for (int i = 0; i < count; i++) {
      EXPECT_EQ(list[i].name, c.names[i]);
      EXPECT_EQ(list[i].cab, "/opt/kiv/ravlen_drivers.cab");
    }
  }
  EXPECT_EQ(kiv::DriverCacheCab("/m/WINNT", 0), "/m/WINNT/driver cache/i386/driver.cab");
  // Level 0 names driver.cab; any other level N names spN.cab.
  EXPECT_EQ(kiv::DriverCacheCab("/m/WINNT", 6), "/m/WINNT/driver cache/i386/sp6.cab");
  EXPECT_EQ(kiv::ServicePackCabPath("/w", 6), "/w/SP6.cab");
  EXPECT_EQ(kiv::HotfixCabPath("/w", "Q244599"), "/w/Q244599.cab");
  // A hotfix name that leads out of the folder yields an empty path instead of a cabinet path.
  EXPECT_EQ(kiv::HotfixCabPath("/w", "../../etc/x"), "");
}

}  // namespace
