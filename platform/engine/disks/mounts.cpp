// Mount folders: the run's private scratch folder, the mounts this process
// made (so they come off newest first whatever ends the run), left-overs
// of runs that ended without cleaning up, and deletion that never enters
// a mount.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/engine/disks/disks.h"
#include "os/spawn.h"

namespace engine {

namespace {

constexpr char kDefaultScratchParent[] = "/run/rvx-scratch";
constexpr size_t kMaxTracked = 256;
constexpr size_t kPathMax = 512;

std::mutex gScratchMutex;
std::string gScratch;
int gScratchLock = -1;
unsigned gScratchSerial = 0;

// Tracked mounts live in fixed storage so the SIGTERM handler can walk them
// without allocating.
std::mutex gTrackMutex;
std::array<std::array<char, kPathMax>, kMaxTracked> gTracked{};
std::atomic<size_t> gTrackedCount{0};
struct sigaction gOldTerm{};

// Mount points below root (mount table order), unescaped; with their
// file-system types when types is given.
std::vector<std::string> MountsMountsBelow(const std::string &root, std::vector<std::string> *types = nullptr) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin, source, point, word, type;
    fields >> id >> parent >> majmin >> source >> point;
    while (fields >> word && word != "-") {
    }
    fields >> type;
    std::string p;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        p += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        p += point[i];
      }
    }
    if (p == root || p.rfind(root + "/", 0) == 0) {
      out.push_back(p);
      if (types != nullptr) types->push_back(type);
    }
  }
  return out;
}

void MountsOnTerm(int sig) {
  size_t n = gTrackedCount.load();
  for (size_t i = n; i-- > 0;)
    if (gTracked[i][0] != '\0') umount2(gTracked[i].data(), MNT_DETACH);
  sigaction(SIGTERM, &gOldTerm, nullptr);
  raise(sig);
}

void MountsAtExit() {
  Disks_UnmountTracked("");
  Disks_ReleaseScratchFolder();
}

std::string MountsScratchParent() {
  const char *env = getenv("RVX_SCRATCH_DIR");
  return env != nullptr && env[0] == '/' ? env : kDefaultScratchParent;
}

}  // namespace

void Disks_ClearEndedRuns(const std::string &parent) {
  std::error_code ec;
  for (auto &entry : std::filesystem::directory_iterator(parent, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0) continue;
    std::string lockPath = entry.path().string();
    int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string folder = lockPath.substr(0, lockPath.size() - 5);
      if (Disks_ClearFolder(folder)) unlink(lockPath.c_str());
    }
    close(fd);
  }
}

int Disks_Run(const std::vector<std::string> &argv, std::string *out, std::string *err) {
  plat::SpawnOptions options;
  options.stdio[0] = plat::SpawnStream::Null();
  options.stdio[1] = plat::SpawnStream::Pipe();
  options.stdio[2] = plat::SpawnStream::Pipe();
  // Daemons (ntfs-3g) keep no copy of the pipes: they close them when they
  // detach, so reading to the end is safe.
  plat::ProgramRun run;
  int rc = plat::RunProgram(argv, options, &run);
  if (out != nullptr) *out = std::move(run.output);
  if (err != nullptr) *err = std::move(run.errors);
  if (rc != 0) return -1;
  return plat::ExitCodeOf(run.status);
}

int Disks_MountNtfs(const std::string &device, const std::string &folder, bool readOnly, std::string *err) {
  int rc = -1;
  for (const std::string &options : Disks_NtfsMountOptions(readOnly)) {
    rc = Disks_Run({"ntfs-3g", "-o", options, device, folder}, nullptr, err);
    if (rc == 0) break;
  }
  return rc;
}

std::string Disks_ScratchFolder() {
  std::lock_guard lock(gScratchMutex);
  std::string parent = MountsScratchParent();
  if (!gScratch.empty()) {
    // Still ours where the setting points: in use. Removed meanwhile (a
    // cleaner of /run, a test's folder) or moved by the setting: made
    // afresh, else every later mount of the run would fail.
    struct stat st{};
    if (gScratch.rfind(parent + "/", 0) == 0 && lstat(gScratch.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid())
      return gScratch;
    if (gScratchLock >= 0) close(gScratchLock);
    gScratchLock = -1;
    gScratch.clear();
  }
  if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    throw EngineError(kEngineErrAccessDenied, "Kelvoy2Service", "Cannot create the scratch folder " + parent + ": " + strerror(errno));
  struct stat st{};
  if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    throw EngineError(kEngineErrAccessDenied, "Kelvoy2Service", "The scratch folder " + parent + " is not private");
  Disks_ClearEndedRuns(parent);
  std::string mine = parent + "/run-" + std::to_string(getpid());
  std::string lockPath = mine + ".lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) close(fd);
    throw EngineError(kEngineErrAccessDenied, "Kelvoy2Service", "Cannot lock the scratch folder " + mine);
  }
  Disks_ClearFolder(mine);  // a reused process id
  if (mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) {
    close(fd);
    throw EngineError(kEngineErrAccessDenied, "Kelvoy2Service", "Cannot create " + mine + ": " + strerror(errno));
  }
  gScratchLock = fd;
  gScratch = mine;
  static bool handlersSet = false;
  if (!handlersSet) {
    handlersSet = true;
    struct sigaction sa{};
    sa.sa_handler = MountsOnTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &gOldTerm);
    atexit(MountsAtExit);
  }
  return gScratch;
}

