/*
 * Tests the backtrace writer against real stack frames of this test program. Unmangled,
 * non-inlined helpers give known names to look for in the captured log, and the log is joined into
 * one string so that checks can span lines. Other tests resolve code addresses to the module that
 * holds them and check which full paths are tried for the unwinding library, using a registry
 * value placed in a temporary folder. A death test hands a real segmentation fault to an installed
 * fault handler, which prints a verdict on stderr for the parent process to match.
 */
#include "lib/user/hostinfoBacktrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/registry.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

// C linkage and noinline keep a real frame whose symbol reads exactly as the log lines expect,
// without C++ name mangling.
extern "C" __attribute__((noinline)) void BacktraceKnownCaller(int bug) {
  Util_Backtrace(bug);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

// Each of the n+1 levels stays a separate frame because its result is used after the recursive
// call and the barrier follows it; 50 levels give more frames than the writer prints.
extern "C" __attribute__((noinline)) int BacktraceRecurse(int n) {
  if (n == 0) {
    Util_Backtrace(0);
    return 0;
  }
  int r = BacktraceRecurse(n - 1);
  asm volatile("" ::: "memory");
  return r + 1;
}

// Writing through p faults when p points at an unmapped address, so this is the frame the fault
// context describes.
extern "C" __attribute__((noinline)) void BacktraceFaultingFunction(volatile int *p) {
  *p = 1;
  asm volatile("" ::: "memory");
}

namespace {

// Ends every captured text with a line feed, so a search such as the directory check below can
// require the line to end right after the match.
std::string Joined(const rvxtest::LogCapture &log) {
  std::string all;
  for (const auto &t : log.Texts()) all += t + "\n";
  return all;
}

TEST(Backtrace, NamesTheCallerAndEnds) {
  rvxtest::LogCapture log(5);
  BacktraceKnownCaller(7);
  auto texts = log.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Backtrace for bugNr=7");
  EXPECT_EQ(texts.back(), "----End of backtrace----");
  const std::string all = Joined(log);
  EXPECT_NE(all.find("----Backtrace using libgcc_s.so.1----"), std::string::npos);
  char exe[4096];
  ASSERT_TRUE(plat::Fault_ProgramPath(exe, sizeof exe));
  EXPECT_NE(all.find(std::string("Module path: ") + exe), std::string::npos) << all;
  // Keeps the path up to and including its last '/', e.g. /a/b/prog gives /a/b/.
  std::string dir(exe, strrchr(exe, '/') + 1);
  EXPECT_NE(all.find("Module directory: " + dir + "\n"), std::string::npos) << all;
  // Frame 0 is the function that asked for the backtrace's caller chain:
  // Util_Backtrace's caller appears among the first frames, named.
  size_t frame = all.find("backtrace[00] ebp 0x");
  ASSERT_NE(frame, std::string::npos) << all;
  size_t known = all.find(" (BacktraceKnownCaller + 0x");
  ASSERT_NE(known, std::string::npos) << all;
  // find returns npos, which is larger than any size, when frame 03 is missing, so this checks
  // that at least four frames were written.
  EXPECT_LT(all.find("backtrace[03]"), all.size()) << "a handful of frames at least";
  // Frames in the test program name the executable and its load base in brackets.
  EXPECT_NE(all.find(" [" + std::string(exe) + " base 0x"), std::string::npos);
}

TEST(Backtrace, ZeroBugNumberAndThirtyTwoFrameLimit) {
  rvxtest::LogCapture log(5);
  BacktraceRecurse(50);
  auto texts = log.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Backtrace:");
  EXPECT_EQ(texts.back(), "----End of backtrace----");
  const std::string all = Joined(log);
  // With 51 nested calls plus the test's own frames, frames 00 to 31 are written and frame 32 is
  // not, so at most 32 frames appear.
  EXPECT_NE(all.find("backtrace[31] "), std::string::npos);
  EXPECT_EQ(all.find("backtrace[32] "), std::string::npos);
  EXPECT_NE(all.find(" (BacktraceRecurse + 0x"), std::string::npos) << all;
}

TEST(Backtrace, ModuleFromAddress) {
  char path[4096];
  uint64_t base = 0, offset = 0;
  uint32_t section = 0;
  const auto fn = reinterpret_cast<uint64_t>(&BacktraceKnownCaller);
  // base is the module's load address, so base <= fn, and offset, counted within the module, is at
  // most fn - base; section numbers start at 1.
  ASSERT_TRUE(W32UtilModuleFromAddress(fn, path, sizeof path, &base, &section, &offset));
  char exe[4096];
  ASSERT_TRUE(plat::Fault_ProgramPath(exe, sizeof exe));
  EXPECT_STREQ(path, exe);
  EXPECT_LE(base, fn);
  EXPECT_GE(section, 1u);
  EXPECT_LT(offset, fn - base + 1);
  // A short buffer gets a cut, terminated path.
  char small[8];
  ASSERT_TRUE(W32UtilModuleFromAddress(fn, small, sizeof small, &base, &section, &offset));
  // An 8-byte buffer holds 7 path characters plus the terminator.
  EXPECT_EQ(strlen(small), 7u);
  // A C library function lies in the C library (one that sanitizers don't
  // replace).
  ASSERT_TRUE(W32UtilModuleFromAddress(reinterpret_cast<uint64_t>(&getpid), path, sizeof path,
                                       &base, &section, &offset));
  EXPECT_NE(std::string(path).find("libc"), std::string::npos) << path;
  // Address 16 lies in no loaded module, so the lookup reports failure.
  EXPECT_FALSE(W32UtilModuleFromAddress(16, path, sizeof path, &base, &section, &offset));
}

// The debug library is only ever loaded by full path: the installation
// folder's copy first (with a separator between folder and name), then the
// system's.
TEST(Backtrace, DebugLibraryCandidatesAreFullPaths) {
  rvxtest::TempDir dir;
  // The variable is set for the registry write and the candidate lookups, and removed before the
  // last load.
  setenv("RVX_REGISTRY_DIR", dir.path().c_str(), 1);
  const std::string install = dir.File("install");
  const std::string folder = install + "/";
  ASSERT_EQ(system(("mkdir -p '" + install + "'").c_str()), 0);
  // The file only has to exist under the installation folder; it is not a real library.
  dir.Write("install/libgcc_s.so.1", "not really a library");
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine,
                                 "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod", "InstallPath",
                                 install));
  auto paths = W32UtilDbgHelpCandidates();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], install + "/libgcc_s.so.1");
  // The second candidate is the system copy, also an absolute path.
  EXPECT_EQ(paths[1].front(), '/');
  EXPECT_NE(paths[1].find("/libgcc_s.so.1"), std::string::npos);
  // A relative InstallPath would be searched from the current folder: not used.
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine,
                                 "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod", "InstallPath",
                                 "install"));
  paths = W32UtilDbgHelpCandidates();
  ASSERT_EQ(paths.size(), 1u);
  // With a relative InstallPath only the system candidate is left.
  EXPECT_NE(paths[0], "install/libgcc_s.so.1");
  unsetenv("RVX_REGISTRY_DIR");
  // With the variable removed, loading still finds a library.
  EXPECT_NE(W32UtilLoadDbgHelp(), nullptr);
}

