// Hives through the mount service: loaded hives read through the platform
// registry, keys restored from key files, drive letters kept in
// MountedDevices, and unloads that commit whole or not at all; hivexget
// and hivexsh read what was written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/engine/core/hiveWriter.h"
#include "platform/engine/disks/disks.h"
#include "platform/mount/mount.h"
#include "os/registry.h"
#include "test/support/command.h"
#include "test/support/mountsettings.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace mount {
namespace {

// A hive written by the engine's hive writer from export-form text.
std::string MakeHive(const rvxtest::TempDir &dir, const std::string &name, const std::string &text) {
  std::string path = dir.File(name);
  std::string error;
  EXPECT_TRUE(engine::Core_WriteEmptyHive(path, "ROOT", &error)) << error;
  EXPECT_TRUE(engine::Core_FillHive(path, text, &error)) << error;
  return path;
}

std::string HivexGet(const std::string &hive, const std::string &key, const std::string &value) {
  auto r = rvxtest::RunCommand({"hivexget", hive, key, value});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.exitCode == 0 ? r.out : "<missing>";
}

class Hives : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = std::make_unique<rvxtest::ScopedEnv>("RVX_REGISTRY_DIR", dir_.File("reg").c_str());
    service_ = CreateKelvoy2Locator()->Connect("qxe", "jov", 0);
  }
  rvxtest::TempDir dir_;
  std::unique_ptr<rvxtest::ScopedEnv> reg_;
  std::shared_ptr<IKelvoy2Service> service_;
};

constexpr char kSystem[] =
    "[Select]\n\"Current\"=dword:00000001\n"
    "[ControlSet001\\Services\\oldDrv]\n\"Start\"=dword:00000004\n\"ImagePath\"=\"system32\\\\drivers\\\\old.sys\"\n"
    "[ControlSet001\\Services\\oldDrv\\Enum]\n\"Count\"=dword:00000001\n"
    "[MountedDevices]\n"
    "\"\\\\DosDevices\\\\C:\"=hex:44,33,22,11,00,7e,00,00,00,00,00,00\n"
    "\"\\\\DosDevices\\\\D:\"=hex:44,33,22,11,00,00,00,20,00,00,00,00\n"
    "\"\\\\??\\\\Volume{x}\"=hex:44,33,22,11,00,7e,00,00,00,00,00,00\n";

// A loaded hive reads through the platform registry as HKLM\<name>; a key
// restored from a key file replaces the whole subtree; drive letters move
// with their partition; the unload commits, and hivex reads it all back.
TEST_F(Hives, LoadRestoreAndUnloadCommitWhatHivexReads) {
  std::string system = MakeHive(dir_, "SYSTEM", kSystem);
  std::string keyFile = MakeHive(dir_, "oldDrv.key", "[Parameters]\n\"Mode\"=\"fast\"\n\"Start\"=dword:00000000\n");
  // Key files hold the key's values on their root.
  std::string error;
  ASSERT_TRUE(engine::Core_FillHive(keyFile, "@=\"\"\n\"Start\"=dword:00000001\n", &error)) << error;
  service_->LoadHive("temp", system);
  uint32_t dword = 0;
  EXPECT_TRUE(plat::RegGetDword(plat::RegRoot::LocalMachine, "temp\\Select", "Current", &dword));
  EXPECT_EQ(dword, 1u);
  std::string text;
  EXPECT_TRUE(plat::RegGetString(plat::RegRoot::LocalMachine, "TEMP\\controlset001\\Services\\oldDrv", "ImagePath", &text));
  EXPECT_EQ(text, "system32\\drivers\\old.sys");
  EXPECT_THROW(service_->LoadHive("temp", system), engine::EngineError);  // once only

  service_->RestoreKey("temp\\ControlSet001\\Services\\oldDrv", keyFile);
  EXPECT_TRUE(plat::RegGetDword(plat::RegRoot::LocalMachine, "temp\\ControlSet001\\Services\\oldDrv", "Start", &dword));
  EXPECT_EQ(dword, 1u);
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "temp\\ControlSet001\\Services\\oldDrv\\Enum"));
  EXPECT_FALSE(plat::RegGetString(plat::RegRoot::LocalMachine, "temp\\ControlSet001\\Services\\oldDrv", "ImagePath", &text));
  EXPECT_THROW(service_->RestoreKey("other\\Key", keyFile), engine::EngineError);       // no such hive
  EXPECT_THROW(service_->RestoreKey("temp\\Key", dir_.File("missing")), engine::EngineError);

  engine::Disks_PreserveDriveLetter(5, "temp", 0x11223344, 63, 1000, 2048, 1000);
  // The file is untouched until the unload commits.
  EXPECT_EQ(HivexGet(system, "\\ControlSet001\\Services\\oldDrv\\Parameters", "Mode"), "<missing>");
  service_->UnloadHive("temp");
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, "temp\\Select"));
  EXPECT_THROW(service_->UnloadHive("temp"), engine::EngineError);
  EXPECT_EQ(HivexGet(system, "\\ControlSet001\\Services\\oldDrv\\Parameters", "Mode"), "fast");
  EXPECT_EQ(HivexGet(system, "\\ControlSet001\\Services\\oldDrv\\Enum", "Count"), "<missing>");
  EXPECT_EQ(HivexGet(system, "\\Select", "Current"), "1");
  // C: and the volume name followed the partition from sector 63 to 2048; D: stayed.
  std::string script = dir_.Write("lsval.txt", "cd \\MountedDevices\nlsval\n");
  auto hex = rvxtest::RunCommand({"hivexsh", "-f", script, system});
  EXPECT_NE(hex.out.find("\"\\\\DosDevices\\\\C:\"=hex(3):44,33,22,11,00,00,10,00,00,00,00,00"), std::string::npos) << hex.out;
  EXPECT_NE(hex.out.find("\"\\\\DosDevices\\\\D:\"=hex(3):44,33,22,11,00,00,00,20,00,00,00,00"), std::string::npos) << hex.out;
  EXPECT_NE(hex.out.find("Volume{x}\"=hex(3):44,33,22,11,00,00,10,00"), std::string::npos) << hex.out;
  EXPECT_THROW(engine::Disks_PreserveDriveLetter(4, "temp", 1, 63, 1, 2048, 1), engine::EngineError);  // not loaded
}

