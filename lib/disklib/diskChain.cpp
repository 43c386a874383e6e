// The disk chain: opening a disk with its parents, the request road and the
// routing of pieces between links, and the operations that span links.
// Combine and Clone are in diskChainCopy.cpp.

#include "lib/disklib/diskChain.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/disklib/diskChainInt.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/linkInt.h"
#include "lib/file/file.h"
#include "lib/cred/credentials.h"
#include "lib/log/log.h"
#include "os/fileIdentity.h"
#include "lib/public/safeAlloc.h"

namespace {

std::string DiskChainMasked(const std::string &path) { return Cred_MaskInText(path); }

// Closes the links from node down, remembering the last failure.
DiskLibError DiskChainCloseLinks(DiskChainNode *node) {
  // Closing continues past a failure, so every link is closed, and the result is the error of the
  // last link that failed, or SUCCESS.
  DiskLibError result = DISKLIB_SUCCESS;
  while (node != nullptr) {
    // The next pointer is read before close, because close frees this node together with its link.
    DiskChainNode *next = node->next;
    DiskLink *link = node->link;
    DiskLibError err = link->ops->close(link);  // frees the node with the link
    if (DiskLib_IsFailure(err)) result = err;
    node = next;
  }
  return result;
}

// ------------------------------------------------------------------- open

DiskLibError DiskChainOpen(const char *path, DiskLibOpenFlags flags, uint32_t upperSize,
                           KeyList *keys, DiskChain **out) {
  // Each pass of the loop below opens one link, starting at path and then following the parent
  // hints.
  if (path == nullptr || out == nullptr) return DISKLIB_INVAL;
  std::string current = path;
  std::vector<plat::FileIdentity> opened;
  DiskChainNode *top = nullptr;
  DiskChainNode *last = nullptr;
  DiskLibError err = DISKLIB_SUCCESS;
  // Shared by every link of this open: a child's key safe also holds its
  // parents' data keys.
  EncryptionKeyList *dataKeys = Encryption_KeyListNew();

  for (;;) {
    DiskLink *link = nullptr;
    // Only the first link gets the caller's flags as given; every parent is opened read-only.
    DiskLibOpenFlags linkFlags = flags | (top != nullptr ? DiskLibOpenFlags{DISKLIB_OPEN_READ_ONLY} : 0u);
    err = kDiskLinkOps.open(current.c_str(), linkFlags, sizeof(DiskChainNode), keys, dataKeys,
                            &link);
    if (DiskLib_IsFailure(err)) {
      // NEEDKEY from a parent is passed up unchanged so the caller can supply keys; any other
      // parent failure becomes OPENPARENT after it is logged. A failure on the first link is
      // returned as is.
      if (top != nullptr && DiskLib_ErrCode(err) != DISKLIB_NEEDKEY) {
        Log_Info("DISKLIB-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n",
                 DiskChainMasked(path).c_str(), DiskChainMasked(current).c_str(),
                 DiskLib_Err2Text(err));
        err = DISKLIB_OPENPARENT;
      }
      break;
    }
    DiskChainNode *node = DiskChain_NodeOf(link);
    if (top == nullptr) {
      top = node;
    } else {
      last->next = node;
      // The new link is put on the list before attach is tried, so the error path's
      // DiskChainCloseLinks also closes it when attach fails.
      if (!link->ops->attach(link, last->link)) {
        err = DISKLIB_CID_MISMATCH;
        break;
      }
    }
    last = node;
    plat::FileIdentity id;
    // Only paths whose identity can be read take part in the self-parent and loop checks below.
    if (plat::FileIdentityOf(current.c_str(), &id)) opened.push_back(id);

    DiskLinkInfo *info = nullptr;
    err = link->ops->getInfo(link, &info);
    if (DiskLib_IsFailure(err)) break;
    // A link is a root when its descriptor names no parent; the chain's complete flag is taken
    // from the root flag of the deepest link that was opened.
    node->root = info->parentCID == kDescriptorNoParent;
    std::optional<std::string> hint;
    if (info->parentFileNameHint != nullptr) hint = info->parentFileNameHint;
    link->ops->freeInfo(info);
    // Without DISKLIB_OPEN_PARENTS, or when the link has no hint, the chain ends at this link, and
    // it is complete only if that link is a root.
    if (!(flags & DISKLIB_OPEN_PARENTS) || !hint.has_value()) break;

    std::string parent;
    err = DiskChain_ParentPath(current, *hint, &parent);
    if (DiskLib_IsFailure(err)) break;
    char *full = File_FullPath(current.c_str());
    bool samePath = full != nullptr && parent == full;
    free(full);
    plat::FileIdentity parentId;
    bool known = plat::FileIdentityOf(parent.c_str(), &parentId);
    // A parent is its own child when its resolved path equals this link's full path, or when its
    // file identity equals the identity of the link opened last.
    if (samePath || (known && !opened.empty() && parentId == opened.back())) {
      Log_Info("DISKLIB-CHAIN : Disk %s points to itself as parent\n",
               DiskChainMasked(parent).c_str());
      err = DISKLIB_INVALIDDISK;
      break;
    }
    if (known) {
      bool loop = false;
      // Every identity opened so far is checked, which catches longer loops such as a child whose
      // parent's parent is the child again.
      for (const plat::FileIdentity &seen : opened) loop = loop || seen == parentId;
      if (loop) {
        // Opening on would go round the loop until no file could be opened.
        Log_Info("DISKLIB-CHAIN : \"%s\": the parent chain leads back to \"%s\".\n",
                 DiskChainMasked(path).c_str(), DiskChainMasked(parent).c_str());
        err = DISKLIB_TOOMANYREDO;
        break;
      }
    }
    current = parent;
  }
  Encryption_KeyListFree(dataKeys);

  // On any failure, all links opened so far are closed, no chain is made, and *out is left
  // unchanged.
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-CHAIN : \"%s\" : failed to open (%s).\n", DiskChainMasked(current).c_str(),
             DiskLib_Err2Text(err));
    DiskChainCloseLinks(top);
    return err;
  }
  DiskChain *chain = DiskLayer_New<DiskChain>(kDiskLayerChain, upperSize);
  chain->ops = &kDiskChainOps;
  chain->top = top;
  // The chain's capacity is the top link's capacity; the parents' capacities are not consulted.
  chain->capacity = top->link->capacity;
  chain->complete = last->root;
  *out = chain;
  return DISKLIB_SUCCESS;
}

