#include "apps/kivapp/wizard/srcAnalysis.h"

#include <charconv>

#include "apps/kivapp/wizard/sourceWatch.h"
#include "apps/kivapp/wizard/srcComputer.h"
#include "lib/cred/diskName.h"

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
      // Leaving on an error the analysis reports; nothing may escape a
      // destructor.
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

// One analysis: the disk opened, its kind checked, its volumes listed and
// the guest looked for, in that order. Each phase reports its own refusal
// (to the operator and cpd.log) and gives false; a phase that finds no
// guest lets the wizard go on without one.
class DiskAnalysis {
 public:
  DiskAnalysis(WizardState &s, IReconfiguration &reconfig, const std::string &mountRoot, PopulatedDisk &out,
               RunLog *log, AnalysisWait &wait)
      : s_(s), reconfig_(reconfig), mountRoot_(mountRoot), out_(out), log_(log), wait_(wait) {}

  // The disk through the mount service, or a disk of this computer by
  // number. False when the mount service has said why it could not.
  bool Open(const std::string &diskName, bool viaMountService, bool readOnly) {
    locator_ = NewLocator();
    if (viaMountService) {
      if (!KelvoyMountDisk(diskName, wait_.Get(), s_.hostNotNt4, readOnly, false, disk_)) return false;
    } else {
      const long number = AnalysisLocalDiskNumber(diskName);
      isBootDisk_ = number == s_.hostBootDisk;
      disk_ = locator_->GetDisk(number);
      dismountFirst_ = !isBootDisk_;
    }
    if (!disk_) throw engine::EngineError(engine::kEngineErrFailed, "kivapp", "The disk could not be opened.");
    return true;
  }

  // An uninitialised disk is refused, and so is a dynamic one, except a
  // bootable one mounted read-only when the operator agrees.
  bool CheckKind(bool viaMountService, bool readOnly) {
    recPartitions_ = disk_->RecPartitions();
    if (recPartitions_ <= 0) return Refuse(kUninitialized);
    out_.sysPart.isDynamic = false;
    actPartition_ = disk_->ActPartition();
    if (disk_->LdmPartitions() < 1) return true;
    out_.sysPart.isDynamic = true;
    if (actPartition_ == 0) return Refuse(kPureDynamic);
    if (!viaMountService || !readOnly) return Refuse(kDynamicRefused);
    // The wait window stays up over the question.
    if (ReportAndLog(nullptr, log_, DynamicQuestion(), kMbYesNo | kMbQuestion, false) == kReplyYes) return true;
    wait_.Unload();
    return false;
  }

  // The volumes by position; a dynamic disk's are checked against the
  // host's view of them.
  bool ListVolumes() {
    std::shared_ptr<engine::IKseVolumeList> list;
    if (!DetectVolumes(wait_.Get(), *locator_, *disk_, list)) {
      wait_.Take();  // unloaded by the report
      return false;
    }
    out_.volumes.assign(static_cast<size_t>(recPartitions_) + 1, nullptr);
    for (long i = 1; i <= list->Count(); ++i) {
      auto volume = list->Item(i);
      const long position = volume ? volume->Position() : 0;
      if (position < 1 || position > recPartitions_) {
        return Refuse("A volume's position is out of bounds (" + std::to_string(position) + ">" +
                      std::to_string(recPartitions_) + ")");
      }
      out_.volumes[static_cast<size_t>(position)] = volume;
      SetProxyBlanket(s_.hostNotNt4, volume.get());
    }
    actPos_ = VolumePositionOfPartition(out_.volumes, actPartition_);
    if (disk_->LdmPartitions() > 0) {
      wait_.SetDescription("Analyzing dynamic disk ...");
      DoEvents();
      CheckDynamicVolumes(*locator_, s_.systemRoot, *disk_, *list, wait_.Get());
    }
    return true;
  }

