// The importer engine: what the wizard asks of the host's disks, volumes,
// processes and files. Every member that fails throws EngineError, which the
// wizard's procedures catch and show as their error handlers do.
//
// Two halves implement it: the disk side (host disks, layouts, volumes,
// virtual-disk creation, drive letters in a hive; platform/engine/disks) and
// the core side (processes, version resources, file encryption, the source
// computer's disk list; platform/engine/core). The locator joins them.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/proxy.h"

namespace engine {

// One error type for every failing call: number, source, description.
class EngineError : public std::runtime_error {
 public:
  EngineError(long number, std::string source, std::string description)
      : std::runtime_error(description), number_(number), source_(std::move(source)),
        description_(std::move(description)) {}
  long Number() const { return number_; }
  const std::string &Source() const { return source_; }
  const std::string &Description() const { return description_; }

 private:
  long number_;
  std::string source_;
  std::string description_;
};

// Error numbers the engine raises (callers compare only where they must).
enum EngineErrorNumber : long {
  kEngineErrNotFound = 2,
  kEngineErrAccessDenied = 5,
  kEngineErrInvalidArgument = 87,
  kEngineErrAlreadyExists = 183,
  kEngineErrFailed = 0x80004005,
};

// One entry of a partition layout. Sectors are 512 bytes.
class KsePartition {
 public:
  bool IsLogical() const { return isLogical_; }
  void SetIsLogical(bool v) { isLogical_ = v; }
  int Id() const { return id_; }
  void SetId(int v) { id_ = v; }
  uint64_t SectStart() const { return sectStart_; }
  void SetSectStart(uint64_t v) { sectStart_ = v; }
  uint64_t SectLen() const { return sectLen_; }
  void SetSectLen(uint64_t v) { sectLen_ = v; }
  bool IsEmpty() const { return isEmpty_; }
  void SetIsEmpty(bool v) { isEmpty_ = v; }
  bool IsActive() const { return isActive_; }
  void SetIsActive(bool v) { isActive_ = v; }
  int PartitionNumber() const { return partitionNumber_; }
  void SetPartitionNumber(int v) { partitionNumber_ = v; }
  bool Copy() const { return copy_; }
  void SetCopy(bool v) { copy_ = v; }
  uint64_t OrigStart() const { return origStart_; }
  void SetOrigStart(uint64_t v) { origStart_ = v; }
  uint64_t OrigLen() const { return origLen_; }
  void SetOrigLen(uint64_t v) { origLen_ = v; }
  int Position() const { return position_; }
  void SetPosition(int v) { position_ = v; }

 private:
  bool isLogical_ = false;
  int id_ = 0;
  uint64_t sectStart_ = 0;
  uint64_t sectLen_ = 0;
  bool isEmpty_ = true;
  bool isActive_ = false;
  int partitionNumber_ = 0;
  bool copy_ = false;
  uint64_t origStart_ = 0;
  uint64_t origLen_ = 0;
  int position_ = 0;
};

// A disk's partition layout: entries in disk order (gaps as IsEmpty
// entries), items numbered from 1. A layout read from a disk is a copy:
// editing it changes nothing until ApplyLayout.
class KseLayout {
 public:
  long Count() const { return static_cast<long>(entries_.size()); }
  KsePartition &Item(long i) { return entries_.at(CheckedIndex(i)); }
  const KsePartition &Item(long i) const { return entries_.at(CheckedIndex(i)); }
  std::vector<KsePartition> &Entries() { return entries_; }
  const std::vector<KsePartition> &Entries() const { return entries_; }

  long GeoSectors() const { return geoSectors_; }
  long GeoHeads() const { return geoHeads_; }
  long GeoCylinders() const { return geoCylinders_; }
  bool HasExtended() const { return hasExtended_; }
  uint64_t ExtSectStart() const { return extSectStart_; }
  uint64_t ExtSectLen() const { return extSectLen_; }
  int ExtId() const { return extId_; }
  uint32_t Signature() const { return signature_; }
  uint64_t TotalSectors() const { return totalSectors_; }

  // Reset: forget the entries' placement so the wizard can lay them out
  // anew; SetTotalSectors, SetGeometry: the target's size and geometry, to
  // which entries are fitted on track boundaries. (Disk side.)
  void Reset();
  void SetTotalSectors(uint64_t sectors);
  void SetGeometry(long cylinders, long heads, long sectors);

