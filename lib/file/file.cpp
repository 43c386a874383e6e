// Path and file utilities.

#include "lib/file/file.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/fileInt.h"
#include "lib/kseMiscStubs/configStub.h"
#include "lib/misc/err.h"
#include "lib/public/product.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/file.h"
#include "os/volume.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kFile[] = "lib/file/file";

// How other systems name a whole disk.
constexpr char kPhysicalDrivePrefix[] = "\\\\.\\PhysicalDrive";
constexpr size_t kPhysicalDrivePrefixLen = sizeof kPhysicalDrivePrefix - 1;

// Copies move this much per read and write.
constexpr uint32_t kCopyChunk = 1u << 20;

// File_CreatePrompt's answer "retry" repeats the open without asking; a
// file that does not go away must not hold the caller for ever.
constexpr int kCreateSilentRetries = 1000;

std::atomic<const FileCallbacks *> gFileCallbacks{nullptr};

RVX_PRINTF(1, 2)
void FileMsgAppend(const char *format, ...) {
  const FileCallbacks *cb = gFileCallbacks.load(std::memory_order_acquire);
  if (cb == nullptr || cb->appendV == nullptr) return;
  va_list args;
  va_start(args, format);
  cb->appendV(format, args);
  va_end(args);
}

RVX_PRINTF(3, 4)
int FileMsgQuestion(const char *const *buttons, int defaultButton, const char *format, ...) {
  const FileCallbacks *cb = gFileCallbacks.load(std::memory_order_acquire);
  if (cb == nullptr || cb->questionV == nullptr) return defaultButton;
  va_list args;
  va_start(args, format);
  int answer = cb->questionV(buttons, defaultButton, format, args);
  va_end(args);
  return answer;
}

char *FileExpandString(const char *text) {
  const FileCallbacks *cb = gFileCallbacks.load(std::memory_order_acquire);
  if (cb == nullptr || cb->expandString == nullptr) return strdup(text);
  return cb->expandString(text);
}

bool FileIsSep(char c) { return c == '/' || c == '\\'; }

char *FileDupOrNull(const std::string &s) { return Util_SafeStrdup(s); }

// Appends one of the file layer's result texts (they hold no '%').
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void FileAppendResultText(FileIOResult r) { FileMsgAppend(FileIO_MsgError(r)); }
#pragma GCC diagnostic pop

void FileAppendDoubleEnter() { FileMsgAppend("@&!*@*@(msg.File.doubleEnter).\n\n"); }

// Opens a copy's source for reading; a failure is told to the user.
bool FileOpenCopySource(FileIODescriptor *src, const char *path) {
  FileIO_Invalidate(src);
  FileIOResult r = FileIO_Open(src, path, FILEIO_FLAG_READ, FILEIO_ACTION_OPEN);
  if (r == FILEIO_SUCCESS) return true;
  FileMsgAppend("@&!*@*@(msg.File.CopyFromNameToName.open.failure)Unable to open the '%s' file for read access: ",
             path);
  FileAppendResultText(r);
  FileAppendDoubleEnter();
  return false;
}

void FileAppendCreateFailure(const char *path, FileIOResult r) {
  FileMsgAppend("@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new '%s' file: ",
             path);
  FileAppendResultText(r);
  FileAppendDoubleEnter();
}

// The three pieces of File_SplitName as offsets into path: the volume is
// [0, volEnd) shown as volume text, the folder [volEnd, nameStart), the name
// [nameStart, len).
struct FileSplit {
  std::string volume;
  size_t volEnd = 0;
  size_t nameStart = 0;
};

