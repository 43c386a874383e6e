// Redo logs of the disk front end: naming, finding, choosing what happens
// to a leftover, temporary logs of nonpersistent disks, commit, and the
// action at close.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/file/fileLock.h"
#include "lib/misc/escape.h"
#include "lib/misc/random.h"
#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/rvxscsilib/log.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/rvxscsilib/scsiConfig.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/msg.h"
#include "lib/user/utilSecurity.h"
#include "platform/os/file.h"
#include "platform/os/wallclock.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/diskRedo";
#define DISK_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

const char *const kButtonsUndoableOpen[] = {
    "@&!*@*@(button.disk.commit)Commit", "@&!*@*@(button.disk.discard)Discard",
    "@&!*@*@(button.disk.append)Append", "@&!*@*@(button.disk.cancel)Cancel", nullptr};
const char *const kButtonsOtherOpen[] = {"@&!*@*@(button.disk.commit)Commit",
                                         "@&!*@*@(button.disk.discard)Discard",
                                         "@&!*@*@(button.disk.cancel)Cancel", nullptr};
const char *const kButtonsUndoableClose[] = {"@&!*@*@(button.disk.commit)Commit",
                                             "@&!*@*@(button.disk.discard)Discard",
                                             "@&!*@*@(button.disk.keep)Keep", nullptr};
// "Keep" for every mode: a leftover log is never merged or deleted unless
// someone asked for exactly that.
const char *const kButtonsOtherClose[] = {"@&!*@*@(button.disk.commit)Commit",
                                          "@&!*@*@(button.disk.discard)Discard",
                                          "@&!*@*@(button.disk.keep)Keep", nullptr};

uint64_t RedoHash(const char *text) {
  uint64_t h = 1469598103934665603ull;
  for (const char *p = text; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 1099511628211ull;
  return h;
}

bool RedoUniqueName(const std::string &stem, char *out, size_t size) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t rnd[6];
    Random_Crypto(sizeof rnd, rnd);
    std::string name = stem;
    for (uint8_t b : rnd) name += kChars[b % (sizeof kChars - 1)];
    if (name.size() >= size) return false;
    if (!File_Exists(name.c_str())) {
      snprintf(out, size, "%s", name.c_str());
      return true;
    }
  }
  return false;
}

// Temporary logs that no live process holds and that have not been touched
// for a while; nothing else in the folder is removed.
void RedoDeleteStaleTemp(const std::string &dir) {
  std::vector<std::string> names;
  if (!plat::FsListDir(dir.c_str(), &names)) return;
  const int64_t now = plat::WallClockSeconds();
  for (const std::string &name : names) {
    const char *mark = strstr(name.c_str(), ".TMPREDO_");
    if (mark == nullptr || strchr(mark, '.') != mark || strstr(mark, ".lck") != nullptr) continue;
    std::string path = dir + "/" + name;
    plat::FsFacts facts;
    if (!plat::FsFactsOf(path.c_str(), false, &facts) || facts.kind != plat::FsKind::kFile ||
        now - facts.modified < 60) {
      continue;
    }
    if (FileLock_Lock(path.c_str(), false) == 1) {
      DISK_LOG(3, "DISK: Removing stale temporary redo log '%s'", path.c_str());
      plat::FsUnlink(path.c_str());
      FileLock_Unlock(path.c_str(), false);
    }
  }
}

char *RedoTmpDir() {
  char *tmp = Util_GetSafeTmpDir(true);
  if (tmp == nullptr) return nullptr;
  std::string dir = std::string(tmp) + "/ravlen-temp";
  free(tmp);
  return strdup(dir.c_str());
}

}  // namespace

