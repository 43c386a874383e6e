// Combine (fold a range of links into the lowest link of the range) and
// Clone (copy a chain's content into another chain). Both read the whole
// disk through a zero-marked vector with a piece handler installed, so that
// every piece a link hands back comes here with its grain state, and copy
// what a link holds in steps of cloneChunk sectors.

#include <algorithm>
#include <cstdlib>
#include <new>

#include "lib/disklib/diskChainInt.h"
#include "lib/disklib/linkInt.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"

namespace {

constexpr char kFile[] = "lib/disklib/diskChainCopy";

struct DiskChainCopyOp;

struct DiskChainCopyHandler : DiskChainPieceHandler {
  DiskChainCopyOp *op;
};

// One Combine or Clone, from its start to its completion.
struct DiskChainCopyOp {
  CompletionToken token;  // the whole disk, in bytes
  DiskChainCopyHandler handler;
  DiskLibCompletion completion;
  void *data;
  DiskLibProgress *tracker;
  DiskChain *chain;  // the chain that is read
  // Combine: the link that receives the range, and the CID it takes.
  DiskChainNode *endNode;
  uint32_t firstCID;
  // Clone: the chain that receives the copy.
  DiskChain *destination;
};

// One step of a copy in flight: bytes of a piece that are read into buffer
// (or come from the zero buffer) and then written through write.
struct DiskChainCopyStep {
  DiskChainCopyOp *op;
  CompletionToken *token;  // the token of the piece the step belongs to
  uint64_t bytes;
  void *buffer;  // nullptr: nothing of our own
  IOVector *write;
};

enum class DiskChainChunkMode {
  kReadThenWrite,       // read from the link's extent, write to the receiver
  kZerosToReceiver,     // write zeros to the receiver
  kZerosToExtent,       // write zeros straight to the link's extent
};

template <typename T>
T *DiskChainNew() {
  T *p = new (std::nothrow) T();
  if (p == nullptr) RVX_PANIC_MEM(kFile);
  return p;
}

DiskChainCopyOp *DiskChainOpOf(const DiskChainPieceHandler *handler) {
  return static_cast<const DiskChainCopyHandler *>(handler)->op;
}

// Once any piece has failed (or the caller asked to stop) every later piece
// ends at once with that error.
DiskLibError DiskChainCopyFailure(const DiskChainCopyOp *op, const CompletionToken *token) {
  if (DiskLib_IsFailure(token->status)) return token->status;
  if (DiskLib_IsFailure(op->token.status)) return op->token.status;
  if (DiskLib_ProgressCancelled(op->tracker)) return DISKLIB_CANCELLED;
  return DISKLIB_SUCCESS;
}

DiskLibError DiskChainPieceDone(IOVector *piece, CompletionToken *token, DiskLibError err) {
  uint64_t bytes = piece->numBytes;
  IOV_Free(piece);
  DiskLib_Progress(token, bytes, err);
  return DISKLIB_ASYNC;
}

// Sectors that need no copying still count as done.
DiskLibError DiskChainPieceSkipped(DiskChainCopyOp *op, IOVector *piece, CompletionToken *token) {
  DiskLib_ProgressUpdate(op->tracker, piece->numBytes);
  return DiskChainPieceDone(piece, token, DISKLIB_SUCCESS);
}

void DiskChainCopyFinish(DiskChainCopyStep *step, DiskLibError err, bool advance) {
  DiskChainCopyOp *op = step->op;
  if (advance) {
    DiskLib_ProgressUpdate(op->tracker, step->bytes);
    if (DiskLib_ProgressCancelled(op->tracker)) err = DISKLIB_CANCELLED;
  }
  CompletionToken *token = step->token;
  uint64_t bytes = step->bytes;
  Aligned_Free(step->buffer);
  IOV_Free(step->write);
  delete step;
  DiskLib_Progress(token, bytes, err);
}

void DiskChainCopyWriteDone(void *data, DiskLibError error) {
  auto *step = static_cast<DiskChainCopyStep *>(data);
  if (step->op->destination == nullptr && DiskLib_ErrCode(error) == DISKLIB_RDONLY) {
    Log_Info("DISKLIB-CHAIN : destination link is opened read only.\n");
  }
  DiskChainCopyFinish(step, error, true);
}

// The step's data goes to the receiver: the destination chain of a clone,
// or the end link of a combine (no handler there, and no new CID: the end
// link takes the first link's CID when the combine is done).
void DiskChainCopyWrite(DiskChainCopyStep *step) {
  DiskChainCopyOp *op = step->op;
  CompletionToken *token = LinkInt_NewCompletion(&DiskChainCopyWriteDone, step, step->bytes);
  if (op->destination != nullptr) {
    op->destination->ops->rwv(op->destination, step->write, token);
  } else {
    DiskLink *end = op->endNode->link;
    end->ops->rwv(end, op->chain, step->write, token, nullptr, false);
  }
}

void DiskChainCopyReadDone(void *data, DiskLibError error) {
  auto *step = static_cast<DiskChainCopyStep *>(data);
  if (DiskLib_IsFailure(error)) {
    DiskChainCopyFinish(step, error, false);
    return;
  }
  DiskChainCopyWrite(step);
}

IOVector *DiskChainNewWriteVector(uint64_t start, uint64_t sectors) {
  IOVector *v = IOV_Allocate(1);
  v->read = false;
  v->startSector = start;
  v->numSectors = sectors;
  v->numBytes = sectors * kDiskChainSectorSize;
  v->numEntries = 1;
  v->entries[0] = {nullptr, 0};
  return v;
}

// Copies a piece in steps of cloneChunk sectors, so that no buffer and no
// transfer grows with the size of an extent.
DiskLibError DiskChainCopyChunks(DiskChainCopyOp *op, DiskChain *chain, DiskLink *link,
                                 Extent *extent, IOVector *piece, CompletionToken *token,
                                 DiskChainChunkMode mode) {
  // One entry holds less than 4 GiB.
  const uint64_t chunk = std::clamp<uint64_t>(gDiskLibOptions.cloneChunk, 1, 0x7FFFFF);
  uint64_t start = piece->startSector;
  uint64_t left = piece->numSectors;
  IOV_Free(piece);
  // While sectors are left the token is still waiting for them, so it is
  // alive; after the last step has been handed on it may be gone.
  while (left > 0) {
    DiskLibError failed = DiskChainCopyFailure(op, token);
    if (DiskLib_IsFailure(failed)) {
      DiskLib_Progress(token, left * kDiskChainSectorSize, failed);
      break;
    }
    uint64_t n = std::min(chunk, left);
    IOVector *write = DiskChainNewWriteVector(start, n);
    start += n;
    left -= n;
    if (mode == DiskChainChunkMode::kZerosToExtent) {
      DiskLibInt_ZeroIovInit(write);
      link->ops->pieceToExtent(link, chain, extent, write, token);
      IOV_Free(write);
      continue;
    }
    auto *step = DiskChainNew<DiskChainCopyStep>();
    step->op = op;
    step->token = token;
    step->bytes = write->numBytes;
    step->write = write;
    if (mode == DiskChainChunkMode::kZerosToReceiver) {
      DiskLibInt_ZeroIovInit(write);
      DiskChainCopyWrite(step);
      continue;
    }
    step->buffer = Aligned_Malloc(step->bytes);
    write->entries[0] = {step->buffer, static_cast<uint32_t>(step->bytes)};
    IOVector *read = IOV_Duplicate(write);
    read->read = true;
    CompletionToken *readToken = LinkInt_NewCompletion(&DiskChainCopyReadDone, step, step->bytes);
    link->ops->pieceToExtent(link, chain, extent, read, readToken);
    IOV_Free(read);
  }
  return DISKLIB_ASYNC;
}

// ------------------------------------------------------------------ combine

DiskLibError DiskChainCombinePiece(DiskChain *chain, DiskLink *link, Extent *extent,
                                   IOVector *piece, CompletionToken *token,
                                   ExtentGrainState state, const DiskChainPieceHandler *handler) {
  DiskChainCopyOp *op = DiskChainOpOf(handler);
  DiskLibError failed = DiskChainCopyFailure(op, token);
  if (DiskLib_IsFailure(failed)) return DiskChainPieceDone(piece, token, failed);
  DiskChainNode *node = DiskChain_NodeOf(link);
  switch (state) {
    case EXTENT_GRAIN_ALLOCATED:
      return DiskChainCopyChunks(op, chain, link, extent, piece, token,
                                 DiskChainChunkMode::kReadThenWrite);
    case EXTENT_GRAIN_ZEROED:
      // A link of the range zeroed these sectors: the end link must read
      // zeros there too, whatever it held before.
      return DiskChainCopyChunks(op, chain, link, extent, piece, token,
                                 DiskChainChunkMode::kZerosToReceiver);
    default:
      // Nothing above the end link covers these sectors.
      if (node->next == op->endNode) return DiskChainPieceSkipped(op, piece, token);
      return DiskChain_DoPiece(chain, link, extent, piece, token, state, handler);
  }
}

void DiskChainCombineDone(void *data, DiskLibError error) {
  auto *op = static_cast<DiskChainCopyOp *>(data);
  if (DiskLib_IsSuccess(error)) {
    // Disks above the range were made from the first link: the end link
    // takes its CID so that they still match.
    DiskLink *end = op->endNode->link;
    DiskLinkInfo *info = nullptr;
    DiskLibError err = end->ops->getInfo(end, &info);
    if (DiskLib_IsSuccess(err)) {
      info->cid = op->firstCID;
      err = end->ops->setInfo(end, info);
      end->ops->freeInfo(info);
    }
    error = err;
  }
  if (op->completion != nullptr) op->completion(op->data, error);
  DiskLib_ProgressFree(op->tracker);
  delete op;
}

// A read of the whole disk that carries no buffers: each piece gets its
// own where it needs one.
IOVector *DiskChainZeroMarkedRead(uint64_t sectors) {
  IOVector *v = IOV_Allocate(1);
  v->read = true;
  v->startSector = 0;
  v->numSectors = sectors;
  v->numBytes = sectors * kDiskChainSectorSize;
  v->numEntries = 1;
  v->entries[0] = {kIOVZeroMarkBase, 0};
  return v;
}

DiskChainCopyOp *DiskChainNewOp(DiskChain *chain, uint64_t sectors, DiskLibCompletion done,
                                DiskLibProgressFunc progress, void *progressData,
                                DiskLibCompletion completion, void *data) {
  auto *op = DiskChainNew<DiskChainCopyOp>();
  DiskLib_ProgressInit(&op->token, done, op, sectors * kDiskChainSectorSize);
  op->handler.op = op;
  op->completion = completion;
  op->data = data;
  op->chain = chain;
  if (progress != nullptr) op->tracker = DiskLib_ProgressNew(sectors, progress, progressData);
  return op;
}

// ------------------------------------------------------------------- clone

DiskLibError DiskChainCopyData(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *piece,
                               CompletionToken *token, ExtentGrainState state,
                               const DiskChainPieceHandler *handler) {
  DiskChainCopyOp *op = DiskChainOpOf(handler);
  DiskLibError failed = DiskChainCopyFailure(op, token);
  if (DiskLib_IsFailure(failed)) return DiskChainPieceDone(piece, token, failed);
  DiskChainNode *node = DiskChain_NodeOf(link);

  if (state == EXTENT_GRAIN_UNALLOCATED && node->next != nullptr) {
    // Down the chain the piece came from (source or destination).
    return DiskChain_DoPiece(chain, link, extent, piece, token, state, handler);
  }
  if (state != EXTENT_GRAIN_ALLOCATED) {
    if (!piece->read) return DiskChain_DoPiece(chain, link, extent, piece, token, state, handler);
    // Zeros in the source. A destination with a parent is left as it is;
    // otherwise the zeros go to the destination, whose own pieces come
    // back here as writes.
    DiskChainNode *destTop = op->destination->top;
    if (!destTop->root) return DiskChainPieceSkipped(op, piece, token);
    auto *step = DiskChainNew<DiskChainCopyStep>();
    step->op = op;
    step->token = token;
    step->bytes = piece->numBytes;
    CompletionToken *writeToken = LinkInt_NewCompletion(&DiskChainCopyWriteDone, step, step->bytes);
    piece->read = false;
    DiskLink *dest = destTop->link;
    dest->ops->rwv(dest, op->destination, piece, writeToken, handler, true);
    IOV_Free(piece);
    return DISKLIB_ASYNC;
  }
  if (piece->read) {
    return DiskChainCopyChunks(op, chain, link, extent, piece, token,
                               DiskChainChunkMode::kReadThenWrite);
  }
  if (IOV_IsZeroMarked(piece)) {
    return DiskChainCopyChunks(op, chain, link, extent, piece, token,
                               DiskChainChunkMode::kZerosToExtent);
  }
  DiskLibError result = link->ops->pieceToExtent(link, chain, extent, piece, token);
  IOV_Free(piece);
  return result;
}

void DiskChainCloneDone(void *data, DiskLibError error) {
  auto *op = static_cast<DiskChainCopyOp *>(data);
  if (op->completion != nullptr) op->completion(op->data, error);
  DiskLib_ProgressFree(op->tracker);
  delete op;
}

}  // namespace

