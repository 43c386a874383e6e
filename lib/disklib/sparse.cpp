// The "sparse" extent: an open hosted sparse file. Requests are split by
// grain state (the walk), allocated grains are read and written in place,
// and new grains are appended at the end of the file, the rest of a
// partly written grain read through the disk chain.
//
// Every step is a completion, so the code stays correct when an I/O manager
// completes later than the call that queued: pieces that need a grain table
// being read wait on the table, pieces that touch grains being appended wait
// on that allocation, and both are handled again in arrival order.
//
// What reaches the file, in order, for a new grain: the grain's data at the
// end of the file, then the grain table that points at it. A table entry
// therefore never points at space that was never written, and a write is
// reported only after its table write has completed (or, with deferred
// tables, been scheduled for the next flush).

#include "lib/disklib/sparse.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/disklib/cowdExtent.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibCheckInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/doNothing.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/sparseInt.h"
#include "lib/disklib/sparseMaint.h"
#include "lib/file/file.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"
#include "lib/string/str.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kFile[] = "lib/disklib/sparse";

// The name between the quotes of an extent line, with its terminator.
constexpr size_t kSparseNameBufferSize = 260;
// The I/O managers take requests below 4 GiB - 1 bytes.
constexpr uint64_t kSparseMaxTransfer = 0xFFFFFFFEu;
// Files of this many sectors (2 GiB) and more need a volume that takes them.
constexpr uint64_t kSparseLargeFileSectors = 0x400000;

DiskLibError Ok() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }
DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

// A transfer that moved fewer bytes than asked ended at the end of the file.
DiskLibError SparseTransferResult(AIOMgrResult result, uint64_t bytes, uint64_t wanted) {
  if (AIOMgr_IsFailure(result)) return DiskLib_MapAIOError(result);
  if (bytes < wanted) return DiskLib_MapAIOError(AIOMGR_KIND_EOF);
  return Ok();
}

// Reports a piece done with err and frees it.
void SparseFinishPiece(IOVector *piece, CompletionToken *token, DiskLibError err) {
  uint64_t bytes = piece->numBytes;
  IOV_Free(piece);
  DiskLib_Progress(token, bytes, err);
}

}  // namespace

// ---------------------------------------------------------------------------
// Header

DiskLibError SparseExtent_WriteHeader(SparseExtent *extent) {
  if (extent->legacyHeader != nullptr) return SparseLegacyExtent_WriteHeader(extent);
  AlignedBuffer buffer(kSparseHeaderSize);
  SparseHeader_Encode(*extent->header,
                      std::span<uint8_t, kSparseHeaderSize>(buffer.data(), kSparseHeaderSize));
  return SparseUtil_SyncIO(extent->handle, buffer.data(), kSparseHeaderSize, 0, true);
}

namespace {

// ---------------------------------------------------------------------------
// Pieces that wait (for a table or an allocation) and are handled again.

// Where a piece goes when it is handled again.
enum class SparseStage { kWalk, kIO };

// A piece split off a request, kept until it can go on.
struct SparsePending {
  SparseExtent *extent;
  SparseStage stage;
  IOVector *piece;
  CompletionToken *token;
  SparseWalkTarget target;  // kWalk
  DiskChain *chain;         // kIO
};

void SparseDoIO(SparseExtent *extent, DiskChain *chain, IOVector *piece, CompletionToken *token);

// Hands the piece on to its stage; the piece is used up there.
void SparseResume(SparsePending *p) {
  if (p->stage == SparseStage::kWalk) {
    SparseExtent_Walk(p->extent, p->piece, p->token, p->target);
  } else {
    SparseDoIO(p->extent, p->chain, p->piece, p->token);
  }
  IOV_Free(p->piece);
  delete p;
}

void SparseResumeWaiter(void *arg) { SparseResume(static_cast<SparsePending *>(arg)); }

void SparseFailPending(SparsePending *p, DiskLibError err) {
  SparseFinishPiece(p->piece, p->token, err);
  delete p;
}

// ---------------------------------------------------------------------------
// Loading a grain table

struct SparseLoad {
  SparsePending *pending;
  uint32_t index;
  bool forRead;
};

void SparseLoadDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  std::unique_ptr<SparseLoad> load(static_cast<SparseLoad *>(clientData));
  SparseExtent *extent = load->pending->extent;
  GrainTables *md = extent->md.get();
  GTCache &cache = md->gtCache;
  uint32_t i = load->index;
  --extent->requestsInFlight;
  DiskLibError err = SparseTransferResult(result, bytes, md->gtBytes);
  if (DiskLib_IsSuccess(err)) {
    cache.SetValid(i);
    // An all-zero table read for a read costs no memory.
    if (load->forRead) cache.Slots().Compact(i);
    SparseResume(load->pending);
  } else {
    Log_Info("DISKLIB-SPARSE: \"%s\" : failed to load GT cache entry %u.\n", extent->path.c_str(),
             i);
    // Empty again: the next request that needs the table reads it anew.
    cache.Slots().Drop(i);
    cache.ClearValid(i);
    SparseFailPending(load->pending, err);
  }
  cache.RunWaiters(i);
}

void SparseLoadGT(SparseExtent *extent, uint32_t i, SparsePending *pending) {
  GrainTables *md = extent->md.get();
  auto load = new SparseLoad{pending, i, pending->piece->read};
  uint8_t *buffer = md->gtCache.Slots().Load(i);
  md->gtCache.ClearValid(i);
  ++extent->requestsInFlight;
  IOVEntry entry{buffer, md->gtBytes};
  AIOMgr_Queue(extent->handle, &entry, 1, false, uint64_t{md->gd[i]} * kSparseSectorSize,
               md->gtBytes, 0, &SparseLoadDone, load);
}

// A piece that needs table i, which is not in memory or being read.
void SparseNeedTable(SparseExtent *extent, uint32_t i, SparsePending *pending) {
  GTCache &cache = extent->md->gtCache;
  if (cache.IsLoading(i)) {
    GTCache_AddWaiter(&cache, i, &SparseResumeWaiter, pending);
  } else {
    SparseLoadGT(extent, i, pending);
  }
}

// ---------------------------------------------------------------------------
// Runs of grains with the same state

// How far one piece from sector s (n sectors left) reaches: to the end of
// s's grain, or with coalescing over the following grains of the same table
// that continue its pattern (all 0, all 1, or contiguous in the file), up to
// the run limit. *gte is the entry of s's grain.
uint64_t SparseRun(const SparseExtent *extent, uint64_t s, uint64_t n, bool coalesce,
                   ExtentGrainState *state, uint32_t *gte) {
  const GrainTables *md = extent->md.get();
  const GTCache &cache = md->gtCache;
  uint64_t grainSize = md->grainSize;
  uint64_t grain = s / grainSize;
  uint32_t i = md->TableIndex(s);
  uint32_t j = md->EntryIndex(s);
  uint32_t e0 = cache.GetGTE(i, j);
  *gte = e0;
  *state = cache.Classify(e0);
  uint64_t k = 1;
  if (coalesce) {
    uint64_t limit = std::max<uint64_t>(1, gDiskLibOptions.sparseRunLimit);
    // One run is one transfer.
    limit = std::min<uint64_t>(limit, std::max<uint64_t>(1, kSparseMaxTransfer /
                                                                (grainSize * kSparseSectorSize)));
    while (k < limit && j + k < md->numGTEsPerGT && (grain + k) * grainSize < s + n) {
      uint32_t ek = cache.GetGTE(i, static_cast<uint32_t>(j + k));
      bool same = e0 <= kSparseGTEZeroed ? ek == e0 : uint64_t{ek} == uint64_t{e0} + k * grainSize;
      if (!same) break;
      ++k;
    }
  }
  return std::min((grain + k) * grainSize - s, n);
}

