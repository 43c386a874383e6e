// What the wizard's pages and steps reach of the window: the conversion's
// state, its navigation buttons, the seams the pages go through, and the
// windows they open over it. The wizard window implements it; the pages
// and steps never see the window itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/wizard/wizardHooks.h"
#include "apps/kivapp/wizard/wizardState.h"
#include "platform/forms/forms.h"

namespace kiv {

class WizardPage;
class CloneWaitWindow;

// The chooser of this computer's disks stores its choice through this.
class IRawDiskTarget {
 public:
  virtual ~IRawDiskTarget() = default;
  // The cloning task (else reconfiguration only).
  virtual bool IsCloningTask() = 0;
  virtual void SetRawDiskMB(int64_t capacityMB) = 0;
  // Stores the disk number and shows the choice.
  virtual void ShowSelectedRawDisk(int16_t diskNum, int64_t &capacityMB) = 0;
};

class WizardView {
 public:
  virtual ~WizardView() = default;
  // The conversion's state, which the view's window shows.
  virtual WizardState &State() = 0;
  // A page by its number (kPage...).
  virtual WizardPage &PageAt(int page) = 0;
  // One of the navigation buttons (BTN_...).
  virtual forms::CommandButton &NavButton(int button) = 0;
  // The seams: the page hooks and the system reconfiguration.
  virtual IPageHooks &Hooks() = 0;
  virtual IReconfiguration &Reconfiguration() = 0;
  // The window closes once the button's work has returned.
  virtual void EndProgram() = 0;
  // A wait window over the wizard, shown with its text; the caller unloads
  // it (or hands it to a step that does).
  virtual std::unique_ptr<WaitWindow> ShowWait(bool cancellable, const std::string &description) = 0;
  // The same with Cancel and a progress bar, for the summary's run.
  virtual std::unique_ptr<CloneWaitWindow> ShowRunWait() = 0;
  // The chooser of this computer's disks (page 6's Select button), modal;
  // the choice goes to target.
  virtual void ChooseRawDisk(IRawDiskTarget &target) = 0;
  // The partition editor, modal, over the source volumes, the layout as
  // read and the layout being fitted (which it may change); false when the
  // operator cancelled it.
  virtual bool EditLayout(const VolumeArray &partitionMap, const engine::KseLayout &oldList,
                          engine::KseLayout &newList) = 0;
};

}  // namespace kiv
