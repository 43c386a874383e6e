// Starting programs and waiting while the window stays alive.
#include <sys/stat.h>

#include <algorithm>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {

void WaitWithEvents(engine::IKse2Locator &locator, long milliseconds) {
  long remaining = milliseconds;
  while (remaining >= 1) {
    DoEvents();
    // A wait that reports no time would spin for ever.
    remaining -= std::max<long>(locator.Sleep(std::min(remaining, kEventSliceMs)), 1);
  }
}

namespace {

// Polls a started program until it ends, the operator cancels or the time
// limit passes; the last two end the program. False when it was ended.
bool WaitForProcess(engine::IKse2Locator &locator, engine::IKseProcess2 &process,
                    const std::string &commandLine, long pollMs, bool pumpFirst, WaitWindow *wait) {
  int64_t limitMs = static_cast<int64_t>(ProcessTimeLimitSeconds()) * 1000;
  int64_t waited = 0;
  while (!process.HasExited()) {
    if (pumpFirst) DoEvents();
    if (wait && wait->Cancelled()) {
      process.Kill(1);
      if (wait) wait->Unload();
      MsgBox("Operation was cancelled by user", kMbCritical);
      return false;
    }
    if (limitMs > 0 && waited >= limitMs) {
      process.Kill(1);
      if (wait) wait->Unload();
      MsgBox("The process '" + commandLine + "' did not end within " +
                 std::to_string(limitMs / 1000) + " seconds and was stopped.",
             kMbCritical);
      return false;
    }
    waited += std::max<long>(locator.Sleep(pollMs), 1);
    if (!pumpFirst) DoEvents();
  }
  return true;
}

}  // namespace

bool RunProcessAndWait(const std::string &programPath, const std::string &commandLine,
                       const std::string &workingFolder, long &exitCode, WaitWindow *wait) {
  struct stat st;
  if (stat(programPath.c_str(), &st) != 0) {
    MsgBox("Cannot launch process. This file does not exist:\r\n" + programPath, kMbCritical);
    return false;
  }
  std::shared_ptr<engine::IKse2Locator> locator;
  std::shared_ptr<engine::IKseProcess2> process;
  try {
    locator = NewLocator();
    process = locator->StartProcess(programPath, commandLine, workingFolder, 0);
  } catch (const std::exception &e) {
    MsgBox("Error creating process '" + commandLine + "'\r\n(" + ErrorDescription(e) + ")", kMbCritical);
    return false;
  }
  if (!WaitForProcess(*locator, *process, commandLine, 2000, true, wait)) return false;
  exitCode = process->ExitCode();
  return true;
}

// The checker's poll of RunChkdsk: sleep first, then pump.
bool WaitForChecker(engine::IKse2Locator &locator, engine::IKseProcess2 &process,
                    const std::string &commandLine, WaitWindow *wait) {
  return WaitForProcess(locator, process, commandLine, 500, false, wait);
}

}  // namespace kiv