// ---------------------------------------------------------------------------
// Allocations in flight

SparseAllocation *SparseAllocBegin(SparseExtent *extent, uint64_t first, uint64_t length) {
  auto &list = extent->allocations;
  list.push_back(SparseAllocation{first, length, {}});
  return &list.back();
}

SparseAllocation *SparseAllocFind(SparseExtent *extent, uint64_t first, uint64_t end) {
  for (SparseAllocation &a : extent->allocations) {
    if (a.first < end && first < a.first + a.length) return &a;
  }
  return nullptr;
}

// Removes the allocation and hands its waiting pieces to IO again, in the
// order they arrived.
void SparseAllocEnd(SparseExtent *extent, SparseAllocation *alloc) {
  auto &list = extent->allocations;
  std::vector<SparseAllocation::Waiter> waiters = std::move(alloc->waiters);
  list.remove_if([alloc](const SparseAllocation &a) { return &a == alloc; });
  for (const SparseAllocation::Waiter &w : waiters) {
    SparseDoIO(extent, w.chain, w.piece, w.token);
    IOV_Free(w.piece);
  }
}

// ---------------------------------------------------------------------------
// Appending grains

struct SparseAllocRecord {
  SparseExtent *extent;
  SparseAllocation *alloc;
  IOVector *piece;  // the caller's data for [s, s + n)
  CompletionToken *token;
  std::vector<IOVEntry> entries;  // what the append writes
  AlignedBuffer head;             // data before the piece (parent's or zeros)
  AlignedBuffer tail;             // data after it
  uint64_t oldEndOfFile = 0;
  uint64_t readBytes = 0;  // the parent reads of a partial grain
  bool oneRead = false;    // head covers the whole range, the piece included
  IOVector headVector{};
  IOVector tailVector{};
  IOVEntry headEntry{};
  IOVEntry tailEntry{};
  CompletionToken readToken{};
};

void SparseAllocFinish(SparseAllocRecord *rec, DiskLibError err) {
  std::unique_ptr<SparseAllocRecord> owned(rec);
  SparseAllocEnd(rec->extent, rec->alloc);
  SparseFinishPiece(rec->piece, rec->token, err);
}

void SparseAllocTableDone(void *arg, DiskLibError err) {
  SparseAllocFinish(static_cast<SparseAllocRecord *>(arg), err);
}

// Sets the entries of [first, first + length) to value, value + grainSize,
// ... (or all to value when step is 0) in memory; returns their table.
uint32_t SparseFillGTEs(SparseAllocRecord *rec, uint32_t value, uint64_t step) {
  GrainTables *md = rec->extent->md.get();
  uint64_t first = rec->alloc->first;
  uint32_t i = md->TableIndex(first);
  uint32_t j = md->EntryIndex(first);
  uint64_t grains = rec->alloc->length / md->grainSize;
  for (uint64_t k = 0; k < grains; ++k) {
    uint32_t old = md->gtCache.GetGTE(i, static_cast<uint32_t>(j + k));
    RVX_ASSERT_BUG(kFile, old <= kSparseGTEZeroed, 29197);
    md->gtCache.SetGTE(i, static_cast<uint32_t>(j + k), static_cast<uint32_t>(value + k * step));
  }
  return i;
}

// The same, and writes the table.
void SparseSetGTEs(SparseAllocRecord *rec, uint32_t value, uint64_t step) {
  uint32_t i = SparseFillGTEs(rec, value, step);
  SparseGT_Update(rec->extent, i, &SparseAllocTableDone, rec);
}

// An append of sectors at oldEndOfFile failed: nothing points at the
// space; it is given back unless a later append already lies behind it.
void SparseAppendFailed(SparseExtent *extent, AIOMgrResult result, uint64_t oldEndOfFile,
                        uint64_t sectors) {
  AIOMgrResult shown = AIOMgr_IsFailure(result) ? result : AIOMGR_KIND_EOF;
  Log_Info("DISKLIB-SPARSE: \"%s\" : failed to grow disk: %s (%u).\n", extent->path.c_str(),
           AIOMgr_ErrorString(shown), shown);
  if (extent->endOfFile == oldEndOfFile + sectors) extent->endOfFile = oldEndOfFile;
}

void SparseAppendDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *rec = static_cast<SparseAllocRecord *>(clientData);
  SparseExtent *extent = rec->extent;
  --extent->requestsInFlight;
  uint64_t length = rec->alloc->length;
  DiskLibError err = SparseTransferResult(result, bytes, length * kSparseSectorSize);
  if (DiskLib_IsFailure(err)) {
    SparseAppendFailed(extent, result, rec->oldEndOfFile, length);
    SparseAllocFinish(rec, err);
    return;
  }
  // The data is in the file: now the table may point at it.
  SparseSetGTEs(rec, static_cast<uint32_t>(rec->oldEndOfFile), extent->md->grainSize);
}

// ---------------------------------------------------------------------------
// Appending the new grains of one request together
//
// A write that mixes data and zero grains reaches IO as one piece per run
// of data grains. Appended one by one, each would be its own transfer and
// its own table write; the walk instead gathers them, lays them out one
// after the other at the end of the file, writes them in one transfer, and
// then writes each table they touch once. Data still reaches the file
// before any entry points at it.

}  // namespace

struct SparseAppendBatch;

// One table a batch writes, and how its write went.
struct SparseBatchTable {
  SparseAppendBatch *batch;
  uint32_t index;
  DiskLibError err;
};

struct SparseAppendBatch {
  SparseExtent *extent = nullptr;
  std::vector<SparseAllocRecord *> records;
  std::vector<IOVEntry> entries;
  uint64_t first = 0;    // sector of the file where the first grain goes
  uint64_t sectors = 0;  // how many follow
  uint32_t tablesPending = 0;
  std::vector<SparseBatchTable> tables;  // fixed before the first is queued
};

