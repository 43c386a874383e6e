// Leaving the Summary page runs the chosen task under one wait window; the
// Finished! page tells the operator where the support file goes; the
// close-down writes the instructions and turns the run folder into the
// encrypted support file, with a hidden copy on the guest disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/kivapp/wizard/clone.h"
#include "apps/kivapp/wizard/wizardHooks.h"
#include "apps/kivapp/wizard/wizardState.h"

namespace kiv {

// What the task is, as the wizard's pages chose it.
struct SummaryTask {
  bool cloning = true;         // the cloning task (else reconfiguration only)
  bool reconfigure = false;    // the reconfiguration is part of the task
  std::string vmdkName;        // the virtual-disk file, "" for a physical disk
  CloneOptions clone;
};

// "clone", "perform System Reconfiguration" or both.
std::string SummaryActionText(const SummaryTask &task);

// Leave hook of the Summary page; true when the task succeeded or the
// direction is Back. wait is the wait window the caller made and showed.
bool FromSummary(WizardState &state, int nDirection, const SummaryTask &task, IReconfiguration &reconfig,
                 CloneWaitWindow *wait);

// Enter hook of the Finished! page: whether the instructions frame is shown
// (and its box checked), and the support label's text. selectedProduct is
// page 8's target product; after a reconfiguration an early one brings the
// SCSI-driver notice.
struct FinishPage {
  bool instructionsShown = false;
  std::string supportText;
};
FinishPage ShowFinishPage(WizardState &state, bool reconfigurationDone, int selectedProduct);

// The close-down's files.
struct SupportFilesContext {
  bool instructionsWanted = false;
  bool targetIsPhysical = false;  // page 6's disk of this computer
  int selectedProduct = -1;       // page 8's target product
  // Makes and shows a wait window; empty: none is shown.
  std::function<WaitWindow *()> openWait;
};
void WriteSupportFiles(WizardState &state, const std::shared_ptr<engine::IKseDisk2> &tgtDisk, long sysVolPos,
                       const std::string &sysDir, const SupportFilesContext &ctx);

// The end of a run: its disks let go (volumes, mounts and the helpers that
// serve them) under a wait window that says so (openWait, when there are
// disks), then the engine's scratch folder of this run, once nothing is
// mounted there any more.
void CloseRunDisks(WizardState &state, const std::function<WaitWindow *()> &openWait);

// The support file's security descriptor on an NTFS guest: SYSTEM and the
// Administrators only, nothing inherited (self-relative form).
std::vector<uint8_t> SupportFileDescriptor();

inline constexpr const char *kInstructionsFileName = "kiv_instructions.txt";
inline constexpr const char *kDisksReleasedText =
    "The disks of this conversion are no longer open.\r\n"
    "Go back to the Source Disks page and choose the source disk again.";

}  // namespace kiv
