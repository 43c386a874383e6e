/*
 * Turns each configured IDE or SCSI target into a disk record: Disk_Configure reads the device
 * settings, pushes the record onto the device list and then either builds a CD-ROM emulation or
 * calls Disk_Open. Disk_Open chooses the file and mode, then DiskOpenBackend opens the
 * disk-library chain for that mode through Disk_OpenChecked, which can check, ask about and repair
 * a damaged disk. After that the record answers capacity and geometry queries and runs guest I/O
 * through Disk_SubmitIo, asking the user when a partition denies access. Disk_Close drains, syncs
 * and runs the redo action before freeing the record's strings.
 */
#include "lib/rvxscsilib/diskFrontEnd.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/disklib/diskLib.h"
#include "lib/diskgeo/diskgeo.h"
#include "lib/file/file.h"
#include "lib/cred/credentials.h"
#include "lib/cred/diskName.h"
#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/config/config.h"
#include "lib/log/log.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/rvxscsilib/scsiAdapter.h"
#include "lib/config/scsiConfig.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"

namespace {

// Tags every log line and every not-implemented or not-reached report from this file.
constexpr char kFile[] = "lib/rvxscsilib/diskFrontEnd";
#define DISK_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// The order matters: Disk_Configure treats entries from index 4 onward as CD-ROM types, so a
// hard-disk type inserted before that point would shift a CD-ROM type into the hard-disk range.
constexpr const char *kDeviceTypes[] = {"rawDisk",     "plainDisk",  "ata-hardDisk", "scsi-hardDisk",
                                        "atapi-cdrom", "scsi-cdrom", "cdrom-raw",    "cdrom-image"};

// Every path shown in a message or log goes through here: it is copied into a buffer of
// kDiskRedoPathSize bytes by the sanitizer, then credentials in it are masked. A null name is
// shown as empty.
std::string DiskSanitized(const char *name) {
  char buf[kDiskRedoPathSize];
  RvxScsiLib_CpySanitizePath(name ? name : "", sizeof buf, buf);
  return Cred_MaskInText(buf);
}

// Where the disk's files live on another machine; names of network disks
// are not files and are never looked up.
bool DiskOnRemoteFs(const char *path) {
  return path != nullptr && *path != '\0' && !Disk_IsRemoteName(path) && File_IsRemote(path);
}

// Walks the parents of the disk at path, each checked on its own (a check
// covers one file): true when one of them needs repair.
bool DiskAncestorNeedsRepair(const char *path) {
  // The walk is capped at 64 levels, so a cyclic or very long parent chain ends as "no repair
  // needed" rather than looping.
  std::string current = path;
  for (int depth = 0; depth < 64; ++depth) {
    DiskLibHandle *h = nullptr;
    if (DiskLib_IsFailure(DiskLib_Open(current.c_str(),
                                       DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_READ_ONLY,
                                       nullptr, &h))) {
      // A file that will not open ends the walk with false, so only a parent that the check
      // reports as damaged yields true.
      return false;
    }
    DiskLibInfo *info = nullptr;
    std::string hint, parent;
    if (DiskLib_IsSuccess(DiskLib_GetInfo(h, &info)) && info->parentFileNameHint != nullptr) {
      hint = info->parentFileNameHint;
    }
    DiskLib_FreeInfo(info);
    DiskLib_Close(h);
    // An empty hint means the current disk has no parent, so the top of the chain was reached with
    // no damage found.
    if (hint.empty() || DiskLib_IsFailure(DiskLib_ParentPath(current.c_str(), hint.c_str(), &parent))) {
      return false;
    }
    DiskLibCheckReport *report = nullptr;
    // A check that fails outright counts as undamaged; only a successful check whose report asks
    // for repair counts.
    const bool damaged = DiskLib_IsSuccess(DiskLib_Check(parent.c_str(), nullptr, &report)) &&
                         report->needsRepair;
    DiskLib_FreeCheckReport(report);
    if (damaged) return true;
    // Moves one level up; the next pass opens this parent and reads its own hint.
    current = parent;
  }
  return false;
}

void DiskPostParentNeedsRepair(const std::string &shown) {
  Msg_Post(MSG_ERROR,
           "@&!*@*@(msg.disk.rdonlyParentNeedsRepair)A parent disk of %s has internal "
           "inconsistencies that need to be repaired before the disk may be used.  You will "
           "probably need to run the disk checker on the parent disk(s) manually. Please refer "
           "to the %s manual for further instructions on this.\n",
           shown.c_str(), kMsgProductName);
}

// Reads C/H/S from the disk's descriptor keys, leaving 0 for any that are missing. BIOS geometry
// comes from biosCylinders/biosHeads/biosSectors when biosCylinders exists; otherwise it is
// derived from record->capacity, so capacity must be set before this call.
void DiskReadGeometry(DiskFrontEnd *record, DiskLibHandle *handle) {
  // Parses base 10 and returns true whenever the key exists, even if it is not numeric ("abc"
  // stores 0). The fetched value is freed on both paths.
  auto readInt = [handle](const char *key, int32_t *out) {
    char *v = nullptr;
    if (DiskLib_IsSuccess(DiskLib_DBGet(handle, key, &v)) && v != nullptr) {
      *out = static_cast<int32_t>(strtol(v, nullptr, 10));
      free(v);
      return true;
    }
    free(v);
    return false;
  };
  record->geometry[0] = record->geometry[1] = record->geometry[2] = 0;
  readInt("geometry.cylinders", &record->geometry[0]);
  readInt("geometry.heads", &record->geometry[1]);
  readInt("geometry.sectors", &record->geometry[2]);
  int32_t bios[3] = {};
  if (readInt("geometry.biosCylinders", &bios[0])) {
    readInt("geometry.biosHeads", &bios[1]);
    readInt("geometry.biosSectors", &bios[2]);
  } else {
    char *adapter = nullptr;
    DiskLib_DBGet(handle, "adapterType", &adapter);
    // adapterType "ide", in any case, selects kind 1; any other value or a missing key selects 2.
    uint32_t kind = (adapter != nullptr && strcasecmp(adapter, "ide") == 0) ? 1 : 2;
    free(adapter);
    DiskGeometry g{};
    DiskGeo_GetBiosGeometry(kind, record->capacity, &g);
    bios[0] = static_cast<int32_t>(g.cylinders);
    bios[1] = static_cast<int32_t>(g.heads);
    bios[2] = static_cast<int32_t>(g.sectors);
  }
  // The three values are copied in one step so that either branch can fill bios.
  memcpy(record->biosGeometry, bios, sizeof bios);
}

// Msg_Question returns the index of the chosen button, so the order here must stay in step with
// the enum below.
const char *const kAccessButtons[] = {
    "@&!*@*@(button.disk.allow)Allow", "@&!*@*@(button.disk.allowall)Allow all",
    "@&!*@*@(button.disk.deny)Deny", "@&!*@*@(button.disk.denyall)Deny all", nullptr};
enum : int { kAccessAllow = 0, kAccessAllowAll = 1, kAccessDeny = 2, kAccessDenyAll = 3 };

// Returns the message text for a button, or an empty string when there is none, and frees the
// buffer that was looked up.
std::string DiskButtonText(const char *button) {
  char *text = Msg_GetString(button);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// The question on a partition the user has no access to; the answer is a
// button of kAccessButtons.
int DiskAskAccess(bool read) {
  // Each button's text is fetched so that the question can name the buttons the user sees.
  const std::string allow = DiskButtonText(kAccessButtons[kAccessAllow]);
  const std::string allowAll = DiskButtonText(kAccessButtons[kAccessAllowAll]);
  const std::string deny = DiskButtonText(kAccessButtons[kAccessDeny]);
  const std::string denyAll = DiskButtonText(kAccessButtons[kAccessDenyAll]);
  if (read) {
    // Deny is the default answer.
    return Msg_Question(kAccessButtons, kAccessDeny,
                        "@&!*@*@(msg.disk.permission.read)You do not have read access to a "
                        "partition.\nSelect %s to override access rights for this read.\nSelect "
                        "%s to override access rights for this and subsequent reads to all raw "
                        "disk partitions during this run of the virtual machine.\nSelect %s to "
                        "refuse this read.\nSelect %s to refuse this and subsequent reads to all "
                        "disk partitions which do not have read access during this run of the "
                        "virtual machine.\n",
                        allow.c_str(), allowAll.c_str(), deny.c_str(), denyAll.c_str());
  }
  return Msg_Question(kAccessButtons, kAccessDeny,
                      "@&!*@*@(msg.disk.permission.write)You do not have write access to a "
                      "partition.\nSelect %s to override access rights for this write.\nSelect "
                      "%s to override access rights for this and subsequent writes to all raw "
                      "disk partitions during this run of the virtual machine.\nSelect %s to "
                      "refuse this write.\nSelect %s to refuse this and subsequent writes to all "
                      "safe raw disk partitions which do not have write access during this run of "
                      "the virtual machine.\n",
                      allow.c_str(), allowAll.c_str(), deny.c_str(), denyAll.c_str());
}

// True when the refusal stands (Yes, the default).
bool DiskConfirmDeny() {
  // Yes is index 0 and is also the default, so a default answer keeps the refusal.
  static const char *const kYesNo[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", nullptr};
  const std::string deny = DiskButtonText(kAccessButtons[kAccessDeny]);
  const std::string denyAll = DiskButtonText(kAccessButtons[kAccessDenyAll]);
  return Msg_Question(kYesNo, 0,
                      "@&!*@*@(msg.disk.deny.access)Selecting %s or %s will return a fatal disk "
                      "error to the boot program (e.g., LILO) or guest operating system running "
                      "in the virtual machine. The boot program or guest operating system may not "
                      "be able to handle the error(s). This may prevent the virtual machine from "
                      "powering on or continuing to run. Do you want to continue?\n",
                      deny.c_str(), denyAll.c_str()) == 0;
}

// Maps a library result to a guest status. Out of range wins over direction. Read-only and
// permission errors become write-protected only for writes, so a read failing with
// DISKLIB_PERMISSIONS ends as DISK_IO_READ_ERROR. Every other failure is a read or write error by
// direction.
void DiskIoFinish(DiskFrontEnd *record, IOVector *iov, DiskLibError err, DiskIoDoneFn done,
                  void *data) {
  int status;
  uint32_t code = DiskLib_ErrCode(err);
  if (code == DISKLIB_SUCCESS) {
    status = DISK_IO_SUCCESS;
  } else if (code == DISKLIB_OUTOFRANGE) {
    status = DISK_IO_OUT_OF_RANGE;
  } else if (!iov->read && (code == DISKLIB_RDONLY || code == DISKLIB_PERMISSIONS)) {
    status = DISK_IO_WRITE_PROTECTED;
  } else {
    status = iov->read ? DISK_IO_READ_ERROR : DISK_IO_WRITE_ERROR;
  }
  (void)record;
  done(status, data);
}

}  // namespace

// DiskName_IsRemote decides; a null name is never remote.
bool Disk_IsRemoteName(const char *name) { return name != nullptr && DiskName_IsRemote(name); }

// The persistent label also covers any mode without a case below, and both undoable modes share
// one label. The string comes from Msg_GetString; Disk_Open frees it after logging.
char *Disk_ModeName(DiskMode mode) {
  const char *text = "@&!*@*@(button.disk.mode.persistent)persistent";
  switch (mode) {
    case DISK_MODE_NONPERSISTENT: text = "@&!*@*@(button.disk.mode.nonpersistent)nonpersistent"; break;
    case DISK_MODE_INDEPENDENT_PERSISTENT:
      text = "@&!*@*@(button.disk.mode.independentpersistent)independent-persistent"; break;
    case DISK_MODE_INDEPENDENT_NONPERSISTENT:
      text = "@&!*@*@(button.disk.mode.independentnonpersistent)independent-nonpersistent"; break;
    case DISK_MODE_UNDOABLE: case DISK_MODE_UNDOABLE_APPEND:
      text = "@&!*@*@(button.disk.mode.undoable)undoable"; break;
    default: break;
  }
  return Msg_GetString(text);
}

// The file name must be present and non-empty. The mode defaults to "persistent", and only
// persistent, nonpersistent and undoable are accepted, in any case. On failure *fileName is null
// and *mode is left as it was; on success the caller frees *fileName.
bool Disk_GetModeAndFile(DiskFrontEnd *record, char **fileName, DiskMode *mode) {
  *fileName = ScsiConfig_GetStringExpanded(nullptr, "%s.fileName", record->name);
  if (*fileName == nullptr || **fileName == '\0') {
    Msg_Append("@&!*@*@(msg.disk.noFile)Bad parameter %s.fileName: no file specified.\n",
               record->name);
    free(*fileName);
    *fileName = nullptr;
    return false;
  }
  char *m = ScsiConfig_GetString("persistent", "%s.mode", record->name);
  bool ok = true;
  if (strcasecmp(m, "persistent") == 0) {
    *mode = DISK_MODE_PERSISTENT;
  } else if (strcasecmp(m, "nonpersistent") == 0) {
    *mode = DISK_MODE_NONPERSISTENT;
  } else if (strcasecmp(m, "undoable") == 0) {
    *mode = DISK_MODE_UNDOABLE;
  } else {
    Msg_Append("@&!*@*@(msg.disk.badMode)Bad parameter %s.mode: \"%s\".\n", record->name, m);
    ok = false;
  }
  free(m);
  if (!ok) {
    free(*fileName);
    *fileName = nullptr;
  }
  return ok;
}

// Returns at once on success. A failure other than needs-repair is only reported, with a specific
// error when the open-parent failure is caused by a damaged ancestor. A disk that needs repair is
// checked, the user is asked according to the report, and the disk is repaired and opened again.
// Whenever the disk stays unrepaired, the original open error is returned so the caller sees a
// failure.
uint32_t Disk_OpenChecked(const char *path, uint32_t flags, DiskLibHandle **handle) {
  DiskLibError err = DiskLib_Open(path, flags, nullptr, handle);
  if (DiskLib_IsSuccess(err)) return err;
  const std::string shown = DiskSanitized(path);
  if (DiskLib_ErrCode(err) != DISKLIB_NEEDSREPAIR) {
    // A parent that needs repair stops the chain as a parent that would not
    // open; the check tells the two apart.
    if (DiskLib_ErrCode(err) == DISKLIB_OPENPARENT && DiskAncestorNeedsRepair(path)) {
      DiskPostParentNeedsRepair(shown);
      return err;
    }
    Msg_Append("@&!*@*@(msg.disk.diskLibErr)Disk library failed (%s). ", DiskLib_Err2Text(err));
    return err;
  }
  // A read-only open cannot repair the file in place, so the user only gets the message.
  if (flags & DISKLIB_OPEN_READ_ONLY) {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.disk.rdonlyNeedsRepair)The disk %s has internal inconsistencies that "
             "need to be repaired before the disk may be used.  The disk is currently being opened "
             "Read-Only, so you may need to run the disk checker manually on this disk. Please "
             "refer to the %s manual for further instructions on this.\n",
             shown.c_str(), kMsgProductName);
    return err;
  }
  DiskLibCheckReport *report = nullptr;
  DiskLibError cerr = DiskLib_Check(path, nullptr, &report);
  if (DiskLib_IsFailure(cerr)) {
    DISK_LOG(1, "DISK: Unable to check disk: %s.", DiskLib_Err2Text(cerr));
    return cerr;
  }
  bool repair = true;
  static const char *const kYesNo[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", nullptr};
  if (report->unrepairable) {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.disk.unrepairable)The disk %s has one or more internal errors that "
             "cannot be fixed. The only option is to restore from a backup copy of this disk.",
             shown.c_str());
    DiskLib_FreeCheckReport(report);
    return err;
  }
  // When the report is neither scary nor reports any lost sectors, no question is asked and the
  // answer stays 0 (Yes), so the repair goes ahead silently.
  int answer = 0;
  if (report->scary && report->lostSectors == 0 && report->mayLoseSectors == 0) {
    // Both scary questions default to No (index 1); the plain consistency question below defaults
    // to Yes.
    answer = Msg_Question(kYesNo, 1,
                          "@&!*@*@(msg.disk.scaryWithNoLostSectors)The disk %s has internal "
                          "consistency errors that may be caused by partial corruption of the disk "
                          "file.  It is recommended that you restore a backup of this virtual "
                          "machine. If you do not have a backup, %s can repair the disk, but there "
                          "is a possibility that the data on the disk may be corrupt and affect the "
                          "stability of the guest.\nDo you wish to repair the disk and continue?",
                          shown.c_str(), kMsgProductName);
  } else if (report->scary) {
    answer = Msg_Question(kYesNo, 1,
                          "@&!*@*@(msg.disk.scaryWithLostSectors)The disk %s has internal "
                          "inconsistencies that are likely due to corruption of the disk file.  It "
                          "is highly recommended that you restore a backup of this virtual "
                          "machine, as guest data may also be corrupted. This can lead to "
                          "instability and unexpected behavior inside the guest. If you do not "
                          "have a backup, %s can repair the disk to let the guest attempt to boot "
                          "from it, however, it is recommended that you attempt to salvage your "
                          "data and move it to a different or new virtual machine.  If you do "
                          "choose to repair, %lld sectors of data will be lost and an additional "
                          "%lld sectors may be lost in the recovery process.\nDo you wish to "
                          "repair the disk and continue?",
                          shown.c_str(), kMsgProductName,
                          static_cast<long long>(report->lostSectors),
                          static_cast<long long>(report->mayLoseSectors));
  } else if (report->lostSectors != 0 || report->mayLoseSectors != 0) {
    answer = Msg_Question(kYesNo, 0,
                          "@&!*@*@(msg.disk.consistencyErrors)The disk %s has internal consistency "
                          "errors that were most likely caused by a host crash or host power "
                          "failure.  %s can attempt to repair these errors, and typically the guest "
                          "will continue to function normally. However, there is a chance that "
                          "important guest data has been lost and the guest may not function "
                          "properly.  As a result, you may wish to restore this virtual machine "
                          "from backup.\nDo you wish to repair the disk and continue?",
                          shown.c_str(), kMsgProductName);
  }
  // Answer 1 is No in kYesNo.
  repair = answer != 1;
  if (!repair) {
    // The disk stays as it is; the open fails with the question as its text.
    Msg_Post(MSG_ERROR, "@&!*@*@(msg.disk.notRepaired)The disk %s was not repaired.", shown.c_str());
    DiskLib_FreeCheckReport(report);
    return err;
  }
  // The repair is driven by the report from the check above; the report is freed straight after,
  // whatever the outcome.
  DiskLibError rerr = DiskLib_Repair(path, nullptr, report);
  DiskLib_FreeCheckReport(report);
  if (DiskLib_IsFailure(rerr)) {
    // Opened after a failed repair, the disk would be used half mended.
    DISK_LOG(1, "DISK: Unable to repair disk '%s': %s.", shown.c_str(), DiskLib_Err2Text(rerr));
    Msg_Append("@&!*@*@(msg.disk.diskLibErr)Disk library failed (%s). ", DiskLib_Err2Text(rerr));
    return rerr;
  }
  // Opens again with the same flags, and its result is returned, so a disk that still fails after
  // the repair reports that failure.
  return DiskLib_Open(path, flags, nullptr, handle);
}