char *Disk_GetRedoBaseName(const char *name) {
  const bool blklst = strncasecmp(name, "blklst://", 9) == 0 && strchr(name, '@') != nullptr;
  if (!Disk_IsRemoteName(name) && !blklst) {
    const char *slash = strrchr(name, '/');
    return strdup(slash ? slash + 1 : name);
  }
  char clean[4096];
  RvxScsiLib_CpySanitizePath(name, sizeof clean, clean);
  if (blklst) {
    if (char *q = strchr(clean, '?')) *q = '\0';
  }
  const char *rest = clean;
  if (strncasecmp(rest, "authd://", 8) == 0) rest += 8;
  else if (strncasecmp(rest, "blklst://", 9) == 0) rest += 9;
  char escaped[260];
  Escape_Url(rest, escaped, sizeof escaped);
  return strdup(escaped);
}

bool Disk_ChooseRedoLog(DiskFrontEnd *record, char **fileName, DiskMode *mode, bool keep,
                        bool atOpen) {
  *fileName = nullptr;
  if (!Disk_GetModeAndFile(record, fileName, mode)) return false;
  if (!Disk_HandleUndoAction(fileName, record->redoPath, sizeof record->redoPath, mode, keep,
                             atOpen)) {
    return false;
  }
  return true;
}

