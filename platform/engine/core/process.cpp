#include "platform/engine/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/engine/core/commandLine.h"
#include "platform/engine/core/settings.h"
#include "platform/engine/core/uniqueFd.h"
#include "os/registry.h"
#include "os/spawn.h"

namespace engine {

namespace {

constexpr char kCoreProcessSource[] = "Kse2Locator.StartProcess";
constexpr long kCoreStillActive = 259;
constexpr int kCoreInputWaitMs = 10000;
// How long Kill waits for the killed program to be gone. A program inside
// a request that a user-space file system has taken cannot die until that
// request is answered, which may be never: it is left to be reaped later
// rather than holding the caller (the wizard's window) without bound.
constexpr int kCoreKillWaitMs = 2000;

std::atomic<CoreDriveFolderLookup> gDriveLookup{nullptr};
std::atomic<CoreLogSink> gLogSink{nullptr};
std::atomic<CoreVolumeLookup> gVolumeLookup{nullptr};

[[noreturn]] void CoreProcessFail(long number, const std::string &text) {
  throw EngineError(number, kCoreProcessSource, text);
}

std::string CoreLower(std::string s) {
  for (char &ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string CoreSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool CoreIsExecutableFile(const std::string &path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string CoreDirOf(const std::string &path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string CoreSelfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return CoreDirOf(std::string(buf, static_cast<size_t>(n)));
}

std::string CoreFindOnPath(const std::string &name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (CoreIsExecutableFile(candidate)) return candidate;
  }
  for (const char *d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (CoreIsExecutableFile(d + name)) return d + name;
  }
  return {};
}

// One of our own programs: beside the path the wizard named, in the
// installation folder, beside the running program, then on PATH.
std::string CoreFindOwnProgram(const std::string &name, const std::string &givenPath) {
  std::vector<std::string> candidates;
  if (!givenPath.empty()) {
    candidates.push_back(givenPath);
    candidates.push_back(CoreDirOf(givenPath) + name);
  }
  std::string install;
  if (plat::RegGetString(plat::RegRoot::LocalMachine, kCoreProductKey, "InstallPath", &install) &&
      !install.empty()) {
    install = CoreSlashes(install);
    if (install.back() != '/') install += '/';
    candidates.push_back(install + name);
  }
  candidates.push_back(CoreSelfDir() + name);
  for (const std::string &c : candidates) {
    if (CoreIsExecutableFile(c)) return c;
  }
  return CoreFindOnPath(name);
}

std::string CoreRequireTool(const std::string &name) {
  std::string path = CoreFindOnPath(name);
  if (path.empty()) CoreProcessFail(kEngineErrNotFound, "The program " + name + " is not installed on this host");
  return path;
}

// The file system in a volume's first sector: "NTFS", "FAT" or "".
std::string CoreBootSectorKind(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  uint8_t s[512];
  ssize_t n = pread(fd, s, sizeof s, 0);
  close(fd);
  if (n != 512 || s[510] != 0x55 || s[511] != 0xAA) return {};
  if (memcmp(s + 3, "NTFS    ", 8) == 0) return "NTFS";
  if (memcmp(s + 54, "FAT", 3) == 0 || memcmp(s + 82, "FAT32", 5) == 0) return "FAT";
  return {};
}

bool CoreIsDriveLetter(const std::string &arg) {
  return (arg.size() == 2 || (arg.size() == 3 && (arg[2] == '\\' || arg[2] == '/'))) && arg[1] == ':' &&
         isalpha(static_cast<unsigned char>(arg[0]));
}

// The folder of a drive letter ("E:" or "E:\"); throws when the letter is
// not in use.
std::string CoreDriveFolder(const std::string &arg) {
  CoreDriveFolderLookup lookup = gDriveLookup.load();
  std::string folder = lookup != nullptr ? lookup(static_cast<char>(toupper(static_cast<unsigned char>(arg[0])))) : "";
  if (folder.empty()) {
    std::string drive(1, static_cast<char>(toupper(static_cast<unsigned char>(arg[0]))));
    CoreProcessFail(kEngineErrNotFound, "The drive " + drive + ": is not in use");
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// chkdsk's volume: a drive letter, a mount folder, or a device or image.
std::string CoreChkdskTarget(const std::string &arg) {
  std::string folder;
  if (CoreIsDriveLetter(arg)) {
    folder = CoreDriveFolder(arg);
  } else {
    folder = CoreSlashes(arg);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  }
  // A volume of the engine: the file behind it, whoever mounted it (fusefat
  // names no source in the mount table).
  CoreVolumeLookup lookup = gVolumeLookup.load();
  CoreVolumeFacts facts;
  if (lookup != nullptr && lookup(folder, &facts) && facts.offset == 0 && !facts.device.empty()) return facts.device;
  std::string source, fsType;
  if (Core_MountSourceOf(folder, &source, &fsType) && !source.empty() && source[0] == '/') return source;
  struct stat st;
  if (stat(folder.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) return folder;
  CoreProcessFail(kEngineErrNotFound, "Cannot find the volume " + arg);
}

}  // namespace

void Core_SetDriveFolderLookup(CoreDriveFolderLookup lookup) { gDriveLookup = lookup; }
void Core_SetVolumeLookup(CoreVolumeLookup lookup) { gVolumeLookup = lookup; }
void Core_SetLogSink(CoreLogSink sink) { gLogSink = sink; }
void Core_Log(const std::string &line) {
  CoreLogSink sink = gLogSink.load();
  if (sink != nullptr) {
    sink(line);
  } else {
    fprintf(stderr, "engine: %s\n", line.c_str());
  }
}

namespace {

struct CoreMountEntry {
  std::string devno;  // "major:minor" of the mounted file system
  std::string mountPoint;
  std::string type;
  std::string source;
};

// Octal escapes (\040) stand for blanks and the like in the mount table.
std::string CoreUnescapeMountField(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<CoreMountEntry> CoreMountTable() {
  std::vector<CoreMountEntry> table;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, root, word;
    CoreMountEntry e;
    fields >> id >> parent >> e.devno >> root >> e.mountPoint;
    while (fields >> word && word != "-") {
    }
    fields >> e.type >> e.source;
    e.mountPoint = CoreUnescapeMountField(e.mountPoint);
    e.source = CoreUnescapeMountField(e.source);
    table.push_back(std::move(e));
  }
  return table;
}

}  // namespace

bool Core_MountSourceOf(const std::string &folder, std::string *source, std::string *fsType) {
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return false;
  bool found = false;
  // The last mount on a folder is the one that shows.
  for (const CoreMountEntry &e : CoreMountTable()) {
    if (e.mountPoint != resolved) continue;
    *fsType = e.type;
    *source = e.source;
    found = true;
  }
  return found;
}

std::vector<std::string> Core_MountPointsOf(const std::string &source) {
  std::vector<std::string> points;
  char resolved[PATH_MAX];
  std::string name = realpath(source.c_str(), resolved) != nullptr ? resolved : source;
  struct stat st;
  std::string devno;
  if (stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
    devno = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  for (const CoreMountEntry &e : CoreMountTable()) {
    if (e.source == name || e.source == source || (!devno.empty() && e.devno == devno)) points.push_back(e.mountPoint);
  }
  return points;
}

namespace {

bool CoreIsFormatSwitch(const std::string &a) {
  std::string up = CoreLower(a);
  return up == "/q" || up == "/x" || up == "/y" || up.rfind("/fs:", 0) == 0 || up.rfind("/v:", 0) == 0 ||
         up.rfind("--", 0) == 0;
}

// format's volume: a drive letter becomes its folder, and a folder where
// the engine shows a volume tells kivformat the file behind it, the
// partition's start and the disk's geometry (a new volume's folder is not
// mounted before its file system exists).
void CoreFormatTarget(const std::vector<std::string> &args, std::vector<std::string> *argv) {
  for (size_t i = 0; i < args.size(); i++) {
    if (CoreIsFormatSwitch(args[i])) {
      if (args[i].rfind("--", 0) == 0) i++;  // kivformat's own switches take a value
      continue;
    }
    std::string folder = CoreIsDriveLetter(args[i]) ? CoreDriveFolder(args[i]) : CoreSlashes(args[i]);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    (*argv)[i + 1] = folder;
    CoreVolumeLookup lookup = gVolumeLookup.load();
    CoreVolumeFacts facts;
    if (lookup == nullptr || !lookup(folder, &facts) || facts.device.empty()) return;
    argv->insert(argv->end(), {"--device", facts.device, "--offset", std::to_string(facts.offset), "--length",
                               std::to_string(facts.length), "--start", std::to_string(facts.start), "--heads",
                               std::to_string(facts.heads), "--sectors", std::to_string(facts.sectors)});
    for (const std::string &held : facts.mounts)
      if (held != folder) argv->insert(argv->end(), {"--held", held});
    return;
  }
}

}  // namespace

namespace {

// One translator per program: the program's own arguments (its name taken
// off) become the host tool's argument vector.
struct CoreProgramEntry;
using CoreTranslator = void (*)(const CoreProgramEntry &entry, const std::string &given,
                                const std::vector<std::string> &args, CoreMappedProgram *m);

struct CoreProgramEntry {
  const char *name;      // lower case, without folder
  const char *hostName;  // the host's program, where the translator starts a fixed one
  CoreTranslator translate;
};

// One of our own programs, found as CoreFindOwnProgram says.
std::string CoreRequireOwnProgram(const char *hostName, const std::string &givenPath) {
  std::string path = CoreFindOwnProgram(hostName, givenPath);
  if (path.empty()) CoreProcessFail(kEngineErrNotFound, std::string("The program ") + hostName + " is not installed");
  return path;
}

// ferry and peeler: ours, their arguments as they are.
void CoreMapOwn(const CoreProgramEntry &entry, const std::string &given, const std::vector<std::string> &args,
                CoreMappedProgram *m) {
  m->argv.push_back(CoreRequireOwnProgram(entry.hostName, given));
  m->argv.insert(m->argv.end(), args.begin(), args.end());
}

// format: kivformat, with host paths and the volume's facts.
void CoreMapFormat(const CoreProgramEntry &entry, const std::string &, const std::vector<std::string> &args,
                   CoreMappedProgram *m) {
  m->argv.push_back(CoreRequireOwnProgram(entry.hostName, ""));
  for (const std::string &a : args) m->argv.push_back(CoreSlashes(a));
  CoreFormatTarget(args, &m->argv);
}

// chkdsk: the file system's own checker in its no-change mode.
void CoreMapChkdsk(const CoreProgramEntry &, const std::string &, const std::vector<std::string> &args,
                   CoreMappedProgram *m) {
  std::string target;
  for (const std::string &a : args) {
    if (!a.empty() && a[0] == '/' && a.find('/', 1) == std::string::npos) {
      // Only the read-only check is offered: no repair switches. (A
      // host path also starts with '/', but has another one.)
      CoreProcessFail(kEngineErrInvalidArgument, "chkdsk: the switch " + a + " is not supported");
    }
    if (!target.empty()) CoreProcessFail(kEngineErrInvalidArgument, "chkdsk: one volume only");
    target = a;
  }
  if (target.empty()) CoreProcessFail(kEngineErrInvalidArgument, "chkdsk: no volume given");
  std::string source = CoreChkdskTarget(target);
  std::string kind = CoreBootSectorKind(source);
  if (kind == "NTFS") {
    m->argv = {CoreRequireTool("ntfsfix"), "-n", source};
  } else if (kind == "FAT") {
    m->argv = {CoreRequireTool("fsck.fat"), "-n", source};
  } else {
    CoreProcessFail(kEngineErrInvalidArgument,
                    "chkdsk: the volume " + target + " holds neither an NTFS nor a FAT file system");
  }
  m->chkdskExitCodes = true;
}

// extract [/Y] [/A] [/E] [/D] [/L folder] cabinet [file...]
void CoreMapExtract(const CoreProgramEntry &entry, const std::string &, const std::vector<std::string> &args,
                    CoreMappedProgram *m) {
  std::vector<std::string> filters;
  std::string cabinet, folder;
  bool list = false;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = CoreLower(args[i]);
    if (a == "/y" || a == "/a" || a == "/e") continue;
    if (a == "/d") {
      list = true;
    } else if (a == "/l" && i + 1 < args.size()) {
      folder = CoreSlashes(args[++i]);
    } else if (!a.empty() && a[0] == '/' && a.size() == 2) {
      CoreProcessFail(kEngineErrInvalidArgument, "extract: the switch " + args[i] + " is not supported");
    } else if (cabinet.empty()) {
      cabinet = CoreSlashes(args[i]);
    } else {
      filters.push_back(CoreSlashes(args[i]));
    }
  }
  if (cabinet.empty()) CoreProcessFail(kEngineErrInvalidArgument, "extract: no cabinet given");
  m->argv = {CoreRequireTool(entry.hostName), "-q"};
  if (list) m->argv.push_back("-l");
  if (!folder.empty()) m->argv.insert(m->argv.end(), {"-d", folder});
  for (const std::string &f : filters) m->argv.insert(m->argv.end(), {"-F", f});
  m->argv.push_back("--");
  m->argv.push_back(cabinet);
}

// tar: GNU tar, with host paths.
void CoreMapTar(const CoreProgramEntry &entry, const std::string &, const std::vector<std::string> &args,
                CoreMappedProgram *m) {
  m->argv.push_back(CoreRequireTool(entry.hostName));
  for (const std::string &a : args) m->argv.push_back(CoreSlashes(a));
}

std::mutex gOpenerLock;
std::optional<std::string> gOpener;

// notepad takes the rest of its line as one file name, shown by the
// desktop's opener (xdg-open) where there is a display. Without a display
// nothing is shown and the start says so; a desktop without the opener is
// a start that fails, with the cause.
void CoreMapNotepad(const CoreProgramEntry &, const std::string &, const std::vector<std::string> &args,
                    CoreMappedProgram *m) {
  std::string file;
  for (const std::string &a : args) file += (file.empty() ? "" : " ") + a;
  file = CoreSlashes(file);
  const char *display = getenv("DISPLAY");
  const char *wayland = getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    m->notice = "notepad: no display on this host (DISPLAY and WAYLAND_DISPLAY are not set); " + file +
                " is not shown";
    return;
  }
  std::optional<std::string> opener;
  {
    std::lock_guard<std::mutex> hold(gOpenerLock);
    opener = gOpener;
  }
  const std::string viewer = opener ? *opener : CoreFindOnPath("xdg-open");
  if (viewer.empty()) {
    const std::string why = "notepad: the desktop's opener xdg-open is not installed (package xdg-utils); " + file +
                            " is not shown";
    Core_Log("StartProcess: " + why);
    CoreProcessFail(kEngineErrNotFound, why);
  }
  m->argv = {viewer, file};
  m->viewer = true;
}

constexpr CoreProgramEntry kCorePrograms[] = {
    {"ferry", "ferry", CoreMapOwn},
    {"ferry.exe", "ferry", CoreMapOwn},
    {"peeler", "peeler", CoreMapOwn},
    {"peeler.exe", "peeler", CoreMapOwn},
    {"format", "kivformat", CoreMapFormat},
    {"format.com", "kivformat", CoreMapFormat},
    {"format.exe", "kivformat", CoreMapFormat},
    {"chkdsk", nullptr, CoreMapChkdsk},
    {"chkdsk.exe", nullptr, CoreMapChkdsk},
    {"extract", "cabextract", CoreMapExtract},
    {"extract.exe", "cabextract", CoreMapExtract},
    {"tar", "tar", CoreMapTar},
    {"tar.exe", "tar", CoreMapTar},
    {"tar-1.12.msdos.exe", "tar", CoreMapTar},
    {"notepad", nullptr, CoreMapNotepad},
    {"notepad.exe", nullptr, CoreMapNotepad},
};

}  // namespace

void Core_SetDesktopOpener(std::optional<std::string> path) {
  std::lock_guard<std::mutex> hold(gOpenerLock);
  gOpener = std::move(path);
}

CoreMappedProgram Core_MapProgram(const std::string &program, const std::string &commandLine) {
  std::string given = CoreSlashes(program);
  std::string base = CoreLower(given.substr(given.rfind('/') + 1));
  const CoreProgramEntry *entry = nullptr;
  for (const CoreProgramEntry &e : kCorePrograms) {
    if (base == e.name) entry = &e;
  }
  if (entry == nullptr)
    CoreProcessFail(kEngineErrNotFound, "The program " + program + " is not available on this host");
  std::vector<std::string> args = Core_SplitCommandLine(commandLine);
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  CoreMappedProgram m;
  entry->translate(*entry, given, args, &m);
  return m;
}

namespace {

class CoreProcess : public IKseProcess2 {
 public:
  // A start that ran nothing: it has ended, with nothing to read.
  CoreProcess() : exited_(true) {}

  CoreProcess(pid_t pid, int out, int err, int in, bool chkdsk)
      : pid_(pid), chkdsk_(chkdsk) {
    streams_[0].fd.Reset(out);
    streams_[1].fd.Reset(err);
    input_.Reset(in);
  }

  ~CoreProcess() override {
    // Not waited for (notepad): reaped when it ends, never killed.
    if (pid_ > 0 && !exited_) plat::ReapWhenDone(pid_);
  }

  bool HasExited() override {
    std::lock_guard<std::mutex> hold(lock_);
    FillBoth();
    Poll();
    return exited_;
  }

  long ExitCode() override {
    std::lock_guard<std::mutex> hold(lock_);
    Poll();
    return exited_ ? exitCode_ : kCoreStillActive;
  }

  void Kill(long exitCode) override {
    std::lock_guard<std::mutex> hold(lock_);
    Poll();
    if (exited_) return;
    killed_ = true;
    killCode_ = exitCode;
    // The whole group: a program's own children go with it.
    ::kill(-pid_, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCoreKillWaitMs);
    for (Poll(); !exited_ && std::chrono::steady_clock::now() < until; Poll()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool AtEndOfOutput(long stream) override {
    std::lock_guard<std::mutex> hold(lock_);
    Stream &s = Pick(stream);
    FillBoth();
    return s.fd.get() < 0 && s.buffer.empty();
  }

  std::string ReadOutput(long stream, long maxChars) override {
    std::lock_guard<std::mutex> hold(lock_);
    Stream &s = Pick(stream);
    FillBoth();
    size_t n = std::min(s.buffer.size(), static_cast<size_t>(std::max(0L, maxChars)));
    std::string out = s.buffer.substr(0, n);
    s.buffer.erase(0, n);
    return out;
  }

  void WriteInput(const std::string &text) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (input_.get() < 0)
      throw EngineError(kEngineErrInvalidArgument, "IKseProcess2.WriteInput", "The process takes no input");
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
      pollfd p{input_.get(), POLLOUT, 0};
      int rc = poll(&p, 1, kCoreInputWaitMs);
      if (rc < 0 && errno == EINTR) continue;
      ssize_t n = rc > 0 ? write(input_.get(), line.data() + done, line.size() - done) : -1;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0)
        throw EngineError(kEngineErrFailed, "IKseProcess2.WriteInput", "The process does not take input");
      done += static_cast<size_t>(n);
    }
  }

 private:
  struct Stream {
    CoreFd fd;
    std::string buffer;
  };

  Stream &Pick(long stream) {
    if (stream != 1 && stream != 2)
      throw EngineError(kEngineErrInvalidArgument, "IKseProcess2", "Stream is 1 (output) or 2 (error)");
    return streams_[stream - 1];
  }

  // Takes what has arrived without waiting.
  // Both streams are taken in whenever either is asked about: a program
  // must never stall on a full pipe that the wizard does not read.
  void FillBoth() {
    Fill(streams_[0]);
    Fill(streams_[1]);
  }

  void Fill(Stream &s) {
    char buf[4096];
    while (s.fd.get() >= 0) {
      ssize_t n = read(s.fd.get(), buf, sizeof buf);
      if (n > 0) {
        s.buffer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      s.fd.Reset();  // end of the stream
    }
  }

  // Takes the program's end if it has come, without waiting.
  void Poll() {
    if (exited_ || pid_ <= 0) return;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return;
    exited_ = true;
    input_.Reset();
    if (killed_) {
      exitCode_ = killCode_;
    } else if (WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
      if (chkdsk_ && exitCode_ != 0) exitCode_ = 3;  // the checker found errors
    } else {
      exitCode_ = 128 + WTERMSIG(status);
    }
  }

  std::mutex lock_;
  pid_t pid_ = -1;
  bool chkdsk_ = false;
  bool exited_ = false;
  bool killed_ = false;
  long killCode_ = 0;
  long exitCode_ = 0;
  Stream streams_[2];
  CoreFd input_;
};

// Our end of a pipe to the program does not block.
void CoreNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

std::shared_ptr<IKseProcess2> Core_StartProcess(const std::string &program, const std::string &commandLine,
                                                const std::string &folder, const std::string &inputFile,
                                                const std::string &outputFile, const std::string &errorFile,
                                                long /*show*/) {
  CoreMappedProgram m = Core_MapProgram(program, commandLine);
  if (m.argv.empty()) {
    Core_Log("StartProcess: " + m.notice);
    return std::make_shared<CoreProcess>();
  }
  std::string dir = folder == "." ? std::string() : folder;
  struct stat st;
  if (!dir.empty() && stat(dir.c_str(), &st) != 0) dir = CoreSlashes(dir);
  if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    CoreProcessFail(kEngineErrNotFound, "The folder " + folder + " does not exist");

  plat::SpawnOptions options;
  options.searchPath = false;  // m.argv[0] is the program's full path
  // Its own process group, so Kill reaches everything it started.
  options.ownGroup = true;
  options.defaultSignals = true;
  options.folder = dir;
  // Each standard stream: a pipe to this process, or the file asked for.
  const std::string *files[3] = {&inputFile, &outputFile, &errorFile};
  for (int stream = 0; stream < 3; stream++) {
    options.stdio[stream] = files[stream]->empty() ? plat::SpawnStream::Pipe()
                                                   : plat::SpawnStream::File(CoreSlashes(*files[stream]));
  }
  if (m.viewer) {
    // It outlives the wizard: what it has to say goes to the console, and
    // a pipe that ends with the wizard would end it.
    options.stdio[0] = plat::SpawnStream::Null();
    options.stdio[1] = plat::SpawnStream::Inherit();
    options.stdio[2] = plat::SpawnStream::Inherit();
  }
  plat::SpawnedProgram started;
  int rc = plat::StartProgram(m.argv, options, &started);
  if (rc != 0 && started.pipeFailed) CoreProcessFail(kEngineErrFailed, std::string("pipe: ") + strerror(rc));
  if (rc != 0) CoreProcessFail(kEngineErrFailed, "Cannot start " + m.argv[0] + ": " + strerror(rc));
  for (int fd : started.pipe) CoreNonBlocking(fd);
  return std::make_shared<CoreProcess>(started.pid, started.pipe[1], started.pipe[2], started.pipe[0],
                                       m.chkdskExitCodes);
}

}  // namespace engine
