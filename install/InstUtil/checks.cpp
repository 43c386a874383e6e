// Requirement checks: processor, memory, pending reboot, older
// installations, virtual machines, the installation folder and ports.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/error.h"
#include "os/msgbox.h"
#include "os/registry.h"

namespace {

// Passed in the message-box style together with the plat flags by RVCheckVM and RVCheckINSTALLDIR.
constexpr uint32_t kInstSystemModal = 0x1000;
// RVCheckRequirements lets the machine through at once only when total memory is strictly above
// this byte count; otherwise the user is asked whether to go on.
constexpr uint64_t kInstMemoryNeeded = 97279999;

// Runs an I/O-port read with the magic in eax, its complement in ebx, 10 in ecx and the port in
// edx, and returns the registers as the instruction left them. In an ordinary process the
// instruction traps, which is why Util_GetVMVersion calls this only in a forked child. On other
// processors p is returned untouched.
InstVmProbe ChecksInstruction(uint32_t magic, uint16_t port) {
  InstVmProbe p;
#if defined(__x86_64__) || defined(__i386__)
  uint32_t a = magic, b = ~magic, c = 10, d = port;
  // The "+" constraints mark all four registers as read and written, so the compiler takes their
  // values after the instruction rather than assuming they kept their inputs.
  asm volatile("inl %%dx, %%eax" : "+a"(a), "+b"(b), "+c"(c), "+d"(d));
  p.eax = a;
  p.ebx = b;
  p.ecx = c;
#else
  (void)magic;
  (void)port;
#endif
  return p;
}

// Returns EDX of CPUID leaf 1, whose bit 15 is the conditional-move flag that RVCheckRequirements
// tests; a missing leaf gives 0, which reads as no support.
uint32_t ChecksCpuFlags() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
  return d;
#else
  return 1u << 15;  // conditional moves are part of every other processor this builds for
#endif
}

// Total RAM in bytes: totalram counts units of mem_unit bytes, and the product is taken in 64
// bits. A failed sysinfo gives 0, which is below the threshold.
uint64_t ChecksMemory() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

// Filesystem magic of the filesystem holding path; 0 when statfs fails, which ChecksIsNetworkFs
// treats as local.
long ChecksFsType(const char *path) {
  struct statfs sf;
  return statfs(path, &sf) == 0 ? static_cast<long>(sf.f_type) : 0;
}

// Each probe is called through one of these pointers, loaded at the point of use, so the test
// setters below can swap a source between checks; a null passed to a setter restores the real
// probe.
std::atomic<InstProbeInstruction> gInstruction{ChecksInstruction};
std::atomic<uint32_t (*)()> gCpuFlags{ChecksCpuFlags};
std::atomic<uint64_t (*)()> gMemory{ChecksMemory};
std::atomic<long (*)(const char *)> gFsType{ChecksFsType};

// Base 0 lets strtoull take decimal, 0x hex or leading-0 octal, so "0x10" and "16" give the same
// value. An unset or empty variable, trailing text, overflow or a value above max returns false
// and leaves out unchanged.
bool ChecksSetting(const char *name, uint64_t max, uint64_t *out) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(v, &end, 0);
  if (errno != 0 || *end != '\0' || n > max) return false;
  *out = n;
  return true;
}

bool ChecksIsNetworkFs(long type) {
  // Only the low 32 bits are compared, so a magic that came back sign-extended into a 64-bit long
  // still matches the case labels.
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969:       // NFS
    case 0x517B:       // SMB
    case 0xFF534D42:   // CIFS
    case 0xFE534D42:   // SMB2
      return true;
    default:
      return false;
  }
}

}  // namespace

void Inst_SetProbeInstructionForTest(InstProbeInstruction fn) { gInstruction = fn ? fn : ChecksInstruction; }
void Inst_SetCpuFeatureSourceForTest(uint32_t (*fn)()) { gCpuFlags = fn ? fn : ChecksCpuFlags; }
void Inst_SetMemorySourceForTest(uint64_t (*fn)()) { gMemory = fn ? fn : ChecksMemory; }
void Inst_SetFsTypeSourceForTest(long (*fn)(const char *)) { gFsType = fn ? fn : ChecksFsType; }

