// Volumes: what a partition's boot sector says of its file system, its
// sizes by statvfs once mounted, and its mounts: the file system's own
// mount in the scratch folder (ntfs-3g, the kernel's vfat over a loop
// device, or fusefat) and binds of it into the folders the wizard names.
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/engine/disks/disks.h"
#include "os/byteOrder.h"
#include "os/driveTable.h"

namespace engine {

namespace {

constexpr char kSource[] = "IKseVolume2";

std::string BootLabel(const uint8_t *p) {
  std::string s(reinterpret_cast<const char *>(p), 11);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  if (s == "NO NAME") s.clear();
  return s;
}

// "/a/b/" and "/a/b\" are "/a/b".
std::string VolumeFolder(const std::string &folder) {
  std::string f = folder;
  while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  return f;
}

bool VolumeIsEmptyFolder(const std::string &folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec);
}

}  // namespace

DisksBootInfo Disks_ParseBootSector(const uint8_t *s, size_t size) {
  DisksBootInfo info;
  if (size < 512 || s[510] != 0x55 || s[511] != 0xAA) return info;
  uint32_t bytesPerSector = Endian_LoadLE16(s + 11);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) return info;
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
    // Above 0x80 the byte is a negative power of two: 0xF4 is 2^12 bytes.
    // Powers beyond the largest cluster name none (and would overflow the
    // shift).
    uint8_t spc = s[13];
    constexpr unsigned kMaxClusterShift = 21;
    uint64_t cluster = 0;
    if (spc <= 0x80) {
      cluster = static_cast<uint64_t>(spc) * bytesPerSector;
    } else if (256u - spc <= kMaxClusterShift) {
      cluster = 1ull << (256u - spc);
    }
    if (cluster == 0 || cluster > (1u << kMaxClusterShift)) return info;
    info.fileSystem = "NTFS";
    info.clusterSize = static_cast<long>(cluster);
    info.serial = Endian_LoadLE32(s + 0x48);
    uint64_t total = Endian_LoadLE64(s + 0x28);
    info.totalSectors = total * (bytesPerSector / 512);
    return info;
  }
  uint32_t spc = s[13];
  uint32_t reserved = Endian_LoadLE16(s + 14);
  uint32_t fats = s[16];
  uint32_t rootEntries = Endian_LoadLE16(s + 17);
  uint32_t total = Endian_LoadLE16(s + 19) != 0 ? Endian_LoadLE16(s + 19) : Endian_LoadLE32(s + 32);
  uint32_t fatSize = Endian_LoadLE16(s + 22) != 0 ? Endian_LoadLE16(s + 22) : Endian_LoadLE32(s + 36);
  if (spc == 0 || (spc & (spc - 1)) != 0 || reserved == 0 || fats == 0 || fats > 4 || total == 0 || fatSize == 0)
    return info;
  uint64_t rootSectors = (static_cast<uint64_t>(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
  uint64_t meta = reserved + static_cast<uint64_t>(fats) * fatSize + rootSectors;
  if (meta >= total) return info;
  uint64_t clusters = (total - meta) / spc;
  info.clusterSize = static_cast<long>(spc * bytesPerSector);
  info.totalSectors = static_cast<uint64_t>(total) * (bytesPerSector / 512);
  if (Endian_LoadLE16(s + 22) == 0 && rootEntries == 0) {
    info.fileSystem = "FAT32";  // its own layout, whatever its cluster count
  } else if (clusters < 4085) {
    info.fileSystem = "FAT";
  } else if (clusters < 65525) {
    info.fileSystem = "FAT16";
  } else {
    return DisksBootInfo{};  // a FAT16 layout with too many clusters: RAW, no sizes
  }
  const uint8_t *ext = info.fileSystem == "FAT32" ? s + 0x40 : s + 0x24;
  if (ext[2] == 0x29) {
    info.serial = Endian_LoadLE32(ext + 3);
    info.label = BootLabel(ext + 7);
  }
  return info;
}

namespace {
std::mutex gVolumesMutex;
std::set<DisksVolume *> gVolumes;
}  // namespace

DisksVolume::DisksVolume(long diskNumber, const DisksPartition &partition, DisksVolumeSource source)
    : diskNumber_(diskNumber), partition_(partition), source_(std::move(source)) {
  std::lock_guard lock(gVolumesMutex);
  gVolumes.insert(this);
}

DisksVolume::~DisksVolume() {
  {
    std::lock_guard lock(gVolumesMutex);
    gVolumes.erase(this);
  }
  UnmountAll(true);
}

bool DisksVolume::Holds(const std::string &folder) {
  std::lock_guard lock(mutex_);
  return folder == primary_ || std::find(binds_.begin(), binds_.end(), folder) != binds_.end();
}

std::shared_ptr<IKseVolume2> Disks_FindVolumeByFolder(const std::string &folderIn) {
  std::string folder = VolumeFolder(folderIn);
  std::lock_guard lock(gVolumesMutex);
  for (DisksVolume *v : gVolumes)
    if (v->Holds(folder))
      if (auto p = v->weak_from_this().lock()) return p;
  return nullptr;
}

bool DisksVolume::HideOnRelease(const std::string &relativePath, std::string *why) {
  std::lock_guard lock(mutex_);
  if (primaryTool_ != "fusefat" || source_.readOnly) {
    *why = "the volume's driver (" + (primaryTool_.empty() ? std::string("none") : primaryTool_) +
           ") keeps no FAT attributes";
    return false;
  }
  hide_.push_back(relativePath);
  return true;
}

bool Disks_SetFatHidden(const std::string &path, std::string *why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  // The kernel's FAT driver takes the attribute at once.
  uint32_t attributes = 0;
  if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0) {
    attributes |= ATTR_HIDDEN;
    const bool ok = ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes) == 0;
    if (!ok) *why = path + ": the hidden attribute cannot be set: " + strerror(errno);
    close(fd);
    return ok;
  }
  const int error = errno;
  close(fd);
  if (error != ENOTTY && error != ENOSYS && error != EINVAL && error != EOPNOTSUPP) {
    *why = path + ": the FAT attributes cannot be read: " + strerror(error);
    return false;
  }
  // fusefat keeps none: the entry is marked once the volume is off.
  for (std::string folder = path; folder.size() > 1;) {
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    folder.resize(slash);
    if (auto v = std::dynamic_pointer_cast<DisksVolume>(Disks_FindVolumeByFolder(folder))) {
      return v->HideOnRelease(path.substr(folder.size() + 1), why);
    }
  }
  *why = path + " is on no FAT volume of this run";
  return false;
}

