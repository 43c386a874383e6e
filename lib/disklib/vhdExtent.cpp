// The "vpcFlat" and "vpcSparse" extents: fixed and dynamic VHD files, read
// only. A dynamic file's block allocation table is read whole at open; a
// block's sector bitmap the first time the block is read, and kept.

#include "lib/disklib/vhdExtent.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/doNothing.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/vhdFormat.h"
#include "lib/cred/credentials.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"

namespace {

// Source tag handed to the panic, not-reached and assert checks below.
constexpr char kFile[] = "lib/disklib/vhdExtent";
// The I/O managers take requests below 4 GiB - 1 bytes.
constexpr uint64_t kVhdMaxTransfer = 0xFFFFFFFEu;

// What both kinds keep.
struct VhdExtent : Extent {
  // The open file; every read of either kind is queued through it, and close closes it.
  AIOMgrHandle *handle;
  // malloc'd and owned by the extent; VhdSetFileName replaces it and close frees it.
  char *path;
  uint64_t capacity;     // sectors
  uint64_t firstSector;  // within the disk
  // Set only for the vpcSparse kind; it decides the type GetInfo reports.
  bool sparse;
};

struct VpcFlatExtent : VhdExtent {
  // The last kVhdFooterSize bytes of the file as read at open; fields is their decoding.
  uint8_t footer[kVhdFooterSize];
  VhdFooter fields;
};

// One entry of the block allocation table, with the block's bitmap once read.
struct VpcSparseBlock {
  uint32_t entry;   // sector of the bitmap in the file, or kVhdBatUnused
  uint8_t *bitmap;  // aligned, layout.bitmapSectors x 512 bytes; nullptr until read
};

struct VpcSparseExtent : VhdExtent {
  // The first kVhdSparseHeadSize bytes of the file: the footer copy at its start and the dynamic
  // header after it, both decoded from this buffer.
  uint8_t head[kVhdSparseHeadSize];
  VhdFooter footer;
  VhdDynHeader header;
  VhdSparseLayout layout;
  // One per table entry, indexed by block number, that is sector / sectorsPerBlock.
  std::vector<VpcSparseBlock> blocks;

  // With bitmapSectors 1 this is 512 bytes, the length of every bitmap read.
  uint32_t BitmapBytes() const { return layout.bitmapSectors * kVhdSectorSize; }
};

// Unchecked casts, valid only for extents created by the matching open.
VhdExtent *VhdOf(Extent *e) { return static_cast<VhdExtent *>(e); }
VpcSparseExtent *SparseOf(Extent *e) { return static_cast<VpcSparseExtent *>(e); }

// The two kinds differ in their names, log prefixes, types and loaders.
struct VhdKind {
  const char *prefix;  // log prefix
  ExtentType type;
};
constexpr VhdKind kFlatKind = {"DISKLIB-VPCFLAT", EXTENT_TYPE_VPCFLAT};
constexpr VhdKind kSparseKind = {"DISKLIB-VPCSPARSE", EXTENT_TYPE_VPCSPARSE};

// A synchronous read of length bytes at offset into buffer; a short read
// is the end of the file.
AIOMgrResult VhdReadSync(AIOMgrHandle *h, uint64_t offset, void *buffer, uint64_t length) {
  struct Outcome {
    bool done;
    uint64_t bytes;
    AIOMgrResult result;
  } outcome{};
  IOVEntry entry = {buffer, static_cast<uint32_t>(length)};
  // The completion copies the count and result into outcome, which lives on this stack frame.
  AIOMgrResult r = AIOMgr_Queue(
      h, &entry, 1, false, offset, length, 0,
      [](void *data, uintptr_t, uint64_t bytes, AIOMgrResult result) {
        auto *o = static_cast<Outcome *>(data);
        *o = {true, bytes, result};
      },
      &outcome);
  if (AIOMgr_IsFailure(r)) return r;
  // The read counts only if its completion already ran inside AIOMgr_Queue; otherwise a system
  // error with sub-code 0 is returned.
  if (!outcome.done) return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, 0);
  if (AIOMgr_IsFailure(outcome.result)) return outcome.result;
  // A short count, such as 300 of 512 bytes, is reported as AIOMGR_KIND_EOF.
  if (outcome.bytes != length) return AIOMGR_KIND_EOF;
  return AIOMGR_KIND_SUCCESS;
}

