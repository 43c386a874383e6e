// A sandbox for running rvInstUtil's actions: its own temporary folder,
// registry store, run-time folder, system folder, installation folder and
// journal, set through the environment for the test's scope. Actions run
// in-process (Call) or through the host program (Run).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace rvxtest {

struct HostRun {
  int exitCode = -1;  // of the host; -1 when killed
  unsigned result = 0;
  std::map<std::string, std::string> props;
  std::vector<std::string> boxes;  // "caption|style|reply|text"
  std::string out;
};

using Props = std::vector<std::pair<std::string, std::string>>;
using Env = std::vector<std::pair<std::string, std::string>>;

class InstSandbox {
 public:
  InstSandbox();
  ~InstSandbox();

  std::string root, tmp, reg, run, sys, inst, journal, accounts;

  // Copies the doubles into the installation folder (regsvr32.exe into the
  // system folder); lacking picks the builds that miss one entry.
  void InstallDoubles(bool lacking = false) const;
  HostRun Run(const std::string &action, const Props &props = {}, const std::string &answers = "",
              const Env &env = {}, bool window = true) const;
  // Runs an action in this process (the session and boxes as Run has them).
  HostRun Call(unsigned (*action)(uint32_t), const Props &props = {}, const std::string &answers = "") const;

  std::vector<std::string> LogLines() const;  // rvinst.log, lines without CR LF, time prefix cut
  std::string LogText() const;
  std::vector<std::string> JournalLines() const;  // without cwd/uid
  std::string Hklm() const;
  std::string Hkcu() const;
  void SetHklm(const std::string &body) const;  // body: the key sections
  void SetHkcu(const std::string &body) const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Lines of text split at "\n" (a "\r" before it dropped).
std::vector<std::string> SplitLines(const std::string &text);
bool Contains(const std::vector<std::string> &lines, const std::string &line);
// Index of the first line that contains part, -1 when none.
int Find(const std::vector<std::string> &lines, const std::string &part);

}  // namespace rvxtest
