#include "apps/kivapp/pages/tgtDiskPage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "apps/kivapp/wizard/srcAnalysis.h"
#include "apps/kivapp/wizard/tgtDisk.h"

namespace kiv {

namespace {

constexpr const char *kVmdkFilter = "Virtual Disk (*.vmdk)|*.vmdk|All Files (*.*)|*.*";
constexpr const char *kUnselected = "(Unselected)";
constexpr const char *kHostDiskRefused =
    "The selected disk contains the operating system that hosts\r\n"
    "the Kiv Divevuvod, or a file system that this computer is using.\r\n"
    "It cannot be the target of a clone. Please select another disk.";
// The running system's own reconfiguration (its live registry saved and
// restored in place) is not done by this program.
constexpr const char *kRunningSystemRefused =
    "The selected disk contains the operating system that hosts\r\n"
    "the Kiv Divevuvod. This program does not reconfigure the\r\n"
    "system it is running on. To reconfigure that system, clone\r\n"
    "its disk first, or select another disk.";

// A capacity in whole MB: digits only. Anything else is the unexpected
// error of a text that is not a number.
long TgtDiskCapacity(const std::string &text) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw engine::EngineError(13, "kivapp", "Type mismatch: the capacity \"" + text +
                                                "\" is not a whole number of MB");
  }
  const long long mb = std::stoll(text);
  if (mb > 0x7FFFFFFFLL) throw engine::EngineError(6, "kivapp", "Overflow: the capacity is too large");
  return static_cast<long>(mb);
}

void TgtDiskInsufficientSpace(int64_t requiredMB, const std::string &drive, int64_t freeMB) {
  MsgBox("Approximately " + std::to_string(requiredMB) +
             " MB of free space is required for this operation. \r\n"
             "Drive " + drive + " has approximately " + std::to_string(freeMB) + " MB free. \r\n"
             "Please specify a different drive or create enough free space on this drive.",
         kMbCritical, "Insufficient disk space");
}

// Every failed leave from the target's creation on: the created file goes.
bool TgtDiskFail(WizardState &s) {
  DeleteTargetVmdk(s);
  return false;
}