namespace {

// Bounds of one gathered transfer; past them the batch goes out and a new
// one starts.
constexpr uint64_t kSparseBatchMaxBytes = uint64_t{64} << 20;
constexpr size_t kSparseBatchMaxEntries = 1024;

// Each record ends with its own table's result.
void SparseBatchTableFinishOne(SparseAppendBatch *batch) {
  if (--batch->tablesPending != 0) return;
  std::unique_ptr<SparseAppendBatch> owned(batch);
  GrainTables *md = batch->extent->md.get();
  for (SparseAllocRecord *rec : batch->records) {
    uint32_t i = md->TableIndex(rec->alloc->first);
    DiskLibError err = Ok();
    for (const SparseBatchTable &t : batch->tables) {
      if (t.index == i) err = t.err;
    }
    SparseAllocFinish(rec, err);
  }
}

void SparseBatchTableDone(void *arg, DiskLibError err) {
  auto *table = static_cast<SparseBatchTable *>(arg);
  table->err = err;
  SparseBatchTableFinishOne(table->batch);
}

void SparseBatchAppendDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *batch = static_cast<SparseAppendBatch *>(clientData);
  SparseExtent *extent = batch->extent;
  GrainTables *md = extent->md.get();
  --extent->requestsInFlight;
  DiskLibError err = SparseTransferResult(result, bytes, batch->sectors * kSparseSectorSize);
  if (DiskLib_IsFailure(err)) {
    SparseAppendFailed(extent, result, batch->first, batch->sectors);
    std::unique_ptr<SparseAppendBatch> owned(batch);
    for (SparseAllocRecord *rec : batch->records) SparseAllocFinish(rec, err);
    return;
  }
  // The data is in the file: now the tables may point at it, each written
  // once.
  for (SparseAllocRecord *rec : batch->records) {
    uint32_t i = SparseFillGTEs(rec, static_cast<uint32_t>(rec->oldEndOfFile), md->grainSize);
    bool known = false;
    for (const SparseBatchTable &t : batch->tables) known = known || t.index == i;
    if (!known) batch->tables.push_back(SparseBatchTable{batch, i, Ok()});
  }
  // Held while queueing, so tables that complete inline can't end the
  // batch before the last one is queued.
  batch->tablesPending = static_cast<uint32_t>(batch->tables.size()) + 1;
  for (SparseBatchTable &t : batch->tables) {
    SparseGT_Update(extent, t.index, &SparseBatchTableDone, &t);
  }
  SparseBatchTableFinishOne(batch);
}

// Sends the gathered grains to the file and leaves the extent without a
// batch (a completion that arrives inline appends on its own).
void SparseBatchFlush(SparseExtent *extent) {
  SparseAppendBatch *batch = extent->appendBatch;
  if (batch == nullptr) return;
  extent->appendBatch = nullptr;
  if (batch->records.empty()) {
    delete batch;
    return;
  }
  ++extent->requestsInFlight;
  AIOMgr_Queue(extent->handle, batch->entries.data(), static_cast<uint32_t>(batch->entries.size()),
               true, batch->first * kSparseSectorSize, batch->sectors * kSparseSectorSize, 0,
               &SparseBatchAppendDone, batch);
}

// Adds rec's grains (its entries, laid out at the file's current end) to the
// extent's batch. False when the extent gathers nothing now.
bool SparseBatchAdd(SparseExtent *extent, SparseAllocRecord *rec, uint64_t eof, uint64_t m) {
  SparseAppendBatch *batch = extent->appendBatch;
  if (batch == nullptr || extent->dataKey != nullptr) return false;
  // A new grain table appended in between breaks the run: the grains
  // after it go in a transfer of their own.
  if (!batch->records.empty() &&
      (eof != batch->first + batch->sectors ||
       (batch->sectors + m) * kSparseSectorSize > kSparseBatchMaxBytes ||
       batch->entries.size() + rec->entries.size() > kSparseBatchMaxEntries)) {
    SparseBatchFlush(extent);
    extent->appendBatch = batch = new SparseAppendBatch{};
    batch->extent = extent;
  }
  if (batch->records.empty()) batch->first = eof;
  batch->records.push_back(rec);
  batch->entries.insert(batch->entries.end(), rec->entries.begin(), rec->entries.end());
  batch->sectors += m;
  return true;
}

