// The disk side of the importer engine, as the mount service and rvxdiskfs
// share it: a disk's partitions in the engine's numbering, layouts read from
// and written to a disk, disks and volumes over files the host can open,
// and the mounts they make.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace engine {

inline constexpr uint64_t kDisksMaxMbrSectors = 0xFFFFFFFFull;
inline constexpr int kDisksFirstMountedDevNum = 100;

// Whole-sector I/O over an open file descriptor (a device, an image file,
// or rvxdiskfs's disk file).
class DisksSectorFile {
 public:
  DisksSectorFile(int fd, uint64_t sectors, bool readOnly) : fd_(fd), sectors_(sectors), readOnly_(readOnly) {}
  ~DisksSectorFile();
  DisksSectorFile(const DisksSectorFile &) = delete;
  DisksSectorFile &operator=(const DisksSectorFile &) = delete;
  uint64_t Sectors() const { return sectors_; }
  bool ReadOnly() const { return readOnly_; }
  int Fd() const { return fd_; }
  bool Read(uint64_t sector, uint32_t count, void *buffer) const;
  bool Write(uint64_t sector, uint32_t count, const void *buffer) const;
  bool Flush() const;

 private:
  int fd_;
  uint64_t sectors_;
  bool readOnly_;
};

// One used partition in the engine's numbering: primaries in table order,
// then logicals in chain order, from 1. Containers are not listed.
struct DisksPartition {
  int number = 0;
  bool logical = false;
  int id = 0;
  bool active = false;
  uint64_t start = 0;
  uint64_t len = 0;
};

struct DisksTable {
  std::vector<DisksPartition> partitions;  // by start
  bool hasExtended = false;
  uint64_t extStart = 0, extLen = 0;
  int extId = 0;
  uint32_t signature = 0;
  bool valid = false;  // a table was found (0x55AA); false: no partitions
  long heads = 255, sectors = 63;  // guessed from the table, else 255/63
};

// Reads the master boot record and the extended chain. False when a table
// is there but malformed.
using DisksSectorReader = std::function<bool(uint64_t sector, uint32_t count, void *buffer)>;
bool Disks_ReadTable(const DisksSectorReader &read, uint64_t sectors, DisksTable *table);

// The layout of a table: entries in disk order with gaps as IsEmpty entries.
KseLayout Disks_LayoutOfTable(const DisksTable &table, uint64_t sectors);

// Writes layout's partitions (MBR and extended chain) through file; the
// MBR's boot code and signature stay. Throws EngineError.
void Disks_WriteLayout(const DisksSectorFile &file, const KseLayout &layout, long heads, long sectors);

// A host disk or mounted disk; makeVolume gives each partition's volume.
class DisksDisk : public IKseDisk2 {
 public:
  using VolumeMaker = std::function<std::shared_ptr<IKseVolume2>(const DisksPartition &)>;
  DisksDisk(std::unique_ptr<DisksSectorFile> file, long devNum, std::string name, VolumeMaker makeVolume);
  ~DisksDisk() override;

  long RecPartitions() override;
  void InitializeMbr(long sourceDevNum) override;
  uint32_t Signature() override;
  void SetSignature(uint32_t sig) override;
  long WinPartitions() override;
  std::shared_ptr<IKseVolumeList> Volumes() override;
  // The volumes Volumes() has handed out, without reading the disk again.
  std::vector<std::shared_ptr<IKseVolume2>> KnownVolumes();
  long Heads() override;
  long Cylinders() override;
  long SectorsPerTrack() override;
  long DevNum() override { return devNum_; }
  long ActPartition() override;
  void ResetLayout() override;
  KseLayout Layout() override;
  void ApplyLayout(const KseLayout &layout, long flag) override;
  long LdmPartitions() override;

  const std::string &Name() const { return name_; }
  // The first 440 bytes of sector 0 (boot code).
  std::string BootCode();

 private:
  DisksTable Table();
  void Throw(const std::string &what) const;

  std::mutex mutex_;
  std::unique_ptr<DisksSectorFile> file_;
  // What a disk opened read-only says of itself does not change: read
  // once, it never waits on the disk again (a source computer's may no
  // longer answer).
  std::optional<DisksTable> table_;
  std::optional<uint32_t> signature_;
  long devNum_;
  std::string name_;
  VolumeMaker makeVolume_;
  std::map<std::tuple<int, uint64_t, uint64_t>, std::shared_ptr<IKseVolume2>> volumes_;
};

// The disk with this DevNum while one is open (nullptr otherwise).
std::shared_ptr<DisksDisk> Disks_FindOpenDisk(long devNum);
void Disks_RegisterOpenDisk(const std::shared_ptr<DisksDisk> &disk);
// The next free DevNum from 100 on.
long Disks_NextMountedDevNum();

