#include "apps/kivapp/wizard/tgtDisk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/disklib/diskLib.h"
#include "platform/mount/mount.h"
#include "os/physicalDrive.h"
#include "os/volume.h"
#include "os/volumeDevice.h"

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

// The long-integer rounding of the wizard's figures: halves to even.
int64_t TgtDiskRound(double value) {
  const double floor = std::floor(value);
  const double diff = value - floor;
  int64_t n = static_cast<int64_t>(floor);
  if (diff > 0.5 || (diff == 0.5 && (n % 2) != 0)) ++n;
  return n;
}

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

// The whole-disk kernel names ("sda", "loop3") of what the host has mounted.
std::set<std::string> TgtDiskMountedDisks() {
  std::set<std::string> disks;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string id, parent, majmin;
    in >> id >> parent >> majmin;
    unsigned ma = 0, mi = 0;
    if (sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2 || ma == 0) continue;
    std::string source;
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos) {
      std::istringstream rest(line.substr(dash + 3));
      std::string fsType;
      rest >> fsType >> source;
    }
    plat::VolumeDeviceFacts facts;
    if (plat::VolumeDeviceOf(makedev(ma, mi), source, &facts)) disks.insert(facts.diskName);
  }
  return disks;
}

// The kernel names of the disks that stand for the host path: the block
// device's whole disk, or the loop devices set up over an image file.
std::set<std::string> TgtDiskDevicesOf(const std::string &hostPath) {
  std::set<std::string> names;
  struct stat st{};
  if (stat(hostPath.c_str(), &st) != 0) return names;
  if (S_ISBLK(st.st_mode)) {
    plat::VolumeDeviceFacts facts;
    if (plat::VolumeDeviceOf(st.st_rdev, hostPath, &facts)) names.insert(facts.diskName);
    return names;
  }
  if (!S_ISREG(st.st_mode)) return names;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (!std::getline(backing, file) || file.empty()) continue;
    struct stat bst{};
    // The same file, whatever name it was attached by.
    if (stat(file.c_str(), &bst) == 0 && bst.st_dev == st.st_dev && bst.st_ino == st.st_ino) {
      names.insert(name);
    }
  }
  return names;
}

