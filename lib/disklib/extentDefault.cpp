// The extent interface's shared routines: completion of pieces, transfer
// records, information records and extent file names. Nothing here reaches
// the link; the pass-through RWv and the link's tokens live with the link.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "lib/disklib/extent.h"
#include "lib/file/file.h"
#include "lib/log/log.h"
#include "lib/public/safeAlloc.h"
#include "os/file.h"

namespace {

constexpr char kFile[] = "lib/disklib/extentDefault";

bool ExtentIsSep(char c) { return c == '/' || c == '\\'; }

// "C:\..." or "C:/...": absolute on the system that wrote it.
bool ExtentHasDriveLetter(const std::string &name) {
  return name.size() >= 3 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
         ExtentIsSep(name[2]);
}

bool ExtentHasDotDot(const std::string &name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !ExtentIsSep(name[end])) end++;
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The path with its symbolic links resolved, or empty when it can't be.
std::string ExtentRealPath(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  std::string result = real != nullptr ? real : "";
  free(real);
  return result;
}

bool ExtentIsInside(const std::string &real, const std::string &folder) {
  if (folder == "/") return !real.empty() && real[0] == '/';
  return real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
         real[folder.size()] == '/';
}

// Whether full, with its symbolic links followed, stays inside the real
// folder: a link beside the descriptor (a disk unpacked from an archive can
// carry one) must not lead a write elsewhere. A file not made yet is judged
// by its real folder, and a link that leads nowhere is refused, as creating
// through it would make a file wherever it points.
bool ExtentStaysInFolder(const std::string &full, const char *folder) {
  std::string realFolder = ExtentRealPath(folder);
  if (realFolder.empty()) return true;  // no folder: the open fails on its own
  std::string real = ExtentRealPath(full);
  if (!real.empty()) return ExtentIsInside(real, realFolder);
  plat::FsFacts facts;
  if (plat::FsFactsOf(full.c_str(), false, &facts)) return false;  // a dangling link
  size_t slash = full.find_last_of('/');
  std::string parent =
      ExtentRealPath(slash == std::string::npos ? std::string(".") : full.substr(0, slash + 1));
  return parent.empty() || parent == realFolder || ExtentIsInside(parent, realFolder);
}

}  // namespace

void DiskLib_Progress(CompletionToken *token, uint64_t amount, DiskLibError error) {
  if (DiskLib_IsFailure(error)) token->status = error;
  RVX_ASSERT_BUG(kFile, amount <= token->remaining, 0);
  token->remaining -= amount;
  if (token->remaining != 0) return;
  // The completion may release whatever holds an embedded token: read
  // everything first.
  DiskLibCompletion completion = token->completion;
  void *data = token->data;
  DiskLibError status = token->status;
  bool freeToken = token->freeOnDone != 0;
  if (completion != nullptr) completion(data, status);
  if (freeToken) free(token);
}

ExtentIORecord *DiskLinkNewSyncToken(CompletionToken *token, uint64_t bytes) {
  auto *record = Util_SafeCalloc<ExtentIORecord>();
  record->bytes = bytes;
  record->token = token;
  return record;
}

void DiskLinkFreeSyncToken(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *record = static_cast<ExtentIORecord *>(clientData);
  DiskLibError error = DiskLib_MapAIOError(result);
  if (DiskLib_IsSuccess(error) && bytes != record->bytes) {
    // A short transfer left part of the request undone.
    error = DiskLib_MakeError(DISKLIB_IOMGR, AIOMGR_KIND_EOF);
  }
  CompletionToken *token = record->token;
  uint64_t amount = record->bytes;
  free(record);
  DiskLib_Progress(token, amount, error);
}

ExtentInfo *ExtentInt_NewInfo() { return Util_SafeCalloc<ExtentInfo>(); }

void ExtentInt_FreeInfo(ExtentInfo *info) {
  if (info == nullptr) return;
  free(info->fileName);
  free(info->extraText1);
  free(info->extraText2);
  free(info);
}

ExtentLegacyInfo *ExtentInt_NewLegacyInfo() { return Util_SafeCalloc<ExtentLegacyInfo>(); }

