// Run-time binding of system functions that may be missing: a static table
// of libraries and functions, each library loaded and each function looked
// up the first time it is needed and remembered for the rest of the process.
// Callers use the wrappers, which report failure when the function is not
// there.
//
// Libraries are reached through the platform's module table (full paths or
// fakes, os/dynlib.h), never through the loader's search path.
#pragma once

#include <cstdint>

namespace plat {
class File;
}

// The device-set and configuration-manager types the wrappers pass on.
using W32DynDevInfoSet = void *;
using W32DynDevInst = uint32_t;
using W32DynConfigRet = uint32_t;

struct W32DynGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Records the device functions fill in; their layout belongs to the caller
// and the library that answers.
struct W32DynDevInfoData;
struct W32DynDevInterfaceData;
struct W32DynDevInterfaceDetailData;

// Configuration-manager results.
constexpr W32DynConfigRet W32DYN_CR_SUCCESS = 0;
constexpr W32DynConfigRet W32DYN_CR_CALL_NOT_IMPLEMENTED = 0x34;

// Library rows.
enum W32DynLibrary : int32_t {
  W32DYN_LIB_KERNEL32 = 0,
  W32DYN_LIB_SETUPAPI = 1,
  W32DYN_LIB_NEWDEV = 2,
  W32DYN_LIB_MSI = 3,
  W32DYN_LIB_ADVAPI32 = 4,
  W32DYN_LIB_ACTIVEDS = 5,
  W32DYN_LIB_NETAPI32 = 6,
  W32DYN_LIB_COUNT = 7,
};

// Procedure rows; each identifier equals its position.
enum W32DynProc : int32_t {
  W32DYN_SetupDiGetClassDevs = 0,
  W32DYN_SetupDiDestroyDeviceInfoList = 1,
  W32DYN_SetupDiEnumDeviceInfo = 2,
  W32DYN_SetupDiClassGuidsFromName = 3,
  W32DYN_SetupDiGetDeviceInterfaceDetail = 4,
  W32DYN_SetupDiEnumDeviceInterfaces = 5,
  W32DYN_SetVolumeMountPoint = 6,
  W32DYN_DeleteVolumeMountPoint = 7,
  W32DYN_GetVolumeNameForVolumeMountPoint = 8,
  W32DYN_GetVolumePathName = 9,
  W32DYN_GetVolumePathNamesForVolumeName = 10,
  W32DYN_SetFilePointerEx = 11,
  W32DYN_UpdateDriverForPlugAndPlayDevices = 12,
  W32DYN_MsiDatabaseOpenView = 13,
  W32DYN_MsiViewExecute = 14,
  W32DYN_MsiViewFetch = 15,
  W32DYN_MsiRecordReadStream = 16,
  W32DYN_MsiCloseHandle = 17,
  W32DYN_MsiViewClose = 18,
  W32DYN_MsiGetActiveDatabase = 19,
  W32DYN_MsiGetProperty = 20,
  W32DYN_MsiSetProperty = 21,
  W32DYN_FindFirstVolume = 22,
  W32DYN_FindNextVolume = 23,
  W32DYN_FindVolumeClose = 24,
  W32DYN_RegisterServiceCtrlHandlerEx = 25,
  W32DYN_RegisterDeviceNotification = 26,
  W32DYN_UnregisterDeviceNotification = 27,
  W32DYN_CM_Get_Child = 28,
  W32DYN_CM_Get_Device_ID = 29,
  W32DYN_CM_Get_Sibling = 30,
  W32DYN_CM_Reenumerate_DevNode = 31,
  W32DYN_SetupDiCreateDeviceInfoList = 32,
  W32DYN_SetupDiOpenDeviceInterface = 33,
  W32DYN_SetupDiGetDeviceRegistryProperty = 34,
  W32DYN_SetupDiDestroyDeviceInfoList2 = 35,
  W32DYN_CheckTokenMembership = 36,
  W32DYN_ADsOpenObject = 37,
  W32DYN_DsEnumerateDomainTrusts = 38,
  W32DYN_ADsGetLastError = 39,
  W32DYN_ADsEnumerateNext = 40,
  W32DYN_ADsBuildVarArrayStr = 41,
  W32DYN_PROC_COUNT = 42,
};

struct W32DynLibraryRow {
  const char *name;
};

struct W32DynProcRow {
  int32_t id;
  int32_t library;
  const char *ansiName;
  const char *wideName;
};

// The rows, in order.
extern const W32DynLibraryRow W32DynTableLibraries[W32DYN_LIB_COUNT];
extern const W32DynProcRow W32DynTableProcs[W32DYN_PROC_COUNT];

