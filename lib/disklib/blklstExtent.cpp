// The "blklst" extent and its lease timer.

#include "lib/disklib/blklstExtent.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/doNothing.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/cred/credentials.h"
#include "lib/cred/diskName.h"
#include "lib/log/log.h"
#include "lib/public/memwipe.h"
#include "lib/scsiEnum/scsiEnum.h"
#include "os/error.h"

namespace {

// The tag passed to the RVX macros.
constexpr char kFile[] = "lib/disklib/blklstExtent";
// Offsets in the I/O path and the alignment check in the open use this 512, whatever block size
// the list reports.
constexpr uint32_t kBlklstBlockSize = 512;

// Filled in step by step by BlklstExtentOpen, and BlklstExtentTearDown checks each piece before
// undoing it, so a half-made extent can be torn down. lease is the timer's context and must
// outlive the timer. openFlags is handed to the block list as its user data and is freed only
// after the list is done. enumTaken is true only when ScsiEnum_Init succeeded, so the teardown
// exits only an enumeration it entered.
struct BlklstExtent : Extent {
  BlockListClient *client = nullptr;
  BlockList *list = nullptr;
  char *name = nullptr;
  uint32_t blockSize = kBlklstBlockSize;
  uint64_t capacity = 0;  // blocks
  plat::AlertTimer *timer = nullptr;
  BlklstLeaseContext lease;
  uint32_t numLunHandles = 0;  // LUN I/O handles to poll: none
  AIOMgrHandle **lunHandles = nullptr;
  DiskLibOpenFlags *openFlags = nullptr;
  bool enumTaken = false;
};

// Only valid for extents made by BlklstExtentOpen; BlklstExtent_GetBlockList checks the ops table
// before casting.
BlklstExtent *BlklstOf(Extent *extent) { return static_cast<BlklstExtent *>(extent); }

// Codes under DISKLIB_BLKLST, whose texts BlklstExtent_RegisterErrorTexts hands over.
DiskLibError BlklstError(int32_t code) {
  return DiskLib_MakeError(DISKLIB_BLKLST, static_cast<uint32_t>(code));
}

void BlklstLeaseTimerApc(void *context, uint64_t) {
  auto *lease = static_cast<BlklstLeaseContext *>(context);
  // renew is BlklstRenewLease, set by the open before the timer starts.
  lease->renew(lease);
}

// Undoes what an open did, in reverse order; safe on a half-made extent.
void BlklstExtentTearDown(BlklstExtent *b) {
  // The timer stops first, so no renewal can reach the list once it is released below.
  if (b->timer != nullptr) BlklstStopLeaseTimer(b->timer);
  if (b->list != nullptr) {
    // The I/O is ended only when it was started or released, as happens when StartIO fails
    // partway.
    if (BlockList_GetStatus(b->list) == BLOCKLIST_STATUS_IO_STARTED ||
        BlockList_GetStatus(b->list) == BLOCKLIST_STATUS_RELEASED) {
      BlockList_EndIO(b->list);
    }
    BlockList_Done(b->client, b->list);
  }
  if (b->client != nullptr) BlockList_Call(b->client);
  // Freeing the null pointers of a half-made extent does nothing.
  if (b->enumTaken) ScsiEnum_Exit();
  free(b->openFlags);
  free(b->name);
  ExtentInt_Delete<BlklstExtent>(b);
}

// Declared ahead, because the ops table refers to it before its definition.
DiskLibError BlklstExtentOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                              const char *, uint64_t firstSector, uint64_t numSectors,
                              EncryptionKey *dataKey, Extent **out);

DiskLibError BlklstExtentClose(Extent *extent) {
  BlklstExtentTearDown(BlklstOf(extent));
  return DISKLIB_SUCCESS;
}

