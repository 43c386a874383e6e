/*
 * Tests ferry's crash handler by faulting on purpose in forked children and checking both the log
 * lines and the dump file the handler leaves. The fixture points the registry and the user appdata
 * folder at a temporary folder, so the DebugFlag value each test sets and the dump it causes stay
 * there. RunChild forks, opens ferry's log, installs the handler, runs the body, and reports the
 * signal that ended the child. ReadDump walks the dump's stream layout and counts what the
 * assertions compare: the dump kind, pid, exception code, threads, modules and memory ranges.
 */
#include "apps/ferry/crashDump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "apps/ferry/ferry.h"
#include "os/fatal.h"
#include "os/minidump.h"
#include "os/registry.h"
#include "test/support/tempdir.h"

// noinline and C linkage keep this frame in the backtrace under its plain name, which the log
// check for " (CrashDumpKnownFault + " relies on; the write through p is the fault.
extern "C" __attribute__((noinline)) void CrashDumpKnownFault(volatile int *p) {
  *p = 42;
  // A compiler memory barrier after the store, so the store is not reordered past it.
  asm volatile("" ::: "memory");
}

namespace {

// What a dump file holds, read back field by field.
struct DumpSummary {
  bool valid = false;
  uint32_t kind = 0;
  uint32_t pid = 0;
  uint32_t exceptionCode = 0;
  uint64_t memoryBytes = 0;
  uint32_t ranges = 0;
  uint32_t threads = 0;
  uint32_t modules = 0;
  bool ended = false;
};

// Reads n bytes at offset at as a little-endian number, highest byte first into the shift: bytes
// 01 02 with n 2 give 0x0201. There is no bounds check, so callers keep at + n within s.
uint64_t Le(const std::string &s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Layout read: a 32-byte header with the magic in bytes 0-7, the kind at 12 and the pid at 16,
// then streams. Each stream has a 16-byte head with the type at 0 and an 8-byte length at 8.
DumpSummary ReadDump(const std::string &bytes) {
  DumpSummary d;
  if (bytes.size() < 32 || bytes.compare(0, 8, std::string(plat::kDumpMagic, 8)) != 0) return d;
  d.kind = static_cast<uint32_t>(Le(bytes, 12, 4));
  d.pid = static_cast<uint32_t>(Le(bytes, 16, 4));
  size_t at = 32;
  while (at + 16 <= bytes.size()) {
    uint32_t type = static_cast<uint32_t>(Le(bytes, at, 4));
    uint64_t len = Le(bytes, at + 8, 8);
    at += 16;
    // Compared as len against the bytes left, so a huge len cannot overflow at + len. A stream
    // that runs past the end stops the read with valid still false.
    if (len > bytes.size() - at) return d;
    if (type == plat::kDumpStreamEnd) {
      d.ended = true;
      break;
    }
    if (type == plat::kDumpStreamException) d.exceptionCode = static_cast<uint32_t>(Le(bytes, at, 4));
    if (type == plat::kDumpStreamThreads) d.threads = static_cast<uint32_t>(Le(bytes, at, 4));
    if (type == plat::kDumpStreamModules) {
      // Each module entry is 44 fixed bytes plus a trailing part whose length sits at entry offset
      // 40. With that length at 10, the next entry starts 54 bytes later.
      for (size_t m = at; m + 44 <= at + len; ++d.modules) m += 44 + Le(bytes, m + 40, 4);
    }
    if (type == plat::kDumpStreamMemory) {
      // Each range is a 24-byte head with its size at offset 8, followed by that many bytes. A
      // 4096-byte range adds 4096 to memoryBytes and moves r on by 4120.
      for (size_t r = at; r + 24 <= at + len; ++d.ranges) {
        uint64_t n = Le(bytes, r + 8, 8);
        d.memoryBytes += n;
        r += 24 + n;
      }
    }
    at += len;
  }
  // Only a file that reaches the end stream counts as valid, so a cut-off dump fails the checks on
  // valid.
  d.valid = d.ended;
  return d;
}

class CrashDump : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RVX_REGISTRY_DIR", dir_.path().c_str(), 1);
    setenv("RVX_USER_APPDATA", (dir_.path() + "/appdata").c_str(), 1);
    log_ = dir_.File("ferry.log");
  }
  void TearDown() override {
    unsetenv("RVX_REGISTRY_DIR");
    unsetenv("RVX_USER_APPDATA");
  }
  void SetDebugFlag(int flag) {
    // A negative flag removes the value, so the handler's behaviour without any DebugFlag can be
    // tested.
    if (flag < 0) {
      plat::RegDeleteValue(plat::RegRoot::LocalMachine, ferry::kDebugFlagKey, "DebugFlag");
    } else {
      ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, ferry::kDebugFlagKey, "DebugFlag",
                                    static_cast<uint32_t>(flag)));
    }
  }
  // Must match the name the handler builds: appdata/Ravlen/<lower-case executable name>-<pid>.dmp.
  std::string DumpPath(pid_t pid) const {
    // The dump is named after the running program, in lower case.
    std::string name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return dir_.path() + "/appdata/Ravlen/" + name + "-" + std::to_string(pid) + ".dmp";
  }
  // Runs body in a child with ferry's log open and the handler installed;
  // returns the signal that ended it (0 when it exited; -1 when it hung).
  int RunChild(const std::function<void()> &body, pid_t *pidOut) {
    // The child is a full copy of the test process; it exits with 90 when the log cannot be
    // opened, and with 0 when body returns without a signal.
    pid_t pid = fork();
    if (pid == 0) {
      ferry::ResetRun();
      if (!ferry::OpenLog(log_)) _exit(90);
      ferry::FerryInstallFaultHandler();
      body();
      // _exit skips atexit handlers and stdio flushing in the forked copy.
      _exit(0);
    }
    *pidOut = pid;
    int status = 0;
    // 6000 polls of 10 ms give the child about a minute before it is killed and -1 is returned.
    for (int i = 0; i < 6000; ++i) {  // a hung child must not hang the test
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  static bool Has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
  }
  static int Count(const std::string &text, const std::string &needle) {
    int n = 0;
    // Counts matches that do not overlap: "aa" in "aaaa" counts 2.
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  }
  rvxtest::TempDir dir_;
  std::string log_;
};