// The same into an aligned bounce buffer, as the unbuffered managers want.
AIOMgrResult VhdReadAt(AIOMgrHandle *h, uint64_t offset, void *out, uint64_t length) {
  // out is written only when the read did not fail; on failure it keeps its old bytes.
  AlignedBuffer aligned(length, false);
  AIOMgrResult r = VhdReadSync(h, offset, aligned.data(), length);
  if (!AIOMgr_IsFailure(r)) memcpy(out, aligned.data(), length);
  return r;
}

// The file name between the first two double quotes of the extent text.
bool VhdParseName(const char *text, std::string *name) {
  // For a text such as x "a.vhd" y the name is a.vhd. A missing or unclosed quote, or a name
  // longer than kExtentMaxNameLength, gives false.
  const char *open = text != nullptr ? strchr(text, '"') : nullptr;
  const char *close = open != nullptr ? strchr(open + 1, '"') : nullptr;
  if (close == nullptr || static_cast<size_t>(close - open - 1) > kExtentMaxNameLength) {
    return false;
  }
  name->assign(open + 1, close);
  return true;
}

// ------------------------------------------------------------------ loaders

DiskLibError VhdSizeError(AIOMgrResult r, const char **reason) {
  *reason = "Failed to determine file size.";
  return DiskLib_MakeError(DISKLIB_IOMGR, r);
}

// A fixed file keeps its footer at the very end, so it is read at size - kVhdFooterSize. A file
// shorter than a footer is DISKLIB_INVAL. CheckFlat validates the footer against the file size and
// sets the capacity.
DiskLibError VpcFlatLoad(VpcFlatExtent *x, const char **reason) {
  uint64_t size = 0;
  AIOMgrResult r = AIOMgr_GetSize(x->handle, &size);
  if (AIOMgr_IsFailure(r)) return VhdSizeError(r, reason);
  if (size < kVhdFooterSize) return DISKLIB_INVAL;
  r = VhdReadAt(x->handle, size - kVhdFooterSize, x->footer, kVhdFooterSize);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);
  x->fields = VhdFormat_DecodeFooter(x->footer);
  if (!VhdFormat_CheckFlat(x->fields, size, &x->capacity, reason)) return DISKLIB_INVALIDDISK;
  return DISKLIB_SUCCESS;
}

// Reads the head from offset 0 and decodes the footer copy and the dynamic header. CheckSparse
// derives the layout, including capacity, table place, entry count, block and bitmap sizes,
// against the file size. The table is then read whole.
DiskLibError VpcSparseLoad(VpcSparseExtent *x, const char **reason) {
  uint64_t size = 0;
  AIOMgrResult r = AIOMgr_GetSize(x->handle, &size);
  if (AIOMgr_IsFailure(r)) return VhdSizeError(r, reason);
  if (size < kVhdSparseHeadSize) return DISKLIB_INVAL;
  r = VhdReadAt(x->handle, 0, x->head, kVhdSparseHeadSize);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);
  x->footer = VhdFormat_DecodeFooter(std::span<const uint8_t, kVhdFooterSize>(x->head, kVhdFooterSize));
  x->header = VhdFormat_DecodeDynHeader(x->head);
  if (!VhdFormat_CheckSparse(x->footer, x->header, size, &x->layout, reason)) {
    return DISKLIB_INVALIDDISK;
  }
  x->capacity = x->layout.capacity;

  // Four bytes per entry, widened before multiplying so a large count cannot wrap in 32 bits; 12
  // entries give 48 bytes. An empty table skips the read.
  std::vector<uint8_t> table(uint64_t{x->layout.numEntries} * 4);
  if (!table.empty()) {
    r = VhdReadAt(x->handle, x->layout.tableOffset, table.data(), table.size());
    if (AIOMgr_IsFailure(r)) {
      *reason = "Failed to read the block allocation table.";
      return DiskLib_MakeError(DISKLIB_IOMGR, r);
    }
  }
  std::vector<uint32_t> entries;
  // Blocks are filled only after DecodeBat accepts every entry against the layout and file size;
  // each starts with no bitmap.
  if (!VhdFormat_DecodeBat(table, x->layout, size, &entries, reason)) return DISKLIB_INVALIDDISK;
  x->blocks.resize(entries.size());
  for (size_t i = 0; i < entries.size(); i++) x->blocks[i] = {entries[i], nullptr};
  return DISKLIB_SUCCESS;
}

