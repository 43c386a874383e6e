// Disk information, disk database and geometry of an open disk.

#include "lib/disklib/diskLibInfo.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/disklib/chainInfoHolder.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/devCreate.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/encryption.h"
#include "lib/partition/partition.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"
#include "lib/public/safeAlloc.h"

namespace {

// Names this module in the out-of-memory panics below.
constexpr char kFile[] = "lib/disklib/diskLibInfo";

using ChainInfo = DiskChainInfoHolder;

// For these create types, DiskLib_GetInfo takes deviceName from the base link's first extent file.
bool DiskLibInfoIsDeviceType(uint32_t createType) {
  return createType == DISKLIB_CREATETYPE_FULL_DEVICE ||
         createType == DISKLIB_CREATETYPE_LEGACY_SAFE_RAW;
}

// Writes key = value into the top link, or, on a disk opened read-only,
// into its disk database in memory only: a key that only describes the
// disk (its geometry) must not make a read-only open fail.
DiskLibError DiskLibInfoSetKey(DiskLibHandle *handle, const char *key, const char *value,
                               bool keepWhenReadOnly) {
  // The in-memory path is taken only when the caller asks for it and the handle is open read-only.
  // It writes the top link's database directly, and a refusal from DDB_Set becomes INVAL. Every
  // other case goes through DiskLib_DBSet, which checks the handle itself.
  if (keepWhenReadOnly && DiskLib_IsOpenHandle(handle) &&
      (handle->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
    DiskLink *top = handle->chain->top->link;
    if (!DDB_Set(top->descriptor->ddb, key, value)) return DISKLIB_INVAL;
    return DISKLIB_SUCCESS;
  }
  return DiskLib_DBSet(handle, key, value);
}

DiskLibError DiskLibInfoSetGeometry(DiskLibHandle *handle, const DiskGeometry &geometry, bool bios,
                                    bool keepWhenReadOnly) {
  // The keys are written in the order cylinders, heads, sectors. A failure stops the loop, but
  // keys already written stay written. For example {1024, 16, 63} stores "1024", "16" and "63".
  const char *keys[3] = {bios ? kDiskLibKeyBiosCylinders : kDiskLibKeyCylinders,
                         bios ? kDiskLibKeyBiosHeads : kDiskLibKeyHeads,
                         bios ? kDiskLibKeyBiosSectors : kDiskLibKeySectors};
  const uint32_t values[3] = {geometry.cylinders, geometry.heads, geometry.sectors};
  for (int i = 0; i < 3; ++i) {
    // Sixteen bytes hold any int in decimal, sign included.
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(values[i]));
    DiskLibError err = DiskLibInfoSetKey(handle, keys[i], text, keepWhenReadOnly);
    if (DiskLib_IsFailure(err)) return err;
  }
  return DISKLIB_SUCCESS;
}

}  // namespace

DiskLibError DiskLib_GetInfo(DiskLibHandle *handle, DiskLibInfo **out) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  DiskLibError err = DISKLIB_INVAL;
  if (DiskLib_IsOpenHandle(handle) && out != nullptr) {
    // Load fills the holder from the chain. Top and Base are read only after the count check
    // below, because an empty chain has neither.
    ChainInfo chainInfo(handle->chain);
    err = chainInfo.Load();
    if (DiskLib_IsSuccess(err) && chainInfo.get()->count == 0) err = DISKLIB_INVAL;
    if (DiskLib_IsSuccess(err)) {
      const DiskChainInfo *ci = chainInfo.get();
      const DiskLinkInfo *top = chainInfo.Top();
      const DiskLinkInfo *base = chainInfo.Base();
      // The record is zeroed, so partitions and deviceName start as nullptr. This lets
      // DiskLib_FreeInfo release a record that was only partly filled when the partition lookup
      // fails.
      auto *info = static_cast<DiskLibInfo *>(calloc(1, sizeof(DiskLibInfo)));
      if (info == nullptr) RVX_PANIC_MEM(kFile);
      info->capacity = top->capacity;
      info->CID = top->cid;
      info->keyID = top->keyID;
      info->backingBytes = top->totalSize;
      // A child link whose CID still equals its parentCID gives 1; any other pair gives 0.
      info->topUnmodified = top->cid == top->parentCID ? 1 : 0;
      info->dataKeyCipher = Encryption_KeyCipher(top->dataKey);
      info->createType = base->createType;
      info->parentCID = base->parentCID;
      info->parentFileNameHint = Util_SafeStrdup(base->parentFileNameHint);
      info->numLinks = ci->count;
      info->linkValues = static_cast<uint32_t *>(calloc(ci->count, sizeof(uint32_t)));
      if (info->linkValues == nullptr) RVX_PANIC_MEM(kFile);
      // The chain information is read backwards, which puts the base link's value first in
      // linkValues, as the record promises. With three links, linkValues[0] comes from links[2].
      for (uint32_t i = 0; i < ci->count; ++i) {
        info->linkValues[i] = ci->links[ci->count - 1 - i]->spare;
      }
      info->openFlags = handle->openFlags;
      info->numIOs = handle->numIOs;
      info->numMergedIOs = handle->numMergedIOs;
      info->numSplitIOs = handle->numSplitIOs;
      // On failure the partly built record is freed, *out is left alone, and the DevCreate error
      // reaches the log line and the caller.
      if (base->createType == DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
        err = DevCreate_GetExposedPartitions(base, &info->partitions);
        if (DiskLib_IsFailure(err)) {
          Log_Info("DISKLIB-LIB   : Failed to get partition list\n");
          DiskLib_FreeInfo(info);
        } else {
          info->deviceName = Util_SafeStrdup(info->partitions->deviceName);
          *out = info;
          return DISKLIB_SUCCESS;
        }
      } else {
        // numExtents is checked before extents[0] is read. A device disk with no extents gets no
        // deviceName.
        if (DiskLibInfoIsDeviceType(base->createType) && base->numExtents > 0) {
          info->deviceName = Util_SafeStrdup(base->extents[0]->fileName);
        }
        *out = info;
        return DISKLIB_SUCCESS;
      }
    }
  }
  Log_Info("DISKLIB-LIB   : Failed to get info : %s (%d).\n", DiskLib_Err2Text(err),
           static_cast<int>(err));
  return err;
}

