// What every custom action of rvInstUtil shares: results, the install log,
// session properties, texts, the owner window, outside libraries and
// programs, and the folders the actions work in.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer/session.h"

namespace plat {
struct DynLib;
}

// Installer results.
inline constexpr unsigned kInstOk = 0;
inline constexpr unsigned kInstUserExit = 1602;
inline constexpr unsigned kInstFailure = 1603;
inline constexpr unsigned kInstNotCalled = 1626;
// A started program that failed (non-zero exit or killed by a signal).
inline constexpr unsigned kInstProcessAborted = 1067;

inline constexpr const char *kInstBuild = "Release.4.0.0build-4460";
inline constexpr const char *kInstProductKey = "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow";
inline constexpr const char *kInstProductTitle = "Ravlen Benlow";

// An exported action: Windows Installer's calling form, C names.
#define RV_ACTION(name) extern "C" __attribute__((visibility("default"))) unsigned name(uint32_t session)

// Install log.
void InstLog_Begin(const char *component);
void InstLog_End();
void InstLog_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void InstLog_VPrintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// Brackets an action with the log on every way out.
class InstLogScope {
 public:
  InstLogScope() { InstLog_Begin("RVInstUtil"); }
  ~InstLogScope() { InstLog_End(); }
  InstLogScope(const InstLogScope &) = delete;
  InstLogScope &operator=(const InstLogScope &) = delete;
};

// Properties. Values come whole, however long.
std::string Util_GetProperty(uint32_t session, const char *name);
int Util_SetProperty(uint32_t session, const char *name, const std::string &value);
int Util_GetIntProperty(uint32_t session, const char *name);
bool Util_IsSilent(uint32_t session);
// The next delim-separated field of text from *pos; *pos moves behind it.
std::string Util_NextToken(std::string_view text, char delim, size_t *pos);
// The installation folder, INSTALLDIR or else the recorded InstallPath, as
// Inst_InstallFolder gives it: "" when none is known or it is not valid.
std::string Util_GetInstallPath(uint32_t session);
plat::MsiWindow Util_GetInstallerWindow(uint32_t session);

// Texts of the string table (1033 English, 1041 Japanese by the locale).
const char *Inst_Text(int id);
// Formats the table's text id with the arguments and shows it, owned by the
// installer's window, under the caption captionId.
int Util_MessageBox(uint32_t session, int textId, int captionId, uint32_t style, ...);

// Outside libraries: loaded by full path, only when the file and every
// folder above it belong to root and nobody else may write them.
plat::DynLib *Util_LoadLibrary(const std::string &path);
int Util_FreeLibrary(plat::DynLib *lib);
// Starts program (a full path in installPath or the system folder) with
// the arguments, each one passed whole as it stands, and waits. 0 when it
// ran and exited 0; 1626 when it is missing; kInstProcessAborted when it
// failed; 87 when installPath is not valid (Inst_CheckInstallFolder); else
// the Win32 error of the start.
unsigned Util_LaunchAndWait(const std::string &program, const std::vector<std::string> &arguments,
                            const std::string &installPath);
bool Util_DoesFileExist(const std::string &path);

// %NAME% forms replaced from the environment; unknown ones stay.
std::string Util_ExpandEnvironment(std::string_view text);

// Why folder cannot be the installation folder ("" when it can): empty,
// not a full path, or not in plain form (an empty, "." or ".." component).
std::string Inst_CheckInstallFolder(std::string_view folder);
// The folder as every action joins names to it, with its trailing '/';
// "" when it cannot be the installation folder, *why then saying why.
std::string Inst_InstallFolder(std::string_view folder, std::string *why);

// Folders. The temporary folder ends with '/'. The system folder is a
// setting (RVX_SYSTEM_DIR). The run-time folder (RVX_INST_RUNDIR, else
// /run/rvinstutil) is root's alone and emptied at boot; it holds the reboot
// marker and what is to be deleted at restart.
std::string Inst_TempFolder();
bool Inst_SystemFolder(std::string *out);
bool Inst_RunFolder(std::string *out);
// a + '/' + b, without doubling a trailing '/'.
std::string Inst_Join(std::string_view a, std::string_view b);
// Files a user may name are written with that user's file-system identity.
class InstFsIdentity {
 public:
  InstFsIdentity(uid_t uid, gid_t gid);
  ~InstFsIdentity();
  InstFsIdentity(const InstFsIdentity &) = delete;
  InstFsIdentity &operator=(const InstFsIdentity &) = delete;

 private:
  uid_t oldUid_;
  gid_t oldGid_;
};

// Registry helpers on the platform store. HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE "SOFTWARE\Classes"; HKEY_USERS and HKEY_CURRENT_CONFIG
// have no store here and fail.
enum class InstRoot { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };
const char *Util_RootKeyName(InstRoot root);
int Util_SetValue(InstRoot root, const std::string &key, const std::string &name, uint32_t type,
                  const std::string &data);
