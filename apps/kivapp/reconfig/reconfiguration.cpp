#include "apps/kivapp/reconfig/reconfiguration.h"

#include "apps/kivapp/reconfig/analysis.h"
#include "apps/kivapp/reconfig/hotfixPages.h"
#include "apps/kivapp/reconfig/sysFiles.h"

namespace kiv {

bool Reconfiguration::SupportedGuestOS(double osVersion, int spLevel) {
  return kiv::SupportedGuestOS(osVersion, spLevel);
}

bool Reconfiguration::HostCanReconfigure(double osVersion) { return kiv::HostCanReconfigure(osVersion); }

bool Reconfiguration::FromTgtVolumes(WizardState &state, int nDirection) {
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

namespace {

// Pages 8 to 10, one row each: what entering the page fills in and what
// leaving it checks.
struct ReconfigPage {
  void (*enter)(WizardView &v);
  bool (*leave)(WizardView &v, int nDirection);
};

constexpr ReconfigPage kReconfigPages[] = {
    // The options.
    {[](WizardView &v) { SetupSysupOptions(v); },
     [](WizardView &v, int nDirection) { return FromSysupOptions(v.State(), nDirection); }},
    // The service pack's installer.
    {[](WizardView &v) {
       const ServicePackControls c = v.ServicePackPage();
       ServicePackText(v.State().reconfigFiles, c.lblSpLevel, c.lblOfficialSpName);
     },
     [](WizardView &v, int nDirection) {
       return CheckServicePackPath(v.State().reconfigFiles, v.ServicePackPage().txtSpLocation, nDirection,
                                   DIR_BACK);
     }},
    // The hotfix installers.
    {[](WizardView &v) {
       const HotfixControls c = v.HotfixPage();
       FillHotfixRows(v.State().reconfigFiles, c.lblHotfixKB, c.lblHotfixLocation, c.txtHotfixLocation,
                      c.cmdBrowseHotfix, c.cmdBrowseHotfixOnWeb);
     },
     [](WizardView &v, int nDirection) {
       return CheckHotfixPaths(v.State().reconfigFiles, v.HotfixPage().txtHotfixLocation, nDirection, DIR_BACK);
     }},
};
static_assert(std::size(kReconfigPages) == kPageHotfix - kPageSysupOptions + 1);

// The row of a page, or null for a page that is not the reconfiguration's.
const ReconfigPage *ReconfigPageOf(int page) {
  if (page < kPageSysupOptions || page > kPageHotfix) return nullptr;
  return &kReconfigPages[page - kPageSysupOptions];
}

}  // namespace

void Reconfiguration::EnterPage(WizardState &, int page, int) {
  if (const ReconfigPage *row = ReconfigPageOf(page)) row->enter(v_);
}

bool Reconfiguration::LeavePage(WizardState &, int page, int nDirection) {
  const ReconfigPage *row = ReconfigPageOf(page);
  return row == nullptr || row->leave(v_, nDirection);
}

ReconfigureSystemFilesFn Reconfiguration::DefaultSystemFiles(WizardView &v) {
  return [&v](bool includeSvga, const std::string &guestRoot, const std::string &peelerPath,
              const std::string &extractPath, RunLog *log, std::string &errorText, WaitWindow *wait) {
    // The wait window's bar follows the files as they are replaced.
    return ReconfigureSystemFiles(v.State().reconfigFiles, includeSvga, guestRoot, peelerPath, extractPath, log,
                                  errorText, wait, WaitWindowProgress(wait));
  };
}

bool Reconfiguration::UpdateSystemFiles(WaitWindow *wait, engine::IKse2Locator &kseloc, long diskNum, long partPos,
                                        const std::string &sysDir, const std::string &peelerPath) {
  SysupOptions options;
  const SysupControls c = v_.SysupPage();
  options.cloningTask = v_.CloningTask();
  options.installSvga = c.chkInstallSvga.Value() == forms::vbChecked;
  options.preserveDriveLetters = c.chkPreserveDriveLetters.Value() == forms::vbChecked;
  return kiv::UpdateSystemFiles(v_.State(), options, wait, kseloc, diskNum, partPos, sysDir, peelerPath,
                                reconfigureSystemFiles);
}

bool Reconfiguration::UpdateSystemFiles(WizardState &state, WaitWindow *wait) {
  if (!state.tgtDisk) return false;
  auto kseloc = NewLocator();
  return UpdateSystemFiles(wait, *kseloc, state.tgtDisk->DevNum(), state.sysVolPos, state.sysDir,
                           state.peelerPath);
}

}  // namespace kiv