DiskLibError DiskChainClose(DiskChain *chain) {
  // chain->top may be null here (DiskChainAttach clears it), and then only the layer is deleted.
  DiskLibError result = DiskChainCloseLinks(chain->top);
  DiskLayer_Delete(chain);
  return result;
}

// --------------------------------------------------------------- requests

DiskLibError DiskChainRWv(DiskChain *chain, IOVector *request, CompletionToken *token) {
  // With no links, the request fails through its token with INVAL, and ASYNC is returned as for
  // any other request, so callers see every result in the same way.
  if (chain->top == nullptr) {
    DiskLib_Progress(token, request->numBytes, DISKLIB_INVAL);
    return DISKLIB_ASYNC;
  }
  DiskLink *top = chain->top->link;
  return top->ops->rwv(top, chain, request, token, nullptr, true);
}

DiskLibError DiskChainPieceRW(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *piece,
                              CompletionToken *token, ExtentGrainState state,
                              const DiskChainPieceHandler *handler) {
  // A handler, when given, takes the piece in place of the default routing; a handler can still
  // call DiskChain_DoPiece itself.
  if (handler != nullptr) return handler->fn(chain, link, extent, piece, token, state, handler);
  return DiskChain_DoPiece(chain, link, extent, piece, token, state, nullptr);
}

// --------------------------------------------------------------- creation

DiskLibError DiskChainValidateCreateParams(const DiskLinkCreateParams *params) {
  // Creating a disk works on a single link; these wrappers only forward to the link operations.
  return kDiskLinkOps.validateCreateParams(params);
}

void DiskChainCheckSize(const DiskLinkCreateParams *params, DiskLibFsTally *tally, bool *fits) {
  kDiskLinkOps.checkSize(params, tally, fits);
}

DiskLibError DiskChainCreate(const DiskLinkCreateParams *params, DiskLibProgressFunc progress,
                             void *progressData) {
  return kDiskLinkOps.create(params, progress, progressData);
}

DiskLibError DiskChainCreateChildFiles(DiskChain *chain, const ExtentCreateParams *extents,
                                       uint32_t count, uint32_t adapterType, bool inPlace,
                                       DiskLibProgressFunc progress, void *progressData) {
  DiskLink *top = chain->top->link;
  // A child is made from the top link only, the one that holds the chain's newest data.
  return top->ops->createChild(top, extents, count, adapterType, inPlace, progress, progressData);
}

