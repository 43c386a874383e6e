// Guest and host system detection over a folder that stands for a mounted
// guest volume, a registry of the test's own and engine doubles.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "os/registry.h"

namespace {

using kivtest::KivTest;

TEST(KivVersions, VersionToNumber) {
  struct Case {
    const char *text;
    double v;
  } cases[] = {{"5.2", 5.2}, {"5", 0}, {"5.1.2600", 0}, {"5.10", 5.1}, {"5.01", 5.01}, {" 4 . 0 ", 4.0}, {"", 0}};
  // Exactly one dot with digits on both sides is read as a number, so "5.10" is 5.1. Having no dot
  // or a second dot gives 0, spaces are ignored, and empty text gives 0.
  for (const auto &c : cases) EXPECT_DOUBLE_EQ(kiv::VersionToNumber(c.text), c.v) << c.text;
  // Non-digit parts, a missing minor part and a sign all throw instead of giving 0.
  for (const char *bad : {"a.1", "5.x", "5.", "-5.1"}) {
    EXPECT_THROW(kiv::VersionToNumber(bad), std::invalid_argument) << bad;
  }
}

TEST(KivVersions, CompareVersions) {
  struct Case {
    const char *a, *b;
    int r;
  } cases[] = {{"5.0.2195.7017", "5.0.2195.7017", 0}, {"5.0.2195.6717", "5.0.2195.7017", -1},
               {"5.0.2195.7017", "5.0.2195.6717", 1}, {"5.1", "5.1.9", 0},
               {"5.0.1", "5.0", 1},  // a missing field of b reads 0
               {"5.0.0", "5.0", 0}, {"x.1", "0.1", 0}};
  // Fields compare numerically from the left over a's fields only. A field that b lacks counts as
  // 0, b's extra fields are ignored, and a non-numeric field reads as 0.
  for (const auto &c : cases) EXPECT_EQ(kiv::CompareVersions(c.a, c.b), c.r) << c.a << " " << c.b;
}

TEST(KivVersions, SmpCapabilityAndNames) {
  struct Case {
    double v;
    int hal, cap;
    const char *text;
  } cases[] = {{5.1, 4, 2, "(SMP-Capable)"}, {5.1, 3, 2, "(SMP-Capable)"}, {5.0, 3, 1, "(SMP-Upgradable)"},
               {5.0, 2, 1, "(SMP-Upgradable)"}, {5.1, 2, 0, "(Uniprocessor)"}, {4.0, 0, 0, ""},
               {4.0, 4, 2, "(SMP-Capable)"}, {5.0, 0, 0, "(Uniprocessor)"}};
  for (const auto &c : cases) {
    // text starts as "x" so each case proves that the function overwrites it, even with an empty
    // string.
    std::string text = "x";
    // From 5.1, HAL kinds 3 and 4 are capable and lower kinds are uniprocessor. On 5.0, kinds 2
    // and 3 are upgradable. On 4.0, kind 4 is capable and kind 0 gives no text.
    EXPECT_EQ(kiv::SmpCapability(c.v, c.hal, text), c.cap);
    EXPECT_EQ(text, c.text);
  }
  std::string name = "keep";
  // An unknown version returns false and leaves name as it was.
  EXPECT_FALSE(kiv::OSNameOfVersion(6.0, 0, 0, name));
  EXPECT_EQ(name, "keep");
  ASSERT_TRUE(kiv::OSNameOfVersion(5.1, 1, 4, name));
  EXPECT_EQ(name, "Windows XP SP1 (SMP-Capable)");
  ASSERT_TRUE(kiv::OSNameOfVersion(4.0, 6, 0, name));
  // The capability text is empty here, which leaves the trailing space after the service pack.
  EXPECT_EQ(name, "Windows NT 4.0 SP6 ");
  EXPECT_EQ(kiv::DataDirForOS(4.0), "data-NT");
  EXPECT_EQ(kiv::DataDirForOS(5.0), "data-2K");
  EXPECT_EQ(kiv::DataDirForOS(5.1), "");
  EXPECT_TRUE(kiv::IsVersion52(5.2));
  EXPECT_FALSE(kiv::IsAcpiHal(1));
  EXPECT_TRUE(kiv::IsAcpiHal(3));
}

TEST(KivVersions, SafeSystemFolders) {
  for (const char *ok : {"WINDOWS", "WINNT", "a\\b", "a/b"}) EXPECT_TRUE(kiv::IsSafeSystemFolder(ok)) << ok;
  // Empty text, dot components, a leading separator, a newline and an empty component are all
  // refused.
  for (const char *bad : {"", "..", "..\\..\\etc", "/etc", "\\etc", "a/../b", "a\nb", ".", "a//b"}) {
    EXPECT_FALSE(kiv::IsSafeSystemFolder(bad)) << bad;
  }
}

// A guest volume as a folder: WINDOWS/system32 with hal.dll, kernel32.dll,
// config/software, drivers/scsiport.sys.
class GuestTest : public KivTest {
 protected:
  // root keeps its trailing slash, and every folder is created owner-only.
  GuestTest() : root(Dir() + "/vol/") {
    for (const char *d : {"vol", "vol/WINDOWS", "vol/WINDOWS/System32", "vol/WINDOWS/System32/config",
                          "vol/WINDOWS/System32/drivers", "scratch"}) {
      mkdir((Dir() + "/" + d).c_str(), 0700);
    }
    Put("vol/WINDOWS/System32/hal.dll");
    Put("vol/WINDOWS/System32/kernel32.dll");
    Put("vol/WINDOWS/System32/config/SOFTWARE");
    Put("vol/WINDOWS/System32/drivers/scsiport.sys");
    SetHal("halmacpi.dll");
    // Only the FileVersion field is read, and the build text after the space must be tolerated.
    locator->versionFields[Dir() + "/vol/WINDOWS/System32/kernel32.dll"]["FileVersion"] =
        "5.1.2600.0 (xpclient.010817-1148)";
    values = {{"CurrentVersion", "5.1"},
              {"CSDVersion", "Service Pack 2"},
              {"CurrentType", "Multiprocessor Free"}};
    winlogon = "c:\\windows\\system32\\userinit.exe,";
    // The mount service double makes the hive's values readable where the
    // real one does.
    kelvoy->service->onLoad = [this](const std::string &key, const std::string &file) {
      loadedFile = file;
      for (const auto &[name, value] : values) {
        plat::RegSetString(plat::RegRoot::LocalMachine, key + "\\Microsoft\\Windows NT\\CurrentVersion", name, value);
      }
      if (!winlogon.empty()) {
        plat::RegSetString(plat::RegRoot::LocalMachine, key + "\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                           "Userinit", winlogon);
      }
    };
    kelvoy->service->onUnload = [](const std::string &key) {
      plat::RegDeleteKey(plat::RegRoot::LocalMachine, key);
    };
  }
  void Put(const std::string &name, const std::string &contents = "x") {
    FILE *f = fopen((Dir() + "/" + name).c_str(), "w");
    fputs(contents.c_str(), f);
    fclose(f);
  }
  void SetHal(const std::string &name) {
    locator->versionFields[Dir() + "/vol/WINDOWS/System32/hal.dll"]["OriginalFileName"] = name;
  }
  // The default system folder is lower case while the tree is upper case, so the lookup must find
  // folders whatever their case.
  bool Detect(const std::string &systemFolder = "windows") {
    return kiv::GetGuestOSInfo(root, false, Dir() + "/scratch", systemFolder, version, sp, name, hal, mp,
                               drive, nullptr);
  }
  // Counts exact matches of a call string in the service's call log.
  int Calls(const std::string &call) {
    int n = 0;
    for (const auto &c : kelvoy->service->calls) n += c == call;
    return n;
  }

  std::string root;
  std::map<std::string, std::string> values;
  std::string winlogon;
  std::string loadedFile;
  // The outputs start at values that no detection gives, so a test can see which ones were
  // written.
  double version = -1;
  int sp = -1, hal = -1;
  std::string name, drive = "unset";
  bool mp = false;
};

TEST_F(GuestTest, ReadsTheGuestsHive) {
  ASSERT_TRUE(Detect());
  EXPECT_DOUBLE_EQ(version, 5.1);
  EXPECT_EQ(sp, 2);
  EXPECT_TRUE(mp);
  EXPECT_EQ(hal, 4);
  EXPECT_EQ(drive, "C");
  EXPECT_EQ(name, "Windows XP SP2 (SMP-Capable)");
  // The hive handed to the load is the lower-case "software" in the scratch folder, not the file
  // on the volume.
  EXPECT_EQ(loadedFile, Dir() + "/scratch/software");
  EXPECT_EQ(Calls("LoadHive(temp)"), 1);
  EXPECT_EQ(Calls("UnloadHive(temp)"), 1);
  // One load is matched by one unload, and the temporary key is gone afterwards.
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "temp"));
}