// Builds the device name from its parts, e.g. "scsi", 0, 1 gives "scsi0:1", cut to 15 characters.
// An absent device returns true with *present false. An unknown deviceType fails before the record
// is touched. A known type fills the record and pushes it onto the device list before anything is
// opened. A CD-ROM returns after its emulation is created; a hard disk is opened, and on failure
// it is marked disabled but stays on the list.
bool Disk_Configure(ScsiDeviceList *owner, const char *prefix, int adapterN, int targetT,
                    int minVirtualTime, DiskFrontEnd *record, DiskFlushHookFn flushHook,
                    ScsiDevice *flushArg, bool *present) {
  char name[16];
  snprintf(name, sizeof name, "%s%d:%d", prefix, adapterN, targetT);
  *present = ScsiConfig_GetBool(false, "%s.present", name);
  if (!*present) return true;
  // Only prefixes starting with "ide" or "scsi" are handled; any other prefix reaches
  // RVX_NOT_IMPLEMENTED.
  bool ide = strncmp(prefix, "ide", 3) == 0;
  if (!ide && strncmp(prefix, "scsi", 4) != 0) RVX_NOT_IMPLEMENTED(kFile);
  // The default type follows the bus: ata-hardDisk for ide, scsi-hardDisk for scsi.
  char *type = ScsiConfig_GetString(ide ? "ata-hardDisk" : "scsi-hardDisk", "%s.deviceType", name);
  bool known = false, cdrom = false;
  for (size_t i = 0; i < sizeof kDeviceTypes / sizeof *kDeviceTypes; ++i) {
    if (type != nullptr && strcmp(type, kDeviceTypes[i]) == 0) {
      known = true;
      cdrom = i >= 4;
    }
  }
  if (!known) {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.disk.badDeviceType)Bad parameter : %s. The type of the device is : %s. "
             "Failed to configure %s device.\n", name, type ? type : "", name);
    free(type);
    return false;
  }
  record->flushHook = flushHook;
  record->flushArg = flushArg;
  // name and deviceType are owned by the record and freed in Disk_Close.
  record->name = strdup(name);
  record->close = Disk_Close;
  record->snapshotCheck = cdrom ? Disk_CdromSync : Disk_CheckpointMessages;
  snprintf(record->displayName, sizeof record->displayName, "%s", name);
  record->isHardDisk = cdrom ? 0 : 1;
  // The record is on the list before the open, so Disk_Close removes it even when the open failed.
  ScsiDeviceList_Push(record);
  record->adapterN = static_cast<uint32_t>(adapterN);
  record->targetT = static_cast<uint32_t>(targetT);
  record->busPrefix = ide ? "ide" : "scsi";
  record->deviceType = type;
  // Disk_Open passes keepRedo to Disk_ChooseRedoLog; it is cleared again once the hard disk is
  // open.
  record->keepRedo = owner != nullptr && owner->keepRedo;
  record->minVirtualTime = minVirtualTime;
  if (cdrom) {
    // The CD-ROM emulation is built over this record by its own device.
    record->isCdrom = 1;
    // "auto detect" is the default when no file name is configured.
    record->cdFileName = ScsiConfig_GetStringExpanded("auto detect", "%s.fileName", name);
    record->cdrom = CDROM_Init(record->cdFileName, name);
    record->connect = Disk_ConnectCdrom;
    record->release = Disk_CdromRelease;
    record->synchronous = ScsiConfig_GetBool(false, "cdrom.synchronous");
    record->asyncTimeout = ScsiConfig_GetLong(100, "cdrom.asyncTimeout");
    return true;
  }
  // Cleared so that no path from an earlier use is taken as this disk's redo log;
  // Disk_ChooseRedoLog or DiskOpenBackend may fill it.
  record->redoPath[0] = '\0';
  bool disable = false;
  if (!Disk_Open(record, &disable)) {
    record->disabled = 1;
    return false;
  }
  Config_WriteChecked(nullptr);
  // A "C/H/S" override such as "1024/255/63", with all three values positive, replaces the BIOS
  // geometry that DiskReadGeometry derived; anything malformed only warns and keeps the derived
  // values.
  char *bios = ScsiConfig_GetString(nullptr, "%s.biosGeometry", name);
  if (bios != nullptr) {
    int c = 0, h = 0, s = 0;
    if (sscanf(bios, "%d/%d/%d", &c, &h, &s) == 3 && c > 0 && h > 0 && s > 0) {
      record->biosGeometry[0] = c;
      record->biosGeometry[1] = h;
      record->biosGeometry[2] = s;
    } else {
      Msg_Post(MSG_WARNING, "@&!*@*@(msg.disk.badBiosGeometry)Bad biosGeometry ('%s') for disk %s.\n",
               bios, name);
    }
    free(bios);
  }
  record->keepRedo = 0;
  return true;
}

