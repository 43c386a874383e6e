// The cloning run: the target disk's boot record and partition table, then
// volume by volume mount, format, copy with ferry (progress shown, Cancel
// heard) and release; at the end the copy logs' problems summed up for the
// operator and the source disk's signature given to the target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/wizard/sourceWatch.h"
#include "apps/kivapp/wizard/wizardState.h"
#include "platform/engine/engine.h"

namespace kiv {

// The wait window as the run uses it: text, Cancel and the progress bar.
class CloneWaitWindow : public WaitWindow {
 public:
  void SetProgressMin(int64_t v) override = 0;
  void SetProgressMax(int64_t v) override = 0;
  void SetProgressValue(int64_t v) override = 0;
  virtual int64_t ProgressValue() = 0;
  void SetProgressVisible(bool visible) override = 0;
};

// The wizard's choices the run follows.
struct CloneOptions {
  bool writeCleanMbr = true;   // the standard boot code, not the source's
  bool targetIsFile = true;    // a virtual-disk file, else a physical disk
  bool fastRawDisk = true;     // a physical target written without write-through
  bool skipSwapFiles = true;   // pagefile.sys and hiberfil.sys
  bool skipTempFiles = true;   // temporary Internet files
};

// Why a disk must not be cloned onto ("" when it may): the host's boot or
// system disk, or one holding a file system that the host has mounted (the
// target page's TargetIsHostDisk). A check set with SetCloneTargetCheck
// (tests) takes the place of both.
using CloneTargetCheck = std::function<std::string(const WizardState &state, engine::IKseDisk2 &disk)>;
void SetCloneTargetCheck(CloneTargetCheck check);  // empty: the built-in one
std::string CloneTargetRefusal(const WizardState &state, engine::IKseDisk2 &disk);

// ferry's command line for one volume. Folders are given with one trailing
// separator; -m watches the folder that holds the virtual-disk file.
std::string FerryCommandLine(const std::string &copyLogPath, const std::string &vmdkName,
                             const CloneOptions &options, const std::string &srcMnt,
                             const std::string &tgtMnt);

// The KB to copy: used KB + 1, less the swap files that are skipped, never
// below 1.
int64_t CopyTotalKB(int64_t usedKB, const std::string &srcMnt, bool skipSwapFiles);

// The copy rate over the last twelve 5-second intervals (one minute).
class CopyRate {
 public:
  // Adds one interval's KB; gives the rate in KB per second, at least 1.
  int64_t Add(int64_t deltaKB);

 private:
  int64_t ring_[12] = {};
  int64_t sum_ = 0;
  int fill_ = 0;
  int index_ = 0;
};

// The progress text under the description.
std::string CopyProgressText(const std::string &message, int64_t copiedKB, int64_t remainingKB, int64_t rate,
                             long elapsedSeconds, long remainingSeconds);

// Clones the source disk (state.srcDisk, state.srcVolumes) onto tgtDisk laid
// out as tgtLayout. vmdkName is the virtual-disk file, "" for a physical
// disk. Every failure has been shown and logged when it returns false.
bool CloneToDisk(WizardState &state, CloneWaitWindow *wait, engine::IKse2Locator &kseloc,
                 const std::shared_ptr<engine::IKseDisk2> &tgtDisk, const engine::KseLayout &tgtLayout,
                 const std::string &vmdkName, const CloneOptions &options);

}  // namespace kiv
