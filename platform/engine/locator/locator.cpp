// The engine's entry object: each member goes to the side that owns it.
#include "platform/engine/engine.h"

#include <mutex>

#include "platform/engine/core/process.h"
#include "platform/engine/disks/disks.h"
#include "os/driveTable.h"

namespace engine {
namespace {

// Programs the engine starts name volumes by drive letter or folder; both
// resolve through the drive table and the volumes the disk side shows.
std::string LocatorDriveFolder(char letter) { return plat::DriveTable_Resolve(std::string(1, letter) + ":"); }

// Answers the core side's question about the volume mounted at a folder. It gives false when the
// disk side finds no volume there, or when the volume found is not a DisksVolume. Otherwise it
// copies the partition file's path, offset and length, the partition's start sector and the
// volume's mount folders. Heads and sectors per track are filled only when the volume's disk is
// still open; otherwise those fields keep whatever the caller put in them.
bool LocatorVolumeFacts(const std::string &folder, CoreVolumeFacts *facts) {
  auto volume = std::dynamic_pointer_cast<DisksVolume>(Disks_FindVolumeByFolder(folder));
  if (!volume) return false;
  facts->device = volume->Source().path;
  facts->offset = volume->Source().offset;
  facts->length = volume->Source().length;
  facts->start = volume->Partition().start;
  facts->mounts = volume->MountFolders();
  // The volume can outlive an open handle on its disk, so geometry is looked up by disk number
  // rather than taken from the volume.
  if (auto disk = Disks_FindOpenDisk(volume->DiskNumber())) {
    facts->heads = disk->Heads();
    facts->sectors = disk->SectorsPerTrack();
  }
  return true;
}

// Holds no state of its own: every member passes its arguments unchanged to the disk-side or
// core-side function of the same name, so any EngineError comes from there.
class Kse2Locator final : public IKse2Locator {
 public:
  std::shared_ptr<IKseDisk2> GetDisk(long number) override { return Disks_GetDisk(number); }
  std::shared_ptr<IKseVolume2> GetVolume(const std::string &driveOrFolder) override {
    return Disks_GetVolume(driveOrFolder);
  }
  std::shared_ptr<IKseRemoteComputer> ConnectComputer(const std::string &host, long port) override {
    return Core_ConnectComputer(host, port);
  }
  long Sleep(long ms) override { return Core_Sleep(ms); }
  void CreateVirtualDisk(const std::string &path, long type, const std::string &adapter,
                         long sizeMB) override {
    Disks_CreateVirtualDisk(path, type, adapter, sizeMB);
  }
  // Takes the same core path as StartProcessEx, with the input, output and error file names passed
  // as empty strings.
  std::shared_ptr<IKseProcess2> StartProcess(const std::string &program,
                                             const std::string &commandLine,
                                             const std::string &folder, long show) override {
    return Core_StartProcess(program, commandLine, folder, "", "", "", show);
  }
  std::string GetLink(long id) override { return Core_GetLink(id); }
  std::string ReadRootInfo(const std::string &folder) override { return Disks_ReadRootInfo(folder); }
  void ApplyRootInfo(const std::string &folder, const std::string &value) override {
    Disks_ApplyRootInfo(folder, value);
  }
  std::string GetVersionString() override { return Core_GetVersionString(); }
  void EncryptFile(const std::string &passPhrase, const std::string &inputPath,
                   const std::string &outputPath) override {
    Core_EncryptFile(passPhrase, inputPath, outputPath);
  }
  void PreserveDriveLetter(long majorVersion, const std::string &hiveKey, uint32_t signature,
                           uint64_t oldStart, uint64_t oldLen, uint64_t newStart,
                           uint64_t newLen) override {
    Disks_PreserveDriveLetter(majorVersion, hiveKey, signature, oldStart, oldLen, newStart, newLen);
  }
  std::shared_ptr<IKseProcess2> StartProcessEx(const std::string &program,
                                               const std::string &commandLine,
                                               const std::string &folder,
                                               const std::string &inputFile,
                                               const std::string &outputFile,
                                               const std::string &errorFile, long show) override {
    return Core_StartProcess(program, commandLine, folder, inputFile, outputFile, errorFile, show);
  }
  std::string GetFileVersionString(const std::string &path, const std::string &field) override {
    return Core_GetFileVersionString(path, field);
  }
  void PreserveSystemDriveLetter(long majorVersion, const std::string &hiveKey,
                                 const std::string &driveLetter, uint32_t signature,
                                 uint64_t start, uint64_t len) override {
    Disks_PreserveSystemDriveLetter(majorVersion, hiveKey, driveLetter, signature, start, len);
  }
};

}  // namespace

// The first call, from whichever thread, installs the drive-letter and volume lookups on the core
// side exactly once; std::call_once makes any concurrent first callers wait until both are set.
// Every call after that still returns a new locator, but each one shares those installed lookups.
std::shared_ptr<IKse2Locator> CreateKse2Locator() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    Core_SetDriveFolderLookup(LocatorDriveFolder);
    Core_SetVolumeLookup(LocatorVolumeFacts);
  });
  return std::make_shared<Kse2Locator>();
}

}  // namespace engine
