#include "apps/ferry/crashDump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "apps/ferry/ferry.h"
#include "lib/user/hostinfoBacktrace.h"
#include "os/error.h"
#include "os/folders.h"
#include "os/minidump.h"
#include "os/registry.h"

namespace ferry {

namespace {

constexpr size_t kStatementMax = 2048;
constexpr size_t kPathMax = 4096;

// Worked out before any fault (CoreDumpPrepare).
struct DumpSetup {
  std::atomic<bool> ready{false};
  uint32_t debugFlag = 1;
  bool haveFolder = false;
  char folder[kPathMax] = {};  // the maker's folder in the user's application data
};
DumpSetup gSetup;

char gLastDump[kPathMax];
std::atomic<bool> gHaveLastDump{false};
// A lock-free atomic, not a hook slot: the fault filter reads it in signal
// context, where taking a lock is not allowed.
std::atomic<CoreDumpTestHook> gTestHook{nullptr};

// The filter's nesting on this thread; never decremented, the process ends.
thread_local int tNesting = 0;

// One dump at a time: the dump writer's scratch space is shared, and two
// writers would fill one file. The thread id of the writer, 0 for none.
std::atomic<int> gDumpWriter{0};
// The first fault of the process writes the dump; a fault on another thread
// meanwhile (workers run the same code, so they tend to fault together)
// waits for it, since its own end would end the process mid-dump.
std::atomic<bool> gFaultDumpClaimed{false};
std::atomic<bool> gFaultDumpDone{false};

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

void PauseBriefly() {
  struct timespec ts {0, 1000000};
  nanosleep(&ts, nullptr);
}

// Waits until no other thread writes a dump and takes the writer's place.
// False when this thread is the writer already (a fault inside its dump).
bool ClaimDumpWriter() {
  const int self = CurrentThreadId();
  for (;;) {
    int none = 0;
    if (gDumpWriter.compare_exchange_strong(none, self)) return true;
    if (none == self) return false;
    PauseBriefly();
  }
}

struct DumpWriterClaim {
  bool held = ClaimDumpWriter();
  ~DumpWriterClaim() {
    if (held) gDumpWriter.store(0);
  }
};

// Writes a whole buffer, retrying interrupted and partial writes.
void WriteAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One log statement from the filter. The log lock is not taken: the thread
// that faulted may hold it, or another thread may be stuck with it. The text
// goes straight to the log's descriptor (LF as CR LF, like every statement)
// and, with -p, to standard output when that would not block.
void CoreDumpLogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void CoreDumpLogPrintf(const char *format, ...) {
  char text[kStatementMax];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  Options &opts = Opts();
  if (FILE *log = opts.log) {
    char crlf[2 * kStatementMax];
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
      if (text[i] == '\n') crlf[out++] = '\r';
      crlf[out++] = text[i];
    }
    WriteAll(fileno(log), crlf, out);
  }
  if (opts.copyFlags & kCfEcho) {
    struct pollfd p {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) WriteAll(STDOUT_FILENO, text, len);
  }
}

void BacktraceToLog(void *, const char *format, ...) __attribute__((format(printf, 2, 3)));
void BacktraceToLog(void *, const char *format, ...) {
  char text[kStatementMax];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  CoreDumpLogPrintf("%s", text);
}

bool CoreDumpCallback(void *, const plat::DumpEntry &e) {
  switch (e.kind) {
    case plat::DumpEntryKind::kModule:
      CoreDumpLogPrintf("CoreDump: including module base 0x%08llx size 0x%08llx\n",
                        static_cast<unsigned long long>(e.module->base),
                        static_cast<unsigned long long>(e.module->size));
      CoreDumpLogPrintf("  checksum 0x%08x timestamp 0x%08x\n", e.checksum, e.timestamp);
      CoreDumpLogPrintf("  image file %s\n", e.module->path);
      CoreDumpLogPrintf("  file version %u.%u.%u.%u\n", e.version[0], e.version[1], e.version[2],
                        e.version[3]);
      break;
    case plat::DumpEntryKind::kThread:
      CoreDumpLogPrintf("CoreDump: Including thread %d\n", e.threadId);
      break;
    case plat::DumpEntryKind::kThreadEx:
      CoreDumpLogPrintf("CoreDump: Including threadex %d\n", e.threadId);
      break;
  }
  return true;  // include everything
}

const char *ExceptionName(uint32_t code) {
  switch (code) {
    case plat::kExceptionBreakpoint:
      return "(debug breakpoint)";
    case plat::kExceptionAccessViolation:
      return "(access violation)";
    default:
      return "";
  }
}

void FerryFaultFilter(const plat::FaultContext &context) { TopLevelExceptionFilter(context); }

bool CoreDumpClaimed(const plat::FaultContext &context);

}  // namespace

