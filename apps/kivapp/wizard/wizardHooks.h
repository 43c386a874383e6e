// What the page machinery of the wizard window calls but does not own: the
// system reconfiguration's checks and pages, and the hooks of the pages
// whose contents live elsewhere. Each comes behind a small interface, so
// that tests can put their own in its place.
#pragma once

#include <string>

#include "apps/kivapp/wizard/wizardState.h"

namespace kiv {

// The system reconfiguration as the wizard sees it.
class IReconfiguration {
 public:
  virtual ~IReconfiguration() = default;
  virtual bool SupportedGuestOS(double osVersion, int spLevel) = 0;
  // Shows its own message when it gives false.
  virtual bool HostCanReconfigure(double osVersion) = 0;
  // Prepares the reconfiguration of the guest under guestRoot; sets
  // logsWritten once its log is opened. May throw engine::EngineError.
  virtual bool InitReconfigureFiles(double osVersion, int spLevel, bool guestIsMP,
                                    const std::string &title, const std::string &fullVersion,
                                    const std::string &guestRoot, const std::string &installPath,
                                    const std::string &kivTempDir, const std::string &logPath,
                                    bool &logsWritten) = 0;
  virtual bool NeedsServicePack() = 0;
  virtual bool NeedsHotfixes() = 0;
  // Leave hook of the target volumes page.
  virtual bool FromTgtVolumes(WizardState &state, int nDirection) = 0;
  // Pages 8 to 10 (system reconfiguration options, service pack, hotfixes).
  virtual void EnterPage(WizardState &state, int page, int nDirection) = 0;
  virtual bool LeavePage(WizardState &state, int page, int nDirection) = 0;
  // Source disk analysis: reads boot.ini below activePath (the mounted
  // active volume) and gives its default entry's partition number, with
  // that entry's system folder and description; 0 with errorMsg set when
  // there is none.
  virtual int FindGuestSystemVolume(const std::string &activePath, const std::string &sessionDir,
                                    std::string &sysDir, std::string &sysName,
                                    std::string &errorMsg) = 0;
  // Reconfigures the guest on the target disk (the Summary page's task,
  // after the cloning run when both are chosen); reports its own failures.
  // Under the summary run's wait window (may be nullptr), which it
  // unloads.
  virtual bool UpdateSystemFiles(WizardState &state, WaitWindow *wait) = 0;
};

// No reconfiguration is offered: no guest counts as supported.
class NoReconfiguration : public IReconfiguration {
 public:
  bool SupportedGuestOS(double, int) override { return false; }
  bool HostCanReconfigure(double) override { return false; }
  bool InitReconfigureFiles(double, int, bool, const std::string &, const std::string &,
                            const std::string &, const std::string &, const std::string &,
                            const std::string &, bool &) override {
    return false;
  }
  bool NeedsServicePack() override { return false; }
  bool NeedsHotfixes() override { return false; }
  bool FromTgtVolumes(WizardState &, int) override { return true; }
  void EnterPage(WizardState &, int, int) override {}
  bool LeavePage(WizardState &, int, int) override { return true; }
  int FindGuestSystemVolume(const std::string &, const std::string &, std::string &, std::string &,
                            std::string &errorMsg) override {
    errorMsg = "boot.ini was not found in the active partition.";
    return 0;
  }
  // Never reached: without a reconfiguration the task is clone only.
  bool UpdateSystemFiles(WizardState &, WaitWindow *) override { return true; }
};

// The hooks of the pages the window does not fill itself, and the
// close-down's work. Enter runs before the page is shown (with the page
// being left still current); Leave may refuse the move, having told the
// operator why.
class IPageHooks {
 public:
  virtual ~IPageHooks() = default;
  virtual void Enter(WizardState &state, int page, int nDirection) = 0;
  virtual bool Leave(WizardState &state, int page, int nDirection) = 0;
  // Cancel in the cloning task: releases the target and deletes a virtual
  // disk this run created.
  virtual void DeleteTargetVmdk(WizardState &state) = 0;
  // The close-down: support files, then the scratch folder.
  virtual void CloseDown(WizardState &state) = 0;
};

}  // namespace kiv
