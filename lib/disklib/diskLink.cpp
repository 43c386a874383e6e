// The disk link: opening and closing a disk's descriptor and extents, the
// request road through the extents, information, the disk database and the
// per-extent maintenance operations. Creation is in diskLinkCreate.cpp.

#include "lib/disklib/diskLink.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/disklib/blklstExtent.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLinkInt.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/linkInt.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/cred/credentials.h"
#include "lib/log/log.h"
#include "lib/public/safeAlloc.h"

namespace {

// Number of entries that the request copy in DiskLinkRWv keeps on the stack. Anything the copy
// allocates beyond them is released through allocEntries at the end.
constexpr uint32_t kInlineEntries = 128;

bool DiskLinkIsReadOnly(const DiskLink *link) {
  return (link->flags & DISKLIB_OPEN_READ_ONLY) != 0;
}

bool DiskLinkIsMetadataOnly(const DiskLink *link) {
  return (link->flags & DISKLIB_OPEN_METADATA_ONLY) != 0;
}

// ------------------------------------------------------------------ open

DiskLibError DiskLinkOpen(const char *path, DiskLibOpenFlags flags, uint32_t upperSize,
                          KeyList *keys, EncryptionKeyList *dataKeys, DiskLink **out) {
  DiskDescriptor *descriptor = nullptr;
  DiskLinkExtent *first = nullptr;
  EncryptionKey *dataKey = nullptr;
  DiskLibError err = DescriptorOpen(path, &descriptor, flags, keys, dataKeys, &first, &dataKey);
  // On failure no link is made, and the log shows the path masked by Cred_MaskInText.
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LINK  : \"%s\" : failed to open (%s).  %s\n",
             Cred_MaskInText(path).c_str(), DiskLib_Err2Text(err), "");
    return err;
  }

  DiskLink *link = DiskLayer_New<DiskLink>(kDiskLayerLink, upperSize);
  // A block-list descriptor gets the ops that read the disk database from the block list. That
  // block list is taken from the first extent, or stays null when there is none.
  if (descriptor->kind == DESCRIPTOR_KIND_BLKLST) {
    link->ops = &kDiskLinkBlklstOps;
    link->blockList = first != nullptr ? BlklstExtent_GetBlockList(first->extent) : nullptr;
  } else {
    link->ops = &kDiskLinkOps;
  }
  link->extents = first;
  link->descriptor = descriptor;
  link->flags = flags;
  link->dataKey = dataKey;
  // Each extent's firstSector is the capacity summed so far. With a starting capacity of 0 and
  // sizes 100 and 50, they start at 0 and 100, and the capacity ends at 150.
  for (DiskLinkExtent *r = first; r != nullptr; r = r->next) {
    r->firstSector = link->capacity;
    link->capacity += r->size;
  }

  if (!(flags & DISKLIB_OPEN_METADATA_ONLY)) {
    const DiskLibCreateTypeInfo *type = DiskLib_CreateTypeInfo(descriptor->createType);
    const char *typeName = type != nullptr && type->name != nullptr ? type->name : "unknown";
    bool mb = link->capacity > 2048;
    // Rounds up into Mb above 2048 sectors and into Kb otherwise. 4096 sectors log as 2 Mb; 1000
    // sectors log as (1000+1)/2 = 500 Kb; exactly 2048 logs as 1024 Kb.
    uint64_t units = mb ? (link->capacity + 2047) / 2048 : (link->capacity + 1) / 2;
    Log_Info("DISKLIB-LINK  : Opened '%s' (%#x): %s, %" PRIu64 " sectors / %" PRIu64 " %s.\n",
             Cred_MaskInText(path).c_str(), flags, typeName, link->capacity, units,
             mb ? "Mb" : "Kb");
  }
  *out = link;
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkClose(DiskLink *link) {
  DiskLibError result = DISKLIB_SUCCESS;
  DiskDescriptor *descriptor = link->descriptor;
  // The descriptor is written while the extents are still open, because DescriptorUpdate is handed
  // link->extents.
  if (!DiskLinkIsReadOnly(link) && descriptor->changed) {
    result = DescriptorUpdate(descriptor, link->extents);
  }
  DiskLibError err = DescriptorCloseExtents(link->extents);
  // A close failure replaces any update failure as the result. The key, descriptor and layer are
  // released either way.
  if (DiskLib_IsFailure(err)) result = err;
  Encryption_KeyRelease(link->dataKey);
  DescriptorFree(descriptor);
  DiskLayer_Delete(link);
  return result;
}

// --------------------------------------------------------------- requests

