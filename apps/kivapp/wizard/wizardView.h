// What the wizard's steps read and set on the window: the controls of the
// pages they fill, page by page, the choices of pages 0 and 4, and the
// windows they open over it. The wizard window implements it; the steps
// see the state and this view, never the window itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/wizard/wizardState.h"
#include "platform/forms/forms.h"

namespace kiv {

// The partition editor, shown modally over the source volumes, the layout
// as read and the layout being fitted (which it may change); false when the
// operator cancelled it.
using EditLayoutFn = std::function<bool(const VolumeArray &partitionMap,
                                        const engine::KseLayout &oldList,
                                        engine::KseLayout &newList)>;

// The analysis of the disk to reconfigure (diskName a file path when
// viaMountService, else a disk number in decimal). It fills tgtVolumes,
// tgtDisk, sysVolPos, sysDir, osVersion, spLevel, osName, halKind,
// guestIsMP, sysPart and partIndex; false when it has told the operator why
// the disk cannot be used.
using ConnectPopulatedDiskFn = std::function<bool(WizardState &s, const std::string &diskName,
                                                  bool viaMountService, bool readOnly)>;

// Page 6: the target disk, a virtual disk file (optTargetType 0) or a disk
// of this computer (1), and the pieces the page calls out to.
struct TgtDiskControls {
  forms::ControlArray<forms::OptionButton> &optTargetType;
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
  forms::CommandButton &cmdNext;  // follows whether a target is named
  forms::CheckBox &chkGrowFast;   // page 2's option, for a file made here
  EditLayoutFn &EditLayout;
  ConnectPopulatedDiskFn &ConnectPopulatedDisk;
};

// Page 8: the target product / virtual hardware and the options.
struct SysupControls {
  forms::ControlArray<forms::OptionButton> &optProduct;
  forms::CheckBox &chkPreserveDriveLetters;
  forms::CheckBox &chkInstallSvga;
};

// Page 9: the service pack's installer.
struct ServicePackControls {
  forms::Label &lblSpLevel;
  forms::Label &lblOfficialSpName;
  forms::TextBox &txtSpLocation;
};

// Page 10: up to two hotfix installers, one row each.
struct HotfixControls {
  forms::ControlArray<forms::Label> &lblHotfixKB;
  forms::ControlArray<forms::Label> &lblHotfixLocation;
  forms::ControlArray<forms::TextBox> &txtHotfixLocation;
  forms::ControlArray<forms::CommandButton> &cmdBrowseHotfix;
  forms::ControlArray<forms::CommandButton> &cmdBrowseHotfixOnWeb;
};

class WizardView {
 public:
  virtual ~WizardView() = default;
  // The conversion's state, which the view's window shows.
  virtual WizardState &State() = 0;
  // Page 0: the cloning task (else reconfiguration only).
  virtual bool CloningTask() const = 0;
  // Page 4: the reconfiguration after the clone was chosen.
  virtual bool ReconfigureChosen() const = 0;
  virtual TgtDiskControls TgtDiskPage() = 0;
  virtual SysupControls SysupPage() = 0;
  virtual ServicePackControls ServicePackPage() = 0;
  virtual HotfixControls HotfixPage() = 0;
  // A wait window over the wizard, shown with its text; the caller unloads
  // it (or hands it to a step that does).
  virtual std::unique_ptr<WaitWindow> ShowWait(bool cancellable, const std::string &description) = 0;
  // The chooser of this computer's disks (page 6's Select button); the
  // choice comes back through ShowSelectedRawDisk.
  virtual void ChooseRawDisk() = 0;
};

}  // namespace kiv
