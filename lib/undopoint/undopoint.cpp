/*
 * Finds a disk's redo log and decides whether a candidate file really belongs to that disk.
 * Undo_RedoRelation reads content identifiers and the redo log's parent name hint through
 * read-only metadata opens, then checks the resolved parent against the disk by file identity;
 * both search functions pass every candidate through it. Undo_GetDiskRedoLog reads the device's
 * fileName, mode and redo keys, then falls back to Undo_FindRedoLog, which searches a configured
 * directory or uses "<disk>.REDO" next to the disk. Strings handed back through char** are heap
 * copies that the caller frees.
 */
#include "lib/undopoint/undopoint.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/config/config.h"
#include "lib/log/log.h"
#include "lib/config/scsiConfig.h"
#include "lib/user/msg.h"
#include "os/file.h"
#include "os/fileIdentity.h"

namespace {

// Returns false when the open or GetInfo fails. The hint is copied into a std::string before
// DiskLib_FreeInfo releases info, and the handle is closed once the open has succeeded.
bool UndoDiskIds(const char *path, uint32_t *cid, uint32_t *parentCid, std::string *hint) {
  DiskLibHandle *h = nullptr;
  if (DiskLib_IsFailure(DiskLib_Open(path, DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_READ_ONLY,
                                     nullptr, &h))) {
    return false;
  }
  DiskLibInfo *info = nullptr;
  bool ok = DiskLib_IsSuccess(DiskLib_GetInfo(h, &info));
  if (ok) {
    *cid = info->CID;
    *parentCid = info->parentCID;
    if (hint) *hint = info->parentFileNameHint ? info->parentFileNameHint : "";
    DiskLib_FreeInfo(info);
  }
  DiskLib_Close(h);
  return ok;
}

// Compares file identities rather than path text, so two spellings of one file match; false when
// either path can't be resolved.
bool UndoSameFile(const std::string &a, const std::string &b) {
  plat::FileIdentity ia, ib;
  return plat::FileIdentityOf(a.c_str(), &ia) && plat::FileIdentityOf(b.c_str(), &ib) && ia == ib;
}

// Gives the directory part without its trailing slash: "/vm/a.REDO" gives "/vm", and "/a.REDO"
// gives "", which the caller turns back into "/" + hint.
std::string UndoFolderOf(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? std::string(path, slash - path) : std::string(".");
}

}  // namespace

UndoRelation Undo_RedoRelation(const char *diskPath, const char *redoPath) {
  if (!File_Exists(redoPath)) return UNDO_REDO_NONE;
  uint32_t diskCid = 0, diskParent = 0, redoCid = 0, redoParent = 0;
  std::string hint;
  if (!UndoDiskIds(diskPath, &diskCid, &diskParent, nullptr) ||
      !UndoDiskIds(redoPath, &redoCid, &redoParent, &hint)) {
    return UNDO_REDO_FOREIGN;
  }
  // Without a parent hint the parent can't be checked, so the file is not taken as this disk's.
  if (hint.empty()) return UNDO_REDO_FOREIGN;
  // Hints written with backslashes are made comparable with the slash-separated paths used here.
  for (char &c : hint) if (c == '\\') c = '/';
  // A relative hint is resolved against the redo log's own folder, e.g. redo "/vm/a.REDO" with
  // hint "a.vmdk" gives "/vm/a.vmdk".
  std::string parent = hint[0] == '/' ? hint : UndoFolderOf(redoPath) + "/" + hint;
  if (!UndoSameFile(parent, diskPath)) return UNDO_REDO_FOREIGN;
  // Owned only when the redo log's parent identifier equals the disk's current identifier.
  if (redoParent == diskCid) return UNDO_REDO_OWN;
  // A commit that stopped after the merge and before the unlink leaves a
  // log of this disk whose changes the disk already holds.
  if (redoCid == diskCid) return UNDO_REDO_MERGED;
  return UNDO_REDO_FOREIGN;
}

// Only relative names are prefixed with baseDir; a NULL name gives NULL, which lets
// Undo_GetDiskRedoLog pass a missing ".redo" key straight through.
char *Undo_MakePath(const char *name, const UndoContext *ctx) {
  if (name == nullptr) return nullptr;
  if (ctx != nullptr && ctx->baseDir != nullptr && name[0] != '/') {
    std::string s = std::string(ctx->baseDir) + "/" + name;
    return strdup(s.c_str());
  }
  return strdup(name);
}

// Order: ctx->workingDir, then the "workingDir" key, then "redoLogDir" (each only when non-empty
// and an existing directory), else ".". The result is always a heap copy.
char *Undo_GetWorkingDir(const UndoContext *ctx) {
  if (ctx != nullptr && ctx->workingDir != nullptr) return strdup(ctx->workingDir);
  for (const char *key : {"workingDir", "redoLogDir"}) {
    char *v = ScsiConfig_GetString(nullptr, "%s", key);
    if (v != nullptr && *v != '\0' && File_IsDirectory(v)) return v;
    free(v);
  }
  return strdup(".");
}

bool Undo_IsOldConfig(const UndoContext *) { return Config_CompareVersion("7") < 0; }

