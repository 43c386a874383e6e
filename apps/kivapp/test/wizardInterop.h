// The wizard window against a source computer on loopback, for the interop
// tests: the disk server serving fixture images, the real engine and mount
// service (its helper program RVXDISKFS_EXE), the host's folders and
// registry private to each test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kivapp/test/wizardHost.h"
#include "apps/rvxsource/rvxsource.h"
#include "platform/engine/engine.h"
#include "platform/mount/mount.h"
#include "test/support/command.h"
#include "test/support/mountsettings.h"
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

// Processes of a test's run still alive: any other process whose program
// or command line names one of folders (the installed ferry and kivformat,
// the mount helpers of the scratch folder), or a ferry or kivformat
// descending from this process. Each as "pid: command line".
inline std::vector<std::string> RunProcessesLeft(const std::vector<std::string> &folders) {
  namespace fs = std::filesystem;
  auto parentOf = [](long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');  // the name may hold anything
    if (close == std::string::npos) return 0L;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return parent;
  };
  const long self = getpid();
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (pid == self) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    std::error_code lec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", lec).string();
    bool ours = false;
    for (const std::string &f : folders) ours |= exe.rfind(f + "/", 0) == 0 || line.find(f) != std::string::npos;
    std::string program = fs::path(exe).filename().string();
    if (program.empty()) std::getline(std::ifstream(entry.path() / "comm"), program);  // a zombie has no exe
    if (!ours && (program == "ferry" || program == "kivformat")) {
      for (long p = parentOf(pid), hops = 0; p > 1 && hops < 64 && !ours; p = parentOf(p), ++hops) ours = p == self;
    }
    if (ours && parentOf(pid) != 0) left.push_back(name + ": " + (line.empty() ? exe : line));
  }
  return left;
}

// After a case: no process of the run and no mount under its folders
// remains. A mount helper gets a moment to end once its folder is gone.
inline void ExpectNothingLeftOf(const std::vector<std::string> &folders) {
  std::vector<std::string> left = RunProcessesLeft(folders);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    usleep(50000);
    left = RunProcessesLeft(folders);
  }
  for (const std::string &p : left) ADD_FAILURE() << "a process of the run is left: " << p;
  for (const std::string &f : folders) EXPECT_EQ(MountsBelow(f), 0) << "a mount under " << f << " is left";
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

// The installed rvxsource as a process of its own serving one image on a
// loopback port: a source computer that can be killed and started again on
// the same port, as a person stops and restarts it.
class SourceProcess {
 public:
  ~SourceProcess() { Kill(); }
  // Serves image on port (0: one the system hands out); the port, 0 when
  // the server does not take connections.
  int Start(const std::string &program, const std::string &image, int port = 0) {
    Kill();
    if (port == 0) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
      }
      close(fd);
    }
    const std::vector<std::string> argv = {program, "--listen", "127.0.0.1", "--port", std::to_string(port),
                                           "--allow", "127.0.0.1", image};
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      execv(program.c_str(), args.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
      if (up) return port;
      usleep(10000);
    }
    Kill();
    return 0;
  }
  // Stopped (SIGSTOP): it takes connections but answers nothing until
  // Continue.
  void Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Continue() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  // Killed as a person kills it (no goodbye on its connections), and
  // waited for.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The installation as scripts/install.sh lays it out from this build, in
// folder and recorded in the registry of the test; the script's output
// with its exit code.
inline rvxtest::CommandResult InstallWizardAt(const std::string &folder) {
  const auto env = [](const char *name) {
    const char *v = getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : ".");
  };
  return rvxtest::RunCommand({"sh", "-c", "bash \"$0\" \"$1\" \"$2\" 2>&1", env("RVX_TEST_SRCDIR") + "/scripts/install.sh",
                              env("RVX_TEST_BINDIR"), folder});
}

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
  rvxtest::ScopedEnv settings_{"RVX_MOUNT_SETTINGS", rvxtest::WriteDefaultMountSettings(dir_).c_str()};
  rvxtest::ScopedEnv tmpdir_{"TMPDIR", dir_.File("tmp").c_str()};
  rvxtest::ScopedEnv driveC_{"RVX_DRIVE_C", dir_.File("drive").c_str()};
  kiv::FormsUi ui_;
  LoopbackSource source_;
};

}  // namespace kivtest
