#include "apps/kivapp/wizard/srcAnalysis.h"

#include <charconv>

#include "apps/kivapp/wizard/srcComputer.h"

namespace kiv {

namespace {

constexpr const char *kUninitialized =
    "This disk appears to be uninitialized and cannot\r\n"
    "be cloned or reconfigured.";
constexpr const char *kPureDynamic =
    "The disk is a pure dynamic disk and cannot be opened.\r\n"
    "The application can only access a dynamic disk that\r\n"
    "is bootable and was converted from a basic disk.";
constexpr const char *kDynamicRefused =
    "The disk is a Windows dynamic disk.\r\n"
    "You cannot reconfigure a dynamic disk.";
constexpr const char *kNoActive =
    "The disk has no active partition, therefore,\r\n"
    "no Operating System could be detected.";
constexpr const char *kNonExistentSystem =
    "The boot.ini file in the active partition refers\r\n"
    "to a non-existent system volume. If you used a\r\n"
    "third-party disk imaging tool to clone the disk,\r\n"
    "make sure to clone the entire disk, including all\r\n"
    "of its partitions, instead of cloning a partition\r\n"
    "at a time.";
constexpr const char *kInvalidSystem =
    "The boot.ini file in the active partition refers\r\n"
    "to an invalid system volume.\r\n";
constexpr const char *kUnformattedSystem =
    "The boot.ini file in the active partition refers to\r\n"
    "an unformatted or inaccessible system volume.\r\n"
    "This may happen if the currently logged on user does\r\n"
    "not have the permissions to access the system volume,\r\n"
    "or if the source system was not shutdown properly.\r\n";

std::string DynamicQuestion() {
  return std::string("The disk appears to be a bootable Windows dynamic\r\n") +
         "disk that was previously converted from a basic disk.\r\n" + kAppTitle +
         " can detect and clone volumes that\r\n"
         "existed in the original basic disk, including the one\r\n"
         "containing the operating system. \r\n"
         "\r\n"
         "Some dynamic volumes that were created after the \r\n"
         "conversion *might* also be detected if they do not span\r\n"
         "multiple partitions and begin on known boundaries.\r\n"
         "\r\n"
         "The target disk will be a basic disk, but you can use the\r\n"
         "Disk Administrator in the migrated virtual machine to\r\n"
         "upgrade it to a dynamic disk. Do you want to continue?";
}

// The wait window of one analysis; a procedure that reported through it
// has unloaded it, so it is handed over once.
class AnalysisWait {
 public:
  explicit AnalysisWait(WaitWindow *w) : w_(w) {}
  WaitWindow *Get() const { return w_; }
  WaitWindow *Take() {
    WaitWindow *w = w_;
    w_ = nullptr;
    return w;
  }
  void SetDescription(const std::string &text) {
    if (w_) w_->SetDescription(text);
  }
  void Unload() {
    if (WaitWindow *w = Take()) w->Unload();
  }

 private:
  WaitWindow *w_;
};

// A volume mounted for the time it is read: the mount point comes off on
// every way out, an error's included.
class AnalysisMount {
 public:
  AnalysisMount(engine::IKse2Locator &locator, std::shared_ptr<engine::IKseVolume2> volume,
                bool dismountFirst)
      : locator_(locator), volume_(std::move(volume)), dismountFirst_(dismountFirst) {}
  ~AnalysisMount() {
    if (!mounted_) return;
    try {
      volume_->RemoveMountPoint(volume_->MountPoint(), true);
    } catch (const std::exception &) {
    }
  }
  AnalysisMount(const AnalysisMount &) = delete;
  AnalysisMount &operator=(const AnalysisMount &) = delete;

  std::string Mount(const std::string &folder) {
    mounted_ = true;
    volume_->AddMountPoint(folder);
    return volume_->MountPoint();
  }
  // The regular way: dismounted first where the disk asks for it.
  void Release() {
    if (!mounted_) return;
    mounted_ = false;
    DismountVolumes(locator_, *volume_, dismountFirst_);
  }

 private:
  engine::IKse2Locator &locator_;
  std::shared_ptr<engine::IKseVolume2> volume_;
  bool dismountFirst_;
  bool mounted_ = false;
};

long AnalysisLocalDiskNumber(const std::string &text) {
  long number = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number < 0) {
    throw engine::EngineError(13, "kivapp", "Type mismatch: " + text);
  }
  return number;
}

}  // namespace