// Chooses the file and mode, refuses a persistent disk that still has a redo log, builds the open
// flags from the configuration and opens the backend. On success it stores the holder, the mode,
// the sparse-root flag and the async settings. On any failure record->disk is null, and *disable
// becomes true only when powerOnWithDisabledDisk is set and the user answers Yes.
bool Disk_Open(DiskFrontEnd *record, bool *disable) {
  char *fileName = nullptr;
  DiskMode mode = DISK_MODE_NONE;
  bool ok = false;
  *disable = false;
  if (!Disk_ChooseRedoLog(record, &fileName, &mode, record->keepRedo, true)) {
    Msg_Append("@&!*@*@(msg.disk.noRedoDisk)Unable to check for the existence of an old redo log "
               "or failure to choose a filename for a new redo log for disk '%s'.\n",
               DiskSanitized(fileName ? fileName : record->name).c_str());
  } else {
    if ((mode == DISK_MODE_PERSISTENT || mode == DISK_MODE_INDEPENDENT_PERSISTENT) &&
        record->redoPath[0] != '\0' && File_Exists(record->redoPath)) {
      // A redo log of this very disk is waiting: opening the base on its own
      // would change the data under it. Nothing is merged or deleted
      // without the operator; the open fails naming it.
      Msg_Append("@&!*@*@(msg.disk.redoLogPersistent)The persistent disk %s has a redo log %s "
                 "that was neither committed nor discarded.\n",
                 DiskSanitized(fileName).c_str(), DiskSanitized(record->redoPath).c_str());
      Msg_Append("@&!*@*@(msg.disk.cancelRedo)Cancelled redo operation.\n");
    } else {
      char *modeName = Disk_ModeName(mode);
      DISK_LOG(3, "DISK: OPEN %s:%d:%d '%s' %s R[%s]", record->busPrefix, record->adapterN,
               record->targetT, DiskSanitized(fileName).c_str(), modeName,
               DiskSanitized(record->redoPath).c_str());
      free(modeName);
      uint32_t flags = 0;
      bool readOnlyNbd = ScsiConfig_GetBool(false, "%s.readOnlyNbd", record->name);
      if (ScsiConfig_GetBool(false, "%s.writeThrough", record->name)) flags |= DISKLIB_OPEN_WRITE_THROUGH;
      // Buffered when this disk asks for it or when hard-disk.useUnbuffered is set false globally.
      if (ScsiConfig_GetBool(false, "%s.buffered", record->name) ||
          !ScsiConfig_GetBool(true, "hard-disk.useUnbuffered")) {
        flags |= DISKLIB_OPEN_BUFFERED;
      }
      // readOnlyNbd protects the base only: a redo log keeps the writes.
      if (readOnlyNbd) {
        // Only modes that write to the base are made read-only; the other modes write to a redo
        // child.
        if (mode == DISK_MODE_PERSISTENT || mode == DISK_MODE_INDEPENDENT_PERSISTENT) {
          flags |= DISKLIB_OPEN_READ_ONLY;
          record->readOnly = 1;
        }
      }
      DiskHolder *holder = DiskOpenBackend(flags, record, fileName, mode);
      if (holder != nullptr) {
        record->disk = holder;
        record->mode = mode;
        if (ScsiConfig_GetBool(false, "%s.lazy", record->name)) {
          DiskLib_SetIoMode(holder->handle, 1);
        }
        DiskLibInfo *info = nullptr;
        if (DiskLib_IsSuccess(DiskLib_GetInfo(holder->handle, &info))) {
          uint32_t t = info->createType;
          // Set only when the parent CID equals the sentinel compared here, the chain has one link
          // and createType is one of the listed values; if GetInfo fails, the flag keeps its
          // earlier value.
          record->isSparseRoot = info->parentCID == 0xFFFFFFFFu && info->numLinks == 1 &&
                                 (t == 1 || t == 2 || t == 4 || t == 7);
          DiskLib_FreeInfo(info);
        }
        record->isCdrom = 0;
        record->synchronous = ScsiConfig_GetBool(false, "hard-disk.synchronous");
        record->asyncTimeout = ScsiConfig_GetLong(200, "hard-disk.asyncTimeout");
        int32_t mvt = ScsiConfig_GetLong(0, "hard-disk.minVirtualTime");
        // Keeps the larger value: a caller value of 10 and a configured value of 0 give 10.
        if (mvt > record->minVirtualTime) record->minVirtualTime = mvt;
        ok = true;
      } else {
        Msg_Append("@&!*@*@(msg.disk.noBackEnd)Unable to open '%s'. ",
                   DiskSanitized(fileName).c_str());
      }
    }
  }
  if (!ok) {
    record->disk = nullptr;
    if (ScsiConfig_GetBool(false, "disk.powerOnWithDisabledDisk")) {
      static const char *const kYesNo[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                           nullptr};
      *disable = Msg_Question(kYesNo, 0,
                              "@&!*@*@(msg.disk.notConfigured)Failed to configure disk %s.  Do you "
                              "wish to continue with this disk disabled?\n", record->name) == 0;
    } else {
      Msg_Post(MSG_ERROR, "@&!*@*@(msg.disk.notConfigured2)Failed to configure disk %s.",
               record->name);
    }
  }
  // fileName is freed on every path, including when choosing the redo log failed.
  free(fileName);
  return ok;
}

