// Which Windows runs on the host and which is installed on a guest disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "platform/engine/core/guestPath.h"
#include "os/registry.h"

namespace kiv {
namespace {

// Appended to each key root: "Software" for the running host, or the loaded hive's name for a
// guest.
constexpr const char *kCurrentVersionKey = "Microsoft\\Windows NT\\CurrentVersion";
// Where the installation records the script engine's file version.
constexpr const char *kScriptEngineKey = "SOFTWARE\\Microsoft\\Windows Script\\Settings";

// Versions are held as doubles like 5.1, so equality is tested within 1e-9 rather than with ==.
bool Is(double version, double value) { return std::fabs(version - value) < 1e-9; }

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// At least one field always comes back: "" gives [""], and "a..b" gives "a", "", "b".
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    fields.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return fields;
    start = pos + 1;
  }
}

// The leading decimal number of a field, 0 when there is none.
long LeadingNumber(std::string_view field) {
  std::string t = Trim(field);
  long v = 0;
  for (char c : t) {
    if (!isdigit(static_cast<unsigned char>(c))) break;
    // Stops before the value could pass about a billion, so a long digit run is cut short rather
    // than overflowing; " 12ab" gives 12.
    if (v > 100000000) break;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A whole number as the scripting runtime converts one; anything else is a
// conversion error.
long WholeNumber(const std::string &text) {
  // Only one to nine ASCII digits are accepted, with no sign or spaces, so stol can neither
  // overflow nor stop early.
  if (text.empty() || text.size() > 9) throw std::invalid_argument("Type mismatch");
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("Type mismatch");
  }
  return std::stol(text);
}

// A file's version number ("5.1.2600.0") from its version record; "" when
// the file has none or cannot be read.
std::string FileVersionOf(const std::string &path) {
  if (path.empty()) return "";
  try {
    // Only the leading run of digits and dots is kept, so "5.0.2195.7017 (build)" becomes
    // "5.0.2195.7017".
    std::string text = NewLocator()->GetFileVersionString(path, "FileVersion");
    size_t n = 0;
    while (n < text.size() && (isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) ++n;
    return text.substr(0, n);
  } catch (const std::exception &) {
    return "";
  }
}

// Reads a value of the guest's (or host's) CurrentVersion key.
bool ReadCurrentVersionValue(const std::string &keyRoot, const std::string &subKey,
                             const std::string &name, std::string *value, std::string *error) {
  // A non-empty subKey must begin with a backslash, as "\\Winlogon" does; the read is always under
  // LocalMachine.
  std::string key = keyRoot + "\\" + kCurrentVersionKey + subKey;
  if (plat::RegGetString(plat::RegRoot::LocalMachine, key, name, value)) return true;
  if (error) {
    *error = "Unable to open registry key \"HKLM\\" + key + "\\" + name + "\" for reading.";
  }
  return false;
}

// -1 means not set, and HostOSVersionQuiet then reads the registry on every call without storing
// the result.
double gHostVersion = -1;

}  // namespace

// Accepts only a relative path of non-empty names, with either slash as separator, and no control
// characters, "." or "..". "WINDOWS" passes, while "WINDOWS/", "/WINDOWS" and "a\\..\\b" fail.
bool IsSafeSystemFolder(std::string_view systemFolder) {
  if (systemFolder.empty() || systemFolder.front() == '/' || systemFolder.front() == '\\') return false;
  for (char c : systemFolder) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  for (const std::string &part : Split(systemFolder, '/')) {
    for (const std::string &name : Split(part, '\\')) {
      if (name.empty() || name == "." || name == "..") return false;
    }
  }
  return true;
}

std::string GuestFilePath(const std::string &root, std::string_view relative) {
  // One resolver for every guest file: no links, no "..", names without
  // regard to case, each step below the folder reached so far.
  std::string host;
  if (!engine::Core_ResolveGuestPath(StripTrailingBackslash(root), relative, &host)) return "";
  return host;
}

// Needs exactly two fields, and the minor part is scaled by its digit count: "5.1" and "5.10" both
// give 5.1, while "5.01" gives 5.01. One field or three give 0, and non-digits throw from
// WholeNumber.
double VersionToNumber(std::string_view text) {
  std::vector<std::string> fields = Split(text, '.');
  if (fields.size() != 2) return 0;
  std::string major = Trim(fields[0]);
  std::string minor = Trim(fields[1]);
  long a = WholeNumber(major);
  long b = WholeNumber(minor);
  return a + b / std::pow(10.0, static_cast<double>(minor.size()));
}

// Returns 1 when a is higher, -1 when lower and 0 when equal. Only a's fields are walked, so extra
// fields of b are ignored, and "5.0" equals "5.0.1".
int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string> fa = Split(a, '.');
  std::vector<std::string> fb = Split(b, '.');
  for (size_t i = 0; i < fa.size(); ++i) {
    long va = LeadingNumber(fa[i]);
    long vb = i < fb.size() ? LeadingNumber(fb[i]) : 0;  // a missing field of b reads 0
    if (vb < va) return 1;
    if (vb > va) return -1;
  }
  return 0;
}

