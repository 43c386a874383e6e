/*
 * Tests the fault layer's mapping of signals to exception codes and its reads that report failure
 * instead of faulting. It also covers listing loaded modules, finding the module that holds an
 * address, and capturing the current context. The installed handler passes each fault to a filter
 * before the signal ends the process. Describe is that filter here: it prints the context to
 * stderr, and the death tests match its line in the child's output.
 */
#include "os/fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(Fault, ExceptionCodes) {
  struct Case {
    int sig, code;
    uint32_t expect;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, plat::kExceptionAccessViolation},
      {SIGBUS, BUS_ADRERR, plat::kExceptionInPageError},
      {SIGILL, ILL_ILLOPC, plat::kExceptionIllegalInstruction},
      {SIGFPE, FPE_INTDIV, plat::kExceptionIntDivideByZero},
      {SIGFPE, FPE_FLTINV, plat::kExceptionFloatInvalid},
      {SIGTRAP, 0, plat::kExceptionBreakpoint},
      {SIGUSR1, 0, 0},
  };
  // SIGUSR1 is not a fault and maps to 0.
  for (const auto &c : cases) EXPECT_EQ(plat::Fault_ExceptionCode(c.sig, c.code), c.expect) << c.sig;
}

TEST(Fault, SafeReadNeverFaults) {
  const long page = sysconf(_SC_PAGESIZE);
  auto *m = static_cast<uint8_t *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  memset(m, 0xAB, page);
  // The first page holds 0xAB bytes and the second is inaccessible, so reads can be placed to end
  // at, cross or start in the guarded page.
  ASSERT_EQ(mprotect(m + page, page, PROT_NONE), 0);
  uint8_t buf[64];
  EXPECT_TRUE(plat::Fault_SafeRead(reinterpret_cast<uint64_t>(m + page - 64), buf, 64));
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_FALSE(plat::Fault_SafeRead(reinterpret_cast<uint64_t>(m + page - 32), buf, 64))
      << "the second half is not readable";
  EXPECT_FALSE(plat::Fault_SafeRead(reinterpret_cast<uint64_t>(m + page), buf, 8));
  EXPECT_FALSE(plat::Fault_SafeRead(0, buf, 8));
  // A zero-length read touches nothing and succeeds even at address 0.
  EXPECT_TRUE(plat::Fault_SafeRead(0, buf, 0));
  munmap(m, 2 * page);
}

bool CountModule(const plat::ModuleInfo &m, void *data) {
  auto *seen = static_cast<std::string *>(data);
  *seen += std::string(m.path) + "\n";
  return true;
}

TEST(Fault, Modules) {
  std::string seen;
  plat::Fault_ForEachModule(CountModule, &seen);
  char exe[4096];
  ASSERT_TRUE(plat::Fault_ProgramPath(exe, sizeof exe));
  EXPECT_NE(seen.find(std::string(exe) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("libc.so"), std::string::npos) << seen;

  plat::ModuleInfo m;
  uint32_t seg = 0;
  uint64_t off = 0;
  const auto fn = reinterpret_cast<uint64_t>(&plat::Fault_ExceptionCode);
  ASSERT_TRUE(plat::Fault_ModuleFromAddress(fn, &m, &seg, &off));
  EXPECT_STREQ(m.path, exe);
  EXPECT_LE(m.base, fn);
  EXPECT_LT(fn, m.base + m.size);
  EXPECT_GE(seg, 1u);
  // Address 8 lies in no loaded module.
  EXPECT_FALSE(plat::Fault_ModuleFromAddress(8, &m, &seg, &off));
}

TEST(Fault, CaptureDescribesTheCaller) {
  plat::FaultContext ctx;
  plat::Fault_CaptureContext(&ctx);
  plat::ModuleInfo m;
  // The segment and offset outputs are passed as null here.
  ASSERT_TRUE(plat::Fault_ModuleFromAddress(ctx.ip(), &m, nullptr, nullptr));
  char exe[4096];
  ASSERT_TRUE(plat::Fault_ProgramPath(exe, sizeof exe));
  EXPECT_STREQ(m.path, exe);
  const auto here = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  // The captured stack pointer must lie near this frame: at most 4 KiB above it and at most 1 MiB
  // below it.
  EXPECT_LE(ctx.sp(), here + 4096);
  EXPECT_GE(ctx.sp() + (1 << 20), here);
  // A capture made outside a signal carries the dump marker and signal 0.
  EXPECT_EQ(ctx.exceptionCode, plat::kExceptionDumpMarker);
  EXPECT_EQ(ctx.signal, 0);
}

// An address the compiler can't see through.
__attribute__((noinline)) volatile int *At(uintptr_t addr) {
  // The empty asm claims to change addr, so the compiler cannot see the constant address and treat
  // the access as undefined.
  asm volatile("" : "+r"(addr));
  return reinterpret_cast<volatile int *>(addr);
}

void Describe(const plat::FaultContext &c) {
  fprintf(stderr, "filter code=%#x addr=%#llx access=%u\n", c.exceptionCode,
          static_cast<unsigned long long>(c.address), c.accessFlags);
}

__attribute__((noinline)) int Overflow(int n) {
  // Each frame reserves 4 KiB, so the recursion exhausts the stack quickly; adding pad[0] after
  // the call keeps it from becoming a loop.
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  if (n == -1) return 0;  // never: keeps the compiler from calling it endless
  return Overflow(n + 1) + pad[0];
}

#if defined(__x86_64__)
// The division is done by hand so the sanitizers don't stop it first.
void DivideByZero() {
  int dividend = 10, divisor = 0;
  // cltd sign-extends eax into edx, and idivl divides edx:eax by the zero register, raising the
  // fault; rdx is listed as changed.
  asm volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "rdx");
}
#endif

// Each fault reaches the filter with its code, and the process then ends by
// the signal itself.
TEST(FaultDeathTest, FilterSeesTheFaultAndTheSignalEndsTheProcess) {
  // Each death-test child re-executes the test binary rather than forking the current process
  // state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The filter reports access 1 for this write and 0 for the read below.
  EXPECT_EXIT(
      {
        plat::FaultHandler_Install(Describe);
        *At(0x10) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "filter code=0xc0000005 addr=0x10 access=1");
  EXPECT_EXIT(
      {
        plat::FaultHandler_Install(Describe);
        volatile int x = *At(0x20);
        (void)x;
      },
      ::testing::KilledBySignal(SIGSEGV), "filter code=0xc0000005 addr=0x20 access=0");
  EXPECT_EXIT(
      {
        plat::FaultHandler_Install(Describe);
        raise(SIGTRAP);
      },
      ::testing::KilledBySignal(SIGTRAP), "filter code=0x80000003");
#if defined(__x86_64__)
  EXPECT_EXIT(
      {
        plat::FaultHandler_Install(Describe);
        DivideByZero();
      },
      ::testing::KilledBySignal(SIGFPE), "filter code=0xc0000094");
#endif
  // The alternate stack lets the filter run when the stack itself is gone.
  EXPECT_EXIT(
      {
        plat::FaultHandler_Install(Describe);
        Overflow(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "filter code=0xc0000005");
}

}  // namespace
