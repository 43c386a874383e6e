// Processes through the engine: the program table, the pipes, Kill, the
// mapped tools' exit codes, and Sleep's report.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/engine/core/process.h"
#include "platform/engine/engine.h"
#include "os/clock.h"
#include "os/sleep.h"
#include "test/support/command.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using engine::Core_StartProcess;
using engine::EngineError;

// Our own programs are found on PATH after the installation folder.
class Process : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string bin = getenv("RVX_TEST_BINDIR") ? getenv("RVX_TEST_BINDIR") : ".";
    std::string path = bin + "/apps/kivformat:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }

  // Polls as the wizard does, collecting standard output.
  static std::string WaitAndRead(engine::IKseProcess2 &p, int seconds = 60, long chunk = 100) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while ((!p.HasExited() || !p.AtEndOfOutput(1)) && std::chrono::steady_clock::now() < end) {
      out += p.ReadOutput(1, chunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out += p.ReadOutput(1, 1 << 20);
    return out;
  }
};

TEST_F(Process, OnlyTheTableIsStarted) {
  for (const char *program : {"/win/system32/cmd.exe", "scripten.exe", "/bin/sh", "rm", ""}) {
    try {
      Core_StartProcess(program, "x", "", "", "", "", 0);
      ADD_FAILURE() << program;
    } catch (const EngineError &e) {
      EXPECT_EQ(e.Number(), engine::kEngineErrNotFound) << program;
    }
  }
  // chkdsk checks only: a repair switch is refused.
  EXPECT_THROW(engine::Core_MapProgram("C:\\WINDOWS\\system32\\chkdsk.exe", "chkdsk E: /f"), EngineError);
  // The table is matched without regard to case or folder.
  auto m = engine::Core_MapProgram("\\WIN\\System32\\FORMAT.COM", "format /mnt/x /q /fs:NTFS");
  ASSERT_GE(m.argv.size(), 4u);
  EXPECT_NE(m.argv[0].find("kivformat"), std::string::npos);
  EXPECT_EQ(m.argv[1], "/mnt/x");
  auto x = engine::Core_MapProgram("/opt/kiv/extract.exe", "extract /Y /E \"/opt/kiv/drv.cab\" i386\\hal.dll");
  std::vector<std::string> tail(x.argv.begin() + 1, x.argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-q", "-F", "i386/hal.dll", "--", "/opt/kiv/drv.cab"}));
}

TEST_F(Process, TarPacksAFolderInItsWorkingFolder) {
  rvxtest::TempDir dir;
  mkdir(dir.File("gnu").c_str(), 0700);
  mkdir(dir.File("Kiv-Session-1.2.2026-3.4").c_str(), 0700);
  dir.Write("Kiv-Session-1.2.2026-3.4/cpd.log", "log line\n");
  auto p = Core_StartProcess(dir.File("gnu\\tar-1.12.msdos.exe"),
                             "tar-1.12.msdos.exe -czf \"..\\Kiv-Session-1.2.2026-3.4.tgz\" \"" +
                                 dir.File("Kiv-Session-1.2.2026-3.4") + "\"",
                             dir.File("gnu"), "", "", "", 0);
  WaitAndRead(*p);
  EXPECT_EQ(p->ExitCode(), 0);
  auto list = rvxtest::RunCommand({"tar", "-tzf", dir.File("Kiv-Session-1.2.2026-3.4.tgz")});
  EXPECT_NE(list.out.find("cpd.log"), std::string::npos);
}

TEST_F(Process, ExtractUnpacksOneFileIntoItsWorkingFolder) {
  rvxtest::TempDir dir;
  mkdir(dir.File("src").c_str(), 0700);
  mkdir(dir.File("work").c_str(), 0700);
  dir.Write("src/halaacpi.dll", "hal bytes");
  dir.Write("src/other.sys", "other");
  auto made = rvxtest::RunCommand({"gcab", "-c", "-n", dir.File("drivers.cab"), dir.File("src/halaacpi.dll"),
                                   dir.File("src/other.sys")});
  ASSERT_EQ(made.exitCode, 0) << "gcab is needed";
  auto p = Core_StartProcess(dir.File("extract.exe"), "extract /Y /E \"" + dir.File("drivers.cab") + "\" halaacpi.dll",
                             dir.File("work"), "", "", "", 0);
  WaitAndRead(*p);
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(rvxtest::TempDir::Read(dir.File("work/halaacpi.dll")), "hal bytes");
  EXPECT_NE(access(dir.File("work/other.sys").c_str(), F_OK), 0);
}

TEST_F(Process, ReadOutputNeverBlocksAndKillEndsTheGroup) {
  // tar reading an archive from its input waits for it, and writes nothing
  // until it has one: a read that waited for its output would wait for
  // ever, so any bound tells the two apart; this one leaves a loaded
  // machine all the room it needs for two reads that do not wait.
  auto p = Core_StartProcess("tar", "tar -tf -", "", "", "", "", 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->ReadOutput(1, 100), "");
  EXPECT_EQ(p->ReadOutput(2, 100), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(p->HasExited());
  EXPECT_EQ(p->ExitCode(), 259);  // still active
  EXPECT_FALSE(p->AtEndOfOutput(1));
  p->Kill(1);
  EXPECT_TRUE(p->HasExited());
  EXPECT_EQ(p->ExitCode(), 1);
  WaitAndRead(*p, 5);
  EXPECT_TRUE(p->AtEndOfOutput(1));
  EXPECT_THROW(p->ReadOutput(3, 1), EngineError);
}

TEST_F(Process, AStreamNobodyReadsNeverStallsTheProgram) {
  rvxtest::TempDir dir;
  mkdir(dir.File("logs").c_str(), 0700);
  for (int i = 0; i < 3000; i++) dir.Write("logs/a-rather-long-log-file-name-" + std::to_string(i) + ".log", "");
  // The archive goes to standard output, its listing (about 150 KiB, more
  // than a pipe holds) to standard error, which this caller never reads.
  auto p = Core_StartProcess("tar", "tar -cvf - logs", dir.path(), "", "", "", 0);
  size_t archived = WaitAndRead(*p, 60, 1 << 20).size();
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_GT(archived, 3000u * 512);
  std::string listing = p->ReadOutput(2, 1 << 22);
  EXPECT_NE(listing.find("a-rather-long-log-file-name-2999.log"), std::string::npos);
}

TEST_F(Process, FormatAsksAndANoLeavesTheVolume) {
  rvxtest::TempDir dir;
  std::string image = dir.Write("vol.img", std::string(8 << 20, '\0'));
  auto p = Core_StartProcess("C:\\WINDOWS\\system32\\format.com", "format " + image + " /q /fs:NTFS", ".", "",
                             "", "", 0);
  std::string out;
  for (int i = 0; i < 500 && out.find("(Y/N)?") == std::string::npos; i++) {
    out += p->ReadOutput(1, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(out.find("Proceed with Format (Y/N)?"), std::string::npos) << out;
  p->WriteInput("N");
  WaitAndRead(*p);
  EXPECT_EQ(p->ExitCode(), 5);
  EXPECT_EQ(rvxtest::TempDir::Read(image), std::string(8 << 20, '\0'));
}

TEST_F(Process, FormatAnsweredLaysTheFileSystemWithLabelAndGeometry) {
  if (!rvxtest::HaveProgram("mkntfs") || !rvxtest::HaveProgram("mkfs.fat")) {
    FAIL() << "mkntfs and mkfs.fat are needed (ntfs-3g, dosfstools)";
  }
  struct Case {
    const char *fs;
    const char *label;
    const char *wantType;
  } cases[] = {{"NTFS", "SRCVOL", "ntfs"}, {"FAT32", "srcvol", "vfat"}, {"FAT", "", "vfat"}};
  for (const Case &c : cases) {
    rvxtest::TempDir dir;
    std::string image = dir.Write("vol.img", std::string(40 << 20, '\0'));
    auto p = Core_StartProcess("/win/system32/format.com",
                               std::string("format ") + image + " /q /fs:" + c.fs + " --start 63 --heads 16",
                               ".", "", "", "", 0);
    // The wizard's way: both lines as soon as the question shows.
    std::string out;
    for (int i = 0; i < 1000 && out.find("(Y/N)") == std::string::npos; i++) {
      out += p->ReadOutput(1, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    p->WriteInput("Y");
    p->WriteInput(c.label);
    out += WaitAndRead(*p);
    EXPECT_EQ(p->ExitCode(), 0) << c.fs << out;
    EXPECT_NE(out.find("Format complete."), std::string::npos);
    auto type = rvxtest::RunCommand({"blkid", "-o", "value", "-s", "TYPE", image});
    EXPECT_EQ(type.out, std::string(c.wantType) + "\n") << c.fs;
    auto label = rvxtest::RunCommand({"blkid", "-o", "value", "-s", "LABEL", image});
    std::string want = c.label;
    for (char &ch : want) ch = static_cast<char>(c.fs[0] == 'N' ? ch : toupper(ch));
    EXPECT_EQ(label.out, want.empty() ? "" : want + "\n") << c.fs;
    // Hidden sectors and heads as asked, in the boot sector.
    std::string boot = rvxtest::TempDir::Read(image).substr(0, 512);
    EXPECT_EQ(static_cast<uint8_t>(boot[28]), 63) << c.fs;
    EXPECT_EQ(static_cast<uint8_t>(boot[26]), 16) << c.fs;
  }
}

TEST_F(Process, ChkdskChecksWithoutChangesAndReportsErrorsAsThree) {
  if (!rvxtest::HaveProgram("mkfs.fat")) FAIL() << "mkfs.fat is needed (dosfstools)";
  rvxtest::TempDir dir;
  std::string image = dir.Write("fat.img", std::string(8 << 20, '\0'));
  ASSERT_EQ(rvxtest::RunCommand({"mkfs.fat", image}).exitCode, 0);
  auto clean = Core_StartProcess("C:\\WINDOWS\\system32\\chkdsk.exe", "chkdsk " + image, "", "",
                                 dir.File("out.txt"), dir.File("err.txt"), 0);
  WaitAndRead(*clean);
  EXPECT_EQ(clean->ExitCode(), 0);
  EXPECT_TRUE(clean->AtEndOfOutput(1));  // its output went to the file
  EXPECT_FALSE(rvxtest::TempDir::Read(dir.File("out.txt")).empty());
  // The two FATs differ: the checker finds an error and changes nothing.
  std::string bytes = rvxtest::TempDir::Read(image);
  uint32_t reserved = static_cast<uint8_t>(bytes[14]) | static_cast<uint8_t>(bytes[15]) << 8;
  bytes[reserved * 512 + 8] = '\x77';
  dir.Write("fat.img", bytes);
  auto damaged = Core_StartProcess("chkdsk", "chkdsk " + image, "", "", "", "", 0);
  WaitAndRead(*damaged);
  EXPECT_EQ(damaged->ExitCode(), 3);
  EXPECT_EQ(rvxtest::TempDir::Read(image), bytes);
  // A drive letter goes through the drive table.
  engine::Core_SetDriveFolderLookup([](char letter) { return letter == 'E' ? std::string() : std::string(); });
  EXPECT_THROW(Core_StartProcess("chkdsk", "chkdsk E:", "", "", "", "", 0), EngineError);
  engine::Core_SetDriveFolderLookup(nullptr);
}

TEST_F(Process, NotepadWithoutADisplayShowsNothingAndLogsTheStart) {
  static std::string logged;
  engine::Core_SetLogSink([](const std::string &line) { logged += line; });
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto p = Core_StartProcess("C:\\WINDOWS\\system32\\notepad.exe", "notepad /tmp/kiv_instructions.txt", ".", "",
                             "", "", 1);
  EXPECT_TRUE(p->HasExited());
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_TRUE(p->AtEndOfOutput(1));
  EXPECT_NE(logged.find("/tmp/kiv_instructions.txt"), std::string::npos);
  engine::Core_SetLogSink(nullptr);
}

// On a desktop, notepad's file goes to the desktop's opener as one
// argument, the opener's words to our console (no pipe that would end it
// with us); an opener that is not installed fails the start, naming it.
TEST_F(Process, NotepadOnADesktopGoesToItsOpenerOrFailsNamingIt) {
  static std::string logged;
  engine::Core_SetLogSink([](const std::string &line) { logged += line + "\n"; });
  rvxtest::ScopedEnv display("DISPLAY", ":99");
  rvxtest::TempDir dir;
  const std::string file = dir.File("kiv instructions.txt");
  const std::string opener = dir.Write("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg\"\n");
  chmod(opener.c_str(), 0755);
  engine::Core_SetDesktopOpener(opener);
  auto p = Core_StartProcess("C:\\WINDOWS\\system32\\notepad.exe", "notepad " + file, ".", "", "", "", 1);
  EXPECT_TRUE(p->AtEndOfOutput(1)) << "no pipe";
  for (int i = 0; i < 500 && !p->HasExited(); ++i) usleep(10000);
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(rvxtest::TempDir::Read(opener + ".arg"), file);

  engine::Core_SetDesktopOpener("");
  try {
    Core_StartProcess("C:\\WINDOWS\\system32\\notepad.exe", "notepad " + file, ".", "", "", "", 1);
    ADD_FAILURE() << "started without an opener";
  } catch (const EngineError &e) {
    EXPECT_EQ(e.Number(), engine::kEngineErrNotFound);
    EXPECT_NE(std::string(e.what()).find("xdg-open is not installed (package xdg-utils)"), std::string::npos)
        << e.what();
  }
  EXPECT_NE(logged.find("xdg-open is not installed (package xdg-utils); " + file + " is not shown"), std::string::npos)
      << logged;
  engine::Core_SetDesktopOpener(std::nullopt);
  engine::Core_SetLogSink(nullptr);
}

// A clock that moves only when the engine sleeps.
uint64_t gFakeNs = 0;
uint64_t gExtraNs = 0;
bool FakeFrequency(uint64_t *f) {
  *f = 1000000000;
  return true;
}
bool FakeCounter(uint64_t *t) {
  *t = gFakeNs;
  return true;
}
void FakeSleep(void *, uint32_t ms) { gFakeNs += uint64_t{ms} * 1000000 + gExtraNs; }

TEST(Sleep, ReportsTheTimeThatPassedRoundedUpAndNeverZero) {
  {
    rvxtest::ScopedClock clock({FakeFrequency, FakeCounter});
    rvxtest::ScopedSleepHook sleep(FakeSleep);
    struct Case {
      long ask;
      uint64_t extraNs;
      long want;
    } cases[] = {{0, 0, 1}, {0, 300000, 1}, {5, 0, 5}, {5, 300000, 6}, {1000, 1, 1001}, {-3, 0, 1},
                 {2000, 999999, 2001}};
    for (const Case &c : cases) {
      gExtraNs = c.extraNs;
      EXPECT_EQ(engine::Core_Sleep(c.ask), c.want) << c.ask << "+" << c.extraNs;
    }
  }
  // The real clock: at least what was asked.
  EXPECT_GE(engine::Core_Sleep(20), 20);
}

}  // namespace

#include <sys/mount.h>

#include "test/support/loopdevice.h"

namespace {

// The wizard formats a mounted target volume by its folder: kivformat
// takes the volume off the folder, formats it and mounts it there again.
TEST_F(Process, FormatOfAMountFolderRemountsTheNewVolume) {
  rvxtest::TempDir dir;
  std::string image = dir.Write("vol.img", std::string(32 << 20, '\0'));
  ASSERT_EQ(rvxtest::RunCommand({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-L", "OLDVOL", image}).exitCode, 0);
  rvxtest::LoopDevice loop(image);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  std::string mnt = dir.File("2.1");
  mkdir(mnt.c_str(), 0700);
  ASSERT_EQ(rvxtest::RunCommand({"ntfs-3g", loop.device(), mnt}).exitCode, 0) << "ntfs-3g needs root and FUSE";
  // Whatever happens, the folder is no mount point when the scratch
  // folder is removed.
  struct Unmount {
    std::string folder;
    ~Unmount() {
      while (umount2(folder.c_str(), 0) == 0) {
      }
    }
  } unmount{mnt};
  dir.Write("2.1/old.txt", "old");
  // Named by its device while it is mounted: in use, refused.
  auto inUse = Core_StartProcess("format.com", "format " + loop.device() + " /q /fs:NTFS", ".", "", "", "", 0);
  inUse->WriteInput("Y");
  inUse->WriteInput("NEWVOL");
  std::string refused = WaitAndRead(*inUse);
  EXPECT_EQ(inUse->ExitCode(), 4) << refused;
  EXPECT_EQ(rvxtest::TempDir::Read(dir.File("2.1/old.txt")), "old");
  auto p = Core_StartProcess("C:\\WINDOWS\\system32\\format.com", "format " + mnt + " /q /fs:NTFS", ".", "", "", "",
                             0);
  p->WriteInput("Y");
  p->WriteInput("NEWVOL");
  std::string out = WaitAndRead(*p);
  EXPECT_EQ(p->ExitCode(), 0) << out;
  std::string source, type;
  EXPECT_TRUE(engine::Core_MountSourceOf(mnt, &source, &type));
  EXPECT_EQ(source, loop.device());
  EXPECT_NE(access((mnt + "/old.txt").c_str(), F_OK), 0);
  EXPECT_EQ(umount2(mnt.c_str(), 0), 0);
  EXPECT_EQ(rvxtest::RunCommand({"blkid", "-o", "value", "-s", "LABEL", image}).out, "NEWVOL\n");
}

}  // namespace
