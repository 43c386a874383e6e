/*
 * Finds the kernel block device beneath a volume and reads its facts from sysfs, then answers
 * label, serial and host drive questions about it. VolumeDeviceOf resolves a device number, or
 * else a /dev source, to a sysfs folder. The name and disk name it reports feed the other calls:
 * VolumeDevicePhysicalDrive matches the disk against drive settings in the environment, and
 * VolumeDeviceLabelAndSerial looks the device up among udev's by-label and by-uuid links. The
 * sysfs and /dev roots are shared state behind gRootsMu, replaced by the test seam.
 * VolumeDosDeviceTarget only copies out the mount source that VolumeFactsOf finds.
 */
#include "os/volumeDevice.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "os/error.h"
#include "os/physicalDrive.h"
#include "os/volume.h"

// The process environment, which VolumeDevicePhysicalDrive scans for drive settings.
extern char **environ;

namespace plat {

namespace {

std::mutex gRootsMu;
// Read through SysRoot and DevRoot, which copy each root under the lock.
std::string gSysRoot = "/sys", gDevRoot = "/dev";

std::string SysRoot() {
  std::lock_guard<std::mutex> g(gRootsMu);
  return gSysRoot;
}
std::string DevRoot() {
  std::lock_guard<std::mutex> g(gRootsMu);
  return gDevRoot;
}

// Returns the text after the last slash, or all of path when there is none; "/a/b" gives "b".
std::string BaseName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty when the path does not exist or cannot be resolved, which callers treat as not found.
std::string RealPath(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : "";
  free(real);
  return out;
}

// A sysfs attribute holding one unsigned decimal number.
bool ReadNumber(const std::string &path, uint64_t *value) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return false;
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// udev escapes characters of labels as \xHH.
std::string UnescapeUdev(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned v;
    // Decodes "\x" followed by exactly two hex digits, e.g. "My\x20Disk" becomes "My Disk";
    // anything else is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        std::from_chars(s.data() + i + 2, s.data() + i + 4, v, 16).ptr == s.data() + i + 4) {
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The entry of dir whose link resolves to the device entry devPath.
bool FindLinkTo(const std::string &dir, const std::string &devPath, std::string *entry) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    // Skips ".", ".." and hidden entries.
    if (e->d_name[0] == '.') continue;
    // The first entry whose resolved target equals devPath wins; e.g. by-label/DATA linking to
    // ../../sda1 matches "/dev/sda1".
    if (RealPath(dir + "/" + e->d_name) == devPath) {
      *entry = e->d_name;
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

bool SerialFromUuid(const std::string &uuid, uint32_t *serial) {
  std::string hex;
  for (char c : uuid) {
    if (c == '-') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    hex += c;
  }
  // Dashes are dropped, any other non-hex character refuses the UUID, and fewer than 8 digits are
  // refused too.
  if (hex.size() < 8) return false;
  // FAT (8 digits) and NTFS (16 digits, the low half is what Windows shows):
  // the last 8; a longer UUID: its first 8.
  std::string part = hex.size() <= 16 ? hex.substr(hex.size() - 8) : hex.substr(0, 8);
  return std::from_chars(part.data(), part.data() + 8, *serial, 16).ptr == part.data() + 8;
}

}  // namespace

void SetVolumeDeviceRootsForTest(const char *sysRoot, const char *devRoot) {
  std::lock_guard<std::mutex> g(gRootsMu);
  gSysRoot = sysRoot != nullptr ? sysRoot : "/sys";
  gDevRoot = devRoot != nullptr ? devRoot : "/dev";
}

bool VolumeDeviceOf(uint64_t dev, const std::string &source, VolumeDeviceFacts *facts) {
  std::string sys = SysRoot();
  std::string entry;
  // By device number first: it holds for sources such as "/dev/root".
  if (major(dev) != 0) {
    // The link resolves to the device's folder under /sys/devices, where a partition's folder sits
    // inside its disk's folder.
    entry = RealPath(sys + "/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
  }
  if (entry.empty() && source.compare(0, 5, "/dev/") == 0) {
    // The device may be a link (/dev/mapper/x, /dev/disk/by-uuid/...).
    std::string real = RealPath(DevRoot() + source.substr(4));
    std::string name = BaseName(real.empty() ? source : real);
    if (!name.empty()) entry = RealPath(sys + "/class/block/" + name);
  }
  struct stat st;
  // A folder without a size attribute is not taken as a block device, whatever the number matched.
  if (entry.empty() || stat((entry + "/size").c_str(), &st) != 0) {
    SetLastError(kErrInvalidFunction);
    return false;
  }
  *facts = VolumeDeviceFacts{};
  facts->name = BaseName(entry);
  uint64_t number = 0;
  // Only partitions have a partition attribute, and the name of the partition's parent folder is
  // then the disk; e.g. .../sda/sda1 gives "sda".
  if (ReadNumber(entry + "/partition", &number) && number > 0 && number <= 0x7fffffff) {
    facts->partition = static_cast<int32_t>(number);
    facts->diskName = BaseName(entry.substr(0, entry.find_last_of('/')));
  } else {
    facts->diskName = facts->name;
  }
  // sysfs counts in 512-byte units whatever the sector size.
  uint64_t sectors = 0;
  // sizeBytes stays 0 when the count can't be read or when the byte count would overflow 64 bits.
  if (ReadNumber(entry + "/size", &sectors) && sectors <= UINT64_MAX / 512) facts->sizeBytes = sectors * 512;
  uint64_t removable = 0;
  // Removable belongs to the whole disk, so it is read from the disk's entry rather than the
  // partition's.
  facts->removable = ReadNumber(sys + "/class/block/" + facts->diskName + "/removable", &removable) &&
                     removable != 0;
  return true;
}

int32_t VolumeDevicePhysicalDrive(const std::string &diskName) {
  if (diskName.empty()) return -1;
  std::string devPath = "/dev/" + diskName;
  struct stat want;
  // When /dev/<disk> is a block device, a host path that names it through another link still
  // matches by device number.
  bool haveDevice = stat(devPath.c_str(), &want) == 0 && S_ISBLK(want.st_mode);
  size_t prefixLen = strlen(kPhysicalDriveSetting);
  for (char **e = environ; e != nullptr && *e != nullptr; e++) {
    // Only a variable made of the setting name, then decimal digits, then '=' names a drive n; any
    // other variable is skipped, as is a number above INT32_MAX.
    if (strncmp(*e, kPhysicalDriveSetting, prefixLen) != 0) continue;
    const char *digits = *e + prefixLen;
    const char *eq = strchr(digits, '=');
    uint32_t n;
    if (eq == nullptr || std::from_chars(digits, eq, n).ptr != eq || n > 0x7fffffff) continue;
    std::string name = std::string(kPhysicalDrivePrefix) + std::to_string(n);
    std::string host;
    if (!PhysicalDriveHostPath(name.c_str(), &host)) continue;
    struct stat st;
    // The first matching variable in environment order decides.
    if (host == devPath ||
        (haveDevice && stat(host.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want.st_rdev)) {
      return static_cast<int32_t>(n);
    }
  }
  return -1;
}

bool VolumeDeviceLabelAndSerial(const std::string &name, std::string *label, uint32_t *serial) {
  std::string dev = DevRoot();
  std::string target = RealPath(dev + "/" + name);
  // When the device entry can't be resolved, the link targets are compared with the plain path.
  if (target.empty()) target = dev + "/" + name;
  std::string entry;
  label->clear();
  *serial = 0;
  bool known = false;
  if (FindLinkTo(dev + "/disk/by-label", target, &entry)) {
    *label = UnescapeUdev(entry);
    known = true;
  }
  // The label and the serial are looked for independently, and either one alone makes the call
  // succeed.
  if (FindLinkTo(dev + "/disk/by-uuid", target, &entry) && SerialFromUuid(entry, serial)) known = true;
  return known;
}

bool VolumeDosDeviceTarget(const char *path, char *buffer, size_t size) {
  VolumeFacts facts;
  if (!VolumeFactsOf(path, &facts)) return false;
  // size must leave room for the terminating NUL: "/dev/sda1" needs 10 bytes.
  if (facts.source.size() >= size) {
    SetLastError(kErrInsufficientBuffer);
    return false;
  }
  memcpy(buffer, facts.source.c_str(), facts.source.size() + 1);
  return true;
}

}  // namespace plat
