// The mount service: credentials checked against settings, disks shown by
// rvxdiskfs with their volumes mounted under the run's scratch folder, and
// hives loaded for the wizard.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "lib/cred/diskName.h"
#include "lib/public/memwipe.h"
#include "platform/engine/disks/disks.h"
#include "platform/mount/mount.h"
#include "platform/mount/settings.h"
#include "os/spawn.h"

namespace mount {

namespace {

using engine::EngineError;

constexpr char kSource[] = "Kelvoy2Service";

[[noreturn]] void MountThrow(long number, const std::string &what) { throw EngineError(number, kSource, what); }

bool MountSame(const std::string &a, const std::string &b) {
  // Constant time for equal lengths; the length itself is no secret worth the effort.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "<device>@host:port" of a source computer: an absolute device path of
// plain characters without "..", a DNS name or IPv4 address, a port 1-65535.
bool MountValidRemote(const std::string &name) {
  static const std::regex deviceRe(R"(/[A-Za-z0-9/._+-]*)");
  static const std::regex hostRe(R"([A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?)");
  static const std::regex portRe(R"([0-9]{1,5})");
  DiskNameParts parts;
  if (DiskName_Split(name, &parts) != DiskNameSplit::kOk || parts.scheme != nullptr || parts.hasCredentials) {
    return false;
  }
  const std::string device(parts.device);
  const std::string host(parts.host);
  const std::string portText(parts.port);
  if (!std::regex_match(device, deviceRe) || !std::regex_match(host, hostRe) ||
      !std::regex_match(portText, portRe)) {
    return false;
  }
  std::string part;
  for (size_t i = 0; i <= device.size(); ++i) {
    if (i == device.size() || device[i] == '/') {
      if (part == "..") return false;
      part.clear();
    } else {
      part += device[i];
    }
  }
  long port = std::stol(portText);
  return port >= 1 && port <= 65535;
}

std::string MountDiskFsProgram() {
  if (const char *env = getenv("RVX_DISKFS"); env != nullptr && env[0] == '/') return env;
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.find_last_of('/'));
    std::string beside = dir + "/rvxdiskfs";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "rvxdiskfs";
}

class MountedDisk : public IKelvoyMountedDisk {
 public:
  MountedDisk(std::string folder, pid_t helper, int errFd) : folder_(std::move(folder)), helper_(helper), errFd_(errFd) {}
  ~MountedDisk() override { Close(); }