// The whole request fails: every byte not yet handed to an extent is
// reported with the error.
void DiskLinkFailRequest(DiskLibError err, CompletionToken *token, uint64_t bytes) {
  Log_Info("DISKLIB-LINK  : RWv failed : %s (%d).\n", DiskLib_Err2Text(err),
           static_cast<int>(err));
  // All remaining bytes are reported in one call, so the token's count still reaches zero and its
  // completion sees err.
  DiskLib_Progress(token, bytes, err);
}

// Everything that can refuse a request, checked before anything of it is
// done: no data I/O, a write on a read-only link, a range outside the disk,
// and an extent whose access forbids the request. A refused write must not
// renew the CID, so the extents' access is checked here and not piece by
// piece.
DiskLibError DiskLinkCheckRequest(const DiskLink *link, const IOVector *request) {
  if (DiskLinkIsMetadataOnly(link)) return DISKLIB_NOIO;
  if (!request->read && DiskLinkIsReadOnly(link)) return DISKLIB_RDONLY;
  uint64_t start = request->startSector;
  // Written so that start+numSectors is never computed before it is known to fit. With capacity
  // 100 and start 90, a count of 20 exceeds the 10 sectors left.
  if (start >= link->capacity || request->numSectors > link->capacity - start) {
    return DISKLIB_OUTOFRANGE;
  }
  // When no-access extents are allowed, the access of each extent is not looked at.
  if (DiskLib_AllowNoAccessExtents()) return DISKLIB_SUCCESS;
  uint64_t end = start + request->numSectors;
  for (const DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    uint64_t extentEnd = r->firstSector + r->size;
    // Skips extents that end at or before start, and empty ones.
    if (extentEnd <= start || r->size == 0) continue;
    // Extents lie end to end in ascending order, so the first one starting at or after end stops
    // the scan.
    if (r->firstSector >= end) break;
    if (r->access == EXTENT_ACCESS_NOACCESS ||
        (!request->read && r->access == EXTENT_ACCESS_RDONLY)) {
      return DISKLIB_PERMISSIONS;
    }
  }
  return DISKLIB_SUCCESS;
}

// The first write of an open gives the disk a new CID, written out before
// any data of the write: a child made from this disk must see that the
// disk changed. When the descriptor can't be written the write fails and
// the old CID stays, so the next write tries again.
DiskLibError DiskLinkRenewCID(DiskLink *link) {
  DiskDescriptor *descriptor = link->descriptor;
  uint32_t oldCID = descriptor->cid;
  // Both old values are saved so that a failed write can restore the in-memory descriptor to what
  // is on disk.
  bool oldChanged = descriptor->changed;
  // Random, never "no parent", never the CID the disk had.
  uint32_t newCID = 0;
  DiskLibError err = DiskLib_NewCID(oldCID, &newCID);
  if (DiskLib_IsFailure(err)) return err;
  descriptor->cid = newCID;
  descriptor->changed = true;
  err = DescriptorUpdate(descriptor, link->extents);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LINK  : \"%s\" : failed to renew the content ID (%s).\n",
             Cred_MaskInText(descriptor->path).c_str(), DiskLib_Err2Text(err));
    descriptor->cid = oldCID;
    descriptor->changed = oldChanged;
    return err;
  }
  // Set only after the descriptor is written, so a failed renewal is tried again by the next
  // write.
  link->cidRenewed = true;
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkRWv(DiskLink *link, DiskChain *chain, IOVector *request,
                         CompletionToken *token, const DiskChainPieceHandler *handler,
                         bool updateCID) {
  // A zero-length request still reports its numBytes, so its completion runs. DISKLIB_ASYNC is
  // always returned; the real result travels through the token.
  if (request->numSectors == 0) {
    // Nothing to move; the token still hears of the request once.
    DiskLib_Progress(token, request->numBytes, DISKLIB_SUCCESS);
    return DISKLIB_ASYNC;
  }
  DiskLibError err = DiskLinkCheckRequest(link, request);
  // Renewal happens only after the checks, only for writes that ask for it, and only once per
  // open.
  if (DiskLib_IsSuccess(err) && !request->read && updateCID && !link->cidRenewed) {
    err = DiskLinkRenewCID(link);
  }
  if (DiskLib_IsFailure(err)) {
    DiskLinkFailRequest(err, token, request->numBytes);
    return DISKLIB_ASYNC;
  }

  IOVEntry inlineEntries[kInlineEntries];
  IOVector copy;
  // Splitting consumes the copy, so the caller's request stays unchanged.
  IOV_DuplicateInto(request, kInlineEntries, inlineEntries, &copy);
  // Once the last piece is handed on the request may be over: the token
  // gone, and the disk too when the caller's completion closed it. Only the
  // copy is looked at then, never the link.
  DiskLinkExtent *r = link->extents;
  while (r != nullptr && copy.numSectors > 0) {
    uint64_t extentEnd = r->firstSector + r->size;
    // Extents ending at or before the copy's current start are passed over.
    if (extentEnd > copy.startSector) {
      // Extents [0,100) and [100,150) with a request at 90 for 30 sectors give a piece of 10
      // sectors at offset 90 of the first extent. The copy then holds 20 sectors at 100, which go
      // to offset 0 of the second extent.
      uint64_t n = std::min(copy.numSectors, extentEnd - copy.startSector);
      IOVector *piece = IOV_Split(&copy, n, kDiskLinkSectorSize);
      // Turns the disk sector into one relative to the extent; DiskLinkPieceToExtent and
      // DiskLinkPieceToChain convert back and forth the same way.
      piece->startSector -= r->firstSector;
      r->extent->ops->rwv(r->extent, link, chain, piece, token, handler);
      // The piece is freed as soon as rwv returns, so the extent must have taken what it needs
      // from it by then.
      IOV_Free(piece);
      if (copy.numSectors == 0) break;
    }
    r = r->next;
  }
  // Whatever the extent list didn't reach is failed as out of range, so the token still hears
  // every byte.
  if (copy.numSectors > 0) {
    // The extents don't cover what the capacity promised.
    DiskLinkFailRequest(DISKLIB_OUTOFRANGE, token, copy.numBytes);
  }
  free(copy.allocEntries);
  return DISKLIB_ASYNC;
}

