// The system reconfiguration as the wizard window uses it: the checks and
// the options page on the window's controls, and the reconfiguration run.
#pragma once

#include "apps/kivapp/reconfig/bootIni.h"
#include "apps/kivapp/reconfig/options.h"
#include "apps/kivapp/reconfig/updateSystemFiles.h"
#include "apps/kivapp/wizard/wizardHooks.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

// Its analysis is the window's WizardState::reconfigFiles.
class Reconfiguration : public IReconfiguration {
 public:
  explicit Reconfiguration(WizardView &v) : reconfigureSystemFiles(DefaultSystemFiles(v)), v_(v) {}

  bool SupportedGuestOS(double osVersion, int spLevel) override;
  bool HostCanReconfigure(double osVersion) override;
  // The system file analysis and the service-pack and hotfix pages live
  // with the system file replacement.
  bool InitReconfigureFiles(double osVersion, int spLevel, bool guestIsMP, const std::string &title,
                            const std::string &fullVersion, const std::string &guestRoot,
                            const std::string &installPath, const std::string &kivTempDir,
                            const std::string &logPath, bool &logsWritten) override;
  bool NeedsServicePack() override;
  bool NeedsHotfixes() override;
  bool FromTgtVolumes(WizardState &state, int nDirection) override;
  void EnterPage(WizardState &state, int page, int nDirection) override;
  bool LeavePage(WizardState &state, int page, int nDirection) override;

  int FindGuestSystemVolume(const std::string &activePath, const std::string &sessionDir,
                            std::string &sysDir, std::string &sysName,
                            std::string &errorMsg) override {
    return kiv::FindGuestSystemVolume(activePath, sessionDir, sysDir, sysName, errorMsg);
  }

  // The summary page's reconfiguration: the guest on the target disk.
  bool UpdateSystemFiles(WizardState &state, WaitWindow *wait) override;

  // The run, with the window's task and options; the system file
  // replacement comes in through reconfigureSystemFiles.
  bool UpdateSystemFiles(WaitWindow *wait, engine::IKse2Locator &kseloc, long diskNum, long partPos,
                         const std::string &sysDir, const std::string &peelerPath);

  // The system file replacement; tests put their own in its place.
  ReconfigureSystemFilesFn reconfigureSystemFiles;

 private:
  // The replacement of the analysis in v's state.
  static ReconfigureSystemFilesFn DefaultSystemFiles(WizardView &v);

  WizardView &v_;
};

}  // namespace kiv