// DISKLIB_OPEN_LOCK is always added. Persistent modes open the whole chain writable. Nonpersistent
// opens the base read-only, makes a temporary redo path and opens or creates a child there.
// Undoable and independent-nonpersistent reuse an existing redo file, or else build a child at
// record->redoPath. Undoable-append opens only the redo log. On success the holder gets the top
// handle, and capacity and geometry are read before the remote-file-system warning.
DiskHolder *DiskOpenBackend(uint32_t flags, DiskFrontEnd *record, const char *diskName,
                            DiskMode mode) {
  const uint32_t f = flags | DISKLIB_OPEN_LOCK;
  DiskLibHandle *base = nullptr, *child = nullptr, *top = nullptr;
  bool created = false;
  DiskLibError err = DiskLib_MakeError(DISKLIB_SUCCESS, 0);
  // Tracks which file is reported in logs and stored as record->openedPath.
  const char *opened = diskName;
  switch (mode) {
    case DISK_MODE_INDEPENDENT_PERSISTENT:
      DISK_LOG(1, "DISK: Independent-persistent disk opened like persistent disks.");
      [[fallthrough]];
    case DISK_MODE_PERSISTENT:
      err = Disk_OpenChecked(diskName, f | DISKLIB_OPEN_PARENTS, &top);
      break;
    case DISK_MODE_NONPERSISTENT:
      err = Disk_OpenChecked(diskName, f | DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READ_ONLY, &base);
      if (DiskLib_IsFailure(err)) break;
      if (!Disk_CreateTempRedo(diskName, record->redoPath, sizeof record->redoPath)) {
        record->redoPath[0] = '\0';
        err = DiskLib_MakeError(DISKLIB_INVAL, 0);
        break;
      }
      opened = record->redoPath;
      // The read-only bit is removed so that the child can take writes.
      err = DiskOpenOrCreateChild(record->redoPath, base, f & ~DISKLIB_OPEN_READ_ONLY, &child,
                                  &created);
      // base is cleared once the child is open so that the cleanup below never closes it.
      if (DiskLib_IsSuccess(err)) { top = child; base = nullptr; }
      break;
    case DISK_MODE_INDEPENDENT_NONPERSISTENT:
    case DISK_MODE_UNDOABLE:
      if (record->redoPath[0] != '\0' && File_Exists(record->redoPath)) {
        opened = record->redoPath;
        err = Disk_OpenChecked(record->redoPath, (f & ~DISKLIB_OPEN_READ_ONLY) | DISKLIB_OPEN_PARENTS, &top);
        break;
      }
      err = Disk_OpenChecked(diskName, f | DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READ_ONLY, &base);
      if (DiskLib_IsFailure(err)) break;
      opened = record->redoPath;
      err = DiskOpenOrCreateChild(record->redoPath, base, f & ~DISKLIB_OPEN_READ_ONLY, &child,
                                  &created);
      if (DiskLib_IsSuccess(err)) { top = child; base = nullptr; }
      break;
    case DISK_MODE_UNDOABLE_APPEND:
      opened = record->redoPath;
      err = Disk_OpenChecked(record->redoPath, (f & ~DISKLIB_OPEN_READ_ONLY) | DISKLIB_OPEN_PARENTS, &top);
      break;
    default:
      RVX_NOT_REACHED(kFile);
  }
  // A null top is treated as a failure even when no error code was returned.
  if (DiskLib_IsFailure(err) || top == nullptr) {
    DISK_LOG(1, "DISK: DiskOpenBackend failed to open disk '%s' : %s (%d).",
             DiskSanitized(opened).c_str(), DiskLib_Err2Text(err), static_cast<int>(err));
    if (base) DiskLib_Close(base);
    if (top) DiskLib_Close(top);
    // created is set only when this call made the child, so an existing redo log is never removed.
    if (created) DiskLib_Unlink(record->redoPath, nullptr);
    return nullptr;
  }
  // calloc zero-fills the holder; a failed allocation panics.
  auto *holder = static_cast<DiskHolder *>(calloc(1, sizeof(DiskHolder)));
  if (holder == nullptr) RVX_PANIC_MEM(kFile);
  holder->handle = top;
  memcpy(holder->displayName, record->displayName, sizeof holder->displayName);
  free(record->openedPath);
  record->openedPath = strdup(opened);
  record->createdChild = created;
  record->hasUndoPoint = 0;
  DiskLibInfo *info = nullptr;
  if (DiskLib_IsSuccess(DiskLib_GetInfo(top, &info))) {
    record->capacity = info->capacity;
    DiskLib_FreeInfo(info);
  }
  DiskReadGeometry(record, top);
  DISK_LOG(3, "DISK: OPEN '%s' Geo (%d/%d/%d) BIOS Geo (%d/%d/%d)", DiskSanitized(opened).c_str(),
           record->geometry[0], record->geometry[1], record->geometry[2], record->biosGeometry[0],
           record->biosGeometry[1], record->biosGeometry[2]);
  // A persistent disk checks its own file; every other mode, independent-persistent included,
  // checks record->redoPath. An empty path counts as local and continues.
  const bool goOn = mode == DISK_MODE_PERSISTENT ? Disk_WarnRemoteFs(diskName)
                                                 : Disk_WarnRemoteRedo(record->redoPath);
  // A cancel undoes the open, but the capacity and geometry already written into the record
  // remain.
  if (!goOn) {
    DISK_LOG(1, "DISK: Open of '%s' abandoned: its files are on a remote file system.",
             DiskSanitized(opened).c_str());
    free(holder);
    DiskLib_Close(top);
    if (created) DiskLib_Unlink(record->redoPath, nullptr);
    record->createdChild = 0;
    free(record->openedPath);
    record->openedPath = nullptr;
    return nullptr;
  }
  return holder;
}

