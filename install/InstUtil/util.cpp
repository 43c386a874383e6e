// Property access, the owner window, message boxes, outside libraries and
// programs, and the folders the actions use.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/dynlib.h"
#include "os/error.h"
#include "os/registry.h"
#include "os/spawn.h"

namespace {

// Everything the session shows of a secret is this.
constexpr const char *kInstMasked = "****";

const char *UtilShown(uint32_t session, const char *name, const std::string &value) {
  return plat::MsiIsSecretProperty(session, name) ? kInstMasked : value.c_str();
}

bool UtilTrustedStat(const struct stat &st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // A shared folder with the sticky bit (like /tmp) lets nobody else rename
  // or remove what root put there.
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Opens path for loading when it and every folder above it are root's and
// closed to others; walks without following links, so what was checked is
// what gets loaded.
int UtilOpenTrusted(const std::string &path) {
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    plat::SetLastError(plat::kErrInvalidName);
    return -1;
  }
  int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return plat::SetLastErrorFromErrno(), -1;
  size_t pos = 1;
  while (true) {
    struct stat st;
    if (fstat(dir, &st) != 0 || !UtilTrustedStat(st)) {
      close(dir);
      plat::SetLastError(plat::kErrAccessDenied);
      return -1;
    }
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") {
      close(dir);
      plat::SetLastError(plat::kErrInvalidName);
      return -1;
    }
    if (slash == std::string::npos) {
      int fd = openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) plat::SetLastErrorFromErrno();
      close(dir);
      if (fd < 0) return -1;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
          (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        plat::SetLastError(plat::kErrAccessDenied);
        return -1;
      }
      return fd;
    }
    int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) plat::SetLastErrorFromErrno();
    close(dir);
    if (next < 0) return -1;
    dir = next;
    pos = slash + 1;
  }
}

// Programs are started only from the folders the product owns.
bool UtilLaunchAllowed(const std::string &program, const std::string &installPath) {
  if (program.empty() || program[0] != '/' || program.find("/../") != std::string::npos ||
      program.find("/./") != std::string::npos) {
    return false;
  }
  std::string folder = program.substr(0, program.rfind('/') + 1);
  std::string system;
  if (!installPath.empty() && folder == Inst_Join(installPath, "")) return true;
  return Inst_SystemFolder(&system) && folder == Inst_Join(system, "");
}

}  // namespace

std::string Util_GetProperty(uint32_t session, const char *name) {
  std::string value;
  if (plat::MsiGetProperty(session, name, &value) != plat::kMsiOk) value.clear();
  InstLog_Printf("Getting Property %s = %s", name, UtilShown(session, name, value));
  return value;
}

int Util_SetProperty(uint32_t session, const char *name, const std::string &value) {
  InstLog_Printf("Setting property %s = %s", name, UtilShown(session, name, value));
  uint32_t rc = plat::MsiSetProperty(session, name, value);
  if (rc != plat::kMsiOk) {
    InstLog_Printf("Failed to set property: %u", rc);
    return 0;
  }
  return 1;
}

int Util_GetIntProperty(uint32_t session, const char *name) {
  std::string v = Util_GetProperty(session, name);
  return v.empty() ? 0 : static_cast<int>(strtol(v.c_str(), nullptr, 10));
}

bool Util_IsSilent(uint32_t session) { return Util_GetIntProperty(session, "UILevel") == 2; }

std::string Util_NextToken(std::string_view text, char delim, size_t *pos) {
  if (*pos >= text.size()) {
    *pos = text.size();
    return "";
  }
  size_t end = text.find(delim, *pos);
  std::string field(text.substr(*pos, end == std::string_view::npos ? std::string_view::npos : end - *pos));
  *pos = end == std::string_view::npos ? text.size() : end + 1;
  return field;
}

