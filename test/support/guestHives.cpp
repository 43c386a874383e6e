#include "test/support/guestHives.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "platform/engine/core/hiveWriter.h"
#include "test/support/command.h"

namespace rvxtest {

namespace {

std::string GuestHex12(uint32_t signature, uint64_t startSector) {
  uint64_t offset = startSector * 512;
  std::string out;
  char b[4];
  for (int i = 0; i < 4; ++i) {
    snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : ",", static_cast<unsigned>((signature >> (8 * i)) & 0xFF));
    out += b;
  }
  for (int i = 0; i < 8; ++i) {
    snprintf(b, sizeof b, ",%02x", static_cast<unsigned>((offset >> (8 * i)) & 0xFF));
    out += b;
  }
  return out;
}

bool GuestMkdirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

bool BuildGuestSystemHive(const std::string &path, const GuestHiveOptions &o, std::string *error) {
  std::string text = "[Select]\n";
  if (!o.current.empty()) text += "\"Current\"=" + o.current + "\n";
  text += "\"Default\"=dword:00000001\n\"LastKnownGood\"=dword:00000002\n";
  for (int set = 1; set <= (o.controlSet2 ? 2 : 1); ++set) {
    std::string cs = set == 1 ? "ControlSet001" : "ControlSet002";
    text += "[" + cs + "\\Services\\rvscsi]\n\"Start\"=dword:00000004\n\"Stale\"=\"old value\"\n";
    text += "[" + cs + "\\Services\\rvscsi\\Old]\n\"x\"=dword:00000001\n";
    text += "[" + cs + "\\Services\\atapi]\n\"Start\"=dword:00000000\n";
    text += "[" + cs + "\\Control\\Session Manager]\n\"BootExecute\"=multi:\"autocheck autochk *\"\n";
    text += "[" + cs + "\\Enum\\Root]\n";
  }
  text += "[MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" + GuestHex12(o.diskSignature, o.systemStart) + "\n";
  text += "\"\\\\DosDevices\\\\D:\"=hex:" + GuestHex12(o.diskSignature, o.systemStart + 2000000) + "\n";
  text += o.extraText;
  return engine::Core_WriteEmptyHive(path, "SYSTEM", error) && engine::Core_FillHive(path, text, error);
}

bool BuildGuestTree(const std::string &mountFolder, const std::string &sysDir, const GuestHiveOptions &options,
                    std::string *error) {
  const std::string root = mountFolder + "/" + sysDir;
  if (!GuestMkdirs(root + "/system32/config") || !GuestMkdirs(root + "/system32/drivers")) {
    *error = "cannot make the guest folders below " + mountFolder;
    return false;
  }
  return BuildGuestSystemHive(root + "/system32/config/system", options, error);
}

std::map<std::string, std::string> HiveSections(const std::string &path) {
  std::map<std::string, std::string> sections;
  CommandResult r = RunCommand({"hivexregedit", "--export", path, "\\"});
  if (r.exitCode != 0) return sections;
  std::istringstream in(r.out);
  std::string line, current;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      for (char &c : current) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      sections[current];
      inSection = true;
    } else if (inSection && !line.empty()) {
      sections[current] += line + "\n";
    }
  }
  return sections;
}

}  // namespace rvxtest