FileSplit FileSplitOffsets(const std::string &p) {
  FileSplit s;
  size_t len = p.size();
  if (len > 2 && FileIsSep(p[0]) && p[1] == p[0]) {
    size_t serverEnd = p.find_first_of("/\\", 2);
    if (serverEnd == std::string::npos) {
      s.volEnd = 2;  // a server without share: no volume, the server is the name
    } else {
      size_t shareEnd = p.find_first_of("/\\", serverEnd + 1);
      s.volEnd = shareEnd == std::string::npos ? len : shareEnd;
      s.volume = p.substr(0, s.volEnd);
    }
  } else if (len >= 2 && p[1] == ':') {
    s.volEnd = 2;
    s.volume = p.substr(0, 2);
  }
  size_t lastSep = p.find_last_of("/\\");
  s.nameStart = lastSep == std::string::npos ? 0 : lastSep + 1;
  if (s.nameStart < s.volEnd) s.nameStart = len;  // inside the volume: no name
  return s;
}

// The folder of File_GetPathName: volume and folder, one trailing separator
// removed, except that the root folder stays "/" (an empty text would read
// as the current folder).
std::string FilePathFolder(const std::string &p) {
  FileSplit s = FileSplitOffsets(p);
  std::string folder = s.volume + p.substr(s.volEnd, s.nameStart - s.volEnd);
  if (!folder.empty() && FileIsSep(folder.back()) && !(folder.size() == 1 && folder[0] == '/')) {
    folder.pop_back();
  }
  return folder;
}

// Lexical absolute form: the current folder in front of a relative path,
// "." and ".." resolved, repeated separators folded. Symbolic links are not
// followed and the path need not exist.
bool FileAbsolute(const char *path, std::string *out) {
  std::string p = path != nullptr ? path : "";
  if (p.empty() || p[0] != '/') {
    std::string cwd;
    if (!plat::FsCurrentDir(&cwd)) return false;
    p = p.empty() ? cwd : cwd + "/" + p;
  }
  bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto &part : parts) {
    r += '/';
    r += part;
  }
  if (r.empty()) r.push_back('/');
  if (trailing && r.size() > 1) r.push_back('/');
  *out = r;
  return true;
}

// A checked candidate for the temporary folder ("~" and "$NAME" expanded),
// or NULL.
char *FileTmpDirCheck(const char *candidate) {
  if (candidate == nullptr || *candidate == '\0') return nullptr;
  char *expanded = FileExpandString(candidate);
  if (expanded == nullptr) return nullptr;
  std::string dir = expanded;
  free(expanded);
  if (!File_IsWritableDir(dir.c_str())) return nullptr;
  if (dir.size() > 1 && FileIsSep(dir.back())) dir.pop_back();
  return FileDupOrNull(dir);
}

// A share on another machine as other systems name it ("\\server\share\x").
// Linux can't open such a name, but it is remote all the same, and its
// volume is "\\server\share". *root is empty when the server is followed
// by no separator.
bool FileUncRoot(const char *path, std::string *root) {
  if (path == nullptr || path[0] != '\\' || path[1] != '\\') return false;
  *root = FileSplitOffsets(path).volume;
  return true;
}

bool FileVolumeFacts(const char *path, plat::VolumeFacts *facts) {
  char *full = File_FullPath(path);
  if (full == nullptr) return false;
  bool ok = plat::VolumeFactsOf(full, facts);
  free(full);
  return ok;
}

// A name beside target for the copy that will replace it.
FileIOResult FileCreateBeside(FileIODescriptor *fd, const std::string &target, std::string *name) {
  static std::atomic<uint32_t> counter{0};
  FileIOResult r = FILEIO_FILE_EXISTS;
  for (int i = 0; i < 100 && r == FILEIO_FILE_EXISTS; i++) {
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".~rvx%ld-%u", static_cast<long>(getpid()), counter.fetch_add(1));
    *name = target + suffix;
    r = FileIO_Open(fd, name->c_str(), FILEIO_FLAG_WRITE, FILEIO_ACTION_CREATE);
  }
  return r;
}

