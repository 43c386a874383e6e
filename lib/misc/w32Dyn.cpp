/*
 * Binds system functions at run time from two tables. Each procedure row names a library row, and
 * W32Dyn_Resolve loads that library and looks up the row's ANSI name on first use. Both results
 * are cached in atomic slots that start with all bits set. A missing library or function is cached
 * as null, so later calls fail at once with last error 127 instead of retrying. Racing threads
 * settle by compare-and-swap, and a losing loader releases its extra handle. The typed wrappers
 * cast the cached address to the row's signature and call it, and W32Dyn_ResetTable returns every
 * slot to unset.
 */
#include "lib/misc/w32Dyn.h"

#include <atomic>
#include <cstdint>

#include "os/dynlib.h"
#include "os/error.h"
#include "os/file.h"

// Indexed by W32DynLibrary, so its order must follow that enum; each name goes to plat::DynLibLoad
// on first use.
const W32DynLibraryRow W32DynTableLibraries[W32DYN_LIB_COUNT] = {
    {"kernel32.dll"}, {"setupapi.dll"}, {"newdev.dll"},  {"Msi.dll"},
    {"Advapi32.dll"}, {"ActiveDS.dll"}, {"Netapi32.dll"},
};

// Each row's id must equal its position, because W32Dyn_Resolve finds the name with
// W32Dyn_ProcName(row); the second field indexes W32DynTableLibraries. Only the ANSI name is
// looked up here.
const W32DynProcRow W32DynTableProcs[W32DYN_PROC_COUNT] = {
    {0, 1, "SetupDiGetClassDevsA", "SetupDiGetClassDevsW"},
    {1, 1, "SetupDiDestroyDeviceInfoList", "SetupDiDestroyDeviceInfoList"},
    {2, 1, "SetupDiEnumDeviceInfo", "SetupDiEnumDeviceInfo"},
    {3, 1, "SetupDiClassGuidsFromNameA", "SetupDiClassGuidsFromNameW"},
    {4, 1, "SetupDiGetDeviceInterfaceDetailA", "SetupDiGetDeviceInterfaceDetailW"},
    {5, 1, "SetupDiEnumDeviceInterfaces", "SetupDiEnumDeviceInterfaces"},
    {6, 0, "SetVolumeMountPointA", "SetVolumeMountPointW"},
    {7, 0, "DeleteVolumeMountPointA", "DeleteVolumeMountPointW"},
    {8, 0, "GetVolumeNameForVolumeMountPointA", "GetVolumeNameForVolumeMountPointW"},
    {9, 0, "GetVolumePathNameA", "GetVolumePathNameW"},
    {10, 0, "GetVolumePathNamesForVolumeNameA", "GetVolumePathNamesForVolumeNameW"},
    {11, 0, "SetFilePointerEx", "SetFilePointerEx"},
    {12, 2, "UpdateDriverForPlugAndPlayDevicesA", "UpdateDriverForPlugAndPlayDevicesW"},
    {13, 3, "MsiDatabaseOpenViewA", "MsiDatabaseOpenViewW"},
    {14, 3, "MsiViewExecute", "MsiViewExecute"},
    {15, 3, "MsiViewFetch", "MsiViewFetch"},
    {16, 3, "MsiRecordReadStream", "MsiRecordReadStream"},
    {17, 3, "MsiCloseHandle", "MsiCloseHandle"},
    {18, 3, "MsiViewClose", "MsiViewClose"},
    {19, 3, "MsiGetActiveDatabase", "MsiGetActiveDatabase"},
    {20, 3, "MsiGetPropertyA", "MsiGetPropertyW"},
    {21, 3, "MsiSetPropertyA", "MsiSetPropertyW"},
    {22, 0, "FindFirstVolumeA", "FindFirstVolumeW"},
    {23, 0, "FindNextVolumeA", "FindNextVolumeW"},
    {24, 0, "FindVolumeClose", "FindVolumeClose"},
    {25, 4, "RegisterServiceCtrlHandlerExA", "RegisterServiceCtrlHandlerExW"},
    {26, 4, "RegisterDeviceNotificationA", "RegisterDeviceNotificationW"},
    {27, 4, "UnregisterDeviceNotification", "UnregisterDeviceNotification"},
    {28, 1, "CM_Get_Child", "CM_Get_Child"},
    {29, 1, "CM_Get_Device_IDA", "CM_Get_Device_IDW"},
    {30, 1, "CM_Get_Sibling", "CM_Get_Sibling"},
    {31, 1, "CM_Reenumerate_DevNode", "CM_Reenumerate_DevNode"},
    {32, 1, "SetupDiCreateDeviceInfoList", "SetupDiCreateDeviceInfoList"},
    {33, 1, "SetupDiOpenDeviceInterfaceA", "SetupDiOpenDeviceInterfaceW"},
    {34, 1, "SetupDiGetDeviceRegistryPropertyA", "SetupDiGetDeviceRegistryPropertyW"},
    {35, 1, "SetupDiDestroyDeviceInfoList", "SetupDiDestroyDeviceInfoList"},
    {36, 4, "CheckTokenMembership", "CheckTokenMembership"},
    {37, 5, "ADsOpenObject", "ADsOpenObject"},
    {38, 6, "DsEnumerateDomainTrustsA", "DsEnumerateDomainTrustsW"},
    {39, 5, "ADsGetLastError", "ADsGetLastError"},
    {40, 5, "ADsEnumerateNext", "ADsEnumerateNext"},
    {41, 5, "ADsBuildVarArrayStr", "ADsBuildVarArrayStr"},
};