uint32_t GetDebugFlag() {
  plat::RegValue value;
  if (!plat::RegGetValue(plat::RegRoot::LocalMachine, kDebugFlagKey, kDebugFlagValue, &value)) {
    return 1;
  }
  uint32_t flag = 0;
  for (size_t i = 0; i < 4 && i < value.data.size(); ++i) {
    flag |= uint32_t{static_cast<uint8_t>(value.data[i])} << (8 * i);
  }
  return flag;
}

void CoreDumpPrepare() {
  gSetup.ready.store(false);
  gSetup.debugFlag = GetDebugFlag();
  std::string folder;
  gSetup.haveFolder = false;
  if (plat::GetAppFolder(plat::AppFolder::UserAppData, false, &folder) && !folder.empty()) {
    folder += folder.back() == '/' ? "" : "/";
    folder += kMakerFolder;
    if (folder.size() < 3800) {
      memcpy(gSetup.folder, folder.c_str(), folder.size() + 1);
      gSetup.haveFolder = true;
    }
  }
  gSetup.ready.store(true);
}

void SetCoreDumpHookForTest(CoreDumpTestHook hook) { gTestHook.store(hook); }

char *GetCoreDumpPath() {
  if (!gHaveLastDump.load()) return nullptr;
  return strdup(gLastDump);
}

bool CoreDump(const plat::FaultContext &context) {
  DumpWriterClaim claim;
  if (!claim.held) return false;
  return CoreDumpClaimed(context);
}

