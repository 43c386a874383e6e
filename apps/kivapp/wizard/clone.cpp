#include "apps/kivapp/wizard/clone.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "apps/kivapp/wizard/copyLog.h"
#include "apps/kivapp/wizard/formatVolume.h"
#include "apps/kivapp/wizard/tgtDisk.h"
#include "lib/cred/diskName.h"
#include "lib/public/round.h"
#include "platform/engine/core/remoteComputer.h"

namespace kiv {
namespace {

CloneTargetCheck gTargetCheck;
SourceProbe gSourceProbe;

// How long the probe waits for the source computer's answer: a silent
// source holds the window that long at each interval.
constexpr int kSourceProbeTimeoutMs = 3000;

// Whole numbers as the run shows them: nearest, halves to even.

std::string CloneVersionText(double version) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.15g", version);
  return buf;
}

// The source and target volume of one position while they are mounted.
// Released on every way out of the volume's steps: a failure report first,
// then the release, as the operator expects the disks to be free once the
// box is gone.
class MountedPair {
 public:
  MountedPair(engine::IKse2Locator &locator, engine::IKseVolume2 &src, engine::IKseVolume2 &tgt, bool dismountSrc)
      : locator_(locator), src_(src), tgt_(tgt), dismountSrc_(dismountSrc) {}
  ~MountedPair() {
    try {
      Release();
    } catch (...) {
      // Leaving on an error already reported: nothing may escape a
      // destructor, and the run's close takes the mounts off in any case.
    }
  }
  MountedPair(const MountedPair &) = delete;
  MountedPair &operator=(const MountedPair &) = delete;

  void SourceMounted() { srcMounted_ = true; }
  void TargetMounted() { tgtMounted_ = true; }
  void Release() {
    if (srcMounted_) {
      srcMounted_ = false;
      DismountVolumes(locator_, src_, dismountSrc_);
    }
    if (tgtMounted_) {
      tgtMounted_ = false;
      DismountVolumes(locator_, tgt_, true);
    }
  }