// Leaving forward in the reconfiguration-only task: the disk to reconfigure
// is opened and analysed.
bool TgtDiskOpenForReconfiguration(TgtDiskPage &p, bool direct) {
  WizardState &s = p.State();
  std::string diskName;
  if (!direct) {
    diskName = p.txtVmdkName.Text();
    struct stat st{};
    if (diskName.empty() || stat(diskName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      MsgBox("The specified file does not exist or is invalid", kMbCritical);
      return false;
    }
  } else {
    if (s.rawDiskNum >= 0 && (s.rawDiskNum == s.hostBootDisk || s.rawDiskNum == GetHostSystemDisk())) {
      MsgBox(kRunningSystemRefused, kMbCritical);
      return false;
    }
    diskName = std::to_string(s.rawDiskNum);
  }
  if (!p.ConnectPopulatedDisk) {
    throw engine::EngineError(engine::kEngineErrFailed, "kivapp",
                              "The disk analysis is not available");
  }
  if (!p.ConnectPopulatedDisk(s, diskName, !direct, false)) return false;
  const double host = HostOSVersionQuiet();
  if (host <= 4.0 + 1e-9 || std::fabs(s.osVersion - 4.0) > 1e-9) return true;
  const int reply = MsgBox(
      "When you reconfigure a Windows NT from a system running Windows\r\n"
      "2000 or later, any NTFS volumes on the target virtual machine\r\n"
      "are upgraded to the current version of the NTFS file system.\r\n"
      "While Windows NT is able to read and write these volumes,\r\n"
      "certain utilities, including chkdsk and defrag, no longer run.\r\n"
      "\r\n"
      "If this is unacceptable, stop now and run the Kiv Divevuvod from a\r\n"
      "Windows NT helper system.  You will need to regenerate the cloned\r\n"
      "image and restart the reconfiguration process, as the NTFS volumes\r\n"
      "in the current image have already been upgraded.\r\n"
      "\r\n"
      "Do you wish to continue?",
      kMbYesNo | kMbExclamation | kMbDefaultButton2);
  if (reply == kReplyYes) return true;
  p.NextButton().SetEnabled(false);
  return false;
}

// The cloning target as leaving the page builds it up, phase by phase.
struct CloneTarget {
  bool direct = false;  // a disk of this computer, else a new file
  bool edit = false;    // the partition editor is shown
  long sizeMB = 0;      // the new file's capacity
  int64_t freeMB = 0;   // free on the new file's drive before it was made
  std::string drive;    // that drive's mount point
  std::shared_ptr<engine::KseLayout> layout;
};

// Creates the virtual disk file and mounts it as tgtDisk. False (having
// said why) when it could not; a file made here is then deleted again.
bool TgtDiskCreateVmdk(TgtDiskPage &p, const CloneTarget &t) {
  WizardState &s = p.State();
  const std::string path = p.txtVmdkName.Text();
  const long type = p.VmdkCreateFlags();
  // A file that allocates its capacity at once must find it free before it
  // is made: made first, it would fill the drive and count against itself.
  if (VmdkTypeIsFlat(type) && t.freeMB < t.sizeMB) {
    TgtDiskInsufficientSpace(t.sizeMB, t.drive, t.freeMB);
    return false;
  }
  try {
    NewLocator()->CreateVirtualDisk(path, type, "scsi", t.sizeMB);
  } catch (const std::exception &e) {
    MsgBox("Couldn't create virtual disk:\r\n" + ErrorDescription(e), kMbCritical);
    return false;
  }
  s.vmdkCreated = true;
  s.createdVmdkPath = path;
  const std::unique_ptr<WaitWindow> wait = p.View().ShowWait(true, "Mounting target virtual disk ...");
  DoEvents();
  std::shared_ptr<engine::IKseDisk2> disk;
  const bool mounted = KelvoyMountDisk(path, wait.get(), s.hostNotNt4, false,
                                       p.State().growFast, disk);
  wait->Unload();
  if (!mounted || !disk) return TgtDiskFail(s);
  s.tgtDisk = disk;
  return true;
}

// Phase 1: the host's disk refused, and whether the layout is edited; a
// target smaller than the source asks. False when the operator cancelled.
bool TgtDiskDecideEdit(TgtDiskPage &p, CloneTarget &t) {
  WizardState &s = p.State();
  if (t.direct) {
    std::string why;
    // However it was chosen, the host's own disk is never cloned over.
    if (TargetIsHostDisk(s.rawDiskNum, s.hostBootDisk, &why)) {
      MsgBox(kHostDiskRefused, kMbCritical);
      return false;
    }
  }
  if (!s.srcDisk) throw engine::EngineError(engine::kEngineErrFailed, "kivapp", "No source disk was analysed");
  const int64_t srcMB = GeometryToMB(*s.srcDisk, 0);
  t.edit = p.chkEditPartitions.Value() == forms::vbChecked;
  if (!t.direct) t.sizeMB = TgtDiskCapacity(p.txtSizeInMB.Text());
  const bool smaller = t.direct ? s.rawDiskMB < srcMB : t.sizeMB < srcMB;
  if (smaller && !t.edit) {
    const int reply = MsgBox(
        "The target disk is smaller than the source disk. \r\n"
        "Some partitions may shrink as a result.\r\n"
        "Do you want to edit the partition list?",
        kMbYesNoCancel | kMbQuestion);
    if (reply == kReplyCancel) return false;
    if (reply == kReplyYes) t.edit = true;
  }
  return true;
}

// Phase 2: the target disk itself, the chosen disk or a new file.
bool TgtDiskOpenTarget(TgtDiskPage &p, CloneTarget &t) {
  WizardState &s = p.State();
  if (t.direct) {
    s.tgtDisk = NewLocator()->GetDisk(s.rawDiskNum);
    return true;
  }
  const std::string path = p.txtVmdkName.Text();
  DeleteTargetVmdk(s);
  // Measured before the file exists, so that it does not count against
  // itself.
  if (!TargetFreeMB(path, t.freeMB, t.drive)) {
    throw engine::EngineError(engine::kEngineErrFailed, "kivapp",
                              "The free space of the drive of " + path + " cannot be read");
  }
  return TgtDiskCreateVmdk(p, t);
}

// Phase 3: the layout, the source's converted and fitted to the target's
// geometry (through the editor when asked), and checked against the
// source's volumes.
bool TgtDiskFitLayout(TgtDiskPage &p, CloneTarget &t) {
  WizardState &s = p.State();
  const engine::KseLayout oldLayout = s.srcDisk->Layout();
  auto newLayout = std::make_shared<engine::KseLayout>(s.srcDisk->Layout());
  if (s.srcDisk->LdmPartitions() > 0) ConvertDynamicPartitions(s.srcVolumes, *newLayout);
  newLayout->Reset();
  const long cylinders = s.tgtDisk->Cylinders();
  const long heads = s.tgtDisk->Heads();
  const long sectors = s.tgtDisk->SectorsPerTrack();
  if (cylinders <= 0 || heads <= 0 || sectors <= 0) {
    throw engine::EngineError(engine::kEngineErrFailed, "kivapp", "The target disk reports no geometry");
  }
  newLayout->SetTotalSectors(static_cast<uint64_t>(cylinders) * static_cast<uint64_t>(heads) *
                             static_cast<uint64_t>(sectors));
  if (t.edit) {
    if (!p.EditLayout) {
      throw engine::EngineError(engine::kEngineErrFailed, "kivapp", "The partition editor is not available");
    }
    if (!p.EditLayout(s.srcVolumes, oldLayout, *newLayout)) return false;
  }
  try {
    newLayout->SetGeometry(cylinders, heads, sectors);
  } catch (const std::exception &e) {
    MsgBox("Could not use new partition layout:\r\n" + ErrorDescription(e), kMbCritical);
    return false;
  }

  s.offsetsChanged = false;
  switch (ValidateLayout(s.srcVolumes, *newLayout)) {
    case 1:
      break;
    case 3:
      s.offsetsChanged = true;
      if (s.osVersion != 0 && !p.State().reconfigureChosen) {
        const int reply = MsgBox(
            "The starting offset of at least one partition has changed in the\r\n"
            "target disk, due to resizing or differences in geometry between\r\n"
            "the two disks. This might cause drive letters to change in the the\r\n"
            "migrated system. This can generally be fixed with Disk Administrator\r\n"
            "in the migrated system.",
            kMbOkCancel | kMbInformation);
        if (reply == kReplyCancel) return false;
      }
      break;
    case 4:
      MsgBox(
          "A limitation of the Windows 'format' utility prevents\r\n"
          "Kiv Divevuvod from cloning FAT32 volumes larger than 32 GB.\r\n"
          "Please enable the 'Let me resize disk partitions' checkbox\r\n"
          "and use the partition editor to reduce the size of your\r\n"
          "FAT32 volume(s) to a value smaller than 32000 MB.",
          kMbCritical);
      return false;
    case 0:
      // The check could not be made (it has said why): never passed.
      return false;
    default:
      MsgBox(
          "One of the partitions in the target disk is not large enough\r\n"
          "to receive the data from the corresponding source partition",
          kMbCritical);
      return false;
  }
  t.layout = newLayout;
  return true;
}

// Phase 4: room for the copy on the new file's drive.
bool TgtDiskCheckRoom(TgtDiskPage &p, const CloneTarget &t) {
  if (t.direct) return true;
  WizardState &s = p.State();
  int64_t usedMB = 0;
  for (const auto &volume : s.srcVolumes) {
    if (!volume) continue;
    const long index = volume->Index();
    if (index == 0) {
      MsgBox("Internal disk partition mapping error", kMbCritical);
      return false;
    }
    if (IsFatOrNtfsVolume(*volume) && t.layout->Item(index).Copy()) {
      usedMB = TgtDiskRound(static_cast<double>(usedMB) + static_cast<double>(volume->UsedKB()) / 1024.0);
    }
  }
  int64_t required = TgtDiskRound(static_cast<double>(usedMB) * 1.1);
  // A flat disk holds the copy inside the space it took when it was made.
  if (VmdkTypeIsFlat(p.VmdkCreateFlags())) required = std::max<int64_t>(required, t.sizeMB);
  if (t.freeMB < required) {
    TgtDiskInsufficientSpace(required, t.drive, t.freeMB);
    return false;
  }
  return true;
}

// The layout handed to the clone, with the guest's system partition as it
// will lie on the target: the entry of its volume, not boot.ini's
// partition number.
void TgtDiskKeepLayout(WizardState &s, const std::shared_ptr<engine::KseLayout> &layout) {
  uint64_t sysStart = s.sysPart.startSector, sysCount = s.sysPart.sectorCount;
  if (s.osVersion != 0) {
    long index = s.partIndex;
    if (index <= 0 && s.sysVolPos >= 0 && static_cast<size_t>(s.sysVolPos) < s.srcVolumes.size() &&
        s.srcVolumes[s.sysVolPos]) {
      index = s.srcVolumes[s.sysVolPos]->Index();
    }
    const engine::KsePartition &entry = layout->Item(index);
    sysStart = entry.SectStart();
    sysCount = entry.SectLen();
  }
  s.tgtLayout = layout;
  s.sysPart.startSector = sysStart;
  s.sysPart.sectorCount = sysCount;
}

// Leaving forward in the cloning task: the target disk and its layout.
// From the target's creation on, every refusal deletes the file made here.
bool TgtDiskPrepareClone(TgtDiskPage &p, bool direct) {
  CloneTarget t;
  t.direct = direct;
  if (!TgtDiskDecideEdit(p, t) || !TgtDiskOpenTarget(p, t)) return false;
  if (!TgtDiskFitLayout(p, t) || !TgtDiskCheckRoom(p, t)) return TgtDiskFail(p.State());
  TgtDiskKeepLayout(p.State(), t.layout);
  return true;
}

constexpr ControlPlace kPlaces[] = {
    {"fraTargetFormats", -1, 240, 1080, kPageWidth - 480, 4200},
    {"optTargetType", 0, 240, 300, kPageWidth - 960, 540},
    {"lblTargetName", -1, 600, 930, 1500, 315},
    {"txtVmdkName", -1, 2160, 900, 4800, 315},
    {"cmdBrowseVmdk", -1, 7080, 870, 1200, 375},
    {"lblSizeInMB", -1, 600, 1350, 1500, 315},
    {"txtSizeInMB", -1, 2160, 1320, 1500, 315},
    {"chkVmdkSplit", -1, 600, 1740, kPageWidth - 1440, 300},
    {"chkVmdkFlat", -1, 600, 2040, kPageWidth - 1440, 300},
    {"chkEditPartitions", -1, 600, 2340, kPageWidth - 1440, 300},
    {"optTargetType", 1, 240, 2730, kPageWidth - 960, 720},
    {"cmdSelectRawDisk", -1, 600, 3540, 1200, 375},
    {"lblTargetDiskNumber", -1, 2000, 3600, kPageWidth - 2720, 315},
};

}  // namespace

