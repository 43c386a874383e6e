// Doubles of the importer engine and the mount service for the wizard's
// tests: plain objects whose answers a test sets, a clock that moves only
// when the engine is asked to sleep, and a record of what was asked.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/mount/mount.h"

namespace rvxtest {

// Raised by a double where a test asked for a failure.
inline engine::EngineError FakeError(const std::string &description, long number = 0x80004005) {
  return engine::EngineError(number, "FakeEngine", description);
}

struct FakeVolume : engine::IKseVolume2 {
  long partitionNumber = 1;
  std::string fileSystem = "NTFS";
  std::string label = "SYSTEM";
  long diskNumber = 0;
  uint32_t serial = 0x1234ABCD;
  std::string mountPoint;
  long sizeMB = 1000;
  int64_t totalKB = 1000 * 1024;
  int64_t usedKB = 300 * 1024;
  long clusterSize = 4096;
  long index = 0;
  long position = 0;
  int dismountFailures = 0;         // Dismount(false) fails this many times
  std::string addedMountPoint = "E:";  // what AddMountPoint("") gives
  std::vector<std::string> calls;
  bool throwOnFileSystem = false;

  long PartitionNumber() override { return partitionNumber; }
  std::string FileSystem() override {
    if (throwOnFileSystem) throw FakeError("volume is gone");
    return fileSystem;
  }
  void SetFileSystem(const std::string &fs) override { fileSystem = fs; }
  std::string Label() override { return label; }
  long DiskNumber() override { return diskNumber; }
  uint32_t SerialNumber() override { return serial; }
  std::string MountPoint() override { return mountPoint; }
  std::string AddMountPoint(const std::string &folder) override {
    calls.push_back("AddMountPoint(" + folder + ")");
    mountPoint = folder.empty() ? addedMountPoint : folder;
    return mountPoint;
  }
  void RemoveMountPoint(const std::string &folder, bool force) override {
    calls.push_back("RemoveMountPoint(" + folder + "," + (force ? "true" : "false") + ")");
    mountPoint.clear();
  }
  long SizeMB() override { return sizeMB; }
  int64_t TotalKB() override { return totalKB; }
  int64_t UsedKB() override { return usedKB; }
  void Dismount(bool force) override {
    calls.push_back(std::string("Dismount(") + (force ? "true" : "false") + ")");
    if (!force && dismountFailures > 0) {
      --dismountFailures;
      throw FakeError("The volume is in use");
    }
  }
  long ClusterSize() override { return clusterSize; }
  long Index() override { return index; }
  void SetIndex(long v) override { index = v; }
  long Position() override { return position; }
  void SetPosition(long v) override { position = v; }
};

struct FakeVolumeList : engine::IKseVolumeList {
  std::vector<std::shared_ptr<engine::IKseVolume2>> items;
  long Count() override { return static_cast<long>(items.size()); }
  std::shared_ptr<engine::IKseVolume2> Item(long i) override {
    if (i < 1 || i > Count()) throw FakeError("Item: index out of range", 87);
    return items[static_cast<size_t>(i - 1)];
  }
};

// A host disk as a test describes it in one line (the disk chooser's
// tables): its geometry and partition facts, refused by GetDisk with an
// engine error, or found but unreadable.
struct FakeDiskSpec {
  long cylinders = 1024, heads = 255, sectors = 63;
  long recPartitions = 0;
  uint32_t signature = 0;
  long refusedWith = 0;     // GetDisk throws this error number instead
  bool unreadable = false;  // found, but its facts cannot be read
};

struct FakeDisk : engine::IKseDisk2 {
  FakeDisk() = default;
  FakeDisk(long number, const FakeDiskSpec &spec)
      : cylinders(spec.cylinders), heads(spec.heads), sectors(spec.sectors),
        recPartitions(spec.recPartitions), devNum(number), signature(spec.signature),
        unreadable(spec.unreadable) {}