bool Disk_HandleUndoAction(char **fileName, char *redoPath, size_t size, DiskMode *mode, bool keep,
                           bool atOpen) {
  const bool undoable = *mode == DISK_MODE_UNDOABLE || *mode == DISK_MODE_UNDOABLE_APPEND;
  const char *const *buttons = atOpen ? (undoable ? kButtonsUndoableOpen : kButtonsOtherOpen)
                                      : (undoable ? kButtonsUndoableClose : kButtonsOtherClose);
  const int defaultButton = atOpen ? (undoable ? 2 : 0) : 2;

  if (Disk_IsRemoteName(*fileName)) {
    // The name holds user and password: the log's name carries neither,
    // only a hash that keeps different disks apart.
    char *tmp = RedoTmpDir();
    char *base = Disk_GetRedoBaseName(*fileName);
    char clean[4096];
    RvxScsiLib_CpySanitizePath(*fileName, sizeof clean, clean);
    if (tmp == nullptr) {
      free(base);
      return false;
    }
    plat::FsMakeFolder(tmp, 0700);
    std::string b(base);
    if (b.size() > 120) b.resize(120);
    snprintf(redoPath, size, "%s/nbd_redo_%s_%016llx", tmp, b.c_str(),
             static_cast<unsigned long long>(RedoHash(clean)));
    free(base);
    free(tmp);
    if (!atOpen && (*mode == DISK_MODE_NONPERSISTENT ||
                    *mode == DISK_MODE_INDEPENDENT_NONPERSISTENT)) {
      DiskLib_Unlink(redoPath, nullptr);
    }
    return true;
  }

  UndoContext ctx{nullptr, nullptr};
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) ctx.workingDir = cwd;
  bool exists = false;
  if (!Undo_FindRedoLog(&ctx, *fileName, redoPath, size, &exists)) return false;

  if (!exists && redoPath[0] != '\0' && File_Exists(redoPath)) {
    UndoRelation rel = Undo_RedoRelation(*fileName, redoPath);
    if (rel == UNDO_REDO_MERGED) {
      DISK_LOG(2, "DISK: Removing redo log '%s', whose changes the disk already holds", redoPath);
      DiskLib_Unlink(redoPath, nullptr);
    } else if (undoable) {
      Msg_Append("@&!*@*@(msg.disk.foreignRedo)The file \"%s\" is not a redo log of disk \"%s\".\n",
                 redoPath, *fileName);
      return false;
    }
  }
  if (!undoable && !exists) {
    // Persistent and nonpersistent disks need no name of their own here.
    redoPath[0] = '\0';
    return true;
  }
  if (exists) {
    int answer = -1;
    if (keep) {
      answer = atOpen && undoable ? 2 : 2;
    } else {
      DiskLibHandle *h = nullptr;
      DiskLibInfo *info = nullptr;
      bool unwritten = false;
      if (DiskLib_IsSuccess(DiskLib_Open(redoPath, DISKLIB_OPEN_METADATA_ONLY |
                                                       DISKLIB_OPEN_READ_ONLY, nullptr, &h))) {
        if (DiskLib_IsSuccess(DiskLib_GetInfo(h, &info))) {
          unwritten = info->CID == info->parentCID;
          DiskLib_FreeInfo(info);
        }
        DiskLib_Close(h);
      }
      if (unwritten) {
        answer = 1;
      } else {
        char *action = ScsiConfig_GetString(nullptr, "disk.undoAction");
        int wanted = -1;
        if (action != nullptr) {
          if (strcasecmp(action, "commit") == 0) wanted = 0;
          else if (strcasecmp(action, "discard") == 0) wanted = 1;
          else if (strcasecmp(action, "keep") == 0) wanted = 2;
          else DISK_LOG(1, "DISK: Bad undo-action '%s'", action);
        }
        if (wanted >= 0) {
          answer = wanted;
          DISK_LOG(3, "DISK: Using '%s' for undoable disk '%s'.", action, *fileName);
        } else {
          char *modeName = Disk_ModeName(*mode);
          answer = atOpen
              ? Msg_Question(buttons, defaultButton,
                             "@&!*@*@(msg.disk.redoLogExists)A redo log for %s disk %s was found.\n",
                             modeName, *fileName)
              : Msg_Question(buttons, defaultButton,
                             "@&!*@*@(msg.disk.redoLogAction)Select an action for the redo log of "
                             "%s disk %s.\n", modeName, *fileName);
          free(modeName);
        }
        free(action);
      }
    }
    // Read the answer by its text, so "keep" is Append at an undoable open.
    const char *chosen = nullptr;
    int n = 0;
    while (buttons[n] != nullptr) ++n;
    if (answer >= 0 && answer < n) chosen = buttons[answer];
    if (answer == 2 && atOpen && undoable) chosen = kButtonsUndoableOpen[2];
    if (answer == 2 && atOpen && !undoable) chosen = "keep";
    if (chosen == nullptr) chosen = "cancel";
    if (strstr(chosen, "Discard") != nullptr) {
      DiskLibError err = DiskLib_Unlink(redoPath, nullptr);
      if (DiskLib_IsFailure(err)) {
        Msg_Append("@&!*@*@(msg.disk.cantRemove)Cannot remove \"%s\": %s.\n", redoPath,
                   DiskLib_Err2Text(err));
        return false;
      }
      return true;
    }
    if (strstr(chosen, "Commit") != nullptr) {
      return DiskCommit(*fileName, redoPath);
    }
    if (strstr(chosen, "Append") != nullptr) {
      *mode = DISK_MODE_UNDOABLE_APPEND;
      return true;
    }
    if (strstr(chosen, "Keep") != nullptr || strcmp(chosen, "keep") == 0) return true;
    Msg_Append("@&!*@*@(msg.disk.cancelRedo)Cancelled redo operation.\n");
    return false;
  }
  char *dir = ScsiConfig_GetString(nullptr, "redoLogDir");
  if (dir != nullptr && *dir != '\0') {
    char *base = Disk_GetRedoBaseName(*fileName);
    std::string stem = std::string(dir) + "/" + base + ".REDO_";
    free(base);
    if (!RedoUniqueName(stem, redoPath, size)) {
      Msg_Append("@&!*@*@(msg.disk.mktempFailed)Failed to make unique filename \"%sXXXXXX\": %s.\n",
                 stem.c_str(), strerror(EEXIST));
      free(dir);
      return false;
    }
  }
  free(dir);
  return true;
}

