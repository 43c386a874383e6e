/*
 * Carries out the file replacement step of a reconfiguration on a mounted guest. An external
 * extract tool first pulls each file out of a cabinet into a work folder, and the result is
 * checked against the cabinet's own listing. The file is then copied into the guest through
 * GuestTree, with versions and sizes logged. DoDriverFile takes its file from the installation's
 * driver cabinet. DoSysFile picks a source for each analysis record: a file already in the guest,
 * or a hotfix cabinet, then the service pack cabinet, then the guest's driver cache cabinets from
 * the service pack level down to the base one.
 */
#include "apps/kivapp/reconfig/replace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "apps/kivapp/reconfig/analysis.h"
#include "apps/kivapp/reconfig/cabinet.h"
#include "apps/kivapp/reconfig/hotfixPages.h"
#include "platform/engine/core/fileVersion.h"
#include "platform/engine/core/guestPath.h"

namespace kiv {

namespace {

constexpr const char *kCrLf = "\r\n";

std::string ReplaceVersionOf(int fd) {
  engine::CoreVersionRecord record;
  // An unreadable version gives "", which then shows in the log and takes part in the version
  // comparison.
  if (!engine::Core_ReadFileVersion(GuestTree::FdPath(fd), &record)) return "";
  return engine::Core_FixedFileVersion(record);
}

long long ReplaceSizeOf(int fd) {
  struct stat st;
  // A size that cannot be read aborts the copy with the system's error text.
  if (fstat(fd, &st) != 0) throw std::runtime_error(strerror(errno));
  return static_cast<long long>(st.st_size);
}

// One extraction: the tool's exit code and the file it leaves decide.
bool ReplaceExtractOnce(const std::string &name, const std::string &cabinet, const std::string &subPath,
                        const std::string &extractPath, const std::string &workDir, uint32_t listedSize) {
  std::string target = workDir + "/" + name;
  long exitCode = -1;
  // workDir is both the tool's destination and its working folder; subPath is put in front of the
  // member name without quoting.
  bool started = RunProcessAndWait(extractPath,
                                   "extract /Y /E /L " + Quote(workDir) + " " + Quote(cabinet) + " " + subPath + name,
                                   workDir, exitCode);
  struct stat st;
  // lstat is used rather than stat, so a link left at the target is not taken for the file. The
  // size must equal the cabinet's listed size exactly.
  bool delivered = started && exitCode == 0 && lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_size == static_cast<off_t>(listedSize);
  // A damaged cabinet leaves a partial file; it must never be installed.
  if (!delivered) unlink(target.c_str());
  return delivered;
}

}  // namespace

std::string DriverCacheCab(const std::string &guestRoot, int n) {
  std::string root = StripTrailingBackslash(guestRoot);
  // Example: n 2 gives .../driver cache/i386/sp2.cab, and n 0 or below gives the base driver.cab.
  if (n >= 1) return root + "/driver cache/i386/sp" + std::to_string(n) + ".cab";
  return root + "/driver cache/i386/driver.cab";
}

std::string ServicePackCabPath(const std::string &workDir, int level) {
  return StripTrailingBackslash(workDir) + "/SP" + std::to_string(level) + ".cab";
}

std::string HotfixCabPath(const std::string &workDir, const std::string &kb) {
  // kb comes from a guest's folder names: only plain names become files.
  if (!IsSafeHotfixName(kb)) return "";
  // Example: workDir "/w" and kb K give "/w/K.cab". An unsafe kb gives "", and DoSysFile then
  // leaves the hotfix cabinet out.
  return StripTrailingBackslash(workDir) + "/" + kb + ".cab";
}

bool BuildDriverList(const ReconfigFilesState &files, bool includeSvga, double osVersion,
                     std::vector<DriverFileRecord> &drivers, int &count) {
  drivers.clear();
  drivers.reserve(kMaxDriverFiles);
  // installPath is joined with no separator added, so it must end in one for this to name a file
  // inside it.
  std::string cab = files.installPath + "ravlen_drivers.cab";
  auto add = [&](const std::string &name, const std::string &path) { drivers.push_back({name, path, cab}); };
  if (includeSvga) {
    add("rvx_svga.inf", "INF\\rvx_svga.inf");
    add("rvx_fb.dll", "system32\\rvx_fb.dll");
    add("rvx_mode.dll", "system32\\rvx_mode.dll");
    add("rvx_svga.sys", "system32\\drivers\\rvx_svga.sys");
  }
  // Exactly one storage driver is added: 4.0 installs buslogic_for_nt.sys as buslogic.sys, and
  // other versions install rvscsi.sys. That makes 5 records with SVGA and 1 without, and the
  // function never returns false.
  if (std::fabs(osVersion - 4.0) < 1e-9) {
    add("buslogic_for_nt.sys", "system32\\drivers\\buslogic.sys");
  } else {
    add("rvscsi.sys", "system32\\drivers\\rvscsi.sys");
  }
  count = static_cast<int>(drivers.size());
  return true;
}

bool ExtractFromCab(const std::string &name, const std::string &cabinet, const std::string &subPath,
                    const std::string &extractPath, const std::string &workDir, bool &retried) {
  retried = false;
  // The file lands in workDir under its own name, and nowhere else.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return false;
  // An earlier copy is removed first, so a stale file cannot pass as the result of this
  // extraction.
  unlink((workDir + "/" + name).c_str());
  // The cabinet's own listing first: a member it does not hold, one larger
  // than any system file, or a cabinet that cannot be read is refused
  // without running the tool.
  std::vector<CabinetMember> members;
  const CabinetMember *member = nullptr;
  if (Reconfig_ListCabinet(cabinet, &members)) {
    std::string wanted = subPath + name;
    // The member path is matched with backslashes, so any forward slash is turned into one.
    for (char &c : wanted) c = c == '/' ? '\\' : c;
    member = Reconfig_FindMember(members, wanted);
  }
  // A listing that cannot be read, or one without the member, leaves member null and the
  // extraction is refused.
  if (member == nullptr || member->size > kMaxSystemFileBytes) return false;
  if (ReplaceExtractOnce(name, cabinet, subPath, extractPath, workDir, member->size)) return true;
  // retried becomes true as soon as the second attempt starts, whether or not that attempt
  // succeeds.
  retried = true;
  // Only one retry is made, after WaitWithEvents for 250.
  WaitWithEvents(*NewLocator(), 250);
  return ReplaceExtractOnce(name, cabinet, subPath, extractPath, workDir, member->size);
}

void HandleExtractFault(bool retried, const std::string &name, const std::string &cabinet, RunLog *log) {
  // There is nothing to report unless a retry was needed. DoDriverFile calls this only after
  // extraction succeeded, so it reports a fault that was recovered.
  if (!retried) return;
  std::string text = std::string("Bug 27954 occurred, but was successfully handled.") + kCrLf +
                     "Please notify Ravlen support.";
  MsgBox(text, kMbInformation);
  LogLine(log, "");
  LogLine(log, text);
  LogLine(log, "File: " + name + "was being extracted from" + " Cab: " + cabinet);
  LogLine(log, "");
}

bool CopySysFile(const ReconfigFilesState &files, const GuestTree &guest, const std::string &destination,
                 const std::string &source, bool sourceInGuest, bool checkVersion, RunLog *log) {
  // With no separator, find_last_of gives npos, npos + 1 wraps to 0, and the whole destination
  // becomes the name.
  std::string name = destination.substr(destination.find_last_of("\\/") + 1);
  engine::CoreFd src(sourceInGuest ? guest.OpenFile(source, O_RDONLY)
                                   : open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (src.get() < 0) throw std::runtime_error("cannot open " + source + ": " + strerror(errno));
  std::string newVersion = ReplaceVersionOf(src.get());
  long long newSize = ReplaceSizeOf(src.get());
  engine::CoreFd dst(guest.OpenFile(destination, O_RDONLY));
  if (dst.get() >= 0) {
    std::string oldVersion = ReplaceVersionOf(dst.get());
    // hal.dll is never version-checked. A mismatch is only shown and logged, and the copy goes on.
    if (checkVersion && strcasecmp(name.c_str(), "hal.dll") != 0 && CompareVersions(oldVersion, newVersion) != 0) {
      ReportAndLog(nullptr, log,
                   "Warning: The version of " + name + " on disk (" + oldVersion + ")" + kCrLf +
                       "is inconsistent with that of its replacement (" + newVersion + ")." + kCrLf +
                       files.optionName + " may not be successful." + kCrLf +
                       "Please submit the support file for this session to Ravlen.",
                   kMbInformation, false);
    }
    LogLine(log, "File " + name + " exists, version: " + oldVersion + ", size: " +
                     std::to_string(ReplaceSizeOf(dst.get())) + " bytes. Overwriting it with version: " + newVersion +
                     ", size: " + std::to_string(newSize) + " bytes.");
  } else if (errno == ENOENT) {
    LogLine(log, "File " + name + " does not exist." + " Adding version: " + newVersion + ", size: " +
                     std::to_string(newSize) + " bytes.");
  } else {
    throw std::runtime_error("cannot open " + destination + ": " + strerror(errno));
  }
  // The read handle on the destination is closed before the file is replaced.
  dst.Reset();
  bool kept = false;
  std::string why;
  // kept reports that a .kiv backup from an earlier run was left in place.
  if (Reconfig_ReplaceGuestFile(guest, destination, src.get(), &kept, &why)) {
    if (kept) LogLine(log, "Keeping the earlier backup " + name + ".kiv.");
    return true;
  }
  LogLine(log, "Error: this file could not be copied:" + name + kCrLf + " (errcode=" + std::to_string(errno) +
                   " source=CopySysFile desc=" + why + ")");
  // The same replacement is tried once more before the copy is given up as failed.
  if (Reconfig_ReplaceGuestFile(guest, destination, src.get(), &kept, &why)) {
    LogLine(log, "Note: alternative copy succeeded for " + name);
    return true;
  }
  LogLine(log, "Error: alternative copy also failed, errcode=" + std::to_string(errno) +
                   " source=CopySysFile desc=" + why);
  return false;
}

bool DoDriverFile(const ReconfigFilesState &files, const DriverFileRecord &driver, const GuestTree &guest,
                  const std::string &workDir, const std::string &extractPath, RunLog *log, std::string &errorText) {
  bool retried = false;
  // Driver files come from the top level of the driver cabinet and are copied without a version
  // check.
  if (!ExtractFromCab(driver.name, driver.cab, "", extractPath, workDir, retried)) {
    errorText = " failed: could not source " + driver.name + "!";
    return false;
  }
  HandleExtractFault(retried, driver.name, driver.cab, log);
  if (!CopySysFile(files, guest, driver.path, workDir + "/" + driver.name, false, false, log)) {
    errorText = " failed: error writing " + driver.name;
    return false;
  }
  return true;
}

bool DoSysFile(const ReconfigFilesState &files, const SysFileRecord &file, const GuestTree &guest,
               const std::string &workDir, const std::string &extractPath, RunLog *log, std::string &errorText) {
  const std::vector<HotfixRecord> &hotfixes = files.hotfixes;
  const int spLevel = files.spLevel;
  LogLine(log, "");
  LogLine(log, "--- DoSysFile for file " + file.name + " ---");
  // A guest-file source is copied within the guest from altPath to path with versions checked, and
  // no cabinet is used.
  if (file.source == kSourceGuestFile) {
    if (!CopySysFile(files, guest, file.path, file.altPath, true, true, log)) {
      errorText = " failed: error writing " + file.name;
      return false;
    }
    return true;
  }
  std::vector<std::string> candidates;
  // hotfixIndex is 1-based, and an index out of range leaves the hotfix cabinet out. That cabinet
  // is also used only when an installer path was chosen and kb gives a cabinet name.
  if (file.source == kSourceHotfix && file.hotfixIndex >= 1 &&
      static_cast<size_t>(file.hotfixIndex) <= hotfixes.size()) {
    const HotfixRecord &h = hotfixes[static_cast<size_t>(file.hotfixIndex) - 1];
    std::string cab = HotfixCabPath(workDir, h.kb);
    if (!h.installerPath.empty() && !cab.empty()) candidates.push_back(cab);
  }
  // Service pack and hotfix sources fall back to the service pack cabinet; any other source goes
  // straight to the driver cache.
  if (file.source == kSourceServicePack || file.source == kSourceHotfix)
    candidates.push_back(ServicePackCabPath(workDir, spLevel));
  bool retried = false;
  bool delivered = false;
  for (const std::string &cab : candidates) {
    if (ExtractFromCab(file.name, cab, "", extractPath, workDir, retried)) {
      delivered = true;
      break;
    }
    LogLine(log, "File could not be extracted from " + cab);
  }
  // Example: spLevel 2 tries sp2.cab, then sp1.cab, then driver.cab, and stops at the first one
  // that delivers.
  for (int n = spLevel; !delivered && n >= 0; n--) {
    std::string shown = DriverCacheCab(guest.Root(), n);
    // The path relative to the guest root, without the separator that follows the root.
    std::string rel = shown.substr(guest.Root().size() + 1);
    // The guest's cabinet, found below its root without links.
    std::string host;
    // A missing cabinet is logged and skipped. A present one that fails extraction also moves the
    // search on to the next level.
    if (!engine::Core_ResolveGuestPath(guest.Root(), rel, &host) || !guest.IsFile(rel)) {
      LogLine(log, "Ignoring missing cab file: " + shown);
      continue;
    }
    delivered = ExtractFromCab(file.name, host, "", extractPath, workDir, retried);
  }
  if (!delivered) {
    errorText = " failed: could not extract " + file.name;
    return false;
  }
  // The extracted copy in workDir replaces the guest file, with the version checked.
  if (!CopySysFile(files, guest, file.path, workDir + "/" + file.name, false, true, log)) {
    errorText = " failed: error writing " + file.name;
    return false;
  }
  return true;
}

}  // namespace kiv