DiskLibError DiskLinkPieceToChain(DiskLink *link, DiskChain *chain, Extent *extent,
                                  IOVector *piece, CompletionToken *token, ExtentGrainState state,
                                  const DiskChainPieceHandler *handler) {
  // Adds the extent's offset back: an extent starting at 100 with a piece at 5 hands the chain
  // sector 105.
  piece->startSector += extent->upper->firstSector;
  return chain->ops->pieceRW(chain, link, extent, piece, token, state, handler);
}

DiskLibError DiskLinkPieceToExtent(DiskLink *, DiskChain *chain, Extent *extent, IOVector *piece,
                                   CompletionToken *token) {
  // The reverse of DiskLinkPieceToChain before the extent's own io runs.
  piece->startSector -= extent->upper->firstSector;
  return extent->ops->io(extent, chain, piece, token);
}

void DiskLinkLogName(DiskLink *link) {
  Log_Info("%s\n", Cred_MaskInText(link->descriptor->path).c_str());
}

// ------------------------------------------------------------ information

void DiskLinkFreeInfo(DiskLinkInfo *info) {
  if (info == nullptr) return;
  if (info->extents != nullptr) {
    for (uint32_t i = 0; i < info->numExtents; i++) ExtentInt_FreeInfo(info->extents[i]);
    free(info->extents);
  }
  free(info->fileName);
  free(info->parentFileNameHint);
  Encryption_KeyRelease(info->dataKey);
  free(info);
}

uint32_t DiskLinkCountExtents(const DiskLink *link) {
  uint32_t n = 0;
  for (const DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) n++;
  return n;
}