// ------------------------------------------------------------ open, close

template <typename T>
DiskLibError VhdOpen(const VhdKind &kind, const ExtentOps *ops,
                     DiskLibError (*load)(T *, const char **), DiskLibOpenFlags flags,
                     const char *text, const char *folder, uint64_t firstSector, Extent **out) {
  std::string name;
  char *path = nullptr;
  // Starting with DISKLIB_INVAL and the parse reason makes an unparseable name log and return
  // DISKLIB_INVAL.
  DiskLibError error = DISKLIB_INVAL;
  const char *reason = "Failed to parse backing file name.";
  if (VhdParseName(text, &name)) {
    error = ExtentInt_ResolveFileName(name.c_str(), folder, flags, &path);
    if (DiskLib_IsFailure(error)) reason = "Extent file lies outside the descriptor's folder.";
  }
  if (DiskLib_IsFailure(error)) {
    // The extent text is masked before it reaches the log.
    Log_Info("%s: \"%s\" : failed to %s (%d): %s\n", kind.prefix,
             Cred_MaskInText(text != nullptr ? text : "").c_str(), "parse",
             static_cast<int>(error), reason);
    return error;
  }

  AIOMgrHandle *handle = nullptr;
  AIOMgrResult r = ExtentInt_OpenFile(path, flags, kind.prefix, &handle);
  if (AIOMgr_IsFailure(r)) {
    error = DiskLib_MakeError(DISKLIB_IOMGR, r);
    reason = "AIOMgr_Open failed";
    Log_Info("%s: \"%s\" : failed to %s (%d): %s\n", kind.prefix, Cred_MaskInText(path).c_str(),
             "open", static_cast<int>(error), reason);
    // No extent owns the path yet, so it is freed here.
    free(path);
    return error;
  }

  // From here the extent owns handle and path.
  T *x = ExtentInt_New<T>(ops);
  x->handle = handle;
  x->path = path;
  x->firstSector = firstSector;
  x->sparse = kind.type == EXTENT_TYPE_VPCSPARSE;
  // Cleared so that a loader failing without a reason logs an empty one.
  reason = "";
  error = load(x, &reason);
  if (DiskLib_IsFailure(error)) {
    Log_Info("%s: \"%s\" : failed to %s (%d): %s\n", kind.prefix, Cred_MaskInText(path).c_str(),
             "open", static_cast<int>(error), reason);
    // Closing through the kind's table closes the handle and frees the path and any bitmaps, so
    // loaders need no cleanup of their own.
    ops->close(x);
    return error;
  }
  *out = x;
  return DISKLIB_SUCCESS;
}

// Declared ahead because the tables below take these addresses, while the definitions in turn need
// the tables.
DiskLibError VpcFlatOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                         const char *folder, uint64_t firstSector, uint64_t, EncryptionKey *,
                         Extent **out);
DiskLibError VpcSparseOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                           const char *folder, uint64_t firstSector, uint64_t, EncryptionKey *,
                           Extent **out);

DiskLibError VpcFlatClose(Extent *e) {
  VhdExtent *x = VhdOf(e);
  AIOMgr_Close(x->handle);
  free(x->path);
  ExtentInt_Delete<VpcFlatExtent>(x);
  return DISKLIB_SUCCESS;
}

DiskLibError VpcSparseClose(Extent *e) {
  VpcSparseExtent *x = SparseOf(e);
  AIOMgr_Close(x->handle);
  // Frees each block's bitmap along with the table.
  for (VpcSparseBlock &b : x->blocks) Aligned_Free(b.bitmap);
  free(x->path);
  ExtentInt_Delete<VpcSparseExtent>(x);
  return DISKLIB_SUCCESS;
}

// ------------------------------------------------------------ requests

// A piece that neither kind serves: a write (nothing is ever written to a
// VHD file), or one beyond the disk that the file holds (a descriptor line
// may claim more than that). Reports it to the token and says true.
bool VhdRefusePiece(VhdExtent *x, IOVector *piece, CompletionToken *token) {
  DiskLibError error;
  if (!piece->read) {
    error = DISKLIB_RDONLY;
  } else if (piece->startSector > x->capacity ||
             piece->numSectors > x->capacity - piece->startSector) {
    error = DISKLIB_OUTOFRANGE;
  } else {
    return false;
  }
  DiskLib_Progress(token, piece->numBytes, error);
  return true;
}