 private:
  engine::IKse2Locator &locator_;
  engine::IKseVolume2 &src_;
  engine::IKseVolume2 &tgt_;
  bool dismountSrc_;
  bool srcMounted_ = false;
  bool tgtMounted_ = false;
};

// ferry's exit code when the target volume ran out of space (its own
// kExitDiskFull, the system's disk-full error).
constexpr long kFerryExitDiskFull = 112;

// The source computer's "host:port" in "<device>@host:port"; "" for a disk
// named otherwise.
std::string CloneSourceAddress(const WizardState &s, std::string *host = nullptr, long *port = nullptr) {
  DiskNameParts parts;
  uint32_t number = 0;
  if (DiskName_Split(s.srcDiskName, &parts) != DiskNameSplit::kOk || parts.host.empty() ||
      parts.hasCredentials || !DiskName_ParsePort(parts.port, &number)) {
    return "";
  }
  if (host != nullptr) *host = std::string(parts.host);
  if (port != nullptr) *port = number;
  return std::string(parts.address);
}

// Whether the source disk still answers: its computer asked (within a few
// seconds, whatever the reads of the copy are waiting for), or for a disk
// named otherwise its first sector read once more.
bool CloneSourceAnswers(WizardState &s) {
  if (!s.srcDisk) return false;
  std::string host;
  long port = 0;
  if (!CloneSourceAddress(s, &host, &port).empty()) {
    return gSourceProbe ? gSourceProbe(host, port) : engine::Core_SourceAnswers(host, port, kSourceProbeTimeoutMs);
  }
  try {
    (void)s.srcDisk->Signature();
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

// The failure of a run whose source stopped answering: which disk of which
// computer, and that the copy is incomplete.
std::string CloneSourceLostText(const WizardState &s, long pos) {
  std::string disk = "the source disk";
  DiskNameParts parts;
  if (DiskName_Split(s.srcDiskName, &parts) != DiskNameSplit::kNoAt && !parts.device.empty()) {
    disk = "disk " + std::string(parts.device) + " of the source computer at " + std::string(parts.address);
  } else if (!s.srcDiskName.empty()) {
    disk = "disk " + s.srcDiskName;
  }
  std::string text = "The source computer stopped answering: " + disk + " can no longer be read.\r\n";
  if (pos > 0) text += "Volume " + std::to_string(pos) + " was not copied completely. ";
  return text + "The cloning has failed.\r\n"
                "Make sure the source computer is running and reachable, then go back\r\n"
                "to the Source Disks page to choose its disk again.";
}

// Whether ferry ended well and its log's summary counts no file or folder
// that failed.
bool CopiedEveryFile(long exitCode, const std::string &logPath) {
  CopyLogCounters counters;
  return exitCode == 0 && ReadCopyLogSummary(logPath, counters) == CopyLogSummary::kRead &&
         counters.filesSkipped == 0 && counters.dirsSkipped == 0;
}

std::string CloneFolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct CloneRun {
  WizardState &s;
  CloneWaitWindow *wait;
  engine::IKse2Locator &kseloc;
  engine::IKseDisk2 &tgtDisk;
  const engine::KseLayout &tgtLayout;
  const std::string &vmdkName;
  const CloneOptions &opt;
  std::unique_ptr<RunLog> log;
  std::map<long, std::string> copyLogs;  // by position; only copied volumes
  bool sourceLost = false;               // the failure was the source's
  bool letGoOfDisks = false;             // both disks come off at the end of the run

  RunLog *Log() { return log && log->IsOpen() ? log.get() : nullptr; }
  void Fail(const std::string &text) { ReportAndLog(wait, Log(), text, kMbCritical, true); }
  // A source that does not answer has its disk let go before anything
  // waits on what the disk serves: its helper ends, and with it every read
  // still waiting on the source (ntfs-3g's, and through it ferry's, which
  // no signal ends while it waits); the run lets go of both disks at its
  // end.
  void LetGoOfSource() {
    if (wait) wait->SetDescription(kReleasingDisksText);
    letGoOfDisks = true;
    ReleaseRunDisk(s.srcDisk, s.srcVolumes);
  }
  // ferry killed and waited for, within a bound.
  void StopCopy(engine::IKseProcess2 &process) { KillAndAwait(kseloc, process, Log(), "ferry"); }
  // The volumes of a step that stops, under the wait window's word; a
  // source that does not answer goes first.
  void ReleaseStep(MountedPair &pair, bool sourceGone) {
    if (wait) wait->SetDescription(kReleasingDisksText);
    DoEvents();
    if (sourceGone) LetGoOfSource();
    try {
      pair.Release();
    } catch (const std::exception &) {
      // The failure reported next is the run's; a mount that will not come
      // off goes with its disk.
    }
  }
  // Reports a lost source once, the step's volumes (if any) released
  // first; true when the source no longer answers.
  bool FailIfSourceLost(long pos, MountedPair *pair = nullptr) {
    if (sourceLost) return true;
    if (CloneSourceAnswers(s)) return false;
    SourceLost(pos, pair);
    return true;
  }
  void SourceLost(long pos, MountedPair *pair) {
    sourceLost = true;
    letGoOfDisks = true;
    if (pair != nullptr) ReleaseStep(*pair, true);
    Fail(CloneSourceLostText(s, pos));
  }
  bool LayoutMarkedForCopy(long index) {
    return index >= 1 && index <= tgtLayout.Count() && tgtLayout.Item(index).Copy();
  }

  bool VolumeSteps(engine::IKseVolume2 &tgtVol);
  bool CopyFiles(long pos, engine::IKseVolume2 &srcVol, engine::IKseVolume2 &tgtVol, const std::string &srcMnt,
                 const std::string &tgtMnt, MountedPair &pair);
  void Summary(engine::IKseVolumeList &list);
};

bool CloneRun::VolumeSteps(engine::IKseVolume2 &tgtVol) {
  const long pos = tgtVol.Position();
  std::shared_ptr<engine::IKseVolume2> src;
  if (pos >= 0 && static_cast<size_t>(pos) < s.srcVolumes.size()) src = s.srcVolumes[static_cast<size_t>(pos)];
  if (!src) {
    // A partition the source has no volume for (one not recognised) is
    // only an error when it was meant to be copied.
    if (LayoutMarkedForCopy(tgtVol.Index())) {
      Fail("Volume mismatch b/w source and destination (" + std::to_string(pos) + ")");
      return false;
    }
    LogLine(Log(), "Skipping volume " + std::to_string(pos) + " (no source volume)");
    return true;
  }
  engine::IKseVolume2 &srcVol = *src;
  copyLogs.erase(pos);
  if (srcVol.Index() == 0) {
    LogLine(Log(), "Skipping volume " + std::to_string(pos) + " (partListIdx not set!)");
    return true;
  }
  if (!LayoutMarkedForCopy(srcVol.Index())) {
    LogLine(Log(), "Skipping volume " + std::to_string(pos) + " (copyContents not set)");
    return true;
  }
  if (!IsFatOrNtfsVolume(srcVol)) return true;

  const long srcDev = s.srcDisk->DevNum();
  const long tgtDev = tgtDisk.DevNum();
  MountedPair pair(kseloc, srcVol, tgtVol, srcDev != s.hostBootDisk);
  srcVol.AddMountPoint(VolumeMountPath(s.mountRoot, srcDev, pos, "/"));
  pair.SourceMounted();
  const std::string srcMnt = StripTrailingBackslash(srcVol.MountPoint());
  SetProxyBlanket(s.hostNotNt4, &tgtVol);
  tgtVol.AddMountPoint(VolumeMountPath(s.mountRoot, tgtDev, pos, "/"));
  pair.TargetMounted();
  const std::string tgtMnt = StripTrailingBackslash(tgtVol.MountPoint());

  const long srcNum = srcVol.PartitionNumber();
  const long tgtNum = tgtVol.PartitionNumber();
  if (tgtNum != srcNum) {
    std::string text = "Warning: the partition number of the volume at position " + std::to_string(pos) +
                       "\r\nis different in the source (" + std::to_string(srcNum) + ") and target (" +
                       std::to_string(tgtNum) + ") disks.\r\nThis is an occurrence of issue 26602 and might not be serious.\r\n";
    if (pos == s.sysVolPos) {
      text += "This volume contains the operating system,\r\ntherefore you might need to change the partition number\r\nfrom " +
              std::to_string(srcNum) + " to " + std::to_string(tgtNum) +
              " in the target boot.ini file\r\n for the virtual machine to boot correctly.";
    }
    ReportAndLog(nullptr, Log(), text, kMbInformation, false);
  }
  LogLine(Log(), "Processing vol pos=" + std::to_string(pos) + " pnum=" + std::to_string(srcNum) + " srcMnt=" + srcMnt +
                     " tgtMnt=" + tgtMnt + " fs=" + srcVol.FileSystem() + " usedKB=" + std::to_string(srcVol.UsedKB()) +
                     " totalKB=" + std::to_string(srcVol.TotalKB()));

  FormatStep step;
  step.wait = wait;
  step.locator = &kseloc;
  step.log = Log();
  step.srcVol = &srcVol;
  step.srcMnt = srcMnt;
  step.tgtMnt = tgtMnt;
  step.pos = pos;
  step.systemRoot = s.systemRoot;
  if (!FormatTargetVolume(step)) {
    pair.Release();
    return false;
  }
  return CopyFiles(pos, srcVol, tgtVol, srcMnt, tgtMnt, pair);
}

bool CloneRun::CopyFiles(long pos, engine::IKseVolume2 &srcVol, engine::IKseVolume2 &tgtVol, const std::string &srcMnt,
                         const std::string &tgtMnt, MountedPair &pair) {
  const std::string logPath = CopyLogName(srcVol, s.tempRoot);
  copyLogs[pos] = logPath;
  LogLine(Log(), "Log file name: " + logPath);
  int64_t totalKB = CopyTotalKB(srcVol.UsedKB(), srcMnt, opt.skipSwapFiles);
  const std::string commandLine = FerryCommandLine(logPath, opt.targetIsFile ? vmdkName : "", opt, srcMnt, tgtMnt);
  const std::string message =
      "Copying files from volume " + std::to_string(pos) + " (FileSystem=" + srcVol.FileSystem() + ")";
  if (wait) wait->SetDescription(message);
  LogLine(Log(), message);
  LogLine(Log(), "argstr is: " + commandLine);
  DoEvents();

  const int64_t initialKB = tgtVol.UsedKB();
  totalKB = std::max<int64_t>(initialKB + 1, totalKB);
  if (wait) {
    wait->SetProgressMin(0);
    wait->SetProgressMax(totalKB);
    wait->SetProgressMin(initialKB);
    wait->SetProgressValue(initialKB);
    wait->SetProgressVisible(true);
  }
  CopyRate rate;
  long intervals = 0;
  int64_t last = initialKB;
  long elapsed = 0;
  // The source computer is asked at every interval the copy stands still:
  // a copy waiting on it shows no sign of its own (its reads wait for it to
  // answer again). A copy whose bytes move is reading it, whatever a new
  // connection is told (the server may have no slot free for one).
  const std::string address = CloneSourceAddress(s);
  const int64_t limitMs = static_cast<int64_t>(SourceAnswerLimitSeconds()) * 1000;
  int64_t silentMs = 0;

  auto process = kseloc.StartProcess(s.copyToolPath, commandLine, "", 0);
  while (!process->HasExited()) {
    const int64_t previous = std::min<int64_t>(tgtVol.UsedKB(), totalKB);
    if (wait && wait->ProgressValue() < previous) wait->SetProgressValue(previous);
    long remaining = 5000;
    long waited = 0;
    // The interval ends once the reported waits reach 5000 ms; a wait that
    // reports exactly what was asked must end it, not spin on Sleep(0).
    while (remaining > 0 && !process->HasExited() && !(wait && wait->Cancelled())) {
      const long slept = std::max<long>(kseloc.Sleep(remaining), 1);
      remaining -= slept;
      waited += slept;
      DoEvents();
    }
    last = std::max(previous, std::min<int64_t>(tgtVol.UsedKB(), totalKB));
    const int64_t delta = last - previous;
    ++intervals;
    const int64_t kbPerSecond = rate.Add(delta);
    const int64_t remainingKB = totalKB - last;
    const long remainingSeconds = static_cast<long>(Round_HalfEven(static_cast<double>(remainingKB) / kbPerSecond));
    elapsed = intervals * 5;
    const bool moving = delta > 0;
    const bool silent = !address.empty() && !moving && !process->HasExited() && !CloneSourceAnswers(s);
    silentMs = silent ? silentMs + waited : 0;
    if (wait) {
      wait->SetDescription(silent ? SourceSilentText(message, address, static_cast<long>(silentMs / 1000),
                                                     static_cast<long>(limitMs / 1000))
                                  : CopyProgressText(message, last - initialKB, remainingKB, kbPerSecond, elapsed,
                                                     remainingSeconds));
    }
    if (wait && wait->Cancelled()) {
      // A source that does not answer now cannot serve Next again: its disk
      // goes first, so that ferry is not held by a read of it. ferry is gone
      // before its volumes are released.
      const bool sourceGone = silent || (!address.empty() && !CloneSourceAnswers(s));
      if (sourceGone) LetGoOfSource();
      StopCopy(*process);
      ReleaseStep(pair, sourceGone);
      Fail("File copy operation was cancelled by user");
      return false;
    }
    if (silent && silentMs >= limitMs) {
      LetGoOfSource();
      StopCopy(*process);
      SourceLost(pos, &pair);
      return false;
    }
    DoEvents();
  }
  if (wait) wait->SetProgressVisible(false);
  const long exitCode = process->ExitCode();
  // ferry ends its walk whatever single files failed: a source that went
  // away mid-copy may show only as reads that failed. Such a copy, with a
  // source that does not answer, is a lost source, asked before anything
  // else so that the run never reports it as done. A copy without a failed
  // file read all it needed: one unanswered question says nothing of it.
  if (!CopiedEveryFile(exitCode, logPath) && FailIfSourceLost(pos, &pair)) return false;
  pair.Release();

  std::error_code ec;
  struct stat st;
  if (stat(logPath.c_str(), &st) == 0) {
    std::filesystem::copy_file(logPath, s.sessionDir + "/" + FileNameOf(logPath),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) LogLine(Log(), "Could not copy " + logPath + " into the run folder: " + ec.message());
  }
  s.logsWritten = true;

  if (exitCode != 0) {
    Fail(exitCode == kFerryExitDiskFull ? "File copy failed because of insufficient disk space." : "File copy command failed.");
    return false;
  }
  const int64_t copied = last - initialKB;
  const int64_t average = elapsed > 0 ? Round_HalfEven(static_cast<double>(copied) / elapsed) : 0;
  LogLine(Log(), "Volume copy completed. MB Copied=" + std::to_string(copied / 1024) +
                     " Elapsed=" + FormatDuration(elapsed) + " Avg Throughput=" + std::to_string(average) + " KB/sec");
  LogLine(Log(), std::string(30, '-'));
  return true;
}

void CloneRun::Summary(engine::IKseVolumeList &list) {
  CopyLogCounters counters;
  std::vector<std::string> names;
  for (long i = 1; i <= list.Count(); ++i) {
    auto it = copyLogs.find(list.Item(i)->Position());
    if (it == copyLogs.end() || it->second.empty()) continue;
    if (ParseCopyLog(it->second, counters)) names.push_back(FileNameOf(it->second));
  }
  const std::string text = CopyLogWarningText(counters, names, s.tempRoot);
  if (text.empty()) return;
  MsgBox(text, kMbInformation, kCopyLogWarningTitle);
  LogLine(Log(), text);
}

}  // namespace

void SetCloneTargetCheck(CloneTargetCheck check) { gTargetCheck = std::move(check); }

void SetSourceProbe(SourceProbe probe) { gSourceProbe = std::move(probe); }

long SourceAnswerLimitSeconds() { return SettingLong("SourceAnswerLimitSeconds", 300); }

std::string SourceSilentText(const std::string &message, const std::string &address, long silentSeconds,
                             long limitSeconds) {
  return message + "\r\nThe source computer " + address + " has not answered for " + FormatDuration(silentSeconds) +
         ".\r\nThe copy goes on when it answers again; Cancel stops the run.\r\nWithout an answer the run ends in " +
         FormatDuration(std::max(0L, limitSeconds - silentSeconds)) + ".";
}

void ReleaseRunDisk(std::shared_ptr<engine::IKseDisk2> &disk, VolumeArray &volumes) {
  volumes.clear();
  try {
    if (auto mounted = std::dynamic_pointer_cast<mount::IKelvoyMountedDisk>(disk)) mounted->Close();
  } catch (const std::exception &) {
    // Dropping the last reference closes the disk as well; the run's
    // outcome is decided already.
  }
  disk.reset();
}

std::string CloneTargetRefusal(const WizardState &state, engine::IKseDisk2 &disk) {
  if (gTargetCheck) return gTargetCheck(state, disk);
  const long dev = disk.DevNum();
  if (dev >= 0 && (dev == state.hostBootDisk || dev == GetHostSystemDisk())) {
    return "The target disk is this computer's boot disk.";
  }
  // The page's own check, so that a disk whose file system the host has
  // mounted is not written whichever way the run was reached.
  std::string why;
  if (TargetIsHostDisk(dev, state.hostBootDisk, &why)) return "The target disk is in use by this computer: " + why + ".";
  return "";
}

std::string FerryCommandLine(const std::string &copyLogPath, const std::string &vmdkName,
                             const CloneOptions &options, const std::string &srcMnt, const std::string &tgtMnt) {
  std::string line = "ferry.exe -x -n 4 -l " + Quote(copyLogPath);
  if (!vmdkName.empty()) line += " -m " + Quote(CloneFolderOf(vmdkName));
  // A virtual disk file's volume is made durable by its unmount at the end
  // of the copy (the disk's helper syncs the file then): a write-through
  // copy would only sync it again at every write.
  if (options.targetIsFile || options.fastRawDisk) line += " -d";
  if (options.skipSwapFiles) line += " -j";
  if (options.skipTempFiles) line += " -t";
  line += " " + Quote(srcMnt + "/") + " " + Quote(tgtMnt + "/");
  return line;
}

int64_t CopyTotalKB(int64_t usedKB, const std::string &srcMnt, bool skipSwapFiles) {
  int64_t total = usedKB + 1;
  if (skipSwapFiles) {
    for (const char *name : {"/pagefile.sys", "/hiberfil.sys"}) {
      struct stat st;
      if (lstat((srcMnt + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        total -= Round_HalfEven(static_cast<double>(st.st_size) / 1024.0);
      }
    }
    if (total < 1) total = 1;
  }
  return total;
}

int64_t CopyRate::Add(int64_t deltaKB) {
  sum_ -= ring_[index_];
  ring_[index_] = deltaKB;
  sum_ += deltaKB;
  index_ = (index_ + 1) % 12;
  if (fill_ < 12) ++fill_;
  return std::max<int64_t>(1, Round_HalfEven(static_cast<double>(sum_) / fill_ / 5.0));
}

std::string CopyProgressText(const std::string &message, int64_t copiedKB, int64_t remainingKB, int64_t rate,
                             long elapsedSeconds, long remainingSeconds) {
  return message + "\r\nMB Copied=" + std::to_string(copiedKB / 1024) +
         " Remaining=" + std::to_string(Round_HalfEven(static_cast<double>(remainingKB) / 1024.0)) +
         " Rate=" + std::to_string(rate) + " KB/sec\r\nTime Elapsed=" + FormatDuration(elapsedSeconds) +
         " Remaining=" + FormatDuration(remainingSeconds);
}

namespace {

bool CloneToDiskSteps(CloneRun &run, WizardState &state, CloneWaitWindow *wait, engine::IKse2Locator &kseloc,
                      const std::shared_ptr<engine::IKseDisk2> &tgtDisk, const engine::KseLayout &tgtLayout,
                      const CloneOptions &options) {
  const std::string logPath = state.sessionDir + "/cloning.log";
  run.log = RunLog::Open(logPath, false);
  if (!run.log) {
    if (wait) wait->Unload();
    MsgBox("Unable to create log file: \r\n" + logPath, kMbCritical);
  }
  state.logsWritten = true;
  try {
    LogLine(run.Log(), "Product version info : " + kseloc.GetVersionString());
    LogLine(run.Log(), "Kiv Divevuvod running on Windows " + CloneVersionText(HostOSVersionQuiet()));
    LogDiskInfo("source disk", run.Log(), *state.srcDisk);
    LogOrderedPartitions("source partitions", run.Log(), state.srcVolumes);
    LogLayout("target layout", run.Log(), tgtLayout);
  } catch (const std::exception &) {
    // only the log's details are missing
  }

  // The host's own disk is never written, however it was chosen.
  std::string refusal;
  try {
    refusal = CloneTargetRefusal(state, *tgtDisk);
  } catch (const std::exception &e) {
    refusal = ErrorDescription(e);
  }
  if (!refusal.empty()) {
    run.Fail("The target disk cannot be written:\r\n" + refusal);
    return false;
  }
  auto diskStep = [&](const char *failure, auto &&act) {
    try {
      act();
      return true;
    } catch (const std::exception &e) {
      run.Fail(std::string(failure) + "\r\n" + ErrorDescription(e));
      return false;
    }
  };
  if (!diskStep("Could not initialize MBR",
                [&] { tgtDisk->InitializeMbr(options.writeCleanMbr ? -1 : state.srcDisk->DevNum()); }) ||
      !diskStep("Could not reset the disk's partition layout", [&] { tgtDisk->ResetLayout(); }) ||
      !diskStep("Unable to partition the target disk:",
                [&] { tgtDisk->ApplyLayout(tgtLayout, options.targetIsFile ? 1 : 0); })) {
    return false;
  }
  std::shared_ptr<engine::IKseVolumeList> list;
  if (!DetectVolumes(wait, kseloc, *tgtDisk, list) || !list) {
    ReportAndLog(nullptr, run.Log(), "DetectVolumes failed", kMbCritical, true);
    return false;
  }
  bool result = false;
  try {
    // Positions need not be dense: the array reaches the highest one.
    long highest = list->Count();
    for (long i = 1; i <= list->Count(); ++i) highest = std::max(highest, list->Item(i)->Position());
    state.tgtVolumes.assign(static_cast<size_t>(highest) + 1, nullptr);
    for (long i = 1; i <= list->Count(); ++i) {
      auto volume = list->Item(i);
      const long pos = volume->Position();
      if (pos >= 1) state.tgtVolumes[static_cast<size_t>(pos)] = volume;
      SetProxyBlanket(state.hostNotNt4, volume.get());
    }
    try {
      LogDiskInfo("target disk", run.Log(), *tgtDisk);
      LogLayout("target layout (actual)", run.Log(), tgtDisk->Layout());
      LogUnorderedVolumes("target volumes", run.Log(), *list);
    } catch (const std::exception &) {
      // These lines only describe the target in the log; the run reads
      // what it needs again below and reports that.
    }
    for (long i = 1; i <= list->Count(); ++i) {
      if (!run.VolumeSteps(*list->Item(i))) return false;
    }
    run.Summary(*list);
    tgtDisk->SetSignature(state.srcDisk->Signature());
    result = true;
    if (run.Log()) run.log->Close();
  } catch (const std::exception &e) {
    // The volumes of the failed step were released on the way out. A
    // source that stopped answering is said as such, not as an exception.
    if (!run.FailIfSourceLost(0)) run.Fail("An exception was raised during cloning:\r\n" + ErrorDescription(e));
  }
  return result;
}

}  // namespace

bool CloneToDisk(WizardState &state, CloneWaitWindow *wait, engine::IKse2Locator &kseloc,
                 const std::shared_ptr<engine::IKseDisk2> &tgtDisk, const engine::KseLayout &tgtLayout,
                 const std::string &vmdkName, const CloneOptions &options) {
  bool letGo = false;
  bool ok = false;
  {
    CloneRun run{state, wait, kseloc, *tgtDisk, tgtLayout, vmdkName, options, nullptr, {}};
    ok = CloneToDiskSteps(run, state, wait, kseloc, tgtDisk, tgtLayout, options);
    letGo = !ok && run.letGoOfDisks;
  }
  // Nothing more can be read from a lost source: its disk and the target's
  // come off (with their mounts and helper processes) rather than stay
  // attached to a run that cannot go on.
  if (letGo) {
    ReleaseRunDisk(state.srcDisk, state.srcVolumes);
    ReleaseRunDisk(state.tgtDisk, state.tgtVolumes);
  }
  return ok;
}

}  // namespace kiv