// One piece that lies within one range of the map.
void BlklstSendPiece(IOVector *part, void *lunHandle, uint64_t lunOffset, CompletionToken *token) {
  // A null handle comes from BlklstLunOpen for the zero LUN.
  if (lunHandle == nullptr) {
    // A range without storage: reads see zeros, writes go nowhere.
    if (part->read) {
      for (uint32_t i = 0; i < part->numEntries; i++) {
        // Entries with no buffer, or with the zero mark, are left untouched.
        if (part->entries[i].base != nullptr && part->entries[i].base != kIOVZeroMarkBase) {
          memset(part->entries[i].base, 0, part->entries[i].length);
        }
      }
    }
    // Both ways, the whole piece is reported done at once.
    DiskLib_Progress(token, part->numBytes, DISKLIB_SUCCESS);
    return;
  }
  // The record from DiskLinkNewSyncToken is handed to the queue with DiskLinkFreeSyncToken as its
  // completion.
  ExtentIORecord *record = DiskLinkNewSyncToken(token, part->numBytes);
  AIOMgr_Queue(static_cast<AIOMgrHandle *>(lunHandle), part->entries, part->numEntries,
               !part->read, lunOffset, part->numBytes, 0, &DiskLinkFreeSyncToken, record);
}

// Failures are reported to the token too: the chain waits on the token and
// would otherwise never see the piece end.
DiskLibError BlklstExtentIO(Extent *extent, DiskChain *, IOVector *piece, CompletionToken *token) {
  BlklstExtent *b = BlklstOf(extent);
  // Only a failed renewal stores a code, and nothing shown clears it, so after one failure every
  // later I/O fails with that code.
  int32_t renewal = b->lease.renewResult.load();
  if (renewal != 0) {
    DiskLib_Progress(token, piece->numBytes, BlklstError(renewal));
    // Failures still return DISKLIB_ASYNC; the result travels through the token.
    return DISKLIB_ASYNC;
  }
  // The pieces are cut from a copy, so the caller's vector stays whole.
  IOVector *rest = IOV_Duplicate(piece);
  while (rest->numSectors > 0) {
    void *lun = nullptr;
    uint64_t lunOffset = 0, left = 0;
    // Guards the sector-to-byte product: a start beyond UINT64_MAX / 512 would wrap.
    if (rest->startSector > UINT64_MAX / kBlklstBlockSize ||
        BlockList_MapOffset(b->list, rest->startSector * kBlklstBlockSize, &lun, &lunOffset,
                            &left) != BLOCKLIST_SUCCESS) {
      // Only the bytes not yet sent are reported failed; earlier pieces are already on their way.
      DiskLib_Progress(token, rest->numBytes, DISKLIB_INVAL);
      break;
    }
    // left is how many bytes of the range remain from this offset; when the rest fits, it is sent
    // whole.
    if (left >= rest->numBytes) {
      BlklstSendPiece(rest, lun, lunOffset, token);
      break;
    }
    // The map's ranges are whole sectors (checked at open), so this cut
    // always takes at least one.
    IOVector *part = IOV_Split(rest, left / kBlklstBlockSize, kBlklstBlockSize);
    BlklstSendPiece(part, lun, lunOffset, token);
    IOV_Free(part);
  }
  IOV_Free(rest);
  return DISKLIB_ASYNC;
}

DiskLibError BlklstExtentGetInfo(Extent *extent, ExtentInfo **out) {
  BlklstExtent *b = BlklstOf(extent);
  ExtentInfo *info = ExtentInt_NewInfo();
  // The caller owns the copy; name is set at open and never cleared.
  info->fileName = strdup(b->name);
  if (info->fileName == nullptr) RVX_PANIC_MEM(kFile);
  info->capacity = b->capacity;
  // capacity counts blocks of the list's size, so this is the list's byte size rounded down to
  // whole blocks.
  info->backingSize = uint64_t{b->blockSize} * b->capacity;
  info->type = EXTENT_TYPE_BLKLST;
  *out = info;
  return DISKLIB_SUCCESS;
}

DiskLibError BlklstExtentSetFileName(Extent *extent, const ExtentInfo *info) {
  BlklstExtent *b = BlklstOf(extent);
  // On refusal, the old name stays.
  if (info == nullptr || info->fileName == nullptr) return DISKLIB_INVAL;
  char *copy = strdup(info->fileName);
  // The copy is made before the old name is freed, so a failed copy leaves the name in place.
  if (copy == nullptr) RVX_PANIC_MEM(kFile);
  free(b->name);
  b->name = copy;
  return DISKLIB_SUCCESS;
}

// A property as a number in base; fallback when it is missing or not one.
uint32_t BlklstProperty(BlockList *list, const char *name, int base, uint32_t fallback) {
  char *text = BlockList_GetProperty(list, name);
  if (text == nullptr) return fallback;
  char *end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, base);
  bool ok = end != text && *end == '\0' && errno == 0 && value <= UINT32_MAX && text[0] != '-';
  free(text);
  return ok ? static_cast<uint32_t>(value) : fallback;
}