bool SparseAllZero(const AlignedBuffer &buffer) {
  const uint8_t *p = buffer.data();
  size_t n = buffer.size();
  return n == 0 || p == nullptr || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Allocates the grains of rec->alloc with head, the piece's data and tail
// (the rest of the range is zeros).
void SparseAllocate(SparseAllocRecord *rec) {
  SparseExtent *extent = rec->extent;
  GrainTables *md = extent->md.get();
  uint64_t a = rec->alloc->first;
  uint64_t m = rec->alloc->length;
  IOVector *piece = rec->piece;

  // Zeros over a child's unallocated grains: mark them zeroed, append
  // nothing.
  if (extent->ZeroedGTEs() && piece->numEntries > 0 && SparseAllZero(rec->head) &&
      SparseAllZero(rec->tail)) {
    const void *zero = DiskLibInt_ZeroBuffer();
    bool allZeroBuffer = true;
    for (uint32_t k = 0; k < piece->numEntries && allZeroBuffer; ++k) {
      allZeroBuffer = piece->entries[k].base == zero;
    }
    if (allZeroBuffer) {
      SparseSetGTEs(rec, kSparseGTEZeroed, 0);
      return;
    }
  }

  uint64_t eof = extent->endOfFile;
  if (extent->header != nullptr && eof % md->grainSize != 0) {
    // Grains start on a grain boundary; a file that doesn't end on one
    // can't take a new grain.
    uint64_t length = 0;
    AIOMgr_GetSize(extent->handle, &length);
    Log_Info("DISKLIB-SPARSE: Last sector has become invalid: %" PRId64 " vs. %" PRId64 "\n",
             static_cast<int64_t>(eof), static_cast<int64_t>(length));
    SparseAllocFinish(rec, Err(DISKLIB_INVALIDDISK));
    return;
  }
  if (eof + m > UINT32_MAX) {
    // Table entries are 32 bits wide: the file can't grow further.
    Log_Info("DISKLIB-SPARSE: \"%s\" : file too large for another grain.\n",
             extent->path.c_str());
    SparseAllocFinish(rec, Err(DISKLIB_NOSPACE));
    return;
  }

  uint64_t total = m * kSparseSectorSize;
  uint64_t have = 0;
  auto add = [&](void *base, uint64_t length) {
    if (length == 0) return;
    rec->entries.push_back(IOVEntry{base, static_cast<uint32_t>(length)});
    have += length;
  };
  add(rec->head.data(), rec->head.size());
  for (uint32_t k = 0; k < piece->numEntries; ++k) add(piece->entries[k].base, piece->entries[k].length);
  add(rec->tail.data(), rec->tail.size());
  void *zero = const_cast<void *>(DiskLibInt_ZeroBuffer());
  while (have < total) add(zero, std::min<uint64_t>(total - have, kDiskLibZeroBufferSize));

  rec->oldEndOfFile = eof;
  extent->endOfFile = eof + m;
  if (SparseBatchAdd(extent, rec, eof, m)) return;
  ++extent->requestsInFlight;
  Encryption_QueueIO(extent->dataKey, extent->handle, rec->entries.data(),
                     static_cast<uint32_t>(rec->entries.size()), true, eof * kSparseSectorSize,
                     total, &SparseAppendDone, rec, extent->start + a);
}

// The parent's data around a partial write has arrived.
void SparseRMWReadDone(void *data, DiskLibError err) {
  auto *rec = static_cast<SparseAllocRecord *>(data);
  if (DiskLib_IsFailure(err)) {
    SparseAllocFinish(rec, err);
    return;
  }
  if (rec->oneRead) {
    // One read covered the whole range: the caller's data goes into it.
    uint64_t offset = (rec->piece->startSector - rec->alloc->first) * kSparseSectorSize;
    IOV_ReadIovToBuf(rec->piece->entries, rec->piece->numEntries, rec->head.data() + offset,
                     rec->piece->numBytes);
    // The buffer now holds everything; the piece keeps only its bytes count.
    rec->piece->numEntries = 0;
  }
  SparseAllocate(rec);
}

// Reads [first, end) of the disk, through the chain, into buffer.
void SparseReadThroughChain(SparseAllocRecord *rec, DiskChain *chain, uint64_t first,
                            uint64_t end, AlignedBuffer *buffer, IOVector *vector,
                            IOVEntry *entry) {
  if (end <= first) return;
  *buffer = AlignedBuffer((end - first) * kSparseSectorSize);
  IOV_InitSingle(vector, entry, rec->extent->start + first, end - first, kSparseSectorSize,
                 buffer->data(), true);
  chain->ops->rwv(chain, vector, &rec->readToken);
}

// A write into unallocated grains that doesn't cover them exactly: the
// rest of the range comes from the parent (or reads as zeros) first.
void SparseWriteUnallocated(SparseExtent *extent, SparseAllocRecord *rec, DiskChain *chain) {
  GrainTables *md = extent->md.get();
  if (extent->diskCapacity == 0) extent->diskCapacity = chain->capacity;
  uint64_t s = rec->piece->startSector;
  uint64_t n = rec->piece->numSectors;
  uint64_t grainStart = rec->alloc->first;
  uint64_t grainEnd = grainStart + rec->alloc->length;
  // Past the disk's end, or past this extent, nothing is ever read back.
  uint64_t readEnd = std::min(grainEnd, extent->numSectors);
  if (extent->diskCapacity > extent->start) {
    readEnd = std::min(readEnd, extent->diskCapacity - extent->start);
  }
  readEnd = std::max(readEnd, s + n);
  bool partial = (readEnd - grainStart) % md->grainSize != 0;
  if (s == grainStart && s + n == grainEnd && !partial) {
    SparseAllocate(rec);
    return;
  }
  bool twoReads = !partial && (n >= gDiskLibOptions.sparseWalkThreshold || s == grainStart ||
                               s + n == grainEnd);
  rec->oneRead = !twoReads;
  uint64_t headEnd = twoReads ? s : readEnd;
  uint64_t tailStart = twoReads ? s + n : readEnd;
  rec->readBytes = ((headEnd - grainStart) + (readEnd - tailStart)) * kSparseSectorSize;
  DiskLib_ProgressInit(&rec->readToken, &SparseRMWReadDone, rec, rec->readBytes);
  SparseReadThroughChain(rec, chain, grainStart, headEnd, &rec->head, &rec->headVector,
                         &rec->headEntry);
  SparseReadThroughChain(rec, chain, tailStart, readEnd, &rec->tail, &rec->tailVector,
                         &rec->tailEntry);
}

// ---------------------------------------------------------------------------
// Reads and writes of allocated grains

struct SparseInPlace {
  SparseExtent *extent;
  IOVector *piece;
  CompletionToken *token;
  uint32_t table;
  DiskLibError err;
};

void SparseInPlaceFinish(void *arg, DiskLibError err) {
  std::unique_ptr<SparseInPlace> rec(static_cast<SparseInPlace *>(arg));
  if (DiskLib_IsFailure(rec->err)) err = rec->err;
  SparseFinishPiece(rec->piece, rec->token, err);
}

// A table whose write-through failed is still dirty: a write into its
// grains is acknowledged only when the table has reached the file too.
bool SparseTableOwed(const SparseExtent *extent, uint32_t i) {
  const GrainTables *md = extent->md.get();
  return (md->primary.IsDirty(i) && md->primary.policy == GT_POLICY_WRITE_THROUGH) ||
         (extent->KeepsRedundant() && md->redundant.IsDirty(i) &&
          md->redundant.policy == GT_POLICY_WRITE_THROUGH);
}

void SparseInPlaceDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *rec = static_cast<SparseInPlace *>(clientData);
  SparseExtent *extent = rec->extent;
  --extent->requestsInFlight;
  rec->err = SparseTransferResult(result, bytes, rec->piece->numBytes);
  if (DiskLib_IsSuccess(rec->err) && !rec->piece->read && SparseTableOwed(extent, rec->table)) {
    SparseGT_Update(extent, rec->table, &SparseInPlaceFinish, rec);
    return;
  }
  SparseInPlaceFinish(rec, Ok());
}

void SparseIOInPlace(SparseExtent *extent, IOVector *piece, CompletionToken *token, uint32_t gte) {
  GrainTables *md = extent->md.get();
  uint64_t s = piece->startSector;
  uint64_t grainStart = s - s % md->grainSize;
  uint64_t grains = SparseRoundUp(s + piece->numSectors - grainStart, md->grainSize);
  // Grains live behind the metadata and inside the file; an entry that
  // points elsewhere would read or overwrite metadata or another grain.
  uint64_t firstData = SparseExtent_FirstGrainSector(extent);
  if (gte < firstData || uint64_t{gte} + grains > extent->endOfFile) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : grain table entry %u for sector %" PRIu64
             " points outside the grain area.\n",
             extent->path.c_str(), gte, s);
    SparseFinishPiece(piece, token, Err(DISKLIB_INVALIDDISK));
    return;
  }
  auto *rec = new SparseInPlace{extent, piece, token, md->TableIndex(s), Ok()};
  ++extent->requestsInFlight;
  Encryption_QueueIO(extent->dataKey, extent->handle, piece->entries, piece->numEntries,
                     !piece->read, (uint64_t{gte} + s % md->grainSize) * kSparseSectorSize,
                     piece->numBytes, &SparseInPlaceDone, rec, extent->start + s);
}

// ---------------------------------------------------------------------------
// Creating a missing grain table

struct SparseNewTable {
  SparsePending *pending;
  uint32_t index;
  uint64_t oldEndOfFile;
  uint64_t sectors;
  std::vector<IOVEntry> entries;
};

void SparseNewTableDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  std::unique_ptr<SparseNewTable> rec(static_cast<SparseNewTable *>(clientData));
  SparseExtent *extent = rec->pending->extent;
  GrainTables *md = extent->md.get();
  uint32_t i = rec->index;
  --extent->requestsInFlight;
  DiskLibError err = SparseTransferResult(result, bytes, rec->sectors * kSparseSectorSize);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : failed to create GT #%u.\n", extent->path.c_str(), i);
  } else {
    err = SparseGD_Write(extent);
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-SPARSE: \"%s\" : failed to write GD to disk. %" PRId64
               " byte(s) processed. %s (%u).\n",
               extent->path.c_str(), static_cast<int64_t>(0), DiskLib_Err2Text(err), err);
    }
  }
  if (DiskLib_IsFailure(err)) {
    // The directory on disk doesn't name the table: forget it.
    md->gd[i] = 0;
    md->gtCache.Slots().Drop(i);
    md->gtCache.ClearValid(i);
    if (extent->endOfFile == rec->oldEndOfFile + rec->sectors) {
      extent->endOfFile = rec->oldEndOfFile;
    }
    SparseFailPending(rec->pending, err);
  } else {
    md->gtCache.SetValid(i);
    SparseResume(rec->pending);
  }
  md->gtCache.RunWaiters(i);
}