int Util_QueryValue(InstRoot root, const std::string &key, const std::string &name, uint32_t *type,
                    std::string *data);
// Only a 4-byte REG_DWORD counts.
int Util_GetDwordValue(InstRoot root, const std::string &key, const std::string &name, uint32_t *value);
int Util_CreateKey(InstRoot root, const std::string &key);
// 1 when the key is gone (or never was); 0 after a bounded number of failed
// passes.
int DeleteKey(InstRoot root, const std::string &key);
int DeleteValue(InstRoot root, const std::string &key, const std::string &name);
int Util_DoesKeyExist(InstRoot root, const std::string &key);
int Util_IsKeyEmpty(InstRoot root, const std::string &key);
std::string Util_ProductKeyPath(const std::string &name);
std::string Util_PrivateKeyPath(const std::string &name);
// "HKEY_CURRENT_USER\Control Panel\DeskTop\LowLevelHooksTimeout" into root,
// key and value name; false for an unknown root or a path without key or name.
bool InstReg_SplitValuePath(std::string_view path, InstRoot *root, std::string *key, std::string *name);

// Outside-library entries: the address, or nullptr after logging
// "Failed to find address for <entry>".
void *Util_FindEntry(plat::DynLib *lib, const char *entry);
// tessel.dll's access entries, loaded from the installation folder.
bool Perm_SecureRegEntries(uint32_t session, const std::string &keyPath);
bool Perm_LimitFileAccess(uint32_t session, const std::string &path, bool isFolder);

// Files. Paths are POSIX paths; the removal lists hold them as the
// installation made them, and are never expanded.
int Util_CopyFile(const std::string &from, const std::string &to);
int Util_DeleteFile(const std::string &path);
int Util_ReplaceAll(std::string *text, std::string_view token, std::string_view replacement);
// Line-wise editing of a regular file (never a link): the new text goes
// to a temporary file beside it, which replaces it keeping mode and owner.
int Util_ReplaceInFile(const std::string &file, const std::string &token, const std::string &replacement);
int Util_SearchFile(const std::string &file, const std::string &text);
int Util_RemoveLinesFromFile(const std::string &file, const std::string &text);
// Removes a folder with everything inside, never following a link or
// entering another file system; refuses names that are not a plain
// absolute path of an ordinary folder (see Inst_CheckRemovable).
int Util_RemoveTree(const std::string &folder);
// Why path may not be removed ("" when it may): empty, relative, not in
// plain form, "/", a home folder or a system folder.
std::string Inst_CheckRemovable(const std::string &path);
void DeleteMarkedFiles();
void DeletePaths(const std::string &keyName);

// The editing itself, on text: a line ends after '\n' or '\r'; mode
// replace rewrites each line, remove drops lines holding token, search
// stops at the first one. True when something changed (or was found).
enum class InstEditMode { Replace, Remove, Search };
bool InstEdit_Text(std::string_view text, InstEditMode mode, std::string_view token, std::string_view replacement,
                   std::string *out);

// A folder below base, reached without following links ("" names base);
// an O_PATH descriptor or -1 with the last error.
int InstFile_OpenBeneath(const std::string &base, const std::string &relative);
// Reads a regular file named name in dir (no link followed).
bool InstFile_Read(int dir, const std::string &name, std::string *data, struct stat *st);
// Replaces name in dir with data through a temporary file, fsync and
// rename; the new file gets keep's mode and owner when given.
bool InstFile_Replace(int dir, const std::string &name, const std::string &data, const struct stat *keep);
// The reboot marker: created new, never through a link.
bool Inst_CreateMarker(const std::string &path);
// Files deleted at the next restart are listed in the run-time folder.
bool Inst_MarkDeleteAtRestart(const std::string &path);

// Requirement checks and their seams (tests replace what the machine
// would answer; nullptr puts the machine back).
struct InstVmProbe {
  uint32_t eax = 0, ebx = 0, ecx = 0;
};
// The hypervisor probe. It runs only when the settings RVX_VMPROBE_MAGIC
// and RVX_VMPROBE_PORT are both given, and then in a child process: the
// instruction faults outside a virtual machine, and a child that dies
// answers 0,0,0 like one that was never asked.
void Util_GetVMVersion(uint32_t *eax, uint32_t *ebx, uint32_t *ecx);
bool FindLegacyInstall(const char *product);
using InstProbeInstruction = InstVmProbe (*)(uint32_t magic, uint16_t port);
void Inst_SetProbeInstructionForTest(InstProbeInstruction fn);
void Inst_SetCpuFeatureSourceForTest(uint32_t (*fn)());
void Inst_SetMemorySourceForTest(uint64_t (*fn)());
void Inst_SetFsTypeSourceForTest(long (*fn)(const char *path));

// Unpacks the script runtime through rvunzip.dll from the folder in
// CustomActionData: 0, 1602 (cancelled) or 1603.
unsigned ExtractPerlArchive(uint32_t session, const std::string &destination, const std::string &archive,
                            const std::string &progress);
