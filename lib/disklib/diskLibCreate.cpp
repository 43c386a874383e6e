// Creating disks and child disks, and deleting disks.

#include "lib/disklib/diskLibCreateInt.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/cryptoKey.h"
#include "lib/disklib/devCreate.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/encryption.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/cred/credentials.h"
#include "lib/misc/random.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/file.h"
#include "os/fsNoReplace.h"

namespace {

// A null path is masked as an empty string, so log lines never pass nullptr on to the masking
// call.
std::string CreateMasked(const char *path) { return Cred_MaskInText(path != nullptr ? path : ""); }

// Every create type but legacy sparse writes a descriptor. Only such disks are staged under a
// temporary name and renamed at the end; a legacy sparse set is made under its final names at
// once.
bool CreateHasDescriptor(uint32_t type) { return type != DISKLIB_CREATETYPE_LEGACY_SPARSE; }

// A free name beside final for the disk while it is being made.
std::string CreateStagingName(const std::string &final) {
  // The counter is shared by the whole process and taken atomically, so creations running at once
  // in different threads never draw the same name, and the process id keeps processes apart.
  // Example: final "d.disk", process 4210 and counter value 7 give "d.disk.4210-7" followed by the
  // configured temporary suffix.
  static std::atomic<uint32_t> counter{0};
  for (;;) {
    char middle[48];
    snprintf(middle, sizeof middle, ".%ld-%u", static_cast<long>(getpid()),
             counter.fetch_add(1));
    std::string name = final + middle + gDiskLibOptions.tempSuffix;
    // A name some file already holds is skipped and the next counter value is drawn; the loop ends
    // only with a name that did not exist when checked.
    if (!File_Exists(name.c_str())) return name;
  }
}

std::string CreateFolderOf(const std::string &path) {
  // The result is empty when the full path can't be formed or has no folder part; both strings
  // from the file library are freed here.
  char *full = File_FullPath(path.c_str());
  std::string result;
  if (full != nullptr) {
    char *folder = nullptr;
    File_GetPathName(full, &folder, nullptr);
    if (folder != nullptr) result = folder;
    free(folder);
    free(full);
  }
  return result;
}

// What the encryption part of a request asks; a missing cipher becomes
// inherited (children) or the library's default.
DiskLibError CreatePrepareEncryption(DiskLibEncryptionParams *encryption,
                                     const CryptoCipher *inherited) {
  // Nothing is prepared when encryption is absent or off, and dataKeys is left untouched;
  // CreateDataKeys also checks encrypt before freeing.
  if (encryption == nullptr || !encryption->encrypt) return DISKLIB_SUCCESS;
  // A cipher the caller chose is kept. Only a missing one is filled in: by the parent's cipher
  // when a child inherits one, else by parsing the library's default cipher name.
  if (encryption->cipher == nullptr) {
    if (inherited != nullptr) {
      encryption->cipher = inherited;
    } else {
      const CryptoCipher *cipher = nullptr;
      CryptoResult r = CryptoCipher_FromString(gDiskLibOptions.defaultCipher, &cipher);
      // A default cipher name that does not parse fails the creation, with the crypto library's
      // code folded into the error.
      if (r != kCryptoSuccess || cipher == nullptr) return DiskLib_MakeError(DISKLIB_CRYPTO, r);
      encryption->cipher = cipher;
    }
  }
  // Without at least one caller key the request is refused with NOKEY before any data-key list
  // exists, so no early return in this function leaves a list to free.
  if (encryption->keys == nullptr || KeyList_IsEmpty(encryption->keys)) return DISKLIB_NOKEY;
  // The empty data-key list is made last. From here on it must be freed, which the CreateDataKeys
  // guard does in DiskLib_Create and DiskLib_CreateChild.
  encryption->dataKeys = Encryption_KeyListNew();
  return DISKLIB_SUCCESS;
}

// The creation's data-key list goes when the creation ends, however it ends.
class CreateDataKeys {
 public:
  // The guard is built only after the encryption was prepared successfully, so every later return
  // of the creation frees the list. A null request, or one with encrypt off, makes the destructor
  // do nothing.
  explicit CreateDataKeys(DiskLibEncryptionParams *encryption) : encryption_(encryption) {}
  ~CreateDataKeys() {
    if (encryption_ == nullptr || !encryption_->encrypt) return;
    // The pointer is cleared after freeing, so params->encryption never keeps a freed list once
    // the creation returns.
    Encryption_KeyListFree(encryption_->dataKeys);
    encryption_->dataKeys = nullptr;
  }
  CreateDataKeys(const CreateDataKeys &) = delete;
  CreateDataKeys &operator=(const CreateDataKeys &) = delete;