DiskLibError DiskChainCombine(DiskChain *chain, uint32_t first, uint32_t count, void *,
                              DiskLibProgressFunc progress, void *progressData,
                              DiskLibCompletion completion, void *data) {
  uint32_t numLinks = DiskChain_NumLinks(chain);
  // A range of one link would have nothing to fold and would pull the
  // parents' data into it.
  if (count < 2 || count > numLinks || first >= numLinks || count > numLinks - first) {
    return DISKLIB_INVAL;
  }
  DiskChainNode *firstNode = DiskChainNodeAt(chain, first);
  DiskChainNode *endNode = DiskChainNodeAt(chain, first + count - 1);
  DiskLink *firstLink = firstNode->link;
  if (firstLink->descriptor->createType == DISKLIB_CREATETYPE_RVFS_SPARSE) {
    // Server file-system extents can't be written here.
    return DISKLIB_NOTSUPPORTED;
  }

  // Disk-database keys flow down the range; upper links win.
  for (DiskChainNode *n = firstNode; n != endNode; n = n->next) {
    char **keys = n->link->ops->dbEnum(n->link);
    DiskLibError err = DISKLIB_SUCCESS;
    for (size_t i = 0; keys != nullptr && keys[i] != nullptr && DiskLib_IsSuccess(err); i++) {
      char *value = nullptr;
      err = n->link->ops->dbGet(n->link, keys[i], &value);
      if (DiskLib_IsSuccess(err) && value != nullptr) {
        DiskLink *below = n->next->link;
        err = below->ops->dbSet(below, keys[i], value);
      }
      free(value);
    }
    if (keys != nullptr) DDB_FreeKeys(keys);
    if (DiskLib_IsFailure(err)) return err;
  }

  DiskLinkInfo *info = nullptr;
  DiskLibError err = firstLink->ops->getInfo(firstLink, &info);
  if (DiskLib_IsFailure(err)) return err;
  uint32_t firstCID = info->cid;
  firstLink->ops->freeInfo(info);

  DiskChainCopyOp *op = DiskChainNewOp(chain, chain->capacity, &DiskChainCombineDone, progress,
                                       progressData, completion, data);
  op->handler.fn = &DiskChainCombinePiece;
  op->endNode = endNode;
  op->firstCID = firstCID;
  IOVector *all = DiskChainZeroMarkedRead(chain->capacity);
  firstLink->ops->rwv(firstLink, chain, all, &op->token, &op->handler, true);
  IOV_Free(all);
  return DISKLIB_ASYNC;
}

DiskLibError DiskChainClone(DiskChain *source, DiskChain *destination,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskLibCompletion completion, void *data) {
  if (source->top == nullptr || destination == nullptr || destination->top == nullptr) {
    return DISKLIB_INVAL;
  }
  DiskChainCopyOp *op = DiskChainNewOp(source, source->capacity, &DiskChainCloneDone, progress,
                                       progressData, completion, data);
  op->handler.fn = &DiskChainCopyData;
  op->destination = destination;
  IOVector *all = DiskChainZeroMarkedRead(source->capacity);
  DiskLink *top = source->top->link;
  top->ops->rwv(top, source, all, &op->token, &op->handler, true);
  IOV_Free(all);
  return DISKLIB_ASYNC;
}