TEST_F(GuestTest, ServicePackAndDriveEdgeCases) {
  struct Case {
    const char *csd;  // nullptr: missing
    int sp;
  } cases[] = {{"Service Pack 2", 2}, {"", 0}, {nullptr, 0}, {"Service Pack 6a", 6},
               {"service pack 3", 3}, {"Service Pack 2 Service Pack 3", 0}, {"SP2", 0}};
  for (const auto &c : cases) {
    // Erasing CSDVersion means onLoad writes no value for it.
    if (c.csd) values["CSDVersion"] = c.csd; else values.erase("CSDVersion");
    ASSERT_TRUE(Detect());
    // Only "Service Pack" in any case, followed by digits, counts, and a trailing letter is
    // dropped. A repeated phrase or "SP2" gives 0.
    EXPECT_EQ(sp, c.sp) << (c.csd ? c.csd : "(missing)");
  }
  struct DriveCase {
    const char *userinit, *drive;
  } drives[] = {{"d:\\x", "D"}, {"  e:\\x", "E"}, {"\\\\srv1\\share:x", ""}, {"ab:\\x", ""}, {"", ""},
                {"1:\\x", ""}};
  for (const auto &d : drives) {
    winlogon = d.userinit;
    ASSERT_TRUE(Detect());
    // The drive is the upper-cased letter before ":\" at the start of Userinit, after any spaces.
    // A UNC path, two letters, a digit or empty text give "".
    EXPECT_EQ(drive, d.drive) << d.userinit;
  }
  // Before 5.1 the drive comes from SystemRoot.
  values["CurrentVersion"] = "5.0";
  values["SystemRoot"] = "F:\\WINNT";
  values["CSDVersion"] = "Service Pack 2";
  SetHal("halaacpi.dll");
  ASSERT_TRUE(Detect());
  EXPECT_EQ(drive, "F");
  // halaacpi.dll is kind 3, which is upgradable on 5.0.
  EXPECT_EQ(name, "Windows 2000 SP2 (SMP-Upgradable)");
}

