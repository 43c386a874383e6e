/*
 * Catches the five fault signals on a per-thread alternate stack, turns the interrupted registers,
 * the signal and the faulting address into a FaultContext for the installed filter, and then sends
 * the signal again under its default action so the process ends as it would have.
 * FaultHandler_Install must run first and also gives the installing thread its stack; other
 * threads call FaultHandler_ThreadInit themselves. gFilter and gInstalled are shared by install,
 * uninstall and the handler, and gPrevious keeps the dispositions to put back. The other functions
 * serve a filter: a register capture without a fault, kernel-checked memory reads, and module
 * lookup through dl_iterate_phdr.
 */
#include "os/fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/error.h"

namespace plat {

namespace {

// The order here is the order of gPrevious; kSignalCount works out to 5.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int kSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
// Room for the filter's formatting, the unwinder and the dump writer (and
// the sanitizers' larger frames), beyond what a nested fault needs.
constexpr size_t kAltStackSize = 512 * 1024;

// Atomic because the handler loads it on whatever thread faulted while Install or Uninstall may
// store it.
std::atomic<FaultFilter> gFilter{nullptr};
// Filled by sigaction at install, index for index with kFaultSignals, and put back by uninstall or
// by an install that fails partway.
struct sigaction gPrevious[kSignalCount];
// Keeps a second install from registering again, which would overwrite gPrevious with this
// handler's own disposition.
std::atomic<bool> gInstalled{false};

// The thread's alternate stack, released when the thread ends.
struct AltStack {
  // The whole mapping, guard page included; the registered stack starts 4096 bytes into it.
  void *mapping = nullptr;
  size_t size = 0;
  // Turns the alternate stack off only when the system still has ours, 4096 bytes past the
  // mapping, so a stack some other code registered since is left alone; the mapping is unmapped
  // either way.
  ~AltStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char *>(mapping) + 4096) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mapping, size);
  }
};
// thread_local, so each thread owns its stack and the destructor frees it when that thread ends.
thread_local AltStack tAltStack;

// The kernel thread id, which tgkill needs and the context reports.
int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Copies the interrupted registers into the fixed FaultReg order; on other processors every slot
// stays 0 as the caller cleared them.
void FillFromUcontext(const ucontext_t *uc, FaultContext *c) {
#if defined(__x86_64__)
  const greg_t *g = uc->uc_mcontext.gregs;
  c->regs[kRegAx] = g[REG_RAX];
  c->regs[kRegBx] = g[REG_RBX];
  c->regs[kRegCx] = g[REG_RCX];
  c->regs[kRegDx] = g[REG_RDX];
  c->regs[kRegSi] = g[REG_RSI];
  c->regs[kRegDi] = g[REG_RDI];
  c->regs[kRegBp] = g[REG_RBP];
  c->regs[kRegSp] = g[REG_RSP];
  c->regs[kReg8] = g[REG_R8];
  c->regs[kReg9] = g[REG_R9];
  c->regs[kReg10] = g[REG_R10];
  c->regs[kReg11] = g[REG_R11];
  c->regs[kReg12] = g[REG_R12];
  c->regs[kReg13] = g[REG_R13];
  c->regs[kReg14] = g[REG_R14];
  c->regs[kReg15] = g[REG_R15];
  c->regs[kRegIp] = g[REG_RIP];
  c->regs[kRegFlags] = g[REG_EFL];
#elif defined(__aarch64__)
  const auto &m = uc->uc_mcontext;
  // x0 to x15 go into slots 0 to 15 by index, so kRegAx holds x0; x29 then overwrites slot kRegBp
  // (index 6), so x6 is not kept.
  for (int i = 0; i < 16; ++i) c->regs[i] = m.regs[i];
  c->regs[kRegBp] = m.regs[29];
  c->regs[kRegSp] = m.sp;
  c->regs[kRegIp] = m.pc;
  c->regs[kRegFlags] = m.pstate;
#else
  (void)uc;
  (void)c;
#endif
}

// Instruction fetch is tested before write, so an error code of 0x14 gives 8 and 0x6 gives 1;
// other signals and processors report 0 (read).
uint32_t AccessFlags(int sig, const ucontext_t *uc) {
#if defined(__x86_64__)
  if (sig == SIGSEGV) {
    // Page-fault error code: bit 1 write, bit 4 instruction fetch.
    uint64_t err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    if (err & 0x10) return 8;
    return (err & 0x2) ? 1 : 0;
  }
#else
  (void)uc;
#endif
  (void)sig;
  return 0;
}