// A local file returns true without a question; on a remote one, answer 1 (Cancel) abandons the
// open.
bool Disk_WarnRemoteFs(const char *path) {
  if (!DiskOnRemoteFs(path)) return true;
  return Msg_Hint(true, 1,
                  "@&!*@*@(msg.nfsmounted.persistent)Product %s is running with a disk file %s on "
                  "a remote file system.  Consequently, disk writes may be much slower compared "
                  "to a disk stored on a local file system.  You can improve performance by "
                  "copying your disk file to a local file system.\nClick OK to continue, Cancel "
                  "to abort.\n",
                  kMsgProductName, path) != 1;
}

bool Disk_WarnRemoteRedo(const char *path) {
  if (!DiskOnRemoteFs(path)) return true;
  // The button names are fetched so that the hint can tell the user which menu path to follow.
  const std::string settings = DiskButtonText("@&!*@*@(button.settings)Settings");
  const std::string editor = DiskButtonText("@&!*@*@(button.configEd)Configuration Editor...");
  const std::string options = DiskButtonText("@&!*@*@(button.configEd.options)Options");
  const std::string ok = DiskButtonText("@&!*@*@(button.ok)OK");
  const std::string cancel = DiskButtonText("@&!*@*@(button.cancel)Cancel");
  return Msg_Hint(true, 1,
                  "@&!*@*@(msg.nfsmounted.undoable)Your virtual machine is running with redo log "
                  "file \"%s\" on a remote file system. Consequently, disk writes may be much "
                  "slower compared to a redo log stored on a local file system. You can improve "
                  "performance by using a local redo log. To modify the location of the redo log "
                  "to a local filesystem, select menu %s > %s, then select panel %s and enter a "
                  "valid path in the redo log directory field.\nNote that once you change the "
                  "location of your redo logs, access to any non-committed redo logs will be "
                  "lost. Be sure to commit any changes that you want to keep before changing the "
                  "redo log directory name.\nSelect %s to continue, %s to abort.\n",
                  path, settings.c_str(), editor.c_str(), options.c_str(), ok.c_str(),
                  cancel.c_str()) != 1;
}