std::span<const ControlPlace> TgtDiskPage::Places() { return kPlaces; }

TgtDiskPage::TgtDiskPage(WizardView &view, forms::Designer &designer)
    : WizardPage(view, designer, kPageTgtDisk),
      fraTargetFormats(Add<forms::Frame>("fraTargetFormats", &Frame())),
      lblTargetName(Add<forms::Label>("lblTargetName", &fraTargetFormats)),
      txtVmdkName(Add<forms::TextBox>("txtVmdkName", &fraTargetFormats)),
      cmdBrowseVmdk(Add<forms::CommandButton>("cmdBrowseVmdk", &fraTargetFormats)),
      lblSizeInMB(Add<forms::Label>("lblSizeInMB", &fraTargetFormats)),
      txtSizeInMB(Add<forms::TextBox>("txtSizeInMB", &fraTargetFormats)),
      chkVmdkSplit(Add<forms::CheckBox>("chkVmdkSplit", &fraTargetFormats)),
      chkVmdkFlat(Add<forms::CheckBox>("chkVmdkFlat", &fraTargetFormats)),
      chkEditPartitions(Add<forms::CheckBox>("chkEditPartitions", &fraTargetFormats)),
      cmdSelectRawDisk(Add<forms::CommandButton>("cmdSelectRawDisk", &fraTargetFormats)),
      lblTargetDiskNumber(Add<forms::Label>("lblTargetDiskNumber", &fraTargetFormats)),
      dlgSaveVmdk(Add<forms::FileDialog>("dlgSaveVmdk", &Frame())) {
  // The direct disk is selected at the start; its controls are enabled by
  // the option's handler when the page is shown.
  Text().SetCaption(
      "Specify the target disk. It can be a Ravlen virtual disk file with .vmdk extension, or a "
      "direct disk device.");
  fraTargetFormats.SetCaption("Select a target disk");
  auto &optFile = AddTo(optTargetType, "optTargetType", 0, &fraTargetFormats);
  optFile.SetCaption("Create or open a virtual disk file.");
  lblTargetName.SetCaption("Absolute path");
  cmdBrowseVmdk.SetCaption("Browse ...");
  lblSizeInMB.SetCaption("Capacity in MB");
  chkVmdkSplit.SetCaption("Split disk into 2 GB files");
  chkVmdkFlat.SetCaption("Allocate all disk space now");
  chkEditPartitions.SetCaption("Let me resize disk partitions and select which ones to copy");
  auto &optDirect = AddTo(optTargetType, "optTargetType", 1, &fraTargetFormats);
  optDirect.SetCaption("Direct disk device");
  optDirect.SetValue(true);
  cmdSelectRawDisk.SetCaption("Select ...");
  cmdSelectRawDisk.SetEnabled(false);
  lblTargetDiskNumber.SetCaption("Selected disk number: (Unselected)");
  lblTargetDiskNumber.SetEnabled(false);
  // The partition editor is the window's; the disk to reconfigure is
  // analysed as a source disk is, into the target's variables.
  EditLayout = [this](const VolumeArray &partitionMap, const engine::KseLayout &oldList,
                      engine::KseLayout &newList) { return v_.EditLayout(partitionMap, oldList, newList); };
  ConnectPopulatedDisk = [this](WizardState &s, const std::string &diskName, bool viaMountService,
                                bool readOnly) {
    StepWait wait(v_);
    return AnalyseDiskInto(s, v_.Reconfiguration(), AnalysedDisk::Target, diskName, viaMountService, readOnly,
                           wait.Opener());
  };
  for (int i = 0; i < 2; ++i) {
    optTargetType(i).Click = [this, i] {
      s_.targetIsPhysical = i == 1;
      optTargetType_Click(i);
    };
  }
  txtVmdkName.Change = [this] { SetVmdkName(txtVmdkName.Text()); };
  cmdBrowseVmdk.Click = [this] { cmdBrowseVmdk_Click(); };
  cmdSelectRawDisk.Click = [this] { cmdSelectRawDisk_Click(); };
}