  long cylinders = 1024, heads = 255, sectors = 63;
  long recPartitions = 1, winPartitions = 1, ldmPartitions = 0, actPartition = 1;
  long devNum = 100;
  uint32_t signature = 0x1234;
  engine::KseLayout layout;
  // Volumes() answers from this list of lists in turn (the last repeats);
  // empty: an empty list.
  std::vector<std::vector<std::shared_ptr<engine::IKseVolume2>>> volumeSteps;
  size_t volumeCalls = 0;
  std::string volumesError;  // non-empty: Volumes() raises it
  std::string geometryError; // non-empty: Cylinders() raises it
  bool unreadable = false;   // the disk's facts raise an I/O error

  long RecPartitions() override {
    CheckReadable();
    return recPartitions;
  }
  void InitializeMbr(long) override {}
  uint32_t Signature() override {
    CheckReadable();
    return signature;
  }
  void SetSignature(uint32_t sig) override { signature = sig; }
  long WinPartitions() override { return winPartitions; }
  std::shared_ptr<engine::IKseVolumeList> Volumes() override {
    if (!volumesError.empty()) throw FakeError(volumesError);
    auto list = std::make_shared<FakeVolumeList>();
    if (!volumeSteps.empty()) {
      list->items = volumeSteps[std::min(volumeCalls, volumeSteps.size() - 1)];
    }
    ++volumeCalls;
    return list;
  }
  long Heads() override {
    CheckReadable();
    return heads;
  }
  long Cylinders() override {
    CheckReadable();
    if (!geometryError.empty()) throw FakeError(geometryError);
    return cylinders;
  }
  long SectorsPerTrack() override {
    CheckReadable();
    return sectors;
  }
  long DevNum() override { return devNum; }
  long ActPartition() override { return actPartition; }
  void ResetLayout() override {}
  engine::KseLayout Layout() override { return layout; }
  void ApplyLayout(const engine::KseLayout &l, long) override { layout = l; }
  long LdmPartitions() override { return ldmPartitions; }

 private:
  void CheckReadable() const {
    if (unreadable) throw FakeError("device I/O error");
  }
};

// A disk as the mount service hands it out: the calls go to disk; Close
// is recorded.
struct FakeMountedDisk : mount::IKelvoyMountedDisk {
  explicit FakeMountedDisk(std::shared_ptr<engine::IKseDisk2> d) : disk(std::move(d)) {}
  std::shared_ptr<engine::IKseDisk2> disk;
  int closes = 0;
  std::function<void()> onClose;  // called as it is closed

  void Close() override {
    ++closes;
    if (onClose) onClose();
  }
  long RecPartitions() override { return disk->RecPartitions(); }
  void InitializeMbr(long n) override { disk->InitializeMbr(n); }
  uint32_t Signature() override { return disk->Signature(); }
  void SetSignature(uint32_t sig) override { disk->SetSignature(sig); }
  long WinPartitions() override { return disk->WinPartitions(); }
  std::shared_ptr<engine::IKseVolumeList> Volumes() override { return disk->Volumes(); }
  long Heads() override { return disk->Heads(); }
  long Cylinders() override { return disk->Cylinders(); }
  long SectorsPerTrack() override { return disk->SectorsPerTrack(); }
  long DevNum() override { return disk->DevNum(); }
  long ActPartition() override { return disk->ActPartition(); }
  void ResetLayout() override { disk->ResetLayout(); }
  engine::KseLayout Layout() override { return disk->Layout(); }
  void ApplyLayout(const engine::KseLayout &l, long flag) override { disk->ApplyLayout(l, flag); }
  long LdmPartitions() override { return disk->LdmPartitions(); }
};

struct FakeProcess : engine::IKseProcess2 {
  int pollsUntilExit = 0;  // HasExited is false this many times; -1: never ends
  long exitCode = 0;
  bool killed = false;
  long killCode = 0;
  int hasExitedCalls = 0;
  bool outlivesKill = false;     // killed, it still does not end (held in a read nothing ends)
  std::function<void()> onKill;  // called as it is killed
  // When set, whether it has ended, in place of pollsUntilExit (a watch
  // looks many times per interval: its end is a matter of time there).
  std::function<bool()> exitWhen;