// ------------------------------------------------------------------ attach

DiskLibError DiskChainAttach(DiskChain *parent, DiskChain *child) {
  // The parent chain is hung below the deepest link of child, so child's own parents stay between
  // the two.
  DiskChainNode *last = child->top;
  while (last->next != nullptr) last = last->next;
  DiskLink *parentTop = parent->top->link;
  // attach takes the new parent's link first and the child's link second, the same order
  // DiskChainOpen uses.
  if (!parentTop->ops->attach(parentTop, last->link)) {
    Log_Info("DISKLIB-CHAIN : failed to attach \n");
    return DISKLIB_CID_MISMATCH;
  }
  // child takes over parent's nodes. Clearing parent->top makes the close below delete only
  // parent's layer and leave those links open.
  last->next = parent->top;
  // child's capacity is kept; only its completeness now follows the parent chain.
  child->complete = parent->complete;
  parent->top = nullptr;
  DiskChainClose(parent);
  return DISKLIB_SUCCESS;
}

// ------------------------------------------------------------ information

void DiskChainFreeInfo(DiskChainInfo *info) {
  if (info == nullptr) return;
  // Only the first count entries were filled, so only those are freed; the array is also
  // null-terminated.
  for (uint32_t i = 0; i < info->count; i++) kDiskLinkOps.freeInfo(info->links[i]);
  free(info->links);
  free(info);
}

DiskLibError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **out) {
  auto *info = Util_SafeCalloc<DiskChainInfo>();
  // The array has one extra slot, so it stays null-terminated after all links are filled.
  info->links = Util_SafeCalloc<DiskLinkInfo *>(DiskChain_NumLinks(chain) + 1);
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    DiskLibError err = n->link->ops->getInfo(n->link, &info->links[info->count]);
    if (DiskLib_IsFailure(err)) {
      DiskChainFreeInfo(info);
      return err;
    }
    // count grows only after getInfo succeeds, so a failure in the middle frees exactly the
    // entries already filled.
    info->count++;
  }
  *out = info;
  return DISKLIB_SUCCESS;
}

DiskLibError DiskChainSetInfo(DiskChain *chain, const DiskChainInfo *info) {
  // Entries are matched to links by position, top first, so the count must equal the number of
  // links.
  if (info == nullptr || info->count != DiskChain_NumLinks(chain)) return DISKLIB_INVAL;
  uint32_t i = 0;
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next, i++) {
    DiskLibError err = n->link->ops->setInfo(n->link, info->links[i]);
    // A failure stops the walk; links before it keep their new info, and the chain's capacity and
    // completeness are left as they were.
    if (DiskLib_IsFailure(err)) return err;
    n->root = info->links[i]->parentCID == kDescriptorNoParent;
  }
  if (info->count > 0) {
    chain->capacity = info->links[0]->capacity;
    chain->complete = info->links[info->count - 1]->parentCID == kDescriptorNoParent;
  }
  return DISKLIB_SUCCESS;
}

// ------------------------------------------------------------ disk database

DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, char **value, bool needWhole) {
  if (key == nullptr || value == nullptr) return DISKLIB_INVAL;
  // needWhole refuses a chain whose root was not opened, since a key stored only in a missing
  // parent would read as absent.
  if (needWhole && !chain->complete) return DISKLIB_PARTIALCHAIN;
  DiskLibError err = DISKLIB_INVAL;
  // Links are searched from the top down and the first value found wins, so a child's key hides
  // the same key in its parents. The answer is the last link's result when no link has the key, or
  // INVAL for an empty chain.
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    *value = nullptr;
    err = n->link->ops->dbGet(n->link, key, value);
    if (DiskLib_IsSuccess(err) && *value != nullptr) break;
  }
  return err;
}

DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value) {
  // Writes go to the top link only; the chain must be complete, as DiskChainDBGet with needWhole
  // requires.
  if (!chain->complete) return DISKLIB_PARTIALCHAIN;
  DiskLink *top = chain->top->link;
  return top->ops->dbSet(top, key, value);
}