bool Disk_CreateTempRedo(const char *diskFileName, char *redoPath, size_t size) {
  char *dir = ScsiConfig_GetString(nullptr, "%s.redoLogDir", diskFileName);
  if (dir == nullptr || *dir == '\0') {
    free(dir);
    dir = ScsiConfig_GetString(nullptr, "redoLogDir");
  }
  if (dir == nullptr || *dir == '\0') {
    free(dir);
    dir = RedoTmpDir();
    if (dir == nullptr) {
      Msg_Append("@&!*@*@(msg.disk.tempDir.notFound)Cannot create temporary redo log directory.\n");
      return false;
    }
  }
  std::string folder(dir);
  free(dir);
  const plat::FsKind kind = plat::FsKindOf(folder.c_str());
  if (kind != plat::FsKind::kMissing) {
    if (kind != plat::FsKind::kDirectory) {
      Msg_Append("@&!*@*@(msg.disk.temp.notDir)Cannot create temporary redo log in directory %s.\n",
                 folder.c_str());
      return false;
    }
  } else if (!plat::FsMakeFolder(folder.c_str(), 0700)) {
    Msg_Append("@&!*@*@(msg.disk.mkdir.tempRedoDirFailed)Failed to make directory \"%s\".The path "
               "is not a directory.\n", folder.c_str());
    return false;
  }
  RedoDeleteStaleTemp(folder);
  char *base = Disk_GetRedoBaseName(diskFileName);
  std::string stem = folder + "/" + base + ".TMPREDO_";
  free(base);
  if (!RedoUniqueName(stem, redoPath, size)) {
    DISK_LOG(2, "DISK: Failed to generate unique .TMPREDO log name");
    return false;
  }
  return true;
}

uint32_t DiskOpenOrCreateChild(const char *childPath, DiskLibHandle *parent, uint32_t flags,
                               DiskLibHandle **child, bool *created) {
  *created = false;
  *child = nullptr;
  if (!File_Exists(childPath)) {
    DiskLibInfo *info = nullptr;
    DiskLibError err = DiskLib_GetInfo(parent, &info);
    if (DiskLib_IsFailure(err)) return err;
    DiskLibCreateParams params{};
    uint32_t t = info->createType;
    DiskLib_FreeInfo(info);
    params.createType = (t == 4 || t == 5 || t == 6) ? DISKLIB_CREATETYPE_LEGACY_SPARSE
                                                     : DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    if (params.createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) params.grainSize = 128;
    params.fileName = childPath;
    err = DiskLib_CreateChild(parent, &params);
    if (DiskLib_IsFailure(err)) {
      DISK_LOG(1, "DISK: DiskOpenOrCreateChild failed to create child '%s' : %s (%d).", childPath,
               DiskLib_Err2Text(err), static_cast<int>(err));
      return err;
    }
    *created = true;
  }
  DiskLib_WaitIo(parent);
  DiskLibError err = Disk_OpenChecked(childPath, flags & ~DISKLIB_OPEN_PARENTS, child);
  if (DiskLib_IsFailure(err)) {
    DISK_LOG(1, "DISK: DiskOpenOrCreateChild() failed to open disk '%s' : %s (%d).", childPath,
             DiskLib_Err2Text(err), static_cast<int>(err));
    if (*created) DiskLib_Unlink(childPath, nullptr);
    *created = false;
    return err;
  }
  err = DiskLib_Attach(parent, *child);
  if (DiskLib_IsFailure(err)) {
    DISK_LOG(1, "DISK: DiskOpenOrCreateChild() failed to attach disks : %s (%d).",
             DiskLib_Err2Text(err), static_cast<int>(err));
    DiskLib_Close(*child);
    *child = nullptr;
    if (*created) DiskLib_Unlink(childPath, nullptr);
    *created = false;
  }
  return err;
}