void TgtDiskPage::Enter(int nDirection) {
  EnterThroughHooks(nDirection);
  s_.finishOK = false;
}

int TgtDiskPage::Next() {
  if (!s_.cloningTask) return kPageTgtVolumes;
  return s_.reconfigureChosen ? kPageSysupOptions : kPageSummary;
}

int TgtDiskPage::Back() { return s_.cloningTask ? kPageCloningOptions : kPageIntro; }

void TgtDiskPage::Shown() { optTargetType_Click(optTargetType(0).Value() ? 0 : 1); }

void TgtDiskPage::ShowSelectedRawDisk(int16_t diskNum, int64_t &capacityMB) {
  kiv::ShowSelectedRawDisk(*this, diskNum, capacityMB);
}

long TgtDiskPage::VmdkCreateFlags() const {
  return kiv::VmdkCreateFlags(chkVmdkSplit.Value(), chkVmdkFlat.Value());
}

void TgtDiskPage::ToTgtDisk(int nDirection) {
  (void)nDirection;
  const WizardState &s = s_;
  const bool cloning = s_.cloningTask;
  if (cloning) {
    std::string recommended;
    try {
      if (s.srcDisk) recommended = std::to_string(GeometryToMB(*s.srcDisk, 1));
    } catch (const std::exception &) {
      // An unreadable source leaves the capacity to the operator.
    }
    txtSizeInMB.SetText(recommended);
    optTargetType(0).SetCaption(
        "Create a virtual disk (.vmdk) file. The disk capacity displayed is the recommended "
        "value, and can be changed");
    optTargetType(1).SetCaption(
        "Use a direct disk device attached to this computer. Choose this option if you are "
        "running inside a virtual machine, and the desired target virtual disk is the second or "
        "third drive.");
  } else {
    optTargetType(0).SetCaption("Open an existing virtual disk (.vmdk) file.");
    optTargetType(1).SetCaption(
        "Use a direct disk device attached to this computer. Choose this option if you are "
        "running inside a virtual machine, and the virtual disk to reconfigure is the second or "
        "third drive.");
  }
  for (forms::Control *c : std::initializer_list<forms::Control *>{
           &txtSizeInMB, &lblSizeInMB, &chkEditPartitions, &chkVmdkSplit, &chkVmdkFlat}) {
    c->SetVisible(cloning);
  }
  dlgSaveVmdk.Filter = kVmdkFilter;
  dlgSaveVmdk.DefaultExt = "vmdk";
  dlgSaveVmdk.FilterIndex = 1;
  kiv::ShowSelectedRawDisk(*this, -1, 0);
}