TEST_F(GuestTest, UnreadableHalGivesNoGuestQuietly) {
  locator->versionFields.erase(Dir() + "/vol/WINDOWS/System32/hal.dll");
  // Without a readable HAL name, hal is 1, and detection fails before the hive is touched or any
  // box is shown.
  EXPECT_FALSE(Detect());
  EXPECT_EQ(hal, 1);
  EXPECT_TRUE(kelvoy->service->calls.empty());
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(GuestTest, UnloadableHiveFallsBackToTheKernel) {
  kelvoy->service->loadError = "not a hive";
  // With no hive, kernel32's FileVersion still gives 5.1, with service pack 0 and the name built
  // from those.
  ASSERT_TRUE(Detect());
  EXPECT_DOUBLE_EQ(version, 5.1);
  EXPECT_EQ(sp, 0);
  EXPECT_EQ(name, "Windows XP (SMP-Capable)");

  locator->versionFields[Dir() + "/vol/WINDOWS/System32/kernel32.dll"]["FileVersion"] = "5.0.2195.1";
  ui.Expect("because the Software registry hive could not be mounted.");
  // A 5.0 kernel version is not enough without the hive, and the box blames the unmountable hive.
  EXPECT_FALSE(Detect());
  locator->versionFields[Dir() + "/vol/WINDOWS/System32/kernel32.dll"]["FileVersion"] = "6.0.6000.1";
  ui.Expect("Please contact Ravlen support for an updated version of Kiv Divevuvod.");
  // A 6.0 kernel version is unknown, and the box asks for an updated version.
  EXPECT_FALSE(Detect());
  locator->versionFields.erase(Dir() + "/vol/WINDOWS/System32/kernel32.dll");
  ui.Expect("Unable to determine version of ");
  EXPECT_FALSE(Detect());
  // No kernel version at all ends in a critical box.
  EXPECT_EQ(ui.boxes.back().style, kiv::kMbCritical);
}

TEST_F(GuestTest, BadVersionValuesAreReportedAndTheHiveUnloaded) {
  values.erase("CurrentVersion");
  ui.Expect("Unable to read OS version from registry\r\n(");
  // A missing and an unreadable CurrentVersion each give their own box, and the hive is still
  // unloaded.
  EXPECT_FALSE(Detect());
  values["CurrentVersion"] = "five";
  ui.Expect("Unable to read OS version\r\n(");
  EXPECT_FALSE(Detect());
  values["CurrentVersion"] = "6.0";  // a version the wizard doesn't know
  EXPECT_FALSE(Detect());
  // An unknown 6.0 from the hive gives an information box, not a critical one.
  EXPECT_EQ(ui.boxes.back().style, kiv::kMbInformation);
  // Loads and unloads balance across every failure.
  EXPECT_EQ(Calls("LoadHive(temp)"), Calls("UnloadHive(temp)"));
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "temp"));
}

