// kivformat TARGET [/Q] [/FS:NTFS|FAT|FAT16|FAT32] [/V:label] [/Y]
//           [--start SECTOR] [--heads N] [--sectors N]
//
// Answers like format.com: it names the file systems, asks "Proceed with
// Format (Y/N)?" and the volume label on standard input, then lays a new
// file system with mkntfs or mkfs.fat. TARGET is a volume's mount folder (it
// is unmounted for the format and mounted again afterwards), a partition
// device or an image file. The boot sector carries the partition's start
// and the disk's geometry, as Windows writes them, so a cloned system can
// boot from it. Exit codes are format.com's: 0 done, 1 bad arguments, 4
// failed, 5 the answer was No.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/engine/core/process.h"

extern char **environ;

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

int FormatRun(const std::vector<std::string> &argv) {
  std::vector<char *> raw;
  for (const std::string &a : argv) raw.push_back(const_cast<char *>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The tools' chatter goes to our error stream: our output is the dialogue.
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid, raw[0], &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "kivformat: cannot start %s: %s\n", raw[0], strerror(rc));
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
      uint32_t spt = s[24] | s[25] << 8, heads = s[26] | s[27] << 8;
      if (spt >= 1 && spt <= 63 && heads >= 1 && heads <= 255) {
        g.sectors = spt;
        g.heads = heads;
        g.start = static_cast<uint64_t>(s[28]) | s[29] << 8 | s[30] << 16 | static_cast<uint64_t>(s[31]) << 24;
        g.startKnown = true;
      }
    }
    if (fd >= 0) close(fd);
  }
  return g;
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
  while (target.size() > 1 && target.back() == '/') target.pop_back();

  std::string source = target, oldType;
  bool mounted = engine::Core_MountSourceOf(target, &source, &oldType);
  struct stat st;
  if (stat(source.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
    printf("Cannot open volume for direct access.\n");
    return kExitFailed;
  }
  // A volume that is in use elsewhere (the host's own, or one mounted a
  // second time) is never formatted.
  char resolvedTarget[PATH_MAX] = "";
  if (realpath(target.c_str(), resolvedTarget) == nullptr) resolvedTarget[0] = '\0';
  for (const std::string &point : engine::Core_MountPointsOf(source)) {
    if (!mounted || point != resolvedTarget) {
      printf("The volume is in use (mounted on %s). Format cannot run.\n", point.c_str());
      return kExitFailed;
    }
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
  if (mounted) {
    // The volume goes back where it was, with the new file system.
    std::vector<std::string> again;
    if (fs == "NTFS") {
      again = {"ntfs-3g", source, target};
    } else if (oldType == "vfat") {
      again = {"mount", "-t", "vfat", source, target};
      if (S_ISREG(st.st_mode)) again.insert(again.begin() + 1, {"-o", "loop"});
    } else {
      again = {"fusefat", "-o", "rw+", source, target};
    }
    if (FormatRun(again) != 0) {
      printf("The new volume could not be mounted again.\n");
      result = kExitFailed;
    }
  }
  if (result == kExitDone) printf("Format complete.\n");
  return result;
}