TEST_F(CrashDump, DebugFlagChoosesTheDump) {
  struct Case {
    const char *name;
    int flag;  // -1: no value
    uint32_t kind;  // 0: no dump
  };
  // A flag the handler does not know, such as 7, falls back to the small dump, the same as no
  // value.
  const Case cases[] = {
      {"no value: small", -1, plat::kDumpSmall},
      {"0: none", 0, 0},
      {"1: small", 1, plat::kDumpSmall},
      {"2: larger", 2, plat::kDumpLarger},
      {"7: small", 7, plat::kDumpSmall},
  };
  uint64_t smallBytes = 0, largerBytes = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetDebugFlag(c.flag);
    pid_t pid = 0;
    // Address 0x18 is what the log must show as badAddr, with rwFlags 1 for the write.
    int sig = RunChild([] { CrashDumpKnownFault(reinterpret_cast<volatile int *>(0x18)); }, &pid);
    EXPECT_EQ(sig, SIGSEGV);
    const std::string log = rvxtest::TempDir::Read(log_);
    EXPECT_TRUE(Has(log, "----Win32 exception detected, exceptionCode 0xc0000005 (access "
                         "violation)----\r\n")) << log;
    EXPECT_TRUE(Has(log, "eip 0x")) << log;
    EXPECT_TRUE(Has(log, " rwFlags 0x00000001 badAddr 0x00000018\r\n")) << log;
    EXPECT_TRUE(Has(log, "\r\nesi ")) << log;
    EXPECT_TRUE(Has(log, "backtrace[00] ")) << log;
    EXPECT_TRUE(Has(log, " (CrashDumpKnownFault + ")) << log;
    EXPECT_TRUE(Has(log, "----End of backtrace----\r\n")) << log;
    const std::string path = DumpPath(pid);
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (c.kind == 0) {
      EXPECT_FALSE(exists);
      EXPECT_FALSE(Has(log, "CoreDump: Writing minidump")) << log;
      continue;
    }
    ASSERT_TRUE(exists) << path << "\n" << log;
    // The dump must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Has(log, "CoreDump: Writing minidump to " + path + "\r\n")) << log;
    EXPECT_TRUE(Has(log, "Exception! Mini dump file generated: (" + path + ").\r\n")) << log;
    EXPECT_TRUE(Has(log, "CoreDump: including module base 0x")) << log;
    EXPECT_TRUE(Has(log, "  image file /")) << log;
    EXPECT_TRUE(Has(log, c.kind == plat::kDumpLarger ? "CoreDump: Including threadex "
                                                      : "CoreDump: Including thread "))
        << log;
    DumpSummary d = ReadDump(rvxtest::TempDir::Read(path));
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.pid, static_cast<uint32_t>(pid));
    EXPECT_EQ(d.exceptionCode, plat::kExceptionAccessViolation);
    EXPECT_GE(d.threads, 1u);
    EXPECT_GE(d.modules, 2u);
    EXPECT_GE(d.ranges, 1u) << "the stack at least";
    (c.kind == plat::kDumpLarger ? largerBytes : smallBytes) = d.memoryBytes;
  }
  // Both small cases write smallBytes, so the last one is compared with the single larger dump.
  EXPECT_GT(largerBytes, smallBytes) << "the larger dump holds the private memory too";
}