 private:
  DiskLibEncryptionParams *encryption_;
};

const DiskLibEncryptionParams *CreateLinkEncryption(const DiskLibCreateParams *params) {
  // The link sees encryption only when it is on; a request struct with encrypt false is passed as
  // no encryption at all.
  return params->encryption != nullptr && params->encryption->encrypt ? params->encryption
                                                                      : nullptr;
}

KeyList *CreateKeys(const DiskLibCreateParams *params) {
  // The caller's keys are passed to every reopen of the new disk (finish, cleanup, refresh), even
  // when encrypt is off, as long as the request struct is present.
  return params->encryption != nullptr ? params->encryption->keys : nullptr;
}

// Validate, check room, create: the first failure is returned.
DiskLibError CreateRunLink(const DiskLinkCreateParams &link, DiskLibProgressFunc progressFn,
                           void *progressData) {
  // Each step runs only when the one before it succeeded: parameters first, then room on the
  // volume. Files are written only after both pass.
  DiskLibError err = kDiskChainOps.validateCreateParams(&link);
  if (DiskLib_IsSuccess(err)) err = DiskLib_CheckFreeSpace(&link);
  if (DiskLib_IsSuccess(err)) err = kDiskChainOps.create(&link, progressFn, progressData);
  return err;
}

// A new disk's files, as one request of the chain: the extents and where
// the descriptor goes.
struct CreatePlan {
  // CreateLinkParams hands out pointers into this list's data and into staging, so a plan must not
  // change or go away while a link built from it is in use.
  DiskLibExtentList extents;
  std::string final;    // the disk's name
  std::string staging;  // the name it is made under (final when not staged)
  bool descriptorFile = false;  // a descriptor file of its own at staging
  // True when the disk is made under staging and renamed to final by CreatePublish; when false,
  // staging equals final.
  bool staged = false;
};

// link.fileName stays null when no separate descriptor file is written, as for a monolithic sparse
// disk with its descriptor inside the extent, or a legacy set.
DiskLinkCreateParams CreateLinkParams(const DiskLibCreateParams *params, const CreatePlan &plan) {
  DiskLinkCreateParams link{};
  link.adapterType = params->adapterType;
  // Every create type reaches the chain as custom. The plan has already built the extent list, so
  // the chain is asked for exactly those files.
  link.createType = DISKLIB_CREATETYPE_CUSTOM;
  link.encryption = CreateLinkEncryption(params);
  link.fileName = plan.descriptorFile ? plan.staging.c_str() : nullptr;
  link.numExtents = plan.extents.size();
  link.extents = plan.extents.data();
  return link;
}

// Opens the disk by its final name and writes its descriptor again, so an
// embedded descriptor names its file by that name (the disk opened fine
// with the staging name in it: a monolithic file finds itself).
void CreateRefreshEmbeddedName(const char *final, KeyList *keys) {
  // The disk is opened by its final name after CreatePublish. GetInfo followed by SetInfo then
  // rewrites the embedded descriptor with that name in place of the staging one.
  DiskLibHandle *handle = nullptr;
  DiskLibError err = DiskLib_Open(final, DISKLIB_OPEN_METADATA_ONLY, keys, &handle);
  DiskLibInfo *info = nullptr;
  if (DiskLib_IsSuccess(err)) err = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(err)) err = DiskLib_SetInfo(handle, info);
  DiskLib_FreeInfo(info);
  if (handle != nullptr) {
    DiskLibError closeErr = DiskLib_Close(handle);
    if (DiskLib_IsSuccess(err)) err = closeErr;
  }
  // A failure is only logged. The disk is already published under its final name, and the creation
  // still reports success.
  if (DiskLib_IsFailure(err)) {
    Log_Warning("DISKLIB-LIB   : \"%s\" : could not rewrite the embedded descriptor: %s.\n",
                CreateMasked(final).c_str(), DiskLib_Err2Text(err));
  }
}

// Gives a finished staged disk its final name; a name taken meanwhile is
// never replaced.
DiskLibError CreatePublish(const CreatePlan &plan) {
  // An unstaged disk was made under its final name and needs no rename.
  if (!plan.staged) return DISKLIB_SUCCESS;
  // The rename fails rather than overwrite when final appeared after CreateStage checked it. The
  // platform error is mapped to a library error, and the staged files are left for the caller's
  // cleanup.
  if (!plat::FsRenameNoReplace(plan.staging.c_str(), plan.final.c_str())) {
    uint32_t win = plat::GetLastError();
    Log_Info("DISKLIB-LIB   : Could not give \"%s\" its name: %s.\n",
             CreateMasked(plan.final.c_str()).c_str(), plat::ErrorMessage(win));
    return DiskLib_MapWin32Error(win);
  }
  std::string folder = CreateFolderOf(plan.final);
  // The folder is synced so that the rename itself survives a crash. With no folder found there is
  // no sync, and success is still returned.
  if (!folder.empty()) plat::FsSyncDir(folder.c_str());
  return DISKLIB_SUCCESS;
}

// Names the disk is made under. final must not exist: nothing of an
// existing disk is ever touched.
DiskLibError CreateStage(CreatePlan *plan, const char *final, bool staged) {
  plan->final = final;
  plan->staged = staged;
  // Only a staged disk checks final up front; an unstaged one (legacy sparse) is made under final
  // directly.
  if (staged && File_Exists(final)) {
    Log_Info("DISKLIB-LIB   : File '%s' already exists.\n", CreateMasked(final).c_str());
    return DiskLib_MakeError(DISKLIB_FILEIO, FILEIO_FILE_EXISTS);
  }
  // A staging name is drawn only for a staged disk; otherwise staging repeats final, so later code
  // can always use staging as the name the files were made under.
  plan->staging = staged ? CreateStagingName(plan->final) : plan->final;
  return DISKLIB_SUCCESS;
}

// The extents of a sized create type (not custom, not devices).
DiskLibError CreatePlanSized(const DiskLibCreateParams *params, uint64_t capacity,
                             uint64_t grainSize, const DiskLibLegacySet *legacy,
                             CreatePlan *plan) {
  // All extents except a monolithic sparse one take the final name. Only the descriptor file is
  // staged and renamed, and the extents it names already carry their lasting names.
  const char *name = plan->final.c_str();
  switch (params->createType) {
    case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
      // The descriptor lives in the extent: the extent is what is staged.
      DiskLib_MakeSparseExtents(plan->staging.c_str(), capacity, grainSize, false, &plan->extents);
      break;
    case DISKLIB_CREATETYPE_TWOGB_SPARSE:
      // The flag differs from the monolithic case, and the descriptor goes into a file of its own
      // at staging.
      DiskLib_MakeSparseExtents(name, capacity, grainSize, true, &plan->extents);
      plan->descriptorFile = true;
      break;
    case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      DiskLib_MakeMonolithicFlatExtent(name, capacity, params->preallocate != 0, &plan->extents);
      plan->descriptorFile = true;
      break;
    case DISKLIB_CREATETYPE_TWOGB_FLAT:
      DiskLib_MakeSplitFlatExtents(name, capacity, params->preallocate != 0, &plan->extents);
      plan->descriptorFile = true;
      break;
    case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      // A legacy set takes its whole identity from legacy, filled by CreateLegacyShape or by the
      // child path. It has no descriptor file.
      DiskLib_MakeLegacyExtents(name, capacity, *legacy, &plan->extents);
      break;
    case DISKLIB_CREATETYPE_RVFS:
    case DISKLIB_CREATETYPE_RVFS_SPARSE: {
      std::string extentName;
      ExtentType type = EXTENT_TYPE_RVFS;
      // The extent name is chosen in this order: the "s" suffix for the sparse variant, then
      // flatr, then rdm, then the caller's own file when the size came from it, else flat. Only
      // the sparse variant changes the extent type.
      if (params->createType == DISKLIB_CREATETYPE_RVFS_SPARSE) {
        extentName = DiskLib_ExtentName(name, -1, "s");
        type = EXTENT_TYPE_RVFSSPARSE;
      } else if (params->rvfsFlatr) {
        extentName = DiskLib_ExtentName(name, -1, "flatr");
      } else if (params->rvfsRawDeviceMapping) {
        extentName = DiskLib_ExtentName(name, -1, "rdm");
      } else if (params->rvfsSizeFromFile && params->rvfsPath != nullptr) {
        // When the size was taken from an existing file, that file itself becomes the extent
        // instead of a new one beside the descriptor.
        extentName = params->rvfsPath;
      } else {
        extentName = DiskLib_ExtentName(name, -1, "flat");
      }
      ExtentCreateParams &e = plan->extents.Add(extentName);
      e.length = capacity;
      e.type = type;
      plan->descriptorFile = true;
      break;
    }
    default:
      // Custom and device types never reach this switch; any other unlisted type value is refused.
      return DISKLIB_INVAL;
  }
  return DISKLIB_SUCCESS;
}