DiskLibError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **out) {
  const DiskDescriptor *d = link->descriptor;
  auto *info = Util_SafeCalloc<DiskLinkInfo>();
  info->numExtents = DiskLinkCountExtents(link);
  // One extra slot, so the array ends with a null pointer after numExtents entries.
  info->extents = Util_SafeCalloc<ExtentInfo *>(info->numExtents + 1);
  uint32_t i = 0;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next, i++) {
    Extent *e = r->extent;
    DiskLibError err = e->ops->getInfo(e, &info->extents[i]);
    if (DiskLib_IsFailure(err)) {
      // The partly built info is released through the same free routine that callers use.
      DiskLinkFreeInfo(info);
      return err;
    }
    // The descriptor's size and access, not the extent's own view.
    info->extents[i]->capacity = r->size;
    info->extents[i]->access = r->access;
    info->totalSize += info->extents[i]->backingSize;
  }
  info->fileName = Util_SafeStrdup(d->path.c_str());
  info->capacity = link->capacity;
  info->createType = d->createType;
  if (d->parentFileNameHint.has_value() && !d->parentFileNameHint->empty()) {
    info->parentFileNameHint = Util_SafeStrdup(d->parentFileNameHint->c_str());
  }
  // The CID comes from the type. noCID types report 0. rvfsLegacy reports its first extent's
  // contentID. Every other type reports the descriptor's CID.
  if (DiskLib_CreateTypeFlag14(d->createType)) {
    info->cid = 0;
  } else if (d->createType == DISKLIB_CREATETYPE_RVFS_LEGACY && info->numExtents > 0) {
    info->cid = info->extents[0]->contentID;
  } else {
    info->cid = d->cid;
  }
  info->parentCID = d->parentCID;
  info->keyID = d->keyID;
  // The info holds its own reference to the key, which DiskLinkFreeInfo releases.
  Encryption_KeyAddRef(link->dataKey);
  info->dataKey = link->dataKey;
  // The disk counts as encrypted when a key safe is held either parsed or as text.
  info->encrypted = d->keySafe != nullptr || d->keySafeText.has_value();
  info->encryptedDescriptor = d->kind == DESCRIPTOR_KIND_ENCRYPTED;
  info->spare = 0;
  *out = info;
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkSetInfo(DiskLink *link, const DiskLinkInfo *info) {
  // The descriptor is written at once: not on a disk opened read-only.
  if (DiskLinkIsReadOnly(link)) return DISKLIB_RDONLY;
  DiskDescriptor *d = link->descriptor;
  uint32_t count = DiskLinkCountExtents(link);
  // The caller must describe exactly as many extents as the link has, and the descriptor must have
  // a line for each.
  if (info == nullptr || info->numExtents != count || d->extents.size() < count) {
    return DISKLIB_INVAL;
  }
  uint32_t i = 0;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next, i++) {
    Extent *e = r->extent;
    // Works on a copy, so the caller's info is untouched; every extent gets info->cid as its
    // contentID.
    ExtentInfo extentInfo = *info->extents[i];
    extentInfo.contentID = info->cid;
    DiskLibError err = e->ops->setFileName(e, &extentInfo);
    if (DiskLib_IsFailure(err)) return err;
    char *text = e->ops->describeFile(e);
    // The extent's new description replaces its descriptor line; a null or empty text removes the
    // line.
    if (text != nullptr && text[0] != '\0') {
      d->extents[i].text = std::string(text);
    } else {
      d->extents[i].text.reset();
    }
    free(text);
  }
  if (info->parentFileNameHint != nullptr) {
    d->parentFileNameHint = std::string(info->parentFileNameHint);
  } else {
    d->parentFileNameHint.reset();
  }
  d->createType = static_cast<DiskLibCreateType>(info->createType);
  d->cid = info->cid;
  d->parentCID = info->parentCID;
  d->keyID = info->keyID;
  d->changed = true;
  return DescriptorUpdate(d, link->extents);
}

bool DiskLinkAttach(DiskLink *parent, DiskLink *child) {
  // A child must cover the same number of sectors as its parent.
  if (parent->capacity != child->capacity) {
    Log_Info("DISKLIB-LINK  : Attach: the capacity of each link is different (%" PRIu64
             " != %" PRIu64 ").\n",
             parent->capacity, child->capacity);
    return false;
  }
  DiskLinkInfo *parentInfo = nullptr;
  // The parent's CID is read through DiskLinkGetInfo, so its rules for noCID and rvfsLegacy disks
  // apply here too.
  if (DiskLib_IsFailure(DiskLinkGetInfo(parent, &parentInfo))) {
    Log_Info("DISKLIB-LINK  : Attach: failed to get parent CID\n");
    return false;
  }
  uint32_t parentCID = parentInfo->cid;
  DiskLinkFreeInfo(parentInfo);
  uint32_t childParentCID = child->descriptor->parentCID;
  // A child whose descriptor names no parent is itself a root and can't be stacked.
  if (childParentCID == kDescriptorNoParent) {
    Log_Info("DISKLIB-LINK  : Attach: can't attach 2 root links.\n");
    return false;
  }
  if (childParentCID != parentCID) {
    Log_Info("DISKLIB-LINK  : Attach: Content ID mismatch (%08x != %08x).\n", childParentCID,
             parent->descriptor->cid);
    return false;
  }
  return true;
}

// ------------------------------------------------------------ disk database

