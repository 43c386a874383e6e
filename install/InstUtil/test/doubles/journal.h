// What every double shares: one line per call appended to the journal that
// RVX_DOUBLE_JOURNAL names ("<who> <what> cwd=<folder> uid=<n>"), written
// with one write so the lines of several processes never mix, and knobs
// read from the environment.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rvxdouble {

inline void Journal(const std::string &who, const std::string &what) {
  const char *path = getenv("RVX_DOUBLE_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  char cwd[4096];
  std::string line = who + " " + what + " cwd=" + (getcwd(cwd, sizeof cwd) ? cwd : "?") +
                     " uid=" + std::to_string(geteuid()) + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

// The knob's number, or fallback when it is unset.
inline long Knob(const std::string &name, long fallback) {
  const char *v = getenv(name.c_str());
  return (v != nullptr && *v != '\0') ? strtol(v, nullptr, 10) : fallback;
}

}  // namespace rvxdouble