// A custom disk: the caller's extents, the first one staged when it holds
// the descriptor.
DiskLibError CreatePlanCustom(const DiskLibCreateParams *params, CreatePlan *plan) {
  for (uint32_t i = 0; i < params->numExtents; ++i) {
    const ExtentCreateParams &src = params->extents[i];
    // Only an embedded descriptor (staged, no descriptor file) moves the first extent to the
    // staging name. The other extents keep the caller's names, and so do all of them when a
    // descriptor file exists.
    bool holdsDescriptor = i == 0 && !plan->descriptorFile && plan->staged;
    ExtentCreateParams &e =
        plan->extents.Add(holdsDescriptor ? plan->staging : std::string(src.fileName));
    const char *name = e.fileName;
    // Copying src overwrites fileName with the caller's pointer, so the name held by the list is
    // saved before the copy and put back after it.
    e = src;
    e.fileName = name;
  }
  return DISKLIB_SUCCESS;
}

// The capacity and whether a custom disk's descriptor is a file of its
// own; the name is the descriptor's or the first extent's.
DiskLibError CreateCustomShape(const DiskLibCreateParams *params, uint64_t *capacity,
                               const char **name, bool *staged, bool *descriptorFile) {
  // Zero extents or a null array are refused before any sum is taken.
  if (params->numExtents == 0 || params->extents == nullptr) {
    Log_Info("DISKLIB-LIB   : Invalid create param\n");
    return DISKLIB_INVAL;
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < params->numExtents; ++i) {
    const ExtentCreateParams &e = params->extents[i];
    // A sum that would pass UINT64_MAX is refused. With sum = UINT64_MAX - 10, an extent length of
    // 11 fails the test instead of wrapping around to 0.
    if (e.fileName == nullptr || e.length > UINT64_MAX - sum) {
      Log_Info("DISKLIB-LIB   : Invalid create param\n");
      return DISKLIB_INVAL;
    }
    sum += e.length;
  }
  // The descriptor counts as embedded when no descriptor file is named and the first extent is a
  // format-1 sparse extent with a descriptor size over 1. Only then, or with a descriptor file, is
  // the disk staged.
  const ExtentCreateParams &first = params->extents[0];
  bool embedded = params->fileName == nullptr && first.type == EXTENT_TYPE_SPARSE &&
                  first.sparse.format == 1 && first.sparse.descriptorSize > 1;
  *capacity = sum;
  *name = params->fileName != nullptr ? params->fileName : first.fileName;
  *descriptorFile = params->fileName != nullptr;
  *staged = *descriptorFile || embedded;
  return DISKLIB_SUCCESS;
}

// A new disk of name: create, finish, publish; a staged disk that fails
// after its files were made is removed again.
template <typename Finish>
DiskLibError CreateFilesAndFinish(const DiskLibCreateParams *params, CreatePlan *plan,
                                  DiskLibProgressFunc progressFn, void *progressData,
                                  Finish finish) {
  // A failure while the files are made returns at once, without the staged cleanup below.
  DiskLinkCreateParams link = CreateLinkParams(params, *plan);
  DiskLibError err = CreateRunLink(link, progressFn, progressData);
  if (DiskLib_IsFailure(err)) return err;
  // finish gets the staging name, the one the files were just made under, and writes the disk's
  // identity before anything is renamed.
  err = finish(plan->staging.c_str());
  if (DiskLib_IsSuccess(err)) err = CreatePublish(*plan);
  // Any failure of finish or publish removes a staged disk through the library's own removal, by
  // its staging name and with the caller's keys. An unstaged disk is left as it was made.
  if (DiskLib_IsFailure(err)) {
    if (plan->staged) {
      DiskLibError cleanup = DiskLib_Unlink(plan->staging.c_str(), CreateKeys(params));
      if (DiskLib_IsFailure(cleanup)) {
        Log_Info("DISKLIB-LIB   : Could not remove the unfinished disk \"%s\": %s.\n",
                 CreateMasked(plan->staging.c_str()).c_str(), DiskLib_Err2Text(cleanup));
      }
    }
    return err;
  }
  // Only a monolithic sparse disk carries its name inside its extent, and only a staged one was
  // made under another name.
  if (params->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE && plan->staged) {
    CreateRefreshEmbeddedName(plan->final.c_str(), CreateKeys(params));
  }
  return DISKLIB_SUCCESS;
}