  // The guest: boot.ini on the active volume names the system volume,
  // whose files give the version. Whatever is missing is said and leaves
  // the disk without a guest (osVersion 0).
  void FindGuest() {
    const long actPos = actPos_;
    if (actPartition_ == 0 || actPos <= 0 || !out_.volumes[static_cast<size_t>(actPos)]) {
      Tell(kNoActive, kMbOkOnly);
      out_.sysVolPos = 0;
      out_.osVersion = 0;
      return;
    }
    wait_.SetDescription("Detecting primary operating system ...");
    DoEvents();
    std::string sysName, errorMsg;
    long pnum = 0;
    {
      AnalysisMount active(*locator_, out_.volumes[static_cast<size_t>(actPos)], dismountFirst_);
      const std::string activePath = active.Mount(VolumeMountPath(mountRoot_, disk_->DevNum(), actPos, "/"));
      pnum = reconfig_.FindGuestSystemVolume(activePath, s_.sessionDir, out_.sysDir, sysName, errorMsg);
      active.Release();
    }
    out_.sysVolPos = VolumePositionOfPartition(out_.volumes, pnum);
    out_.osVersion = 0;
    const long upper = static_cast<long>(out_.volumes.size()) - 1;
    if (pnum == 0) {
      Tell("Could not find the system volume on the disk: \r\n" + errorMsg, kMbOkOnly);
    } else if (out_.sysVolPos == 0) {
      Tell("Could not determine the system volume's position.", kMbOkOnly);
    } else if (pnum > upper || out_.sysVolPos > upper) {
      NoSystemVolume(kNonExistentSystem);
    } else if (!out_.volumes[static_cast<size_t>(out_.sysVolPos)]) {
      NoSystemVolume(kInvalidSystem);
    } else if (!IsFatOrNtfsVolume(*out_.volumes[static_cast<size_t>(out_.sysVolPos)])) {
      // A volume without a FAT or NTFS file system has nothing to mount.
      NoSystemVolume(kUnformattedSystem);
    } else {
      ReadGuest(out_.volumes[static_cast<size_t>(out_.sysVolPos)]);
    }
  }

  // The disk handed out: the analysis succeeded.
  void Finish() {
    wait_.Unload();
    DoEvents();
    out_.disk = disk_;
  }

 private:
  // The guest's version, service pack, HAL and system drive from its
  // system volume, and the system partition's entry in the layout.
  void ReadGuest(const std::shared_ptr<engine::IKseVolume2> &sysVolume) {
    AnalysisMount system(*locator_, sysVolume, dismountFirst_);
    const std::string root = system.Mount(VolumeMountPath(mountRoot_, disk_->DevNum(), out_.sysVolPos, "/"));
    if (GetGuestOSInfo(root, isBootDisk_, s_.kivTempDir, out_.sysDir, out_.osVersion, out_.spLevel, out_.osName,
                       out_.halKind, out_.guestIsMP, out_.sysPart.driveLetter, log_)) {
      // The layout counts empty slots and the extended container: the
      // system partition's entry is its volume's, not boot.ini's number.
      const long index = sysVolume->Index();
      const engine::KseLayout layout = disk_->Layout();
      const engine::KsePartition &entry = layout.Item(index);
      out_.sysPart.diskSignature = disk_->Signature();
      out_.sysPart.startSector = entry.SectStart();
      out_.sysPart.sectorCount = entry.SectLen();
      out_.sysPart.partIndex = index;
    } else {
      out_.osVersion = 0;
    }
    system.Release();
  }

  // A refusal: said over the wait window, which the report takes away.
  bool Refuse(const std::string &text) {
    ReportAndLog(wait_.Take(), log_, text, kMbCritical, false);
    return false;
  }
  // A finding on the way that leaves the wait window up.
  void Tell(const std::string &text, int style) { ReportAndLog(nullptr, log_, text, style, false); }
  void NoSystemVolume(const char *text) {
    Tell(text, kMbInformation);
    out_.sysVolPos = 0;
  }

  WizardState &s_;
  IReconfiguration &reconfig_;
  const std::string &mountRoot_;
  PopulatedDisk &out_;
  RunLog *log_;
  AnalysisWait &wait_;
  std::shared_ptr<engine::IKse2Locator> locator_;
  std::shared_ptr<engine::IKseDisk2> disk_;
  bool isBootDisk_ = false;
  bool dismountFirst_ = false;
  long recPartitions_ = 0;
  long actPartition_ = 0;
  long actPos_ = 0;  // the active partition's volume position
};

