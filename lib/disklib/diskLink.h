// The disk link: one disk of a chain, that is one open descriptor and the
// extents it lists, laid end to end. The chain reaches a link only through
// its operation table, DiskLinkOps ("link"); disks reached through a SAN
// block list use a second table that serves the disk database from the
// block list.
//
// The link cuts requests at extent boundaries, enforces each extent's access,
// renews the disk's content ID (CID) before the first write of each open,
// writes new disks' descriptors and rewrites the descriptor when it changes.
#pragma once

#include <cstdint>

#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLayer.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/progress.h"
#include "lib/misc/iovector.h"

struct DiskLinkOps;
struct DiskLibEncryptionParams;
struct BlockList;

// A link. Allocated with the chain's record behind it (diskLayer.h).
struct DiskLink {
  uint32_t layer;  // 1
  uint32_t size;   // bytes of the whole block
  const DiskLinkOps *ops;
  void *upper;  // the chain's record of this link

  DiskLinkExtent *extents;  // the first extent's record; the rest follow in disk order
  uint64_t capacity;        // sectors: the sum of the extents' sizes
  DiskDescriptor *descriptor;
  DiskLibOpenFlags flags;
  bool cidRenewed;  // this open has renewed the CID
  EncryptionKey *dataKey;
  BlockList *blockList;  // block-list links: the list behind the first extent
};

// What GetInfo reports about a link; freed by FreeInfo.
struct DiskLinkInfo {
  char *fileName;            // the descriptor's path
  uint64_t capacity;         // sectors
  uint64_t totalSize;        // bytes of the backing files, over all extents
  uint32_t createType;       // DiskLibCreateType
  char *parentFileNameHint;  // nullptr when the descriptor has none (or an empty one)
  uint32_t cid;              // 0 for create types without a CID
  uint32_t parentCID;        // 0xffffffff: no parent
  uint32_t keyID;
  uint32_t numExtents;
  ExtentInfo **extents;  // numExtents records in disk order
  EncryptionKey *dataKey;  // a reference of its own, released by FreeInfo
  uint8_t encrypted;            // the descriptor holds a key safe
  uint8_t encryptedDescriptor;  // the descriptor itself is an encrypted package
  uint32_t spare;
};

// A new disk as the link creates it: every extent spelled out.
struct DiskLinkCreateParams {
  uint32_t adapterType;  // DiskAdapterType
  uint32_t createType;   // custom
  // Encryption of the new disk (its cipher, the caller's keys and the
  // creation's data-key list); nullptr for a clear disk.
  const DiskLibEncryptionParams *encryption;
  // The descriptor file; nullptr when the descriptor lives in the first
  // extent (a sparse extent with an embedded area) or nowhere (a legacy
  // sparse set).
  const char *fileName;
  uint32_t numExtents;
  const ExtentCreateParams *extents;
};

// The link's check results: one node per extent, in disk order. result is
// nullptr for an extent that found nothing.
struct DiskLinkCheckResult {
  DiskLinkCheckResult *next;
  const ExtentOps *ops;  // the table of the extent that made result
  ExtentCheckResult *result;
};

struct DiskChainPieceHandler;

