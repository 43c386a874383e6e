// Registry helpers: types, failing deletions and value paths.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "install/InstUtil/instutil.h"
#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"

namespace {

using rvxtest::InstSandbox;

// Util_GetDwordValue returns 1 and fills v only for a DWORD-typed value. A string, a four-byte
// binary, a QWORD or a missing value all give 0, so a matching size alone is not enough.
TEST(InstRegistry, OnlyAFourByteDwordReadsAsDword) {
  InstSandbox box;
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, "K", "d", 7));
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "K", "s", "abc"));
  ASSERT_TRUE(plat::RegSetValue(plat::RegRoot::LocalMachine, "K", plat::RegValue{"b", plat::kRegBinary, "\x01\x02\x03\x04"}));
  ASSERT_TRUE(plat::RegSetValue(plat::RegRoot::LocalMachine, "K", plat::RegValue{"q", plat::kRegQword, std::string(8, '\1')}));
  uint32_t v = 0;
  EXPECT_EQ(Util_GetDwordValue(InstRoot::LocalMachine, "K", "d", &v), 1);
  EXPECT_EQ(v, 7u);
  for (const char *name : {"s", "b", "q", "missing"}) {
    EXPECT_EQ(Util_GetDwordValue(InstRoot::LocalMachine, "K", name, &v), 0) << name;
  }
  // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes.
  EXPECT_EQ(Util_SetValue(InstRoot::ClassesRoot, "Ravlen.Document", "x", plat::kRegSz, "y"), 1);
  // The ClassesRoot write lands under the machine's SOFTWARE\Classes.
  EXPECT_TRUE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SOFTWARE\\Classes\\Ravlen.Document"));
  // Writing under the Users root returns 0.
  EXPECT_EQ(Util_SetValue(InstRoot::Users, "x", "y", plat::kRegSz, "z"), 0);
}

// A deletion that keeps failing gives up with 0 and says so.
TEST(InstRegistry, FailedKeyDeletionIsReported) {
  InstSandbox box;
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, "SYSTEM\\S\\RVlan\\Sub", "v", 1));
  // A lock that cannot be opened makes every write of the store fail.
  std::string lock = box.reg + "/HKEY_LOCAL_MACHINE.reg.lock";
  // A directory in place of the store's lock file makes every write fail, so the deletion below
  // cannot succeed.
  unlink(lock.c_str());
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  InstLog_Begin("RVInstUtil");
  // A key that exists but cannot be deleted gives 0, an absent key counts as already gone with 1,
  // and an empty name gives 0 with its own log line.
  EXPECT_EQ(DeleteKey(InstRoot::LocalMachine, "SYSTEM\\S\\RVlan"), 0);
  EXPECT_EQ(DeleteKey(InstRoot::LocalMachine, "SYSTEM\\S\\Absent"), 1);
  EXPECT_EQ(DeleteKey(InstRoot::LocalMachine, ""), 0);
  InstLog_End();
  // The failed deletion leaves the whole key, subkey included, in place.
  EXPECT_TRUE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "SYSTEM\\S\\RVlan\\Sub"));
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Failed to delete key SYSTEM\\S\\RVlan: "), 0);
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Invalid keyName in DeleteKey"), 0);
}

// InstReg_SplitValuePath splits the last component off as the value name and keeps the middle as
// the key. A missing key or an empty name is refused, as are a lowercase root and
// HKEY_CURRENT_CONFIG.
TEST(InstRegistry, SplitsSavedValuePaths) {
  struct Case {
    const char *path;
    bool ok;
    InstRoot root;
    const char *key;
    const char *name;
  } cases[] = {
      {"HKEY_CURRENT_USER\\Control Panel\\DeskTop\\LowLevelHooksTimeout", true, InstRoot::CurrentUser,
       "Control Panel\\DeskTop", "LowLevelHooksTimeout"},
      {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Cdrom\\AutoRun", true, InstRoot::LocalMachine,
       "SYSTEM\\CurrentControlSet\\Services\\Cdrom", "AutoRun"},
      {"HKEY_LOCAL_MACHINE\\K\\", false, {}, "", ""},
      {"HKEY_LOCAL_MACHINE\\V", false, {}, "", ""},
      {"hkey_local_machine\\K\\V", false, {}, "", ""},
      {"HKEY_CURRENT_CONFIG\\K\\V", false, {}, "", ""},
      {"", false, {}, "", ""},
      {"\\\\", false, {}, "", ""},
  };
  for (const Case &c : cases) {
    InstRoot root;
    std::string key, name;
    ASSERT_EQ(InstReg_SplitValuePath(c.path, &root, &key, &name), c.ok) << c.path;
    // On failure the outputs are not specified, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