char **DiskChainDBEnum(DiskChain *chain) {
  std::vector<char *> all;
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    // Keys are gathered top first, and a key held by several links appears once for each link.
    char **keys = n->link->ops->dbEnum(n->link);
    if (keys == nullptr) continue;
    for (size_t i = 0; keys[i] != nullptr; i++) all.push_back(keys[i]);
    free(keys);  // the strings move into the new array
  }
  // The array the caller gets is null-terminated; it holds every link's strings even when it is
  // empty.
  auto *result = Util_SafeCalloc<char *>(all.size() + 1);
  for (size_t i = 0; i < all.size(); i++) result[i] = all[i];
  return result;
}

// ------------------------------------------------------------- maintenance

DiskLibError DiskChainFragmentation(DiskChain *chain, uint32_t *percent) {
  // Counts are summed over the links before the division, so each link weighs by its allocation.
  // For example, 3 of 10 and 1 of 30 give 4 of 40, which is 10 percent, rounded down.
  uint64_t fragmented = 0, allocated = 0;
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    uint32_t f = 0, a = 0;
    DiskLibError err = n->link->ops->fragmentation(n->link, &f, &a);
    if (DiskLib_IsFailure(err)) return err;
    fragmented += f;
    allocated += a;
  }
  *percent = allocated == 0 ? 0 : static_cast<uint32_t>(100 * fragmented / allocated);
  return DISKLIB_SUCCESS;
}

// This record holds the state of one asynchronous defragment that moves down the chain one link at
// a time; DiskChainDefragDone frees it.
struct DiskChainDefragStep {
  DiskChainNode *node;
  DiskLibProgress *tracker;
  DiskLibCompletion completion;
  void *data;
};

void DiskChainDefragLink(DiskChainDefragStep *step);

void DiskChainDefragDone(void *data, DiskLibError error) {
  auto *step = static_cast<DiskChainDefragStep *>(data);
  // Success moves on to the next link. A failure, or the last link, ends the run: the completion
  // gets that result, then the tracker and the record are freed.
  if (DiskLib_IsSuccess(error) && step->node->next != nullptr) {
    step->node = step->node->next;
    DiskChainDefragLink(step);
    return;
  }
  if (step->completion != nullptr) step->completion(step->data, error);
  DiskLib_ProgressFree(step->tracker);
  free(step);
}

void DiskChainDefragLink(DiskChainDefragStep *step) {
  DiskLink *link = step->node->link;
  DiskLibError err = link->ops->defragment(link, step->tracker, &DiskChainDefragDone, step);
  // Any result other than ASYNC means this link finished at once, so the next step is run here;
  // otherwise the link calls DiskChainDefragDone later.
  if (err != DISKLIB_ASYNC) DiskChainDefragDone(step, err);
}

DiskLibError DiskChainDefragment(DiskChain *chain, DiskLibProgressFunc progress,
                                 void *progressData, DiskLibCompletion completion, void *data) {
  uint64_t total = 0;
  // The progress total is the sum of the sectors allocated in the links for kind 0. When no link
  // reports any, the chain is not defragmented and RDONLY is returned.
  if (!DiskChainAllocatedSectors(chain, 0, &total)) return DISKLIB_RDONLY;
  auto *step = Util_SafeCalloc<DiskChainDefragStep>();
  step->node = chain->top;
  step->completion = completion;
  step->data = data;
  if (progress != nullptr) step->tracker = DiskLib_ProgressNew(total, progress, progressData);
  DiskChainDefragLink(step);
  // ASYNC is always returned here, because the real outcome reaches completion even when every
  // link finished at once.
  return DISKLIB_ASYNC;
}

DiskLibError DiskChainShrink(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                             DiskLibCompletion completion, void *data, void *arg) {
  DiskLink *top = chain->top->link;
  return top->ops->shrink(top, progress, progressData, completion, data, arg);
}