struct DiskLinkOps {
  const char *name;  // "link"
  // 0: *out receives the link, with upperSize bytes for the chain's record.
  DiskLibError (*open)(const char *path, DiskLibOpenFlags flags, uint32_t upperSize,
                       KeyList *keys, EncryptionKeyList *dataKeys, DiskLink **out);
  // 1: writes a changed descriptor back (unless read-only), closes every
  // extent, frees the link (and the chain's record). The link is gone also
  // when an error is returned.
  DiskLibError (*close)(DiskLink *link);
  // 2: a piece an extent hands back; its start moves from the extent to
  // the disk and the chain routes it.
  DiskLibError (*pieceToChain)(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *piece,
                               CompletionToken *token, ExtentGrainState state,
                               const DiskChainPieceHandler *handler);
  // 3: a request of the chain. Every byte reaches the token exactly once,
  // failures included; the answer is ASYNC.
  DiskLibError (*rwv)(DiskLink *link, DiskChain *chain, IOVector *request, CompletionToken *token,
                      const DiskChainPieceHandler *handler, bool updateCID);
  // 4: the transfer of a piece by the extent (start moves back to the extent).
  DiskLibError (*pieceToExtent)(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *piece,
                                CompletionToken *token);
  // 5, 6, 7: the files of a new disk (no link needed).
  DiskLibError (*validateCreateParams)(const DiskLinkCreateParams *params);
  void (*checkSize)(const DiskLinkCreateParams *params, DiskLibFsTally *tally, bool *fits);
  DiskLibError (*create)(const DiskLinkCreateParams *params, DiskLibProgressFunc progress,
                         void *progressData);
  // 8: the link's descriptor rewritten with further extents.
  DiskLibError (*createChild)(DiskLink *link, const ExtentCreateParams *extents, uint32_t count,
                              uint32_t adapterType, bool inPlace, DiskLibProgressFunc progress,
                              void *progressData);
  // 9
  void (*logName)(DiskLink *link);
  // 10: true when child may hang below parent.
  bool (*attach)(DiskLink *parent, DiskLink *child);
  // 11, 12, 13
  DiskLibError (*getInfo)(DiskLink *link, DiskLinkInfo **out);
  DiskLibError (*setInfo)(DiskLink *link, const DiskLinkInfo *info);
  void (*freeInfo)(DiskLinkInfo *info);
  // 14: *value is a new copy, or nullptr when the key is absent.
  DiskLibError (*dbGet)(DiskLink *link, const char *key, char **value);
  // 15
  DiskLibError (*dbSet)(DiskLink *link, const char *key, const char *value);
  // 16
  DiskLibError (*fragmentation)(DiskLink *link, uint32_t *fragmented, uint32_t *allocated);
  // 17, 18: when they answer ASYNC the completion runs exactly once (maybe
  // before the answer); any other answer means it will not run.
  DiskLibError (*defragment)(DiskLink *link, void *arg, DiskLibCompletion completion, void *data);
  DiskLibError (*shrink)(DiskLink *link, DiskLibProgressFunc progress, void *progressData,
                         DiskLibCompletion completion, void *data, void *arg);
  // 19: the link's data key joins dataKeys under its keyID and the list is
  // sealed for keys into the descriptor's new key safe. 20: a new
  // descriptor key sealed for keys (an encrypted descriptor), or none (a
  // plain one) without keys.
  DiskLibError (*rekey)(DiskLink *link, void *unused, EncryptionKeyList *dataKeys,
                        const KeyList *keys);
  DiskLibError (*reencryptDescriptor)(DiskLink *link, KeyList *keys);
  // 21
  bool (*allocatedSectors)(uint32_t flag, DiskLink *link, uint64_t *out);
  // 22: new NULL-terminated copies of the disk database's keys (or nullptr).
  char **(*dbEnum)(DiskLink *link);
  // 23, 24, 25
  DiskLibError (*check)(DiskLink *link, DiskLibCheckReport *report, DiskLinkCheckResult **out);
  DiskLibError (*repair)(DiskLink *link, DiskLinkCheckResult *results);
  void (*freeCheckResult)(DiskLinkCheckResult *results);
  // 26: true when some extent made progress.
  bool (*poll)(DiskLink *link);
  // 27, 28
  DiskLibError (*setIoMode)(DiskLink *link, uint32_t mode);
  void (*ioModeDone)(DiskLink *link);
  // 29: nullptr in the block-list table.
  DiskLibError (*countAllocated)(DiskLink *link, uint32_t unitSectors, BitVector *bitmap,
                                 uint64_t *out);
};

extern const DiskLinkOps kDiskLinkOps;
extern const DiskLinkOps kDiskLinkBlklstOps;

// The chain's record of link (its first word is the link).
inline void *DiskLink_Upper(const DiskLink *link) { return link->upper; }

// The disk-database keys of a block list's property names: those that
// begin with "ddb." (case matters), without it, as new NULL-terminated
// copies; nullptr when none does.
char **DiskLink_DdbKeysFromProperties(const char *const *names);
