/*
 * Builds the two volume pages. Each one lists a disk's volumes in a grid on entry, through a
 * shared helper that also fills the import-method page's operating-system label. On Next, the
 * source page decides whether the reconfiguration is offered. It mounts the guest's system volume
 * inside a waited step and hands that root to the reconfiguration service. The offer, stored in
 * the wizard state, picks the following page. The target page leaves through the reconfiguration
 * service alone.
 */
#include "apps/kivapp/pages/volumePages.h"

#include "apps/kivapp/pages/importMethodPage.h"
#include "apps/kivapp/wizard/sourceWatch.h"
#include "apps/kivapp/wizard/volumePages.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

namespace {

constexpr ControlPlace kSrcPlaces[] = {
    {"lblVolumeInfo", -1, 240, 960, kPageWidth - 480, 315},
    {"gridVolumeList", -1, 240, 1320, kPageWidth - 480, 2400},
};

constexpr ControlPlace kTgtPlaces[] = {
    {"lblTgtVolumeInfo", -1, 240, 960, kPageWidth - 480, 315},
    {"gridTgtVolumeList", -1, 240, 1320, kPageWidth - 480, 2400},
};

// A volume whose disk went away cannot be listed: said, not fatal.
void ListVolumes(const WizardState &s, forms::FlexGrid &grid, forms::Label &osName,
                 void (*fill)(const WizardState &, forms::FlexGrid &, std::span<forms::Label *const>)) {
  // The fill function takes a span of labels, so the one label goes in as a one-element span over
  // this local pointer, which lives for the whole call.
  forms::Label *const label = &osName;
  try {
    fill(s, grid, std::span<forms::Label *const>(&label, 1));
  } catch (const std::exception &e) {
    // An exception from filling is shown and swallowed, so entering the page goes on with whatever
    // the grid holds.
    MsgBox(ExceptionText("FillVolumeGrid", e), kMbCritical);
  }
}

}  // namespace

std::span<const ControlPlace> SrcVolumesPage::Places() { return kSrcPlaces; }

SrcVolumesPage::SrcVolumesPage(WizardView &view, forms::Designer &designer, ImportMethodPage &importMethod)
    : WizardPage(view, designer, kPageSrcVolumes),
      lblVolumeInfo(Add<forms::Label>("lblVolumeInfo", &Frame())),
      gridVolumeList(Add<forms::FlexGrid>("gridVolumeList", &Frame())),
      importMethod_(importMethod) {
  Text().SetCaption("This screen displays the volumes found on the disk you selected.");
  lblVolumeInfo.SetCaption("Disk Volume and Operating System Information");
  gridVolumeList.SetFitColumns(true);
}

void SrcVolumesPage::OwnEnter(int) { ListVolumes(s_, gridVolumeList, importMethod_.lblOsName, ToSrcVolumes); }

bool SrcVolumesPage::OwnLeave(int nDirection) {
  if (FromSrcVolumes(s_, nDirection, HostOSVersionQuiet())) return true;
  // A refused leave keeps the page shown and takes the Next button out of the tab order.
  v_.NavButton(BTN_NEXT).SetTabStop(false);
  return false;
}

int SrcVolumesPage::Next() {
  // kStay only when an error stopped the decision; a plain "not offered" still moves on, to the
  // cloning options.
  if (!DecideReconfigOffer()) return kStay;
  return s_.reconfigOffered ? kPageImportMethod : kPageCloningOptions;
}