std::string Disks_VolumeSourceOf(const std::string &folder, uint64_t *offset) {
  auto v = std::dynamic_pointer_cast<DisksVolume>(Disks_FindVolumeByFolder(folder));
  if (!v) return {};
  *offset = v->Source().offset;
  return v->Source().path;
}

void DisksVolume::Throw(long number, const std::string &what) const { throw EngineError(number, kSource, what); }

DisksBootInfo DisksVolume::Boot() {
  if (boot_) return *boot_;
  std::array<uint8_t, 512> s{};
  int fd = open(source_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Throw(kEngineErrFailed, "Cannot read the volume's boot sector: " + std::string(strerror(errno)));
  ssize_t n = pread(fd, s.data(), s.size(), static_cast<off_t>(source_.offset));
  close(fd);
  if (n != static_cast<ssize_t>(s.size())) return DisksBootInfo{};
  const DisksBootInfo info = Disks_ParseBootSector(s.data(), s.size());
  if (source_.readOnly) boot_ = info;
  return info;
}

std::string DisksVolume::FileSystem() {
  std::lock_guard lock(mutex_);
  return fsOverride_.empty() ? Boot().fileSystem : fsOverride_;
}

void DisksVolume::SetFileSystem(const std::string &fs) {
  std::lock_guard lock(mutex_);
  fsOverride_ = fs;
}

std::string DisksVolume::Label() {
  std::lock_guard lock(mutex_);
  if (label_) return *label_;
  std::string label;
  if (LabelOf(Boot(), &label) && source_.readOnly) label_ = label;
  return label;
}

bool DisksVolume::LabelOf(const DisksBootInfo &info, std::string *label) {
  if (info.fileSystem == "NTFS") {
    // NTFS keeps its label in a file of its own, not in the boot sector.
    std::string out;
    std::string dev = source_.path;
    std::vector<std::string> argv{"blkid", "-p", "-o", "value", "-s", "LABEL"};
    if (source_.offset != 0) {
      argv.push_back("-O");
      argv.push_back(std::to_string(source_.offset));
    }
    argv.push_back(dev);
    if (Disks_Run(argv, &out) == 0) {
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      *label = out;
      return true;
    }
    // No label, or none could be read: blkid does not tell them apart.
    return false;
  }
  *label = info.label;
  return true;
}

uint32_t DisksVolume::SerialNumber() {
  std::lock_guard lock(mutex_);
  return Boot().serial;
}

long DisksVolume::ClusterSize() {
  std::lock_guard lock(mutex_);
  return Boot().clusterSize;
}

long DisksVolume::SizeMB() { return static_cast<long>(partition_.len / 2048); }

// The folder where the file system shows now: its own mount, or (after a
// format remounted it on the folder the wizard named) a bind folder that is
// a mount point. "" when it is not mounted. Called with the mutex held.
std::string DisksVolume::LiveFolder() {
  // Sizes come from the file system itself, not the overlay that hides its label.
  if (!fatInner_.empty() && Disks_IsMountPoint(fatInner_)) return fatInner_;
  if (!primary_.empty() && Disks_IsMountPoint(primary_)) return primary_;
  for (const std::string &b : binds_)
    if (Disks_IsMountPoint(b)) return b;
  return {};
}

std::vector<std::string> DisksVolume::MountFolders() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (!fatInner_.empty() && Disks_IsMountPoint(fatInner_)) out.push_back(fatInner_);
  if (!primary_.empty() && Disks_IsMountPoint(primary_)) out.push_back(primary_);
  for (const std::string &b : binds_)
    if (Disks_IsMountPoint(b)) out.push_back(b);
  return out;
}

