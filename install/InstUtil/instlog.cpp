// The install log: one file shared by nested actions, lines written with one
// write each, line ends as CR LF, at most 2048 bytes a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/error.h"

namespace {

constexpr size_t kInstLogLineMax = 2048;

struct InstLogState {
  std::recursive_mutex mu;
  int fd = -1;
  int depth = 0;
  std::string component = "RVInstUtil";
};

InstLogState &InstLogGet() {
  static InstLogState *state = new InstLogState;
  return *state;
}

// Root appends to this file: a link, a file of someone else's or one with a
// second name could make it append anywhere.
int InstLogOpen(const std::string &path) {
  // O_NONBLOCK: a planted FIFO must not hang the action.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    plat::SetLastErrorFromErrno();
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    plat::SetLastError(plat::kErrAccessDenied);
    return -1;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

void InstLogWriteLine(InstLogState &s, const char *format, va_list args) {
  char prefix[128];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The log's own format: month/day/two-digit year hour:minute:second.
  snprintf(prefix, sizeof prefix, "%02d/%02d/%02d %02d:%02d:%02d ", local.tm_mon + 1, local.tm_mday,
           local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = s.component + ": " + prefix;
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (len > 0) {
    std::string msg(static_cast<size_t>(len) + 1, '\0');
    vsnprintf(msg.data(), msg.size(), format, args);
    msg.resize(static_cast<size_t>(len));
    line += msg;
  }
  line.push_back('\n');
  // Text mode: every line feed becomes CR LF; the line's own end is kept
  // when a long message is cut.
  std::string out;
  out.reserve(line.size() + 8);
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    size_t need = line[i] == '\n' ? 2 : 1;
    if (out.size() + need + 2 > kInstLogLineMax) break;
    if (line[i] == '\n') out.push_back('\r');
    out.push_back(line[i]);
  }
  out += "\r\n";
  ssize_t w;
  do {
    w = write(s.fd, out.data(), out.size());
  } while (w < 0 && errno == EINTR);
}

void InstLogPrintfLocked(InstLogState &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void InstLogPrintfLocked(InstLogState &s, const char *format, ...) {
  if (s.fd < 0) return;
  va_list args;
  va_start(args, format);
  InstLogWriteLine(s, format, args);
  va_end(args);
}

}  // namespace

void InstLog_Begin(const char *component) {
  InstLogState &s = InstLogGet();
  std::lock_guard lock(s.mu);
  s.component = component ? component : "";
  if (s.depth == 0 && s.fd < 0) {
    std::string first = Inst_TempFolder() + "rvinst.log";
    s.fd = InstLogOpen(first);
    if (s.fd < 0) {
      uint32_t err = plat::GetLastError();
      s.fd = InstLogOpen("rvinstutil.log");
      InstLogPrintfLocked(s, "Unable to log to intended file %s, error %u", first.c_str(), err);
    }
  }
  InstLogPrintfLocked(s, "Begin Logging");
  ++s.depth;
}

void InstLog_End() {
  InstLogState &s = InstLogGet();
  std::lock_guard lock(s.mu);
  if (s.depth == 0) return;
  if (--s.depth == 0) {
    InstLogPrintfLocked(s, "End Logging");
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
  }
}

void InstLog_VPrintf(const char *format, va_list args) {
  InstLogState &s = InstLogGet();
  std::lock_guard lock(s.mu);
  if (s.fd < 0) return;
  InstLogWriteLine(s, format, args);
}

void InstLog_Printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  InstLog_VPrintf(format, args);
  va_end(args);
}
