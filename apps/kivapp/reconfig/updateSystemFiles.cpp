#include "apps/kivapp/reconfig/updateSystemFiles.h"

#include <fcntl.h>
#include <hivex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "apps/kivapp/reconfig/bootIni.h"
#include "apps/kivapp/reconfig/keyLists.h"
#include "apps/kivapp/reconfig/ruleFile.h"
#include "platform/engine/core/guestPath.h"
#include "platform/engine/core/uniqueFd.h"
#include "os/atomicfile.h"
#include "os/registry.h"

namespace kiv {

namespace {

constexpr const char *kOptionName = "System Reconfiguration";

// Set by a test before the run it watches starts, read by that run only:
// no lock needed.
std::function<bool(const char *)> &SwapFaultHook() {
  static std::function<bool(const char *)> hook;
  return hook;
}

bool SwapFault(const char *step) {
  if (SwapFaultHook() && SwapFaultHook()(step)) {
    errno = EIO;
    return true;
  }
  return false;
}

// A failure of putting the hive in place, with why.
struct SwapError {
  std::string description;
};

[[noreturn]] void SwapThrow(const std::string &what) { throw SwapError{what + ": " + strerror(errno)}; }

bool SysReadAll(int fd, std::string *out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool SysWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new file name in the guest folder dirFd, written and flushed; never
// through a link (O_EXCL refuses an existing name, links included).
void SwapWriteNew(int dirFd, const std::string &name, std::string_view data, const char *step) {
  engine::CoreFd fd(openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) SwapThrow("cannot create " + name);
  if (SwapFault(step) || !SysWriteAll(fd.get(), data) || fsync(fd.get()) != 0) {
    const int err = errno;
    unlinkat(dirFd, name.c_str(), 0);
    errno = err;
    SwapThrow("cannot write " + name);
  }
}

// The backup of the guest's hive as it was before any run: written only
// when there is none, so a second run keeps the first original.
void SwapKeepBackup(int configFd, const std::string &hiveName, const std::string &original, RunLog *log) {
  const std::string name = hiveName + ".kiv";
  struct stat st {};
  if (fstatat(configFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = EEXIST;
      SwapThrow(name + " is not a file");
    }
    LogLine(log, "Keeping the existing backup " + name);
    return;
  }
  if (errno != ENOENT) SwapThrow("cannot examine " + name);
  SwapWriteNew(configFd, name, original, "kiv-write");
  engine::CoreFd check(openat(configFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string back;
  if (check.get() < 0 || SwapFault("kiv-check") || !SysReadAll(check.get(), &back) || back != original) {
    const int err = errno != 0 ? errno : EIO;
    unlinkat(configFd, name.c_str(), 0);
    errno = err;
    SwapThrow("the backup " + name + " does not read back as written");
  }
}

// The new hive takes the old one's name in one rename once it is complete
// on disk: a crash leaves either hive whole.
void SwapReplaceHive(int configFd, const std::string &hiveName, std::string_view data) {
  const std::string tmp = hiveName + ".kiv-new";
  unlinkat(configFd, tmp.c_str(), 0);  // what an interrupted run left
  SwapWriteNew(configFd, tmp, data, "hive-write");
  if (SwapFault("hive-rename") || renameat(configFd, tmp.c_str(), configFd, hiveName.c_str()) != 0) {
    const int err = errno;
    unlinkat(configFd, tmp.c_str(), 0);
    errno = err;
    SwapThrow("cannot rename " + tmp + " to " + hiveName);
  }
  fsync(configFd);
}

std::string ControlSetName(long n) {
  char buf[32];  // room for any long
  snprintf(buf, sizeof buf, "ControlSet%03ld", n);
  return buf;
}

// One reconfiguration run, in its steps. A step that fails sets the
// failure's text and gives false; Fail() then lets go of what the run
// holds (the loaded hive, the guest volume) and tells the operator.
class ReconfigRun {
 public:
  ReconfigRun(WizardState &s, const SysupOptions &options, WaitWindow *wait, engine::IKse2Locator &kseloc,
              long diskNum, long partPos, const std::string &sysDir)
      : s_(s), options_(options), wait_(wait), kseloc_(kseloc), diskNum_(diskNum), partPos_(partPos),
        sysDir_(sysDir) {}

  // The run's log, opened before anything is changed so that every step
  // can be followed afterwards.
  bool OpenLog() {
    log_ = RunLog::Open(ReconfigLogName(s_.sessionDir, s_.osName), true);
    if (!log_) return Failure(" failed: unable to initiate logging.");
    LogLine(log_.get(), "Product version info : " + kseloc_.GetVersionString());
    return true;
  }

  // The guest's volume mounted and its system folder found. The folder is
  // one name below the volume, looked up there without following links, so
  // a link in the guest cannot send the run to a folder of the host.
  bool MountGuestFolder() {
    if (partPos_ < 0 || static_cast<size_t>(partPos_) >= s_.tgtVolumes.size() || !s_.tgtVolumes[partPos_])
      throw engine::EngineError(engine::kEngineErrInvalidArgument, "UpdateSystemFiles", "no volume at this position");
    volume_ = s_.tgtVolumes[partPos_];
    volume_->AddMountPoint(VolumeMountPath(s_.mountRoot, diskNum_, partPos_, "/"));
    mountFolder_ = volume_->MountPoint();
    if (mountFolder_.empty() || mountFolder_.back() != '/') mountFolder_ += '/';
    guestRoot_ = mountFolder_ + sysDir_;
    struct stat st {};
    std::string resolved;
    if (!IsSingleFolderName(sysDir_) || !engine::Core_ResolveGuestPath(mountFolder_, sysDir_, &resolved) ||
        lstat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Failure(" failed: this system directory does not exist: \r\n" + guestRoot_);
    }
    guestRoot_ = resolved;
    return true;
  }

  // The registry keys to restore: the disk drivers' (and the display
  // driver's when chosen) for the guest's version and HAL, completed from
  // the rule file against the guest's own registry.
  bool CompileKeyList() {
    const bool acpi = IsAcpiHal(s_.halKind);
    ScsiKeyList(s_.osVersion, acpi, keys_);
    if (options_.installSvga) SvgaKeyList(s_.osVersion, acpi, keys_);
    if (!ReconfigureRegistry(s_.osVersion, s_.spLevel, "", kOptionName, s_.productName, guestRoot_, s_.regDataPath,
                             keys_)) {
      return Failure(" failed: error compiling list of registry updates.");
    }
    return true;
  }

  // The list in the log; from here on the guest is changed, so the run can
  // no longer be cancelled.
  void StartRegistryUpdate() {
    LogLine(log_.get(), "");
    LogLine(log_.get(), "------------ Registry reconfiguration ----------");
    LogLine(log_.get(), KeyListText(keys_));
    if (wait_ != nullptr) {
      wait_->SetCancelEnabled(false);
      wait_->SetWindowCaption(std::string("Kiv ") + kOptionName + " in progress");
      wait_->SetDescription("Updating registry ...");
    }
    DoEvents();
  }

  // The guest's SYSTEM hive and its config folder, both opened below the
  // volume only and held open until the new hive is in place.
  bool OpenHive() {
    const std::string configPath = sysDir_ + "/system32/config";
    std::string hivePath;
    hiveFd_.Reset(engine::Core_OpenGuestPath(mountFolder_, configPath + "/system", O_RDONLY | O_NONBLOCK));
    // Without O_DIRECTORY: the resolver reads that bit as part of O_TMPFILE.
    configFd_.Reset(engine::Core_OpenGuestPath(mountFolder_, configPath, O_RDONLY));
    struct stat hiveStat {}, configStat {};
    if (hiveFd_.get() < 0 || configFd_.get() < 0 || fstat(hiveFd_.get(), &hiveStat) != 0 ||
        !S_ISREG(hiveStat.st_mode) || fstat(configFd_.get(), &configStat) != 0 || !S_ISDIR(configStat.st_mode) ||
        !engine::Core_ResolveGuestPath(mountFolder_, configPath + "/system", &hivePath)) {
      return Failure(" failed: unable to locate system hive.");
    }
    hiveName_ = hivePath.substr(hivePath.find_last_of('/') + 1);
    return true;
  }

  // The mount service, which loads hives into the registry.
  bool ConnectService() {
    try {
      service_ = ConnectMountService(*NewKelvoyLocator());
    } catch (const std::exception &) {
      return Failure(" failed: cannot connect to kelvoy service.");
    }
    s_.logsWritten = true;
    return true;
  }

  // Two copies of the hive in the run folder: "system.before" as it was,
  // "system.after" loaded to take the changes. The guest's own file is not
  // touched until the changed copy is complete.
  bool LoadHiveCopy() {
    after_ = s_.sessionDir + "/system.after";
    const std::string before = s_.sessionDir + "/system.before";
    if (!SysReadAll(hiveFd_.get(), &original_) || !plat::WriteFileAtomically(before.c_str(), original_, 0600) ||
        !plat::WriteFileAtomically(after_.c_str(), original_, 0600)) {
      return Failure(" failed: unable to make a copy of system hive.");
    }
    hiveFd_.Reset(-1);
    try {
      service_->LoadHive(kHiveKey, after_);
    } catch (const std::exception &e) {
      return Failure(" failed: cannot load system hive.\r\n(" + ErrorDescription(e) + ")");
    }
    hiveLoaded_ = true;
    return true;
  }

  // The control set the guest boots with. It must be there, or the keys
  // would be restored into a control set that nothing boots.
  bool FindControlSet() {
    uint32_t current = 1;
    if (!plat::RegGetDword(plat::RegRoot::LocalMachine, std::string(kHiveKey) + "\\Select", "Current", &current))
      current = 1;
    controlSet_ = std::string(kHiveKey) + "\\" + ControlSetName(current);
    std::vector<std::string> unused;
    if (current < 1 || current > 999 || !plat::RegEnumSubKeys(plat::RegRoot::LocalMachine, controlSet_, &unused)) {
      return Failure(" failed: cannot restore key:\r\n" + controlSet_ + "\r\n(the current control set " +
                     std::to_string(current) + " is not in the hive)");
    }
    return true;
  }

  // Each key of the list restored below the control set from its key file
  // in the installation folder, once and in order: later keys may build on
  // earlier ones.
  bool RestoreKeys() {
    for (const KeyItem &item : keys_) {
      const std::string keyFile = s_.installPath + item.name;
      const std::string keyPath = controlSet_ + "\\" + item.subkey;
      std::string hostFile;
      if (!IsSafeKeyFileName(item.name) || !engine::Core_ResolveGuestPath(s_.installPath, item.name, &hostFile)) {
        return Failure(" failed: cannot find file:\r\n" + keyFile);
      }
      try {
        if (!IsSafeSubkey(item.subkey))
          throw engine::EngineError(engine::kEngineErrInvalidArgument, "UpdateSystemFiles",
                                    "not a key below the control set");
        service_->RestoreKey(keyPath, hostFile);
      } catch (const std::exception &e) {
        return Failure(" failed: cannot restore key:\r\n" + keyPath + "\r\n(" + ErrorDescription(e) + ")");
      }
    }
    return true;
  }

  // Drive letters. A clone whose partitions moved keeps each partition's
  // letter when asked to; otherwise the system partition keeps its own. A
  // letter that cannot be kept is logged, not fatal: the guest still boots.
  void KeepDriveLetters() {
    const long osMajor = static_cast<long>(s_.osVersion);
    if (options_.cloningTask && !s_.sysPart.isDynamic) {
      if (options_.preserveDriveLetters && s_.tgtLayout && s_.offsetsChanged)
        PreserveDriveLetters(osMajor, kHiveKey, kseloc_, *s_.tgtLayout, log_.get());
    } else if (!s_.sysPart.driveLetter.empty()) {
      std::string line = "Preserving the system partition's drive letter (" + s_.sysPart.driveLetter + ") -- ";
      try {
        kseloc_.PreserveSystemDriveLetter(osMajor, kHiveKey, s_.sysPart.driveLetter, s_.sysPart.diskSignature,
                                          s_.sysPart.startSector, s_.sysPart.sectorCount);
        LogLine(log_.get(), line + "Success!");
      } catch (const std::exception &e) {
        LogLine(log_.get(), line + "Failure: \r\n" + ErrorDescription(e));
      }
    }
  }

  // The changed hive saved and put in the guest's place, the original kept
  // as a .kiv backup. Every step is checked: on any failure the guest keeps
  // its original hive.
  bool PutNewHiveInPlace() {
    try {
      hiveLoaded_ = false;
      service_->UnloadHive(kHiveKey);
    } catch (const std::exception &e) {
      return Failure(" failed: cannot save system hive.\r\n(" + ErrorDescription(e) + ")");
    }
    try {
      std::string changed;
      engine::CoreFd afterFd(open(after_.c_str(), O_RDONLY | O_CLOEXEC));
      if (afterFd.get() < 0 || !SysReadAll(afterFd.get(), &changed)) SwapThrow("cannot read " + after_);
      hive_h *check = hivex_open(after_.c_str(), 0);
      if (check == nullptr) SwapThrow("the changed hive does not open");
      hivex_close(check);
      SwapKeepBackup(configFd_.get(), hiveName_, original_, log_.get());
      SwapReplaceHive(configFd_.get(), hiveName_, changed);
    } catch (const SwapError &e) {
      return Failure(" failed: cannot put the new system hive in place.\r\n(" + e.description + ")");
    }
    return true;
  }

  // The HAL, kernel and drivers of the guest replaced for the virtual
  // hardware; that step gives its own failure text.
  bool ReplaceSystemFiles(const std::string &peelerPath, const ReconfigureSystemFilesFn &reconfigureSystemFiles) {
    if (!reconfigureSystemFiles) return Failure(" failed: system files cannot be replaced by this installation.");
    std::string filesFailure;
    if (!reconfigureSystemFiles(options_.installSvga, guestRoot_, peelerPath, s_.installPath + "extract.exe",
                                log_.get(), filesFailure, wait_)) {
      return Failure(filesFailure);
    }
    return true;
  }

  // Done: the guest volume let go (the config folder first, or it is
  // busy), the wait window and the log closed.
  bool Finish() {
    configFd_.Reset();
    DismountVolumes(kseloc_, *volume_, true);
    if (wait_ != nullptr) wait_->Unload();
    log_->Close();
    return true;
  }

  bool Fail() {
    hiveFd_.Reset();
    configFd_.Reset();
    if (hiveLoaded_) {
      // The run has failed already and says why; an error in letting go
      // of the hive would only hide that.
      try {
        service_->UnloadHive(kHiveKey);
      } catch (const std::exception &) {
      }
    }
    if (volume_) DismountVolumes(kseloc_, *volume_, true);
    s_.logsWritten = true;
    if (wait_ != nullptr) wait_->Unload();
    if (log_) {
      LogLine(log_.get(), kOptionName + failure_);
      log_->Close();
    }
    MsgBox(kOptionName + failure_, kMbCritical);
    return false;
  }

 private:
  static constexpr const char *kHiveKey = "temp";  // where the guest's hive is loaded

  bool Failure(const std::string &text) {
    failure_ = text;
    return false;
  }

  WizardState &s_;
  const SysupOptions &options_;
  WaitWindow *wait_;
  engine::IKse2Locator &kseloc_;
  const long diskNum_;
  const long partPos_;
  const std::string &sysDir_;
  std::string failure_;
  std::unique_ptr<RunLog> log_;
  std::shared_ptr<engine::IKseVolume2> volume_;
  std::shared_ptr<mount::IKelvoy2Service> service_;
  bool hiveLoaded_ = false;
  // Held open on the mounted target: both must be closed before its volumes
  // are dismounted, or the dismount finds the volume busy.
  engine::CoreFd hiveFd_, configFd_;
  std::string mountFolder_, guestRoot_;
  KeyList keys_;
  std::string hiveName_;
  std::string original_;  // the guest's hive as it was
  std::string after_;     // the copy that takes the changes
  std::string controlSet_;
};

}  // namespace

std::function<bool(const char *step)> SetHiveSwapFaultHookForTest(std::function<bool(const char *step)> hook) {
  return std::exchange(SwapFaultHook(), std::move(hook));
}

void PreserveDriveLetters(long osMajor, const std::string &hiveKey, engine::IKse2Locator &kseloc,
                          const engine::KseLayout &layout, RunLog *log) {
  for (const engine::KsePartition &p : layout.Entries()) {
    try {
      if (p.IsEmpty()) continue;
      LogLine(log, "Attempting to preserve drive letter for partPos=" + std::to_string(p.Position()));
      kseloc.PreserveDriveLetter(osMajor, hiveKey, layout.Signature(), p.OrigStart(), p.OrigLen(), p.SectStart(),
                                 p.SectLen());
    } catch (const std::exception &e) {
      LogLine(log, "Couldn't preserve drive letter: " + ErrorDescription(e));
      return;
    }
  }
}

bool UpdateSystemFiles(WizardState &s, const SysupOptions &options, WaitWindow *wait, engine::IKse2Locator &kseloc,
                       long diskNum, long partPos, const std::string &sysDir, const std::string &peelerPath,
                       const ReconfigureSystemFilesFn &reconfigureSystemFiles) {
  ReconfigRun run(s, options, wait, kseloc, diskNum, partPos, sysDir);
  // Up to the key list nothing is changed; any error there stops the run.
  try {
    if (!run.OpenLog() || !run.MountGuestFolder() || !run.CompileKeyList()) return run.Fail();
    run.StartRegistryUpdate();
  } catch (const std::exception &) {
    return run.Fail();
  }
  if (!run.OpenHive() || !run.ConnectService() || !run.LoadHiveCopy() || !run.FindControlSet() ||
      !run.RestoreKeys()) {
    return run.Fail();
  }
  run.KeepDriveLetters();
  if (!run.PutNewHiveInPlace() || !run.ReplaceSystemFiles(peelerPath, reconfigureSystemFiles)) return run.Fail();
  return run.Finish();
}

}  // namespace kiv
