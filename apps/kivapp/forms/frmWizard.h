// The wizard window: it holds the state of one conversion and its thirteen
// pages (pages/), shows them one at a time, and the four navigation buttons
// that move between them. Pages whose contents live elsewhere come in
// through IPageHooks, the system reconfiguration through IReconfiguration;
// the pages and those steps see the window only as the WizardView it
// implements.
#pragma once

#include <memory>
#include <string>

#include "apps/kivapp/forms/frmWait.h"
#include "apps/kivapp/pages/cloningOptionsPage.h"
#include "apps/kivapp/pages/importMethodPage.h"
#include "apps/kivapp/pages/introPage.h"
#include "apps/kivapp/pages/reconfigPages.h"
#include "apps/kivapp/pages/srcComputerPage.h"
#include "apps/kivapp/pages/srcDisksPage.h"
#include "apps/kivapp/pages/summaryPages.h"
#include "apps/kivapp/pages/tgtDiskPage.h"
#include "apps/kivapp/pages/volumePages.h"
#include "apps/kivapp/wizard/wizardHooks.h"
#include "apps/kivapp/wizard/wizardState.h"
#include "apps/kivapp/wizard/wizardView.h"
#include "platform/forms/forms.h"

namespace kiv {

inline constexpr int kPageCount = 13;

class frmWizard : public forms::Form, public INavButtons, public WizardView {
 public:
  frmWizard();

  ~frmWizard() override;

  // The pieces the window calls out to; until set, no reconfiguration is
  // offered, and the other pages do the window's own work.
  void SetReconfiguration(IReconfiguration &r) { reconfig_ = &r; }
  void SetPageHooks(IPageHooks &h) { hooks_ = &h; }

  forms::ControlArray<forms::Frame> fraStep;
  forms::ControlArray<forms::Label> lblStep;
  forms::ControlArray<forms::Image> imgStep;
  forms::PictureBox &picNav;
  forms::ControlArray<forms::CommandButton> cmdNav;
  // The file dialog pages 9 and 10 browse with.
  forms::FileDialog &dlgInput;

 private:
  forms::Designer designer_;
  NoReconfiguration noReconfig_;
  IReconfiguration *reconfig_ = &noReconfig_;
  IPageHooks *hooks_;
  class OwnHooks;
  std::unique_ptr<IPageHooks> ownHooks_;
  WizardState state_;  // the conversion the pages fill in

 public:
  // The pages, each with its controls (page 4 before page 3, which names
  // the guest on it and resets its choice).
  IntroPage introPage;
  SrcComputerPage srcComputerPage;
  SrcDisksPage srcDisksPage;
  ImportMethodPage importMethodPage;
  SrcVolumesPage srcVolumesPage;
  CloningOptionsPage cloningOptionsPage;
  TgtDiskPage tgtDiskPage;
  TgtVolumesPage tgtVolumesPage;
  SysupOptionsPage sysupOptionsPage;
  ServicePackPage servicePackPage;
  HotfixPage hotfixPage;
  SummaryPage summaryPage;
  FinishedPage finishedPage;

  // Set by the close box while a button's work runs; long operations poll
  // it, and the window closes once that work has returned.
  bool mCancelled = false;

  static const char *StepTitle(int page);

  void SetStep(int nStep, int nDirection);
  bool ValidTransition(int step, int nDirection);
  void SetNavBtns(int nStep);
  // Every page shows the product's name as the window's title.
  void SetCaption();
  void SaveRestoreNavButtons(bool restore) override;
  void cmdNav_Click(int index);

  bool CloningTask() const { return state_.cloningTask; }
  bool CloneOnly() const { return !state_.reconfigureChosen; }

  // The view the pages and steps work on.
  WizardState &State() override { return state_; }
  const WizardState &State() const { return state_; }
  WizardPage &PageAt(int page) override;
  forms::CommandButton &NavButton(int button) override { return cmdNav(button); }
  IPageHooks &Hooks() override { return *hooks_; }
  IReconfiguration &Reconfiguration() override { return *reconfig_; }
  void EndProgram() override { closePending_ = true; }
  std::unique_ptr<WaitWindow> ShowWait(bool cancellable, const std::string &description) override;
  std::unique_ptr<CloneWaitWindow> ShowRunWait() override;
  void ChooseRawDisk(IRawDiskTarget &target) override;
  bool EditLayout(const VolumeArray &partitionMap, const engine::KseLayout &oldList,
                  engine::KseLayout &newList) override;
  // A wait window over this one, shown, with its Cancel button on when the
  // operation can stop and its text when one is given.
  std::unique_ptr<frmWait> OpenWait(bool cancellable, const std::string &description = "");

 protected:
  void Form_Load() override;
  void Form_Unload() override;
  void Form_QueryUnload(int &cancel, int unloadMode) override;

 private:
  // The frames of the pages, each with its text and its picture: every
  // page's controls sit in its frame.
  forms::PictureBox &MakePages();
  void NavClick(int index);

  bool operationRunning_ = false;  // a wait window holds the buttons
  int handlerDepth_ = 0;           // button handlers running
  bool closePending_ = false;      // the close box was pressed during one
};

// Where the installation step writes the installation folder.
inline constexpr const char *kInstallKey = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";
inline constexpr const char *kInstallValue = "InstallPath";

}  // namespace kiv
