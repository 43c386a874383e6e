// The reconfiguration run: the guest's SYSTEM hive gets the restore lists'
// keys, its drive letters where partitions moved, and takes the place of
// the guest's hive file (the original kept as a .kiv backup); then the
// system files are replaced.
#pragma once

#include <functional>
#include <string>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/wizard/wizardState.h"

namespace kiv {

// The options of the run that live on the wizard window.
struct SysupOptions {
  bool cloningTask = false;           // optTaskImport
  bool installSvga = true;            // chkInstallSvga
  bool preserveDriveLetters = true;   // chkPreserveDriveLetters
};

// HAL, kernel and driver replacement in the guest: (include display
// driver, guest root, peeler, extract program, log, failure text out, wait
// window) → true, or false with the failure text set.
using ReconfigureSystemFilesFn = std::function<bool(bool, const std::string &, const std::string &,
                                                    const std::string &, RunLog *, std::string &, WaitWindow *)>;

// One call per run; shows its own critical message on failure.
// sysDir must be one folder name. The running host is never the target:
// a guest on hostBootDisk is handled as any guest disk.
bool UpdateSystemFiles(WizardState &state, const SysupOptions &options, WaitWindow *wait,
                       engine::IKse2Locator &kseloc, long diskNum, long partPos, const std::string &sysDir,
                       const std::string &peelerPath, const ReconfigureSystemFilesFn &reconfigureSystemFiles);

// Keeps each partition's drive letter in the loaded hive; stops at the
// first partition that fails, with one log line.
void PreserveDriveLetters(long osMajor, const std::string &hiveKey, engine::IKse2Locator &kseloc,
                          const engine::KseLayout &layout, RunLog *log);

// Test seam: called at each step of putting the new hive in place
// ("kiv-write", "kiv-check", "hive-write", "hive-rename"); true makes the
// step fail as an I/O error would. Empty by default. Returns the hook it
// replaces.
std::function<bool(const char *step)> SetHiveSwapFaultHookForTest(std::function<bool(const char *step)> hook);

}  // namespace kiv