// fullDevice and partitionedDevice: size, geometry and bus are the
// drive's own. A table file made here goes again when the disk can't be
// finished; one that existed before is never touched.
DiskLibError CreateDevice(DiskLibCreateParams *params, DiskLibProgressFunc progressFn,
                          void *progressData) {
  uint32_t type = params->createType;
  // A full device disk needs a device path, a partitioned one needs a partition list, and either
  // kind needs a descriptor name.
  bool full = type == DISKLIB_CREATETYPE_FULL_DEVICE;
  const DevCreatePartitionList *list =
      !full && params->partitions != nullptr ? params->partitions->list : nullptr;
  if ((full ? params->devicePath == nullptr : list == nullptr) || params->fileName == nullptr) {
    return DISKLIB_INVAL;
  }
  uint64_t capacity = 0;
  DiskGeometry geometry{};
  DiskGeometry bios{};
  uint8_t ide = 0;
  if (full) {
    // A full device's size, geometries and bus come from querying the drive; a partitioned disk
    // copies them from its list.
    DiskLibError err =
        DevCreate_GetDeviceFacts(params->devicePath, &capacity, &geometry, &bios, &ide);
    if (DiskLib_IsFailure(err)) return err;
  } else {
    capacity = list->info.capacity;
    geometry = list->info.physGeometry;
    bios = list->info.biosGeometry;
    ide = list->info.isIde;
  }
  // A capacity equal to the device limit is refused as well as a larger one.
  if (capacity >= kDiskLibMaxDeviceSectors) {
    Log_Info(full ? "DISKLIB-LIB   : Full device disk too big (%" PRId64 ", max: %" PRId64 ")\n"
                  : "DISKLIB-LIB   : Partitioned device disk too big (%" PRId64 ", max: %" PRId64
                    ")\n",
             static_cast<int64_t>(capacity), static_cast<int64_t>(kDiskLibMaxDeviceSectors));
    return DISKLIB_RAWTOOBIG;
  }
  // The requested adapter must match the drive's bus: IDE with an IDE drive, or any non-IDE
  // adapter with a non-IDE drive.
  if ((params->adapterType == DISK_ADAPTER_IDE) != (ide != 0)) {
    Log_Info("DISKLIB-LIB   : Mismatched adapter type (%d vs %d)\n",
             static_cast<int>(params->adapterType), static_cast<int>(ide));
    return DISKLIB_INVALIDDEVICE;
  }
  CreatePlan plan;
  // Device disks are always staged, so an existing name is refused before any table file is
  // written.
  DiskLibError err = CreateStage(&plan, params->fileName, true);
  if (DiskLib_IsFailure(err)) return err;
  plan.descriptorFile = true;
  std::string ptFile;
  if (full) {
    ExtentCreateParams &e = plan.extents.Add(params->devicePath);
    e.type = EXTENT_TYPE_FLAT;
    e.length = capacity;
  } else {
    // The partition table file is named after the final name, not the staging one, and is written
    // before the descriptor. The cleanup below removes it on any later failure.
    ptFile = DiskLib_ExtentName(params->fileName, -1, "pt");
    PartitionList tracks{};
    // The track buffer is initialized before use and destroyed on both paths, so a failed table
    // write leaves nothing behind in memory.
    DynBuf_Init(&tracks.tracks);
    err = DevCreate_MakePartitionedExtents(list, ptFile.c_str(), &plan.extents, &tracks);
    if (DiskLib_IsSuccess(err)) err = DiskLib_WritePartitionTable(ptFile.c_str(), &tracks);
    DynBuf_Destroy(&tracks.tracks);
    if (DiskLib_IsFailure(err)) return err;
  }
  err = CreateFilesAndFinish(params, &plan, progressFn, progressData, [&](const char *made) {
    // Unlike a plain disk, a device disk may have a nonzero BIOS geometry, which PostCreate then
    // writes as well.
    return DiskLib_PostCreate(made, CreateKeys(params), params->adapterType, geometry, bios, type);
  });
  if (DiskLib_IsFailure(err)) {
    // A descriptor left under its staging name still names the drive
    // without saying it is a device disk, so the disk's own removal could
    // not open it.
    if (plan.staged && File_IsFile(plan.staging.c_str())) File_Unlink(plan.staging.c_str());
    // ptFile is set only for a partitioned disk, so a full device disk removes no table.
    if (!ptFile.empty()) File_Unlink(ptFile.c_str());
  }
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------

DiskLibError DiskLib_NewCID(uint32_t oldCID, uint32_t *out) {
  // A source that keeps giving the two forbidden values is broken.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Each try draws four random bytes. A failing random source ends the call at once with the
    // platform's error, or with a general failure when it reports none.
    uint32_t cid = 0;
    if (!Random_Crypto(sizeof cid, &cid)) {
      uint32_t win = plat::GetLastError();
      Log_Info("DISKLIB-LIB   : No random bytes for a new content ID: %s.\n",
               plat::ErrorMessage(win));
      return DiskLib_MakeError(DISKLIB_SYSTEM, win != 0 ? win : plat::kErrGenFailure);
    }
    // A draw equal to the no-parent marker or to oldCID is drawn again, so a new CID never reads
    // as "no parent" and never matches the one it replaces.
    if (cid != kDescriptorNoParent && cid != oldCID) {
      *out = cid;
      return DISKLIB_SUCCESS;
    }
  }
  // Sixteen forbidden draws in a row end in a general system failure instead of an endless loop.
  return DiskLib_MakeError(DISKLIB_SYSTEM, plat::kErrGenFailure);
}

// Reopens the disk just made, by name, and writes its identity: a fresh CID, no parent, the create
// type, the geometries and the adapter. Each step runs only after the one before it succeeded.
DiskLibError DiskLib_PostCreate(const char *name, KeyList *keys, uint32_t adapterType,
                                const DiskGeometry &geometry, const DiskGeometry &biosGeometry,
                                uint32_t createType) {
  // A device disk's extents name its drive, which a descriptor may do only
  // once it says it is a device disk: that is written below.
  DiskLibOpenFlags flags = DISKLIB_OPEN_METADATA_ONLY;
  const DiskLibCreateTypeInfo *row = DiskLib_CreateTypeInfo(createType);
  // Device types open with any extent path allowed, because their descriptor does not yet carry
  // the device type that would permit it.
  if (row != nullptr && row->isDevice) flags |= DISKLIB_OPEN_ANY_EXTENT_PATH;
  DiskLibHandle *handle = nullptr;
  DiskLibError err = DiskLib_Open(name, flags, keys, &handle);
  if (DiskLib_IsFailure(err)) return err;
  DiskLibInfo *info = nullptr;
  err = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(err)) {
    uint32_t cid = 0;
    // The new CID is drawn against the one the fresh descriptor already holds, so it always
    // changes.
    err = DiskLib_NewCID(info->CID, &cid);
    if (DiskLib_IsSuccess(err)) {
      info->createType = createType;
      info->CID = cid;
      info->parentCID = kDescriptorNoParent;
      err = DiskLib_SetInfo(handle, info);
    }
    DiskLib_FreeInfo(info);
  }
  if (DiskLib_IsSuccess(err)) err = DiskLib_SetGeometry(handle, geometry, false);
  // A BIOS geometry with zero cylinders means none was given, and it is not written.
  if (DiskLib_IsSuccess(err) && biosGeometry.cylinders != 0) {
    err = DiskLib_SetGeometry(handle, biosGeometry, true);
  }
  if (DiskLib_IsSuccess(err)) {
    char *adapter = DiskLib_AdapterTypeToString(adapterType);
    // An adapter number with no name fails with INVAL; the string is freed either way.
    err = adapter != nullptr ? DiskLib_DBSet(handle, kDiskLibKeyAdapterType, adapter)
                             : DISKLIB_INVAL;
    free(adapter);
  }
  // The handle is closed on every path after a successful open. A close failure is reported only
  // when nothing before it failed.
  DiskLibError closeErr = DiskLib_Close(handle);
  if (DiskLib_IsSuccess(err)) err = closeErr;
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LIB   : \"%s\" : failed to write the new disk's identity: %s.\n",
             CreateMasked(name).c_str(), DiskLib_Err2Text(err));
  }
  return err;
}

