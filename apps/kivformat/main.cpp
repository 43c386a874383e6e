// kivformat TARGET [/Q] [/FS:NTFS|FAT|FAT16|FAT32] [/V:label] [/Y]
//           [--start SECTOR] [--heads N] [--sectors N]
//           [--device FILE [--offset BYTES] [--length BYTES] [--held FOLDER]...]
//
// Answers like format.com: it names the file systems, asks "Proceed with
// Format (Y/N)?" and the volume label on standard input, then lays a new
// file system with mkntfs or mkfs.fat. TARGET is a volume's mount folder (it
// is unmounted for the format and mounted again afterwards), a partition
// device or an image file. The boot sector carries the partition's start
// and the disk's geometry, as Windows writes them, so a cloned system can
// boot from it. Exit codes are format.com's: 0 done, 1 bad arguments, 4
// failed, 5 the answer was No.
//
// TARGET may be a drive letter (through the drive table). The engine adds
// --device for a volume it shows at TARGET: the file holding it (a byte
// range of it with --offset), so that a new volume's folder, not mounted
// before it has a file system, gets the new file system mounted on it; the
// engine's own mounts of the volume in its scratch folder (--held) come off
// for the format.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/engine/core/process.h"
#include "platform/engine/disks/disks.h"
#include "os/byteOrder.h"
#include "os/driveTable.h"
#include "os/spawn.h"

