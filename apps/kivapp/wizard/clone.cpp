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

namespace kiv {
namespace {

CloneTargetCheck gTargetCheck;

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

// Whether the source disk still answers: its computer asked beside the
// window's thread (within a few seconds, whatever the reads of the copy
// are waiting for), or for a disk named otherwise its first sector read
// once more.
bool CloneSourceAnswers(WizardState &s, SourceWatch &watch) {
  if (!s.srcDisk) return false;
  if (!watch.Address().empty()) return watch.SourceAnswers();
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
  std::string consequence;
  if (pos > 0) consequence = "Volume " + std::to_string(pos) + " was not copied completely. ";
  return SourceLostText(s.srcDiskName, consequence + "The cloning has failed.\r\n");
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
  SourceWatch &watch;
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
    if (CloneSourceAnswers(s, watch)) return false;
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

  // A step that reads the source, run beside the window's thread. False
  // when it was cut short: the source let go (said, the step's volumes
  // released) or Cancel (said).
  bool ReadsSource(const std::string &description, long pos, MountedPair *pair,
                   const std::function<void(WaitWindow &wait)> &work) {
    const size_t boxes = watch.BoxesShown();
    const WatchEnd end = watch.Beside(description, work);
    if (end == WatchEnd::kDone) return true;
    if (end == WatchEnd::kSourceLost) {
      SourceLost(pos, pair);
      return false;
    }
    const bool sourceGone = watch.SourceLetGo();
    letGoOfDisks = letGoOfDisks || sourceGone;
    if (pair != nullptr) {
      ReleaseStep(*pair, sourceGone);
    } else if (sourceGone) {
      LetGoOfSource();
    }
    // A step that heard Cancel and said so has said it.
    if (sourceGone || watch.BoxesShown() == boxes) Fail("The operation was cancelled by user");
    return false;
  }

  bool VolumeSteps(engine::IKseVolume2 &tgtVol);
  // The volume's steps up to the copy: both mounted, the target formatted,
  // the copy's log and size. False after the failure was reported.
  struct Prepared {
    bool ok = false;
    std::string srcMnt, tgtMnt, logPath, message;
    int64_t totalKB = 0;
  };
  void PrepareVolume(WaitWindow &stepWait, long pos, engine::IKseVolume2 &srcVol, engine::IKseVolume2 &tgtVol,
                     MountedPair &pair, Prepared &out);
  bool CopyFiles(long pos, engine::IKseVolume2 &tgtVol, const Prepared &prepared, MountedPair &pair);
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

  MountedPair pair(kseloc, srcVol, tgtVol, s.srcDisk->DevNum() != s.hostBootDisk);
  Prepared prepared;
  const std::string description = "Mounting volume " + std::to_string(pos) + " ...";
  if (!ReadsSource(description, pos, &pair,
                   [&](WaitWindow &stepWait) { PrepareVolume(stepWait, pos, srcVol, tgtVol, pair, prepared); })) {
    return false;
  }
  if (!prepared.ok) {
    pair.Release();
    return false;
  }
  return CopyFiles(pos, tgtVol, prepared, pair);
}

void CloneRun::PrepareVolume(WaitWindow &stepWait, long pos, engine::IKseVolume2 &srcVol, engine::IKseVolume2 &tgtVol,
                             MountedPair &pair, Prepared &out) {
  const long srcDev = s.srcDisk->DevNum();
  const long tgtDev = tgtDisk.DevNum();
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
  step.wait = &stepWait;
  step.locator = &kseloc;
  step.log = Log();
  step.srcVol = &srcVol;
  step.srcMnt = srcMnt;
  step.tgtMnt = tgtMnt;
  step.pos = pos;
  step.systemRoot = s.systemRoot;
  if (!FormatTargetVolume(step)) return;

  out.srcMnt = srcMnt;
  out.tgtMnt = tgtMnt;
  out.logPath = CopyLogName(srcVol, s.tempRoot);
  out.totalKB = CopyTotalKB(srcVol.UsedKB(), srcMnt, opt.skipSwapFiles);
  out.message = "Copying files from volume " + std::to_string(pos) + " (FileSystem=" + srcVol.FileSystem() + ")";
  out.ok = true;
}

bool CloneRun::CopyFiles(long pos, engine::IKseVolume2 &tgtVol, const Prepared &prepared, MountedPair &pair) {
  const std::string &logPath = prepared.logPath;
  const std::string &message = prepared.message;
  copyLogs[pos] = logPath;
  LogLine(Log(), "Log file name: " + logPath);
  const std::string commandLine =
      FerryCommandLine(logPath, opt.targetIsFile ? vmdkName : "", opt, prepared.srcMnt, prepared.tgtMnt);
  if (wait) wait->SetDescription(message);
  LogLine(Log(), message);
  LogLine(Log(), "argstr is: " + commandLine);
  DoEvents();

  const int64_t initialKB = tgtVol.UsedKB();
  const int64_t totalKB = std::max<int64_t>(initialKB + 1, prepared.totalKB);
  if (wait) {
    wait->SetProgressMin(0);
    wait->SetProgressMax(totalKB);
    wait->SetProgressMin(initialKB);
    wait->SetProgressValue(initialKB);
    wait->SetProgressVisible(true);
  }
  CopyRate rate;
  int64_t previous = initialKB;
  int64_t last = initialKB;
  long elapsed = 0;
  int64_t elapsedMs = 0;

  auto process = kseloc.StartProcess(s.copyToolPath, commandLine, "", 0);
  // The copy under the watch: every 5 s the target's growth is its
  // progress; one that stands still has the source computer asked. A copy
  // waiting on the source shows no sign of its own (its reads wait for it
  // to answer again).
  SourceWatch::Step copy;
  copy.ended = [&] { return process->HasExited(); };
  copy.wait = [&](long ms) { return kseloc.Sleep(ms); };
  copy.intervalStart = [&] {
    previous = std::min<int64_t>(tgtVol.UsedKB(), totalKB);
    if (wait && wait->ProgressValue() < previous) wait->SetProgressValue(previous);
  };
  copy.interval = [&](long waitedMs, std::string &text) {
    last = std::max(previous, std::min<int64_t>(tgtVol.UsedKB(), totalKB));
    const int64_t delta = last - previous;
    const int64_t kbPerSecond = rate.Add(delta);
    const int64_t remainingKB = totalKB - last;
    const long remainingSeconds = static_cast<long>(Round_HalfEven(static_cast<double>(remainingKB) / kbPerSecond));
    // The last interval before the limit of a silent source may be short.
    elapsedMs += waitedMs;
    elapsed = static_cast<long>(elapsedMs / 1000);
    text = CopyProgressText(message, last - initialKB, remainingKB, kbPerSecond, elapsed, remainingSeconds);
    return delta > 0;
  };
  // ferry is gone before its volumes are released.
  copy.message = [&] { return message; };
  copy.stop = [&] { StopCopy(*process); };
  // The copy's own words while the source is silent, and its way of
  // letting go: the whole disk, as ferry is a program and holds no object.
  SourceWatch copyWatch(s.srcDiskName, wait);
  copyWatch.SetLetGo([this] { LetGoOfSource(); });
  copyWatch.SetWords(kCopyGoesOn, kCopyEndsIn);
  const WatchEnd end = copyWatch.Watch(copy);
  if (end == WatchEnd::kCancelled) {
    ReleaseStep(pair, copyWatch.SourceLetGo());
    Fail("File copy operation was cancelled by user");
    return false;
  }
  if (end == WatchEnd::kSourceLost) {
    SourceLost(pos, &pair);
    return false;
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
  run.watch.SetLog(run.Log());
  // The source's details are read from its disk.
  if (!run.ReadsSource("Starting the cloning ...", 0, nullptr, [&](WaitWindow &) {
        try {
          LogLine(run.Log(), "Product version info : " + kseloc.GetVersionString());
          LogLine(run.Log(), "Kiv Divevuvod running on Windows " + CloneVersionText(HostOSVersionQuiet()));
          LogDiskInfo("source disk", run.Log(), *state.srcDisk);
          LogOrderedPartitions("source partitions", run.Log(), state.srcVolumes);
          LogLayout("target layout", run.Log(), tgtLayout);
        } catch (const std::exception &) {
          // only the log's details are missing
        }
      })) {
    return false;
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
    uint32_t signature = 0;
    if (!run.ReadsSource("Finishing the cloning ...", 0, nullptr,
                         [&](WaitWindow &) { signature = state.srcDisk->Signature(); })) {
      return false;
    }
    tgtDisk->SetSignature(signature);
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
    SourceWatch watch(state.srcDiskName, wait);
    CloneRun run{state, wait, kseloc, *tgtDisk, tgtLayout, vmdkName, options, watch, nullptr, {}};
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
