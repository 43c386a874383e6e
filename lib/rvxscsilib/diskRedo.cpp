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
#include "lib/cred/diskName.h"
#include "lib/misc/escape.h"
#include "lib/misc/random.h"
#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/log/log.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/config/scsiConfig.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/msg.h"
#include "lib/user/utilSecurity.h"
#include "os/file.h"
#include "os/wallclock.h"

namespace {

// Each DISK_LOG call passes its own line and this file name to Log_Write, with every log mask bit
// set.
constexpr char kFile[] = "lib/rvxscsilib/diskRedo";
#define DISK_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// The buttons of the redo-log question, and what each one does: the
// answer is a button's number, and the number alone says what happens.
const char *const kButtonsUndoableOpen[] = {
    "@&!*@*@(button.disk.commit)Commit", "@&!*@*@(button.disk.discard)Discard",
    "@&!*@*@(button.disk.append)Append", "@&!*@*@(button.disk.cancel)Cancel", nullptr};
// kActionsUndoableOpen[i] is what button i does. The counts given with each list (4, 4 and 3 in
// Disk_HandleUndoAction) leave out the terminating nullptr of the texts, so an answer index always
// lands in the matching actions array.
constexpr RedoAction kActionsUndoableOpen[] = {REDO_COMMIT, REDO_DISCARD, REDO_APPEND,
                                               REDO_CANCEL};
// "Keep" for every mode: a leftover log is never merged or deleted unless
// someone asked for exactly that. Kept at the open of a persistent disk,
// the log makes the open fail naming it.
const char *const kButtonsOtherOpen[] = {
    "@&!*@*@(button.disk.commit)Commit", "@&!*@*@(button.disk.discard)Discard",
    "@&!*@*@(button.disk.keep)Keep", "@&!*@*@(button.disk.cancel)Cancel", nullptr};
constexpr RedoAction kActionsOtherOpen[] = {REDO_COMMIT, REDO_DISCARD, REDO_KEEP, REDO_CANCEL};
const char *const kButtonsClose[] = {"@&!*@*@(button.disk.commit)Commit",
                                     "@&!*@*@(button.disk.discard)Discard",
                                     "@&!*@*@(button.disk.keep)Keep", nullptr};
constexpr RedoAction kActionsClose[] = {REDO_COMMIT, REDO_DISCARD, REDO_KEEP};

// A byte-wise xor-then-multiply hash over the whole text. The same text always gives the same
// 64-bit value, so a remote disk finds the same redo log on every open.
uint64_t RedoHash(const char *text) {
  uint64_t h = 1469598103934665603ull;
  for (const char *p = text; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 1099511628211ull;
  return h;
}

// Appends six random characters to stem, each a random byte modulo 62 picked from kChars, and
// returns the first name that does not exist yet. It gives up after 100 taken names, or at once
// when stem plus six characters cannot fit in size with its terminating NUL (size 4096 allows at
// most 4095 characters). Only the name is reserved; no file is created.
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
  // A folder that cannot be listed is left alone, with no error.
  if (!plat::FsListDir(dir.c_str(), &names)) return;
  const int64_t now = plat::WallClockSeconds();
  for (const std::string &name : names) {
    const char *mark = strstr(name.c_str(), ".TMPREDO_");
    // Only names holding ".TMPREDO_" are considered, and lock files (".lck") are skipped.
    if (mark == nullptr || strchr(mark, '.') != mark || strstr(mark, ".lck") != nullptr) continue;
    std::string path = dir + "/" + name;
    plat::FsFacts facts;
    // Folders, unreadable entries and files modified within the last 60 seconds are skipped, so a
    // log just named by another open is not removed under it.
    if (!plat::FsFactsOf(path.c_str(), false, &facts) || facts.kind != plat::FsKind::kFile ||
        now - facts.modified < 60) {
      continue;
    }
    // The file is removed only when FileLock_Lock returns 1, and the lock is released after the
    // unlink.
    if (FileLock_Lock(path.c_str(), false) == 1) {
      DISK_LOG(3, "DISK: Removing stale temporary redo log '%s'", path.c_str());
      plat::FsUnlink(path.c_str());
      FileLock_Unlock(path.c_str(), false);
    }
  }
}

// A log whose content is still its parent's was never written to: nothing
// in it can be lost.
bool DiskRedoUnwritten(const char *redoPath) {
  DiskLibInfo *info = nullptr;
  // A log whose information cannot be read counts as written, so it is never discarded without a
  // question.
  if (!DiskGetInfoFileName(redoPath, &info)) return false;
  const bool unwritten = info->CID == info->parentCID;
  DiskLib_FreeInfo(info);
  return unwritten;
}

// Returns a sanitized copy of a disk name for log text, cut to kDiskRedoPathSize bytes, in place
// of the raw name.
std::string DiskShown(const char *name) {
  char buf[kDiskRedoPathSize];
  RvxScsiLib_CpySanitizePath(name, sizeof buf, buf);
  return buf;
}

// Returns a new string "<safe temp dir>/ravlen-temp" that the caller frees, or nullptr when no
// safe temp dir is found. The folder itself is not created here.
char *RedoTmpDir() {
  char *tmp = Util_GetSafeTmpDir(true);
  if (tmp == nullptr) return nullptr;
  std::string dir = std::string(tmp) + "/ravlen-temp";
  free(tmp);
  return strdup(dir.c_str());
}

}  // namespace

