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
#include "platform/os/atomicfile.h"
#include "platform/os/registry.h"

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
  std::string failure;
  std::unique_ptr<RunLog> log;
  std::shared_ptr<engine::IKseVolume2> volume;
  std::shared_ptr<mount::IKelvoy2Service> service;
  const std::string hiveKey = "temp";
  bool hiveLoaded = false;
  // Held open on the mounted target: both must be closed before its volumes
  // are dismounted, or the dismount finds the volume busy.
  engine::CoreFd hiveFd, configFd;

  const auto failed = [&]() {
    hiveFd.Reset();
    configFd.Reset();
    if (hiveLoaded) {
      try {
        service->UnloadHive(hiveKey);
      } catch (const std::exception &) {
      }
    }
    if (volume) DismountVolumes(kseloc, *volume, true);
    s.logsWritten = true;
    if (wait != nullptr) wait->Unload();
    if (log) {
      LogLine(log.get(), kOptionName + failure);
      log->Close();
    }
    MsgBox(kOptionName + failure, kMbCritical);
    return false;
  };

  std::string mountFolder, guestRoot;
  KeyList keys;
  try {
    // 1-2. The log.
    log = RunLog::Open(ReconfigLogName(s.sessionDir, s.osName), true);
    if (!log) {
      failure = " failed: unable to initiate logging.";
      return failed();
    }
    LogLine(log.get(), "Product version info : " + kseloc.GetVersionString());

    // 3. The guest volume and folder. The folder is one name below the
    // volume, looked up there without following links.
    if (partPos < 0 || static_cast<size_t>(partPos) >= s.tgtVolumes.size() || !s.tgtVolumes[partPos])
      throw engine::EngineError(engine::kEngineErrInvalidArgument, "UpdateSystemFiles", "no volume at this position");
    volume = s.tgtVolumes[partPos];
    volume->AddMountPoint(VolumeMountPath(s.mountRoot, diskNum, partPos, "/"));
    mountFolder = volume->MountPoint();
    if (mountFolder.empty() || mountFolder.back() != '/') mountFolder += '/';
    guestRoot = mountFolder + sysDir;
    struct stat st {};
    std::string resolved;
    if (!IsSingleFolderName(sysDir) || !engine::Core_ResolveGuestPath(mountFolder, sysDir, &resolved) ||
        lstat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      failure = " failed: this system directory does not exist: \r\n" + guestRoot;
      return failed();
    }
    guestRoot = resolved;

    // 4-5. The key list.
    const bool acpi = IsAcpiHal(s.halKind);
    ScsiKeyList(s.osVersion, acpi, keys);
    if (options.installSvga) SvgaKeyList(s.osVersion, acpi, keys);
    if (!ReconfigureRegistry(s.osVersion, s.spLevel, "", kOptionName, s.productName, guestRoot, s.regDataPath, keys)) {
      failure = " failed: error compiling list of registry updates.";
      return failed();
    }

    // 6-7.
    LogLine(log.get(), "");
    LogLine(log.get(), "------------ Registry reconfiguration ----------");
    LogLine(log.get(), KeyListText(keys));
    // From here on the run cannot be cancelled.
    if (wait != nullptr) {
      wait->SetCancelEnabled(false);
      wait->SetWindowCaption(std::string("Kiv ") + kOptionName + " in progress");
      wait->SetDescription("Updating registry ...");
    }
    DoEvents();
  } catch (const std::exception &) {
    return failed();
  }

  // 8. The hive file and its folder, both reached below the volume only.
  const std::string configPath = sysDir + "/system32/config";
  std::string hivePath;
  hiveFd.Reset(engine::Core_OpenGuestPath(mountFolder, configPath + "/system", O_RDONLY | O_NONBLOCK));
  // Without O_DIRECTORY: the resolver reads that bit as part of O_TMPFILE.
  configFd.Reset(engine::Core_OpenGuestPath(mountFolder, configPath, O_RDONLY));
  struct stat hiveStat {}, configStat {};
  if (hiveFd.get() < 0 || configFd.get() < 0 || fstat(hiveFd.get(), &hiveStat) != 0 || !S_ISREG(hiveStat.st_mode) ||
      fstat(configFd.get(), &configStat) != 0 || !S_ISDIR(configStat.st_mode) ||
      !engine::Core_ResolveGuestPath(mountFolder, configPath + "/system", &hivePath)) {
    failure = " failed: unable to locate system hive.";
    return failed();
  }
  const std::string hiveName = hivePath.substr(hivePath.find_last_of('/') + 1);

  // 9.
  try {
    service = ConnectMountService(*NewKelvoyLocator());
  } catch (const std::exception &) {
    failure = " failed: cannot connect to kelvoy service.";
    return failed();
  }
  s.logsWritten = true;

  // 10. Copies in the run folder; the changes go to the after copy.
  const std::string before = s.sessionDir + "/system.before";
  const std::string after = s.sessionDir + "/system.after";
  std::string original;
  if (!SysReadAll(hiveFd.get(), &original) || !plat::WriteFileAtomically(before.c_str(), original, 0600) ||
      !plat::WriteFileAtomically(after.c_str(), original, 0600)) {
    failure = " failed: unable to make a copy of system hive.";
    return failed();
  }
  hiveFd.Reset(-1);
  try {
    service->LoadHive(hiveKey, after);
  } catch (const std::exception &e) {
    failure = " failed: cannot load system hive.\r\n(" + ErrorDescription(e) + ")";
    return failed();
  }
  hiveLoaded = true;

  // 11. The current control set; it must be there, or a restore would
  // make a control set that nothing boots.
  uint32_t current = 1;
  if (!plat::RegGetDword(plat::RegRoot::LocalMachine, hiveKey + "\\Select", "Current", &current)) current = 1;
  const std::string controlSet = hiveKey + "\\" + ControlSetName(current);
  std::vector<std::string> unused;
  if (current < 1 || current > 999 || !plat::RegEnumSubKeys(plat::RegRoot::LocalMachine, controlSet, &unused)) {
    failure = " failed: cannot restore key:\r\n" + controlSet + "\r\n(the current control set " +
              std::to_string(current) + " is not in the hive)";
    return failed();
  }

  // 12. Each item once, in order.
  for (const KeyItem &item : keys) {
    const std::string keyFile = s.installPath + item.name;
    const std::string keyPath = controlSet + "\\" + item.subkey;
    std::string hostFile;
    if (!IsSafeKeyFileName(item.name) || !engine::Core_ResolveGuestPath(s.installPath, item.name, &hostFile)) {
      failure = " failed: cannot find file:\r\n" + keyFile;
      return failed();
    }
    try {
      if (!IsSafeSubkey(item.subkey))
        throw engine::EngineError(engine::kEngineErrInvalidArgument, "UpdateSystemFiles", "not a key below the control set");
      service->RestoreKey(keyPath, hostFile);
    } catch (const std::exception &e) {
      failure = " failed: cannot restore key:\r\n" + keyPath + "\r\n(" + ErrorDescription(e) + ")";
      return failed();
    }
  }

  // 13. Drive letters.
  const long osMajor = static_cast<long>(s.osVersion);
  if (options.cloningTask && !s.sysPart.isDynamic) {
    if (options.preserveDriveLetters && s.tgtLayout && s.offsetsChanged)
      PreserveDriveLetters(osMajor, hiveKey, kseloc, *s.tgtLayout, log.get());
  } else if (!s.sysPart.driveLetter.empty()) {
    std::string line = "Preserving the system partition's drive letter (" + s.sysPart.driveLetter + ") -- ";
    try {
      kseloc.PreserveSystemDriveLetter(osMajor, hiveKey, s.sysPart.driveLetter, s.sysPart.diskSignature,
                                       s.sysPart.startSector, s.sysPart.sectorCount);
      LogLine(log.get(), line + "Success!");
    } catch (const std::exception &e) {
      LogLine(log.get(), line + "Failure: \r\n" + ErrorDescription(e));
    }
  }

  // 14. The new hive in place. Every step is checked: on any failure the
  // guest keeps its original hive.
  try {
    hiveLoaded = false;
    service->UnloadHive(hiveKey);
  } catch (const std::exception &e) {
    failure = " failed: cannot save system hive.\r\n(" + ErrorDescription(e) + ")";
    return failed();
  }
  try {
    std::string changed;
    engine::CoreFd afterFd(open(after.c_str(), O_RDONLY | O_CLOEXEC));
    if (afterFd.get() < 0 || !SysReadAll(afterFd.get(), &changed)) SwapThrow("cannot read " + after);
    hive_h *check = hivex_open(after.c_str(), 0);
    if (check == nullptr) SwapThrow("the changed hive does not open");
    hivex_close(check);
    SwapKeepBackup(configFd.get(), hiveName, original, log.get());
    SwapReplaceHive(configFd.get(), hiveName, changed);
  } catch (const SwapError &e) {
    failure = " failed: cannot put the new system hive in place.\r\n(" + e.description + ")";
    return failed();
  }

  // 15.
  if (!reconfigureSystemFiles) {
    failure = " failed: system files cannot be replaced by this installation.";
    return failed();
  }
  std::string filesFailure;
  if (!reconfigureSystemFiles(options.installSvga, guestRoot, peelerPath, s.installPath + "extract.exe", log.get(),
                              filesFailure, wait)) {
    failure = filesFailure;
    return failed();
  }

  // 16.
  configFd.Reset();
  DismountVolumes(kseloc, *volume, true);
  if (wait != nullptr) wait->Unload();
  log->Close();
  return true;
}

}  // namespace kiv