void FaultSignalHandler(int sig, siginfo_t *info, void *ucv) {
  // Saved so that the interrupted code sees its own errno if this handler returns.
  int savedErrno = errno;
  FaultContext ctx{};
  FillFromUcontext(static_cast<const ucontext_t *>(ucv), &ctx);
  ctx.signal = sig;
  ctx.signalCode = info->si_code;
  ctx.exceptionCode = Fault_ExceptionCode(sig, info->si_code);
  // For ILL, FPE and TRAP address and accessFlags stay 0, as FaultContext describes.
  if (sig == SIGSEGV || sig == SIGBUS) {
    ctx.address = reinterpret_cast<uint64_t>(info->si_addr);
    ctx.accessFlags = AccessFlags(sig, static_cast<const ucontext_t *>(ucv));
  }
  ctx.threadId = ThreadId();
  // With no filter the fault goes straight to the default action.
  FaultFilter filter = gFilter.load();
  if (filter != nullptr) {
    filter(ctx);
  }
  // Nothing handled the fault: the signal's default action ends the process,
  // as it would have without a filter.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Resetting to SIG_DFL first makes the repeated signal take the default action instead of coming
  // back here; unblocking it covers a filter that left it blocked, and tgkill aims it at this
  // thread rather than at any thread of the process.
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  syscall(SYS_tgkill, getpid(), ThreadId(), sig);
  errno = savedErrno;
}

}  // namespace

// A second call on the same thread returns true without mapping again. tAltStack is filled only
// after sigaltstack succeeds, so its destructor frees exactly what was registered.
bool FaultHandler_ThreadInit() {
  if (tAltStack.mapping != nullptr) return true;
  // One guard page below the stack, so that overflowing it faults cleanly.
  size_t size = kAltStackSize + 4096;
  void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    SetLastErrorFromErrno();
    return false;
  }
  // The guard is the lowest page because stacks grow downward, so running off the alternate stack
  // reaches PROT_NONE memory.
  mprotect(m, 4096, PROT_NONE);
  stack_t st{};
  st.ss_sp = static_cast<char *>(m) + 4096;
  st.ss_size = kAltStackSize;
  if (sigaltstack(&st, nullptr) != 0) {
    SetLastErrorFromErrno();
    munmap(m, size);
    return false;
  }
  tAltStack.mapping = m;
  tAltStack.size = size;
  return true;
}

// The stack comes first because the handler is registered with SA_ONSTACK. A later install only
// swaps the filter; gInstalled keeps gPrevious holding the dispositions from before the first one.
bool FaultHandler_Install(FaultFilter filter) {
  if (!FaultHandler_ThreadInit()) return false;
  gFilter.store(filter);
  if (gInstalled.load()) return true;
  struct sigaction sa {};
  sa.sa_sigaction = FaultSignalHandler;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER: a fault inside the filter comes back to it (its nesting
  // count decides what is done), instead of killing the process unseen.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  // When one sigaction fails, the signals already changed are restored, so a false return leaves
  // them as they were.
  for (int i = 0; i < kSignalCount; ++i) {
    if (sigaction(kFaultSignals[i], &sa, &gPrevious[i]) != 0) {
      SetLastErrorFromErrno();
      for (int j = 0; j < i; ++j) sigaction(kFaultSignals[j], &gPrevious[j], nullptr);
      return false;
    }
  }
  gInstalled.store(true);
  return true;
}

void FaultHandler_Uninstall() {
  // exchange lets exactly one caller restore the dispositions; a repeat call, or one without an
  // install, does nothing.
  if (!gInstalled.exchange(false)) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kFaultSignals[i], &gPrevious[i], nullptr);
  gFilter.store(nullptr);
}

// noinline so that the return address and frame read below belong to a real call from the caller.
// getcontext gives the registers as they stand inside this function; ip, and on x86-64 bp and sp,
// are then replaced with the caller's, and signal stays 0 from the cleared context.
__attribute__((noinline)) void Fault_CaptureContext(FaultContext *context) {
  *context = FaultContext{};
  ucontext_t uc;
  if (getcontext(&uc) == 0) FillFromUcontext(&uc, context);
  // Describe the caller at the point of this call, as a raised marker would.
  context->regs[kRegIp] = reinterpret_cast<uint64_t>(__builtin_return_address(0));
#if defined(__x86_64__)
  // frame[0] is the caller's saved frame pointer and frame[1] the return address, so frame + 2 is
  // where the caller's stack pointer stood before the call.
  auto *frame = static_cast<uint64_t *>(__builtin_frame_address(0));
  context->regs[kRegBp] = frame[0];
  context->regs[kRegSp] = reinterpret_cast<uint64_t>(frame + 2);
#endif
  context->exceptionCode = kExceptionDumpMarker;
  context->threadId = ThreadId();
}

// For SIGFPE only FPE_INTDIV gives the integer divide code; every other si_code gives the float
// invalid code. Signals outside the five give 0.
uint32_t Fault_ExceptionCode(int signal, int signalCode) {
  switch (signal) {
    case SIGSEGV:
      return kExceptionAccessViolation;
    case SIGBUS:
      return kExceptionInPageError;
    case SIGILL:
      return kExceptionIllegalInstruction;
    case SIGFPE:
      return signalCode == FPE_INTDIV ? kExceptionIntDivideByZero : kExceptionFloatInvalid;
    case SIGTRAP:
      return kExceptionBreakpoint;
    default:
      return 0;
  }
}