// Only the loaded copy of the chain information is changed, and the chain's setInfo writes it
// back. Capacity, statistics and the other record fields are ignored. A nullptr hint keeps the
// base link's current hint, while the other listed fields are always overwritten.
DiskLibError DiskLib_SetInfo(DiskLibHandle *handle, const DiskLibInfo *info) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  DiskLibError err = DISKLIB_INVAL;
  if (DiskLib_IsOpenHandle(handle) && info != nullptr) {
    ChainInfo chainInfo(handle->chain);
    err = chainInfo.Load();
    if (DiskLib_IsSuccess(err) && chainInfo.get()->count == 0) err = DISKLIB_INVAL;
    if (DiskLib_IsSuccess(err)) {
      DiskLinkInfo *base = chainInfo.Base();
      DiskLinkInfo *top = chainInfo.Top();
      base->createType = info->createType;
      if (info->parentFileNameHint != nullptr) {
        // The old hint is freed before it is replaced, so the loaded copy keeps ownership of
        // exactly one string.
        free(base->parentFileNameHint);
        base->parentFileNameHint = Util_SafeStrdup(info->parentFileNameHint);
      }
      base->parentCID = info->parentCID;
      top->cid = info->CID;
      top->keyID = info->keyID;
      // The chain's result is returned as it is, without the failure log below.
      return handle->chain->ops->setInfo(handle->chain, chainInfo.get());
    }
  }
  Log_Info("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2Text(err),
           static_cast<int>(err));
  return err;
}

void DiskLib_FreeInfo(DiskLibInfo *info) {
  if (info == nullptr) return;
  free(info->parentFileNameHint);
  free(info->deviceName);
  DevCreate_FreePartitionList(info->partitions);
  free(info->linkValues);
  free(info);
}

// Builds the whole information record just to read one pointer. DiskLib_FreeInfo does not release
// dataKeyCipher, so the pointer returned is the one GetInfo read. It is nullptr on any GetInfo
// failure or for a top link without a data key.
const CryptoCipher *DiskLib_GetDataKeyCipher(DiskLibHandle *handle) {
  DiskLibInfo *info = nullptr;
  if (DiskLib_IsFailure(DiskLib_GetInfo(handle, &info))) return nullptr;
  const CryptoCipher *cipher = info->dataKeyCipher;
  DiskLib_FreeInfo(info);
  return cipher;
}

// Unlike GetInfo, this does not check that the library is initialized. *value is cleared before
// the chain is asked, so a key that no link holds leaves nullptr.
DiskLibError DiskLib_DBGet(DiskLibHandle *handle, const char *key, char **value) {
  if (!DiskLib_IsOpenHandle(handle)) {
    Log_Info("DISKLIB-LIB   : DB: invalid handle\n");
    return DISKLIB_INVAL;
  }
  if (key == nullptr || value == nullptr) {
    Log_Info("DISKLIB-LIB   : DB: incorrect query id = '%s'.\n", key != nullptr ? key : "(null)");
    return DISKLIB_INVAL;
  }
  *value = nullptr;
  return handle->chain->ops->dbGet(handle->chain, key, value, true);
}

// A null key or value is logged as "(null)" rather than being passed to the format.
DiskLibError DiskLib_DBSet(DiskLibHandle *handle, const char *key, const char *value) {
  if (!DiskLib_IsOpenHandle(handle) || key == nullptr || value == nullptr) {
    Log_Info("DISKLIB-LIB   : DB: incorrect set operation '%s' = '%s'.\n",
             key != nullptr ? key : "(null)", value != nullptr ? value : "(null)");
    return DISKLIB_INVAL;
  }
  return handle->chain->ops->dbSet(handle->chain, key, value);
}

char **DiskLib_DBGetAll(DiskLibHandle *handle) {
  if (!DiskLib_IsOpenHandle(handle)) return nullptr;
  return handle->chain->ops->dbEnum(handle->chain);
}

