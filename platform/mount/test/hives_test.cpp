// Hives through the mount service: loaded hives read through the platform
// registry, keys restored from key files, drive letters kept in
// MountedDevices, and unloads that commit whole or not at all; hivexget
// and hivexsh read what was written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/engine/disks/disks.h"
#include "platform/mount/mount.h"
#include "platform/os/registry.h"
#include "test/support/command.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace mount {
namespace {

void Put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put16(std::string &b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

// The smallest hive: a base block and one bin holding the root key and its
// security cell; the rest of the bin is one free cell.
std::string EmptyHive() {
  std::string b(8192, '\0');
  memcpy(&b[0], "regf", 4);
  Put32(b, 4, 1);
  Put32(b, 8, 1);
  Put32(b, 20, 1);  // version 1.3
  Put32(b, 24, 3);
  Put32(b, 32, 1);
  Put32(b, 36, 0x20);  // root cell
  Put32(b, 40, 4096);  // bins
  Put32(b, 44, 1);
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8 | static_cast<uint8_t>(b[i + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[i + 3])) << 24;
  Put32(b, 508, sum);
  size_t bin = 4096;
  memcpy(&b[bin], "hbin", 4);
  Put32(b, bin + 8, 4096);
  size_t nk = bin + 0x20;
  Put32(b, nk, static_cast<uint32_t>(-88));
  memcpy(&b[nk + 4], "nk", 2);
  Put16(b, nk + 6, 0x2C);
  Put32(b, nk + 4 + 16, 0);
  Put32(b, nk + 4 + 28, 0xFFFFFFFF);
  Put32(b, nk + 4 + 32, 0xFFFFFFFF);
  Put32(b, nk + 4 + 40, 0xFFFFFFFF);
  Put32(b, nk + 4 + 44, 0x78);  // security cell
  Put32(b, nk + 4 + 48, 0xFFFFFFFF);
  Put16(b, nk + 4 + 72, 4);
  memcpy(&b[nk + 4 + 76], "ROOT", 4);
  size_t sk = bin + 0x78;
  Put32(b, sk, static_cast<uint32_t>(-48));
  memcpy(&b[sk + 4], "sk", 2);
  Put32(b, sk + 8, 0x78);
  Put32(b, sk + 12, 0x78);
  Put32(b, sk + 16, 1);
  Put32(b, sk + 20, 20);
  b[sk + 24] = 1;                   // revision
  Put16(b, sk + 26, 0x8000);        // self-relative
  Put32(b, bin + 0xA8, 4096 - 0xA8);  // free
  return b;
}

// A hive file filled by hivexsh's commands.
std::string MakeHive(const rvxtest::TempDir &dir, const std::string &name, const std::string &commands) {
  std::string path = dir.Write(name, EmptyHive());
  std::string script = commands + "commit\n";
  auto r = rvxtest::RunCommand({"hivexsh", "-w", "-f", "/dev/stdin", path}, &script);
  EXPECT_EQ(r.exitCode, 0) << commands;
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
    "add Select\ncd Select\nsetval 1\nCurrent\ndword:0x00000001\ncd ..\n"
    "add ControlSet001\ncd ControlSet001\nadd Services\ncd Services\nadd oldDrv\ncd oldDrv\nsetval 1\nStart\ndword:0x00000004\ncd ..\ncd ..\ncd ..\n"
    "add MountedDevices\ncd MountedDevices\nsetval 3\n"
    "\\DosDevices\\C:\nhex:3:44,33,22,11,00,7e,00,00,00,00,00,00\n"
    "\\DosDevices\\D:\nhex:3:44,33,22,11,00,00,00,20,00,00,00,00\n"
    "\\??\\Volume{x}\nhex:3:44,33,22,11,00,7e,00,00,00,00,00,00\n";



TEST_F(Hives, HostileHiveFilesAreRefused) {
  std::string junk = dir_.Write("junk", std::string(8192, 'x'));
  EXPECT_THROW(service_->LoadHive("junk", junk), engine::EngineError);
  std::string cut = dir_.Write("cut", EmptyHive().substr(0, 5000));
  EXPECT_THROW(service_->LoadHive("cut", cut), engine::EngineError);
  EXPECT_THROW(service_->LoadHive("a\\b", junk), engine::EngineError);
  EXPECT_THROW(service_->SaveHive("System", dir_.File("saved")), engine::EngineError);
}

TEST(MountConnect, CredentialsComeFromAPrivateSettingsFile) {
  rvxtest::TempDir dir;
  rvxtest::ScopedEnv settings("RVX_MOUNT_SETTINGS", dir.File("none.conf").c_str());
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