// A fixed file holds every sector, so a read goes back to the chain whole, as one split, marked
// allocated.
DiskLibError VpcFlatRWv(Extent *e, DiskLink *link, DiskChain *chain, IOVector *piece,
                        CompletionToken *token, const DiskChainPieceHandler *handler) {
  if (!piece->read) {
    DiskLib_Progress(token, piece->numBytes, DISKLIB_RDONLY);
    return DISKLIB_ASYNC;
  }
  IOVector *all = IOV_Split(piece, piece->numSectors, kVhdSectorSize);
  LinkInt_PieceToChain(link, chain, e, all, token, EXTENT_GRAIN_ALLOCATED, handler);
  return DISKLIB_ASYNC;
}

DiskLibError VpcFlatIO(Extent *e, DiskChain *, IOVector *piece, CompletionToken *token) {
  VhdExtent *x = VhdOf(e);
  if (VhdRefusePiece(x, piece, token)) return DISKLIB_ASYNC;
  // Pieces above the manager's limit are refused with DISKLIB_INVAL instead of being queued.
  if (piece->numBytes > kVhdMaxTransfer) {
    // One transfer; a dynamic file's never exceed a block.
    DiskLib_Progress(token, piece->numBytes, DISKLIB_INVAL);
    return DISKLIB_ASYNC;
  }
  ExtentIORecord *record = DiskLinkNewSyncToken(token, piece->numBytes);
  // The file offset is startSector times the sector size (sector 10 gives byte 5120); the record
  // for the token goes to the manager with DiskLinkFreeSyncToken as its completion.
  AIOMgr_Queue(x->handle, piece->entries, piece->numEntries, false,
               piece->startSector * kVhdSectorSize, piece->numBytes, 0, &DiskLinkFreeSyncToken,
               record);
  return DISKLIB_ASYNC;
}

// A sub-piece of one block waiting for the block's bitmap.
struct VpcSparseBitmapLoad {
  // Holds everything VpcSparseRoute needs to resume the sub-piece once the bitmap arrives; owns
  // sub and buffer until VpcSparseBitmapDone.
  VpcSparseExtent *extent;
  DiskLink *link;
  DiskChain *chain;
  IOVector *sub;
  CompletionToken *token;
  const DiskChainPieceHandler *handler;
  uint64_t block;
  uint8_t *buffer;
};

// Declared ahead because VpcSparseBitmapDone and VpcSparseRoute call each other.
void VpcSparseRoute(VpcSparseExtent *x, DiskLink *link, DiskChain *chain, IOVector *sub,
                    CompletionToken *token, const DiskChainPieceHandler *handler);

void VpcSparseBitmapDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *load = static_cast<VpcSparseBitmapLoad *>(clientData);
  VpcSparseExtent *x = load->extent;
  VpcSparseBlock &block = x->blocks[load->block];
  // Only a full BitmapBytes read counts; a short one goes the failure way.
  if (!AIOMgr_IsFailure(result) && bytes == x->BitmapBytes()) {
    // Another load of the same block may have finished first: keep its map.
    if (block.bitmap == nullptr) {
      block.bitmap = load->buffer;
    } else {
      Aligned_Free(load->buffer);
    }
    // The bitmap is now present, so routing again passes the sub-piece on as allocated.
    VpcSparseRoute(x, load->link, load->chain, load->sub, load->token, load->handler);
    delete load;
    return;
  }
  Log_Info("DISKLIB-VPCSPARSE: \"%s\" : failed to load sector map cache entry %d.\n",
           Cred_MaskInText(x->path).c_str(), static_cast<int>(load->block));
  DiskLibError error = DiskLib_MapAIOError(result);
  // A result that maps to success but came back short becomes an EOF error, so the token never
  // sees success for an unread bitmap.
  if (DiskLib_IsSuccess(error)) error = DiskLib_MakeError(DISKLIB_IOMGR, AIOMGR_KIND_EOF);
  IOVector *sub = load->sub;
  CompletionToken *token = load->token;
  // Taken before sub is freed; the token is told only after every owned object is released.
  uint64_t amount = sub->numBytes;
  Aligned_Free(load->buffer);
  IOV_Free(sub);
  delete load;
  DiskLib_Progress(token, amount, error);
}

