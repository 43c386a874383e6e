#include "lib/log/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "lib/cred/credentials.h"
#include "lib/public/memwipe.h"
#include "os/fatal.h"
#include "os/printfWindows.h"

namespace {
// Set before disks are opened and read by every thread that logs; atomics keep
// a late Log_SetCallback from being a data race.
std::atomic<LogCallback> gLogger{nullptr};
std::atomic<int32_t> gMaxLevel{1};
std::atomic<uint32_t> gMask{0};

// The stubs' lines carry the path they have always been logged under.
constexpr const char kStubsFile[] = "lib/rvxscsilib/miscStubs";

// Through the Windows-style formatter, so the "%I64d" forms work in log lines;
// a text that does not fit comes back cut and terminated. Every line is
// masked here, whatever its caller passed: a remote disk name's password
// never reaches the host's logger or a fatal text.
RVX_PRINTF(2, 0)
void FormatInto(char (&buf)[kLogBufferSize], const char *format, va_list args) {
  char raw[kLogBufferSize];
  int n = plat::VsnprintfWindows(raw, sizeof raw, format, args);
  if (n == plat::kPrintfOutOfMemory) {
    snprintf(raw, sizeof raw, "%s", format);  // the line's words at least
  } else if (n < 0) {
    raw[0] = '\0';
  }
  Cred_MaskInto(raw, buf, sizeof buf);
  Mem_Wipe(raw, sizeof raw);
}

RVX_PRINTF(2, 0)
void InfoOrWarning(int32_t level, const char *format, va_list args) {
  LogCallback logger = gLogger.load(std::memory_order_relaxed);
  if (logger == nullptr || level > gMaxLevel.load(std::memory_order_relaxed)) {
    return;
  }
  char buf[kLogBufferSize];
  FormatInto(buf, format, args);
  size_t len = strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') {
    buf[len - 1] = '\0';
  }
  logger(level, gMask.load(std::memory_order_relaxed), 0, nullptr, buf);
}
}  // namespace

void Log_SetCallback(LogCallback logger, int32_t maxLevel, uint32_t mask) {
  gMaxLevel.store(maxLevel, std::memory_order_relaxed);
  gMask.store(mask, std::memory_order_relaxed);
  gLogger.store(logger, std::memory_order_release);
}

int32_t Log_WriteV(int32_t level, uint32_t mask, int32_t line, const char *file,
                   const char *format, va_list args) {
  LogCallback logger = gLogger.load(std::memory_order_acquire);
  if (logger == nullptr || level > gMaxLevel.load(std::memory_order_relaxed)) {
    return 0;
  }
  char buf[kLogBufferSize];
  FormatInto(buf, format, args);
  return logger(level, mask & gMask.load(std::memory_order_relaxed), line, file, buf);
}

int32_t Log_Write(int32_t level, uint32_t mask, int32_t line, const char *file,
                  const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t r = Log_WriteV(level, mask, line, file, format, args);
  va_end(args);
  return r;
}

bool Log_IsLevelEnabled(int32_t level) {
  return level <= gMaxLevel.load(std::memory_order_relaxed);
}

void Log_Info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  InfoOrWarning(3, format, args);
  va_end(args);
}

void Log_Warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  InfoOrWarning(2, format, args);
  va_end(args);
}

void Log_HexDump(int32_t level, uint32_t mask, const char *prefix, const void *data,
                 int32_t length) {
  if (level > gMaxLevel.load(std::memory_order_relaxed) || length <= 0 || data == nullptr) {
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  const auto *bytes = static_cast<const unsigned char *>(data);
  // Each slot is two digits and a blank separator, written by hand so that no
  // terminator lands inside the line.
  char hex[16 * 3 + 1];
  char chars[16 + 1];
  memset(hex, 0, sizeof hex);
  memset(chars, 0, sizeof chars);
  for (int32_t i = 0; i < length; i++) {
    int slot = i % 16;
    unsigned char b = bytes[i];
    hex[slot * 3] = kHex[b >> 4];
    hex[slot * 3 + 1] = kHex[b & 0xF];
    hex[slot * 3 + 2] = ' ';
    chars[slot] = (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
    if (slot == 15 || i == length - 1) {
      // The slots of a partial line's missing bytes stay empty: the
      // character column follows the last pair.
      Log_Write(level, mask, 0, nullptr, "%s%s%s\n", prefix ? prefix : "", hex, chars);
      memset(hex, 0, sizeof hex);
      memset(chars, 0, sizeof chars);
    }
  }
}

void Log_PanicV(const char *format, va_list args) {
  char buf[kLogBufferSize];
  FormatInto(buf, format, args);
  Log_Write(1, kLogMaskAll, 674, kStubsFile, "%s", buf);
  plat::FatalStop(buf);
}

void Log_Panic(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Log_PanicV(format, args);
}
