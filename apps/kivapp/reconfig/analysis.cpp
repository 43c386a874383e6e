/*
 * Decides, for a guest mounted under a host folder, which system files the reconfiguration must
 * replace and where each replacement comes from, writing its reasoning to a run log.
 * InitReconfigureFiles resets the state, opens the log, checks the driver archive for guests other
 * than 4.0, then calls BuildSystemFiles. For a 4.0 multiprocessor guest, that reads the HAL and
 * kernel versions and matches them against the service-pack table, then matches the kernel against
 * the known-hotfix table. Only when one is still unknown does it scan the hotfix uninstall folders
 * through AnalyzeHotfixes_NT. Records and hotfix slots refer to each other by 1-based hotfixIndex.
 */
#include "apps/kivapp/reconfig/analysis.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "apps/kivapp/reconfig/guestIo.h"
#include "platform/engine/core/fileVersion.h"
#include "os/xattrs.h"

namespace kiv {

namespace {

constexpr const char *kCrLf = "\r\n";
constexpr const char *kUnexpected = "An unexpected error occurred in modReconfigureFiles.";
// Room for hotfix records: the kernel's known hotfix and one per uninstall
// folder that holds a HAL or kernel.
constexpr size_t kMaxHotfixes = 100;

// A HAL or kernel version that a service pack installed.
struct Nt4ServicePackFile {
  const char *file;
  const char *version;
  int levels[2];  // the service-pack levels it belongs to (0 unused)
};
// A kernel version that a hotfix installed.
struct Nt4KernelHotfix {
  const char *version;
  const char *kb;
  const char *installer;
};

constexpr Nt4ServicePackFile kSpFiles[] = {
    {"hal.dll", "4.0.1381.98", {4, 5}},        {"hal.dll", "4.0.1381.133", {5, 0}},
    {"hal.dll", "4.0.1381.164", {6, 0}},       {"ntoskrnl.exe", "4.0.1381.133", {4, 0}},
    {"ntoskrnl.exe", "4.0.1381.204", {5, 0}},  {"ntoskrnl.exe", "4.0.1381.335", {6, 0}},
};

// The kernel's version text must match a row exactly; the first matching row supplies the number
// and installer copied into hotfix slot 1.
constexpr Nt4KernelHotfix kKernelHotfixes[] = {
    {"4.0.1381.336", "244599", "Q244599i.EXE"},
    {"4.0.1381.7028", "246467", "Q246467i.EXE"},
    {"4.0.1381.7097", "299444", "Q299444i.EXE"},
    {"4.0.1381.33532", "317636", "Q317636i.exe"},
    {"4.0.1381.7203", "811493", "Q811493i.EXE"},
    {"4.0.1381.33545", "811493", "Q811493i.EXE"},
    {"4.0.1381.7265", "835732", "WindowsNT4<Edition>-KB835732-x86-ENU.EXE"},
    {"4.0.1381.33563", "835732", "WindowsNT4<Edition>-KB835732-x86-ENU.EXE"},
};

// Versions are doubles such as 5.1 that binary cannot hold exactly, so equality means a difference
// below 1e-9.
bool AnalysisIs(double version, double value) { return std::fabs(version - value) < 1e-9; }

bool AnalysisEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A number as the log shows it: 4, 5.1.
std::string AnalysisNumber(double value) {
  char text[32];
  // "%.15g" drops trailing zeros and the binary noise past fifteen significant digits, so 5.1
  // prints as "5.1" rather than a long fraction.
  snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string AnalysisBool(bool value) { return value ? "True" : "False"; }

// A day serial in the host's short date form.
std::string AnalysisShortDate(double serial) {
  // The days past the 25569 offset become seconds rounded to the nearest whole one, e.g. 25570.25
  // gives floor(1.25*86400 + 0.5) = 108000. gmtime_r applies no zone shift, since
  // AnalysisFolderDate already added the local offset.
  time_t seconds = static_cast<time_t>(std::floor((serial - 25569.0) * 86400.0 + 0.5));
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  strftime(text, sizeof text, "%m/%d/%Y", &parts);
  return text;
}

// The folder's creation time as a local day serial.
double AnalysisFolderDate(const GuestTree &tree, const std::string &folder) {
  // The folder's facts are read relative to the guest root's directory descriptor; an unopened
  // root or unreadable facts give kNoBackupDate.
  engine::CoreFd dir(tree.OpenFile("", O_RDONLY | O_DIRECTORY));
  plat::FileFacts facts;
  if (dir.get() < 0 || !plat::ReadFileFactsAt(dir.get(), folder, plat::IsNtfsFile(dir.get()), &facts))
    return kNoBackupDate;
  time_t seconds = facts.times.creation.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  // Adding tm_gmtoff turns UTC seconds into local wall-clock seconds before dividing by 86400; the
  // nanoseconds add the day fraction, 86400e9 being nanoseconds per day.
  double serial = 25569.0 + static_cast<double>(seconds + local.tm_gmtoff) / 86400.0;
  return serial + facts.times.creation.tv_nsec / 86400e9;
}

void AnalysisSetSpFile(double osVersion, int spLevel, bool &needSP, std::string &spFileName) {
  // needSP is set even when no installer name is found; spFileName then keeps its earlier value.
  needSP = true;
  std::string name;
  if (ServicePackInstallerName(osVersion, spLevel, name)) spFileName = name;
}

}  // namespace

std::string Reconfig_Lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Reconfig_Trim(std::string_view text, std::string_view blanks) {
  size_t a = text.find_first_not_of(blanks);
  // Empty or all-blank text gives ""; e.g. "  Q1 " with the default blank gives "Q1".
  if (a == std::string_view::npos) return "";
  size_t b = text.find_last_not_of(blanks);
  return std::string(text.substr(a, b - a + 1));
}

bool IsNT4Multiprocessor(const ReconfigFilesState &files) {
  // Only a version 4.0 guest with isMP set takes the HAL and kernel analysis in BuildSystemFiles.
  return AnalysisIs(files.osVersion, 4.0) && files.isMP;
}

std::string GuestFileVersion(const std::string &guestRoot, std::string_view rel) {
  // A fresh tree is opened at guestRoot on each call, and any failure (root, file or version
  // record) yields "".
  GuestTree tree;
  if (!tree.Open(guestRoot)) return "";
  engine::CoreFd fd(tree.OpenFile(rel, O_RDONLY));
  if (fd.get() < 0) return "";
  engine::CoreVersionRecord record;
  if (!engine::Core_ReadFileVersion(GuestTree::FdPath(fd.get()), &record)) return "";
  return engine::Core_FixedFileVersion(record);
}

bool IsSafeHotfixName(std::string_view kb) {
  // Only 1 to 32 letters, digits, '_' and '-' pass; the empty name from a folder called just the
  // prefix and '$' fails here.
  if (kb.empty() || kb.size() > 32) return false;
  for (char c : kb) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

bool HalKernelSpLevel(int spLevel, SysFileRecord &record) {
  for (const Nt4ServicePackFile &row : kSpFiles) {
    if (!AnalysisEqualNoCase(row.file, record.name) || record.version != row.version) continue;
    // The second slot is tested only when nonzero, so a level-0 guest never matches an unused
    // slot. Example: hal.dll at "4.0.1381.98" matches spLevel 4 or 5. A match marks the record
    // identified, which keeps AnalyzeHotfixes_NT from claiming it.
    if (row.levels[0] == spLevel || (row.levels[1] != 0 && row.levels[1] == spLevel)) {
      record.source = kSourceServicePack;
      record.identified = true;
      return true;
    }
  }
  return false;
}

bool KnownNt4Hotfix(SysFileRecord &kernel, std::string &installedHotfixes, std::vector<HotfixRecord> &hotfixes,
                    int &numRequired) {
  for (const Nt4KernelHotfix &row : kKernelHotfixes) {
    if (kernel.version != row.version) continue;
    // The hotfix list is replaced by this one required entry, which the kernel's hotfixIndex 1
    // points at; numRequired is incremented, not reset, and installedHotfixes is overwritten.
    hotfixes.assign(1, HotfixRecord{row.kb, true, row.installer, ""});
    numRequired++;
    installedHotfixes = row.kb;
    kernel.source = kSourceHotfix;
    kernel.identified = true;
    kernel.hotfixIndex = 1;
    return true;
  }
  return false;
}

bool AcceptHotfixBackup(const SysFileRecord &record, std::string_view backupVersion, double folderDate) {
  if (record.bestVersion == "0.0.0.0") return true;
  // A copy at least as new as the installed file is accepted even if older than the best so far;
  // otherwise it must beat the best version, or tie it from a later folder date.
  if (CompareVersions(backupVersion, record.version) >= 0) return true;
  int againstBest = CompareVersions(backupVersion, record.bestVersion);
  return againstBest > 0 || (againstBest == 0 && folderDate > record.bestDate);
}

bool AnalyzeHotfixes_NT(const std::string &guestRoot, std::vector<SysFileRecord> &sysFiles,
                        std::string &installedHotfixes, std::vector<HotfixRecord> &hotfixes, int &numRequired,
                        std::string &errorText, std::string &logText) {
  // n counts the slots already in use; a newly matched folder's slot is n + 1, 1-based.
  size_t n = hotfixes.size();
  if (n > kMaxHotfixes) throw std::length_error(kUnexpected);
  GuestTree tree;
  std::vector<std::string> folders;
  if (!tree.Open(guestRoot) || !tree.ListFolders("", &folders)) throw std::runtime_error(kUnexpected);
  // The first slot's number, trimmed and lowered, names a hotfix already accounted for, and
  // folders whose number contains it are skipped; an empty first slot skips nothing.
  std::string known = hotfixes.empty() ? "" : Reconfig_Lower(Reconfig_Trim(hotfixes[0].kb));
  const std::string prefix = "$ntuninstall";
  for (const std::string &folder : folders) {
    std::string lower = Reconfig_Lower(folder);
    // Only names that, lowered, start with the prefix and end in '$' are taken. E.g.
    // "$NtUninstallQ12$" gives kb "Q12", cut from the original name with its case kept.
    if (lower.size() < prefix.size() + 1 || lower.compare(0, prefix.size(), prefix) != 0 || lower.back() != '$')
      continue;
    std::string kb = folder.substr(prefix.size(), folder.size() - prefix.size() - 1);
    if (!known.empty() && Reconfig_Lower(kb).find(known) != std::string::npos) continue;
    if (!IsSafeHotfixName(kb)) {
      // Its name would reach cabinet file names and web addresses.
      logText += "Ignoring uninstall folder with an unusable name: " + folder + kCrLf;
      continue;
    }
    // Every folder with a usable name is listed as installed, whether or not it holds a file this
    // analysis wants.
    installedHotfixes += (installedHotfixes.empty() ? "" : ", ") + kb;
    double folderDate = AnalysisFolderDate(tree, folder);
    engine::CoreFd dir(tree.OpenFile(folder, O_RDONLY | O_DIRECTORY));
    if (dir.get() < 0) throw std::runtime_error(kUnexpected);
    std::vector<std::string> files;
    {
      // The directory is read through a duplicate descriptor because closedir closes the one it is
      // given, while dir still owns its own.
      DIR *d = fdopendir(dup(dir.get()));
      if (d == nullptr) throw std::runtime_error(kUnexpected);
      while (dirent *e = readdir(d)) {
        struct stat st;
        // Only regular files count; links are not followed.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          files.push_back(e->d_name);
      }
      closedir(d);
    }
    bool matched = false;
    for (const std::string &file : files) {
      SysFileRecord *record = nullptr;
      // The first unidentified record with the file's name, compared without case, is the one this
      // copy may serve.
      for (SysFileRecord &r : sysFiles) {
        if (!r.identified && AnalysisEqualNoCase(r.name, file)) {
          record = &r;
          break;
        }
      }
      if (record == nullptr) continue;
      std::string version = GuestFileVersion(guestRoot, folder + "/" + file);
      // A wanted file whose version cannot be read stops the whole scan with an error rather than
      // skipping the folder.
      if (version.empty()) {
        errorText = "Error detecting version of " + file;
        return false;
      }
      // A folder gets a slot when it holds any wanted file, even when none of its copies is
      // accepted.
      matched = true;
      if (AcceptHotfixBackup(*record, version, folderDate)) {
        record->source = kSourceHotfix;
        // Points at the slot appended below for this folder; a later folder can take the record
        // over and move its index.
        record->hotfixIndex = static_cast<long>(n + 1);
        record->bestVersion = version;
        record->bestDate = folderDate;
      }
    }
    if (matched) {
      // Checks the kMaxHotfixes limit before each new slot is appended.
      if (n + 1 > kMaxHotfixes) throw std::length_error(kUnexpected);
      n++;
      hotfixes.resize(n);
      hotfixes[n - 1] = HotfixRecord{kb, false, "", ""};
    }
  }
  // Only slots still pointed at by some record end up required, and numRequired is recounted over
  // all slots, the first included.
  for (const SysFileRecord &r : sysFiles) {
    if (r.hotfixIndex >= 1 && static_cast<size_t>(r.hotfixIndex) <= hotfixes.size())
      hotfixes[static_cast<size_t>(r.hotfixIndex) - 1].required = true;
  }
  numRequired = 0;
  for (const HotfixRecord &h : hotfixes) numRequired += h.required ? 1 : 0;
  return true;
}

bool BuildSystemFiles(ReconfigFilesState &files, std::string &errorText, std::string &logText) {
  const double osVersion = files.osVersion;
  const int spLevel = files.spLevel;
  const std::string &guestRoot = files.guestRoot;
  std::vector<SysFileRecord> &sysFiles = files.sysFiles;
  bool &needSP = files.needSP;
  std::string &spFileName = files.spFileName;
  std::string &installedHotfixes = files.installedHotfixes;
  std::vector<HotfixRecord> &hotfixes = files.hotfixes;
  int &numRequired = files.numRequired;
  // These outputs are reset here, but hotfixes and spFileName keep what the caller put in them.
  needSP = false;
  numRequired = 0;
  installedHotfixes.clear();
  sysFiles.clear();
  GuestTree tree;
  if (!tree.Open(guestRoot)) throw std::runtime_error(kUnexpected);
  // When IsVersion52 holds and this driver is missing, the single record is that driver from the
  // driver cache and nothing else is analysed.
  if (IsVersion52(osVersion) && !tree.IsFile("system32\\drivers\\symmpi.sys")) {
    SysFileRecord r;
    r.name = "symmpi.sys";
    r.path = "system32\\drivers\\symmpi.sys";
    r.source = kSourceDriverCache;
    sysFiles.push_back(r);
    return true;
  }
  // Other guests that are not 4.0 multiprocessor get at most the scsiport.sys record, and only
  // when a restore is needed and the uninstall copy exists; otherwise the list stays empty and the
  // call still succeeds.
  if (!IsNT4Multiprocessor(files)) {
    if (NeedsScsiportRestore(osVersion, guestRoot) && tree.IsFile("$NtUpdateRollupPackUninstall$\\scsiport.sys")) {
      SysFileRecord r;
      r.name = "scsiport.sys";
      r.path = "system32\\drivers\\scsiport.sys";
      r.source = kSourceGuestFile;
      r.altPath = "$NtUpdateRollupPackUninstall$\\scsiport.sys";
      sysFiles.push_back(r);
    }
    return true;
  }
  // The HAL is pushed first and the kernel second; sysFiles[0] and sysFiles[1] below rely on that
  // order.
  for (const char *name : {"hal.dll", "ntoskrnl.exe"}) {
    SysFileRecord r;
    r.name = name;
    r.path = std::string("system32\\") + name;
    sysFiles.push_back(r);
  }
  for (SysFileRecord &r : sysFiles) {
    r.version = GuestFileVersion(guestRoot, r.path);
    if (r.version.empty()) {
      errorText = std::string("Error analyzing required hotfixes: ") + kCrLf + "Error reading version of file: " + r.name;
      return false;
    }
    // The service pack is flagged once, on the first file that the table places at the guest's
    // service-pack level.
    if (HalKernelSpLevel(spLevel, r) && !needSP) AnalysisSetSpFile(osVersion, spLevel, needSP, spFileName);
  }
  SysFileRecord &hal = sysFiles[0];
  SysFileRecord &kernel = sysFiles[1];
  bool unknown = false;
  logText += std::string(kCrLf) + "--- BuildSystemFiles analyzing SPs/Hotfixes ---" + kCrLf;
  logText += "Hal v(" + hal.version + ")";
  if (hal.source == kSourceServicePack) {
    logText += " is known to be from service pack " + std::to_string(spLevel) + kCrLf;
  } else {
    logText += std::string(" is not from a known service pack") + kCrLf;
    unknown = true;
  }
  logText += "Kernel v(" + kernel.version + ")";
  if (kernel.source == kSourceServicePack) {
    logText += " is known to be from service pack " + std::to_string(spLevel) + kCrLf;
  } else {
    logText += std::string(" is not from a known service pack.") + kCrLf;
    // Only the kernel is tried against the known hotfixes; a HAL outside the table always leads to
    // the folder scan.
    if (KnownNt4Hotfix(kernel, installedHotfixes, hotfixes, numRequired)) {
      logText += " But is from known hotfix " + hotfixes[0].kb + kCrLf;
    } else {
      logText += std::string("Kernel is not from a known hotfix either.") + kCrLf;
      unknown = true;
    }
  }
  bool r = true;
  std::string analyzeError;
  if (unknown) {
    logText += std::string("Bringing out the heavy artillery...") + kCrLf;
    r = AnalyzeHotfixes_NT(guestRoot, sysFiles, installedHotfixes, hotfixes, numRequired, analyzeError, logText);
    // Records that no folder claimed fall back to the service pack, which is then flagged as
    // needed.
    for (SysFileRecord &rec : sysFiles) {
      if (rec.source == kSourceUndecided) rec.source = kSourceServicePack;
    }
    if (!needSP) AnalysisSetSpFile(osVersion, spLevel, needSP, spFileName);
  }
  logText += DumpSysFiles(sysFiles) + kCrLf;
  logText += "outInstalledHotfixes is: " + installedHotfixes + kCrLf;
  logText += "outNumRequiredHotfixes is: " + std::to_string(numRequired) + kCrLf;
  if (numRequired > 0) logText += DumpHotfixes(hotfixes) + kCrLf;
  // The call fails only when the folder scan ran and returned false; its error text is wrapped
  // into errorText. An exception from the scan passes through to the caller.
  if (!unknown || r) return true;
  logText += "AnalyzeHotfixes_NT() returned " + AnalysisBool(r) + kCrLf;
  errorText = std::string("Error analyzing required hotfixes: ") + kCrLf + analyzeError + kCrLf;
  return false;
}

bool InitReconfigureFiles(ReconfigFilesState &files, double osVersion, int spLevel, bool isMP,
                          const std::string &optionName, const std::string &fullVersion,
                          const std::string &guestRoot, const std::string &installPath,
                          const std::string &workDir, const std::string &logName, bool &logsWritten) {
  // The whole state is replaced, so nothing from an earlier guest survives a failed run.
  files = ReconfigFilesState{};
  std::string failure = "Unable to initiate logging.";
  std::unique_ptr<RunLog> log = RunLog::Open(logName, false);
  if (log) {
    // Once the log is open, any failure without its own text reports the generic message.
    failure = kUnexpected;
    try {
      files.osVersion = osVersion;
      files.spLevel = spLevel;
      files.isMP = isMP;
      files.optionName = optionName;
      files.fullVersion = fullVersion;
      files.guestRoot = guestRoot;
      files.installPath = installPath;
      files.workDir = workDir;
      files.logName = logName;
      log->WriteLine("OS Version: " + AnalysisNumber(osVersion));
      log->WriteLine("System SP Level: " + std::to_string(spLevel));
      log->WriteLine(isMP ? "OS is Multiprocessor." : "OS is Uniprocessor.");
      // One empty hotfix slot is in place before the analysis; KnownNt4Hotfix may replace it, and
      // AnalyzeHotfixes_NT numbers new slots after it.
      files.hotfixes.assign(1, HotfixRecord{});
      bool archiveMissing = false;
      if (!AnalysisIs(osVersion, 4.0)) {
        GuestTree tree;
        // Every guest except version 4.0 needs this archive. The message ends in "therefore, the"
        // so that, with the line added below, it reads "...therefore, the" then "System
        // Reconfiguration option will not be offered."
        if (!tree.Open(guestRoot) || !tree.IsFile("driver cache\\i386\\driver.cab")) {
          failure = std::string("A required archive (driver.cab) could not be found") + kCrLf +
                    "in the source OS, therefore, the";
          archiveMissing = true;
        }
      }
      if (!archiveMissing) {
        std::string errorText, logText;
        bool ok = BuildSystemFiles(files, errorText, logText);
        log->WriteLine(logText);
        if (ok) {
          log->Close();
          // Success closes the log without a message and leaves logsWritten as it was.
          files.ready = true;
          return true;
        }
        failure = errorText;
      }
    } catch (const std::exception &) {
      failure = kUnexpected;
    }
  }
  // Reached when the log could not open (log is then null), when the archive is missing, or when
  // the analysis failed or threw; the report says the option named optionName will not be offered.
  ReportAndLog(nullptr, log.get(), failure + kCrLf + optionName + " option will not be offered.", kMbCritical, true);
  logsWritten = true;
  files.ready = false;
  return false;
}

std::string DumpSysFiles(const std::vector<SysFileRecord> &sysFiles) {
  std::string out;
  for (size_t i = 0; i < sysFiles.size(); i++) {
    const SysFileRecord &r = sysFiles[i];
    // One line per record with its 1-based position; source prints as its number and bestDate in
    // short date form.
    out += std::string(kCrLf) + "inSysFiles(" + std::to_string(i + 1) + "): " + r.name + ", " + r.path + ", " +
           r.version + ", " + std::to_string(r.source) + ", " + r.altPath + ", " + AnalysisBool(r.identified) +
           ", " + std::to_string(r.hotfixIndex) + ", " + r.bestVersion + ", " + AnalysisShortDate(r.bestDate);
  }
  return out;
}

std::string DumpHotfixes(const std::vector<HotfixRecord> &hotfixes) {
  std::string out;
  for (size_t i = 0; i < hotfixes.size(); i++) {
    const HotfixRecord &h = hotfixes[i];
    // Slots print with their 1-based position, the same value hotfixIndex uses.
    out += std::string(kCrLf) + "inHotfixes(" + std::to_string(i + 1) + "): " + h.kb + ", " +
           AnalysisBool(h.required) + ", " + h.installerName + ", " + h.installerPath;
  }
  return out;
}

}  // namespace kiv