namespace {

// One remembered handle or address: all bits set until first asked for,
// NULL when asked for and missing. Constant-initialised, so it is ready
// before any static constructor could ask.
constexpr uintptr_t kW32DynUnset = UINTPTR_MAX;
struct W32DynSlot {
  std::atomic<uintptr_t> value{kW32DynUnset};
};

// One slot per row of each table, holding a library handle or a function address once set.
W32DynSlot gW32DynLibs[W32DYN_LIB_COUNT];
W32DynSlot gW32DynProcs[W32DYN_PROC_COUNT];

// Returns the cached handle, which is null for a library that failed to load, so a missing library
// is tried once until W32Dyn_ResetTable.
plat::DynLib *W32DynLoadLibrary(int32_t index) {
  uintptr_t lib = gW32DynLibs[index].value.load();
  if (lib != kW32DynUnset) return reinterpret_cast<plat::DynLib *>(lib);
  plat::DynLib *loaded = plat::DynLibLoad(W32DynTableLibraries[index].name);
  uintptr_t expected = kW32DynUnset;
  // The first thread to swap in its result wins, and a null result is stored like any other.
  if (gW32DynLibs[index].value.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(loaded))) {
    return loaded;
  }
  // Another thread stored first: drop ours, keeping the reason it gave.
  uint32_t lastError = plat::GetLastError();
  plat::DynLibFree(loaded);
  plat::SetLastError(lastError);
  // After the failed swap, expected holds the winning thread's handle.
  return reinterpret_cast<plat::DynLib *>(expected);
}

template <typename Fn>
Fn W32DynFunction(int32_t row) {
  // A null address becomes a null function pointer, which each wrapper tests before calling.
  return reinterpret_cast<Fn>(W32Dyn_Resolve(row));
}

