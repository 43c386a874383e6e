// Options, completion tokens, the zero buffer and the create-type and
// adapter-type tables.

#include "lib/disklib/diskLibInt.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/log/log.h"
#include "lib/public/safeAlloc.h"
#include "os/memory.h"

namespace {

// Module tag that RVX_PANIC_MEM and RVX_ASSERT_BUG are given, so their reports name this file.
constexpr char kFile[] = "lib/disklib/diskLibInt";

// Written once, inside DiskLibInt_InitZeroBuffer's call_once, and only read after that. Readers go
// through DiskLibInt_ZeroBuffer, which runs that init first.
const void *gDiskLibZeroBuffer = nullptr;
std::once_flag gDiskLibZeroBufferOnce;

// Rows are indexed by DiskLibCreateType number, so their order must follow the enum. Row 0 is the
// unknown type, and its name is null. For example, row 2 (monolithicSparse) may be used for a
// child, keeps its data in grains and owns its extent files.
constexpr DiskLibCreateTypeInfo kDiskLibCreateTypes[kDiskLibNumCreateTypes] = {
    //  name                    legacy child  grains owns   noCID  device
    {nullptr, false, false, false, false, false, false},
    {"custom", false, false, false, false, false, false},
    {"monolithicSparse", false, true, true, true, false, false},
    {"monolithicFlat", false, false, false, true, false, false},
    {"legacySparse", true, true, true, true, false, false},
    {"legacyPlain", true, false, false, true, true, false},
    {"legacySafeRaw", true, false, false, false, true, true},
    {"twoGbMaxExtentSparse", false, true, true, true, false, false},
    {"twoGbMaxExtentFlat", false, false, false, true, false, false},
    {"fullDevice", false, false, false, false, false, true},
    {"partitionedDevice", false, false, false, false, false, true},
    {"rvfs", false, false, false, true, false, false},
    {"rvfsSparse", false, true, false, true, false, false},
    {"rvfsLegacy", true, false, false, true, false, false},
};

// Adapter names by DiskAdapterType, in search order.
constexpr const char *kDiskLibAdapterNames[] = {"ide", "buslogic", "lsilogic", "legacyYol"};
// Must equal the length of kDiskLibAdapterNames, because both adapter lookups bound their index by
// it.
constexpr uint32_t kDiskLibNumAdapters = 4;

}  // namespace

// The values gDiskLibOptions starts with and is reset to by DiskLib_InitOptions.
constexpr DiskLibOptions kDiskLibDefaultOptions = {
    128,                // flatFillChunk
    8192,               // freeSpaceReserve
    20,                 // embeddedDescriptorSize
    0x3ff800,           // splitSparseSize
    0x3ffe00,           // splitFlatSize
    512,                // newGTEsPerGT
    "Simple",           // bufferedIOManager
    "Unbuf",            // unbufferedIOManager
    ".dfgshkgrw-tmp",   // tempSuffix
    ".",                // tempDir
    1,                  // useFileLocking
    1,                  // redundantGTs
    0,                  // disableSparseChecker
    0,                  // allowNoAccessExtents
    0,                  // ioTraceLevel
    8,                  // dataCachePageSize
    0,                  // dataCacheMinReadAhead
    512,                // dataCacheMaxReadAhead
    0,                  // dataCacheMaxSplitRuns
    4,                  // dataCacheMaxReadAheadIos
    1,                  // dataCacheExtendSteps
    8,                  // dataCacheSeqDistance
    2048,               // dataCacheMaxSize
    10000,              // dataCacheLastValue
    {0, 0, 5},          // gtPolicyMode0
    {1, 1, 1000},       // gtPolicyMode1
    1,                  // sparseCoalesceIO
    10,                 // sparseRunLimit
    32,                 // sparseWalkThreshold
    128,                // cloneChunk
    "AES-128",          // defaultCipher
    0,                  // sparsePieceCap
    1,                  // legacyCheckerIgnoreHoles
    0,                  // checkReadOnlyOpens
};

DiskLibOptions gDiskLibOptions = kDiskLibDefaultOptions;

// This is a whole-struct assignment, so it also resets allowNoAccessExtents and any data-cache
// limits set earlier. Calls to the setters made before it are undone.
void DiskLib_InitOptions() { gDiskLibOptions = kDiskLibDefaultOptions; }

bool DiskLib_AllowNoAccessExtents() {
  // The flag is a plain struct field. std::atomic_ref gives this reader and the setter atomic
  // access without changing the struct's layout. Relaxed order is used, so the flag orders no
  // other memory.
  return std::atomic_ref<uint8_t>(gDiskLibOptions.allowNoAccessExtents)
             .load(std::memory_order_relaxed) != 0;
}

void DiskLib_SetAllowNoAccessExtents(bool allow) {
  std::atomic_ref<uint8_t>(gDiskLibOptions.allowNoAccessExtents)
      .store(allow ? 1 : 0, std::memory_order_relaxed);
}

// These are plain stores, unlike the flag above, so the three fields change one at a time.
void DiskLib_SetDataCacheLimits(uint32_t pageSize, uint64_t maxSize, uint32_t maxReadAhead) {
  gDiskLibOptions.dataCachePageSize = pageSize;
  gDiskLibOptions.dataCacheMaxSize = maxSize;
  gDiskLibOptions.dataCacheMaxReadAhead = maxReadAhead;
}

void DiskLib_SetDataCacheReadAhead(uint32_t maxReadAhead) {
  gDiskLibOptions.dataCacheMaxReadAhead = maxReadAhead;
}