// Offered when the guest's version is supported, the host can do it, and
// its files can be prepared from the guest's system volume, mounted for
// the time of that check.
bool SrcVolumesPage::DecideReconfigOffer() {
  WizardState &s = s_;
  IReconfiguration &reconfig = v_.Reconfiguration();
  // Reset first, so every early exit and failure below leaves "not offered".
  s.reconfigOffered = false;
  bool failed = false;
  if (!reconfig.SupportedGuestOS(s.osVersion, s.spLevel)) {
    forms::MsgBox(
        "A supported guest operating system could not\n"
        "be found on the selected disk, therefore the\n"
        "System Reconfiguration option will not be offered.",
        forms::vbInformation);
  } else if (!reconfig.HostCanReconfigure(s.osVersion)) {
    forms::MsgBox("The System Reconfiguration option will not be offered.", forms::vbInformation);
  } else {
    // The guest's files are read from the source computer's disk: beside
    // the window's thread, watched.
    std::string failure;
    StepWait wait(v_);
    const bool ran = PageReadsSource(
        s, s.srcDiskName, wait.Opener(), "Preparing the System Reconfiguration ...",
        "The System Reconfiguration could not be prepared.\r\n", [&](WaitWindow &) {
          std::shared_ptr<engine::IKseVolume2> volume;
          std::string mountPath;
          try {
            // A source disk must be open and sysVolPos must index a non-null entry of srcVolumes;
            // otherwise the thrown error lands in the catch below and becomes the reported
            // failure.
            if (!s.srcDisk || s.sysVolPos < 0 || static_cast<size_t>(s.sysVolPos) >= s.srcVolumes.size() ||
                !s.srcVolumes[s.sysVolPos]) {
              throw engine::EngineError(0, "kivapp", "The guest system volume is not known.");
            }
            volume = s.srcVolumes[s.sysVolPos];
            // mountPath is set before mounting, so the removal below is tried even when
            // AddMountPoint throws.
            mountPath = VolumeMountPath(s.mountRoot, s.srcDisk->DevNum(), s.sysVolPos, "/");
            volume->AddMountPoint(mountPath);
            std::string guestRoot = volume->MountPoint();
            // Example: mount point "/m/v0" and sysDir "GUEST" give "/m/v0/GUEST"; a root already
            // ending in '/' gets no second one.
            if (!guestRoot.empty() && guestRoot.back() != '/') guestRoot += '/';
            guestRoot += s.sysDir;
            s.reconfigOffered = reconfig.InitReconfigureFiles(
                s.osVersion, s.spLevel, s.guestIsMP, "System Reconfiguration", s.fullVersion, guestRoot,
                s.installPath, s.kivTempDir, ReconfigLogName(s.sessionDir, s.osName), s.logsWritten);
          } catch (const std::exception &e) {
            s.reconfigOffered = false;
            failure = e.what();
          }
          // Runs after success and failure alike; a failed removal is ignored.
          if (volume && !mountPath.empty()) {
            try {
              volume->RemoveMountPoint(mountPath, true);
            } catch (const std::exception &) {
              // The decision stands; the mount service takes the mount off
              // when the disk is closed.
            }
          }
        });
    // The wait window is closed before any message box below is shown.
    wait.Close();
    // When the step did not run, no message is shown here and the offer is dropped.
    if (!ran) {
      s.reconfigOffered = false;
      failed = true;
    } else if (!failure.empty()) {
      failed = true;
      forms::MsgBox("The System Reconfiguration could not be prepared:\n" + failure, forms::vbExclamation);
    }
  }
  // With no offer, option 0 of the import method is selected in its place.
  if (!s.reconfigOffered) importMethod_.optImportMethod(0).SetValue(true);
  return !failed;
}

std::span<const ControlPlace> TgtVolumesPage::Places() { return kTgtPlaces; }

TgtVolumesPage::TgtVolumesPage(WizardView &view, forms::Designer &designer, ImportMethodPage &importMethod)
    : WizardPage(view, designer, kPageTgtVolumes),
      lblTgtVolumeInfo(Add<forms::Label>("lblTgtVolumeInfo", &Frame())),
      gridTgtVolumeList(Add<forms::FlexGrid>("gridTgtVolumeList", &Frame())),
      importMethod_(importMethod) {
  Text().SetCaption(
      "Information about the disk's volumes is displayed below. Click Next to customize the System "
      "Reconfiguration operation.");
  lblTgtVolumeInfo.SetCaption("Disk Volume and Operating System Information");
  gridTgtVolumeList.SetFitColumns(true);
}

// The page's own leave hooks are skipped; the reconfiguration service alone decides whether the
// page may be left.
bool TgtVolumesPage::Leave(int nDirection) { return v_.Reconfiguration().FromTgtVolumes(s_, nDirection); }

void TgtVolumesPage::OwnEnter(int) {
  ListVolumes(s_, gridTgtVolumeList, importMethod_.lblOsName, ToTgtVolumes);
}

}  // namespace kiv