void SparseCreateGT(SparseExtent *extent, uint32_t i, SparsePending *pending) {
  GrainTables *md = extent->md.get();
  if (md->gtCache.IsLoading(i)) {
    GTCache_AddWaiter(&md->gtCache, i, &SparseResumeWaiter, pending);
    return;
  }
  bool hosted = extent->header != nullptr;
  if (hosted && extent->KeepsRedundant()) {
    // A redundant copy would lie at the same distance from the new table
    // as the redundant directory from the directory, that is over data
    // that is already in the file.
    Log_Info("DISKLIB-SPARSE: \"%s\" : cannot create GT #%u while redundant grain tables "
             "are kept.\n",
             extent->path.c_str(), i);
    SparseFailPending(pending, Err(DISKLIB_INVALIDDISK));
    return;
  }
  uint64_t eof = extent->endOfFile;
  // A hosted file's grains start on grain boundaries: its new table takes
  // a whole grain.
  uint64_t sectors = hosted ? md->grainSize : md->gtSectors;
  if ((hosted && eof % md->grainSize != 0) || eof + sectors > UINT32_MAX) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : failed to create GT #%u.\n", extent->path.c_str(), i);
    SparseFailPending(pending, Err(DISKLIB_INVALIDDISK));
    return;
  }
  // Loading until the table and the directory are written: pieces for it
  // wait rather than allocate into a table that isn't there yet.
  md->gtCache.Slots().Load(i);
  md->gtCache.ClearValid(i);
  md->gd[i] = static_cast<uint32_t>(eof);
  extent->endOfFile = eof + sectors;
  auto *rec = new SparseNewTable{pending, i, eof, sectors, {}};
  uint64_t total = sectors * kSparseSectorSize;
  void *zero = const_cast<void *>(DiskLibInt_ZeroBuffer());
  for (uint64_t have = 0; have < total;) {
    uint64_t n = std::min<uint64_t>(total - have, kDiskLibZeroBufferSize);
    rec->entries.push_back(IOVEntry{zero, static_cast<uint32_t>(n)});
    have += n;
  }
  ++extent->requestsInFlight;
  // Grain tables are never encrypted.
  AIOMgr_Queue(extent->handle, rec->entries.data(), static_cast<uint32_t>(rec->entries.size()),
               true, eof * kSparseSectorSize, total, 0, &SparseNewTableDone, rec);
}

// ---------------------------------------------------------------------------
// IO: pieces that the walk handed out come back here for the transfer.

void SparseDoIO(SparseExtent *extent, DiskChain *chain, IOVector *piece, CompletionToken *token) {
  GrainTables *md = extent->md.get();
  bool coalesce = gDiskLibOptions.sparseCoalesceIO != 0;
  // The piece may belong to a record that the completion of its last
  // sectors frees: once those are handed on, it is not looked at again.
  uint64_t left = piece->numSectors;
  auto take = [&](uint64_t sectors) {
    left -= sectors;
    return IOV_Split(piece, sectors, kSparseSectorSize);
  };
  while (left > 0) {
    uint64_t s = piece->startSector;
    uint64_t n = piece->numSectors;
    uint32_t i = md->TableIndex(s);
    uint64_t toTableEnd = std::min(uint64_t{i + 1} * md->GTCoverage() - s, n);
    auto pendingIO = [&](uint64_t sectors) {
      IOVector *sub = take(sectors);
      return new SparsePending{extent, SparseStage::kIO, sub, token, {}, chain};
    };
    if (md->gd[i] == 0) {
      SparseCreateGT(extent, i, pendingIO(toTableEnd));
      continue;
    }
    ExtentGrainState state = EXTENT_GRAIN_UNALLOCATED;
    GTCacheLookupResult found = GTCache_Lookup(extent, s, &state);
    if (found != GTCACHE_PRESENT) {
      SparseNeedTable(extent, i, pendingIO(toTableEnd));
      continue;
    }
    uint32_t gte = 0;
    uint64_t run = SparseRun(extent, s, n, coalesce, &state, &gte);
    uint64_t grainStart = s - s % md->grainSize;
    uint64_t grainEnd = SparseRoundUp(s + run, md->grainSize);
    SparseAllocation *busy = SparseAllocFind(extent, grainStart, grainEnd);
    if (busy != nullptr) {
      if (coalesce) {
        coalesce = false;  // a shorter run may get past the allocation
        continue;
      }
      busy->waiters.push_back({take(run), token, chain});
      continue;
    }
    IOVector *sub = take(run);
    if (state == EXTENT_GRAIN_ALLOCATED) {
      SparseIOInPlace(extent, sub, token, gte);
      continue;
    }
    if (sub->read) {
      // Reads of grains this file doesn't hold are served by the chain and
      // never come here; zeroed grains read as zeros.
      RVX_ASSERT_BUG(kFile, state == EXTENT_GRAIN_ZEROED, 29197);
      for (uint32_t k = 0; k < sub->numEntries; ++k) {
        if (sub->entries[k].base != kIOVZeroMarkBase) {
          std::memset(sub->entries[k].base, 0, sub->entries[k].length);
        }
      }
      SparseFinishPiece(sub, token, Ok());
      continue;
    }
    auto *rec = new SparseAllocRecord();
    rec->extent = extent;
    rec->piece = sub;
    rec->token = token;
    rec->alloc = SparseAllocBegin(extent, grainStart, grainEnd - grainStart);
    if (state == EXTENT_GRAIN_ZEROED || chain == kSparseMaintenanceChain) {
      // Zeros around the data, to the grain boundaries.
      rec->head = AlignedBuffer((s - grainStart) * kSparseSectorSize);
      rec->tail = AlignedBuffer((grainEnd - s - run) * kSparseSectorSize);
      SparseAllocate(rec);
    } else {
      SparseWriteUnallocated(extent, rec, chain);
    }
  }
}

// ---------------------------------------------------------------------------
// Open and Close

// The name between the first double quote and the last one after it.
bool SparseParseName(const char *text, char (&name)[kSparseNameBufferSize]) {
  const char *open = text != nullptr ? strchr(text, '"') : nullptr;
  const char *close = open != nullptr ? strrchr(open + 1, '"') : nullptr;
  if (close == nullptr) return false;
  size_t length = static_cast<size_t>(close - open - 1);
  if (length >= kSparseNameBufferSize) return false;  // doesn't fit: refused, never cut
  std::memcpy(name, open + 1, length);
  name[length] = '\0';
  return true;
}

}  // namespace

void SparseExtent_Release(SparseExtent *extent) {
  if (extent->handle != nullptr) AIOMgr_Close(extent->handle);
  extent->handle = nullptr;
  extent->md.reset();
  extent->header.reset();
  SparseLegacyExtent_Release(extent);
  Encryption_KeyRelease(extent->dataKey);
  extent->dataKey = nullptr;
  ExtentInt_Delete<SparseExtent>(extent);
}

