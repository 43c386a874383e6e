// The chooser of a disk of this computer as the target: up to four disks
// that the importer engine offers, each with its number and capacity.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/engine/engine.h"
#include "apps/kivapp/wizard/wizardView.h"
#include "platform/forms/forms.h"

namespace kiv {

// Makes an importer-engine locator (the wizard's: the host's engine).
using LocatorFactory = std::function<std::shared_ptr<engine::IKse2Locator>()>;

class frmRawDisk : public forms::Form {
 public:
  explicit frmRawDisk(LocatorFactory newLocator);

  // Finds the disks to offer; true when there is at least one. In the
  // reconfiguration-only task only initialized disks are offered.
  bool Init(bool excludeUninitializedDisks);

  forms::Label &lblSelectRawDisk;
  forms::Frame &fraRawDisks;
  forms::ControlArray<forms::OptionButton> optRawDisk;
  forms::CommandButton &cmdRawDiskOK;

  // The choice: disk number, capacity in MB, initialized.
  int16_t mSelection = 0;
  int64_t mSelectedCapacity = 0;
  bool mSelectedDiskIsInitialized = false;

  static constexpr int kMaxDisks = 4;

 protected:
  void Form_Load() override;

 private:
  void optRawDisk_Click(int index);
  void cmdRawDiskOK_Click();

  LocatorFactory newLocator_;
  std::array<int16_t, kMaxDisks> diskNum_{};
  std::array<int64_t, kMaxDisks> diskMB_{};
  std::array<bool, kMaxDisks> diskInitialized_{};
  int16_t count_ = 0;
};


// What the Select button's handler needs of the wizard window.

// The Select button of the target disk page: runs the chooser and stores
// the choice into the wizard.
void cmdSelectRawDisk_Click(IRawDiskTarget &wizard, const LocatorFactory &newLocator);

}  // namespace kiv
