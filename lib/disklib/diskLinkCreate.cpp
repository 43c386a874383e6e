// The link's creation operations: checking a new disk's extent list, the
// room its files need, creating the files and the first descriptor, and
// rewriting an open disk's descriptor with further extents.

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLinkInt.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/doNothing.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/cred/credentials.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"

namespace {

constexpr uint32_t kLegacySparseFormat = 2;

std::string DiskLinkMasked(const char *path) {
  return Cred_MaskInText(path != nullptr ? path : "");
}

// True for the extents whose files the creation makes (and so removes
// again when it fails): not zero extents and not flat extents over an
// existing file or device.
bool DiskLinkCreatesFile(const ExtentCreateParams &e) {
  if (e.type == EXTENT_TYPE_ZERO) return false;
  if (e.type == EXTENT_TYPE_FLAT && !e.flat.newFile) return false;
  return true;
}

// Kinds that can make a new extent: a table that can describe the new
// extent's line. The others (no table, or the default that must not be
// reached) can only be opened.
bool DiskLinkIsCreatable(uint32_t type) {
  if (!ExtentRegistry_HasOps(type)) return false;
  const ExtentOps *ops = ExtentRegistry_Ops(type);
  return ops->describeWithType != nullptr && ops->describeWithType != &DoNothingNotReachedDescribe;
}

DiskLibError DiskLinkRefuseType(const ExtentCreateParams &e, int index) {
  Log_Info("DISKLIB-LINK  : Extent %d: type %d can't be created\n", index,
           static_cast<int>(e.type));
  return DISKLIB_NOTSUPPORTED;
}

// Checks of one extent's own fields, wherever it stands in the list.
DiskLibError DiskLinkCheckExtentFields(const ExtentCreateParams &e, int index) {
  if (!ExtentInt_IsDescribableName(e.fileName)) {
    Log_Info("DISKLIB-LINK  : Invalid backing file for extent %d\n", index);
    return DISKLIB_INVAL;
  }
  if (e.access < EXTENT_ACCESS_RDONLY || e.access > EXTENT_ACCESS_NOACCESS) {
    Log_Info("DISKLIB-LINK  : Invalid permission for extent %d (%d)\n", index,
             static_cast<int>(e.access));
    return DISKLIB_INVAL;
  }
  if (e.length == 0) {
    Log_Info("DISKLIB-LINK  : Invalid length for extent %d\n", index);
    return DISKLIB_INVAL;
  }
  if (!ExtentRegistry_HasOps(e.type)) return DiskLinkRefuseType(e, index);
  return DISKLIB_SUCCESS;
}

// The extent's kind must accept the parameters and be able to describe
// the new extent.
DiskLibError DiskLinkCheckExtentKind(const ExtentCreateParams &e, int index) {
  DiskLibError err = ExtentRegistry_Ops(e.type)->validateCreateParams(&e);
  if (DiskLib_IsFailure(err)) return err;
  if (!DiskLinkIsCreatable(e.type)) return DiskLinkRefuseType(e, index);
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkValidateExtent(const ExtentCreateParams &e, int index) {
  DiskLibError err = DiskLinkCheckExtentFields(e, index);
  return DiskLib_IsFailure(err) ? err : DiskLinkCheckExtentKind(e, index);
}

char *DiskLinkFolderOf(const char *path) {
  char *folder = nullptr;
  File_GetPathName(path, &folder, nullptr);
  if (folder == nullptr) {
    folder = strdup("");
    if (folder == nullptr) RVX_PANIC_MEM("lib/disklib/diskLinkCreate");
  }
  return folder;
}

// Writes text as the whole of a file opened with action through the
// buffered I/O manager, and syncs it. A failure removes the file.
DiskLibError DiskLinkWriteTextFile(const char *path, const std::string &text,
                                   FileIOOpenAction action) {
  FileIOOpenFlags flags = FILEIO_FLAG_READ | FILEIO_FLAG_WRITE;
  if (gDiskLibOptions.useFileLocking) flags |= FILEIO_FLAG_LOCK;
  AIOMgrHandle *h = nullptr;
  AIOMgrResult r = AIOMgr_Open(&h, path, flags, action, gDiskLibOptions.bufferedIOManager);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);
  AlignedBuffer bytes(text.size(), false);
  memcpy(bytes.data(), text.data(), text.size());
  IOVEntry entry{bytes.data(), static_cast<uint32_t>(text.size())};
  r = AIOMgr_Queue(h, &entry, 1, true, 0, text.size(), 0, nullptr, nullptr);
  if (!AIOMgr_IsFailure(r)) r = AIOMgr_Sync(h);
  AIOMgr_Close(h);
  if (AIOMgr_IsFailure(r)) {
    File_Unlink(path);
    return DiskLib_MakeError(DISKLIB_IOMGR, r);
  }
  return DISKLIB_SUCCESS;
}

// The extent line text of a new extent after its type word, as the
// descriptor keeps it: the kind's line for a new disk without the type word
// and the line end; none when nothing follows the type word.
std::optional<std::string> DiskLinkExtentText(const ExtentCreateParams &e, const char *folder) {
  char *line = nullptr;
  ExtentRegistry_Ops(e.type)->describeWithType(&e, folder, &line);
  std::string s = line != nullptr ? line : "";
  free(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  size_t blank = s.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  std::string rest = s.substr(blank + 1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

void DiskLinkUnlinkCreated(const std::vector<const char *> &created, bool logFailures) {
  for (const char *name : created) {
    if (!File_IsFile(name)) continue;
    int rc = File_Unlink(name);
    if (rc != 0 && logFailures) {
      Log_Info("Failed to unlink '%s': (%d)\n", DiskLinkMasked(name).c_str(), rc);
    }
  }
}

// The key lines of a new encrypted disk: its data key joins the creation's
// data-key list (which may already hold the parents' keys) under a new
// keyID, and the list is sealed for the caller's keys.
DiskLibError DiskLinkSealNewKey(const DiskLinkCreateParams *params, EncryptionKey *dataKey,
                                std::string *lines) {
  uint32_t keyID = 0;
  DiskLibError err = DiskLib_NewCID(0, &keyID);
  if (DiskLib_IsFailure(err)) return err;
  EncryptionKeyList *local = nullptr;
  EncryptionKeyList *list = params->encryption->dataKeys;
  if (list == nullptr) list = local = Encryption_KeyListNew();
  Encryption_KeyListAdd(list, keyID, dataKey);
  KeySafe *safe = nullptr;
  err = Encryption_SealKeyList(params->encryption->keys, list, &safe);
  Encryption_KeyListFree(local);
  if (DiskLib_IsFailure(err)) return err;
  char *text = nullptr;
  uint32_t length = 0;
  KeySafeResult r = KeySafe_Export(safe, &text, &length);
  KeySafe_Free(safe);
  if (r != kKeySafeSuccess) return DiskLib_MakeError(DISKLIB_KEYSAFE, r);
  char id[32];
  snprintf(id, sizeof id, "keyID=%08x\n", keyID);
  *lines = std::string(id) + "encryptionKeys=\"" + std::string(text, length) + "\"\n";
  free(text);
  return DISKLIB_SUCCESS;
}

}  // namespace

DiskLibError DiskLinkValidateCreateParams(const DiskLinkCreateParams *params) {
  if (params == nullptr || params->numExtents < 1) {
    Log_Info("DISKLIB-LINK  : Invalid # of custom extents\n");
    return DISKLIB_INVAL;
  }
  if (params->extents == nullptr) {
    Log_Info("DISKLIB-LINK  : Invalid custom extent descriptor list\n");
    return DISKLIB_INVAL;
  }
  if (params->fileName != nullptr && !ExtentInt_IsDescribableName(params->fileName)) {
    Log_Info("DISKLIB-LINK  : Invalid descriptor file name\n");
    return DISKLIB_INVAL;
  }
  bool previousLegacy = false;
  for (uint32_t i = 0; i < params->numExtents; i++) {
    const ExtentCreateParams &e = params->extents[i];
    int index = static_cast<int>(i);
    DiskLibError err = DiskLinkCheckExtentFields(e, index);
    if (DiskLib_IsFailure(err)) return err;

    bool sparse = e.type == EXTENT_TYPE_SPARSE;
    bool legacy = sparse && e.sparse.format == kLegacySparseFormat;
    if (i == 0 && params->fileName == nullptr) {
      // Without a descriptor file the first extent must carry the
      // descriptor (or be a legacy sparse set, which needs none).
      if (!sparse || (!legacy && e.sparse.descriptorSize <= 1)) {
        Log_Info("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n",
                 static_cast<int>(e.type), sparse ? static_cast<int>(e.sparse.format) : 0);
        return DISKLIB_INVAL;
      }
    } else if (sparse && e.sparse.descriptorSize != 0) {
      Log_Info("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d)\n",
               static_cast<int>(e.type));
      return DISKLIB_INVAL;
    }
    if (i > 0 && legacy && !previousLegacy) {
      Log_Info("DISKLIB-LINK  : Inconsistent legacy usage\n");
      return DISKLIB_INVAL;
    }
    if (i > 0 && !legacy && previousLegacy) {
      Log_Info("DISKLIB-LINK  : Inconsistent legacy usage (%d, %d)\n", static_cast<int>(e.type),
               sparse ? static_cast<int>(e.sparse.format) : 0);
      return DISKLIB_INVAL;
    }
    previousLegacy = legacy;
  }
  // The list holds together; now each kind judges its own parameters.
  for (uint32_t i = 0; i < params->numExtents; i++) {
    DiskLibError err = DiskLinkCheckExtentKind(params->extents[i], static_cast<int>(i));
    if (DiskLib_IsFailure(err)) return err;
  }
  return DISKLIB_SUCCESS;
}

void DiskLinkCheckSize(const DiskLinkCreateParams *params, DiskLibFsTally *tally, bool *fits) {
  if (params->fileName != nullptr && tally != nullptr) tally->add(tally, params->fileName, 1);
  *fits = true;
  for (uint32_t i = 0; i < params->numExtents; i++) {
    const ExtentCreateParams &e = params->extents[i];
    if (!ExtentRegistry_HasOps(e.type)) continue;
    bool extentFits = true;
    ExtentRegistry_Ops(e.type)->checkSize(&e, tally, &extentFits);
    if (!extentFits) *fits = false;
  }
}

DiskLibError DiskLinkWriteNewDescriptor(const DiskLinkCreateParams *params,
                                        EncryptionKey *dataKey) {
  const ExtentCreateParams &first = params->extents[0];
  if (params->fileName == nullptr && first.type == EXTENT_TYPE_SPARSE &&
      first.sparse.descriptorSize == 0) {
    // A legacy sparse set keeps everything in its members' headers.
    Log_Info("DISKLIB-LINK  : \"%s\" : creation successful.\n",
             DiskLinkMasked(first.fileName).c_str());
    return DISKLIB_SUCCESS;
  }
  const char *target = params->fileName != nullptr ? params->fileName : first.fileName;
  std::string keys;
  if (dataKey != nullptr) {
    DiskLibError err = DiskLinkSealNewKey(params, dataKey, &keys);
    if (DiskLib_IsFailure(err)) return err;
  }
  char *folder = DiskLinkFolderOf(target);

  std::string text = dataKey != nullptr ? "# Disk Descriptor file\nversion=2\n" + keys
                                        : "# Disk Descriptor file\nversion=1\n";
  text += "# Extent description\n";
  for (uint32_t i = 0; i < params->numExtents; i++) {
    const ExtentCreateParams &e = params->extents[i];
    char head[64];
    snprintf(head, sizeof head, "%s %" PRIu64 " ", Descriptor_AccessWord(e.access), e.length);
    char *line = nullptr;
    ExtentRegistry_Ops(e.type)->describeWithType(&e, folder, &line);
    text += head;
    if (line != nullptr) text += line;
    free(line);
  }
  text += "\n# The Disk Data Base \n#DDB\n\n";
  free(folder);

  DiskLibError err;
  if (params->fileName != nullptr) {
    err = DiskLinkWriteTextFile(params->fileName, text, FILEIO_ACTION_CREATE);
  } else {
    // The embedded area of the first (sparse) extent.
    const ExtentOps *ops = ExtentRegistry_Ops(first.type);
    uint64_t offset = ops->metadataSectors(&first) * kDiskLinkSectorSize;
    uint64_t size = first.sparse.descriptorSize * kDiskLinkSectorSize;
    err = DescriptorWriteFile(first.fileName, offset, size, text);
  }
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LINK  : \"%s\" : failed to write the descriptor (%s).\n",
             DiskLinkMasked(target).c_str(), DiskLib_Err2Text(err));
    return err;
  }
  Log_Info("DISKLIB-LINK  : \"%s\" : creation successful.\n", DiskLinkMasked(target).c_str());
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkCreate(const DiskLinkCreateParams *params, DiskLibProgressFunc progress,
                            void *progressData) {
  if (params == nullptr || params->numExtents < 1 || params->extents == nullptr) {
    return DISKLIB_INVAL;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < params->numExtents; i++) {
    const ExtentCreateParams &e = params->extents[i];
    // Only what ValidateCreateParams accepts can be created.
    if (e.fileName == nullptr || !DiskLinkIsCreatable(e.type)) return DISKLIB_INVAL;
    total += e.length;
  }
  std::vector<const char *> toCreate;
  for (uint32_t i = 0; i < params->numExtents; i++) {
    if (DiskLinkCreatesFile(params->extents[i])) toCreate.push_back(params->extents[i].fileName);
  }
  if (params->fileName != nullptr) toCreate.push_back(params->fileName);
  for (const char *name : toCreate) {
    if (File_Exists(name)) {
      Log_Info("DISKLIB-LINK  : File '%s' already exists.\n", DiskLinkMasked(name).c_str());
      return DiskLib_MakeError(DISKLIB_FILEIO, FILEIO_FILE_EXISTS);
    }
  }
  EncryptionKey *dataKey = nullptr;
  if (params->encryption != nullptr) {
    const ExtentCreateParams &first = params->extents[0];
    if (params->fileName == nullptr && first.type == EXTENT_TYPE_SPARSE &&
        first.sparse.descriptorSize == 0) {
      // A legacy sparse set has no descriptor to hold its keys: it would
      // be made in clear.
      Log_Info("DISKLIB-LINK  : \"%s\" : a legacy sparse disk can't be encrypted.\n",
               DiskLinkMasked(first.fileName).c_str());
      return DISKLIB_NOTSUPPORTED;
    }
    DiskLibError err = EncryptionKeyGenerate(params->encryption->cipher, &dataKey);
    if (DiskLib_IsFailure(err)) return err;
  }

  DiskLibProgress *tracker =
      progress != nullptr ? DiskLib_ProgressNew(total, progress, progressData) : nullptr;
  std::vector<const char *> created;
  DiskLibError err = DISKLIB_SUCCESS;
  uint64_t firstSector = 0;
  for (uint32_t i = 0; i < params->numExtents && DiskLib_IsSuccess(err); i++) {
    const ExtentCreateParams &e = params->extents[i];
    if (DiskLinkCreatesFile(e)) created.push_back(e.fileName);
    err = ExtentRegistry_Ops(e.type)->create(&e, dataKey, firstSector, tracker);
    firstSector += e.length;
  }
  if (DiskLib_IsSuccess(err)) err = DiskLinkWriteNewDescriptor(params, dataKey);
  if (DiskLib_IsFailure(err)) DiskLinkUnlinkCreated(created, false);
  Encryption_KeyRelease(dataKey);
  DiskLib_ProgressFree(tracker);
  return err;
}

DiskLibError DiskLinkCreateChild(DiskLink *link, const ExtentCreateParams *extents, uint32_t count,
                                 uint32_t adapterType, bool inPlace, DiskLibProgressFunc progress,
                                 void *progressData) {
  if (extents == nullptr || count == 0) return DISKLIB_INVAL;
  uint32_t n = inPlace ? 1 : count;
  DiskLinkInfo *info = nullptr;
  DiskLibError err = link->ops->getInfo(link, &info);
  if (DiskLib_IsFailure(err)) return err;
  link->ops->freeInfo(info);

  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    err = DiskLinkValidateExtent(extents[i], static_cast<int>(i));
    if (DiskLib_IsFailure(err)) return err;
    total += extents[i].length;
  }
  if (!inPlace) {
    for (uint32_t i = 0; i < n; i++) {
      if (DiskLinkCreatesFile(extents[i]) && File_Exists(extents[i].fileName)) {
        Log_Info("DISKLIB-LINK  : '%s' already exists. Aborting the process.\n",
                 DiskLinkMasked(extents[i].fileName).c_str());
        return DiskLib_MakeError(DISKLIB_FILEIO, FILEIO_FILE_EXISTS);
      }
    }
  }

  DiskLibProgress *tracker =
      progress != nullptr ? DiskLib_ProgressNew(total, progress, progressData) : nullptr;
  std::vector<const char *> created;
  uint64_t firstSector = link->capacity;
  for (uint32_t i = 0; i < n; i++) {
    const ExtentCreateParams &e = extents[i];
    if (DiskLinkCreatesFile(e)) created.push_back(e.fileName);
    err = ExtentRegistry_Ops(e.type)->create(&e, link->dataKey, firstSector, tracker);
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-LINK  : Failed to create '%s'\n.", DiskLinkMasked(e.fileName).c_str());
      if (!inPlace) DiskLinkUnlinkCreated(created, true);
      DiskLib_ProgressFree(tracker);
      return err;
    }
    firstSector += e.length;
  }
  DiskLib_ProgressFree(tracker);