namespace {

// Opens the extent's file named in its descriptor line. Sets *reason and
// *action for the failure line.
DiskLibError SparseOpenFile(DiskLibOpenFlags flags, const char *text, const char *folder,
                            char **path, AIOMgrHandle **handle, const char **manager,
                            const char **reason, const char **action) {
  char name[kSparseNameBufferSize];
  if (!SparseParseName(text, name)) {
    *action = "parse";
    *reason = "Failed to parse backing file name.";
    return Err(DISKLIB_INVAL);
  }
  DiskLibError err = ExtentInt_ResolveFileName(name, folder, flags, path);
  if (DiskLib_IsFailure(err)) {
    *action = "parse";
    *reason = "Extent file lies outside the descriptor's folder.";
    return err;
  }
  AIOMgrResult r = ExtentInt_OpenFile(*path, flags, "DISKLIB-SPARSE", handle, manager);
  if (AIOMgr_IsFailure(r)) {
    *handle = nullptr;
    *reason = "AIOMgr_Open failed";
    return DiskLib_MapAIOError(r);
  }
  return Ok();
}

// Reads the header (or, for a file of the older layout, its headers) and
// the file's length.
DiskLibError SparseLoadHeader(SparseExtent *extent, const char **reason) {
  auto header = std::make_unique<SparseExtentHeader>();
  DiskLibError err = SparseReadHeader(extent->handle, 0, header.get());
  if (DiskLib_IsFailure(err)) {
    // Too short for a header, or another magic: not a hosted sparse file.
    bool absent = DiskLib_ErrCode(err) == DISKLIB_INVAL ||
                  err == DiskLib_MapAIOError(AIOMGR_KIND_EOF);
    *reason = "Failed to load header.";
    // The older layout, checked against the file as it is read.
    if (absent) err = SparseLegacyExtent_Open(extent, reason);
  } else if (header->version > kSparseVersionMax) {
    err = Err(DISKLIB_UNSUPPORTEDDISKVERSION);
    *reason = "Unsupported file header version.";
  } else {
    extent->header = std::move(header);
  }
  if (DiskLib_IsFailure(err)) return err;

  uint64_t length = 0;
  AIOMgrResult r = AIOMgr_GetSize(extent->handle, &length);
  if (AIOMgr_IsFailure(r)) {
    *reason = "Failed to determine file size.";
    return DiskLib_MapAIOError(r);
  }
  extent->endOfFile = length / kSparseSectorSize;
  return Ok();
}

// Checks the header against the file and the descriptor line. Nothing
// below trusts the header before this.
DiskLibError SparseValidateShape(SparseExtent *extent, uint64_t numSectors, const char **reason) {
  const SparseExtentHeader &h = *extent->header;
  bool touchesRedundant = extent->Writable() && ((h.flags & SPARSEFLAG_USE_REDUNDANT) != 0 ||
                                                 gDiskLibOptions.redundantGTs != 0);
  DiskLibError err = SparseHeader_Validate(h, extent->endOfFile, touchesRedundant, reason);
  if (DiskLib_IsFailure(err)) return err;
  if (numSectors > h.capacity) {
    *reason = "Size of extent in descriptor file larger than capacity.";
    return Err(DISKLIB_INVALIDDISK);
  }
  if (extent->Writable() && extent->endOfFile % h.grainSize != 0) {
    // A grain append cut short (a crash, a full disk) leaves part of a
    // grain at the end that no table names, as tables are written only
    // after their grain. New grains go behind it, on a grain boundary;
    // otherwise the disk could never take a new grain again.
    uint64_t rounded = SparseRoundUp(extent->endOfFile, h.grainSize);
    Log_Info("DISKLIB-SPARSE: \"%s\" : file ends inside a grain (%" PRIu64
             " sectors); new grains start at sector %" PRIu64 ".\n",
             extent->path.c_str(), extent->endOfFile, rounded);
    extent->endOfFile = rounded;
  }
  return Ok();
}

// Before use: the consistency check where it is due, the unclean mark of a
// writable open, and the grain metadata cache.
DiskLibError SparsePrepareForUse(SparseExtent *extent, const char **reason) {
  DiskLibError err = Ok();
  // A legacy file has no unclean mark: it is always checked.
  bool check = extent->Writable() || gDiskLibOptions.checkReadOnlyOpens ||
               extent->header == nullptr || extent->header->uncleanShutdown != 0;
  if (check) {
    ExtentCheckResult *result = nullptr;
    err = kSparseExtentOps.check(extent, nullptr, &result);
    if (DiskLib_IsFailure(err)) {
      *reason = "Failed trying to check disk for errors.";
      return err;
    }
    SparseLegacyExtent_AfterCheck(extent, result != nullptr);
    if (result != nullptr) {
      kSparseExtentOps.freeCheckResult(result);
      *reason = "Disk needs repair.";
      return Err(DISKLIB_NEEDSREPAIR);
    }
  }
  if (extent->Writable() && extent->header != nullptr) {
    extent->header->uncleanShutdown = 1;
    DiskLibError herr = SparseExtent_WriteHeader(extent);
    if (DiskLib_IsFailure(herr)) {
      Log_Info("DISKLIB-SPARSE: Failed to mark disk as unclean : %s (%u).\n",
               DiskLib_Err2Text(herr), herr);
    }
  }
  err = SparseGrainMD_Init(extent);
  if (DiskLib_IsFailure(err)) *reason = "Failed to init meta data cache.";
  return err;
}

DiskLibError SparseExtentOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                              const char *folder, uint64_t firstSector, uint64_t numSectors,
                              EncryptionKey *dataKey, Extent **out) {
  const char *reason = "";
  const char *action = "open";
  char *path = nullptr;
  AIOMgrHandle *handle = nullptr;
  const char *manager = nullptr;
  SparseExtent *extent = nullptr;

  DiskLibError err =
      SparseOpenFile(flags, text, folder, &path, &handle, &manager, &reason, &action);
  if (DiskLib_IsSuccess(err)) {
    extent = ExtentInt_New<SparseExtent>(&kSparseExtentOps);
    extent->path = path;
    extent->baseDir = folder != nullptr ? folder : "";
    extent->handle = handle;
    extent->openFlags = flags;
    extent->unbuffered = strcasecmp(manager, gDiskLibOptions.unbufferedIOManager) == 0;
    Encryption_KeyAddRef(dataKey);
    extent->dataKey = dataKey;
    extent->start = firstSector;
    extent->numSectors = numSectors;
    err = SparseLoadHeader(extent, &reason);
  }
  if (DiskLib_IsSuccess(err) && extent->header != nullptr) {
    err = SparseValidateShape(extent, numSectors, &reason);
  }
  if (DiskLib_IsSuccess(err) && !extent->MetadataOnly()) {
    err = SparsePrepareForUse(extent, &reason);
  }

  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : failed to %s (%u): %s\n",
             path != nullptr ? path : (text != nullptr ? text : ""), action, err, reason);
    if (extent != nullptr) {
      SparseExtent_Release(extent);
    } else if (handle != nullptr) {
      AIOMgr_Close(handle);
    }
    free(path);
    return err;
  }
  free(path);
  *out = extent;
  return Ok();
}