TEST_F(GuestTest, PathsThatLeaveTheVolumeNameNoGuest) {
  // A system folder with ".." or a leading separator, and a folder on the
  // volume that is a link to a host folder holding a complete tree.
  for (const char *bad : {"..\\..\\etc", "/etc", "../vol/WINDOWS"}) {
    // Each of these folders is refused before any file is read.
    EXPECT_FALSE(Detect(bad)) << bad;
  }
  ASSERT_EQ(symlink((Dir() + "/vol/WINDOWS").c_str(), (Dir() + "/vol/WINNT").c_str()), 0);
  locator->versionFields[Dir() + "/vol/WINNT/System32/hal.dll"]["OriginalFileName"] = "halmacpi.dll";
  // The link leads to a complete tree with a HAL name, yet detection fails because WINNT itself is
  // a link.
  EXPECT_FALSE(Detect("WINNT"));
  // A link inside the tree: the hive is not read through it.
  ASSERT_EQ(unlink((Dir() + "/vol/WINDOWS/System32/config/SOFTWARE").c_str()), 0);
  Put("hostfile");
  // The link takes the lower-case name, which the case-tolerant lookup would match, yet it is not
  // followed.
  ASSERT_EQ(symlink((Dir() + "/hostfile").c_str(), (Dir() + "/vol/WINDOWS/System32/config/software").c_str()), 0);
  ASSERT_TRUE(Detect());  // found through the kernel instead
  // No hive load and no box happen: the kernel version alone carries the detection.
  EXPECT_EQ(Calls("LoadHive(temp)"), 0);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(GuestTest, ScsiportRestoreAndHalKinds) {
  std::string sysRoot = Dir() + "/vol/WINDOWS";
  std::string scsiport = sysRoot + "/System32/drivers/scsiport.sys";
  locator->versionFields[scsiport]["FileVersion"] = "5.0.2195.7017 (srv1.040101)";
  // On 5.0, the 7017 build needs a restore even with text after the number, but the same file on
  // 5.1 does not.
  EXPECT_TRUE(kiv::NeedsScsiportRestore(5.0, sysRoot));
  EXPECT_FALSE(kiv::NeedsScsiportRestore(5.1, sysRoot));
  locator->versionFields[scsiport]["FileVersion"] = "5.0.2195.6717";
  // The older 6717 build and a missing version both need none.
  EXPECT_FALSE(kiv::NeedsScsiportRestore(5.0, sysRoot));
  locator->versionFields.erase(scsiport);
  EXPECT_FALSE(kiv::NeedsScsiportRestore(5.0, sysRoot));

  struct Case {
    const char *name;
    int kind;
  } cases[] = {{"halacpi.dll", 2}, {"halaacpi.dll", 3}, {"halmacpi.dll", 4}, {"hal.dll", 0},
               {"HALMACPI.DLL", 0}, {"", 0}};
  for (const auto &c : cases) {
    SetHal(c.name);
    // HAL names match exactly in lower case, so upper case, the plain hal.dll and an empty name
    // all give 0.
    EXPECT_EQ(kiv::GetHalType(sysRoot), c.kind) << c.name;
  }
}

TEST_F(KivTest, HostFacts) {
  ui.Expect("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion");
  // With no CurrentVersion value the host version is 0, and an OK-only box names the key.
  EXPECT_DOUBLE_EQ(kiv::GetLocalOSVersion(), 0);
  EXPECT_EQ(ui.boxes.back().style, kiv::kMbOkOnly);
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion",
                                 "CurrentVersion", "5.2"));
  EXPECT_DOUBLE_EQ(kiv::GetLocalOSVersion(), 5.2);
  kiv::SetHostOSVersion(-1);
  // After -1 is set, the quiet lookup returns the registry's 5.2 and not -1.
  EXPECT_DOUBLE_EQ(kiv::HostOSVersionQuiet(), 5.2);

  long v = -1;
  ui.Expect("Fatal error: can't check Windows Script version (2)");
  // A missing Windows Script version fails with a fatal box carrying (2).
  EXPECT_FALSE(kiv::GetScriptVersion("/win", v));
  struct Case {
    const char *text;
    long v;
  } cases[] = {{"5.6.0.8820", 56}, {"5.7", 0}, {"5.8.0", 58}};
  // Three or more fields give major*10+minor, so "5.6.0.8820" is 56. The two-field "5.7" still
  // succeeds but gives 0.
  for (const auto &c : cases) {
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows Script\\Settings", "Version", c.text));
    EXPECT_TRUE(kiv::GetScriptVersion("/win", v));
    EXPECT_EQ(v, c.v) << c.text;
  }
}

}  // namespace