// ferry's fatal stops raise a breakpoint, which the filter names.
TEST_F(CrashDump, FatalStopIsReportedAsBreakpoint) {
  SetDebugFlag(0);
  pid_t pid = 0;
  // FatalStop must end the child with SIGTRAP, not a segmentation fault.
  int sig = RunChild([] { plat::FatalStop("test"); }, &pid);
  EXPECT_EQ(sig, SIGTRAP);
  const std::string log = rvxtest::TempDir::Read(log_);
  EXPECT_TRUE(Has(log, "exceptionCode 0x80000003 (debug breakpoint)----\r\n")) << log;
}

// A fault inside the filter logs a second description but no second dump;
// a third returns at once.
TEST_F(CrashDump, NestedFaultsWriteNoSecondDump) {
  SetDebugFlag(1);
  pid_t pid = 0;
  int sig = RunChild(
      [] {
        // This hook faults at 0x30 when the filter reaches its dump step. The check on badAddr
        // 0x00000030 tells the second description apart from the first.
        ferry::SetCoreDumpHookForTest([] { CrashDumpKnownFault(reinterpret_cast<volatile int *>(0x30)); });
        CrashDumpKnownFault(reinterpret_cast<volatile int *>(0x18));
      },
      &pid);
  EXPECT_EQ(sig, SIGSEGV);
  const std::string log = rvxtest::TempDir::Read(log_);
  EXPECT_EQ(Count(log, "----Win32 exception detected"), 2) << log;
  EXPECT_TRUE(Has(log, "badAddr 0x00000030")) << log;
  EXPECT_FALSE(Has(log, "CoreDump: Writing minidump")) << log;
  struct stat st {};
  // No dump file may exist, since the nested fault stops the writer before it starts.
  EXPECT_NE(stat(DumpPath(pid).c_str(), &st), 0);
}

// Another thread holds the log lock and is stuck (its -p echo blocks on a
// full pipe): the filter still writes its lines and the dump, and the
// process still ends.
TEST_F(CrashDump, FaultWhileTheLogLockIsHeld) {
  SetDebugFlag(1);
  int fds[2];
  // The parent keeps the read end open until after RunChild, so the child's writes block on the
  // full pipe instead of failing.
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = 0;
  int sig = RunChild(
      [&] {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        // Echo copies each log line to standard output, now the pipe, so the writer thread blocks
        // while it holds the log lock.
        ferry::Opts().copyFlags |= ferry::kCfEcho;
        std::thread([] {
          const std::string line(1500, 'x');
          for (;;) ferry::LogPrintf("%s\n", line.c_str());
        }).detach();
        // Wait until the pipe is full, then a little for the writer to
        // block inside its statement.
        struct pollfd p {STDOUT_FILENO, POLLOUT, 0};
        while (poll(&p, 1, 0) == 1) usleep(1000);
        // A poll that returns 0 means the pipe is full; the extra 100 ms lets the writer enter its
        // blocked write.
        usleep(100000);
        CrashDumpKnownFault(reinterpret_cast<volatile int *>(0x18));
      },
      &pid);
  close(fds[1]);
  close(fds[0]);
  // -1 here is RunChild's timeout, which means the handler never let the process end.
  EXPECT_EQ(sig, SIGSEGV) << "-1 means the filter hung";
  const std::string log = rvxtest::TempDir::Read(log_);
  EXPECT_TRUE(Has(log, "----Win32 exception detected")) << log.substr(0, 200);
  EXPECT_TRUE(Has(log, "Exception! Mini dump file generated: (" + DumpPath(pid) + ").\r\n"));
  struct stat st {};
  EXPECT_EQ(stat(DumpPath(pid).c_str(), &st), 0);
}

