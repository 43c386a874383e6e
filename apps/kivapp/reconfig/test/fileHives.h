// The mount service's hive calls on real hive files, for tests that run
// the reconfiguration on a guest volume.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/disks/disks.h"
#include "platform/mount/mount.h"

namespace reconfigtest {

struct FileHives : mount::IKelvoy2Service, mount::IKelvoy2Locator {
  void SaveHive(const std::string &, const std::string &) override {}
  void RestoreKey(const std::string &key, const std::string &file) override { engine::Disks_HiveRestoreKey(key, file); }
  void LoadHive(const std::string &key, const std::string &file) override { engine::Disks_HiveLoad(key, file); }
  void UnloadHive(const std::string &key) override { engine::Disks_HiveUnload(key); }
  std::shared_ptr<mount::IKelvoyMountedDisk> MountDisk(const std::string &, long, long, bool) override {
    return nullptr;
  }
  std::shared_ptr<mount::IKelvoy2Service> Connect(const std::string &, const std::string &, long) override {
    return std::shared_ptr<mount::IKelvoy2Service>(std::shared_ptr<mount::IKelvoy2Service>{}, this);
  }
};

}  // namespace reconfigtest