// Returns a new string that the caller frees. A local name gives its last path part, so
// "/vm/a/disk.vmdk" gives "disk.vmdk". A remote or block-list name is sanitized, cut at '?' (block
// lists only), stripped of its scheme prefix and URL-escaped into at most 260 bytes, so it can sit
// inside one file name.
char *Disk_GetRedoBaseName(const char *name) {
  const bool blklst = DiskName_StartsWith(name, kDiskNameBlockList) && strchr(name, '@') != nullptr;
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
  // Only the authd scheme is left out of the file name.
  if (DiskName_StartsWith(rest, kDiskNameAuthd)) rest += kDiskNameAuthd.size();
  else if (DiskName_StartsWith(rest, kDiskNameBlockList)) rest += kDiskNameBlockList.size();
  char escaped[260];
  Escape_Url(rest, escaped, sizeof escaped);
  return strdup(escaped);
}

// *fileName starts null. On either return the caller owns, and frees, whatever it then points to.
// The chosen log name goes into record->redoPath.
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

// The action text must match the button text itself, through Msg_CompareAnswer. For example,
// "keep" wants index 2: on the close list that is Keep, but on the undoable-open list it is
// Append, and it is accepted there by the REDO_APPEND test. Any mismatch, or an index at or past
// count, falls back to button 0.
int Disk_UndoActionButton(const RedoButtons &buttons, const char *action, const char *diskName) {
  int wanted = 0;
  if (strcasecmp(action, "discard") == 0) wanted = 1;
  else if (strcasecmp(action, "keep") == 0) wanted = 2;
  const bool matches =
      wanted < buttons.count &&
      (Msg_CompareAnswer(buttons.texts, wanted, action) == 0 ||
       (wanted == 2 && buttons.actions[wanted] == REDO_APPEND));
  if (!matches) {
    DISK_LOG(3, "DISK: No matching option for '%s' with disk '%s!'", action, diskName);
    return 0;
  }
  DISK_LOG(3, "DISK: Using '%s' for undoable disk '%s'.", action, diskName);
  return wanted;
}