// Workers run the same code and tend to fault together: each fault is
// described, one dump is written, and the process ends only once it is whole.
TEST_F(CrashDump, FaultsOnTwoThreadsWriteOneWholeDump) {
  SetDebugFlag(2);
  pid_t pid = 0;
  int sig = RunChild(
      [] {
        // Both threads reach the dump step before either goes on.
        ferry::SetCoreDumpHookForTest([] {
          static std::atomic<int> arrived{0};
          arrived++;
          // Each faulting thread waits up to 5 s for the other to arrive, so both are inside the
          // handler together.
          for (int i = 0; i < 5000 && arrived.load() < 2; ++i) usleep(1000);
        });
        std::thread worker([] {
          plat::FaultHandler_ThreadInit();
          // 0x20 differs from the main thread's 0x18, so the log holds two distinct descriptions.
          CrashDumpKnownFault(reinterpret_cast<volatile int *>(0x20));
        });
        CrashDumpKnownFault(reinterpret_cast<volatile int *>(0x18));
        worker.join();
      },
      &pid);
  EXPECT_EQ(sig, SIGSEGV);
  const std::string log = rvxtest::TempDir::Read(log_);
  EXPECT_EQ(Count(log, "----Win32 exception detected"), 2) << log;
  EXPECT_EQ(Count(log, "CoreDump: Writing minidump"), 1) << log;
  // Only one of the two threads writes the dump, and valid below proves the process was not ended
  // while the dump was half written.
  EXPECT_EQ(Count(log, "Exception! Mini dump file generated: (" + DumpPath(pid) + ").\r\n"), 1);
  DumpSummary d = ReadDump(rvxtest::TempDir::Read(DumpPath(pid)));
  EXPECT_TRUE(d.valid) << "the dump was cut off";
  EXPECT_EQ(d.kind, plat::kDumpLarger);
}

// Asked for without a fault: the writer captures the caller's own state.
TEST_F(CrashDump, DumpOnRequest) {
  SetDebugFlag(-1);
  // Runs in the test process itself, with no fork: no fault is raised, so the handler is not
  // involved.
  ferry::ResetRun();
  ASSERT_TRUE(ferry::OpenLog(log_));
  // With the value deleted, GetDebugFlag reports 1, the small dump.
  EXPECT_EQ(ferry::GetDebugFlag(), 1u);
  ASSERT_TRUE(ferry::W32DS_CoreDump(nullptr));
  char *path = ferry::GetCoreDumpPath();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), DumpPath(getpid()));
  DumpSummary d = ReadDump(rvxtest::TempDir::Read(path));
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.kind, plat::kDumpSmall);
  EXPECT_EQ(d.exceptionCode, plat::kExceptionDumpMarker);
  // GetCoreDumpPath hands back a heap string that the caller frees.
  free(path);
  ferry::CloseLog();
  const std::string log = rvxtest::TempDir::Read(log_);
  EXPECT_TRUE(Has(log, "W32DS_CoreDump: faking exception to get context\r\n")) << log;

  // The value's type is not checked: its first bytes are the number.
  plat::RegValue binary{"DebugFlag", plat::kRegBinary, std::string("\2\0\0\0", 4)};
  // The four bytes 02 00 00 00 are read as the number 2, whatever the value's stored type.
  ASSERT_TRUE(plat::RegSetValue(plat::RegRoot::LocalMachine, ferry::kDebugFlagKey, binary));
  EXPECT_EQ(ferry::GetDebugFlag(), 2u);
}

}  // namespace