// Refuses a creation whose type or adapter the library cannot make.
static DiskLibError CreateCheckParams(const DiskLibCreateParams *params) {
  if (params == nullptr) {
    Log_Info("DISKLIB-LIB   : Invalid create param\n");
    return DISKLIB_INVAL;
  }
  uint32_t type = params->createType;
  // This is a range test on the enum: any create type below custom or above rvfsLegacy is refused.
  if (type < DISKLIB_CREATETYPE_CUSTOM || type > DISKLIB_CREATETYPE_RVFS_LEGACY) {
    Log_Info("DISKLIB-LIB   : Invalid create type (%d)\n", static_cast<int>(type));
    return DISKLIB_INVAL;
  }
  // legacyPlain and legacySafeRaw are only read; rvfsLegacy has no way to
  // be made.
  if (type == DISKLIB_CREATETYPE_LEGACY_PLAIN || type == DISKLIB_CREATETYPE_LEGACY_SAFE_RAW ||
      type == DISKLIB_CREATETYPE_RVFS_LEGACY) {
    Log_Info("DISKLIB-LIB   : Unsupported create type (%d)\n", static_cast<int>(type));
    return DISKLIB_INVAL;
  }
  uint32_t adapter = params->adapterType;
  // Adapters outside the range from DISK_ADAPTER_IDE to DISK_ADAPTER_LEGACY_YOL are refused; a
  // legacy sparse set narrows this further in CreateLegacyShape.
  if (adapter < DISK_ADAPTER_IDE || adapter > DISK_ADAPTER_LEGACY_YOL) {
    Log_Info("DISKLIB-LIB   : Invalid adapter type (%d)\n", static_cast<int>(adapter));
    return DISKLIB_INVAL;
  }
  return DISKLIB_SUCCESS;
}

// The capacity and file name of the disk to make: a custom shape brings its
// own, a file-system disk may take its size from its file.
static DiskLibError CreateResolveShape(DiskLibCreateParams *params, CreatePlan *plan,
                                       uint64_t *capacity, const char **name, bool *staged) {
  // The defaults are the caller's capacity and name, and staging follows from whether the type
  // writes a descriptor.
  uint32_t type = params->createType;
  *capacity = params->capacity;
  *name = params->fileName;
  *staged = CreateHasDescriptor(type);
  if (type == DISKLIB_CREATETYPE_CUSTOM) {
    DiskLibError err = CreateCustomShape(params, capacity, name, staged, &plan->descriptorFile);
    if (DiskLib_IsFailure(err)) return err;
  } else if (type == DISKLIB_CREATETYPE_RVFS && params->rvfsSizeFromFile) {
    // A missing path and a failed size query both give -1 and are refused.
    int64_t size = params->rvfsPath != nullptr ? File_GetSize(params->rvfsPath) : -1;
    if (size < 0) return DISKLIB_INVAL;
    *capacity = static_cast<uint64_t>(size) / 512;
    params->capacity = *capacity;
  }
  // A custom disk may take its name from its first extent; any path that ends with no name is
  // refused.
  return *name == nullptr ? DISKLIB_INVAL : DISKLIB_SUCCESS;
}

// A legacy sparse set: only IDE and the first SCSI adapter, bounded sizes,
// the capacity cut to whole cylinders, and the whole identity in its headers
// now (a legacy set has no descriptor to finish later).
static DiskLibError CreateLegacyShape(const DiskLibCreateParams *params, uint64_t *capacity,
                                      DiskGeometry *geometry, DiskLibLegacySet *legacy) {
  uint32_t adapter = params->adapterType;
  if (adapter != DISK_ADAPTER_IDE && adapter != DISK_ADAPTER_BUSLOGIC) {
    Log_Info("DISKLIB-LIB   : Invalid adapter type (%d)\n", static_cast<int>(adapter));
    return DISKLIB_INVAL;
  }
  // The limit depends on the adapter, and a capacity exactly equal to it is still accepted.
  uint64_t limit = adapter == DISK_ADAPTER_IDE ? kDiskLibLegacyMaxIde : kDiskLibLegacyMaxScsi;
  if (*capacity > limit) {
    Log_Info("DISKLIB-LIB   : Too big a disk for legacy use (%" PRId64 ")\n",
             static_cast<int64_t>(*capacity));
    return DISKLIB_INVAL;
  }
  uint32_t covered = 0;
  // covered is the capacity cut down to whole cylinders of the adapter's geometry. A zero result,
  // or a failed computation, means the disk is too small to keep.
  if (!DiskGeo_ComputeCovered(adapter, *capacity, &covered, geometry) || covered == 0) {
    Log_Info("DISKLIB-LIB   : Disk is too small\n");
    return DISKLIB_INVAL;
  }
  *capacity = covered;
  // root marks a set with no parent. The child path sets it false and names the parent instead.
  legacy->root = true;
  legacy->adapterType = adapter;
  legacy->geometry = *geometry;
  legacy->noTablesInAdvance = params->noTablesInAdvance;
  // The set's generation is a fresh random value that is neither zero nor the no-parent marker,
  // since 0 is passed as the old value.
  return DiskLib_NewCID(0, &legacy->generation);
}