int64_t DisksVolume::TotalKB() {
  std::lock_guard lock(mutex_);
  if (totalKB_) return *totalKB_;
  const int64_t kb = TotalKBNow();
  if (source_.readOnly && !LiveFolder().empty()) totalKB_ = kb;
  return kb;
}

int64_t DisksVolume::TotalKBNow() {
  struct statvfs vfs{};
  std::string live = LiveFolder();
  // fusefat reports no sizes: the boot sector's then.
  if (!live.empty() && statvfs(live.c_str(), &vfs) == 0 && vfs.f_blocks != 0)
    return static_cast<int64_t>(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / 1024);
  DisksBootInfo info = Boot();
  return static_cast<int64_t>((info.totalSectors != 0 ? info.totalSectors : partition_.len) / 2);
}

int64_t DisksVolume::UsedKB() {
  std::lock_guard lock(mutex_);
  if (usedKB_) return *usedKB_;
  const int64_t kb = UsedKBNow();
  if (source_.readOnly && !LiveFolder().empty()) usedKB_ = kb;
  return kb;
}

int64_t DisksVolume::UsedKBNow() {
  struct statvfs vfs{};
  std::string live = LiveFolder();
  if (!live.empty() && statvfs(live.c_str(), &vfs) == 0 && vfs.f_blocks != 0)
    return static_cast<int64_t>(static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize / 1024);
  // fusefat reports no sizes: a FAT volume's own table says what it holds.
  uint64_t used = 0;
  std::string why;
  if (!live.empty() && Boot().fileSystem.rfind("FAT", 0) == 0 &&
      Disks_FatUsedBytes(source_.path, source_.offset, source_.length, &used, &why))
    return static_cast<int64_t>(used / 1024);
  return 0;
}

std::string DisksVolume::MountPoint() {
  std::lock_guard lock(mutex_);
  return mountPoint_;
}

