// A guest, an installation folder and real programs (peeler, the cabinet
// tool) for the system-file replacement's tests. The guest's volume is a
// folder given by the test: a temporary one, or a mounted NTFS image.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/reconfig/analysis.h"
#include "apps/kivapp/reconfig/sysFiles.h"
#include "platform/engine/engine.h"
#include "test/support/command.h"
#include "test/support/guestFiles.h"
#include "test/support/scopedenv.h"

namespace reconfigtest {

// The engine's real processes; waits pass quickly.
struct ProcessLocator : rvxtest::FakeLocator {
  long Sleep(long ms) override {
    usleep(5000);
    return ms;
  }
  std::shared_ptr<engine::IKseProcess2> StartProcessEx(const std::string &program, const std::string &commandLine,
                                                       const std::string &folder, const std::string &input,
                                                       const std::string &output, const std::string &error,
                                                       long show) override {
    starts.push_back({program, commandLine, folder, input, output, error});
    return engine::Core_StartProcess(program, commandLine, folder, input, output, error, show);
  }
};

// The uniprocessor files a service pack or hotfix installer carries.
inline std::string UpHal(const std::string &v) { return rvxtest::GuestPeBytes(v, "hal.dll", "uniprocessor hal"); }
inline std::string UpKernel(const std::string &v) { return rvxtest::GuestPeBytes(v, "ntoskrnl.exe", "uniprocessor kernel"); }

class SysFilesTest : public kivtest::KivTest {
 public:
  using KivTest::Dir;

  SysFilesTest() : path_("PATH", (Dir() + "/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str()) {
    locator = std::make_shared<ProcessLocator>();
    mkdir((Dir() + "/bin").c_str(), 0755);
    mkdir((Dir() + "/work").c_str(), 0700);
    volume = Dir() + "/vol";
    install = Dir() + "/install/";
    drivers = {{"rvscsi.sys", rvxtest::GuestPeBytes("1.1.0.0", "rvscsi.sys", "scsi")},
               {"buslogic_for_nt.sys", rvxtest::GuestPeBytes("1.0.0.7", "buslogic.sys", "nt scsi")},
               {"rvx_svga.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n"},
               {"rvx_fb.dll", rvxtest::GuestPeBytes("2.0.0.1", "rvx_fb.dll")},
               {"rvx_mode.dll", rvxtest::GuestPeBytes("2.0.0.1", "rvx_mode.dll")},
               {"rvx_svga.sys", rvxtest::GuestPeBytes("2.0.0.1", "rvx_svga.sys")}};
    std::string error;
    EXPECT_TRUE(rvxtest::WriteGuestFile(Dir(), "install/extract.exe", "the installation's cabinet tool"));
    EXPECT_TRUE(rvxtest::MakeCabinet(install + "ravlen_drivers.cab", drivers, &error)) << error;
    std::string peeler = std::string(getenv("RVX_TEST_BINDIR") ? getenv("RVX_TEST_BINDIR") : "") + "/apps/peeler/peeler";
    EXPECT_EQ(access(peeler.c_str(), X_OK), 0) << peeler;
    EXPECT_EQ(symlink(peeler.c_str(), (install + "peeler.exe").c_str()), 0);
  }

  std::string Root() const { return volume + "/WINNT"; }
  std::string Guest(const std::string &rel) const { return Root() + "/" + rel; }
  void Put(const std::string &rel, const std::string &bytes) {
    ASSERT_TRUE(rvxtest::WriteGuestFile(volume, "WINNT/" + rel, bytes)) << rel;
  }
  // The folders every Windows system has.
  void SystemFolders() {
    Put("INF/layout.inf", "[Version]\r\n");
    Put("system32/drivers/atapi.sys", "atapi");
    Put("driver cache/i386/readme.txt", "cabinets");
  }
  static std::string Read(const std::string &path) { return rvxtest::TempDir::Read(path); }

  // An NT 4.0 multiprocessor guest at spLevel with the given HAL and kernel.
  void Nt4Guest(const std::string &hal, const std::string &kernel) {
    halBytes = rvxtest::GuestPeBytes(hal, "halmps.dll", "multiprocessor hal");
    kernelBytes = rvxtest::GuestPeBytes(kernel, "ntkrnlmp.exe", "multiprocessor kernel");
    Put("system32/hal.dll", halBytes);
    Put("system32/ntoskrnl.exe", kernelBytes);
    SystemFolders();
    Put("repair/setup.log", rvxtest::GuestSetupLog("WINNT"));
  }
  // The service pack's installer with the uniprocessor files.
  std::string ServicePack(const std::string &name, const std::string &hal, const std::string &kernel) {
    spMembers = {{"hal.dll", UpHal(hal)}, {"ntoskrnl.exe", UpKernel(kernel)}, {"readme.txt", "service pack"}};
    std::string path = Dir() + "/media/" + name;
    std::string error;
    EXPECT_TRUE(rvxtest::MakeInstaller(path, spMembers, &error)) << error;
    return path;
  }

  bool Analyse(double version, int sp, bool mp) {
    bool logsWritten = false;
    return kiv::InitReconfigureFiles(files, version, sp, mp, kiv::kReconfigOptionName, "Kiv 1.0", Root(), install,
                                     Dir() + "/work", Dir() + "/reconfig.log", logsWritten);
  }

  // The replacement with a log; the log's text afterwards in logText.
  bool Run(bool svga, std::string &error) {
    auto log = kiv::RunLog::Open(Dir() + "/run.log", false);
    EXPECT_TRUE(log);
    kivtest::FakeWait wait;
    progress.clear();
    bool ok = kiv::ReconfigureSystemFiles(files, svga, Root(), install + "peeler.exe", install + "extract.exe",
                                          log.get(), error, &wait,
                                          [this](long max, long value) { progress.emplace_back(max, value); });
    descriptions = wait.descriptions;
    log->Close();
    logText = kivtest::ReadRunLog(Dir() + "/run.log");
    return ok;
  }

  // A program of the tests' own in front of the real one on PATH.
  void FakeProgram(const std::string &name, const std::string &script) {
    std::string path = Dir() + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    chmod(path.c_str(), 0755);
  }

  // The independent cabinet tool itself, never a test's stand-in.
  static std::string Cabextract() {
    for (const char *dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      std::string path = std::string(dir) + "cabextract";
      if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "cabextract";
  }
  // The member as the independent cabinet tool reads it.
  static std::string Member(const std::string &cab, const std::string &name) {
    return rvxtest::RunCommand({Cabextract(), "-q", "-p", "-F", name, cab}).out;
  }
  // The fresh private folder the run made.
  std::string RunFolder() {
    std::string found;
    for (const auto &e : std::filesystem::directory_iterator(Dir() + "/work"))
      if (e.path().filename().string().rfind("sysfiles.", 0) == 0) found = e.path().string();
    return found;
  }

  std::string volume, install;
  // The analysis Analyse makes and Run replaces from.
  kiv::ReconfigFilesState files;
  std::vector<rvxtest::CabMember> drivers, spMembers;
  std::string halBytes, kernelBytes;
  std::string logText;
  std::vector<std::string> descriptions;
  std::vector<std::pair<long, long>> progress;

 private:
  rvxtest::ScopedEnv path_;
};

}  // namespace reconfigtest