double GetLocalOSVersion() {
  std::string value, error;
  if (!ReadCurrentVersionValue("Software", "", "CurrentVersion", &value, &error)) {
    // Unlike HostOSVersionQuiet, this shows a failed read to the user.
    MsgBox(error, kMbOkOnly);
    return 0;
  }
  try {
    return VersionToNumber(value);
  } catch (const std::exception &) {
    return 0;
  }
}

void SetHostOSVersion(double version) { gHostVersion = version; }

double HostOSVersionQuiet() {
  if (gHostVersion >= 0) return gHostVersion;
  std::string value;
  if (!ReadCurrentVersionValue("Software", "", "CurrentVersion", &value, nullptr)) return 0;
  try {
    return VersionToNumber(value);
  } catch (const std::exception &) {
    return 0;
  }
}

// The first argument is unused. The result is 10 × major + minor, so "5.6.8827" gives 56. A value
// with fewer than three fields gives 0 but still returns true.
bool GetScriptVersion(const std::string &, long &version) {
  // The host's script engine is a fact the installation records.
  std::string text;
  if (!plat::RegGetString(plat::RegRoot::LocalMachine, kScriptEngineKey, "Version", &text)) {
    MsgBox("Fatal error: can't check Windows Script version (2)", kMbCritical);
    return false;
  }
  std::vector<std::string> fields = Split(text, '.');
  if (fields.size() < 3) {
    version = 0;
  } else {
    version = 10 * LeadingNumber(fields[0]) + LeadingNumber(fields[1]);
  }
  return true;
}

// Returns 1 when hal.dll cannot be reached or read, 2 to 4 for the three recognised original file
// names, and 0 for any other name.
int GetHalType(const std::string &systemRoot) {
  std::string name;
  try {
    std::string hal = GuestFilePath(systemRoot, "system32/hal.dll");
    if (hal.empty()) return 1;
    name = NewLocator()->GetFileVersionString(hal, "OriginalFileName");
  } catch (const std::exception &) {
    return 1;
  }
  if (name == "halacpi.dll") return 2;
  if (name == "halaacpi.dll") return 3;
  if (name == "halmacpi.dll") return 4;
  return 0;
}

bool IsAcpiHal(int halKind) { return halKind >= 2 && halKind <= 4; }

// Kind 4 is SMP-capable on every version and kind 3 only from 5.1; kinds 2 and 3 on 5.0 are
// upgradable (return 1). Version 4.0 gets empty text, and everything else is "(Uniprocessor)" with
// 0.
int SmpCapability(double version, int halKind, std::string &text) {
  if (halKind == 4) {
    text = "(SMP-Capable)";
    return 2;
  }
  if (halKind == 3 && version >= 5.1 - 1e-9) {
    text = "(SMP-Capable)";
    return 2;
  }
  if (halKind >= 2 && Is(version, 5.0)) {
    text = "(SMP-Upgradable)";
    return 1;
  }
  if (Is(version, 4.0)) {
    text = "";
    return 0;
  }
  text = "(Uniprocessor)";
  return 0;
}

// Only 4.0, 5.0, 5.1 and 5.2 are named: 5.1 with service pack 2 and kind 4 gives "Windows XP SP2
// (SMP-Capable)". The name for 4.0 ends in a space because its capability text is empty.
bool OSNameOfVersion(double version, int servicePack, int halKind, std::string &name) {
  std::string text;
  if (Is(version, 4.0)) {
    text = "Windows NT 4.0";
  } else if (Is(version, 5.0)) {
    text = "Windows 2000";
  } else if (Is(version, 5.1)) {
    text = "Windows XP";
  } else if (Is(version, 5.2)) {
    text = "Windows Server 2003";
  } else {
    return false;
  }
  if (servicePack > 0) text += " SP" + std::to_string(servicePack);
  std::string smp;
  SmpCapability(version, halKind, smp);
  name = text + " " + smp;
  return true;
}