std::string Util_GetInstallPath(uint32_t session) {
  const char *source = "INSTALLDIR";
  std::string given = Util_GetProperty(session, source);
  if (given.empty()) {
    source = "InstallPath";
    if (!plat::RegGetString(plat::RegRoot::LocalMachine, kInstProductKey, source, &given)) given.clear();
  }
  // A folder given but not valid is refused, never replaced by the record:
  // the actions would act on a folder other than the one named.
  std::string why;
  std::string path = Inst_InstallFolder(given, &why);
  if (!given.empty() && !why.empty()) InstLog_Printf("%s is not valid: %s", source, why.c_str());
  InstLog_Printf("Returning InstallPath=%s", path.c_str());
  return path;
}

plat::MsiWindow Util_GetInstallerWindow(uint32_t) {
  plat::MsiWindow w = plat::MsiFindWindow("MsiDialogCloseClass", kInstProductTitle);
  if (w == 0) w = plat::MsiFindWindow(nullptr, kInstProductTitle);
  if (w == 0) InstLog_Printf("Could not find installer window with title: \"%s\"", kInstProductTitle);
  return w;
}

int Util_MessageBox(uint32_t session, int textId, int captionId, uint32_t style, ...) {
  va_list args;
  va_start(args, style);
  char buf[4096];
  vsnprintf(buf, sizeof buf, Inst_Text(textId), args);
  va_end(args);
  return plat::MsiMessageBox(Util_GetInstallerWindow(session), buf, Inst_Text(captionId), style);
}

plat::DynLib *Util_LoadLibrary(const std::string &path) {
  // With the file and every folder above it writable by root alone, the
  // path checked is the path loaded. (Loading through /proc/self/fd would
  // let the loader take a library it already holds under the same name.)
  int fd = UtilOpenTrusted(path);
  plat::DynLib *lib = nullptr;
  if (fd >= 0) {
    close(fd);
    lib = plat::DynLibLoad(path.c_str());
  }
  if (lib == nullptr) {
    InstLog_Printf("Failed to load library %s: %u", path.c_str(), plat::GetLastError());
  } else {
    InstLog_Printf("Loaded library %s(%p)", path.c_str(), static_cast<void *>(lib));
  }
  return lib;
}

int Util_FreeLibrary(plat::DynLib *lib) {
  InstLog_Printf("Freeing library: %p", static_cast<void *>(lib));
  if (lib == nullptr) {
    InstLog_Printf("Cannot free NULL library");
    return 0;
  }
  plat::DynLibFree(lib);
  return 1;
}

std::string Util_ExpandEnvironment(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char *v = name.empty() ? nullptr : getenv(name.c_str());
    if (v != nullptr) {
      out += v;
      i = close + 1;
    } else {
      out.push_back('%');  // the closing '%' may open the next name
      i = open + 1;
      out.append(text.substr(i, close - i));
      i = close;
    }
  }
  out.append(text.substr(i < text.size() ? i : text.size()));
  return out;
}

