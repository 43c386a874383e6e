// Shared by ferry's tests: running ferry in-process, building trees and
// reading the summary block the way the conversion wizard reads it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/ferry/ferry.h"
#include "os/iofault.h"

namespace ferrytest {

inline int RunFerry(std::vector<std::string> args, std::string *out = nullptr) {
  args.insert(args.begin(), "ferry");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  int rc = ferry::FerryMain(int(args.size()), argv.data());
  std::string o = ::testing::internal::GetCapturedStdout();
  if (out) *out = o;
  return rc;
}

inline void MakeDirs(const std::string &path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      mkdir(path.substr(0, i).c_str(), 0755);
    }
  }
}

inline void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A run that a kill ends in the middle of a file: ferry runs in a child
// process, whose first write to the file named killName (the last part of
// its path) at or past offset killAt ends it with SIGKILL, so the point is
// the same on every run. Returns the child's wait status.
inline std::string gKillName;
inline uint64_t gKillAt = 0;
inline plat::IoVerdict KillAtWrite(void *, const plat::IoEvent &e) {
  std::string p = e.path;
  if (e.op == plat::IoOp::kWrite && e.offset != UINT64_MAX && e.offset >= gKillAt &&
      p.substr(p.rfind('/') + 1) == gKillName) {
    kill(getpid(), SIGKILL);
  }
  return {};
}
inline int RunFerryKilledAtWrite(std::vector<std::string> args, const std::string &killName,
                                 uint64_t killAt) {
  args.insert(args.begin(), "ferry");
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    gKillName = killName;
    gKillAt = killAt;
    plat::SetIoFaultHookForTest(KillAtWrite, nullptr);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    _exit(ferry::FerryMain(int(args.size()), argv.data()));
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

// The wizard's reading: the lines after the first one that contains
// "Summary" (lines end at CR or CR LF); for each count text, the first line
// holding it gives the number after it (leading blanks skipped, halves
// rounded to even); only counts above 0 are taken.
struct WizardCounts {
  bool foundSummary = false;
  int64_t filesSkipped = 0, dirsSkipped = 0, attrsChanged = 0, sfnUnresolved = 0;
  bool problem = false;
};

inline WizardCounts ParseCopyLogLikeTheWizard(const std::string &text) {
  WizardCounts c;
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r') {
      lines.push_back(cur);
      cur.clear();
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else {
      cur.push_back(text[i]);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  size_t i = 0;
  while (i < lines.size() && lines[i].find("Summary") == std::string::npos) i++;
  if (i == lines.size()) return c;
  c.foundSummary = true;
  const char *texts[4] = {"iles skipped due to errors: ", "ries skipped due to errors: ",
                          "changed attributes: ", "unresolved SFN processing: "};
  int64_t *counters[4] = {&c.filesSkipped, &c.dirsSkipped, &c.attrsChanged, &c.sfnUnresolved};
  bool flags[4] = {};
  for (i++; i < lines.size(); i++) {
    for (int k = 0; k < 4; k++) {
      size_t at = lines[i].find(texts[k]);
      if (at == std::string::npos || flags[k]) continue;
      const char *p = lines[i].c_str() + at + strlen(texts[k]);
      while (*p == ' ') p++;
      double v = strtod(p, nullptr);
      int64_t n = int64_t(std::nearbyint(v));
      if (n > 0) {
        *counters[k] += n;
        flags[k] = true;
      }
    }
  }
  c.problem = flags[0] || flags[1] || flags[2] || flags[3];
  return c;
}

// The number after "<label>: " in the summary, -1 when the line is missing.
inline long SummaryCount(const std::string &log, const std::string &label) {
  size_t at = log.find(label + ": ");
  if (at == std::string::npos) return -1;
  return strtol(log.c_str() + at + label.size() + 2, nullptr, 10);
}

}  // namespace ferrytest
