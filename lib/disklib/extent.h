// The extent interface: one backing store of one disk (a stretch of a file
// or device, a remote disk, a foreign image, or a stretch that reads as
// zeros). Every extent kind is one constant table of operations, ExtentOps;
// the link and the descriptor reach an extent only through its table. The
// slots a kind does not implement hold the shared defaults of doNothing.h,
// so tables can be compared slot by slot.
//
// An extent object is a C++ object of its kind that begins with Extent (the
// layered header). The link's record of the extent, DiskLinkExtent, lives
// inside it: closing the extent frees the record with it.
#pragma once

#include <cstdint>
#include <new>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/progress.h"
#include "lib/misc/iovector.h"
#include "lib/log/log.h"

// The layers above and beside (link.h, chain.h, the checkers, encryption).
struct DiskLink;
struct DiskChain;
struct DiskChainPieceHandler;
struct DiskLibCheckReport;
struct ExtentCheckResult;
struct EncryptionKey;
struct BitVector;
struct SparseLegacyCreateParams;

// Stored in descriptors; selects the operation table (ExtentRegistry_Ops, extentRegistry.h).
enum ExtentType : uint32_t {
  EXTENT_TYPE_SPARSE = 0,
  EXTENT_TYPE_FLAT = 1,
  EXTENT_TYPE_ZERO = 2,
  EXTENT_TYPE_RVFS = 3,
  EXTENT_TYPE_VPCSPARSE = 4,
  EXTENT_TYPE_NBD = 5,
  EXTENT_TYPE_VPCFLAT = 6,
  EXTENT_TYPE_LEGACYRVFS = 7,  // no operations exist
  EXTENT_TYPE_RVFSSPARSE = 8,
  EXTENT_TYPE_BLKLST = 9,
  EXTENT_TYPE_V2I = 10,
};
inline constexpr uint32_t kExtentNumTypes = 11;

// The access a descriptor grants an extent. Other values are invalid.
enum ExtentAccess : uint32_t {
  EXTENT_ACCESS_RDONLY = 1,
  EXTENT_ACCESS_RW = 2,
  EXTENT_ACCESS_NOACCESS = 3,
};

// How an extent mapped a piece it hands back to the chain.
enum ExtentGrainState : uint32_t {
  EXTENT_GRAIN_ALLOCATED = 0,    // the extent holds the data
  EXTENT_GRAIN_UNALLOCATED = 1,  // the parent holds it, or it reads as zeros
  EXTENT_GRAIN_ZEROED = 2,       // reads as zeros and hides the parent
};

// ---------------------------------------------------------------------------
// Creation

// Disk creation's tally of the sectors each file system must supply for a
// new disk (kept by DiskLib_RegisterFileSystem). The CheckSize slots add
// every file they will create.
struct DiskLibFsTally {
  void (*add)(DiskLibFsTally *tally, const char *fileName, uint64_t sectors);
};

// The flat kind's creation parameters.
struct ExtentFlatCreateParams {
  uint8_t allocate;  // write zeros over the whole extent
  uint8_t newFile;   // create the file; otherwise an existing file or device is used
  uint64_t offset;   // sectors into the file
};

// The sparse kinds' creation parameters.
struct ExtentSparseCreateParams {
  uint64_t grainSize;       // sectors
  uint64_t descriptorSize;  // sectors of the embedded descriptor area, 0 for none
  uint32_t format;          // 1 hosted layout, 2 legacy layout
  const SparseLegacyCreateParams *legacy;  // format 2 only
  uint8_t noTablesInAdvance;
};

// One extent of a disk to be created.
struct ExtentCreateParams {
  const char *fileName;
  ExtentAccess access;
  uint64_t length;  // sectors
  ExtentType type;
  ExtentFlatCreateParams flat;
  ExtentSparseCreateParams sparse;
};

// ---------------------------------------------------------------------------
// Information records. Both are malloc'd by the extent and freed by their
// receiver (ExtentInt_FreeInfo, ExtentInt_FreeLegacyInfo).

struct ExtentInfo {
  char *fileName;        // owned; nullptr for a zero extent
  uint64_t capacity;     // sectors
  uint64_t backingSize;  // bytes of the backing store
  uint32_t access;       // filled in by the link from its record
  uint32_t type;         // ExtentType
  uint32_t grainSize;    // sparse kinds; 0 for the others
  uint32_t spare;
  uint32_t contentID;    // the link stores the disk's CID here before SetFileName
  char *extraText1;      // owned; no kind fills them
  char *extraText2;
};

