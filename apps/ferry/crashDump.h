// ferry's crash dumps: when a fault reaches nobody, the fault filter writes
// a description of it and a backtrace into the log and, as the registry
// value DebugFlag asks, a dump of the process into the user's
// application-data folder; then the process ends by the signal.
//
// The filter runs in a process in an unknown state: it takes no lock (the
// log lock may be held by the thread that faulted) and allocates nothing.
// One dump is written at a time: a fault on a second thread while the first
// one's dump is written waits for that dump instead of ending the process
// under it, and writes none of its own.
#pragma once

#include <cstdint>

#include "os/fault.h"

namespace ferry {

inline constexpr char kDebugFlagKey[] = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";
inline constexpr char kDebugFlagValue[] = "DebugFlag";
inline constexpr char kMakerFolder[] = "Ravlen";

// 0 no dump, 2 the larger dump, anything else the small one; 1 when the key
// or the value can't be read (the value's type is not checked).
uint32_t GetDebugFlag();

// The filter: logs the fault and its backtrace, writes a dump on its first
// nesting level on this thread.
void TopLevelExceptionFilter(const plat::FaultContext &context);

// Writes a dump for context, or for the caller's own state when context is
// null. True when a dump was written.
bool W32DS_CoreDump(const plat::FaultContext *context);
bool CoreDump(const plat::FaultContext &context);

// The path of the last dump written, as a new string the caller frees; null
// when none was written.
char *GetCoreDumpPath();

// Reads DebugFlag and works out the dump's folder and name ahead of a
// fault, so the filter needn't touch the registry or the heap.
void CoreDumpPrepare();

// Called by the filter on every nesting level before the dump; tests use it
// to fault inside the filter.
using CoreDumpTestHook = void (*)();
void SetCoreDumpHookForTest(CoreDumpTestHook hook);

}  // namespace ferry