namespace {

// CoreDump, with the writer's place held.
bool CoreDumpClaimed(const plat::FaultContext &context) {
  if (!gSetup.ready.load()) {
    CoreDumpLogPrintf("CoreDump: unable to determine app data path\n");
    return false;
  }
  const uint32_t flag = gSetup.debugFlag;
  if (flag == 0) return false;
  const uint32_t kind = flag == 2 ? plat::kDumpLarger : plat::kDumpSmall;

  char module[kPathMax];
  if (!plat::Fault_ProgramPath(module, sizeof module)) {
    CoreDumpLogPrintf("CoreDump: unable to determine module name\n");
    return false;
  }
  if (!gSetup.haveFolder) {
    CoreDumpLogPrintf("CoreDump: unable to determine app data path\n");
    return false;
  }
  // Created when missing, the user's own (mkdir is safe here; the parent
  // chain was made by whoever set the folder up, or is made now).
  if (mkdir(gSetup.folder, 0700) != 0 && errno != EEXIST) {
    const size_t slash = strrchr(gSetup.folder, '/') - gSetup.folder;
    char parent[kPathMax];
    memcpy(parent, gSetup.folder, slash);
    parent[slash] = '\0';
    for (char *p = parent + 1; *p; ++p) {
      if (*p != '/') continue;
      *p = '\0';
      mkdir(parent, 0700);
      *p = '/';
    }
    mkdir(parent, 0700);
    mkdir(gSetup.folder, 0700);
  }

  // The module's base name without its last extension, in lower case.
  const char *base = strrchr(module, '/');
  base = base ? base + 1 : module;
  char name[256];
  size_t len = strnlen(base, sizeof name - 1);
  for (size_t i = 0; i < len; ++i) {
    char c = base[i];
    name[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  name[len] = '\0';
  if (char *dot = strrchr(name, '.')) *dot = '\0';

  char path[kPathMax];
  int pathLen = snprintf(path, sizeof path, "%.3800s/%.200s-%d.dmp", gSetup.folder, name,
                         static_cast<int>(getpid()));
  if (pathLen < 0 || static_cast<size_t>(pathLen) >= sizeof path) {
    CoreDumpLogPrintf("CoreDump: unable to determine app data path\n");
    return false;
  }
  // Readable by the user alone: a dump holds whatever the process held.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    uint32_t err = plat::SetLastErrorFromErrno();
    if (fd >= 0) close(fd);
    CoreDumpLogPrintf("CoreDump: Cannot open minidump file %s: %d\n", path, static_cast<int>(err));
    return false;
  }
  CoreDumpLogPrintf("CoreDump: Writing minidump to %s\n", path);
  if (!plat::MiniDump_Write(fd, kind, context, CoreDumpCallback, nullptr)) {
    CoreDumpLogPrintf("Minidump failed: %d\n", static_cast<int>(plat::GetLastError()));
    close(fd);
    return false;
  }
  gHaveLastDump.store(false);
  memcpy(gLastDump, path, sizeof path);
  gHaveLastDump.store(true);
  close(fd);
  return true;
}

}  // namespace

bool W32DS_CoreDump(const plat::FaultContext *context) {
  if (context != nullptr) return CoreDump(*context);
  // Asked for outside a fault: the registry and the folders can be read now
  // (with the writer's place held, so a fault's dump never sees them half
  // made).
  CoreDumpLogPrintf("W32DS_CoreDump: faking exception to get context\n");
  DumpWriterClaim claim;
  if (!claim.held) return false;
  CoreDumpPrepare();
  plat::FaultContext own;
  plat::Fault_CaptureContext(&own);
  return CoreDumpClaimed(own);
}

void TopLevelExceptionFilter(const plat::FaultContext &context) {
  const uint32_t code = context.exceptionCode;
  const char *name = ExceptionName(code);
  if (tNesting++ >= 2) {
    return;  // a fault inside the filter's own fault handling: stop here
  }
  const auto r = [&](int reg) { return static_cast<unsigned long long>(context.regs[reg]); };
  CoreDumpLogPrintf("----Win32 exception detected, exceptionCode %#08x %s----\n", code, name);
  CoreDumpLogPrintf("eip %#010llx eflags %#010llx rwFlags %#010llx badAddr %#010llx\n",
                    r(plat::kRegIp), r(plat::kRegFlags),
                    static_cast<unsigned long long>(context.accessFlags),
                    static_cast<unsigned long long>(context.address));
  CoreDumpLogPrintf("eax %#010llx ebx %#010llx ecx %#010llx edx %#010llx\n", r(plat::kRegAx),
                    r(plat::kRegBx), r(plat::kRegCx), r(plat::kRegDx));
  CoreDumpLogPrintf("esi %#010llx edi %#010llx ebp %#010llx esp %#010llx\n", r(plat::kRegSi),
                    r(plat::kRegDi), r(plat::kRegBp), r(plat::kRegSp));
  W32Util_Backtrace(&context, BacktraceToLog, nullptr);
  if (CoreDumpTestHook hook = gTestHook.load()) hook();
  if (tNesting != 1) return;
  if (gFaultDumpClaimed.exchange(true)) {
    // Another thread's fault is being dumped; ending now would cut it off.
    while (!gFaultDumpDone.load()) PauseBriefly();
    return;
  }
  if (W32DS_CoreDump(&context)) {
    CoreDumpLogPrintf("Exception! Mini dump file generated: (%s).\n", gLastDump);
  }
  gFaultDumpDone.store(true);
}

// Installed first thing in ferry's run (replacing the do-nothing default).
void FerryInstallFaultHandler() {
  CoreDumpPrepare();
  W32UtilBindUnwinder();
  plat::FaultHandler_Install(FerryFaultFilter);
}

}  // namespace ferry
