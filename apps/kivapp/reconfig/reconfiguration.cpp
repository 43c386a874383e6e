#include "apps/kivapp/reconfig/reconfiguration.h"

#include "apps/kivapp/forms/frmWizard.h"

namespace kiv {

bool Reconfiguration::SupportedGuestOS(double osVersion, int spLevel) {
  return kiv::SupportedGuestOS(osVersion, spLevel);
}

bool Reconfiguration::HostCanReconfigure(double osVersion) { return kiv::HostCanReconfigure(osVersion); }

bool Reconfiguration::FromTgtVolumes(WizardState &state, int nDirection) {
  return kiv::FromTgtVolumes(state, nDirection,
                             [this](double v, int sp, bool mp, const std::string &title, const std::string &full,
                                    const std::string &root, const std::string &install, const std::string &temp,
                                    const std::string &logPath, bool &logsWritten) {
                               return InitReconfigureFiles(v, sp, mp, title, full, root, install, temp, logPath,
                                                           logsWritten);
                             });
}

void Reconfiguration::EnterPage(WizardState &state, int page, int nDirection) {
  if (page == kPageSysupOptions) {
    SetupSysupOptions(w_);
    return;
  }
  systemFiles_.EnterPage(state, page, nDirection);
}

bool Reconfiguration::LeavePage(WizardState &state, int page, int nDirection) {
  if (page == kPageSysupOptions) return FromSysupOptions(state, nDirection);
  return systemFiles_.LeavePage(state, page, nDirection);
}

int Reconfiguration::SelectedProduct() const { return kiv::SelectedProduct(w_); }

bool Reconfiguration::UpdateSystemFiles(WaitWindow *wait, engine::IKse2Locator &kseloc, long diskNum, long partPos,
                                        const std::string &sysDir, const std::string &peelerPath) {
  SysupOptions options;
  options.cloningTask = w_.CloningTask();
  options.installSvga = w_.chkInstallSvga.Value() == forms::vbChecked;
  options.preserveDriveLetters = w_.chkPreserveDriveLetters.Value() == forms::vbChecked;
  return kiv::UpdateSystemFiles(w_, options, wait, kseloc, diskNum, partPos, sysDir, peelerPath,
                                reconfigureSystemFiles);
}

bool Reconfiguration::UpdateSystemFiles(WizardState &state) {
  if (!state.tgtDisk) return false;
  auto kseloc = NewLocator();
  return UpdateSystemFiles(nullptr, *kseloc, state.tgtDisk->DevNum(), state.sysVolPos, state.sysDir,
                           state.peelerPath);
}

}  // namespace kiv