// The 32-bit-at-a-time position call: the low word of the new position, its
// high word in *high; all bits set (with the reason as last error) on
// failure, and the last error 0 on success, since a position may have all
// low bits set too.
uint32_t W32DynSetFilePointer(plat::File *file, uint32_t low, int32_t *high, uint32_t method) {
  // Joins high and low into one signed 64-bit distance: high -1 with low 0xFFFFFFF6 gives -10, and
  // high 1 with low 0x10 gives 4294967312.
  int64_t distance = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32 | low);
  // Only methods 0, 1 and 2 reach the seek as its origin; larger ones fail with invalid parameter.
  if (method > 2) {
    plat::SetLastError(plat::kErrInvalidParameter);
    return 0xFFFFFFFF;
  }
  int64_t pos = plat::FileSeek(file, distance, static_cast<int>(method));
  if (pos < 0) return 0xFFFFFFFF;
  *high = static_cast<int32_t>(static_cast<uint64_t>(pos) >> 32);
  plat::SetLastError(plat::kErrSuccess);
  return static_cast<uint32_t>(pos);
}

}  // namespace

// Linear search by id, so it does not depend on row order; the wide name is never returned.
const char *W32Dyn_ProcName(int32_t id) {
  for (const W32DynProcRow &row : W32DynTableProcs) {
    if (row.id == id) return row.ansiName;
  }
  return nullptr;
}

void *W32Dyn_Resolve(int32_t row) {
  if (row < 0 || row >= W32DYN_PROC_COUNT) {
    plat::SetLastError(plat::kErrInvalidParameter);
    return nullptr;
  }
  uintptr_t address = gW32DynProcs[row].value.load();
  if (address == kW32DynUnset) {
    plat::DynLib *lib = W32DynLoadLibrary(W32DynTableProcs[row].library);
    // A library that failed to load leaves the function null without any symbol lookup.
    void *found = lib != nullptr ? plat::DynLibSymbol(lib, W32Dyn_ProcName(row)) : nullptr;
    address = kW32DynUnset;
    // address is reset to unset as the swap's expected value; if another thread stored first, the
    // swap writes that thread's value into address, so every thread returns the same result.
    if (gW32DynProcs[row].value.compare_exchange_strong(address, reinterpret_cast<uintptr_t>(found))) {
      address = reinterpret_cast<uintptr_t>(found);
    }
  }
  // A cached null sets last error 127 on every call, not only the first.
  if (address == 0) plat::SetLastError(plat::kErrProcNotFound);
  return reinterpret_cast<void *>(address);
}

// Procedure slots are cleared before the libraries are released, so no cached address is left
// pointing into a released library.
void W32Dyn_ResetTable() {
  for (auto &p : gW32DynProcs) p.value.store(kW32DynUnset);
  for (auto &l : gW32DynLibs) {
    // exchange takes each handle out of its slot, so a reset frees each handle at most once.
    uintptr_t lib = l.value.exchange(kW32DynUnset);
    if (lib != kW32DynUnset) plat::DynLibFree(reinterpret_cast<plat::DynLib *>(lib));
  }
}

W32DynDevInfoSet W32Dyn_SetupDiGetClassDevsA(const W32DynGuid *classGuid, const char *enumerator,
                                             void *parent, uint32_t flags) {
  // The wrappers resolve on every call; after the first, this is one atomic load of the row's
  // slot.
  auto fn = W32DynFunction<W32DynSetupDiGetClassDevsFn>(W32DYN_SetupDiGetClassDevs);
  return fn != nullptr ? fn(classGuid, enumerator, parent, flags) : nullptr;
}

bool W32Dyn_SetupDiDestroyDeviceInfoList(W32DynDevInfoSet set) {
  auto fn = W32DynFunction<W32DynSetupDiDestroyDeviceInfoListFn>(W32DYN_SetupDiDestroyDeviceInfoList);
  return fn != nullptr && fn(set);
}

bool W32Dyn_SetupDiEnumDeviceInfo(W32DynDevInfoSet set, uint32_t index, W32DynDevInfoData *info) {
  auto fn = W32DynFunction<W32DynSetupDiEnumDeviceInfoFn>(W32DYN_SetupDiEnumDeviceInfo);
  return fn != nullptr && fn(set, index, info);
}