bool IsVersion52(double version) { return Is(version, 5.2); }

bool NeedsScsiportRestore(double version, const std::string &systemRoot) {
  if (!Is(version, 5.0)) return false;
  std::string file = FileVersionOf(GuestFilePath(systemRoot, "system32/drivers/scsiport.sys"));
  // CompareVersions walks only the file's fields, so a shorter version such as 5.0.2195 also
  // counts as equal. An unreadable file gives false.
  return !file.empty() && CompareVersions(file, "5.0.2195.7017") == 0;
}

std::string DataDirForOS(double version) {
  if (Is(version, 4.0)) return "data-NT";
  if (Is(version, 5.0)) return "data-2K";
  return "";
}

// The hive is copied when no copy exists at copyPath or when forceCopy is set, and the copy is
// then loaded under keyName. service is set only after LoadHive succeeds, so a caller that unloads
// through it unloads only a hive that was loaded.
bool LoadGuestSoftwareHive(const std::string &hivePath, const std::string &copyPath, bool forceCopy,
                           const std::string &keyName,
                           std::shared_ptr<mount::IKelvoy2Service> &service) {
  try {
    struct stat st;
    if (lstat(copyPath.c_str(), &st) != 0 || forceCopy) {
      // O_NOFOLLOW refuses a link as the last name, and fstat on the open descriptor checks that
      // the file actually being read is regular.
      int in = open(hivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) return false;
      struct stat ist;
      if (fstat(in, &ist) != 0 || !S_ISREG(ist.st_mode)) {
        close(in);
        return false;
      }
      // Removing first and then creating with O_EXCL makes the copy a new file of this process,
      // never whatever already sat at copyPath.
      unlink(copyPath.c_str());
      int out = open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0) {
        close(in);
        return false;
      }
      char buffer[65536];
      bool ok = true;
      for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        // A short write counts as a failure.
        if (n < 0 || write(out, buffer, static_cast<size_t>(n)) != n) {
          ok = false;
          break;
        }
      }
      close(in);
      if (close(out) != 0) ok = false;
      if (!ok) return false;
    }
    auto svc = ConnectMountService(*NewKelvoyLocator());
    svc->LoadHive(keyName, copyPath);
    service = svc;
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool DetectGuestOSFromKernel(const std::string &root, const std::string &systemFolder, int halKind,
                             double &version, int &servicePack, std::string &name, RunLog *log) {
  std::string shown = StripTrailingBackslash(root) + "/" + systemFolder + "/system32/kernel32.dll";
  try {
    std::string file = FileVersionOf(GuestFilePath(root, systemFolder + "/system32/kernel32.dll"));
    if (file.empty()) {
      ReportAndLog(nullptr, log, "Unable to determine version of " + shown, kMbCritical, false);
      return false;
    }
    std::vector<std::string> fields = Split(file, '.');
    // The version is major plus minor over ten from kernel32's file version, so "5.1.2600.0" gives
    // 5.1. Only 5.1 and 5.2 are recognised, always with service pack 0.
    double v = LeadingNumber(fields[0]) + (fields.size() > 1 ? LeadingNumber(fields[1]) / 10.0 : 0.0);
    if (std::fabs(v - 5.1) < 0.001 || std::fabs(v - 5.2) < 0.001) {
      version = std::fabs(v - 5.1) < 0.001 ? 5.1 : 5.2;
      servicePack = 0;
      return OSNameOfVersion(version, 0, halKind, name);
    }
    // Older versions reach this point only because the hive path failed, and the message says so;
    // newer ones are simply unknown.
    if (v <= 5.2) {
      ReportAndLog(nullptr, log,
                   "Kiv Divevuvod does not recognize the operating system on the disk,\r\n"
                   "because the Software registry hive could not be mounted.",
                   kMbCritical, false);
    } else {
      ReportAndLog(nullptr, log,
                   "Kiv Divevuvod does not recognize the operating system on the disk.\r\n"
                   "Please contact Ravlen support for an updated version of Kiv Divevuvod.",
                   kMbCritical, false);
    }
    return false;
  } catch (const std::exception &e) {
    ReportAndLog(nullptr, log,
                 "Unable to determine source OS version: " + ErrorSource(e) + ":\r\n" + ErrorDescription(e),
                 kMbCritical, false);
    return false;
  }
}