// process_vm_readv on our own pid has the kernel check every page, so an unmapped byte gives
// EFAULT or a short count instead of a signal; both mean false. Other errors, where the call is
// refused, fall back to the pipe. A len of 0 returns true without touching addr.
bool Fault_SafeRead(uint64_t addr, void *buffer, size_t len) {
  if (len == 0) return true;
  struct iovec local {buffer, len};
  struct iovec remote {reinterpret_cast<void *>(addr), len};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(len)) return true;
  if (n >= 0 || errno == EFAULT) return false;
  // Where the call is not allowed, the kernel still checks the source of a
  // write to a pipe for us.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  bool ok = true;
  auto *out = static_cast<uint8_t *>(buffer);
  // Each chunk is drained before the next is written, so the nonblocking pipe never fills; a write
  // from an unreadable source fails and ends the loop with false, possibly after earlier chunks
  // were copied.
  for (size_t done = 0; ok && done < len;) {
    size_t chunk = len - done > 4096 ? 4096 : len - done;
    ssize_t w = write(fds[1], reinterpret_cast<const void *>(addr + done), chunk);
    ok = w == static_cast<ssize_t>(chunk) && read(fds[0], out + done, chunk) == w;
    done += chunk;
  }
  close(fds[0]);
  close(fds[1]);
  return ok;
}

bool Fault_ProgramPath(char *path, size_t size) {
  if (size == 0) return false;
  // readlink writes no terminator, so one byte of size is kept for it; a size of 0 leaves no room
  // at all.
  ssize_t n = readlink("/proc/self/exe", path, size - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return true;
}

namespace {

// base is the lowest PT_LOAD address rounded down to 4096 plus the load bias, size runs to the
// highest segment end. Segments at 0x1040 (memsz 0x200) and 0x3000 (memsz 0x100) give base bias +
// 0x1000 and size 0x2100. With no PT_LOAD, base is the bias and size 0. An empty name, as the main
// program reports, takes /proc/self/exe; other names are cut to 4095 bytes.
void FillModule(const dl_phdr_info *info, ModuleInfo *m) {
  uint64_t lo = UINT64_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_vaddr < lo) lo = ph.p_vaddr;
    if (ph.p_vaddr + ph.p_memsz > hi) hi = ph.p_vaddr + ph.p_memsz;
  }
  if (lo == UINT64_MAX) lo = hi = 0;
  lo &= ~uint64_t{4095};
  m->bias = info->dlpi_addr;
  m->base = info->dlpi_addr + lo;
  m->size = hi - lo;
  const char *name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') {
    if (!Fault_ProgramPath(m->path, sizeof m->path)) m->path[0] = '\0';
  } else {
    size_t n = strnlen(name, sizeof m->path - 1);
    memcpy(m->path, name, n);
    m->path[n] = '\0';
  }
}

struct FindState {
  uint64_t addr;
  ModuleInfo *module;
  uint32_t segment;
  uint64_t offset;
  bool found;
};

int FindModuleCallback(dl_phdr_info *info, size_t, void *data) {
  auto *st = static_cast<FindState *>(data);
  // An address below the bias cannot belong to this module; the rest is compared in the file's own
  // addresses.
  if (st->addr < info->dlpi_addr) return 0;
  const uint64_t rel = st->addr - info->dlpi_addr;
  uint32_t n = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Only PT_LOAD headers are counted, starting at 1, to give the segment number.
    ++n;
    uint64_t extent = ph.p_memsz > ph.p_filesz ? ph.p_memsz : ph.p_filesz;
    // The end is included, as for the sections of a Windows image.
    if (rel >= ph.p_vaddr && rel <= ph.p_vaddr + extent) {
      FillModule(info, st->module);
      st->segment = n;
      st->offset = rel - ph.p_vaddr;
      st->found = true;
      // Returning 1 stops dl_iterate_phdr at the first module that holds the address.
      return 1;
    }
  }
  return 0;
}

struct VisitState {
  ModuleVisitor fn;
  void *data;
  ModuleInfo module;
};

int VisitCallback(dl_phdr_info *info, size_t, void *data) {
  auto *st = static_cast<VisitState *>(data);
  FillModule(info, &st->module);
  // The ModuleInfo lives in the state, so fn's reference is overwritten by the next module; false
  // from fn becomes the nonzero return that stops the walk.
  return st->fn(st->module, st->data) ? 0 : 1;
}

}  // namespace

// segment and offset may be null; module is written only when a match is found.
bool Fault_ModuleFromAddress(uint64_t addr, ModuleInfo *module, uint32_t *segment,
                             uint64_t *offset) {
  FindState st{addr, module, 0, 0, false};
  dl_iterate_phdr(FindModuleCallback, &st);
  if (!st.found) return false;
  if (segment) *segment = st.segment;
  if (offset) *offset = st.offset;
  return true;
}

void Fault_ForEachModule(ModuleVisitor fn, void *data) {
  VisitState st{fn, data, {}};
  dl_iterate_phdr(VisitCallback, &st);
}

}  // namespace plat
