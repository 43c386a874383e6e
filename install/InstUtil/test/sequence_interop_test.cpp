// Whole install and uninstall sequences through the host program against
// the doubles; the store checked by hivexregedit, the host's accounts and
// network interfaces untouched, a hidden property never logged; and the
// library's exports.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"
#include "test/support/command.h"

namespace {

using rvxtest::InstSandbox;
using rvxtest::TempDir;
namespace fs = std::filesystem;

// Writes v in little-endian order, lowest byte first, into the four bytes starting at offset at;
// the caller must keep at+4 within the string, since operator[] does not grow it.
void Put32(std::string *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string *b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<char>(v & 0xFF);
  (*b)[at + 1] = static_cast<char>(v >> 8);
}

// The smallest hive a merge can grow: a base block, one bin holding the
// root key, its security cell and free space.
std::string EmptyHive() {
  // Two 0x1000-byte blocks: the first holds the header fields and its checksum, and the second is
  // the single bin that holds the root key.
  std::string h(0x2000, '\0');
  memcpy(h.data(), "regf", 4);
  Put32(&h, 0x04, 1);
  Put32(&h, 0x08, 1);
  Put32(&h, 0x14, 1);      // major
  Put32(&h, 0x18, 3);      // minor
  Put32(&h, 0x20, 1);      // format
  Put32(&h, 0x24, 0x20);   // root cell
  Put32(&h, 0x28, 0x1000); // bins size
  Put32(&h, 0x2C, 1);
  // The header checksum is the XOR of the 127 little-endian words before offset 0x1FC; it is
  // stored at 0x1FC, so every header field must be written before this loop.
  uint32_t sum = 0;
  for (size_t i = 0; i < 0x1FC; i += 4) {
    uint32_t d;
    memcpy(&d, h.data() + i, 4);
    sum ^= d;
  }
  Put32(&h, 0x1FC, sum);
  const size_t bin = 0x1000;
  memcpy(h.data() + bin, "hbin", 4);
  Put32(&h, bin + 8, 0x1000);
  // The root key's cell is 88 bytes and the security cell follows it directly, so sk sits at bin +
  // 0x20 + 88, and offsets stored in the hive count from the bin: sk - bin = 32 + 88 = 120.
  const size_t nk = bin + 0x20, sk = nk + 88;
  // A cell's size is stored negated.
  Put32(&h, nk, static_cast<uint32_t>(-88));
  memcpy(h.data() + nk + 4, "nk", 2);
  Put16(&h, nk + 6, 0x2C);
  Put32(&h, nk + 4 + 0x1C, 0xFFFFFFFF);
  Put32(&h, nk + 4 + 0x20, 0xFFFFFFFF);
  Put32(&h, nk + 4 + 0x28, 0xFFFFFFFF);
  Put32(&h, nk + 4 + 0x2C, static_cast<uint32_t>(sk - bin));
  Put32(&h, nk + 4 + 0x30, 0xFFFFFFFF);
  Put16(&h, nk + 4 + 0x48, 4);
  memcpy(h.data() + nk + 4 + 0x4C, "ROOT", 4);
  Put32(&h, sk, static_cast<uint32_t>(-48));
  memcpy(h.data() + sk + 4, "sk", 2);
  // The security cell points to itself in both fields, forming a list of one, and its count at sk
  // + 16 is 1.
  Put32(&h, sk + 8, static_cast<uint32_t>(sk - bin));
  Put32(&h, sk + 12, static_cast<uint32_t>(sk - bin));
  Put32(&h, sk + 16, 1);
  Put32(&h, sk + 20, 20);
  h[sk + 24] = 1;                      // revision
  Put16(&h, sk + 26, 0x8000);          // self-relative
  // What follows the two cells is one more cell spanning the rest of the bin: 4096 - 32 - 88 - 48
  // = 3928 bytes.
  Put32(&h, sk + 48, 0x1000 - 0x20 - 88 - 48);  // the rest is free
  return h;
}

// Merges a store file into a fresh hive and exports it back; both must
// hold the same keys and values.
void CheckStoreWithHivex(const InstSandbox &box, const std::string &storeFile, plat::RegRoot root) {
  // An empty or absent store file has nothing to compare, so the check passes without running
  // hivexregedit.
  std::string text = TempDir::Read(storeFile);
  if (text.empty()) return;
  std::string hive = box.root + "/seed.hive";
  // Each check starts from a new hive, so keys from an earlier check cannot show up in the export.
  std::ofstream(hive, std::ios::binary | std::ios::trunc) << EmptyHive();
  const char *prefix = plat::RegRootName(root);
  // The same prefix is given to merge and export, so key paths come back under the root name they
  // were written with.
  auto merged = rvxtest::RunCommand({"hivexregedit", "--merge", "--prefix", prefix, hive, storeFile});
  ASSERT_EQ(merged.exitCode, 0) << storeFile << "\n" << text;
  auto exported = rvxtest::RunCommand({"hivexregedit", "--export", "--prefix", prefix, hive, "\\"});
  ASSERT_EQ(exported.exitCode, 0);
  // Both texts go through the same parser and formatter, so differences in order or spelling
  // between the two writers do not count, but any missing or changed key or value does.
  plat::RegTree ours(root), theirs(root);
  std::string err;
  ASSERT_TRUE(plat::RegParseText(text, &ours, &err)) << err;
  ASSERT_TRUE(plat::RegParseText(exported.out, &theirs, &err)) << err << "\n" << exported.out;
  // The export also lists the hive's root key, which the store leaves out.
  std::string back = plat::RegFormatText(theirs);
  std::string rootSection = "[" + std::string(prefix) + "]\n\n";
  // The root section is removed only where it is empty. A root that holds values would stay and
  // make the comparison fail.
  if (size_t at = back.find(rootSection); at != std::string::npos) back.erase(at, rootSection.size());
  EXPECT_EQ(back, plat::RegFormatText(ours)) << exported.out;
}

// One custom action to run, the properties it gets, and the result it must return.
struct Step {
  const char *action;
  rvxtest::Props props;
  unsigned result;
};

TEST(InstSequence, ExportsExactlyTheActions) {
  // Lists every dynamic symbol that the library defines. Any export beyond the actions, or any
  // action that is missing, fails the comparison.
  auto r = rvxtest::RunCommand({"nm", "-D", "--defined-only", RVX_INSTUTIL_LIB});
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> names;
  for (const std::string &line : rvxtest::SplitLines(r.out)) {
    if (line.empty()) continue;
    // The symbol name is the last space-separated field; a line with no space has rfind return
    // npos, and npos + 1 wraps to 0, keeping the whole line.
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  std::sort(names.begin(), names.end());
  // Kept in sorted order, because the exported names are sorted before the comparison.
  std::vector<std::string> expected = {
      "RVAskDisableAutorun", "RVCheckINSTALLDIR", "RVCheckParPort", "RVCheckRequirements", "RVCheckVM",
      "RVCleanFiles", "RVCleanIS55InstallInfo", "RVCleanLegacyNetworking", "RVCreateRavlenAccount",
      "RVDeleteFiles", "RVDeletePaths", "RVDeleteRavlenAccount", "RVDeleteRegistry", "RVGetVMType",
      "RVInstallDHCPService", "RVInstallNATService", "RVInstallNetworkAdapter1", "RVInstallNetworkAdapter8",
      "RVInstallNetworkBridge", "RVInstallNetworkService", "RVInstallPerl", "RVInstallServerdService",
      "RVLegacyAppSearch", "RVLogEnd", "RVLogStart", "RVRemoveLockoutSettings", "RVRenameDisks",
      "RVRestoreRegistry", "RVSetupMiscFiles", "RVUninstallCleanup", "RVUninstallNetworking",
      "RVUninstallServerdService", "RVWriteRegistry"};
  EXPECT_EQ(names, expected);
}

TEST(InstSequence, InstallThenUninstall) {
  InstSandbox box;
  box.InstallDoubles();
  // Snapshots of the host's accounts and interfaces, compared after uninstall, show that the
  // account and network actions only touched the doubles.
  std::string passwd = TempDir::Read("/etc/passwd"), group = TempDir::Read("/etc/group");
  auto links = rvxtest::RunCommand({"ip", "-o", "link"});
  ASSERT_EQ(links.exitCode, 0) << "the check needs the ip program";
  // Values set up front that install changes and uninstall must put back: the checks after
  // uninstall expect 10000 and 1 again.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout", 10000));
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Cdrom", "AutoRun", 1));
  fs::create_directories(box.inst + "ssl");
  for (const char *f : {"ssl/qon.key", "ssl/qon.crt", "ssl/openssl.exe"}) std::ofstream(box.inst + f) << "x";
  // The key starts at 0644; the journal check at the end requires 0600 when the service double
  // registers.
  chmod((box.inst + "ssl/qon.key").c_str(), 0644);
  std::string appData = box.root + "/appdata";
  fs::create_directories(appData + "/Ravlen/Ravlen Benlow");
  // RVSetupMiscFiles copies this file into appData; after uninstall only "a=1\n" must remain, so
  // the lockout line is removed.
  std::ofstream(box.inst + "config.ini") << "a=1\nlockout.enabled = \"TRUE\"\n";
  const std::string secret = "pw-5b1d-never-logged";
  // SVCACCT is listed as hidden and its value also travels inside RVWriteRegistry's
  // CustomActionData, so the log check covers both routes.
  rvxtest::Props common = {{"INSTALLDIR", box.inst},
                           {"UILevel", "5"},
                           {"MsiHiddenProperties", "SVCACCT;CustomActionData"},
                           {"SVCACCT", secret}};
  // Appends the step's own properties after the common ones, leaving common unchanged for the next
  // step.
  auto with = [&](rvxtest::Props extra) {
    rvxtest::Props p = common;
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  };
  const Step install[] = {
      {"RVLogStart", with({}), 0},
      {"RVCheckRequirements", with({}), 0},
      {"RVLegacyAppSearch", with({}), 0},
      {"RVCheckVM", with({}), 0},
      {"RVGetVMType", with({}), 0},
      {"RVCheckINSTALLDIR", with({}), 0},
      {"RVCleanIS55InstallInfo", with({}), 0},
      {"RVCheckParPort", with({}), 0},
      {"RVWriteRegistry", with({{"CustomActionData", box.inst + ";" + secret}}), 0},
      {"RVAskDisableAutorun", with({{"CustomActionData", "1;2"}}), 0},
      {"RVCreateRavlenAccount", with({{"CustomActionData", box.inst}}), 0},
      {"RVInstallPerl", with({{"CustomActionData", box.inst}}), 0},
      {"RVInstallServerdService", with({}), 0},
      {"RVInstallNetworkBridge", with({}), 0},
      {"RVInstallNetworkAdapter1", with({}), 0},
      {"RVInstallNetworkAdapter8", with({}), 0},
      {"RVInstallDHCPService", with({}), 0},
      {"RVInstallNATService", with({}), 0},
      {"RVInstallNetworkService", with({}), 0},
      {"RVSetupMiscFiles", with({{"CustomActionData", appData}}), 0},
      {"RVRenameDisks", with({}), 0},
      {"RVLogEnd", with({{"CustomActionData", "0"}}), 0},
  };
  // ASSERT stops the sequence at the first action that fails to run, since every later action
  // depends on what the earlier ones left.
  for (const Step &s : install) {
    auto r = box.Run(s.action, s.props);
    ASSERT_EQ(r.exitCode, 0) << s.action << r.out;
    EXPECT_EQ(r.result, s.result) << s.action;
    // gtest evaluates the streamed message only on failure, and failure means a box exists, so
    // boxes[0] is never read from an empty list.
    EXPECT_TRUE(r.boxes.empty()) << s.action << ": " << r.boxes[0];
  }
  // Both stores must still load as real hives after install and again after uninstall.
  CheckStoreWithHivex(box, box.reg + "/HKEY_LOCAL_MACHINE.reg", plat::RegRoot::LocalMachine);
  CheckStoreWithHivex(box, box.reg + "/HKEY_CURRENT_USER.reg", plat::RegRoot::CurrentUser);
  EXPECT_TRUE(fs::exists(appData + "/Ravlen/Ravlen Benlow/config.ini"));
  // RVInstallServerdService must leave the service key in place for RVUninstallServerdService to
  // remove later.
  EXPECT_TRUE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\rvserverdWin32"));

  // Installed=1 is passed only to RVLogStart, marking this run as a removal; the CustomActionData
  // values must match what the install steps gave.
  const Step uninstall[] = {
      {"RVLogStart", with({{"Installed", "1"}}), 0},
      {"RVRemoveLockoutSettings", with({{"CustomActionData", "2;" + appData}}), 0},
      {"RVUninstallServerdService", with({}), 0},
      {"RVDeleteRavlenAccount", with({{"CustomActionData", box.inst}}), 0},
      {"RVUninstallNetworking", with({}), 0},
      {"RVCleanLegacyNetworking", with({}), 0},
      {"RVCleanFiles", with({}), 0},
      {"RVRestoreRegistry", with({}), 0},
      {"RVDeleteFiles", with({}), 0},
      {"RVDeletePaths", with({}), 0},
      {"RVUninstallCleanup", with({}), 0},
      {"RVDeleteRegistry", with({}), 0},
      {"RVLogEnd", with({{"CustomActionData", "1"}}), 0},
  };
  for (const Step &s : uninstall) {
    auto r = box.Run(s.action, s.props);
    ASSERT_EQ(r.exitCode, 0) << s.action << r.out;
    EXPECT_EQ(r.result, s.result) << s.action;
  }
  CheckStoreWithHivex(box, box.reg + "/HKEY_LOCAL_MACHINE.reg", plat::RegRoot::LocalMachine);
  CheckStoreWithHivex(box, box.reg + "/HKEY_CURRENT_USER.reg", plat::RegRoot::CurrentUser);
  uint32_t v = 0;
  EXPECT_TRUE(plat::RegGetDword(plat::RegRoot::CurrentUser, "Control Panel\\DeskTop", "LowLevelHooksTimeout", &v));
  EXPECT_EQ(v, 10000u);
  EXPECT_TRUE(plat::RegGetDword(plat::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Cdrom", "AutoRun", &v));
  EXPECT_EQ(v, 1u);
  // Removing the product key and the service key together with the restored values means
  // RVDeleteRegistry removed only what install added.
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SOFTWARE\\Ravlen, Inc."));
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\rvserverdWin32"));
  EXPECT_FALSE(fs::exists(box.inst + "perl5"));
  EXPECT_FALSE(fs::exists(box.inst + "needreboot.txt"));
  // The reboot marker is written to the run folder, not the installation folder, so it outlives
  // the installation folder's removal.
  EXPECT_TRUE(fs::exists(box.run + "/needreboot.txt"));
  EXPECT_EQ(TempDir::Read(appData + "/Ravlen/Ravlen Benlow/config.ini"), "a=1\n");
  EXPECT_EQ(TempDir::Read(box.accounts).find("ravlen"), std::string::npos);

  // The host's own users, groups and interfaces are not touched.
  EXPECT_EQ(TempDir::Read("/etc/passwd"), passwd);
  // Reading the real files shows the account actions wrote only to box.accounts.
  EXPECT_EQ(TempDir::Read("/etc/group"), group);
  EXPECT_EQ(rvxtest::RunCommand({"ip", "-o", "link"}).out, links.out);
  // The hidden property's value is nowhere in the log; every action's
  // lines stand between its own Begin and End.
  std::string log = box.LogText();
  // The secret is searched for in the whole log text, so a value masked per property but printed
  // some other way would still be caught.
  EXPECT_EQ(log.find(secret), std::string::npos);
  auto lines = box.LogLines();
  // Each of the 22 install and 13 uninstall runs must add exactly one whole line "Begin Logging"
  // and one "End Logging", 35 of each.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Begin Logging")),
            static_cast<long>(std::size(install) + std::size(uninstall)));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("End Logging")),
            static_cast<long>(std::size(install) + std::size(uninstall)));
  // The service double saw its key closed already.
  auto journal = box.JournalLines();
  // Find returns the index of the first matching journal line, or a negative value when there is
  // none.
  int reg = rvxtest::Find(journal, "rvserverdWin32.exe [/RegServer]");
  ASSERT_GE(reg, 0);
  // The double writes the key's mode at the time it was called, so 0600 shows the mode was
  // narrowed before registration, not after.
  EXPECT_NE(journal[reg].find("qon.key=0600"), std::string::npos);
}

}  // namespace
