/*
 * Drives the system-file replacement. A fresh work folder is made, and the service-pack installer
 * and each required hotfix installer are unpacked into cabinets there with the peeler tool. Every
 * driver from BuildDriverList and then every analysed system file is processed, each step reported
 * to the wait window and the progress function. For an NT 4.0 multiprocessor guest setup.log is
 * repaired last. Any failure, whether an exception or int 0 thrown after the failure text is set,
 * ends in one logged line and errorText.
 */
#include "apps/kivapp/reconfig/sysFiles.h"

#include <stdlib.h>
#include <unistd.h>


#include "apps/kivapp/reconfig/analysis.h"
#include "apps/kivapp/reconfig/hotfixPages.h"
#include "apps/kivapp/reconfig/replace.h"

namespace kiv {

namespace {

constexpr const char *kCrLf = "\r\n";

// A folder of this run alone for cabinets and extracted files (0700, made
// fresh inside the scratch folder, which the wizard's close-down removes):
// nothing another user or an earlier run left can stand in for a file the
// guest receives.
std::string MakeWorkDir(const std::string &parent) {
  // An empty parent falls back to ScratchFolder(). mkdtemp fills in the XXXXXX in place, so
  // pattern then names the folder it made, and an empty result means no folder could be made.
  std::string base = parent.empty() ? ScratchFolder() : StripTrailingBackslash(parent);
  std::string pattern = base + "/sysfiles.XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

bool RunPeeler(const std::string &peelerPath, const std::string &installer, const std::string &cab, WaitWindow *wait) {
  long exitCode = -1;
  // The command line starts with the tool's file name, followed by the quoted installer and
  // cabinet paths. Success needs both a start and exit code 0.
  bool started = RunProcessAndWait(peelerPath, FileNameOf(peelerPath) + " " + Quote(installer) + " " + Quote(cab), "",
                                   exitCode, wait);
  return started && exitCode == 0;
}

}  // namespace

ProgressFn WaitWindowProgress(WaitWindow *wait) {
  if (!wait) return nullptr;
  return [wait](long maximum, long value) {
    // Value 0 is the first call and carries the total: it sets the range and shows the bar. Later
    // calls only move the bar.
    if (value == 0) {
      wait->SetProgressMin(0);
      wait->SetProgressMax(maximum);
      wait->SetProgressValue(0);
      wait->SetProgressVisible(true);
      return;
    }
    wait->SetProgressValue(value);
  };
}

bool ReconfigureSystemFiles(const ReconfigFilesState &files, bool includeSvga, const std::string &guestRoot,
                            const std::string &peelerPath, const std::string &extractPath, RunLog *log,
                            std::string &errorText, WaitWindow *wait, const ProgressFn &progressIn) {
  // A caller's function wins; otherwise the wait window's bar is used, or nothing when there is no
  // window.
  const ProgressFn progress = progressIn ? progressIn : WaitWindowProgress(wait);
  std::string failure = " failed: an unexpected error occurred in modReconfigureFiles.";
  std::string errorSource, errorDescription;
  LogLine(log, "");
  LogLine(log, "------------ Reconfiguring system files ------------");
  LogLine(log, "");
  try {
    if (!files.ready) {
      failure = " failed: an internal error was encountered.";
      // int 0 marks a failure whose text is already in failure; the catch leaves source and
      // description empty for it.
      throw 0;
    }
    const std::string workDir = MakeWorkDir(files.workDir);
    GuestTree guest;
    // These two throw std::runtime_error, so failure keeps the unexpected-error text and the
    // message appears as desc.
    if (workDir.empty()) throw std::runtime_error("cannot make a folder in " + files.workDir);
    if (!guest.Open(guestRoot)) throw std::runtime_error("cannot open " + guestRoot);
    if (files.needSP) {
      LogLine(log, "Opening SP installer file: " + files.spInstallerPath);
      if (wait) wait->SetDescription("Opening Service Pack...");
      if (!RunPeeler(peelerPath, files.spInstallerPath, ServicePackCabPath(workDir, files.spLevel), wait)) {
        failure = " failed: error extracting CAB file.";
        throw 0;
      }
    }
    for (int i = 1; i <= files.numRequired; i++) {
      int index = NthRequiredHotfix(files, i);
      // NthRequiredHotfix gives a 1-based index into hotfixes, and anything below 1 ends the loop
      // early.
      if (index < 1) break;
      const HotfixRecord &h = files.hotfixes[static_cast<size_t>(index) - 1];
      std::string cab = HotfixCabPath(workDir, h.kb);
      // A required hotfix without an installer or a cabinet path is only noted in the log.
      if (h.installerPath.empty() || cab.empty()) {
        LogLine(log, "NOTE: Installer not provided for required hotfix " + h.kb);
        continue;
      }
      LogLine(log, "Extracting cab from " + h.installerPath + " for" + " required hotfix " + h.kb);
      if (wait) wait->SetDescription("Opening Hotfix...");
      if (!RunPeeler(peelerPath, h.installerPath, cab, wait)) {
        failure = " failed: error extracting CAB file.";
        throw 0;
      }
    }
    std::vector<DriverFileRecord> drivers;
    int count = 0;
    BuildDriverList(files, includeSvga, files.osVersion, drivers, count);
    // For example, 2 drivers and 5 system files make total 7. step starts at 1 and is shown before
    // each file, so the last announcement is 7/7.
    long total = count + static_cast<long>(files.sysFiles.size());
    if (progress) progress(total, 0);
    long step = 1;
    auto announce = [&] {
      if (wait)
        wait->SetDescription("Reconfiguring system  (" + std::to_string(step) + "/" + std::to_string(total) + ")");
      if (progress) progress(total, step);
      DoEvents();
    };
    for (const DriverFileRecord &d : drivers) {
      announce();
      // DoDriverFile and DoSysFile put their own text into failure before returning false.
      if (!DoDriverFile(files, d, guest, workDir, extractPath, log, failure)) throw 0;
      step++;
    }
    for (const SysFileRecord &f : files.sysFiles) {
      announce();
      if (!DoSysFile(files, f, guest, workDir, extractPath, log, failure)) throw 0;
      step++;
    }
    // FixSetupLog shows and logs its own failure; its result does not change this return value.
    if (IsNT4Multiprocessor(files)) FixSetupLog(guestRoot, log);
    return true;
  } catch (const std::exception &e) {
    errorSource = ErrorSource(e);
    errorDescription = ErrorDescription(e);
  } catch (int) {
    // a failure text is set
  }
  // After an int throw, src and desc stay empty.
  failure += std::string(kCrLf) + "(src=" + errorSource + " desc=" + errorDescription + ")";
  LogLine(log, files.optionName + failure);
  errorText = failure;
  return false;
}

}  // namespace kiv