unsigned Util_LaunchAndWait(const std::string &program, const std::vector<std::string> &arguments,
                            const std::string &installPath) {
  // Each argument reaches the program as it stands: nothing splits, expands
  // or joins them, so a quote or a blank in a folder's name cannot change
  // what the program is asked to do. The program's path is used as given.
  std::string shown;
  for (const std::string &a : arguments) shown += " " + a;
  InstLog_Printf("Attempting to launch %s%s", program.c_str(), shown.c_str());
  // Paths given to a program lie in the installation folder: without one a
  // bare name is looked for wherever the program runs, a relative one means
  // nothing to it, and one starting with '-' reads as an option.
  if (std::string why = Inst_CheckInstallFolder(installPath); !why.empty()) {
    InstLog_Printf("Refusing to launch %s: %s", program.c_str(), why.c_str());
    InstLog_Printf("CreateProcess returned %u", static_cast<unsigned>(plat::kErrInvalidParameter));
    return plat::kErrInvalidParameter;
  }
  if (!UtilLaunchAllowed(program, installPath)) {
    InstLog_Printf("Refusing to launch %s: not in the installation or system folder", program.c_str());
    InstLog_Printf("CreateProcess returned %u", static_cast<unsigned>(plat::kErrAccessDenied));
    return plat::kErrAccessDenied;
  }
  struct stat st;
  if (stat(program.c_str(), &st) != 0) {
    InstLog_Printf("File \"%s\" doesn't exist", program.c_str());
    return kInstNotCalled;
  }
  std::vector<std::string> argv = arguments;
  argv.insert(argv.begin(), program);
  plat::SpawnOptions options;
  options.searchPath = false;  // the path as given, never one found on PATH
  plat::ProgramRun run;
  int err = plat::RunProgram(argv, options, &run);
  unsigned result = 0;
  if (err != 0) {
    result = plat::ErrnoToWin(err);
  } else {
    const int status = run.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      InstLog_Printf("%s exited with code %d", program.c_str(), WEXITSTATUS(status));
      result = kInstProcessAborted;
    } else if (WIFSIGNALED(status)) {
      InstLog_Printf("%s ended by signal %d", program.c_str(), WTERMSIG(status));
      result = kInstProcessAborted;
    }
  }
  InstLog_Printf("CreateProcess returned %u", result);
  return result;
}

bool Util_DoesFileExist(const std::string &path) {
  struct stat st;
  if (!path.empty() && lstat(path.c_str(), &st) == 0) {
    InstLog_Printf("Found %s: %s", S_ISDIR(st.st_mode) ? "directory" : "file", path.c_str());
    return true;
  }
  InstLog_Printf("Did not find file/directory: %s", path.c_str());
  return false;
}

std::string Inst_CheckInstallFolder(std::string_view folder) {
  if (folder.empty()) return "no installation folder is known";
  const std::string shown = "the installation folder \"" + std::string(folder) + "\"";
  if (folder[0] != '/') return shown + " is not a full path";
  // Only the plain form is recorded for uninstallation as the folder the
  // installation used: another spelling of it would not be what is removed.
  if (folder.find("//") != std::string_view::npos) return shown + " has an empty component";
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t end = folder.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = folder.size();
    std::string_view part = folder.substr(pos, end - pos);
    if (part == "..") return shown + " has a \"..\" component";
    if (part == ".") return shown + " has a \".\" component";
    pos = end + 1;
  }
  return "";
}

std::string Inst_InstallFolder(std::string_view folder, std::string *why) {
  *why = Inst_CheckInstallFolder(folder);
  return why->empty() ? Inst_Join(folder, "") : "";
}

std::string Inst_TempFolder() {
  const char *t = getenv("TMPDIR");
  std::string dir = (t != nullptr && t[0] == '/') ? t : "/tmp";
  return Inst_Join(dir, "");
}

bool Inst_SystemFolder(std::string *out) {
  const char *v = getenv("RVX_SYSTEM_DIR");
  *out = (v != nullptr && v[0] == '/') ? v : "/var/lib/ravlen/windows/system32";
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  return true;
}

bool Inst_RunFolder(std::string *out) {
  const char *v = getenv("RVX_INST_RUNDIR");
  *out = (v != nullptr && v[0] == '/') ? v : "/run/rvinstutil";
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  if (mkdir(out->c_str(), 0700) != 0 && errno != EEXIST) {
    plat::SetLastErrorFromErrno();
    return false;
  }
  struct stat st;
  if (lstat(out->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    plat::SetLastError(plat::kErrAccessDenied);
    return false;
  }
  return true;
}

std::string Inst_Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

InstFsIdentity::InstFsIdentity(uid_t uid, gid_t gid)
    : oldUid_(static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)))),
      oldGid_(static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)))) {
  // Per thread on Linux: the file system sees uid/gid, nothing else changes.
  setfsgid(gid);
  setfsuid(uid);
}

InstFsIdentity::~InstFsIdentity() {
  setfsuid(oldUid_);
  setfsgid(oldGid_);
}