// Overwrites every field without reading any, so a token can be reused. freeOnDone starts clear;
// LinkInt_NewCompletion sets it afterwards for heap tokens.
void DiskLib_ProgressInit(CompletionToken *token, DiskLibCompletion completion, void *data,
                          uint64_t total) {
  token->remaining = total;
  token->status = DISKLIB_SUCCESS;
  token->completion = completion;
  token->data = data;
  token->freeOnDone = 0;
  token->splitIO = 0;
  token->mergedIO = 0;
}

void DiskLibInt_InitZeroBuffer() {
  // std::call_once makes concurrent first callers map the buffer exactly once; the other callers
  // wait until it is stored.
  std::call_once(gDiskLibZeroBufferOnce, [] {
    // Read-only: a stray write into it faults instead of corrupting every
    // later zero fill.
    const void *p = plat::MapReadOnlyZeros(kDiskLibZeroBufferSize);
    // A failed mapping is reported through RVX_PANIC_MEM before the store.
    if (p == nullptr) RVX_PANIC_MEM(kFile);
    gDiskLibZeroBuffer = p;
  });
}

const void *DiskLibInt_ZeroBuffer() {
  // Because the init runs here, callers that come before the frame's Init still get a mapped
  // buffer.
  DiskLibInt_InitZeroBuffer();
  return gDiskLibZeroBuffer;
}

void DiskLibInt_ZeroIovInit(IOVector *iov) {
  // Rounds up. A numBytes of twice the buffer size plus 100 gives n = 3; exactly one buffer size
  // gives n = 1; 0 gives n = 0.
  uint64_t n = (iov->numBytes + kDiskLibZeroBufferSize - 1) / kDiskLibZeroBufferSize;
  // numEntries is 32-bit, so n must fit before the cast below.
  RVX_ASSERT_BUG(kFile, n <= UINT32_MAX, 0);
  // The entries' base is non-const, but the mapping is read-only, so these entries may only serve
  // as the source of writes.
  void *zero = const_cast<void *>(DiskLibInt_ZeroBuffer());
  // An array with enough room is reused. Only a larger count replaces it, and only the owned
  // allocEntries array is freed.
  if (n > iov->numEntries) {
    auto *entries = static_cast<IOVEntry *>(calloc(n, sizeof(IOVEntry)));
    if (entries == nullptr) RVX_PANIC_MEM(kFile);
    free(iov->allocEntries);
    iov->allocEntries = entries;
    iov->entries = entries;
  }
  iov->numEntries = static_cast<uint32_t>(n);
  if (n == 0) return;
  iov->entries[0].base = zero;
  // The remainder goes first. For twice the size plus 100 bytes, entry 0 gets 100 bytes. For an
  // exact multiple, (numBytes-1)%size+1 gives a full buffer instead of 0.
  iov->entries[0].length =
      static_cast<uint32_t>((iov->numBytes - 1) % kDiskLibZeroBufferSize + 1);
  for (uint64_t i = 1; i < n; i++) {
    iov->entries[i].base = zero;
    iov->entries[i].length = kDiskLibZeroBufferSize;
  }
}

const DiskLibCreateTypeInfo *DiskLib_CreateTypeInfo(uint32_t type) {
  return type < kDiskLibNumCreateTypes ? &kDiskLibCreateTypes[type] : nullptr;
}

void DiskLib_InitCreateTypes() {}

// Returns hasGrains: true for monolithicSparse, for example, and false for monolithicFlat or for a
// number past the table.
bool DiskLib_CreateTypeFlags(uint32_t type) {
  const DiskLibCreateTypeInfo *info = DiskLib_CreateTypeInfo(type);
  return info != nullptr && info->hasGrains;
}

// Returns noCID. Of the rows, only legacyPlain and legacySafeRaw have it set.
bool DiskLib_CreateTypeFlag14(uint32_t type) {
  const DiskLibCreateTypeInfo *info = DiskLib_CreateTypeInfo(type);
  return info != nullptr && info->noCID;
}

DiskLibCreateType DiskLib_CreateTypeFromString(const char *name) {
  if (name != nullptr) {
    // Starts at 1 because row 0's name is null and can't be passed to strcasecmp.
    for (uint32_t i = 1; i < kDiskLibNumCreateTypes; i++) {
      if (strcasecmp(kDiskLibCreateTypes[i].name, name) == 0) {
        return static_cast<DiskLibCreateType>(i);
      }
    }
  }
  Log_Info("DISKLIB-LIB   : Unknown type of disk '%s'\n", name != nullptr ? name : "(null)");
  return DISKLIB_CREATETYPE_UNKNOWN;
}

char *DiskLib_CreateTypeToString(uint32_t type) {
  const DiskLibCreateTypeInfo *info = DiskLib_CreateTypeInfo(type);
  return info != nullptr && info->name != nullptr ? Util_SafeStrdup(info->name) : nullptr;
}

uint32_t DiskLib_AdapterTypeFromString(const char *name) {
  if (name != nullptr) {
    for (uint32_t i = 0; i < kDiskLibNumAdapters; i++) {
      // Adapter numbers start at 1, so 0 can mean none: "ide" gives 1 and "legacyYol" gives 4.
      if (strcasecmp(kDiskLibAdapterNames[i], name) == 0) return i + 1;
    }
  }
  Log_Info("%s\n", name != nullptr ? name : "(null)");
  return 0;
}

char *DiskLib_AdapterTypeToString(uint32_t adapterType) {
  // The inverse of the lookup above. Number n reads array slot n-1, so 0 and anything above 4 give
  // nullptr.
  if (adapterType < 1 || adapterType > kDiskLibNumAdapters) return nullptr;
  return Util_SafeStrdup(kDiskLibAdapterNames[adapterType - 1]);
}