// Returns false only when the disk's identifiers or the directory's mode can't be read; a
// directory that can't be listed still returns true with *exists false. buf is written only for
// the first owned match.
bool Undo_FindRedoFiles(const char *diskPath, const char *dir, char *buf, size_t size,
                        bool *exists) {
  *exists = false;
  uint32_t cid = 0, parent = 0;
  if (!UndoDiskIds(diskPath, &cid, &parent, nullptr)) return false;
  uint32_t mode = 0;
  if (!plat::FsModeOf(dir, &mode)) {
    Msg_Append("@&!*@*@(msg.disk.redologdirstat)Cannot get information for redo log directory "
               "%s: %s.\n", dir, strerror(errno));
    return false;
  }
  const char *base = strrchr(diskPath, '/');
  base = base ? base + 1 : diskPath;
  // For "/vm/a.vmdk" the prefix is "a.vmdk.REDO", so any name starting with it, such as
  // "a.vmdk.REDO2", is a candidate.
  std::string prefix = std::string(base) + ".REDO";
  std::vector<std::string> names;
  if (!plat::FsListDir(dir, &names)) return true;
  for (const std::string &name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (Undo_RedoRelation(diskPath, candidate.c_str()) == UNDO_REDO_OWN) {
      snprintf(buf, size, "%s", candidate.c_str());
      *exists = true;
      break;
    }
  }
  return true;
}

bool Undo_FindRedoLog(const UndoContext *ctx, const char *diskPath, char *buf, size_t size,
                      bool *exists) {
  *exists = false;
  char *dir = nullptr;
  if (Undo_IsOldConfig(ctx)) {
    dir = ScsiConfig_GetString(nullptr, "redoLogDir");
    if (dir != nullptr && *dir == '\0') {
      free(dir);
      dir = nullptr;
    }
  } else {
    dir = Undo_GetWorkingDir(ctx);
  }
  if (dir != nullptr) {
    // A configured directory may be relative, so it is resolved against ctx->baseDir like other
    // names.
    char *path = Undo_MakePath(dir, ctx);
    bool ok = Undo_FindRedoFiles(diskPath, path, buf, size, exists);
    // Undo_FindRedoFiles leaves buf as it was when nothing is found; clearing it keeps callers
    // from reading stale text.
    if (!*exists && size > 0) buf[0] = '\0';
    free(path);
    free(dir);
    return ok;
  }
  char *path = Undo_MakePath(diskPath, ctx);
  // buf keeps the "<disk>.REDO" name even when that file is not this disk's or does not exist;
  // Undo_GetDiskRedoLog relies on this under the old configuration.
  snprintf(buf, size, "%s.REDO", path);
  free(path);
  *exists = Undo_RedoRelation(diskPath, buf) == UNDO_REDO_OWN;
  return true;
}

// Returns false when fileName is missing or the mode is absent or unknown. Otherwise it returns
// true, with *redo NULL when no redo log was found.
bool Undo_GetDiskRedoLog(const UndoContext *ctx, const char *deviceName, char **file, char **redo,
                         int *mode) {
  char *fileName = ScsiConfig_GetStringExpanded(nullptr, "%s.fileName", deviceName);
  if (fileName == nullptr) return false;
  char *path = Undo_MakePath(fileName, ctx);
  free(fileName);
  char *m = ScsiConfig_GetString(nullptr, "%s.mode", deviceName);
  int value = 0;
  if (m == nullptr) {
    Log_Warning("Undo: Could not get mode for '%s'\n", deviceName);
  } else if (strcasecmp(m, "persistent") == 0) { value = UNDO_MODE_PERSISTENT;
  } else if (strcasecmp(m, "nonpersistent") == 0) { value = UNDO_MODE_NONPERSISTENT;
  } else if (strcasecmp(m, "undoable") == 0) { value = UNDO_MODE_UNDOABLE;
  } else if (strcasecmp(m, "independent-persistent") == 0) { value = UNDO_MODE_INDEPENDENT_PERSISTENT;
  } else if (strcasecmp(m, "independent-nonpersistent") == 0) {
    value = UNDO_MODE_INDEPENDENT_NONPERSISTENT;
  } else {
    Log_Warning("Undo: Got invalid disk mode '%s' for '%s'\n", m, deviceName);
  }
  free(m);
  // 0 is no UndoMode value, so it marks a missing or unknown mode.
  if (value == 0) {
    free(path);
    return false;
  }
  if (redo != nullptr) {
    *redo = nullptr;
    char *r = ScsiConfig_GetString(nullptr, "%s.redo", deviceName);
    char *rp = Undo_MakePath(r, ctx);
    free(r);
    // A configured redo path is used as soon as the file exists; only otherwise does the search
    // run.
    if (rp != nullptr && File_Exists(rp)) {
      *redo = rp;
    } else {
      free(rp);
      char buf[4096];
      bool exists = false;
      // Under the old configuration the path from the no-directory branch is returned even when
      // the file does not exist.
      if (Undo_FindRedoLog(ctx, path, buf, sizeof buf, &exists) &&
          (exists || (Undo_IsOldConfig(ctx) && buf[0] != '\0'))) {
        *redo = strdup(buf);
      }
    }
  }
  if (mode != nullptr) *mode = value;
  // Ownership of path passes to the caller when file is given; otherwise it is freed here.
  if (file != nullptr) *file = path; else free(path);
  return true;
}
