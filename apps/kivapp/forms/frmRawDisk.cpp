/*
 * Finds the disks of this computer that may serve as the target and lets the operator pick one.
 * Init asks a fresh locator for disk numbers 0 upward and keeps up to kMaxDisks of them with their
 * number, capacity in MB and whether they look initialized. Form_Load shows one option button per
 * kept disk and selects the first; each button's Click copies its entry into the public choice
 * fields. cmdSelectRawDisk_Click calls Init before the modal Show and reads those fields once the
 * window closes.
 */
#include "apps/kivapp/forms/frmRawDisk.h"
#include "apps/kivapp/kivUtils/kivUtils.h"

#include <string>

namespace kiv {

namespace {
// Numbers 0 through 99 are tried; the search also ends as soon as kMaxDisks disks are kept.
constexpr int kLastDiskNumber = 99;
}

frmRawDisk::frmRawDisk(LocatorFactory newLocator)
    : forms::Form("frmRawDisk"),
      lblSelectRawDisk(Add<forms::Label>("lblSelectRawDisk")),
      fraRawDisks(Add<forms::Frame>("fraRawDisks")),
      cmdRawDiskOK(Add<forms::CommandButton>("cmdRawDiskOK")),
      newLocator_(std::move(newLocator)) {
  SetCaption("Disk Device Selector");
  Move(4500, 3000, 5400, 3900);
  lblSelectRawDisk.Move(240, 180, 4920, 600);
  lblSelectRawDisk.SetCaption(
      "The following eligible disk devices were found. Select the one you would like to use as "
      "the target disk.");
  fraRawDisks.Move(240, 840, 4920, 2220);
  for (int i = 0; i < kMaxDisks; ++i) {
    auto &o = AddTo(optRawDisk, "optRawDisk", i, &fraRawDisks);
    o.Move(240, 300 + 450 * i, 4440, 360);
    o.Click = [this, i] { optRawDisk_Click(i); };
  }
  cmdRawDiskOK.Move(2100, 3240, 1200, 405);
  cmdRawDiskOK.SetCaption("OK");
  cmdRawDiskOK.SetDefault(true);
  cmdRawDiskOK.Click = [this] { cmdRawDiskOK_Click(); };
}

bool frmRawDisk::Init(bool excludeUninitializedDisks) {
  // Reset so that a repeated Init refills the arrays from entry 0.
  count_ = 0;
  std::shared_ptr<engine::IKse2Locator> locator;
  try {
    locator = newLocator_ ? newLocator_() : nullptr;
  } catch (...) {
    // No engine, no disk to offer: the caller says that none was found.
  }
  if (!locator) return false;
  // Ends at a not-found number, a null disk or any non-engine exception; an engine refusal only
  // skips that number.
  for (int n = 0; n <= kLastDiskNumber && count_ < kMaxDisks; ++n) {
    std::shared_ptr<engine::IKseDisk2> disk;
    try {
      disk = locator->GetDisk(n);
    } catch (const engine::EngineError &e) {
      // The first number without a disk ends the search. A disk that the
      // engine refuses (the host's boot disk, one in use) is only skipped:
      // the disks after it are still offered.
      if (e.Number() == engine::kEngineErrNotFound) break;
      continue;
    } catch (...) {
      break;
    }
    if (!disk) break;
    try {
      // A disk with neither a partition record nor a signature counts as uninitialized and is left
      // out when excludeUninitializedDisks is true.
      const bool initialized = disk->RecPartitions() != 0 || disk->Signature() != 0;
      if (excludeUninitializedDisks && !initialized) continue;
      const int64_t mb = GeometryToMB(*disk, 0);
      diskNum_[count_] = static_cast<int16_t>(n);
      diskMB_[count_] = mb;
      diskInitialized_[count_] = initialized;
      ++count_;
    } catch (...) {
      // A disk that cannot be read is not offered; it hides no other.
    }
  }
  return count_ > 0;
}

void frmRawDisk::Form_Load() {
  // Every button is hidden first, so only the first count_ can be seen or clicked.
  for (int i = 0; i < kMaxDisks; ++i) {
    optRawDisk(i).SetEnabled(false);
    optRawDisk(i).SetVisible(false);
  }
  for (int i = 0; i < count_; ++i) {
    optRawDisk(i).SetEnabled(true);
    optRawDisk(i).SetVisible(true);
    optRawDisk(i).SetCaption("Disk number " + std::to_string(diskNum_[i]) + " (Capacity = " +
                             std::to_string(diskMB_[i]) + " MB)");
  }
  if (count_ > 0) optRawDisk(0).SetValue(true);  // its Click copies entry 0
}

void frmRawDisk::optRawDisk_Click(int index) {
  // Clicks on buttons beyond the kept disks change nothing.
  if (index < 0 || index >= count_) return;
  mSelection = diskNum_[index];
  mSelectedCapacity = diskMB_[index];
  mSelectedDiskIsInitialized = diskInitialized_[index];
}

void frmRawDisk::cmdRawDiskOK_Click() { Unload(); }

void cmdSelectRawDisk_Click(IRawDiskTarget &wizard, const LocatorFactory &newLocator) {
  const bool cloning = wizard.IsCloningTask();
  frmRawDisk chooser(newLocator);
  // Outside cloning, only initialized disks are offered.
  if (!chooser.Init(!cloning)) {
    forms::MsgBox("Sorry, no eligible disk device was found. Select a virtual disk instead.",
                  forms::vbCritical);
    return;
  }
  chooser.Show(forms::vbModal);
  // The flag belongs to the last button clicked; Form_Load's preselection means one is always set.
  if (cloning && chooser.mSelectedDiskIsInitialized) {
    const int reply = forms::MsgBox(
        "The selected disk appears to be already initialized or formatted.\n"
        "Its contents will be overwritten. Do you want to continue?",
        forms::vbOKCancel);
    // Cancel leaves the wizard's target as it was.
    if (reply == forms::vbCancel) return;
  }
  int64_t mb = chooser.mSelectedCapacity;
  wizard.SetRawDiskMB(mb);
  wizard.ShowSelectedRawDisk(chooser.mSelection, mb);
}

}  // namespace kiv