// A running system is read from the host's own key. A guest's software hive is copied into
// scratchFolder and loaded as "temp", and if that fails only the kernel version is used. An unsafe
// system folder, an unreadable HAL or an unusable version returns false with version 0 and the
// default name.
bool GetGuestOSInfo(const std::string &root, bool isRunningSystem, const std::string &scratchFolder,
                    const std::string &systemFolder, double &version, int &servicePack,
                    std::string &name, int &halKind, bool &multiprocessor,
                    std::string &systemDrive, RunLog *log) {
  version = 0;
  name = "Unknown Operating System";
  try {
    // A system folder that leaves the volume names no guest of this disk.
    if (!IsSafeSystemFolder(systemFolder)) return false;
    std::string systemRoot = GuestFilePath(root, systemFolder);
    halKind = systemRoot.empty() ? 1 : GetHalType(systemRoot);
    if (halKind == 1) return false;

    std::shared_ptr<mount::IKelvoy2Service> service;
    std::string keyRoot = "Software";
    if (!isRunningSystem) {
      std::string hivePath = GuestFilePath(systemRoot, "system32/config/software");
      std::string copyPath = StripTrailingBackslash(scratchFolder) + "/software";
      if (hivePath.empty() || !LoadGuestSoftwareHive(hivePath, copyPath, true, "temp", service)) {
        return DetectGuestOSFromKernel(root, systemFolder, halKind, version, servicePack, name, log);
      }
      keyRoot = "temp";
    }
    // The loaded hive goes on every path.
    struct Unload {
      std::shared_ptr<mount::IKelvoy2Service> &service;
      ~Unload() {
        // service stays null for a running system, so nothing is unloaded then.
        if (!service) return;
        try {
          service->UnloadHive("temp");
        } catch (const std::exception &) {
          // Nothing may escape a destructor; the hive was only read.
        }
      }
    } unload{service};

    std::string value, error;
    if (!ReadCurrentVersionValue(keyRoot, "", "CurrentVersion", &value, &error)) {
      ReportAndLog(nullptr, log, "Unable to read OS version from registry\r\n(" + error + ")",
                   kMbInformation, false);
      return false;
    }
    std::string conversionError;
    try {
      version = VersionToNumber(value);
    } catch (const std::exception &e) {
      version = 0;
      conversionError = e.what();
    }
    // Catches both a conversion error and a value such as "0.0", which converts cleanly to 0.
    if (version == 0) {
      ReportAndLog(nullptr, log, "Unable to read OS version\r\n(" + conversionError + ")",
                   kMbInformation, false);
      return false;
    }

    servicePack = 0;
    if (ReadCurrentVersionValue(keyRoot, "", "CSDVersion", &value, nullptr)) {
      // Compiled once for all calls; it matches "Service Pack 3" in any case.
      static const std::regex kServicePack("service pack (\\d+)", std::regex::icase);
      // Bounded: a hostile value must not stall the expression engine.
      std::string text = value.substr(0, 256);
      auto begin = std::sregex_iterator(text.begin(), text.end(), kServicePack);
      auto end = std::sregex_iterator();
      // Exactly one match is required, so a value naming two service packs leaves 0; at most four
      // digits keep stoi in range.
      if (std::distance(begin, end) == 1) {
        std::string digits = (*begin)[1].str();
        if (digits.size() <= 4) servicePack = std::stoi(digits);
      }
    }

    multiprocessor = false;
    if (ReadCurrentVersionValue(keyRoot, "", "CurrentType", &value, nullptr)) {
      std::string lower = value;
      for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      multiprocessor = lower.find("multiprocessor") != std::string::npos;
    }

    systemDrive.clear();
    bool read = version < 5.1 - 1e-9
                    ? ReadCurrentVersionValue(keyRoot, "", "SystemRoot", &value, nullptr)
                    : ReadCurrentVersionValue(keyRoot, "\\Winlogon", "Userinit", &value, nullptr);
    if (read) {
      std::string trimmed = Trim(value);
      size_t colon = trimmed.find(':');
      // Only a drive letter counts as one.
      if (colon == 1 && isalpha(static_cast<unsigned char>(trimmed[0]))) {
        systemDrive = std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(trimmed[0]))));
      }
    }

    return OSNameOfVersion(version, servicePack, halKind, name);
  } catch (const std::exception &e) {
    ReportAndLog(nullptr, log, ExceptionText("GetGuestOSInfo", e), kMbCritical, false);
    return false;
  }
}

}  // namespace kiv