std::string Disks_NewScratchFolder(const std::string &stem) {
  std::string root = Disks_ScratchFolder();
  for (;;) {
    std::string folder;
    {
      std::lock_guard lock(gScratchMutex);
      folder = root + "/" + stem + "-" + std::to_string(++gScratchSerial);
    }
    if (mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST)
      throw EngineError(kEngineErrFailed, "Kelvoy2Service", "Cannot create " + folder + ": " + strerror(errno));
  }
}

bool Disks_ReleaseScratchFolder() {
  std::lock_guard lock(gScratchMutex);
  if (gScratch.empty()) return true;
  if (!MountsMountsBelow(gScratch).empty() || !Disks_ClearFolder(gScratch)) return false;
  // The lock file goes while it is still held: no other run can take it
  // for a folder that is gone.
  unlink((gScratch + ".lock").c_str());
  if (gScratchLock >= 0) close(gScratchLock);
  gScratchLock = -1;
  gScratch.clear();
  return true;
}

void Disks_TrackMount(const std::string &folder) {
  std::lock_guard lock(gTrackMutex);
  size_t n = gTrackedCount.load();
  if (n >= kMaxTracked || folder.size() >= kPathMax) return;
  std::memcpy(gTracked[n].data(), folder.c_str(), folder.size() + 1);
  gTrackedCount.store(n + 1);
}

void Disks_UntrackMount(const std::string &folder) {
  std::lock_guard lock(gTrackMutex);
  size_t n = gTrackedCount.load();
  for (size_t i = n; i-- > 0;) {
    if (folder == gTracked[i].data()) {
      for (size_t j = i; j + 1 < n; ++j) gTracked[j] = gTracked[j + 1];
      gTracked[n - 1][0] = '\0';
      gTrackedCount.store(n - 1);
      return;
    }
  }
}

void Disks_UnmountTracked(const std::string &prefix) {
  std::vector<std::string> todo;
  {
    std::lock_guard lock(gTrackMutex);
    for (size_t i = gTrackedCount.load(); i-- > 0;) {
      std::string p = gTracked[i].data();
      if (prefix.empty() || p == prefix || p.rfind(prefix + "/", 0) == 0) todo.push_back(p);
    }
  }
  for (const auto &p : todo) {
    Disks_Unmount(p, true);
    Disks_UntrackMount(p);
  }
}

bool Disks_IsMountPoint(const std::string &folder) {
  std::error_code ec;
  std::string canon = std::filesystem::weakly_canonical(folder, ec).string();
  if (ec) canon = folder;
  for (const auto &m : MountsMountsBelow(canon))
    if (m == canon) return true;
  return false;
}

std::string Disks_MountTypeOf(const std::string &folder) {
  std::error_code ec;
  std::string canon = std::filesystem::weakly_canonical(folder, ec).string();
  if (ec) canon = folder;
  std::vector<std::string> types;
  std::string type;
  auto points = MountsMountsBelow(canon, &types);
  for (size_t i = 0; i < points.size(); ++i)
    if (points[i] == canon) type = types[i];  // the last mount shows
  return type;
}

namespace {

// The user-space file systems (ntfs-3g, fusefat) serving folder: the
// processes whose arguments name it.
std::vector<pid_t> MountsFuseDaemonsOf(const std::string &folder) {
  std::vector<pid_t> pids;
  std::error_code ec;
  std::string real = std::filesystem::weakly_canonical(folder, ec).string();
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (arg == folder || (!real.empty() && arg == real)) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return pids;
}

// Still running: present and not a zombie waiting for its parent.
bool MountsIsRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

bool Disks_Unmount(const std::string &folder, bool detach) {
  // A user-space file system may still be writing its device after the
  // kernel lets go of the folder; whoever reads or checks the device next
  // must find it complete, so a plain unmount waits for it to end.
  std::vector<pid_t> daemons;
  if (!detach && Disks_MountTypeOf(folder).rfind("fuse", 0) == 0) daemons = MountsFuseDaemonsOf(folder);
  if (umount2(folder.c_str(), detach ? MNT_DETACH : 0) != 0) {
    return errno == EINVAL && !Disks_IsMountPoint(folder);  // not mounted: nothing to do
  }
  for (pid_t pid : daemons) {
    for (int i = 0; i < 600 && MountsIsRunning(pid); ++i) usleep(50 * 1000);  // at most 30 s each
  }
  return true;
}

bool Disks_ClearFolder(const std::string &root) {
  struct stat st{};
  if (lstat(root.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  auto mounts = MountsMountsBelow(root);
  // Deepest and newest first.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  if (!MountsMountsBelow(root).empty()) return false;
  // FTW_MOUNT keeps the walk on root's own file system, FTW_PHYS off links.
  int rc = nftw(
      root.c_str(),
      [](const char *path, const struct stat *, int type, struct FTW *) {
        return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 || errno == ENOENT ? 0 : -1;
      },
      16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  return rc == 0;
}

}  // namespace engine