// What a volume's file system says of itself in its boot sector.
struct DisksBootInfo {
  std::string fileSystem = "RAW";  // "NTFS", "FAT32", "FAT16", "FAT", "RAW"
  std::string label;
  uint32_t serial = 0;
  long clusterSize = 0;
  uint64_t totalSectors = 0;
};
DisksBootInfo Disks_ParseBootSector(const uint8_t *sector, size_t size);

// How a volume's file system is mounted: the file holding it (a device, a
// partition file of rvxdiskfs, or a whole disk with an offset).
struct DisksVolumeSource {
  std::string path;
  uint64_t offset = 0;  // bytes
  uint64_t length = 0;  // bytes
  bool readOnly = false;
  bool fatWriteChecked = false;  // run fsck.fat after a FAT volume written through fusefat
};

class DisksVolume : public IKseVolume2, public std::enable_shared_from_this<DisksVolume> {
 public:
  DisksVolume(long diskNumber, const DisksPartition &partition, DisksVolumeSource source);
  ~DisksVolume() override;

  long PartitionNumber() override { return partition_.number; }
  std::string FileSystem() override;
  void SetFileSystem(const std::string &fs) override;
  std::string Label() override;
  long DiskNumber() override { return diskNumber_; }
  uint32_t SerialNumber() override;
  std::string MountPoint() override;
  std::string AddMountPoint(const std::string &folder) override;
  void RemoveMountPoint(const std::string &folder, bool force) override;
  long SizeMB() override;
  int64_t TotalKB() override;
  int64_t UsedKB() override;
  void Dismount(bool force) override;
  long ClusterSize() override;
  long Index() override { return index_; }
  void SetIndex(long v) override { index_ = v; }
  long Position() override { return position_; }
  void SetPosition(long v) override { position_ = v; }

  // Mounts the file system in its own folder under the scratch folder
  // (done by the mount service for every volume it shows); the folder.
  std::string MountPrimary();
  // Unmounts every mount of the volume, binds first; force detaches.
  // False (errno set) when one is busy.
  bool UnmountAll(bool force);
  const std::string &PrimaryFolder() const { return primary_; }
  // The folders where the file system is mounted now, its own first.
  std::vector<std::string> MountFolders();
  const DisksPartition &Partition() const { return partition_; }
  const DisksVolumeSource &Source() const { return source_; }
  // folder is the volume's own mount or one of its binds.
  bool Holds(const std::string &folder);
  // A FAT volume whose driver keeps no attributes (fusefat): the file at
  // relativePath (from the volume's root) is made hidden once the volume is
  // off. False, with why, for any other volume.
  bool HideOnRelease(const std::string &relativePath, std::string *why);

 private:
  DisksBootInfo Boot();
  // False when the label could not be read (it is "" then).
  bool LabelOf(const DisksBootInfo &info, std::string *label);
  int64_t TotalKBNow();
  int64_t UsedKBNow();
  std::string LiveFolder();
  void HideFatLabel();
  void Throw(long number, const std::string &what) const;

  std::mutex mutex_;
  long diskNumber_;
  DisksPartition partition_;
  DisksVolumeSource source_;
  std::string fsOverride_;
  // A read-only volume's boot sector, label and sizes, once read (see
  // DisksDisk::table_).
  std::optional<DisksBootInfo> boot_;
  std::optional<std::string> label_;
  std::optional<int64_t> totalKB_, usedKB_;
  long index_ = 0, position_ = 0;
  std::string primary_;              // the file system's own mount, "" when none
  std::string primaryTool_;          // "ntfs-3g", "vfat", "fusefat"
  std::string loopDevice_;           // set up for a kernel mount
  std::string fatInner_;             // fusefat's own mount under the overlay that is primary_
  std::string hideLayer_;            // the overlay's layer holding the label's whiteout
  std::vector<std::string> binds_;  // folders bound to primary_, in order
  std::string mountPoint_;           // as the wizard named it
  std::vector<std::string> hide_;    // files to hide when the volume is off
};

// Gives the file at path, on a FAT volume, the hidden attribute: at once
// through the kernel's FAT driver, or once the volume is off for one that
// fusefat serves. False with why when neither can be done.
bool Disks_SetFatHidden(const std::string &path, std::string *why);

// The volume mounted (or bound) at folder, nullptr when none of ours is.
std::shared_ptr<IKseVolume2> Disks_FindVolumeByFolder(const std::string &folder);
// The file and byte offset holding the volume mounted at folder, "" when
// none of ours is.
std::string Disks_VolumeSourceOf(const std::string &folder, uint64_t *offset);