DiskLibError DiskLinkDBGet(DiskLink *link, const char *key, char **value) {
  if (key == nullptr || value == nullptr) return DISKLIB_INVAL;
  *value = DDB_Get(link->descriptor->ddb, key);
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkDBSet(DiskLink *link, const char *key, const char *value) {
  if (DiskLinkIsReadOnly(link)) return DISKLIB_RDONLY;
  if (key == nullptr || value == nullptr) return DISKLIB_INVAL;
  DiskDescriptor *d = link->descriptor;
  // Keys and values that could break the descriptor's lines are refused.
  if (!DDB_SetFormatted(d->ddb, key, "%s", value)) return DISKLIB_INVAL;
  d->changed = true;
  return DescriptorUpdate(d, link->extents);
}

char **DiskLinkDBEnum(DiskLink *link) { return DDB_ListKeys(link->descriptor->ddb); }

char *DiskLinkBlockListProperty(BlockList *list, const char *name) {
  return list != nullptr ? BlockList_GetProperty(list, name) : nullptr;
}
char **DiskLinkBlockListNames(BlockList *list) {
  return list != nullptr ? BlockList_GetPropertyNames(list) : nullptr;
}

DiskLibError DiskLinkBlklstDBGet(DiskLink *link, const char *key, char **value) {
  if (key == nullptr || value == nullptr) return DISKLIB_INVAL;
  // Block lists store disk-database keys with a "ddb." prefix, so key "foo" reads property
  // "ddb.foo".
  std::string name = std::string("ddb.") + key;
  *value = DiskLinkBlockListProperty(link->blockList, name.c_str());
  return DISKLIB_SUCCESS;
}

// Block-list disks refuse every write to their database.
DiskLibError DiskLinkBlklstDBSet(DiskLink *, const char *, const char *) { return DISKLIB_RDONLY; }

char **DiskLinkBlklstDBEnum(DiskLink *link) {
  char **names = DiskLinkBlockListNames(link->blockList);
  char **keys = DiskLink_DdbKeysFromProperties(names);
  // Only the property names are freed here; the returned keys are fresh copies.
  if (names != nullptr) DDB_FreeKeys(names);
  return keys;
}

// ------------------------------------------------------------- maintenance

DiskLibError DiskLinkFragmentation(DiskLink *link, uint32_t *fragmented, uint32_t *allocated) {
  uint32_t sumFragmented = 0, sumAllocated = 0;
  DiskLibError err = DISKLIB_SUCCESS;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    uint32_t f = 0, a = 0;
    err = r->extent->ops->fragmentation(r->extent, &f, &a);
    // Stops at the first failing extent, but still writes the sums gathered so far.
    if (DiskLib_IsFailure(err)) break;
    sumFragmented += f;
    sumAllocated += a;
  }
  *fragmented = sumFragmented;
  *allocated = sumAllocated;
  return err;
}

// The sum of the extents' own capacities, which is what their Defragment
// and Shrink report to the token.
DiskLibError DiskLinkExtentCapacity(DiskLink *link, uint64_t *sectors) {
  uint64_t sum = 0;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    ExtentInfo *info = nullptr;
    DiskLibError err = r->extent->ops->getInfo(r->extent, &info);
    // Any extent's failure ends the sum, and *sectors is left as it was.
    if (DiskLib_IsFailure(err)) return err;
    sum += info->capacity;
    ExtentInt_FreeInfo(info);
  }
  *sectors = sum;
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkDefragment(DiskLink *link, void *arg, DiskLibCompletion completion,
                                void *data) {
  uint64_t capacity = 0;
  // A metadata-only or read-only link keeps capacity 0, so it only gets a successful completion
  // and nothing is defragmented.
  if (!DiskLinkIsMetadataOnly(link) && !DiskLinkIsReadOnly(link)) {
    DiskLibError err = DiskLinkExtentCapacity(link, &capacity);
    if (DiskLib_IsFailure(err)) return err;
  }
  if (capacity == 0) {
    if (completion != nullptr) completion(data, DISKLIB_SUCCESS);
    return DISKLIB_ASYNC;
  }
  // One byte more than the extents report, reported last: the token can't
  // finish and free itself while extents are still handed it (an extent
  // without capacity, a ZERO one, reports 0 bytes after the others).
  CompletionToken *token =
      LinkInt_NewCompletion(completion, data, capacity * kDiskLinkSectorSize + 1);
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    r->extent->ops->defragment(r->extent, token, arg);
  }
  DiskLib_Progress(token, 1, DISKLIB_SUCCESS);
  return DISKLIB_ASYNC;
}

bool DiskLinkAllocatedSectors(uint32_t flag, DiskLink *link, uint64_t *out) {
  // Flag 0 refuses metadata-only and read-only links; Shrink passes 1 to count them anyway.
  if (flag == 0 && (DiskLinkIsMetadataOnly(link) || DiskLinkIsReadOnly(link))) return false;
  uint64_t sum = 0;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    uint64_t n = 0;
    // Each extent's count is added as it writes it; its return value is not looked at.
    r->extent->ops->allocatedSectors(flag, r->extent, &n);
    sum += n;
  }
  *out = sum;
  return true;
}

// Holds the token inside the record, so DiskLinkShrinkDone freeing the record also frees the
// token. ProgressInit leaves freeOnDone clear, so the token does not free itself.
struct DiskLinkShrinkRecord {
  CompletionToken token;  // embedded: freed with the record
  DiskLibCompletion completion;
  void *data;
  DiskLibProgress *tracker;
};

void DiskLinkShrinkDone(void *data, DiskLibError error) {
  auto *record = static_cast<DiskLinkShrinkRecord *>(data);
  // The caller's completion runs before the tracker and record are released.
  if (record->completion != nullptr) record->completion(record->data, error);
  DiskLib_ProgressFree(record->tracker);
  free(record);
}