// An unload that cannot write keeps the hive file as it was: nothing
// half-written replaces it, the changes are dropped and the name is free,
// so that a second run can load the hive again.
TEST_F(Hives, UnloadThatCannotWriteKeepsTheOriginal) {
  if (geteuid() != 0) {
    ADD_FAILURE() << "NOTICE: making the folder unwritable for root needs root (chattr); this check did not run";
    return;
  }
  std::string folder = dir_.File("ro");
  mkdir(folder.c_str(), 0700);
  std::string system = MakeHive(dir_, "ro/SYSTEM", kSystem);
  std::string before = rvxtest::TempDir::Read(system);
  service_->LoadHive("temp2", system);
  engine::Disks_PreserveSystemDriveLetter(5, "temp2", "E:", 0x55667788, 63, 1000);
  if (rvxtest::RunCommand({"chattr", "+i", folder}).exitCode != 0) {
    ADD_FAILURE() << "NOTICE: chattr +i is not supported here; this check did not run";
    service_->UnloadHive("temp2");
    return;
  }
  EXPECT_THROW(service_->UnloadHive("temp2"), engine::EngineError);
  EXPECT_EQ(rvxtest::RunCommand({"chattr", "-i", folder}).exitCode, 0);
  EXPECT_EQ(rvxtest::TempDir::Read(system), before);
  EXPECT_FALSE(engine::Disks_HiveIsLoaded("temp2"));
  service_->LoadHive("temp2", system);
  service_->UnloadHive("temp2");
  EXPECT_EQ(HivexGet(system, "\\Select", "Current"), "1");
  auto ls = rvxtest::RunCommand({"ls", "-A", folder});
  EXPECT_EQ(ls.out, "SYSTEM\n");  // no temporary file left behind
}

TEST_F(Hives, HostileHiveFilesAreRefused) {
  std::string junk = dir_.Write("junk", std::string(8192, 'x'));
  EXPECT_THROW(service_->LoadHive("junk", junk), engine::EngineError);
  std::string whole = MakeHive(dir_, "whole", kSystem);
  std::string cut = dir_.Write("cut", rvxtest::TempDir::Read(whole).substr(0, 5000));
  EXPECT_THROW(service_->LoadHive("cut", cut), engine::EngineError);
  EXPECT_THROW(service_->LoadHive("a\\b", junk), engine::EngineError);
  EXPECT_THROW(service_->SaveHive("System", dir_.File("saved")), engine::EngineError);
}

TEST(MountConnect, CredentialsComeFromAPrivateSettingsFile) {
  rvxtest::TempDir dir;
  rvxtest::ScopedEnv settings("RVX_MOUNT_SETTINGS", rvxtest::WriteDefaultMountSettings(dir, "defaults.conf").c_str());
  auto locator = CreateKelvoy2Locator();
  EXPECT_NE(locator->Connect("qxe", "jov", 0), nullptr);
  for (auto [u, p] : {std::pair{"qxe", "jox"}, {"qxf", "jov"}, {"", ""}, {"qxe", "jovv"}}) {
    try {
      locator->Connect(u, p, 0);
      ADD_FAILURE() << u << "/" << p;
    } catch (const engine::EngineError &e) {
      EXPECT_EQ(e.Number(), engine::kEngineErrAccessDenied);
      EXPECT_EQ(e.Description().find(p), p[0] == '\0' ? 0u : std::string::npos);
    }
  }
  std::string conf = dir.Write("mount.conf", "user=srv1admin\npassword=s3cret\n");
  rvxtest::ScopedEnv own("RVX_MOUNT_SETTINGS", conf.c_str());
  chmod(conf.c_str(), 0644);
  if (geteuid() == 0) {
    EXPECT_THROW(locator->Connect("srv1admin", "s3cret", 0), engine::EngineError);  // others may read it
    chmod(conf.c_str(), 0600);
    EXPECT_NE(locator->Connect("srv1admin", "s3cret", 0), nullptr);
    EXPECT_THROW(locator->Connect("qxe", "jov", 0), engine::EngineError);
  } else {
    ADD_FAILURE() << "NOTICE: the settings file's owner check needs root; it did not run";
  }
}

}  // namespace
}  // namespace mount