DiskLibError BlklstExtentGetLegacyInfo(Extent *extent, ExtentLegacyInfo **out) {
  BlklstExtent *b = BlklstOf(extent);
  ExtentLegacyInfo *info = ExtentInt_NewLegacyInfo();
  info->numDisks = 1;
  info->diskNum = 0;
  info->capacity = b->capacity;
  info->memberSize = b->capacity;
  info->child = 0;
  // The CID is read in hex, falling back to 1.
  info->generation = BlklstProperty(b->list, "CID", 16, 1);
  info->toolsVersion = BlklstProperty(b->list, "ddb.toolsVersion", 10, 0);
  info->virtualHWVersion = BlklstProperty(b->list, "ddb.virtualHWVersion", 10, 0);
  info->adapterType = 2;
  if (char *adapter = BlockList_GetProperty(b->list, "ddb.adapterType")) {
    info->adapterType = DiskLib_AdapterTypeFromString(adapter);
    free(adapter);
  }
  info->cylinders = BlklstProperty(b->list, "ddb.geometry.cylinders", 10, 0);
  info->heads = BlklstProperty(b->list, "ddb.geometry.heads", 10, 0);
  info->sectors = BlklstProperty(b->list, "ddb.geometry.sectors", 10, 0);
  // If any of the three is missing or zero, all three are replaced: 8 x 64 blocks per cylinder
  // gives capacity / 512 cylinders, so 1048576 blocks make 2048, held at UINT32_MAX.
  if (info->cylinders == 0 || info->heads == 0 || info->sectors == 0) {
    info->heads = 8;
    info->sectors = 64;
    uint64_t cylinders = b->capacity / 512;
    info->cylinders = cylinders > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cylinders);
  }
  *out = info;
  return DISKLIB_SUCCESS;
}

bool BlklstExtentPoll(Extent *extent) {
  BlklstExtent *b = BlklstOf(extent);
  bool progress = false;
  for (uint32_t i = 0; i < b->numLunHandles; i++) {
    // The poll comes before the ||, so every handle is polled even after one reports progress;
    // with no handles it reports none.
    progress = AIOMgr_Poll(b->lunHandles[i], 0, 0) || progress;
  }
  return progress;
}

constexpr ExtentOps BlklstExtentTable() {
  // Slots not set here keep the defaults.
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "blklst";
  ops.open = &BlklstExtentOpen;                    // 0
  ops.close = &BlklstExtentClose;                  // 1
  ops.io = &BlklstExtentIO;                        // 3
  ops.getInfo = &BlklstExtentGetInfo;              // 10
  ops.setFileName = &BlklstExtentSetFileName;      // 11
  ops.getLegacyInfo = &BlklstExtentGetLegacyInfo;  // 19
  ops.poll = &BlklstExtentPoll;                    // 21
  return ops;
}

}  // namespace

// Its address identifies a block-list extent in BlklstExtent_GetBlockList.
constexpr ExtentOps kBlklstExtentOps = BlklstExtentTable();

