/*
 * Works out which mounted file system holds a path and describes it. The path is first made
 * absolute and cut back to its nearest existing part, whose stat gives the device number. Each
 * mount table line is then parsed, and the deepest mount holding that part is chosen, preferring
 * one whose device matches. The chosen line's type sets the remote and large-file flags, sysfs
 * gives the sector size, and statvfs gives the cluster size and free space. The table's path is
 * shared state behind gTableMu, swapped by the test seam and read afresh on each call.
 */
#include "os/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "os/error.h"
#include "os/file.h"
#include "os/iofault.h"

namespace plat {

namespace {

// gTableMu guards gTablePath; MountTablePath copies the path out under the lock.
std::mutex gTableMu;
std::string gTablePath;  // empty: the system's

std::string MountTablePath() {
  std::lock_guard<std::mutex> g(gTableMu);
  return gTablePath.empty() ? std::string("/proc/self/mountinfo") : gTablePath;
}

// File systems whose data lies on another machine.
constexpr std::string_view kRemoteTypes[] = {
    "nfs",  "nfs4",      "cifs",           "smb3",     "smbfs",      "ncpfs",
    "afs",  "coda",      "ceph",           "glusterfs", "fuse.glusterfs", "lustre",
    "9p",   "fuse.sshfs", "davfs",         "fuse.davfs2", "fuse.s3fs", "fuse.rclone",
};

// File systems that cap a file below what a virtual disk needs.
constexpr std::string_view kSmallFileTypes[] = {"vfat", "msdos", "fat", "umsdos"};

// Exact, case-sensitive comparison with each entry, so "fuse.sshfs" matches but "sshfs" alone
// would not.
template <size_t N>
bool IsOneOf(const std::string &s, const std::string_view (&set)[N]) {
  for (auto t : set) {
    if (s == t) return true;
  }
  return false;
}

// The mount table escapes blanks and backslashes as \ooo.
std::string Unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Only a backslash followed by three octal digits, the first at most 3, is decoded, so the
    // value fits in a byte; e.g. "\040" becomes a blank. Other backslashes are kept as they stand.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' &&
        s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Holds the fields of one mountinfo line that the lookup uses; the root and option fields are read
// past.
struct MountLine {
  unsigned major = 0, minor = 0;
  std::string mountPoint, fsType, source;
};

bool ParseMountLine(const std::string &line, MountLine *m) {
  std::istringstream in(line);
  std::string id, parent, devno, root, point;
  // Reads the first five fields in order: mount ID, parent ID, major:minor, root within the file
  // system, and mount point.
  if (!(in >> id >> parent >> devno >> root >> point)) return false;
  // "major:minor", each a decimal that fits (from_chars refuses overflow).
  size_t colon = devno.find(':');
  if (colon == std::string::npos) return false;
  const char *end = devno.data() + devno.size();
  auto a = std::from_chars(devno.data(), devno.data() + colon, m->major);
  auto b = std::from_chars(devno.data() + colon + 1, end, m->minor);
  if (a.ec != std::errc() || a.ptr != devno.data() + colon || b.ec != std::errc() || b.ptr != end) {
    return false;
  }
  std::string field;
  // Skips the mount options and any optional fields up to the lone "-" separator; the type and
  // source follow it.
  while (in >> field && field != "-") {
  }
  // A line without the separator, or one that ends right after it, is refused.
  if (field != "-" || !(in >> m->fsType >> m->source)) return false;
  m->mountPoint = Unescape(point);
  m->source = Unescape(m->source);
  return true;
}

// Matches whole components only: "/mnt/data" holds "/mnt/data" and "/mnt/data/x" but not
// "/mnt/database", and "/" holds every absolute path.
bool IsUnder(const std::string &path, const std::string &mount) {
  if (mount == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

// The absolute form of path, then cut back to the nearest part that exists.
bool NearestExisting(const char *path, std::string *existing, struct stat *st) {
  std::string p = path;
  // A relative path is joined to the current folder; an empty one means the folder itself.
  if (p.empty() || p[0] != '/') {
    std::string cwd;
    if (!FsCurrentDir(&cwd)) return false;
    p = p.empty() ? cwd : cwd + "/" + p;
  }
  for (;;) {
    if (stat(p.c_str(), st) == 0) break;
    // Only a missing component (ENOENT, or ENOTDIR when a file stands in the way) lets the walk go
    // up a level; other errors such as EACCES end it with the last error set.
    if (errno != ENOENT && errno != ENOTDIR) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      SetLastError(kErrPathNotFound);
      return false;
    }
    // Example: "/a/b/c" is tried first, then "/a/b", then "/a", and finally "/".
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  // Symlinks in the existing part are resolved so it compares against mount points; when realpath
  // fails, the unresolved path is kept.
  char *real = realpath(p.c_str(), nullptr);
  *existing = real != nullptr ? real : p;
  free(real);
  return true;
}

uint32_t ReadSysfsNumber(const std::string &path) {
  std::ifstream in(path);
  uint64_t v = 0;
  // An unreadable, non-numeric, zero or larger-than-0x10000000 value all give 0, the answer for
  // unknown.
  if (!(in >> v) || v == 0 || v > 0x10000000) return 0;
  return static_cast<uint32_t>(v);
}

// Logical sector size of a block device by its number; 0 when unknown.
uint32_t BlockSectorSize(dev_t dev) {
  if (major(dev) == 0) return 0;  // no disk beneath (tmpfs, overlay, nfs)
  std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  uint32_t size = ReadSysfsNumber(base + "/queue/logical_block_size");
  // A partition's sysfs folder has no queue of its own; its parent folder is the whole disk, whose
  // queue holds the size.
  if (size == 0) size = ReadSysfsNumber(base + "/../queue/logical_block_size");  // a partition
  return size;
}

}  // namespace

void SetMountTableForTest(const char *path) {
  std::lock_guard<std::mutex> g(gTableMu);
  gTablePath = path != nullptr ? path : "";
}

bool VolumeFactsOf(const char *path, VolumeFacts *facts) {
  if (path == nullptr) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  std::string existing;
  struct stat st;
  if (!NearestExisting(path, &existing, &st)) return false;

  std::ifstream table(MountTablePath());
  if (!table) {
    SetLastError(kErrNotSupported);
    return false;
  }
  // The deepest mount that holds the path; one whose device matches wins
  // over one that only matches by name (bind mounts, stacked mounts).
  MountLine best;
  // bestByDevice records whether the current best matched st_dev, so later lines are weighed
  // against it.
  bool found = false, bestByDevice = false;
  std::string line;
  while (std::getline(table, line)) {
    MountLine m;
    if (!ParseMountLine(line, &m) || !IsUnder(existing, m.mountPoint)) continue;
    bool byDevice = makedev(m.major, m.minor) == st.st_dev;
    // A device match beats any name-only match. Among equal matches the longer mount point wins,
    // and ">=" lets a later line at the same point replace an earlier one, so the topmost of
    // stacked mounts is kept.
    if (!found || (byDevice && !bestByDevice) ||
        (byDevice == bestByDevice && m.mountPoint.size() >= best.mountPoint.size())) {
      best = m;
      found = true;
      bestByDevice = byDevice;
    }
  }
  if (!found) {
    SetLastError(kErrPathNotFound);
    return false;
  }
  *facts = VolumeFacts{};
  facts->mountPoint = best.mountPoint;
  facts->fsType = best.fsType;
  facts->source = best.source;
  facts->device = st.st_dev;
  facts->remote = IsOneOf(best.fsType, kRemoteTypes);
  facts->largeFiles = !IsOneOf(best.fsType, kSmallFileTypes);
  // For a block device node such as /dev/sda, the disk it names (st_rdev) is asked, not the file
  // system holding the node.
  uint32_t sector = BlockSectorSize(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
  // Falls back to 512 when sysfs gives no size, as for tmpfs or network volumes.
  facts->sectorSize = sector != 0 ? sector : 512;
  struct statvfs vfs;
  if (statvfs(existing.c_str(), &vfs) == 0) {
    // f_frsize is the fundamental block size; where it is 0, f_bsize is used instead.
    facts->clusterSize = static_cast<uint32_t>(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize);
  }
  // Falls back to the sector size when statvfs failed or reported no block size.
  if (facts->clusterSize == 0) facts->clusterSize = facts->sectorSize;
  return true;
}

bool VolumeFreeBytes(const char *path, uint64_t *bytes) {
  if (path == nullptr) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  // The test seam answers before any path lookup, so it applies even to paths where nothing
  // exists.
  if (FreeSpaceOverride(path, bytes)) return true;
  std::string existing;
  struct stat st;
  if (!NearestExisting(path, &existing, &st)) return false;
  struct statvfs vfs;
  if (statvfs(existing.c_str(), &vfs) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // f_bavail, not f_bfree: blocks kept for the superuser are not the caller's.
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
  return true;
}

// The path goes to statvfs as it is, without being cut back to an existing part, so a missing path
// fails with errno's last error.
bool VolumeCountsOf(const char *path, VolumeCounts *counts) {
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  counts->totalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
  counts->fsid = static_cast<uint64_t>(vfs.f_fsid);
  counts->readOnly = (vfs.f_flag & ST_RDONLY) != 0;
  return true;
}

// Example: "/dev/sda" is true, while "/dev/" alone and "/dev/shm/x" are false.
bool IsDevicePath(std::string_view path) {
  return path.substr(0, kDevicePathPrefix.size()) == kDevicePathPrefix &&
         path.substr(0, 9) != "/dev/shm/" && path.size() > kDevicePathPrefix.size();
}

}  // namespace plat