bool W32Dyn_SetupDiClassGuidsFromNameA(const char *className, W32DynGuid *guids, uint32_t size,
                                       uint32_t *required) {
  auto fn = W32DynFunction<W32DynSetupDiClassGuidsFromNameFn>(W32DYN_SetupDiClassGuidsFromName);
  return fn != nullptr && fn(className, guids, size, required);
}

bool W32Dyn_SetupDiGetDeviceInterfaceDetailA(W32DynDevInfoSet set, W32DynDevInterfaceData *iface,
                                             W32DynDevInterfaceDetailData *detail, uint32_t size,
                                             uint32_t *required, W32DynDevInfoData *info) {
  auto fn = W32DynFunction<W32DynSetupDiGetDeviceInterfaceDetailFn>(
      W32DYN_SetupDiGetDeviceInterfaceDetail);
  return fn != nullptr && fn(set, iface, detail, size, required, info);
}

bool W32Dyn_SetupDiEnumDeviceInterfaces(W32DynDevInfoSet set, W32DynDevInfoData *info,
                                        const W32DynGuid *classGuid, uint32_t index,
                                        W32DynDevInterfaceData *iface) {
  auto fn = W32DynFunction<W32DynSetupDiEnumDeviceInterfacesFn>(W32DYN_SetupDiEnumDeviceInterfaces);
  return fn != nullptr && fn(set, info, classGuid, index, iface);
}

W32DynConfigRet W32Dyn_CM_Get_Child(W32DynDevInst *child, W32DynDevInst inst, uint32_t flags) {
  auto fn = W32DynFunction<W32DynCM_Get_ChildFn>(W32DYN_CM_Get_Child);
  return fn != nullptr ? fn(child, inst, flags) : W32DYN_CR_CALL_NOT_IMPLEMENTED;
}

W32DynConfigRet W32Dyn_CM_Get_Device_IDA(W32DynDevInst inst, char *buffer, uint32_t length,
                                         uint32_t flags) {
  auto fn = W32DynFunction<W32DynCM_Get_Device_IDFn>(W32DYN_CM_Get_Device_ID);
  return fn != nullptr ? fn(inst, buffer, length, flags) : W32DYN_CR_CALL_NOT_IMPLEMENTED;
}

W32DynConfigRet W32Dyn_CM_Get_Sibling(W32DynDevInst *sibling, W32DynDevInst inst, uint32_t flags) {
  auto fn = W32DynFunction<W32DynCM_Get_SiblingFn>(W32DYN_CM_Get_Sibling);
  return fn != nullptr ? fn(sibling, inst, flags) : W32DYN_CR_CALL_NOT_IMPLEMENTED;
}

bool W32Dyn_SetFilePointerEx(plat::File *file, uint32_t distanceLow, int32_t distanceHigh,
                             int64_t *newPosition, uint32_t moveMethod) {
  auto fn = W32DynFunction<W32DynSetFilePointerExFn>(W32DYN_SetFilePointerEx);
  // With the system function present, the file and the combined distance go straight to it, and
  // its result and *newPosition are its own.
  if (fn != nullptr) {
    int64_t distance =
        static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(distanceHigh)) << 32 | distanceLow);
    return fn(file, distance, newPosition, moveMethod);
  }
  // Fallback path: high goes in as the distance's high word and comes back as the new position's
  // high word.
  int32_t high = distanceHigh;
  uint32_t low = W32DynSetFilePointer(file, distanceLow, &high, moveMethod);
  // A low word with all bits set fails only with a nonzero last error, since W32DynSetFilePointer
  // clears it on success; a position of 0x1FFFFFFFF still succeeds.
  if (low == 0xFFFFFFFF && plat::GetLastError() != plat::kErrSuccess) return false;
  // newPosition is optional here; high and low are rejoined the same way as the distance.
  if (newPosition != nullptr) {
    *newPosition = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low);
  }
  return true;
}
