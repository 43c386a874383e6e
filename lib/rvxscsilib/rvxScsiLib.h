// The library's front door: the six exported functions and the interface
// record through which a host initialises the library, opens a virtual disk
// as an emulated SCSI hard disk, executes command blocks on it, reads its
// geometry, closes it and reads the last error text.
#pragma once

#include <cstdint>

#include "lib/log/log.h"

struct RvxScsiLibHandle;

using ScsiLibStatus = int;
enum : ScsiLibStatus {
  SCSILIB_OK = 0,
  SCSILIB_ALREADY_INITIALIZED = 1,
  SCSILIB_NOT_INITIALIZED = 2,
  SCSILIB_BAD_KIND = 3,
  SCSILIB_CREATE_FAILED = 5,
  SCSILIB_NO_RESOURCES = 6,
  // Closing did not finish cleanly (flush, close or redo-log action); the
  // handle is gone all the same and the message says what failed.
  SCSILIB_CLOSE_FAILED = 7,
};

enum : int { RVXSCSILIB_KIND_DISK = 0, RVXSCSILIB_KIND_CDROM = 1 };
enum : uint8_t {
  RVXSCSILIB_OPEN_LAZY = 0x01,
  RVXSCSILIB_OPEN_UNDOABLE = 0x02,
  RVXSCSILIB_OPEN_NONPERSISTENT = 0x04,
  RVXSCSILIB_OPEN_READONLY_NBD = 0x08,
};

inline constexpr int kRvxScsiLibSlots = 60;

struct RvxScsiLibInterface {
  ScsiLibStatus (*Init)(int initDiskLib);
  ScsiLibStatus (*Exit)();
  ScsiLibStatus (*OpenDevice)(const char *fileName, int kind, uint8_t flags,
                              RvxScsiLibHandle **out);
  ScsiLibStatus (*CloseDevice)(RvxScsiLibHandle **handle);
  ScsiLibStatus (*GetGeometry)(RvxScsiLibHandle *handle, uint32_t out[4]);
  ScsiLibStatus (*ExecuteCdb)(RvxScsiLibHandle *handle, const uint8_t *cdb, unsigned cdbLen,
                              void *buf, uint32_t bufLen, uint8_t *scsiStatus, uint32_t *ioLen);
  const char *(*GetLastErrorText)();
};

extern "C" {
const RvxScsiLibInterface *RvxScsiLib_GetInterface();
void RvxScsiLib_SetLogger(LogCallback fn, int maxLevel, int mask);
void RvxScsiLib_InitNfc(int mode);
void RvxScsiLib_SetNbdReadTimeout(int seconds);
void RvxScsiLib_SetNbdWriteTimeout(int seconds);
char *RvxScsiLib_CpySanitizePath(const char *src, int len, char *dst);
}

ScsiLibStatus RvxScsiLib_Init(int initDiskLib);
ScsiLibStatus RvxScsiLib_Exit();
ScsiLibStatus RvxScsiLib_OpenDevice(const char *fileName, int kind, uint8_t flags,
                                    RvxScsiLibHandle **out);
ScsiLibStatus RvxScsiLib_CloseDevice(RvxScsiLibHandle **handle);
ScsiLibStatus RvxScsiLib_GetGeometry(RvxScsiLibHandle *handle, uint32_t out[4]);
ScsiLibStatus RvxScsiLib_ExecuteCdb(RvxScsiLibHandle *handle, const uint8_t *cdb, unsigned cdbLen,
                                    void *buf, uint32_t bufLen, uint8_t *scsiStatus,
                                    uint32_t *ioLen);
const char *RvxScsiLib_GetLastErrorText();
void RvxScsiLib_MsgPost(int severity, const char *text, const char *id);
// The slot a handle occupies (its configuration keys are "scsi<slot>:0.*").
int RvxScsiLib_HandleSlot(const RvxScsiLibHandle *handle);
