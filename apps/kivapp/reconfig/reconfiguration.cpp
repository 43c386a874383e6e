/*
 * Implements the wizard's IReconfiguration on one WizardView. Each member forwards to the free
 * reconfiguration functions and passes the analysis kept in the view's WizardState::reconfigFiles.
 * Page entry and exit go to the pages' own hooks, but only for the reconfiguration pages. A run
 * builds SysupOptions from the window's state and then hands the file replacement to
 * reconfigureSystemFiles, which tests may swap.
 */
#include "apps/kivapp/reconfig/reconfiguration.h"

#include "apps/kivapp/reconfig/analysis.h"
#include "apps/kivapp/reconfig/hotfixPages.h"
#include "apps/kivapp/reconfig/sysFiles.h"
#include "apps/kivapp/wizard/wizardPage.h"

namespace kiv {

bool Reconfiguration::SupportedGuestOS(double osVersion, int spLevel) {
  return kiv::SupportedGuestOS(osVersion, spLevel);
}

bool Reconfiguration::HostCanReconfigure(double osVersion) { return kiv::HostCanReconfigure(osVersion); }

bool Reconfiguration::FromTgtVolumes(WizardState &state, int nDirection) {
  // The analysis is written into the reconfigFiles of the state passed in, not reached through v_
  // as the InitReconfigureFiles member does.
  return kiv::FromTgtVolumes(state, nDirection,
                             [&state](double v, int sp, bool mp, const std::string &title, const std::string &full,
                                      const std::string &root, const std::string &install, const std::string &temp,
                                      const std::string &logPath, bool &logsWritten) {
                               return kiv::InitReconfigureFiles(state.reconfigFiles, v, sp, mp, title, full, root,
                                                                install, temp, logPath, logsWritten);
                             });
}

bool Reconfiguration::InitReconfigureFiles(double osVersion, int spLevel, bool guestIsMP,
                                           const std::string &title, const std::string &fullVersion,
                                           const std::string &guestRoot, const std::string &installPath,
                                           const std::string &kivTempDir, const std::string &logPath,
                                           bool &logsWritten) {
  return kiv::InitReconfigureFiles(v_.State().reconfigFiles, osVersion, spLevel, guestIsMP, title, fullVersion,
                                   guestRoot, installPath, kivTempDir, logPath, logsWritten);
}

bool Reconfiguration::NeedsServicePack() { return kiv::NeedsServicePack(v_.State().reconfigFiles); }

bool Reconfiguration::NeedsHotfixes() { return kiv::NeedsHotfixes(v_.State().reconfigFiles); }

// Pages 8 to 10 are the reconfiguration's: each fills itself in when
// entered and checks what it was given when left.
namespace {
// Every page number from kPageSysupOptions through kPageHotfix inclusive counts; the rest are left
// to the wizard.
bool IsReconfigurationPage(int page) { return page >= kPageSysupOptions && page <= kPageHotfix; }
}  // namespace

void Reconfiguration::EnterPage(WizardState &, int page, int nDirection) {
  // Other pages get no entry work from here.
  if (IsReconfigurationPage(page)) v_.PageAt(page).OwnEnter(nDirection);
}

bool Reconfiguration::LeavePage(WizardState &, int page, int nDirection) {
  // Pages outside the range always agree, so leaving them is never blocked here.
  return !IsReconfigurationPage(page) || v_.PageAt(page).OwnLeave(nDirection);
}

ReconfigureSystemFilesFn Reconfiguration::DefaultSystemFiles(WizardView &v) {
  // The function keeps a reference to v, so the view must outlive this object and every copy of
  // reconfigureSystemFiles. It reads the analysis at call time, so it sees whatever the latest
  // InitReconfigureFiles stored.
  return [&v](bool includeSvga, const std::string &guestRoot, const std::string &peelerPath,
              const std::string &extractPath, RunLog *log, std::string &errorText, WaitWindow *wait) {
    // The wait window's bar follows the files as they are replaced.
    return ReconfigureSystemFiles(v.State().reconfigFiles, includeSvga, guestRoot, peelerPath, extractPath, log,
                                  errorText, wait, WaitWindowProgress(wait));
  };
}

bool Reconfiguration::UpdateSystemFiles(WaitWindow *wait, engine::IKse2Locator &kseloc, long diskNum, long partPos,
                                        const std::string &sysDir, const std::string &peelerPath) {
  // Only the task and two option flags come from the state; everything else is passed in by the
  // caller.
  SysupOptions options;
  const WizardState &s = v_.State();
  options.cloningTask = s.cloningTask;
  options.installSvga = s.installSvga;
  options.preserveDriveLetters = s.preserveDriveLetters;
  // The file work is done by reconfigureSystemFiles, which is the constructor's default or a
  // test's replacement.
  return kiv::UpdateSystemFiles(v_.State(), options, wait, kseloc, diskNum, partPos, sysDir, peelerPath,
                                reconfigureSystemFiles);
}

bool Reconfiguration::UpdateSystemFiles(WizardState &state, WaitWindow *wait) {
  // Without a target disk the run fails at once, and no locator is made.
  if (!state.tgtDisk) return false;
  auto kseloc = NewLocator();
  // The disk, volume position and folders come from state, but the other overload reads the
  // options from the view's state.
  return UpdateSystemFiles(wait, *kseloc, state.tgtDisk->DevNum(), state.sysVolPos, state.sysDir,
                           state.peelerPath);
}

}  // namespace kiv