DiskLibError DiskLinkShrink(DiskLink *link, DiskLibProgressFunc progress, void *progressData,
                            DiskLibCompletion completion, void *data, void *arg) {
  const DiskDescriptor *d = link->descriptor;
  bool hasParent = d->parentCID != kDescriptorNoParent;
  bool legacySparse =
      d->createType == DISKLIB_CREATETYPE_LEGACY_SPARSE || d->kind == DESCRIPTOR_KIND_LEGACY_SPARSE;
  // A legacy sparse disk with a parent can't be shrunk.
  if (legacySparse && hasParent) return DISKLIB_CANTSHRINK;
  if (DiskLinkIsMetadataOnly(link) || DiskLinkIsReadOnly(link)) return DISKLIB_RDONLY;
  uint64_t capacity = 0;
  DiskLibError err = DiskLinkExtentCapacity(link, &capacity);
  if (DiskLib_IsFailure(err)) return err;
  if (capacity == 0) {
    if (completion != nullptr) completion(data, DISKLIB_SUCCESS);
    return DISKLIB_ASYNC;
  }
  uint64_t total = 0;
  // The allocated-sector count becomes the progress tracker's total.
  DiskLinkAllocatedSectors(1, link, &total);
  auto *record = Util_SafeCalloc<DiskLinkShrinkRecord>();
  record->completion = completion;
  record->data = data;
  // Without a progress callback, the tracker stays null from the zeroed allocation.
  if (progress != nullptr) record->tracker = DiskLib_ProgressNew(total, progress, progressData);
  // One byte more than the extents report, reported last, as in Defragment:
  // the record goes with the token's completion.
  DiskLib_ProgressInit(&record->token, &DiskLinkShrinkDone, record,
                       capacity * kDiskLinkSectorSize + 1);
  DiskLibProgress *tracker = record->tracker;
  CompletionToken *token = &record->token;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    r->extent->ops->shrink(r->extent, token, tracker, hasParent, arg);
  }
  DiskLib_Progress(token, 1, DISKLIB_SUCCESS);
  return DISKLIB_ASYNC;
}

DiskLibError DiskLinkRekey(DiskLink *link, void *, EncryptionKeyList *dataKeys,
                           const KeyList *keys) {
  if (DiskLinkIsReadOnly(link)) return DISKLIB_RDONLY;
  DiskDescriptor *d = link->descriptor;
  if (d->keySafe == nullptr && !d->keySafeText.has_value()) return DISKLIB_NOTENCRYPTED;
  if (link->dataKey == nullptr) return DISKLIB_NEEDKEY;
  EncryptionKeyList *local = dataKeys == nullptr ? Encryption_KeyListNew() : nullptr;
  // The caller's list is used when given. Otherwise a temporary list is made and freed right after
  // sealing.
  EncryptionKeyList *list = dataKeys != nullptr ? dataKeys : local;
  // The link's data key goes into the list under the descriptor's keyID, so the new key safe still
  // opens it.
  Encryption_KeyListAdd(list, d->keyID, link->dataKey);
  KeySafe *safe = nullptr;
  DiskLibError err = Encryption_SealKeyList(keys, list, &safe);
  Encryption_KeyListFree(local);
  if (DiskLib_IsFailure(err)) return err;
  char *text = nullptr;
  uint32_t length = 0;
  KeySafeResult r = KeySafe_Export(safe, &text, &length);
  // Export happens before anything in the descriptor is replaced, so a failure here leaves it
  // unchanged.
  if (r != kKeySafeSuccess) {
    KeySafe_Free(safe);
    return DiskLib_MakeError(DISKLIB_KEYSAFE, r);
  }
  KeySafe_ClearData(safe);  // the sealed list need not stay in clear
  // The old key safe is freed only once the new one and its text are ready.
  KeySafe_Free(d->keySafe);
  d->keySafe = safe;
  d->keySafeText = std::string(text, length);
  free(text);
  d->changed = true;
  return DescriptorUpdate(d, link->extents);
}