  // Filled by whoever reads a layout (disk side).
  void SetGeometryFields(long c, long h, long s) { geoCylinders_ = c; geoHeads_ = h; geoSectors_ = s; }
  void SetExtended(bool has, uint64_t start, uint64_t len, int id) {
    hasExtended_ = has; extSectStart_ = start; extSectLen_ = len; extId_ = id;
  }
  void SetSignature(uint32_t s) { signature_ = s; }
  void SetTotalSectorsField(uint64_t s) { totalSectors_ = s; }

 private:
  size_t CheckedIndex(long i) const {
    if (i < 1 || i > Count()) throw EngineError(kEngineErrInvalidArgument, "KseLayout", "Item: index out of range");
    return static_cast<size_t>(i - 1);
  }
  std::vector<KsePartition> entries_;
  long geoSectors_ = 0, geoHeads_ = 0, geoCylinders_ = 0;
  bool hasExtended_ = false;
  uint64_t extSectStart_ = 0, extSectLen_ = 0;
  int extId_ = 0;
  uint32_t signature_ = 0;
  uint64_t totalSectors_ = 0;
};

// Reached through a proxy: its call security is set per face (proxy.h).
class IKseVolume2 : public ProxyObject {
 public:
  virtual ~IKseVolume2() = default;
  virtual long PartitionNumber() = 0;
  virtual std::string FileSystem() = 0;  // "NTFS", "FAT32", "FAT16", "FAT", "RAW"
  virtual void SetFileSystem(const std::string &fs) = 0;
  virtual std::string Label() = 0;
  virtual long DiskNumber() = 0;
  virtual uint32_t SerialNumber() = 0;
  virtual std::string MountPoint() = 0;  // host folder, "" when not mounted
  virtual std::string AddMountPoint(const std::string &folder) = 0;  // "" = a free drive letter
  virtual void RemoveMountPoint(const std::string &folder, bool force) = 0;
  virtual long SizeMB() = 0;
  virtual int64_t TotalKB() = 0;
  virtual int64_t UsedKB() = 0;
  virtual void Dismount(bool force) = 0;
  virtual long ClusterSize() = 0;
  virtual long Index() = 0;
  virtual void SetIndex(long v) = 0;
  virtual long Position() = 0;
  virtual void SetPosition(long v) = 0;
};

class IKseVolumeList {
 public:
  virtual ~IKseVolumeList() = default;
  virtual long Count() = 0;
  virtual std::shared_ptr<IKseVolume2> Item(long i) = 0;  // from 1
};

class IKseDisk2 {
 public:
  virtual ~IKseDisk2() = default;
  virtual long RecPartitions() = 0;
  virtual void InitializeMbr(long sourceDevNum) = 0;  // -1: the standard boot code
  virtual uint32_t Signature() = 0;
  virtual void SetSignature(uint32_t sig) = 0;
  virtual long WinPartitions() = 0;
  virtual std::shared_ptr<IKseVolumeList> Volumes() = 0;
  virtual long Heads() = 0;
  virtual long Cylinders() = 0;
  virtual long SectorsPerTrack() = 0;
  virtual long DevNum() = 0;
  virtual long ActPartition() = 0;
  virtual void ResetLayout() = 0;
  virtual KseLayout Layout() = 0;  // a fresh copy per read
  virtual void ApplyLayout(const KseLayout &layout, long flag) = 0;
  virtual long LdmPartitions() = 0;
};

class IKseProcess2 {
 public:
  virtual ~IKseProcess2() = default;
  virtual bool HasExited() = 0;
  virtual long ExitCode() = 0;
  virtual void Kill(long exitCode) = 0;
  virtual bool AtEndOfOutput(long stream) = 0;  // 1 output, 2 error
  virtual std::string ReadOutput(long stream, long maxChars) = 0;  // never blocks
  virtual void WriteInput(const std::string &text) = 0;  // ends the line
};

class IKseRemoteDisk {
 public:
  virtual ~IKseRemoteDisk() = default;
  virtual std::string DeviceName() = 0;
  virtual std::string ModelName() = 0;
  virtual long SizeMB() = 0;
};

class IKseRemoteDiskList {
 public:
  virtual ~IKseRemoteDiskList() = default;
  virtual long Count() = 0;
  virtual std::shared_ptr<IKseRemoteDisk> Item(long i) = 0;  // from 1
};

class IKseRemoteComputer {
 public:
  virtual ~IKseRemoteComputer() = default;
  virtual std::shared_ptr<IKseRemoteDiskList> Disks() = 0;
};

class IKse2Locator {
 public:
  virtual ~IKse2Locator() = default;
  virtual std::shared_ptr<IKseDisk2> GetDisk(long number) = 0;
  virtual std::shared_ptr<IKseVolume2> GetVolume(const std::string &driveOrFolder) = 0;
  virtual std::shared_ptr<IKseRemoteComputer> ConnectComputer(const std::string &host, long port) = 0;
  virtual long Sleep(long ms) = 0;  // milliseconds waited, rounded up, at least 1
  virtual void CreateVirtualDisk(const std::string &path, long type, const std::string &adapter,
                                 long sizeMB) = 0;
  virtual std::shared_ptr<IKseProcess2> StartProcess(const std::string &program,
                                                     const std::string &commandLine,
                                                     const std::string &folder, long show) = 0;
  virtual std::string GetLink(long id) = 0;
  virtual std::string ReadRootInfo(const std::string &folder) = 0;
  virtual void ApplyRootInfo(const std::string &folder, const std::string &value) = 0;
  virtual std::string GetVersionString() = 0;
  virtual void EncryptFile(const std::string &passPhrase, const std::string &inputPath,
                           const std::string &outputPath) = 0;
  virtual void PreserveDriveLetter(long majorVersion, const std::string &hiveKey, uint32_t signature,
                                   uint64_t oldStart, uint64_t oldLen, uint64_t newStart,
                                   uint64_t newLen) = 0;
  virtual std::shared_ptr<IKseProcess2> StartProcessEx(const std::string &program,
                                                       const std::string &commandLine,
                                                       const std::string &folder,
                                                       const std::string &inputFile,
                                                       const std::string &outputFile,
                                                       const std::string &errorFile, long show) = 0;
  virtual std::string GetFileVersionString(const std::string &path, const std::string &field) = 0;
  virtual void PreserveSystemDriveLetter(long majorVersion, const std::string &hiveKey,
                                         const std::string &driveLetter, uint32_t signature,
                                         uint64_t start, uint64_t len) = 0;
};

// The engine of this host.
std::shared_ptr<IKse2Locator> CreateKse2Locator();

// ---- Disk side (platform/engine/disks) ----
std::shared_ptr<IKseDisk2> Disks_GetDisk(long number);
std::shared_ptr<IKseVolume2> Disks_GetVolume(const std::string &driveOrFolder);
void Disks_CreateVirtualDisk(const std::string &path, long type, const std::string &adapter,
                             long sizeMB);
std::string Disks_ReadRootInfo(const std::string &folder);
void Disks_ApplyRootInfo(const std::string &folder, const std::string &value);
void Disks_PreserveDriveLetter(long majorVersion, const std::string &hiveKey, uint32_t signature,
                               uint64_t oldStart, uint64_t oldLen, uint64_t newStart,
                               uint64_t newLen);
void Disks_PreserveSystemDriveLetter(long majorVersion, const std::string &hiveKey,
                                     const std::string &driveLetter, uint32_t signature,
                                     uint64_t start, uint64_t len);

// ---- Core side (platform/engine/core) ----
std::shared_ptr<IKseRemoteComputer> Core_ConnectComputer(const std::string &host, long port);
long Core_Sleep(long ms);
std::shared_ptr<IKseProcess2> Core_StartProcess(const std::string &program,
                                                const std::string &commandLine,
                                                const std::string &folder,
                                                const std::string &inputFile,
                                                const std::string &outputFile,
                                                const std::string &errorFile, long show);
std::string Core_GetLink(long id);
std::string Core_GetVersionString();
void Core_EncryptFile(const std::string &passPhrase, const std::string &inputPath,
                      const std::string &outputPath);
std::string Core_GetFileVersionString(const std::string &path, const std::string &field);

}  // namespace engine
