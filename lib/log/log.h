// Logging through the host's logger, and the library's fatal stop.
//
// The library has no log file: every line goes to the LogCallback that the
// host installs. Lines above maxLevel are dropped before any formatting.
#pragma once

#include <cstdarg>
#include <cstdint>

using LogCallback = int32_t (*)(int32_t level, uint32_t mask, int32_t line,
                                const char *file, const char *text);

// 1 errors and fatal stops, 2 warnings, 3 information, 4 and 5 tracing.
using LogLevel = int32_t;

constexpr int kLogBufferSize = 1024;
constexpr uint32_t kLogMaskAll = 7;

#define RVX_PRINTF(fmtIdx, firstArg) __attribute__((format(printf, fmtIdx, firstArg)))

void Log_SetCallback(LogCallback logger, int32_t maxLevel, uint32_t mask);
int32_t Log_Write(int32_t level, uint32_t mask, int32_t line, const char *file,
                  const char *format, ...) RVX_PRINTF(5, 6);
int32_t Log_WriteV(int32_t level, uint32_t mask, int32_t line, const char *file,
                   const char *format, va_list args) RVX_PRINTF(5, 0);
bool Log_IsLevelEnabled(int32_t level);
void Log_Info(const char *format, ...) RVX_PRINTF(1, 2);
void Log_Warning(const char *format, ...) RVX_PRINTF(1, 2);
void Log_HexDump(int32_t level, uint32_t mask, const char *prefix, const void *data,
                 int32_t length);
[[noreturn]] void Log_Panic(const char *format, ...) RVX_PRINTF(1, 2);
[[noreturn]] void Log_PanicV(const char *format, va_list args) RVX_PRINTF(1, 0);

// The library's fatal texts. file is the module's source path from "lib/" on.
#define RVX_PANIC_MEM(file) \
  Log_Panic("Unrecoverable memory allocation failure at %s:%d\n", (file), __LINE__)
#define RVX_PANIC_MEM_SHORT(file) Log_Panic("MEM_ALLOC %s:%d\n", (file), __LINE__)
#define RVX_NOT_REACHED(file) Log_Panic("NOT_REACHED %s:%d\n", (file), __LINE__)
#define RVX_NOT_REACHED_BUG(file, bug) \
  Log_Panic("NOT_REACHED %s:%d bugNr=%d\n", (file), __LINE__, (bug))
#define RVX_NOT_IMPLEMENTED(file) Log_Panic("NOT_IMPLEMENTED %s:%d\n", (file), __LINE__)
#define RVX_NOT_IMPLEMENTED_BUG(file, bug) \
  Log_Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", (file), __LINE__, (bug))
#define RVX_ASSERT_BUG(file, cond, bug)                                    \
  do {                                                                     \
    if (!(cond)) Log_Panic("ASSERT %s:%d bugNr=%d\n", (file), __LINE__, (bug)); \
  } while (0)
