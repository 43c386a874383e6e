// Disks as the engine shows them: host drives named "\\.\PhysicalDrive<n>"
// and the disks the mount service opens, with their layouts, boot records
// and volumes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>

#include "platform/engine/disks/disks.h"
#include "os/byteOrder.h"
#include "os/physicalDrive.h"
#include "os/random.h"

namespace engine {

namespace {

// The source name carried by every EngineError a disk method throws here; Disks_GetDisk's errors
// name the locator instead.
constexpr char kSource[] = "IKseDisk2";
constexpr char kStandardBootCode[] = "/usr/lib/syslinux/mbr/mbr.bin";
// Sector 0's bytes before the disk signature at offset 440: the standard boot code may be at most
// this long, and BootCode returns exactly this many bytes.
constexpr size_t kBootCodeSize = 440;

std::mutex gOpenMutex;
// Open disks by DevNum, held weakly so that a disk is freed once its last user lets go; an empty
// weak_ptr stands for a number handed out but not yet registered. Every access holds gOpenMutex.
std::map<long, std::weak_ptr<DisksDisk>> gOpenDisks;

// Reads errno, so it has to be called right after the failing call, before anything else can
// change errno.
std::string DiskErrno(const std::string &what) { return what + ": " + strerror(errno); }

// "sdb" for a block device's own kernel name, "" for anything else.
std::string DiskKernelName(dev_t rdev) {
  // On any error ec is set and "" comes back instead of an exception; the sysfs link for
  // major:minor ends in the kernel name.
  std::error_code ec;
  auto link = std::filesystem::read_symlink(
      "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)), ec);
  return ec ? std::string() : link.filename().string();
}

// The whole disk that dev lies on ("sda" for sda2), "" when unknown.
std::string DiskWholeDiskOf(dev_t dev) {
  std::string name = DiskKernelName(dev);
  if (name.empty()) return name;
  std::error_code ec;
  std::filesystem::path sys = "/sys/class/block/" + name;
  // Only a partition's sysfs folder has a "partition" file; its canonical path lies inside its
  // whole disk's folder, so the parent's name is taken (…/sda/sda2 gives sda). If canonical fails,
  // the partition's own name comes back.
  if (std::filesystem::exists(sys / "partition", ec)) {
    auto parent = std::filesystem::canonical(sys, ec).parent_path();
    return ec ? name : parent.filename().string();
  }
  return name;
}

// Why the disk with kernel name disk may not be written: it holds "/", a
// mounted file system, or a holder (device mapper, RAID, swap by holder).
std::string DiskInUseReason(const std::string &disk, dev_t rdev) {
  struct stat root{};
  // The root file system's device is compared by whole disk, so root on any partition of the disk
  // refuses the disk.
  if (stat("/", &root) == 0 && DiskWholeDiskOf(root.st_dev) == disk) return "it holds the host's root file system";
  std::error_code ec;
  // The disk and its partitions: entries in the disk's sysfs folder whose names begin with the
  // disk's name, such as sda1 under sda.
  std::vector<std::string> names{disk};
  for (auto &entry : std::filesystem::directory_iterator("/sys/class/block/" + disk, ec))
    if (entry.path().filename().string().rfind(disk, 0) == 0) names.push_back(entry.path().filename().string());
  for (const std::string &n : names) {
    auto holders = std::filesystem::path("/sys/class/block/" + n + "/holders");
    if (std::filesystem::exists(holders, ec) && !std::filesystem::is_empty(holders, ec)) return "it is in use by " + n + "'s holder";
  }
  // Each mountinfo line starts with mount ID, parent ID and major:minor; major 0 marks mounts
  // without a block device (proc, tmpfs, FUSE), which are skipped.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string id, parent, majmin;
    in >> id >> parent >> majmin;
    unsigned ma = 0, mi = 0;
    if (sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) continue;
    if (ma == 0) continue;
    if (DiskWholeDiskOf(makedev(ma, mi)) == disk) return "one of its file systems is mounted";
  }
  std::ifstream swaps("/proc/swaps");
  // The first line of /proc/swaps is its header. Each later line starts with the swap area's path,
  // and only block devices are matched, so a swap file never refuses a disk.
  std::getline(swaps, line);
  while (std::getline(swaps, line)) {
    std::string dev = line.substr(0, line.find_first_of(" \t"));
    struct stat st{};
    if (stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && DiskWholeDiskOf(st.st_rdev) == disk)
      return "it holds a swap area";
  }
  (void)rdev;
  // Empty: no reason found, the disk may be offered.
  return {};
}

std::shared_ptr<IKseVolume2> DiskVolumeOfHostDisk(long devNum, const std::string &path, const DisksPartition &p) {
  DisksVolumeSource src;
  src.path = path;
  // Partition start and length are in 512-byte sectors; start 2048 gives byte offset 1048576 into
  // the whole-disk path.
  src.offset = p.start * 512;
  src.length = p.len * 512;
  return std::make_shared<DisksVolume>(devNum, p, src);
}

}  // namespace

std::shared_ptr<IKseVolume2> DisksVolumeList::Item(long i) {
  // Indices run from 1 to Count(); 0 or Count()+1 throws.
  if (i < 1 || i > Count()) throw EngineError(kEngineErrInvalidArgument, "IKseVolumeList", "Item: index out of range");
  return volumes_[static_cast<size_t>(i - 1)];
}

DisksDisk::DisksDisk(std::unique_ptr<DisksSectorFile> file, long devNum, std::string name, VolumeMaker makeVolume)
    : file_(std::move(file)), devNum_(devNum), name_(std::move(name)), makeVolume_(std::move(makeVolume)) {}

DisksDisk::~DisksDisk() = default;

void DisksDisk::Throw(const std::string &what) const { throw EngineError(kEngineErrFailed, kSource, what); }

DisksTable DisksDisk::Table() {
  // A read-only disk keeps its first successful read; a writable disk is read again on each call,
  // since ApplyLayout or ResetLayout may have changed it. Callers hold mutex_.
  if (table_) return *table_;
  DisksTable table;
  auto reader = [this](uint64_t s, uint32_t n, void *buf) { return file_->Read(s, n, buf); };
  if (!Disks_ReadTable(reader, file_->Sectors(), &table)) Throw("The disk's partition table cannot be read");
  if (file_->ReadOnly()) table_ = table;
  return table;
}

long DisksDisk::RecPartitions() {
  std::lock_guard lock(mutex_);
  return static_cast<long>(Table().partitions.size());
}

long DisksDisk::WinPartitions() { return RecPartitions(); }

long DisksDisk::LdmPartitions() {
  std::lock_guard lock(mutex_);
  long n = 0;
  for (const auto &p : Table().partitions) n += p.id == 0x42;
  return n;
}

long DisksDisk::ActPartition() {
  std::lock_guard lock(mutex_);
  for (const auto &p : Table().partitions)
    if (p.active) return p.number;
  return 0;
}

uint32_t DisksDisk::Signature() {
  std::lock_guard lock(mutex_);
  // Cached only for a read-only disk, as with table_, so SetSignature on a writable disk is seen
  // at once.
  if (signature_) return *signature_;
  std::array<uint8_t, 512> s{};
  if (!file_->Read(0, 1, s.data())) Throw(DiskErrno("Signature"));
  // The disk signature is the little-endian 32-bit word at byte 440 of sector 0.
  const uint32_t signature = Endian_LoadLE32(s.data() + 440);
  if (file_->ReadOnly()) signature_ = signature;
  return signature;
}

void DisksDisk::SetSignature(uint32_t sig) {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 512> s{};
  // Read-modify-write keeps the rest of sector 0; a failed write or flush throws.
  if (!file_->Read(0, 1, s.data())) Throw(DiskErrno("Signature"));
  Endian_StoreLE32(s.data() + 440, sig);
  if (!file_->Write(0, 1, s.data()) || !file_->Flush()) Throw(DiskErrno("Signature"));
}

long DisksDisk::Heads() {
  std::lock_guard lock(mutex_);
  return Table().heads;
}
long DisksDisk::SectorsPerTrack() {
  std::lock_guard lock(mutex_);
  return Table().sectors;
}
long DisksDisk::Cylinders() {
  std::lock_guard lock(mutex_);
  DisksTable t = Table();
  // Cylinders are total sectors over heads times sectors per track, capped to fit a long: 16777216
  // sectors at 255×63 gives 1044.
  return static_cast<long>(std::min<uint64_t>(file_->Sectors() / (t.heads * t.sectors), 0x7FFFFFFF));
}

KseLayout DisksDisk::Layout() {
  std::lock_guard lock(mutex_);
  return Disks_LayoutOfTable(Table(), file_->Sectors());
}

void DisksDisk::ApplyLayout(const KseLayout &layout, long /*flag*/) {
  std::lock_guard lock(mutex_);
  DisksTable t = Table();
  // A layout geometry of 0 or less keeps the table's, which falls back to 255 heads and 63
  // sectors.
  long heads = layout.GeoHeads() > 0 ? layout.GeoHeads() : t.heads;
  long sectors = layout.GeoSectors() > 0 ? layout.GeoSectors() : t.sectors;
  Disks_WriteLayout(*file_, layout, heads, sectors);
}

void DisksDisk::ResetLayout() {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 512> s{};
  if (!file_->Read(0, 1, s.data())) Throw(DiskErrno("ResetLayout"));
  // Zeroes the four 16-byte partition entries from 446 and writes the 0x55AA mark, leaving boot
  // code and signature, so the disk reads as a valid empty table.
  std::memset(s.data() + 446, 0, 64);
  s[510] = 0x55;
  s[511] = 0xAA;
  if (!file_->Write(0, 1, s.data()) || !file_->Flush()) Throw(DiskErrno("ResetLayout"));
}

std::string DisksDisk::BootCode() {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 512> s{};
  if (!file_->Read(0, 1, s.data())) Throw(DiskErrno("InitializeMbr"));
  // Exactly 440 bytes, zeros included, ready to be copied over another disk's boot code.
  return std::string(reinterpret_cast<char *>(s.data()), kBootCodeSize);
}

void DisksDisk::InitializeMbr(long sourceDevNum) {
  std::string code;
  // -1 takes the syslinux boot code file; any other number copies the boot code of the open disk
  // with that DevNum.
  if (sourceDevNum == -1) {
    std::ifstream in(kStandardBootCode, std::ios::binary);
    code.assign(std::istreambuf_iterator<char>(in), {});
    // An empty or unreadable file, or one longer than 440 bytes, which would run into the
    // signature, is refused.
    if (code.empty() || code.size() > kBootCodeSize)
      Throw(std::string("InitializeMbr: the standard boot code ") + kStandardBootCode + " cannot be read");
  } else {
    auto source = Disks_FindOpenDisk(sourceDevNum);
    if (!source) throw EngineError(kEngineErrNotFound, kSource, "InitializeMbr: no open disk " + std::to_string(sourceDevNum));
    // Read before this disk's mutex_ is taken: the source may be this very disk, and BootCode
    // locks the source's mutex_, which is not recursive.
    code = source->BootCode();
  }
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 512> s{};
  if (!file_->Read(0, 1, s.data())) Throw(DiskErrno("InitializeMbr"));
  // The whole boot code area is cleared first, so shorter code leaves zeros after it; bytes from
  // 440 on (signature, table) stay as read.
  std::memset(s.data(), 0, kBootCodeSize);
  std::memcpy(s.data(), code.data(), code.size());
  if ((s[440] | s[441] | s[442] | s[443]) == 0) {
    // A disk without a signature gets one, as a new boot record should.
    uint32_t sig = 0;
    // Loops until the random value is nonzero, since a zero signature means none.
    while (sig == 0)
      if (!plat::GetRandomBytes(&sig, sizeof sig)) Throw("InitializeMbr: no random bytes for a signature");
    Endian_StoreLE32(s.data() + 440, sig);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  if (!file_->Write(0, 1, s.data()) || !file_->Flush()) Throw(DiskErrno("InitializeMbr"));
}

std::shared_ptr<IKseVolumeList> DisksDisk::Volumes() {
  DisksTable t;
  {
    std::lock_guard lock(mutex_);
    t = Table();
  }
  // The same partition keeps its volume object (and its mounts) from one
  // read to the next.
  std::lock_guard lock(mutex_);
  // Keyed by number, start and length: a partition that moved or changed size gets a new volume
  // object, and partitions no longer in the table drop out of volumes_.
  std::map<std::tuple<int, uint64_t, uint64_t>, std::shared_ptr<IKseVolume2>> next;
  std::vector<std::shared_ptr<IKseVolume2>> list;
  for (const auto &p : t.partitions) {
    auto key = std::make_tuple(p.number, p.start, p.len);
    auto it = volumes_.find(key);
    // A missing maker, or one returning null, leaves the partition out, so list positions need not
    // match partition numbers.
    auto v = it != volumes_.end() ? it->second : (makeVolume_ ? makeVolume_(p) : nullptr);
    if (!v) continue;
    next[key] = v;
    list.push_back(v);
  }
  volumes_ = std::move(next);
  return std::make_shared<DisksVolumeList>(std::move(list));
}

std::vector<std::shared_ptr<IKseVolume2>> DisksDisk::KnownVolumes() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<IKseVolume2>> list;
  // In key order: partition number, then start, then length.
  for (const auto &[key, volume] : volumes_) list.push_back(volume);
  return list;
}

std::shared_ptr<DisksDisk> Disks_FindOpenDisk(long devNum) {
  std::lock_guard lock(gOpenMutex);
  auto it = gOpenDisks.find(devNum);
  // An expired entry or one only reserved gives nullptr.
  return it == gOpenDisks.end() ? nullptr : it->second.lock();
}

void Disks_RegisterOpenDisk(const std::shared_ptr<DisksDisk> &disk) {
  std::lock_guard lock(gOpenMutex);
  // Replaces any earlier entry for this number, a reservation included.
  gOpenDisks[disk->DevNum()] = disk;
}

long Disks_NextMountedDevNum() {
  std::lock_guard lock(gOpenMutex);
  long n = kDisksFirstMountedDevNum;
  while (gOpenDisks.count(n) != 0 && !gOpenDisks[n].expired()) ++n;
  gOpenDisks[n];  // reserved until registered
  return n;
}

std::shared_ptr<IKseDisk2> Disks_GetDisk(long number) {
  // Numbers below 0 or from 100 up are disks the mount service opened and are looked up among open
  // disks only; 0 to 99 are host drives.
  if (number < 0 || number >= kDisksFirstMountedDevNum) {
    if (auto open = Disks_FindOpenDisk(number)) return open;
    throw EngineError(kEngineErrNotFound, "Kse2Locator", "GetDisk: no disk " + std::to_string(number));
  }
  std::string name = plat::kPhysicalDrivePrefix + std::to_string(number);
  std::string path;
  if (!plat::PhysicalDriveHostPath(name.c_str(), &path))
    throw EngineError(kEngineErrNotFound, "Kse2Locator", "GetDisk: no disk " + std::to_string(number));
  struct stat st{};
  if (stat(path.c_str(), &st) != 0)
    throw EngineError(kEngineErrNotFound, "Kse2Locator", "GetDisk: " + name + ": " + strerror(errno));
  // A block device is refused while it holds root, a mount, a holder or swap; a regular file (an
  // image) is taken as it is; anything else is not a disk.
  if (S_ISBLK(st.st_mode)) {
    std::string kernel = DiskKernelName(st.st_rdev);
    std::string why = DiskInUseReason(kernel, st.st_rdev);
    if (!why.empty())
      throw EngineError(kEngineErrAccessDenied, "Kse2Locator", "GetDisk: " + name + " is not offered: " + why);
  } else if (!S_ISREG(st.st_mode)) {
    throw EngineError(kEngineErrInvalidArgument, "Kse2Locator", "GetDisk: " + name + " is not a disk");
  }
  // O_EXCL on a block device fails while anything else holds it (a mount,
  // a holder) and keeps others from claiming it while we write.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (S_ISBLK(st.st_mode) ? O_EXCL : 0));
  if (fd < 0)
    throw EngineError(errno == EBUSY ? kEngineErrAccessDenied : kEngineErrFailed, "Kse2Locator",
                      "GetDisk: " + name + ": " + strerror(errno));
  uint64_t bytes = static_cast<uint64_t>(st.st_size);
  // st_size is 0 for a block device, so its size comes from BLKGETSIZE64, and 0 sectors if that
  // fails; the division by 512 drops any partial last sector.
  if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
  // Writable, so Table and Signature read the disk on every call.
  auto file = std::make_unique<DisksSectorFile>(fd, bytes / 512, false);
  // Each partition's volume reads the same path at the partition's byte offset.
  auto disk = std::make_shared<DisksDisk>(std::move(file), number, name, [number, path](const DisksPartition &p) {
    return DiskVolumeOfHostDisk(number, path, p);
  });
  // Registered under its host drive number, so Disks_FindOpenDisk and InitializeMbr find it while
  // it lives.
  Disks_RegisterOpenDisk(disk);
  return disk;
}

}  // namespace engine