// Goes through Disk_OpenChecked with a read-only open, so a file that needs repair only produces a
// message and is never repaired here. On success the caller owns *info; on failure it is null.
bool DiskGetInfoFileName(const char *path, DiskLibInfo **info) {
  *info = nullptr;
  DiskLibHandle *handle = nullptr;
  // The file alone: its own content identifiers are what callers compare.
  DiskLibError err = Disk_OpenChecked(
      path, DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_READ_ONLY, &handle);
  if (DiskLib_IsSuccess(err)) {
    err = DiskLib_GetInfo(handle, info);
    DiskLib_Close(handle);
    if (DiskLib_IsSuccess(err)) return true;
    *info = nullptr;
  }
  DISK_LOG(1, "DISK: DiskGetInfoFileName: failed to open disk '%s' : %s (%d).",
           DiskSanitized(path).c_str(), DiskLib_Err2Text(err), static_cast<int>(err));
  return false;
}

// CD-ROM writes return false without calling done; CD-ROM reads go to the emulation. A hard disk
// with no record or no open disk returns false without calling done. A write to a read-only disk
// completes as write-protected. Otherwise the transfer runs, permission errors may prompt the
// user, and done gets the mapped status. A true result means done has been called or will be.
bool Disk_SubmitIo(DiskFrontEnd *record, IOVector *iov, DiskIoDoneFn done, void *data) {
  if (record != nullptr && record->isCdrom && record->cdrom != nullptr) {
    // A CD-ROM reads whole 2048-byte sectors through its interpreter.
    if (!iov->read) return false;
    CDROM_Readv(static_cast<CdromEmulation *>(record->cdrom), iov, done, data);
    return true;
  }
  if (record == nullptr || record->disk == nullptr) return false;
  if (!iov->read && record->readOnly) {
    done(DISK_IO_WRITE_PROTECTED, data);
    return true;
  }
  DiskLibHandle *handle = record->disk->handle;
  DiskLibError err = DiskLib_ReadWriteV(handle, iov, nullptr, nullptr);
  // Asks again until the user allows or confirms a refusal; once denyAll is set, later permission
  // errors fail without a question.
  while (DiskLib_ErrCode(err) == DISKLIB_PERMISSIONS && !record->denyAll) {
    const int answer = DiskAskAccess(iov->read);
    if (answer == kAccessAllow || answer == kAccessAllowAll) {
      // Allow lifts the restriction for this retry only; Allow all leaves it lifted for later I/O.
      DiskLib_SetAllowNoAccessExtents(true);
      err = DiskLib_ReadWriteV(handle, iov, nullptr, nullptr);
      if (answer == kAccessAllow) DiskLib_SetAllowNoAccessExtents(false);
      break;
    }
    if (answer == kAccessDenyAll) record->denyAll = 1;
    // A refusal is confirmed: the guest gets a disk error it may not
    // survive. No goes back to the access question.
    if (DiskConfirmDeny()) break;
    // On No, denyAll is cleared again and the loop asks the access question once more.
    record->denyAll = 0;
  }
  DiskIoFinish(record, iov, err, done, data);
  return true;
}