  bool HasExited() override {
    ++hasExitedCalls;
    if (killed) return !outlivesKill;
    if (exitWhen) return exitWhen();
    if (pollsUntilExit < 0) return false;
    if (pollsUntilExit == 0) return true;
    --pollsUntilExit;
    return false;
  }
  long ExitCode() override { return killed ? killCode : exitCode; }
  void Kill(long code) override {
    killed = true;
    killCode = code;
    if (onKill) onKill();
  }
  bool AtEndOfOutput(long) override { return true; }
  std::string ReadOutput(long, long) override { return ""; }
  void WriteInput(const std::string &) override {}
};

struct FakeRemoteDisk : engine::IKseRemoteDisk {
  std::string deviceName, modelName;
  long sizeMB = 0;
  FakeRemoteDisk(std::string d, std::string m, long size)
      : deviceName(std::move(d)), modelName(std::move(m)), sizeMB(size) {}
  std::string DeviceName() override { return deviceName; }
  std::string ModelName() override { return modelName; }
  long SizeMB() override { return sizeMB; }
};

// A source computer serving its disks; Disks() raises disksError when set.
struct FakeRemoteComputer : engine::IKseRemoteComputer, engine::IKseRemoteDiskList {
  std::vector<std::shared_ptr<FakeRemoteDisk>> disks;
  std::string disksError;
  std::shared_ptr<engine::IKseRemoteDiskList> Disks() override {
    if (!disksError.empty()) throw FakeError(disksError);
    return std::shared_ptr<engine::IKseRemoteDiskList>(std::shared_ptr<engine::IKseRemoteDiskList>{}, this);
  }
  long Count() override { return static_cast<long>(disks.size()); }
  std::shared_ptr<engine::IKseRemoteDisk> Item(long i) override {
    if (i < 1 || i > Count()) throw FakeError("Item: index out of range", 87);
    return disks[static_cast<size_t>(i - 1)];
  }
};

struct FakeLocator : engine::IKse2Locator {
  FakeLocator() = default;
  // Host disks by number, each made from its one-line description.
  explicit FakeLocator(const std::map<long, FakeDiskSpec> &specs) {
    for (const auto &[number, spec] : specs) {
      if (spec.refusedWith != 0) {
        refusedDisks[number] = spec.refusedWith;
      } else {
        disks[number] = std::make_shared<FakeDisk>(number, spec);
      }
    }
  }

  // Host disks GetDisk answers with, those it refuses with an error
  // number, and the numbers it was asked for.
  std::map<long, std::shared_ptr<engine::IKseDisk2>> disks;
  std::map<long, long> refusedDisks;
  std::vector<long> asked;
  // The clock moves only by Sleep.
  std::atomic<int64_t> clockMs{0};
  long sleepCalls = 0;
  std::function<long(long)> sleepAnswer;  // default: the time asked
  std::map<std::string, std::shared_ptr<engine::IKseVolume2>> volumes;  // by "C:" or folder
  std::map<std::string, std::map<std::string, std::string>> versionFields;  // path -> field -> text
  std::deque<std::shared_ptr<FakeProcess>> processes;  // handed out in order
  std::string startError;  // non-empty: StartProcess raises it
  struct Start {
    std::string program, commandLine, folder, input, output, error;
  };
  std::vector<Start> starts;