DiskLibError DiskChainRekey(DiskChain *chain, EncryptionKeyList *dataKeys, const KeyList *keys) {
  EncryptionKeyList *made = nullptr;
  // Caller-given dataKeys are passed on as they are; otherwise they are gathered from the parents
  // below the top link, and then the whole chain must be open.
  if (dataKeys == nullptr) {
    if (!chain->complete) return DISKLIB_PARTIALCHAIN;
    // The parents' data keys go into the top link's new key safe too, so
    // that the caller's keys open the whole chain.
    made = Encryption_KeyListNew();
    for (DiskChainNode *n = chain->top->next; n != nullptr; n = n->next) {
      DiskLinkInfo *info = nullptr;
      DiskLibError err = n->link->ops->getInfo(n->link, &info);
      if (DiskLib_IsFailure(err)) {
        Encryption_KeyListFree(made);
        return err;
      }
      // A parent that is encrypted but whose data key is not known would leave the new key safe
      // unable to open it, so rekeying stops with NOIO.
      bool missing = info->encrypted != 0 && info->dataKey == nullptr;
      if (info->dataKey != nullptr) Encryption_KeyListAdd(made, info->keyID, info->dataKey);
      n->link->ops->freeInfo(info);
      if (missing) {
        Encryption_KeyListFree(made);
        return DISKLIB_NOIO;
      }
    }
    dataKeys = made;
  }
  DiskLink *top = chain->top->link;
  DiskLibError err = top->ops->rekey(top, chain, dataKeys, keys);
  Encryption_KeyListFree(made);
  return err;
}

DiskLibError DiskChainReencryptDescriptor(DiskChain *chain, KeyList *keys) {
  // Links are re-encrypted top first, and the loop stops at the first failure; links before it
  // stay re-encrypted.
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    DiskLibError err = n->link->ops->reencryptDescriptor(n->link, keys);
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-CHAIN :DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
      return err;
    }
  }
  return DISKLIB_SUCCESS;
}

void DiskChainFreeCheckResult(DiskChainCheckResult *results) {
  while (results != nullptr) {
    DiskChainCheckResult *next = results->next;
    kDiskLinkOps.freeCheckResult(results->result);
    free(results);
    results = next;
  }
}

DiskLibError DiskChainCheck(DiskChain *chain, DiskLibCheckReport *report,
                            DiskChainCheckResult **out) {
  // The result list has one node per link, in chain order, including links with nothing to report,
  // so DiskChainRepair can pair results with links by position.
  DiskChainCheckResult *head = nullptr;
  DiskChainCheckResult **tail = &head;
  bool any = false;
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    auto *node = Util_SafeCalloc<DiskChainCheckResult>();
    *tail = node;
    tail = &node->next;
    DiskLibError err = n->link->ops->check(n->link, report, &node->result);
    if (DiskLib_IsFailure(err)) {
      DiskChainFreeCheckResult(head);
      return err;
    }
    any = any || node->result != nullptr;
  }
  // *out is set only when some link reported a finding; otherwise the list is freed and *out is
  // left untouched.
  if (any) {
    *out = head;
  } else {
    DiskChainFreeCheckResult(head);
  }
  return DISKLIB_SUCCESS;
}

DiskLibError DiskChainRepair(DiskChain *chain, DiskChainCheckResult *results) {
  DiskChainNode *n = chain->top;
  // Results and links advance together; a null result means that link needs no repair, and the
  // first failed repair stops the rest.
  for (DiskChainCheckResult *r = results; r != nullptr && n != nullptr; r = r->next, n = n->next) {
    if (r->result == nullptr) continue;
    DiskLibError err = n->link->ops->repair(n->link, r->result);
    if (DiskLib_IsFailure(err)) return err;
  }
  return DISKLIB_SUCCESS;
}

bool DiskChainPoll(DiskChain *chain) {
  bool any = false;
  bool progress;
  // Passes repeat until a whole pass finds no link making progress, since one link's progress may
  // let another proceed. The result says whether any pass made progress.
  do {
    progress = false;
    for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
      if (n->link->ops->poll(n->link)) progress = true;
    }
    any = any || progress;
  } while (progress);
  return any;
}

DiskLibError DiskChainSetIoMode(DiskChain *chain, uint32_t mode) {
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    // The walk stops at the first failure; links before it keep the new mode.
    DiskLibError err = n->link->ops->setIoMode(n->link, mode);
    if (DiskLib_IsFailure(err)) return err;
  }
  return DISKLIB_SUCCESS;
}

void DiskChainIoModeDone(DiskChain *chain) {
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    n->link->ops->ioModeDone(n->link);
  }
}

