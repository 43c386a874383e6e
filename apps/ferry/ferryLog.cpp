// ferry's log: one statement at a time under the log lock, to the -l file
// (line feeds written as CR LF) and, with -p, to standard output; the
// header, error lines and the summary block the wizard reads.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "apps/ferry/ferry.h"
#include "os/error.h"
#include "os/volume.h"

namespace ferry {

namespace {

constexpr size_t kStatementMax = 2048;
// Statements from concurrent callers take this lock around their writes, so lines from different
// threads never interleave in the log or on standard output.
std::mutex gLogLock;
Options gOptions;
Counters gCounters;

// Writes text to the log file with every LF as CR LF; the first failure is
// kept for the end of the run.
void WriteLogText(FILE *f, const char *text, size_t len) {
  size_t start = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] == '\n') {
      fwrite(text + start, 1, i - start, f);
      fwrite("\r\n", 1, 2, f);
      start = i + 1;
    }
  }
  fwrite(text + start, 1, len - start, f);
  // Flushing after every statement makes a write failure show up here rather than at close; only
  // the first error is kept, and a failure that left errno at 0 is recorded as EIO.
  if ((fflush(f) != 0 || ferror(f)) && gOptions.logWriteError == 0) {
    gOptions.logWriteError = plat::ErrnoToWin(errno != 0 ? errno : EIO);
  }
}

void LogStatementV(const char *format, va_list args) RVX_PRINTF(1, 0);
void LogStatementV(const char *format, va_list args) {
  char buf[kStatementMax];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have needed, so an over-long statement is
  // cut to what the buffer holds: 3000 characters give n = 3000 and len = 2047.
  size_t len = std::min<size_t>(size_t(n), kStatementMax - 1);
  // Formatting happens before the lock is taken; only the writes are serialized.
  std::lock_guard<std::mutex> g(gLogLock);
  if (gOptions.log != nullptr) WriteLogText(gOptions.log, buf, len);
  if (gOptions.copyFlags & kCfEcho) {
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
  }
}

}  // namespace

Options &Opts() { return gOptions; }
Counters &Count() { return gCounters; }

// The log is closed before Options is replaced, since replacing it drops the open FILE pointer.
// The counters are reset one by one because they are atomics, which cannot be copy-assigned.
void ResetRun() {
  CloseLog();
  gOptions = Options{};
  gCounters.dirsCopied = 0;
  gCounters.dirsSkipped = 0;
  gCounters.filesCopied = 0;
  gCounters.filesSkipped = 0;
  gCounters.dummies = 0;
  gCounters.unresolvedShortNames = 0;
  gCounters.changedAttributes = 0;
  gCounters.monitorFiles = 0;
  gCounters.monitorBytes = 0;
  gCounters.stopError = 0;
  ResetSfnOrderTimer();
}

void LogPrintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogStatementV(format, args);
  va_end(args);
}

// Narrow and wide texts are the same bytes here; the crash-dump writer
// keeps its own entry point.
void LogPrintfA(const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogStatementV(format, args);
  va_end(args);
}