// Passing false means a read-only disk also goes through DiskLib_DBSet, so the write can fail
// there.
DiskLibError DiskLib_SetGeometry(DiskLibHandle *handle, const DiskGeometry &geometry, bool bios) {
  return DiskLibInfoSetGeometry(handle, geometry, bios, false);
}

DiskLibError DiskLib_GetBaseExtentType(DiskLibHandle *handle, ExtentType *out) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  DiskLibError err = DISKLIB_INVAL;
  if (DiskLib_IsOpenHandle(handle) && out != nullptr) {
    ChainInfo chainInfo(handle->chain);
    err = chainInfo.Load();
    if (DiskLib_IsSuccess(err)) {
      // An empty chain and a base link with no extents both end as INVAL.
      const DiskLinkInfo *base = chainInfo.get()->count > 0 ? chainInfo.Base() : nullptr;
      if (base == nullptr || base->numExtents == 0) {
        err = DISKLIB_INVAL;
      } else {
        *out = static_cast<ExtentType>(base->extents[0]->type);
        return DISKLIB_SUCCESS;
      }
    }
  }
  Log_Info("DISKLIB-LIB   : Failed to get base extent type : %d\n", static_cast<int>(err));
  return err;
}

// Sector 0 is read first because the BIOS guess needs the partition table. Each step runs only if
// the one before it succeeded, and cleanup runs on every path.
DiskLibError DiskLib_CorrectGeometry(DiskLibHandle *handle) {
  AlignedBuffer sector(kPartitionSectorSize);
  DiskLibError err = DiskLib_Read(handle, 0, 1, sector.data(), nullptr, nullptr);
  DiskLibInfo *info = nullptr;
  char *adapterName = nullptr;
  if (DiskLib_IsSuccess(err)) err = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(err)) err = DiskLib_DBGet(handle, kDiskLibKeyAdapterType, &adapterName);
  if (DiskLib_IsSuccess(err)) {
    // A disk with no adapterType key yields 0 and goes through the same range check.
    uint32_t adapter = adapterName != nullptr ? DiskLib_AdapterTypeFromString(adapterName) : 0;
    DiskGeometry geometry{};
    // An adapter the disk does not name (or names wrongly) counts as ide,
    // the adapter of the VHD files' own geometry.
    if (adapter < DISK_ADAPTER_IDE || adapter > DISK_ADAPTER_LEGACY_YOL) {
      adapter = DISK_ADAPTER_IDE;
    }
    // A capacity that DiskGeo_Compute rejects is only logged. err stays at success, so the BIOS
    // guess still runs.
    if (DiskGeo_Compute(adapter, info->capacity, &geometry)) {
      err = DiskLibInfoSetGeometry(handle, geometry, false, true);
    } else {
      Log_Info("DISKLIB-LIB   : Cannot compute geometry of VPC disk -- bad capacity?\n");
    }
    if (DiskLib_IsSuccess(err)) {
      DiskGeometry bios{};
      // The span covers exactly the one sector just read.
      std::span<const uint8_t, kPartitionSectorSize> bytes(sector.data(), kPartitionSectorSize);
      // A return of 0 means a geometry was guessed; any other value is only logged and leaves err
      // at success.
      if (Partition_GuessGeometry(bytes, info->capacity, &bios) == 0) {
        err = DiskLibInfoSetGeometry(handle, bios, true, true);
      } else {
        Log_Info("DISKLIB-LIB   : Cannot guess geometry of VPC disk -- not partitioned?\n");
      }
    }
  }
  // Both frees run on every path; adapterName may be nullptr, and DiskLib_FreeInfo accepts
  // nullptr.
  free(adapterName);
  DiskLib_FreeInfo(info);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LIB   : Unable to correct VPC geometry: %s (%d).\n", DiskLib_Err2Text(err),
             static_cast<int>(err));
  }
  return err;
}

DiskLibError DiskLib_FixVpcGeometry(DiskLibHandle *handle) {
  ExtentType type;
  DiskLibError err = DiskLib_GetBaseExtentType(handle, &type);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LIB   : Unable to correct VPC geometry: %s (%d).\n", DiskLib_Err2Text(err),
             static_cast<int>(err));
    return err;
  }
  // Disks whose base extent is not a VHD file report success without being touched.
  if (type != EXTENT_TYPE_VPCSPARSE && type != EXTENT_TYPE_VPCFLAT) return DISKLIB_SUCCESS;
  return DiskLib_CorrectGeometry(handle);
}

void DiskLib_FreeExtentInfo(DescriptorExtent *record) { delete record; }

DiskLibError DiskLib_ParentPath(const char *child, const char *hint, std::string *parent) {
  // A missing argument gives DISKLIB_INVAL with sub-error 0, which is code 1 alone.
  if (child == nullptr || hint == nullptr || parent == nullptr) return DiskLib_MakeError(DISKLIB_INVAL, 0);
  return DiskChain_ParentPath(child, hint, parent);
}