// What the pages and the run ask of the source disk and its volumes, read
// now, beside the window's thread: a disk opened read-only keeps what it
// read, so that they never wait on the source computer for it.
void AnalysisReadSourceFacts(WizardState &s) {
  try {
    (void)s.srcDisk->Layout();
    (void)s.srcDisk->LdmPartitions();
    (void)s.srcDisk->Signature();
    (void)GeometryToMB(*s.srcDisk, 0);
    for (const auto &volume : s.srcVolumes) {
      if (!volume) continue;
      (void)volume->Label();
      if (!IsFatOrNtfsVolume(*volume)) continue;
      (void)volume->TotalKB();
      (void)volume->UsedKB();
    }
  } catch (const std::exception &) {
    // What could not be read now is read when it is asked for.
  }
}

}  // namespace

PopulatedDisk PopulatedDiskOf(const WizardState &s, AnalysedDisk which) {
  const bool source = which == AnalysedDisk::Source;
  return {source ? s.srcVolumes : s.tgtVolumes,
          source ? s.srcDisk : s.tgtDisk,
          s.sysVolPos,
          s.sysDir,
          s.osVersion,
          s.spLevel,
          s.osName,
          s.halKind,
          s.guestIsMP,
          s.sysPart};
}

void StorePopulatedDisk(WizardState &s, AnalysedDisk which, const PopulatedDisk &found) {
  const bool source = which == AnalysedDisk::Source;
  (source ? s.srcVolumes : s.tgtVolumes) = found.volumes;
  (source ? s.srcDisk : s.tgtDisk) = found.disk;
  s.sysVolPos = found.sysVolPos;
  s.sysDir = found.sysDir;
  s.osVersion = found.osVersion;
  s.spLevel = found.spLevel;
  s.osName = found.osName;
  s.halKind = found.halKind;
  s.guestIsMP = found.guestIsMP;
  s.sysPart = found.sysPart;
}

std::string RemoteDiskName(const std::string &deviceName, const std::string &host,
                           const std::string &portText) {
  long port = 0;
  if (!IsValidRemoteDeviceName(deviceName) || !IsValidHostName(host) || !ParsePortNumber(portText, port)) {
    return "";
  }
  // The port as the connection used it, whatever leading zeros were typed.
  return DiskName_Make(deviceName, host, static_cast<uint32_t>(port));
}

bool ConnectPopulatedDisk(WizardState &s, IReconfiguration &reconfig, const std::string &diskName,
                          bool viaMountService, bool readOnly, const std::string &mountRoot,
                          PopulatedDisk &found, const OpenWaitWindow &openWait) {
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
    DiskAnalysis analysis(s, reconfig, mountRoot, found, log.get(), wait);
    if (!analysis.Open(diskName, viaMountService, readOnly) || !analysis.CheckKind(viaMountService, readOnly) ||
        !analysis.ListVolumes()) {
      return false;
    }
    analysis.FindGuest();
    analysis.Finish();
    return true;
  } catch (const std::exception &e) {
    ReportAndLog(wait.Take(), log.get(), ExceptionText("ConnectPopulatedDisk", e), kMbCritical, true);
    return false;
  }
}

bool AnalyseDiskInto(WizardState &s, IReconfiguration &reconfig, AnalysedDisk which, const std::string &diskName,
                     bool viaMountService, bool readOnly, const OpenWaitWindow &openWait) {
  PopulatedDisk found = PopulatedDiskOf(s, which);
  const bool ok = ConnectPopulatedDisk(s, reconfig, diskName, viaMountService, readOnly, s.mountRoot, found, openWait);
  StorePopulatedDisk(s, which, found);
  if (ok) s.partIndex = s.osVersion != 0 ? s.sysPart.partIndex : 0;
  return ok;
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
  // The analysis reads the source computer's disk: beside the window's
  // thread, watched.
  bool ok = false;
  if (!PageReadsSource(s, diskName, openWait, "Mounting disk ...", "The disk could not be analysed.\r\n",
                       [&](WaitWindow &wait) {
                         ok = AnalyseDiskInto(s, reconfig, AnalysedDisk::Source, diskName, true, readOnly,
                                              [&wait] { return &wait; });
                         if (ok) AnalysisReadSourceFacts(s);
                       })) {
    return false;
  }
  if (ok) s.srcDiskName = diskName;
  return ok;
}

}  // namespace kiv