std::string DisksVolume::MountPrimary() {
  std::lock_guard lock(mutex_);
  if (!primary_.empty()) {
    if (Disks_IsMountPoint(primary_)) return primary_;
    // Taken off by a format of the volume: mounted afresh below.
    Disks_UntrackMount(primary_);
    rmdir(primary_.c_str());
    primary_.clear();
    if (!loopDevice_.empty()) Disks_Run({"losetup", "-d", loopDevice_});
    loopDevice_.clear();
  }
  // Mounted by a format on a folder the wizard named: binds come from there.
  for (const std::string &b : binds_)
    if (Disks_IsMountPoint(b)) return b;
  std::string fs = Boot().fileSystem;
  if (fs == "RAW") Throw(kEngineErrFailed, "The volume holds no file system that can be mounted");
  std::string folder = Disks_NewScratchFolder("vol" + std::to_string(diskNumber_) + "." + std::to_string(partition_.number));
  std::string device = source_.path;
  std::string out, err;
  bool whole = source_.offset == 0;
  auto setUpLoop = [&]() {
    std::vector<std::string> argv{"losetup", "--find", "--show"};
    if (source_.readOnly) argv.push_back("--read-only");
    if (!whole) {
      argv.insert(argv.end(), {"--offset", std::to_string(source_.offset), "--sizelimit", std::to_string(source_.length)});
    }
    argv.push_back(source_.path);
    if (Disks_Run(argv, &out, &err) != 0) return false;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    loopDevice_ = out;
    device = out;
    return true;
  };
  if (!whole && !setUpLoop()) {
    rmdir(folder.c_str());
    Throw(kEngineErrFailed, "Cannot set up a loop device for the volume: " + err);
  }
  int rc = -1;
  if (fs == "NTFS") {
    rc = Disks_MountNtfs(device, folder, source_.readOnly, &err);
    primaryTool_ = "ntfs-3g";
  } else {
    // The kernel's vfat where the kernel has it; fusefat (experimental
    // writing) otherwise.
    if (loopDevice_.empty() && setUpLoop()) {
      rc = Disks_Run({"mount", "-t", "vfat", "-o", source_.readOnly ? "ro" : "rw", device, folder}, nullptr, &err);
      primaryTool_ = "vfat";
    }
    if (rc != 0) {
      rc = Disks_Run({"fusefat", "-o", source_.readOnly ? "ro" : "rw+", device, folder}, nullptr, &err);
      primaryTool_ = "fusefat";
    }
  }
  if (rc != 0) {
    if (!loopDevice_.empty()) Disks_Run({"losetup", "-d", loopDevice_});
    loopDevice_.clear();
    rmdir(folder.c_str());
    Throw(kEngineErrFailed, "Cannot mount the " + fs + " volume: " + err);
  }
  Disks_TrackMount(folder);
  primary_ = folder;
  if (primaryTool_ == "fusefat" && source_.readOnly) HideFatLabel();
  return primary_;
}