// Hands a sub-piece that lies in one block on to the chain: from the parent
// (or as zeros) when the block holds nothing, back down to IO when its
// bitmap is at hand, else after the bitmap has been read.
void VpcSparseRoute(VpcSparseExtent *x, DiskLink *link, DiskChain *chain, IOVector *sub,
                    CompletionToken *token, const DiskChainPieceHandler *handler) {
  // With sectorsPerBlock 4096, start sector 9000 falls in block 2.
  uint64_t index = sub->startSector / x->layout.sectorsPerBlock;
  const VpcSparseBlock &block = x->blocks[index];
  if (block.entry == kVhdBatUnused) {
    // No block in the file: marked unallocated, the chain supplies the data from the parent or as
    // zeros.
    LinkInt_PieceToChain(link, chain, x, sub, token, EXTENT_GRAIN_UNALLOCATED, handler);
    return;
  }
  if (block.bitmap != nullptr) {
    LinkInt_PieceToChain(link, chain, x, sub, token, EXTENT_GRAIN_ALLOCATED, handler);
    return;
  }
  // The sub-piece now belongs to the load.
  auto *load = new VpcSparseBitmapLoad{x, link, chain, sub, token, handler, index, nullptr};
  uint32_t length = x->BitmapBytes();
  load->buffer = static_cast<uint8_t *>(Aligned_Malloc(length));
  IOVEntry entry = {load->buffer, length};
  // With a completion the manager always reports through it.
  AIOMgr_Queue(x->handle, &entry, 1, false, VhdFormat_BitmapOffset(block.entry), length, 0,
               &VpcSparseBitmapDone, load);
}

DiskLibError VpcSparseRWv(Extent *e, DiskLink *link, DiskChain *chain, IOVector *piece,
                          CompletionToken *token, const DiskChainPieceHandler *handler) {
  VpcSparseExtent *x = SparseOf(e);
  if (VhdRefusePiece(x, piece, token)) return DISKLIB_ASYNC;
  const uint64_t perBlock = x->layout.sectorsPerBlock;
  // Once the last sub-piece is handed on the request may be over and the
  // extent closed: only the count is looked at then.
  uint64_t left = piece->numSectors;
  while (left > 0) {
    // Sectors up to the block's end: with 4096 per block, start 4000 and 200 left, n is 96;
    // IOV_Split takes them off the piece's front, so the next pass starts at 4096 with 104.
    uint64_t n = std::min(perBlock - piece->startSector % perBlock, left);
    left -= n;
    IOVector *sub = IOV_Split(piece, n, kVhdSectorSize);
    VpcSparseRoute(x, link, chain, sub, token, handler);
  }
  return DISKLIB_ASYNC;
}

// One read of a sub-piece inside one allocated block.
struct VpcSparseRead {
  // Owns sub until VpcSparseReadDone; bitmap is borrowed from the block, which keeps it.
  VpcSparseExtent *extent;
  IOVector *sub;
  CompletionToken *token;
  const uint8_t *bitmap;
  uint32_t firstInBlock;  // the sub-piece's first sector within the block
};

// Zeros every byte of the sub-piece whose sector the bitmap marks as never
// written. Sectors may straddle entries, so this walks bytes, not entries.
void VpcSparseZeroAbsent(const VpcSparseRead &read, uint32_t bitmapBytes) {
  // Offsets are relative to the sub-piece. With entries of 700 and 324 bytes, sector 1 covers
  // entry 0's bytes 512-699 and entry 1's bytes 0-323; when the bitmap marks it absent, both
  // ranges are zeroed.
  const IOVector *sub = read.sub;
  std::span<const uint8_t> bitmap(read.bitmap, bitmapBytes);
  uint64_t entryStart = 0;
  for (uint32_t i = 0; i < sub->numEntries; i++) {
    const IOVEntry &entry = sub->entries[i];
    uint64_t entryEnd = entryStart + entry.length;
    for (uint64_t at = entryStart; at < entryEnd;) {
      uint64_t sector = at / kVhdSectorSize;
      uint64_t stop = std::min((sector + 1) * kVhdSectorSize, entryEnd);
      // firstInBlock turns the sub-piece's sector into the bit index within the block.
      if (!VhdFormat_SectorPresent(bitmap, read.firstInBlock + static_cast<uint32_t>(sector))) {
        memset(static_cast<uint8_t *>(entry.base) + (at - entryStart), 0, stop - at);
      }
      at = stop;
    }
    entryStart = entryEnd;
  }
}

void VpcSparseReadDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *read = static_cast<VpcSparseRead *>(clientData);
  uint64_t amount = read->sub->numBytes;
  DiskLibError error = DiskLib_MapAIOError(result);
  // Zeroing happens only after a full, successful read; a short one is an EOF error.
  if (DiskLib_IsSuccess(error) && bytes != amount) {
    error = DiskLib_MakeError(DISKLIB_IOMGR, AIOMGR_KIND_EOF);
  }
  if (DiskLib_IsSuccess(error)) VpcSparseZeroAbsent(*read, read->extent->BitmapBytes());
  CompletionToken *token = read->token;
  IOV_Free(read->sub);
  delete read;
  DiskLib_Progress(token, amount, error);
}

// Each block's share of the piece is queued as its own read with its own record, and each reports
// its bytes to the token.
DiskLibError VpcSparseIO(Extent *e, DiskChain *, IOVector *piece, CompletionToken *token) {
  VpcSparseExtent *x = SparseOf(e);
  if (VhdRefusePiece(x, piece, token)) return DISKLIB_ASYNC;
  const uint64_t perBlock = x->layout.sectorsPerBlock;
  uint64_t left = piece->numSectors;
  while (left > 0) {
    uint64_t start = piece->startSector;
    uint64_t n = std::min(perBlock - start % perBlock, left);
    const VpcSparseBlock &block = x->blocks[start / perBlock];
    // RWv hands down only pieces of blocks whose bitmap it has read.
    if (block.entry == kVhdBatUnused || block.bitmap == nullptr) RVX_NOT_REACHED(kFile);
    left -= n;
    auto *read = new VpcSparseRead{x, IOV_Split(piece, n, kVhdSectorSize), token, block.bitmap,
                                   static_cast<uint32_t>(start % perBlock)};
    // VhdFormat_DataOffset turns the block's entry and the first sector within the block into the
    // file offset.
    AIOMgr_Queue(x->handle, read->sub->entries, read->sub->numEntries, false,
                 VhdFormat_DataOffset(x->layout, block.entry, read->firstInBlock),
                 read->sub->numBytes, 0, &VpcSparseReadDone, read);
  }
  return DISKLIB_ASYNC;
}

// ------------------------------------------------------------ information

DiskLibError VhdGetInfo(Extent *e, ExtentInfo **out) {
  VhdExtent *x = VhdOf(e);
  uint64_t size = 0;
  // The backing size is the file's size at each call; if that query fails, nothing is allocated.
  AIOMgrResult r = AIOMgr_GetSize(x->handle, &size);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);
  ExtentInfo *info = ExtentInt_NewInfo();
  if (x->path != nullptr) {
    info->fileName = strdup(x->path);
    if (info->fileName == nullptr) RVX_PANIC_MEM(kFile);
  }
  info->capacity = x->capacity;
  info->backingSize = size;
  info->type = x->sparse ? EXTENT_TYPE_VPCSPARSE : EXTENT_TYPE_VPCFLAT;
  *out = info;
  return DISKLIB_SUCCESS;
}

DiskLibError VhdSetFileName(Extent *e, const ExtentInfo *info) {
  VhdExtent *x = VhdOf(e);
  // A null name leaves the path as it is.
  if (info->fileName == nullptr) return DISKLIB_SUCCESS;
  // The copy is made before the old path is freed, so a name that is the extent's own path still
  // works.
  char *copy = strdup(info->fileName);
  if (copy == nullptr) RVX_PANIC_MEM(kFile);
  free(x->path);
  x->path = copy;
  return DISKLIB_SUCCESS;
}