// The copy fallback of File_Rename: copy beside the target, flush, then
// replace the target in one rename, so a failed copy leaves it as it was.
bool FileRenameByCopy(const char *oldPath, const char *newPath) {
  FileIODescriptor src;
  if (!FileOpenCopySource(&src, oldPath)) return false;
  FileIODescriptor dst;
  FileIO_Invalidate(&dst);
  std::string tmp;
  FileIOResult r = FileCreateBeside(&dst, newPath, &tmp);
  if (r != FILEIO_SUCCESS) {
    FileAppendCreateFailure(newPath, r);
    FileIO_Close(&src);
    return false;
  }
  // The copy keeps the original's permissions, as a rename would.
  uint32_t mode = 0;
  if (plat::FsModeOf(oldPath, &mode)) plat::FileSetMode(dst.handle, mode);
  bool ok = File_CopyFromFdToFd(&src, &dst);
  if (ok && FileIO_Sync(&dst) != 0) {
    FileMsgAppend("@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' file: %s.\n\n",
               newPath, Err_ErrString());
    ok = false;
  }
  if (FileIO_Close(&dst) != 0 && ok) {
    FileMsgAppend("@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' file: %s.\n\n",
               newPath, Err_ErrString());
    ok = false;
  }
  FileIO_Close(&src);
  if (ok && !plat::FsRename(tmp.c_str(), newPath)) {
    FileMsgAppend("@&!*@*@(msg.File.Rename.replace.failure)Unable to replace the '%s' file: %s.\n\n",
               newPath, Err_ErrString());
    ok = false;
  }
  if (!ok) {
    uint32_t err = plat::GetLastError();
    plat::FsUnlink(tmp.c_str());
    plat::SetLastError(err);
    return false;
  }
  plat::FsSyncDir(FileFolderOf(newPath).c_str());
  File_Unlink(oldPath);  // the copy is safe; a source that stays is only clutter
  return true;
}

}  // namespace

const FileCallbacks *File_SetCallbacks(const FileCallbacks *callbacks) {
  return gFileCallbacks.exchange(callbacks, std::memory_order_acq_rel);
}

std::string FileFolderOf(const std::string &path) {
  std::string folder = FilePathFolder(path);
  return folder.empty() ? std::string(".") : folder;
}

bool FileDeviceName(const char *path, std::string *name) {
  if (path == nullptr) return false;
  if (strncasecmp(path, kPhysicalDrivePrefix, kPhysicalDrivePrefixLen) == 0) {
    *name = path + kPhysicalDrivePrefixLen;
    return true;
  }
  if (plat::IsDevicePath(path)) {
    *name = path + plat::kDevicePathPrefix.size();
    return true;
  }
  return false;
}

bool File_IsDevicePath(const char *path) {
  std::string name;
  return FileDeviceName(path, &name);
}