std::string RemoteDiskName(const std::string &deviceName, const std::string &host,
                           const std::string &portText) {
  long port = 0;
  if (!IsValidRemoteDeviceName(deviceName) || !IsValidHostName(host) || !ParsePortNumber(portText, port)) {
    return "";
  }
  // The port as the connection used it, whatever leading zeros were typed.
  return deviceName + "@" + host + ":" + std::to_string(port);
}

bool ConnectPopulatedDisk(WizardState &s, IReconfiguration &reconfig, const std::string &diskName,
                          bool viaMountService, bool readOnly, const std::string &mountRoot,
                          const PopulatedDiskRefs &out, const OpenWaitWindow &openWait) {
  std::unique_ptr<RunLog> log;
  if (!s.sessionDir.empty()) {
    log = RunLog::Open(s.sessionDir + "/cpd.log", true);
    if (log) {
      s.logsWritten = true;
      log->WriteLine("");
      log->WriteLine("Cpd:");
    }
  }
  AnalysisWait wait(nullptr);
  try {
    wait = AnalysisWait(openWait ? openWait() : nullptr);
    wait.SetDescription("Mounting disk ...");
    auto locator = NewLocator();

    std::shared_ptr<engine::IKseDisk2> disk;
    bool isBootDisk = false;
    bool dismountFirst = false;
    if (viaMountService) {
      if (!KelvoyMountDisk(diskName, wait.Get(), s.hostNotNt4, readOnly, false, disk)) return false;
    } else {
      const long number = AnalysisLocalDiskNumber(diskName);
      isBootDisk = number == s.hostBootDisk;
      disk = locator->GetDisk(number);
      dismountFirst = !isBootDisk;
    }
    if (!disk) throw engine::EngineError(engine::kEngineErrFailed, "kivapp", "The disk could not be opened.");

    const long recPartitions = disk->RecPartitions();
    if (recPartitions <= 0) {
      ReportAndLog(wait.Take(), log.get(), kUninitialized, kMbCritical, false);
      return false;
    }

    out.sysPart.isDynamic = false;
    const long actPartition = disk->ActPartition();
    if (disk->LdmPartitions() >= 1) {
      out.sysPart.isDynamic = true;
      if (actPartition == 0) {
        ReportAndLog(wait.Take(), log.get(), kPureDynamic, kMbCritical, false);
        return false;
      }
      if (viaMountService && readOnly) {
        // The wait window stays up over the question.
        if (ReportAndLog(nullptr, log.get(), DynamicQuestion(), kMbYesNo | kMbQuestion, false) !=
            kReplyYes) {
          wait.Unload();
          return false;
        }
      } else {
        ReportAndLog(wait.Take(), log.get(), kDynamicRefused, kMbCritical, false);
        return false;
      }
    }

    std::shared_ptr<engine::IKseVolumeList> list;
    if (!DetectVolumes(wait.Get(), *locator, *disk, list)) {
      wait.Take();  // unloaded by the report
      return false;
    }

    out.volumes.assign(static_cast<size_t>(recPartitions) + 1, nullptr);
    for (long i = 1; i <= list->Count(); ++i) {
      auto volume = list->Item(i);
      const long position = volume ? volume->Position() : 0;
      if (position < 1 || position > recPartitions) {
        ReportAndLog(wait.Take(), log.get(),
                     "A volume's position is out of bounds (" + std::to_string(position) + ">" +
                         std::to_string(recPartitions) + ")",
                     kMbCritical, false);
        return false;
      }
      out.volumes[static_cast<size_t>(position)] = volume;
      SetProxyBlanket(s.hostNotNt4, volume.get());
    }
    const long actPos = VolumePositionOfPartition(out.volumes, actPartition);

    if (disk->LdmPartitions() > 0) {
      wait.SetDescription("Analyzing dynamic disk ...");
      DoEvents();
      CheckDynamicVolumes(*locator, s.systemRoot, *disk, *list, wait.Get());
    }

    if (actPartition == 0 || actPos <= 0 || !out.volumes[static_cast<size_t>(actPos)]) {
      ReportAndLog(nullptr, log.get(), kNoActive, kMbOkOnly, false);
      out.sysVolPos = 0;
      out.osVersion = 0;
    } else {
      wait.SetDescription("Detecting primary operating system ...");
      DoEvents();
      std::string sysName, errorMsg;
      long pnum = 0;
      {
        AnalysisMount active(*locator, out.volumes[static_cast<size_t>(actPos)], dismountFirst);
        const std::string activePath =
            active.Mount(VolumeMountPath(mountRoot, disk->DevNum(), actPos, "/"));
        pnum = reconfig.FindGuestSystemVolume(activePath, s.sessionDir, out.sysDir, sysName, errorMsg);
        active.Release();
      }
      out.sysVolPos = VolumePositionOfPartition(out.volumes, pnum);
      out.osVersion = 0;
      const long upper = static_cast<long>(out.volumes.size()) - 1;

      if (pnum == 0) {
        ReportAndLog(nullptr, log.get(), "Could not find the system volume on the disk: \r\n" + errorMsg,
                     kMbOkOnly, false);
      } else if (out.sysVolPos == 0) {
        ReportAndLog(nullptr, log.get(), "Could not determine the system volume's position.", kMbOkOnly,
                     false);
      } else if (pnum > upper || out.sysVolPos > upper) {
        ReportAndLog(nullptr, log.get(), kNonExistentSystem, kMbInformation, false);
        out.sysVolPos = 0;
      } else if (!out.volumes[static_cast<size_t>(out.sysVolPos)]) {
        ReportAndLog(nullptr, log.get(), kInvalidSystem, kMbInformation, false);
        out.sysVolPos = 0;
      } else {
        auto sysVolume = out.volumes[static_cast<size_t>(out.sysVolPos)];
        // A volume without a FAT or NTFS file system has nothing to mount.
        if (!IsFatOrNtfsVolume(*sysVolume)) {
          ReportAndLog(nullptr, log.get(), kUnformattedSystem, kMbInformation, false);
          out.sysVolPos = 0;
        } else {
          AnalysisMount system(*locator, sysVolume, dismountFirst);
          const std::string root =
              system.Mount(VolumeMountPath(mountRoot, disk->DevNum(), out.sysVolPos, "/"));
          if (GetGuestOSInfo(root, isBootDisk, s.kivTempDir, out.sysDir, out.osVersion, out.spLevel,
                             out.osName, out.halKind, out.guestIsMP, out.sysPart.driveLetter,
                             log.get())) {
            // The layout counts empty slots and the extended container: the
            // system partition's entry is its volume's, not boot.ini's number.
            const long index = sysVolume->Index();
            const engine::KseLayout layout = disk->Layout();
            const engine::KsePartition &entry = layout.Item(index);
            out.sysPart.diskSignature = disk->Signature();
            out.sysPart.startSector = entry.SectStart();
            out.sysPart.sectorCount = entry.SectLen();
            out.sysPart.partIndex = index;
          } else {
            out.osVersion = 0;
          }
          system.Release();
        }
      }
    }

    wait.Unload();
    DoEvents();
    out.disk = disk;
    return true;
  } catch (const std::exception &e) {
    ReportAndLog(wait.Take(), log.get(), ExceptionText("ConnectPopulatedDisk", e), kMbCritical, true);
    return false;
  }
}