// A record with no open disk counts as drained.
bool Disk_Drain(DiskFrontEnd *record) {
  if (record == nullptr || record->disk == nullptr) return true;
  return DiskLib_IsSuccess(DiskLib_WaitIo(record->disk->handle));
}

// Unlike Disk_Drain, a record with no open disk counts as a failure.
bool Disk_Sync(DiskFrontEnd *record) {
  if (record == nullptr || record->disk == nullptr) return false;
  DiskLibError err = DiskLib_Sync(record->disk->handle);
  if (DiskLib_IsFailure(err)) {
    DISK_LOG(1, "DISK: Sync of %s failed: %s", record->name, DiskLib_Err2Text(err));
    return false;
  }
  return true;
}

// Hard disks use 512-byte blocks and take the stored capacity, or C*H*S when it is 0: 1024/16/63
// gives 1032192 blocks. The products are computed in 64 bits so that they cannot wrap.
void Disk_GetCapacity(DiskFrontEnd *record, uint64_t *blocks, uint32_t *blockSize) {
  if (record->isCdrom) {
    // The medium's size as it is now (0 without one).
    *blockSize = kCdromBlockSize;
    if (record->cdrom == nullptr ||
        !CDROM_GetCapacity(static_cast<CdromEmulation *>(record->cdrom), blocks)) {
      *blocks = 0;
    }
    return;
  }
  *blockSize = 512;
  *blocks = record->capacity;
  if (*blocks == 0) {
    *blocks = uint64_t(uint32_t(record->geometry[0])) * uint32_t(record->geometry[1]) *
              uint32_t(record->geometry[2]);
  }
  DISK_LOG(3, "DISK: Returning capacity: %llu for %s", static_cast<unsigned long long>(*blocks),
           record->name);
}

void Disk_GetGeometry(DiskFrontEnd *record, uint32_t *c, uint32_t *h, uint32_t *s) {
  if (record->isCdrom) {
    *c = *h = *s = 0;
    return;
  }
  // BIOS geometry is used whenever its cylinder count is nonzero, otherwise the disk's own
  // geometry.
  const int32_t *g = record->biosGeometry[0] != 0 ? record->biosGeometry : record->geometry;
  *c = static_cast<uint32_t>(g[0]);
  *h = static_cast<uint32_t>(g[1]);
  *s = static_cast<uint32_t>(g[2]);
  DISK_LOG(3, "DISK: returning geometry : %d/%d/%d", g[0], g[1], g[2]);
}

// At level 4 it logs one checksum over the whole buffer; at level 5 it adds one checksum per
// sector and a hex dump. The buffer must hold numSectors times the sector size: 2 sectors of 512
// bytes is 1024 bytes, or 64 dump lines.
void Disk_TraceIo(uint64_t numSectors, uint64_t startSector, const void *buffer, bool cdrom,
                  const char *detail, const char *label) {
  if (!Log_IsLevelEnabled(4) || buffer == nullptr) return;
  const size_t sector = cdrom ? 2048 : 512;
  const auto *p = static_cast<const uint8_t *>(buffer);
  DISK_LOG(4, "%s %s Checksum %#08x %llu Sectors from %llu", label, detail,
           Util_Checksum32(p, numSectors * sector), static_cast<unsigned long long>(numSectors),
           static_cast<unsigned long long>(startSector));
  if (!Log_IsLevelEnabled(5)) return;
  for (uint64_t i = 0; i < numSectors; ++i) {
    DISK_LOG(5, "%s %s Checksum %#08x Sector %llu", label, detail, Util_Checksum32(p + i * sector, sector),
             static_cast<unsigned long long>(startSector + i));
  }
  DISK_LOG(5, "%s %s %s%llu Sector(s) from %llu", label, detail, cdrom ? "packet " : "",
           static_cast<unsigned long long>(numSectors),
           static_cast<unsigned long long>(startSector));
  // Every byte, 16 a line: hex, then as text with the unprintable as '.'.
  const uint64_t total = numSectors * sector;
  for (uint64_t off = 0; off < total; off += 16) {
    char hex[16 * 3 + 1] = {};
    char text[16 + 1] = {};
    // Each row reads 16 bytes without a bound check; the total is a multiple of 16 because both
    // sector sizes are.
    for (int j = 0; j < 16; ++j) {
      const uint8_t b = p[off + j];
      // Each entry writes 3 characters and a NUL, so the last NUL lands on the array's terminator
      // at hex[48].
      snprintf(hex + j * 3, 4, "%02x ", b);
      text[j] = b < 0x20 || b >= 0x7F ? '.' : static_cast<char>(b);
    }
    DISK_LOG(5, "%s %s%s", label, hex, text);
  }
}