void TgtDiskPage::SetVmdkName(const std::string &name) {
  txtVmdkName.SetText(name);
  NextButton().SetEnabled(!name.empty());
}

void TgtDiskPage::optTargetType_Click(int index) {
  const WizardState &s = s_;
  const bool file = index == 0;
  for (forms::Control *c : std::initializer_list<forms::Control *>{
           &lblTargetName, &txtVmdkName, &cmdBrowseVmdk, &lblSizeInMB, &txtSizeInMB}) {
    c->SetEnabled(file);
  }
  lblTargetDiskNumber.SetEnabled(!file);
  cmdSelectRawDisk.SetEnabled(!file);
  if (file) {
    SetVmdkName(txtVmdkName.Text());
  } else {
    kiv::ShowSelectedRawDisk(*this, s.rawDiskNum, s.rawDiskMB);
  }
}

void ShowSelectedRawDisk(TgtDiskPage &p, long diskNum, int64_t capacityMB) {
  p.State().rawDiskNum = diskNum;
  if (diskNum != -1) {
    p.lblTargetDiskNumber.SetCaption("Selected disk number: " + std::to_string(diskNum) +
                                     " (Capacity = " + std::to_string(capacityMB) + " MB)");
    p.NextButton().SetEnabled(true);
    p.NextButton().SetFocus();
  } else {
    p.lblTargetDiskNumber.SetCaption(std::string("Selected disk number: ") + kUnselected);
    p.NextButton().SetEnabled(false);
  }
}

void TgtDiskPage::cmdBrowseVmdk_Click() {
  // Cancel leaves the dialog's name, and so the path, as it was.
  dlgSaveVmdk.FileName = txtVmdkName.Text();
  if (s_.cloningTask) {
    dlgSaveVmdk.ShowSave();
  } else {
    dlgSaveVmdk.ShowOpen();
  }
  SetVmdkName(dlgSaveVmdk.FileName);
}

void TgtDiskPage::cmdSelectRawDisk_Click() { v_.ChooseRawDisk(*this); }

bool TgtDiskPage::FromTgtDisk(int nDirection) {
  if (nDirection == DIR_BACK) return true;
  WizardState &s = s_;
  const bool direct = optTargetType(1).Value();
  if (direct && s.rawDiskNum == -1) {
    MsgBox("You must select a target disk device", kMbCritical);
    return false;
  }
  try {
    if (!s_.cloningTask) return TgtDiskOpenForReconfiguration(*this, direct);
    return TgtDiskPrepareClone(*this, direct);
  } catch (const std::exception &e) {
    MsgBox(ExceptionText("FromTgtDisk", e), kMbCritical);
    DeleteTargetVmdk(s);
    return false;
  }
}

}  // namespace kiv