DiskLibError DiskLib_Create(DiskLibCreateParams *params, DiskLibProgressFunc progressFn,
                            void *progressData) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  DiskLibError err = CreateCheckParams(params);
  if (DiskLib_IsFailure(err)) return err;
  const uint32_t type = params->createType;
  const uint32_t adapter = params->adapterType;
  // Encryption is prepared before the device branch, so device disks go through the same cipher
  // and key checks and the same guard.
  err = CreatePrepareEncryption(params->encryption, nullptr);
  if (DiskLib_IsFailure(err)) return err;
  CreateDataKeys dataKeys(params->encryption);

  // Device disks take their size and geometry from the drive and never reach the shape and
  // geometry steps below.
  if (type == DISKLIB_CREATETYPE_FULL_DEVICE || type == DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
    return CreateDevice(params, progressFn, progressData);
  }

  CreatePlan plan;
  uint64_t capacity = 0;
  const char *name = nullptr;
  bool staged = false;
  err = CreateResolveShape(params, &plan, &capacity, &name, &staged);
  if (DiskLib_IsFailure(err)) return err;

  DiskGeometry geometry{};
  // The geometry is computed for every non-device disk, including a legacy set, whose geometry
  // CreateLegacyShape then replaces with its whole-cylinder one.
  if (!DiskGeo_Compute(adapter, capacity, &geometry)) {
    Log_Info("DISKLIB-LIB   : Invalid disk size of %" PRId64 " sectors specified\n",
             static_cast<int64_t>(capacity));
    return DISKLIB_INVAL;
  }
  DiskLibLegacySet legacy{};
  if (type == DISKLIB_CREATETYPE_LEGACY_SPARSE) {
    err = CreateLegacyShape(params, &capacity, &geometry, &legacy);
    if (DiskLib_IsFailure(err)) return err;
  }

  // Names are fixed only after every check on size and shape has passed, so a refused request
  // never touches the folder.
  err = CreateStage(&plan, name, staged);
  if (DiskLib_IsFailure(err)) return err;
  if (type == DISKLIB_CREATETYPE_CUSTOM) {
    err = CreatePlanCustom(params, &plan);
  } else {
    err = CreatePlanSized(params, capacity, params->grainSize, &legacy, &plan);
  }
  if (DiskLib_IsFailure(err)) return err;

  // A legacy set has no descriptor, so it is neither staged nor finished: its headers already hold
  // the identity.
  if (type == DISKLIB_CREATETYPE_LEGACY_SPARSE) {
    return CreateRunLink(CreateLinkParams(params, plan), progressFn, progressData);
  }
  // A plain disk has no BIOS geometry; the zero cylinders make PostCreate skip it.
  DiskGeometry noBios{};
  return CreateFilesAndFinish(params, &plan, progressFn, progressData, [&](const char *made) {
    return DiskLib_PostCreate(made, CreateKeys(params), adapter, geometry, noBios, type);
  });
}

// ---------------------------------------------------------------------------
// Child disks

DiskLibError DiskLib_SetEncryption(DiskLibHandle *parent, DiskLibCreateParams *params) {
  DiskLibEncryptionParams *encryption = params->encryption;
  const CryptoCipher *inherited = nullptr;
  // The parent's cipher is looked up only when encrypting without a chosen cipher.
  if (encryption != nullptr && encryption->encrypt && encryption->cipher == nullptr) {
    inherited = DiskLib_GetDataKeyCipher(parent);
  }
  DiskLibError err = CreatePrepareEncryption(encryption, inherited);
  if (DiskLib_IsFailure(err) || encryption == nullptr || !encryption->encrypt) return err;
  // The child's key safe holds the parents' data keys too, so that the
  // caller's keys open the whole chain through it.
  DiskChainInfo *info = nullptr;
  // When the chain's info can't be read, the new list is freed here, because the caller's
  // CreateDataKeys guard is only built after this call succeeds.
  err = parent->chain->ops->getInfo(parent->chain, &info);
  if (DiskLib_IsFailure(err)) {
    Encryption_KeyListFree(encryption->dataKeys);
    encryption->dataKeys = nullptr;
    return err;
  }
  // Links are walked from the highest index down to 0, the link whose file a child names as its
  // parent. Links without a data key are skipped.
  for (uint32_t i = info->count; i-- > 0;) {
    const DiskLinkInfo *link = info->links[i];
    if (link->dataKey != nullptr) {
      Encryption_KeyListAdd(encryption->dataKeys, link->keyID, link->dataKey);
    }
  }
  parent->chain->ops->freeInfo(info);
  return DISKLIB_SUCCESS;
}

namespace {

// The child's parent hint: the parent's bare name when both lie in one
// folder, else its full path.
std::string CreateParentHint(const char *parentPath, const std::string &childFolder) {
  // The parent becomes a full path when possible; otherwise its text is used as given.
  char *full = File_FullPath(parentPath);
  std::string parent = full != nullptr ? full : parentPath;
  free(full);
  char *folder = nullptr;
  char *base = nullptr;
  File_GetPathName(parent.c_str(), &folder, &base);
  std::string hint = parent;
  // Folder names are compared as the file system does: exactly. Two
  // folders that differ only in case are two folders here, and a bare name
  // would lead the child to another disk.
  if (folder != nullptr && base != nullptr && childFolder == folder) {
    // Example: parent /disks/a/base.disk with child folder /disks/a gives the hint base.disk,
    // while a child in /disks/b gets the full /disks/a/base.disk.
    hint = base;
  }
  free(folder);
  free(base);
  return hint;
}

// Reopens the child by its staging name and writes its tie to the parent: CID and parentCID both
// set to the parent's CID, plus the hint and the create type.
DiskLibError DiskLibPostCreateChild(const char *child, uint32_t createType, const std::string &hint,
                                   uint32_t parentCID, KeyList *keys) {
  DiskLibHandle *handle = nullptr;
  DiskLibError err = DiskLib_Open(child, DISKLIB_OPEN_METADATA_ONLY, keys, &handle);
  if (DiskLib_IsFailure(err)) return err;
  DiskLibInfo *info = nullptr;
  err = DiskLib_GetInfo(handle, &info);
  if (DiskLib_IsSuccess(err)) {
    info->CID = parentCID;
    info->parentCID = parentCID;
    free(info->parentFileNameHint);
    // The hint is duplicated because info's strings are freed by DiskLib_FreeInfo; running out of
    // memory panics.
    info->parentFileNameHint = strdup(hint.c_str());
    if (info->parentFileNameHint == nullptr) RVX_PANIC_MEM("lib/disklib/diskLibCreate");
    info->createType = createType;
    err = DiskLib_SetInfo(handle, info);
    DiskLib_FreeInfo(info);
  }
  DiskLibError closeErr = DiskLib_Close(handle);
  // A close error is returned only when the writes succeeded; otherwise the first error is
  // returned.
  return DiskLib_IsSuccess(err) ? closeErr : err;
}

// Removes a child whose creation failed after its files were made.
DiskLibError DiskLibCreateChildUnlink(const DiskLibCreateParams *params, const CreatePlan &plan,
                               DiskLibError error) {
  const char *child = plan.staging.c_str();
  // Every error except too-many-open-files removes the child by the ordinary route, which reopens
  // it first.
  if (error != DISKLIB_TOOMANYOPENFILES) return DiskLib_Unlink(child, CreateKeys(params));
  // The new disk can't be opened again: delete by name.
  DiskLibError result = DISKLIB_SUCCESS;
  // Only a split sparse disk has its extents deleted by name here; for any other type only the
  // staging descriptor file is removed.
  if (params->createType == DISKLIB_CREATETYPE_TWOGB_SPARSE) {
    for (uint32_t i = 0; i < plan.extents.size(); ++i) {
      const char *member = plan.extents[i].fileName;
      // A missing extent and a failed unlink both set result, but the loop keeps going, so the
      // last failure is the one returned.
      if (File_Exists(member)) {
        if (File_Unlink(member) != 0) {
          uint32_t win = plat::GetLastError();
          Log_Info("DISKLIB-LIB   : Could not unlink '%s': %s.\n", CreateMasked(member).c_str(),
                   plat::ErrorMessage(win));
          result = DiskLib_MapWin32Error(win);
        }
      } else {
        Log_Info("DISKLIB-LIB   : Did not find file during clean-up '%s'.\n",
                 CreateMasked(member).c_str());
        result = DISKLIB_FILENOTFOUND;
      }
    }
  } else {
    Log_Info("DISKLIB-LIB   : Too many files error occured on non-2GB sparse file. Unlinking "
             "only %s.\n",
             CreateMasked(child).c_str());
  }
  // The staging name is deleted last, and a failure here replaces any earlier result.
  if (File_Unlink(child) != 0) {
    uint32_t win = plat::GetLastError();
    result = DiskLib_MapWin32Error(win);
    Log_Info("DISKLIB-LIB   : CreateChildUnlink failed: %s.\n", DiskLib_Err2Text(result));
  }
  return result;
}

}  // namespace