bool FromSrcDisks(WizardState &s, IReconfiguration &reconfig, int nDirection, long selectedRow,
                  const std::string &host, const std::string &portText, bool mountReadOnlyChecked,
                  const OpenWaitWindow &openWait) {
  if (nDirection == DIR_BACK) return true;
  if (selectedRow < 1 || static_cast<size_t>(selectedRow) > s.srcDisks.size()) {
    MsgBox("Please select a disk", kMbInformation);
    return false;
  }
  const std::string diskName = RemoteDiskName(s.srcDisks[static_cast<size_t>(selectedRow) - 1].deviceName,
                                              host, portText);
  if (diskName.empty()) {
    MsgBox("Unable to connect. Make sure the network parameters are correct.", kMbCritical);
    return false;
  }
  const bool readOnly = mountReadOnlyChecked && s.hostNotNt4;
  const PopulatedDiskRefs refs{s.srcVolumes, s.srcDisk,  s.sysVolPos, s.sysDir,    s.osVersion,
                               s.spLevel,    s.osName,   s.halKind,   s.guestIsMP, s.sysPart};
  const bool ok = ConnectPopulatedDisk(s, reconfig, diskName, true, readOnly, s.mountRoot, refs, openWait);
  if (ok) {
    s.partIndex = s.osVersion != 0 ? s.sysPart.partIndex : 0;
    s.srcDiskName = diskName;
  }
  return ok;
}

}  // namespace kiv