std::string FormatErrorText(uint32_t code) {
  std::string text;
  if (const char *msg = plat::ErrorMessage(code)) {
    text = msg;
  } else {
    char buf[64];
    snprintf(buf, sizeof buf, "Unknown error %d (0x%x)\n", int(code), code);
    text = buf;
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

uint32_t ReportError(const char *what, uint32_t code) {
  LogPrintf("error %s: %s (%d)\r\n", what, FormatErrorText(code).c_str(), int(code));
  return code;
}

uint32_t ReportLastError(const char *what) { return ReportError(what, plat::GetLastError()); }

bool OpenLog(const std::string &path) {
  CloseLog();
  FILE *f = fopen(path.c_str(), "wbe");
  if (f == nullptr) {
    // The code is kept so FerryMain can end the run with it when a requested log could not be
    // opened.
    gOptions.logOpenError = plat::SetLastErrorFromErrno(errno);
    return false;
  }
  gOptions.log = f;
  gOptions.logOpenError = 0;
  gOptions.logWriteError = 0;
  return true;
}

uint32_t CloseLog() {
  std::lock_guard<std::mutex> g(gLogLock);
  // The first write error reported by WriteLogText takes precedence over an error from fclose
  // itself.
  uint32_t code = gOptions.logWriteError;
  if (gOptions.log != nullptr) {
    if (fclose(gOptions.log) != 0 && code == 0) code = plat::ErrnoToWin(errno);
    gOptions.log = nullptr;
  }
  // Cleared so that the next log starts without an error left over from this one.
  gOptions.logWriteError = 0;
  return code;
}

void WriteLogHeader() {
  if (gOptions.log == nullptr) return;
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  char buf[256];
  int n = snprintf(buf, sizeof buf,
                   "**********************************\nferry run on %d/%d/%d, %d:%02d hrs\n"
                   "**********************************\n",
                   lt.tm_mon + 1, lt.tm_mday, lt.tm_year + 1900, lt.tm_hour, lt.tm_min);
  std::lock_guard<std::mutex> g(gLogLock);
  // Written straight to the file rather than through LogPrintf, so -p never echoes the header to
  // standard output.
  WriteLogText(gOptions.log, buf, size_t(n));
}

void WriteSummary() {
  if (gOptions.log == nullptr) return;
  Counters &c = gCounters;
  LogPrintf("---- Summary ----\r\n");
  LogPrintf("Directories successfully copied: %d\r\n", c.dirsCopied.load());
  LogPrintf("Directories skipped due to errors: %d\r\n", c.dirsSkipped.load());
  LogPrintf("Files successfully copied: %d\r\n", c.filesCopied.load());
  LogPrintf("Total short filename processing time (seconds): %1.4f\r\n", GetSfnOrderSeconds());
  LogPrintf("Number of dummy files created: %d\r\n", c.dummies.load());
  // -g clears kCfKeepShortNames, and the unresolved count is then not reported.
  if (gOptions.copyFlags & kCfKeepShortNames) {
    LogPrintf("Files with unresolved SFN processing: %d\r\n", c.unresolvedShortNames.load());
  } else {
    LogPrintf("Files with unresolved SFN processing: not measured (-g flag specified)\r\n");
  }
  LogPrintf("Files skipped due to errors: %d\r\n", c.filesSkipped.load());
  if (!gOptions.noAttributeCorrection) {
    LogPrintf("Files having changed attributes: %d\r\n", c.changedAttributes.load());
  }
}

// ---- free-space monitor ----

namespace {
// The free space is checked only after more than 20 files or more than 2,000,000 bytes since the
// last passing check.
constexpr int32_t kMonitorFiles = 20;
constexpr uint64_t kMonitorBytes = 2000000;
constexpr uint64_t kMinFreeBytes = 50000000;
}  // namespace

uint32_t CheckDiskSpace(uint64_t size) {
  uint64_t freeBytes = 0;
  if (!plat::VolumeFreeBytes(gOptions.monitorPath.c_str(), &freeBytes)) {
    return ReportLastError("in call to GetDiskFreeSpaceEx");
  }
  // Passing needs at least 50,000,000 bytes free and 10% headroom over the file, so a
  // 100,000,000-byte file needs 110,000,000 free. Any other result logs the figures and returns
  // kErrDiskFull.
  if (freeBytes >= kMinFreeBytes && double(size) * 1.1 <= double(freeBytes)) return 0;
  LogPrintf("Volume: %s   Disk free space: %" PRIu64 " MB   File size: %" PRIu64 " KB\n",
            gOptions.monitorPath.c_str(), freeBytes / 1048576, size / 1024);
  return plat::kErrDiskFull;
}

uint32_t MonitorFile(uint64_t size) {
  Counters &c = gCounters;
  c.monitorFiles++;
  c.monitorBytes += size;
  // Since the last passing check, a 3,000,000-byte file triggers a check at once, and so does a
  // 21st small file. The tallies reset only when the check passes, so after one failure every
  // later file is checked again.
  if (c.monitorFiles <= kMonitorFiles && c.monitorBytes <= kMonitorBytes) return 0;
  uint32_t err = CheckDiskSpace(size);
  if (err == 0) {
    c.monitorFiles = 0;
    c.monitorBytes = 0;
  }
  return err;
}

}  // namespace ferry