// The ANSI name of the row with identifier id, or NULL.
const char *W32Dyn_ProcName(int32_t id);
// The function's address, or NULL with the last error 127 (ERROR_PROC_NOT_FOUND).
void *W32Dyn_Resolve(int32_t row);

// Forgets every resolved row and releases the loaded libraries, so tests
// can resolve against another module table. Not while others resolve.
void W32Dyn_ResetTable();

// The signatures behind the rows that have wrappers (what a library, or a
// test's fake, exports under the row's ANSI name).
using W32DynSetupDiGetClassDevsFn = W32DynDevInfoSet (*)(const W32DynGuid *classGuid,
                                                         const char *enumerator, void *parent,
                                                         uint32_t flags);
using W32DynSetupDiDestroyDeviceInfoListFn = bool (*)(W32DynDevInfoSet set);
using W32DynSetupDiEnumDeviceInfoFn = bool (*)(W32DynDevInfoSet set, uint32_t index,
                                               W32DynDevInfoData *info);
using W32DynSetupDiClassGuidsFromNameFn = bool (*)(const char *className, W32DynGuid *guids,
                                                   uint32_t size, uint32_t *required);
using W32DynSetupDiGetDeviceInterfaceDetailFn =
    bool (*)(W32DynDevInfoSet set, W32DynDevInterfaceData *iface,
             W32DynDevInterfaceDetailData *detail, uint32_t size, uint32_t *required,
             W32DynDevInfoData *info);
using W32DynSetupDiEnumDeviceInterfacesFn = bool (*)(W32DynDevInfoSet set, W32DynDevInfoData *info,
                                                     const W32DynGuid *classGuid, uint32_t index,
                                                     W32DynDevInterfaceData *iface);
using W32DynCM_Get_ChildFn = W32DynConfigRet (*)(W32DynDevInst *child, W32DynDevInst inst,
                                                 uint32_t flags);
using W32DynCM_Get_Device_IDFn = W32DynConfigRet (*)(W32DynDevInst inst, char *buffer,
                                                     uint32_t length, uint32_t flags);
using W32DynCM_Get_SiblingFn = W32DynConfigRet (*)(W32DynDevInst *sibling, W32DynDevInst inst,
                                                   uint32_t flags);
using W32DynSetFilePointerExFn = bool (*)(plat::File *file, int64_t distance, int64_t *newPosition,
                                          uint32_t moveMethod);

// Wrappers: the function's result, or 0 (FALSE, NULL) without calling
// anything when it is missing. The configuration-manager wrappers answer
// W32DYN_CR_CALL_NOT_IMPLEMENTED instead, since 0 means success there.
W32DynDevInfoSet W32Dyn_SetupDiGetClassDevsA(const W32DynGuid *classGuid, const char *enumerator,
                                             void *parent, uint32_t flags);
bool W32Dyn_SetupDiDestroyDeviceInfoList(W32DynDevInfoSet set);
bool W32Dyn_SetupDiEnumDeviceInfo(W32DynDevInfoSet set, uint32_t index, W32DynDevInfoData *info);
bool W32Dyn_SetupDiClassGuidsFromNameA(const char *className, W32DynGuid *guids, uint32_t size,
                                       uint32_t *required);
bool W32Dyn_SetupDiGetDeviceInterfaceDetailA(W32DynDevInfoSet set, W32DynDevInterfaceData *iface,
                                             W32DynDevInterfaceDetailData *detail, uint32_t size,
                                             uint32_t *required, W32DynDevInfoData *info);
bool W32Dyn_SetupDiEnumDeviceInterfaces(W32DynDevInfoSet set, W32DynDevInfoData *info,
                                        const W32DynGuid *classGuid, uint32_t index,
                                        W32DynDevInterfaceData *iface);
W32DynConfigRet W32Dyn_CM_Get_Child(W32DynDevInst *child, W32DynDevInst inst, uint32_t flags);
W32DynConfigRet W32Dyn_CM_Get_Device_IDA(W32DynDevInst inst, char *buffer, uint32_t length,
                                         uint32_t flags);
W32DynConfigRet W32Dyn_CM_Get_Sibling(W32DynDevInst *sibling, W32DynDevInst inst, uint32_t flags);

// Moves the file position by the distance high:low (moveMethod 0 start,
// 1 current, 2 end): through SetFilePointerEx when the system has it, else
// through the 32-bit-at-a-time form. *newPosition (when given) receives the
// position.
bool W32Dyn_SetFilePointerEx(plat::File *file, uint32_t distanceLow, int32_t distanceHigh,
                             int64_t *newPosition, uint32_t moveMethod);
