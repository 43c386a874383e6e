// The wizard window against a source computer on loopback, for the interop
// tests: the disk server serving fixture images, the real engine and mount
// service (its helper program RVXDISKFS_EXE), the host's folders and
// registry private to each test.
#pragma once

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kivapp/test/wizardHost.h"
#include "apps/rvxsource/rvxsource.h"
#include "platform/engine/engine.h"
#include "platform/mount/mount.h"
#include "test/support/scopedenv.h"
#include "test/support/sourceimage.h"
#include "test/support/tempdir.h"

namespace kivtest {

// Mounts at or below folder in this process's mount table.
inline int MountsBelow(const std::string &folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(" " + folder) != std::string::npos;
  return n;
}

// Serves images read-only on 127.0.0.1 until Stop or destruction.
class LoopbackSource {
 public:
  ~LoopbackSource() { Stop(); }
  // The port, 0 when the server did not start.
  int Serve(const std::vector<std::string> &images) {
    SourceOptions so;
    so.listen = "127.0.0.1";
    so.port = 0;
    inet_pton(AF_INET, "127.0.0.1", &so.allow.emplace_back());
    std::string error;
    EXPECT_TRUE(Source_PrepareDisks(images, &disks_, &error)) << error;
    server_ = std::thread([this, so] {
      std::string e;
      Source_Run(so, disks_, stop_, &e, &port_);
    });
    for (int i = 0; i < 500 && port_ == 0; ++i) usleep(2000);
    return port_;
  }
  void Stop() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

 private:
  std::vector<SourceDisk> disks_;
  std::atomic<bool> stop_{false};
  std::atomic<int> port_{0};
  std::thread server_;
};

class WizardInterop : public ::testing::Test {
 protected:
  // The engine keeps one scratch folder per process: one parent for all.
  static void SetUpTestSuite() { scratchParent_ = std::make_unique<rvxtest::TempDir>(); }
  static void TearDownTestSuite() { scratchParent_.reset(); }
  // Fails with a notice naming what needs root, FUSE and ntfs-3g when they
  // are missing; else the host leaving page 0 needs (a private temporary
  // folder, drive C: for the mount root), and the real engine and mount
  // service.
  void PrepareHost(const char *what) {
    std::string why;
    if (!rvxtest::CanMountNtfs(&why) || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_FAIL() << "NOTICE: " << what << " need root, FUSE and ntfs-3g; not run: " << why;
    }
    for (const char *d : {"tmp", "drive"}) mkdir(dir_.File(d).c_str(), 0700);
    PrepareWizardHost(ui_, "5.1");
    kiv::SetLocatorFactory([] { return engine::CreateKse2Locator(); });
    kiv::SetKelvoyFactory([] { return mount::CreateKelvoy2Locator(); });
  }
  void TearDown() override {
    source_.Stop();
    kiv::SetUi(nullptr);
    kiv::SetLocatorFactory(nullptr);
    kiv::SetKelvoyFactory(nullptr);
    kiv::SetScratchFolder("");
    kiv::SetHostOSVersion(-1);
  }

  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.File("registry").c_str()};
  static inline std::unique_ptr<rvxtest::TempDir> scratchParent_;
  rvxtest::ScopedEnv scratch_{"RVX_SCRATCH_DIR", scratchParent_->path().c_str()};
  rvxtest::ScopedEnv diskfs_{"RVX_DISKFS", RVXDISKFS_EXE};
  rvxtest::ScopedEnv settings_{"RVX_MOUNT_SETTINGS", dir_.File("no-settings").c_str()};
  rvxtest::ScopedEnv tmpdir_{"TMPDIR", dir_.File("tmp").c_str()};
  rvxtest::ScopedEnv driveC_{"RVX_DRIVE_C", dir_.File("drive").c_str()};
  kiv::FormsUi ui_;
  LoopbackSource source_;
};

}  // namespace kivtest