namespace {

constexpr int kExitDone = 0, kExitUsage = 1, kExitFailed = 4, kExitNo = 5;

struct FormatGeometry {
  uint64_t start = 0;
  uint32_t heads = 255;
  uint32_t sectors = 63;
  bool startKnown = false;
};

std::string FormatUpper(std::string s) {
  for (char &ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Runs a tool and waits for it; its exit code, -1 when it could not run.
// Without out its output goes to our error stream (our output is the
// dialogue); with out, standard output is collected there.
int FormatRun(const std::vector<std::string> &argv, std::string *out = nullptr) {
  plat::SpawnOptions options;
  options.stdio[0] = plat::SpawnStream::Null();
  options.stdio[1] = out != nullptr ? plat::SpawnStream::Pipe() : plat::SpawnStream::Fd(2);
  plat::ProgramRun run;
  int rc = plat::RunProgram(argv, options, &run);
  if (out != nullptr) {
    out->append(run.output);
    while (!out->empty() && out->back() == '\n') out->pop_back();
  }
  if (rc != 0) {
    if (!run.pipeFailed) fprintf(stderr, "kivformat: cannot start %s: %s\n", argv[0].c_str(), strerror(rc));
    return -1;
  }
  return plat::ExitCodeOf(run.status);
}

// "NTFS", "FAT32", "FAT16", "FAT" (12) or "RAW", from the first sector.
std::string FormatCurrentKind(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "RAW";
  uint8_t s[512];
  ssize_t n = pread(fd, s, sizeof s, 0);
  close(fd);
  if (n != 512 || s[510] != 0x55 || s[511] != 0xAA) return "RAW";
  if (memcmp(s + 3, "NTFS    ", 8) == 0) return "NTFS";
  if (memcmp(s + 82, "FAT32", 5) == 0) return "FAT32";
  if (memcmp(s + 54, "FAT16", 5) == 0) return "FAT16";
  if (memcmp(s + 54, "FAT12", 5) == 0) return "FAT";
  return "RAW";
}

bool FormatXattrNumber(const std::string &path, const char *name, uint64_t *value) {
  char buf[32];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  char *end = nullptr;
  unsigned long long v = strtoull(buf, &end, 10);
  if (end == buf) return false;
  *value = v;
  return true;
}

// Where the partition starts and the disk's geometry: a partition device
// tells through the kernel; an image file through attributes that whoever
// exposes it sets, else through the boot sector it held before.
FormatGeometry FormatFindGeometry(const std::string &path) {
  FormatGeometry g;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return g;
  if (S_ISBLK(st.st_mode)) {
    std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                     std::to_string(minor(st.st_rdev)) + "/start");
    if (in >> g.start) g.startKnown = true;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    hd_geometry geo{};
    if (fd >= 0 && ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads > 0 && geo.sectors > 0) {
      g.heads = geo.heads;
      g.sectors = geo.sectors;
    }
    if (fd >= 0) close(fd);
    return g;
  }
  uint64_t v;
  if (FormatXattrNumber(path, "user.partition.start", &v)) {
    g.start = v;
    g.startKnown = true;
  }
  if (FormatXattrNumber(path, "user.partition.heads", &v) && v >= 1 && v <= 255) g.heads = static_cast<uint32_t>(v);
  if (FormatXattrNumber(path, "user.partition.sectors", &v) && v >= 1 && v <= 63)
    g.sectors = static_cast<uint32_t>(v);
  if (!g.startKnown) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t s[512];
    if (fd >= 0 && pread(fd, s, sizeof s, 0) == 512 && s[510] == 0x55 && s[511] == 0xAA &&
        s[11] == 0x00 && s[12] == 0x02) {
      uint32_t spt = Endian_LoadLE16(s + 24), heads = Endian_LoadLE16(s + 26);
      if (spt >= 1 && spt <= 63 && heads >= 1 && heads <= 255) {
        g.sectors = spt;
        g.heads = heads;
        g.start = Endian_LoadLE32(s + 28);
        g.startKnown = true;
      }
    }
    if (fd >= 0) close(fd);
  }
  return g;
}

// Where the engine mounts volumes for itself: mounts below it may come off
// for a format that the engine asked for.
std::string FormatScratchParent() {
  const char *env = getenv("RVX_SCRATCH_DIR");
  std::string parent = env != nullptr && env[0] == '/' ? env : "/run/rvx-scratch";
  char resolved[PATH_MAX];
  return realpath(parent.c_str(), resolved) != nullptr ? resolved : parent;
}

bool FormatIsBelow(const std::string &path, const std::string &root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Mounts a new file system on folder: ntfs-3g for NTFS; for FAT the
// kernel's vfat where it has it, fusefat (writing marked experimental)
// otherwise.
bool FormatMount(const std::string &fs, const std::string &device, bool isFile, const std::string &folder,
                 bool preferKernelFat) {
  if (fs == "NTFS") {
    for (const std::string &options : engine::Disks_NtfsMountOptions(false))
      if (FormatRun({"ntfs-3g", "-o", options, device, folder}) == 0) return true;
    return false;
  }
  if (preferKernelFat) {
    std::vector<std::string> kernel{"mount", "-t", "vfat", device, folder};
    if (isFile) kernel.insert(kernel.begin() + 1, {"-o", "loop"});
    if (FormatRun(kernel) == 0) return true;
  }
  return FormatRun({"fusefat", "-o", "rw+", device, folder}) == 0;
}

bool FormatReadLine(std::string *line) {
  line->clear();
  int ch;
  while ((ch = getchar()) != EOF && ch != '\n') *line += static_cast<char>(ch);
  if (ch == EOF && line->empty()) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string target, fs = "NTFS", label;
  bool labelGiven = false, noQuestion = false;
  FormatGeometry forced;
  bool startForced = false, headsForced = false, sectorsForced = false;
  std::string device;
  uint64_t offset = 0, length = 0;
  std::vector<std::string> held;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string up = FormatUpper(a);
    auto number = [&](uint64_t max, uint64_t *out) {
      if (i + 1 >= argc) return false;
      char *end = nullptr;
      errno = 0;
      unsigned long long v = strtoull(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || v > max) return false;
      *out = v;
      return true;
    };
    uint64_t v = 0;
    if (up == "/Q" || up == "/X") {
      continue;
    } else if (up == "/Y") {
      noQuestion = true;
    } else if (up.rfind("/FS:", 0) == 0) {
      fs = up.substr(4);
    } else if (up.rfind("/V:", 0) == 0) {
      label = a.substr(3);
      labelGiven = true;
    } else if (a == "--start" && number(UINT32_MAX, &v)) {
      forced.start = v;
      startForced = true;
    } else if (a == "--heads" && number(255, &v) && v > 0) {
      forced.heads = static_cast<uint32_t>(v);
      headsForced = true;
    } else if (a == "--sectors" && number(63, &v) && v > 0) {
      forced.sectors = static_cast<uint32_t>(v);
      sectorsForced = true;
    } else if (a == "--device" && i + 1 < argc && argv[i + 1][0] == '/') {
      device = argv[++i];
    } else if (a == "--held" && i + 1 < argc && argv[i + 1][0] == '/') {
      held.push_back(argv[++i]);
    } else if (a == "--offset" && number(UINT64_MAX, &v)) {
      offset = v;
    } else if (a == "--length" && number(UINT64_MAX, &v)) {
      length = v;
    } else if (!a.empty() && a[0] != '/' && a[0] != '-' && target.empty()) {
      target = a;
    } else if (!a.empty() && a[0] == '/' && target.empty() && a.size() > 3) {
      target = a;  // an absolute path, not a switch
    } else {
      printf("Invalid parameter - %s\n", a.c_str());
      return kExitUsage;
    }
  }
  if (target.empty()) {
    printf("Required parameter missing -\n");
    return kExitUsage;
  }
  if (fs != "NTFS" && fs != "FAT" && fs != "FAT16" && fs != "FAT32") {
    printf("The file system %s is not supported.\n", fs.c_str());
    return kExitUsage;
  }
  if (target.size() <= 3 && target.size() >= 2 && target[1] == ':' && isalpha(static_cast<unsigned char>(target[0]))) {
    std::string folder = plat::DriveTable_Resolve(target.substr(0, 2));
    if (folder.empty()) {
      printf("The drive %s is not in use.\n", target.substr(0, 2).c_str());
      return kExitFailed;
    }
    target = folder;
  }
  while (target.size() > 1 && target.back() == '/') target.pop_back();

  std::string source = target, oldType;
  bool mounted = engine::Core_MountSourceOf(target, &source, &oldType);
  if (!device.empty()) {
    std::string shown = source;
    source = device;
    struct stat dst{}, sst{};
    // The engine named the file behind the folder: a mount there must be of
    // that file (or of a loop device over it).
    bool same = stat(shown.c_str(), &sst) == 0 && stat(device.c_str(), &dst) == 0 && sst.st_dev == dst.st_dev &&
                sst.st_ino == dst.st_ino && offset == 0;
    // FUSE file systems that name no source (fusefat) are taken at the
    // engine's word.
    if (mounted && !same && !shown.empty() && shown[0] == '/') {
      std::string backing;
      FormatRun({"losetup", "--noheadings", "--raw", "--output", "BACK-FILE,OFFSET", shown}, &backing);
      if (backing != device + " " + std::to_string(offset)) {
        printf("The folder %s shows another volume. Format cannot run.\n", target.c_str());
        return kExitFailed;
      }
      source = shown;  // the loop device that shows the volume already
      offset = 0;
    }
  }
  struct stat st;
  if (stat(source.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
    printf("Cannot open volume for direct access.\n");
    return kExitFailed;
  }
  struct stat folderStat{};
  bool mountAfter = mounted || (!device.empty() && stat(target.c_str(), &folderStat) == 0 && S_ISDIR(folderStat.st_mode));
  // A volume that is in use elsewhere (the host's own, or one mounted a
  // second time) is never formatted; the engine's own mounts of the volume
  // it named come off.
  char resolvedTarget[PATH_MAX] = "";
  if (realpath(target.c_str(), resolvedTarget) == nullptr) resolvedTarget[0] = '\0';
  std::string scratch = FormatScratchParent();
  std::vector<std::string> engineMounts;
  for (const std::string &folder : held) {
    char resolved[PATH_MAX];
    std::string point = realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
    if (device.empty() || !FormatIsBelow(point, scratch)) {
      printf("The volume is in use (mounted on %s). Format cannot run.\n", point.c_str());
      return kExitFailed;
    }
    if (point != resolvedTarget) engineMounts.push_back(point);
  }
  for (const std::string &point : engine::Core_MountPointsOf(source)) {
    if (mounted && point == resolvedTarget) continue;
    if (std::find(engineMounts.begin(), engineMounts.end(), point) != engineMounts.end()) continue;
    if (!device.empty() && FormatIsBelow(point, scratch)) {
      engineMounts.push_back(point);
      continue;
    }
    printf("The volume is in use (mounted on %s). Format cannot run.\n", point.c_str());
    return kExitFailed;
  }
  printf("The type of the file system is %s.\n", FormatCurrentKind(source).c_str());
  printf("The new file system is %s.\n", fs.c_str());
  if (!noQuestion) {
    printf("\nWARNING, ALL DATA ON NON-REMOVABLE DISK\nDRIVE %s WILL BE LOST!\nProceed with Format (Y/N)? ",
           target.c_str());
    fflush(stdout);
    std::string answer;
    if (!FormatReadLine(&answer) || (answer != "Y" && answer != "y")) {
      printf("\n");
      return kExitNo;
    }
  }
  size_t maxLabel = fs == "NTFS" ? 32 : 11;
  if (!labelGiven) {
    printf("Volume label (%zu characters, ENTER for none)? ", maxLabel);
    fflush(stdout);
    if (!FormatReadLine(&label)) label.clear();
  }
  if (label.size() > maxLabel) label.resize(maxLabel);
  if (fs != "NTFS") label = FormatUpper(label);

  FormatGeometry g = FormatFindGeometry(source);
  if (startForced) g.start = forced.start;
  if (headsForced) g.heads = forced.heads;
  if (sectorsForced) g.sectors = forced.sectors;

  if (mounted && umount2(target.c_str(), 0) != 0) {
    printf("Cannot lock the volume: %s\n", strerror(errno));
    return kExitFailed;
  }
  for (auto it = engineMounts.rbegin(); it != engineMounts.rend(); ++it) {
    if (umount2(it->c_str(), 0) != 0) {
      printf("Cannot lock the volume: %s\n", strerror(errno));
      return kExitFailed;
    }
  }
  // A byte range of a disk: formatted and mounted through a loop device,
  // which goes when its last user does.
  std::string loop;
  if (offset != 0) {
    std::vector<std::string> setup{"losetup", "--find", "--show", "--offset", std::to_string(offset)};
    if (length != 0) setup.insert(setup.end(), {"--sizelimit", std::to_string(length)});
    setup.push_back(source);
    if (FormatRun(setup, &loop) != 0 || loop.empty()) {
      printf("Cannot open volume for direct access.\n");
      return kExitFailed;
    }
    source = loop;
  }
  printf("Creating file system structures.\n");
  fflush(stdout);
  std::vector<std::string> cmd;
  if (fs == "NTFS") {
    cmd = {"mkntfs", "-Q", "-F", "-s", "512", "-p", std::to_string(g.start), "-H", std::to_string(g.heads), "-S",
           std::to_string(g.sectors)};
    if (!label.empty()) cmd.insert(cmd.end(), {"-L", label});
  } else {
    cmd = {"mkfs.fat", "-h", std::to_string(g.start), "-g",
           std::to_string(g.heads) + "/" + std::to_string(g.sectors)};
    if (fs == "FAT32") cmd.insert(cmd.end(), {"-F", "32"});
    if (fs == "FAT16") cmd.insert(cmd.end(), {"-F", "16"});
    if (!label.empty()) cmd.insert(cmd.end(), {"-n", label});
  }
  cmd.push_back(source);
  int rc = FormatRun(cmd);
  int result = kExitDone;
  if (rc != 0) {
    printf("Format failed.\n");
    result = kExitFailed;
  }
  if (mountAfter) {
    // The volume goes back where it was (or, new, where the engine showed
    // it), with the new file system.
    bool isFile = loop.empty() && S_ISREG(st.st_mode);
    if (!FormatMount(fs, source, isFile, target, oldType == "vfat" || (!mounted && !device.empty()))) {
      printf("The new volume could not be mounted again.\n");
      result = kExitFailed;
    }
  }
  if (!loop.empty()) FormatRun({"losetup", "-d", loop});  // detached at once, or when unmounted
  if (result == kExitDone) printf("Format complete.\n");
  return result;
}
