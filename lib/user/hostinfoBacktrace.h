// Stack backtraces written line by line through a caller's function, with
// the module and the function of every frame. The frames come from the
// unwinder of the debug library (the system's libgcc_s), the modules from
// the loader's list, the function names from each module's symbol table.
//
// A fault filter may call W32Util_Backtrace: once the unwinder is bound
// (W32UtilBindUnwinder, done by whoever installs the filter), nothing on
// its path allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/fault.h"

// Receives each piece of the backtrace as a printf format and arguments.
typedef void (*BacktraceLineFn)(void *data, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

inline constexpr char kDebugLibName[] = "libgcc_s.so.1";
inline constexpr int kBacktraceMaxFrames = 32;

// The debug library: the copy already loaded, else the one in the
// installation folder (registry value InstallPath), else the system's; each
// loaded by full path. nullptr when none can be loaded.
void *W32UtilLoadDbgHelp();
// The full paths it tries after the loaded copy, in order: the installation
// folder's copy and the system's, those that exist.
std::vector<std::string> W32UtilDbgHelpCandidates();

// Loads the debug library and binds its unwinder, once per process. False
// when that failed.
bool W32UtilBindUnwinder();

// The module holding addr: its path, its base, the number (from 1) of its
// loadable segment that holds addr and the offset within that segment.
bool W32UtilModuleFromAddress(uint64_t addr, char *path, size_t pathSize, uint64_t *base,
                              uint32_t *section, uint64_t *offset);

// Writes the backtrace of the stack that context describes (a fault's
// context, or one captured on the calling thread), starting at its frame.
void W32Util_Backtrace(const plat::FaultContext *context, BacktraceLineFn line, void *data);

// The backtrace of the caller.
void W32Util_BacktraceToLog(BacktraceLineFn line, void *data);

// Logs "Backtrace for bugNr=%d" (or "Backtrace:" for 0) and the caller's
// backtrace as information lines.
void Util_Backtrace(int bugNr);
