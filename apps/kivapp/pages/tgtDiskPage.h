// Page 6: the target disk, a virtual disk file to create (or, when only
// reconfiguring, to open) or a disk of this computer; on leaving it, the
// target disk itself and the layout the clone will write to it, or, when
// only reconfiguring, the disk's analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "apps/kivapp/wizard/wizardPage.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

// The partition editor (by default the window's), the analysis of a disk
// to reconfigure (diskName a file path when viaMountService, else a disk
// number in decimal; by default the source analysis's): tests put their
// own in their place.
using EditLayoutFn = std::function<bool(const VolumeArray &partitionMap, const engine::KseLayout &oldList,
                                        engine::KseLayout &newList)>;
using ConnectPopulatedDiskFn =
    std::function<bool(WizardState &s, const std::string &diskName, bool viaMountService, bool readOnly)>;

class TgtDiskPage : public WizardPage, public IRawDiskTarget {
 public:
  TgtDiskPage(WizardView &view, forms::Designer &designer);
  static std::span<const ControlPlace> Places();

  void Enter(int nDirection) override;
  bool Leave(int nDirection) override { return LeaveThroughHooks(nDirection); }
  // Captions and capacity for the task, the file dialog's filter, and no
  // direct disk chosen.
  void OwnEnter(int nDirection) override { ToTgtDisk(nDirection); }
  bool OwnLeave(int nDirection) override { return FromTgtDisk(nDirection); }
  int Next() override;
  int Back() override;
  // Its controls, Next among them, follow its selected type whenever it is
  // shown.
  void Shown() override;

  void ToTgtDisk(int nDirection);
  bool FromTgtDisk(int nDirection);
  void SetVmdkName(const std::string &name);
  void optTargetType_Click(int index);
  void cmdBrowseVmdk_Click();
  // The Select button: the chooser of this computer's disks.
  void cmdSelectRawDisk_Click();
  // The type of the file to create, from its two boxes.
  long VmdkCreateFlags() const;

  WizardState &State() { return s_; }
  WizardView &View() { return v_; }
  forms::CommandButton &NextButton() { return v_.NavButton(BTN_NEXT); }

  // What the chooser of this computer's disks stores.
  bool IsCloningTask() override { return s_.cloningTask; }
  void SetRawDiskMB(int64_t capacityMB) override { s_.rawDiskMB = capacityMB; }
  void ShowSelectedRawDisk(int16_t diskNum, int64_t &capacityMB) override;

  forms::Frame &fraTargetFormats;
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
  // 0 a virtual disk file, 1 a disk of this computer.
  forms::ControlArray<forms::OptionButton> optTargetType;
  EditLayoutFn EditLayout;
  ConnectPopulatedDiskFn ConnectPopulatedDisk;
};

// Stores disk diskNum of this computer (-1: none) as the target and shows
// it with its capacity.
void ShowSelectedRawDisk(TgtDiskPage &p, long diskNum, int64_t capacityMB);

}  // namespace kiv