bool Disk_HandleUndoAction(char **fileName, char *redoPath, size_t size, DiskMode *mode, bool keep,
                           bool atOpen) {
  const bool undoable = *mode == DISK_MODE_UNDOABLE || *mode == DISK_MODE_UNDOABLE_APPEND;
  // The defaults are Append for an undoable open, the first button for other opens, and Keep at
  // close.
  const RedoButtons buttons =
      atOpen ? (undoable ? RedoButtons{kButtonsUndoableOpen, kActionsUndoableOpen, 4, 2}
                         : RedoButtons{kButtonsOtherOpen, kActionsOtherOpen, 4, 0})
             : RedoButtons{kButtonsClose, kActionsClose, 3, 2};

  // The log of a remote disk lives in the temp folder, under a name built only from the disk name.
  // Nothing is searched for or asked about, and the function returns true.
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
    // The base is cut to 120 characters, so the name is at most "nbd_redo_" + 120 + "_" + 16 hex
    // digits; the hash keeps cut names apart.
    if (b.size() > 120) b.resize(120);
    snprintf(redoPath, size, "%s/nbd_redo_%s_%016llx", tmp, b.c_str(),
             static_cast<unsigned long long>(RedoHash(clean)));
    free(base);
    free(tmp);
    // At close, the temporary log of a nonpersistent remote disk is deleted. At open, or in other
    // modes, the same name is simply reused.
    if (!atOpen && (*mode == DISK_MODE_NONPERSISTENT ||
                    *mode == DISK_MODE_INDEPENDENT_NONPERSISTENT)) {
      DiskLib_Unlink(redoPath, nullptr);
    }
    return true;
  }

  UndoContext ctx{nullptr, nullptr};
  char cwd[4096];
  // The working directory is passed only when getcwd succeeds; otherwise ctx.workingDir stays
  // nullptr.
  if (getcwd(cwd, sizeof cwd) != nullptr) ctx.workingDir = cwd;
  bool exists = false;
  if (!Undo_FindRedoLog(&ctx, *fileName, redoPath, size, &exists)) return false;

  // A file at the reader's candidate name that the reader did not accept as this disk's log gets
  // checked. If the disk already holds its changes, it is removed. For an undoable disk it is
  // otherwise refused, so the open never writes into a foreign file. Other modes go on past it.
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
  // In non-undoable modes with no log, the redo path is cleared, so the caller sees an empty name.
  if (!undoable && !exists) {
    // Persistent and nonpersistent disks need no name of their own here.
    redoPath[0] = '\0';
    return true;
  }
  if (exists) {
    RedoAction action = REDO_CANCEL;
    // keepRedo bypasses every question. At open the mode becomes UNDOABLE, and APPEND then raises
    // it to UNDOABLE_APPEND below; at close the log stays untouched.
    if (keep) {
      // Logs are kept as they are: an open goes on writing into its log.
      if (atOpen) *mode = DISK_MODE_UNDOABLE;
      action = atOpen ? REDO_APPEND : REDO_KEEP;
    } else if (DiskRedoUnwritten(redoPath)) {
      // An unwritten log is discarded without asking, since nothing in it can be lost.
      action = REDO_DISCARD;
    } else {
      // A valid "disk.undoAction" setting answers instead of the user. Any other value is logged
      // and the user is asked as if none were set.
      char *configured = ScsiConfig_GetString(nullptr, "disk.undoAction");
      int answer = -1;
      if (configured != nullptr && (strcasecmp(configured, "commit") == 0 ||
                                    strcasecmp(configured, "discard") == 0 ||
                                    strcasecmp(configured, "keep") == 0)) {
        answer = Disk_UndoActionButton(buttons, configured, DiskShown(*fileName).c_str());
      } else {
        if (configured != nullptr) DISK_LOG(1, "DISK: Bad undo-action '%s'", configured);
        char *modeName = Disk_ModeName(*mode);
        answer = atOpen
            ? Msg_Question(buttons.texts, buttons.defaultButton,
                           "@&!*@*@(msg.disk.redoLogExists)A redo log for %s disk %s was found.\n",
                           modeName, *fileName)
            : Msg_Question(buttons.texts, buttons.defaultButton,
                           "@&!*@*@(msg.disk.redoLogAction)Select an action for the redo log of "
                           "%s disk %s.\n", modeName, *fileName);
        free(modeName);
      }
      free(configured);
      // An answer outside the button list, such as a negative one, leaves REDO_CANCEL, which ends
      // in the cancel message and false.
      if (answer >= 0 && answer < buttons.count) action = buttons.actions[answer];
    }
    switch (action) {
      case REDO_DISCARD: {
        DiskLibError err = DiskLib_Unlink(redoPath, nullptr);
        if (DiskLib_IsFailure(err)) {
          Msg_Append("@&!*@*@(msg.disk.cantRemove)Cannot remove \"%s\": %s.\n", redoPath,
                     DiskLib_Err2Text(err));
          return false;
        }
        return true;
      }
      case REDO_COMMIT:
        // Commit merges the log into this disk and deletes it; false when the log does not belong
        // to the disk or the merge fails.
        return DiskCommit(*fileName, redoPath);
      case REDO_APPEND:
        *mode = DISK_MODE_UNDOABLE_APPEND;
        return true;
      case REDO_KEEP:
        return true;
      case REDO_CANCEL:
        break;
    }
    Msg_Append("@&!*@*@(msg.disk.cancelRedo)Cancelled redo operation.\n");
    return false;
  }
  // With no log found for an undoable disk, "redoLogDir", when set, names a new unique
  // "<dir>/<base>.REDO_xxxxxx". Otherwise redoPath stays as the undo-point reader filled it.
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

