// The disk front end: between an emulated SCSI target and its disk. It reads
// the device's settings, opens the virtual disk through the disk library in
// the device's disk mode (with a redo log where the mode needs one), carries
// reads and writes, reports capacity and geometry, and at close waits for
// the disk, carries out the redo-log action and closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/misc/iovector.h"

struct DiskLibHandle;
struct DiskLibInfo;
struct ScsiDevice;
struct ScsiDeviceList;

enum DiskMode : int {
  DISK_MODE_NONE = 0,
  DISK_MODE_PERSISTENT = 1,
  DISK_MODE_NONPERSISTENT = 2,
  DISK_MODE_INDEPENDENT_PERSISTENT = 4,
  DISK_MODE_INDEPENDENT_NONPERSISTENT = 5,
  DISK_MODE_UNDOABLE = 7,
  DISK_MODE_UNDOABLE_APPEND = 8,
};

enum DiskIoStatus : int {
  DISK_IO_SUCCESS = 1975,
  DISK_IO_CDROM_CONNECTED = 1976,
  DISK_IO_CDROM_CONNECT_FAILED = 1977,
  DISK_IO_OUT_OF_RANGE = 1979,
  DISK_IO_READ_ERROR = 1982,
  DISK_IO_WRITE_ERROR = 1983,
  DISK_IO_NO_MEDIUM = 1984,
  DISK_IO_READ_FAILED_MEDIUM = 1986,
  // A write that the disk refuses (read-only, or access denied): the
  // initiator must see a protected medium, not a failing one.
  DISK_IO_WRITE_PROTECTED = 1988,
};

inline constexpr size_t kDiskRedoPathSize = 4096;

struct DiskHolder {
  DiskLibHandle *handle;
  char displayName[16];
};

using DiskIoDoneFn = void (*)(int status, void *data);
using DiskFlushHookFn = bool (*)(ScsiDevice *dev, bool reset, bool drain);

struct DiskFrontEnd {
  ScsiDeviceList *owner;
  DiskFrontEnd *next;
  uint32_t state;
  void *checkpointHook;
  uint8_t isHardDisk;
  char *name;
  char *cdFileName;
  bool (*close)(DiskFrontEnd *record);
  void (*release)(DiskFrontEnd *record);
  bool (*snapshotCheck)(void *context, DiskFrontEnd *record);
  bool (*connect)(DiskFrontEnd *record, bool connect);
  void *reserved0;
  char displayName[16];
  uint8_t disabled;
  DiskFrontEnd *nextConfigured;
  uint32_t reserved1;
  void *cdrom;  // the CD-ROM emulation state (a later device kind)
  DiskHolder *disk;
  char *openedPath;
  uint8_t hasUndoPoint;
  int32_t asyncTimeout;
  int32_t minVirtualTime;
  uint32_t adapterN;
  uint32_t targetT;
  ScsiDevice *device;
  const char *busPrefix;
  char *deviceType;
  uint32_t reserved2[2];
  int32_t geometry[3];
  int32_t biosGeometry[3];
  uint8_t isSparseRoot;
  uint8_t isCdrom;
  uint8_t synchronous;
  uint8_t keepRedo;
  char redoPath[kDiskRedoPathSize];
  void *reserved3;
  DiskFlushHookFn flushHook;
  ScsiDevice *flushArg;
  void (*connectNotify)(DiskFrontEnd *record, const char *deviceType);
  // What the open settled on.
  DiskMode mode;
  uint8_t readOnly;      // every write is refused
  uint8_t denyAll;       // the operator refused access for good
  uint8_t createdChild;  // this open made the redo log
  uint64_t capacity;     // sectors
};

// present: false when "<device>.present" is FALSE (nothing configured, no
// record pushed). False when the device cannot be created.
bool Disk_Configure(ScsiDeviceList *owner, const char *prefix, int adapterN, int targetT,
                    int minVirtualTime, DiskFrontEnd *record, DiskFlushHookFn flushHook,
                    ScsiDevice *flushArg, bool *present);
// Waits for the disk, carries out the redo-log action and closes the disk.
// False (with a posted message) when any of it failed.
bool Disk_Close(DiskFrontEnd *record);
bool Disk_Open(DiskFrontEnd *record, bool *disable);
DiskHolder *DiskOpenBackend(uint32_t flags, DiskFrontEnd *record, const char *diskName,
                            DiskMode mode);