DiskLibError DiskLib_CreateChild(DiskLibHandle *parent, DiskLibCreateParams *params) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  if (!DiskLib_IsOpenHandle(parent) || params == nullptr) {
    Log_Info("DISKLIB-LIB   : Invalid disk handle\n");
    Log_Info("DISKLIB-LIB   : Failed to create link.\n");
    return DISKLIB_INVAL;
  }
  // Every failure after the handle check logs the same line and returns its error unchanged.
  auto failed = [](DiskLibError err) {
    Log_Info("DISKLIB-LIB   : Failed to create link.\n");
    return err;
  };
  uint32_t type = params->createType;
  const DiskLibCreateTypeInfo *row = DiskLib_CreateTypeInfo(type);
  // The create-type table decides which types may be children; unknown types are refused too.
  if (row == nullptr || !row->childOk) {
    Log_Info("DISKLIB-LIB   : Child type makes no sense (%d)\n", static_cast<int>(type));
    return failed(DISKLIB_INVAL);
  }
  DiskLibError err = DiskLib_SetEncryption(parent, params);
  if (DiskLib_IsFailure(err)) return failed(err);
  CreateDataKeys dataKeys(params->encryption);

  DiskLibInfo *parentInfo = nullptr;
  err = DiskLib_GetInfo(parent, &parentInfo);
  if (DiskLib_IsFailure(err)) return failed(err);
  uint32_t parentType = parentInfo->createType;
  // The child takes the parent's capacity, and the info is freed once the three values are copied.
  uint64_t capacity = parentInfo->capacity;
  uint32_t parentCID = parentInfo->CID;
  DiskLib_FreeInfo(parentInfo);
  const DiskLibCreateTypeInfo *parentRow = DiskLib_CreateTypeInfo(parentType);
  // A legacy child needs a legacy parent; other child types accept any parent.
  if (row->isLegacy && (parentRow == nullptr || !parentRow->isLegacy)) {
    Log_Info("DISKLIB-LIB   : Invalid child type (%d)\n", static_cast<int>(parentType));
    return failed(DISKLIB_INVAL);
  }

  // Non-legacy children always get the IDE adapter number here, replacing the caller's. Only a
  // legacy child reads the parent's adapter from its database.
  uint32_t adapter = DISK_ADAPTER_IDE;
  if (type == DISKLIB_CREATETYPE_LEGACY_SPARSE) {
    char *name = nullptr;
    err = parent->chain->ops->dbGet(parent->chain, kDiskLibKeyAdapterType, &name, false);
    if (DiskLib_IsSuccess(err)) adapter = DiskLib_AdapterTypeFromString(name);
    free(name);
    if (DiskLib_IsFailure(err)) return failed(err);
    // An adapter name that does not parse gives 0 and is refused.
    if (adapter == 0) return failed(DISKLIB_INVAL);
  }
  params->capacity = capacity;
  params->adapterType = adapter;
  // With no file name, an rvfs-sparse child gets NOTSUPPORTED and any other type gets INVAL.
  if (params->fileName == nullptr && type != DISKLIB_CREATETYPE_RVFS_SPARSE) {
    return failed(DISKLIB_INVAL);
  }
  if (params->fileName == nullptr) return failed(DISKLIB_NOTSUPPORTED);

  // The parent as the child will name it.
  DiskChainInfo *chainInfo = nullptr;
  err = parent->chain->ops->getInfo(parent->chain, &chainInfo);
  if (DiskLib_IsFailure(err)) return failed(err);
  std::string childFolder = CreateFolderOf(params->fileName);
  // The hint is built from the file of link 0 of the parent's chain, compared against the child's
  // folder.
  std::string hint = CreateParentHint(chainInfo->links[0]->fileName, childFolder);
  parent->chain->ops->freeInfo(chainInfo);

  // A grain size of 0 falls back to the legacy default, and the size is passed on for every child
  // type.
  uint64_t grainSize = params->grainSize != 0 ? params->grainSize : kDiskLibLegacyGrainSize;
  DiskLibLegacySet legacy{};
  legacy.root = false;
  legacy.adapterType = adapter;
  // Both generations take the parent's CID, so a legacy child's headers carry the parent's
  // identity.
  legacy.generation = parentCID;
  legacy.parentGeneration = parentCID;
  // legacy points into hint, which lives until this function returns, past every use of the plan.
  legacy.parentFileName = hint.c_str();
  legacy.noTablesInAdvance = params->noTablesInAdvance;

  CreatePlan plan;
  // Only children with a descriptor are staged; a legacy child is made under its final name.
  err = CreateStage(&plan, params->fileName, CreateHasDescriptor(type));
  if (DiskLib_IsSuccess(err)) err = CreatePlanSized(params, capacity, grainSize, &legacy, &plan);
  if (DiskLib_IsFailure(err)) return failed(err);

  DiskLinkCreateParams link = CreateLinkParams(params, plan);
  // No progress callback is passed when making a child.
  err = CreateRunLink(link, nullptr, nullptr);
  if (DiskLib_IsFailure(err)) return failed(err);
  // A legacy child is complete once its files exist. The set already holds parent and generation,
  // and there is no descriptor to update or rename.
  if (type == DISKLIB_CREATETYPE_LEGACY_SPARSE) return DISKLIB_SUCCESS;

  // The child's descriptor gets its identity under the staging name before publish gives it the
  // final one.
  err = DiskLibPostCreateChild(plan.staging.c_str(), type, hint, parentCID, CreateKeys(params));
  if (DiskLib_IsSuccess(err)) err = CreatePublish(plan);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LIB   : Encountered error in DiskLibPostCreateChild: %s.\n",
             DiskLib_Err2Text(err));
    // The cleanup error is only logged; the caller sees the error that made the creation fail.
    DiskLibError cleanup = DiskLibCreateChildUnlink(params, plan, err);
    if (DiskLib_IsFailure(cleanup)) {
      Log_Info("DISKLIB-LIB   : We could not clean-up the failed ChildCreate: %s.\n",
               DiskLib_Err2Text(cleanup));
    }
    return failed(err);
  }
  // As for a new disk, a monolithic sparse child rewrites its embedded descriptor under its final
  // name, and errors there are only logged.
  if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
    CreateRefreshEmbeddedName(plan.final.c_str(), CreateKeys(params));
  }
  return DISKLIB_SUCCESS;
}