// A new descriptor key, sealed for keys; failures as the log lines say.
DiskLibError DiskLinkNewDescriptorKeySafe(KeyList *keys, KeySafe **out) {
  const CryptoCipher *cipher = nullptr;
  // The cipher is named by the defaultCipher option.
  CryptoResult cr = CryptoCipher_FromString(gDiskLibOptions.defaultCipher, &cipher);
  if (cr != kCryptoSuccess) {
    Log_Info("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_FromString failed\n");
    return DiskLib_MakeError(DISKLIB_CRYPTO, cr);
  }
  CryptoKey *key = nullptr;
  cr = CryptoKey_Generate(cipher, &key);
  if (cr != kCryptoSuccess) {
    Log_Info("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_Generate failed\n");
    return DiskLib_MakeError(DISKLIB_CRYPTO, cr);
  }
  KeySafeResult r = KeySafe_Seal(keys, &key, out, nullptr, nullptr);
  // The generated key is freed whether or not sealing succeeds.
  CryptoKey_Free(key);
  if (r != kKeySafeSuccess) {
    Log_Info("DISKLIB-LINK  :DiskLinkReencryptDescriptor: KeySafe_Seal failed\n");
    return DiskLib_MakeError(DISKLIB_KEYSAFE, r);
  }
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkReencryptDescriptor(DiskLink *link, KeyList *keys) {
  DiskDescriptor *d = link->descriptor;
  // Only plain-text and encrypted descriptors can be re-encrypted.
  if (d->kind != DESCRIPTOR_KIND_TEXT && d->kind != DESCRIPTOR_KIND_ENCRYPTED) {
    Log_Info("DISKLIB-LINK  :DiskLinkReencryptDescriptor: can only reencrypt normal and "
             "encrypted descriptors\n");
    return DISKLIB_NOTNORMAL;
  }
  KeySafe *safe = nullptr;
  // With no keys, safe stays null and the descriptor becomes plain text.
  if (keys != nullptr) {
    DiskLibError err = DiskLinkNewDescriptorKeySafe(keys, &safe);
    if (DiskLib_IsFailure(err)) return err;
  }
  KeySafe_Free(d->descriptorKeySafe);
  d->descriptorKeySafe = safe;
  d->kind = safe != nullptr ? DESCRIPTOR_KIND_ENCRYPTED : DESCRIPTOR_KIND_TEXT;
  d->changed = true;
  return DescriptorUpdate(d, link->extents);
}

void DiskLinkFreeCheckResult(DiskLinkCheckResult *results) {
  while (results != nullptr) {
    DiskLinkCheckResult *next = results->next;
    // Each node carries the ops of the extent that made its result, so that extent's own free
    // routine releases it.
    if (results->result != nullptr) results->ops->freeCheckResult(results->result);
    free(results);
    results = next;
  }
}

DiskLibError DiskLinkCheck(DiskLink *link, DiskLibCheckReport *report, DiskLinkCheckResult **out) {
  DiskLinkCheckResult *head = nullptr;
  // Appends through a tail pointer, so the nth node belongs to the nth extent; DiskLinkRepair
  // relies on this pairing.
  DiskLinkCheckResult **tail = &head;
  bool any = false;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    auto *node = Util_SafeCalloc<DiskLinkCheckResult>();
    node->ops = r->extent->ops;
    *tail = node;
    tail = &node->next;
    DiskLibError err = r->extent->ops->check(r->extent, report, &node->result);
    // A failing extent frees every node made so far, its own included, and *out is not set.
    if (DiskLib_IsFailure(err)) {
      DiskLinkFreeCheckResult(head);
      return err;
    }
    any = any || node->result != nullptr;
  }
  // When no extent found anything, the list is freed and *out is left as it was.
  if (any) {
    *out = head;
  } else {
    DiskLinkFreeCheckResult(head);
  }
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *results) {
  if (DiskLinkIsReadOnly(link)) return DISKLIB_RDONLY;
  DiskLinkExtent *r = link->extents;
  // Walks results and extents in step; extents whose result is null are skipped.
  for (DiskLinkCheckResult *n = results; n != nullptr && r != nullptr; n = n->next, r = r->next) {
    if (n->result == nullptr) continue;
    DiskLibError err = r->extent->ops->repair(r->extent, n->result);
    if (DiskLib_IsFailure(err)) return err;
  }
  return DISKLIB_SUCCESS;
}

bool DiskLinkPoll(DiskLink *link) {
  bool any = false;
  bool progress;
  // Repeats whole passes until one pass makes no progress, then reports whether any pass did.
  do {
    progress = false;
    for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
      if (r->extent->ops->poll(r->extent)) progress = true;
    }
    any = any || progress;
  } while (progress);
  return any;
}

DiskLibError DiskLinkSetIoMode(DiskLink *link, uint32_t mode) {
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    // Stops at the first failure; earlier extents keep the new mode.
    DiskLibError err = r->extent->ops->setIoMode(r->extent, mode);
    if (DiskLib_IsFailure(err)) return err;
  }
  return DISKLIB_SUCCESS;
}

void DiskLinkIoModeDone(DiskLink *link) {
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    r->extent->ops->ioModeDone(r->extent);
  }
}