// From a real fault: the backtrace starts at the faulting function.
char gText[65536];
size_t gTextLen;

void Append(void *, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Append(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full text would need, which may exceed the space left; the
  // clamp below then keeps gTextLen inside the buffer.
  int n = vsnprintf(gText + gTextLen, sizeof gText - gTextLen, format, args);
  va_end(args);
  if (n > 0) gTextLen += static_cast<size_t>(n);
  // Leaves room for the next call's terminator, so sizeof gText - gTextLen stays at least 1: e.g.
  // 65530 plus a 20-character text gives 65550, clamped to 65535.
  if (gTextLen >= sizeof gText) gTextLen = sizeof gText - 1;
}

// Fault handler: writes the backtrace of the faulting context into gText, then prints it with a
// VERDICT line that the death test's parent matches on stderr.
void Verdict(const plat::FaultContext &ctx) {
  gTextLen = 0;
  W32Util_Backtrace(&ctx, Append, nullptr);
  std::string text(gText, gTextLen);
  size_t f0 = text.find("backtrace[00]");
  size_t f1 = text.find("backtrace[01]");
  size_t name = text.find(" (BacktraceFaultingFunction + ");
  // The function name must sit between frames 00 and 01, i.e. on frame 00; a missing name gives
  // npos, which fails name < f1.
  bool ok = f0 != std::string::npos && f1 != std::string::npos && name > f0 && name < f1 &&
            text.find("----End of backtrace----") != std::string::npos;
  fprintf(stderr, "%s\nVERDICT %s\n", text.c_str(), ok ? "good" : "bad");
}

TEST(BacktraceDeathTest, StartsAtTheFaultingFrame) {
  // The threadsafe style re-runs the test program in the child up to this test, instead of forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child binds the unwinder before installing the handler, then faults on address 64; the
  // handler's output is checked, and the child must still end by SIGSEGV.
  EXPECT_EXIT(
      {
        ASSERT_TRUE(W32UtilBindUnwinder());
        plat::FaultHandler_Install(Verdict);
        BacktraceFaultingFunction(reinterpret_cast<volatile int *>(64));
      },
      ::testing::KilledBySignal(SIGSEGV), "VERDICT good");
}

}  // namespace