void ExtentInt_FreeLegacyInfo(ExtentLegacyInfo *info) {
  if (info == nullptr) return;
  free(info->parentFileName);
  free(info);
}

DiskLibError ExtentInt_ResolveFileName(const char *name, const char *folder,
                                       DiskLibOpenFlags flags, char **path) {
  if (name == nullptr || name[0] == '\0') return DISKLIB_INVAL;
  // Names may have been written on a system with the other separator.
  std::string relative(name);
  for (char &c : relative) {
    if (c == '\\') c = '/';
  }
  bool absolute = relative[0] == '/' || ExtentHasDriveLetter(relative);
  bool device = File_IsDevicePath(name);
  bool anywhere = (flags & DISKLIB_OPEN_ANY_EXTENT_PATH) != 0;
  if (!anywhere && (absolute || device || ExtentHasDotDot(relative))) return DISKLIB_PERMISSIONS;
  std::string full;
  if (device) {
    full = name;  // "\\.\PhysicalDrive<n>" keeps its own form
  } else if (absolute || folder == nullptr || folder[0] == '\0') {
    full = relative;
  } else {
    full = folder;
    if (!ExtentIsSep(full.back())) full += '/';
    full += relative;
  }
  if (!anywhere && File_IsDevicePath(full.c_str())) return DISKLIB_PERMISSIONS;
  if (!anywhere && !device &&
      !ExtentStaysInFolder(full, folder != nullptr && folder[0] != '\0' ? folder : ".")) {
    Log_Info("DISKLIB-LINK  : extent \"%s\" leads out of the disk's folder through a symbolic "
             "link.\n",
             name);
    return DISKLIB_PERMISSIONS;
  }
  *path = strdup(full.c_str());
  if (*path == nullptr) RVX_PANIC_MEM(kFile);
  return DISKLIB_SUCCESS;
}

bool ExtentInt_IsDescribableName(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  size_t len = strlen(name);
  return len <= kExtentMaxNameLength && strpbrk(name, "\"\r\n") == nullptr;
}

char *ExtentInt_NameForDescriptor(const char *fileName, const char *folder) {
  char *dir = nullptr;
  char *base = nullptr;
  File_GetPathName(fileName, &dir, &base);
  bool beside = dir != nullptr && folder != nullptr && strcmp(dir, folder) == 0;
  char *result = strdup(beside && base != nullptr ? base : fileName);
  free(dir);
  free(base);
  if (result == nullptr) RVX_PANIC_MEM(kFile);
  return result;
}

AIOMgrResult ExtentInt_OpenFile(const char *path, DiskLibOpenFlags flags, const char *logPrefix,
                                AIOMgrHandle **handle, const char **managerUsed) {
  FileIOOpenFlags fileFlags = FILEIO_FLAG_READ;
  if ((flags & DISKLIB_OPEN_READ_ONLY) == 0) fileFlags |= FILEIO_FLAG_WRITE;
  if (flags & DISKLIB_OPEN_WRITE_THROUGH) fileFlags |= FILEIO_FLAG_WRITE_THROUGH;
  if ((flags & DISKLIB_OPEN_LOCK) && gDiskLibOptions.useFileLocking) fileFlags |= FILEIO_FLAG_LOCK;
  const char *buffered = gDiskLibOptions.bufferedIOManager;
  const char *manager =
      (flags & DISKLIB_OPEN_BUFFERED) ? buffered : gDiskLibOptions.unbufferedIOManager;
  AIOMgrResult r = AIOMgr_Open(handle, path, fileFlags, FILEIO_ACTION_OPEN, manager);
  if (AIOMgr_IsFailure(r) && strcasecmp(manager, buffered) != 0) {
    Log_Warning("%s: Opening unbuffered failed; trying Simple\n", logPrefix);
    manager = buffered;
    r = AIOMgr_Open(handle, path, fileFlags, FILEIO_ACTION_OPEN, manager);
  }
  if (managerUsed != nullptr) *managerUsed = manager;
  return r;
}
