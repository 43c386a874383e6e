// The wizard window: it holds the state of one conversion and shows its
// thirteen pages one at a time, and the four navigation buttons that move between them.
// Pages whose contents live elsewhere come in through IPageHooks, the
// system reconfiguration through IReconfiguration; those steps see the
// window only as the WizardState and WizardView it implements.
#pragma once

#include <memory>
#include <string>

#include "apps/kivapp/forms/frmWait.h"
#include "apps/kivapp/wizard/summary.h"
#include "apps/kivapp/wizard/tgtDisk.h"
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
  // Page 0: the task.
  forms::Frame &fraTasks;
  forms::OptionButton &optTaskSysup;
  forms::OptionButton &optTaskImport;
  // Page 1: the source computer's address (the networked computer is
  // always the source; the two options stay hidden).
  forms::Frame &fraSourceIP;
  forms::Label &lblIpAddress;
  forms::TextBox &txtIpAddress;
  forms::Label &lblPortNumber;
  forms::TextBox &txtPortNumber;
  forms::ControlArray<forms::OptionButton> optSourceComputer;
  // Page 2: the source disks and the internal test options (hidden, checked).
  forms::FlexGrid &gridDiskList;
  forms::CheckBox &chkWriteCleanMBR;
  forms::CheckBox &chkMountReadOnlyFile;
  forms::CheckBox &chkMountReadOnly;
  forms::CheckBox &chkGrowFast;
  forms::CheckBox &chkFastRawDisk;
  // Page 3: the source disk's volumes.
  forms::Label &lblVolumeInfo;
  forms::FlexGrid &gridVolumeList;
  // Page 4: the import method (0 clone only, 1 clone and reconfigure).
  forms::Frame &fraOsInfo;
  forms::Label &lblOsName;
  forms::Frame &fraImportMethods;
  forms::ControlArray<forms::OptionButton> optImportMethod;
  // Page 5: cloning options.
  forms::Frame &fraCloningOptions;
  forms::CheckBox &chkSkipTempFiles;
  forms::CheckBox &chkSkipSwapFiles;
  // Page 6: the target disk, a virtual disk file (0) or a disk of this
  // computer (1).
  forms::Frame &fraTargetFormats;
  forms::ControlArray<forms::OptionButton> optTargetType;
  forms::Label &lblTargetName;
  forms::TextBox &txtVmdkName;
  forms::CommandButton &cmdBrowseVmdk;
  forms::Label &lblSizeInMB;
  forms::TextBox &txtSizeInMB;
  forms::CheckBox &chkVmdkSplit;
  forms::CheckBox &chkVmdkFlat;
  forms::CheckBox &chkEditPartitions;
  forms::CommandButton &cmdSelectRawDisk;
  forms::Label &lblTargetDiskNumber;
  forms::FileDialog &dlgSaveVmdk;
  // Page 6: the partition editor and the analysis of a disk to
  // reconfigure, as the program connects them.
  EditLayoutFn EditLayout;
  ConnectPopulatedDiskFn ConnectPopulatedDisk;
  // Page 7: the volumes of the disk to reconfigure.
  forms::Label &lblTgtVolumeInfo;
  forms::FlexGrid &gridTgtVolumeList;
  // Page 8: the target product / virtual hardware and the reconfiguration
  // options.
  forms::Frame &fraProduct;
  forms::ControlArray<forms::OptionButton> optProduct;
  forms::Frame &fraKivImportOptions;
  forms::CheckBox &chkPreserveDriveLetters;
  forms::CheckBox &chkInstallSvga;
  // Page 12: what next, and where the support file goes.
  forms::Frame &fraInstructions;
  forms::Label &lblInstructions;
  forms::CheckBox &chkInstructions;
  forms::Frame &fraSupport;
  forms::Label &lblSupport;
  // Page 9: the service pack's installer; dlgInput is the form's file
  // dialog, which pages 9 and 10 browse with.
  forms::Frame &fraServicePack;
  forms::Label &lblSpLevel;
  forms::Label &lblOfficialSpName;
  forms::Label &lblSpLocation;
  forms::TextBox &txtSpLocation;
  forms::CommandButton &cmdBrowseSp;
  forms::CommandButton &cmdBrowseSpOnWeb;
  forms::FileDialog &dlgInput;
  // Page 10: up to two hotfix installers, one row each (the arrays come
  // first: the frame's maker fills them).
  forms::ControlArray<forms::Label> lblHotfixKB;
  forms::ControlArray<forms::Label> lblHotfixLocation;
  forms::ControlArray<forms::TextBox> txtHotfixLocation;
  forms::ControlArray<forms::CommandButton> cmdBrowseHotfix;
  forms::ControlArray<forms::CommandButton> cmdBrowseHotfixOnWeb;
  forms::Frame &fraHotFixes;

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

  bool CloningTask() const override { return optTaskImport.Value(); }
  bool CloneOnly() const { return optImportMethod(0).Value(); }

 protected:
  void Form_Load() override;
  void Form_Unload() override;
  void Form_QueryUnload(int &cancel, int unloadMode) override;

 private:
  void MakePages();
  // Page 10's frame and rows.
  forms::Frame &MakeHotfixRows();
  void NavClick(int index);
  bool DecideReconfigOffer();
  // Page 11: the task as the pages chose it.
  SummaryTask SummaryTaskOf() const;
  bool ReconfigurationDone() const { return !CloningTask() || !CloneOnly(); }

  class OwnHooks;
  NoReconfiguration noReconfig_;
  std::unique_ptr<IPageHooks> ownHooks_;
  IReconfiguration *reconfig_ = &noReconfig_;
  IPageHooks *hooks_;
  bool operationRunning_ = false;  // a wait window holds the buttons
  int handlerDepth_ = 0;           // button handlers running
  bool closePending_ = false;      // the close box was pressed during one
  WizardState state_;              // the conversion the pages fill in

 public:
  // The view the steps work on.
  WizardState &State() override { return state_; }
  const WizardState &State() const { return state_; }
  bool ReconfigureChosen() const override { return optImportMethod(1).Value(); }
  TgtDiskControls TgtDiskPage() override;
  SysupControls SysupPage() override;
  ServicePackControls ServicePackPage() override;
  HotfixControls HotfixPage() override;
  std::unique_ptr<WaitWindow> ShowWait(bool cancellable, const std::string &description) override;
  void ChooseRawDisk() override;
  // A wait window over this one, shown, with its Cancel button on when the
  // operation can stop and its text when one is given.
  std::unique_ptr<frmWait> OpenWait(bool cancellable, const std::string &description = "");

 private:
  // One row per page: its enter, leave and button handling.
  struct PageRow;
  static const PageRow &Page(int page);
  // Page 6: the disk to reconfigure analysed into the target variables.
  bool ConnectTargetDisk(WizardState &s, const std::string &diskName, bool viaMountService, bool readOnly);
};

// Where the installation step writes the installation folder.
inline constexpr const char *kInstallKey = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";
inline constexpr const char *kInstallValue = "InstallPath";

}  // namespace kiv