// The record always leaves the device list. An open disk or CD-ROM is flushed through the hook, or
// drained when there is none, then synced in the listed modes, then given its redo action. Writing
// ok = step && ok runs every step even after one fails. The owned strings are freed and nulled, so
// a second call frees nothing twice.
bool Disk_Close(DiskFrontEnd *record) {
  if (record == nullptr) return true;
  bool ok = true;
  ScsiDeviceList_Remove(record);
  if (record->disk != nullptr || record->cdrom != nullptr) {
    if (record->flushHook != nullptr) {
      record->flushHook(record->flushArg, true, false);
    } else {
      ok = Disk_Drain(record) && ok;
    }
    // What the host wrote must be on stable storage before the handle goes.
    if (record->mode == DISK_MODE_PERSISTENT || record->mode == DISK_MODE_UNDOABLE ||
        record->mode == DISK_MODE_UNDOABLE_APPEND) {
      ok = Disk_Sync(record) && ok;
    }
    ok = Disk_RedoAction(record) && ok;
  }
  if (!ok) {
    Msg_Post(MSG_ERROR, "@&!*@*@(msg.disk.closeFailed)Closing disk %s failed.\n", record->name);
  }
  free(record->name);
  free(record->deviceType);
  free(record->cdFileName);
  free(record->openedPath);
  record->name = record->deviceType = record->cdFileName = record->openedPath = nullptr;
  return ok;
}

// Disconnecting hits RVX_NOT_IMPLEMENTED. The file name and type are read again on every connect.
// atapi-cdrom and scsi-cdrom set neither image nor raw, only cdrom-raw reads the exclusive
// setting, and any other type fails. connectNotify gets the type string before it is freed.
bool Disk_ConnectCdrom(DiskFrontEnd *record, bool connect) {
  if (!connect) RVX_NOT_IMPLEMENTED(kFile);
  free(record->cdFileName);
  record->cdFileName = ScsiConfig_GetStringExpanded("auto detect", "%s.fileName", record->name);
  char *type = ScsiConfig_GetString("atapi-cdrom", "%s.deviceType", record->name);
  bool image = false, raw = false, exclusive = false;
  if (type != nullptr && (strcmp(type, "atapi-cdrom") == 0 || strcmp(type, "scsi-cdrom") == 0)) {
  } else if (type != nullptr && strcmp(type, "cdrom-raw") == 0) {
    raw = true;
    exclusive = ScsiConfig_GetBool(false, "%s.exclusive", record->name);
  } else if (type != nullptr && strcmp(type, "cdrom-image") == 0) {
    image = true;
  } else {
    Msg_Append("@&!*@*@(msg.disk.CDROMDeviceType)The deviceType for CD-ROM device %s must be "
               "'%s', '%s', '%s', or '%s'.\n", record->name, "atapi-cdrom", "scsi-cdrom",
               "cdrom-image", "cdrom-raw");
    free(type);
    return false;
  }
  bool ok = CDROM_Connect(record, image, raw, exclusive) == DISK_IO_CDROM_CONNECTED;
  if (ok && record->connectNotify != nullptr) record->connectNotify(record, type);
  free(type);
  return ok;
}

// The state is set even when there is no emulation to release.
void Disk_CdromRelease(DiskFrontEnd *record) {
  if (record->cdrom != nullptr) {
    CDROM_ReleaseLock(static_cast<CdromEmulation *>(record->cdrom), false);
  }
  record->state = 5;
}

bool Disk_CdromSync(void *, DiskFrontEnd *) { return true; }

// Paths too long for the redo buffer become empty. The undo nonpersistent and undoable values map
// to disk modes, and any other value is cast as it stands. The strings returned by the lookup are
// freed here.
bool Disk_FindRedoLog(DiskFrontEnd *, const char *deviceName, std::string *redo, DiskMode *mode) {
  char *file = nullptr, *found = nullptr;
  int m = 0;
  const bool ok = Undo_GetDiskRedoLog(nullptr, deviceName, &file, &found, &m);
  *redo = found != nullptr ? found : "";
  if (redo->size() >= kDiskRedoPathSize) redo->clear();
  *mode = m == UNDO_MODE_NONPERSISTENT ? DISK_MODE_NONPERSISTENT
          : m == UNDO_MODE_UNDOABLE    ? DISK_MODE_UNDOABLE
                                       : static_cast<DiskMode>(m);
  free(file);
  free(found);
  return ok;
}

namespace {

bool DiskCheckCheckpointable(DiskFrontEnd *record, bool suspend) {
  char name[32];
  // Builds the same bus-adapter:target name as Disk_Configure, e.g. "scsi0:1".
  snprintf(name, sizeof name, "%s%u:%u", record->busPrefix, record->adapterN, record->targetT);
  std::string redo;
  DiskMode mode = DISK_MODE_NONE;
  if (!Disk_FindRedoLog(record, name, &redo, &mode)) return false;
  // Suspending only needs to know where the disk's state is.
  if (suspend) return true;
  // A disk is checkpointable only with an undo point or in nonpersistent mode.
  if (record->hasUndoPoint || mode == DISK_MODE_NONPERSISTENT) return true;
  DISK_LOG(1, "DISK: Disk%u:%u not checkpointable", record->adapterN, record->targetT);
  return false;
}

}  // namespace

// An unconfigured disk always fails. A null context, or a state other than 1, passes without work.
// Otherwise it drains the disk, and if the checkpoint check fails it explains why, using the
// suspend message or one chosen by mode.
bool Disk_CheckpointMessages(void *context, DiskFrontEnd *record) {
  if (record->disk == nullptr) {
    Msg_Append("@&!*@*@(msg.disk.sync.Failed)Cannot take a snapshot of unconfigured disk: %s.\n",
               record->displayName);
    return false;
  }
  const auto *ctx = static_cast<const DiskCheckpointContext *>(context);
  if (ctx == nullptr || ctx->state != 1) return true;
  Disk_Drain(record);
  if (DiskCheckCheckpointable(record, ctx->suspend)) return true;
  if (ctx->suspend) {
    Msg_Append("@&!*@*@(msg.disk.notsuspendable)Disk '%s' could not be suspended.\n",
               record->displayName);
    return false;
  }
  // The message is chosen from the configured mode string, not from record->mode.
  char *mode = ScsiConfig_GetString("persistent", "%s.mode", record->name);
  if (mode != nullptr && strcasecmp(mode, "persistent") == 0) {
    Msg_Append("@&!*@*@(msg.disk.persistent.notcheckpointable)The snapshot could not be "
               "updated for disk '%s' because it is in persistent disk mode.\n", record->displayName);
  } else if (mode != nullptr && strcasecmp(mode, "undoable") == 0) {
    Msg_Append("@&!*@*@(msg.disk.undoable.notcheckpointable)The snapshot could not be updated "
               "for disk '%s' because it is an undoable disk with an appended redo log.\n", record->displayName);
  } else {
    Msg_Append("@&!*@*@(msg.disk.notcheckpointable)The snapshot could not be updated for disk "
               "'%s'.\n",
               record->displayName);
  }
  free(mode);
  return false;
}