// ---------------------------------------------------------------------------
// Deleting

namespace {

// The folder a path's name lives in, with every link on the way resolved;
// empty when it can't be resolved.
std::string CreateRealFolderOf(const std::string &path) {
  // The result is empty when the folder can't be found or realpath can't resolve it, for example
  // when it does not exist.
  std::string folder = CreateFolderOf(path);
  if (folder.empty()) return folder;
  // With a null buffer, realpath allocates the result, which is freed below.
  char *real = realpath(folder.c_str(), nullptr);
  std::string result = real != nullptr ? real : "";
  free(real);
  return result;
}

// path lies inside folder (a resolved path ending without a separator). A
// folder link within it may lead anywhere, so the containing folder is
// judged as resolved, not by its text.
bool CreateIsInside(const std::string &path, const std::string &folder) {
  // Only the path's folder is resolved, not the file itself, so a file that is a link is judged by
  // where its name lives.
  std::string p = CreateRealFolderOf(path);
  if (folder.empty() || p.empty()) return false;
  // The root folder contains every resolved path.
  if (folder == "/") return true;
  // The character after the prefix must be a separator. With folder /d, /d/sub is inside, but /dx
  // is not, even though both start with /d.
  return p == folder || (p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 &&
                         p[folder.size()] == '/');
}

bool CreateDeleteFile(const std::string &path, DiskLibError *err) {
  // On failure err is set and false is returned; the callers read only err.
  if (File_Unlink(path.c_str()) == 0) return true;
  *err = DiskLib_MapWin32Error(plat::GetLastError());
  return false;
}

}  // namespace

DiskLibError DiskLib_Unlink(const char *path, KeyList *keys) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  if (path == nullptr) return DISKLIB_INVAL;
  // Held open for writing, and so locked against every other user, until
  // its files are gone.
  DiskLibHandle *handle = nullptr;
  DiskLibError err =
      DiskLib_Open(path, DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_LOCK, keys, &handle);
  DiskChainInfo *info = nullptr;
  // Each step runs only after the previous one succeeded, so info stays null when the open or the
  // query failed.
  if (DiskLib_IsSuccess(err)) err = handle->chain->ops->getInfo(handle->chain, &info);
  // A chain of more than one link is refused; only a disk that opens as a single link is deleted.
  if (DiskLib_IsSuccess(err) && info->count != 1) err = DISKLIB_INVAL;
  if (DiskLib_IsSuccess(err)) {
    const DiskLinkInfo *link = info->links[0];
    // The descriptor's name comes from the link when it has one, else from the path given.
    std::string descriptor = link->fileName != nullptr ? link->fileName : path;
    // The folder is resolved once, and every extent is measured against it.
    std::string folder = CreateRealFolderOf(descriptor);
    char *fullDescriptor = File_FullPath(descriptor.c_str());
    std::string descriptorFull = fullDescriptor != nullptr ? fullDescriptor : descriptor;
    free(fullDescriptor);
    const DiskLibCreateTypeInfo *row = DiskLib_CreateTypeInfo(link->createType);
    // Extent files are deleted only for create types that the table marks as owning them.
    if (row != nullptr && row->ownsExtentFiles) {
      // The loop stops at the first failed deletion, and the table and descriptor are then kept.
      for (uint32_t i = 0; i < link->numExtents && DiskLib_IsSuccess(err); ++i) {
        const char *name = link->extents[i]->fileName;
        if (name == nullptr) continue;
        char *full = File_FullPath(name);
        std::string extent = full != nullptr ? full : name;
        free(full);
        if (extent == descriptorFull) continue;  // a monolithic file: deleted last
        // Only plain files that the descriptor names beside itself.
        if (!CreateIsInside(extent, folder) || File_IsDevicePath(extent.c_str()) ||
            !File_IsFile(extent.c_str())) {
          Log_Info("DISKLIB-LIB   : Not deleting \"%s\": not a file of the disk's folder.\n",
                   CreateMasked(extent.c_str()).c_str());
          continue;
        }
        CreateDeleteFile(extent, &err);
      }
    }
    if (DiskLib_IsSuccess(err) && link->createType == DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
      // A partitioned device disk's table file sits beside the descriptor, under the "pt" name
      // that CreateDevice gave it.
      std::string table = DiskLib_ExtentName(descriptor.c_str(), -1, "pt");
      if (File_IsFile(table.c_str())) CreateDeleteFile(table, &err);
    }
    // The descriptor goes last, and only if it is a plain file. A monolithic file, skipped among
    // the extents, is deleted here as the descriptor.
    if (DiskLib_IsSuccess(err) && File_IsFile(descriptor.c_str())) {
      CreateDeleteFile(descriptor, &err);
    }
  }
  if (info != nullptr) handle->chain->ops->freeInfo(info);
  // The lock is held until every file is gone; the close result is not used.
  if (handle != nullptr) DiskLib_Close(handle);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LIB   : Failed to unlink '%s' : %d\n", CreateMasked(path).c_str(),
             static_cast<int>(err));
  }
  return err;
}
