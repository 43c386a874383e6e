// The reconfiguration's system files: which guest files are replaced and
// from where (the analysis, analysis.h), the installers the operator names
// for them (hotfixPages.h), the replacement itself and the repair of the
// NT 4.0 setup log. They share one ReconfigFilesState, held by the
// conversion's WizardState; each analysis of a guest replaces it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {

// Where a replacement file comes from.
enum SysFileSource : int {
  kSourceUndecided = 0,
  kSourceDriverCache = 1,
  kSourceServicePack = 2,
  kSourceHotfix = 3,
  kSourceGuestFile = 4,
};

// Day serial of 19 October 1962 (days since 30 December 1899): older than
// any uninstall folder, so the first one found wins.
inline constexpr double kNoBackupDate = 22938.0;

struct SysFileRecord {
  std::string name;     // hal.dll
  std::string path;     // system32\hal.dll, below the guest root
  std::string version;  // of the guest's file
  int source = kSourceUndecided;
  std::string altPath;  // source 4: the guest file that replaces it
  bool identified = false;
  long hotfixIndex = -1;  // 1-based index into hotfixes, -1 none
  std::string bestVersion = "0.0.0.0";
  double bestDate = kNoBackupDate;  // day serial, fractions are the time of day
};

struct HotfixRecord {
  std::string kb;
  bool required = false;
  std::string installerName;
  std::string installerPath;
};

// What the analysis found and the operator chose; the replacement reads it.
struct ReconfigFilesState {
  bool ready = false;
  double osVersion = 0;
  int spLevel = 0;
  bool isMP = false;
  std::string optionName;
  std::string fullVersion;
  std::string guestRoot;
  std::string installPath;
  std::string workDir;
  std::string logName;
  bool needSP = false;
  std::string spFileName;
  std::string spInstallerPath;
  std::vector<HotfixRecord> hotfixes;  // element 0 is hotfix 1
  int numRequired = 0;
  std::string installedHotfixes;
  std::vector<SysFileRecord> sysFiles;  // element 0 is record 1
};

// The operation's name in messages.
inline constexpr const char *kReconfigOptionName = "System Reconfiguration";

// The guest is Windows NT 4.0 on a multiprocessor HAL.
bool IsNT4Multiprocessor(const ReconfigFilesState &files);

// Progress of the replacement, for the wait window's bar: called with the
// total first (value 0), then with each step.
using ProgressFn = std::function<void(long maximum, long value)>;
// The wait window's bar as the replacement drives it: range 0 to the total
// and shown at the start, then each step's value. Nothing without a window.
ProgressFn WaitWindowProgress(WaitWindow *wait);

// Installs the SCSI (and display) driver and the system files the analysis
// in files chose below guestRoot, backing each replaced file up as
// <name>.kiv; for an NT 4.0 multiprocessor guest setup.log is repaired
// last. extractPath names the installation's cabinet tool. False with
// errorText (" failed: ..."). Without a progress function the wait
// window's bar shows the steps.
bool ReconfigureSystemFiles(const ReconfigFilesState &files, bool includeSvga, const std::string &guestRoot,
                            const std::string &peelerPath, const std::string &extractPath, RunLog *log,
                            std::string &errorText, WaitWindow *wait, const ProgressFn &progress = nullptr);

// Rewrites the kernel and HAL lines of guestRoot\repair\setup.log for the
// uniprocessor files now in the guest. True when it was rewritten; a
// failure is shown and logged but leaves the guest as it was.
bool FixSetupLog(const std::string &guestRoot, RunLog *log);

}  // namespace kiv