uint32_t Disk_OpenChecked(const char *path, uint32_t flags, DiskLibHandle **handle);
// The transfer completes (done is called) before the call returns; false
// when it could not be started.
bool Disk_SubmitIo(DiskFrontEnd *record, IOVector *iov, DiskIoDoneFn done, void *data);
bool Disk_Drain(DiskFrontEnd *record);
// Makes every acknowledged write durable (SYNCHRONIZE CACHE).
bool Disk_Sync(DiskFrontEnd *record);
void Disk_GetCapacity(DiskFrontEnd *record, uint64_t *blocks, uint32_t *blockSize);
void Disk_GetGeometry(DiskFrontEnd *record, uint32_t *c, uint32_t *h, uint32_t *s);
// New text ("persistent", ...); the caller frees it.
char *Disk_ModeName(DiskMode mode);
bool Disk_GetModeAndFile(DiskFrontEnd *record, char **fileName, DiskMode *mode);
// Hints for a disk (persistent) or a redo log (other modes) on a remote
// file system; false when the user chose to abandon the open.
bool Disk_WarnRemoteFs(const char *path);
bool Disk_WarnRemoteRedo(const char *path);
// The disk's information, opened read-only without I/O; false (and *info
// NULL) when it cannot be opened. The caller frees it (DiskLib_FreeInfo).
bool DiskGetInfoFileName(const char *path, DiskLibInfo **info);
void Disk_TraceIo(uint64_t numSectors, uint64_t startSector, const void *buffer, bool cdrom,
                  const char *detail, const char *label);

// What a checkpoint asks of each device before it is taken.
struct DiskCheckpointContext {
  int state;     // 1: the checkpoint is being taken
  bool suspend;  // suspending rather than taking a snapshot
};
// The snapshot check of a hard disk (context: a DiskCheckpointContext):
// false, with the reason appended, when the disk cannot be checkpointed.
bool Disk_CheckpointMessages(void *context, DiskFrontEnd *record);
// The CD-ROM's: nothing is in flight between commands.
bool Disk_CdromSync(void *context, DiskFrontEnd *record);
// The redo log of a device by the undo-point reader ("" when none), and its
// mode; false when the device's settings name no disk or mode. The
// record's own redo path is left as it is: the close needs it.
bool Disk_FindRedoLog(DiskFrontEnd *record, const char *deviceName, std::string *redo,
                      DiskMode *mode);

// The CD-ROM record's connect (OpenDevice connects with true) and release
// operations.
bool Disk_ConnectCdrom(DiskFrontEnd *record, bool connect);
void Disk_CdromRelease(DiskFrontEnd *record);

// Redo logs.
// What a button of the redo-log question does.
enum RedoAction : int { REDO_COMMIT, REDO_DISCARD, REDO_APPEND, REDO_KEEP, REDO_CANCEL };
// One button list of the redo-log question: texts (NULL-terminated), what
// each does, and the default.
struct RedoButtons {
  const char *const *texts;
  const RedoAction *actions;
  int count;
  int defaultButton;
};
// The button that the "disk.undoAction" value action ("commit", "discard"
// or "keep") selects: the first, second or third, when that button is the
// action ("keep" also on an Append button); otherwise, logged, the first.
int Disk_UndoActionButton(const RedoButtons &buttons, const char *action, const char *diskName);
bool Disk_ChooseRedoLog(DiskFrontEnd *record, char **fileName, DiskMode *mode, bool keep,
                        bool atOpen);
bool Disk_HandleUndoAction(char **fileName, char *redoPath, size_t size, DiskMode *mode, bool keep,
                           bool atOpen);
bool Disk_CreateTempRedo(const char *diskFileName, char *redoPath, size_t size);
uint32_t DiskOpenOrCreateChild(const char *childPath, DiskLibHandle *parent, uint32_t flags,
                               DiskLibHandle **child, bool *created);
// Merges the redo log at childPath into its disk, which must be the one at
// parentPath (NULL: the child's own parent, as its descriptor names it).
bool DiskCommit(const char *parentPath, const char *childPath);
bool Disk_RedoAction(DiskFrontEnd *record);
char *Disk_GetRedoBaseName(const char *diskName);
// A remote name: '@' and a ':' after it.
bool Disk_IsRemoteName(const char *name);