// The folder is chosen in this order: "<diskFileName>.redoLogDir", then "redoLogDir", then the
// ravlen-temp folder. Missing folders are created with mode 0700, and stale temporary logs in it
// are cleared first. Only the name "<folder>/<base>.TMPREDO_xxxxxx" is produced; the caller
// creates the log.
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
  // A child is created only when no file is at childPath. *created records that this call made it,
  // so only such a file is unlinked when a later step fails.
  if (!File_Exists(childPath)) {
    DiskLibInfo *info = nullptr;
    DiskLibError err = DiskLib_GetInfo(parent, &info);
    if (DiskLib_IsFailure(err)) return err;
    DiskLibCreateParams params{};
    uint32_t t = info->createType;
    DiskLib_FreeInfo(info);
    // The child's create type follows the parent's create type.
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
  // In-flight I/O on the parent finishes before the child is opened on top of it.
  DiskLib_WaitIo(parent);
  // The child opens without DISKLIB_OPEN_PARENTS; it is linked to the already-open parent by the
  // attach below.
  DiskLibError err = Disk_OpenChecked(childPath, flags & ~DISKLIB_OPEN_PARENTS, child);
  if (DiskLib_IsFailure(err)) {
    DISK_LOG(1, "DISK: DiskOpenOrCreateChild() failed to open disk '%s' : %s (%d).", childPath,
             DiskLib_Err2Text(err), static_cast<int>(err));
    if (*created) DiskLib_Unlink(childPath, nullptr);
    *created = false;
    return err;
  }
  // On attach failure the child handle is closed and *child reset, so the caller receives either a
  // usable attached child or nullptr, with err returned in both cases.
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
  // The child is opened first and closed on every later failure; the parent is opened with its own
  // parents, so that the attach gives a full chain.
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
  // If the information cannot be read, links stays 2 and the combine starts at link 0. With 3
  // links (base, middle, log) it starts at link 1 and folds the last two.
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
  // The log is unlinked only after a combine and a sync that both succeeded.
  err = DiskLib_Unlink(childPath, nullptr);
  if (DiskLib_IsFailure(err)) {
    DISK_LOG(1, "DISK: DiskCommit: failed to unlink '%s' : %s (%d).", childPath,
             DiskLib_Err2Text(err), static_cast<int>(err));
    return false;
  }
  return true;
}

bool Disk_RedoAction(DiskFrontEnd *record) {
  // The CD-ROM emulation is destroyed and the pointer cleared, so a second call finds nothing left
  // to free.
  if (record->isCdrom) {
    // A CD-ROM has no redo log: its emulation goes.
    CDROM_Destroy(static_cast<CdromEmulation *>(record->cdrom));
    record->cdrom = nullptr;
    return true;
  }
  // The opened path is captured before the disk is closed and before the settings are read again.
  std::string opened = record->openedPath ? record->openedPath : "";
  bool ok = true;
  // The disk is closed before anything is deleted or merged, so no handle still holds the log. A
  // failed close only turns the result false; the redo action still runs.
  if (record->disk != nullptr) {
    ok = DiskLib_IsSuccess(DiskLib_Close(record->disk->handle));
    free(record->disk);
    record->disk = nullptr;
  }
  char *fileName = nullptr;
  DiskMode mode = DISK_MODE_NONE;
  if (!Disk_GetModeAndFile(record, &fileName, &mode)) return false;
  // A local temporary log of a nonpersistent disk is removed here unless it is kept. Remote ones
  // are removed by Disk_HandleUndoAction at close.
  if (mode == DISK_MODE_NONPERSISTENT && !record->keepRedo && !opened.empty()) {
    if (!Disk_IsRemoteName(opened.c_str())) {
      DiskLibError err = DiskLib_Unlink(opened.c_str(), nullptr);
      if (DiskLib_IsFailure(err)) ok = false;
    }
  }
  // atOpen is false, so a leftover log gets the close buttons (Commit, Discard, Keep), or keepRedo
  // keeps it.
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