namespace {

DiskLibError BlklstExtentOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                              const char *, uint64_t firstSector, uint64_t numSectors,
                              EncryptionKey *dataKey, Extent **out) {
  // The extent is always the whole disk, without encryption of its own.
  if (firstSector != 0 || dataKey != nullptr) RVX_NOT_IMPLEMENTED(kFile);
  BlklstName name;
  // The text may hold a password, so it is logged masked.
  if (text == nullptr || !BlklstExtentSplitName(text, &name)) {
    Log_Info("DISKLIB-LIB   : \"%s\" is not a block-list disk name.\n",
             Cred_MaskInText(text != nullptr ? text : "").c_str());
    return DISKLIB_INVAL;
  }
  BlklstExtent *b = ExtentInt_New<BlklstExtent>(&kBlklstExtentOps);
  b->name = strdup(text);
  b->openFlags = static_cast<DiskLibOpenFlags *>(malloc(sizeof(DiskLibOpenFlags)));
  if (b->name == nullptr || b->openFlags == nullptr) RVX_PANIC_MEM(kFile);
  *b->openFlags = flags & ~DISKLIB_OPEN_LOCK;
  uint32_t enumError = ScsiEnum_Init();
  b->enumTaken = enumError == 0;
  // Failed enumeration is only logged; the open goes on.
  if (!b->enumTaken) {
    Log_Info("DISKLIB-LIB   : SCSI LUN enumeration failed: %s.\n", plat::ErrorMessage(enumError));
  }
  // name wipes its password when it goes out of scope at return.
  int32_t code = BlockList_Open(BLOCKLIST_PROTOCOL_DEFAULT, name.server.c_str(), name.user.c_str(),
                                name.password.c_str(), &b->client);
  if (code == BLOCKLIST_SUCCESS) {
    code = BlockList_Get(b->client, name.path.c_str(), BLOCKLIST_MAP_VIRTDISK, b->openFlags,
                         &BlklstLunOpen, &BlklstLunClose, &b->list);
  }
  // The extent sends whole sectors to each range's LUN offset: a map with
  // a range that is not whole sectors would put data in the wrong place.
  if (code == BLOCKLIST_SUCCESS && (BlockList_GetSize(b->list) % kBlklstBlockSize != 0 ||
                                    !BlockList_IsAligned(b->list, kBlklstBlockSize))) {
    // The code is turned into a bad reply, so the teardown below releases what was got so far.
    Log_Info("DISKLIB-LIB   : \"%s\": block list is not in whole sectors.\n",
             Cred_MaskInText(text).c_str());
    code = BLOCKLIST_BADREPLY;
  }
  // I/O starts only after the checks; from here, a teardown ends it.
  if (code == BLOCKLIST_SUCCESS) code = BlockList_StartIO(b->list);
  if (code != BLOCKLIST_SUCCESS) {
    BlklstExtentTearDown(b);
    return BlklstError(code);
  }
  b->blockSize = BlockList_GetBlockSize(b->list);
  // The capacity is in blocks of the list's own size.
  b->capacity = BlockList_GetSize(b->list) / b->blockSize;
  // Zero means the whole disk; any other count but the full capacity is a fatal stop.
  if (numSectors != 0 && numSectors != b->capacity) RVX_NOT_IMPLEMENTED(kFile);
  // The lease is filled before the timer starts, because the timer is due at once.
  b->lease.client = b->client;
  b->lease.list = b->list;
  b->lease.renew = &BlklstRenewLease;
  b->timer = BlklstStartLeaseTimer(kBlklstLeasePeriodSeconds, &b->lease);
  if (b->timer == nullptr) {
    // The system error saved by BlklstStartLeaseTimer becomes an I/O manager error.
    AIOMgrResult r = AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, b->lease.timerError);
    BlklstExtentTearDown(b);
    return DiskLib_MakeError(DISKLIB_IOMGR, r);
  }
  *out = b;
  return DISKLIB_SUCCESS;
}

}  // namespace

// ------------------------------------------------------------------ names

BlklstName::~BlklstName() {
  // The password's bytes go before the string's memory is given back.
  Mem_WipeString(password);
}

bool BlklstExtent_IsBlklstPath(const char *path) { return Descriptor_IsBlockListName(path); }

bool BlklstExtentSplitName(const char *name, BlklstName *out) {
  if (!BlklstExtent_IsBlklstPath(name)) return false;
  // The name test ensures an '@' follows the prefix, so at is found. For example,
  // "PATH@HOST?ME/PW" gives path PATH, server HOST, user ME and password PW.
  std::string_view rest(name + kDiskNameBlockList.size());
  size_t at = rest.find('@');
  out->path = std::string(rest.substr(0, at));
  rest.remove_prefix(at + 1);
  size_t question = rest.find('?');
  out->server = std::string(rest.substr(0, question));
  out->user.clear();
  out->password.clear();
  if (question != std::string_view::npos) {
    std::string_view credentials = rest.substr(question + 1);
    // The user ends at the first '/', so a password may hold '/' but a user may not; the path ends
    // at the first '@'.
    size_t slash = credentials.find('/');
    out->user = std::string(credentials.substr(0, slash));
    if (slash != std::string_view::npos) out->password = std::string(credentials.substr(slash + 1));
  }
  // Only the path must be non-empty; the server may be empty.
  return !out->path.empty();
}