DiskLibError DiskChainCountAllocated(DiskChain *chain, uint32_t first, uint32_t count,
                                     uint32_t unitSectors, BitVector *bitmap, uint64_t *out) {
  uint32_t numLinks = DiskChain_NumLinks(chain);
  // The check subtracts rather than adding first+count, so the sum cannot overflow. For example,
  // with 3 links, first 1 with count 2 is accepted and count 3 is refused.
  if (first >= numLinks || count > numLinks - first) return DISKLIB_INVAL;
  DiskChainNode *n = DiskChainNodeAt(chain, first);
  uint64_t largest = 0;
  DiskLibError err = DISKLIB_SUCCESS;
  // The result is the largest single link's count, not the sum. A link without countAllocated
  // gives NOTSUPPORTED, and on any stop *out still gets the largest value seen so far.
  for (uint32_t i = 0; i < count; i++, n = n->next) {
    if (n->link->ops->countAllocated == nullptr) {
      err = DISKLIB_NOTSUPPORTED;
      break;
    }
    uint64_t value = 0;
    err = n->link->ops->countAllocated(n->link, unitSectors, bitmap, &value);
    if (DiskLib_IsFailure(err)) break;
    if (value > largest) largest = value;
  }
  if (out != nullptr) *out = largest;
  return err;
}

// Fills every entry of a piece with zeros (reads of sectors that no link
// holds).
void DiskChainZeroFill(IOVector *piece) {
  // A piece already marked as zero is left as it is.
  if (IOV_IsZeroMarked(piece)) return;
  for (uint32_t i = 0; i < piece->numEntries; i++) {
    if (piece->entries[i].length > 0) memset(piece->entries[i].base, 0, piece->entries[i].length);
  }
}

}  // namespace

// The path of the parent that hint names, for the disk at current. Hints
// come from descriptors that may have been written elsewhere: either
// separator is accepted, a relative hint is taken from current's folder,
// and only a local file is accepted (a device or a remote disk name would
// let a descriptor reach what its disk's owner never named).
DiskLibError DiskChain_ParentPath(const std::string &current, const std::string &rawHint,
                                  std::string *parent) {
  // Backslashes become '/', so a hint written with either separator resolves the same way.
  std::string hint = rawHint;
  for (char &c : hint) {
    if (c == '\\') c = '/';
  }
  std::string joined;
  if (File_IsFullPath(hint.c_str())) {
    joined = hint;
  } else {
    char *full = File_FullPath(current.c_str());
    if (full == nullptr) return DISKLIB_OPENPARENT;
    char *folder = nullptr;
    File_GetPathName(full, &folder, nullptr);
    free(full);
    if (folder == nullptr) return DISKLIB_OPENPARENT;
    joined = folder;
    free(folder);
    // A relative hint is joined to current's folder. For example, current "/disks/child.img" with
    // hint "sub\\base.img" gives "/disks/sub/base.img", which then goes through File_FullPath.
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += hint;
  }
  char *normal = File_FullPath(joined.c_str());
  if (normal == nullptr) return DISKLIB_OPENPARENT;
  *parent = normal;
  free(normal);

  bool localFile = File_IsFile(parent->c_str());
  // Remote and block-list names are checked both as written and as resolved; they are allowed only
  // when they resolve to an existing local file.
  bool remote = Descriptor_IsRemoteDiskName(rawHint.c_str()) ||
                Descriptor_IsRemoteDiskName(parent->c_str()) ||
                Descriptor_IsBlockListName(rawHint.c_str()) ||
                Descriptor_IsBlockListName(parent->c_str());
  // A device path is refused in either form, even when it exists.
  if (File_IsDevicePath(rawHint.c_str()) || File_IsDevicePath(parent->c_str()) ||
      (remote && !localFile)) {
    Log_Info("DISKLIB-CHAIN : \"%s\": the parent hint \"%s\" does not name a local file.\n",
             DiskChainMasked(current).c_str(), DiskChainMasked(rawHint).c_str());
    return DISKLIB_OPENPARENT;
  }
  return DISKLIB_SUCCESS;
}

// ------------------------------------------------------------------ routing