// fusefat lists a FAT volume's label entry as an empty file of that name in
// the root folder, which a copy would take for a file of the volume. A
// read-only overlay with a whiteout of that name over the fusefat mount
// shows the volume without it. Called with the mutex held, primary_ the
// fusefat mount; it stays that when the overlay cannot be made.
void DisksVolume::HideFatLabel() {
  std::string label = Boot().label;
  struct stat st{};
  if (label.empty() || label.find('/') != std::string::npos || lstat((primary_ + "/" + label).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || st.st_size != 0)
    return;
  std::string layer = Disks_NewScratchFolder("hide");
  std::string shown = Disks_NewScratchFolder("vol" + std::to_string(diskNumber_) + "." +
                                             std::to_string(partition_.number) + "-ro");
  std::string options = "lowerdir=" + layer + ":" + primary_;
  if (mknod((layer + "/" + label).c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0 || options.find(',') != std::string::npos ||
      mount("overlay", shown.c_str(), "overlay", MS_RDONLY, options.c_str()) != 0) {
    unlink((layer + "/" + label).c_str());
    rmdir(layer.c_str());
    rmdir(shown.c_str());
    return;
  }
  Disks_TrackMount(shown);
  fatInner_ = primary_;
  hideLayer_ = layer;
  primary_ = shown;
}

std::string DisksVolume::AddMountPoint(const std::string &folderIn) {
  std::string letter;
  std::string folder;
  if (folderIn.empty()) {
    letter = plat::DriveTable_FreeLetter();
    if (letter.empty()) Throw(kEngineErrFailed, "AddMountPoint: no free drive letter");
    folder = Disks_NewScratchFolder("drive" + letter.substr(0, 1));
  } else {
    folder = VolumeFolder(folderIn);
    std::string resolved = plat::DriveTable_Resolve(folder);
    if (!resolved.empty()) folder = VolumeFolder(resolved);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      Throw(kEngineErrFailed, "AddMountPoint: cannot create " + folder + ": " + strerror(errno));
  }
  if (Disks_IsMountPoint(folder)) Throw(kEngineErrAccessDenied, "AddMountPoint: " + folder + " is already a mount point");
  if (!VolumeIsEmptyFolder(folder)) Throw(kEngineErrAccessDenied, "AddMountPoint: " + folder + " is not an empty folder");
  // A new volume without a file system gets its folder first: format finds
  // the volume by it and mounts the new file system there.
  bool raw;
  {
    std::lock_guard lock(mutex_);
    raw = Boot().fileSystem == "RAW";
  }
  std::string primary = raw ? std::string() : MountPrimary();
  std::lock_guard lock(mutex_);
  if (!raw && mount(primary.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    Throw(kEngineErrFailed, "AddMountPoint: cannot bind " + folder + ": " + strerror(errno));
  Disks_TrackMount(folder);
  binds_.push_back(folder);
  if (!letter.empty()) {
    plat::DriveTable_Set(letter, folder);
    mountPoint_ = letter + "\\";
  } else {
    mountPoint_ = folder + "/";
  }
  return mountPoint_;
}

void DisksVolume::RemoveMountPoint(const std::string &folderIn, bool force) {
  std::lock_guard lock(mutex_);
  std::string folder = VolumeFolder(folderIn);
  std::string letter;
  if (folder.size() == 2 && folder[1] == ':') {
    letter = folder;
    folder = plat::DriveTable_Resolve(letter);
  } else {
    std::string resolved = plat::DriveTable_Resolve(folder);
    if (!resolved.empty()) folder = VolumeFolder(resolved);
  }
  auto it = std::find(binds_.begin(), binds_.end(), folder);
  if (it == binds_.end()) Throw(kEngineErrNotFound, "RemoveMountPoint: " + folderIn + " is not a mount point of the volume");
  if (!Disks_Unmount(folder, force)) Throw(kEngineErrAccessDenied, "RemoveMountPoint: " + folder + ": " + strerror(errno));
  Disks_UntrackMount(folder);
  binds_.erase(it);
  if (!letter.empty()) plat::DriveTable_Remove(letter);
  if (VolumeFolder(mountPoint_) == folder || VolumeFolder(mountPoint_) == letter) mountPoint_.clear();
}

bool DisksVolume::UnmountAll(bool force) {
  std::lock_guard lock(mutex_);
  // fusefat's writing is experimental: what it wrote is checked once it is
  // off, whoever mounted it (the new file system of a format is mounted on
  // the wizard's folder directly).
  bool fusefatWrote = primaryTool_ == "fusefat" && !primary_.empty();
  for (const std::string &b : binds_)
    if (Disks_MountTypeOf(b).find("fusefat") != std::string::npos) fusefatWrote = true;
  while (!binds_.empty()) {
    if (!Disks_Unmount(binds_.back(), force)) return false;
    Disks_UntrackMount(binds_.back());
    binds_.pop_back();
  }
  mountPoint_.clear();
  if (!primary_.empty()) {
    if (!Disks_Unmount(primary_, force)) return false;
    Disks_UntrackMount(primary_);
    rmdir(primary_.c_str());
    primary_.clear();
  }
  if (!fatInner_.empty()) {
    if (!Disks_Unmount(fatInner_, force)) return false;
    Disks_UntrackMount(fatInner_);
    rmdir(fatInner_.c_str());
    fatInner_.clear();
    std::error_code ec;
    std::filesystem::remove_all(hideLayer_, ec);  // the whiteout node only
    hideLayer_.clear();
  }
  if (!loopDevice_.empty()) Disks_Run({"losetup", "-d", loopDevice_});
  loopDevice_.clear();
  const std::vector<std::string> hide = std::move(hide_);
  hide_.clear();
  if (fusefatWrote && !source_.readOnly && (source_.fatWriteChecked || !hide.empty())) {
    // fusefat's writing is experimental: mend its 8.3 names and dates (and
    // hide what was asked), then check what it wrote.
    std::string why;
    if (!Disks_MendFusefatWrites(source_.path, source_.offset, source_.length, &why, hide)) {
      errno = EIO;
      return false;
    }
  }
  if (fusefatWrote && !source_.readOnly && source_.fatWriteChecked) {
    std::string out;
    int rc = Disks_Run({"fsck.fat", "-n", source_.path}, &out);
    if (rc != 0) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

void DisksVolume::Dismount(bool force) {
  if (!UnmountAll(force))
    Throw(errno == EBUSY ? kEngineErrAccessDenied : kEngineErrFailed,
          std::string("Dismount: the volume cannot be dismounted: ") + strerror(errno));
}

}  // namespace engine
