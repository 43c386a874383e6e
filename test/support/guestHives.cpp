/*
 * Builds guest SYSTEM hives as registry export text and checks them afterwards.
 * BuildGuestSystemHive writes the text into an empty hive through the engine's hive writer.
 * BuildGuestTree first makes the folders the hive sits in. HiveSections reads a hive back through
 * hivexregedit into a map from lower-case section to value lines. HiveDifferencesBesides compares
 * two such maps, leaving out subtrees replaced by key files.
 */
#include "test/support/guestHives.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "platform/engine/core/hiveWriter.h"
#include "test/support/command.h"

namespace rvxtest {

namespace {

// Twelve bytes as comma-separated hex: the signature in four little-endian bytes, then
// startSector*512 in eight. Signature 0x11223344 with sector 63 gives
// "44,33,22,11,00,7e,00,00,00,00,00,00".
std::string GuestHex12(uint32_t signature, uint64_t startSector) {
  uint64_t offset = startSector * 512;
  std::string out;
  char b[4];
  for (int i = 0; i < 4; ++i) {
    // b holds a comma, two digits and the terminator; only the first byte is written without a
    // comma.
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
  // Each prefix ending before a '/' is made, then the whole path. Starting at 1 skips the empty
  // prefix of an absolute path, so "/a/b" makes "/a" and then "/a/b".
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
  // An empty current leaves Select without a Current value.
  if (!o.current.empty()) text += "\"Current\"=" + o.current + "\n";
  text += "\"Default\"=dword:00000001\n\"LastKnownGood\"=dword:00000002\n";
  // Each control set gets the same keys; controlSet2 false writes only ControlSet001.
  for (int set = 1; set <= (o.controlSet2 ? 2 : 1); ++set) {
    std::string cs = set == 1 ? "ControlSet001" : "ControlSet002";
    text += "[" + cs + "\\Services\\rvscsi]\n\"Start\"=dword:00000004\n\"Stale\"=\"old value\"\n";
    text += "[" + cs + "\\Services\\rvscsi\\Old]\n\"x\"=dword:00000001\n";
    text += "[" + cs + "\\Services\\atapi]\n\"Start\"=dword:00000000\n";
    text += "[" + cs + "\\Control\\Session Manager]\n\"BootExecute\"=multi:\"autocheck autochk *\"\n";
    text += "[" + cs + "\\Enum\\Root]\n";
  }
  text += "[MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" + GuestHex12(o.diskSignature, o.systemStart) + "\n";
  // D: is given the same disk signature, 2000000 sectors past C:.
  text += "\"\\\\DosDevices\\\\D:\"=hex:" + GuestHex12(o.diskSignature, o.systemStart + 2000000) + "\n";
  // Appended after the fixed keys, so extra text can add keys and values to them.
  text += o.extraText;
  // The hive is filled only if the empty one could be written.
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

// Lines before the first section header are dropped. A header creates its entry even without
// values, so empty keys still appear. Only section names are lower-cased; value lines keep their
// case.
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

std::string HiveDifferencesBesides(const std::map<std::string, std::string> &before,
                                   const std::map<std::string, std::string> &after,
                                   const std::vector<RestoredKey> &restored) {
  const auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A path is under a key when it equals it or continues with a backslash, so "\a\bc" is not under
  // "\a\b".
  const auto under = [](const std::string &path, const std::string &key) {
    return path == key || path.rfind(key + "\\", 0) == 0;
  };
  std::map<std::string, std::string> expected;
  std::vector<std::string> keys;
  for (const RestoredKey &r : restored) {
    const std::string key = lower(r.path);
    // A later restored key replaces the expectations of any earlier key it contains.
    std::erase_if(expected, [&](const auto &e) { return under(e.first, key); });
    // Key-file paths are added to the restored key, and "\" stands for the key itself: key
    // "\cs\svc" with section "\Old" expects "\cs\svc\Old".
    for (const auto &[path, values] : r.keyFile) expected[path == "\\" ? key : key + path] = values;
    keys.push_back(key);
  }
  const auto restoredPath = [&](const std::string &path) {
    for (const std::string &k : keys) {
      if (under(path, k)) return true;
    }
    return false;
  };
  std::string out;
  for (const auto &[path, values] : after) {
    if (restoredPath(path)) {
      const auto e = expected.find(path);
      if (e == expected.end()) {
        out += "not in its key file: " + path + "\n";
      } else if (e->second != values) {
        out += "not as its key file holds it: " + path + "\n";
      }
    } else if (const auto b = before.find(path); b != before.end()) {
      if (b->second != values) out += "changed: " + path + "\n";
    } else {
      // A new section passes only when it is an ancestor of a restored key and holds no values, as
      // keys made on the way to it do.
      bool onTheWay = false;
      for (const std::string &k : keys) onTheWay = onTheWay || k.rfind(path + "\\", 0) == 0;
      if (!onTheWay || !values.empty()) out += "new: " + path + "\n";
    }
  }
  for (const auto &[path, values] : before) {
    // Sections that disappeared are reported only when outside every restored subtree; inside one,
    // the key file decides.
    if (!restoredPath(path) && after.count(path) == 0) out += "lost: " + path + "\n";
  }
  for (const auto &[path, values] : expected) {
    if (after.count(path) == 0) out += "missing: " + path + "\n";
  }
  return out;
}

}  // namespace rvxtest
