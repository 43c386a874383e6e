// Small text and path functions, the run log and ReportAndLog.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "os/backupStream.h"

namespace kiv {

// Quoted so that the command-line splitting gives the text back as one
// argument: backslashes before a quote or the closing quote are doubled
// and a quote inside is escaped, so a name can never end the quoting early
// and add arguments of its own.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string FileNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string StripTrailingBackslash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string AppPath() {
  // The program's path may be longer than any fixed buffer: grow until it fits.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string &AppendText(std::string &buffer, std::string_view text) {
  buffer.append(text);
  return buffer;
}

std::string ReconfigLogName(std::string_view folder, std::string_view name) {
  return std::string(folder) + "/Reconfiguration of " + std::string(name) + ".log";
}

long SplitSeconds(long totalSeconds, long &hours, long &minutes) {
  hours = totalSeconds / 3600;
  long rest = totalSeconds - hours * 3600;
  minutes = rest / 60;
  return rest - minutes * 60;
}

std::string FormatDuration(long seconds) {
  long hours = 0, minutes = 0;
  long secs = SplitSeconds(seconds, hours, minutes);
  char text[64];
  snprintf(text, sizeof text, "%02ld:%02ld:%02ld", hours, minutes, secs);
  return text;
}

long MinLong(long a, long b) { return b >= a ? a : b; }
long MaxLong(long a, long b) { return b <= a ? a : b; }

// ---- Run logs ----

std::unique_ptr<RunLog> RunLog::Open(const std::string &path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  // A new or emptied log starts with the byte-order mark; appending to a
  // log that has one adds none.
  if (st.st_size == 0) {
    static const char kBom[2] = {'\xFF', '\xFE'};
    if (write(fd, kBom, 2) != 2) {
      close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<RunLog>(new RunLog(fd, path));
}

RunLog::~RunLog() { Close(); }

bool RunLog::WriteLine(std::string_view text) {
  if (fd_ < 0) return false;
  std::string line(text);
  line += "\r\n";
  std::string wide = plat::Utf8ToUtf16Le(line);
  const char *p = wide.data();
  size_t left = wide.size();
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void RunLog::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void LogLine(RunLog *log, std::string_view text) {
  if (log) log->WriteLine(text);
}

int ReportAndLog(WaitWindow *wait, RunLog *log, const std::string &text, int style, bool closeLog) {
  if (wait) wait->Unload();
  int reply = MsgBox(text, style, kAppTitle);
  if (log) {
    log->WriteLine(text + " (Reply=" + std::to_string(reply) + ")");
    if (closeLog) log->Close();
  }
  return reply;
}

}  // namespace kiv