// The facts of a disk that has no descriptor file.
struct ExtentLegacyInfo {
  uint32_t numDisks;  // files of the set
  uint32_t diskNum;   // this file's index in the set
  uint64_t capacity;    // sectors, of the whole disk
  uint64_t memberSize;  // sectors, of one member file
  uint32_t generation;  // the disk's content ID
  uint32_t toolsVersion;
  uint32_t virtualHWVersion;
  uint32_t adapterType;  // DiskAdapterType
  uint8_t child;
  uint32_t parentGeneration;  // child only
  char *parentFileName;       // child only; owned
  uint32_t cylinders;         // root only: the geometry
  uint32_t heads;
  uint32_t sectors;
};

// Zeroed records (fatal on allocation failure) and their release.
ExtentInfo *ExtentInt_NewInfo();
void ExtentInt_FreeInfo(ExtentInfo *info);
ExtentLegacyInfo *ExtentInt_NewLegacyInfo();
void ExtentInt_FreeLegacyInfo(ExtentLegacyInfo *info);

// ---------------------------------------------------------------------------
// Objects

struct Extent;
struct ExtentOps;

// The link's record of one of its extents.
struct DiskLinkExtent {
  Extent *extent;  // the extent that holds this record
  ExtentAccess access;
  DiskLinkExtent *next;  // the next extent of the link, in disk order
  uint64_t firstSector;  // within the disk
  uint64_t size;         // sectors
};

// The layered header every extent object begins with.
struct Extent {
  uint32_t layer;  // 2
  uint32_t size;   // bytes of the kind's object
  const ExtentOps *ops;
  DiskLinkExtent *upper;  // the link's record: &record
  DiskLinkExtent record;
};

inline constexpr uint32_t kExtentLayer = 2;

// A new zero-filled extent object of kind T (derived from Extent) with its
// header set and its link record pointing back at it.
template <typename T>
T *ExtentInt_New(const ExtentOps *ops) {
  T *extent = new (std::nothrow) T();
  if (extent == nullptr) RVX_PANIC_MEM("lib/disklib/extent");
  extent->layer = kExtentLayer;
  extent->size = static_cast<uint32_t>(sizeof(T));
  extent->ops = ops;
  extent->upper = &extent->record;
  extent->record.extent = extent;
  return extent;
}

template <typename T>
void ExtentInt_Delete(Extent *extent) {
  delete static_cast<T *>(extent);
}

// ---------------------------------------------------------------------------
// The operation table

struct ExtentOps {
  const char *name;
  // 0: text is the extent line after the type word; folder is the
  // descriptor's folder ("." when its path has none). SUCCESS and *out, or
  // an error and nothing.
  DiskLibError (*open)(DiskLibOpenFlags flags, ExtentAccess access, const char *text,
                       const char *folder, uint64_t firstSector, uint64_t numSectors,
                       EncryptionKey *dataKey, Extent **out);
  // 1: the extent is gone also when an error is reported.
  DiskLibError (*close)(Extent *extent);
  // 2: piece's start is relative to the extent. Every byte is reported to
  // the token exactly once; normally ASYNC. The piece stays the caller's
  // (it frees it after the call); what the extent hands back to the chain
  // through the link's PieceToChain is a vector of the extent's own, which
  // the chain frees.
  DiskLibError (*rwv)(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *piece,
                      CompletionToken *token, const DiskChainPieceHandler *handler);
  // 3: the transfer itself (reached through the link's PieceToExtent). The
  // piece stays the caller's; a transfer that outlives the call keeps its
  // own copy of the entries.
  DiskLibError (*io)(Extent *extent, DiskChain *chain, IOVector *piece, CompletionToken *token);
  // 4: SUCCESS or INVAL.
  DiskLibError (*validateCreateParams)(const ExtentCreateParams *params);
  // 5: *fits false when the target file system can't hold the file.
  void (*checkSize)(const ExtentCreateParams *params, DiskLibFsTally *tally, bool *fits);
  // 6
  DiskLibError (*create)(const ExtentCreateParams *params, EncryptionKey *dataKey,
                         uint64_t firstSector, DiskLibProgress *progress);
  // 7: *out = new text of a new disk's extent line after access and size,
  // ending in a line feed.
  void (*describeWithType)(const ExtentCreateParams *params, const char *folder, char **out);
  // 8: new text of an open extent's line after the type word.
  char *(*describeFile)(Extent *extent);
  // 9: where a new file's embedded descriptor area begins (sectors).
  uint64_t (*metadataSectors)(const ExtentCreateParams *params);
  // 10
  DiskLibError (*getInfo)(Extent *extent, ExtentInfo **out);
  // 11: the extent adopts info's file name.
  DiskLibError (*setFileName)(Extent *extent, const ExtentInfo *info);
  // 12
  DiskLibError (*fragmentation)(Extent *extent, uint32_t *fragmented, uint32_t *allocated);
  // 13: ASYNC; reports the capacity in bytes to the token when done.
  DiskLibError (*defragment)(Extent *extent, CompletionToken *token, void *arg);
  // 14: ASYNC, as Defragment.
  DiskLibError (*shrink)(Extent *extent, CompletionToken *token, DiskLibProgress *progress,
                         uint8_t hasParent, void *arg);
  // 15: *out = sectors that hold data.
  bool (*allocatedSectors)(uint32_t flag, Extent *extent, uint64_t *out);
  // 16, 17, 18: the kind's consistency check.
  DiskLibError (*check)(Extent *extent, DiskLibCheckReport *report, ExtentCheckResult **out);
  DiskLibError (*repair)(Extent *extent, ExtentCheckResult *result);
  void (*freeCheckResult)(ExtentCheckResult *result);
  // 19, 20: the facts of a disk without a descriptor file.
  DiskLibError (*getLegacyInfo)(Extent *extent, ExtentLegacyInfo **out);
  DiskLibError (*setLegacyInfo)(Extent *extent, const ExtentLegacyInfo *info);
  // 21: true when outstanding work made progress.
  bool (*poll)(Extent *extent);
  // 22, 23: bulk-operation modes of the frame.
  DiskLibError (*setIoMode)(Extent *extent, uint32_t mode);
  void (*ioModeDone)(Extent *extent);
  // 24: marks the extent's allocated units in the disk-wide bitmap; *out =
  // sectors of the kind's own metadata.
  DiskLibError (*countAllocated)(Extent *extent, uint32_t unitSectors, BitVector *bitmap,
                                 uint64_t *out);
};