DiskLibError DiskChain_DoPiece(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *piece,
                               CompletionToken *token, ExtentGrainState state,
                               const DiskChainPieceHandler *handler) {
  DiskChainNode *node = DiskChain_NodeOf(link);
  DiskLibError result;
  // zeroData is only set for writes: data that is all zeros, or a piece already marked as zero.
  bool zeroData = !piece->read && (IOV_IsZeroMarked(piece) || IOV_IsZero(piece));
  if (state == EXTENT_GRAIN_ALLOCATED) {
    result = link->ops->pieceToExtent(link, chain, extent, piece, token);
  } else if (piece->read) {
    // An unallocated grain is read from the next opened link, with the same handler, so the read
    // can go on down the chain.
    if (state == EXTENT_GRAIN_UNALLOCATED && node->next != nullptr) {
      DiskLink *parent = node->next->link;
      result = parent->ops->rwv(parent, chain, piece, token, handler, true);
    } else if (state == EXTENT_GRAIN_UNALLOCATED && !node->root) {
      // The parent holds these sectors but was not opened: zeros would be a
      // wrong answer, and a partial-grain write that filled its grain from
      // them would hide the parent's data for good.
      Log_Info("DISKLIB-CHAIN : sectors %" PRIu64 "-%" PRIu64
               " lie in a parent that is not open.\n",
               piece->startSector, piece->startSector + piece->numSectors - 1);
      DiskLib_Progress(token, piece->numBytes, DISKLIB_PARTIALCHAIN);
      result = DISKLIB_ASYNC;
    } else {
      // A zeroed grain, or nothing below that could hold the data.
      DiskChainZeroFill(piece);
      DiskLib_Progress(token, piece->numBytes, DISKLIB_SUCCESS);
      result = DISKLIB_ASYNC;
    }
  } else if (!zeroData) {
    result = link->ops->pieceToExtent(link, chain, extent, piece, token);
  } else if (state == EXTENT_GRAIN_ZEROED || node->root) {
    // Zeros over sectors that already read as zeros: nothing to store.
    DiskLib_Progress(token, piece->numBytes, DISKLIB_SUCCESS);
    result = DISKLIB_ASYNC;
  } else {
    // The parent may hold data here (also when it was not opened): the
    // zeros must be stored to hide it.
    DiskLibInt_ZeroIovInit(piece);
    result = link->ops->pieceToExtent(link, chain, extent, piece, token);
  }
  // This function owns the piece: it is freed on every path once it has been handed on or
  // finished.
  IOV_Free(piece);
  return result;
}

uint32_t DiskChain_NumLinks(const DiskChain *chain) {
  uint32_t n = 0;
  for (const DiskChainNode *node = chain->top; node != nullptr; node = node->next) n++;
  return n;
}

DiskChainNode *DiskChainNodeAt(const DiskChain *chain, uint32_t index) {
  DiskChainNode *node = chain->top;
  // An index past the end gives null.
  for (uint32_t i = 0; i < index && node != nullptr; i++) node = node->next;
  return node;
}

bool DiskChainAllocatedSectors(DiskChain *chain, uint32_t kind, uint64_t *out) {
  // Kind 2 answers with the chain's capacity without asking the links.
  if (kind == 2) {
    *out = chain->capacity;
    return true;
  }
  bool any = false;
  uint64_t sum = 0;
  for (DiskChainNode *n = chain->top; n != nullptr; n = n->next) {
    uint64_t sectors = 0;
    // Links that do not report this kind are left out of the sum; the result is false only when no
    // link reports it, and *out is then 0.
    if (n->link->ops->allocatedSectors(kind, n->link, &sectors)) {
      any = true;
      sum += sectors;
    }
  }
  *out = sum;
  return any;
}

// Each entry fills the DiskChainOps slot at its position, so the order here must follow that
// struct.
const DiskChainOps kDiskChainOps = {
    "chain",
    &DiskChainOpen,                 // 0
    &DiskChainClose,                // 1
    &DiskChainRWv,                  // 2
    &DiskChainPieceRW,              // 3
    &DiskChainValidateCreateParams, // 4
    &DiskChainCheckSize,            // 5
    &DiskChainCreate,               // 6
    &DiskChainCreateChildFiles,     // 7
    &DiskChainAttach,               // 8
    &DiskChainCombine,              // 9
    &DiskChainClone,                // 10
    &DiskChainGetInfo,              // 11
    &DiskChainSetInfo,              // 12
    &DiskChainFreeInfo,             // 13
    &DiskChainDBGet,                // 14
    &DiskChainDBSet,                // 15
    &DiskChainFragmentation,        // 16
    &DiskChainDefragment,           // 17
    &DiskChainShrink,               // 18
    &DiskChainRekey,                // 19
    &DiskChainReencryptDescriptor,  // 20
    &DiskChainDBEnum,               // 21
    &DiskChainCheck,                // 22
    &DiskChainRepair,               // 23
    &DiskChainFreeCheckResult,      // 24
    &DiskChainPoll,                 // 25
    &DiskChainSetIoMode,            // 26
    &DiskChainIoModeDone,           // 27
    &DiskChainCountAllocated,       // 28
};