// The probe runs only when RVX_VMPROBE_MAGIC (up to 32 bits) and RVX_VMPROBE_PORT (up to 16 bits)
// both hold valid numbers; otherwise all three outputs stay 0.
void Util_GetVMVersion(uint32_t *eax, uint32_t *ebx, uint32_t *ecx) {
  *eax = *ebx = *ecx = 0;
  uint64_t magic = 0, port = 0;
  if (!ChecksSetting("RVX_VMPROBE_MAGIC", 0xFFFFFFFFu, &magic) || !ChecksSetting("RVX_VMPROBE_PORT", 0xFFFF, &port)) {
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Loaded once before fork, so the child runs the function chosen at this moment.
  InstProbeInstruction instruction = gInstruction;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    InstVmProbe p = instruction(static_cast<uint32_t>(magic), static_cast<uint16_t>(port));
    uint32_t out[3] = {p.eax, p.ebx, p.ecx};
    ssize_t w = write(fds[1], out, sizeof out);
    _exit(w == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  // The parent closes its write end so that, if the child dies without writing, read returns 0 at
  // end of file instead of blocking.
  close(fds[1]);
  uint32_t in[3] = {0, 0, 0};
  size_t got = 0;
  // Short reads are added up until all 12 bytes arrive; EINTR retries, while end of file or an
  // error stops. A failed fork skips the read entirely.
  while (pid > 0 && got < sizeof in) {
    ssize_t n = read(fds[0], reinterpret_cast<char *>(in) + got, sizeof in - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Results count only with all 12 bytes and a normal exit with status 0; a child killed by the
  // trap fails WIFEXITED, so the outputs stay 0.
  if (pid > 0 && got == sizeof in && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    *eax = in[0];
    *ebx = in[1];
    *ecx = in[2];
  }
}

bool FindLegacyInstall(const char *product) {
  std::string key = std::string("SOFTWARE\\Ravlen, Inc.\\") + product;
  uint32_t type = 0;
  std::string folder;
  if (!Util_QueryValue(InstRoot::LocalMachine, key, "InstallPath", &type, &folder) || folder.empty()) return false;
  while (!folder.empty() && folder.back() == '\0') folder.pop_back();
  std::string exe = Inst_Join(folder, "ravlen.exe");
  struct stat st;
  // Only a regular file named ravlen.exe confirms the installation; a missing value or any other
  // kind of file gives false.
  if (stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  InstLog_Printf("Found existing installation of %s at %s", product, folder.c_str());
  return true;
}

RV_ACTION(RVCheckRequirements) {
  InstLogScope log;
  InstLog_Printf("Checking requirements.");
  if (Util_IsSilent(session)) {
    InstLog_Printf("Silent mode.  Exiting requirements check");
    return kInstOk;
  }
  InstLog_Printf("Checking processor capabilities.");
  uint32_t flags = gCpuFlags.load()();
  InstLog_Printf("Feature Flags = 0x%x", flags);
  // A missing flag ends the installation before any other check runs.
  if ((flags & (1u << 15)) == 0) {
    InstLog_Printf("CMOV is not present");
    Util_MessageBox(session, 21, 10, plat::kMsgBoxOk);
    return kInstUserExit;
  }
  InstLog_Printf("CMOV is present");
  std::string run;
  // The marker looked for here is the one RVUninstallCleanup creates in the run folder. Failing to
  // find the run folder only logs and skips this check.
  if (!Inst_RunFolder(&run)) {
    InstLog_Printf("Failed to get temp path");
  } else if (std::string marker = run + "/needreboot.txt"; Util_DoesFileExist(marker)) {
    InstLog_Printf("Need reboot file detected. Aborting");
    Util_MessageBox(session, 15, 10, plat::kMsgBoxOk, marker.c_str());
    return kInstUserExit;
  }
  uint64_t memory = gMemory.load()();
  // At or below the threshold the user is warned, with the memory in KiB as an argument; only a No
  // answer stops.
  if (memory > kInstMemoryNeeded) return kInstOk;
  int reply = Util_MessageBox(session, 16, 10, plat::kMsgBoxYesNo | plat::kMsgBoxIconWarning, 95000,
                              static_cast<int>(memory / 1024));
  if (reply == plat::kMsgBoxAnswerNo) {
    InstLog_Printf("Aborting at user request (insufficient memory).");
    return kInstUserExit;
  }
  InstLog_Printf("Continuing at user request (insufficient memory).");
  return kInstOk;
}

RV_ACTION(RVLegacyAppSearch) {
  InstLogScope log;
  InstLog_Printf("Checking for legacy applications.");
  uint32_t noForce = 0;
  // Only the presence of NoForceUninst counts: any stored value, even 0, turns the run into a
  // repair and skips the legacy search.
  if (Util_GetDwordValue(InstRoot::LocalMachine, kInstProductKey, "NoForceUninst", &noForce)) {
    InstLog_Printf("Found NoForceUninst.  Overwriting old installation.");
    Util_SetProperty(session, "REPAIR", "1");
    return kInstOk;
  }
  struct Legacy {
    const char *product;
    const char *line;
    int text;
  } legacy[] = {
      {"Ravlen for Windows NT", "Detected Ravlen 2.0 on this machine.  Cancelling installation.", 17},
      {"Ravlen Hux Server", "Detected Ravlen Hux Server on this machine.  Cancelling installation.", 18},
      {"Ravlen Benlow", "Detected Ravlen Benlow on this machine.  Cancelling installation.", 17},
  };
  // Products are tried in table order; the first one found stops the installation with its own
  // message.
  for (const Legacy &l : legacy) {
    if (!FindLegacyInstall(l.product)) continue;
    InstLog_Printf("%s", l.line);
    Util_MessageBox(session, l.text, 10, plat::kMsgBoxOk | plat::kMsgBoxIconWarning);
    return kInstUserExit;
  }
  return kInstOk;
}

RV_ACTION(RVCheckVM) {
  InstLogScope log;
  InstLog_Printf("Checking for VM.");
  uint32_t eax, ebx, ecx;
  Util_GetVMVersion(&eax, &ebx, &ecx);
  // Only an eax of 6 counts as inside a VM; when the probe did not run, eax is 0 and the check
  // passes.
  if (eax != 6) {
    InstLog_Printf("Not inside a VM.");
    return kInstOk;
  }
  InstLog_Printf("Inside a VM.");
  uint32_t allowed = 0;
  // Only the presence of InstallInVM counts, whatever its value.
  if (Util_GetDwordValue(InstRoot::LocalMachine, "SOFTWARE\\Ravlen, Inc.\\Misc", "InstallInVM", &allowed)) {
    InstLog_Printf("Installing in VM at user's request.");
    return kInstOk;
  }
  Util_MessageBox(session, 12, 10, kInstSystemModal | plat::kMsgBoxIconWarning | plat::kMsgBoxOk);
  return kInstUserExit;
}

// The type goes to a property and the log: the action's result is read by
// the installer as success or failure, and must stay an installer code.
RV_ACTION(RVGetVMType) {
  InstLogScope log;
  uint32_t eax, ebx, ecx;
  // ecx is 0 when the probe did not run or failed, so RVVMTYPE is then "0".
  Util_GetVMVersion(&eax, &ebx, &ecx);
  InstLog_Printf("VM type: %u", ecx);
  Util_SetProperty(session, "RVVMTYPE", std::to_string(ecx));
  return kInstOk;
}

RV_ACTION(RVCheckINSTALLDIR) {
  InstLogScope log;
  InstLog_Printf("Checking INSTALLDIR");
  std::string dir = Util_GetProperty(session, "INSTALLDIR");
  if (dir.empty()) return kInstNotCalled;
  // A name that is not a full path in plain form does not say for sure
  // where the product would go; the string table has no text for it, the
  // log does.
  if (std::string why = Inst_CheckInstallFolder(dir); !why.empty()) {
    InstLog_Printf("INSTALLDIR is not valid: %s", why.c_str());
    Util_SetProperty(session, "BadINSTALLDIR", "1");
    return kInstOk;
  }
  // The folder may not exist yet: its nearest existing parent tells where
  // it would live.
  std::string probe = dir;
  struct stat st;
  // Walks up one component at a time until stat succeeds, stepping over a trailing slash. Example:
  // "/a/b/c/" becomes "/a/b", then "/a", then "/", where the loop stops.
  while (probe.size() > 1 && stat(probe.c_str(), &st) != 0) {
    size_t slash = probe.find_last_of('/', probe.back() == '/' ? probe.size() - 2 : std::string::npos);
    probe = slash == std::string::npos || slash == 0 ? "/" : probe.substr(0, slash);
  }
  // Each rejection sets BadINSTALLDIR to 1 but returns kInstOk, so the property carries the
  // verdict; the filesystem is tested before the length.
  if (ChecksIsNetworkFs(gFsType.load()(probe.c_str()))) {
    Util_SetProperty(session, "BadINSTALLDIR", "1");
    Util_MessageBox(session, 8, 10, kInstSystemModal | plat::kMsgBoxIconWarning | plat::kMsgBoxOk);
    return kInstOk;
  }
  // Paths of 256 bytes or more are rejected, and the length goes into the message.
  if (dir.size() >= 256) {
    Util_MessageBox(session, 9, 10, kInstSystemModal | plat::kMsgBoxIconWarning | plat::kMsgBoxOk,
                    static_cast<int>(dir.size()));
    Util_SetProperty(session, "BadINSTALLDIR", "1");
    return kInstOk;
  }
  Util_SetProperty(session, "BadINSTALLDIR", "0");
  return kInstOk;
}

RV_ACTION(RVCleanIS55InstallInfo) {
  InstLogScope log;
  InstLog_Printf("Checking for IS 5.5 installation information");
  std::string folder = Util_GetInstallPath(session);
  // Without a folder the pattern would match in the current one.
  if (std::string why = Inst_CheckInstallFolder(folder); !why.empty()) {
    InstLog_Printf("Nothing is deleted: %s", why.c_str());
    return kInstNotCalled;
  }
  std::string programs = folder + "Programs";
  // Names are collected first and deleted after closedir, so the listing is not changed while
  // readdir walks it; the ".isu" test ignores case and needs at least one character before the
  // extension.
  if (DIR *d = opendir(programs.c_str())) {
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".isu") == 0) names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) Util_DeleteFile(programs + "/" + n);
  }
  const char *key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ravlen Benlow";
  if (plat::RegKeyExists(plat::RegRoot::LocalMachine, key)) {
    InstLog_Printf("Removing legacy uninstall key from HKLM\\%s", key);
    if (!DeleteKey(InstRoot::LocalMachine, key)) InstLog_Printf("Failed to remove legacy uninstall key.");
  }
  return kInstOk;
}

RV_ACTION(RVCheckParPort) {
  InstLogScope log;
  InstLog_Printf("Checking for parallel port");
  // PARPORT_EXISTS becomes "1" or "0", and the action succeeds either way.
  bool found = plat::RegKeyExists(plat::RegRoot::LocalMachine, "HARDWARE\\DEVICEMAP\\PARALLEL PORTS");
  InstLog_Printf(found ? "Found Parallel Port key" : "Did not find Parallel Port key");
  Util_SetProperty(session, "PARPORT_EXISTS", found ? "1" : "0");
  return kInstOk;
}