class DisksVolumeList : public IKseVolumeList {
 public:
  explicit DisksVolumeList(std::vector<std::shared_ptr<IKseVolume2>> v) : volumes_(std::move(v)) {}
  long Count() override { return static_cast<long>(volumes_.size()); }
  std::shared_ptr<IKseVolume2> Item(long i) override;

 private:
  std::vector<std::shared_ptr<IKseVolume2>> volumes_;
};

// ---- Mounts and the scratch folder (mounts.cpp) ----

// The run's private scratch folder for mount folders (created 0700 on first
// use; RVX_SCRATCH_DIR names its parent, default /run/rvx-scratch). Left-over
// scratch folders of runs that have ended are unmounted and removed first.
std::string Disks_ScratchFolder();
// Scratch folders below parent of runs that have ended (their lock can be
// taken): unmounted and removed.
void Disks_ClearEndedRuns(const std::string &parent);
// A new empty folder below the scratch folder.
std::string Disks_NewScratchFolder(const std::string &stem);
// This run's scratch folder and its lock file removed, once nothing is
// mounted below it (false: kept, a disk of the run still shows there). A
// later Disks_ScratchFolder makes a new one. Also done at exit.
bool Disks_ReleaseScratchFolder();
// Every mount this process made, so that they come off in reverse order on
// error, SIGTERM and exit.
void Disks_TrackMount(const std::string &folder);
void Disks_UntrackMount(const std::string &folder);
// Unmounts (detaching) every tracked mount below prefix ("" = all), newest first.
void Disks_UnmountTracked(const std::string &prefix);
// True when folder is a mount point (a mount table entry).
bool Disks_IsMountPoint(const std::string &folder);
// Unmounts left-over mounts below root, deepest and newest first, then
// removes root's folders without crossing into any mount.
bool Disks_ClearFolder(const std::string &root);
// The file-system type of the mount at folder ("fuse.fusefat"), "" when
// folder is no mount point.
std::string Disks_MountTypeOf(const std::string &folder);
// umount2 with the errno kept.
bool Disks_Unmount(const std::string &folder, bool detach);
// Runs a program (argv[0] looked up in PATH); its exit code, -1 when it
// could not run. out (optional) receives standard output.
int Disks_Run(const std::vector<std::string> &argv, std::string *out = nullptr, std::string *err = nullptr);
// ntfs-3g's option lists for an NTFS volume, to be tried in order until one
// mounts. Without ntfs-3g's default allow_other only root, who mounts,
// reaches the volume, whatever the folders above it allow (silent and
// nonempty stay as its defaults have them). A written volume asks first for
// large writes (up to 128 KiB a request, not 4 KiB); an ntfs-3g that does
// not know the option refuses that mount, and the next list leaves it out.
inline std::vector<std::string> Disks_NtfsMountOptions(bool readOnly) {
  const std::string base = std::string(readOnly ? "ro" : "rw") + ",no_def_opts,silent,nonempty";
  if (readOnly) return {base};
  return {base + ",big_writes", base};
}
// Mounts the NTFS volume on device at folder with ntfs-3g and those
// options. ntfs-3g's exit code (0 mounted); err (optional) receives its
// words.
int Disks_MountNtfs(const std::string &device, const std::string &folder, bool readOnly, std::string *err = nullptr);

// ---- What fusefat's writing leaves on a FAT volume (fatMend.cpp) ----
// Gives every entry fusefat named "~<n>" an 8.3 alias made from its long
// name (the long-name entries' checksum follows) and turns last-written
// dates of month 0 into the December before, on the FAT file system at
// offset of path (length 0: to its end). The volume must be off every mount.
// The files named in hide (paths from the volume's root) get the hidden
// attribute.
bool Disks_MendFusefatWrites(const std::string &path, uint64_t offset, uint64_t length, std::string *error,
                             const std::vector<std::string> &hide = {});
// The bytes of the data clusters in use on the FAT file system at offset of
// path (length 0: to its end), read from its FAT: fusefat reports no usage.
bool Disks_FatUsedBytes(const std::string &path, uint64_t offset, uint64_t length, uint64_t *used,
                        std::string *error);
// The 11-byte 8.3 field for longName that no name of taken has.
std::string Disks_FatAlias(const std::u16string &longName, const std::set<std::string> &taken);

// ---- Loaded hives (hives.cpp) ----
// A hive file loaded under HKLM\<name>: readable through the platform
// registry, changed in memory and committed on unload.
void Disks_HiveLoad(const std::string &name, const std::string &file);
void Disks_HiveUnload(const std::string &name);
void Disks_HiveRestoreKey(const std::string &keyPath, const std::string &file);
bool Disks_HiveIsLoaded(const std::string &name);

}  // namespace engine