DiskLibError SparseExtentClose(Extent *e) {
  SparseExtent *extent = SparseExtentFrom(e);
  SparseExtent_Drain(extent);
  DiskLibError err = Ok();
  if (extent->Writable()) {
    bool metadataOnly = extent->MetadataOnly();
    // The tables first: the file is marked clean only once they are safe.
    if (!metadataOnly) {
      err = SparseGT_Flush(extent, true);
      if (DiskLib_IsSuccess(err)) {
        AIOMgrResult r = AIOMgr_Sync(extent->handle);
        if (AIOMgr_IsFailure(r)) err = DiskLib_MapAIOError(r);
      }
    }
    if (extent->header != nullptr && !metadataOnly && DiskLib_IsSuccess(err)) {
      extent->header->uncleanShutdown = 0;
    }
    DiskLibError herr = SparseExtent_WriteHeader(extent);
    if (DiskLib_IsSuccess(herr)) {
      AIOMgrResult r = AIOMgr_Sync(extent->handle);
      if (AIOMgr_IsFailure(r)) herr = DiskLib_MapAIOError(r);
    }
    if (DiskLib_IsFailure(herr)) {
      Log_Warning("DISKLIB-SPARSE: Failed to write out header: %s (%u).\n",
                  DiskLib_Err2Text(herr), herr);
      if (DiskLib_IsSuccess(err)) err = herr;
    }
  }
  SparseExtent_Release(extent);
  return err;
}

// ---------------------------------------------------------------------------
// The other slots

DiskLibError SparseExtentRWv(Extent *e, DiskLink *link, DiskChain *chain, IOVector *piece,
                             CompletionToken *token, const DiskChainPieceHandler *handler) {
  SparseWalkTarget target{};
  target.link = link;
  target.chain = chain;
  target.handler = handler;
  SparseExtent_Walk(SparseExtentFrom(e), piece, token, target);
  return DISKLIB_ASYNC;
}

// A piece of a request that this extent can't serve at all.
bool SparseRefusePiece(SparseExtent *extent, IOVector *piece, CompletionToken *token) {
  DiskLibError err = Ok();
  if (extent->md == nullptr) {
    err = Err(DISKLIB_NOIO);
  } else if (!piece->read && !extent->Writable()) {
    // Nothing below may write into a file opened for reading (its
    // redundant tables, for one, were never checked against the file).
    err = Err(DISKLIB_RDONLY);
  } else if (piece->startSector > SparseExtent_Capacity(extent) ||
             piece->numSectors > SparseExtent_Capacity(extent) - piece->startSector) {
    err = Err(DISKLIB_OUTOFRANGE);
  } else {
    return false;
  }
  uint64_t bytes = piece->numBytes;
  IOVector *all = IOV_Split(piece, piece->numSectors, kSparseSectorSize);
  IOV_Free(all);
  DiskLib_Progress(token, bytes, err);
  return true;
}

DiskLibError SparseExtentIO(Extent *e, DiskChain *chain, IOVector *piece, CompletionToken *token) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (!SparseRefusePiece(extent, piece, token)) SparseDoIO(extent, chain, piece, token);
  return DISKLIB_ASYNC;
}

DiskLibError SparseExtentValidateCreateParams(const ExtentCreateParams *params) {
  const ExtentSparseCreateParams &sp = params->sparse;
  if (params->length >= kSparseCapacityLimit) return Err(DISKLIB_INVAL);
  if (sp.grainSize < kSparseMinGrainSize || sp.grainSize > kSparseMaxGrainSize ||
      !SparseIsPowerOfTwo(sp.grainSize)) {
    return Err(DISKLIB_INVAL);
  }
  if (sp.format != 1 && sp.format != 2) return Err(DISKLIB_INVAL);
  if ((sp.format == 2) != (sp.legacy != nullptr)) return Err(DISKLIB_INVAL);
  if (sp.format == 1 && sp.noTablesInAdvance) return Err(DISKLIB_INVAL);
  if (sp.format == 2 && sp.descriptorSize != 0) return Err(DISKLIB_INVAL);
  // The name goes into a descriptor line between quotes.
  if (!ExtentInt_IsDescribableName(params->fileName)) return Err(DISKLIB_INVAL);
  if (sp.format == 2) return SparseLegacy_ValidateCreateParams(params);
  return Ok();
}

void SparseExtentCheckSize(const ExtentCreateParams *params, DiskLibFsTally *tally, bool *fits) {
  SparseNewLayout layout;
  uint64_t metadata = 0;
  if (params->sparse.format == 2) {
    metadata = SparseLegacy_MetadataSectors(*params);
  } else if (SparseLayout_ForCreate(params->length, params->sparse.grainSize,
                             gDiskLibOptions.newGTEsPerGT, params->sparse.descriptorSize,
                             &layout)) {
    metadata = layout.overHead;
  }
  if (tally != nullptr && tally->add != nullptr) tally->add(tally, params->fileName, metadata);
  *fits = params->length + metadata < kSparseLargeFileSectors || File_IsNTFS(params->fileName);
}

DiskLibError SparseExtentCreate(const ExtentCreateParams *params, EncryptionKey *, uint64_t,
                                DiskLibProgress *) {
  DiskLibError err = SparseExtentValidateCreateParams(params);
  if (DiskLib_IsFailure(err)) return err;
  if (params->sparse.format == 2) return SparseLegacy_CreateFile(params);
  return SparseFormat_CreateFile(params->fileName, params->length, params->sparse.grainSize,
                                 gDiskLibOptions.newGTEsPerGT, params->sparse.descriptorSize,
                                 gDiskLibOptions.redundantGTs != 0);
}

void SparseExtentDescribeWithType(const ExtentCreateParams *params, const char *folder,
                                  char **out) {
  if (!ExtentInt_IsDescribableName(params->fileName)) {
    *out = nullptr;
    return;
  }
  char *name = ExtentInt_NameForDescriptor(params->fileName, folder);
  *out = Str_Asprintf(nullptr, "SPARSE \"%s\"\n", name);
  if (*out == nullptr) RVX_PANIC_MEM(kFile);
  free(name);
}

char *SparseExtentDescribeFile(Extent *e) {
  SparseExtent *extent = SparseExtentFrom(e);
  char *name = ExtentInt_NameForDescriptor(extent->path.c_str(), extent->baseDir.c_str());
  char *text = Str_Asprintf(nullptr, "\"%s\"", name);
  if (text == nullptr) RVX_PANIC_MEM(kFile);
  free(name);
  return text;
}

uint64_t SparseExtentMetadataSectors(const ExtentCreateParams *params) {
  return params->sparse.format == 2 ? 5 : 1;
}

DiskLibError SparseExtentGetInfo(Extent *e, ExtentInfo **out) {
  SparseExtent *extent = SparseExtentFrom(e);
  uint64_t length = 0;
  AIOMgrResult r = AIOMgr_GetSize(extent->handle, &length);
  if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
  ExtentInfo *info = ExtentInt_NewInfo();
  info->fileName = Util_SafeStrdup(extent->path.c_str());
  info->capacity = SparseExtent_Capacity(extent);
  info->backingSize = length;
  info->type = EXTENT_TYPE_SPARSE;
  if (extent->md != nullptr) info->grainSize = static_cast<uint32_t>(extent->md->grainSize);
  *out = info;
  return Ok();
}