  // The descriptor with every extent, old and new, and everything else it
  // held (CIDs, hint, keys, disk database), as a custom disk.
  DiskDescriptor *d = link->descriptor;
  const size_t oldCount = d->extents.size();
  const DiskLibCreateType oldType = d->createType;
  char *folder = DiskLinkFolderOf(d->path.c_str());
  for (uint32_t i = 0; i < n; i++) {
    const ExtentCreateParams &e = extents[i];
    d->extents.push_back({e.type, e.access, e.length, DiskLinkExtentText(e, folder)});
  }
  free(folder);
  d->createType = DISKLIB_CREATETYPE_CUSTOM;
  char *oldAdapter = DDB_Get(d->ddb, "adapterType");
  char *adapter = DiskLib_AdapterTypeToString(adapterType);
  if (adapter != nullptr) DDB_Set(d->ddb, "adapterType", adapter);
  free(adapter);

  // Written like every other change of the descriptor: a file of its own
  // is replaced in one rename, an embedded area in one padded write.
  const bool oldChanged = d->changed;
  d->changed = true;
  err = DescriptorUpdate(d, link->extents);
  if (DiskLib_IsFailure(err)) {
    d->extents.resize(oldCount);
    d->createType = oldType;
    d->changed = oldChanged;
    if (oldAdapter != nullptr) DDB_Set(d->ddb, "adapterType", oldAdapter);
    free(oldAdapter);
    if (!inPlace) DiskLinkUnlinkCreated(created, true);
    return err;
  }
  free(oldAdapter);
  return DISKLIB_SUCCESS;
}