bool File_Exists(const char *path) {
  return path != nullptr && FileIO_Access(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

bool File_IsDirectory(const char *path) {
  return path != nullptr && plat::FsKindOf(path) == plat::FsKind::kDirectory;
}

bool File_IsFile(const char *path) {
  return path != nullptr && plat::FsKindOf(path) == plat::FsKind::kFile;
}

bool File_IsFullPath(const char *path) {
  if (path == nullptr) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  return isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\';
}

bool File_IsRelativePath(const char *path) {
  if (path == nullptr) return true;
  size_t len = strlen(path);
  if (len >= 1 && path[0] == '/') return false;
  if (len >= 2 && path[0] == '\\' && path[1] == '\\') return false;
  if (len >= 3 && path[1] == ':' && path[2] == '\\') return false;
  return true;
}

bool File_IsRemote(const char *path) {
  if (path == nullptr || File_IsDevicePath(path)) return false;
  std::string unc;
  if (FileUncRoot(path, &unc)) return true;
  plat::VolumeFacts facts;
  return FileVolumeFacts(path, &facts) && facts.remote;
}

bool File_IsNTFS(const char *path) {
  std::string unc;
  if (path == nullptr || FileUncRoot(path, &unc)) return false;
  plat::VolumeFacts facts;
  // A share on another machine counts as unknown, so disks there are split.
  return FileVolumeFacts(path, &facts) && !facts.remote && facts.largeFiles;
}

bool File_IsWritableDir(const char *path) {
  return path != nullptr && plat::FsKindOf(path) == plat::FsKind::kDirectory &&
         plat::FsAccess(path, W_OK | X_OK);
}

char *File_FullPath(const char *path) {
  std::string full;
  if (!FileAbsolute(path, &full)) {
    Log_Warning("File_FullPath: Couldn't _fullpath");
    return nullptr;
  }
  return FileDupOrNull(full);
}

char *File_FullPathForDrive(const char *drive) {
  if (drive != nullptr && drive[0] != '\0') {
    // Linux has one current folder, not one per drive letter.
    int c = static_cast<unsigned char>(drive[0]);
    int number = (c >= 'a' && c <= 'z') ? c - 96 : c - 64;
    Log_Warning("Could not get current directory for drive %d\n", number);
  }
  return File_FullPath(".");
}

void File_SplitName(const char *path, char **volume, char **folder, char **name) {
  std::string p = path != nullptr ? path : "";
  FileSplit s = FileSplitOffsets(p);
  if (volume != nullptr) *volume = FileDupOrNull(s.volume);
  if (folder != nullptr) *folder = FileDupOrNull(p.substr(s.volEnd, s.nameStart - s.volEnd));
  if (name != nullptr) *name = FileDupOrNull(p.substr(s.nameStart));
}

void File_GetPathName(const char *path, char **folder, char **name) {
  std::string p = path != nullptr ? path : "";
  if (folder != nullptr) *folder = FileDupOrNull(FilePathFolder(p));
  if (name != nullptr) *name = FileDupOrNull(p.substr(FileSplitOffsets(p).nameStart));
}

char *File_GetVolumePath(const char *path) {
  std::string unc;
  if (FileUncRoot(path, &unc)) {
    if (!unc.empty()) return FileDupOrNull(unc);
    Log_Warning("No third backslash in file %s\n", path);
    return nullptr;
  }
  plat::VolumeFacts facts;
  if (path == nullptr || !FileVolumeFacts(path, &facts)) return nullptr;
  return FileDupOrNull(facts.mountPoint);
}

char *File_GetUniqueVolumeId(const char *path) {
  std::string unc;
  if (FileUncRoot(path, &unc)) return File_GetVolumePath(path);
  plat::VolumeFacts facts;
  if (path == nullptr || !FileVolumeFacts(path, &facts)) return nullptr;
  // A share is known by where it is mounted; a local volume by its device
  // number, written as the signed number other systems stored.
  if (facts.remote) return FileDupOrNull(facts.mountPoint);
  char id[16];
  snprintf(id, sizeof id, "%d", static_cast<int32_t>(static_cast<uint32_t>(facts.device)));
  return FileDupOrNull(id);
}

uint64_t FileGetDiskFreeSpaceEx(const char *path) {
  char *root = File_GetVolumePath(path);
  uint64_t bytes = 0;
  // A share named the other systems' way is not reachable from here.
  std::string unc;
  bool ok = root != nullptr && !FileUncRoot(path, &unc) && plat::VolumeFreeBytes(path, &bytes);
  free(root);
  if (!ok) {
    Log_Warning("FileGetDiskFreeSpaceEx: Couldn't GetDiskFreeSpaceEx");
    return UINT64_MAX;
  }
  return bytes;
}

char *File_GetTmpDir(bool useConf) {
  if (useConf) {
    char *configured = ConfigStub_GetString(nullptr, "tmpDirectory");
    char *dir = FileTmpDirCheck(configured);
    free(configured);
    if (dir != nullptr) return dir;
  }
  char *dir = FileTmpDirCheck(plat::TempPath().c_str());
  if (dir != nullptr) return dir;
  Log_Warning("File_GetTmpDir: Couldn't get a temporary directory");
  return nullptr;
}

int64_t File_GetSize(const char *path) {
  if (path == nullptr) return -1;
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  if (FileIO_Open(&fd, path, FILEIO_FLAG_READ, FILEIO_ACTION_OPEN) != FILEIO_SUCCESS) return -1;
  int64_t size = FileIO_GetSize(&fd);
  FileIO_Close(&fd);
  return size;
}

int File_Unlink(const char *path) {
  return path != nullptr && plat::FsUnlink(path) ? 0 : -1;
}

bool File_Rename(const char *oldPath, const char *newPath) {
  if (plat::FsRename(oldPath, newPath)) return true;
  return FileRenameByCopy(oldPath, newPath);
}

FileIOResult File_CreatePrompt(FileIODescriptor *fd, const char *path, FileIOOpenFlags flags,
                               int answer) {
  static const char *const kButtons[] = {
      "@&!*@*@(button.file.create.retry)Retry",
      "@&!*@*@(button.file.create.overwrite)Overwrite",
      "@&!*@*@(button.cancel)Cancel",
      nullptr,
  };
  FileIOOpenAction action = FILEIO_ACTION_CREATE;
  FileIOResult r = FileIO_Open(fd, path, flags | FILEIO_FLAG_WRITE, action);
  int silentRetries = 0;
  while (r == FILEIO_FILE_EXISTS) {
    int choice = answer;
    if (choice == FILE_ANSWER_ASK) {
      choice = FileMsgQuestion(
          kButtons, FILE_ANSWER_CANCEL,
          "@&!*@*@(msg.File.CreatePrompt.question)The '%s' file that %s was about to create "
          "already exists.\nTo allow %s to overwrite the content of the file, select "
          "Overwrite.\nTo allow %s to retry the operation after you have moved the file to "
          "another location, select Retry.\nTo cancel the operation, select Cancel.\n",
          path, kMsgProductName, kMsgProductName, kMsgProductName);
    } else if (choice == FILE_ANSWER_RETRY && ++silentRetries > kCreateSilentRetries) {
      break;
    }
    if (choice == FILE_ANSWER_CANCEL) return FILEIO_CANCELLED;
    if (choice == FILE_ANSWER_OVERWRITE) action = FILEIO_ACTION_CREATE_REPLACE;
    r = FileIO_Open(fd, path, flags | FILEIO_FLAG_WRITE, action);
  }
  return r;
}

bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst) {
  // Aligned, so that unbuffered descriptors can use it too.
  auto *buf = static_cast<uint8_t *>(FileSafeAlignedAlloc(4096, kCopyChunk, kFile, __LINE__));
  bool ok = true;
  for (;;) {
    uint32_t got = 0;
    FileIOResult r = FileIO_Read(src, buf, kCopyChunk, &got);
    if (r != FILEIO_SUCCESS && r != FILEIO_READ_EOF) {
      FileMsgAppend("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: ");
      FileAppendResultText(r);
      FileAppendDoubleEnter();
      ok = false;
      break;
    }
    if (got > 0) {
      FileIOResult w = FileIO_Write(dst, buf, got, nullptr);
      if (w != FILEIO_SUCCESS) {
        FileMsgAppend("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: ");
        FileAppendResultText(w);
        FileAppendDoubleEnter();
        ok = false;
        break;
      }
    }
    if (r == FILEIO_READ_EOF) break;
  }
  free(buf);
  return ok;
}

bool File_CopyFromFdToName(FileIODescriptor *src, const char *dstPath, int answer) {
  FileIODescriptor dst;
  FileIO_Invalidate(&dst);
  FileIOResult r = File_CreatePrompt(&dst, dstPath, 0, answer);
  if (r == FILEIO_CANCELLED) return false;
  if (r != FILEIO_SUCCESS) {
    FileAppendCreateFailure(dstPath, r);
    return false;
  }
  bool ok = File_CopyFromFdToFd(src, &dst);
  if (FileIO_Close(&dst) != 0) {
    FileMsgAppend("@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' file: %s.\n\n",
               dstPath, Err_ErrString());
    return false;
  }
  return ok;
}

bool File_CopyFromNameToName(const char *srcPath, const char *dstPath, int answer) {
  FileIODescriptor src;
  if (!FileOpenCopySource(&src, srcPath)) return false;
  bool ok = File_CopyFromFdToName(&src, dstPath, answer);
  if (FileIO_Close(&src) != 0) {
    FileMsgAppend("@&!*@*@(msg.File.CopyFromNameToName.close.failure)Unable to close the '%s' file: %s.\n\n",
               srcPath, Err_ErrString());
    return false;
  }
  return ok;
}