  std::shared_ptr<engine::IKseDisk2> GetDisk(long number) override {
    asked.push_back(number);
    if (auto r = refusedDisks.find(number); r != refusedDisks.end()) {
      throw engine::EngineError(r->second, "Kse2Locator", "disk not eligible");
    }
    auto it = disks.find(number);
    if (it == disks.end()) throw FakeError("no such disk", 2);
    return it->second;
  }
  std::shared_ptr<engine::IKseVolume2> GetVolume(const std::string &name) override {
    auto it = volumes.find(name);
    if (it == volumes.end()) throw FakeError("The system cannot find the drive specified.", 15);
    return it->second;
  }
  // The computer ConnectComputer reaches (null: it raises), and what was asked.
  std::shared_ptr<engine::IKseRemoteComputer> remote;
  std::vector<std::pair<std::string, long>> connects;
  std::shared_ptr<engine::IKseRemoteComputer> ConnectComputer(const std::string &host, long port) override {
    connects.emplace_back(host, port);
    if (!remote) throw FakeError("no computer");
    return remote;
  }
  long Sleep(long ms) override {
    ++sleepCalls;
    long waited = sleepAnswer ? sleepAnswer(ms) : ms;
    clockMs += waited;
    return waited;
  }
  void CreateVirtualDisk(const std::string &, long, const std::string &, long) override {}
  std::shared_ptr<engine::IKseProcess2> StartProcess(const std::string &program,
                                                     const std::string &commandLine,
                                                     const std::string &folder, long show) override {
    return StartProcessEx(program, commandLine, folder, "", "", "", show);
  }
  std::string GetLink(long) override { return ""; }
  std::string ReadRootInfo(const std::string &) override { return ""; }
  void ApplyRootInfo(const std::string &, const std::string &) override {}
  std::string GetVersionString() override { return "1.0"; }
  void EncryptFile(const std::string &, const std::string &, const std::string &) override {}
  void PreserveDriveLetter(long, const std::string &, uint32_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) override {}
  std::shared_ptr<engine::IKseProcess2> StartProcessEx(const std::string &program,
                                                       const std::string &commandLine,
                                                       const std::string &folder,
                                                       const std::string &input,
                                                       const std::string &output,
                                                       const std::string &error, long) override {
    starts.push_back({program, commandLine, folder, input, output, error});
    if (!startError.empty()) throw FakeError(startError);
    if (processes.empty()) return std::make_shared<FakeProcess>();
    auto p = processes.front();
    processes.pop_front();
    return p;
  }
  std::string GetFileVersionString(const std::string &path, const std::string &field) override {
    auto it = versionFields.find(path);
    if (it == versionFields.end()) throw FakeError("The file has no version resource: " + path);
    auto f = it->second.find(field);
    if (f == it->second.end()) throw FakeError("No such version field: " + field);
    return f->second;
  }
  void PreserveSystemDriveLetter(long, const std::string &, const std::string &, uint32_t, uint64_t,
                                 uint64_t) override {}
};

struct FakeMountService : mount::IKelvoy2Service {
  std::vector<std::string> calls;
  std::string loadError;  // non-empty: LoadHive raises it
  std::function<void(const std::string &key, const std::string &file)> onLoad;
  std::function<void(const std::string &key)> onUnload;
  std::shared_ptr<mount::IKelvoyMountedDisk> mountAnswer;
  std::string mountError;
  long lastMountFlags = -1;

  void SaveHive(const std::string &, const std::string &) override {
    throw FakeError("no live hive on this host");
  }
  void RestoreKey(const std::string &key, const std::string &file) override {
    calls.push_back("RestoreKey(" + key + "," + file + ")");
  }
  void LoadHive(const std::string &key, const std::string &file) override {
    calls.push_back("LoadHive(" + key + ")");
    if (!loadError.empty()) throw FakeError(loadError);
    if (onLoad) onLoad(key, file);
  }
  void UnloadHive(const std::string &key) override {
    calls.push_back("UnloadHive(" + key + ")");
    if (onUnload) onUnload(key);
  }
  std::shared_ptr<mount::IKelvoyMountedDisk> MountDisk(const std::string &name, long, long flags,
                                                       bool) override {
    calls.push_back("MountDisk(" + name + ")");
    lastMountFlags = flags;
    if (!mountError.empty()) throw FakeError(mountError);
    return mountAnswer;
  }
};

struct FakeKelvoyLocator : mount::IKelvoy2Locator {
  std::shared_ptr<FakeMountService> service = std::make_shared<FakeMountService>();
  std::string connectError;
  std::string lastUser, lastPassword;
  std::shared_ptr<mount::IKelvoy2Service> Connect(const std::string &user, const std::string &password,
                                                  long) override {
    lastUser = user;
    lastPassword = password;
    if (!connectError.empty()) throw FakeError(connectError);
    return service;
  }
};

}  // namespace rvxtest
