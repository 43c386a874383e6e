// The locator's disk-side calls: volumes of drives and folders, new
// virtual disks, and the root folder's information of an NTFS volume.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "lib/disklib/diskLib.h"
#include "platform/engine/disks/disks.h"
#include "os/driveTable.h"
#include "os/volume.h"

namespace engine {

namespace {

constexpr char kLocator[] = "Kse2Locator";

// Resolves a drive name through the drive table and falls back to the input as a folder path. It
// then strips trailing slashes and backslashes but keeps one character, so "/mnt/x//" becomes
// "/mnt/x" while "/" stays "/".
std::string LocatorFolder(const std::string &driveOrFolder) {
  std::string folder = plat::DriveTable_Resolve(driveOrFolder);
  if (folder.empty()) folder = driveOrFolder;
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

// A folder of the host that is no volume of ours: its file system as the
// mount table names it.
class HostFolderVolume : public IKseVolume2 {
 public:
  // Wraps a host folder that no disk of the engine backs. Sizes are read live through statvfs on
  // each call, and any call that would change mounts throws.
  HostFolderVolume(std::string folder, std::string fs) : folder_(std::move(folder)), fs_(std::move(fs)) {}
  long PartitionNumber() override { return 0; }
  std::string FileSystem() override { return fs_; }
  void SetFileSystem(const std::string &fs) override { fs_ = fs; }
  std::string Label() override { return {}; }
  long DiskNumber() override { return -1; }
  uint32_t SerialNumber() override { return 0; }
  // The stored folder has no trailing slash, so one is appended here, giving "/mnt/x/".
  std::string MountPoint() override { return folder_ + "/"; }
  std::string AddMountPoint(const std::string &) override { Refuse("AddMountPoint"); }
  void RemoveMountPoint(const std::string &, bool) override { Refuse("RemoveMountPoint"); }
  long SizeMB() override { return static_cast<long>(TotalKB() / 1024); }
  // Total size is blocks times fragment size, in KB, or 0 when statvfs fails. For example,
  // 1,000,000 blocks of 4096 bytes gives 4,000,000 KB.
  int64_t TotalKB() override {
    struct statvfs v{};
    return statvfs(folder_.c_str(), &v) == 0 ? static_cast<int64_t>(static_cast<uint64_t>(v.f_blocks) * v.f_frsize / 1024) : 0;
  }
  // Counts every block that is not free. Blocks reserved for root are therefore not counted as
  // used.
  int64_t UsedKB() override {
    struct statvfs v{};
    return statvfs(folder_.c_str(), &v) == 0
               ? static_cast<int64_t>(static_cast<uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize / 1024)
               : 0;
  }
  void Dismount(bool) override { Refuse("Dismount"); }
  // Uses f_bsize, unlike the size methods, which use f_frsize.
  long ClusterSize() override {
    struct statvfs v{};
    return statvfs(folder_.c_str(), &v) == 0 ? static_cast<long>(v.f_bsize) : 0;
  }
  // Index and position are only stored for the caller and have no effect on the folder.
  long Index() override { return index_; }
  void SetIndex(long v) override { index_ = v; }
  long Position() override { return position_; }
  void SetPosition(long v) override { position_ = v; }

 private:
  // Every refused change throws access-denied naming the folder, so callers can tell a host folder
  // from a disk volume.
  [[noreturn]] void Refuse(const char *what) {
    throw EngineError(kEngineErrAccessDenied, "IKseVolume2", std::string(what) + ": " + folder_ + " is a host folder, not a volume of a disk");
  }
  std::string folder_;
  std::string fs_;
  long index_ = 0, position_ = 0;
};

// The kernel driver types for NTFS and FAT map to fixed names. Any other type is upper-cased, so
// "ext4" becomes "EXT4".
std::string LocatorFsName(const plat::VolumeFacts &facts) {
  if (facts.fsType == "ntfs" || facts.fsType == "ntfs3" || facts.fsType == "fuseblk") return "NTFS";
  if (facts.fsType == "vfat" || facts.fsType == "msdos") return "FAT32";
  std::string up = facts.fsType;
  for (char &c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return up;
}

// Extended attributes of an NTFS root that a new volume takes over.
constexpr std::array<const char *, 2> kRootAttrs = {"system.ntfs_acl", "system.ntfs_attrib"};
constexpr char kBootCodeName[] = "bootcode";

// Writes two lowercase digits per byte, so byte 0xA3 becomes "a3". Empty input gives an empty
// string.
std::string RootHex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts either case of digit and rejects odd lengths or any non-hex character. Empty input
// yields empty output and true; for example, "0F" yields byte 15.
bool RootUnhex(const std::string &hex, std::string *out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = isxdigit(static_cast<unsigned char>(hex[i])) ? std::stoi(hex.substr(i, 1), nullptr, 16) : -1;
    int lo = isxdigit(static_cast<unsigned char>(hex[i + 1])) ? std::stoi(hex.substr(i + 1, 1), nullptr, 16) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// The NTFS boot code: all of the boot sector but its parameter block, and
// the 15 sectors of loader after it.
constexpr size_t kNtfsBootBytes = 16 * 512;
// ApplyRootInfo keeps the target's own bytes from offset 0 up to this end (84 bytes) rather than
// the copied ones.
constexpr size_t kNtfsBpbEnd = 0x54;

// An empty result means the folder has no disk-backed source to read. Otherwise offset receives
// the byte position of the volume's boot sector in that source.
std::string RootVolumeSourceOf(const std::string &folder, uint64_t *offset) { return Disks_VolumeSourceOf(folder, offset); }

}  // namespace

// Lookup order is a volume the engine already knows, then an existing directory (stat follows
// links), then a host folder volume. An empty argument is rejected before any lookup.
std::shared_ptr<IKseVolume2> Disks_GetVolume(const std::string &driveOrFolder) {
  if (driveOrFolder.empty()) throw EngineError(kEngineErrInvalidArgument, kLocator, "GetVolume: no drive or folder");
  std::string folder = LocatorFolder(driveOrFolder);
  if (auto v = Disks_FindVolumeByFolder(folder)) return v;
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw EngineError(kEngineErrNotFound, kLocator, "GetVolume: " + driveOrFolder + " is no drive or folder");
  plat::VolumeFacts facts;
  if (!plat::VolumeFactsOf(folder.c_str(), &facts))
    throw EngineError(kEngineErrNotFound, kLocator, "GetVolume: " + driveOrFolder + ": the volume cannot be read");
  return std::make_shared<HostFolderVolume>(folder, LocatorFsName(facts));
}

// Type 1 to 4 indexes kTypes. The flat types, 2 and 4, are also created preallocated.
void Disks_CreateVirtualDisk(const std::string &path, long type, const std::string &adapter, long sizeMB) {
  static const uint32_t kTypes[] = {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
                                    DISKLIB_CREATETYPE_TWOGB_SPARSE, DISKLIB_CREATETYPE_TWOGB_FLAT};
  if (type < 1 || type > 4) throw EngineError(kEngineErrInvalidArgument, kLocator, "CreateVirtualDisk: unknown disk type " + std::to_string(type));
  uint32_t adapterType = 0;
  if (strcasecmp(adapter.c_str(), "scsi") == 0) adapterType = 2;  // buslogic
  else if (strcasecmp(adapter.c_str(), "ide") == 0) adapterType = 1;
  else throw EngineError(kEngineErrInvalidArgument, kLocator, "CreateVirtualDisk: unknown adapter " + adapter);
  // Megabytes become 512-byte sectors at 2048 per MB, so 100 MB is 204,800 sectors. That count
  // must stay within kDisksMaxMbrSectors.
  if (sizeMB <= 0 || static_cast<uint64_t>(sizeMB) * 2048 > kDisksMaxMbrSectors)
    throw EngineError(kEngineErrInvalidArgument, kLocator, "CreateVirtualDisk: invalid size " + std::to_string(sizeMB) + " MB");
  if (path.empty()) throw EngineError(kEngineErrInvalidArgument, kLocator, "CreateVirtualDisk: no path");
  struct stat st{};
  // lstat is used, so even a dangling link at the path counts as existing and is never
  // overwritten.
  if (lstat(path.c_str(), &st) == 0)
    throw EngineError(kEngineErrAlreadyExists, kLocator, "CreateVirtualDisk: " + path + " already exists");
  if (!DiskLib_Init()) throw EngineError(kEngineErrFailed, kLocator, "CreateVirtualDisk: the disk library cannot start");
  DiskLibCreateParams params{};
  params.adapterType = adapterType;
  params.createType = kTypes[type - 1];
  params.fileName = path.c_str();
  params.capacity = static_cast<uint64_t>(sizeMB) * 2048;
  params.grainSize = 128;
  params.preallocate = (type == 2 || type == 4) ? 1 : 0;
  DiskLibError err = DiskLib_Create(&params, nullptr, nullptr);
  // The library is closed before err is checked, so it is released on success and on failure
  // alike.
  DiskLib_Exit();
  if (DiskLib_IsFailure(err))
    throw EngineError(kEngineErrFailed, kLocator, std::string("CreateVirtualDisk: ") + DiskLib_Err2Text(err));
}

// The value: lines "name=hex" for each root attribute and the boot code.
std::string Disks_ReadRootInfo(const std::string &folderIn) {
  // Both root attributes are required, and a missing one throws. The boot code is optional.
  std::string folder = LocatorFolder(folderIn);
  std::string value;
  for (const char *name : kRootAttrs) {
    // An attribute larger than this 64 KiB buffer makes getxattr fail, and that failure throws
    // below.
    std::array<char, 65536> buf{};
    ssize_t n = getxattr(folder.c_str(), name, buf.data(), buf.size());
    if (n < 0) throw EngineError(kEngineErrFailed, kLocator, "ReadRootInfo: " + folder + ": " + name + ": " + strerror(errno));
    value += std::string(name) + "=" + RootHex(std::string(buf.data(), static_cast<size_t>(n))) + "\n";
  }
  uint64_t offset = 0;
  std::string source = RootVolumeSourceOf(folder, &offset);
  // The boot code line appears only when a source was found and all 8192 bytes were read.
  // Otherwise it is left out without an error.
  if (!source.empty()) {
    std::string code(kNtfsBootBytes, '\0');
    FILE *f = fopen(source.c_str(), "rb");
    bool ok = f != nullptr && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && fread(code.data(), 1, code.size(), f) == code.size();
    if (f != nullptr) fclose(f);
    if (ok) value += std::string(kBootCodeName) + "=" + RootHex(code) + "\n";
  }
  return value;
}

// Reverses ReadRootInfo line by line, skipping empty lines and accepting a last line without a
// newline. Items applied before a bad line stay applied.
void Disks_ApplyRootInfo(const std::string &folderIn, const std::string &value) {
  std::string folder = LocatorFolder(folderIn);
  size_t pos = 0;
  std::set<std::string> allowed(kRootAttrs.begin(), kRootAttrs.end());
  while (pos < value.size()) {
    size_t end = value.find('\n', pos);
    if (end == std::string::npos) end = value.size();
    std::string line = value.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    std::string bytes;
    if (eq == std::string::npos || !RootUnhex(line.substr(eq + 1), &bytes))
      throw EngineError(kEngineErrInvalidArgument, kLocator, "ApplyRootInfo: the value is not root information");
    std::string name = line.substr(0, eq);
    if (name == kBootCodeName) {
      // The boot code must be exactly 16 sectors of 512 bytes, 8192 bytes in all.
      if (bytes.size() != kNtfsBootBytes) throw EngineError(kEngineErrInvalidArgument, kLocator, "ApplyRootInfo: bad boot code");
      uint64_t offset = 0;
      std::string target = RootVolumeSourceOf(folder, &offset);
      if (target.empty()) throw EngineError(kEngineErrFailed, kLocator, "ApplyRootInfo: " + folder + " is no NTFS volume of a disk");
      // The file is opened for update so the current sectors can be read and then overwritten in
      // place.
      FILE *f = fopen(target.c_str(), "r+b");
      std::string current(kNtfsBootBytes, '\0');
      bool ok = f != nullptr && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                fread(current.data(), 1, current.size(), f) == current.size();
      // Both the target's sectors and the new ones must carry the NTFS identifier at offset 3, or
      // nothing is written.
      if (ok && current.compare(3, 8, "NTFS    ") == 0 && bytes.compare(3, 8, "NTFS    ") == 0) {
        // The new volume keeps its own parameter block (sizes, serial).
        bytes.replace(0, kNtfsBpbEnd, current, 0, kNtfsBpbEnd);
        // Also keeps the target's own last two bytes of the first sector.
        bytes.replace(510, 2, current, 510, 2);
        // The whole 8192 bytes are written back at the same offset. fflush makes a failed write
        // count before the close.
        ok = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
             fflush(f) == 0;
      } else {
        ok = false;
      }
      if (f != nullptr) fclose(f);
      if (!ok) throw EngineError(kEngineErrFailed, kLocator, "ApplyRootInfo: the boot code of " + folder + " cannot be written");
      continue;
    }
    // Only the attributes listed in kRootAttrs may be set, so any other name is rejected.
    if (allowed.count(name) == 0) throw EngineError(kEngineErrInvalidArgument, kLocator, "ApplyRootInfo: unknown item " + name);
    // A flag of 0 lets setxattr create the attribute or replace an existing value.
    if (setxattr(folder.c_str(), name.c_str(), bytes.data(), bytes.size(), 0) != 0)
      throw EngineError(kEngineErrFailed, kLocator, "ApplyRootInfo: " + folder + ": " + name + ": " + strerror(errno));
  }
}

}  // namespace engine