// Leaving forward in the reconfiguration-only task: the disk to reconfigure
// is opened and analysed.
bool TgtDiskOpenForReconfiguration(WizardView &v, bool direct) {
  WizardState &s = v.State();
  const TgtDiskControls c = v.TgtDiskPage();
  std::string diskName;
  if (!direct) {
    diskName = c.txtVmdkName.Text();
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
  if (!c.ConnectPopulatedDisk) {
    throw engine::EngineError(engine::kEngineErrFailed, "kivapp",
                              "The disk analysis is not available");
  }
  if (!c.ConnectPopulatedDisk(s, diskName, !direct, false)) return false;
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
  c.cmdNext.SetEnabled(false);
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
bool TgtDiskCreateVmdk(WizardView &v, const CloneTarget &t) {
  WizardState &s = v.State();
  const TgtDiskControls c = v.TgtDiskPage();
  const std::string path = c.txtVmdkName.Text();
  const long type = VmdkCreateFlags(c);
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
  const std::unique_ptr<WaitWindow> wait = v.ShowWait(true, "Mounting target virtual disk ...");
  DoEvents();
  std::shared_ptr<engine::IKseDisk2> disk;
  const bool mounted = KelvoyMountDisk(path, wait.get(), s.hostNotNt4, false,
                                       c.chkGrowFast.Value() == forms::vbChecked, disk);
  wait->Unload();
  if (!mounted || !disk) return TgtDiskFail(s);
  s.tgtDisk = disk;
  return true;
}

// Phase 1: the host's disk refused, and whether the layout is edited; a
// target smaller than the source asks. False when the operator cancelled.
bool TgtDiskDecideEdit(WizardView &v, CloneTarget &t) {
  WizardState &s = v.State();
  const TgtDiskControls c = v.TgtDiskPage();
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
  t.edit = c.chkEditPartitions.Value() == forms::vbChecked;
  if (!t.direct) t.sizeMB = TgtDiskCapacity(c.txtSizeInMB.Text());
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
bool TgtDiskOpenTarget(WizardView &v, CloneTarget &t) {
  WizardState &s = v.State();
  if (t.direct) {
    s.tgtDisk = NewLocator()->GetDisk(s.rawDiskNum);
    return true;
  }
  const std::string path = v.TgtDiskPage().txtVmdkName.Text();
  DeleteTargetVmdk(s);
  // Measured before the file exists, so that it does not count against
  // itself.
  if (!TargetFreeMB(path, t.freeMB, t.drive)) {
    throw engine::EngineError(engine::kEngineErrFailed, "kivapp",
                              "The free space of the drive of " + path + " cannot be read");
  }
  return TgtDiskCreateVmdk(v, t);
}

// Phase 3: the layout, the source's converted and fitted to the target's
// geometry (through the editor when asked), and checked against the
// source's volumes.
bool TgtDiskFitLayout(WizardView &v, CloneTarget &t) {
  WizardState &s = v.State();
  const TgtDiskControls c = v.TgtDiskPage();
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
    if (!c.EditLayout) {
      throw engine::EngineError(engine::kEngineErrFailed, "kivapp", "The partition editor is not available");
    }
    if (!c.EditLayout(s.srcVolumes, oldLayout, *newLayout)) return false;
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
      if (s.osVersion != 0 && !v.ReconfigureChosen()) {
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
bool TgtDiskCheckRoom(WizardView &v, const CloneTarget &t) {
  if (t.direct) return true;
  WizardState &s = v.State();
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
  if (VmdkTypeIsFlat(VmdkCreateFlags(v.TgtDiskPage()))) required = std::max<int64_t>(required, t.sizeMB);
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
bool TgtDiskPrepareClone(WizardView &v, bool direct) {
  CloneTarget t;
  t.direct = direct;
  if (!TgtDiskDecideEdit(v, t) || !TgtDiskOpenTarget(v, t)) return false;
  if (!TgtDiskFitLayout(v, t) || !TgtDiskCheckRoom(v, t)) return TgtDiskFail(v.State());
  TgtDiskKeepLayout(v.State(), t.layout);
  return true;
}

}  // namespace

long VmdkCreateFlags(int splitValue, int flatValue) {
  const bool split = splitValue == forms::vbChecked;
  const bool flat = flatValue == forms::vbChecked;
  if (split) return flat ? 4 : 3;
  return flat ? 2 : 1;
}

long VmdkCreateFlags(const TgtDiskControls &c) {
  return VmdkCreateFlags(c.chkVmdkSplit.Value(), c.chkVmdkFlat.Value());
}

bool VmdkTypeIsFlat(long diskType) { return diskType == 2 || diskType == 4; }

void ToTgtDisk(WizardView &v, int nDirection) {
  (void)nDirection;
  const WizardState &s = v.State();
  const TgtDiskControls w = v.TgtDiskPage();
  const bool cloning = v.CloningTask();
  if (cloning) {
    std::string recommended;
    try {
      if (s.srcDisk) recommended = std::to_string(GeometryToMB(*s.srcDisk, 1));
    } catch (const std::exception &) {
      // An unreadable source leaves the capacity to the operator.
    }
    w.txtSizeInMB.SetText(recommended);
    w.optTargetType(0).SetCaption(
        "Create a virtual disk (.vmdk) file. The disk capacity displayed is the recommended "
        "value, and can be changed");
    w.optTargetType(1).SetCaption(
        "Use a direct disk device attached to this computer. Choose this option if you are "
        "running inside a virtual machine, and the desired target virtual disk is the second or "
        "third drive.");
  } else {
    w.optTargetType(0).SetCaption("Open an existing virtual disk (.vmdk) file.");
    w.optTargetType(1).SetCaption(
        "Use a direct disk device attached to this computer. Choose this option if you are "
        "running inside a virtual machine, and the virtual disk to reconfigure is the second or "
        "third drive.");
  }
  for (forms::Control *c : std::initializer_list<forms::Control *>{
           &w.txtSizeInMB, &w.lblSizeInMB, &w.chkEditPartitions, &w.chkVmdkSplit, &w.chkVmdkFlat}) {
    c->SetVisible(cloning);
  }
  w.dlgSaveVmdk.Filter = kVmdkFilter;
  w.dlgSaveVmdk.DefaultExt = "vmdk";
  w.dlgSaveVmdk.FilterIndex = 1;
  ShowSelectedRawDisk(v, -1, 0);
}

void SetVmdkName(WizardView &v, const std::string &name) {
  const TgtDiskControls w = v.TgtDiskPage();
  w.txtVmdkName.SetText(name);
  w.cmdNext.SetEnabled(!name.empty());
}

void optTargetType_Click(WizardView &v, int index) {
  const WizardState &s = v.State();
  const TgtDiskControls w = v.TgtDiskPage();
  const bool file = index == 0;
  for (forms::Control *c : std::initializer_list<forms::Control *>{
           &w.lblTargetName, &w.txtVmdkName, &w.cmdBrowseVmdk, &w.lblSizeInMB, &w.txtSizeInMB}) {
    c->SetEnabled(file);
  }
  w.lblTargetDiskNumber.SetEnabled(!file);
  w.cmdSelectRawDisk.SetEnabled(!file);
  if (file) {
    SetVmdkName(v, w.txtVmdkName.Text());
  } else {
    ShowSelectedRawDisk(v, s.rawDiskNum, s.rawDiskMB);
  }
}

void ShowSelectedRawDisk(WizardView &v, long diskNum, int64_t capacityMB) {
  const TgtDiskControls w = v.TgtDiskPage();
  v.State().rawDiskNum = diskNum;
  if (diskNum != -1) {
    w.lblTargetDiskNumber.SetCaption("Selected disk number: " + std::to_string(diskNum) +
                                     " (Capacity = " + std::to_string(capacityMB) + " MB)");
    w.cmdNext.SetEnabled(true);
    w.cmdNext.SetFocus();
  } else {
    w.lblTargetDiskNumber.SetCaption(std::string("Selected disk number: ") + kUnselected);
    w.cmdNext.SetEnabled(false);
  }
}

void cmdBrowseVmdk_Click(WizardView &v) {
  const TgtDiskControls w = v.TgtDiskPage();
  // Cancel leaves the dialog's name, and so the path, as it was.
  w.dlgSaveVmdk.FileName = w.txtVmdkName.Text();
  if (v.CloningTask()) {
    w.dlgSaveVmdk.ShowSave();
  } else {
    w.dlgSaveVmdk.ShowOpen();
  }
  SetVmdkName(v, w.dlgSaveVmdk.FileName);
}

void cmdSelectRawDisk_Click(WizardView &v) { v.ChooseRawDisk(); }

void DeleteTargetVmdk(WizardState &s) {
  // Whatever option is selected now: a disk this run made is this run's to
  // remove, extents and all.
  if (!s.vmdkCreated) return;
  try {
    if (auto mounted = std::dynamic_pointer_cast<mount::IKelvoyMountedDisk>(s.tgtDisk)) mounted->Close();
  } catch (const std::exception &) {
    // The file is deleted all the same: dropping the disk below closes it.
  }
  s.tgtDisk.reset();
  if (!s.createdVmdkPath.empty()) {
    if (DiskLib_Init()) {
      DiskLib_Unlink(s.createdVmdkPath.c_str(), nullptr);
      DiskLib_Exit();
    }
    s.createdVmdkPath.clear();
  }
  s.vmdkCreated = false;
}

bool FromTgtDisk(WizardView &v, int nDirection) {
  if (nDirection == DIR_BACK) return true;
  WizardState &s = v.State();
  const bool direct = v.TgtDiskPage().optTargetType(1).Value();
  if (direct && s.rawDiskNum == -1) {
    MsgBox("You must select a target disk device", kMbCritical);
    return false;
  }
  try {
    if (!v.CloningTask()) return TgtDiskOpenForReconfiguration(v, direct);
    return TgtDiskPrepareClone(v, direct);
  } catch (const std::exception &e) {
    MsgBox(ExceptionText("FromTgtDisk", e), kMbCritical);
    DeleteTargetVmdk(s);
    return false;
  }
}

bool TargetIsHostDisk(long diskNum, long hostBootDisk, std::string *why) {
  auto refuse = [why](const char *reason) {
    if (why) *why = reason;
    return true;
  };
  if (diskNum < 0) return false;
  if (diskNum == hostBootDisk || diskNum == GetHostSystemDisk()) {
    return refuse("it holds the operating system of this computer");
  }
  std::string hostPath;
  const std::string name = plat::kPhysicalDrivePrefix + std::to_string(diskNum);
  if (!plat::PhysicalDriveHostPath(name.c_str(), &hostPath)) return false;
  const std::set<std::string> devices = TgtDiskDevicesOf(hostPath);
  if (devices.empty()) return false;
  const std::set<std::string> mounted = TgtDiskMountedDisks();
  for (const std::string &d : devices) {
    if (mounted.count(d) != 0) return refuse("one of its file systems is mounted on this computer");
  }
  return false;
}

bool TargetFreeMB(const std::string &path, int64_t &freeMB, std::string &drive) {
  uint64_t bytes = 0;
  if (!plat::VolumeFreeBytes(path.c_str(), &bytes)) return false;
  plat::VolumeFacts facts;
  drive = plat::VolumeFactsOf(path.c_str(), &facts) ? facts.mountPoint : std::string();
  freeMB = TgtDiskRound(static_cast<double>(bytes) / 1024.0 / 1024.0);
  return true;
}

}  // namespace kiv