DiskLibError DiskLinkCountAllocated(DiskLink *link, uint32_t unitSectors, BitVector *bitmap,
                                    uint64_t *out) {
  uint64_t sum = 0;
  DiskLibError err = DISKLIB_SUCCESS;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    uint64_t n = 0;
    err = r->extent->ops->countAllocated(r->extent, unitSectors, bitmap, &n);
    if (DiskLib_IsFailure(err)) break;
    sum += n;
  }
  // out may be null when only the error is wanted.
  if (out != nullptr) *out = sum;
  return err;
}

}  // namespace

// ------------------------------------------------------------------ tables

constexpr DiskLinkOps kDiskLinkOps = {
    "link",
    &DiskLinkOpen,                 // 0
    &DiskLinkClose,                // 1
    &DiskLinkPieceToChain,         // 2
    &DiskLinkRWv,                  // 3
    &DiskLinkPieceToExtent,        // 4
    &DiskLinkValidateCreateParams, // 5
    &DiskLinkCheckSize,            // 6
    &DiskLinkCreate,               // 7
    &DiskLinkCreateChild,          // 8
    &DiskLinkLogName,              // 9
    &DiskLinkAttach,               // 10
    &DiskLinkGetInfo,              // 11
    &DiskLinkSetInfo,              // 12
    &DiskLinkFreeInfo,             // 13
    &DiskLinkDBGet,                // 14
    &DiskLinkDBSet,                // 15
    &DiskLinkFragmentation,        // 16
    &DiskLinkDefragment,           // 17
    &DiskLinkShrink,               // 18
    &DiskLinkRekey,                // 19
    &DiskLinkReencryptDescriptor,  // 20
    &DiskLinkAllocatedSectors,     // 21
    &DiskLinkDBEnum,               // 22
    &DiskLinkCheck,                // 23
    &DiskLinkRepair,               // 24
    &DiskLinkFreeCheckResult,      // 25
    &DiskLinkPoll,                 // 26
    &DiskLinkSetIoMode,            // 27
    &DiskLinkIoModeDone,           // 28
    &DiskLinkCountAllocated,       // 29
};

// Block-list disks keep their disk database in the block list: it is read
// from there and never written.
constexpr DiskLinkOps DiskLinkBlklstTable() {
  // Starts from the normal table and replaces only the database slots and countAllocated.
  DiskLinkOps ops = kDiskLinkOps;
  ops.dbGet = &DiskLinkBlklstDBGet;          // 14
  ops.dbSet = &DiskLinkBlklstDBSet;          // 15
  ops.dbEnum = &DiskLinkBlklstDBEnum;        // 22
  ops.countAllocated = nullptr;              // 29: never asked of block-list disks
  return ops;
}

constexpr DiskLinkOps kDiskLinkBlklstOps = DiskLinkBlklstTable();

CompletionToken *LinkInt_NewCompletion(DiskLibCompletion completion, void *data,
                                       uint64_t amount) {
  auto *token = Util_SafeCalloc<CompletionToken>();
  DiskLib_ProgressInit(token, completion, data, amount);
  // A heap token frees itself after its completion, so nothing may touch it after its last bytes
  // are reported.
  token->freeOnDone = 1;
  return token;
}

DiskLibError ExtentInt_PassPieceToLink(Extent *extent, DiskLink *link, DiskChain *chain,
                                       IOVector *piece, CompletionToken *token,
                                       const DiskChainPieceHandler *handler) {
  // The piece is the caller's; the chain frees what it is handed.
  return link->ops->pieceToChain(link, chain, extent, IOV_Duplicate(piece), token,
                                 EXTENT_GRAIN_ALLOCATED, handler);
}

DiskLibError LinkInt_PieceToChain(DiskLink *link, DiskChain *chain, Extent *extent,
                                  IOVector *piece, CompletionToken *token, ExtentGrainState state,
                                  const DiskChainPieceHandler *handler) {
  return link->ops->pieceToChain(link, chain, extent, piece, token, state, handler);
}

char **DiskLink_DdbKeysFromProperties(const char *const *names) {
  if (names == nullptr) return nullptr;
  static constexpr char kPrefix[] = "ddb.";
  constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
  size_t count = 0;
  // The first pass counts the matches. With none, nullptr is returned rather than an empty array.
  for (size_t i = 0; names[i] != nullptr; i++) {
    if (strncmp(names[i], kPrefix, kPrefixLen) == 0) count++;
  }
  if (count == 0) return nullptr;
  auto *keys = Util_SafeCalloc<char *>(count + 1);
  size_t k = 0;
  // The second pass copies each match without its prefix: {"ddb.a", "x", "ddb.b"} gives {"a", "b",
  // null}, null-terminated by the calloc's extra slot.
  for (size_t i = 0; names[i] != nullptr; i++) {
    if (strncmp(names[i], kPrefix, kPrefixLen) == 0) keys[k++] = Util_SafeStrdup(names[i] + kPrefixLen);
  }
  return keys;
}

