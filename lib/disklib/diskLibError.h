// DiskLibError: the one result of every disk library operation.
//
// The low byte is the code (0 is success; callers test the low byte only).
// Codes that stand for another module's failure carry that module's result
// above it: FILEIO keeps the file-layer result in bits 12-15, SYSTEM the
// Windows-numbered error in bits 16-31, every other code its sub-error in
// bits 8-31.
#pragma once

#include <cstdint>

#include "lib/aiomgr/aiomgr.h"

using DiskLibError = uint32_t;

enum DiskLibErrorCode : uint32_t {
  DISKLIB_SUCCESS = 0,
  DISKLIB_INVAL = 1,
  DISKLIB_NOINIT = 2,
  DISKLIB_ASYNC = 3,
  DISKLIB_NOIO = 4,
  DISKLIB_PARTIALCHAIN = 5,
  DISKLIB_RDONLY = 6,
  DISKLIB_IOMGR = 7,
  DISKLIB_FILEIO = 8,
  DISKLIB_SYSTEM = 9,
  DISKLIB_CRYPTO = 10,
  DISKLIB_KEYSAFE = 11,
  DISKLIB_TOOBIGFORFS = 12,
  DISKLIB_NOSPACE = 13,
  DISKLIB_NEEDSREPAIR = 14,
  DISKLIB_INVALIDDISK = 15,
  DISKLIB_PERMISSIONS = 16,
  DISKLIB_OUTOFRANGE = 17,
  DISKLIB_CID_MISMATCH = 18,
  DISKLIB_CANTSHRINK = 19,
  DISKLIB_INVALIDDEVICE = 20,
  DISKLIB_PARTMISMATCH = 21,
  DISKLIB_UNSUPPORTEDDISKVERSION = 22,
  DISKLIB_OPENPARENT = 23,
  DISKLIB_NOTSUPPORTED = 24,
  DISKLIB_FILENOTFOUND = 25,
  DISKLIB_NEEDKEY = 26,
  DISKLIB_NOKEYOVERRIDE = 27,
  DISKLIB_NOTENCRYPTED = 28,
  DISKLIB_NOKEY = 29,
  DISKLIB_INVALIDPARTITIONTABLE = 30,
  DISKLIB_NOTNORMAL = 31,
  DISKLIB_NOTENCDESC = 32,
  DISKLIB_CANCELLED = 33,
  DISKLIB_NBD = 34,
  DISKLIB_NOTRVFS = 35,
  DISKLIB_BLKLST = 36,
  DISKLIB_RAWTOOBIG = 37,
  DISKLIB_FILENOPERMISSION = 38,
  DISKLIB_FILEEXISTS = 39,
  DISKLIB_TOOMANYOPENFILES = 40,
  DISKLIB_TOOMANYREDO = 41,
  DISKLIB_RAWTOOSMALL = 42,
  DISKLIB_INVALIDCHAIN = 43,
  DISKLIB_V2I = 44,
};

inline constexpr uint32_t kDiskLibNumErrors = 45;

inline constexpr uint32_t DiskLib_ErrCode(DiskLibError error) { return error & 0xFF; }
inline constexpr bool DiskLib_IsSuccess(DiskLibError error) {
  return DiskLib_ErrCode(error) == DISKLIB_SUCCESS;
}
inline constexpr bool DiskLib_IsFailure(DiskLibError error) { return !DiskLib_IsSuccess(error); }

// The constructor used throughout the library. IOMGR, FILEIO and SYSTEM
// results are classified by the Map functions below, so a "not found" from
// any layer becomes FILENOTFOUND; other codes keep subError in bits 8-31.
// A failure code never comes back as SUCCESS because its sub-error reads 0.
DiskLibError DiskLib_MakeError(uint32_t code, uint32_t subError);

// Windows error number of a failed call. 2, 4, 12 and 80 have codes of
// their own; 0 (a failure that stored no reason) is a general failure.
DiskLibError DiskLib_MapWin32Error(uint32_t win32Error);
// File-layer result: FILEIO_ERROR takes the thread's last error.
DiskLibError DiskLib_MapFileIOError(uint32_t fileResult);
// I/O-manager result, by its kind.
DiskLibError DiskLib_MapAIOError(AIOMgrResult aioResult);

// The error's message with its message identifier ("@&!*@*@(msg.disklib.X)
// text"); SYSTEM and V2I texts have none. Static text, never freed (SYSTEM
// texts live in a per-thread buffer until that thread's next call).
const char *DiskLib_Err2String(DiskLibError error);
// The same without the identifier: the form every log line uses.
const char *DiskLib_Err2Text(DiskLibError error);