bool DiskCommit(const char *parentPath, const char *childPath) {
  // Only a log of this very disk is merged, and only into it.
  if (parentPath == nullptr || Undo_RedoRelation(parentPath, childPath) != UNDO_REDO_OWN) {
    DISK_LOG(1, "DISK: DiskCommit: '%s' is not a redo log of '%s'.", childPath,
             parentPath ? parentPath : "(none)");
    return false;
  }
  DiskLibHandle *child = nullptr, *parent = nullptr;
  DiskLibError err = Disk_OpenChecked(childPath, DISKLIB_OPEN_LOCK, &child);
  if (DiskLib_IsFailure(err)) {
    DISK_LOG(1, "DISK: DiskCommit: failed to open '%s' : %s (%d).", childPath,
             DiskLib_Err2Text(err), static_cast<int>(err));
    return false;
  }
  err = Disk_OpenChecked(parentPath, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENTS, &parent);
  if (DiskLib_IsFailure(err)) {
    DiskLib_Close(child);
    DISK_LOG(1, "DISK: DiskCommit: failed to open parent link : %s (%d).", DiskLib_Err2Text(err),
             static_cast<int>(err));
    return false;
  }
  err = DiskLib_Attach(parent, child);
  if (DiskLib_IsFailure(err)) {
    DiskLib_Close(child);
    DiskLib_Close(parent);
    DISK_LOG(1, "DISK: DiskCommit: attach failed: %s (%d).", DiskLib_Err2Text(err),
             static_cast<int>(err));
    return false;
  }
  Msg_Progress(-1, nullptr, "@&!*@*@(msg.disk.combineStatus)Committing disk.");
  DiskLib_SetIoMode(child, 3);
  DiskLibInfo *info = nullptr;
  uint32_t links = 2;
  if (DiskLib_IsSuccess(DiskLib_GetInfo(child, &info))) {
    links = info->numLinks;
    DiskLib_FreeInfo(info);
  }
  // Fold the log into its parent, the last link below it.
  err = DiskLib_Combine(child, links - 2, 2, nullptr, nullptr, nullptr, nullptr);
  DiskLib_SetIoMode(child, 2);
  // The merged data must be stable before the log goes: a crash after the
  // unlink must find it in the disk.
  DiskLibError syncErr = DiskLib_IsSuccess(err) ? DiskLib_Sync(child) : err;
  DiskLib_Close(child);
  Msg_Progress(101, nullptr, nullptr);
  if (DiskLib_IsFailure(err) || DiskLib_IsFailure(syncErr)) {
    DISK_LOG(1, "DISK: DiskCommit: combine failed: %s (%d).",
             DiskLib_Err2Text(DiskLib_IsFailure(err) ? err : syncErr), static_cast<int>(err));
    return false;
  }
  err = DiskLib_Unlink(childPath, nullptr);
  if (DiskLib_IsFailure(err)) {
    DISK_LOG(1, "DISK: DiskCommit: failed to unlink '%s' : %s (%d).", childPath,
             DiskLib_Err2Text(err), static_cast<int>(err));
    return false;
  }
  return true;
}

bool Disk_RedoAction(DiskFrontEnd *record) {
  if (record->isCdrom) {
    // A CD-ROM has no redo log: its emulation goes.
    CDROM_Destroy(static_cast<CdromEmulation *>(record->cdrom));
    record->cdrom = nullptr;
    return true;
  }
  std::string opened = record->openedPath ? record->openedPath : "";
  bool ok = true;
  if (record->disk != nullptr) {
    ok = DiskLib_IsSuccess(DiskLib_Close(record->disk->handle));
    free(record->disk);
    record->disk = nullptr;
  }
  char *fileName = nullptr;
  DiskMode mode = DISK_MODE_NONE;
  if (!Disk_GetModeAndFile(record, &fileName, &mode)) return false;
  if (mode == DISK_MODE_NONPERSISTENT && !record->keepRedo && !opened.empty()) {
    if (!Disk_IsRemoteName(opened.c_str())) {
      DiskLibError err = DiskLib_Unlink(opened.c_str(), nullptr);
      if (DiskLib_IsFailure(err)) ok = false;
    }
  }
  bool chosen = Disk_HandleUndoAction(&fileName, record->redoPath, sizeof record->redoPath, &mode,
                                      record->keepRedo, false);
  if (!chosen) {
    Msg_Post(MSG_ERROR, "@&!*@*@(msg.disk.cannotRedo)Could not perform redo action for %s.\n",
             record->name);
    ok = false;
  }
  free(fileName);
  return ok;
}