DiskLibError SparseExtentSetFileName(Extent *e, const ExtentInfo *info) {
  SparseExtent *extent = SparseExtentFrom(e);
  const char *name = info->fileName;
  if (name != nullptr && !ExtentInt_IsDescribableName(name)) return Err(DISKLIB_INVAL);
  extent->path = name != nullptr ? name : "";
  return Ok();
}

bool SparseExtentAllocatedSectors(uint32_t, Extent *e, uint64_t *out) {
  SparseExtent *extent = SparseExtentFrom(e);
  uint64_t length = 0;
  if (AIOMgr_IsFailure(AIOMgr_GetSize(extent->handle, &length))) return false;
  uint64_t sectors = length / kSparseSectorSize;
  uint64_t metadata = SparseExtent_FirstGrainSector(extent);
  *out = sectors > metadata ? sectors - metadata : 0;
  return true;
}

bool SparseExtentPoll(Extent *e) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (extent->md == nullptr) return AIOMgr_Poll(extent->handle, 0, 0);
  return SparseGT_Poll(extent);
}

DiskLibError SparseExtentSetIoMode(Extent *e, uint32_t mode) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (extent->md == nullptr) return Ok();
  return SparseGT_SetIoMode(extent, mode);
}

void SparseExtentIoModeDone(Extent *e) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (extent->md != nullptr) SparseGT_IoModeDone(extent);
}

constexpr ExtentOps SparseExtentOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "sparse";
  ops.open = &SparseExtentOpen;
  ops.close = &SparseExtentClose;
  ops.rwv = &SparseExtentRWv;
  ops.io = &SparseExtentIO;
  ops.validateCreateParams = &SparseExtentValidateCreateParams;
  ops.checkSize = &SparseExtentCheckSize;
  ops.create = &SparseExtentCreate;
  ops.describeWithType = &SparseExtentDescribeWithType;
  ops.describeFile = &SparseExtentDescribeFile;
  ops.metadataSectors = &SparseExtentMetadataSectors;
  ops.getInfo = &SparseExtentGetInfo;
  ops.setFileName = &SparseExtentSetFileName;
  ops.fragmentation = &SparseMaint_Fragmentation;
  ops.defragment = &SparseMaint_Defragment;
  ops.shrink = &SparseMaint_Shrink;
  ops.allocatedSectors = &SparseExtentAllocatedSectors;
  ops.check = &SparseExtent_Check;
  ops.repair = &SparseExtent_Repair;
  ops.freeCheckResult = &SparseExtent_FreeCheckResult;
  ops.getLegacyInfo = &SparseLegacyExtent_GetLegacyInfo;
  ops.setLegacyInfo = &SparseLegacyExtent_SetLegacyInfo;
  ops.poll = &SparseExtentPoll;
  ops.setIoMode = &SparseExtentSetIoMode;
  ops.ioModeDone = &SparseExtentIoModeDone;
  ops.countAllocated = &SparseMaint_CountAllocated;
  return ops;
}

}  // namespace

constexpr ExtentOps kSparseExtentOps = SparseExtentOps();

DiskChain *const kSparseMaintenanceChain = reinterpret_cast<DiskChain *>(uintptr_t{1});

// ---------------------------------------------------------------------------
// The grain walk

namespace {

// Whether bytes [offset, offset + length) of the piece's data are zeros.
bool SparseDataIsZero(const IOVector *piece, uint64_t offset, uint64_t length) {
  uint64_t at = 0;
  for (uint32_t k = 0; k < piece->numEntries && length > 0; ++k) {
    const IOVEntry &e = piece->entries[k];
    uint64_t end = at + e.length;
    if (offset < end) {
      uint64_t n = std::min<uint64_t>(end - offset, length);
      const uint8_t *p = static_cast<const uint8_t *>(e.base) + (offset - at);
      if (n > 0 && (p[0] != 0 || std::memcmp(p, p + 1, n - 1) != 0)) return false;
      offset += n;
      length -= n;
    }
    at = end;
  }
  return true;
}

// How much of a write of run sectors from s over grains this file doesn't
// hold goes in one piece: up to the first grain boundary where its data
// turns from zeros to non-zeros or back. Zeros over sectors that read as
// zeros need no grain (see DiskChain_DoPiece), so a request that mixes data
// and zero grains allocates only its data grains.
uint64_t SparseSameKindRun(const GrainTables *md, const IOVector *piece, uint64_t s,
                           uint64_t run) {
  uint64_t first = std::min(md->grainSize - s % md->grainSize, run);
  if (first == run || IOV_IsZeroMarked(piece)) return run;
  bool zero = SparseDataIsZero(piece, 0, first * kSparseSectorSize);
  uint64_t done = first;
  while (done < run) {
    uint64_t n = std::min(md->grainSize, run - done);
    if (SparseDataIsZero(piece, done * kSparseSectorSize, n * kSparseSectorSize) != zero) break;
    done += n;
  }
  return done;
}

}  // namespace

void SparseExtent_Walk(SparseExtent *extent, IOVector *piece, CompletionToken *token,
                       const SparseWalkTarget &target) {
  if (SparseRefusePiece(extent, piece, token)) return;
  GrainTables *md = extent->md.get();
  bool coalesce = true;
  // The outermost walk of a write gathers the grains its pieces append.
  bool gathers = !piece->read && extent->appendBatch == nullptr && extent->dataKey == nullptr;
  if (gathers) {
    extent->appendBatch = new SparseAppendBatch{};
    extent->appendBatch->extent = extent;
  }
  // As in IO: nothing of the piece is touched after its last sectors left.
  uint64_t left = piece->numSectors;
  while (left > 0) {
    uint64_t s = piece->startSector;
    uint64_t n = piece->numSectors;
    uint32_t i = md->TableIndex(s);
    uint64_t toTableEnd = std::min(uint64_t{i + 1} * md->GTCoverage() - s, n);
    ExtentGrainState state = EXTENT_GRAIN_UNALLOCATED;
    uint64_t run = toTableEnd;
    if (md->gd[i] != 0) {
      GTCacheLookupResult found = GTCache_Lookup(extent, s, &state);
      if (found != GTCACHE_PRESENT) {
        left -= toTableEnd;
        auto *p = new SparsePending{extent, SparseStage::kWalk,
                                    IOV_Split(piece, toTableEnd, kSparseSectorSize), token,
                                    target, nullptr};
        SparseNeedTable(extent, i, p);
        continue;
      }
      uint32_t gte = 0;
      run = SparseRun(extent, s, n, coalesce, &state, &gte);
    }
    uint32_t cap = gDiskLibOptions.sparsePieceCap;
    if (cap != 0) run = std::min<uint64_t>(run, cap);
    if (!piece->read && state != EXTENT_GRAIN_ALLOCATED) run = SparseSameKindRun(md, piece, s, run);
    left -= run;
    IOVector *sub = IOV_Split(piece, run, kSparseSectorSize);
    if (target.callback != nullptr) {
      target.callback(extent, sub, token, state, target.arg);
    } else {
      target.link->ops->pieceToChain(target.link, target.chain, extent, sub, token, state,
                                     target.handler);
    }
  }
  if (gathers) SparseBatchFlush(extent);
}