// A single-file root disk with the geometry its capacity gives.
DiskLibError VhdGetLegacyInfo(Extent *e, ExtentLegacyInfo **out) {
  // Fixed values for a single-file root disk; cylinders, heads and sectors come from the capacity.
  VhdExtent *x = VhdOf(e);
  ExtentLegacyInfo *info = ExtentInt_NewLegacyInfo();
  info->numDisks = 1;
  info->diskNum = 0;
  info->capacity = x->capacity;
  info->memberSize = x->capacity;
  info->generation = 1;
  info->toolsVersion = 1;
  info->virtualHWVersion = 4;
  info->adapterType = 2;  // buslogic
  info->child = 0;
  SparseUtil_GeometryFromCapacity(x->capacity, &info->cylinders, &info->heads, &info->sectors);
  *out = info;
  return DISKLIB_SUCCESS;
}

// Polls the file's manager with zero arguments.
bool VhdPoll(Extent *e) { return AIOMgr_Poll(VhdOf(e)->handle, 0, 0); }

constexpr ExtentOps VhdOps(const char *name, decltype(ExtentOps::open) open,
                           decltype(ExtentOps::close) close, decltype(ExtentOps::rwv) rwv,
                           decltype(ExtentOps::io) io) {
  // Both kinds share these info, naming, legacy and poll slots; only open, close, rwv and io
  // differ.
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = name;
  ops.open = open;
  ops.close = close;
  ops.rwv = rwv;
  ops.io = io;
  ops.getInfo = &VhdGetInfo;
  ops.setFileName = &VhdSetFileName;
  ops.getLegacyInfo = &VhdGetLegacyInfo;
  ops.poll = &VhdPoll;
  return ops;
}

}  // namespace

constexpr ExtentOps kVpcFlatExtentOps =
    VhdOps("vpcFlat", &VpcFlatOpen, &VpcFlatClose, &VpcFlatRWv, &VpcFlatIO);
constexpr ExtentOps kVpcSparseExtentOps =
    VhdOps("vpcSparse", &VpcSparseOpen, &VpcSparseClose, &VpcSparseRWv, &VpcSparseIO);

namespace {

// Both opens go through VhdOpen with their kind, table and loader.
DiskLibError VpcFlatOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                         const char *folder, uint64_t firstSector, uint64_t, EncryptionKey *,
                         Extent **out) {
  return VhdOpen<VpcFlatExtent>(kFlatKind, &kVpcFlatExtentOps, &VpcFlatLoad, flags, text, folder,
                                firstSector, out);
}

DiskLibError VpcSparseOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                           const char *folder, uint64_t firstSector, uint64_t, EncryptionKey *,
                           Extent **out) {
  return VhdOpen<VpcSparseExtent>(kSparseKind, &kVpcSparseExtentOps, &VpcSparseLoad, flags, text,
                                  folder, firstSector, out);
}

}  // namespace

// Fixed only when the footer read from the file's end has a good cookie and the fixed disk type;
// short or unreadable files give false.
bool VpcFlat_IsVpcFlat(AIOMgrHandle *handle) {
  uint64_t size = 0;
  uint8_t footer[kVhdFooterSize];
  if (AIOMgr_IsFailure(AIOMgr_GetSize(handle, &size)) || size < kVhdFooterSize ||
      AIOMgr_IsFailure(VhdReadAt(handle, size - kVhdFooterSize, footer, kVhdFooterSize))) {
    return false;
  }
  VhdFooter f = VhdFormat_DecodeFooter(footer);
  return f.cookieOk && f.diskType == kVhdDiskTypeFixed;
}

// Needs good cookies in both the footer copy and the dynamic header at the file's start; the disk
// type is not checked.
bool VpcSparse_IsVpcSparse(AIOMgrHandle *handle) {
  uint64_t size = 0;
  uint8_t head[kVhdSparseHeadSize];
  if (AIOMgr_IsFailure(AIOMgr_GetSize(handle, &size)) || size < kVhdSparseHeadSize ||
      AIOMgr_IsFailure(VhdReadAt(handle, 0, head, kVhdSparseHeadSize))) {
    return false;
  }
  return VhdFormat_DecodeFooter(std::span<const uint8_t, kVhdFooterSize>(head, kVhdFooterSize))
             .cookieOk &&
         VhdFormat_DecodeDynHeader(head).cookieOk;
}

AIOMgrHandle *VhdExtent_IOHandle(const Extent *extent) {
  // The cast below is valid only for extents of the two VHD tables.
  RVX_ASSERT_BUG(kFile, extent->ops == &kVpcFlatExtentOps || extent->ops == &kVpcSparseExtentOps, 0);
  return static_cast<const VhdExtent *>(extent)->handle;
}
