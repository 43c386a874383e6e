// The analysis of a guest's system files: which files are replaced, from
// which service pack or hotfix, and what the operator has to supply.
#include "apps/kivapp/reconfig/analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "test/support/guestFiles.h"

namespace {

// Fixture that writes a guest volume under the test folder, with the system folder at vol/WINNT,
// and runs the files analysis on it into the shared state `files`. Init has to come after the
// guest files are written, because the analysis reads them during that call.
class Analysis : public kivtest::KivTest {
 public:
  using KivTest::Dir;
  // The guest's system folder. Every path given to Put is relative to it.
  std::string Root() const { return Dir() + "/vol/WINNT"; }
  void Put(const std::string &rel, const std::string &bytes) {
    // An ASSERT in a void helper stops only this helper, so the failing relative path is printed
    // to show which write failed.
    ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/vol", "WINNT/" + rel, bytes)) << rel;
  }
  // Writes hal.dll and ntoskrnl.exe as PE images that carry the given versions. The analysis reads
  // these as the HAL's and the kernel's versions.
  void Kernels(const std::string &hal, const std::string &kernel) {
    Put("system32/hal.dll", rvxtest::GuestPeBytes(hal, "halmps.dll"));
    Put("system32/ntoskrnl.exe", rvxtest::GuestPeBytes(kernel, "ntkrnlmp.exe"));
  }
  bool Init(double version, int sp, bool mp) {
    bool logsWritten = false;
    // The log goes to reconfig.log in the test folder, where Log reads it back. The work folder
    // and the install path are fixed, so the log lines stay the same from run to run.
    bool ok = kiv::InitReconfigureFiles(files, version, sp, mp, kiv::kReconfigOptionName, "Kiv 1.0", Root(),
                                        "/opt/kiv/", Dir() + "/work", Dir() + "/reconfig.log", logsWritten);
    // On every call made through this helper, the flag must be set exactly when the analysis
    // fails.
    EXPECT_EQ(logsWritten, !ok);
    return ok;
  }
  std::string Log() { return kivtest::ReadRunLog(Dir() + "/reconfig.log"); }
  kiv::ReconfigFilesState files;
};

// Each service pack table row matches a file name (ignoring case), a version string and the levels
// it belongs to. For example, HAL 4.0.1381.98 is known at levels 4 and 5 but not 6. Version
// 4.0.1381.133 is a HAL at level 5, but a kernel only at level 4.
TEST_F(Analysis, ServicePackTableRowsMatchOnlyTheirFileVersionAndLevel) {
  struct Case {
    const char *file, *version;
    int level;
    bool known;
  } cases[] = {
      {"hal.dll", "4.0.1381.98", 4, true},       {"hal.dll", "4.0.1381.98", 5, true},
      {"hal.dll", "4.0.1381.98", 6, false},      {"HAL.DLL", "4.0.1381.133", 5, true},
      {"hal.dll", "4.0.1381.164", 6, true},      {"hal.dll", "4.0.1381.133", 4, false},
      {"ntoskrnl.exe", "4.0.1381.133", 4, true}, {"ntoskrnl.exe", "4.0.1381.133", 5, false},
      {"ntoskrnl.exe", "4.0.1381.204", 5, true}, {"ntoskrnl.exe", "4.0.1381.335", 6, true},
      {"ntoskrnl.exe", "4.0.1381.98", 4, false},  // a HAL's version is not a kernel's
      {"ntoskrnl.exe", "4.00.1381.335", 6, false},  // compared as text
  };
  for (const Case &c : cases) {
    kiv::SysFileRecord r;
    r.name = c.file;
    r.version = c.version;
    // A match marks the record as coming from the service pack and as identified. A miss leaves it
    // undecided and unidentified.
    EXPECT_EQ(kiv::HalKernelSpLevel(c.level, r), c.known) << c.file << " " << c.version << " sp" << c.level;
    EXPECT_EQ(r.source, c.known ? kiv::kSourceServicePack : kiv::kSourceUndecided);
    EXPECT_EQ(r.identified, c.known);
  }
}

// Each listed kernel version names one hotfix. Two versions can share a KB number: 7203 and 33545
// both give 811493. The installer name is kept exactly as listed, case included.
TEST_F(Analysis, KernelHotfixTableGivesOneRequiredRecord) {
  struct Case {
    const char *version, *kb, *installer;
  } cases[] = {
      {"4.0.1381.336", "244599", "Q244599i.EXE"},     {"4.0.1381.7028", "246467", "Q246467i.EXE"},
      {"4.0.1381.7097", "299444", "Q299444i.EXE"},    {"4.0.1381.33532", "317636", "Q317636i.exe"},
      {"4.0.1381.7203", "811493", "Q811493i.EXE"},    {"4.0.1381.33545", "811493", "Q811493i.EXE"},
      {"4.0.1381.7265", "835732", "WindowsNT4<Edition>-KB835732-x86-ENU.EXE"},
      {"4.0.1381.33563", "835732", "WindowsNT4<Edition>-KB835732-x86-ENU.EXE"},
      {"4.0.1381.335", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    kiv::SysFileRecord kernel;
    kernel.name = "ntoskrnl.exe";
    kernel.version = c.version;
    std::string installed;
    // The list starts with one record in it. A known kernel leaves exactly one record, filled in,
    // so that slot is reused rather than appended to.
    std::vector<kiv::HotfixRecord> hotfixes(1);
    int required = 0;
    bool known = kiv::KnownNt4Hotfix(kernel, installed, hotfixes, required);
    EXPECT_EQ(known, c.kb != nullptr) << c.version;
    if (!known) {
      EXPECT_EQ(required, 0);
      // An unknown version leaves the required count at 0 and the kernel pointing at no hotfix.
      EXPECT_EQ(kernel.hotfixIndex, -1);
      continue;
    }
    ASSERT_EQ(hotfixes.size(), 1u);
    EXPECT_EQ(hotfixes[0].kb, c.kb);
    EXPECT_TRUE(hotfixes[0].required);
    EXPECT_EQ(hotfixes[0].installerName, c.installer);
    EXPECT_EQ(installed, c.kb);
    EXPECT_EQ(required, 1);
    EXPECT_EQ(kernel.source, kiv::kSourceHotfix);
    // hotfixIndex is one-based, so 1 names hotfixes[0].
    EXPECT_EQ(kernel.hotfixIndex, 1);
  }
}

// The rule by which an uninstall folder's copy becomes a file's source.
TEST_F(Analysis, BackupAcceptanceTruthTable) {
  struct Case {
    const char *best;
    double bestDate;
    const char *backup;
    double folderDate;
    bool accepted;
    const char *why;
  } cases[] = {
      {"0.0.0.0", kiv::kNoBackupDate, "4.0.1381.100", 30000, true, "first copy found"},
      {"0.0.0.0", kiv::kNoBackupDate, "4.0.1381.100", 1000, true, "first copy, whatever its date"},
      {"4.0.1381.100", 30000, "4.0.1381.400", 20000, true, "not older than the guest's file (newer)"},
      {"4.0.1381.100", 30000, "4.0.1381.300", 20000, true, "not older than the guest's file (equal)"},
      {"4.0.1381.100", 30000, "4.0.1381.200", 20000, true, "newer than the best so far, though made earlier"},
      {"4.0.1381.200", 30000, "4.0.1381.200", 30001, true, "same as the best, folder made later"},
      {"4.0.1381.200", 30000, "4.0.1381.200", 30000, false, "same as the best, same date"},
      {"4.0.1381.200", 30000, "4.0.1381.200", 29999, false, "same as the best, folder made earlier"},
      {"4.0.1381.200", 30000, "4.0.1381.100", 40000, false, "older than the best, however late"},
  };
  for (const Case &c : cases) {
    kiv::SysFileRecord r;
    r.name = "ntoskrnl.exe";
    r.version = "4.0.1381.300";
    r.bestVersion = c.best;
    r.bestDate = c.bestDate;
    EXPECT_EQ(kiv::AcceptHotfixBackup(r, c.backup, c.folderDate), c.accepted) << c.why;
  }
}

// Guests other than NT 4.0 multiprocessor get only the few records their version needs. 2003 lists
// symmpi.sys from the driver cache when the guest lacks it. 2000 lists scsiport.sys only when the
// rollup's uninstall copy exists. None of these needs a service pack or a hotfix.
TEST_F(Analysis, GuestsOtherThanNt4MultiprocessorGetTheirFewRecords) {
  const std::string rollup = "5.0.2195.7017";
  struct Case {
    const char *name;
    double version;
    bool mp;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, int>> expected;  // name, source
  } cases[] = {
      {"XP", 5.1, true, {}, {}},
      {"2003 without symmpi.sys", 5.2, false, {}, {{"symmpi.sys", kiv::kSourceDriverCache}}},
      {"2003 with symmpi.sys", 5.2, false, {"system32/drivers/symmpi.sys"}, {}},
      {"2000 rollup with its uninstall copy", 5.0, false,
       {"system32/drivers/scsiport.sys", "$NtUpdateRollupPackUninstall$/scsiport.sys"},
       {{"scsiport.sys", kiv::kSourceGuestFile}}},
      {"2000 rollup without the copy", 5.0, false, {"system32/drivers/scsiport.sys"}, {}},
      {"NT 4.0 uniprocessor", 4.0, false, {"system32/hal.dll"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rvxtest::TempDir vol;
    // Each case starts from an empty volume, so files from the previous case are not found.
    ASSERT_EQ(system(("rm -rf '" + Dir() + "/vol'").c_str()), 0);
    // Every case writes driver.cab, because without it the analysis fails (see the missing cabinet
    // test).
    Put("driver cache/i386/driver.cab", "cab");
    for (const std::string &f : c.files) Put(f, rvxtest::GuestPeBytes(rollup, "file"));
    // The locator double answers the FileVersion query for scsiport.sys with the rollup's version,
    // and the 2000 cases are recognized by that answer.
    locator->versionFields[Root() + "/system32/drivers/scsiport.sys"]["FileVersion"] = rollup;
    ASSERT_TRUE(Init(c.version, 4, c.mp));
    const auto &s = files;
    EXPECT_TRUE(s.ready);
    EXPECT_FALSE(s.needSP);
    EXPECT_EQ(s.numRequired, 0);
    ASSERT_EQ(s.sysFiles.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); i++) {
      EXPECT_EQ(s.sysFiles[i].name, c.expected[i].first);
      EXPECT_EQ(s.sysFiles[i].source, c.expected[i].second);
    }
    if (!c.expected.empty() && c.expected[0].second == kiv::kSourceGuestFile) {
      // Guest paths are stored with backslashes, relative to the system folder. altPath names the
      // uninstall folder's copy.
      EXPECT_EQ(s.sysFiles[0].path, "system32\\drivers\\scsiport.sys");
      EXPECT_EQ(s.sysFiles[0].altPath, "$NtUpdateRollupPackUninstall$\\scsiport.sys");
    }
  }
}

// For XP with no driver.cab, init fails with a critical box. The log records the OS version, SP
// level and processor kind before the message, then the box's reply.
TEST_F(Analysis, MissingDriverCabinetIsNotOfferedWithTheArchiveNamed) {
  Kernels("5.1.2600.0", "5.1.2600.0");
  ui.Expect("A required archive (driver.cab) could not be found\r\nin the source OS, therefore, the\r\n"
            "System Reconfiguration option will not be offered.");
  EXPECT_FALSE(Init(5.1, 2, true));
  EXPECT_FALSE(files.ready);
  EXPECT_EQ(ui.boxes.at(0).style, kiv::kMbCritical);
  std::string log = Log();
  EXPECT_NE(log.find("OS Version: 5.1\r\nSystem SP Level: 2\r\nOS is Multiprocessor.\r\n"), std::string::npos);
  EXPECT_NE(log.find("option will not be offered. (Reply=1)"), std::string::npos);
}

// An SP4 HAL and kernel need only Sp4i386.exe. Both records are identified from the service pack
// table, and no hotfix is required.
TEST_F(Analysis, Nt4ServicePackFilesNeedOnlyTheServicePack) {
  Kernels("4.0.1381.98", "4.0.1381.133");
  ASSERT_TRUE(Init(4.0, 4, true));
  const auto &s = files;
  EXPECT_TRUE(s.needSP);
  EXPECT_EQ(s.spFileName, "Sp4i386.exe");
  EXPECT_EQ(s.numRequired, 0);
  ASSERT_EQ(s.sysFiles.size(), 2u);
  for (const auto &r : s.sysFiles) {
    EXPECT_EQ(r.source, kiv::kSourceServicePack) << r.name;
    EXPECT_TRUE(r.identified);
  }
  std::string log = Log();
  EXPECT_NE(log.find("Hal v(4.0.1381.98) is known to be from service pack 4\r\n"), std::string::npos);
  EXPECT_NE(log.find("Kernel v(4.0.1381.133) is known to be from service pack 4\r\n"), std::string::npos);
  // The log numbers records from one, so inSysFiles(2) is the kernel, sysFiles[1].
  EXPECT_NE(log.find("inSysFiles(2): ntoskrnl.exe, system32\\ntoskrnl.exe, 4.0.1381.133, 2, , True, -1, 0.0.0.0, "),
            std::string::npos);
  EXPECT_NE(log.find("outNumRequiredHotfixes is: 0\r\n"), std::string::npos);
}

// Kernel 4.0.1381.336 is in the hotfix table, so it is resolved there. The older copy in its
// uninstall folder is never read, which leaves bestVersion at its start value 0.0.0.0.
TEST_F(Analysis, KnownHotfixKernelNeedsItsInstallerAndItsFolderIsNotExaminedAgain) {
  Kernels("4.0.1381.98", "4.0.1381.336");
  Put("$NTUninstallQ244599$/ntoskrnl.exe", rvxtest::GuestPeBytes("4.0.1381.133", "ntkrnlmp.exe"));
  ASSERT_TRUE(Init(4.0, 4, true));
  const auto &s = files;
  EXPECT_TRUE(s.needSP);
  ASSERT_EQ(s.hotfixes.size(), 1u);
  EXPECT_EQ(s.hotfixes[0].kb, "244599");
  EXPECT_EQ(s.numRequired, 1);
  EXPECT_EQ(s.installedHotfixes, "244599");
  EXPECT_EQ(s.sysFiles[1].source, kiv::kSourceHotfix);
  EXPECT_EQ(s.sysFiles[1].hotfixIndex, 1);
  EXPECT_EQ(s.sysFiles[1].bestVersion, "0.0.0.0");
  EXPECT_NE(Log().find(" But is from known hotfix 244599\r\n"), std::string::npos);
}

// The unknown kernel 4.0.1381.500 sends the analysis through the uninstall folders. Q100001 and
// Q100002 hold equal copies, and Q100002's folder is made later, so by the backup rule it wins.
// Q100003 holds only user32.dll, so it gets no record but still counts as installed.
TEST_F(Analysis, UnknownKernelIsTracedToTheLatestUninstallFolder) {
  Kernels("4.0.1381.164", "4.0.1381.500");
  Put("$NTUninstallQ100001$/ntoskrnl.exe", rvxtest::GuestPeBytes("4.0.1381.400", "ntkrnlmp.exe"));
  Put("$NTUninstallQ100001$/readme.txt", "not a system file");
  // Without the pause both folders could get the same time, and the equal-date row of the backup
  // rule would then keep Q100001.
  usleep(20000);  // file times move by clock ticks
  Put("$NTUninstallQ100002$/ntoskrnl.exe", rvxtest::GuestPeBytes("4.0.1381.400", "ntkrnlmp.exe"));
  Put("$NTUninstallQ100003$/user32.dll", rvxtest::GuestPeBytes("4.0.1381.400", "user32.dll"));
  Put("$NTUninstallQ1;reboot$/ntoskrnl.exe", rvxtest::GuestPeBytes("4.0.1381.400", "ntkrnlmp.exe"));
  Put(std::string("$NTUninstall") + std::string(33, '7') + "$/ntoskrnl.exe",
      rvxtest::GuestPeBytes("4.0.1381.400", "ntkrnlmp.exe"));
  Put("NTUninstallQ100004/ntoskrnl.exe", rvxtest::GuestPeBytes("4.0.1381.400", "ntkrnlmp.exe"));
  ASSERT_TRUE(Init(4.0, 6, true));
  const auto &s = files;
  // The list begins with the analysis's empty record; folders follow in
  // the volume's order.
  ASSERT_EQ(s.hotfixes.size(), 3u);
  EXPECT_EQ(s.hotfixes[0].kb, "");
  const auto &kernel = s.sysFiles[1];
  EXPECT_EQ(kernel.source, kiv::kSourceHotfix);
  ASSERT_GE(kernel.hotfixIndex, 2);
  // The index is one-based, so the record sits at hotfixIndex - 1.
  EXPECT_EQ(s.hotfixes[kernel.hotfixIndex - 1].kb, "Q100002");
  EXPECT_TRUE(s.hotfixes[kernel.hotfixIndex - 1].required);
  EXPECT_EQ(s.numRequired, 1);
  EXPECT_EQ(s.sysFiles[0].source, kiv::kSourceServicePack);
  EXPECT_TRUE(s.needSP);
  EXPECT_EQ(s.spFileName, "Sp6i386.exe");
  for (const char *kb : {"Q100001", "Q100002", "Q100003"})
    EXPECT_NE(s.installedHotfixes.find(kb), std::string::npos) << kb;
  // Names that cannot be part of a file name or an address are skipped.
  EXPECT_EQ(s.installedHotfixes.find("reboot"), std::string::npos);
  // A folder name made of 33 characters is one of the names that are skipped.
  EXPECT_EQ(s.installedHotfixes.find("777"), std::string::npos);
  std::string log = Log();
  EXPECT_NE(log.find("Bringing out the heavy artillery...\r\n"), std::string::npos);
  EXPECT_NE(log.find("Ignoring uninstall folder with an unusable name: $NTUninstallQ1;reboot$"), std::string::npos);
}

// Each failure makes init return false, clears ready, and shows its text followed by the refusal
// sentence. A 101st record (the leading empty one plus 100 folders) and a system folder that is a
// link both give the generic message.
TEST_F(Analysis, FailuresAreReportedAndNotOffered) {
  struct Case {
    const char *name;
    std::function<void(Analysis &)> setup;
    const char *text;
  } cases[] = {
      {"unreadable HAL version",
       [](Analysis &t) {
         t.Put("system32/hal.dll", "not a PE file");
         t.Put("system32/ntoskrnl.exe", rvxtest::GuestPeBytes("4.0.1381.133", "k"));
       },
       "Error analyzing required hotfixes: \r\nError reading version of file: hal.dll\r\n"},
      {"unreadable uninstall copy",
       [](Analysis &t) {
         t.Kernels("4.0.1381.98", "4.0.1381.999");
         t.Put("$NTUninstallQ5$/NTOSKRNL.EXE", "damaged");
       },
       "Error analyzing required hotfixes: \r\nError detecting version of NTOSKRNL.EXE\r\n\r\n"},
      {"a 101st hotfix record",
       [](Analysis &t) {
         t.Kernels("4.0.1381.98", "4.0.1381.999");
         std::string copy = rvxtest::GuestPeBytes("4.0.1381.100", "k");
         for (int i = 0; i < 100; i++) t.Put("$NTUninstallQ" + std::to_string(i) + "$/ntoskrnl.exe", copy);
       },
       "An unexpected error occurred in modReconfigureFiles.\r\n"},
      {"system folder is a link", [](Analysis &t) {
         ASSERT_EQ(mkdir((t.Dir() + "/vol").c_str(), 0755), 0);
         ASSERT_EQ(symlink("/etc", (t.Dir() + "/vol/WINNT").c_str()), 0);
       },
       "An unexpected error occurred in modReconfigureFiles.\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf '" + Dir() + "/vol'").c_str()), 0);
    c.setup(*this);
    // The expected box text is the case's message followed by the sentence saying the option is
    // not offered.
    ui.Expect(std::string(c.text) + "System Reconfiguration option will not be offered.");
    EXPECT_FALSE(Init(4.0, 4, true));
    EXPECT_FALSE(files.ready);
  }
}

// IsNT4Multiprocessor is true only for version 4.0 with a multiprocessor guest, as read from the
// state Init leaves behind.
TEST_F(Analysis, IsNT4MultiprocessorFollowsTheState) {
  Kernels("4.0.1381.98", "4.0.1381.133");
  struct Case {
    double version;
    bool mp, expected;
  } cases[] = {{4.0, true, true}, {4.0, false, false}, {5.0, true, false}};
  for (const Case &c : cases) {
    Put("driver cache/i386/driver.cab", "cab");
    // The result is ignored here, since only the version and processor flags left in the state
    // matter.
    Init(c.version, 4, c.mp);
    EXPECT_EQ(kiv::IsNT4Multiprocessor(files), c.expected) << c.version << c.mp;
  }
}

}  // namespace