// ---------------------------------------------------------------------------
// Completion routines

// Reports amount units of a request to its token. A failing error replaces
// the token's status (the last failure wins). When nothing remains the
// completion runs with (data, status) and a freeOnDone token is freed, so the
// caller must not touch such a token after the piece that finishes it.
// Reporting more than remains is a fatal stop: some piece was counted twice.
void DiskLib_Progress(CompletionToken *token, uint64_t amount, DiskLibError error);

// One transfer handed to an I/O manager.
struct ExtentIORecord {
  uint64_t bytes;
  CompletionToken *token;
};
ExtentIORecord *DiskLinkNewSyncToken(CompletionToken *token, uint64_t bytes);
// The I/O-manager completion of a transfer (clientData = the record):
// reports the record's bytes with the mapped result, frees the record. A
// transfer that moved fewer bytes than asked fails even when the manager
// called it a success.
void DiskLinkFreeSyncToken(void *clientData, uintptr_t extra, uint64_t bytes,
                           AIOMgrResult result);

// RWv of the kinds that need no mapping of their own: hands a copy of the
// whole piece back to the chain through the link (grain state allocated),
// from where it comes down again to the kind's IO.
DiskLibError ExtentInt_PassPieceToLink(Extent *extent, DiskLink *link, DiskChain *chain,
                                       IOVector *piece, CompletionToken *token,
                                       const DiskChainPieceHandler *handler);

// ---------------------------------------------------------------------------
// Extent file names

// Longest file name an extent line may carry (bytes, without terminator).
inline constexpr size_t kExtentMaxNameLength = 259;

// The path of an extent file named in a descriptor: name relative to
// folder (either separator accepted). Unless flags has
// DISKLIB_OPEN_ANY_EXTENT_PATH, absolute names, names with a ".."
// component, device names and names that symbolic links lead out of the
// folder's real path are refused (PERMISSIONS), so that a descriptor from
// elsewhere can reach only files beside it. On success *path is a new
// string.
DiskLibError ExtentInt_ResolveFileName(const char *name, const char *folder,
                                       DiskLibOpenFlags flags, char **path);

// Opens an extent's file through the I/O manager that flags choose, with the
// file flags they imply (read-only, write-through, locking). An unbuffered
// open that fails is tried once more through the buffered manager, with a
// warning under logPrefix. managerUsed, when given, receives the name of
// the manager that opened the file.
AIOMgrResult ExtentInt_OpenFile(const char *path, DiskLibOpenFlags flags, const char *logPrefix,
                                AIOMgrHandle **handle, const char **managerUsed = nullptr);

// True when a file name can stand quoted in an extent line and be read back
// the same: not empty, at most kExtentMaxNameLength bytes, no '"', CR or LF.
bool ExtentInt_IsDescribableName(const char *name);

// The text of a new extent line's file name for a descriptor in folder: the
// base name when the file lies in that folder, else the name as given.
char *ExtentInt_NameForDescriptor(const char *fileName, const char *folder);
