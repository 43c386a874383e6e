/*
 * Produces stack backtraces. It loads the unwinding library by full path, binds three of its
 * unwinder entry points, and walks the stack with them. W32Util_Backtrace gathers up to
 * kMaxCollected frames through CollectFrame and then uses StartFrame to skip to the frame of the
 * given context. For each frame it prints the stack address, the instruction, four words read from
 * the stack, the module and the nearest symbol through the caller's line function. The binding is
 * published through the atomic gUnwinder only after the static Unwinder is filled, so later calls
 * take the path without a lock.
 */
#include "lib/user/hostinfoBacktrace.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <unwind.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "os/elfsym.h"
#include "os/file.h"
#include "os/registry.h"

namespace {

constexpr char kProductKey[] = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";
constexpr int kMaxCollected = 128;  // frames of the filter itself come first
constexpr size_t kSymbolNameMax = 512;
// A longer line is cut by vsnprintf and still ends in a NUL.
constexpr size_t kUtilLineMax = 254;

// Entry points looked up by name in the loaded library; the binding counts only when all three are
// found.
struct Unwinder {
  _Unwind_Reason_Code (*backtrace)(_Unwind_Trace_Fn, void *);
  _Unwind_Ptr (*getIPInfo)(struct _Unwind_Context *, int *);
  _Unwind_Word (*getCFA)(struct _Unwind_Context *);
};

// Stays nullptr until a binding succeeds; it then points at the function-static Unwinder in
// BacktraceBind.
std::atomic<const Unwinder *> gUnwinder{nullptr};
std::mutex gBindMutex;

bool IsFile(const std::string &path) {
  return plat::FsKindOf(path.c_str()) == plat::FsKind::kFile;
}

// Keeps the trailing slash, so "/lib/x.so" gives "/lib/". A path without any slash gives an empty
// string.
std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// An empty folder yields an empty path, which the IsFile check then rejects.
std::string JoinPath(const std::string &folder, const char *name) {
  if (folder.empty()) return std::string();
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

const Unwinder *BacktraceBind() {
  const Unwinder *u = gUnwinder.load(std::memory_order_acquire);
  if (u != nullptr) return u;
  // The lock and the second load ensure only one thread fills bound.
  std::lock_guard<std::mutex> lock(gBindMutex);
  u = gUnwinder.load(std::memory_order_relaxed);
  if (u != nullptr) return u;
  void *lib = W32UtilLoadDbgHelp();
  // A failure is not recorded, so every later call tries to load and bind again.
  if (lib == nullptr) return nullptr;
  static Unwinder bound;
  bound.backtrace = reinterpret_cast<decltype(bound.backtrace)>(dlsym(lib, "_Unwind_Backtrace"));
  bound.getIPInfo = reinterpret_cast<decltype(bound.getIPInfo)>(dlsym(lib, "_Unwind_GetIPInfo"));
  bound.getCFA = reinterpret_cast<decltype(bound.getCFA)>(dlsym(lib, "_Unwind_GetCFA"));
  // gUnwinder stays nullptr when any symbol is missing, even though bound may already hold some of
  // the pointers.
  if (!bound.backtrace || !bound.getIPInfo || !bound.getCFA) return nullptr;
  gUnwinder.store(&bound, std::memory_order_release);
  return &bound;
}

struct Frame {
  uint64_t ip;
  uint64_t cfa;
  bool exact;  // the interrupted instruction itself, not a return address
};

struct Collect {
  const Unwinder *u;
  Frame frames[kMaxCollected];
  int count;
};

// Called by the unwinder once per frame, innermost first. Returning _URC_END_OF_STACK stops the
// walk when the array is full.
_Unwind_Reason_Code CollectFrame(struct _Unwind_Context *uc, void *arg) {
  auto *c = static_cast<Collect *>(arg);
  if (c->count >= kMaxCollected) return _URC_END_OF_STACK;
  int before = 0;
  Frame &f = c->frames[c->count++];
  f.ip = c->u->getIPInfo(uc, &before);
  f.cfa = c->u->getCFA(uc);
  // _Unwind_GetIPInfo sets before to nonzero when the IP is the instruction itself, as in a signal
  // frame.
  f.exact = before != 0;
  return _URC_NO_REASON;
}

// Where the context's frame is among the collected ones: the frame that was
// interrupted at the context's instruction, else the first one above the
// context's stack pointer.
int StartFrame(const Collect &c, const plat::FaultContext &ctx) {
  // An exact match on the instruction address is tried first.
  for (int i = 0; i < c.count; ++i) {
    if (c.frames[i].ip == ctx.ip()) return i;
  }
  for (int i = 0; i < c.count; ++i) {
    // Next, the first frame whose CFA lies above the context's stack pointer by less than 64 MiB.
    // A CFA that far away is not taken for a frame of this stack.
    if (c.frames[i].cfa > ctx.sp() && c.frames[i].cfa - ctx.sp() < (uint64_t{64} << 20)) return i;
  }
  // With no match at all the walk starts at the innermost collected frame, which is the unwinder's
  // own frame.
  return 0;
}

void UtilBacktracePrint(void *, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Matches BacktraceLineFn but ignores its data argument; each piece becomes its own information
// log entry.
void UtilBacktracePrint(void *, const char *format, ...) {
  char text[kUtilLineMax];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Log_Info("%s", text);
}

}  // namespace

std::vector<std::string> W32UtilDbgHelpCandidates() {
  std::vector<std::string> paths;
  std::string installPath;
  if (plat::RegGetString(plat::RegRoot::LocalMachine, kProductKey, "InstallPath", &installPath) &&
      !installPath.empty() && installPath[0] == '/') {
    std::string candidate = JoinPath(installPath, kDebugLibName);
    if (IsFile(candidate)) paths.push_back(candidate);
  }
  // The system's copy lives beside the C library, found through a function
  // that only the C library defines (fopen may be a preloaded library's).
  Dl_info info{};
  // dladdr names the file that holds gnu_get_libc_version; its folder is where the system's copy
  // is looked for.
  if (dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    std::string candidate = JoinPath(FolderOf(info.dli_fname), kDebugLibName);
    if (IsFile(candidate)) paths.push_back(candidate);
  }
  return paths;
}

void *W32UtilLoadDbgHelp() {
  // Already in the process: take that copy, whatever folder it came from.
  if (void *h = dlopen(kDebugLibName, RTLD_NOW | RTLD_NOLOAD)) return h;
  // Never a search by bare name, which a planted file could answer.
  for (const std::string &path : W32UtilDbgHelpCandidates()) {
    // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later.
    if (void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return nullptr;
}

bool W32UtilBindUnwinder() { return BacktraceBind() != nullptr; }

// The path is truncated to pathSize - 1 bytes and terminated. A pathSize of 0 leaves path
// untouched, and null out-pointers are skipped.
bool W32UtilModuleFromAddress(uint64_t addr, char *path, size_t pathSize, uint64_t *base,
                              uint32_t *section, uint64_t *offset) {
  plat::ModuleInfo m;
  uint32_t seg = 0;
  uint64_t off = 0;
  if (!plat::Fault_ModuleFromAddress(addr, &m, &seg, &off)) return false;
  if (pathSize > 0) {
    size_t n = strnlen(m.path, pathSize - 1);
    memcpy(path, m.path, n);
    path[n] = '\0';
  }
  if (base) *base = m.base;
  if (section) *section = seg;
  if (offset) *offset = off;
  return true;
}

void W32Util_Backtrace(const plat::FaultContext *context, BacktraceLineFn line, void *data) {
  const Unwinder *u = BacktraceBind();
  if (u == nullptr) {
    Log_Warning("----Failed to load %s. No backtrace.----\n", kDebugLibName);
    return;
  }
  line(data, "----Backtrace using %s----\n", kDebugLibName);
  plat::ModuleInfo m;
  uint32_t seg = 0;
  uint64_t off = 0;
  // Without a module for the context's instruction, nothing is walked.
  if (!plat::Fault_ModuleFromAddress(context->ip(), &m, &seg, &off)) {
    Log_Warning("Unable to determine module from eip\n");
    return;
  }
  line(data, "Module path: %s\n", m.path);
  char *slash = strrchr(m.path, '/');
  // Cuts m.path in place after its last slash; later lookups overwrite m anyway.
  if (slash != nullptr) slash[1] = '\0';
  line(data, "Module directory: %s\n", m.path);

  Collect c;
  c.u = u;
  c.count = 0;
  // The collected frames start with this function's own callers inside the unwinder; StartFrame
  // skips past them.
  u->backtrace(CollectFrame, &c);
  const int start = StartFrame(c, *context);
  // At most kBacktraceMaxFrames frames are printed from the start frame, and never past the
  // collected count.
  for (int n = 0; n < kBacktraceMaxFrames && start + n < c.count; ++n) {
    const Frame &f = c.frames[start + n];
    // A zero address or CFA ends the walk.
    if (f.ip == 0 || f.cfa == 0) break;
    uint64_t params[4] = {0, 0, 0, 0};
    // The four words at the CFA are read with Fault_SafeRead; an unreadable address prints zeros.
    if (!plat::Fault_SafeRead(f.cfa, params, sizeof params)) memset(params, 0, sizeof params);
    line(data, "backtrace[%02d] ebp %#010llx eip %#010llx params %#010llx %#010llx %#010llx %#010llx",
         n, static_cast<unsigned long long>(f.cfa), static_cast<unsigned long long>(f.ip),
         static_cast<unsigned long long>(params[0]), static_cast<unsigned long long>(params[1]),
         static_cast<unsigned long long>(params[2]), static_cast<unsigned long long>(params[3]));
    // A return address points after the call: look up the call itself.
    const uint64_t at = f.exact ? f.ip : f.ip - 1;
    bool haveModule = plat::Fault_ModuleFromAddress(at, &m, &seg, &off);
    if (haveModule) {
      // Adding (at != f.ip) restores the 1 taken off, so the offset printed is the return
      // address's own. A return address of 0x1005 is looked up at 0x1004, and its offset is shown
      // plus 1.
      line(data, " [%s base %#010llx %#06x:%#010llx]", m.path,
           static_cast<unsigned long long>(m.base), seg,
           static_cast<unsigned long long>(off + (at != f.ip)));
    } else {
      line(data, " [no module found]");
    }
    char name[kSymbolNameMax];
    uint64_t disp = 0;
    // The address minus the module's bias is what is looked up in the module file's symbol table.
    if (haveModule && plat::Elf_FindSymbolInFile(m.path, at - m.bias, name, sizeof name, &disp)) {
      line(data, " (%s + %#06llx)\n", name, static_cast<unsigned long long>(disp + (at != f.ip)));
    } else {
      line(data, " (no symbol information)\n");
    }
  }
  line(data, "----End of backtrace----\n");
}

// noinline gives the captured context a frame of its own inside the stack that W32Util_Backtrace
// walks.
__attribute__((noinline)) void W32Util_BacktraceToLog(BacktraceLineFn line, void *data) {
  plat::FaultContext ctx;
  plat::Fault_CaptureContext(&ctx);
  W32Util_Backtrace(&ctx, line, data);
}

__attribute__((noinline)) void Util_Backtrace(int bugNr) {
  if (bugNr == 0) {
    UtilBacktracePrint(nullptr, "Backtrace:\n");
  } else {
    UtilBacktracePrint(nullptr, "Backtrace for bugNr=%d\n", bugNr);
  }
  // UtilBacktracePrint ignores data, so nullptr is passed.
  W32Util_BacktraceToLog(UtilBacktracePrint, nullptr);
}