BlockList *BlklstExtent_GetBlockList(Extent *extent) {
  if (extent == nullptr || extent->ops != &kBlklstExtentOps) return nullptr;
  return BlklstOf(extent)->list;
}

const char *BlklstExtent_ErrorString(int32_t code) { return BlockList_LongText(code); }

void BlklstExtent_RegisterErrorTexts() {
  DiskLib_RegisterErrorTexts(DISKLIB_BLKLST, &BlklstExtent_ErrorString);
}

// ------------------------------------------------------------------ LUNs

int32_t BlklstLunOpen(BlockList *list, int32_t, const char *name, void **handle) {
  // These flags are the extent's openFlags, handed over through BlockList_Get; any LUN opened
  // without read-only is refused.
  auto *flags = static_cast<const DiskLibOpenFlags *>(BlockList_GetUserData(list));
  if (flags == nullptr || (*flags & DISKLIB_OPEN_READ_ONLY) == 0) return kBlklstLunNotReadOnly;
  // The zero LUN, matched on its first 6 characters, gets a null handle, so reads of its ranges
  // see zeros.
  if (strncmp(name, kBlockListZeroLun, 6) == 0) {
    *handle = nullptr;
    return 0;
  }
  char *path = ScsiEnum_GetDevicePath(name);
  if (path == nullptr) return kBlklstLunUnknown;
  // Once the LUN is claimed, every failure below releases it.
  if (ScsiEnum_ClaimLun(name, false) != 0) {
    free(path);
    return kBlklstLunUnknown;
  }
  FileIOOpenFlags fileFlags = FILEIO_FLAG_READ;
  if (*flags & DISKLIB_OPEN_WRITE_THROUGH) fileFlags |= FILEIO_FLAG_WRITE_THROUGH;
  AIOMgrHandle *h = nullptr;
  // The device is opened for reading only, with write-through added when the flags ask for it.
  AIOMgrResult r = AIOMgr_Open(&h, path, fileFlags, FILEIO_ACTION_OPEN, "UnbufSAN");
  free(path);
  if (AIOMgr_IsFailure(r)) {
    ScsiEnum_ReleaseLun(name);
    return static_cast<int32_t>(r);
  }
  // Every range the map puts on this LUN must lie on the device.
  uint64_t size = 0;
  uint64_t end = BlockList_GetLunEnd(list, name);
  // A failed size query counts like a device that is too small, and both give an end-of-file
  // error.
  if (AIOMgr_IsFailure(AIOMgr_GetSize(h, &size)) || size < end) {
    Log_Info("DISKLIB-LIB   : LUN %s holds %" PRIu64 " bytes; its block list reaches %" PRIu64
             ".\n",
             name, size, end);
    AIOMgr_Close(h);
    ScsiEnum_ReleaseLun(name);
    return static_cast<int32_t>(AIOMgr_MakeError(AIOMGR_KIND_EOF, 0));
  }
  *handle = h;
  return 0;
}

int32_t BlklstLunClose(BlockList *, int32_t, const char *name, void *handle) {
  // The zero LUN opened no handle and claimed nothing.
  if (strncmp(name, kBlockListZeroLun, 6) == 0) return 0;
  if (handle != nullptr) AIOMgr_Close(static_cast<AIOMgrHandle *>(handle));
  ScsiEnum_ReleaseLun(name);
  return 0;
}

// ------------------------------------------------------------- the lease

plat::AlertTimer *BlklstStartLeaseTimer(uint32_t periodSeconds, BlklstLeaseContext *context) {
  // A first delay of 0 renews at once, and then every period: 150 seconds is 150000 ms.
  plat::AlertTimer *timer =
      plat::AlertTimerStart(0, periodSeconds * 1000, &BlklstLeaseTimerApc, context);
  if (timer == nullptr) {
    context->timerError = plat::GetLastError();
    // A zero system error is replaced with a generic failure, so the caller always sees a nonzero
    // error.
    if (context->timerError == 0) context->timerError = plat::kErrGenFailure;
  }
  return timer;
}

void BlklstStopLeaseTimer(plat::AlertTimer *timer) { plat::AlertTimerStop(timer); }

void BlklstRenewLease(BlklstLeaseContext *context) {
  int32_t r = BlockList_RenewLease(context->client, context->list);
  // Only a failure is stored; a later success does not clear it.
  if (r != 0) context->renewResult.store(r);
}