  void Start(bool readOnly) {
    readOnly_ = readOnly;
    // The helper's folder holds "disk" once its file system is up.
    std::string diskFile = folder_ + "/disk";
    for (int i = 0; i < 300; ++i) {
      if (helperDone_.load()) break;
      struct stat st{};
      if (engine::Disks_IsMountPoint(folder_) && stat(diskFile.c_str(), &st) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    struct stat st{};
    if (helperDone_.load() || stat(diskFile.c_str(), &st) != 0) MountThrow(engine::kEngineErrFailed, "The disk cannot be opened: " + HelperText());
    engine::Disks_TrackMount(folder_);
    int fd = open(diskFile.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) MountThrow(engine::kEngineErrFailed, "The disk cannot be opened: " + std::string(strerror(errno)));
    long devNum = engine::Disks_NextMountedDevNum();
    auto file = std::make_unique<engine::DisksSectorFile>(fd, static_cast<uint64_t>(st.st_size) / 512, readOnly);
    std::string folder = folder_;
    disk_ = std::make_shared<engine::DisksDisk>(std::move(file), devNum, folder_, [devNum, folder, readOnly](const engine::DisksPartition &p) {
      engine::DisksVolumeSource src;
      src.path = folder + "/p" + std::to_string(p.number);
      src.length = p.len * 512;
      src.readOnly = readOnly;
      src.fatWriteChecked = true;
      return std::make_shared<engine::DisksVolume>(devNum, p, src);
    });
    engine::Disks_RegisterOpenDisk(disk_);
    auto list = disk_->Volumes();
    for (long i = 1; i <= list->Count(); ++i) {
      auto v = std::dynamic_pointer_cast<engine::DisksVolume>(list->Item(i));
      if (v->FileSystem() == "RAW") continue;
      // A volume whose file system cannot be mounted (damaged, or of a
      // kind the host cannot read) costs only itself: the disk and its
      // other volumes stay usable, and a mount point asked of this one
      // later fails with the mounting tool's own words.
      try {
        v->MountPrimary();
      } catch (const EngineError &) {
        continue;
      }
      mounted_.push_back(v);
    }
  }

  // Waits for the helper in a thread of its own: when it dies the volumes
  // on its files come off at once.
  void Watch() {
    watcher_ = std::thread([this] {
      int status = 0;
      plat::WaitProgram(helper_, &status);
      helperDone_.store(true);
      if (!closing_.load()) Release();
    });
  }

  // The helper ended now, whatever the disk's owner is doing with it.
  void Abandon() {
    if (!helperDone_.load()) kill(helper_, SIGKILL);
  }

  void Close() override {
    if (closing_.exchange(true)) {
      if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
      return;
    }
    // A read-only disk has nothing to write back: its helper goes first, so
    // that no unmount below waits on a read of a source computer that no
    // longer answers (such reads end with the helper).
    if (readOnly_ && !helperDone_.load()) kill(helper_, SIGKILL);
    Release();
    if (!helperDone_.load()) kill(helper_, SIGTERM);
    if (watcher_.joinable()) watcher_.join();
    engine::Disks_ClearFolder(folder_);
    if (errFd_ >= 0) close(errFd_);
    errFd_ = -1;
  }

  // IKseDisk2, by the disk on the helper's files.
  long RecPartitions() override { return Disk()->RecPartitions(); }
  void InitializeMbr(long s) override { Disk()->InitializeMbr(s); }
  uint32_t Signature() override { return Disk()->Signature(); }
  void SetSignature(uint32_t s) override { Disk()->SetSignature(s); }
  long WinPartitions() override { return Disk()->WinPartitions(); }
  std::shared_ptr<engine::IKseVolumeList> Volumes() override { return Disk()->Volumes(); }
  long Heads() override { return Disk()->Heads(); }
  long Cylinders() override { return Disk()->Cylinders(); }
  long SectorsPerTrack() override { return Disk()->SectorsPerTrack(); }
  long DevNum() override { return Disk()->DevNum(); }
  long ActPartition() override { return Disk()->ActPartition(); }
  void ResetLayout() override { Disk()->ResetLayout(); }
  engine::KseLayout Layout() override { return Disk()->Layout(); }
  void ApplyLayout(const engine::KseLayout &l, long f) override { Disk()->ApplyLayout(l, f); }
  long LdmPartitions() override { return Disk()->LdmPartitions(); }

 private:
  std::shared_ptr<engine::DisksDisk> Disk() {
    if (helperDone_.load() || !disk_) MountThrow(engine::kEngineErrFailed, "The mounted disk is gone: its helper process ended");
    return disk_;
  }

  std::string HelperText() {
    if (errFd_ < 0) return "the helper process did not start";
    std::string text;
    char buf[512];
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(errFd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.empty() ? "the helper process ended" : text;
  }

  // Volumes first, newest first, then the helper's own folder.
  void Release() {
    std::lock_guard lock(releaseMutex_);
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) (*it)->UnmountAll(true);
    // The volumes handed out so far are those that may carry mounts: the
    // disk is not read again (its helper may be gone, or its source).
    if (disk_) {
      const auto known = disk_->KnownVolumes();
      for (auto it = known.rbegin(); it != known.rend(); ++it)
        if (auto v = std::dynamic_pointer_cast<engine::DisksVolume>(*it)) v->UnmountAll(true);
    }
    engine::Disks_Unmount(folder_, true);
    engine::Disks_UntrackMount(folder_);
  }

  std::string folder_;
  pid_t helper_;
  int errFd_;
  std::shared_ptr<engine::DisksDisk> disk_;
  std::vector<std::shared_ptr<engine::DisksVolume>> mounted_;
  bool readOnly_ = false;
  std::atomic<bool> helperDone_{false};
  std::atomic<bool> closing_{false};
  std::mutex releaseMutex_;
  std::thread watcher_;
};

// The disks mounted so far, by the name they were mounted by, for
// Mount_AbandonDisk.
std::mutex gMountedMutex;
std::multimap<std::string, std::weak_ptr<MountedDisk>> gMounted;

void MountRemember(const std::string &diskName, const std::shared_ptr<MountedDisk> &disk) {
  std::lock_guard lock(gMountedMutex);
  std::erase_if(gMounted, [](const auto &entry) { return entry.second.expired(); });
  gMounted.emplace(diskName, disk);
}

class Service : public IKelvoy2Service {
 public:
  void SaveHive(const std::string &, const std::string &) override {
    MountThrow(engine::kEngineErrFailed, "SaveHive: the running host has no live hive on this system");
  }
  void RestoreKey(const std::string &keyPath, const std::string &file) override { engine::Disks_HiveRestoreKey(keyPath, file); }
  void LoadHive(const std::string &keyName, const std::string &file) override { engine::Disks_HiveLoad(keyName, file); }
  void UnloadHive(const std::string &keyName) override { engine::Disks_HiveUnload(keyName); }

  std::shared_ptr<IKelvoyMountedDisk> MountDisk(const std::string &diskName, long, long flags, bool) override {
    DiskNameParts parts;
    bool remote = DiskName_Split(diskName, &parts) != DiskNameSplit::kNoAt;
    if (remote && !MountValidRemote(diskName)) MountThrow(engine::kEngineErrInvalidArgument, "MountDisk: invalid disk name");
    if (!remote) {
      struct stat st{};
      if (diskName.empty() || stat(diskName.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        MountThrow(engine::kEngineErrNotFound, "MountDisk: " + diskName + " is no virtual disk file");
    }
    // A source computer's disks are never written.
    bool readOnly = remote || (flags & kMountReadOnly) != 0;
    std::string folder = engine::Disks_NewScratchFolder("disk");
    std::vector<std::string> argv{MountDiskFsProgram(), "--parent", std::to_string(getpid())};
    if (readOnly) argv.push_back("--read-only");
    if ((flags & kMountNoWriteThrough) != 0) argv.push_back("--no-write-through");
    argv.push_back(diskName);
    argv.push_back(folder);
    plat::SpawnOptions options;
    options.stdio[0] = plat::SpawnStream::Null();
    options.stdio[1] = plat::SpawnStream::Null();
    options.stdio[2] = plat::SpawnStream::Pipe();
    plat::SpawnedProgram helper;
    int rc = plat::StartProgram(argv, options, &helper);
    if (rc != 0) {
      engine::Disks_ClearFolder(folder);
      if (helper.pipeFailed) MountThrow(engine::kEngineErrFailed, "MountDisk: " + std::string(strerror(rc)));
      MountThrow(engine::kEngineErrFailed, "MountDisk: cannot start rvxdiskfs: " + std::string(strerror(rc)));
    }
    auto disk = std::make_shared<MountedDisk>(folder, helper.pid, helper.pipe[2]);
    disk->Watch();
    // Known before it is up: a source that stops answering while the
    // disk opens is let go as well.
    MountRemember(diskName, disk);
    try {
      disk->Start(readOnly);
    } catch (...) {
      disk->Close();
      throw;
    }
    return disk;
  }
};

class Locator : public IKelvoy2Locator {
 public:
  std::shared_ptr<IKelvoy2Service> Connect(const std::string &user, const std::string &password, long) override {
    std::string wantUser, wantPassword;
    Mount_ReadCredentials(&wantUser, &wantPassword);
    // Both compared, whatever the first gives: the time says nothing.
    const bool userOk = MountSame(user, wantUser);
    const bool passwordOk = MountSame(password, wantPassword);
    const bool ok = userOk && passwordOk;
    Mem_WipeString(wantUser);
    Mem_WipeString(wantPassword);
    if (!ok) MountThrow(engine::kEngineErrAccessDenied, "Connect: access denied");
    return std::make_shared<Service>();
  }
};

}  // namespace

std::shared_ptr<IKelvoy2Locator> CreateKelvoy2Locator() { return std::make_shared<Locator>(); }

void Mount_AbandonDisk(const std::string &diskName) {
  std::vector<std::shared_ptr<MountedDisk>> disks;
  {
    std::lock_guard lock(gMountedMutex);
    auto [from, to] = gMounted.equal_range(diskName);
    for (auto it = from; it != to; ++it) {
      if (auto disk = it->second.lock()) disks.push_back(std::move(disk));
    }
  }
  // The last reference may go here: closing a disk never takes the list's lock.
  for (const auto &disk : disks) disk->Abandon();
}

}  // namespace mount
