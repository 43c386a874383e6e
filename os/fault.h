// Faults that nothing handles: a signal handler (SEGV, BUS, ILL, FPE, TRAP)
// on an alternate stack that hands the interrupted thread's registers to the
// program's fault filter and then lets the process end by the signal, plus
// the pieces a filter needs while the process is in an unknown state: reads
// of memory that may not be mapped, and module lookup by address.
//
// Everything here that a filter calls avoids the heap and locks of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Windows exception codes, for log lines that name the fault.
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kExceptionFloatInvalid = 0xC0000090;
// Raised by a program that wants a dump of its current state.
inline constexpr uint32_t kExceptionDumpMarker = 0xCAFEBABE;

// General registers in a fixed order (x86-64 naming; other processors fill
// what they have).
enum FaultReg : int {
  kRegAx, kRegBx, kRegCx, kRegDx, kRegSi, kRegDi, kRegBp, kRegSp,
  kReg8, kReg9, kReg10, kReg11, kReg12, kReg13, kReg14, kReg15,
  kRegIp, kRegFlags,
  kRegCount
};

// The state of a thread at a fault, or at a capture without one.
struct FaultContext {
  uint64_t regs[kRegCount];
  uint32_t exceptionCode;  // a kException* value
  int signal;              // 0 for a capture
  int signalCode;          // si_code
  uint64_t address;        // faulting data address (SEGV, BUS), else 0
  uint32_t accessFlags;    // 0 read, 1 write, 8 execute, as the system reports it
  int threadId;
  uint64_t ip() const { return regs[kRegIp]; }
  uint64_t sp() const { return regs[kRegSp]; }
  uint64_t fp() const { return regs[kRegBp]; }
};

// Called on the faulting thread, on the alternate stack. When it returns,
// the signal's default action ends the process.
using FaultFilter = void (*)(const FaultContext &context);

// Installs filter for the five fault signals and gives the calling thread
// an alternate stack. Replaces an earlier filter. False when the system
// refused (last error set).
bool FaultHandler_Install(FaultFilter filter);
// Gives the calling thread an alternate stack of its own, so that a stack
// overflow on it still reaches the filter. Threads started later call it.
bool FaultHandler_ThreadInit();
// Restores the dispositions that were there before the install.
void FaultHandler_Uninstall();

// The calling thread's registers at this call, as a marker "exception".
void Fault_CaptureContext(FaultContext *context);

// Maps a fault signal and its si_code to a Windows exception code.
uint32_t Fault_ExceptionCode(int signal, int signalCode);

// Copies len bytes at addr without faulting; false when any byte is not
// readable.
bool Fault_SafeRead(uint64_t addr, void *buffer, size_t len);

// A loaded module (the program or a shared object).
struct ModuleInfo {
  uint64_t base;     // where its first loadable segment is mapped
  uint64_t bias;     // added to the file's addresses when it was loaded
  uint64_t size;     // extent of its loadable segments from the base
  char path[4096];   // full path of its file
};

// The module holding addr; segment is its loadable segment (counted from 1)
// whose range holds the address, offset the address's distance from that
// segment's start. False when no module holds it.
bool Fault_ModuleFromAddress(uint64_t addr, ModuleInfo *module, uint32_t *segment,
                             uint64_t *offset);

// Calls fn for every loaded module; stops early when fn returns false.
using ModuleVisitor = bool (*)(const ModuleInfo &module, void *data);
void Fault_ForEachModule(ModuleVisitor fn, void *data);

// The running program's file path (from /proc/self/exe); false when unknown.
bool Fault_ProgramPath(char *path, size_t size);

}  // namespace plat
